/*
 * Registers generate and streams a synthetic profile to a file or standard output. run_generate
 * first asks whether the size is to be refused, then sets up a run that makes its samples tile by
 * tile. The JSON layer pulls each tile through a callback and pushes finished pieces to the writer
 * that write_produced supplies. No profile is read, so the command has its own options in place of
 * the shared analysis ones.
 */
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "command.hpp"
#include "options.hpp"
#include "output.hpp"
#include "vorn/json/profile_output.hpp"
#include "vorn/synthetic/generate.hpp"

namespace vorn::cli {
namespace {

struct GenerateCommand {
  synthetic::GeneratorOptions generator;
  std::filesystem::path output_path;
  bool inline_steps = false;
  // Output is streamed, so the limit guards the disk against a mistyped count, not memory.
  std::uint64_t max_bytes = 1'000'000'000'000;
};

Outcome run_generate(const GenerateCommand& command) {
  // Refused before any work, from an estimate: a mistyped count would otherwise fill the
  // disk.
  if (auto refusal = generate_refusal(command.generator, command.output_path, command.inline_steps,
                                      command.max_bytes)) {
    // A usage failure, because a smaller count or a larger --max-bytes on the command line is what
    // changes the answer.
    return std::unexpected(Failure{std::move(*refusal), exit_usage});
  }
  // Written as it is made, tile after tile, so that memory stays small for any size.
  synthetic::TileByTileProfile run(command.generator);
  // The source reaches back into run through next_tile, so run must outlive the write below. Both
  // are locals of this function, and the write ends before it returns.
  const json::TileByTileSource source{
      .clock_hz = run.clock_hz(),
      .steps = run.steps(),
      .tiles = run.tiles(),
      .next_tile = [&run](std::vector<package::LeanSample>& samples) {
        // The samples go into the vector the caller passes in, so the whole profile need not exist
        // at one time.
        return run.next_tile(samples);
      }};
  // The file name decides the form: large.vpack becomes a packed profile, large.json.zst a JSON
  // document compressed with zstd.
  const json::ProfileForm form = json::profile_form_for(command.output_path);
  const json::StepForm steps =
      command.inline_steps ? json::StepForm::Inline : json::StepForm::Table;
  return write_produced(command.output_path, [&](const io::PieceWriter& write) -> Outcome {
    // Two kinds of failure can come back. WriterStopped means that write turned a piece down, so
    // the lambda returns success and leaves the error to write_produced. Any other kind arose
    // while the document was being made and is reported from here.
    auto written = json::write_profile_pieces(write, form, source, steps);
    // A refused piece is the destination's to report.
    if (!written && written.error().kind != io::ErrorKind::WriterStopped) {
      return std::unexpected(failure_of(written.error()));
    }
    return {};
  });
}

}  // namespace

Command add_generate_command(CLI::App& program) {
  // Shared with the option callbacks and the returned closure, which use it after this function
  // has returned.
  auto state = std::make_shared<GenerateCommand>();
  CLI::App* command = program.add_subcommand(
      "generate", "Write a synthetic profile of a bulk-synchronous run, for trying things out");
  command->footer(R"(Each superstep gives every tile a sync, an exchange and a compute kernel; the
same seed always gives the same document. --run-seed runs the same program again with other
timing; with --slow-kernel one kernel takes longer, as after a change that made it slower.
The profile is written tile by tile as it is made, so memory stays small for any size. A
file named *.vpack gets the packed profile (see pack), *.gz and *.zst the JSON document
compressed with gzip or zstd.

Examples:
  vorn-profile generate --tiles 32 --supersteps 40 -o run.json
  vorn-profile generate --tiles 1472 --supersteps 900 --seed 7 -o large.json
  vorn-profile generate --tiles 32 --supersteps 40 --run-seed 2 --slow-kernel gelu=10 -o new.json
  vorn-profile generate --tiles 1472 --supersteps 22000 -o large.vpack
  vorn-profile generate --tiles 1472 --supersteps 2200 -o large.json.zst)");
  // Both checks must pass. The range starts at 1, so a profile without tiles is refused during
  // parsing.
  command->add_option("--tiles", state->generator.tiles, "Number of tiles")
      ->required()
      ->check(unsigned_number() & CLI::Range(1U, synthetic::largest_tiles_or_supersteps));
  command->add_option("--supersteps", state->generator.supersteps, "Number of supersteps")
      ->required()
      ->check(unsigned_number() & CLI::Range(1U, synthetic::largest_tiles_or_supersteps));
  command->add_option("--seed", state->generator.seed, "Seed of the generator")
      ->check(unsigned_number())
      ->capture_default_str();
  // The callback runs only when the option is given; otherwise run_seed keeps the value the
  // generator options start with.
  command
      ->add_option_function<std::uint64_t>(
          "--run-seed", [state](const std::uint64_t& seed) { state->generator.run_seed = seed; },
          "Seed of the run's timing alone: the same program, another run")
      ->check(unsigned_number());
  command
      ->add_option_function<std::string>(
          "--slow-kernel",
          [state](const std::string& text) {
            // CLI11 runs the check attached below before this callback, so the text parsed here
            // has already passed kernel_slowdown(). With gelu=10 every sample of gelu becomes 10 %
            // longer.
            state->generator.slowdown = parse_kernel_slowdown(text);
          },
          "Make every sample of kernel NAME this many percent longer (NAME=PERCENT)")
      ->check(kernel_slowdown());
  command->add_option("--clock-hz", state->generator.clock_hz, "Device clock frequency")
      ->check(unsigned_number())
      ->capture_default_str();
  command->add_flag("--inline-steps", state->inline_steps,
                    "Write every step inside its sample instead of sharing a steps table");
  // The default of 1'000'000'000'000 bytes is 1 TB. It is compared with an estimate before the
  // run, not counted while writing.
  command
      ->add_option("--max-bytes", state->max_bytes,
                   "Refuse to write a profile that could be larger than this many bytes (of "
                   "JSON before compression, or of the packed file)")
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
