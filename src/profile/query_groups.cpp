// A group's totals, from its first sample to its summary row and its place in the order.
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query_internal.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::profile::detail {

using package::CycleSample;

// The offset has to be seeded here because the add step only takes a minimum: left at its default
// of 0, first_offset_cycles would stay 0 whatever offsets followed.
Accumulator start_accumulator(Dimensions dimensions, std::uint64_t offset) {
  Accumulator accumulator;
  accumulator.dimensions = std::move(dimensions);
  accumulator.first_offset_cycles = offset;
  return accumulator;
}

void accumulate(Accumulator& accumulator, std::uint32_t physical_tile, std::uint64_t offset,
                std::uint32_t sample_duration, const UsefulWork* useful_work) {
  add_sample(accumulator, physical_tile, offset, sample_duration, useful_work);
}

void accumulate(Accumulator& accumulator, const CycleSample& sample, std::uint32_t physical_tile,
                std::uint64_t offset, std::uint32_t sample_duration) {
  // The overload called below leaves `phases` alone, so the pair has to go in here.
  accumulator.phases.insert(phase_key(sample.step.phase, sample.step.epoch));
  // A sample of 100 cycles cropped to 60 fails this test: its 60 cycles still count in
  // work_cycles, but not in estimated_work_cycles.
  const auto work = sample_duration == duration(sample) ? useful_work(sample.step) : std::nullopt;
  accumulate(accumulator, physical_tile, offset, sample_duration, work ? &*work : nullptr);
}

// Moves the dimensions out of the accumulator, so one accumulator should be summarized once. The
// row's `placeholder` is not set here although compare_groups reads it; that is left to the
// caller.
GroupSummary summarize(std::string name, Accumulator& accumulator, std::uint64_t clock_hz,
                       std::uint64_t profile_tile_count) {
  CycleCounts& durations = accumulator.durations;

  GroupSummary summary;
  summary.name = std::move(name);
  summary.dimensions = std::move(accumulator.dimensions);
  summary.sample_count = durations.size();
  summary.tile_count = accumulator.tiles.size();
  summary.phase_count = accumulator.phases.size();
  // Overlapping samples count once here but in full in work_cycles. Two tiles busy over [0, 100)
  // and [50, 150) give 150 phase cycles and 200 work cycles, hence about 1.33 average active
  // tiles.
  summary.phase_cycles = union_length(accumulator.intervals);
  summary.phase_ms = cycles_to_ms(summary.phase_cycles, clock_hz);
  summary.work_cycles = accumulator.work_cycles;
  summary.useful_cycles = accumulator.useful_cycles;
  summary.estimated_work_cycles = accumulator.estimated_work_cycles;
  summary.first_offset_cycles = accumulator.first_offset_cycles;
  summary.last_offset_cycles = accumulator.last_offset_cycles;

  const auto work = static_cast<double>(accumulator.work_cycles);
  const auto phase_cycles = static_cast<double>(summary.phase_cycles);
  if (!durations.empty()) {
    summary.mean_cycles = work / static_cast<double>(durations.size());
  }
  if (summary.phase_cycles > 0) {
    summary.average_active_tiles = work / phase_cycles;
  }
  // Sums of huge metadata numbers can pass the largest double. Such a sum is held at the
  // largest double, and no ratio is made of it: every figure stays a number, the same in
  // every output format.
  const bool sums_finite =
      std::isfinite(accumulator.useful_cycles) && std::isfinite(accumulator.physical_work_cycles);
  if (!std::isfinite(summary.useful_cycles)) {
    summary.useful_cycles = std::numeric_limits<double>::max();
  }
  // Only samples with known useful work enter the divisor. One of 100 cycles with 60 useful,
  // beside one of 50 without metadata, gives 60 / 100 = 0.6, not 60 / 150.
  if (sums_finite && accumulator.estimated_work_cycles != 0) {
    summary.useful_utilization =
        accumulator.useful_cycles / static_cast<double>(accumulator.estimated_work_cycles);
  }
  if (sums_finite && accumulator.physical_work_cycles > 0.0) {
    summary.work_lane_occupancy = accumulator.useful_cycles / accumulator.physical_work_cycles;
  }
  // Every tile of the profile could have worked over the union, not just the group's own.
  const double device_cycles = phase_cycles * static_cast<double>(profile_tile_count);
  // The test on estimated cycles keeps a group with no known useful work from reporting a ratio of
  // 0. With 60 useful cycles over a union of 100 on a profile of 4 tiles, the figure is 60 / 400 =
  // 0.15.
  if (sums_finite && accumulator.estimated_work_cycles > 0 && device_cycles > 0.0) {
    summary.device_useful_utilization = accumulator.useful_cycles / device_cycles;
  }

  summary.p50_cycles = durations.percentile(50);
  summary.p95_cycles = durations.percentile(95);
  summary.maximum_cycles = durations.maximum();
  return summary;
}

GroupSummary summarize(std::string name, Accumulator&& accumulator, std::uint64_t clock_hz,
                       std::uint64_t profile_tile_count) {
  // A named rvalue reference is an lvalue, so this picks the overload above and does not call
  // itself.
  return summarize(std::move(name), accumulator, clock_hz, profile_tile_count);
}

// `into` keeps its own dimensions, while `later` is consumed and should not be used again.
void merge_accumulator(Accumulator& into, Accumulator&& later) {
  into.durations.merge(std::move(later.durations));
  // Kept durations are in no particular order, so the shorter list joins the longer one.
  std::vector<std::uint32_t>& kept = into.kept_durations;
  // Merging 10 kept durations with 1000 copies only the 10, whichever side holds them.
  if (later.kept_durations.size() > kept.size()) {
    kept.swap(later.kept_durations);
  }
  kept.insert(kept.end(), later.kept_durations.begin(), later.kept_durations.end());
  later.kept_durations = {};
  into.tiles.insert_all(later.tiles);
  into.phases.insert_all(later.phases);
  merge_unions(into.intervals, std::move(later.intervals));
  into.work_cycles += later.work_cycles;
  // group_samples splits the tiles among passes only when these floating-point sums are exact in
  // any order.
  into.useful_cycles += later.useful_cycles;
  into.physical_work_cycles += later.physical_work_cycles;
  into.estimated_work_cycles += later.estimated_work_cycles;
  // Relies on both sides having been started from a real sample: a default offset of 0 would win
  // the minimum.
  into.first_offset_cycles = std::min(into.first_offset_cycles, later.first_offset_cycles);
  into.last_offset_cycles = std::max(into.last_offset_cycles, later.last_offset_cycles);
  // Forgetting the tile makes the next add_sample insert its tile and call end_of_tile first,
  // rather than carry on a run of one tile into the merged intervals.
  into.last_tile.reset();
}

std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& left,
                                    const GroupSummary& right) noexcept {
  std::strong_ordering primary = std::strong_ordering::equal;
  // Largest first: the right side goes on the left of <=>.
  switch (sort_by) {
    case SortBy::PhaseCycles:
      // With 500 phase cycles on the left and 300 on the right, 300 <=> 500 is less, so the left
      // group comes first.
      primary = right.phase_cycles <=> left.phase_cycles;
      break;
    case SortBy::WorkCycles:
      primary = right.work_cycles <=> left.work_cycles;
      break;
    case SortBy::MaximumCycles:
      primary = right.maximum_cycles <=> left.maximum_cycles;
      break;
    case SortBy::Samples:
      primary = right.sample_count <=> left.sample_count;
      break;
    case SortBy::Name:
      primary = left.name <=> right.name;
      if (primary == 0) {
        primary = left.placeholder <=> right.placeholder;
      }
      break;
  }
  if (primary != 0) {
    return primary;
  }
  // Groups that tie on the sort key are listed by whichever started earlier.
  if (const auto by_offset = left.first_offset_cycles <=> right.first_offset_cycles;
      by_offset != 0) {
    return by_offset;
  }
  // std::string compares its bytes as unsigned char, so non-ASCII names sort after ASCII.
  if (const auto by_name = left.name <=> right.name; by_name != 0) {
    return by_name;
  }
  // After a sort by name this is always equal, as the placeholder flags were compared above; for
  // the other keys it still separates two groups of one name.
  return left.placeholder <=> right.placeholder;
}

}  // namespace vorn::profile::detail
