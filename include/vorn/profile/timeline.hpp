// The common time line of a report.
//
// Every tile stamps its samples with a 32-bit counter that wraps, and the tiles enter the
// run at different moments. These functions place the samples of all tiles on one time
// line: offsets from a common origin, taken modulo 2^32 so that a wrap between or inside
// samples is harmless, and optionally cropped by the initial entry span (the window in
// which some tiles were running while others had not yet entered).
//
// Every analysis uses these functions; none repeats their arithmetic.
//
//   const std::uint32_t origin = vorn::profile::cycle_origin(report);
//   const std::uint64_t crop = vorn::profile::initial_sample_entry_span(report, origin);
//   for (const auto& tile : report.tiles)
//     for (const auto& sample : tile.samples) {
//       const auto placement = vorn::profile::place_sample(sample, origin, crop);
//       // placement.offset, placement.sample_duration ...
//     }
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "vorn/package/lean_profile.hpp"
#include "vorn/package/report.hpp"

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
[[nodiscard]] std::uint32_t cycle_origin(const package::ProfileReport& report) noexcept;
[[nodiscard]] std::uint32_t cycle_origin(const package::LeanProfile& profile) noexcept;

// The largest offset from `shared_base` of any tile's first sample: with the origin of
// `cycle_origin`, the moment the last tile entered the run. 0 when no tile has a sample.
[[nodiscard]] std::uint64_t initial_sample_entry_span(const package::ProfileReport& report,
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
  std::uint64_t offset = 0;  // start after the crop, stopping at zero
  std::uint64_t end = 0;     // end after the crop, stopping at zero
  // The part of the sample after the crop; below `duration` when the crop cut the sample.
  std::uint32_t sample_duration = 0;
};

// Where the sample between two counter readings lies on the cropped time line.
[[nodiscard]] constexpr SamplePlacement place_readings(std::uint32_t start_cycle,
                                                       std::uint32_t end_cycle,
                                                       std::uint32_t shared_base,
                                                       std::uint64_t crop) noexcept {
  const std::uint64_t raw_offset = counter_offset(start_cycle, shared_base);
  // Both terms are below 2^32, so the sum cannot overflow 64 bits.
  const std::uint64_t raw_end = raw_offset + static_cast<std::uint32_t>(end_cycle - start_cycle);
  SamplePlacement placement;
  placement.offset = raw_offset > crop ? raw_offset - crop : 0;
  placement.end = raw_end > crop ? raw_end - crop : 0;
  const std::uint64_t visible = placement.end - placement.offset;
  placement.sample_duration = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(visible, std::numeric_limits<std::uint32_t>::max()));
  return placement;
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

// The largest cropped end of any sample of the report, of any kind and length; 0 when the
// report has no sample.
[[nodiscard]] std::uint64_t profile_span_cycles(const package::ProfileReport& report,
                                                std::uint32_t shared_base,
                                                std::uint64_t crop) noexcept;
[[nodiscard]] std::uint64_t profile_span_cycles(const package::LeanProfile& profile,
                                                std::uint32_t shared_base,
                                                std::uint64_t crop) noexcept;

}  // namespace vorn::profile
