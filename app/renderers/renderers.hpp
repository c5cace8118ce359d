// The text forms of the results, for people: one renderer per result record, each in its
// own file. JSON and CSV need none: they follow from the fields' definitions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "command.hpp"
#include "runner.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/profile/calibration.hpp"
#include "vorn/profile/comparison.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/exchange_causes.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/profile/whatif.hpp"

namespace vorn::cli {

// The totals in a line, the groups, and the listed samples under "longest samples".
void render_query_text(const profile::QueryResult& result, std::string& out);

// The exchanges, then the activity totals read down the page.
void render_exchanges_text(const profile::ExchangeAnalysis& result, std::string& out);

// The whole-profile figures, the verdict counts, then the groups with the changes a reader
// scans first.
void render_comparison_text(const profile::ProfileComparison& result, std::string& out);

// "1 group is slower than the base: softmax", naming the slower groups listed.
[[nodiscard]] std::string slower_groups_message(const profile::ProfileComparison& comparison);

// The warning line for profiles taken at different clocks (base first): cycles compare as
// cycles, and each side's span is given in milliseconds at its own clock.
[[nodiscard]] std::string clock_mismatch_warning(const profile::ProfileComparison& comparison,
                                                 std::span<const package::LeanProfile> profiles);

// The comparison of two profiles, base first, as `diff` makes it: a usage failure for a
// threshold or level it cannot use; a warning on standard error when their clocks differ;
// in `slower` the message for --fail-on slower when some group is slower.
[[nodiscard]] std::expected<profile::ProfileComparison, Failure> compare_for_diff(
    std::span<const package::LeanProfile> profiles, const profile::Query& parameters,
    const profile::ComparisonOptions& options, const profile::Execution& execution,
    std::optional<std::string>& slower);

// Every exchange with its last tile and at most `top_causes` causes, then the steps ranked
// by the arrival wait they explain.
void render_exchange_causes_text(const profile::ExchangeCauses& result, std::uint64_t top_causes,
                                 std::string& out);

// The database's target, build and clock in a line, then the measurements.
void render_calibration_text(const profile::CalibrationDatabase& database, std::string& out);

// The figures of the replay read down the page, a note when the fit is not exact or barriers
// were replayed as plain samples, then the changes and the barriers that moved most.
void render_whatif_text(const profile::WhatIfResult& result, std::string& out);

// The groups ranked by predicted saving, then the figures of the run read down the page.
void render_advice_text(const profile::AdviceResult& result, std::string& out);

}  // namespace vorn::cli
