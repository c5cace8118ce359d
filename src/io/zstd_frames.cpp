#include "zstd_frames.hpp"

#include <sys/mman.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <expected>
#include <limits>
#include <mutex>
#include <utility>

namespace vorn::io::detail {

namespace {

// A file of more frames than this, of less text each on average than this, is read as one
// stream.
constexpr std::size_t most_small_frames = 1024;
constexpr std::uint64_t small_frame_text_bytes = std::uint64_t{64} << 10U;

// Whether `text_bytes` of text cannot have come of `compressed_bytes` of a zstd frame.
bool more_than_bytes_hold(std::uint64_t text_bytes, std::uint64_t compressed_bytes) noexcept {
  const std::uint64_t least_bytes =
      text_bytes / zstd_most_text_per_byte + (text_bytes % zstd_most_text_per_byte != 0 ? 1 : 0);
  return compressed_bytes < least_bytes;
}

class MemoryBytes final : public CompressedBytes {
 public:
  explicit MemoryBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  [[nodiscard]] std::string_view bytes() const noexcept override { return bytes_; }

 private:
  std::string bytes_;
};

class MappedBytes final : public CompressedBytes {
 public:
  MappedBytes(void* mapping, std::uint64_t size) : mapping_(mapping), size_(size) {}
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  ~MappedBytes() override { ::munmap(mapping_, static_cast<std::size_t>(size_)); }
  [[nodiscard]] std::string_view bytes() const noexcept override {
    return {static_cast<const char*>(mapping_), static_cast<std::size_t>(size_)};
  }
  // A frame's compressed bytes are read once; the file keeps them if they are wanted again.
  void done_with(std::uint64_t from, std::uint64_t count) noexcept override {
    give_back_pages(mapping_, from, from + count);
  }

 private:
  void* mapping_;
  std::uint64_t size_;
};

enum class FrameState : std::uint8_t { Encoded, Decoding, Decoded };

// The text of all frames in one reserved address range, shared by every reader of it.
// Each frame is decoded by the first reader that needs it; another that needs it meanwhile
// waits for it.
class FrameText {
 public:
  FrameText(std::unique_ptr<CompressedBytes> source, std::vector<ZstdFrame> frames,
            std::string source_name, bool can_reopen, const WindowOptions& options)
      : source_(std::move(source)),
        frames_(std::move(frames)),
        states_(frames_.size(), FrameState::Encoded),
        has_pages_(frames_.size(), 0),
        decoded_once_(frames_.size(), 0),
        source_name_(std::move(source_name)),
        can_reopen_(can_reopen),
        options_(options),
        size_(frames_.empty() ? 0 : frames_.back().text_offset + frames_.back().text_bytes) {}
  FrameText(const FrameText&) = delete;
  FrameText& operator=(const FrameText&) = delete;
  ~FrameText() {
    if (text_ != nullptr) {
      ::munmap(text_, static_cast<std::size_t>(reserved_bytes_));
    }
  }

  [[nodiscard]] bool reserve() {
    reserved_bytes_ = page_ceiling(size_ + 1);
    void* range = ::mmap(nullptr, static_cast<std::size_t>(reserved_bytes_), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) {
      return false;
    }
    text_ = static_cast<char*>(range);
    return true;
  }

  [[nodiscard]] const char* text() const noexcept { return text_; }
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  [[nodiscard]] bool can_reopen() const noexcept { return can_reopen_; }
  [[nodiscard]] bool released_any() const noexcept {
    return released_any_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t source_bytes() const noexcept { return source_->bytes().size(); }
  [[nodiscard]] const WindowOptions& options() const noexcept { return options_; }

  // Decodes the frames that hold text of [from, until) and are not decoded yet, waiting for
  // those another reader is decoding. The end of the last of them: `until` or beyond.
  std::expected<std::uint64_t, Error> ensure(std::uint64_t from, std::uint64_t until,
                                             ZSTD_DCtx* context) {
    until = std::min(until, size_);
    if (from >= until) {
      return until;
    }
    std::uint64_t reached = until;
    for (std::size_t frame = frame_holding(from);
         frame < frames_.size() && frames_[frame].text_offset < until; ++frame) {
      const ZstdFrame& at = frames_[frame];
      reached = at.text_offset + at.text_bytes;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return states_[frame] != FrameState::Decoding || error_; });
        if (error_) {
          return std::unexpected(*error_);
        }
        if (states_[frame] == FrameState::Decoded) {
          continue;
        }
        states_[frame] = FrameState::Decoding;
      }
      auto decoded = decode(at, context);
      source_->done_with(at.compressed_offset, at.compressed_bytes);
      const std::scoped_lock lock(mutex_);
      if (!decoded) {
        states_[frame] = FrameState::Encoded;
        error_ = std::move(decoded.error());
        changed_.notify_all();
        return std::unexpected(*error_);
      }
      states_[frame] = FrameState::Decoded;
      has_pages_[frame] = 1;
      if (!decoded_once_[frame]) {
        decoded_once_[frame] = 1;
        decoded_source_bytes_.fetch_add(at.compressed_bytes, std::memory_order_relaxed);
      }
      changed_.notify_all();
    }
    return reached;
  }

  // Tells the window's progress how much of the source all readers have decoded; readers
  // on any thread may call it.
  void report_progress() {
    if (!options_.progress) {
      return;
    }
    const std::scoped_lock lock(progress_mutex_);
    const std::uint64_t decoded = decoded_source_bytes_.load(std::memory_order_relaxed);
    if (decoded > progress_reported_) {
      progress_reported_ = decoded;
      options_.progress(decoded, source_bytes());
    }
  }

  // Gives back the frames wholly inside [from, until): read again, they are decoded again.
  // Only one reader reads such a frame, so none is read while it goes.
  void release(std::uint64_t from, std::uint64_t until) noexcept {
    // Text that cannot be had again from its source stays for the full reader, as a
    // stream's does.
    if (!can_reopen_ && size_ <= options_.kept_stream_bytes) {
      return;
    }
    const std::scoped_lock lock(mutex_);
    for (std::size_t frame = frame_holding(from); frame < frames_.size(); ++frame) {
      const ZstdFrame& at = frames_[frame];
      if (at.text_offset + at.text_bytes > until) {
        break;
      }
      if (at.text_offset < from || states_[frame] != FrameState::Decoded) {
        continue;
      }
      // Whole pages only: a page shared with a neighbour holds its text too.
      const auto [first, last] = inner_pages(at);
      if (last > first && !recycle(frame, first, last)) {
        ::madvise(text_ + first, static_cast<std::size_t>(last - first), MADV_DONTNEED);
      }
      states_[frame] = FrameState::Encoded;
      has_pages_[frame] = 0;
      released_any_.store(true, std::memory_order_relaxed);
    }
  }

 private:
  // The pages wholly inside a frame's text, as offsets [first, last).
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> inner_pages(
      const ZstdFrame& frame) const noexcept {
    return {page_ceiling(frame.text_offset), page_floor(frame.text_offset + frame.text_bytes)};
  }

  // Moves the pages of a released frame's [first, last) to the next frame after it that no
  // reader has written yet: its reader then decodes into pages it has, where fresh pages
  // would cost the system a fault and a page of zeros each, and a document's text wants
  // gigabytes of them. Under `mutex_`, so no frame it moves to is being decoded. False when
  // there is no such frame or the pages could not be moved.
  bool recycle(std::size_t released, std::uint64_t first, std::uint64_t last) noexcept {
    for (std::size_t frame = released + 1; frame < frames_.size(); ++frame) {
      if (states_[frame] != FrameState::Encoded || has_pages_[frame] != 0) {
        continue;
      }
      const auto [target_first, target_last] = inner_pages(frames_[frame]);
      const std::uint64_t length = std::min(last - first, target_last - target_first);
      if (length == 0) {
        return false;
      }
      void* moved = ::mremap(
          text_ + first, static_cast<std::size_t>(length), static_cast<std::size_t>(length),
          MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, text_ + target_first);
      if (moved == MAP_FAILED) {
        return false;
      }
      has_pages_[frame] = 1;
      if (length < last - first) {
        ::madvise(text_ + first + length, static_cast<std::size_t>(last - first - length),
                  MADV_DONTNEED);
      }
      return true;
    }
    return false;
  }

  // The frame whose text holds the byte at `offset` (the last frame for the end).
  [[nodiscard]] std::size_t frame_holding(std::uint64_t offset) const noexcept {
    const auto after = std::upper_bound(
        frames_.begin(), frames_.end(), offset,
        [](std::uint64_t value, const ZstdFrame& frame) { return value < frame.text_offset; });
    return after == frames_.begin() ? 0 : static_cast<std::size_t>(after - frames_.begin() - 1);
  }

  std::expected<void, Error> decode(const ZstdFrame& frame, ZSTD_DCtx* context) const {
    if (context == nullptr) {
      return std::unexpected(Error{ErrorKind::OutOfMemory, source_name_ + ": out of memory"});
    }
    const std::string_view bytes = source_->bytes();
    const std::size_t made = ZSTD_decompressDCtx(
        context, text_ + frame.text_offset, static_cast<std::size_t>(frame.text_bytes),
        bytes.data() + frame.compressed_offset, static_cast<std::size_t>(frame.compressed_bytes));
    if (ZSTD_isError(made) != 0) {
      return std::unexpected(damaged_stream(source_name_, "zstd", ZSTD_getErrorName(made)));
    }
    if (made != frame.text_bytes) {
      return std::unexpected(
          damaged_stream(source_name_, "zstd", "a frame shorter than the size it records"));
    }
    return {};
  }

  std::unique_ptr<CompressedBytes> source_;
  std::vector<ZstdFrame> frames_;
  std::vector<FrameState> states_;          // under `mutex_`
  std::vector<std::uint8_t> has_pages_;     // under `mutex_`: pages were moved in, or written
  std::vector<std::uint8_t> decoded_once_;  // under `mutex_`: counted in the progress
  std::atomic<std::uint64_t> decoded_source_bytes_ = 0;
  std::mutex progress_mutex_;
  std::uint64_t progress_reported_ = 0;  // under `progress_mutex_`
  std::string source_name_;
  bool can_reopen_;
  WindowOptions options_;
  std::uint64_t size_;
  char* text_ = nullptr;
  std::uint64_t reserved_bytes_ = 0;
  std::atomic<bool> released_any_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Error> error_;  // under `mutex_`: the first frame that failed
};

// One reader of the frames' text, from `from` on.
class FrameReader final : public TextWindow {
 public:
  FrameReader(std::shared_ptr<FrameText> text, std::uint64_t from)
      : text_(std::move(text)), from_(from), context_(ZSTD_createDCtx()) {
    begin_ = text_->text();
    restart();
  }
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  ~FrameReader() override { ZSTD_freeDCtx(context_); }

  bool fill(const char* at, std::uint64_t bytes) override {
    if (error_) {
      return false;
    }
    const auto at_offset = static_cast<std::uint64_t>(at - begin_);
    const std::uint64_t wanted = bytes > text_->size() - std::min(at_offset, text_->size())
                                     ? text_->size()
                                     : at_offset + bytes;
    // Text before the end may have been released and decoded again elsewhere; what this
    // reader is to read is made sure of from where it reads.
    auto reached = text_->ensure(std::max(at_offset, from_), wanted, context_);
    if (!reached) {
      error_ = std::move(reached.error());
      return false;
    }
    end_ = std::max(end_, begin_ + *reached);
    exhausted_ = size() == text_->size();
    text_->report_progress();
    return true;
  }

  void release(const char* from, const char* to) noexcept override {
    // A reader releases what it read, from where it started: frames that straddle two
    // releases go with the later one.
    const auto from_offset = static_cast<std::uint64_t>(from - begin_);
    released_from_ = std::min(released_from_, std::max(from_offset, from_));
    text_->release(released_from_, static_cast<std::uint64_t>(to - begin_));
  }

  void restart() noexcept override {
    end_ = begin_ + from_;
    exhausted_ = from_ >= text_->size();
    released_from_ = std::numeric_limits<std::uint64_t>::max();
  }

  [[nodiscard]] bool keeps_text() const noexcept override { return !text_->released_any(); }
  [[nodiscard]] bool can_reopen() const noexcept override { return text_->can_reopen(); }
  [[nodiscard]] std::uint64_t source_bytes() const noexcept override {
    return text_->source_bytes();
  }
  [[nodiscard]] std::uint64_t expected_size() const noexcept override { return text_->size(); }

  [[nodiscard]] std::unique_ptr<TextWindow> reader_at(const char* from) override {
    const auto offset = std::min(static_cast<std::uint64_t>(from - begin_), text_->size());
    return std::make_unique<FrameReader>(text_, offset);
  }

 private:
  std::shared_ptr<FrameText> text_;
  std::uint64_t from_;
  ZSTD_DCtx* context_;
  std::uint64_t released_from_ = std::numeric_limits<std::uint64_t>::max();
};

}  // namespace

std::optional<std::vector<ZstdFrame>> zstd_frames(std::string_view bytes,
                                                  std::uint64_t maximum_text_bytes) {
  std::vector<ZstdFrame> frames;
  std::uint64_t at = 0;
  std::uint64_t text = 0;
  std::size_t frames_met = 0;
  while (at < bytes.size()) {
    const char* frame = bytes.data() + at;
    const std::size_t left = bytes.size() - static_cast<std::size_t>(at);
    // A skippable frame says its size is 0, as its text is; so does an empty frame.
    const unsigned long long text_bytes = ZSTD_getFrameContentSize(frame, left);
    if (text_bytes == ZSTD_CONTENTSIZE_UNKNOWN || text_bytes == ZSTD_CONTENTSIZE_ERROR) {
      return std::nullopt;
    }
    const std::size_t compressed_bytes = ZSTD_findFrameCompressedSize(frame, left);
    if (ZSTD_isError(compressed_bytes) != 0 || compressed_bytes == 0) {
      return std::nullopt;
    }
    if (text_bytes > maximum_text_bytes - text ||
        more_than_bytes_hold(text_bytes, compressed_bytes)) {
      return std::nullopt;
    }
    if (text_bytes > 0) {
      frames.push_back({.compressed_offset = at,
                        .compressed_bytes = compressed_bytes,
                        .text_offset = text,
                        .text_bytes = text_bytes});
    }
    ++frames_met;
    at += compressed_bytes;
    text += text_bytes;
  }
  // Thousands of small frames would make the list of frames as large as the text: such a
  // file gains nothing from being read in parts.
  if (frames_met < 2 || frames.empty() ||
      (frames_met > most_small_frames && text / frames_met < small_frame_text_bytes)) {
    return std::nullopt;
  }
  return frames;
}

std::uint64_t zstd_recorded_text_bytes(std::string_view bytes, std::uint64_t stream_bytes,
                                       std::uint64_t maximum_text_bytes) noexcept {
  const unsigned long long text_bytes = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  if (text_bytes == ZSTD_CONTENTSIZE_UNKNOWN || text_bytes == ZSTD_CONTENTSIZE_ERROR ||
      text_bytes > maximum_text_bytes || more_than_bytes_hold(text_bytes, stream_bytes)) {
    return 0;
  }
  return text_bytes;
}

std::unique_ptr<CompressedBytes> compressed_bytes_in_memory(std::string bytes) {
  return std::make_unique<MemoryBytes>(std::move(bytes));
}

std::unique_ptr<CompressedBytes> compressed_bytes_mapped(void* mapping, std::uint64_t size) {
  return std::make_unique<MappedBytes>(mapping, size);
}

std::unique_ptr<TextWindow> framed_zstd_window(std::unique_ptr<CompressedBytes> source,
                                               std::vector<ZstdFrame> frames,
                                               std::string source_name, bool can_reopen,
                                               const WindowOptions& options) {
  auto text = std::make_shared<FrameText>(std::move(source), std::move(frames),
                                          std::move(source_name), can_reopen, options);
  if (!text->reserve()) {
    return nullptr;
  }
  return std::make_unique<FrameReader>(std::move(text), 0);
}

}  // namespace vorn::io::detail
