/*
 * Formats durations with digits suited to their size, and puts an apostrophe before text that a
 * spreadsheet would read as a formula.
 */
#include "record_table.hpp"

namespace vorn::cli {

std::string format_ms(double milliseconds) {
  if (milliseconds == 0.0) {
    return "0";
  }
  if (milliseconds >= 1.0) {
    return fmt::format("{:.3f}", milliseconds);
  }
  // 0.25 becomes "0.250000"; negative values also end up here, whatever their size.
  return fmt::format("{:.6f}", milliseconds);
}

std::string formula_guarded(std::string text) {
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    text.insert(text.begin(), '\'');
  }
  return text;
}

}  // namespace vorn::cli
