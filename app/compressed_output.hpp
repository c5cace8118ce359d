// Output compressed on its way out: gzip (zlib) or zstd, chosen by the output file's name.
//
//   CompressedWriter compressed(Compression::Zstd, write);
//   compressed.write(piece);       // false once the output refused a piece
//   Outcome done = compressed.finish();
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "command.hpp"
#include "output.hpp"

namespace vorn::cli {

enum class Compression : std::uint8_t { None, Gzip, Zstd };

// Gzip for a name ending in ".gz", zstd for ".zst", none otherwise.
[[nodiscard]] Compression compression_for(const std::filesystem::path& path);

// Compresses what it is given and hands the compressed bytes to `output` in pieces.
class CompressedWriter {
 public:
  CompressedWriter(Compression compression, const json::PieceWriter& output);
  ~CompressedWriter();
  CompressedWriter(const CompressedWriter&) = delete;
  CompressedWriter& operator=(const CompressedWriter&) = delete;

  // False once the output refused a piece or the compressor failed; finish says which.
  bool write(std::string_view piece);
  // Ends the compressed stream. A failure of the compressor is a Failure; a refused piece
  // is left to the output to report.
  [[nodiscard]] Outcome finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorn::cli
