// The text forms of the results, for people: one renderer per result record, each in its
// own file. JSON and CSV need none: they follow from the fields' definitions.
#pragma once

#include <string>

#include "vorn/profile/calibration.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/query.hpp"

namespace vorn::cli {

// The totals in a line, the groups, and the listed samples under "longest samples".
void render_query_text(const profile::QueryReport& result, std::string& out);

// The exchanges, then the activity totals read down the page.
void render_exchanges_text(const profile::ExchangeAnalysis& result, std::string& out);

// The database's target, build and clock in a line, then the measurements.
void render_calibration_text(const profile::CalibrationDatabase& database, std::string& out);

}  // namespace vorn::cli
