/*
 * Writes a query result as a line of totals, then the group table and the listed samples, each
 * left out when it is empty.
 */
#include <fmt/core.h>

#include <span>

#include "renderers/record_table.hpp"
#include "renderers/renderers.hpp"

namespace vorn::cli {

void render_query_text(const profile::QueryResult& result, std::string& out) {
  out += fmt::format("{} tiles, {} samples, {} matched, span {} cycles ({} ms)", result.tile_count,
                     result.sample_count, result.matched_sample_count, result.profile_span_cycles,
                     common::format_ms(result.profile_span_ms));
  if (result.at_offset_cycles) {
    out += fmt::format(", at offset {}", *result.at_offset_cycles);
  }
  out += "\n\n";
  // Zero matches get a notice, but matches without groups print nothing here, and the samples
  // below may still follow.
  if (result.matched_sample_count == 0) {
    out += "no sample matched\n";
  } else if (!result.groups.empty()) {
    record_table(std::span(result.groups), TableForm::Text).render_text(out);
  }
  if (!result.samples.empty()) {
    out += "\nlongest samples\n";
    record_table(std::span(result.samples), TableForm::Text).render_text(out);
  }
}

}  // namespace vorn::cli
