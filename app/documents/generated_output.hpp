// A generated profile written as it is made, tile after tile, so that memory stays small for
// any size: the packed profile for a file named *.vpack, else the JSON document, compressed
// as the file's name says (*.gz, *.zst).
#pragma once

#include <filesystem>

#include "command.hpp"
#include "vorn/synthetic/generate.hpp"

namespace vorn::cli {

// Writes the profile of `run` to the file of -o or to standard output; `inline_steps` puts
// every step inside its sample in a JSON document.
[[nodiscard]] Outcome write_generated_profile(synthetic::TileByTileProfile& run,
                                              const std::filesystem::path& output_path,
                                              bool inline_steps);

}  // namespace vorn::cli
