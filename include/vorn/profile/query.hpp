// The query engine: where did the time go?
//
// A `Query` selects samples of one profile (by kind, kernel, operation text, tile, phase,
// metadata and a point in time), groups them (by kind, kernel, operation, phase, tile or a
// metadata value), summarises every group, orders and limits the groups and lists the
// longest matched samples. All positions are offsets on the profile's common time line
// (timeline.hpp), with the initial entry span cropped off unless `shared_clock` is set.
//
//   vorn::profile::Query parameters;              // every sample, grouped by kernel
//   parameters.kind = vorn::profile::StepKind::Compute;
//   parameters.sort_by = vorn::profile::SortBy::WorkCycles;
//   parameters.sample_limit = 10;
//   const vorn::profile::QueryResult result = vorn::profile::query(owned, parameters);
//   for (const auto& group : result.groups)
//     std::printf("%s %llu\n", group.name.c_str(), (unsigned long long)group.phase_cycles);
//
// Nothing here fails: odd input is skipped or defaulted, ratios without a denominator are
// absent, and the results never depend on hash order.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vorn/fields/fields.hpp"
#include "vorn/fields/options.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/package/profile.hpp"
#include "vorn/profile/execution.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::profile {

// The kind of a step as the profile model has it, which a query filters by.
using StepKind = package::ProfileStepKind;

enum class GroupBy : std::uint8_t {
  Kind = 0,       // the kind word
  Kernel = 1,     // the kernel name, "(no kernel)" for none (a placeholder)
  Operation = 2,  // the operation name
  Phase = 3,      // the (phase, epoch) pair
  Tile = 4,       // the physical tile
  Metadata = 5,   // the value of the entry named by `Query::metadata_key`, "(missing)" for none
};

// The words of query documents and of the program's --group-by, in the order of the values.
inline constexpr fields::WordTable<GroupBy, 6> group_by_words{{
    {"kind", GroupBy::Kind},
    {"kernel", GroupBy::Kernel},
    {"operation", GroupBy::Operation},
    {"phase", GroupBy::Phase},
    {"tile", GroupBy::Tile},
    {"metadata", GroupBy::Metadata},
}};
static_assert(fields::words_in_order(group_by_words));

enum class SortBy : std::uint8_t {
  PhaseCycles = 0,    // largest first
  WorkCycles = 1,     // largest first
  MaximumCycles = 2,  // largest first
  Samples = 3,        // largest first
  Name = 4,           // ascending byte order
};

// The words of query documents and of the program's --sort-by, in the order of the values.
inline constexpr fields::WordTable<SortBy, 5> sort_by_words{{
    {"phase_cycles", SortBy::PhaseCycles},
    {"work_cycles", SortBy::WorkCycles},
    {"maximum_cycles", SortBy::MaximumCycles},
    {"samples", SortBy::Samples},
    {"name", SortBy::Name},
}};
static_assert(fields::words_in_order(sort_by_words));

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
  std::optional<std::uint64_t> at_offset_cycles;  // keep samples covering this offset
  bool shared_clock = false;                      // true: no initial crop
  std::optional<std::uint64_t> limit;             // most groups listed
  std::uint64_t sample_limit = 0;                 // most samples listed; 0 lists none

  friend bool operator==(const Query&, const Query&) = default;
};

// The words of the kinds, which documents, results and the query share.
inline constexpr const auto& kind_words = package::step_kind_words;

}  // namespace vorn::profile

// The query's options, as the program's command line, query documents and Python take them.
template <>
struct vorn::fields::ShapeOf<std::vector<vorn::profile::MetadataFilter>> {
  static constexpr OptionShape shape = OptionShape::MetadataFilters;
};

template <>
struct vorn::fields::OptionList<vorn::profile::Query> {
  using Query = profile::Query;
  static constexpr std::string_view name = "query";
  static constexpr auto list = std::tuple{
      Option<Query, profile::GroupBy>{.name = "group_by",
                                      .member = &Query::group_by,
                                      .flag = "--group-by",
                                      .help = "What groups are formed by",
                                      .words = profile::group_by_words},
      Option<Query, profile::SortBy>{.name = "sort_by",
                                     .member = &Query::sort_by,
                                     .flag = "--sort-by",
                                     .help = "How groups are ordered",
                                     .words = profile::sort_by_words},
      Option<Query, std::optional<profile::StepKind>>{.name = "kind",
                                                      .member = &Query::kind,
                                                      .flag = "--kind",
                                                      .help = "Keep only steps of this kind",
                                                      .words = profile::kind_words,
                                                      .role = fields::OptionRole::Filter},
      Option<Query, std::optional<std::string>>{.name = "kernel",
                                                .member = &Query::kernel,
                                                .flag = "--kernel",
                                                .help = "Keep only steps of exactly this kernel",
                                                .role = fields::OptionRole::Filter},
      Option<Query, std::optional<std::string>>{
          .name = "operation_contains",
          .member = &Query::operation_contains,
          .flag = "--operation-contains",
          .help = "Keep only steps whose operation contains this text",
          .role = fields::OptionRole::Filter},
      Option<Query, std::set<std::uint32_t>>{
          .name = "tiles",
          .member = &Query::tiles,
          .flag = "--tile",
          .help = "Keep only samples of this physical tile (repeatable)",
          .role = fields::OptionRole::Filter},
      Option<Query, std::set<std::uint32_t>>{.name = "phases",
                                             .member = &Query::phases,
                                             .flag = "--phase",
                                             .help = "Keep only steps of this phase (repeatable)",
                                             .role = fields::OptionRole::Filter},
      Option<Query, std::vector<profile::MetadataFilter>>{
          .name = "metadata",
          .member = &Query::metadata,
          .flag = "--metadata",
          .help = "Keep only steps with metadata NAME, or NAME=VALUE (repeatable; split at the "
                  "first =)",
          .role = fields::OptionRole::Filter},
      Option<Query, std::optional<std::string>>{
          .name = "metadata_key",
          .member = &Query::metadata_key,
          .flag = "--metadata-key",
          .help = "The metadata name that --group-by metadata uses"},
      Option<Query, std::optional<std::uint64_t>>{
          .name = "at_offset",
          .member = &Query::at_offset_cycles,
          .flag = "--at-offset",
          .help = "Keep only samples covering this offset (cycles)",
          .role = fields::OptionRole::Filter},
      Option<Query, bool>{.name = "shared_clock",
                          .member = &Query::shared_clock,
                          .flag = "--shared-clock",
                          .help = "Do not crop the initial entry span of the tiles",
                          .role = fields::OptionRole::Filter},
      Option<Query, std::optional<std::uint64_t>>{.name = "limit",
                                                  .member = &Query::limit,
                                                  .flag = "--limit",
                                                  .help = "List at most this many groups"},
      Option<Query, std::uint64_t>{.name = "sample_limit",
                                   .member = &Query::sample_limit,
                                   .flag = "--sample-limit",
                                   .help = "List this many of the longest samples"},
  };
};

namespace vorn::profile {

// "exchange", "compute", "synchronization" or "idle".
[[nodiscard]] std::string_view kind_name(StepKind kind) noexcept;
[[nodiscard]] std::string_view kind_name(const package::CycleSample& sample) noexcept;

using Dimensions = std::map<std::string, std::string>;

struct GroupKey {
  std::string name;
  Dimensions dimensions;  // empty for Kind, Kernel and Operation
  // The name is a placeholder for no value ("(no kernel)", "(missing)"): its group is not
  // that of a real value spelt the same.
  bool placeholder = false;

  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

// The statistics of one group, as the query's result lists them.
struct GroupSummary {
  std::string name;
  Dimensions dimensions;
  bool placeholder = false;  // as in `GroupKey`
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
  std::uint64_t first_offset_cycles = 0;
  std::uint64_t last_offset_cycles = 0;

  friend bool operator==(const GroupSummary&, const GroupSummary&) = default;
};

struct UsefulWork {
  double useful_cycles = 0.0;
  double physical_work_cycles = 0.0;

  friend bool operator==(const UsefulWork&, const UsefulWork&) = default;
};

struct MetadataEntry {
  std::string name;
  std::string value;

  friend bool operator==(const MetadataEntry&, const MetadataEntry&) = default;
};

// One listed sample.
struct SampleRecord {
  std::uint32_t physical_tile = 0;
  std::uint64_t offset_cycles = 0;    // after the crop
  std::uint32_t duration_cycles = 0;  // visible duration, not the full length
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string kind;
  std::string operation;
  std::string kernel;
  std::vector<MetadataEntry> metadata;

  friend bool operator==(const SampleRecord&, const SampleRecord&) = default;
};

struct QueryResult {
  std::uint64_t clock_hz = 0;
  std::uint64_t tile_count = 0;    // tiles without samples included
  std::uint64_t sample_count = 0;  // all samples, whatever the query
  std::uint64_t matched_sample_count = 0;
  std::uint64_t profile_span_cycles = 0;
  double profile_span_ms = 0.0;
  std::optional<std::uint64_t> at_offset_cycles;  // the query's, copied
  std::vector<GroupSummary> groups;
  std::vector<SampleRecord> samples;  // longest first, at most `sample_limit`

  friend bool operator==(const QueryResult&, const QueryResult&) = default;
};

// The grouping pass and the groups' summaries share `execution`'s threads.
[[nodiscard]] QueryResult query(const package::Profile& profile, const Query& parameters,
                                const Execution& execution = {});

// The same query over the lean form; both forms of one profile give equal results.
[[nodiscard]] QueryResult query(const package::LeanProfile& profile, const Query& parameters,
                                const Execution& execution = {});

// The same with the profile's time line, `time_line(profile)`, found once by a caller that
// runs several analyses of one profile: finding it is a walk over every sample.
[[nodiscard]] QueryResult query(const package::LeanProfile& profile, const TimeLine& line,
                                const Query& parameters, const Execution& execution = {});

// A listed sample by the id of its step, for callers that look up the step's fields once a
// step rather than copy them into a record a sample.
struct ListedSample {
  std::uint32_t physical_tile = 0;
  std::uint64_t offset_cycles = 0;
  std::uint32_t duration_cycles = 0;
  package::StepId step_id = 0;

  friend bool operator==(const ListedSample&, const ListedSample&) = default;
};

struct QueryListing {
  QueryResult result;                 // with `samples` left empty
  std::vector<ListedSample> samples;  // the samples `result.samples` would hold, in order
};

// The same query, with the listed samples by step.
[[nodiscard]] QueryListing query_listing(const package::LeanProfile& profile,
                                         const Query& parameters, const Execution& execution = {});

// A group as durations are keyed by: its name, and whether that is a placeholder.
struct GroupName {
  std::string name;
  bool placeholder = false;

  friend auto operator<=>(const GroupName&, const GroupName&) = default;
};

// The visible durations of every group's matched samples, in visiting order, keyed by the
// group: the distributions behind the groups that `query` reports. `limit` and
// `sample_limit` play no part.
[[nodiscard]] std::map<GroupName, std::vector<std::uint32_t>> group_durations(
    const package::LeanProfile& profile, const Query& parameters, const Execution& execution = {});

// Both at once, from one pass over the samples: the result of `query`, and the durations
// behind every group (also those that `limit` leaves out of the result), each group's in
// no particular order.
struct QueryWithDurations {
  QueryResult result;
  std::map<GroupName, std::vector<std::uint32_t>> durations;
};

[[nodiscard]] QueryWithDurations query_with_durations(const package::LeanProfile& profile,
                                                      const Query& parameters,
                                                      const Execution& execution = {});

}  // namespace vorn::profile

// The fields of the records above, each listed once for the JSON writer, the tables, the
// Python records and the tests' printers (vorn/fields/fields.hpp has the machinery).
namespace vorn::fields {

template <>
struct RecordFields<profile::MetadataEntry> : NameValueFields<profile::MetadataEntry> {
  static constexpr std::string_view name = "MetadataEntry";
};

template <>
struct RecordFields<profile::GroupSummary> {
  using R = profile::GroupSummary;
  static constexpr std::string_view name = "GroupSummary";
  static constexpr std::tuple list{
      Field<R, std::string>{.name = "name", .member = &R::name, .title = "group"},
      Field<R, profile::Dimensions>{.name = "dimensions", .member = &R::dimensions},
      Field<R, bool>{.name = "placeholder", .member = &R::placeholder},
      Field<R, std::uint64_t>{
          .name = "sample_count", .member = &R::sample_count, .title = "samples"},
      Field<R, std::uint64_t>{.name = "tile_count", .member = &R::tile_count, .title = "tiles"},
      Field<R, std::uint64_t>{.name = "phase_count", .member = &R::phase_count, .title = "phases"},
      Field<R, std::uint64_t>{.name = "phase_cycles",
                              .member = &R::phase_cycles,
                              .title = "phase cycles",
                              .unit = Unit::Cycles},
      Field<R, double>{.name = "phase_ms",
                       .member = &R::phase_ms,
                       .title = "phase ms",
                       .unit = Unit::Milliseconds},
      Field<R, std::uint64_t>{.name = "work_cycles",
                              .member = &R::work_cycles,
                              .title = "work cycles",
                              .unit = Unit::Cycles},
      Field<R, double>{.name = "average_active_tiles",
                       .member = &R::average_active_tiles,
                       .title = "active tiles",
                       .unit = Unit::Tiles,
                       .decimals = 2},
      Field<R, double>{.name = "useful_cycles",
                       .member = &R::useful_cycles,
                       .unit = Unit::Cycles,
                       .decimals = 1},
      Field<R, std::uint64_t>{.name = "estimated_work_cycles",
                              .member = &R::estimated_work_cycles,
                              .unit = Unit::Cycles},
      Field<R, std::optional<double>>{.name = "useful_utilization",
                                      .member = &R::useful_utilization,
                                      .title = "useful",
                                      .unit = Unit::Ratio,
                                      .decimals = 3},
      Field<R, std::optional<double>>{.name = "work_lane_occupancy",
                                      .member = &R::work_lane_occupancy,
                                      .title = "lanes",
                                      .unit = Unit::Ratio,
                                      .decimals = 3},
      Field<R, std::optional<double>>{.name = "device_useful_utilization",
                                      .member = &R::device_useful_utilization,
                                      .title = "device",
                                      .unit = Unit::Ratio,
                                      .decimals = 3},
      Field<R, double>{.name = "mean_cycles",
                       .member = &R::mean_cycles,
                       .title = "mean",
                       .unit = Unit::Cycles,
                       .decimals = 1},
      Field<R, std::uint32_t>{
          .name = "p50_cycles", .member = &R::p50_cycles, .title = "p50", .unit = Unit::Cycles},
      Field<R, std::uint32_t>{
          .name = "p95_cycles", .member = &R::p95_cycles, .title = "p95", .unit = Unit::Cycles},
      Field<R, std::uint32_t>{.name = "maximum_cycles",
                              .member = &R::maximum_cycles,
                              .title = "max",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "first_offset",
                              .member = &R::first_offset_cycles,
                              .title = "first offset",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{
          .name = "last_offset", .member = &R::last_offset_cycles, .unit = Unit::Cycles},
  };
};

template <>
struct RecordFields<profile::SampleRecord> {
  using R = profile::SampleRecord;
  static constexpr std::string_view name = "SampleRecord";
  static constexpr std::tuple list{
      Field<R, std::uint32_t>{
          .name = "physical_tile", .member = &R::physical_tile, .title = "tile"},
      Field<R, std::uint64_t>{
          .name = "offset", .member = &R::offset_cycles, .title = "offset", .unit = Unit::Cycles},
      Field<R, std::uint32_t>{.name = "duration",
                              .member = &R::duration_cycles,
                              .title = "cycles",
                              .unit = Unit::Cycles},
      Field<R, std::uint32_t>{.name = "phase", .member = &R::phase, .title = "phase"},
      Field<R, std::uint32_t>{.name = "epoch", .member = &R::epoch, .title = "epoch"},
      Field<R, std::string>{.name = "kind", .member = &R::kind, .title = "kind"},
      Field<R, std::string>{.name = "operation", .member = &R::operation, .title = "operation"},
      Field<R, std::string>{.name = "kernel", .member = &R::kernel, .title = "kernel"},
      Field<R, std::vector<profile::MetadataEntry>>{
          .name = "metadata", .member = &R::metadata, .title = "metadata"},
  };
};

template <>
struct RecordFields<profile::QueryResult> {
  using R = profile::QueryResult;
  static constexpr std::string_view name = "QueryResult";
  static constexpr std::tuple list{
      Field<R, std::uint64_t>{.name = "clock_hz", .member = &R::clock_hz, .unit = Unit::Hertz},
      Field<R, std::uint64_t>{.name = "tile_count", .member = &R::tile_count},
      Field<R, std::uint64_t>{.name = "sample_count", .member = &R::sample_count},
      Field<R, std::uint64_t>{.name = "matched_sample_count", .member = &R::matched_sample_count},
      Field<R, std::uint64_t>{
          .name = "profile_span_cycles", .member = &R::profile_span_cycles, .unit = Unit::Cycles},
      Field<R, double>{
          .name = "profile_span_ms", .member = &R::profile_span_ms, .unit = Unit::Milliseconds},
      Field<R, std::optional<std::uint64_t>>{
          .name = "at_offset", .member = &R::at_offset_cycles, .unit = Unit::Cycles},
      Field<R, std::vector<profile::GroupSummary>>{.name = "groups", .member = &R::groups},
      Field<R, std::vector<profile::SampleRecord>>{.name = "samples", .member = &R::samples},
  };
};

}  // namespace vorn::fields
