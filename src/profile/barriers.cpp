/*
 * Numbers the distinct barriers of a profile and cuts its time span into supersteps where
 * synchronizations end. A barrier's index in the table is its id, and supersteps reads keys and
 * meetings by that same id, so both spans must share one order. Partial meetings of one barrier
 * are combined by merge.
 */
#include "vorn/profile/barriers.hpp"

#include <algorithm>
#include <map>
#include <tuple>

namespace vorn::profile {

BarrierTable barrier_table(const package::LeanProfile& profile) {
  BarrierTable table;
  table.barrier_of_step.assign(profile.steps.size(), no_barrier);
  std::map<BarrierKey, std::uint32_t> known;
  for (std::size_t id = 0; id < profile.steps.size(); ++id) {
    const package::ProfileStep& step = profile.steps[id];
    if (!is_barrier_kind(step.kind)) {
      continue;
    }
    const BarrierKey key{.kind = step.kind, .epoch = step.epoch, .phase = step.phase};
    // The next free index is offered, and a known key keeps its old one: barrier steps A, B, A get
    // 0, 1, 0.
    const auto [found, added] =
        known.try_emplace(key, static_cast<std::uint32_t>(table.barriers.size()));
    if (added) {
      table.barriers.push_back(key);
    }
    table.barrier_of_step[id] = found->second;
  }
  return table;
}

// Call it in listing order, since last_listing is taken from the argument whenever that has
// participants.
void BarrierMeeting::merge(const BarrierMeeting& later) noexcept {
  met_twice = met_twice || later.met_twice;
  if (later.participant_count == 0) {
    return;
  }
  if (participant_count == 0) {
    *this = later;
    return;
  }
  // On equal starts the lower tile wins, so the choice does not depend on merge order.
  if (later.latest_start_cycles > latest_start_cycles ||
      (later.latest_start_cycles == latest_start_cycles && later.last_tile < last_tile)) {
    latest_start_cycles = later.latest_start_cycles;
    last_tile = later.last_tile;
  }
  latest_end_cycles = std::max(latest_end_cycles, later.latest_end_cycles);
  participant_count += later.participant_count;
  last_listing = later.last_listing;
}

std::vector<Superstep> supersteps(std::span<const BarrierKey> barriers,
                                  std::span<const BarrierMeeting> meetings,
                                  std::uint64_t entry_span_cycles, std::uint64_t span_end_cycles) {
  std::vector<std::uint32_t> closing;
  for (std::uint32_t id = 0; id < barriers.size() && id < meetings.size(); ++id) {
    // A barrier of one tile waits for nobody, and one that ends before every tile has begun
    // bounds nothing the whole device did.
    if (barriers[id].kind == package::ProfileStepKind::Synchronization &&
        meetings[id].participant_count >= 2 && meetings[id].latest_end_cycles > entry_span_cycles) {
      closing.push_back(id);
    }
  }
  // Equal ends need the further keys to fix which barrier closes the superstep.
  std::ranges::sort(closing, [&](std::uint32_t left, std::uint32_t right) {
    const auto key = [&](std::uint32_t id) {
      return std::tuple(meetings[id].latest_end_cycles, meetings[id].last_tile, barriers[id].epoch,
                        barriers[id].phase);
    };
    return key(left) < key(right);
  });
  std::vector<Superstep> result;
  std::uint64_t previous_end = 0;
  for (const std::uint32_t id : closing) {
    const std::uint64_t end = meetings[id].latest_end_cycles;
    // A barrier ending with the previous one would close an empty superstep. Ends 100, 100, 250
    // give 0-100 and 100-250.
    if (end <= previous_end) {
      continue;
    }
    result.push_back({.number = result.size() + 1,
                      .start_cycles = previous_end,
                      .end_cycles = end,
                      .closing_barrier = id});
    previous_end = end;
  }
  // Time after the last barrier forms a final superstep without one; with no closing barrier at
  // all the result stays empty.
  if (!result.empty() && span_end_cycles > previous_end) {
    result.push_back({.number = result.size() + 1,
                      .start_cycles = previous_end,
                      .end_cycles = span_end_cycles,
                      .closing_barrier = no_barrier});
  }
  return result;
}

}  // namespace vorn::profile
