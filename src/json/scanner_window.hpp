// The scanner's hold on the document's text: a cursor into a text window
// (io/document_text.hpp) that is kept with half a window of text ahead of it, an element
// read again whole when the window's end cut it, and the text behind the cursor given back
// as the scan goes on.
//
// The lexer (scanner_lexer.hpp) reads tokens at the cursor and the grammar
// (scanner_grammar.hpp) walks the document with them; both leave it to this layer to say
// when text may go on past what the window holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "io/document_text.hpp"

namespace vorn::json::detail {

// Text behind the scanner is given back to the window after this many bytes.
inline constexpr std::uint64_t release_interval_bytes = std::uint64_t{64} << 20U;

// A failure this close to the end of the window may be the window's end rather than a fault
// of the text: the longest token the scanner gives up on short of its end is a 6-byte
// escape, a 4-byte UTF-8 sequence or the word "false".
inline constexpr std::ptrdiff_t window_end_margin = 8;

class ScanWindow {
 public:
  ScanWindow(io::detail::TextWindow& window, std::uint64_t window_bytes)
      : window_(window),
        begin_(window.begin()),
        at_(window.begin()),
        end_(window.end()),
        window_bytes_(std::max<std::uint64_t>(window_bytes, 64)) {}

 protected:
  // Makes the window hold at least half a window of text after the cursor, or the rest of
  // the document. The window's text never moves, so nothing read so far is invalidated.
  [[nodiscard]] bool refill() {
    if (window_.exhausted() || static_cast<std::uint64_t>(end_ - at_) >= window_bytes_ / 2) {
      return true;
    }
    const bool filled = window_.fill(at_, window_bytes_);
    end_ = window_.end();
    source_failed_ = source_failed_ || !filled;
    return filled;
  }

  // Reads one element with `read`; when it fails at the end of a window that holds less than
  // the whole document, `undo` takes back what it did, the window grows and the element is
  // read again. A failure anywhere else is the text's.
  template <typename Read, typename Undo>
  [[nodiscard]] bool whole_element(Read read, Undo undo) {
    const char* const start = at_;
    while (true) {
      if (read()) {
        return true;
      }
      if (source_failed_ || window_.exhausted() || end_ - at_ > window_end_margin) {
        return false;
      }
      undo();
      at_ = start;
      window_bytes_ = window_bytes_ > std::numeric_limits<std::uint64_t>::max() / 4
                          ? std::numeric_limits<std::uint64_t>::max()
                          : window_bytes_ * 4;
      const bool filled = window_.fill(at_, window_bytes_);
      end_ = window_.end();
      if (!filled) {
        source_failed_ = true;
        return false;
      }
    }
  }

  // Gives the text before the cursor back to the window now and then.
  void release() {
    if (static_cast<std::uint64_t>(at_ - released_at_) >= release_interval_bytes) {
      window_.release(released_at_, at_);
      released_at_ = at_;
    }
  }

  // Whether a failure at the cursor may be the window's end rather than the text's.
  [[nodiscard]] bool near_window_end() const noexcept {
    return !window_.exhausted() && end_ - at_ <= window_end_margin;
  }

  io::detail::TextWindow& window_;
  const char* begin_;
  const char* at_;
  const char* end_;
  std::uint64_t window_bytes_;
  const char* released_at_ = begin_;
  bool source_failed_ = false;
};

}  // namespace vorn::json::detail
