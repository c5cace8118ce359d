#include <fmt/core.h>

#include <map>
#include <memory>
#include <string>

#include "command.hpp"
#include "options.hpp"
#include "renderers/renderers.hpp"
#include "runner.hpp"
#include "vorn/profile/whatif.hpp"

namespace vorn::cli {
namespace {

// In alphabetical order, as the help lists the choices.
const std::map<std::string, profile::AdviceGroupBy> grouping_words{
    profile::advice_group_by_words.begin(), profile::advice_group_by_words.end()};

struct AdviseCommand {
  AnalysisOptions analysis;
  profile::AdviceGroupBy group_by = profile::AdviceGroupBy::Kernel;
  std::string factor = "0.9";
};

Outcome run_advise(const AdviseCommand& command) {
  const auto factor = profile::parse_scale_factor(command.factor);
  if (!factor) {
    return std::unexpected(failure_of(factor.error(), "--factor " + command.factor));
  }
  const profile::AdviceOptions options{.group_by = command.group_by, .factor = *factor};
  const profile::Execution execution = analysis_execution(command.analysis.reading);
  return run_analysis<profile::AdviceResult>(
      command.analysis,
      [&](std::span<const package::LeanProfile> profiles)
          -> std::expected<profile::AdviceResult, Failure> {
        auto result = profile::advise(profiles.front(), options, execution);
        if (!result) {
          return std::unexpected(failure_of(result.error()));
        }
        return std::move(*result);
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
  command->add_option("--group-by", state->group_by, "What groups are formed by")
      ->transform(word_choice(grouping_words))
      ->default_str("kernel");
  command
      ->add_option("--factor", state->factor,
                   "Factor of each group's durations: 0.9 is 10 % faster, 1.1 10 % slower")
      ->capture_default_str();
  add_analysis_options<profile::AdviceResult>(*command, state->analysis, Inputs::One);
  return {command, [state] { return run_advise(*state); }};
}

}  // namespace vorn::cli
