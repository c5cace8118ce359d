// UTF-8 decoding rules shared by the JSON writer and reader, the packed reader, the report page
// and the terminal escapes.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn::common {

// The length of the well-formed UTF-8 sequence that starts at `text[at]` (1 to 4), or 0
// when the bytes there are not one: a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF or a sequence cut short.
[[nodiscard]] constexpr std::size_t utf8_sequence_length(std::string_view text,
                                                         std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0U;
  };
  const auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0U) == 0x80U; };
  const unsigned lead = byte(0);
  if (lead < 0x80U) {
    return at < text.size() ? 1 : 0;
  }
  if (lead < 0xC2U) {
    return 0;  // a continuation byte, or the overlong leads C0 and C1
  }
  if (lead < 0xE0U) {
    return continuation(1) ? 2 : 0;
  }
  if (lead < 0xF0U) {
    // E0 needs A0..BF next (no overlong forms); ED needs 80..9F (no surrogates).
    const unsigned second = byte(1);
    const bool second_ok = lead == 0xE0U   ? (second >= 0xA0U && second <= 0xBFU)
                           : lead == 0xEDU ? (second >= 0x80U && second <= 0x9FU)
                                           : continuation(1);
    return second_ok && continuation(2) ? 3 : 0;
  }
  if (lead < 0xF5U) {
    // F0 needs 90..BF next (no overlong forms); F4 needs 80..8F (nothing above U+10FFFF).
    const unsigned second = byte(1);
    const bool second_ok = lead == 0xF0U   ? (second >= 0x90U && second <= 0xBFU)
                           : lead == 0xF4U ? (second >= 0x80U && second <= 0x8FU)
                                           : continuation(1);
    return second_ok && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// Whether every byte of `text` belongs to a well-formed UTF-8 sequence.
[[nodiscard]] constexpr bool is_utf8(std::string_view text) noexcept {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8_sequence_length(text, at);
    if (length == 0) {
      return false;
    }
    at += length;
  }
  return true;
}

// The length of the bidirectional formatting character at `text[at]` (2 or 3), or 0 when
// there is none. These reorder what a terminal or a page shows (U+202E turns the rest of a
// line around), so a name could pass for another: U+061C, U+200E, U+200F, U+202A to U+202E
// and U+2066 to U+2069.
[[nodiscard]] constexpr std::size_t bidirectional_control_length(std::string_view text,
                                                                 std::size_t at) noexcept {
  const auto byte = [&](std::size_t offset) {
    return at + offset < text.size() ? static_cast<unsigned char>(text[at + offset]) : 0U;
  };
  if (byte(0) == 0xD8U && byte(1) == 0x9CU) {
    return 2;
  }
  if (byte(0) != 0xE2U) {
    return 0;
  }
  const unsigned second = byte(1);
  const unsigned third = byte(2);
  const bool marks =
      second == 0x80U && (third == 0x8EU || third == 0x8FU || (third >= 0xAAU && third <= 0xAEU));
  const bool isolates = second == 0x81U && third >= 0xA6U && third <= 0xA9U;
  return marks || isolates ? 3 : 0;
}

}  // namespace vorn::common
