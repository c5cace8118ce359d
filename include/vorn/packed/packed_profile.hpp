// The packed profile: the lean form as it lies in memory, in a file that loads at once.
//
// A profile document is text that must be parsed; a packed profile (`.vpack`) holds the
// lean form's parts as they are in memory: a header, the steps, the tiles and the 12-byte
// samples, each section with a checksum. Loading one maps the file and checks it: the
// header, the checksums, every count, offset and step id. docs/formats.md gives the layout.
//
// A packed file is never trusted: one that is cut short, has a flipped byte, counts or
// offsets that lie, step ids out of range or strings that are not UTF-8 is refused with an
// `io::Error` (`Malformed` for a damaged file, `Invalid` for values that do not fit), one
// line that names the source and what is wrong.
//
//   std::string packed = vorn::packed::packed_profile(lean);
//   auto again = vorn::packed::load_packed_profile(packed, "run.vpack");
//
// The JSON reader's `load_profile_file` (vorn/json/read.hpp) reads packed files by their first
// bytes, so every command takes them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vorn/io/error.hpp"
#include "vorn/io/load_options.hpp"
#include "vorn/package/lean_profile.hpp"

namespace vorn::packed {

// The first bytes of every packed profile. The high first byte and the line ends catch a
// transfer that treated the file as text, as PNG's signature does.
inline constexpr std::array<char, 8> packed_magic{'\x89', 'V', 'P', 'K', '\r', '\n', '\x1a', '\n'};

// The layout version this program writes and reads.
inline constexpr std::uint32_t packed_format_version = 1;

// Whether `first_bytes` starts with the packed magic bytes.
[[nodiscard]] bool is_packed_profile(std::string_view first_bytes) noexcept;

// Whether the file at `path` is a regular file that starts with the packed magic bytes.
[[nodiscard]] bool is_packed_profile_file(const std::filesystem::path& path) noexcept;

// Reads a packed profile held in memory; `source_name` starts every error message.
[[nodiscard]] std::expected<package::LeanProfile, io::Error> load_packed_profile(
    std::string_view bytes, std::string_view source_name);

// Maps and reads a packed profile file; errors name the path as given. Progress is reported
// as reading, by the bytes checked.
[[nodiscard]] std::expected<package::LeanProfile, io::Error> load_packed_profile_file(
    const std::filesystem::path& path, const io::LoadProgress& progress = {});

// Receives a packed file's bytes in order; false stops the writer (the write failed).
using ByteSink = std::function<bool(std::string_view bytes)>;

// Writes `profile` packed. Like the JSON writer, it leaves out samples whose step id is out of
// range and writes tiles with their ranges clipped to the sample array, so the file describes
// what a reader of the profile would see. False when `sink` refused a piece.
[[nodiscard]] bool write_packed_profile(const package::LeanProfile& profile, const ByteSink& sink);

[[nodiscard]] std::string packed_profile(const package::LeanProfile& profile);

// Writes a packed profile whose samples come tile after tile, without holding them: the header,
// steps and tiles (each with its sample count) first, then the samples in pieces, then the
// checksums. Each call returns false once the sink has refused a piece or the samples do not
// fit the tiles' counts (a step id out of range, more samples than the tiles hold, or fewer
// at `finish`).
class PackedProfileWriter {
 public:
  // `tiles` give the counts; their `first_sample` is ignored and written as the running sum.
  PackedProfileWriter(const ByteSink& sink, std::uint64_t clock_hz,
                      std::span<const package::ProfileStep> steps,
                      std::span<const package::LeanTile> tiles);
  ~PackedProfileWriter();
  PackedProfileWriter(const PackedProfileWriter&) = delete;
  PackedProfileWriter& operator=(const PackedProfileWriter&) = delete;

  [[nodiscard]] bool add_samples(std::span<const package::LeanSample> samples);
  [[nodiscard]] bool finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorn::packed
