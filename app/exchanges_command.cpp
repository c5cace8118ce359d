/*
 * Registers the exchanges subcommand and ties its options to the exchange analysis and its text
 * renderer. The option state is shared with the returned callback because parsing fills it only
 * after registration has returned.
 */
#include <memory>

#include "command.hpp"
#include "renderers.hpp"
#include "runner.hpp"

namespace vorn::cli {

Command add_exchanges_command(CLI::App& program) {
  auto options = std::make_shared<AnalysisOptions>();
  CLI::App* command = program.add_subcommand(
      "exchanges", "Arrival skew and exchange time of every exchange, and the activity totals");
  command->footer(R"(Positions are cycles from the profile's common origin, without any crop.
--format csv writes the exchanges; --csv-table summary writes the activity totals instead.
The JSON form holds both.

Examples:
  vorn-profile exchanges run.json
  vorn-profile exchanges run.json --format json
  vorn-profile exchanges run.json --format csv --csv-table summary)");
  // The command accepts one input, matching the use of the front profile below.
  add_analysis_options<profile::ExchangeAnalysis>(*command, *options, Inputs::One);
  // The result type links the three parts: the analysis returns it, the renderer takes it, and the
  // options above are set up for it.
  return {command, [options] {
            return run_analysis<profile::ExchangeAnalysis>(
                *options,
                [](std::span<const package::LeanProfile> profiles) {
                  return profile::analyze_exchanges(profiles.front());
                },
                render_exchanges_text);
          }};
}

}  // namespace vorn::cli
