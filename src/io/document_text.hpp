// Getting the text of a document, apart from reading it.
//
// A profile document may be a file of any size, a pipe, standard input, or either of them
// compressed with gzip or zstd. The readers see all of these as one `TextWindow`: the text
// from its first byte up to what is available so far, filled on demand, in one address
// range that never moves. So a reader may keep pointers into the text while it reads, and a
// document of 60 GB is read with memory for a window: the text behind the reader is
// released as it goes (`release`).
//
// - A regular file of plain text is mapped whole; released pages come back from the file
//   when they are read again.
// - Everything else is read into a reserved address range as the reader asks for it:
//   pipes and standard input as they come, gzip (zlib) and zstd streams decompressed.
//   The kind of a document is told by its first bytes, never by its name.
//
//   auto window = open_text_window("run.json.zst", {.maximum_document_bytes = 1 << 30});
//   if (!window) return window.error();
//   while ((*window)->fill((*window)->end(), 1 << 20)) { ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorn/io/error.hpp"
#include "vorn/io/load_options.hpp"

namespace vorn::io::detail {

// The windows' memory is mapped and given back by pages of this size.
inline constexpr std::uint64_t page_bytes = 4096;

[[nodiscard]] constexpr std::uint64_t page_floor(std::uint64_t value) noexcept {
  return value & ~(page_bytes - 1);
}

[[nodiscard]] constexpr std::uint64_t page_ceiling(std::uint64_t value) noexcept {
  return page_floor(value + page_bytes - 1);
}

// Gives the system back the whole pages inside [from, until), offsets into the mapping at
// `mapping`: a page that the range shares with bytes outside it may be another reader's.
void give_back_pages(void* mapping, std::uint64_t from, std::uint64_t until) noexcept;

// What the bytes of a document are, told by their first bytes.
enum class Encoding : std::uint8_t {
  Text = 0,    // JSON text, or something that is not any of the others
  Gzip = 1,    // 1f 8b: gzip (zlib's deflate)
  Zstd = 2,    // 28 b5 2f fd: a zstd frame
  Packed = 3,  // the packed profile's magic bytes
};

// The magic bytes of a packed profile document.
inline constexpr std::string_view packed_magic = "VPACK\x00\x01\x7f";

[[nodiscard]] Encoding encoding_of(std::string_view first_bytes) noexcept;

// The text of one document, from its first byte to `end()`, in one address range that never
// moves while the window lives.
class TextWindow {
 public:
  TextWindow() = default;
  TextWindow(const TextWindow&) = delete;
  TextWindow& operator=(const TextWindow&) = delete;
  virtual ~TextWindow() = default;

  [[nodiscard]] const char* begin() const noexcept { return begin_; }
  [[nodiscard]] const char* end() const noexcept { return end_; }
  [[nodiscard]] std::uint64_t size() const noexcept {
    return static_cast<std::uint64_t>(end_ - begin_);
  }
  // Whether `end()` is the end of the document.
  [[nodiscard]] bool exhausted() const noexcept { return exhausted_; }

  // Makes the text available at least up to `at + bytes`, or up to the document's end.
  // False when the source failed (a read error, a damaged compressed stream, a document
  // beyond the limit): `error()` says why, and what was available stays.
  virtual bool fill(const char* at, std::uint64_t bytes) = 0;

  // The text from `from` to `to` is not needed any more by its reader: its memory may be
  // given back. Whether it can still be read afterwards, `keeps_text` says. Readers of
  // distinct parts of a whole window may release their parts at the same time.
  virtual void release(const char* from, const char* to) noexcept {
    static_cast<void>(from);
    static_cast<void>(to);
  }

  // Whether every byte from `begin()` to `end()` can still be read after releases.
  [[nodiscard]] virtual bool keeps_text() const noexcept { return true; }

  // Whether the document can be opened and read again from its start.
  [[nodiscard]] virtual bool can_reopen() const noexcept { return false; }

  // The document's size when it is known before its text is read (a mapped file, a stream
  // of frames that record their sizes); 0 when it is not.
  [[nodiscard]] virtual std::uint64_t expected_size() const noexcept {
    return exhausted_ ? size() : 0;
  }

  // A window of its own for one more reader of this text, which reads on from `from` while
  // others read elsewhere, each on its own thread: its fills make the text from there
  // available as this window's would, and its releases give back only what it has read.
  // Null when the text has one reader at a time; an exhausted window is shared as it is.
  [[nodiscard]] virtual std::unique_ptr<TextWindow> reader_at(const char* from) {
    static_cast<void>(from);
    return nullptr;
  }

  // This window's reader reads again from the start, after the text behind it was released:
  // a window that can make released text available again does so as it is filled.
  virtual void restart() noexcept {}

  // The bytes taken from the source so far: the file's or the stream's own bytes, before
  // decompression.
  [[nodiscard]] virtual std::uint64_t source_bytes() const noexcept { return size(); }

  [[nodiscard]] const std::optional<Error>& error() const noexcept { return error_; }

 protected:
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  bool exhausted_ = false;
  std::optional<Error> error_;
};

// A window over text already in memory, exhausted from the start.
[[nodiscard]] std::unique_ptr<TextWindow> fixed_text_window(std::string_view text);

// A window over a copy of `text` that is given as a stream gives it, at most `piece_bytes`
// at a time: a reader's refills and long elements on small documents. Null when no address
// range can be had.
[[nodiscard]] std::unique_ptr<TextWindow> piecewise_text_window(std::string_view text,
                                                                std::size_t piece_bytes);

struct WindowOptions {
  // Decompressed or streamed text beyond this is refused; a file beyond it is refused
  // before it is read.
  std::uint64_t maximum_document_bytes = default_maximum_document_bytes;
  // A stream's text is kept readable behind the reader up to this many bytes, so that the
  // full reader can explain a fault in it; past it the text behind the reader is released.
  std::uint64_t kept_stream_bytes = std::uint64_t{4} << 30U;
  // When above 0, a compressed stream is decoded on a thread of its own, up to this many
  // bytes ahead of the reader.
  std::uint64_t read_ahead_bytes = 0;
  // Called with the source's bytes taken so far and its size (0 when unknown).
  std::function<void(std::uint64_t bytes_done, std::uint64_t bytes_total)> progress;
};

[[nodiscard]] inline WindowOptions window_options(std::uint64_t maximum_document_bytes) {
  WindowOptions options;
  options.maximum_document_bytes = maximum_document_bytes;
  return options;
}

// Opens `path` ("-" is standard input) and tells its encoding by its first bytes. A packed
// document is not a text: the window of one is exhausted and empty, and `encoding` says so.
struct OpenedDocument {
  Encoding encoding = Encoding::Text;
  std::unique_ptr<TextWindow> window;
  std::string source_name;  // "standard input" or the path as given
};
[[nodiscard]] std::expected<OpenedDocument, Error> open_document(const std::filesystem::path& path,
                                                                 const WindowOptions& options);

// A window over a stream that stays open after the window goes (a pipe, a device), read
// as it comes, its encoding told by its first bytes.
[[nodiscard]] std::expected<OpenedDocument, Error> open_stream(int descriptor,
                                                               std::string source_name,
                                                               const WindowOptions& options);

// A window over bytes held in memory, plain or compressed as a file may be, told by their
// first bytes; the window decodes from its own copy, so `bytes` may go.
[[nodiscard]] std::expected<OpenedDocument, Error> open_bytes(std::string bytes,
                                                              std::string source_name,
                                                              const WindowOptions& options);

// Reads the whole rest of `window` and copies its text, for the full reader; refused
// beyond `maximum_bytes`.
[[nodiscard]] std::expected<std::string, Error> whole_text(TextWindow& window,
                                                           std::string_view source_name,
                                                           std::uint64_t maximum_bytes);

// "-" names standard input.
[[nodiscard]] bool is_standard_input(const std::filesystem::path& path) noexcept;
[[nodiscard]] std::string source_name_of(const std::filesystem::path& path);

// Error texts shared by the loaders.
[[nodiscard]] Error file_error(std::string_view source, std::string_view what, int error);
[[nodiscard]] Error too_large(std::string_view source, std::uint64_t maximum_bytes,
                              std::string_view size);
// A compressed stream that is damaged or cut short: `format` names the compression.
[[nodiscard]] Error damaged_stream(std::string_view source, std::string_view format,
                                   std::string_view detail);

}  // namespace vorn::io::detail
