/*
 * Adds the diff subcommand, which compares a base profile with a new one and can turn a slower
 * group into its own exit status. Both profiles are analysed with one query, built from an
 * optional document and the command-line overrides. Table, JSON and CSV go through the shared
 * runner, while HTML takes a separate path that loads, compares, renders and delivers by itself.
 * On both paths the message about slower groups is made before the comparison is moved away, and
 * is returned as a failure only after the output was delivered.
 */
#include <fmt/core.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "command.hpp"
#include "options.hpp"
#include "output.hpp"
#include "query_overrides.hpp"
#include "renderers.hpp"
#include "runner.hpp"
#include "vorn/profile/comparison.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::cli {
namespace {

enum class FailOn : std::uint8_t { Never = 0, Slower = 1 };

// Never has no word here: it is what holds when --fail-on is absent, and it cannot be asked for by
// name.
constexpr std::array<std::pair<std::string_view, FailOn>, 1> fail_on_words{{
    {"slower", FailOn::Slower},
}};

// The formats of every analysis, and a page.
enum class DiffFormat : std::uint8_t { Table = 0, Json = 1, Csv = 2, Html = 3 };

constexpr std::array<std::pair<std::string_view, DiffFormat>, 4> diff_format_words{{
    {"table", DiffFormat::Table},
    {"json", DiffFormat::Json},
    {"csv", DiffFormat::Csv},
    {"html", DiffFormat::Html},
}};

struct DiffCommand {
  AnalysisOptions analysis;          // the two profiles, base first
  std::filesystem::path query_path;  // empty: start from the default query
  QueryOverrides overrides;
  // Stays text because "5%" is accepted as well as "5"; it is converted when the command runs.
  std::string threshold_percent = "5";
  double alpha = 0.01;
  FailOn fail_on = FailOn::Never;
  // Separate from analysis.format, which has no value for a page; run_diff translates the other
  // three.
  DiffFormat format = DiffFormat::Table;
};

// A percentage: a decimal number of at least 0, optionally followed by '%'.
std::optional<double> parse_percent(std::string_view text) {
  // Only one sign is removed, so "5%" gives 5 while "5%%" still has a sign left when the number is
  // parsed. Zero is accepted; negative and non-finite values are not.
  if (!text.empty() && text.back() == '%') {
    text.remove_suffix(1);
  }
  const auto value = parse_number<double>(text);
  if (!value || !std::isfinite(*value) || *value < 0.0) {
    return std::nullopt;
  }
  return value;
}

CLI::Validator percent_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // Checks the text without changing it, so the stored option may still end in '%' and is
        // parsed again by run_diff.
        return parse_percent(text) ? std::string()
                                   : "'" + text + "' is not a percentage of at least 0";
      },
      "PERCENT");
}

CLI::Validator open_unit_interval() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const auto value = parse_number<double>(text);
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // refused too.
        if (!value || !(*value > 0.0 && *value < 1.0)) {
          return "'" + text + "' is not a number between 0 and 1, both excluded";
        }
        return {};
      },
      "NUMBER");
}

// "1 group is slower than the base: softmax", naming the listed ones.
std::string slower_message(const profile::ProfileComparison& comparison) {
  std::string names;
  for (const auto& group : comparison.groups) {
    if (group.verdict == profile::Verdict::Slower) {
      names += names.empty() ? ": " : ", ";
      names += group.name;
    }
  }
  // The count comes from the comparison and not from the names collected above, because --limit
  // shortens the list of groups but not the verdict counts. With three slower groups of which one
  // is listed, the text is "3 groups are slower than the base: softmax"; with none listed it ends
  // after "base".
  const std::uint64_t count = comparison.slower_group_count;
  return fmt::format("{} group{} slower than the base{}", count, count == 1 ? " is" : "s are",
                     names);
}

// Cycles compare as cycles; profiles taken at different clocks deserve a word, with each
// side's span in milliseconds at its own clock.
std::string clock_warning(const profile::ProfileComparison& comparison,
                          std::span<const package::LeanProfile> profiles) {
  std::uint64_t base_span = 0;
  std::uint64_t new_span = 0;
  // The spans are looked up by name among the totals; a span that is not found stays 0.
  for (const auto& total : comparison.totals) {
    if (total.name == "profile_span_cycles") {
      base_span = total.change.base_value;
      new_span = total.change.new_value;
    }
  }
  const std::uint64_t base_hz = profiles[0].clock_hz;
  const std::uint64_t new_hz = profiles[1].clock_hz;
  return fmt::format(
      "vorn-profile: warning: the profiles were taken at different clocks, the base at {} Hz "
      "and the new one at {} Hz; cycles are compared as cycles. Profile span: base {} ms, new "
      "{} ms, each at its own clock\n",
      base_hz, new_hz, format_ms(profile::cycles_to_ms(base_span, base_hz)),
      format_ms(profile::cycles_to_ms(new_span, new_hz)));
}

// The comparison as a page: loaded, compared and delivered here, since a page is no record
// of fields that the other formats could share.
Outcome run_diff_page(const DiffCommand& command, const profile::Query& parameters,
                      const profile::ComparisonOptions& options) {
  // Comes before loading, so that output options which are refused cost no time spent on reading
  // profiles.
  if (auto checked = check_output_options(command.analysis); !checked) {
    return checked;
  }
  RunStatistics statistics;
  auto profiles =
      load_profiles(command.analysis.profile_paths, command.analysis.reading, statistics);
  if (!profiles) {
    return std::unexpected(std::move(profiles.error()));
  }
  const auto started = std::chrono::steady_clock::now();
  // Indexes 0 and 1 rely on the command line having demanded exactly two profiles, the base first.
  auto comparison = profile::compare_profiles((*profiles)[0], (*profiles)[1], parameters, options);
  if (!comparison) {
    return std::unexpected(
        Failure{std::string(profile::error_message(comparison.error())), exit_usage});
  }
  if ((*profiles)[0].clock_hz != (*profiles)[1].clock_hz) {
    print_error_text(clock_warning(*comparison, *profiles));
  }
  // Must be made before the comparison is moved into the renderer below.
  std::optional<std::string> slower;
  if (comparison->slower_group_count > 0) {
    slower = slower_message(*comparison);
  }
  const std::string page = render_comparison_page(*profiles, command.analysis.profile_paths,
                                                  parameters, std::move(*comparison));
  // Includes rendering the page as well as comparing, but not delivering it.
  statistics.analysis_time = std::chrono::steady_clock::now() - started;
  if (auto delivered = deliver(command.analysis, page, statistics); !delivered) {
    return delivered;
  }
  // Tested after delivery, so the page is written even when the command ends with exit_slower. A
  // failed delivery has already returned with its own status.
  if (command.fail_on == FailOn::Slower && slower) {
    return std::unexpected(Failure{std::move(*slower), exit_slower});
  }
  return {};
}

// Takes its own copy of the command, because the output format is filled in below and the shared
// state should not change.
Outcome run_diff(DiffCommand command) {
  auto built = build_query(command.query_path, command.overrides);
  if (!built) {
    return std::unexpected(std::move(built.error()));
  }
  const profile::Query& parameters = *built;
  // The option is in percent and the comparison takes a fraction: "5%" parses to 5 and becomes
  // 0.05. The option's check has already refused text that does not parse, so the fallback of 0
  // only keeps the expression complete.
  const profile::ComparisonOptions options{
      .threshold = parse_percent(command.threshold_percent).value_or(0.0) / 100.0,
      .alpha = command.alpha};
  if (command.format == DiffFormat::Html) {
    return run_diff_page(command, parameters, options);
  }
  // The runner knows only the shared formats. Html has returned above, so the last branch stands
  // for Table.
  command.analysis.format = command.format == DiffFormat::Json  ? OutputFormat::Json
                            : command.format == DiffFormat::Csv ? OutputFormat::Csv
                                                                : OutputFormat::Table;

  // The message for --fail-on, worked out while the comparison is at hand.
  std::optional<std::string> slower;
  // The callback runs inside this call and captures by reference, which lets it fill `slower`
  // here. That is the last chance to do so, as the comparison itself is moved out to the runner.
  auto outcome = run_analysis<profile::ProfileComparison>(
      command.analysis,
      [&](std::span<const package::LeanProfile> profiles)
          -> std::expected<profile::ProfileComparison, Failure> {
        auto comparison = profile::compare_profiles(profiles[0], profiles[1], parameters, options);
        // A comparison that cannot be made is reported with the usage status, as on the page path.
        if (!comparison) {
          return std::unexpected(
              Failure{std::string(profile::error_message(comparison.error())), exit_usage});
        }
        if (profiles[0].clock_hz != profiles[1].clock_hz) {
          print_error_text(clock_warning(*comparison, profiles));
        }
        if (comparison->slower_group_count > 0) {
          slower = slower_message(*comparison);
        }
        return std::move(*comparison);
      },
      render_comparison_text);
  // A failure of the run takes precedence: if the output could not be written, its status is
  // returned and not exit_slower.
  if (outcome && command.fail_on == FailOn::Slower && slower) {
    return std::unexpected(Failure{std::move(*slower), exit_slower});
  }
  return outcome;
}

}  // namespace

Command add_diff_command(CLI::App& program) {
  // The options refer to fields of this object, and parsing fills them after this function
  // returns. The closure at the end holds a share of it, and each run works on a copy.
  auto state = std::make_shared<DiffCommand>();
  CLI::App* command = program.add_subcommand(
      "diff", "Compare two profiles group by group, with a verdict that knows noise");
  command->footer(R"(Both profiles get the same query; groups are matched by name and listed by the
size of their change in phase cycles. A group is slower (or faster) only when its median
per-sample cycles moved by at least --threshold AND a Mann-Whitney U test finds its
per-sample durations differ at level --alpha; groups of one side only are added or removed.
--limit bounds the listed groups, not the verdict counts; --sort-by and --sample-limit play
no part. --format html writes a page: a bar per group left or right by its change, coloured
and labelled by its verdict, the durations of both sides of the changed groups, and the
whole-profile figures side by side (also `vorn-profile report base.json new.json`).
--format csv writes the groups; --csv-table totals writes the whole-profile
figures and --csv-table header the verdict counts.

Exit status: 0 done, 1 a document could not be read, 2 the command line was wrong,
3 --fail-on slower was given and some group is slower (the comparison is written first).

Examples:
  vorn-profile diff base.json new.json
  vorn-profile diff base.json new.json --kind compute --threshold 2 --alpha 0.001
  vorn-profile diff base.json new.json --group-by operation --fail-on slower --format json
  vorn-profile diff base.json new.json --format html -o diff.html)");
  command->add_option("--query", state->query_path, "Query document (JSON) for both profiles")
      ->check(CLI::ExistingFile);
  add_query_overrides(*command, state->overrides);
  command
      ->add_option("--threshold", state->threshold_percent,
                   "Least change of a group's median per-sample cycles that can count, in "
                   "percent (5 or 5%)")
      ->check(percent_check())
      ->capture_default_str();
  command
      ->add_option("--alpha", state->alpha,
                   "Level of the rank test: a change counts only with a p-value below it")
      ->check(open_unit_interval())
      ->capture_default_str();
  // Without this option the field keeps Never, and slower groups do not affect the exit status.
  command
      ->add_option("--fail-on", state->fail_on,
                   "Exit with status 3 when some group has this verdict")
      ->transform(word_choice(fail_on_words));
  // Has to come before the lines below, which look up "--format" and "profiles" by name; CLI11
  // throws for an option that does not exist.
  add_analysis_options<profile::ProfileComparison>(*command, state->analysis, Inputs::Several);
  // The formats of every analysis and a page: the shared option gives way to one that
  // knows "html".
  command->remove_option(command->get_option("--format"));
  // Can only be added once the shared option is gone, since CLI11 refuses two options of the same
  // name. It writes to the command's own format field, so analysis.format is no longer set by
  // parsing.
  command
      ->add_option("--format", state->format,
                   "Output format: table, json, csv, or html (a page that shows the comparison)")
      ->transform(word_choice(diff_format_words))
      ->default_str("table");
  // Inputs::Several alone does not fix the number of files; demanding exactly two is what makes
  // the accesses to profiles 0 and 1 valid.
  command->get_option("profiles")
      ->description("The base profile, then the new one (JSON)")
      ->expected(2);
  return {command, [state] { return run_diff(*state); }};
}

}  // namespace vorn::cli
