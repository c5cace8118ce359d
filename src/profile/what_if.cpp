// `what_if`: one replay without a change, for the fit, and one with the changes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <utility>
#include <vector>

#include "profile/internal/replay.hpp"
#include "profile/internal/replay_factors.hpp"
#include "profile/internal/replay_model.hpp"
#include "vorn/profile/timeline.hpp"
#include "vorn/profile/whatif.hpp"

namespace vorn::profile {

namespace {

using detail::Position;
using package::StepId;

// The barriers whose end moved most that a result lists.
constexpr std::size_t listed_barrier_moves = 10;

}  // namespace

using detail::apply_factors;
using detail::build_model;
using detail::factor_value;
using detail::fit_of;
using detail::percent_of;
using detail::place_samples_of;
using detail::replay;
using detail::ReplayModel;
using detail::signed_ms;
using detail::step_factors;

// Replays one model twice, first as built and then with the factors applied, and reports the
// differences. The order is fixed: apply_factors changes the model in place, so the baseline
// replay and its fit have to be finished before it runs.
std::expected<WhatIfResult, Error> what_if(const package::LeanProfile& profile,
                                           const WhatIf& change, const Execution& execution) {
  // Resolving the factors first lets a bad change return its error before a model is built.
  const auto factors = step_factors(profile, change.changes);
  if (!factors) {
    return std::unexpected(factors.error());
  }
  ReplayModel model = build_model(profile, time_line(profile), execution.threads);
  std::vector<Position> tile_end;
  // The barrier vectors are indexed by position in model.order, not by index into model.barriers.
  std::vector<Position> barrier_latest(model.order.size());
  std::vector<Position> replayed_barrier_end(model.order.size());
  // Balancing stays off here even when the change asks for it, so its effect shows up in the
  // prediction and not in the fit.
  const std::uint64_t replayed_span =
      replay(model, false, tile_end,
             {.barrier_latest = &barrier_latest, .barrier_end = &replayed_barrier_end});
  const ReplayFit fit = fit_of(model, profile, replayed_span, barrier_latest);
  apply_factors(model, profile, *factors);
  std::vector<Position> predicted_barrier_end(model.order.size());
  const std::uint64_t predicted_span =
      replay(model, change.balance, tile_end, {.barrier_end = &predicted_barrier_end});

  WhatIfResult result;
  result.clock_hz = profile.clock_hz;
  result.tile_count = profile.tiles.size();
  result.sample_count = model.sample_count;
  // Assigns only the ReplayFit base of the result; the members that WhatIfResult adds keep their
  // values.
  static_cast<ReplayFit&>(result) = fit;
  result.balance = change.balance;
  result.predicted_span_cycles = predicted_span;
  result.predicted_span_ms = cycles_to_ms(predicted_span, profile.clock_hz);
  // Both spans become signed before the subtraction, so a drop from 1000 to 900 cycles gives -100
  // instead of wrapping.
  result.span_change_cycles =
      static_cast<std::int64_t>(predicted_span) - static_cast<std::int64_t>(replayed_span);
  result.span_change_ms = signed_ms(result.span_change_cycles, profile.clock_hz);
  result.span_change_percent = percent_of(result.span_change_cycles, replayed_span);
  for (const ScaleChange& scale : change.changes) {
    AppliedChange applied{.selector = scale.selector.text, .factor = factor_value(scale.factor)};
    // Each change is counted on its own, so a step that two selectors pick adds its samples and
    // cycles to both entries.
    for (std::size_t id = 0; id < profile.steps.size(); ++id) {
      if (selects(scale.selector, static_cast<StepId>(id), profile.steps[id])) {
        ++applied.selected_step_count;
        applied.selected_sample_count += model.step_samples[id];
        applied.selected_cycles += model.step_cycles[id];
      }
    }
    result.changes.push_back(std::move(applied));
  }
  std::vector<std::size_t> moved;
  for (std::size_t position = 0; position < model.order.size(); ++position) {
    if (predicted_barrier_end[position] != replayed_barrier_end[position]) {
      moved.push_back(position);
    }
  }
  const auto magnitude = [&](std::size_t position) {
    return std::llabs(predicted_barrier_end[position] - replayed_barrier_end[position]);
  };
  // The cap keeps the sort's middle iterator in range: with 3 moved barriers all 3 are listed,
  // with 25 only the first 10 after sorting.
  const std::size_t listed = std::min(moved.size(), listed_barrier_moves);
  std::ranges::partial_sort(moved, moved.begin() + static_cast<std::ptrdiff_t>(listed),
                            [&](std::size_t left, std::size_t right) {
                              // Earlier and later ends rank alike by size, and ties go to the
                              // lower position, which keeps the list deterministic: moves of -50
                              // at position 2 and +50 at position 7 list position 2 first.
                              return magnitude(left) != magnitude(right)
                                         ? magnitude(left) > magnitude(right)
                                         : left < right;
                            });
  moved.resize(listed);
  for (const std::size_t position : moved) {
    // Two lookups are needed, since a position selects an entry of model.order and that entry is
    // the index of the barrier.
    const detail::ReplayBarrier& barrier = model.barriers[model.order[position]];
    result.barriers.push_back(
        {.kind = barrier.key.kind,
         .epoch = barrier.key.epoch,
         .phase = barrier.key.phase,
         .tile_count = barrier.meeting.participant_count,
         .replayed_end_cycles = static_cast<std::uint64_t>(replayed_barrier_end[position]),
         .predicted_end_cycles = static_cast<std::uint64_t>(predicted_barrier_end[position]),
         .end_change_cycles = predicted_barrier_end[position] - replayed_barrier_end[position]});
  }
  return result;
}

// Runs a single replay, with the changes and without balancing, and then places the samples from
// the barrier times which that replay wrote.
std::expected<std::vector<SamplePosition>, Error> replay_positions(
    const package::LeanProfile& profile, const std::vector<ScaleChange>& changes) {
  const auto factors = step_factors(profile, changes);
  if (!factors) {
    return std::unexpected(factors.error());
  }
  ReplayModel model = build_model(profile, time_line(profile), 1);
  apply_factors(model, profile, *factors);
  std::vector<Position> tile_end;
  // Filled by the replay and read by place_samples_of, so the replay has to come before the loop
  // over the parts.
  std::vector<Position> barrier_latest(model.order.size());
  replay(model, false, tile_end, {.barrier_latest = &barrier_latest});
  std::vector<SamplePosition> positions;
  positions.reserve(model.sample_count);
  // The parts run one after another in ascending order because the callback appends to one shared
  // vector; running them in parallel would race and mix up the order of the result.
  for (std::size_t part = 0; part < model.parts.count(); ++part) {
    place_samples_of(model, profile, *factors, barrier_latest, part,
                     [&](const SamplePosition&, const SamplePosition& replayed) {
                       // Of the two positions handed over for a sample, only the replayed one is
                       // kept.
                       positions.push_back(replayed);
                     });
  }
  return positions;
}

}  // namespace vorn::profile
