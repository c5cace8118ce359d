// The replay, the changes to the model's slots and the fit.
#include "profile/internal/replay.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include "profile/tile_parts.hpp"

namespace vorn::profile::detail {

namespace {

// Calls `visit(step_id, slot, cycles)` for every sample with a step of the run of tiles
// `part`: a barrier participant gives its time after the last arrival; a plain sample its
// duration and the lead it lies in (or its tile's tail), once the walk has reached the
// barrier sample that ends the lead: the samples of a lead come in order, each lead's before
// the barrier sample's own.
template <typename Visit>
void for_each_slot_of(const ReplayModel& model, const package::LeanProfile& profile,
                      std::size_t part, Visit&& visit) {
  std::vector<std::uint64_t> next = model.first_participants(part);
  const std::size_t step_count = profile.steps.size();
  const auto visit_plain = [&](std::span<const package::LeanSample> samples, std::uint64_t slot) {
    for (const package::LeanSample& sample : samples) {
      if (sample.step_id < step_count) {
        visit(sample.step_id, slot, std::uint64_t{duration(sample)});
      }
    }
  };
  for (std::size_t tile = model.parts.bounds[part]; tile < model.parts.bounds[part + 1]; ++tile) {
    const std::span<const package::LeanSample> tail = for_each_lead(
        package::samples_of(profile, profile.tiles[tile]),
        [&](const package::LeanSample& sample) { return model.barrier_of(sample) != no_barrier; },
        [&](const package::LeanSample& sample, std::span<const package::LeanSample> lead) {
          const std::uint64_t participant = next[model.barrier_of(sample)]++;
          visit_plain(lead, participant);
          const Position after = model.afters[participant];
          visit(sample.step_id, model.after_slot(participant), static_cast<std::uint64_t>(after));
        });
    visit_plain(tail, model.tail_slot(tile));
  }
}

}  // namespace

// The replayed span under the model's slots: one pass over the participants.
std::uint64_t replay(const ReplayModel& model, bool balance, std::vector<Position>& tile_end,
                     const ReplayOutputs& outputs) {
  tile_end.assign(model.entry.begin(), model.entry.end());
  std::vector<Position> leads;  // of the barrier being replayed, balanced
  Position span = 0;
  std::uint64_t wait = 0;
  for (std::size_t position = 0; position < model.order.size(); ++position) {
    const std::uint64_t first = model.order_first_slot[position];
    const std::uint64_t last = model.order_first_slot[position + 1];
    // The model's own leads, unless this replay balances them.
    const Position* barrier_leads = model.leads.data() + first;
    if (balance) {
      SignedWide sum = 0;
      for (std::uint64_t participant = first; participant < last; ++participant) {
        sum += barrier_leads[participant - first];
      }
      leads.assign(last - first, round_half_up(sum, static_cast<SignedWide>(last - first)));
      barrier_leads = leads.data();
    }
    Position latest = 0;
    for (std::uint64_t participant = first; participant < last; ++participant) {
      latest = std::max(latest, tile_end[model.participant_tile[participant]] +
                                    barrier_leads[participant - first]);
    }
    Position barrier_end = 0;
    for (std::uint64_t participant = first; participant < last; ++participant) {
      Position& end = tile_end[model.participant_tile[participant]];
      if (outputs.wait_cycles != nullptr) {
        wait += static_cast<std::uint64_t>(
            latest - std::max<Position>(0, end + barrier_leads[participant - first]));
      }
      end = latest + std::max<Position>(0, model.afters[participant]);
      barrier_end = std::max(barrier_end, end);
    }
    span = std::max(span, barrier_end);
    if (outputs.barrier_latest != nullptr) {
      (*outputs.barrier_latest)[position] = latest;
    }
    if (outputs.barrier_end != nullptr) {
      (*outputs.barrier_end)[position] = barrier_end;
    }
  }
  for (std::size_t tile = 0; tile < tile_end.size(); ++tile) {
    if (model.entry[tile] >= 0) {
      span = std::max(span, tile_end[tile] + model.tails[tile]);
    }
  }
  if (outputs.wait_cycles != nullptr) {
    *outputs.wait_cycles = wait;
  }
  return static_cast<std::uint64_t>(std::max<Position>(0, span));
}

void apply_factors(ReplayModel& model, const package::LeanProfile& profile,
                   std::span<const ScaleFactor> factors) {
  if (std::ranges::all_of(factors, is_one)) {
    return;
  }
  // In place: the walk reads a participant's time after the last arrival just before it
  // hands out that slot, and no other; the slots of a run's tiles are the run's own.
  run_parts(model.parts.count(), [&](std::size_t part) {
    for_each_slot_of(
        model, profile, part, [&](package::StepId id, std::uint64_t slot, std::uint64_t cycles) {
          if (!is_one(factors[id])) {
            model.slot(slot) += static_cast<Position>(scale_cycles(cycles, factors[id])) -
                                static_cast<Position>(cycles);
          }
        });
  });
}

ReplayFit fit_of(const ReplayModel& model, const package::LeanProfile& profile,
                 std::uint64_t replayed_span, std::span<const Position> barrier_latest) {
  ReplayFit fit;
  for (const ReplayBarrier& barrier : model.barriers) {
    fit.single_tile_barrier_count += barrier.broken == BarrierBreak::SingleTile ? 1 : 0;
    fit.early_ending_barrier_count += barrier.broken == BarrierBreak::EarlyEnding ? 1 : 0;
    fit.out_of_order_barrier_count += barrier.broken == BarrierBreak::OutOfOrder ? 1 : 0;
  }
  fit.barrier_count = model.order.size();
  fit.observed_span_cycles = model.observed_span_cycles;
  fit.observed_span_ms = cycles_to_ms(fit.observed_span_cycles, profile.clock_hz);
  fit.replayed_span_cycles = replayed_span;
  fit.replayed_span_ms = cycles_to_ms(replayed_span, profile.clock_hz);
  // Replayed without a change, a tile's samples keep their places as long as every barrier's
  // latest arrival does: each participant then ends where it was seen to (a replayable
  // barrier has no participant that ended before its latest arrival), so the next lead
  // starts from there, and so on. The walk that places every sample is needed only when
  // some barrier moved, or when positions are so large that the clamps of the placing
  // could act.
  bool barriers_in_place = model.observed_span_cycles < (std::uint64_t{1} << 62U);
  for (std::size_t position = 0; barriers_in_place && position < model.order.size(); ++position) {
    barriers_in_place =
        barrier_latest[position] == model.barriers[model.order[position]].latest_start();
  }
  if (barriers_in_place) {
    fit.fit_exact = replayed_span == fit.observed_span_cycles;
    return fit;
  }
  const std::vector<ScaleFactor> unchanged(profile.steps.size());
  std::vector<std::uint64_t> moved(model.parts.count());
  run_parts(model.parts.count(), [&](std::size_t part) {
    place_samples_of(
        model, profile, unchanged, barrier_latest, part,
        [&moved, part](const SamplePosition& observed, const SamplePosition& replayed) {
          if (observed.start_cycles != replayed.start_cycles ||
              observed.end_cycles != replayed.end_cycles) {
            ++moved[part];
          }
        });
  });
  fit.moved_sample_count = std::accumulate(moved.begin(), moved.end(), std::uint64_t{0});
  fit.fit_exact = fit.moved_sample_count == 0 && replayed_span == fit.observed_span_cycles;
  return fit;
}

}  // namespace vorn::profile::detail
