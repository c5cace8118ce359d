#include "vorn/profile/cycle_counts.hpp"

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using vorn::profile::CycleCounts;

namespace {

// The lower nearest rank of a sorted list, as the statistics define it.
std::uint32_t sorted_percentile(const std::vector<std::uint32_t>& sorted, std::uint64_t percent) {
  if (sorted.empty()) {
    return 0;
  }
  return sorted[(sorted.size() - 1) * std::min<std::uint64_t>(percent, 100) / 100];
}

// Checks every figure of `counts` against the sorted list of the same values.
void check_against_sorted(CycleCounts& counts, std::vector<std::uint32_t> values) {
  std::ranges::sort(values);
  REQUIRE(counts.size() == values.size());
  CHECK(counts.empty() == values.empty());
  CHECK(counts.minimum() == (values.empty() ? 0 : values.front()));
  CHECK(counts.maximum() == (values.empty() ? 0 : values.back()));
  for (const std::uint64_t percent : {0U, 1U, 5U, 25U, 50U, 75U, 95U, 99U, 100U, 250U}) {
    CAPTURE(percent);
    CHECK(counts.percentile(percent) == sorted_percentile(values, percent));
  }
  // Ranks spread over the whole list, first and last included.
  const std::size_t step = std::max<std::size_t>(1, values.size() / 97);
  for (std::size_t rank = 0; rank < values.size(); rank += step) {
    CAPTURE(rank);
    CHECK(counts.at_rank(rank) == values[rank]);
  }
  if (!values.empty()) {
    CHECK(counts.at_rank(values.size() - 1) == values.back());
  }
  // The runs expand to the sorted list.
  std::vector<std::uint32_t> expanded;
  for (const auto& run : counts.runs()) {
    CHECK(run.count > 0);
    expanded.insert(expanded.end(), run.count, run.value);
  }
  CHECK(expanded == values);
}

struct Distribution {
  std::string what;
  std::size_t size;
  std::uint32_t smallest;
  std::uint32_t spread;  // values drawn from [smallest, smallest + spread)
};

std::vector<std::uint32_t> draw(const Distribution& distribution, std::mt19937_64& generator) {
  std::vector<std::uint32_t> values(distribution.size);
  for (auto& value : values) {
    value = distribution.smallest + static_cast<std::uint32_t>(generator() % distribution.spread);
  }
  return values;
}

// Lists in one block and in many, below and above the size at which a block counts its
// values, values at both ends of the 32-bit range.
const std::vector<Distribution> distributions = {
    {"nothing", 0, 0, 1},
    {"one value", 1, 12345, 1},
    {"a few, repeated", 50, 3, 4},
    {"one block, listed", 10'000, 100, 60'000},
    {"one block, counted", 600'000, 1'000, 20'000},
    {"one value many times", 300'000, 77, 1},
    {"across a block boundary, counted", 700'000, 65'000, 1'000},
    {"many blocks, listed", 50'000, 1, 4'000'000'000U},
    {"a few blocks, counted", 1'200'000, 1, 200'000},
    {"the top of the range", 300'000, 4'294'900'000U, 67'295},
    {"zero included", 300'000, 0, 3},
};

}  // namespace

TEST_CASE("counted cycles give the ranks of the sorted list", "[cycle_counts]") {
  std::mt19937_64 generator(29);
  for (const auto& distribution : distributions) {
    CAPTURE(distribution.what);
    const std::vector<std::uint32_t> values = draw(distribution, generator);
    CycleCounts counts;
    for (const std::uint32_t value : values) {
      counts.add(value);
    }
    check_against_sorted(counts, values);
    // Reading ranks reorders a listed block: the figures stay the same when read again.
    check_against_sorted(counts, values);
    CycleCounts from_list(values);
    CHECK(from_list == counts);
    // A block sorted for a rank and then grown is read in order again.
    std::vector<std::uint32_t> grown = values;
    for (const std::uint32_t value :
         draw({distribution.what, 600, distribution.smallest, distribution.spread}, generator)) {
      counts.add(value);
      grown.push_back(value);
    }
    check_against_sorted(counts, grown);
  }
}

TEST_CASE("merged counts equal the counts of all values", "[cycle_counts]") {
  std::mt19937_64 generator(31);
  // Each side listed or counted, in one block or several, and empty sides.
  const std::vector<std::pair<Distribution, Distribution>> pairs = {
      {{"listed", 1'000, 10, 500}, {"listed", 2'000, 300, 500}},
      {{"listed", 1'000, 10, 500}, {"counted", 600'000, 10, 5'000}},
      {{"counted", 600'000, 10, 5'000}, {"listed", 1'000, 10, 500}},
      {{"counted", 600'000, 10, 5'000}, {"counted", 700'000, 2'000, 90'000}},
      {{"two lists that together count", 200'000, 10, 100}, {"", 200'000, 50, 100}},
      {{"other blocks", 1'000, 10, 500}, {"", 1'000, 3'000'000'000U, 5}},
      {{"empty", 0, 0, 1}, {"listed", 1'000, 10, 500}},
      {{"listed", 1'000, 10, 500}, {"empty", 0, 0, 1}},
  };
  for (const auto& [first, second] : pairs) {
    CAPTURE(first.what, second.what);
    const auto first_values = draw(first, generator);
    const auto second_values = draw(second, generator);
    CycleCounts merged(first_values);
    CycleCounts later(second_values);
    merged.merge(std::move(later));
    CHECK(later.empty());
    std::vector<std::uint32_t> all = first_values;
    all.insert(all.end(), second_values.begin(), second_values.end());
    check_against_sorted(merged, all);
    // Values added after a merge land in the merged blocks.
    merged.add(5);
    all.push_back(5);
    check_against_sorted(merged, all);
  }
}

TEST_CASE("counts compare by the values they hold", "[cycle_counts]") {
  const std::vector<std::uint32_t> values = {5, 70'000, 5, 1, 4'000'000'000U};
  std::vector<std::uint32_t> reversed(values.rbegin(), values.rend());
  CHECK(CycleCounts(values) == CycleCounts(reversed));
  CHECK_FALSE(CycleCounts(values) == CycleCounts(std::vector<std::uint32_t>{5, 70'000, 1}));
  CHECK_FALSE(CycleCounts(std::vector<std::uint32_t>{5, 5}) ==
              CycleCounts(std::vector<std::uint32_t>{5, 6}));
  CHECK(CycleCounts() == CycleCounts(std::vector<std::uint32_t>{}));
}

TEST_CASE("a value added many times at once equals it added one by one", "[cycle_counts]") {
  // Counts that stay in a list, that make a list count, and that land in a counted block.
  CycleCounts at_once;
  CycleCounts one_by_one;
  for (const auto& [value, count] : std::vector<std::pair<std::uint32_t, std::uint64_t>>{
           {9, 3}, {70'000, 1}, {12, 300'000}, {9, 5}, {11, 0}}) {
    at_once.add(value, count);
    for (std::uint64_t time = 0; time < count; ++time) {
      one_by_one.add(value);
    }
  }
  CHECK(at_once == one_by_one);
  CHECK(at_once.size() == 300'009);
  CHECK(at_once.at_rank(7) == 9);
  CHECK(at_once.at_rank(8) == 12);
  CHECK(at_once.maximum() == 70'000);
}
