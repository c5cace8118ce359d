#include "profile/internal/decimal.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace vorn::profile::detail {

// std::from_chars alone would also take "inf", "nan" and a bare "1e", and refuses a
// leading '+', so the grammar is checked here first.
std::optional<double> read_cycles(std::string_view text) noexcept {
  std::size_t at = 0;
  const auto is_digit = [&](std::size_t i) {
    return i < text.size() && text[i] >= '0' && text[i] <= '9';
  };

  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  const std::size_t unsigned_begin = at;

  // The power of ten just above the leading significant digit: the value lies in
  // [10^(magnitude - 1), 10^magnitude) before the exponent. from_chars reports overflow
  // and underflow alike, and this tells them apart.
  std::int64_t magnitude = 0;
  bool significant = false;
  std::size_t digits = 0;
  std::uint64_t whole = 0;  // the digits before any point, read while there are few
  for (; is_digit(at); ++at, ++digits) {
    whole = whole * 10 + static_cast<std::uint64_t>(text[at] - '0');
    if (significant) {
      ++magnitude;
    } else if (text[at] != '0') {
      significant = true;
      magnitude = 1;
    }
  }
  const std::size_t whole_digits = digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    for (; is_digit(at); ++at, ++digits) {
      if (!significant) {
        if (text[at] != '0') {
          significant = true;
        } else {
          --magnitude;
        }
      }
    }
  }
  if (digits == 0) {
    return std::nullopt;
  }

  std::int64_t exponent = 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    bool exponent_negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      exponent_negative = text[at] == '-';
      ++at;
    }
    if (!is_digit(at)) {
      return std::nullopt;
    }
    // Far beyond any double; saturating keeps the sum below from overflowing.
    constexpr std::int64_t exponent_cap = 1'000'000'000;
    for (; is_digit(at); ++at) {
      exponent = std::min(exponent_cap, exponent * 10 + (text[at] - '0'));
    }
    if (exponent_negative) {
      exponent = -exponent;
    }
  }
  if (at != text.size()) {
    return std::nullopt;
  }

  double value = 0.0;
  if (whole_digits == text.size() - unsigned_begin && whole_digits <= 15) {
    // Plain whole numbers, which cycle counts mostly are, lie below 10^15 < 2^53 and so are
    // exact in a double: from_chars would give this same value at several times the cost.
    value = static_cast<double>(whole);
  } else {
    const char* const first = text.data() + unsigned_begin;
    const char* const last = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(first, last, value);
    if (error == std::errc::result_out_of_range) {
      if (magnitude + exponent > 0) {
        return std::nullopt;  // too large: infinite
      }
      value = 0.0;  // too small to represent: reads as zero
    } else if (error != std::errc() || ptr != last) {
      return std::nullopt;
    }
  }
  if (negative && value != 0.0) {
    return std::nullopt;
  }
  return value == 0.0 ? 0.0 : value;  // minus zero is zero
}

}  // namespace vorn::profile::detail
