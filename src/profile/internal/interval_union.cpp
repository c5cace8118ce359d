#include "profile/internal/interval_union.hpp"

#include "profile/internal/order_statistics.hpp"

namespace vorn::profile::detail {

void merge_pending(IntervalUnion& intervals) {
  std::vector<Interval>& pending = intervals.pending;
  if (pending.empty()) {
    return;
  }
  if (!intervals.pending_in_order) {
    // By start alone, which is all that the union needs: among equal starts the order
    // cannot change the covered length. The comparison sort of millions of intervals cost
    // more than the rest of a query; byte digits keep the buckets few for the short lists
    // of a tile.
    radix_sort<8, 64>(pending, intervals.scratch,
                      [](const Interval& interval) { return interval.first; });
  }
  std::vector<Interval>& merged = intervals.scratch;
  merged.clear();
  merged.reserve(intervals.runs.size() + pending.size());
  const auto append = [&merged](const Interval& interval) {
    if (!merged.empty() && interval.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, interval.second);
    } else {
      merged.push_back(interval);
    }
  };
  auto run = intervals.runs.begin();
  for (const Interval& interval : pending) {
    for (; run != intervals.runs.end() && run->first <= interval.first; ++run) {
      append(*run);
    }
    append(interval);
  }
  for (; run != intervals.runs.end(); ++run) {
    append(*run);
  }
  intervals.runs.swap(merged);
  pending.clear();
  intervals.pending_in_order = true;
}

void settle(IntervalUnion& intervals) {
  merge_pending(intervals);
  for (const auto& [start, end] : intervals.runs) {
    intervals.settled_length += end - start;
  }
  // Swapped with empty lists, which give their memory back, where assigning {} keeps it.
  std::vector<Interval>().swap(intervals.runs);
  std::vector<Interval>().swap(intervals.pending);
  std::vector<Interval>().swap(intervals.scratch);
}

void merge_unions(IntervalUnion& into, IntervalUnion&& later) {
  into.settled_length += later.settled_length;
  merge_pending(into);
  merge_pending(later);
  into.pending = std::move(later.runs);
  into.pending_in_order = true;
  merge_pending(into);
}

std::uint64_t union_length(IntervalUnion& intervals) {
  merge_pending(intervals);
  std::uint64_t total = intervals.settled_length;
  for (const auto& [start, end] : intervals.runs) {
    total += end - start;
  }
  return total;
}

std::uint64_t union_length(std::span<const Interval> intervals) {
  IntervalUnion pieces;
  pieces.pending.assign(intervals.begin(), intervals.end());
  pieces.pending_in_order = false;
  return union_length(pieces);
}

}  // namespace vorn::profile::detail
