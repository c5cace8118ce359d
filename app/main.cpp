// vorn-profile: the command-line program over the profile analyses.
#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "commands.hpp"
#include "common.hpp"

namespace {

constexpr const char* program_version = "vorn-profile 0.1.0";

int fail(std::string_view message, int status) {
  fmt::print(stderr, "vorn-profile: {}\n", message);
  return status;
}

bool is_command(const CLI::App& program, std::string_view word) {
  const auto commands = program.get_subcommands([](const CLI::App*) { return true; });
  return std::any_of(commands.begin(), commands.end(),
                     [word](const CLI::App* command) { return command->get_name() == word; });
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App program("Analyses execution profiles of a many-tile accelerator.", "vorn-profile");
  program.set_version_flag("--version", program_version);
  program.require_subcommand(1);
  program.footer(R"(Run 'vorn-profile COMMAND --help' for the options of a command.

Examples:
  vorn-profile generate --tiles 32 --supersteps 40 -o run.json
  vorn-profile query run.json --kind compute --limit 10
  vorn-profile exchanges run.json
  vorn-profile calibrate run.json --target vorn21 --build-id dev
  vorn-profile trace run.json -o run.trace.json
  vorn-profile report run.json -o run.html)");
  vorn::cli::add_query_command(program);
  vorn::cli::add_exchanges_command(program);
  vorn::cli::add_calibrate_command(program);
  vorn::cli::add_generate_command(program);
  vorn::cli::add_trace_command(program);
  vorn::cli::add_report_command(program);

  // CLI11 would only say that a command is required; name the word it did not know.
  if (argc > 1 && argv[1][0] != '-' && !is_command(program, argv[1])) {
    return fail(fmt::format("unknown command '{}' (commands: query, exchanges, calibrate, "
                            "generate, trace, report; see --help)",
                            argv[1]),
                vorn::cli::exit_usage);
  }

  try {
    program.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // The help of the command that was asked about, not of the whole program.
    const CLI::App* asked = &program;
    for (const CLI::App* command : program.get_subcommands()) {
      asked = command;
    }
    std::fputs(asked->help().c_str(), stdout);
    return vorn::cli::exit_success;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(program.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return vorn::cli::exit_success;
  } catch (const CLI::CallForVersion& version) {
    std::puts(version.what());
    return vorn::cli::exit_success;
  } catch (const CLI::ParseError& error) {
    return fail(std::string(error.what()) + " (see --help)", vorn::cli::exit_usage);
  } catch (const vorn::cli::CommandFailure& failure) {
    return fail(failure.message, failure.status);
  } catch (const std::bad_alloc&) {
    return fail("out of memory", vorn::cli::exit_failure);
  } catch (const std::exception& error) {
    return fail(error.what(), vorn::cli::exit_failure);
  }
  return vorn::cli::exit_success;
}
