/*
 * Registers calibrate and runs it over several profiles to make one database. The run closure
 * passes the bound state to run_calibrate, which gives run_analysis a function that calibrates and
 * a text renderer. A library error is turned into a Failure on the way out, with more detail when
 * the clocks differ.
 */
#include <fmt/core.h>

#include <memory>
#include <string>

#include "command.hpp"
#include "renderers/renderers.hpp"
#include "runner.hpp"

namespace vorn::cli {
namespace {

struct CalibrateCommand {
  AnalysisOptions analysis;
  std::string target;
  std::string build_id;
};

// The fixed text of the failure, and for differing clocks every file with its clock.
Failure calibration_failure(profile::Error error, const CalibrateCommand& command,
                            std::span<const package::LeanProfile> profiles) {
  Failure failure = failure_of(error);
  if (error == profile::Error::ClockMismatch) {
    // Paths and profiles are paired by index, so both must be in the same order. Two files add ":
    // a.json at 1000 Hz, b.json at 2000 Hz" to the fixed sentence.
    for (std::size_t index = 0; index < profiles.size(); ++index) {
      failure.message +=
          fmt::format("{} {} at {} Hz", index == 0 ? ":" : ",",
                      command.analysis.profile_paths[index].string(), profiles[index].clock_hz);
    }
  }
  return failure;
}

Outcome run_calibrate(const CalibrateCommand& command) {
  // Only a warning: the run goes on with the list as given.
  warn_about_repeated_files(command.analysis.profile_paths);
  return run_analysis<profile::CalibrationDatabase>(
      command.analysis,
      [&](std::span<const package::LeanProfile> profiles)
          -> std::expected<profile::CalibrationDatabase, Failure> {
        auto database = profile::calibrate_profiles(profiles, command.target, command.build_id);
        if (!database) {
          return std::unexpected(calibration_failure(database.error(), command, profiles));
        }
        // The result is unwrapped and moved out because the function returns an expected whose
        // error is a Failure, not the library's own error.
        return std::move(*database);
      },
      render_calibration_text);
}

}  // namespace

Command add_calibrate_command(CLI::App& program) {
  auto state = std::make_shared<CalibrateCommand>();
  CLI::App* command = program.add_subcommand(
      "calibrate", "Per-call cycle statistics of every compute kernel, for a cost model");
  command->footer(R"(All profiles must share one clock frequency. With -o the database is written
to a temporary file first and renamed into place, so a failed run leaves no partial file.

Examples:
  vorn-profile calibrate run1.json run2.json --target vorn21 --build-id 2026-12-15 -o kernels.json
  vorn-profile calibrate run.json --target vorn21 --build-id dev --format table)");
  command->add_option("--target", state->target, "The device the profiles were taken on")
      ->required();
  command->add_option("--build-id", state->build_id, "Label of the build that was profiled")
      ->required();
  // Set before add_analysis_options receives the options, so that JSON is already in place as the
  // starting format.
  state->analysis.format = OutputFormat::Json;
  add_analysis_options<profile::CalibrationDatabase>(*command, state->analysis, Inputs::Several);
  return {command, [state] { return run_calibrate(*state); }};
}

}  // namespace vorn::cli
