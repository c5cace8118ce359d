/*
 * Decodes a stream piece by piece into one reserved address range, so pointers into the text stay
 * valid as the window grows. reserve() has to succeed before text is asked for or a thread
 * started. After that fill() decodes on the caller's thread or, once read_ahead_on_a_thread() has
 * run, waits for what read_ahead() publishes in ahead_ under mutex_. Both ways go through
 * decode_after(), which bounds each piece by the document limit. release() gives up whole pages
 * behind the reader, which recycle() hands to the decoder where it can.
 */
#include "stream_window.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>

namespace vorn::io::detail {

StreamWindow::~StreamWindow() {
  // The thread writes into the range: it goes first.
  if (reader_.joinable()) {
    // The stop request also wakes a thread waiting in read_ahead(); a decode under way is finished
    // before join() returns.
    reader_.request_stop();
    reader_.join();
  }
  if (reservation_ != nullptr) {
    ::munmap(reservation_, static_cast<std::size_t>(reserved_bytes_));
  }
}

bool StreamWindow::reserve() {
  std::uint64_t bytes = std::min<std::uint64_t>(options_.maximum_document_bytes + page_bytes,
                                                std::uint64_t{1} << 46U);
  bytes = page_floor(bytes + page_bytes - 1);
  // Halving stops at 64 MiB: an address range smaller than that is not worth reading
  // into, and a system that grants no more is out of memory.
  const std::uint64_t smallest = std::min(bytes, std::uint64_t{64} << 20U);
  // Starting from 256 MiB, the sizes tried are 256, 128 and 64 MiB; a start below 64 MiB gets a
  // single try.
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

void StreamWindow::read_ahead_on_a_thread(std::uint64_t ahead_bytes) {
  // Set before the thread starts, which then reads it without the lock.
  ahead_bytes_ = ahead_bytes;
  reader_ = std::jthread([this](const std::stop_token& stop) { read_ahead(stop); });
}

bool StreamWindow::fill(const char* at, std::uint64_t bytes) {
  const std::uint64_t wanted = static_cast<std::uint64_t>(at - begin_) + bytes;
  if (reader_.joinable()) {
    return fill_from_the_thread(at, wanted);
  }
  // An error or the end of the stream sticks: later calls decode nothing more. At the end the
  // result is still true with less text than asked for, so the caller has to check the window's
  // size.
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

void StreamWindow::release(const char* from, const char* to) noexcept {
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

std::uint64_t StreamWindow::expected_size() const noexcept {
  return exhausted_ ? size() : recorded_text_bytes_;
}

std::uint64_t StreamWindow::source_bytes() const noexcept {
  if (reader_.joinable()) {
    const std::scoped_lock lock(mutex_);
    return ahead_.source_bytes;
  }
  return decoder_->source_bytes();
}

Error StreamWindow::beyond_the_limit() const {
  return too_large(source_, options_.maximum_document_bytes,
                   fmt::format("more than {} bytes", options_.maximum_document_bytes));
}

bool StreamWindow::recycle(std::uint64_t from, std::uint64_t until) noexcept {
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
  // Rounded up to a page: if decoded + read_bytes is 10000 and pages are 4096 bytes, this gives
  // 12288. MREMAP_FIXED replaces whatever is mapped there, so the target must lie past the
  // decoder's next write and past pages moved earlier.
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

std::expected<std::size_t, Error> StreamWindow::decode_after(std::uint64_t decoded) {
  // Never past the limit and one more byte, which tells a document beyond it.
  const std::uint64_t room =
      std::min(reserved_bytes_, options_.maximum_document_bytes + 1) - decoded;
  if (room == 0) {
    return std::unexpected(beyond_the_limit());
  }
  // With a limit of 100 and 100 bytes decoded, one byte is asked for: getting it makes 101, which
  // the callers refuse, while getting 0 ends the stream exactly at the limit.
  const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(room, read_bytes));
  return decoder_->decode(reservation_ + decoded, ask, source_);
}

void StreamWindow::read_ahead(const std::stop_token& stop) {
  std::uint64_t decoded = 0;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      // With the reader at 1000 and a lead of 500, decoding pauses once it reaches 1500, but a
      // request up to 2000 carries it on to 2000.
      if (!changed_.wait(lock, stop, [&] {
            return decoded < std::max(ahead_.wanted, ahead_.reader_at + ahead_bytes_);
          })) {
        return;  // stopped
      }
    }
    // Decoded without the lock, so the reader can go on meanwhile; decoded_bytes moves only
    // afterwards, under the lock, which recycle() counts on.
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

bool StreamWindow::fill_from_the_thread(const char* at, std::uint64_t wanted) {
  std::uint64_t source_bytes = 0;
  {
    std::unique_lock lock(mutex_);
    ahead_.reader_at = static_cast<std::uint64_t>(at - begin_);
    ahead_.wanted = wanted;
    changed_.notify_all();
    // A finished stream ends the wait too, or a request past its end would never return.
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

}  // namespace vorn::io::detail
