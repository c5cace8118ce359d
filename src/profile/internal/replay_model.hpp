// The replay model: a profile reduced to what a what-if replay needs. Its barriers are
// those of barriers.hpp, each with its place in the replay order and its break; its slots
// are the quantities a change alters (the participants' leads and times after the last
// arrival, the tiles' tails). Built in three walks over the samples, each split into runs of
// tiles on the threads given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "common/uninitialized_vector.hpp"
#include "profile/internal/replay_factors.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/profile/barriers.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::profile::detail {

// A barrier as the replay takes it.
struct ReplayBarrier {
  BarrierKey key;
  BarrierMeeting meeting;
  BarrierBreak broken = BarrierBreak::None;
  std::uint64_t rank = 0;            // place in the replay order, while replayable
  std::uint32_t order_position = 0;  // index into `ReplayModel::order`, once replayable
  std::uint64_t first_slot = 0;      // its first participant, once replayable
  // Built with groups: the group of its first sample, and whether its samples' steps fall
  // in more than one group.
  std::uint32_t group = 0;
  bool several_groups = false;

  [[nodiscard]] Position latest_start() const {
    return static_cast<Position>(meeting.latest_start_cycles);
  }
};

// Runs of tiles for the walks over the samples, one a thread, and per run the barriers'
// tile counts before it: a walk over a later run starts each barrier's participants after
// them.
struct ModelParts {
  std::vector<std::size_t> bounds;
  std::vector<std::vector<std::uint64_t>> barrier_tiles;  // per run, per barrier

  [[nodiscard]] std::size_t count() const { return bounds.size() - 1; }
};

// A plain sample as advise groups it: the slot it lies in (a lead or a tail), its step and
// its cycles.
// Without default values, so that an array of them is not written before the walk fills it.
struct SlotSample {
  std::uint32_t slot;
  package::StepId step;
  std::uint32_t cycles;
};
static_assert(std::is_trivially_default_constructible_v<SlotSample>);

// The profile reduced to what a replay needs. A participant is one tile's sample of a
// replayable barrier. The quantities a change alters are its slots: the lead of
// every participant (the tile's time from its previous barrier sample's end, or its entry,
// to this sample's start: gaps and plain samples), the time after the last arrival of every
// participant, then the tail of every tile (from its last barrier sample's end to its last
// sample's end). Participants lie barrier after barrier in replay order, so that a replay
// is one pass over them; a barrier's participants are its tiles in tile order, so a walk
// over the tiles finds a sample's participant by counting per barrier. Slots are numbered
// across the three arrays (leads, then afters, then tails); the arrays stay apart so that
// none of them is so large that the allocator maps fresh pages for it on every call.
struct ReplayModel {
  TimeLine line;
  ModelParts parts;
  std::vector<ReplayBarrier> barriers;
  // Per step: its barrier while replayable, no_barrier for plain steps and broken barriers.
  std::vector<std::uint32_t> replayed_barrier_of_step;
  std::vector<std::uint32_t> order;             // replayable barriers, in replay order
  std::vector<std::uint64_t> order_first_slot;  // per order position, and one past the end
  // The arrays per participant and of the plain samples are written whole by the walk
  // that measures the slots, on its threads: they are not zeroed first.
  common::UninitializedVector<std::uint32_t> participant_tile;  // index into profile.tiles
  std::vector<Position> entry;                   // each tile's first start; -1 when empty
  common::UninitializedVector<Position> leads;   // per participant
  common::UninitializedVector<Position> afters;  // per participant
  std::vector<Position> tails;                   // per tile
  std::uint64_t participant_count = 0;
  // Per step: its samples and their observed durations.
  std::vector<std::uint64_t> step_samples;
  std::vector<std::uint64_t> step_cycles;
  std::uint64_t sample_count = 0;
  std::uint64_t tile_cycles = 0;
  std::uint64_t observed_span_cycles = 0;
  // Taken by the walk that measures the slots when advise asks for them with its groups:
  // every plain sample with a step, with its slot, and the step of every participant of a
  // barrier of several groups.
  common::UninitializedVector<SlotSample> plain_samples;
  // Whether the walk wrote them in order of slot: when no barrier with samples is broken,
  // the leads that the first walk counted are those of the replay.
  bool plain_samples_in_slot_order = false;
  common::UninitializedVector<package::StepId> participant_step;  // for barriers of several groups

  [[nodiscard]] std::uint64_t slot_count() const { return 2 * participant_count + tails.size(); }
  [[nodiscard]] Position& slot(std::uint64_t index) {
    if (index < participant_count) {
      return leads[index];
    }
    return index < 2 * participant_count ? afters[index - participant_count]
                                         : tails[index - 2 * participant_count];
  }
  [[nodiscard]] std::uint64_t after_slot(std::uint64_t participant) const {
    return participant_count + participant;
  }
  [[nodiscard]] std::uint64_t tail_slot(std::uint64_t tile) const {
    return 2 * participant_count + tile;
  }
  // The replayable barrier of a sample, or no_barrier.
  [[nodiscard]] std::uint32_t barrier_of(const package::LeanSample& sample) const {
    return sample.step_id < replayed_barrier_of_step.size()
               ? replayed_barrier_of_step[sample.step_id]
               : no_barrier;
  }
  // A fresh count per barrier for a walk over the tiles of a run in order: `next[b]++` is
  // the participant of the next sample of barrier b.
  [[nodiscard]] std::vector<std::uint64_t> first_participants(std::size_t part) const {
    std::vector<std::uint64_t> next(barriers.size());
    for (std::size_t id = 0; id < barriers.size(); ++id) {
      next[id] = barriers[id].first_slot + parts.barrier_tiles[part][id];
    }
    return next;
  }
};

// The replay model of `profile`. Given the group of every step (of any numbering), it also
// takes the plain samples with their slots and the steps of the participants of barriers
// of several groups, unless a slot would not fit in 32 bits (advise then refuses the
// profile).
[[nodiscard]] ReplayModel build_model(const package::LeanProfile& profile, const TimeLine& line,
                                      unsigned threads,
                                      std::span<const std::uint32_t> group_of_step = {});

}  // namespace vorn::profile::detail
