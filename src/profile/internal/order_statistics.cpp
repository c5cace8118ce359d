#include "profile/internal/order_statistics.hpp"

namespace vorn::profile::detail {

std::uint32_t percentile(std::span<const std::uint32_t> sorted_values,
                         std::uint64_t percent) noexcept {
  if (sorted_values.empty()) {
    return 0;
  }
  // Above 100 would index past the end; it reads as the largest value.
  const std::uint64_t index =
      (sorted_values.size() - 1) * std::min<std::uint64_t>(percent, 100) / 100;
  return sorted_values[index];
}

std::uint64_t lower_median(std::span<std::uint64_t> values) noexcept {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>((values.size() - 1) / 2);
  std::ranges::nth_element(values, middle);
  return *middle;
}

}  // namespace vorn::profile::detail
