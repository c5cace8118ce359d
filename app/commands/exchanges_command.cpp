/*
 * Registers exchanges, which holds two analyses with different result types: the exchanges
 * themselves and, with --causes, why each last tile was late. The option parser is offered the CSV
 * tables of both. Only run_exchanges knows which analysis was chosen, so it checks the table name
 * against that result before it calls run_analysis.
 */
#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "command.hpp"
#include "renderers/renderers.hpp"
#include "runner.hpp"
#include "vorn/fields/fields.hpp"
#include "vorn/profile/exchange_causes.hpp"

namespace vorn::cli {
namespace {

struct ExchangesCommand {
  AnalysisOptions analysis;
  bool causes = false;
  // Bounds the text table only; the result handed to the other formats holds every cause.
  std::uint64_t top_causes = 3;
};

// The CSV tables of both results, those of the exchanges first.
std::vector<std::string> all_csv_tables() {
  std::vector<std::string> names = csv_table_names<profile::ExchangeAnalysis>();
  for (std::string& name : csv_table_names<profile::ExchangeCauses>()) {
    // A table name that both results use is kept once, at its first place: a, b joined with b, c
    // gives a, b, c.
    if (std::ranges::find(names, name) == names.end()) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

// --csv-table offers the tables of both results; each run allows its own.
template <fields::DescribedRecord Result>
Outcome check_csv_table(const ExchangesCommand& command) {
  const std::string& table = command.analysis.csv_table;
  const std::vector<std::string> names = csv_table_names<Result>();
  // An empty name means no table was asked for, which suits either result.
  if (table.empty() || std::ranges::find(names, table) != names.end()) {
    return {};
  }
  std::string known;
  for (const std::string& name : names) {
    known += (known.empty() ? "" : ", ") + name;
  }
  // Reached by a name that belongs to the other result: summary together with --causes is refused
  // here, and the message lists the tables that would fit. The status is exit_usage because the
  // two options do not go together.
  return std::unexpected(Failure{fmt::format("--csv-table {} is not a table of exchanges{} "
                                             "(tables: {})",
                                             table, command.causes ? " --causes" : "", known),
                                 exit_usage});
}

Outcome run_exchanges(const ExchangesCommand& command) {
  if (!command.causes) {
    // Checked before run_analysis, so a wrong table name is refused without the profile being
    // analysed.
    if (auto checked = check_csv_table<profile::ExchangeAnalysis>(command); !checked) {
      return checked;
    }
    return run_analysis<profile::ExchangeAnalysis>(
        command.analysis,
        [execution = analysis_execution(command.analysis.reading)](
            std::span<const package::LeanProfile> profiles) {
          return profile::analyze_exchanges(profiles.front(), execution);
        },
        render_exchanges_text);
  }
  if (auto checked = check_csv_table<profile::ExchangeCauses>(command); !checked) {
    return checked;
  }
  return run_analysis<profile::ExchangeCauses>(
      command.analysis,
      [](std::span<const package::LeanProfile> profiles) {
        // This analysis takes no execution settings, unlike the one above.
        return profile::exchange_causes(profiles.front());
      },
      [top = command.top_causes](const profile::ExchangeCauses& result, std::string& out) {
        render_exchange_causes_text(result, top, out);
      });
}

}  // namespace

Command add_exchanges_command(CLI::App& program) {
  auto state = std::make_shared<ExchangesCommand>();
  CLI::App* command = program.add_subcommand(
      "exchanges", "Arrival skew and exchange time of every exchange, and the activity totals");
  command->footer(R"(Positions are cycles from the profile's common origin, without any crop.
--format csv writes the exchanges; --csv-table summary writes the activity totals instead.
The JSON form holds both.

--causes says why the last tile of each exchange arrived last: each step of its superstep
(its samples since its previous exchange) against the median of the same step on the other
tiles; the arrival spread is shared out to the steps with positive excess, in whole cycles,
the rest shown as (remainder); then the steps ranked by the arrival wait they explain. Its
CSV tables are boundaries (the default), causes, ranking, steps and header: causes and
ranking refer to a step by its step_id, and the steps table names each step once.

Examples:
  vorn-profile exchanges run.json
  vorn-profile exchanges run.json --format json
  vorn-profile exchanges run.json --format csv --csv-table summary
  vorn-profile exchanges run.json --causes --top 5
  vorn-profile exchanges run.json --causes --format csv --csv-table causes)");
  // The pointer is kept so that --top can name this flag as its requirement below.
  CLI::Option* causes_flag =
      command->add_flag("--causes", state->causes,
                        "Why the last tile of each exchange arrived last, and which steps make "
                        "the device wait");
  // needs() makes --top without --causes an error of the command line instead of an option without
  // effect.
  command
      ->add_option("--top", state->top_causes,
                   "Causes listed per exchange in the --causes table (all in JSON and CSV)")
      ->check(unsigned_number())
      ->capture_default_str()
      ->needs(causes_flag);
  // The names are passed explicitly because the result type is not settled until --causes has been
  // parsed.
  add_analysis_options(*command, state->analysis, Inputs::One, all_csv_tables());
  return {command, [state] { return run_exchanges(*state); }};
}

}  // namespace vorn::cli
