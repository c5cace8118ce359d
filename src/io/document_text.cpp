/*
 * Opens a document from a path, a descriptor or memory and wraps its text in the `TextWindow` that
 * suits it. `open_document` tries the cheapest way first: plain regular files are mapped, zstd
 * files with suitable frames get a window over those frames, and what remains goes through
 * `stream_document`, which joins a decoder to a `StreamWindow`. `open_stream` goes straight to
 * that last way, while `open_bytes` makes the same choice between frames and a stream for memory.
 * The encoding is settled before a decoder is made, and errors share the few builders near the
 * middle.
 */
#include "document_text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "decoders.hpp"
#include "stream_window.hpp"
#include "zstd_frames.hpp"

namespace vorn::io::detail {
namespace {

constexpr std::string_view top_level = "top level";

// Borrows the text without copying it, so the text must outlive the window.
class FixedWindow final : public TextWindow {
 public:
  explicit FixedWindow(std::string_view text) {
    begin_ = text.data();
    end_ = text.data() + text.size();
    exhausted_ = true;
  }
  bool fill(const char*, std::uint64_t) override { return true; }
};

// A regular file mapped whole. Released pages are dropped from the process; reading them
// again brings them back from the file (or the page cache).
class MappedFileWindow final : public TextWindow {
 public:
  MappedFileWindow(void* mapping, std::uint64_t bytes) : mapping_(mapping), bytes_(bytes) {
    begin_ = static_cast<const char*>(mapping);
    end_ = begin_ + bytes;
    exhausted_ = true;
  }
  // Pointers that a reader kept into the text end with the window. The size given here must be the
  // one that was mapped.
  ~MappedFileWindow() override { ::munmap(mapping_, static_cast<std::size_t>(bytes_)); }

  bool fill(const char*, std::uint64_t) override { return true; }

  // The mapping starts on a page boundary, so offsets from `begin_` can be rounded to pages
  // directly. `begin_` itself does not move, and `size()` stays the whole file's.
  void release(const char* from, const char* to) noexcept override {
    give_back_pages(mapping_, static_cast<std::uint64_t>(from - begin_),
                    static_cast<std::uint64_t>(to - begin_));
  }

  [[nodiscard]] bool can_reopen() const noexcept override { return true; }

 private:
  void* mapping_;
  std::uint64_t bytes_;
};

// A window that reads `file` as the reader asks. A regular file's encoding is known;
// a stream's is told by its first bytes, which the decoder then takes first.
std::expected<OpenedDocument, Error> stream_document(FileDescriptor file, OpenedDocument opened,
                                                     bool regular, const WindowOptions& options,
                                                     std::uint64_t recorded_text_bytes = 0) {
  std::string first;
  // Reading from a pipe uses the bytes up, so they travel on in `first`. For a regular file
  // `first` stays empty, because `open_document` looked at the beginning without moving the file's
  // offset.
  if (!regular) {
    auto bytes = first_bytes_of(file.get(), opened.source_name);
    if (!bytes) {
      return std::unexpected(std::move(bytes.error()));
    }
    first = std::move(*bytes);
    opened.encoding = encoding_of(first);
  }
  const bool compressed = opened.encoding == Encoding::Gzip || opened.encoding == Encoding::Zstd;
  auto window = std::make_unique<StreamWindow>(
      decoder_for(opened.encoding, std::move(file), std::move(first)), opened.source_name, regular,
      options);
  // `ENOMEM` is chosen so that `file_error` reports the kind `OutOfMemory` rather than
  // `Unreadable`.
  if (!window->reserve()) {
    return std::unexpected(file_error(opened.source_name, "cannot read", ENOMEM));
  }
  window->expect_text_bytes(recorded_text_bytes);
  // Started last, once the address range is reserved and the expected size is set. Plain text has
  // nothing to decode ahead, so it gets no thread.
  if (compressed && options.read_ahead_bytes > 0) {
    window->read_ahead_on_a_thread(options.read_ahead_bytes);
  }
  opened.window = std::move(window);
  return opened;
}

// A window over a zstd file of frames that record their sizes, read in parts at once;
// null when the file is not of that kind (it is then read as a stream). `recorded_text_bytes`
// is set to the size of the text that the file's first frame records, if it can be true.
std::unique_ptr<TextWindow> framed_file_window(int descriptor, std::uint64_t size,
                                               const std::string& source,
                                               const WindowOptions& options,
                                               std::uint64_t& recorded_text_bytes) {
  // `size` is above 0 here, as `open_document` calls this for non-empty regular files only; `mmap`
  // refuses a length of 0.
  void* mapping =
      ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, descriptor, 0);
  // A failed mapping is not reported: null sends the caller on to reading the same descriptor as a
  // stream.
  if (mapping == MAP_FAILED) {
    return nullptr;
  }
  auto bytes = compressed_bytes_mapped(mapping, size);
  auto frames = zstd_frames(bytes->bytes(), options.maximum_document_bytes);
  if (!frames) {
    // The mapping is at hand only here, so the recorded size is taken now and passed on to the
    // stream window that will be used instead.
    recorded_text_bytes =
        zstd_recorded_text_bytes(bytes->bytes(), size, options.maximum_document_bytes);
    return nullptr;
  }
  return framed_zstd_window(std::move(bytes), std::move(*frames), source, true, options);
}

}  // namespace

void give_back_pages(void* mapping, std::uint64_t from, std::uint64_t until) noexcept {
  // Rounds inwards, so that pages shared with a neighbour stay. For [100, 9000) that is 4096 to
  // 8192, one page.
  const std::uint64_t first = page_ceiling(from);
  const std::uint64_t last = page_floor(until);
  // A range inside one page turns round: [100, 4000) gives first 4096 and last 0. Without this
  // test the unsigned difference would wrap to a huge length.
  if (last > first) {
    ::madvise(static_cast<char*>(mapping) + first, static_cast<std::size_t>(last - first),
              MADV_DONTNEED);
  }
}

// Input shorter than a magic number does not match it, so an empty document counts as text.
Encoding encoding_of(std::string_view first_bytes) noexcept {
  if (first_bytes.starts_with("\x1f\x8b")) {
    return Encoding::Gzip;
  }
  if (first_bytes.starts_with("\x28\xb5\x2f\xfd")) {
    return Encoding::Zstd;
  }
  if (first_bytes.starts_with(packed_magic)) {
    return Encoding::Packed;
  }
  return Encoding::Text;
}

std::unique_ptr<TextWindow> fixed_text_window(std::string_view text) {
  return std::make_unique<FixedWindow>(text);
}

// Only the bare name matches: a file that is really called "-" can be opened as "./-".
bool is_standard_input(const std::filesystem::path& path) noexcept {
  return path == "-";
}

std::string source_name_of(const std::filesystem::path& path) {
  return is_standard_input(path) ? std::string("standard input") : path.string();
}

// For a missing run.json this reads "run.json: cannot open: " followed by the system's message,
// with the kind `Unreadable`.
Error file_error(std::string_view source, std::string_view what, int error) {
  return Error{error == ENOMEM ? ErrorKind::OutOfMemory : ErrorKind::Unreadable,
               fmt::format("{}: {}: {}", source, what, std::generic_category().message(error))};
}

// For example "a.gz: top level: expected a complete gzip stream, got a stream cut short".
Error damaged_stream(std::string_view source, std::string_view format, std::string_view detail) {
  return Error{ErrorKind::Malformed, fmt::format("{}: {}: expected a complete {} stream, got {}",
                                                 source, top_level, format, detail)};
}

// `size` is text because a stream's full size is unknown when it passes the limit: `whole_text`
// can say only "more than", while `open_document` gives the exact figure.
Error too_large(std::string_view source, std::uint64_t maximum_bytes, std::string_view size) {
  return Error{ErrorKind::TooLarge,
               fmt::format("{}: {}: expected a document of at most {} bytes, got {}", source,
                           top_level, maximum_bytes, size)};
}

std::expected<OpenedDocument, Error> open_document(const std::filesystem::path& path,
                                                   const WindowOptions& options) {
  OpenedDocument opened;
  opened.source_name = source_name_of(path);
  const std::string& source = opened.source_name;
  const bool standard_input = is_standard_input(path);
  // Standard input is not owned, so it stays open when `file` goes. `O_CLOEXEC` keeps the
  // descriptor from programs this process starts.
  FileDescriptor file(standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC),
                      !standard_input);
  // `errno` is read before any other call can change it.
  if (file.get() < 0) {
    return std::unexpected(file_error(source, "cannot open", errno));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    return std::unexpected(file_error(source, "cannot read", errno));
  }
  // Opening a directory for reading succeeds, so it has to be told apart here.
  if (S_ISDIR(status.st_mode)) {
    return std::unexpected(file_error(source, "cannot read", EISDIR));
  }
  // Files of the /proc kind call themselves empty: those are read like a stream.
  const bool regular = S_ISREG(status.st_mode) && status.st_size > 0;
  const auto size = regular ? static_cast<std::uint64_t>(status.st_size) : 0;
  std::uint64_t recorded_text_bytes = 0;  // what a one-frame zstd file says it holds
  if (regular) {
    std::array<char, 8> magic{};
    // `pread` leaves the file's offset alone, so a later fall back to streaming still gets these
    // bytes. Only the `got` bytes that arrived are compared, not the zeros after them.
    const ssize_t got = ::pread(file.get(), magic.data(), magic.size(), 0);
    if (got < 0) {
      return std::unexpected(file_error(source, "cannot read", errno));
    }
    opened.encoding = encoding_of(std::string_view(magic.data(), static_cast<std::size_t>(got)));
    if (opened.encoding == Encoding::Packed) {
      // The caller learns from `encoding` that the empty window is no empty document. The file is
      // closed on return unless it is standard input.
      opened.window = fixed_text_window({});
      return opened;
    }
    if (opened.encoding == Encoding::Text) {
      // A file of exactly the maximum is still accepted.
      if (size > options.maximum_document_bytes) {
        // Refuse before reading gigabytes for nothing.
        return std::unexpected(
            too_large(source, options.maximum_document_bytes, fmt::format("{} bytes", size)));
      }
      void* mapping =
          ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, file.get(), 0);
      // The mapping outlives the descriptor, which is closed when this function returns.
      if (mapping != MAP_FAILED) {
        // One pass from front to back: let the kernel read ahead generously.
        ::madvise(mapping, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
        opened.window = std::make_unique<MappedFileWindow>(mapping, size);
        // Reported once as complete, since a mapped file has no reads to count. An empty
        // `std::function` would throw if it were called.
        if (options.progress) {
          options.progress(size, size);
        }
        return opened;
      }
      // Some file systems cannot map; those are read like a stream.
    }
    if (opened.encoding == Encoding::Zstd) {
      // Null covers a failed mapping, unsuitable frames and a frame window that could not be made;
      // all of them go on to the stream below.
      if (auto window =
              framed_file_window(file.get(), size, source, options, recorded_text_bytes)) {
        opened.window = std::move(window);
        return opened;
      }
    }
  }
  // Reached by pipes, files that report size 0, gzip, and whatever could not be mapped or read by
  // frames. `file` moves into the decoder, which keeps it open while the window reads.
  return stream_document(std::move(file), std::move(opened), regular, options, recorded_text_bytes);
}

std::unique_ptr<TextWindow> piecewise_text_window(std::string_view text, std::size_t piece_bytes) {
  auto decoder = std::make_unique<PlainDecoder>(FileDescriptor(), std::string(text));
  decoder->give_in_pieces(piece_bytes);
  WindowOptions options;
  // One more than the text's length, so that the limit cannot refuse the text itself.
  options.maximum_document_bytes = text.size() + 1;
  auto window = std::make_unique<StreamWindow>(std::move(decoder), "text", false, options);
  if (!window->reserve()) {
    return nullptr;
  }
  return window;
}

std::expected<OpenedDocument, Error> open_stream(int descriptor, std::string source_name,
                                                 const WindowOptions& options) {
  OpenedDocument opened;
  opened.source_name = std::move(source_name);
  // Not owned, so the caller's descriptor stays open; passing false for `regular` makes the first
  // bytes tell the encoding.
  return stream_document(FileDescriptor(descriptor, false), std::move(opened), false, options);
}

std::expected<OpenedDocument, Error> open_bytes(std::string bytes, std::string source_name,
                                                const WindowOptions& options) {
  OpenedDocument opened;
  opened.source_name = std::move(source_name);
  opened.encoding = encoding_of(bytes);
  if (opened.encoding == Encoding::Zstd) {
    // The frames are looked for before `bytes` is moved, so that without them the bytes are still
    // whole for the stream window below.
    if (auto frames = zstd_frames(bytes, options.maximum_document_bytes)) {
      opened.window = framed_zstd_window(compressed_bytes_in_memory(std::move(bytes)),
                                         std::move(*frames), opened.source_name, false, options);
      // Unlike `open_document`, this has already given `bytes` away and cannot fall back to a
      // stream, so null becomes an error.
      if (!opened.window) {
        return std::unexpected(file_error(opened.source_name, "cannot read", ENOMEM));
      }
      return opened;
    }
  }
  // A default `FileDescriptor` holds -1, which tells the decoder to stop after `bytes` instead of
  // reading on.
  auto window = std::make_unique<StreamWindow>(
      decoder_for(opened.encoding, FileDescriptor(), std::move(bytes)), opened.source_name, false,
      options);
  if (!window->reserve()) {
    return std::unexpected(file_error(opened.source_name, "cannot read", ENOMEM));
  }
  opened.window = std::move(window);
  return opened;
}

std::expected<std::string, Error> whole_text(TextWindow& window, std::string_view source_name,
                                             std::uint64_t maximum_bytes) {
  // Each round asks for 1 MiB past the present end, so the limit is checked as the text grows and
  // an endless stream is refused early. A mapped file is exhausted from the start and skips the
  // loop.
  while (!window.exhausted()) {
    if (!window.fill(window.end(), read_bytes)) {
      return std::unexpected(*window.error());
    }
    if (window.size() > maximum_bytes) {
      return std::unexpected(
          too_large(source_name, maximum_bytes, fmt::format("more than {} bytes", maximum_bytes)));
    }
  }
  // Copies from the very beginning, so the window must not have lost text through `release`;
  // `keeps_text` tells.
  return std::string(window.begin(), window.end());
}

}  // namespace vorn::io::detail
