/*
 * Predicts how a run's span changes when chosen steps are scaled or tile work is balanced. Parsing
 * collects the raw SELECTOR=FACTOR texts in a shared state; the run turns them into one change
 * description, and the common analysis runner applies it to the profile and renders the result.
 * The texts are walked twice, first to register the query documents they name as inputs, then to
 * parse them.
 */
#include <memory>
#include <string>
#include <vector>

#include "command.hpp"
#include "options.hpp"
#include "renderers/renderers.hpp"
#include "runner.hpp"
#include "vorn/profile/whatif.hpp"

namespace vorn::cli {
namespace {

struct WhatIfCommand {
  AnalysisOptions analysis;
  std::vector<std::string> scales;  // SELECTOR=FACTOR each
  bool balance = false;
};

// The copy is modified: query documents are appended to its analysis options before those reach
// run_analysis.
Outcome run_whatif(WhatIfCommand command) {
  // Only scales that name a query document yield a value here; the others add no input. This has
  // to precede run_analysis, which receives the list as part of the options.
  for (const std::string& text : command.scales) {
    if (auto query_document = scale_query_document(text)) {
      command.analysis.other_inputs.push_back({std::move(*query_document), "the query document"});
    }
  }
  profile::WhatIf change{.changes = {}, .balance = command.balance};
  const profile::Execution execution = analysis_execution(command.analysis.reading);
  for (const std::string& text : command.scales) {
    auto scale = parse_scale_option(text);
    // The first scale that does not parse ends the command with its own error, before run_analysis
    // is called. Nothing is applied partly.
    if (!scale) {
      return std::unexpected(std::move(scale.error()));
    }
    // Order on the command line is kept, and repeated selectors are not merged: softmax=0.5 given
    // twice stays two changes, which together give a factor of 0.25.
    change.changes.push_back(std::move(*scale));
  }
  return run_analysis<profile::WhatIfResult>(
      command.analysis,
      [&](std::span<const package::LeanProfile> profiles) {
        // The change and the execution settings are captured by reference; both are locals that
        // outlive the run_analysis call.
        return profile::what_if(profiles.front(), change, execution);
      },
      render_whatif_text);
}

}  // namespace

Command add_whatif_command(CLI::App& program) {
  auto state = std::make_shared<WhatIfCommand>();
  CLI::App* command = program.add_subcommand(
      "whatif", "Replay the run with some steps made faster or slower and predict its span");
  command->footer(
      R"(Each tile replays its samples in order; a sync or exchange that several tiles share
ends only once the last of them has started it, so a change to a tile that waits anyway
buys nothing. SELECTOR is a kernel name, kind:WORD (compute, exchange, synchronization,
idle), operation:TEXT (a piece of the operation), step:ID or query:FILE (the step filters
of a query document). FACTOR is 0.8 for 20 % shorter, 0 for removed, 1.1 for 10 % longer,
or a fraction such as 100/110. On a sync or exchange it scales the time after the last
tile arrived. Several --scale options apply together; factors on one step multiply.

Spans are cycles from the earliest first sample, without the crop of query. The replay
without a change should give the observed span: when it does not, or when barriers could
not be replayed, the output says so. --format csv writes the changes; --csv-table
barriers the barriers whose end moved most, --csv-table header the figures.

Examples:
  vorn-profile whatif run.json --scale gemm-f16=0.8
  vorn-profile whatif run.json --scale kind:exchange=0.5 --scale softmax=0
  vorn-profile whatif run.json --balance --format json
  vorn-profile whatif run.json --scale query:examples/query.json=0.9 --format csv)");
  // Bound to a vector, so repeated --scale options accumulate. The text is stored unparsed; its
  // form is checked in run_whatif.
  command
      ->add_option("--scale", state->scales,
                   "SELECTOR=FACTOR: scale the durations of the samples the selector picks")
      ->type_name("SELECTOR=FACTOR");
  command->add_flag("--balance", state->balance,
                    "Give every tile's work between two barriers the mean of all tiles' work");
  // One input only, which is why run_whatif looks at the front profile alone.
  add_analysis_options<profile::WhatIfResult>(*command, state->analysis, Inputs::One);
  return {command, [state] { return run_whatif(*state); }};
}

}  // namespace vorn::cli
