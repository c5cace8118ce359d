// vorn-profile: the command-line program over the profile analyses.
#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "command.hpp"
#include "common/control_characters.hpp"
#include "output.hpp"
#include "renderers/table.hpp"

namespace {

using vorn::cli::exit_success;
using vorn::cli::exit_usage;

constexpr const char* program_name = "vorn-profile";
// The project's version, given once by project() in CMakeLists.txt; the Python package
// says the same.
constexpr const char* program_version = "vorn-profile " VORN_VERSION;

int fail(std::string_view message, int status) {
  // Standard error may be closed or full: the status is all that is left to say it. The
  // message may quote names from profiles, file names and command-line words: escaped, none
  // can move the cursor, ring or reorder a terminal or add a line to a log.
  vorn::cli::print_error_text(
      fmt::format("{}: {}\n", program_name, vorn::common::escape_control_characters(message)));
  return status;
}

const CLI::App* find_command(const CLI::App& program, std::string_view word) {
  for (const CLI::App* command : program.get_subcommands({})) {
    if (command->get_name() == word) {
      return command;
    }
  }
  return nullptr;
}

std::string unknown_command(const CLI::App& program, std::string_view word) {
  std::string names;
  for (const CLI::App* command : program.get_subcommands({})) {
    names += (names.empty() ? "" : ", ") + command->get_name();
  }
  return fmt::format("unknown command '{}' (commands: {}; see --help)", word, names);
}

// CLI11 would only say that a command is required; name the word it did not know.
std::optional<std::string> check_first_word(const CLI::App& program, std::string_view word) {
  if (word.starts_with('-')) {
    for (const char* known : {"-h", "--help", "--help-all", "--version"}) {
      if (word == known) {
        return std::nullopt;
      }
    }
    return fmt::format("unknown option '{}' (see --help)", word);
  }
  if (find_command(program, word) == nullptr) {
    return unknown_command(program, word);
  }
  return std::nullopt;
}

// The help of the program, or of the command named, as `git help` gives it.
int show_help(const CLI::App& program, const std::string& topic) {
  const CLI::App* asked = topic.empty() ? &program : find_command(program, topic);
  if (asked == nullptr) {
    return fail(unknown_command(program, topic), exit_usage);
  }
  const std::string name = topic.empty() ? program_name : fmt::format("{} {}", program_name, topic);
  std::fputs(asked->get_formatter()->make_help(asked, name, CLI::AppFormatMode::Normal).c_str(),
             stdout);
  return exit_success;
}

// Runs the chosen command; the libraries throw nothing, but memory can still run out.
int run(const vorn::cli::Command& command) {
  try {
    if (const auto outcome = command.run(); !outcome) {
      return fail(outcome.error().message, outcome.error().status);
    }
    return exit_success;
  } catch (const std::bad_alloc&) {
    return fail("out of memory", vorn::cli::exit_failure);
  } catch (const std::exception& error) {
    return fail(error.what(), vorn::cli::exit_failure);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App program("Analyses execution profiles of a many-tile accelerator.", program_name);
  program.set_version_flag("--version", program_version);
  program.require_subcommand(1);
  program.footer(
      R"(Run 'vorn-profile help COMMAND' or 'vorn-profile COMMAND --help' for the options of a
command.

Examples:
  vorn-profile generate --tiles 32 --supersteps 40 -o run.json
  vorn-profile query run.json --kind compute --limit 10
  vorn-profile diff base.json new.json --fail-on slower
  vorn-profile exchanges run.json --causes
  vorn-profile calibrate run.json --target vorn21 --build-id dev
  vorn-profile trace run.json -o run.trace.json
  vorn-profile report run.json -o run.html
  vorn-profile advise run.json
  vorn-profile whatif run.json --scale gemm-f16=0.8
  vorn-profile pack run.json -o run.vpack)");
  const std::vector<vorn::cli::Command> commands{
      vorn::cli::add_query_command(program),     vorn::cli::add_diff_command(program),
      vorn::cli::add_exchanges_command(program), vorn::cli::add_calibrate_command(program),
      vorn::cli::add_generate_command(program),  vorn::cli::add_trace_command(program),
      vorn::cli::add_report_command(program),    vorn::cli::add_whatif_command(program),
      vorn::cli::add_advise_command(program),    vorn::cli::add_pack_command(program)};
  for (const auto& command : commands) {
    command.app->set_version_flag("--version", program_version);
  }
  CLI::App* help = program.add_subcommand("help", "Show the help of the program or of a command");
  std::string help_topic;
  help->add_option("command", help_topic, "The command to show the help of");

  if (argc > 1) {
    if (const auto problem = check_first_word(program, argv[1])) {
      return fail(*problem, exit_usage);
    }
  }
  try {
    program.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // The help of the command that was asked about, under its full name.
    std::fputs(program.help().c_str(), stdout);
    return exit_success;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(program.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return exit_success;
  } catch (const CLI::CallForVersion& version) {
    std::puts(version.what());
    return exit_success;
  } catch (const CLI::ParseError& error) {
    return fail(std::string(error.what()) + " (see --help)", exit_usage);
  }
  if (help->parsed()) {
    return show_help(program, help_topic);
  }
  for (const auto& command : commands) {
    if (command.app->parsed()) {
      return run(command);
    }
  }
  return exit_success;
}
