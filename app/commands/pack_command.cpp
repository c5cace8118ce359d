/*
 * Registers pack and rewrites one loaded profile in packed form. run_pack refuses a terminal,
 * loads the profile, streams it through write_output and then prints statistics when asked. It
 * uses the shared document options but not run_analysis, since its output is always the same form.
 */
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "command.hpp"
#include "output.hpp"
#include "runner.hpp"
#include "vorn/json/profile_output.hpp"

namespace vorn::cli {
namespace {

Outcome run_pack(const AnalysisOptions& options) {
  // Tested before loading, so the refusal does not wait for a large document. A pipe or a
  // redirected file is no terminal and passes.
  if (options.output_path.empty() && isatty(STDOUT_FILENO) == 1) {
    return std::unexpected(Failure{
        "a packed profile is binary; give a file with -o, or send standard output elsewhere",
        exit_usage});
  }
  RunStatistics statistics;
  auto profiles = load_profiles(options, statistics);
  if (!profiles) {
    return std::unexpected(std::move(profiles.error()));
  }
  // Refers into profiles, which must stay alive until the write is done.
  const package::LeanProfile& profile = profiles->front();
  const auto started = std::chrono::steady_clock::now();
  // Packed whatever the file's name: the command's output is its form (run.gz gets the
  // packed profile, not a compressed one).
  auto written = write_output(
      options.output_path, io::DocumentSource([&](const io::PieceWriter& write) {
        return json::write_profile_pieces(write, json::ProfileForm::Packed, profile).has_value();
      }));
  // Packing and writing happen in one stream, so this time includes the output.
  statistics.analysis_time = std::chrono::steady_clock::now() - started;
  if (!written) {
    return written;
  }
  // The profile is already written here; statistics that cannot be printed still end the run with
  // exit_failure.
  if (options.statistics && !print_statistics(statistics)) {
    return std::unexpected(Failure{"cannot write the statistics to standard error"});
  }
  return {};
}

}  // namespace

Command add_pack_command(CLI::App& program) {
  auto options = std::make_shared<AnalysisOptions>();
  CLI::App* command = program.add_subcommand(
      "pack", "Write the profile as a packed profile, which every command loads at once");
  command->footer(R"(A packed profile (.vpack) holds the profile as the program holds it in memory,
with checksums: loading it is a check, not a parse. Every command reads it in place of the
JSON document; it is recognised by its first bytes, whatever its name. It is binary, so it
is not written to a terminal. docs/formats.md describes its layout.

Examples:
  vorn-profile pack run.json -o run.vpack
  vorn-profile query run.vpack --group-by kernel)");
  add_document_options(*command, *options, "packed profile");
  return {command, [options] { return run_pack(*options); }};
}

}  // namespace vorn::cli
