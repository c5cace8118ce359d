// Comparison of two profiles: did this change make it slower?
//
// `compare_profiles` runs one query over a base profile and a new one, matches their groups
// by name and puts every statistic of a group side by side: base, new, difference and
// relative change. Each matched group gets a verdict that knows noise: "slower" or "faster"
// only when its median per-sample cycles moved by at least the threshold AND a rank test
// (Mann-Whitney U) says that the two sides' per-sample durations differ beyond chance at
// level alpha; otherwise "unchanged". Groups on one side only are "added" or "removed".
// docs/methods.md gives the statistics and the reasons for the choices.
//
//   vorn::profile::Query parameters;  // grouped by kernel
//   parameters.kind = vorn::profile::StepKind::Compute;
//   const auto comparison = vorn::profile::compare_profiles(base, changed, parameters, {});
//   if (comparison && comparison->slower_group_count > 0)
//     for (const auto& group : comparison->groups)
//       if (group.verdict == vorn::profile::Verdict::Slower)
//         std::printf("%s is slower\n", group.name.c_str());
//
// The inputs are exact integers and the result is the same on every run: no randomness,
// no dependence on hash order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vorn/fields/fields.hpp"
#include "vorn/fields/options.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/profile/error.hpp"
#include "vorn/profile/execution.hpp"
#include "vorn/profile/query.hpp"

namespace vorn::profile {

// The two-sided Mann-Whitney U test of two samples of cycle counts, in its normal
// approximation with the tie correction and a continuity correction of 1/2.
struct RankTest {
  std::uint64_t base_sample_count = 0;
  std::uint64_t new_sample_count = 0;
  // Pairs (base value, new value) in which the new value is larger, ties counting 1/2.
  double new_larger_pair_count = 0.0;
  // Positive when the new values tend to be larger; 0 when either side is empty or all
  // values are equal.
  double z_score = 0.0;
  double p_value = 1.0;  // two-sided

  friend bool operator==(const RankTest&, const RankTest&) = default;
};

// Sorts its arguments, so they are taken by value; move them in when they are not needed
// afterwards. The work is a sort of each side and one merge.
[[nodiscard]] RankTest rank_test(std::vector<std::uint32_t> base_cycles,
                                 std::vector<std::uint32_t> new_cycles);

// An exact count or cycle total on both sides.
struct IntegerChange {
  std::uint64_t base_value = 0;
  std::uint64_t new_value = 0;
  std::int64_t difference = 0;  // new minus base, saturated at the int64 range
  // difference / base; absent when the base is 0.
  std::optional<double> relative_change;

  friend bool operator==(const IntegerChange&, const IntegerChange&) = default;
};

// A mean or a ratio on both sides; absent on a side that has none.
struct RealChange {
  std::optional<double> base_value;
  std::optional<double> new_value;
  std::optional<double> difference;       // when both sides have a value
  std::optional<double> relative_change;  // when both do and the base is not 0

  friend bool operator==(const RealChange&, const RealChange&) = default;
};

[[nodiscard]] IntegerChange integer_change(std::uint64_t base_value,
                                           std::uint64_t new_value) noexcept;
[[nodiscard]] RealChange real_change(std::optional<double> base_value,
                                     std::optional<double> new_value) noexcept;

enum class Verdict : std::uint8_t {
  Unchanged = 0,
  Slower = 1,
  Faster = 2,
  Added = 3,    // only the new profile has the group
  Removed = 4,  // only the base profile has it
};

// The words of the verdicts in documents, tables and the report, in the order of their
// numbers.
inline constexpr fields::WordTable<Verdict, 5> verdict_words{{
    {"unchanged", Verdict::Unchanged},
    {"slower", Verdict::Slower},
    {"faster", Verdict::Faster},
    {"added", Verdict::Added},
    {"removed", Verdict::Removed},
}};

// The word of a verdict; empty outside the enumeration.
[[nodiscard]] constexpr std::string_view verdict_name(Verdict verdict) noexcept {
  return fields::word_in(verdict_words, verdict);
}

// One group of the query on both sides. A side without the group counts as zero samples
// and cycles, with no mean and no ratios.
struct GroupComparison {
  std::string name;
  bool placeholder = false;  // the group of no value, as `GroupSummary::placeholder`
  Verdict verdict = Verdict::Unchanged;
  IntegerChange sample_count;
  IntegerChange phase_cycles;
  IntegerChange work_cycles;
  RealChange mean_cycles;
  IntegerChange p50_cycles;
  IntegerChange p95_cycles;
  IntegerChange maximum_cycles;
  RealChange useful_utilization;
  RealChange work_lane_occupancy;
  RealChange device_useful_utilization;
  // Of the durations of both sides; with a side empty (an added or removed group) it finds
  // nothing: z 0 and p 1.
  RankTest rank_test;

  friend bool operator==(const GroupComparison&, const GroupComparison&) = default;
};

struct ComparisonOptions {
  // The least change of the median per-sample cycles that can count, in percent of the base's,
  // as `diff --threshold` and Python's `threshold=` take it.
  double threshold_percent = 5.0;
  // The rank test's level: a change counts only when its p-value is below this.
  double alpha = 0.01;

  friend bool operator==(const ComparisonOptions&, const ComparisonOptions&) = default;
};

}  // namespace vorn::profile

// diff's own options, beside the query both profiles get.
template <>
struct vorn::fields::OptionList<vorn::profile::ComparisonOptions> {
  using ComparisonOptions = profile::ComparisonOptions;
  static constexpr std::string_view name = "diff";
  static constexpr auto list = std::tuple{
      Option<ComparisonOptions, double, OptionShape::Percent>{
          .name = "threshold",
          .member = &ComparisonOptions::threshold_percent,
          .flag = "--threshold",
          .help = "Least change of a group's median per-sample cycles that can count, in "
                  "percent (5 or 5%)"},
      Option<ComparisonOptions, double, OptionShape::Level>{
          .name = "alpha",
          .member = &ComparisonOptions::alpha,
          .flag = "--alpha",
          .help = "Level of the rank test: a change counts only with a p-value below it"},
  };
};

namespace vorn::profile {

// A whole-profile figure on both sides.
struct TotalChange {
  std::string name;  // "profile_span_cycles", "arrival_wait_cycles", ...
  IntegerChange change;

  friend bool operator==(const TotalChange&, const TotalChange&) = default;
};

struct ProfileComparison {
  // Largest absolute change of phase cycles first, then by name; at most the query's
  // `limit` of them.
  std::vector<GroupComparison> groups;
  // tile_count, sample_count (all samples, whatever the query), matched_sample_count,
  // profile_span_cycles, and the exchange totals arrival_wait_cycles and
  // phase_boundary_cycles (ExchangeActivitySummary), in this order.
  std::vector<TotalChange> totals;
  // Verdicts over every group, also those that the query's `limit` leaves out of `groups`.
  std::uint64_t slower_group_count = 0;
  std::uint64_t faster_group_count = 0;
  std::uint64_t unchanged_group_count = 0;
  std::uint64_t added_group_count = 0;
  std::uint64_t removed_group_count = 0;
  // The options the verdicts were given; the threshold as a fraction (0.05 for 5 %), as the
  // documents have always held it.
  double threshold = 0.0;
  double alpha = 0.0;

  friend bool operator==(const ProfileComparison&, const ProfileComparison&) = default;
};

// Compares the groups of one query over two profiles. The query's `sort_by` and
// `sample_limit` play no part; its `limit` bounds the listed groups. The two profiles are
// analysed side by side, each with `execution`'s threads.
[[nodiscard]] std::expected<ProfileComparison, Error> compare_profiles(
    const package::LeanProfile& base, const package::LeanProfile& changed, const Query& parameters,
    const ComparisonOptions& options, const Execution& execution = {});

}  // namespace vorn::profile

// The fields of the records above, each listed once for the JSON writer, the tables, the
// Python records and the tests' printers (vorn/fields/fields.hpp has the machinery).
namespace vorn::fields {

template <>
struct EnumerationWords<profile::Verdict> : WordsFrom<profile::verdict_words> {};

template <>
struct RecordFields<profile::IntegerChange> {
  using R = profile::IntegerChange;
  static constexpr std::string_view name = "IntegerChange";
  static constexpr std::tuple list{
      Field<R, std::uint64_t>{.name = "base_value", .member = &R::base_value, .title = "base"},
      Field<R, std::uint64_t>{.name = "new_value", .member = &R::new_value, .title = "new"},
      Field<R, std::int64_t>{.name = "difference", .member = &R::difference, .title = "difference"},
      Field<R, std::optional<double>>{.name = "relative_change",
                                      .member = &R::relative_change,
                                      .title = "change",
                                      .unit = Unit::Ratio,
                                      .decimals = 3},
  };
};

template <>
struct RecordFields<profile::RealChange> {
  using R = profile::RealChange;
  static constexpr std::string_view name = "RealChange";
  static constexpr std::tuple list{
      Field<R, std::optional<double>>{
          .name = "base_value", .member = &R::base_value, .title = "base", .decimals = 3},
      Field<R, std::optional<double>>{
          .name = "new_value", .member = &R::new_value, .title = "new", .decimals = 3},
      Field<R, std::optional<double>>{
          .name = "difference", .member = &R::difference, .title = "difference", .decimals = 3},
      Field<R, std::optional<double>>{.name = "relative_change",
                                      .member = &R::relative_change,
                                      .title = "change",
                                      .unit = Unit::Ratio,
                                      .decimals = 3},
  };
};

template <>
struct RecordFields<profile::RankTest> {
  using R = profile::RankTest;
  static constexpr std::string_view name = "RankTest";
  static constexpr std::tuple list{
      Field<R, std::uint64_t>{.name = "base_count", .member = &R::base_sample_count},
      Field<R, std::uint64_t>{.name = "new_count", .member = &R::new_sample_count},
      Field<R, double>{
          .name = "new_larger_pairs", .member = &R::new_larger_pair_count, .decimals = 1},
      Field<R, double>{.name = "z_score", .member = &R::z_score, .title = "z", .decimals = 2},
      Field<R, double>{.name = "p_value",
                       .member = &R::p_value,
                       .title = "p-value",
                       .unit = Unit::Ratio,
                       .decimals = 4},
  };
};

template <>
struct RecordFields<profile::GroupComparison> {
  using R = profile::GroupComparison;
  static constexpr std::string_view name = "GroupComparison";
  static constexpr std::tuple list{
      Field<R, std::string>{.name = "name", .member = &R::name, .title = "group"},
      Field<R, bool>{.name = "placeholder", .member = &R::placeholder},
      Field<R, profile::Verdict>{.name = "verdict", .member = &R::verdict, .title = "verdict"},
      Field<R, profile::IntegerChange>{.name = "sample_count",
                                       .member = &R::sample_count,
                                       .title = "samples",
                                       .prefix_columns = true},
      Field<R, profile::IntegerChange>{.name = "phase_cycles",
                                       .member = &R::phase_cycles,
                                       .title = "phase cycles",
                                       .unit = Unit::Cycles,
                                       .prefix_columns = true},
      Field<R, profile::IntegerChange>{.name = "work_cycles",
                                       .member = &R::work_cycles,
                                       .title = "work cycles",
                                       .unit = Unit::Cycles,
                                       .prefix_columns = true},
      Field<R, profile::RealChange>{.name = "mean_cycles",
                                    .member = &R::mean_cycles,
                                    .title = "mean",
                                    .unit = Unit::Cycles,
                                    .prefix_columns = true},
      Field<R, profile::IntegerChange>{.name = "p50_cycles",
                                       .member = &R::p50_cycles,
                                       .title = "p50",
                                       .unit = Unit::Cycles,
                                       .prefix_columns = true},
      Field<R, profile::IntegerChange>{.name = "p95_cycles",
                                       .member = &R::p95_cycles,
                                       .title = "p95",
                                       .unit = Unit::Cycles,
                                       .prefix_columns = true},
      Field<R, profile::IntegerChange>{.name = "maximum_cycles",
                                       .member = &R::maximum_cycles,
                                       .title = "max",
                                       .unit = Unit::Cycles,
                                       .prefix_columns = true},
      Field<R, profile::RealChange>{.name = "useful_utilization",
                                    .member = &R::useful_utilization,
                                    .title = "useful",
                                    .unit = Unit::Ratio,
                                    .prefix_columns = true},
      Field<R, profile::RealChange>{.name = "work_lane_occupancy",
                                    .member = &R::work_lane_occupancy,
                                    .title = "lanes",
                                    .unit = Unit::Ratio,
                                    .prefix_columns = true},
      Field<R, profile::RealChange>{.name = "device_useful_utilization",
                                    .member = &R::device_useful_utilization,
                                    .title = "device",
                                    .unit = Unit::Ratio,
                                    .prefix_columns = true},
      Field<R, profile::RankTest>{.name = "rank_test", .member = &R::rank_test},
  };
};

template <>
struct RecordFields<profile::TotalChange> {
  using R = profile::TotalChange;
  static constexpr std::string_view name = "TotalChange";
  static constexpr std::tuple list{
      Field<R, std::string>{.name = "name", .member = &R::name, .title = "total"},
      Field<R, profile::IntegerChange>{.name = "change", .member = &R::change},
  };
};

template <>
struct RecordFields<profile::ProfileComparison> {
  using R = profile::ProfileComparison;
  static constexpr std::string_view name = "ProfileComparison";
  static constexpr std::tuple list{
      Field<R, std::vector<profile::GroupComparison>>{.name = "groups", .member = &R::groups},
      Field<R, std::vector<profile::TotalChange>>{.name = "totals", .member = &R::totals},
      Field<R, std::uint64_t>{.name = "slower_group_count", .member = &R::slower_group_count},
      Field<R, std::uint64_t>{.name = "faster_group_count", .member = &R::faster_group_count},
      Field<R, std::uint64_t>{.name = "unchanged_group_count", .member = &R::unchanged_group_count},
      Field<R, std::uint64_t>{.name = "added_group_count", .member = &R::added_group_count},
      Field<R, std::uint64_t>{.name = "removed_group_count", .member = &R::removed_group_count},
      Field<R, double>{.name = "threshold", .member = &R::threshold, .unit = Unit::Ratio},
      Field<R, double>{.name = "alpha", .member = &R::alpha, .unit = Unit::Ratio},
  };
};

}  // namespace vorn::fields
