/*
 * Puts the comparison of two profiles into words: tables of the whole-profile totals and of the
 * groups, a message naming the slower groups and a warning about differing clocks.
 * compare_for_diff runs the comparison and, once it has succeeded, derives the warning and the
 * message from its result; the table renderer works from a finished comparison alone. Where a span
 * of profiles is passed, the base is at index 0 and the new profile at index 1, so both must be
 * present.
 */
#include <fmt/core.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "output.hpp"
#include "renderers/record_table.hpp"
#include "renderers/renderers.hpp"
#include "renderers/table.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::cli {
namespace {

std::string signed_text(std::int64_t value) {
  // The sign is always written: 5 gives "+5" and 0 gives "+0".
  return fmt::format("{:+}", value);
}

std::string percent_text(const std::optional<double>& relative_change) {
  // The change is a fraction, so 0.125 gives "+12.5%". An empty optional, a change without a
  // relative value, gives "-".
  return relative_change ? fmt::format("{:+.1f}%", *relative_change * 100.0) : std::string("-");
}

}  // namespace

std::string slower_groups_message(const profile::ProfileComparison& comparison) {
  std::string names;
  for (const auto& group : comparison.groups) {
    if (group.verdict == profile::Verdict::Slower) {
      // The first name brings the colon and later ones a comma, so with no names the message
      // simply ends after "base". Two slower groups a and b give "2 groups are slower than the
      // base: a, b".
      names += names.empty() ? ": " : ", ";
      names += group.name;
    }
  }
  // The number is the comparison's own count, not the number of names gathered above, so it stands
  // even where `groups` does not list every slower group.
  const std::uint64_t count = comparison.slower_group_count;
  return fmt::format("{} group{} slower than the base{}", count, count == 1 ? " is" : "s are",
                     names);
}

std::string clock_mismatch_warning(const profile::ProfileComparison& comparison,
                                   std::span<const package::LeanProfile> profiles) {
  // Both spans are looked up by the name of their total and stay 0 when no total bears it, so this
  // name has to follow the one the comparison uses.
  std::uint64_t base_span = 0;
  std::uint64_t new_span = 0;
  for (const auto& total : comparison.totals) {
    if (total.name == "profile_span_cycles") {
      base_span = total.change.base_value;
      new_span = total.change.new_value;
    }
  }
  const std::uint64_t base_hz = profiles[0].clock_hz;
  const std::uint64_t new_hz = profiles[1].clock_hz;
  // Equal cycle counts can hide different times: 1000000 cycles last 1 ms at 1 GHz but 2 ms at 500
  // MHz. Each span is therefore converted with the clock of its own profile.
  return fmt::format(
      "vorn-profile: warning: the profiles were taken at different clocks, the base at {} Hz "
      "and the new one at {} Hz; cycles are compared as cycles. Profile span: base {} ms, new "
      "{} ms, each at its own clock\n",
      base_hz, new_hz, common::format_ms(profile::cycles_to_ms(base_span, base_hz)),
      common::format_ms(profile::cycles_to_ms(new_span, new_hz)));
}

void render_comparison_text(const profile::ProfileComparison& result, std::string& out) {
  using Change = profile::IntegerChange;
  Table totals({{.title = "", .align = Align::Left},
                field_column<&Change::base_value>(),
                field_column<&Change::new_value>(),
                field_column<&Change::difference>(),
                field_column<&Change::relative_change>()});
  for (const auto& total : result.totals) {
    // A copy, so the underscores become spaces in the printed label only: "profile_span_cycles"
    // reads "profile span cycles", while the name that clock_mismatch_warning searches for stays
    // as it is.
    std::string label = total.name;
    for (char& letter : label) {
      letter = letter == '_' ? ' ' : letter;
    }
    totals.add_row({std::move(label), fmt::format("{}", total.change.base_value),
                    fmt::format("{}", total.change.new_value), signed_text(total.change.difference),
                    percent_text(total.change.relative_change)});
  }
  totals.render_text(out);

  // The threshold is held as a fraction, so 0.05 prints as 5%. This line is written before the
  // check for groups, so the counts appear even when no sample matched.
  out += fmt::format(
      "\n{} slower, {} faster, {} unchanged, {} added, {} removed "
      "(threshold {}% of the median per-sample cycles, alpha {})\n\n",
      result.slower_group_count, result.faster_group_count, result.unchanged_group_count,
      result.added_group_count, result.removed_group_count, result.threshold * 100.0, result.alpha);
  if (result.groups.empty()) {
    out += "no sample matched\n";
    return;
  }
  // The figures a reader scans first; --format json or csv gives every one.
  using Group = profile::GroupComparison;
  // A change's value under "<field> <value>", as a nested record's columns are titled.
  const auto value_column = [](std::string_view field, std::string_view value) {
    return Column{.title = fmt::format("{} {}", field, value)};
  };
  const auto base = fields::field_title<&Change::base_value>();
  const auto changed = fields::field_title<&Change::new_value>();
  // Sample count, phase cycles and p50 show both values; the columns from p95 to utilization show
  // only the relative change under the field's own title. The sixteen columns and the sixteen
  // cells of each row below are matched by position alone, so a column added or moved here needs
  // the same change there.
  Table groups({field_column<&Group::name>(Align::Left), field_column<&Group::verdict>(Align::Left),
                value_column(fields::field_title<&Group::sample_count>(), base),
                value_column(fields::field_title<&Group::sample_count>(), changed),
                value_column(fields::field_title<&Group::phase_cycles>(), base),
                value_column(fields::field_title<&Group::phase_cycles>(), changed),
                field_column<&Change::relative_change>(),
                value_column(fields::field_title<&Group::p50_cycles>(), base),
                value_column(fields::field_title<&Group::p50_cycles>(), changed),
                field_column<&Change::relative_change>(), field_column<&Group::p95_cycles>(),
                field_column<&Group::maximum_cycles>(), field_column<&Group::mean_cycles>(),
                field_column<&Group::work_cycles>(), field_column<&Group::useful_utilization>(),
                field_column<&profile::RankTest::p_value>()});
  for (const auto& group : result.groups) {
    groups.add_row({group.name, std::string(profile::verdict_name(group.verdict)),
                    fmt::format("{}", group.sample_count.base_value),
                    fmt::format("{}", group.sample_count.new_value),
                    fmt::format("{}", group.phase_cycles.base_value),
                    fmt::format("{}", group.phase_cycles.new_value),
                    percent_text(group.phase_cycles.relative_change),
                    fmt::format("{}", group.p50_cycles.base_value),
                    fmt::format("{}", group.p50_cycles.new_value),
                    percent_text(group.p50_cycles.relative_change),
                    percent_text(group.p95_cycles.relative_change),
                    percent_text(group.maximum_cycles.relative_change),
                    percent_text(group.mean_cycles.relative_change),
                    percent_text(group.work_cycles.relative_change),
                    percent_text(group.useful_utilization.relative_change),
                    fmt::format("{:.2g}", group.rank_test.p_value)});
  }
  groups.render_text(out);
}

std::expected<profile::ProfileComparison, Failure> compare_for_diff(
    std::span<const package::LeanProfile> profiles, const profile::Query& parameters,
    const profile::ComparisonOptions& options, const profile::Execution& execution,
    std::optional<std::string>& slower) {
  // On failure the function returns before anything is printed or `slower` is touched.
  auto comparison =
      profile::compare_profiles(profiles[0], profiles[1], parameters, options, execution);
  if (!comparison) {
    return std::unexpected(failure_of(comparison.error()));
  }
  // The warning takes the spans from the totals of the comparison, so it can only be made after
  // the comparison has succeeded. Differing clocks do not stop the result from being returned.
  if (profiles[0].clock_hz != profiles[1].clock_hz) {
    print_error_text(clock_mismatch_warning(*comparison, profiles));
  }
  // `slower` is only ever set here, never cleared, so a caller that reads it as a verdict must
  // pass it in empty.
  if (comparison->slower_group_count > 0) {
    slower = slower_groups_message(*comparison);
  }
  // Moves the comparison out of the local result instead of copying its groups and totals.
  return std::move(*comparison);
}

}  // namespace vorn::cli
