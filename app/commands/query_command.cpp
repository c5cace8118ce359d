/*
 * Registers query and runs it on one profile. The query is built from the document, or from the
 * defaults when no path is given, with the command line's overrides on top. run_analysis then gets
 * a function that runs the query and the renderer for the text form.
 */
#include <filesystem>
#include <memory>

#include "command.hpp"
#include "query_overrides.hpp"
#include "renderers/renderers.hpp"
#include "runner.hpp"

namespace vorn::cli {
namespace {

struct QueryCommand {
  AnalysisOptions analysis;
  std::filesystem::path query_path;  // empty: start from the default query
  QueryOverrides overrides;
};

// A copy, because the query document may be added to the inputs; the closure's state is left
// unchanged.
Outcome run_query(QueryCommand command) {
  if (!command.query_path.empty()) {
    command.analysis.other_inputs.push_back({command.query_path, "the query document"});
  }
  auto built = build_query(command.query_path, command.overrides);
  // A query that cannot be built ends the run before the profile is analysed.
  if (!built) {
    return std::unexpected(std::move(built.error()));
  }
  // Refers into built, which lives until run_analysis has returned, so the lambda may capture it
  // by reference.
  const profile::Query& parameters = *built;
  const profile::Execution execution = analysis_execution(command.analysis.reading);
  return run_analysis<profile::QueryResult>(
      command.analysis,
      [&](std::span<const package::LeanProfile> profiles) {
        return profile::query(profiles.front(), parameters, execution);
      },
      render_query_text);
}

}  // namespace

Command add_query_command(CLI::App& program) {
  auto state = std::make_shared<QueryCommand>();
  CLI::App* command =
      program.add_subcommand("query", "Filter, group, summarise and rank the samples of a profile");
  command->footer(R"(Options given on the command line override the fields of the --query document.
--format csv writes the groups; --csv-table samples writes the listed samples instead, and
--csv-table header the report's totals.

Examples:
  vorn-profile query run.json
  vorn-profile query run.json --kind compute --group-by tile --sort-by work_cycles --limit 10
  vorn-profile query run.json --metadata block=3 --at-offset 12000 --sample-limit 5
  vorn-profile query run.json --query examples/query.json --format json
  vorn-profile query run.json --sample-limit 20 --format csv --csv-table samples -o samples.csv)");
  // Not checked here: a query document that cannot be read is a failure (1) like a profile
  // that cannot be read, and the reader says why.
  command->add_option("--query", state->query_path,
                      "Query document (JSON); - reads standard input");
  add_option_overrides(*command, state->overrides);
  // Inputs::One goes with profiles.front() in run_query, which looks at a single profile.
  add_analysis_options<profile::QueryResult>(*command, state->analysis, Inputs::One);
  return {command, [state] { return run_query(*state); }};
}

}  // namespace vorn::cli
