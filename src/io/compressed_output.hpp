// Output compressed on its way out: gzip (zlib) or zstd, for the profile forms that
// vorn/json/profile_output.hpp chooses by an output file's name.
//
//   CompressedWriter compressed(Compression::Zstd, write);
//   compressed.write(piece);       // false once the output refused a piece
//   std::expected<void, Error> done = compressed.finish();
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "vorn/io/error.hpp"
#include "vorn/io/output_file.hpp"

namespace vorn::io::detail {

enum class Compression : std::uint8_t { None, Gzip, Zstd };

// zstd text goes in frames of this much, each recording its size: a reader then knows where
// every frame's text lies and decodes the parts of a document on several cores at once.
// Frames this large cost nothing measurable in size against one frame.
inline constexpr std::size_t zstd_frame_text_bytes = std::size_t{32} << 20U;

// Compresses what it is given and hands the compressed bytes to `output` in pieces.
class CompressedWriter {
 public:
  CompressedWriter(Compression compression, const PieceWriter& output,
                   std::size_t frame_text_bytes = zstd_frame_text_bytes);
  ~CompressedWriter();
  CompressedWriter(const CompressedWriter&) = delete;
  CompressedWriter& operator=(const CompressedWriter&) = delete;

  // False once the output refused a piece or the compressor failed; finish says which.
  bool write(std::string_view piece);
  // Ends the compressed stream. A failure of the compressor is an `Unwritable` error with
  // no errno; a refused piece is left to the output to report.
  [[nodiscard]] std::expected<void, Error> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorn::io::detail
