// What a caller asks of a load, whichever room reads the profile: where its progress goes,
// how large a document may be, how much text the reader takes from a stream at a time and
// how many threads may read one file.
//
// The JSON reader (vorn/json/read.hpp) takes all of it; the packed reader
// (vorn/packed/packed_profile.hpp) reports its progress the same way; the document's text
// (src/io) refuses what passes the limit.
//
//   vorn::io::LoadOptions options;
//   options.maximum_document_bytes = std::uint64_t{1} << 30U;
//   options.threads = vorn::io::available_cores() > 4 ? 4 : 0;
//   options.progress = [](vorn::io::LoadStage stage, std::uint64_t done, std::uint64_t total) {
//     std::printf("%s %llu of %llu\n", stage == vorn::io::LoadStage::Reading ? "read" : "parsed",
//                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
//   };
#pragma once

#include <cstdint>
#include <functional>

namespace vorn::io {

// What a load is busy with when it reports progress.
enum class LoadStage : std::uint8_t {
  Reading = 0,  // the file into memory
  Parsing = 1,  // the text into records
};

// Called now and then while a file loads, with the bytes read (or parsed) so far and the
// file's size; the last call of each stage has both equal.
using LoadProgress =
    std::function<void(LoadStage stage, std::uint64_t bytes_done, std::uint64_t bytes_total)>;

// The largest document a load takes unless told otherwise: 1 TB of text (after
// decompression), a guard against endless input rather than a limit of the reader.
inline constexpr std::uint64_t default_maximum_document_bytes = 1'000'000'000'000;

struct LoadOptions {
  LoadProgress progress;
  // A document (its text, after decompression) beyond this is refused.
  std::uint64_t maximum_document_bytes = default_maximum_document_bytes;
  // How much text the reader asks its source for at a time, when the source is a stream or
  // compressed: memory for this much, and for the longest sample or step, is what reading
  // costs beyond the profile itself.
  std::uint64_t window_bytes = std::uint64_t{16} << 20U;
  // Threads that read one large file at once; 0: as many as the process has cores. Any
  // number gives the same profile.
  unsigned threads = 0;
};

// The cores this process may run on: what `threads` = 0 means.
[[nodiscard]] unsigned available_cores() noexcept;

}  // namespace vorn::io
