/*
 * Appends a calibration database to the output string as one line with its identity and
 * measurement count, a blank line and a table of the measurements.
 */
#include <fmt/core.h>

#include <span>

#include "renderers/record_table.hpp"
#include "renderers/renderers.hpp"

namespace vorn::cli {

void render_calibration_text(const profile::CalibrationDatabase& database, std::string& out) {
  out += fmt::format("target {}, build {}, clock {} Hz, {} measurements\n\n", database.target,
                     database.build_id, database.clock_hz, database.measurements.size());
  record_table(std::span(database.measurements), TableForm::Text).render_text(out);
}

}  // namespace vorn::cli
