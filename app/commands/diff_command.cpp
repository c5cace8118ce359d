/*
 * Registers diff and runs one query over two profiles, giving a table, records or an HTML page.
 * run_diff settles the query, the comparison options and the format first, then takes one of two
 * paths: run_document for a page, run_analysis for the rest. Both call compare_for_diff, which can
 * leave a message in the shared variable slower. Once the output has succeeded, that message can
 * still turn the run into exit status 3.
 */
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "command.hpp"
#include "documents/comparison_page.hpp"
#include "options.hpp"
#include "query_overrides.hpp"
#include "renderers/renderers.hpp"
#include "runner.hpp"
#include "vorn/profile/comparison.hpp"

namespace vorn::cli {
namespace {

struct DiffCommand {
  AnalysisOptions analysis;          // the two profiles, base first
  std::filesystem::path query_path;  // empty: start from the default query
  QueryOverrides overrides;
  OptionOverrides<profile::ComparisonOptions> comparison;
  FailOn fail_on = FailOn::Never;
  // Separate from analysis.format because it can be Html; run_diff derives the other from it.
  PageFormat format = PageFormat::Table;
};

// Taken by value because the run adds an input and sets the format. The state held by the closure
// stays as parsing left it.
Outcome run_diff(DiffCommand command) {
  if (!command.query_path.empty()) {
    // Listed as a further input before either runner gets the analysis options, since the run
    // reads this file besides the profiles.
    command.analysis.other_inputs.push_back({command.query_path, "the query document"});
  }
  auto parameters = build_query(command.query_path, command.overrides);
  if (!parameters) {
    return std::unexpected(std::move(parameters.error()));
  }
  profile::ComparisonOptions options;
  if (auto applied = apply_overrides(command.comparison, options); !applied) {
    return applied;
  }
  // Has to happen before the runners below, which take their settings from command.analysis.
  command.analysis.format = record_format(command.format);
  const profile::Execution execution = analysis_execution(command.analysis.reading);
  std::optional<std::string> slower;  // worked out while the comparison is at hand
  // A page is no record of fields that the other formats could share.
  const auto page =
      [&](std::span<const package::LeanProfile> profiles) -> std::expected<std::string, Failure> {
    // slower is filled during this call, before the comparison is moved into the page and can no
    // longer be asked.
    auto comparison = compare_for_diff(profiles, *parameters, options, execution, slower);
    if (!comparison) {
      return std::unexpected(std::move(comparison.error()));
    }
    return render_comparison_page(profiles, command.analysis.profile_paths, *parameters,
                                  std::move(*comparison));
  };
  // Only one branch runs, so the comparison is made on one path per run. Both branches must yield
  // an Outcome.
  auto outcome =
      command.format == PageFormat::Html
          ? run_document(command.analysis, page)
          : run_analysis<profile::ProfileComparison>(
                command.analysis,
                [&](std::span<const package::LeanProfile> profiles) {
                  return compare_for_diff(profiles, *parameters, options, execution, slower);
                },
                render_comparison_text);
  // The outcome is tested first, so a run that failed keeps its own message and status. With
  // --fail-on slower and a slower group, the comparison is already delivered and the status is 3;
  // without that option the same comparison ends with 0.
  if (outcome && command.fail_on == FailOn::Slower && slower) {
    return std::unexpected(Failure{std::move(*slower), exit_slower});
  }
  return outcome;
}

}  // namespace

Command add_diff_command(CLI::App& program) {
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
  // The file must exist when the command line is parsed, so a missing one is reported as a usage
  // matter before run_diff starts.
  command->add_option("--query", state->query_path, "Query document (JSON) for both profiles")
      ->check(CLI::ExistingFile);
  add_option_overrides(*command, state->overrides);
  add_option_overrides(*command, state->comparison, DefaultsShown::Yes);
  add_fail_on_option(*command, state->fail_on,
                     "Exit with status 3 when some group has this verdict");
  add_analysis_options<profile::ProfileComparison>(*command, state->analysis, Inputs::Several);
  // The shared option gives way to one that knows "html".
  add_page_format_option(
      *command, state->format,
      "Output format: table, json, csv, or html (a page that shows the comparison)");
  // get_option throws for an unknown name, so this must follow add_analysis_options, which adds
  // the option. Exactly two paths are accepted: one or three are refused during parsing.
  command->get_option("profiles")
      ->description("The base profile, then the new one (JSON)")
      ->expected(2);
  return {command, [state] { return run_diff(*state); }};
}

}  // namespace vorn::cli
