/*
 * Writes a profile as JSON text, as gzip or zstd compressed JSON, or in packed form, handing the
 * bytes to a PieceWriter that may refuse them. A LeanProfile's document is made into one text
 * first, while a TileByTileSource is drawn tile by tile and its text emptied whenever it reaches a
 * piece. Where a CompressedWriter is used, a flag shared by its callback and finished() tells a
 * refusal by the output from a failure of the compressor. The file writer picks the form from the
 * path and keeps that distinction in the error it returns.
 */
#include "vorn/json/profile_output.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "io/compressed_output.hpp"
#include "vorn/packed/packed_profile.hpp"

namespace vorn::json {
namespace {

using Written = std::expected<void, io::Error>;

// The text is handed on in pieces of about this size.
constexpr std::size_t piece_bytes = std::size_t{1} << 20U;

std::unexpected<io::Error> writer_stopped() {
  return std::unexpected(io::Error{io::ErrorKind::WriterStopped, "the output refused a piece"});
}

io::detail::Compression compression_of(ProfileForm form) {
  switch (form) {
    case ProfileForm::GzipDocument:
      return io::detail::Compression::Gzip;
    case ProfileForm::ZstdDocument:
      return io::detail::Compression::Zstd;
    case ProfileForm::Document:
    case ProfileForm::Packed:
      break;
  }
  return io::detail::Compression::None;
}

// Ends the compressed stream, which may write its last piece: then what the compressor said,
// else whether the output took every piece.
Written finished(io::detail::CompressedWriter& compressed, const bool& refused) {
  // The flag comes by reference because finish() can still send a piece through the callback and
  // set it; a copy taken at the call would miss the refusal of that last piece.
  if (auto done = compressed.finish(); !done) {
    return done;
  }
  return refused ? writer_stopped() : Written();
}

// A document made tile after tile, compressed as `form` says.
Written write_document(const TileByTileSource& profile, ProfileForm form, StepForm steps,
                       const io::PieceWriter& write) {
  bool refused = false;
  const io::PieceWriter watched = [&](std::string_view piece) {
    // Once a piece is refused the flag stays set, and the short circuit keeps write from being
    // called again.
    refused = refused || !write(piece);
    return !refused;
  };
  io::detail::CompressedWriter compressed(compression_of(form), watched);
  ProfileDocumentWriter writer(profile.steps, steps);
  std::string text;
  text.reserve(2 * piece_bytes);
  writer.begin(text, profile.clock_hz);
  std::vector<package::LeanSample> samples;
  for (std::size_t tile = 0; profile.next_tile(samples); ++tile) {
    writer.append_tile(text, profile.tiles[tile].physical_tile, samples);
    // Tested after a whole tile, so a piece can exceed 1 MiB by as much as that tile's text, which
    // is why twice the size is reserved.
    if (text.size() >= piece_bytes) {
      if (!compressed.write(text)) {
        return finished(compressed, refused);
      }
      text.clear();
    }
  }
  writer.end(text);
  text += '\n';
  compressed.write(text);
  return finished(compressed, refused);
}

// The packed profile, its samples tile after tile.
Written write_packed(const TileByTileSource& profile, const io::PieceWriter& write) {
  packed::PackedProfileWriter writer(write, profile.clock_hz, profile.steps, profile.tiles);
  std::vector<package::LeanSample> samples;
  while (profile.next_tile(samples)) {
    if (!writer.add_samples(samples)) {
      return writer_stopped();
    }
  }
  if (!writer.finish()) {
    return writer_stopped();
  }
  return {};
}

}  // namespace

ProfileForm profile_form_for(const std::filesystem::path& path) noexcept {
  // Only the last extension counts, and its case matters: run.json.gz gives GzipDocument, while
  // run.GZ or a name without an extension gives Document.
  const std::filesystem::path extension = path.extension();
  if (extension == ".vpack") {
    return ProfileForm::Packed;
  }
  if (extension == ".gz") {
    return ProfileForm::GzipDocument;
  }
  if (extension == ".zst") {
    return ProfileForm::ZstdDocument;
  }
  return ProfileForm::Document;
}

Written write_profile_pieces(const io::PieceWriter& write, ProfileForm form,
                             const package::LeanProfile& profile, StepForm steps) {
  if (form == ProfileForm::Packed) {
    return packed::write_packed_profile(profile, write) ? Written() : writer_stopped();
  }
  std::string text;
  write_profile(text, profile, steps);
  text += '\n';
  if (form == ProfileForm::Document) {
    return write(text) ? Written() : writer_stopped();
  }
  bool refused = false;
  io::detail::CompressedWriter compressed(compression_of(form), [&](std::string_view piece) {
    refused = refused || !write(piece);
    return !refused;
  });
  std::string_view rest = text;
  // substr() stops at the end of the text, so 2.5 MiB goes out as 1, 1 and 0.5 MiB. A failed write
  // leaves the loop but still reaches finished(), which finds the reason.
  while (!rest.empty()) {
    const std::string_view piece = rest.substr(0, piece_bytes);
    rest.remove_prefix(piece.size());
    if (!compressed.write(piece)) {
      break;
    }
  }
  return finished(compressed, refused);
}

Written write_profile_pieces(const io::PieceWriter& write, ProfileForm form,
                             const TileByTileSource& profile, StepForm steps) {
  return form == ProfileForm::Packed ? write_packed(profile, write)
                                     : write_document(profile, form, steps, write);
}

Written write_profile_file(const std::filesystem::path& path, const package::LeanProfile& profile,
                           StepForm steps, io::RemovalOnSignal removal) {
  // The writer's own failure (a compressor's) comes before the file's, which only follows
  // from it.
  std::optional<io::Error> own_failure;
  auto written = io::write_output_file(
      path,
      [&](const io::PieceWriter& write) {
        auto made = write_profile_pieces(write, profile_form_for(path), profile, steps);
        // The callback can return only a bool, so the error itself is carried out through
        // own_failure. WriterStopped is not kept, as it says only that the output refused a piece;
        // the result of write_output_file is returned then.
        if (!made && made.error().kind != io::ErrorKind::WriterStopped) {
          own_failure = std::move(made.error());
        }
        return made.has_value();
      },
      removal);
  if (own_failure) {
    return std::unexpected(std::move(*own_failure));
  }
  return written;
}

}  // namespace vorn::json
