/*
 * Appends the table of exchanges, or a line saying there are none, and then the summary totals,
 * which are printed in both cases.
 */
#include <span>

#include "renderers/record_table.hpp"
#include "renderers/renderers.hpp"

namespace vorn::cli {

void render_exchanges_text(const profile::ExchangeAnalysis& result, std::string& out) {
  if (result.boundaries.empty()) {
    out += "no exchange steps\n";
  } else {
    record_table(std::span(result.boundaries), TableForm::Text).render_text(out);
  }
  out += '\n';
  record_rows(result.summary, {.title = "total", .align = Align::Left}, {.title = "value"})
      .render_text(out);
}

}  // namespace vorn::cli
