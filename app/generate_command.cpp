#include <filesystem>
#include <memory>
#include <string>

#include "commands.hpp"
#include "common.hpp"
#include "vorn/json/write.hpp"
#include "vorn/synthetic/generate.hpp"

namespace vorn::cli {
namespace {

struct GenerateOptions {
  synthetic::GeneratorOptions generator;
  std::filesystem::path output_path;
  bool inline_steps = false;
};

void run_generate(const GenerateOptions& options) {
  const package::LeanProfile profile = synthetic::generate_profile(options.generator);
  std::string out;
  json::write_profile(out, profile,
                      options.inline_steps ? json::StepForm::Inline : json::StepForm::Table);
  out += '\n';
  if (options.output_path.empty()) {
    write_standard_output(out);
  } else {
    write_file_atomically(options.output_path, out);
  }
}

}  // namespace

void add_generate_command(CLI::App& program) {
  auto options = std::make_shared<GenerateOptions>();
  CLI::App* command = program.add_subcommand(
      "generate", "Write a synthetic profile of a bulk-synchronous run, for trying things out");
  command->footer(R"(Each superstep gives every tile a sync, an exchange and a compute kernel; the
same seed always gives the same document.

Examples:
  vorn-profile generate --tiles 32 --supersteps 40 -o run.json
  vorn-profile generate --tiles 1472 --supersteps 900 --seed 7 -o large.json)");
  command->add_option("--tiles", options->generator.tiles, "Number of tiles")
      ->required()
      ->check(unsigned_number() & CLI::Range(1U, 1U << 20U));
  command->add_option("--supersteps", options->generator.supersteps, "Number of supersteps")
      ->required()
      ->check(unsigned_number() & CLI::Range(1U, 1U << 20U));
  command->add_option("--seed", options->generator.seed, "Seed of the generator")
      ->check(unsigned_number())
      ->capture_default_str();
  command->add_option("--clock-hz", options->generator.clock_hz, "Device clock frequency")
      ->check(unsigned_number())
      ->capture_default_str();
  command->add_flag("--inline-steps", options->inline_steps,
                    "Write every step inside its sample instead of sharing a steps table");
  command->add_option("-o,--output", options->output_path,
                      "Write the profile to this file instead of standard output");
  command->callback([options] { run_generate(*options); });
}

}  // namespace vorn::cli
