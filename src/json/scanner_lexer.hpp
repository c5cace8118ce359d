// The tokens of JSON that the scanner reads at its cursor: white space, punctuation, field
// names without escapes, plain whole numbers, the words true and false, and strings, which
// are unescaped and checked to be UTF-8.
//
// Each token is refused rather than explained: anything unusual (an escape in a name, a
// number with a sign or a fraction, a lone surrogate) makes the scan give up, and the full
// reader says what is wrong. A token that runs to the end of a window that holds less than
// the whole document is refused too, so that the element around it is read again whole
// (scanner_window.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "common/utf8.hpp"
#include "scanner_window.hpp"

namespace vorn::json::detail {

class ScanLexer : public ScanWindow {
 public:
  using ScanWindow::ScanWindow;

 protected:
  // The byte at the cursor, or NUL at the end. A NUL inside the text is never valid where
  // the grammar looks at a byte, so the two need no telling apart.
  [[nodiscard]] char peek() const noexcept { return at_ < end_ ? *at_ : '\0'; }

  void skip_space() noexcept {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) {
      ++at_;
    }
  }

  [[nodiscard]] bool take(char expected) noexcept {
    skip_space();
    if (peek() != expected) {
      return false;
    }
    ++at_;
    return true;
  }

  // A field name without escapes; the cursor is on its opening quote. Names with escapes
  // are left to the full reader.
  [[nodiscard]] bool key(std::string_view& name) noexcept {
    skip_space();
    if (peek() != '"') {
      return false;
    }
    const char* const start = ++at_;
    while (at_ < end_ && *at_ != '"') {
      const auto byte = static_cast<unsigned char>(*at_);
      if (byte == '\\' || byte < 0x20U || byte >= 0x80U) {
        return false;
      }
      ++at_;
    }
    if (at_ == end_) {
      return false;
    }
    name = std::string_view(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    return take(':');
  }

  // A JSON number that is a plain whole number (no sign, fraction or exponent) no larger
  // than `maximum`.
  template <typename T>
  [[nodiscard]] bool whole_number(T& out) noexcept {
    skip_space();
    const char* const start = at_;
    std::uint64_t value = 0;
    while (at_ < end_ && *at_ >= '0' && *at_ <= '9') {
      const auto digit = static_cast<std::uint64_t>(*at_ - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        return false;
      }
      value = value * 10 + digit;
      ++at_;
    }
    // A number that runs to the end of the window may go on beyond it: not read here, so
    // that the element is read again whole.
    if (at_ == end_ && !window_.exhausted()) {
      return false;
    }
    const auto digits = static_cast<std::size_t>(at_ - start);
    if (digits == 0 || (digits > 1 && *start == '0') || value > std::numeric_limits<T>::max()) {
      return false;
    }
    // A fraction, an exponent or anything glued on is not a whole number here.
    const char next = peek();
    if (next == '.' || next == 'e' || next == 'E' || next == '-' || next == '+') {
      return false;
    }
    out = static_cast<T>(value);
    return true;
  }

  [[nodiscard]] bool literal(std::string_view word) noexcept {
    if (static_cast<std::size_t>(end_ - at_) < word.size() ||
        std::memcmp(at_, word.data(), word.size()) != 0) {
      return false;
    }
    at_ += word.size();
    if (at_ == end_ && !window_.exhausted()) {
      return false;  // "true" may go on as "trueish" beyond the window
    }
    const char next = peek();
    return !((next >= 'a' && next <= 'z') || (next >= '0' && next <= '9'));
  }

  [[nodiscard]] bool boolean(bool& out) noexcept {
    skip_space();
    if (literal("true")) {
      out = true;
      return true;
    }
    if (literal("false")) {
      out = false;
      return true;
    }
    return false;
  }

  static void append_code_point(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80U) {
      out += static_cast<char>(code_point);
    } else if (code_point < 0x800U) {
      out += static_cast<char>(0xC0U | (code_point >> 6U));
      out += static_cast<char>(0x80U | (code_point & 0x3FU));
    } else if (code_point < 0x10000U) {
      out += static_cast<char>(0xE0U | (code_point >> 12U));
      out += static_cast<char>(0x80U | ((code_point >> 6U) & 0x3FU));
      out += static_cast<char>(0x80U | (code_point & 0x3FU));
    } else {
      out += static_cast<char>(0xF0U | (code_point >> 18U));
      out += static_cast<char>(0x80U | ((code_point >> 12U) & 0x3FU));
      out += static_cast<char>(0x80U | ((code_point >> 6U) & 0x3FU));
      out += static_cast<char>(0x80U | (code_point & 0x3FU));
    }
  }

  [[nodiscard]] bool hex4(std::uint32_t& out) noexcept {
    if (end_ - at_ < 4) {
      return false;
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *at_++;
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out << 4U | digit;
    }
    return true;
  }

  // A string value, unescaped, with its text checked to be UTF-8. A lone surrogate escape
  // is left to the full reader.
  [[nodiscard]] bool string(std::string& out) {
    skip_space();
    if (peek() != '"') {
      return false;
    }
    ++at_;
    out.clear();
    const std::string_view whole(begin_, static_cast<std::size_t>(end_ - begin_));
    while (true) {
      const char* const run = at_;
      while (at_ < end_) {
        const auto byte = static_cast<unsigned char>(*at_);
        if (byte == '"' || byte == '\\' || byte < 0x20U) {
          break;
        }
        if (byte < 0x80U) {
          ++at_;
          continue;
        }
        const std::size_t length =
            common::utf8_sequence_length(whole, static_cast<std::size_t>(at_ - begin_));
        if (length == 0) {
          return false;
        }
        at_ += length;
      }
      out.append(run, static_cast<std::size_t>(at_ - run));
      if (at_ == end_ || static_cast<unsigned char>(*at_) < 0x20U) {
        return false;
      }
      if (*at_ == '"') {
        ++at_;
        return true;
      }
      ++at_;  // the backslash
      if (at_ == end_) {
        return false;
      }
      const char escape = *at_++;
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out += escape;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t code_point = 0;
          if (!hex4(code_point)) {
            return false;
          }
          if (code_point >= 0xD800U && code_point <= 0xDBFFU) {
            std::uint32_t low = 0;
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') {
              return false;
            }
            at_ += 2;
            if (!hex4(low) || low < 0xDC00U || low > 0xDFFFU) {
              return false;
            }
            code_point = 0x10000U + ((code_point - 0xD800U) << 10U) + (low - 0xDC00U);
          } else if (code_point >= 0xDC00U && code_point <= 0xDFFFU) {
            return false;
          }
          append_code_point(out, code_point);
          break;
        }
        default:
          return false;
      }
    }
  }

  template <typename Enum, std::size_t N>
  [[nodiscard]] bool word(const std::array<std::pair<std::string_view, Enum>, N>& words,
                          Enum& out) {
    if (!string(scratch_)) {
      return false;
    }
    for (const auto& [text, meaning] : words) {
      if (text == scratch_) {
        out = meaning;
        return true;
      }
    }
    return false;
  }

  std::string scratch_;  // the text of the last word read
};

}  // namespace vorn::json::detail
