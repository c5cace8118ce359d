/*
 * Checks the length of a union of intervals, both for a whole list at once and for an
 * IntervalUnion built up step by step. The first two tests hold union_length on a list against
 * hand-worked values and a brute-force count. The last two then use that same function as the
 * reference for unions fed by add_interval, marked by end_of_tile, emptied by settle and joined by
 * merge_unions. The random generators have fixed seeds, so a failure repeats on the next run.
 */
#include "profile/internal/interval_union.hpp"

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace detail = vorn::profile::detail;

// Intervals are half-open: {5, 8} covers 5, 6 and 7, so its length is 3, and {4, 4} covers
// nothing.
TEST_CASE("union_length counts the positions covered", "[internal][interval_union]") {
  using detail::Interval;
  struct Case {
    const char* what;
    std::vector<Interval> intervals;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0},
      {"one", {{5, 8}}, 3},
      {"touching intervals merge", {{0, 10}, {10, 20}}, 20},
      {"contained", {{0, 10}, {5, 8}}, 10},
      {"overlap and gap", {{5, 8}, {0, 10}, {20, 25}}, 15},
      {"equal starts, different ends", {{0, 3}, {0, 9}, {0, 5}}, 9},
      {"empty intervals cover nothing", {{4, 4}, {9, 9}}, 0},
      {"offsets past 2^32", {{5'000'000'000, 5'000'000'010}, {3, 5}}, 12},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    // Every input order gives the same length.
    auto intervals = c.intervals;
    // next_permutation only steps to later orders and returns false after the last, so the walk
    // must start from the sorted one or it would miss some. The do loop still checks the empty
    // list once.
    std::sort(intervals.begin(), intervals.end());
    do {
      CHECK(detail::union_length(intervals) == c.expected);
    } while (std::next_permutation(intervals.begin(), intervals.end()));
  }
}

TEST_CASE("union_length agrees with counting positions one by one", "[internal][interval_union]") {
  std::mt19937_64 generator(7);
  std::uniform_int_distribution<std::uint64_t> start(0, 2000);
  std::uniform_int_distribution<std::uint64_t> length(0, 60);
  for (int round = 0; round < 20; ++round) {
    CAPTURE(round);
    std::vector<detail::Interval> intervals(300 + static_cast<std::size_t>(round) * 50);
    // Large enough for every position: a start is at most 2000 and a length at most 60, so the
    // last index that can be marked is 2059.
    std::vector<bool> covered(2100);
    for (auto& [first, second] : intervals) {
      first = start(generator);
      second = first + length(generator);
      for (auto at = first; at < second; ++at) {
        covered[at] = true;
      }
    }
    const auto expected =
        static_cast<std::uint64_t>(std::count(covered.begin(), covered.end(), true));
    CHECK(detail::union_length(intervals) == expected);
    // Scaling and shifting every position moves the starts into every byte of the offset;
    // the length scales with them.
    struct Move {
      unsigned scale_bits;
      std::uint64_t shift;
    };
    // None of these moves overflows 64 bits. The largest takes an end of at most 2060 to 2060 *
    // 2^40, a little over 2^51, and then adds a shift just above 2^56.
    for (const Move move : {Move{0, 200}, Move{0, std::uint64_t{1} << 32}, Move{24, 7},
                            Move{40, (std::uint64_t{1} << 56) + 12345}}) {
      CAPTURE(move.scale_bits, move.shift);
      auto moved = intervals;
      for (auto& [first, second] : moved) {
        first = (first << move.scale_bits) + move.shift;
        second = (second << move.scale_bits) + move.shift;
      }
      // The shift binds tighter than the comparison, so the right side is expected * 2^scale_bits;
      // the added offset must not change the length.
      CHECK(detail::union_length(moved) == expected << move.scale_bits);
    }
  }
}

TEST_CASE(
    "intervals added one by one, over tiles and merged unions, cover what they cover "
    "together",
    "[internal][interval_union]") {
  // Enough intervals to pass the merge threshold several times, in and out of order.
  std::mt19937_64 generator(11);
  std::uniform_int_distribution<std::uint64_t> start(0, 400'000);
  std::uniform_int_distribution<std::uint64_t> length(0, 40);
  // The extra 17 keep the count from being a whole multiple of the threshold.
  std::vector<detail::Interval> all(3 * detail::merge_from + 17);
  for (auto& [first, second] : all) {
    first = start(generator);
    second = first + length(generator);
  }
  const std::uint64_t expected = detail::union_length(all);
  // Without this, unions that lost every interval could pass by agreeing on zero.
  REQUIRE(expected > 0);

  struct Case {
    const char* what;
    bool in_order;
    std::size_t tile_every;  // an end of tile after this many intervals; 0 for none
    std::size_t split_at;    // the intervals from here go into a second union, merged in
  };
  const Case cases[] = {
      {"one union, as generated", false, 0, all.size()},
      {"one union, in order", true, 0, all.size()},
      {"tiles of 100 intervals", false, 100, all.size()},
      {"two unions merged", false, 0, all.size() / 3},
      {"two unions over tiles, in order", true, 250, all.size() / 2},
      {"the second union empty", false, 7, all.size()},
      {"the first union empty", false, 7, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    auto intervals = all;
    if (c.in_order) {
      std::ranges::sort(intervals);
    }
    detail::IntervalUnion first;
    detail::IntervalUnion second;
    for (std::size_t index = 0; index < intervals.size(); ++index) {
      // A split_at of all.size() sends everything to the first union and 0 sends everything to the
      // second, which is how the two empty cases arise.
      detail::IntervalUnion& into = index < c.split_at ? first : second;
      // Index 0 qualifies too, so a tile may end before anything was added. With tile_every at 100
      // the calls come before intervals 0, 100, 200 and so on, each on the union that takes the
      // next interval; none follows the last one.
      if (c.tile_every != 0 && index % c.tile_every == 0) {
        detail::end_of_tile(into);
      }
      detail::add_interval(into, intervals[index].first, intervals[index].second);
    }
    detail::merge_unions(first, std::move(second));
    CHECK(detail::union_length(first) == expected);
    // The runs left behind are disjoint, apart and in order.
    for (std::size_t index = 1; index < first.runs.size(); ++index) {
      // The strict comparison demands a gap: runs that merely touch, such as {0, 10} and {10, 20},
      // must have become one.
      CHECK(first.runs[index - 1].second < first.runs[index].first);
    }
  }
}

TEST_CASE("a settled union counts the runs it let go, beside what comes after them",
          "[internal][interval_union]") {
  // Three stretches of the time line that no interval of another reaches, as the tiles
  // listed once give a group of one tile: each settled when it is whole.
  std::mt19937_64 generator(5);
  std::uniform_int_distribution<std::uint64_t> start(0, 90'000);
  std::uniform_int_distribution<std::uint64_t> length(0, 40);
  std::vector<detail::Interval> stretches[3];
  std::vector<detail::Interval> all;
  for (std::uint64_t stretch = 0; stretch < 3; ++stretch) {
    for (std::size_t count = 0; count < detail::merge_from + 100; ++count) {
      // An end is at most 90'040 past the base of its stretch, and the bases are 100'000 apart, so
      // the stretches cannot touch and their lengths simply add up.
      const std::uint64_t first = 100'000 * stretch + start(generator);
      stretches[stretch].emplace_back(first, first + length(generator));
    }
    all.insert(all.end(), stretches[stretch].begin(), stretches[stretch].end());
  }
  const std::uint64_t expected = detail::union_length(all);
  for (const bool settle_later : {false, true}) {
    CAPTURE(settle_later);
    detail::IntervalUnion first;
    detail::IntervalUnion later;
    for (const auto& [start_at, end_at] : stretches[0]) {
      detail::add_interval(first, start_at, end_at);
    }
    detail::settle(first);
    // Let go: their memory too.
    CHECK(first.runs.capacity() == 0);
    CHECK(first.pending.capacity() == 0);
    CHECK(first.scratch.capacity() == 0);
    // Once the runs are gone, this number is all that remains of them. An interval added later
    // that overlapped them would be counted twice, which is why the stretches are kept apart.
    CHECK(first.settled_length == detail::union_length(stretches[0]));
    for (const auto& [start_at, end_at] : stretches[1]) {
      detail::add_interval(first, start_at, end_at);
    }
    for (const auto& [start_at, end_at] : stretches[2]) {
      detail::add_interval(later, start_at, end_at);
    }
    // The union merged in thus brings either intervals still held or only a settled length, and
    // the total has to come out the same.
    if (settle_later) {
      detail::settle(later);
    }
    detail::merge_unions(first, std::move(later));
    CHECK(detail::union_length(first) == expected);
  }
}
