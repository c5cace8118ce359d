// Barriers and supersteps: the one place that says what they are, for the replay
// (whatif.hpp), the trace's superstep track, the report's superstep bins (overview.hpp) and
// the exchange causes (exchange_causes.hpp).
//
// A barrier is a synchronization or exchange step shared by tiles: every sample of a sync
// or an exchange with the same (kind, epoch, phase), whichever step of the table it comes
// from. Its participants are the tile listings with a sample of it; one that meets it twice
// counts once and is marked. Its latest start is the latest start of its samples, and the
// tile whose sample starts there (the lowest physical number on a tie) is its last tile,
// the one every other tile waited for. A tile's lead before one of its barrier samples is
// what it did since its previous barrier sample: the samples after that one (or from its
// first sample) up to this one; what comes after its last barrier sample is its tail.
//
// A superstep is the stretch of the time line that a synchronization barrier met by two
// tiles or more closes: from the end of the superstep before it (0, the earliest first
// sample, for the first) to the barrier's latest end. The closing barriers are taken in
// order of their latest ends; one that ends no later than the superstep before it, or
// inside the initial entry span (before every tile has begun), closes none. The stretch
// after the last closing barrier up to the latest end of any sample is one more superstep,
// closed by no barrier. Supersteps are numbered from 1 in time order; a profile without a
// closing barrier has none. Exchanges are barriers but close no superstep: a superstep
// holds its exchanges, as a bulk-synchronous program's superstep does.
//
// The replay takes the barriers in replay order (latest starts, then latest ends, kind,
// epoch, phase) and replays as plain samples the ones that break its model: met by one
// tile, ended on a tile before its last tile started, or met in another order or twice by
// one tile. docs/methods.md has the definitions with an example to work by hand.
//
//   const vorn::profile::BarrierTable table = vorn::profile::barrier_table(profile);
//   std::vector<vorn::profile::BarrierMeeting> met(table.barriers.size());
//   for (std::size_t tile = 0; tile < profile.tiles.size(); ++tile) {
//     vorn::profile::TileWalk walk(line);
//     for (const auto& sample : vorn::package::samples_of(profile, profile.tiles[tile])) {
//       const auto position = walk.next(sample);
//       if (const auto id = table.barrier_of(sample); id != vorn::profile::no_barrier)
//         met[id].meet(tile, profile.tiles[tile].physical_tile, position);
//     }
//   }
//   for (const auto& superstep : vorn::profile::supersteps(table, met, entry_span, span_end))
//     std::printf("superstep %llu ends at %llu\n", (unsigned long long)superstep.number,
//                 (unsigned long long)superstep.end_cycles);
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "vorn/package/lean_profile.hpp"
#include "vorn/package/profile.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::profile {

[[nodiscard]] constexpr bool is_barrier_kind(package::ProfileStepKind kind) noexcept {
  return kind == package::ProfileStepKind::Synchronization ||
         kind == package::ProfileStepKind::Exchange;
}

// What makes samples one barrier.
struct BarrierKey {
  package::ProfileStepKind kind = package::ProfileStepKind::Synchronization;
  std::uint32_t epoch = 0;
  std::uint32_t phase = 0;

  friend auto operator<=>(const BarrierKey&, const BarrierKey&) = default;
};

inline constexpr std::uint32_t no_barrier = std::numeric_limits<std::uint32_t>::max();

// The barriers of a profile, numbered in the order of their first step in the table.
struct BarrierTable {
  std::vector<BarrierKey> barriers;
  std::vector<std::uint32_t> barrier_of_step;  // per step: its barrier, or no_barrier

  // The barrier of a sample, or no_barrier (also for a sample without a step).
  [[nodiscard]] std::uint32_t barrier_of(const package::LeanSample& sample) const noexcept {
    return sample.step_id < barrier_of_step.size() ? barrier_of_step[sample.step_id] : no_barrier;
  }
};

[[nodiscard]] BarrierTable barrier_table(const package::LeanProfile& profile);

// How the tiles met one barrier, gathered sample by sample over the tiles in order (a walk
// may take a run of tiles and `merge` the runs after it).
struct BarrierMeeting {
  std::uint64_t participant_count = 0;
  std::uint64_t latest_start_cycles = 0;  // on the uncropped time line
  std::uint64_t latest_end_cycles = 0;
  std::uint32_t last_tile = 0;  // physical number of the tile whose sample starts latest
  bool met_twice = false;       // by one tile listing
  // The listing met last, so that its next sample of this barrier is not a new participant.
  std::uint64_t last_listing = std::numeric_limits<std::uint64_t>::max();

  void meet(std::uint64_t listing, std::uint32_t physical_tile, std::uint64_t start_cycles,
            std::uint64_t end_cycles) noexcept {
    if (participant_count == 0 || start_cycles > latest_start_cycles ||
        (start_cycles == latest_start_cycles && physical_tile < last_tile)) {
      latest_start_cycles = start_cycles;
      last_tile = physical_tile;
    }
    latest_end_cycles =
        participant_count == 0 ? end_cycles : std::max(latest_end_cycles, end_cycles);
    if (last_listing == listing) {
      met_twice = true;
      return;
    }
    ++participant_count;
    last_listing = listing;
  }
  void meet(std::uint64_t listing, std::uint32_t physical_tile, SamplePosition position) noexcept {
    meet(listing, physical_tile, position.start_cycles, position.end_cycles);
  }
  // Adds what a walk over later tiles (none of them walked here) found.
  void merge(const BarrierMeeting& later) noexcept;

  friend bool operator==(const BarrierMeeting&, const BarrierMeeting&) = default;
};

// One superstep, on the uncropped time line.
struct Superstep {
  std::uint64_t number = 0;  // from 1, in time order
  std::uint64_t start_cycles = 0;
  std::uint64_t end_cycles = 0;
  std::uint32_t closing_barrier = no_barrier;  // index into the table; none after the last

  friend bool operator==(const Superstep&, const Superstep&) = default;
};

// The supersteps of a profile from its barriers and how they were met (`meetings` per
// barrier of `barriers`), the initial entry span (`initial_sample_entry_span`) and the latest
// end of any sample. Closing barriers that end at the same cycle are taken by last tile,
// epoch and phase; the first of them closes the superstep.
[[nodiscard]] std::vector<Superstep> supersteps(std::span<const BarrierKey> barriers,
                                                std::span<const BarrierMeeting> meetings,
                                                std::uint64_t entry_span_cycles,
                                                std::uint64_t span_end_cycles);
[[nodiscard]] inline std::vector<Superstep> supersteps(const BarrierTable& table,
                                                       std::span<const BarrierMeeting> meetings,
                                                       std::uint64_t entry_span_cycles,
                                                       std::uint64_t span_end_cycles) {
  return supersteps(table.barriers, meetings, entry_span_cycles, span_end_cycles);
}

// Calls `visit(barrier_sample, lead)` for each of one tile's samples that `ends_lead` takes
// for a barrier sample, with its lead (the samples after the previous such sample, or from
// the first); returns the tail. Which barriers count is the caller's: the replay counts those
// it replays, the exchange causes every exchange. `ends_lead` is asked of every sample, in
// order, so it may keep a `TileWalk` in step.
template <typename EndsLead, typename Visit>
std::span<const package::LeanSample> for_each_lead(std::span<const package::LeanSample> samples,
                                                   EndsLead&& ends_lead, Visit&& visit) {
  std::size_t begin = 0;
  for (std::size_t at = 0; at < samples.size(); ++at) {
    if (ends_lead(samples[at])) {
      visit(samples[at], samples.subspan(begin, at - begin));
      begin = at + 1;
    }
  }
  return samples.subspan(begin);
}

// Why the replay takes a barrier for plain samples.
enum class BarrierBreak : std::uint8_t {
  None,
  SingleTile,   // met by one tile: nothing to wait for
  EarlyEnding,  // a sample ended before the barrier's latest start
  OutOfOrder,   // a tile met it after a barrier later in the replay order, or met it twice
};

// What the meetings alone break: met twice by one tile, or by one tile only.
[[nodiscard]] constexpr BarrierBreak meeting_break(const BarrierMeeting& meeting) noexcept {
  if (meeting.met_twice) {
    return BarrierBreak::OutOfOrder;
  }
  return meeting.participant_count < 2 ? BarrierBreak::SingleTile : BarrierBreak::None;
}

// The replay order: by latest start, then latest end, kind, epoch and phase. In a profile
// that fits the model every tile meets its barriers in this order, since a barrier lets a
// tile go no earlier than its latest start.
[[nodiscard]] constexpr bool replays_before(const BarrierKey& left_key, const BarrierMeeting& left,
                                            const BarrierKey& right_key,
                                            const BarrierMeeting& right) noexcept {
  if (left.latest_start_cycles != right.latest_start_cycles) {
    return left.latest_start_cycles < right.latest_start_cycles;
  }
  if (left.latest_end_cycles != right.latest_end_cycles) {
    return left.latest_end_cycles < right.latest_end_cycles;
  }
  return left_key < right_key;
}

// What one tile's sample of a barrier breaks, the tile having met barriers up to
// `previous_rank` in the replay order before it (none yet: nullopt); `rank` is this
// barrier's place in that order.
[[nodiscard]] constexpr BarrierBreak sample_break(
    std::uint64_t sample_end_cycles, const BarrierMeeting& meeting, std::uint64_t rank,
    std::optional<std::uint64_t> previous_rank) noexcept {
  if (sample_end_cycles < meeting.latest_start_cycles) {
    return BarrierBreak::EarlyEnding;
  }
  return previous_rank && rank < *previous_rank ? BarrierBreak::OutOfOrder : BarrierBreak::None;
}

}  // namespace vorn::profile
