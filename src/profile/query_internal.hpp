// How the query engine works inside: group accumulators, the sample listing, group names
// and the filters; the units they are built of (key sets, interval unions, order statistics,
// the decimal reader) live in internal/. Nothing here is part of the library's
// interface; the unit tests reach in through this header.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "profile/internal/decimal.hpp"
#include "profile/internal/interval_union.hpp"
#include "profile/internal/key_set.hpp"
#include "profile/internal/order_statistics.hpp"
#include "vorn/package/profile.hpp"
#include "vorn/profile/cycle_counts.hpp"
#include "vorn/profile/query.hpp"

namespace vorn::profile::detail {

// The key of a (phase, epoch) pair in `Accumulator::phases`.
[[nodiscard]] constexpr std::uint64_t phase_key(std::uint32_t phase, std::uint32_t epoch) noexcept {
  return std::uint64_t{phase} << 32U | epoch;
}

// Running totals of one group while a query runs.
struct Accumulator {
  Dimensions dimensions;  // those of the group's first sample
  CycleCounts durations;  // visible durations
  // Every visible duration in the order added, when the caller asked for the distributions
  // themselves: a comparison ranks them all.
  bool keeps_durations = false;
  std::vector<std::uint32_t> kept_durations;
  KeySet tiles;  // distinct physical tiles
  // Distinct (phase, epoch) pairs: by `phase_key`, or numbered among the profile's pairs
  // when the pass over a lean profile adds them; never both in one query.
  KeySet phases;
  IntervalUnion intervals;  // of the samples' [offset, end)
  std::uint64_t work_cycles = 0;
  double useful_cycles = 0.0;
  double physical_work_cycles = 0.0;
  std::uint64_t estimated_work_cycles = 0;  // visible cycles of samples with useful work
  std::uint64_t first_offset_cycles = 0;
  std::uint64_t last_offset_cycles = 0;  // largest end

  // The last tile that the add step inserted. Consecutive samples of a group mostly share
  // it, and a repeat then costs no set lookup. It never reaches a summary.
  std::optional<std::uint32_t> last_tile;
};

// The accumulator of a new group: its dimensions and the offset of its first sample.
[[nodiscard]] Accumulator start_accumulator(Dimensions dimensions, std::uint64_t offset);

// Adds one matched sample (visible duration at least 1) to its group, all but its
// (phase, epoch) pair, which the caller inserts into `phases` when the group may not have
// it yet. `useful_work` is that of the sample's step when the sample is whole (its visible
// duration is its full length), and null otherwise: a cut sample's metadata describes the
// whole step, not the part that is left.
void accumulate(Accumulator& accumulator, std::uint32_t physical_tile, std::uint64_t offset,
                std::uint32_t sample_duration, const UsefulWork* useful_work);

// The add step for one sample of the owning form, (phase, epoch) included.
void accumulate(Accumulator& accumulator, const package::CycleSample& sample,
                std::uint32_t physical_tile, std::uint64_t offset, std::uint32_t sample_duration);

// The add step of the first `accumulate`, inline: the pass's loop runs it once per matched
// sample.
[[gnu::always_inline]] inline void add_sample(Accumulator& accumulator, std::uint32_t physical_tile,
                                              std::uint64_t offset, std::uint32_t sample_duration,
                                              const UsefulWork* useful_work) {
  const std::uint64_t end = offset + sample_duration;
  accumulator.durations.add(sample_duration);
  if (accumulator.keeps_durations) {
    accumulator.kept_durations.push_back(sample_duration);
  }
  if (accumulator.last_tile != physical_tile) {
    accumulator.tiles.insert(physical_tile);
    accumulator.last_tile = physical_tile;
    end_of_tile(accumulator.intervals);
  }
  add_interval(accumulator.intervals, offset, end);
  accumulator.work_cycles += sample_duration;
  if (useful_work != nullptr) {
    accumulator.useful_cycles += useful_work->useful_cycles;
    accumulator.physical_work_cycles += useful_work->physical_work_cycles;
    accumulator.estimated_work_cycles += sample_duration;
  }
  accumulator.first_offset_cycles = std::min(accumulator.first_offset_cycles, offset);
  accumulator.last_offset_cycles = std::max(accumulator.last_offset_cycles, end);
}

// Turns a group's totals into its summary row, given the profile's clock and tile count. The
// accumulator's intervals are left merged.
[[nodiscard]] GroupSummary summarize(std::string name, Accumulator& accumulator,
                                     std::uint64_t clock_hz, std::uint64_t profile_tile_count);

// The same, for an accumulator that is not needed afterwards.
[[nodiscard]] GroupSummary summarize(std::string name, Accumulator&& accumulator,
                                     std::uint64_t clock_hz, std::uint64_t profile_tile_count);

// Takes the totals of `later` into `into`, as if its samples had been added there. The
// groups of two passes over different tiles merge this way; figures that depend on the order
// of addition (the floating-point sums) are the caller's to keep exact.
void merge_accumulator(Accumulator& into, Accumulator&& later);

// A matched sample kept for the listing while a query runs; it refers to a step of the
// profile being queried.
struct Candidate {
  std::uint32_t tile = 0;
  std::uint64_t offset_cycles = 0;
  std::uint32_t duration_cycles = 0;
  const package::ProfileStep* step = nullptr;
};

[[nodiscard]] SampleRecord sample_record(const Candidate& candidate);

// The group name of a sample of `step` on `physical_tile`, as a view into the step, a
// fixed text or `buffer`, which is large enough for "phase 4294967295/4294967295".
using NameBuffer = std::array<char, 32>;
[[nodiscard]] std::string_view group_name(const Query& parameters, std::uint32_t physical_tile,
                                          const package::ProfileStep& step,
                                          NameBuffer& buffer) noexcept;

[[nodiscard]] GroupKey group_key(const Query& parameters, std::uint32_t physical_tile,
                                 const package::ProfileStep& step);

// Whether the group name of `step` stands for no value: no kernel, or no entry of the key.
[[nodiscard]] bool has_placeholder_name(const Query& parameters,
                                        const package::ProfileStep& step) noexcept;

// The filters of `parameters` that depend on the step alone: kind, kernel, operation,
// phase and metadata.
[[nodiscard]] bool matches_step(const Query& parameters, const package::ProfileStep& step) noexcept;

// The filters that depend on where the sample ran: its tile and its place in time.
[[nodiscard]] bool matches_placement(const Query& parameters, std::uint32_t tile,
                                     std::uint64_t offset, std::uint32_t sample_duration) noexcept;

[[nodiscard]] std::optional<UsefulWork> useful_work(const package::ProfileStep& step) noexcept;

// The forms of the filters, the group key and the useful work for one sample of the owning
// form, as the tests drive them.
[[nodiscard]] StepKind kind_of(const package::CycleSample& sample) noexcept;

// Whether one visible sample (sample_duration >= 1) passes every filter of the query.
// `offset` and `sample_duration` are the sample's placement on the cropped time line.
[[nodiscard]] bool matches_query(const Query& parameters, std::uint32_t tile,
                                 const package::CycleSample& sample, std::uint64_t offset,
                                 std::uint32_t sample_duration) noexcept;

[[nodiscard]] GroupKey group_key(const Query& parameters, std::uint32_t physical_tile,
                                 const package::CycleSample& sample);

// The first "usefulCycles" and "physicalWorkCycles" entries of the step, read as
// non-negative finite decimal numbers, when physical is at least useful.
[[nodiscard]] std::optional<UsefulWork> useful_work(const package::CycleSample& sample) noexcept;

// Orders groups by the key of `sort_by`, then by `first_offset`, then by name (a real group
// before the placeholder of the same name). Sorting by name keeps the offset for last.
[[nodiscard]] std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& left,
                                                  const GroupSummary& right) noexcept;

}  // namespace vorn::profile::detail
