#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "commands.hpp"
#include "common.hpp"
#include "exchange_causes_output.hpp"
#include "table.hpp"
#include "vorn/json/write.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/exchange_causes.hpp"

namespace vorn::cli {
namespace {

struct ExchangesOptions {
  std::filesystem::path profile_path;
  OutputFormat format = OutputFormat::Table;
  bool statistics = false;
  bool causes = false;
  std::uint64_t top_causes = 3;
};

std::string optional_cycles(const std::optional<std::uint64_t>& cycles) {
  return cycles ? fmt::format("{}", *cycles) : std::string("-");
}

Table boundary_table(const std::vector<profile::ExchangeBoundary>& boundaries) {
  Table table({{"epoch"},
               {"phase"},
               {"first entry"},
               {"last entry"},
               {"last exit"},
               {"last tile"},
               {"arrival spread"},
               {"after last arrival"},
               {"scheduled"}});
  for (const auto& boundary : boundaries) {
    table.add_row({fmt::format("{}", boundary.epoch), fmt::format("{}", boundary.phase),
                   fmt::format("{}", boundary.first_entry), fmt::format("{}", boundary.last_entry),
                   fmt::format("{}", boundary.last_exit),
                   fmt::format("{}", boundary.last_arriving_tile),
                   fmt::format("{}", boundary.arrival_spread_cycles),
                   fmt::format("{}", boundary.after_last_arrival_cycles),
                   optional_cycles(boundary.scheduled_event_cycles)});
  }
  return table;
}

Table summary_table(const profile::ExchangeActivitySummary& summary) {
  Table table({{"total", Align::Left}, {"value"}});
  const auto row = [&table](std::string name, std::uint64_t value) {
    table.add_row({std::move(name), fmt::format("{}", value)});
  };
  row("exchange samples", summary.exchange_samples);
  row("described samples", summary.described_samples);
  row("send intervals", summary.send_intervals);
  row("receive intervals", summary.receive_intervals);
  row("partner busy intervals", summary.partner_busy_intervals);
  row("send cycles", summary.estimated_send_work_cycles);
  row("receive cycles", summary.estimated_receive_work_cycles);
  row("simultaneous cycles", summary.estimated_simultaneous_work_cycles);
  row("partner busy cycles", summary.estimated_partner_busy_work_cycles);
  row("idle cycles", summary.estimated_idle_work_cycles);
  row("measured phase cycles", summary.measured_phase_cycles);
  row("scheduled event cycles", summary.scheduled_event_cycles);
  row("arrival wait cycles", summary.arrival_wait_cycles);
  row("phase boundary cycles", summary.phase_boundary_cycles);
  return table;
}

void run_exchanges(const ExchangesOptions& options) {
  RunStatistics statistics;
  const package::LeanProfile profile = load_profile_or_fail(options.profile_path, statistics);

  const auto started = std::chrono::steady_clock::now();
  const auto [boundaries, summary] = profile::analyze_exchanges(profile);
  if (options.causes) {
    const profile::ExchangeCauses causes = profile::exchange_causes(profile, boundaries);
    statistics.analysis_time = std::chrono::steady_clock::now() - started;
    std::string out;
    render_exchange_causes(causes, options.format, options.top_causes, out);
    write_standard_output(out);
    if (options.statistics) {
      print_statistics(statistics);
    }
    return;
  }
  statistics.analysis_time = std::chrono::steady_clock::now() - started;

  std::string out;
  switch (options.format) {
    case OutputFormat::Json:
      json::write_exchanges(out, boundaries, summary);
      out += '\n';
      break;
    case OutputFormat::Csv:
      boundary_table(boundaries).render_csv(out);
      break;
    case OutputFormat::Table:
      if (boundaries.empty()) {
        out += "no exchange steps\n";
      } else {
        boundary_table(boundaries).render_text(out);
      }
      out += '\n';
      summary_table(summary).render_text(out);
      break;
  }
  write_standard_output(out);
  if (options.statistics) {
    print_statistics(statistics);
  }
}

}  // namespace

void add_exchanges_command(CLI::App& program) {
  auto options = std::make_shared<ExchangesOptions>();
  CLI::App* command = program.add_subcommand(
      "exchanges", "Arrival skew and exchange time of every exchange, and the activity totals");
  command->footer(R"(Positions are cycles from the profile's common origin, without any crop.
The CSV form lists the exchanges only; the JSON form holds both the list and the totals.

--causes says why the last tile arrived last: each step of its superstep (its samples
since its previous exchange) against the median of the same step on the other tiles; the
arrival spread is shared out to the steps with positive excess, in whole cycles, the rest
shown as (remainder); then the steps ranked by the arrival wait they explain. The CSV form
has one row per cause and per remainder.

Examples:
  vorn-profile exchanges run.json
  vorn-profile exchanges run.json --format json
  vorn-profile exchanges run.json --causes --top 5)");
  command->add_option("profile", options->profile_path, "Profile document (JSON)")->required();
  CLI::Option* causes_flag =
      command->add_flag("--causes", options->causes,
                        "Why the last tile of each exchange arrived last, and which steps make the "
                        "device wait");
  command
      ->add_option("--top", options->top_causes,
                   "Causes listed per exchange in the --causes table (all in JSON and CSV)")
      ->check(unsigned_number())
      ->capture_default_str()
      ->needs(causes_flag);
  add_format_option(*command, options->format, true);
  command->add_flag("--stats", options->statistics,
                    "Print load and analysis times, throughput and peak memory on standard error");
  command->callback([options] { run_exchanges(*options); });
}

}  // namespace vorn::cli
