// Readers of the program's input documents: profiles and queries.
//
// A profile document holds one profile; each sample carries its step either inline or as an
// index into a top-level "steps" table that samples share. It loads into the lean form
// (`package::LeanProfile`): the steps table as it stands, then the document's distinct
// inline steps, each once. A query
// document holds the fields of one `profile::Query`. docs/formats.md describes both.
//
// Reading is strict: a value out of its field's range, a wrong type, an unknown or
// repeated field, a missing required field, malformed JSON or anything after the document
// stops the load with one line that names the source, the JSON path of the bad value,
// what was expected there and what was found:
//
//   profile.json: tiles[3].samples[17].start_cycle: expected an unsigned 32-bit integer, got -5
//
// Nothing is half-loaded: on error no profile is returned. No exception leaves these
// functions.
//
// Each thread keeps one parser between loads, because mapping fresh memory for a large
// document's parse buffers costs more than the parse itself: after a load the thread holds
// buffers sized for the largest document it has read (several times that document's size
// in address space, about its size in resident memory).
//
//   auto profile = vorn::json::load_profile_file("profile.json");
//   if (!profile) {
//     std::fprintf(stderr, "%s\n", profile.error().message.c_str());
//     return profile.error().kind == vorn::json::ErrorKind::Unreadable ? 2 : 1;
//   }
//   auto query = vorn::json::load_query(R"({"group_by": "tile", "limit": 5})", "query");
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "vorn/fields/options.hpp"
#include "vorn/json/error.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/profile/query.hpp"

namespace vorn::json {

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

// Reads a profile document held in memory; `source_name` starts every error message.
[[nodiscard]] std::expected<package::LeanProfile, Error> load_profile(std::string_view json,
                                                                      std::string_view source_name);

// Reads a profile held in memory as a file holds it: a document, plain or compressed with
// gzip or zstd, or a packed profile, told apart by the first bytes.
[[nodiscard]] std::expected<package::LeanProfile, Error> load_profile_bytes(
    std::string_view bytes, std::string_view source_name, const LoadOptions& options = {});

// Reads a profile document from a file ("-" is standard input); errors name the path as
// given. Plain JSON, gzip and zstd are told apart by their first bytes, and a document of any
// size up to the limit is read through a window.
[[nodiscard]] std::expected<package::LeanProfile, Error> load_profile_file(
    const std::filesystem::path& path, const LoadOptions& options);
[[nodiscard]] std::expected<package::LeanProfile, Error> load_profile_file(
    const std::filesystem::path& path, const LoadProgress& progress = {});

// Reads an options document of an analysis (vorn/profile/analyses.hpp lists them) held in
// memory: an object of the options' names, each optional; absent fields keep the defaults of
// `Options`.
template <fields::DeclaredOptions Options>
[[nodiscard]] std::expected<Options, Error> load_options(std::string_view json,
                                                         std::string_view source_name);

// Reads a query document held in memory; absent fields keep the defaults of `Query`.
[[nodiscard]] std::expected<profile::Query, Error> load_query(std::string_view json,
                                                              std::string_view source_name);

[[nodiscard]] std::expected<profile::Query, Error> load_query_file(
    const std::filesystem::path& path);

}  // namespace vorn::json
