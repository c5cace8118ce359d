/*
 * Registers advise and runs it on a single profile. Registration binds the options to a shared
 * state and returns a Command whose closure holds that state. A run lays the overrides over
 * default advice options, then hands run_analysis the analysis to perform and the renderer for its
 * text form.
 */
#include <memory>

#include "command.hpp"
#include "option_overrides.hpp"
#include "renderers/renderers.hpp"
#include "runner.hpp"
#include "vorn/profile/whatif.hpp"

namespace vorn::cli {
namespace {

struct AdviseCommand {
  AnalysisOptions analysis;
  OptionOverrides<profile::AdviceOptions> overrides;
};

Outcome run_advise(const AdviseCommand& command) {
  profile::AdviceOptions options;
  // Overrides that cannot be applied end the run here, before run_analysis is called.
  if (auto applied = apply_overrides(command.overrides, options); !applied) {
    return applied;
  }
  const profile::Execution execution = analysis_execution(command.analysis.reading);
  return run_analysis<profile::AdviceResult>(
      command.analysis,
      [&](std::span<const package::LeanProfile> profiles) {
        // front() needs at least one profile, which is why the command is registered with
        // Inputs::One.
        return profile::advise(profiles.front(), options, execution);
      },
      render_advice_text);
}

}  // namespace

Command add_advise_command(CLI::App& program) {
  auto state = std::make_shared<AdviseCommand>();
  CLI::App* command = program.add_subcommand(
      "advise", "What to fix first: the run's predicted saving per kernel, operation or kind");
  command->footer(
      R"(For every group, the replay of whatif predicts what the whole run would save if the
group's samples ran at --factor (0.9: 10 % faster) and if they were removed, beside the
naive estimate a share-of-time table implies (the group's share of all tile time times the
same change of the span). Groups are ranked by predicted saving. Then the saving if every
tile's work between two barriers were balanced, and the tile time spent waiting at
barriers. --format csv writes the groups; --csv-table header the figures.

Examples:
  vorn-profile advise run.json
  vorn-profile advise run.json --group-by operation --factor 0.8
  vorn-profile advise run.json --format json)");
  add_option_overrides(*command, state->overrides, DefaultsShown::Yes);
  add_analysis_options<profile::AdviceResult>(*command, state->analysis, Inputs::One);
  // The closure shares ownership of the state, so the fields bound above outlive this function.
  return {command, [state] { return run_advise(*state); }};
}

}  // namespace vorn::cli
