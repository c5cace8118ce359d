// A 64-bit checksum of a byte stream: XXH64 (seed 0), fed in pieces of any size.
//
// Packed profiles carry one per section. XXH64 reads eight bytes per step on four
// independent lanes, so on a profile's sample array it runs near memory bandwidth, and it
// is a published algorithm that other tools can recompute (`xxh64sum`).
//
//   Checksum64 checksum;
//   checksum.add(first_piece);
//   checksum.add(second_piece);
//   const std::uint64_t value = checksum.value();
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vorn::packed::detail {

class Checksum64 {
 public:
  void add(std::string_view bytes) noexcept {
    // An empty view may hold no pointer at all, which memcpy must not be given.
    if (bytes.empty()) {
      return;
    }
    const char* at = bytes.data();
    std::size_t left = bytes.size();
    total_bytes_ += left;
    if (buffered_ != 0) {
      const std::size_t taken = left < stripe_bytes - buffered_ ? left : stripe_bytes - buffered_;
      std::memcpy(buffer_.data() + buffered_, at, taken);
      buffered_ += taken;
      at += taken;
      left -= taken;
      if (buffered_ < stripe_bytes) {
        return;
      }
      consume_stripe(buffer_.data());
      buffered_ = 0;
    }
    while (left >= stripe_bytes) {
      consume_stripe(at);
      at += stripe_bytes;
      left -= stripe_bytes;
    }
    std::memcpy(buffer_.data(), at, left);
    buffered_ = left;
  }

  [[nodiscard]] std::uint64_t value() const noexcept {
    std::uint64_t hash = 0;
    if (total_bytes_ >= stripe_bytes) {
      hash = std::rotl(lanes_[0], 1) + std::rotl(lanes_[1], 7) + std::rotl(lanes_[2], 12) +
             std::rotl(lanes_[3], 18);
      for (const std::uint64_t lane : lanes_) {
        hash = (hash ^ round(0, lane)) * prime1 + prime4;
      }
    } else {
      hash = prime5;
    }
    hash += total_bytes_;
    std::size_t at = 0;
    for (; at + 8 <= buffered_; at += 8) {
      hash ^= round(0, read64(buffer_.data() + at));
      hash = std::rotl(hash, 27) * prime1 + prime4;
    }
    if (at + 4 <= buffered_) {
      std::uint32_t word = 0;
      std::memcpy(&word, buffer_.data() + at, 4);
      hash ^= std::uint64_t{word} * prime1;
      hash = std::rotl(hash, 23) * prime2 + prime3;
      at += 4;
    }
    for (; at < buffered_; ++at) {
      hash ^= std::uint64_t{static_cast<unsigned char>(buffer_[at])} * prime5;
      hash = std::rotl(hash, 11) * prime1;
    }
    hash ^= hash >> 33U;
    hash *= prime2;
    hash ^= hash >> 29U;
    hash *= prime3;
    hash ^= hash >> 32U;
    return hash;
  }

 private:
  static constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87ULL;
  static constexpr std::uint64_t prime2 = 0xC2B2AE3D27D4EB4FULL;
  static constexpr std::uint64_t prime3 = 0x165667B19E3779F9ULL;
  static constexpr std::uint64_t prime4 = 0x85EBCA77C2B2AE63ULL;
  static constexpr std::uint64_t prime5 = 0x27D4EB2F165667C5ULL;
  static constexpr std::size_t stripe_bytes = 32;

  // The algorithm reads little-endian words; packed profiles are refused on other machines.
  static std::uint64_t read64(const char* at) noexcept {
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    return word;
  }

  static constexpr std::uint64_t round(std::uint64_t lane, std::uint64_t input) noexcept {
    return std::rotl(lane + input * prime2, 31) * prime1;
  }

  void consume_stripe(const char* at) noexcept {
    for (std::size_t lane = 0; lane < lanes_.size(); ++lane) {
      lanes_[lane] = round(lanes_[lane], read64(at + 8 * lane));
    }
  }

  std::array<std::uint64_t, 4> lanes_{prime1 + prime2, prime2, 0, 0 - prime1};
  std::uint64_t total_bytes_ = 0;
  std::array<char, stripe_bytes> buffer_{};
  std::size_t buffered_ = 0;
};

[[nodiscard]] inline std::uint64_t checksum64(std::string_view bytes) noexcept {
  Checksum64 checksum;
  checksum.add(bytes);
  return checksum.value();
}

}  // namespace vorn::packed::detail
