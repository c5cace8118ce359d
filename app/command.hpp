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
#include <string_view>
#include <utility>

#include "vorn/io/error.hpp"
#include "vorn/profile/error.hpp"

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

// The libraries' errors as the program reports them: the one place that gives each its exit
// status, from the library's own word on whether the caller asked for something it cannot
// have (exit_usage) or the data cannot be had (exit_failure). `context` (an option and its
// value) leads the fixed sentence of an analysis when given; `message` says a JSON layer's
// error in the program's words (a trace refusal names the options that would fit).
[[nodiscard]] inline Failure failure_of(profile::Error error, std::string_view context = {}) {
  std::string message(context);
  message += context.empty() ? "" : ": ";
  message += profile::error_message(error);
  return Failure{std::move(message), profile::is_usage_error(error) ? exit_usage : exit_failure};
}
[[nodiscard]] inline Failure failure_of(const io::Error& error, std::string message) {
  return Failure{std::move(message), io::is_usage_error(error.kind) ? exit_usage : exit_failure};
}
[[nodiscard]] inline Failure failure_of(const io::Error& error) {
  return failure_of(error, error.message);
}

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
