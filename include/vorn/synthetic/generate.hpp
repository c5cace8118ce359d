// Synthetic profiles that look like real bulk-synchronous runs.
//
// The generator stands in for captured data in the example, the benchmarks and the
// round-trip tests. Every tile runs the same program of supersteps: a sync until all tiles
// arrive, an exchange (with send, receive and partner-busy activities and a scheduled
// length), and a compute kernel drawn from a pool of kernels with call-geometry metadata.
// Some kernels carry useful-work metadata and a few stand for merged invocations. Tiles
// enter the run at different moments, drift apart by per-tile jitter, and their counters
// start close to the top of the 32-bit range so that they wrap early.
//
// The program of phases repeats every `phases_per_epoch` supersteps in a new epoch, and
// steps are shared between tiles wherever their descriptions agree, as a compiler's
// schedule would make them.
//
//   vorn::synthetic::GeneratorOptions options{.tiles = 64, .supersteps = 200, .seed = 7};
//   const vorn::package::LeanProfile profile = vorn::synthetic::generate_profile(options);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorn/package/lean_profile.hpp"

namespace vorn::synthetic {

// One kernel made slower than the program says, as a change to it would.
struct KernelSlowdown {
  std::string kernel;
  std::uint32_t percent = 0;  // every sample of the kernel takes this much longer
};

// The most tiles, and the most supersteps, that the program and the Python package ask a
// run for: past them a mistyped count would make a profile of no use for trying things out.
inline constexpr std::uint32_t largest_tiles_or_supersteps = std::uint32_t{1} << 20U;

struct GeneratorOptions {
  std::uint32_t tiles = 32;
  std::uint32_t supersteps = 16;
  std::uint64_t seed = 1;  // the program and, without `run_seed`, the run's timing
  std::uint64_t clock_hz = 1'850'000'000;
  std::uint32_t phases_per_epoch = 24;  // supersteps before the program repeats
  // Another run of the same program: entries, jitter and waits drawn from this seed while
  // the steps stay those of `seed`. Absent, one stream of `seed` draws both.
  std::optional<std::uint64_t> run_seed = std::nullopt;
  std::optional<KernelSlowdown> slowdown = std::nullopt;
};

// Deterministic for given options, on every platform. Each superstep gives every tile
// three samples (sync, exchange, compute); in every seventh position of the program some
// tiles also wait for the host (an idle sample).
[[nodiscard]] package::LeanProfile generate_profile(const GeneratorOptions& options);

// The profile of `generate_profile`, made tile after tile so that a writer can stream it:
// the steps and every tile's sample count at once, then each tile's samples in turn. Its
// memory grows with the supersteps (a few dozen bytes each, and their steps) and with the
// tiles, not with their product.
//
//   vorn::synthetic::TileByTileProfile run(options);
//   std::vector<vorn::package::LeanSample> samples;
//   while (run.next_tile(samples)) { /* write them */ }
class TileByTileProfile {
 public:
  explicit TileByTileProfile(const GeneratorOptions& options);
  ~TileByTileProfile();
  TileByTileProfile(TileByTileProfile&&) noexcept;
  TileByTileProfile& operator=(TileByTileProfile&&) noexcept;

  [[nodiscard]] std::uint64_t clock_hz() const noexcept;
  // Numbered in the order a reader meets them, tile after tile; unused ones left out.
  [[nodiscard]] std::span<const package::ProfileStep> steps() const noexcept;
  // In order, each with its sample count and its range of the whole sample array.
  [[nodiscard]] std::span<const package::LeanTile> tiles() const noexcept;

  // Replaces `samples` with those of the next tile; false (and empty) after the last.
  bool next_tile(std::vector<package::LeanSample>& samples);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A bound on the size of the document that `json::write_profile` makes of the profile these
// options generate, worked out without generating it: never below the real size, and
// within twice of it for profiles of some size, so that a caller can refuse work that would not
// fit.
[[nodiscard]] std::uint64_t document_bytes_bound(const GeneratorOptions& options,
                                                 bool inline_steps) noexcept;

// The same for the packed profile (`packed::write_packed_profile`) of these options.
[[nodiscard]] std::uint64_t packed_bytes_bound(const GeneratorOptions& options) noexcept;

// The largest document the readers take, and the most a generator run may make unless its
// caller says otherwise: the profile is built in memory, so an oversized one would run the
// machine out of memory rather than fail.
inline constexpr std::uint64_t largest_document_bytes = std::uint64_t{1} << 32U;

// Why the options are refused before any work, or nothing: the document they make, in the
// table form, could pass `max_bytes`. "the document could take up to N bytes (X GB), over
// the limit of M bytes".
[[nodiscard]] std::optional<std::string> oversized_document(
    const GeneratorOptions& options, bool inline_steps,
    std::uint64_t max_bytes = largest_document_bytes);

}  // namespace vorn::synthetic
