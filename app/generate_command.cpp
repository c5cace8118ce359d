/*
 * Writes a synthetic profile tile by tile, either packed or as a JSON document that may be
 * compressed. The output name alone selects the form. A run first rejects conflicting options and
 * estimates the size against a limit, then creates the generator and lets the output layer call
 * the matching writer. Both writers pull samples from the generator one tile at a time and reuse
 * one sample buffer, so the whole profile is never held at once.
 */
#include <fmt/core.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command.hpp"
#include "compressed_output.hpp"
#include "options.hpp"
#include "output.hpp"
#include "vorn/json/packed.hpp"
#include "vorn/json/write.hpp"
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

// The text is handed on in pieces of about this size.
constexpr std::size_t piece_bytes = std::size_t{1} << 20U;

// Only the last extension counts, and case matters: run.vpack is packed, while run.vpack.gz and
// run.VPACK are JSON documents. Standard output has no extension and so gets JSON.
bool is_packed_path(const std::filesystem::path& path) {
  return path.extension() == ".vpack";
}

// The profile as a JSON document, tile after tile, compressed as the name says.
Outcome write_document(synthetic::TileByTileProfile& run, json::StepForm form,
                       Compression compression, const json::PieceWriter& output) {
  CompressedWriter compressed(compression, output);
  json::ProfileDocumentWriter writer(run.steps(), form);
  std::string text;
  // Twice the piece size leaves room for the tile that carries the text past the threshold, so it
  // rarely has to grow.
  text.reserve(2 * piece_bytes);
  writer.begin(text, run.clock_hz());
  std::vector<package::LeanSample> samples;
  // next_tile refills samples and returns false after the last tile. The counter must advance in
  // step with it, because it picks the physical tile number that belongs to those samples.
  for (std::size_t tile = 0; run.next_tile(samples); ++tile) {
    writer.append_tile(text, run.tiles()[tile].physical_tile, samples);
    if (text.size() >= piece_bytes) {
      if (!compressed.write(text)) {
        // Stops generating as soon as a piece is refused or the compressor fails; finish tells the
        // two apart.
        return compressed.finish();
      }
      // Clearing keeps the capacity, so the same buffer serves every piece.
      text.clear();
    }
  }
  writer.end(text);
  text += '\n';
  // Sends what is left below the threshold, including the document's end and newline. The result
  // can be ignored because finish follows directly.
  compressed.write(text);
  return compressed.finish();
}

// The packed profile, its samples tile after tile.
Outcome write_packed(synthetic::TileByTileProfile& run, const json::PieceWriter& output) {
  // Steps and tiles are passed at construction, before any samples; the loop then supplies only
  // samples, in tile order.
  json::PackedProfileWriter writer(output, run.clock_hz(), run.steps(), run.tiles());
  std::vector<package::LeanSample> samples;
  while (run.next_tile(samples)) {
    if (!writer.add_samples(samples)) {
      return {};  // a refused piece: the output reports why
    }
  }
  // A refusal of the final bytes is left to the output as well.
  static_cast<void>(writer.finish());
  return {};
}

Outcome run_generate(const GenerateCommand& command) {
  // Refused before any work, from an estimate: a mistyped count would otherwise fill the
  // disk. A compressed document is measured before compression.
  const bool packed = is_packed_path(command.output_path);
  // Rejected rather than ignored, so the user learns that the flag has no meaning for this form.
  if (packed && command.inline_steps) {
    return std::unexpected(
        Failure{"--inline-steps is a form of the JSON document; a packed profile has one form",
                exit_usage});
  }
  if (packed) {
    // The comparison is strict, so the value suggested in the message is accepted: a bound of 1500
    // against a limit of 1000 is refused, and --max-bytes 1500 then passes.
    if (const std::uint64_t bound = synthetic::packed_bytes_bound(command.generator);
        bound > command.max_bytes) {
      return std::unexpected(
          Failure{fmt::format("the packed profile could take up to {} bytes, over the limit of {} "
                              "bytes; pass --max-bytes {} to write it anyway",
                              bound, command.max_bytes, bound),
                  exit_usage});
    }
  } else if (const auto oversized = synthetic::oversized_document(
                 command.generator, command.inline_steps, command.max_bytes)) {
    // The suggested limit is computed from the same generator options and step form as the check
    // above.
    return std::unexpected(Failure{
        fmt::format("{}; pass --max-bytes {} to write it anyway", *oversized,
                    synthetic::document_bytes_bound(command.generator, command.inline_steps)),
        exit_usage});
  }
  // Created only after the limits have passed. It advances with each next_tile call, so it serves
  // one writer.
  synthetic::TileByTileProfile run(command.generator);
  if (packed) {
    return write_produced(command.output_path,
                          [&](const json::PieceWriter& write) { return write_packed(run, write); });
  }
  const auto form = command.inline_steps ? json::StepForm::Inline : json::StepForm::Table;
  // The callback captures locals by reference, which is valid because write_produced is called
  // within this function.
  return write_produced(command.output_path, [&](const json::PieceWriter& write) {
    return write_document(run, form, compression_for(command.output_path), write);
  });
}

}  // namespace

// Options bind directly to the shared state, so the defaults shown in the help are the initial
// values of its fields.
Command add_generate_command(CLI::App& program) {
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
  // Both validators must accept the text: the first admits digits only, which keeps out -1, and
  // the range then excludes 0 and counts above the generator's maximum. Supersteps follow the same
  // rule.
  command->add_option("--tiles", state->generator.tiles, "Number of tiles")
      ->required()
      ->check(unsigned_number() & CLI::Range(1U, synthetic::largest_tiles_or_supersteps));
  command->add_option("--supersteps", state->generator.supersteps, "Number of supersteps")
      ->required()
      ->check(unsigned_number() & CLI::Range(1U, synthetic::largest_tiles_or_supersteps));
  command->add_option("--seed", state->generator.seed, "Seed of the generator")
      ->check(unsigned_number())
      ->capture_default_str();
  // Set through a callback, so run_seed keeps its initial state unless the option is given.
  command
      ->add_option_function<std::uint64_t>(
          "--run-seed", [state](const std::uint64_t& seed) { state->generator.run_seed = seed; },
          "Seed of the run's timing alone: the same program, another run")
      ->check(unsigned_number());
  command
      ->add_option_function<std::string>(
          "--slow-kernel",
          [state](const std::string& text) {
            // CLI11 runs the check before this callback, so the text has already passed
            // kernel_slowdown() when it is parsed here.
            state->generator.slowdown = parse_kernel_slowdown(text);
          },
          "Make every sample of kernel NAME this many percent longer (NAME=PERCENT)")
      ->check(kernel_slowdown());
  command->add_option("--clock-hz", state->generator.clock_hz, "Device clock frequency")
      ->check(unsigned_number())
      ->capture_default_str();
  command->add_flag("--inline-steps", state->inline_steps,
                    "Write every step inside its sample instead of sharing a steps table");
  command
      ->add_option("--max-bytes", state->max_bytes,
                   "Refuse to write a profile that could be larger than this many bytes (of "
                   "JSON before compression, or of the packed file)")
      ->check(unsigned_number())
      ->capture_default_str();
  // The name also decides the format and compression, so there is no separate option for either.
  command
      ->add_option("-o,--output", state->output_path,
                   "Write the profile to this file instead of standard output (- is standard "
                   "output; a regular file is replaced in one step)")
      ->check(output_file_name());
  // Capturing the pointer by value keeps the state alive for as long as the command can run.
  return {command, [state] { return run_generate(*state); }};
}

}  // namespace vorn::cli
