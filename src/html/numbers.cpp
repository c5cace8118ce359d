/*
 * Formats counts, ratios and shares as short strings for the page, with a dash for a value that
 * does not exist. Thousands are grouped in one place, grouped, which the signed form and the small
 * values of short_number reuse.
 */
#include "numbers.hpp"

#include <fmt/core.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::html::detail {

std::string grouped(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (std::size_t index = 0; index < digits.size(); ++index) {
    // A comma goes where a multiple of three digits is left: for 1234567, before indices 1 and 4.
    if (index > 0 && (digits.size() - index) % 3 == 0) {
      text += ',';
    }
    text += digits[index];
  }
  return text;
}

std::string grouped_signed(std::int64_t value) {
  // Negating in unsigned arithmetic keeps the smallest int64_t from overflowing; it yields 2^63.
  return value < 0
             ? "\u2212" + grouped(static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value))
             : grouped(static_cast<std::uint64_t>(value));
}

std::string ratio(const std::optional<double>& value) {
  return value ? fmt::format("{:.3f}", *value) : std::string("\u2013");
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) {
    return "\u2013";
  }
  return fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

double share_of(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// 12345 gives "12.3k", 12000 loses its ".0" to give "12k", and 9999 stays "9,999".
std::string short_number(std::uint64_t value) {
  const auto scaled = [value](double unit, std::string_view suffix) {
    std::string text = fmt::format("{:.1f}", static_cast<double>(value) / unit);
    if (text.ends_with(".0")) {
      text.resize(text.size() - 2);
    }
    return text + std::string(suffix);
  };
  if (value >= 1'000'000'000) {
    return scaled(1e9, "G");
  }
  if (value >= 1'000'000) {
    return scaled(1e6, "M");
  }
  if (value >= 10'000) {
    return scaled(1e3, "k");
  }
  return grouped(value);
}

std::string signed_percent(double value) {
  // The value is already a percentage; relative_words takes a fraction and multiplies it by 100.
  return fmt::format("{:.2f}%", value);
}

std::string relative_words(const std::optional<double>& relative) {
  return relative ? fmt::format("{:+.1f}%", 100.0 * *relative) : std::string("\u2013");
}

}  // namespace vorn::html::detail
