#include "vorn/profile/timeline.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

namespace vorn::profile {

namespace {

// The first start reading of every tile that has a sample, in tile order, for both forms.
template <typename OnFirst>
void for_each_first_reading(const package::ProfileReport& report, OnFirst on_first) {
  for (const auto& tile : report.tiles) {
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

std::uint32_t cycle_origin(const package::ProfileReport& report) noexcept {
  return origin_of(report);
}

std::uint32_t cycle_origin(const package::LeanProfile& profile) noexcept {
  return origin_of(profile);
}

std::uint64_t initial_sample_entry_span(const package::ProfileReport& report,
                                        std::uint32_t shared_base) noexcept {
  return entry_span_of(report, shared_base);
}

std::uint64_t initial_sample_entry_span(const package::LeanProfile& profile,
                                        std::uint32_t shared_base) noexcept {
  return entry_span_of(profile, shared_base);
}

std::uint64_t profile_span_cycles(const package::ProfileReport& report, std::uint32_t shared_base,
                                  std::uint64_t crop) noexcept {
  std::uint64_t span = 0;
  for (const auto& tile : report.tiles) {
    for (const auto& sample : tile.samples) {
      span = std::max(span, place_sample(sample, shared_base, crop).end);
    }
  }
  return span;
}

std::uint64_t profile_span_cycles(const package::LeanProfile& profile, std::uint32_t shared_base,
                                  std::uint64_t crop) noexcept {
  std::uint64_t span = 0;
  for (const auto& tile : profile.tiles) {
    for (const auto& sample : package::samples_of(profile, tile)) {
      span = std::max(span, place_sample(sample, shared_base, crop).end);
    }
  }
  return span;
}

}  // namespace vorn::profile
