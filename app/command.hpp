// The commands of vorn-profile and what every one of them returns.
//
// A command adds itself to the program's command line and hands back what runs when it is
// chosen. Parsing the command line is main's; a run returns an `Outcome` instead of
// throwing, and main turns a failure into its one line on standard error and its status.
#pragma once

#include <CLI/CLI.hpp>
#include <expected>
#include <functional>
#include <string>

namespace vorn::cli {

// Exit statuses of the program.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;  // a document could not be read, or an analysis failed
inline constexpr int exit_usage = 2;    // the command line was wrong
inline constexpr int exit_slower = 3;   // diff --fail-on slower found a slower group

// Why a command stopped: the line for standard error (main puts "vorn-profile: " before
// it) and the exit status.
struct Failure {
  std::string message;
  int status = exit_failure;
};

// What a run of a command comes to: nothing on success.
using Outcome = std::expected<void, Failure>;

// A command: its place on the command line and what runs when it is chosen.
struct Command {
  CLI::App* app = nullptr;
  std::function<Outcome()> run;
};

[[nodiscard]] Command add_query_command(CLI::App& program);
[[nodiscard]] Command add_diff_command(CLI::App& program);
[[nodiscard]] Command add_exchanges_command(CLI::App& program);
[[nodiscard]] Command add_calibrate_command(CLI::App& program);
[[nodiscard]] Command add_generate_command(CLI::App& program);
[[nodiscard]] Command add_trace_command(CLI::App& program);
[[nodiscard]] Command add_report_command(CLI::App& program);
[[nodiscard]] Command add_whatif_command(CLI::App& program);
[[nodiscard]] Command add_advise_command(CLI::App& program);
[[nodiscard]] Command add_pack_command(CLI::App& program);

}  // namespace vorn::cli
