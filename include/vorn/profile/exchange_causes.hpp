// Why the last tile arrived last: the causes of every exchange's arrival spread.
//
// The exchange analysis (exchange.hpp) says how long each exchange waited for its last
// tile. This component says why. A tile's lead before an exchange (barriers.hpp, with the
// exchanges for barriers) is the run of its samples after its previous exchange sample (or
// from its entry into the profile) up to its entry into this exchange. Each step of the
// last tile's lead is set against the same step on the other tiles of the exchange; its
// excess is its cycles minus the median of theirs. The arrival spread is shared out to the steps
// with positive excess, in proportion to it, in whole cycles that add up exactly to the spread;
// what the excess does not explain goes to the remainder. Over the whole profile the steps are
// ranked by the arrival wait they explain: which kernel makes the device wait.
//
//   const auto analysis = vorn::profile::analyze_exchanges(profile);
//   const auto causes = vorn::profile::exchange_causes(profile, analysis.boundaries);
//   for (const auto& cause : causes_of(causes, causes.boundaries.front()))
//     std::printf("%s: %llu cycles\n", step_of(causes, cause.step_id).kernel.c_str(),
//                 (unsigned long long)cause.explained_cycles);
//   for (const auto& total : causes.ranking)
//     std::printf("%s: %llu cycles\n", step_of(causes, total.step_id).kernel.c_str(),
//                 (unsigned long long)total.explained_cycles);
//
// A step is named once, in `steps`; causes and ranking entries refer to it by its id, so
// a long kernel name behind a thousand exchanges is held and written once, not a thousand
// times. docs/methods.md works an example through. Nothing here fails, and the result never
// depends on hash order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorn/fields/fields.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/package/profile.hpp"
#include "vorn/profile/exchange.hpp"

namespace vorn::profile {

// What makes two samples the same step for this comparison: kind, kernel and operation.
// Metadata, phase and epoch play no part, so the same kernel call on tiles whose steps
// differ in detail (their exchange patterns, say) still compares.
struct StepIdentity {
  package::ProfileStepKind kind = package::ProfileStepKind::Compute;
  std::string kernel;
  std::string operation;

  friend bool operator==(const StepIdentity&, const StepIdentity&) = default;
  friend auto operator<=>(const StepIdentity&, const StepIdentity&) = default;
};

// One step of the last tile's lead that took longer there than on the others.
struct ExchangeCause {
  std::uint32_t epoch = 0;  // of the exchange
  std::uint32_t phase = 0;
  std::uint64_t step_id = 0;  // into `ExchangeCauses::steps`
  // On the last tile, all samples of the step in the lead together.
  std::uint64_t last_tile_cycles = 0;
  // The lower median over the other tiles whose lead ran the step.
  std::uint64_t median_cycles = 0;
  std::uint64_t compared_tile_count = 0;
  std::uint64_t excess_cycles = 0;     // last_tile_cycles - median_cycles, above 0
  std::uint64_t explained_cycles = 0;  // its share of the arrival spread

  friend bool operator==(const ExchangeCause&, const ExchangeCause&) = default;
};

struct BoundaryCauses {
  std::uint32_t epoch = 0;
  std::uint32_t phase = 0;
  std::uint32_t last_arriving_tile = 0;
  std::uint64_t arrival_spread_cycles = 0;
  std::uint64_t explained_cycles = 0;  // by its causes together
  // The spread that no excess explains: the last tile began its lead late, or ran
  // steps that no other tile ran. With the explained cycles it makes up the spread.
  std::uint64_t remainder_cycles = 0;
  // Its causes are `ExchangeCauses::causes[first_cause, first_cause + cause_count)`.
  std::uint64_t first_cause = 0;
  std::uint64_t cause_count = 0;

  friend bool operator==(const BoundaryCauses&, const BoundaryCauses&) = default;
};

// One step over the whole profile.
struct CauseTotal {
  std::uint64_t step_id = 0;  // into `ExchangeCauses::steps`
  std::uint64_t explained_cycles = 0;
  std::uint64_t excess_cycles = 0;
  std::uint64_t boundary_count = 0;  // exchanges where the step was a cause

  friend bool operator==(const CauseTotal&, const CauseTotal&) = default;
};

// A step that causes and ranking entries refer to, named in full once.
struct CauseStep {
  std::uint64_t step_id = 0;  // its position in `ExchangeCauses::steps`
  StepIdentity step;

  friend bool operator==(const CauseStep&, const CauseStep&) = default;
};

// Kept as flat lists that refer to each other, like tables: every list is a table of its
// own in the CSV form, and a boundary finds its causes by position.
struct ExchangeCauses {
  std::vector<BoundaryCauses> boundaries;  // in the order of the boundaries given
  // Boundary after boundary; within one, most explained cycles first, then in the order
  // the last tile ran them.
  std::vector<ExchangeCause> causes;
  // Most explained cycles first, then by step (kind, kernel, operation).
  std::vector<CauseTotal> ranking;
  // Every step that is a cause somewhere, in the order of the ranking.
  std::vector<CauseStep> steps;
  std::uint64_t arrival_spread_cycles = 0;  // of every boundary, scheduled or not
  std::uint64_t remainder_cycles = 0;       // arrival spread minus the ranking's cycles

  friend bool operator==(const ExchangeCauses&, const ExchangeCauses&) = default;
};

// The causes of one of `result.boundaries`.
[[nodiscard]] std::span<const ExchangeCause> causes_of(const ExchangeCauses& result,
                                                       const BoundaryCauses& boundary) noexcept;

// The step with id `step_id` in `result.steps`; an empty identity for an id outside it.
[[nodiscard]] const StepIdentity& step_of(const ExchangeCauses& result,
                                          std::uint64_t step_id) noexcept;

// The causes behind `boundaries`, which must be `exchange_boundaries(profile)` or a part
// of it; a boundary whose exchange the profile does not hold gets its whole spread as
// remainder.
[[nodiscard]] ExchangeCauses exchange_causes(const package::LeanProfile& profile,
                                             std::span<const ExchangeBoundary> boundaries);

// The same over every exchange of the profile.
[[nodiscard]] ExchangeCauses exchange_causes(const package::LeanProfile& profile);

// Shares `total` out in proportion to `weights` in whole units that add up to `total`
// (largest remainder method): each share is rounded down, and the units left over go one
// each to the largest remainders, ties to the earlier weight. All shares are 0 when every
// weight is 0.
[[nodiscard]] std::vector<std::uint64_t> apportion(std::uint64_t total,
                                                   std::span<const std::uint64_t> weights);

}  // namespace vorn::profile

// The fields of the records above, each listed once for the JSON writer, the tables, the
// Python records and the tests' printers (vorn/fields/fields.hpp has the machinery).
namespace vorn::fields {

template <>
struct RecordFields<profile::StepIdentity> {
  using R = profile::StepIdentity;
  static constexpr std::string_view name = "StepIdentity";
  static constexpr std::tuple list{
      Field<R, package::ProfileStepKind>{.name = "kind", .member = &R::kind, .title = "kind"},
      Field<R, std::string>{.name = "kernel", .member = &R::kernel, .title = "kernel"},
      Field<R, std::string>{.name = "operation", .member = &R::operation, .title = "operation"},
  };
};

template <>
struct RecordFields<profile::ExchangeCause> {
  using R = profile::ExchangeCause;
  static constexpr std::string_view name = "ExchangeCause";
  static constexpr std::tuple list{
      Field<R, std::uint32_t>{.name = "epoch", .member = &R::epoch, .title = "epoch"},
      Field<R, std::uint32_t>{.name = "phase", .member = &R::phase, .title = "phase"},
      Field<R, std::uint64_t>{.name = "step_id", .member = &R::step_id, .title = "step"},
      Field<R, std::uint64_t>{.name = "last_tile_cycles",
                              .member = &R::last_tile_cycles,
                              .title = "last tile cycles",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "median_cycles",
                              .member = &R::median_cycles,
                              .title = "median",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "compared_tile_count",
                              .member = &R::compared_tile_count,
                              .title = "tiles compared"},
      Field<R, std::uint64_t>{.name = "excess_cycles",
                              .member = &R::excess_cycles,
                              .title = "excess",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "explained_cycles",
                              .member = &R::explained_cycles,
                              .title = "explained",
                              .unit = Unit::Cycles},
  };
};

template <>
struct RecordFields<profile::BoundaryCauses> {
  using R = profile::BoundaryCauses;
  static constexpr std::string_view name = "BoundaryCauses";
  static constexpr std::tuple list{
      Field<R, std::uint32_t>{.name = "epoch", .member = &R::epoch, .title = "epoch"},
      Field<R, std::uint32_t>{.name = "phase", .member = &R::phase, .title = "phase"},
      Field<R, std::uint32_t>{
          .name = "last_arriving_tile", .member = &R::last_arriving_tile, .title = "last tile"},
      Field<R, std::uint64_t>{.name = "arrival_spread_cycles",
                              .member = &R::arrival_spread_cycles,
                              .title = "arrival spread",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "explained_cycles",
                              .member = &R::explained_cycles,
                              .title = "explained",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "remainder_cycles",
                              .member = &R::remainder_cycles,
                              .title = "remainder",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "first_cause", .member = &R::first_cause},
      Field<R, std::uint64_t>{.name = "cause_count", .member = &R::cause_count, .title = "causes"},
  };
};

template <>
struct RecordFields<profile::CauseTotal> {
  using R = profile::CauseTotal;
  static constexpr std::string_view name = "CauseTotal";
  static constexpr std::tuple list{
      Field<R, std::uint64_t>{.name = "step_id", .member = &R::step_id, .title = "step"},
      Field<R, std::uint64_t>{.name = "explained_cycles",
                              .member = &R::explained_cycles,
                              .title = "explained",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "excess_cycles",
                              .member = &R::excess_cycles,
                              .title = "excess",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{
          .name = "boundary_count", .member = &R::boundary_count, .title = "exchanges"},
  };
};

template <>
struct RecordFields<profile::CauseStep> {
  using R = profile::CauseStep;
  static constexpr std::string_view name = "CauseStep";
  static constexpr std::tuple list{
      Field<R, std::uint64_t>{.name = "step_id", .member = &R::step_id, .title = "step"},
      Field<R, profile::StepIdentity>{.name = "step", .member = &R::step},
  };
};

template <>
struct RecordFields<profile::ExchangeCauses> {
  using R = profile::ExchangeCauses;
  static constexpr std::string_view name = "ExchangeCauses";
  static constexpr std::tuple list{
      Field<R, std::vector<profile::BoundaryCauses>>{.name = "boundaries",
                                                     .member = &R::boundaries},
      Field<R, std::vector<profile::ExchangeCause>>{.name = "causes", .member = &R::causes},
      Field<R, std::vector<profile::CauseTotal>>{.name = "ranking", .member = &R::ranking},
      Field<R, std::vector<profile::CauseStep>>{.name = "steps", .member = &R::steps},
      Field<R, std::uint64_t>{.name = "arrival_spread_cycles",
                              .member = &R::arrival_spread_cycles,
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{
          .name = "remainder_cycles", .member = &R::remainder_cycles, .unit = Unit::Cycles},
  };
};

}  // namespace vorn::fields
