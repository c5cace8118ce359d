/*
 * Registers the calibrate subcommand and carries it out from loading to output. Parsing fills one
 * shared options object, and the subcommand's callback hands it to run_calibrate. That loads every
 * profile, turns them into a single calibration database, renders the database into one string and
 * only then writes it. A failed calibration leaves as an exception before anything is rendered.
 */
#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands.hpp"
#include "common.hpp"
#include "table.hpp"
#include "vorn/json/write.hpp"
#include "vorn/profile/calibration.hpp"

namespace vorn::cli {
namespace {

// Filled field by field while the command line is parsed. An empty output_path stands for standard
// output.
struct CalibrateOptions {
  std::vector<std::filesystem::path> profile_paths;
  std::string target;
  std::string build_id;
  std::filesystem::path output_path;
  OutputFormat format = OutputFormat::Json;
  bool statistics = false;
};

// Appends to out and leaves what it already holds. Rows follow the order of the database's
// measurements.
void render_table(const profile::CalibrationDatabase& database, std::string& out) {
  out += fmt::format("target {}, build {}, clock {} Hz, {} measurements\n\n", database.target,
                     database.build_id, database.clock_hz, database.measurements.size());
  Table table({{"kernel", Align::Left},
               {"dimensions", Align::Left},
               {"samples"},
               {"minimum"},
               {"median"},
               {"p95"},
               {"maximum"}});
  for (const auto& measurement : database.measurements) {
    std::string dimensions;
    for (const auto& [name, value] : measurement.key.dimensions) {
      // The space goes before every pair but the first, so n=64 and type=half give "n=64
      // type=half", and a measurement without dimensions gets an empty cell.
      if (!dimensions.empty()) {
        dimensions += ' ';
      }
      dimensions += name + '=' + value;
    }
    table.add_row({measurement.key.kernel, dimensions, fmt::format("{}", measurement.samples),
                   fmt::format("{}", measurement.minimum_cycles),
                   fmt::format("{}", measurement.median_cycles),
                   fmt::format("{}", measurement.p95_cycles),
                   fmt::format("{}", measurement.maximum_cycles)});
  }
  table.render_text(out);
}

void run_calibrate(const CalibrateOptions& options) {
  RunStatistics statistics;
  std::vector<package::LeanProfile> reports;
  reports.reserve(options.profile_paths.size());
  for (const auto& path : options.profile_paths) {
    reports.push_back(load_profile_or_fail(path, statistics));
  }

  // The interval covers calibrate_profiles alone; loading, rendering and writing stay outside it.
  // A steady clock does not jump when the system time is set.
  const auto started = std::chrono::steady_clock::now();
  const auto database = profile::calibrate_profiles(reports, options.target, options.build_id);
  statistics.analysis_time = std::chrono::steady_clock::now() - started;
  // Must come before database is dereferenced below.
  if (!database) {
    throw CommandFailure{std::string(profile::error_message(database.error()))};
  }

  std::string out;
  if (options.format == OutputFormat::Json) {
    json::write_calibration(out, *database);
    // Ends the JSON document with a line break, so that a shell prompt or the next document starts
    // on its own line.
    out += '\n';
  } else {
    render_table(*database, out);
  }
  if (options.output_path.empty()) {
    write_standard_output(out);
  } else {
    write_file_atomically(options.output_path, out);
  }
  if (options.statistics) {
    print_statistics(statistics);
  }
}

}  // namespace

void add_calibrate_command(CLI::App& program) {
  // CLI11 keeps references to these fields and writes them during parsing, after this function has
  // returned. The callback's copy of the pointer keeps them alive as long as the subcommand.
  auto options = std::make_shared<CalibrateOptions>();
  CLI::App* command = program.add_subcommand(
      "calibrate", "Per-call cycle statistics of every compute kernel, for a cost model");
  command->footer(R"(All profiles must share one clock frequency. With -o the database is written
to a temporary file first and renamed into place, so a failed run leaves no partial file.

Examples:
  vorn-profile calibrate run1.json run2.json --target vorn21 --build-id 2026-12-15 -o kernels.json
  vorn-profile calibrate run.json --target vorn21 --build-id dev --format table)");
  command->add_option("profiles", options->profile_paths, "Profile documents (JSON)")->required();
  command->add_option("--target", options->target, "The device the profiles were taken on")
      ->required();
  command->add_option("--build-id", options->build_id, "Label of the build that was profiled")
      ->required();
  command->add_option("-o,--output", options->output_path,
                      "Write the database to this file instead of standard output");
  add_format_option(*command, options->format, false);
  command->add_flag("--stats", options->statistics,
                    "Print load and analysis times, throughput and peak memory on standard error");
  command->callback([options] { run_calibrate(*options); });
}

}  // namespace vorn::cli
