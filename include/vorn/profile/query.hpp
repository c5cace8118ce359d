// The query engine: where did the time go?
//
// A `Query` selects samples of one report (by kind, kernel, operation text, tile, phase,
// metadata and a point in time), groups them (by kind, kernel, operation, phase, tile or a
// metadata value), summarises every group, orders and limits the groups and lists the
// longest matched samples. All positions are offsets on the report's common time line
// (timeline.hpp), with the initial entry span cropped off unless `shared_clock` is set.
//
//   vorn::profile::Query parameters;              // every sample, grouped by kernel
//   parameters.kind = vorn::profile::StepKind::Compute;
//   parameters.sort_by = vorn::profile::SortBy::WorkCycles;
//   parameters.sample_limit = 10;
//   const vorn::profile::QueryReport result = vorn::profile::query(report, parameters);
//   for (const auto& group : result.groups)
//     std::printf("%s %llu\n", group.name.c_str(), (unsigned long long)group.phase_cycles);
//
// Nothing here fails: odd input is skipped or defaulted, ratios without a denominator are
// absent, and the results never depend on hash order.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/package/lean_profile.hpp"
#include "vorn/package/report.hpp"

namespace vorn::profile {

// Mirrors package::ProfileStepKind value for value.
enum class StepKind : std::uint8_t {
  Exchange = 0,
  Compute = 1,
  Synchronization = 2,
  Idle = 3,
};

enum class GroupBy : std::uint8_t {
  Kind = 0,       // the kind word
  Kernel = 1,     // the kernel name, "(no kernel)" for none
  Operation = 2,  // the operation name
  Phase = 3,      // the (phase, epoch) pair
  Tile = 4,       // the physical tile
  Metadata = 5,   // the value of the metadata entry named by `Query::metadata_key`
};

enum class SortBy : std::uint8_t {
  PhaseCycles = 0,    // largest first
  WorkCycles = 1,     // largest first
  MaximumCycles = 2,  // largest first
  Samples = 3,        // largest first
  Name = 4,           // ascending byte order
};

struct MetadataFilter {
  std::string name;                  // an entry of this name must be present
  std::optional<std::string> value;  // and, when given, carry this value in that same entry

  friend bool operator==(const MetadataFilter&, const MetadataFilter&) = default;
};

// Take the default and set what differs: the default selects every visible sample,
// groups by kernel, sorts by phase cycles, crops the entry span and lists no sample.
struct Query {
  GroupBy group_by = GroupBy::Kernel;
  SortBy sort_by = SortBy::PhaseCycles;
  std::optional<StepKind> kind;
  std::optional<std::string> kernel;              // exact match
  std::optional<std::string> operation_contains;  // contiguous piece of the operation
  std::set<std::uint32_t> tiles;                  // empty keeps all
  std::set<std::uint32_t> phases;                 // empty keeps all; epochs play no part
  std::vector<MetadataFilter> metadata;           // all must hold
  std::optional<std::string> metadata_key;        // used by GroupBy::Metadata only
  std::optional<std::uint64_t> at_offset;         // keep samples covering this offset
  bool shared_clock = false;                      // true: no initial crop
  std::optional<std::uint64_t> limit;             // most groups listed
  std::uint64_t sample_limit = 0;                 // most samples listed; 0 lists none

  friend bool operator==(const Query&, const Query&) = default;
};

[[nodiscard]] StepKind kind_of(const package::CycleSample& sample) noexcept;

// "exchange", "compute", "synchronization" or "idle".
[[nodiscard]] std::string_view kind_name(StepKind kind) noexcept;
[[nodiscard]] std::string_view kind_name(const package::CycleSample& sample) noexcept;

// Whether one visible sample (sample_duration >= 1) passes every filter of the query.
// `offset` and `sample_duration` are the sample's placement on the cropped time line.
[[nodiscard]] bool matches_query(const Query& parameters, std::uint32_t tile,
                                 const package::CycleSample& sample, std::uint64_t offset,
                                 std::uint32_t sample_duration) noexcept;

using Dimensions = std::map<std::string, std::string>;

struct GroupKey {
  std::string name;
  Dimensions dimensions;  // empty for Kind, Kernel and Operation

  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

[[nodiscard]] GroupKey group_key(const Query& parameters, std::uint32_t physical_tile,
                                 const package::CycleSample& sample);

// A half-open interval [first, second) of offsets.
using Interval = std::pair<std::uint64_t, std::uint64_t>;

// An exact set of 64-bit keys, kept in one array with open addressing. A group meets the
// same few tiles and phases over and over: finding a key that is already there costs a
// multiply and a probe or two and never allocates, where a tree set walks a dozen nodes
// and allocates one for every new key.
class KeySet {
 public:
  // Adds the key; false when it was there already.
  bool insert(std::uint64_t key);
  [[nodiscard]] bool contains(std::uint64_t key) const noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  // Free slots hold this value, so the key of the same value is recorded apart.
  static constexpr std::uint64_t kFree = std::numeric_limits<std::uint64_t>::max();

  // The slot that holds the key, or the free one where it belongs; the table is not empty.
  [[nodiscard]] std::size_t position(std::uint64_t key) const noexcept;
  void grow();

  // Empty, or a power of two long and at most three quarters full: fuller tables probe
  // longer, emptier ones cost a group that meets thousands of keys more memory than its
  // samples take.
  std::vector<std::uint64_t> slots_;
  std::size_t size_ = 0;
  bool holds_free_key_ = false;
};

// The key of a (phase, epoch) pair in `Accumulator::phases`.
[[nodiscard]] constexpr std::uint64_t phase_key(std::uint32_t phase, std::uint32_t epoch) noexcept {
  return std::uint64_t{phase} << 32U | epoch;
}

// Running totals of one group while a query runs.
struct Accumulator {
  Dimensions dimensions;                 // those of the group's first sample
  std::vector<std::uint32_t> durations;  // visible durations, in the order added
  KeySet tiles;                          // distinct physical tiles
  KeySet phases;                         // distinct (phase, epoch) pairs, by `phase_key`
  // Intervals whose union is that of the samples' intervals: a sample that continues the
  // last entry lengthens it, and a full list is folded into the disjoint runs of its union.
  std::vector<Interval> intervals;
  std::uint64_t work_cycles = 0;
  double useful_cycles = 0.0;
  double physical_work_cycles = 0.0;
  std::uint64_t estimated_work_cycles = 0;  // visible cycles of samples with useful work
  std::uint64_t first_offset = 0;
  std::uint64_t last_offset = 0;  // largest end

  // The last tile and (phase, epoch) that the add step inserted. Consecutive samples of a
  // group mostly repeat them, and a repeat then costs no set lookup. Only `accumulate`
  // sets these; they never reach a summary.
  std::optional<std::uint32_t> last_tile;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last_phase;
};

// The statistics of one group, as the query report lists them.
struct GroupSummary {
  std::string name;
  Dimensions dimensions;
  std::uint64_t sample_count = 0;
  std::uint64_t tile_count = 0;
  std::uint64_t phase_count = 0;   // distinct (phase, epoch) pairs
  std::uint64_t phase_cycles = 0;  // length of the union of the samples' intervals
  double phase_ms = 0.0;
  std::uint64_t work_cycles = 0;  // sum of the visible durations
  double average_active_tiles = 0.0;
  double useful_cycles = 0.0;
  std::uint64_t estimated_work_cycles = 0;
  std::optional<double> useful_utilization;         // useful per estimated work cycle
  std::optional<double> work_lane_occupancy;        // useful per physical work cycle
  std::optional<double> device_useful_utilization;  // useful per cycle of all tiles
  double mean_cycles = 0.0;
  std::uint32_t p50_cycles = 0;
  std::uint32_t p95_cycles = 0;
  std::uint32_t maximum_cycles = 0;
  std::uint64_t first_offset = 0;
  std::uint64_t last_offset = 0;

  friend bool operator==(const GroupSummary&, const GroupSummary&) = default;
};

// The accumulator of a new group: its dimensions and the offset of its first sample.
[[nodiscard]] Accumulator start_accumulator(Dimensions dimensions, std::uint64_t offset);

// Adds one matched sample (visible duration at least 1) to its group.
void accumulate(Accumulator& accumulator, const package::CycleSample& sample,
                std::uint32_t physical_tile, std::uint64_t offset, std::uint32_t sample_duration);

// Turns a group's totals into its summary row; `report` supplies the clock and the tile
// count.
[[nodiscard]] GroupSummary summarize(std::string name, Accumulator accumulator,
                                     const package::ProfileReport& report);

// Lower nearest-rank percentile of values sorted ascending: the entry at index
// (n - 1) * percent / 100, truncating; 0 for no values.
[[nodiscard]] std::uint32_t percentile(std::span<const std::uint32_t> sorted_values,
                                       std::uint64_t percent) noexcept;

// The number of positions covered by at least one interval; any order.
[[nodiscard]] std::uint64_t union_length(std::span<const Interval> intervals);

struct UsefulWork {
  double useful_cycles = 0.0;
  double physical_work_cycles = 0.0;

  friend bool operator==(const UsefulWork&, const UsefulWork&) = default;
};

// The first "usefulCycles" and "physicalWorkCycles" entries of the step, read as
// non-negative finite decimal numbers, when physical is at least useful.
[[nodiscard]] std::optional<UsefulWork> useful_work(const package::CycleSample& sample) noexcept;

struct MetadataEntry {
  std::string name;
  std::string value;

  friend bool operator==(const MetadataEntry&, const MetadataEntry&) = default;
};

// One listed sample.
struct SampleRecord {
  std::uint32_t physical_tile = 0;
  std::uint64_t offset = 0;    // after the crop
  std::uint32_t duration = 0;  // visible duration, not the full length
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string kind;
  std::string operation;
  std::string kernel;
  std::vector<MetadataEntry> metadata;

  friend bool operator==(const SampleRecord&, const SampleRecord&) = default;
};

// A matched sample kept for the listing while a query runs; it refers into the report.
struct Candidate {
  std::uint32_t tile = 0;
  std::uint64_t offset = 0;
  std::uint32_t duration = 0;
  const package::CycleSample* sample = nullptr;
};

struct QueryReport {
  std::uint64_t clock_hz = 0;
  std::uint64_t tile_count = 0;    // tiles without samples included
  std::uint64_t sample_count = 0;  // all samples, whatever the query
  std::uint64_t matched_sample_count = 0;
  std::uint64_t profile_span_cycles = 0;
  double profile_span_ms = 0.0;
  std::optional<std::uint64_t> at_offset;  // the query's, copied
  std::vector<GroupSummary> groups;
  std::vector<SampleRecord> samples;  // longest first, at most `sample_limit`

  friend bool operator==(const QueryReport&, const QueryReport&) = default;
};

// Orders groups by the key of `sort_by`, then by `first_offset`, then by name.
[[nodiscard]] std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& left,
                                                  const GroupSummary& right) noexcept;

[[nodiscard]] SampleRecord sample_record(const Candidate& candidate);

[[nodiscard]] QueryReport query(const package::ProfileReport& report, const Query& parameters);

// The same query over the lean form; both forms of one report give equal results.
[[nodiscard]] QueryReport query(const package::LeanProfile& profile, const Query& parameters);

// The visible durations of every group's matched samples, in visiting order, keyed by the
// group name: the distributions behind the groups that `query` reports. `limit` and
// `sample_limit` play no part.
[[nodiscard]] std::map<std::string, std::vector<std::uint32_t>> group_durations(
    const package::LeanProfile& profile, const Query& parameters);

}  // namespace vorn::profile
