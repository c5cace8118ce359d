/*
 * Checks the functions that pick or order values by rank: percentile, lower_median, radix_sort and
 * sort_durations. The two that pick a value are held against small worked tables, the two sorts
 * against the standard library's on the same input. For radix_sort each value also carries its
 * starting place, so a loss of stability shows as well as a wrong order.
 */
#include "profile/internal/order_statistics.hpp"

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace detail = vorn::profile::detail;

// The cases fit the index percent * (count - 1) / 100, rounded down, into sorted values. Four
// values at 95 give 285 / 100, so index 2 and the value 30; rounding up would give 40. An empty
// list gives 0.
TEST_CASE("percentile picks the lower nearest rank", "[internal][order_statistics]") {
  std::vector<std::uint32_t> twenty(20);
  for (std::uint32_t i = 0; i < 20; ++i) {
    // The values run from 10 to 200, so a result tells its rank: 190 is the 19th.
    twenty[i] = (i + 1) * 10;
  }
  struct Case {
    const char* what;
    std::vector<std::uint32_t> values;
    std::uint64_t percent;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"empty at 50", {}, 50, 0},
      {"empty at 95", {}, 95, 0},
      {"four at 50", {10, 20, 30, 40}, 50, 20},
      {"four at 95", {10, 20, 30, 40}, 95, 30},
      {"four at 100", {10, 20, 30, 40}, 100, 40},
      {"four at 0", {10, 20, 30, 40}, 0, 10},
      {"two at 50 takes the smaller", {10, 20}, 50, 10},
      {"one at 0", {7}, 0, 7},
      {"one at 95", {7}, 95, 7},
      {"twenty at 95 is the 19th", twenty, 95, 190},
      {"twenty at 50 is the 10th", twenty, 50, 100},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    CHECK(detail::percentile(c.values, c.percent) == c.expected);
  }
}

// In sorted order this is the entry at (count - 1) / 2, rounded down: index 1 of four values.
// Repeats are not collapsed: 2, 2, 9, 9, 9 gives 9, where the distinct values 2 and 9 would give
// 2.
TEST_CASE("the lower median is the smaller middle entry", "[internal][order_statistics]") {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> values;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"one", {7}, 7},
      {"two takes the smaller", {9, 4}, 4},
      {"three", {5, 1, 3}, 3},
      {"four takes the second", {40, 10, 30, 20}, 20},
      {"repeats count each time", {2, 2, 9, 9, 9}, 9},
      {"the largest value", {UINT64_MAX, UINT64_MAX, 0}, UINT64_MAX},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    // A copy, since the call may reorder what it is given and c.values is needed afterwards to
    // show that no entry was lost or changed.
    auto values = c.values;
    CHECK(detail::lower_median(values) == c.expected);
    // It only reorders.
    auto sorted = values;
    auto original = c.values;
    std::ranges::sort(sorted);
    std::ranges::sort(original);
    CHECK(sorted == original);
  }
}

namespace {

// A value with a key and the place it started at, so that stability shows.
struct Keyed {
  std::uint64_t key = 0;
  std::size_t place = 0;

  // Compares the place as well as the key, so two entries with equal keys that swapped places make
  // the lists differ.
  friend bool operator==(const Keyed&, const Keyed&) = default;
};

// The keys in order of key and, among equal keys, of place: what a stable sort gives.
std::vector<Keyed> stably_sorted(std::vector<Keyed> values) {
  // Sorts by the key alone; the places come out ascending among equal keys only because the sort
  // is stable and keyed() numbers them in input order.
  std::ranges::stable_sort(values, {}, &Keyed::key);
  return values;
}

std::vector<Keyed> keyed(const std::vector<std::uint64_t>& keys) {
  std::vector<Keyed> values;
  for (std::size_t place = 0; place < keys.size(); ++place) {
    values.push_back({.key = keys[place], .place = place});
  }
  return values;
}

}  // namespace

TEST_CASE("the radix sort orders by key and keeps equal keys in their order",
          "[internal][order_statistics]") {
  std::mt19937_64 generator(5);
  const auto random_keys = [&](std::size_t count, std::uint64_t mask) {
    std::vector<std::uint64_t> keys(count);
    for (auto& key : keys) {
      // The mask decides which digits can differ. Under 0xFF00'0000'00FF'00FF only bytes 0, 2 and
      // 7 vary, and the other five are zero in every key.
      key = generator() & mask;
    }
    return keys;
  };
  struct Case {
    const char* what;
    std::vector<std::uint64_t> keys;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one", {42}},
      {"already sorted", {1, 2, 3, 4}},
      {"reversed", {4, 3, 2, 1}},
      {"all equal: every digit is shared and no pass runs", {6, 6, 6, 6}},
      {"equal low digits, different high ones", {0x0300'0001, 0x0100'0001, 0x0200'0001}},
      {"equal high digits, different low ones", {0xAB00'0003, 0xAB00'0001, 0xAB00'0002}},
      {"the largest keys", {UINT64_MAX, 0, UINT64_MAX - 1, std::uint64_t{1} << 63U}},
      {"few distinct keys, many repeats", random_keys(5000, 0x3)},
      {"keys in the low 16 bits", random_keys(5000, 0xFFFF)},
      {"keys over all 64 bits", random_keys(5000, UINT64_MAX)},
      {"keys with a gap of shared bytes", random_keys(5000, 0xFF00'0000'00FF'00FF)},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    const auto expected = stably_sorted(keyed(c.keys));
    std::vector<Keyed> scratch;
    auto bytes = keyed(c.keys);
    // Sorts by 8-bit digits over 64-bit keys, at most eight passes. The result must end up in
    // bytes and not in scratch, even after an odd number of passes, as when only three bytes vary.
    detail::radix_sort<8, 64>(bytes, scratch, [](const Keyed& value) { return value.key; });
    CHECK(bytes == expected);
    auto halves = keyed(c.keys);
    // Takes 16-bit digits, so at most four passes, and reuses scratch as the first sort left it:
    // the sort must not depend on its contents.
    detail::radix_sort<16, 64>(halves, scratch, [](const Keyed& value) { return value.key; });
    CHECK(halves == expected);
  }
}

TEST_CASE("a narrow radix sort reads only the low bits of its key",
          "[internal][order_statistics]") {
  // A 32-bit sort of 64-bit keys orders by their low half, stably.
  std::vector<Keyed> values = {{.key = 0x1'0000'0002, .place = 0},
                               {.key = 0x0'0000'0001, .place = 1},
                               {.key = 0x0'0000'0002, .place = 2},
                               {.key = 0x5'0000'0001, .place = 3}};
  std::vector<Keyed> scratch;
  // The low halves are 2, 1, 2, 1, so places 1 and 3 come first, then 0 and 2. Ordering by the
  // whole keys would give 1, 2, 0, 3.
  detail::radix_sort<16, 32>(
      values, scratch, [](const Keyed& value) { return static_cast<std::uint32_t>(value.key); });
  std::vector<std::size_t> places;
  for (const Keyed& value : values) {
    places.push_back(value.place);
  }
  CHECK(places == std::vector<std::size_t>{1, 3, 0, 2});
}

TEST_CASE("durations sort ascending on both sides of the radix threshold",
          "[internal][order_statistics]") {
  std::mt19937 generator(9);
  // 2^16 - 1 and 2^16 sit directly on either side of the threshold, and 2^17 + 3 lies well past it
  // without being a power of two.
  for (const std::size_t count :
       {std::size_t{0}, std::size_t{1}, std::size_t{1000}, (std::size_t{1} << 16U) - 1,
        std::size_t{1} << 16U, (std::size_t{1} << 17U) + 3}) {
    CAPTURE(count);
    std::vector<std::uint32_t> values(count);
    for (auto& value : values) {
      // The generator yields 32-bit values, but its result type may be wider, hence the cast.
      value = static_cast<std::uint32_t>(generator());
    }
    auto expected = values;
    std::ranges::sort(expected);
    detail::sort_durations(values);
    CHECK(values == expected);
  }
}
