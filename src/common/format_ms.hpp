// Milliseconds as the program's tables and the report page show them.
#pragma once

#include <fmt/core.h>

#include <cmath>
#include <string>

namespace vorn::common {

// With a precision that suits their size, whatever their sign: 0 as "0", three decimals
// from a millisecond on ("12.826", "-1.775"), six below it ("0.162717").
[[nodiscard]] inline std::string format_ms(double milliseconds) {
  if (milliseconds == 0.0) {
    return "0";
  }
  return std::abs(milliseconds) >= 1.0 ? fmt::format("{:.3f}", milliseconds)
                                       : fmt::format("{:.6f}", milliseconds);
}

}  // namespace vorn::common
