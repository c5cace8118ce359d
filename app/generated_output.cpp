#include "generated_output.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include "compressed_output.hpp"
#include "options.hpp"
#include "output.hpp"
#include "vorn/json/write.hpp"
#include "vorn/packed/packed_profile.hpp"

namespace vorn::cli {
namespace {

// The text is handed on in pieces of about this size.
constexpr std::size_t piece_bytes = std::size_t{1} << 20U;

// The profile as a JSON document, tile after tile, compressed as the name says.
Outcome write_document(synthetic::TileByTileProfile& run, json::StepForm form,
                       Compression compression, const io::PieceWriter& output) {
  CompressedWriter compressed(compression, output);
  json::ProfileDocumentWriter writer(run.steps(), form);
  std::string text;
  text.reserve(2 * piece_bytes);
  writer.begin(text, run.clock_hz());
  std::vector<package::LeanSample> samples;
  for (std::size_t tile = 0; run.next_tile(samples); ++tile) {
    writer.append_tile(text, run.tiles()[tile].physical_tile, samples);
    if (text.size() >= piece_bytes) {
      if (!compressed.write(text)) {
        return compressed.finish();
      }
      text.clear();
    }
  }
  writer.end(text);
  text += '\n';
  compressed.write(text);
  return compressed.finish();
}

// The packed profile, its samples tile after tile.
Outcome write_packed(synthetic::TileByTileProfile& run, const io::PieceWriter& output) {
  packed::PackedProfileWriter writer(output, run.clock_hz(), run.steps(), run.tiles());
  std::vector<package::LeanSample> samples;
  while (run.next_tile(samples)) {
    if (!writer.add_samples(samples)) {
      return {};  // a refused piece: the output reports why
    }
  }
  static_cast<void>(writer.finish());
  return {};
}

}  // namespace

Outcome write_generated_profile(synthetic::TileByTileProfile& run,
                                const std::filesystem::path& output_path, bool inline_steps) {
  if (is_packed_path(output_path)) {
    return write_produced(output_path,
                          [&](const io::PieceWriter& write) { return write_packed(run, write); });
  }
  const auto form = inline_steps ? json::StepForm::Inline : json::StepForm::Table;
  return write_produced(output_path, [&](const io::PieceWriter& write) {
    return write_document(run, form, compression_for(output_path), write);
  });
}

}  // namespace vorn::cli
