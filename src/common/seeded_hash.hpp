// Hashing for tables fed from outside input.
//
// Keys come from profile documents that anyone may write, so a fixed hash function would
// let a crafted document put every key into one chain and make a linear pass quadratic.
// These functions mix with secrets drawn once per process: no key set can be prepared to
// collide, and since no result depends on hash order, the seed never shows in a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/wide_integer.hpp"

namespace vorn::detail {

// The folded 128-bit product: every bit of both factors reaches every bit of the result.
[[nodiscard]] inline std::uint64_t fold_multiply(std::uint64_t left, std::uint64_t right) noexcept {
  const common::Uint128 product = static_cast<common::Uint128>(left) * right;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64U);
}

struct HashSecrets {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t third = 0;
};

// Drawn from the operating system's random source on first use.
[[nodiscard]] const HashSecrets& hash_secrets() noexcept;

// Mixes one 64-bit value into a running hash.
[[nodiscard]] inline std::uint64_t hash_combine(std::uint64_t hash, std::uint64_t value) noexcept {
  const HashSecrets& secrets = hash_secrets();
  // Both factors carry a secret, so no chosen value can zero a factor and wipe the state.
  return fold_multiply(value ^ secrets.first, hash ^ secrets.second);
}

[[nodiscard]] inline std::uint64_t hash_integer(std::uint64_t value) noexcept {
  return hash_combine(hash_secrets().third, value);
}

[[nodiscard]] inline std::uint64_t hash_bytes(std::string_view bytes) noexcept {
  std::uint64_t hash = hash_combine(hash_secrets().third, bytes.size());
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  for (; left >= 8; left -= 8, data += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, data, 8);
    hash = hash_combine(hash, word);
  }
  if (left > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, data, left);
    hash = hash_combine(hash, word);
  }
  return hash_combine(hash, hash_secrets().third);
}

}  // namespace vorn::detail
