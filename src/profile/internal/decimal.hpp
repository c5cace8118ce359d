// The reader of numbers that metadata entries carry as text, such as a step's
// "usefulCycles".
//
//   read_cycles("1.5e3");  // 1500.0
//   read_cycles("-1");     // none: counts are not negative
#pragma once

#include <optional>
#include <string_view>

namespace vorn::profile::detail {

// Reads the whole text as a finite decimal number that is not below zero: an optional
// sign, digits with an optional decimal point, an optional exponent, and nothing else.
// Too small a number reads as zero, minus zero as zero; too large a one as none.
[[nodiscard]] std::optional<double> read_cycles(std::string_view text) noexcept;

}  // namespace vorn::profile::detail
