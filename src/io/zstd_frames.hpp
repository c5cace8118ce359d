// zstd documents of many frames, read in parts at once.
//
// A zstd stream is decoded front to back on one core, which costs about as much as reading
// the text it holds. But a stream of several frames, each of which records how much text it
// holds (as vorn-profile writes them, and zstd itself for each file it is given), says
// where every frame's text lies before any is decoded. Then readers of different parts of
// the document each decode the frames of their own part, on their own thread, into one
// address range where the text lies as it would after a stream's decoding.
//
//   if (auto frames = zstd_frames(bytes, limit)) {
//     auto window = framed_zstd_window(std::move(source), *frames, "run.json.zst", options);
//     auto second = window->reader_at(window->begin() + window->expected_size() / 2);
//   }
//
// Anything else (one frame, a frame of unknown size, skippable or damaged frames) is read
// as a stream, which names what is wrong with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document_text.hpp"

namespace vorn::io::detail {

struct ZstdFrame {
  std::uint64_t compressed_offset = 0;  // where the frame starts in the compressed bytes
  std::uint64_t compressed_bytes = 0;
  std::uint64_t text_offset = 0;  // where its text starts in the document
  std::uint64_t text_bytes = 0;

  friend bool operator==(const ZstdFrame&, const ZstdFrame&) = default;
};

// zstd makes at most this much text of each byte of a frame (a block holds at most 128 KiB
// of text and takes at least 4 bytes): a frame that records more is damaged, and its size is
// not trusted even to reserve memory by.
inline constexpr std::uint64_t zstd_most_text_per_byte = 32768;

// The frames of `bytes` when they are two or more zstd frames, one after the other to the
// last byte, each with its text size recorded and all of them holding at most
// `maximum_text_bytes`, and not thousands of small ones; nothing otherwise. Only the
// frames' headers and block headers are read.
[[nodiscard]] std::optional<std::vector<ZstdFrame>> zstd_frames(std::string_view bytes,
                                                                std::uint64_t maximum_text_bytes);

// The size of the text that the first frame of `bytes` records, when it records one that
// can be true of a stream of `stream_bytes` and is at most `maximum_text_bytes`; 0 otherwise.
[[nodiscard]] std::uint64_t zstd_recorded_text_bytes(std::string_view bytes,
                                                     std::uint64_t stream_bytes,
                                                     std::uint64_t maximum_text_bytes) noexcept;

// The compressed bytes a framed window decodes from: a mapped file or bytes in memory, kept
// while the window lives.
class CompressedBytes {
 public:
  CompressedBytes() = default;
  CompressedBytes(const CompressedBytes&) = delete;
  CompressedBytes& operator=(const CompressedBytes&) = delete;
  virtual ~CompressedBytes() = default;
  [[nodiscard]] virtual std::string_view bytes() const noexcept = 0;
  // The bytes of [from, from + count) are read no more.
  virtual void done_with(std::uint64_t from, std::uint64_t count) noexcept {
    static_cast<void>(from);
    static_cast<void>(count);
  }
};

[[nodiscard]] std::unique_ptr<CompressedBytes> compressed_bytes_in_memory(std::string bytes);
// Takes the mapping of `size` bytes at `mapping`, and unmaps it when it goes.
[[nodiscard]] std::unique_ptr<CompressedBytes> compressed_bytes_mapped(void* mapping,
                                                                       std::uint64_t size);

// A window over the text of `frames`, decoded from `source` as readers ask for it. Its own
// fills decode the frames in order; `reader_at` gives windows for more readers at once.
// Null when no address range for the text can be had.
[[nodiscard]] std::unique_ptr<TextWindow> framed_zstd_window(
    std::unique_ptr<CompressedBytes> source, std::vector<ZstdFrame> frames, std::string source_name,
    bool can_reopen, const WindowOptions& options);

}  // namespace vorn::io::detail
