// Text that a terminal shows as what it holds: control characters, which a terminal acts
// on (a line break in a name, an escape sequence that recolours the screen), and the
// bidirectional formatting characters, which reorder what it shows, written out as escapes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace vorn::common {

namespace control_detail {

// A C1 control, U+0080 to U+009F, is C2 80 to C2 9F in UTF-8.
[[nodiscard]] constexpr bool is_c1_control(std::string_view text, std::size_t at) noexcept {
  return static_cast<unsigned char>(text[at]) == 0xC2U && at + 1 < text.size() &&
         static_cast<unsigned char>(text[at + 1]) >= 0x80U &&
         static_cast<unsigned char>(text[at + 1]) <= 0x9FU;
}

inline void append_hex(std::string& out, unsigned value, int digits) {
  constexpr std::string_view hex = "0123456789abcdef";
  for (int digit = digits - 1; digit >= 0; --digit) {
    out += hex[(value >> (4U * static_cast<unsigned>(digit))) & 0xFU];
  }
}

}  // namespace control_detail

// Whether `text` holds a byte a terminal would act on rather than show: a C0 control,
// DEL, the lead byte C2 of a C1 control, or a bidirectional formatting character.
[[nodiscard]] constexpr bool contains_control_characters(std::string_view text) noexcept {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto value = static_cast<unsigned char>(text[at]);
    if (value < 0x20U || value == 0x7FU || value == 0xC2U ||
        bidirectional_control_length(text, at) > 0) {
      return true;
    }
  }
  return false;
}

// `text` with every control character written out as an escape (\n, \t, \r, \x1b, and
// \u0085 for the C1 controls), and so every bidirectional formatting character (\u202e),
// so that it shows in a terminal as what it holds, in the order it holds it.
[[nodiscard]] inline std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto value = static_cast<unsigned char>(text[at]);
    if (control_detail::is_c1_control(text, at)) {
      out += "\\u";
      control_detail::append_hex(out, static_cast<unsigned char>(text[at + 1]), 4);
      ++at;
      continue;
    }
    if (const std::size_t length = bidirectional_control_length(text, at); length > 0) {
      // Two or three bytes of UTF-8 back to their code point.
      const unsigned code_point =
          length == 2
              ? (value & 0x1FU) << 6U | (static_cast<unsigned char>(text[at + 1]) & 0x3FU)
              : (value & 0x0FU) << 12U | (static_cast<unsigned char>(text[at + 1]) & 0x3FU) << 6U |
                    (static_cast<unsigned char>(text[at + 2]) & 0x3FU);
      out += "\\u";
      control_detail::append_hex(out, code_point, 4);
      at += length - 1;
      continue;
    }
    switch (value) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (value < 0x20U || value == 0x7FU) {
          out += "\\x";
          control_detail::append_hex(out, value, 2);
        } else {
          out += text[at];
        }
    }
  }
  return out;
}

}  // namespace vorn::common
