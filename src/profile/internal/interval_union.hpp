// The union of a group's intervals on the time line, built as samples are added: how many
// positions at least one of the group's samples covers.
//
//   IntervalUnion covered;
//   add_interval(covered, 0, 10);
//   add_interval(covered, 5, 20);
//   const std::uint64_t phase_cycles = union_length(covered);  // 20
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vorn::profile::detail {

// A half-open interval [first, second) of offsets.
using Interval = std::pair<std::uint64_t, std::uint64_t>;

struct IntervalUnion {
  // The length of runs that no later interval can touch, counted and let go (`settle`).
  std::uint64_t settled_length = 0;
  std::vector<Interval> runs;     // disjoint and in order of start; touching runs joined
  std::vector<Interval> pending;  // added since the last merge into `runs`
  bool pending_in_order = true;   // whether `pending` is in order of start
  std::vector<Interval> scratch;  // the next `runs` while a merge runs
};

// Below this many pending intervals a group never merges them into its runs between tiles.
inline constexpr std::size_t merge_from = 4096;

// Merges the pending intervals into the runs. The pending intervals of one tile come in
// the order the tile ran them, so they seldom need sorting first.
void merge_pending(IntervalUnion& intervals);

// Adds one interval. An interval that starts inside or at the end of the last pending one
// lengthens it, so a tile's back-to-back samples of one group take one entry. Inline: it
// runs once per matched sample.
inline void add_interval(IntervalUnion& intervals, std::uint64_t start, std::uint64_t end) {
  std::vector<Interval>& pending = intervals.pending;
  if (!pending.empty()) {
    Interval& last = pending.back();
    if (last.first <= start && start <= last.second) {
      last.second = std::max(last.second, end);
      return;
    }
    if (start < last.first) {
      intervals.pending_in_order = false;
    }
  }
  pending.emplace_back(start, end);
  // Merging costs the runs and the pending intervals together, so a long list of runs
  // waits for as many pending ones: each interval then takes part in few merges.
  if (pending.size() >= merge_from && pending.size() >= intervals.runs.size()) {
    merge_pending(intervals);
  }
}

// A tile's intervals are merged as the next tile starts, while they are still in order and
// the runs are not many more than they.
inline void end_of_tile(IntervalUnion& intervals) {
  if (4 * intervals.pending.size() >= intervals.runs.size()) {
    merge_pending(intervals);
  }
}

// Counts the union as it stands and lets its runs go, for a union that takes no interval
// that could overlap them any more: a group of one tile after the tile's samples, which
// would otherwise hold an interval for every busy stretch of the tile to the end of the pass.
void settle(IntervalUnion& intervals);

// Takes the union of `later` into `into`; both are left merged. Settled lengths add up:
// a settled union never overlaps what it is merged with.
void merge_unions(IntervalUnion& into, IntervalUnion&& later);

// The number of positions covered; the union is left merged.
[[nodiscard]] std::uint64_t union_length(IntervalUnion& intervals);

// The number of positions covered by at least one interval; any order.
[[nodiscard]] std::uint64_t union_length(std::span<const Interval> intervals);

}  // namespace vorn::profile::detail
