// Where a stream's text comes from: its bytes as they are, or decoded from gzip (zlib) or
// zstd, read from a file descriptor or from bytes in memory, a piece at a time as the
// window over it asks (stream_window.hpp).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "document_text.hpp"

namespace vorn::io::detail {

// What one read from a source asks for: large enough that system calls cost nothing next
// to the parse, small enough that the reader's window stays small.
inline constexpr std::size_t read_bytes = std::size_t{1} << 20U;

// Closes a file descriptor that it owns when it goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  FileDescriptor(int descriptor, bool owned) : descriptor_(descriptor), owned_(owned) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept
      : descriptor_(std::exchange(other.descriptor_, -1)), owned_(other.owned_) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  ~FileDescriptor() {
    if (owned_ && descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }
  [[nodiscard]] int get() const noexcept { return descriptor_; }

 private:
  int descriptor_ = -1;
  bool owned_ = false;
};

// Reads up to `capacity` bytes, retrying interrupted reads; the count, 0 at the end, or the
// error number.
[[nodiscard]] std::expected<std::size_t, int> read_some(int descriptor, char* out,
                                                        std::size_t capacity);

// Where a stream's bytes come from: as they are, or decompressed.
class Decoder {
 public:
  Decoder(FileDescriptor file, std::string first_bytes)
      : file_(std::move(file)), pending_(std::move(first_bytes)) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  virtual ~Decoder() = default;

  // Up to `capacity` bytes of text; 0 at the end; an error text (without the source's name)
  // when the stream is damaged or cannot be read.
  virtual std::expected<std::size_t, Error> decode(char* out, std::size_t capacity,
                                                   std::string_view source) = 0;

  [[nodiscard]] std::uint64_t source_bytes() const noexcept { return source_bytes_; }

 protected:
  // The source's next bytes into `input_`: the bytes read to tell the encoding first.
  std::expected<void, Error> read_input(std::string_view source) {
    if (!pending_.empty()) {
      input_ = std::move(pending_);
      pending_.clear();
      input_at_ = 0;
      return {};
    }
    if (file_.get() < 0) {
      input_.clear();  // bytes held in memory, all given
      input_at_ = 0;
      return {};
    }
    input_.resize(read_bytes);
    const auto got = read_some(file_.get(), input_.data(), input_.size());
    if (!got) {
      return std::unexpected(file_error(source, "cannot read", got.error()));
    }
    input_.resize(*got);
    input_at_ = 0;
    source_bytes_ += *got;
    return {};
  }

  [[nodiscard]] std::size_t input_left() const noexcept { return input_.size() - input_at_; }

  // Input to decode, read when none is left: false at the end of the file.
  std::expected<bool, Error> input_at_hand(std::string_view source) {
    if (input_left() == 0) {
      if (auto read = read_input(source); !read) {
        return std::unexpected(std::move(read.error()));
      }
    }
    return input_left() > 0;
  }

  FileDescriptor file_;
  std::string pending_;
  std::string input_;
  std::size_t input_at_ = 0;
  std::uint64_t source_bytes_ = 0;
};

class PlainDecoder final : public Decoder {
 public:
  using Decoder::Decoder;
  // Gives the first bytes in pieces of at most this many, as a slow pipe would.
  void give_in_pieces(std::size_t piece_bytes) {
    piece_bytes_ = std::max<std::size_t>(piece_bytes, 1);
  }
  std::expected<std::size_t, Error> decode(char* out, std::size_t capacity,
                                           std::string_view source) override {
    if (pending_at_ < pending_.size()) {
      const std::size_t count = std::min({capacity, pending_.size() - pending_at_, piece_bytes_});
      std::memcpy(out, pending_.data() + pending_at_, count);
      pending_at_ += count;
      return count;
    }
    if (file_.get() < 0) {
      return 0;  // text held in memory, all given
    }
    const auto got = read_some(file_.get(), out, capacity);
    if (!got) {
      return std::unexpected(file_error(source, "cannot read", got.error()));
    }
    source_bytes_ += *got;
    return *got;
  }

 private:
  std::size_t pending_at_ = 0;
  std::size_t piece_bytes_ = std::numeric_limits<std::size_t>::max();
};

// The decoder of a stream whose first bytes, `first`, told its encoding; they are given
// first, then the rest of `file`.
[[nodiscard]] std::unique_ptr<Decoder> decoder_for(Encoding encoding, FileDescriptor file,
                                                   std::string first);

// The first bytes of a stream, enough to tell its encoding: up to 8, fewer at its end.
[[nodiscard]] std::expected<std::string, Error> first_bytes_of(int descriptor,
                                                               std::string_view source);

}  // namespace vorn::io::detail
