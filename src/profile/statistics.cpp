#include <algorithm>
#include <cstdint>
#include <span>

#include "vorn/profile/query.hpp"

namespace vorn::profile {

std::uint32_t percentile(std::span<const std::uint32_t> sorted_values,
                         std::uint64_t percent) noexcept {
  if (sorted_values.empty()) {
    return 0;
  }
  // Callers ask for 0 to 100; holding larger values at 100 keeps the index in range
  // instead of reading past the end.
  const std::uint64_t clamped_percent = std::min<std::uint64_t>(percent, 100);
  // Lower nearest rank without interpolation: the result is always an observed value, so
  // the p95 of 20 values is the 19th smallest rather than a blend of two of them.
  const std::uint64_t index = (sorted_values.size() - 1) * clamped_percent / 100;
  return sorted_values[index];
}

}  // namespace vorn::profile
