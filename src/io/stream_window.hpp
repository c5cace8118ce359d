// The window over a stream: its text read into an address range reserved once, which
// never moves, as the reader asks for it, or decoded ahead on a thread of its own; the pages
// behind the reader given back, or moved ahead for the decoder to write into.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "decoders.hpp"
#include "document_text.hpp"

namespace vorn::io::detail {

// A stream read into a reserved address range as the reader asks for it. The range is
// reserved once and never moves; pages behind the reader are given back.
class StreamWindow final : public TextWindow {
 public:
  StreamWindow(std::unique_ptr<Decoder> decoder, std::string source, bool can_reopen,
               const WindowOptions& options)
      : decoder_(std::move(decoder)),
        source_(std::move(source)),
        can_reopen_(can_reopen),
        options_(options) {}
  StreamWindow(const StreamWindow&) = delete;
  StreamWindow& operator=(const StreamWindow&) = delete;
  ~StreamWindow() override;

  // Reserves the address range: the limit and a page, or as much as the system grants.
  [[nodiscard]] bool reserve();

  // From now on a thread of its own decodes up to `ahead_bytes` past what the reader asked
  // for, while the reader reads: decompression and parsing take a core each.
  void read_ahead_on_a_thread(std::uint64_t ahead_bytes);

  bool fill(const char* at, std::uint64_t bytes) override;

  void release(const char* from, const char* to) noexcept override;

  [[nodiscard]] bool keeps_text() const noexcept override { return released_ == 0; }
  [[nodiscard]] bool can_reopen() const noexcept override { return can_reopen_; }
  [[nodiscard]] std::uint64_t expected_size() const noexcept override;
  // The size of the text that the stream records of itself, which its reader may reserve
  // memory by; only the stream's end says how much it holds.
  void expect_text_bytes(std::uint64_t bytes) noexcept { recorded_text_bytes_ = bytes; }
  [[nodiscard]] std::uint64_t source_bytes() const noexcept override;

 private:
  [[nodiscard]] Error beyond_the_limit() const;

  // Moves the pages of [from, until), text behind the reader, to lie ahead of the decoder,
  // which then writes into pages it already has: a fresh page costs the system a fault and
  // a page of zeros, and decompressed text wants gigabytes of them. The range behind stays
  // reserved, empty, as after MADV_DONTNEED. False when the pages could not be moved.
  bool recycle(std::uint64_t from, std::uint64_t until) noexcept;

  // The next piece of text, decoded to follow the first `decoded` bytes: its length, 0 at
  // the end of the stream.
  std::expected<std::size_t, Error> decode_after(std::uint64_t decoded);

  // What the thread has decoded, shared under `mutex_`.
  struct Ahead {
    std::uint64_t decoded_bytes = 0;
    std::uint64_t source_bytes = 0;
    std::uint64_t reader_at = 0;  // where the reader last asked for text
    std::uint64_t wanted = 0;     // how far it asked for: more than the lead, for a long element
    bool finished = false;        // the stream ended, or failed with `error`
    std::optional<Error> error;
  };

  void read_ahead(const std::stop_token& stop);

  bool fill_from_the_thread(const char* at, std::uint64_t wanted);

  std::unique_ptr<Decoder> decoder_;
  std::string source_;
  bool can_reopen_;
  WindowOptions options_;
  char* reservation_ = nullptr;
  std::uint64_t reserved_bytes_ = 0;
  std::uint64_t released_ = 0;
  std::uint64_t recycled_ = 0;  // moved pages lie before this offset, none after it
  std::uint64_t ahead_bytes_ = 0;
  std::uint64_t recorded_text_bytes_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  Ahead ahead_;
  std::jthread reader_;
};

}  // namespace vorn::io::detail
