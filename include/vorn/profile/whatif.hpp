// What-if replays: what a change to some steps would do to the whole run.
//
// On a bulk-synchronous machine the span of a run is set by its barriers: a sync or an
// exchange ends only once the last of its tiles has started it. A kernel made faster on a
// tile that waits at the next barrier anyway buys nothing; a small kernel on the last tile
// of every superstep buys a lot. `what_if` replays a profile with the durations of the
// samples that selectors pick scaled by exact factors, barriers recomputed from the replayed
// arrivals, and predicts the new span. `advise` replays once per group of steps (kernel,
// operation or kind) at a factor and with the group removed, and ranks the groups by what
// they would save next to the estimate that a share-of-time table implies.
//
// The model (docs/methods.md has it with a worked example): each tile replays its samples in
// order on the uncropped common time line (timeline.hpp). Sync and exchange samples that
// share (kind, epoch, phase) are one barrier (barriers.hpp defines barriers, their latest
// starts, leads, the replay order and the breaks); on tile t such a sample ends at the latest
// replayed start among the barrier's tiles plus t's observed time after the observed latest
// start. Every other sample keeps its duration, scaled when a change picks it, and every
// gap between two consecutive samples of a tile is kept. Without a change the replay puts
// every sample where it was observed. A barrier that the model cannot replay (met by one
// tile only, ended on some tile before its last tile started, met by tiles in different
// orders or twice by one tile) is replayed as plain samples, which keeps its observed
// placement; the result counts such barriers and states the fit (the replayed span without
// a change against the observed span, and the samples that moved).
//
// Placement is integer arithmetic in cycles: a scaled duration is rounded to the nearest
// cycle, halves up, and factors are exact fractions. Results never depend on hash order.
//
//   vorn::profile::WhatIf change;
//   change.changes.push_back({.selector = *vorn::profile::parse_sample_selector("gemm-f16"),
//                             .factor = *vorn::profile::parse_scale_factor("0.8")});
//   const auto result = vorn::profile::what_if(profile, change);
//   if (result)
//     std::printf("%llu -> %llu cycles\n", (unsigned long long)result->replayed_span_cycles,
//                 (unsigned long long)result->predicted_span_cycles);
//
//   const auto advice = vorn::profile::advise(profile, {});  // by kernel, 10 % faster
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
#include "vorn/package/profile.hpp"
#include "vorn/profile/error.hpp"
#include "vorn/profile/execution.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::profile {

// An exact factor: numerator / denominator, both below 2^32, the denominator not 0.
struct ScaleFactor {
  std::uint64_t numerator = 1;
  std::uint64_t denominator = 1;

  friend bool operator==(const ScaleFactor&, const ScaleFactor&) = default;
};

// "0.8", "1.1", "0", "3" or "100/110".
[[nodiscard]] std::expected<ScaleFactor, Error> parse_scale_factor(std::string_view text);

// The factor as `parse_scale_factor` reads it back: a decimal where one is exact in at most
// nine digits after the point ("0.9", "3"), a fraction otherwise ("10/11").
[[nodiscard]] std::string scale_factor_text(ScaleFactor factor);

// `cycles` times the factor, rounded to the nearest cycle, halves up.
[[nodiscard]] std::uint64_t scale_cycles(std::uint64_t cycles, ScaleFactor factor) noexcept;

// Which steps a change applies to: every step that passes the query's step filters (kind,
// kernel, operation_contains, phases, metadata; tiles, at_offset and the rest play no part),
// and, when given, has this id.
struct SampleSelector {
  std::string text;  // as written, for the result
  Query filters;
  std::optional<package::StepId> step_id;

  friend bool operator==(const SampleSelector&, const SampleSelector&) = default;
};

// A kernel name, "kernel:NAME", "kind:WORD", "operation:TEXT" (a piece of the operation) or
// "step:ID".
[[nodiscard]] std::expected<SampleSelector, Error> parse_sample_selector(std::string_view text);

// The step filters of a query document.
[[nodiscard]] SampleSelector query_selector(const Query& filters, std::string text);

// Whether the selector picks step `id`.
[[nodiscard]] bool selects(const SampleSelector& selector, package::StepId id,
                           const package::ProfileStep& step) noexcept;

// The durations of the samples the selector picks, times the factor. On a barrier sample
// the factor scales its time after the last arrival; its waiting follows from the replay.
// Where several changes pick one sample, their factors multiply.
struct ScaleChange {
  SampleSelector selector;
  ScaleFactor factor;

  friend bool operator==(const ScaleChange&, const ScaleChange&) = default;
};

struct WhatIf {
  std::vector<ScaleChange> changes;
  // Every tile's work between two barriers (after the changes) takes the mean of the work
  // of all the barrier's tiles there, rounded to the nearest cycle, halves up.
  bool balance = false;
};

// How well the replay without a change reproduces the profile. Both results derive from
// it, so that its figures are fields of their own in every document.
struct ReplayFit {
  std::uint64_t barrier_count = 0;  // barriers replayed as barriers
  std::uint64_t single_tile_barrier_count = 0;
  std::uint64_t early_ending_barrier_count = 0;  // a sample ended before the last tile started
  std::uint64_t out_of_order_barrier_count = 0;  // met in different orders, or twice by a tile
  std::uint64_t observed_span_cycles = 0;
  double observed_span_ms = 0.0;
  std::uint64_t replayed_span_cycles = 0;  // no change
  double replayed_span_ms = 0.0;
  std::uint64_t moved_sample_count = 0;  // samples the replay without a change put elsewhere
  bool fit_exact = true;                 // no sample moved and the spans agree

  friend bool operator==(const ReplayFit&, const ReplayFit&) = default;
};

// One change as it applied.
struct AppliedChange {
  std::string selector;
  double factor = 0.0;
  std::uint64_t selected_step_count = 0;
  std::uint64_t selected_sample_count = 0;
  std::uint64_t selected_cycles = 0;  // their observed durations, all tiles together

  friend bool operator==(const AppliedChange&, const AppliedChange&) = default;
};

// A barrier whose end (the latest end of its samples) the change moved.
struct BarrierMove {
  package::ProfileStepKind kind = package::ProfileStepKind::Synchronization;
  std::uint32_t epoch = 0;
  std::uint32_t phase = 0;
  std::uint64_t tile_count = 0;
  std::uint64_t replayed_end_cycles = 0;   // no change
  std::uint64_t predicted_end_cycles = 0;  // with the change
  std::int64_t end_change_cycles = 0;      // predicted minus replayed

  friend bool operator==(const BarrierMove&, const BarrierMove&) = default;
};

// Spans are the latest end of any sample on the uncropped time line, whose 0 is the earliest
// first sample; the change is measured against the replay without a change.
struct WhatIfResult : ReplayFit {
  std::uint64_t clock_hz = 0;
  std::uint64_t tile_count = 0;
  std::uint64_t sample_count = 0;
  bool balance = false;
  std::uint64_t predicted_span_cycles = 0;
  double predicted_span_ms = 0.0;
  std::int64_t span_change_cycles = 0;  // predicted minus replayed
  double span_change_ms = 0.0;
  double span_change_percent = 0.0;  // of the replayed span
  std::vector<AppliedChange> changes;
  std::vector<BarrierMove> barriers;  // the ten largest moves, largest first

  friend bool operator==(const WhatIfResult&, const WhatIfResult&) = default;
};

// The walks over the samples share `execution`'s threads.
[[nodiscard]] std::expected<WhatIfResult, Error> what_if(const package::LeanProfile& profile,
                                                         const WhatIf& change,
                                                         const Execution& execution = {});

// Where the replay puts every sample: tile after tile, each tile's samples in order, as
// `package::samples_of` gives them. Without changes, the observed positions.
[[nodiscard]] std::expected<std::vector<SamplePosition>, Error> replay_positions(
    const package::LeanProfile& profile, const std::vector<ScaleChange>& changes);

enum class AdviceGroupBy : std::uint8_t {
  Kernel = 0,     // the kernel name; a step without one by its kind: "(exchange)"
  Operation = 1,  // the operation name
  Kind = 2,       // the kind word
};

// The words of the groupings, as the program's --group-by, the Python package and the
// result's `group_by` give them, in the order of their numbers.
inline constexpr fields::WordTable<AdviceGroupBy, 3> advice_group_by_words{{
    {"kernel", AdviceGroupBy::Kernel},
    {"operation", AdviceGroupBy::Operation},
    {"kind", AdviceGroupBy::Kind},
}};
static_assert(fields::words_in_order(advice_group_by_words));

// The word of a grouping; empty outside the enumeration.
[[nodiscard]] constexpr std::string_view advice_group_by_name(AdviceGroupBy group_by) noexcept {
  return fields::word_in(advice_group_by_words, group_by);
}

struct AdviceOptions {
  AdviceGroupBy group_by = AdviceGroupBy::Kernel;
  ScaleFactor factor{.numerator = 9, .denominator = 10};  // 10 % faster
  // The groups are replayed in passes over the replay model, each pass replaying up to 16
  // groups together. From this many samples, with more than one thread, the passes are
  // shared out among the threads, at least one a thread; below it one thread makes them all,
  // as the replays are then over before a thread has started. The report is the same either
  // way.
  std::uint64_t side_by_side_from_sample_count = std::uint64_t{1} << 20U;
};

}  // namespace vorn::profile

// advise's options, as the program's command line, options documents and Python take them.
template <>
struct vorn::fields::ShapeOf<vorn::profile::ScaleFactor> {
  static constexpr OptionShape shape = OptionShape::Factor;
};

template <>
struct vorn::fields::OptionList<vorn::profile::AdviceOptions> {
  using AdviceOptions = profile::AdviceOptions;
  static constexpr std::string_view name = "advise";
  static constexpr auto list = std::tuple{
      Option<AdviceOptions, profile::AdviceGroupBy>{.name = "group_by",
                                                    .member = &AdviceOptions::group_by,
                                                    .flag = "--group-by",
                                                    .help = "What groups are formed by",
                                                    .words = profile::advice_group_by_words},
      Option<AdviceOptions, profile::ScaleFactor>{
          .name = "factor",
          .member = &AdviceOptions::factor,
          .flag = "--factor",
          .help = "Factor of each group's durations: 0.9 is 10 % faster, 1.1 10 % slower"},
  };
};

namespace vorn::profile {

// One group's opportunity. Savings are replayed span without a change minus predicted
// span; naive ones are the group's share of all tile time times the same change of the span.
struct Opportunity {
  std::string name;
  std::uint64_t sample_count = 0;
  std::uint64_t tile_cycles = 0;   // observed durations, all tiles together
  double tile_time_share = 0.0;    // of all samples' durations
  std::int64_t saving_cycles = 0;  // at the factor
  double saving_ms = 0.0;
  double saving_percent = 0.0;  // of the replayed span
  std::int64_t naive_saving_cycles = 0;
  std::int64_t removed_saving_cycles = 0;  // with the group's samples taking no time
  double removed_saving_ms = 0.0;
  double removed_saving_percent = 0.0;
  std::int64_t naive_removed_saving_cycles = 0;

  friend bool operator==(const Opportunity&, const Opportunity&) = default;
};

struct AdviceResult : ReplayFit {
  std::uint64_t clock_hz = 0;
  std::uint64_t tile_count = 0;
  std::uint64_t sample_count = 0;
  std::string group_by;
  double factor = 0.0;
  // Largest saving first, then largest saving when removed, then name.
  std::vector<Opportunity> opportunities;
  std::int64_t balance_saving_cycles = 0;
  double balance_saving_ms = 0.0;
  double balance_saving_percent = 0.0;
  std::uint64_t tile_cycles = 0;  // all samples' durations, all tiles together
  // Tile time spent at barriers before their last tile arrived, all barriers and tiles.
  std::uint64_t barrier_wait_cycles = 0;
  double barrier_wait_share = 0.0;  // of `tile_cycles`

  friend bool operator==(const AdviceResult&, const AdviceResult&) = default;
};

// The walks over the samples and the replays share `execution`'s threads.
[[nodiscard]] std::expected<AdviceResult, Error> advise(const package::LeanProfile& profile,
                                                        const AdviceOptions& options,
                                                        const Execution& execution = {});

// The same with the profile's time line, `time_line(profile)`, found once for several
// analyses.
[[nodiscard]] std::expected<AdviceResult, Error> advise(const package::LeanProfile& profile,
                                                        const TimeLine& line,
                                                        const AdviceOptions& options,
                                                        const Execution& execution = {});

}  // namespace vorn::profile

// The fields of the records above, each listed once for the JSON writer, the tables, the
// Python records and the tests' printers (vorn/fields/fields.hpp has the machinery).
namespace vorn::fields {

template <>
struct RecordFields<profile::ReplayFit> {
  using R = profile::ReplayFit;
  static constexpr std::string_view name = "ReplayFit";
  // In the order the results show them, which is not the order of the members.
  static constexpr std::tuple list{
      Field<R, std::uint64_t>{.name = "observed_span_cycles",
                              .member = &R::observed_span_cycles,
                              .title = "observed span cycles",
                              .unit = Unit::Cycles},
      Field<R, double>{.name = "observed_span_ms",
                       .member = &R::observed_span_ms,
                       .title = "observed span ms",
                       .unit = Unit::Milliseconds},
      Field<R, std::uint64_t>{.name = "replayed_span_cycles",
                              .member = &R::replayed_span_cycles,
                              .title = "replayed span cycles",
                              .unit = Unit::Cycles},
      Field<R, double>{.name = "replayed_span_ms",
                       .member = &R::replayed_span_ms,
                       .title = "replayed span ms",
                       .unit = Unit::Milliseconds},
      Field<R, bool>{.name = "fit_exact", .member = &R::fit_exact, .title = "fit exact"},
      Field<R, std::uint64_t>{.name = "moved_sample_count",
                              .member = &R::moved_sample_count,
                              .title = "samples moved (no change)"},
      Field<R, std::uint64_t>{
          .name = "barrier_count", .member = &R::barrier_count, .title = "barriers replayed"},
      Field<R, std::uint64_t>{.name = "single_tile_barrier_count",
                              .member = &R::single_tile_barrier_count,
                              .title = "barriers of one tile"},
      Field<R, std::uint64_t>{.name = "early_ending_barrier_count",
                              .member = &R::early_ending_barrier_count,
                              .title = "barriers ending early"},
      Field<R, std::uint64_t>{.name = "out_of_order_barrier_count",
                              .member = &R::out_of_order_barrier_count,
                              .title = "barriers out of order"},
  };
};

template <>
struct RecordFields<profile::AppliedChange> {
  using R = profile::AppliedChange;
  static constexpr std::string_view name = "AppliedChange";
  static constexpr std::tuple list{
      Field<R, std::string>{.name = "selector", .member = &R::selector, .title = "selector"},
      Field<R, double>{.name = "factor", .member = &R::factor, .title = "factor", .decimals = 3},
      Field<R, std::uint64_t>{
          .name = "selected_step_count", .member = &R::selected_step_count, .title = "steps"},
      Field<R, std::uint64_t>{
          .name = "selected_sample_count", .member = &R::selected_sample_count, .title = "samples"},
      Field<R, std::uint64_t>{.name = "selected_cycles",
                              .member = &R::selected_cycles,
                              .title = "tile cycles",
                              .unit = Unit::Cycles},
  };
};

template <>
struct RecordFields<profile::BarrierMove> {
  using R = profile::BarrierMove;
  static constexpr std::string_view name = "BarrierMove";
  static constexpr std::tuple list{
      Field<R, package::ProfileStepKind>{.name = "kind", .member = &R::kind, .title = "kind"},
      Field<R, std::uint32_t>{.name = "epoch", .member = &R::epoch, .title = "epoch"},
      Field<R, std::uint32_t>{.name = "phase", .member = &R::phase, .title = "phase"},
      Field<R, std::uint64_t>{.name = "tile_count", .member = &R::tile_count, .title = "tiles"},
      Field<R, std::uint64_t>{.name = "replayed_end_cycles",
                              .member = &R::replayed_end_cycles,
                              .title = "replayed end",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "predicted_end_cycles",
                              .member = &R::predicted_end_cycles,
                              .title = "predicted end",
                              .unit = Unit::Cycles},
      Field<R, std::int64_t>{.name = "end_change_cycles",
                             .member = &R::end_change_cycles,
                             .title = "change cycles",
                             .unit = Unit::Cycles},
  };
};

template <>
struct RecordFields<profile::WhatIfResult> {
  using R = profile::WhatIfResult;
  static constexpr std::string_view name = "WhatIfResult";
  using base_record = profile::ReplayFit;
  static constexpr std::tuple list = std::tuple_cat(
      std::tuple{
          Field<R, std::uint64_t>{.name = "clock_hz", .member = &R::clock_hz, .unit = Unit::Hertz},
          Field<R, std::uint64_t>{.name = "tile_count", .member = &R::tile_count},
          Field<R, std::uint64_t>{.name = "sample_count", .member = &R::sample_count},
      },
      fields_of_base<R, base_record>(),
      std::tuple{
          Field<R, bool>{.name = "balance", .member = &R::balance, .title = "balance"},
          Field<R, std::uint64_t>{.name = "predicted_span_cycles",
                                  .member = &R::predicted_span_cycles,
                                  .title = "predicted span cycles",
                                  .unit = Unit::Cycles},
          Field<R, double>{.name = "predicted_span_ms",
                           .member = &R::predicted_span_ms,
                           .title = "predicted span ms",
                           .unit = Unit::Milliseconds},
          Field<R, std::int64_t>{.name = "span_change_cycles",
                                 .member = &R::span_change_cycles,
                                 .title = "change cycles",
                                 .unit = Unit::Cycles},
          Field<R, double>{.name = "span_change_ms",
                           .member = &R::span_change_ms,
                           .title = "change ms",
                           .unit = Unit::Milliseconds},
          Field<R, double>{.name = "span_change_percent",
                           .member = &R::span_change_percent,
                           .title = "change %",
                           .decimals = 2},
          Field<R, std::vector<profile::AppliedChange>>{.name = "changes", .member = &R::changes},
          Field<R, std::vector<profile::BarrierMove>>{.name = "barriers", .member = &R::barriers},
      });
};

template <>
struct RecordFields<profile::Opportunity> {
  using R = profile::Opportunity;
  static constexpr std::string_view name = "Opportunity";
  static constexpr std::tuple list{
      Field<R, std::string>{.name = "name", .member = &R::name, .title = "group"},
      Field<R, std::uint64_t>{.name = "sample_count", .member = &R::sample_count},
      Field<R, std::uint64_t>{
          .name = "tile_cycles", .member = &R::tile_cycles, .unit = Unit::Cycles},
      Field<R, double>{.name = "tile_time_share",
                       .member = &R::tile_time_share,
                       .title = "time share",
                       .unit = Unit::Ratio,
                       .decimals = 3},
      Field<R, std::int64_t>{.name = "saving_cycles",
                             .member = &R::saving_cycles,
                             .title = "saving",
                             .unit = Unit::Cycles},
      Field<R, double>{.name = "saving_ms",
                       .member = &R::saving_ms,
                       .title = "saving ms",
                       .unit = Unit::Milliseconds},
      Field<R, double>{.name = "saving_percent",
                       .member = &R::saving_percent,
                       .title = "saving %",
                       .decimals = 2},
      Field<R, std::int64_t>{.name = "naive_saving_cycles",
                             .member = &R::naive_saving_cycles,
                             .title = "naive saving",
                             .unit = Unit::Cycles},
      Field<R, std::int64_t>{.name = "removed_saving_cycles",
                             .member = &R::removed_saving_cycles,
                             .title = "removed saving",
                             .unit = Unit::Cycles},
      Field<R, double>{
          .name = "removed_saving_ms", .member = &R::removed_saving_ms, .unit = Unit::Milliseconds},
      Field<R, double>{.name = "removed_saving_percent",
                       .member = &R::removed_saving_percent,
                       .title = "removed %",
                       .decimals = 2},
      Field<R, std::int64_t>{.name = "naive_removed_saving_cycles",
                             .member = &R::naive_removed_saving_cycles,
                             .title = "naive removed",
                             .unit = Unit::Cycles},
  };
};

template <>
struct RecordFields<profile::AdviceResult> {
  using R = profile::AdviceResult;
  static constexpr std::string_view name = "AdviceResult";
  using base_record = profile::ReplayFit;
  static constexpr std::tuple list = std::tuple_cat(
      std::tuple{
          Field<R, std::uint64_t>{.name = "clock_hz", .member = &R::clock_hz, .unit = Unit::Hertz},
          Field<R, std::uint64_t>{.name = "tile_count", .member = &R::tile_count},
          Field<R, std::uint64_t>{.name = "sample_count", .member = &R::sample_count},
      },
      fields_of_base<R, base_record>(),
      std::tuple{
          Field<R, std::string>{.name = "group_by", .member = &R::group_by},
          Field<R, double>{.name = "factor", .member = &R::factor},
          Field<R, std::vector<profile::Opportunity>>{.name = "opportunities",
                                                      .member = &R::opportunities},
          Field<R, std::int64_t>{.name = "balance_saving_cycles",
                                 .member = &R::balance_saving_cycles,
                                 .title = "balance saving cycles",
                                 .unit = Unit::Cycles},
          Field<R, double>{.name = "balance_saving_ms",
                           .member = &R::balance_saving_ms,
                           .title = "balance saving ms",
                           .unit = Unit::Milliseconds},
          Field<R, double>{.name = "balance_saving_percent",
                           .member = &R::balance_saving_percent,
                           .title = "balance saving %",
                           .decimals = 2},
          Field<R, std::uint64_t>{.name = "tile_cycles",
                                  .member = &R::tile_cycles,
                                  .title = "tile time",
                                  .unit = Unit::Cycles},
          Field<R, std::uint64_t>{.name = "barrier_wait_cycles",
                                  .member = &R::barrier_wait_cycles,
                                  .title = "waiting at barriers",
                                  .unit = Unit::Cycles},
          Field<R, double>{.name = "barrier_wait_share",
                           .member = &R::barrier_wait_share,
                           .title = "waiting share of tile time",
                           .unit = Unit::Ratio,
                           .decimals = 3},
      });
};

}  // namespace vorn::fields
