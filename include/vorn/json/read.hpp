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
//     return profile.error().kind == vorn::io::ErrorKind::Unreadable ? 2 : 1;
//   }
//   auto query = vorn::json::load_query(R"({"group_by": "tile", "limit": 5})", "query");
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "vorn/fields/options.hpp"
#include "vorn/io/error.hpp"
#include "vorn/io/load_options.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/profile/query.hpp"

namespace vorn::json {

// Reads a profile document held in memory; `source_name` starts every error message.
[[nodiscard]] std::expected<package::LeanProfile, io::Error> load_profile(
    std::string_view json, std::string_view source_name);

// Reads a profile held in memory as a file holds it: a document, plain or compressed with
// gzip or zstd, or a packed profile, told apart by the first bytes.
[[nodiscard]] std::expected<package::LeanProfile, io::Error> load_profile_bytes(
    std::string_view bytes, std::string_view source_name, const io::LoadOptions& options = {});

// Reads a profile document from a file ("-" is standard input); errors name the path as
// given. Plain JSON, gzip and zstd are told apart by their first bytes, and a document of any
// size up to the limit is read through a window.
[[nodiscard]] std::expected<package::LeanProfile, io::Error> load_profile_file(
    const std::filesystem::path& path, const io::LoadOptions& options);
[[nodiscard]] std::expected<package::LeanProfile, io::Error> load_profile_file(
    const std::filesystem::path& path, const io::LoadProgress& progress = {});

// Reads an options document of an analysis (vorn/profile/analyses.hpp lists them) held in
// memory: an object of the options' names, each optional; absent fields keep the defaults of
// `Options`.
template <fields::DeclaredOptions Options>
[[nodiscard]] std::expected<Options, io::Error> load_options(std::string_view json,
                                                             std::string_view source_name);

// Reads a query document held in memory; absent fields keep the defaults of `Query`.
[[nodiscard]] std::expected<profile::Query, io::Error> load_query(std::string_view json,
                                                                  std::string_view source_name);

[[nodiscard]] std::expected<profile::Query, io::Error> load_query_file(
    const std::filesystem::path& path);

}  // namespace vorn::json
