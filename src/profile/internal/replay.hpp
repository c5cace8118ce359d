// One replay of the model: the barriers' replayed arrivals and ends, a change applied to
// the model's slots, every sample's replayed place and the fit of the replay without a
// change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "profile/internal/replay_factors.hpp"
#include "profile/internal/replay_model.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/profile/barriers.hpp"
#include "vorn/profile/timeline.hpp"
#include "vorn/profile/whatif.hpp"

namespace vorn::profile::detail {

// What one replay gives besides its span, each when asked for: per order position the
// barrier's latest replayed arrival and its end, and the tile time spent waiting.
struct ReplayOutputs {
  std::vector<Position>* barrier_latest = nullptr;
  std::vector<Position>* barrier_end = nullptr;
  std::uint64_t* wait_cycles = nullptr;
};

// The replayed span under the model's slots: one pass over the participants; `balance`
// gives every participant of a barrier the mean lead of its participants.
std::uint64_t replay(const ReplayModel& model, bool balance, std::vector<Position>& tile_end,
                     const ReplayOutputs& outputs = {});

// Applies every sample's change to the model's slots.
void apply_factors(ReplayModel& model, const package::LeanProfile& profile,
                   std::span<const ScaleFactor> factors);

// Calls `visit(observed, replayed)` for every sample of the run of tiles `part`, tile after
// tile: the replayed place from the barriers' latest replayed arrivals, the samples of a tile
// following one another with their observed gaps.
template <typename Visit>
void place_samples_of(const ReplayModel& model, const package::LeanProfile& profile,
                      std::span<const ScaleFactor> factors,
                      std::span<const Position> barrier_latest, std::size_t part, Visit&& visit) {
  std::vector<std::uint64_t> next = model.first_participants(part);
  for (std::size_t tile = model.parts.bounds[part]; tile < model.parts.bounds[part + 1]; ++tile) {
    TileWalk walk(model.line);
    bool first = true;
    Position observed_end = 0;
    Position replayed_end = 0;
    for (const auto& sample : package::samples_of(profile, profile.tiles[tile])) {
      const SamplePosition observed = walk.next(sample);
      const auto observed_start = static_cast<Position>(observed.start_cycles);
      const Position start =
          first ? observed_start
                : std::max<Position>(0, replayed_end + observed_start - observed_end);
      first = false;
      observed_end = static_cast<Position>(observed.end_cycles);
      const auto length = static_cast<std::uint64_t>(observed_end - observed_start);
      Position end = 0;
      const std::uint32_t id = model.barrier_of(sample);
      if (id != no_barrier) {
        const std::uint64_t participant = next[id]++;
        end = std::max(start, barrier_latest[model.barriers[id].order_position] +
                                  std::max<Position>(0, model.afters[participant]));
      } else if (sample.step_id < factors.size()) {
        end = start + static_cast<Position>(scale_cycles(length, factors[sample.step_id]));
      } else {
        end = start + static_cast<Position>(length);
      }
      replayed_end = end;
      visit(observed, SamplePosition{.start_cycles = static_cast<std::uint64_t>(start),
                                     .end_cycles = static_cast<std::uint64_t>(end)});
    }
  }
}

// How far the replay without a change is from the observed profile.
[[nodiscard]] ReplayFit fit_of(const ReplayModel& model, const package::LeanProfile& profile,
                               std::uint64_t replayed_span,
                               std::span<const Position> barrier_latest);

}  // namespace vorn::profile::detail
