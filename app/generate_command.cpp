#include <fmt/core.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command.hpp"
#include "options.hpp"
#include "output.hpp"
#include "vorn/json/write.hpp"
#include "vorn/synthetic/generate.hpp"

namespace vorn::cli {
namespace {

struct GenerateCommand {
  synthetic::GeneratorOptions generator;
  std::filesystem::path output_path;
  bool inline_steps = false;
  // The readers' own limit: a larger document could not be read back.
  std::uint64_t max_bytes = synthetic::largest_document_bytes;
};

// NAME=PERCENT, the percent a whole number up to 1000.
std::optional<synthetic::KernelSlowdown> parse_slowdown(const std::string& text) {
  const auto equals = text.rfind('=');
  if (equals == std::string::npos || equals == 0) {
    return std::nullopt;
  }
  const std::string_view digits = std::string_view(text).substr(equals + 1);
  const auto percent = parse_number<std::uint32_t>(digits);
  if (!percent || *percent > 1000) {
    return std::nullopt;
  }
  return synthetic::KernelSlowdown{.kernel = text.substr(0, equals), .percent = *percent};
}

Outcome run_generate(const GenerateCommand& command) {
  // Refused before any work: the document is built in memory, so an oversized one would
  // run the machine out of memory rather than fail.
  if (const auto oversized = synthetic::oversized_document(command.generator, command.inline_steps,
                                                           command.max_bytes)) {
    return std::unexpected(Failure{
        fmt::format("{}; pass --max-bytes {} to write it anyway", *oversized,
                    synthetic::document_bytes_bound(command.generator, command.inline_steps)),
        exit_usage});
  }
  const package::LeanProfile profile = synthetic::generate_profile(command.generator);
  std::string out;
  json::write_profile(out, profile,
                      command.inline_steps ? json::StepForm::Inline : json::StepForm::Table);
  out += '\n';
  return write_output(command.output_path, out);
}

}  // namespace

Command add_generate_command(CLI::App& program) {
  auto state = std::make_shared<GenerateCommand>();
  CLI::App* command = program.add_subcommand(
      "generate", "Write a synthetic profile of a bulk-synchronous run, for trying things out");
  command->footer(R"(Each superstep gives every tile a sync, an exchange and a compute kernel; the
same seed always gives the same document. --run-seed runs the same program again with other
timing; with --slow-kernel one kernel takes longer, as after a change that made it slower.

Examples:
  vorn-profile generate --tiles 32 --supersteps 40 -o run.json
  vorn-profile generate --tiles 1472 --supersteps 900 --seed 7 -o large.json
  vorn-profile generate --tiles 32 --supersteps 40 --run-seed 2 --slow-kernel gelu=10 -o new.json)");
  command->add_option("--tiles", state->generator.tiles, "Number of tiles")
      ->required()
      ->check(unsigned_number() & CLI::Range(1U, 1U << 20U));
  command->add_option("--supersteps", state->generator.supersteps, "Number of supersteps")
      ->required()
      ->check(unsigned_number() & CLI::Range(1U, 1U << 20U));
  command->add_option("--seed", state->generator.seed, "Seed of the generator")
      ->check(unsigned_number())
      ->capture_default_str();
  command
      ->add_option_function<std::uint64_t>(
          "--run-seed", [state](const std::uint64_t& seed) { state->generator.run_seed = seed; },
          "Seed of the run's timing alone: the same program, another run")
      ->check(unsigned_number());
  command
      ->add_option_function<std::string>(
          "--slow-kernel",
          [state](const std::string& text) { state->generator.slowdown = parse_slowdown(text); },
          "Make every sample of kernel NAME this many percent longer (NAME=PERCENT)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            return parse_slowdown(text)
                       ? std::string()
                       : "'" + text + "' is not NAME=PERCENT with a whole percent up to 1000";
          },
          "NAME=PERCENT"));
  command->add_option("--clock-hz", state->generator.clock_hz, "Device clock frequency")
      ->check(unsigned_number())
      ->capture_default_str();
  command->add_flag("--inline-steps", state->inline_steps,
                    "Write every step inside its sample instead of sharing a steps table");
  command
      ->add_option("--max-bytes", state->max_bytes,
                   "Refuse to write a document that could be larger than this (the default is "
                   "the largest the readers take)")
      ->check(unsigned_number())
      ->capture_default_str();
  command
      ->add_option("-o,--output", state->output_path,
                   "Write the profile to this file instead of standard output (- is standard "
                   "output; a regular file is replaced in one step)")
      ->check(output_file_name());
  return {command, [state] { return run_generate(*state); }};
}

}  // namespace vorn::cli
