// A profile's output form chosen by its file's name, and each form loading back as the
// profile that was written.
#include "vorn/json/profile_output.hpp"

#include <catch2/catch.hpp>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "compression.hpp"
#include "printers.hpp"
#include "temp_dir.hpp"
#include "vorn/json/read.hpp"
#include "vorn/packed/packed_profile.hpp"
#include "vorn/synthetic/generate.hpp"

namespace io = vorn::io;
namespace json = vorn::json;
namespace package = vorn::package;
namespace packed = vorn::packed;
namespace synthetic = vorn::synthetic;

namespace {

// Both the whole profile and the streamed one are generated from these options, which is why their
// outputs can be compared.
const synthetic::GeneratorOptions small{.tiles = 5, .supersteps = 30, .seed = 4};

// Binary mode matters here: the compressed and packed forms may hold any byte, and the tests
// compare them exactly.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The pieces `write_profile_pieces` hands over, joined.
template <typename Profile>
std::string pieces_of(json::ProfileForm form, const Profile& profile, json::StepForm steps) {
  // A template because the same call takes a whole profile or a TileByTileSource. Returning true
  // from the piece writer asks for the next piece; the pieces are joined in the order they come.
  std::string out;
  const auto written = json::write_profile_pieces(
      [&](std::string_view piece) {
        out += piece;
        return true;
      },
      form, profile, steps);
  REQUIRE(written.has_value());
  return out;
}

// The generator's profile as a source that comes tile after tile.
struct Streamed {
  // Has to be declared before the source, since members are initialised in this order and the
  // source's fields are read from the run.
  synthetic::TileByTileProfile run{small};
  json::TileByTileSource source{.clock_hz = run.clock_hz(),
                                .steps = run.steps(),
                                .tiles = run.tiles(),
                                .next_tile = [this](std::vector<package::LeanSample>& samples) {
                                  // The lambda holds this object's address, so a Streamed has to
                                  // stay where it was made: the source of a copy would still draw
                                  // its tiles from the first object. The tests make a new one for
                                  // each writing, as drawing tiles moves the run forward.
                                  return run.next_tile(samples);
                                }};
};

// The text of a document in any form: decompressed where it is compressed.
std::string document_text(json::ProfileForm form, const std::string& bytes) {
  // The same text may compress to different bytes when it is fed in different pieces, so
  // compressed forms are compared by their text. A packed profile is returned as it is, and its
  // bytes have to match exactly.
  switch (form) {
    case json::ProfileForm::GzipDocument:
      return tests::gunzip(bytes);
    case json::ProfileForm::ZstdDocument:
      return tests::unzstd(bytes);
    case json::ProfileForm::Document:
    case json::ProfileForm::Packed:
      break;
  }
  return bytes;
}

}  // namespace

TEST_CASE("an output's form is the one its file's last extension names", "[json][output]") {
  // Only the last extension of the last path component counts. So "run.vpack.gz" is a compressed
  // document and not a packed profile, and a folder called "packs.vpack" changes nothing. Case
  // matters, and whatever is not recognised, the empty path and "-" included, is a plain document.
  const struct {
    std::filesystem::path path;
    json::ProfileForm form;
  } cases[] = {
      {"run.vpack", json::ProfileForm::Packed},
      {"out/run.json.gz", json::ProfileForm::GzipDocument},
      {"run.json.zst", json::ProfileForm::ZstdDocument},
      {"run.zst", json::ProfileForm::ZstdDocument},
      {"run.json", json::ProfileForm::Document},
      {"run", json::ProfileForm::Document},
      {"", json::ProfileForm::Document},
      {"-", json::ProfileForm::Document},
      {"run.vpack.gz", json::ProfileForm::GzipDocument},
      {"run.gz.json", json::ProfileForm::Document},
      {"packs.vpack/run.json", json::ProfileForm::Document},
      {"run.VPACK", json::ProfileForm::Document},
      {".gz", json::ProfileForm::Document},  // a hidden file's name, not an extension
  };
  for (const auto& c : cases) {
    CAPTURE(c.path);
    CHECK(json::profile_form_for(c.path) == c.form);
  }
}

TEST_CASE("a profile written in each form loads back as the profile written", "[json][output]") {
  const package::LeanProfile profile = synthetic::generate_profile(small);
  const tests::TempDir folder;
  const struct {
    const char* name;
    // Shows that the form was really applied and not just the name: an opening brace for plain
    // JSON, and the magic numbers of gzip, Zstandard and the packed format for the others.
    std::string_view first_bytes;
  } cases[] = {
      {"run.json", "{"},
      {"run.json.gz", "\x1f\x8b"},
      {"run.json.zst", "\x28\xb5\x2f\xfd"},
      {"run.vpack", std::string_view(packed::packed_magic.data(), packed::packed_magic.size())},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    const std::filesystem::path path = folder.path() / c.name;
    for (const json::StepForm steps : {json::StepForm::Table, json::StepForm::Inline}) {
      // Both step forms are written to the same path, so the second writing also has to replace
      // the whole of the first file.
      REQUIRE(json::write_profile_file(path, profile, steps).has_value());
      const std::string bytes = file_bytes(path);
      CHECK(bytes.starts_with(c.first_bytes));
      const auto loaded = json::load_profile_file(path);
      REQUIRE(loaded.has_value());
      CHECK(*loaded == profile);
      // The file holds what the pieces hold: one writer for files and for standard output.
      CHECK(bytes == pieces_of(json::profile_form_for(path), profile, steps));
    }
  }
}

TEST_CASE("a profile that comes tile after tile is written as the whole one is", "[json][output]") {
  const package::LeanProfile profile = synthetic::generate_profile(small);
  for (const auto form : {json::ProfileForm::Document, json::ProfileForm::GzipDocument,
                          json::ProfileForm::ZstdDocument, json::ProfileForm::Packed}) {
    for (const json::StepForm steps : {json::StepForm::Table, json::StepForm::Inline}) {
      CAPTURE(static_cast<int>(form), static_cast<int>(steps));
      // Made anew for each combination, because one run gives its tiles only once.
      Streamed streamed;
      const std::string whole = pieces_of(form, profile, steps);
      const std::string tile_by_tile = pieces_of(form, streamed.source, steps);
      CHECK(document_text(form, tile_by_tile) == document_text(form, whole));
      // Equal bytes would not show that a packed file is readable, so the streamed one is loaded
      // as well.
      if (form == json::ProfileForm::Packed) {
        const auto loaded = packed::load_packed_profile(tile_by_tile, "streamed");
        REQUIRE(loaded.has_value());
        CHECK(*loaded == profile);
      }
    }
  }
}

TEST_CASE("a refused piece stops the writing, and the output says why", "[json][output]") {
  const package::LeanProfile profile = synthetic::generate_profile(small);
  for (const auto form : {json::ProfileForm::Document, json::ProfileForm::GzipDocument,
                          json::ProfileForm::ZstdDocument, json::ProfileForm::Packed}) {
    CAPTURE(static_cast<int>(form));
    std::size_t offered = 0;
    // Refuses at once and counts how often it was asked.
    const io::PieceWriter refusing = [&](std::string_view) {
      ++offered;
      return false;
    };
    const auto whole = json::write_profile_pieces(refusing, form, profile);
    REQUIRE_FALSE(whole.has_value());
    CHECK(whole.error().kind == io::ErrorKind::WriterStopped);
    // After the first refusal nothing more may be offered, not even the closing bytes of a
    // compressed stream. This is checked before the streamed writing, which goes on using the same
    // counter.
    CHECK(offered == 1);
    Streamed streamed;
    const auto tile_by_tile = json::write_profile_pieces(refusing, form, streamed.source);
    REQUIRE_FALSE(tile_by_tile.has_value());
    CHECK(tile_by_tile.error().kind == io::ErrorKind::WriterStopped);
  }
  // A file that cannot be made is the file's error, with its errno.
  const tests::TempDir folder;
  // The folder in the path was never made, so opening the file fails before any piece is written.
  // That is Unwritable, as against WriterStopped for a caller who refuses.
  const auto unwritable =
      json::write_profile_file(folder.path() / "no folder" / "run.json.gz", profile);
  REQUIRE_FALSE(unwritable.has_value());
  CHECK(unwritable.error().kind == io::ErrorKind::Unwritable);
  CHECK(unwritable.error().error_number != 0);
}
