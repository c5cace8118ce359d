/*
 * Turns "=1+2" into "'=1+2"; only the first character decides, and empty text passes unchanged.
 */
#include "renderers/record_table.hpp"

namespace vorn::cli {

std::string formula_guarded(std::string text) {
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    text.insert(text.begin(), '\'');
  }
  return text;
}

}  // namespace vorn::cli
