#include "vorn/profile/timeline.hpp"

#include <algorithm>
#include <cstdint>

namespace vorn::profile {

std::uint32_t cycle_origin(const package::ProfileReport& report) noexcept {
  const package::TileProfile* reference_tile = nullptr;
  for (const auto& tile : report.tiles) {
    if (!tile.samples.empty()) {
      reference_tile = &tile;
      break;
    }
  }
  if (reference_tile == nullptr) {
    return 0;
  }
  const std::uint32_t reference = reference_tile->samples.front().start_cycle;
  std::int32_t minimum_delta = 0;
  for (const auto& tile : report.tiles) {
    if (tile.samples.empty()) {
      continue;
    }
    // Two's complement reading of the modular difference: 2^31 or more counts as before.
    const auto delta = static_cast<std::int32_t>(tile.samples.front().start_cycle - reference);
    minimum_delta = std::min(minimum_delta, delta);
  }
  return reference + static_cast<std::uint32_t>(minimum_delta);
}

std::uint64_t initial_sample_entry_span(const package::ProfileReport& report,
                                        std::uint32_t shared_base) noexcept {
  std::uint64_t span = 0;
  for (const auto& tile : report.tiles) {
    if (!tile.samples.empty()) {
      span = std::max(span, counter_offset(tile.samples.front().start_cycle, shared_base));
    }
  }
  return span;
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

}  // namespace vorn::profile
