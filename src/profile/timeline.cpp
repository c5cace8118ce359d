#include "vorn/profile/timeline.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace vorn::profile {

namespace {

// The first start reading of every tile that has a sample, in tile order, for both forms.
template <typename OnFirst>
void for_each_first_reading(const package::Profile& profile, OnFirst on_first) {
  for (const auto& tile : profile.tiles) {
    if (!tile.samples.empty()) {
      on_first(tile.samples.front().start_cycle);
    }
  }
}

template <typename OnFirst>
void for_each_first_reading(const package::LeanProfile& profile, OnFirst on_first) {
  for (const auto& tile : profile.tiles) {
    const auto samples = package::samples_of(profile, tile);
    if (!samples.empty()) {
      on_first(samples.front().start_cycle);
    }
  }
}

template <typename Profile>
std::uint32_t origin_of(const Profile& profile) noexcept {
  // The first non-empty tile's reading is the reference that the others are compared to.
  std::optional<std::uint32_t> reference;
  std::int32_t minimum_delta = 0;
  for_each_first_reading(profile, [&](std::uint32_t reading) {
    if (!reference) {
      reference = reading;
    }
    // Two's complement reading of the modular difference: 2^31 or more counts as before.
    minimum_delta = std::min(minimum_delta, static_cast<std::int32_t>(reading - *reference));
  });
  return reference ? *reference + static_cast<std::uint32_t>(minimum_delta) : 0;
}

template <typename Profile>
std::uint64_t entry_span_of(const Profile& profile, std::uint32_t shared_base) noexcept {
  std::uint64_t span = 0;
  for_each_first_reading(profile, [&](std::uint32_t reading) {
    span = std::max(span, counter_offset(reading, shared_base));
  });
  return span;
}

}  // namespace

std::uint32_t cycle_origin(const package::Profile& profile) noexcept {
  return origin_of(profile);
}

std::uint32_t cycle_origin(const package::LeanProfile& profile) noexcept {
  return origin_of(profile);
}

std::uint64_t initial_sample_entry_span(const package::Profile& profile,
                                        std::uint32_t shared_base) noexcept {
  return entry_span_of(profile, shared_base);
}

std::uint64_t initial_sample_entry_span(const package::LeanProfile& profile,
                                        std::uint32_t shared_base) noexcept {
  return entry_span_of(profile, shared_base);
}

namespace {

template <typename Samples>
auto tile_samples(const package::Profile&, const Samples& tile) {
  return std::span(tile.samples);
}

auto tile_samples(const package::LeanProfile& profile, const package::LeanTile& tile) {
  return package::samples_of(profile, tile);
}

// Whether the rule of consecutive steps puts some start of the profile past 2^32 - 1 and
// none below 0. Signed positions: a step back from a tile's first sample goes negative.
template <typename Profile>
bool is_long_run(const Profile& profile, std::uint32_t origin) noexcept {
  constexpr std::int64_t period = std::int64_t{1} << 32;
  // Beyond this a position cannot be represented (a hostile profile of more than 2^31
  // samples of 2^32 cycles each); such a profile is not placed by the rule.
  constexpr std::int64_t ceiling = std::numeric_limits<std::int64_t>::max() - 2 * period;
  bool beyond_period = false;
  for (const auto& tile : profile.tiles) {
    const auto samples = tile_samples(profile, tile);
    if (samples.empty()) {
      continue;
    }
    std::int64_t end = 0;
    std::uint32_t end_reading = 0;
    bool first = true;
    for (const auto& sample : samples) {
      std::int64_t start = 0;
      if (first) {
        start = static_cast<std::int64_t>(counter_offset(sample.start_cycle, origin));
        first = false;
      } else {
        start = end + static_cast<std::int32_t>(sample.start_cycle - end_reading);
        if (start < 0 || start > ceiling) {
          return false;
        }
        beyond_period = beyond_period || start >= period;
      }
      end = start + static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle);
      end_reading = sample.end_cycle;
    }
  }
  return beyond_period;
}

template <typename Profile>
TimeLine time_line_of(const Profile& profile) noexcept {
  const std::uint32_t origin = origin_of(profile);
  return {.origin_reading = origin, .long_run = is_long_run(profile, origin)};
}

template <typename Profile>
std::uint64_t span_of(const Profile& profile, const TimeLine& line, std::uint64_t crop) noexcept {
  std::uint64_t span = 0;
  for (const auto& tile : profile.tiles) {
    TileWalk walk(line);
    for (const auto& sample : tile_samples(profile, tile)) {
      span = std::max(span, crop_position(walk.next(sample), crop).end_cycles);
    }
  }
  return span;
}

}  // namespace

TimeLine time_line(const package::Profile& profile) noexcept {
  return time_line_of(profile);
}

TimeLine time_line(const package::LeanProfile& profile) noexcept {
  return time_line_of(profile);
}

std::uint64_t profile_span_cycles(const package::Profile& profile, const TimeLine& line,
                                  std::uint64_t crop) noexcept {
  return span_of(profile, line, crop);
}

std::uint64_t profile_span_cycles(const package::LeanProfile& profile, const TimeLine& line,
                                  std::uint64_t crop) noexcept {
  return span_of(profile, line, crop);
}

}  // namespace vorn::profile
