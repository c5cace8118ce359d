// Order statistics of the analyses' duration lists: ranks of a sorted list, the lower
// median, and the one sort that puts millions of integer keys in order.
//
//   std::vector<std::uint32_t> cycles = ...;
//   sort_durations(cycles);
//   const std::uint32_t p95_cycles = percentile(cycles, 95);
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vorn::profile::detail {

// Lower nearest-rank percentile of values sorted ascending: the entry at index
// (n - 1) * percent / 100, truncating; 0 for no values.
[[nodiscard]] std::uint32_t percentile(std::span<const std::uint32_t> sorted_values,
                                       std::uint64_t percent) noexcept;

// The entry at index (n - 1) / 2 of the values in ascending order, which the call leaves
// partly ordered; there is at least one value.
[[nodiscard]] std::uint64_t lower_median(std::span<std::uint64_t> values) noexcept;

// Sorts `values` by `key_of(value)`, an unsigned key of at most `key_bits` bits, keeping
// values of equal keys in their order. Least significant digit first, `digit_bits` a pass:
// a few passes over the values in place of the twenty-odd of a comparison sort over
// millions of them. A digit that all keys share costs no pass: offsets seldom use their
// high bytes. Wide digits mean few passes but many buckets to clear, so they suit long
// lists; `scratch` is reused across calls.
template <unsigned digit_bits, unsigned key_bits, typename Value, typename Allocator,
          typename KeyOf>
void radix_sort(std::vector<Value, Allocator>& values, std::vector<Value, Allocator>& scratch,
                KeyOf key_of) {
  static_assert(digit_bits > 0 && digit_bits <= 16 && key_bits % digit_bits == 0);
  constexpr unsigned pass_count = key_bits / digit_bits;
  constexpr std::size_t bucket_count = std::size_t{1} << digit_bits;
  constexpr std::uint64_t digit_mask = bucket_count - 1;
  // Narrow digits count every pass in one read of the values; the counts of wide digits
  // would not stay in the cache together, so each pass counts its own.
  constexpr bool count_all_first = pass_count * bucket_count <= 4096;
  if (values.size() < 2) {
    return;
  }
  const auto digit = [&key_of](const Value& value, unsigned pass) {
    return static_cast<std::size_t>(
        (static_cast<std::uint64_t>(key_of(value)) >> (pass * digit_bits)) & digit_mask);
  };
  std::vector<std::size_t> counts((count_all_first ? pass_count : 1) * bucket_count);
  if constexpr (count_all_first) {
    for (const Value& value : values) {
      for (unsigned pass = 0; pass < pass_count; ++pass) {
        ++counts[pass * bucket_count + digit(value, pass)];
      }
    }
  }
  for (unsigned pass = 0; pass < pass_count; ++pass) {
    const std::span<std::size_t> count(counts.data() + (count_all_first ? pass * bucket_count : 0),
                                       bucket_count);
    if constexpr (!count_all_first) {
      std::ranges::fill(count, 0);
      for (const Value& value : values) {
        ++count[digit(value, pass)];
      }
    }
    if (count[digit(values.front(), pass)] == values.size()) {
      continue;  // every key has the digit of the first
    }
    std::size_t position = 0;
    for (std::size_t& bucket : count) {
      position += std::exchange(bucket, position);
    }
    scratch.resize(values.size());
    for (const Value& value : values) {
      scratch[count[digit(value, pass)]++] = value;
    }
    values.swap(scratch);
  }
}

// Sorts durations ascending. Below as many values as the radix sort has buckets, clearing
// the buckets would cost more than it saves, and a comparison sort runs instead.
inline void sort_durations(std::vector<std::uint32_t>& values) {
  constexpr std::size_t radix_from = std::size_t{1} << 16U;
  if (values.size() < radix_from) {
    std::ranges::sort(values);
    return;
  }
  std::vector<std::uint32_t> scratch;
  radix_sort<16, 32>(values, scratch, [](std::uint32_t value) { return value; });
}

}  // namespace vorn::profile::detail
