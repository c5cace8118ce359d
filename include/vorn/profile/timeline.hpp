// The common time line of a profile.
//
// Every tile stamps its samples with a 32-bit counter that wraps, and the tiles enter the
// run at different moments. These functions place the samples of all tiles on one time
// line: positions from a common origin, so that a wrap between or inside samples is
// harmless, optionally cropped by the initial entry span (the window in which some tiles
// were running while others had not yet entered).
//
// A tile's first sample lies at its reading's offset from the origin, modulo 2^32. Each
// later sample starts where the tile's previous sample ended plus the step between the two
// readings taken as the nearest signed step, so a run longer than the counter's period
// (2^32 cycles, about 2.3 s at 1.85 GHz) adds up instead of folding onto itself. When that
// would put a sample before the origin, the profile does not fit the rule, and every
// sample is placed at its offset modulo 2^32 instead. While every start lies within the
// first 2^32 cycles both placements agree.
//
// Every analysis uses these functions; none repeats their arithmetic.
//
//   const vorn::profile::TimeLine line = vorn::profile::time_line(profile);
//   const std::uint64_t crop =
//       vorn::profile::initial_sample_entry_span(profile, line.origin_reading);
//   for (const auto& tile : profile.tiles) {
//     vorn::profile::TileWalk walk(line);  // one walk per tile, its samples in order
//     for (const auto& sample : vorn::package::samples_of(profile, tile)) {
//       const auto placement = vorn::profile::crop_position(walk.next(sample), crop);
//       // placement.offset_cycles, placement.sample_duration_cycles ...
//     }
//   }
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "vorn/package/lean_profile.hpp"
#include "vorn/package/profile.hpp"

namespace vorn::profile {

// The length of a sample: end minus start modulo 2^32.
[[nodiscard]] constexpr std::uint32_t duration(const package::CycleSample& sample) noexcept {
  return sample.end_cycle - sample.start_cycle;
}

[[nodiscard]] constexpr std::uint32_t duration(const package::LeanSample& sample) noexcept {
  return sample.end_cycle - sample.start_cycle;
}

// The offset of a counter reading from an origin, modulo 2^32, widened.
[[nodiscard]] constexpr std::uint64_t counter_offset(std::uint32_t reading,
                                                     std::uint32_t origin) noexcept {
  return static_cast<std::uint32_t>(reading - origin);
}

// The earliest first-sample reading of all tiles, where the signed 32-bit distance from
// the first non-empty tile's reading decides which of two readings is earlier. 0 when no
// tile has a sample.
[[nodiscard]] std::uint32_t cycle_origin(const package::Profile& profile) noexcept;
[[nodiscard]] std::uint32_t cycle_origin(const package::LeanProfile& profile) noexcept;

// The largest offset from `shared_base` of any tile's first sample: with the origin of
// `cycle_origin`, the moment the last tile entered the run. 0 when no tile has a sample.
[[nodiscard]] std::uint64_t initial_sample_entry_span(const package::Profile& profile,
                                                      std::uint32_t shared_base) noexcept;
[[nodiscard]] std::uint64_t initial_sample_entry_span(const package::LeanProfile& profile,
                                                      std::uint32_t shared_base) noexcept;

// Cycles to milliseconds at `clock_hz`; 0.0 when the clock is unknown (0).
[[nodiscard]] constexpr double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz) noexcept {
  if (clock_hz == 0) {
    return 0.0;
  }
  return static_cast<double>(cycles) * 1000.0 / static_cast<double>(clock_hz);
}

// Where one sample lies on the cropped time line.
struct SamplePlacement {
  std::uint64_t offset_cycles = 0;  // start after the crop, stopping at zero
  std::uint64_t end_cycles = 0;     // end after the crop, stopping at zero
  // The part of the sample after the crop; below `duration` when the crop cut the sample.
  std::uint32_t sample_duration_cycles = 0;
};

// How the samples of one profile are placed: from which origin, and whether the profile is a
// long run whose positions go on past 2^32 cycles.
struct TimeLine {
  std::uint32_t origin_reading = 0;  // the counter reading at position 0 (`cycle_origin`)
  // Some sample starts 2^32 cycles or more after the origin by the rule of the tiles'
  // consecutive steps, and none before it. Otherwise positions are offsets modulo 2^32.
  bool long_run = false;
};

[[nodiscard]] TimeLine time_line(const package::Profile& profile) noexcept;
[[nodiscard]] TimeLine time_line(const package::LeanProfile& profile) noexcept;

// Where a sample lies on the uncropped time line.
struct SamplePosition {
  std::uint64_t start_cycles = 0;
  std::uint64_t end_cycles = 0;
};

// The positions of one tile's samples, given one after another in execution order. A walk
// serves one tile; the next tile starts a new one.
class TileWalk {
 public:
  explicit constexpr TileWalk(const TimeLine& line) noexcept
      : origin_(line.origin_reading), long_run_(line.long_run) {}

  constexpr SamplePosition next(std::uint32_t start_cycle, std::uint32_t end_cycle) noexcept {
    std::uint64_t start = 0;
    if (long_run_ && !first_) {
      // The nearest signed step from the previous end reading. `time_line` saw that no
      // start of a long run falls below zero, so the sum stays a position.
      const auto step = static_cast<std::int32_t>(start_cycle - previous_end_reading_);
      start = previous_end_ + static_cast<std::uint64_t>(static_cast<std::int64_t>(step));
    } else {
      start = counter_offset(start_cycle, origin_);
    }
    first_ = false;
    const std::uint32_t length = end_cycle - start_cycle;
    // Only a hostile profile of more than 2^32 samples of 2^32 cycles gets near the top.
    const std::uint64_t end = start > std::numeric_limits<std::uint64_t>::max() - length
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : start + length;
    previous_end_ = end;
    previous_end_reading_ = end_cycle;
    return {.start_cycles = start, .end_cycles = end};
  }

  template <typename Sample>
  constexpr SamplePosition next(const Sample& sample) noexcept {
    return next(sample.start_cycle, sample.end_cycle);
  }

 private:
  std::uint32_t origin_ = 0;
  bool long_run_ = false;
  bool first_ = true;
  std::uint32_t previous_end_reading_ = 0;
  std::uint64_t previous_end_ = 0;
};

// Where a sample at `position` lies once `crop` cycles are cut off the start of the line.
[[nodiscard]] constexpr SamplePlacement crop_position(SamplePosition position,
                                                      std::uint64_t crop) noexcept {
  SamplePlacement placement;
  placement.offset_cycles = position.start_cycles > crop ? position.start_cycles - crop : 0;
  placement.end_cycles = position.end_cycles > crop ? position.end_cycles - crop : 0;
  const std::uint64_t visible = placement.end_cycles - placement.offset_cycles;
  placement.sample_duration_cycles = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(visible, std::numeric_limits<std::uint32_t>::max()));
  return placement;
}

// Where the sample between two counter readings lies on the cropped time line when it is
// placed alone, at its start's offset modulo 2^32: right for every sample of a profile that
// is not a long run, and for a tile's first sample always.
[[nodiscard]] constexpr SamplePlacement place_readings(std::uint32_t start_cycle,
                                                       std::uint32_t end_cycle,
                                                       std::uint32_t shared_base,
                                                       std::uint64_t crop) noexcept {
  const std::uint64_t start = counter_offset(start_cycle, shared_base);
  // Both terms are below 2^32, so the sum cannot overflow 64 bits.
  const std::uint64_t end = start + static_cast<std::uint32_t>(end_cycle - start_cycle);
  return crop_position({.start_cycles = start, .end_cycles = end}, crop);
}

[[nodiscard]] constexpr SamplePlacement place_sample(const package::CycleSample& sample,
                                                     std::uint32_t shared_base,
                                                     std::uint64_t crop) noexcept {
  return place_readings(sample.start_cycle, sample.end_cycle, shared_base, crop);
}

[[nodiscard]] constexpr SamplePlacement place_sample(const package::LeanSample& sample,
                                                     std::uint32_t shared_base,
                                                     std::uint64_t crop) noexcept {
  return place_readings(sample.start_cycle, sample.end_cycle, shared_base, crop);
}

// The largest cropped end of any sample of the profile, of any kind and length; 0 when the
// profile has no sample.
[[nodiscard]] std::uint64_t profile_span_cycles(const package::Profile& profile,
                                                const TimeLine& line, std::uint64_t crop) noexcept;
[[nodiscard]] std::uint64_t profile_span_cycles(const package::LeanProfile& profile,
                                                const TimeLine& line, std::uint64_t crop) noexcept;

}  // namespace vorn::profile
