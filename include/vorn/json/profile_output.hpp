// A profile written in the form its output file's name asks for, the one choice that the
// program's `generate` and the Python package's `Profile.write` share: a name ending in
// ".vpack" gets the packed profile, ".gz" the JSON document compressed with gzip, ".zst"
// the document compressed with zstd, in frames that each record their size so that a reader
// decodes the parts of the document on several cores at once; any other name, and standard
// output, the plain document. Every form loads back with `load_profile_file`, which tells
// them apart by their first bytes.
//
//   const auto written = vorn::json::write_profile_file("run.json.zst", lean);
//   if (!written) std::fputs(written.error().message.c_str(), stderr);
//   const bool packed = vorn::json::profile_form_for("run.vpack") ==
//   vorn::json::ProfileForm::Packed;
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "vorn/io/error.hpp"
#include "vorn/io/output_file.hpp"
#include "vorn/json/write.hpp"
#include "vorn/package/lean_profile.hpp"

namespace vorn::json {

enum class ProfileForm : std::uint8_t {
  Document,      // the JSON profile document
  GzipDocument,  // the document compressed with gzip
  ZstdDocument,  // the document compressed with zstd, in frames that record their sizes
  Packed,        // the packed profile (vorn/packed/packed_profile.hpp)
};

// The form that a file named `path` gets, by its last extension; an empty path and "-"
// (standard output) get the plain document.
[[nodiscard]] ProfileForm profile_form_for(const std::filesystem::path& path) noexcept;

// A profile handed over tile after tile rather than held whole, such as the generator's
// (synthetic::TileByTileProfile): its steps and tiles first, each tile with its sample
// count, then each tile's samples from `next_tile`, which replaces what it is given and
// returns false after the last tile.
struct TileByTileSource {
  std::uint64_t clock_hz = 0;
  std::span<const package::ProfileStep> steps;
  std::span<const package::LeanTile> tiles;
  std::function<bool(std::vector<package::LeanSample>& samples)> next_tile;
};

// Writes `profile` in `form` through `write`, in pieces of about a megabyte; `steps` says
// how a document writes each sample's step (a packed profile has one form). A refused piece
// ends the writing as `WriterStopped`, its reason the writer's; a compressor that fails is
// `Unwritable`.
[[nodiscard]] std::expected<void, io::Error> write_profile_pieces(
    const io::PieceWriter& write, ProfileForm form, const package::LeanProfile& profile,
    StepForm steps = StepForm::Table);

// The same for a profile that comes tile after tile: memory holds one tile's samples and a
// piece of the output, whatever the profile's size.
[[nodiscard]] std::expected<void, io::Error> write_profile_pieces(const io::PieceWriter& write,
                                                                  ProfileForm form,
                                                                  const TileByTileSource& profile,
                                                                  StepForm steps = StepForm::Table);

// Writes `profile` to the file `path` in the form its name asks for, as `write_output_file`
// writes a file (replaced in one step; links followed; devices and FIFOs written into).
[[nodiscard]] std::expected<void, io::Error> write_profile_file(
    const std::filesystem::path& path, const package::LeanProfile& profile,
    StepForm steps = StepForm::Table, io::RemovalOnSignal removal = io::RemovalOnSignal::On);

}  // namespace vorn::json
