#include "document_text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "zstd_frames.hpp"

namespace vorn::io::detail {
namespace {

constexpr std::string_view top_level = "top level";
// What one read from a source asks for: large enough that system calls cost nothing next
// to the parse, small enough that the reader's window stays small.
constexpr std::size_t read_bytes = std::size_t{1} << 20U;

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
std::expected<std::size_t, int> read_some(int descriptor, char* out, std::size_t capacity) {
  while (true) {
    const ssize_t got = ::read(descriptor, out, capacity);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
}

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
  ~MappedFileWindow() override { ::munmap(mapping_, static_cast<std::size_t>(bytes_)); }

  bool fill(const char*, std::uint64_t) override { return true; }

  void release(const char* from, const char* to) noexcept override {
    give_back_pages(mapping_, static_cast<std::uint64_t>(from - begin_),
                    static_cast<std::uint64_t>(to - begin_));
  }

  [[nodiscard]] bool can_reopen() const noexcept override { return true; }

 private:
  void* mapping_;
  std::uint64_t bytes_;
};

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

class GzipDecoder final : public Decoder {
 public:
  GzipDecoder(FileDescriptor file, std::string first_bytes)
      : Decoder(std::move(file), std::move(first_bytes)) {
    // 32 on top of the window size: a gzip or zlib header, whichever it is.
    initialised_ = inflateInit2(&stream_, 15 + 32) == Z_OK;
  }
  ~GzipDecoder() override {
    if (initialised_) {
      inflateEnd(&stream_);
    }
  }

  std::expected<std::size_t, Error> decode(char* out, std::size_t capacity,
                                           std::string_view source) override {
    if (!initialised_) {
      return std::unexpected(
          Error{ErrorKind::OutOfMemory, fmt::format("{}: out of memory", source)});
    }
    std::size_t produced = 0;
    while (produced == 0) {
      const auto more = input_at_hand(source);
      if (!more) {
        return std::unexpected(std::move(more.error()));
      }
      if (!*more) {
        // The end of the file: whole only when the last member ended there.
        if (in_member_) {
          return std::unexpected(damaged_stream(source, "gzip", "a stream cut short"));
        }
        return 0;
      }
      const auto input_given = static_cast<uInt>(std::min<std::size_t>(input_left(), 1U << 30U));
      const auto output_given = static_cast<uInt>(std::min<std::size_t>(capacity, 1U << 30U));
      stream_.next_in = reinterpret_cast<Bytef*>(input_.data() + input_at_);
      stream_.avail_in = input_given;
      stream_.next_out = reinterpret_cast<Bytef*>(out);
      stream_.avail_out = output_given;
      in_member_ = true;
      const int status = inflate(&stream_, Z_NO_FLUSH);
      input_at_ += input_given - stream_.avail_in;
      produced = output_given - stream_.avail_out;
      if (status == Z_STREAM_END) {
        // Another member may follow, as `cat a.gz b.gz` makes.
        in_member_ = false;
        inflateReset(&stream_);
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        return std::unexpected(damaged_stream(
            source, "gzip", stream_.msg != nullptr ? std::string_view(stream_.msg) : "bad data"));
      }
    }
    return produced;
  }

 private:
  z_stream stream_{};
  bool initialised_ = false;
  bool in_member_ = false;
};

class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder(FileDescriptor file, std::string first_bytes)
      : Decoder(std::move(file), std::move(first_bytes)), stream_(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

  std::expected<std::size_t, Error> decode(char* out, std::size_t capacity,
                                           std::string_view source) override {
    if (stream_ == nullptr) {
      return std::unexpected(
          Error{ErrorKind::OutOfMemory, fmt::format("{}: out of memory", source)});
    }
    ZSTD_outBuffer output{out, capacity, 0};
    while (output.pos == 0) {
      const auto more = input_at_hand(source);
      if (!more) {
        return std::unexpected(std::move(more.error()));
      }
      if (!*more) {
        if (frame_unfinished_) {
          return std::unexpected(damaged_stream(source, "zstd", "a stream cut short"));
        }
        return 0;
      }
      ZSTD_inBuffer input{input_.data() + input_at_, input_left(), 0};
      const std::size_t hint = ZSTD_decompressStream(stream_, &output, &input);
      input_at_ += input.pos;
      if (ZSTD_isError(hint) != 0) {
        return std::unexpected(damaged_stream(source, "zstd", ZSTD_getErrorName(hint)));
      }
      // 0: a frame ended here, and the next bytes (if any) start another.
      frame_unfinished_ = hint != 0;
    }
    return output.pos;
  }

 private:
  ZSTD_DStream* stream_;
  bool frame_unfinished_ = false;
};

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
  ~StreamWindow() override {
    // The thread writes into the range: it goes first.
    if (reader_.joinable()) {
      reader_.request_stop();
      reader_.join();
    }
    if (reservation_ != nullptr) {
      ::munmap(reservation_, static_cast<std::size_t>(reserved_bytes_));
    }
  }

  // Reserves the address range: the limit and a page, or as much as the system grants.
  [[nodiscard]] bool reserve() {
    std::uint64_t bytes = std::min<std::uint64_t>(options_.maximum_document_bytes + page_bytes,
                                                  std::uint64_t{1} << 46U);
    bytes = page_floor(bytes + page_bytes - 1);
    // Halving stops at 64 MiB: an address range smaller than that is not worth reading
    // into, and a system that grants no more is out of memory.
    const std::uint64_t smallest = std::min(bytes, std::uint64_t{64} << 20U);
    while (bytes >= smallest) {
      void* range = ::mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (range != MAP_FAILED) {
        reservation_ = static_cast<char*>(range);
        reserved_bytes_ = bytes;
        begin_ = reservation_;
        end_ = reservation_;
        return true;
      }
      bytes /= 2;
    }
    return false;
  }

  // From now on a thread of its own decodes up to `ahead_bytes` past what the reader asked
  // for, while the reader reads: decompression and parsing take a core each.
  void read_ahead_on_a_thread(std::uint64_t ahead_bytes) {
    ahead_bytes_ = ahead_bytes;
    reader_ = std::jthread([this](const std::stop_token& stop) { read_ahead(stop); });
  }

  bool fill(const char* at, std::uint64_t bytes) override {
    const std::uint64_t wanted = static_cast<std::uint64_t>(at - begin_) + bytes;
    if (reader_.joinable()) {
      return fill_from_the_thread(at, wanted);
    }
    while (!exhausted_ && !error_ && size() < wanted) {
      auto got = decode_after(size());
      if (!got) {
        error_ = std::move(got.error());
        break;
      }
      if (*got == 0) {
        exhausted_ = true;
        break;
      }
      end_ += *got;
      if (size() > options_.maximum_document_bytes) {
        error_ = beyond_the_limit();
      }
      if (options_.progress) {
        options_.progress(decoder_->source_bytes(), 0);
      }
    }
    return !error_;
  }

  void release(const char* from, const char* to) noexcept override {
    static_cast<void>(from);  // one reader: everything before `to` is behind it
    if (!can_reopen_ && size() <= options_.kept_stream_bytes) {
      return;  // the full reader may still need it, and nothing else has it
    }
    const std::uint64_t until = page_floor(static_cast<std::uint64_t>(to - begin_));
    if (until > released_) {
      if (!recycle(released_, until)) {
        ::madvise(reservation_ + released_, static_cast<std::size_t>(until - released_),
                  MADV_DONTNEED);
      }
      released_ = until;
    }
  }

  [[nodiscard]] bool keeps_text() const noexcept override { return released_ == 0; }
  [[nodiscard]] bool can_reopen() const noexcept override { return can_reopen_; }
  [[nodiscard]] std::uint64_t expected_size() const noexcept override {
    return exhausted_ ? size() : recorded_text_bytes_;
  }
  // The size of the text that the stream records of itself, which its reader may reserve
  // memory by; only the stream's end says how much it holds.
  void expect_text_bytes(std::uint64_t bytes) noexcept { recorded_text_bytes_ = bytes; }
  [[nodiscard]] std::uint64_t source_bytes() const noexcept override {
    if (reader_.joinable()) {
      const std::scoped_lock lock(mutex_);
      return ahead_.source_bytes;
    }
    return decoder_->source_bytes();
  }

 private:
  [[nodiscard]] Error beyond_the_limit() const {
    return too_large(source_, options_.maximum_document_bytes,
                     fmt::format("more than {} bytes", options_.maximum_document_bytes));
  }

  // Moves the pages of [from, until), text behind the reader, to lie ahead of the decoder,
  // which then writes into pages it already has: a fresh page costs the system a fault and
  // a page of zeros, and decompressed text wants gigabytes of them. The range behind stays
  // reserved, empty, as after MADV_DONTNEED. False when the pages could not be moved.
  bool recycle(std::uint64_t from, std::uint64_t until) noexcept {
    const std::uint64_t length = until - from;
    // The decoder writes at most `read_bytes` past what it has decoded; the pages go beyond
    // that, after those moved before. With a decoding thread the lock holds it to that.
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    std::uint64_t decoded = size();
    if (reader_.joinable()) {
      lock.lock();
      if (ahead_.finished) {
        return false;
      }
      decoded = ahead_.decoded_bytes;
    } else if (exhausted_) {
      return false;
    }
    const std::uint64_t target =
        std::max(recycled_, page_floor(decoded + read_bytes + page_bytes - 1));
    if (target + length > reserved_bytes_) {
      return false;
    }
    void* moved = ::mremap(reservation_ + from, static_cast<std::size_t>(length),
                           static_cast<std::size_t>(length),
                           MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, reservation_ + target);
    if (moved == MAP_FAILED) {
      return false;
    }
    recycled_ = target + length;
    return true;
  }

  // The next piece of text, decoded to follow the first `decoded` bytes: its length, 0 at
  // the end of the stream.
  std::expected<std::size_t, Error> decode_after(std::uint64_t decoded) {
    // Never past the limit and one more byte, which tells a document beyond it.
    const std::uint64_t room =
        std::min(reserved_bytes_, options_.maximum_document_bytes + 1) - decoded;
    if (room == 0) {
      return std::unexpected(beyond_the_limit());
    }
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(room, read_bytes));
    return decoder_->decode(reservation_ + decoded, ask, source_);
  }

  // What the thread has decoded, shared under `mutex_`.
  struct Ahead {
    std::uint64_t decoded_bytes = 0;
    std::uint64_t source_bytes = 0;
    std::uint64_t reader_at = 0;  // where the reader last asked for text
    std::uint64_t wanted = 0;     // how far it asked for: more than the lead, for a long element
    bool finished = false;        // the stream ended, or failed with `error`
    std::optional<Error> error;
  };

  void read_ahead(const std::stop_token& stop) {
    std::uint64_t decoded = 0;
    while (true) {
      {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [&] {
              return decoded < std::max(ahead_.wanted, ahead_.reader_at + ahead_bytes_);
            })) {
          return;  // stopped
        }
      }
      auto got = decode_after(decoded);
      const std::scoped_lock lock(mutex_);
      if (!got) {
        ahead_.error = std::move(got.error());
        ahead_.finished = true;
      } else if (*got == 0) {
        ahead_.finished = true;
      } else {
        decoded += *got;
        ahead_.decoded_bytes = decoded;
        if (decoded > options_.maximum_document_bytes) {
          ahead_.error = beyond_the_limit();
          ahead_.finished = true;
        }
      }
      ahead_.source_bytes = decoder_->source_bytes();
      changed_.notify_all();
      if (ahead_.finished) {
        return;
      }
    }
  }

  bool fill_from_the_thread(const char* at, std::uint64_t wanted) {
    std::uint64_t source_bytes = 0;
    {
      std::unique_lock lock(mutex_);
      ahead_.reader_at = static_cast<std::uint64_t>(at - begin_);
      ahead_.wanted = wanted;
      changed_.notify_all();
      changed_.wait(lock, [&] { return ahead_.decoded_bytes >= wanted || ahead_.finished; });
      end_ = begin_ + ahead_.decoded_bytes;
      if (ahead_.finished) {
        error_ = ahead_.error;
        exhausted_ = !error_;
      }
      source_bytes = ahead_.source_bytes;
    }
    if (options_.progress) {
      options_.progress(source_bytes, 0);
    }
    return !error_;
  }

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

// The first bytes of a stream, enough to tell its encoding: up to 8, fewer at its end.
std::expected<std::string, Error> first_bytes_of(int descriptor, std::string_view source) {
  std::string bytes(8, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const auto got = read_some(descriptor, bytes.data() + have, bytes.size() - have);
    if (!got) {
      return std::unexpected(file_error(source, "cannot read", got.error()));
    }
    if (*got == 0) {
      break;
    }
    have += *got;
  }
  bytes.resize(have);
  return bytes;
}

std::unique_ptr<Decoder> decoder_for(Encoding encoding, FileDescriptor file, std::string first) {
  switch (encoding) {
    case Encoding::Gzip:
      return std::make_unique<GzipDecoder>(std::move(file), std::move(first));
    case Encoding::Zstd:
      return std::make_unique<ZstdDecoder>(std::move(file), std::move(first));
    case Encoding::Text:
    case Encoding::Packed:
      break;
  }
  return std::make_unique<PlainDecoder>(std::move(file), std::move(first));
}

// A window that reads `file` as the reader asks. A regular file's encoding is known;
// a stream's is told by its first bytes, which the decoder then takes first.
std::expected<OpenedDocument, Error> stream_document(FileDescriptor file, OpenedDocument opened,
                                                     bool regular, const WindowOptions& options,
                                                     std::uint64_t recorded_text_bytes = 0) {
  std::string first;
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
  if (!window->reserve()) {
    return std::unexpected(file_error(opened.source_name, "cannot read", ENOMEM));
  }
  window->expect_text_bytes(recorded_text_bytes);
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
  void* mapping =
      ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, descriptor, 0);
  if (mapping == MAP_FAILED) {
    return nullptr;
  }
  auto bytes = compressed_bytes_mapped(mapping, size);
  auto frames = zstd_frames(bytes->bytes(), options.maximum_document_bytes);
  if (!frames) {
    recorded_text_bytes =
        zstd_recorded_text_bytes(bytes->bytes(), size, options.maximum_document_bytes);
    return nullptr;
  }
  return framed_zstd_window(std::move(bytes), std::move(*frames), source, true, options);
}

}  // namespace

void give_back_pages(void* mapping, std::uint64_t from, std::uint64_t until) noexcept {
  const std::uint64_t first = page_ceiling(from);
  const std::uint64_t last = page_floor(until);
  if (last > first) {
    ::madvise(static_cast<char*>(mapping) + first, static_cast<std::size_t>(last - first),
              MADV_DONTNEED);
  }
}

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

bool is_standard_input(const std::filesystem::path& path) noexcept {
  return path == "-";
}

std::string source_name_of(const std::filesystem::path& path) {
  return is_standard_input(path) ? std::string("standard input") : path.string();
}

Error file_error(std::string_view source, std::string_view what, int error) {
  return Error{error == ENOMEM ? ErrorKind::OutOfMemory : ErrorKind::Unreadable,
               fmt::format("{}: {}: {}", source, what, std::generic_category().message(error))};
}

Error damaged_stream(std::string_view source, std::string_view format, std::string_view detail) {
  return Error{ErrorKind::Malformed, fmt::format("{}: {}: expected a complete {} stream, got {}",
                                                 source, top_level, format, detail)};
}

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
  FileDescriptor file(standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC),
                      !standard_input);
  if (file.get() < 0) {
    return std::unexpected(file_error(source, "cannot open", errno));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    return std::unexpected(file_error(source, "cannot read", errno));
  }
  if (S_ISDIR(status.st_mode)) {
    return std::unexpected(file_error(source, "cannot read", EISDIR));
  }
  // Files of the /proc kind call themselves empty: those are read like a stream.
  const bool regular = S_ISREG(status.st_mode) && status.st_size > 0;
  const auto size = regular ? static_cast<std::uint64_t>(status.st_size) : 0;
  std::uint64_t recorded_text_bytes = 0;  // what a one-frame zstd file says it holds
  if (regular) {
    std::array<char, 8> magic{};
    const ssize_t got = ::pread(file.get(), magic.data(), magic.size(), 0);
    if (got < 0) {
      return std::unexpected(file_error(source, "cannot read", errno));
    }
    opened.encoding = encoding_of(std::string_view(magic.data(), static_cast<std::size_t>(got)));
    if (opened.encoding == Encoding::Packed) {
      opened.window = fixed_text_window({});
      return opened;
    }
    if (opened.encoding == Encoding::Text) {
      if (size > options.maximum_document_bytes) {
        // Refuse before reading gigabytes for nothing.
        return std::unexpected(
            too_large(source, options.maximum_document_bytes, fmt::format("{} bytes", size)));
      }
      void* mapping =
          ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, file.get(), 0);
      if (mapping != MAP_FAILED) {
        // One pass from front to back: let the kernel read ahead generously.
        ::madvise(mapping, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
        opened.window = std::make_unique<MappedFileWindow>(mapping, size);
        if (options.progress) {
          options.progress(size, size);
        }
        return opened;
      }
      // Some file systems cannot map; those are read like a stream.
    }
    if (opened.encoding == Encoding::Zstd) {
      if (auto window =
              framed_file_window(file.get(), size, source, options, recorded_text_bytes)) {
        opened.window = std::move(window);
        return opened;
      }
    }
  }
  return stream_document(std::move(file), std::move(opened), regular, options, recorded_text_bytes);
}

std::unique_ptr<TextWindow> piecewise_text_window(std::string_view text, std::size_t piece_bytes) {
  auto decoder = std::make_unique<PlainDecoder>(FileDescriptor(), std::string(text));
  decoder->give_in_pieces(piece_bytes);
  WindowOptions options;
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
  return stream_document(FileDescriptor(descriptor, false), std::move(opened), false, options);
}

std::expected<OpenedDocument, Error> open_bytes(std::string bytes, std::string source_name,
                                                const WindowOptions& options) {
  OpenedDocument opened;
  opened.source_name = std::move(source_name);
  opened.encoding = encoding_of(bytes);
  if (opened.encoding == Encoding::Zstd) {
    if (auto frames = zstd_frames(bytes, options.maximum_document_bytes)) {
      opened.window = framed_zstd_window(compressed_bytes_in_memory(std::move(bytes)),
                                         std::move(*frames), opened.source_name, false, options);
      if (!opened.window) {
        return std::unexpected(file_error(opened.source_name, "cannot read", ENOMEM));
      }
      return opened;
    }
  }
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
  while (!window.exhausted()) {
    if (!window.fill(window.end(), read_bytes)) {
      return std::unexpected(*window.error());
    }
    if (window.size() > maximum_bytes) {
      return std::unexpected(
          too_large(source_name, maximum_bytes, fmt::format("more than {} bytes", maximum_bytes)));
    }
  }
  return std::string(window.begin(), window.end());
}

}  // namespace vorn::io::detail
