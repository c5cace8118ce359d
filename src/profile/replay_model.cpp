// The replay model's three walks: the barriers' meetings, the breaks, and the slots.
#include "profile/internal/replay_model.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "profile/tile_parts.hpp"
#include "vorn/profile/barriers.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::profile::detail {

namespace {

// What a walk over one run of tiles finds of the barriers and the samples: the first of
// the model's three walks, split by tiles and merged in tile order.
struct BarrierSightings {
  struct Sighting {
    BarrierMeeting meeting;
    std::uint32_t group = 0;  // of its first sample here, when sighted with groups
    bool several_groups = false;
  };
  std::vector<Sighting> barriers;
  // Sighted with groups: per barrier, the plain samples with a step in the leads that end
  // at its samples, here.
  std::vector<std::uint64_t> lead_samples;
  std::vector<std::uint64_t> step_samples;
  std::vector<std::uint64_t> step_cycles;
  std::uint64_t sample_count = 0;
  std::uint64_t stepped_sample_count = 0;  // of them, those with a step
  std::uint64_t tile_cycles = 0;
  std::uint64_t observed_span_cycles = 0;
};

// The barriers' latest starts, tile counts and repeated meetings over the tiles [first_tile,
// end_tile), with the tiles' entries written into `entry`; with `group_of_step`, also
// whether a barrier's samples fall in several groups, how many plain samples with a step
// lie in the leads ending at each barrier, and in each tile's tail (into `tail_samples`).
BarrierSightings sight_barriers(const package::LeanProfile& profile, const TimeLine& line,
                                std::span<const std::uint32_t> barrier_of_step,
                                std::span<const std::uint32_t> group_of_step,
                                std::size_t barrier_count, std::size_t first_tile,
                                std::size_t end_tile, std::vector<Position>& entry,
                                std::span<std::uint64_t> tail_samples) {
  BarrierSightings seen;
  seen.barriers.resize(barrier_count);
  if (!group_of_step.empty()) {
    seen.lead_samples.assign(barrier_count, 0);
  }
  seen.step_samples.assign(profile.steps.size(), 0);
  seen.step_cycles.assign(profile.steps.size(), 0);
  for (std::size_t tile = first_tile; tile < end_tile; ++tile) {
    TileWalk walk(line);
    std::uint64_t lead = 0;  // plain samples with a step since the last barrier sample
    for (const auto& sample : package::samples_of(profile, profile.tiles[tile])) {
      const SamplePosition position = walk.next(sample);
      if (entry[tile] < 0) {
        entry[tile] = static_cast<Position>(position.start_cycles);
      }
      const std::uint64_t length = position.end_cycles - position.start_cycles;
      ++seen.sample_count;
      seen.tile_cycles += length;
      seen.observed_span_cycles = std::max(seen.observed_span_cycles, position.end_cycles);
      if (sample.step_id >= profile.steps.size()) {
        continue;
      }
      ++seen.stepped_sample_count;
      ++seen.step_samples[sample.step_id];
      seen.step_cycles[sample.step_id] += length;
      const std::uint32_t id = barrier_of_step[sample.step_id];
      if (id == no_barrier) {
        ++lead;
        continue;
      }
      BarrierSightings::Sighting& barrier = seen.barriers[id];
      if (!group_of_step.empty()) {
        seen.lead_samples[id] += lead;
        lead = 0;
        const std::uint32_t group = group_of_step[sample.step_id];
        if (barrier.meeting.participant_count == 0) {
          barrier.group = group;
        } else if (barrier.group != group) {
          barrier.several_groups = true;
        }
      }
      barrier.meeting.meet(tile, profile.tiles[tile].physical_tile, position);
    }
    if (!group_of_step.empty()) {
      tail_samples[tile] = lead;
    }
  }
  return seen;
}

// A break found by the second walk: the barrier and why.
using FoundBreak = std::pair<std::uint32_t, BarrierBreak>;

// Samples that end before their barrier's last tile started, and tiles that meet the
// barriers in another order, over the tiles [first_tile, end_tile). A barrier taken out
// here only loosens the order the later tiles must keep, so the walk marks the breaks in
// `barriers` as it finds them, and lists them.
std::vector<FoundBreak> find_breaks(const package::LeanProfile& profile, const TimeLine& line,
                                    std::span<const std::uint32_t> barrier_of_step,
                                    std::vector<ReplayBarrier>& barriers, std::size_t first_tile,
                                    std::size_t end_tile) {
  std::vector<FoundBreak> found;
  for (std::size_t tile = first_tile; tile < end_tile; ++tile) {
    TileWalk walk(line);
    std::optional<std::uint64_t> last_rank;
    for (const auto& sample : package::samples_of(profile, profile.tiles[tile])) {
      const SamplePosition position = walk.next(sample);
      if (sample.step_id >= profile.steps.size() || barrier_of_step[sample.step_id] == no_barrier) {
        continue;
      }
      const std::uint32_t id = barrier_of_step[sample.step_id];
      ReplayBarrier& barrier = barriers[id];
      if (barrier.broken != BarrierBreak::None) {
        continue;
      }
      barrier.broken = sample_break(position.end_cycles, barrier.meeting, barrier.rank, last_rank);
      if (barrier.broken != BarrierBreak::None) {
        found.emplace_back(id, barrier.broken);
      } else {
        last_rank = barrier.rank;
      }
    }
  }
  return found;
}

// Where the walk that measures the slots stands on one tile: its next sample, its place on
// the time line, and the plain samples of the lead it is in, whose slot the barrier sample
// that ends the lead decides.
struct SlotWalk {
  std::span<const package::LeanSample> samples;
  std::size_t next_sample = 0;
  TileWalk walk;
  Position segment_start = 0;
  Position last_end = 0;
  std::vector<SlotSample> lead;
};

// How many tiles, and how many barriers of the replay order, the walk that measures the slots
// takes at a time. A tile's participants lie a barrier's tile count apart, so a walk along
// one tile writes a page per barrier; along a block of tiles over a window of barriers, the
// participants of a barrier are written one after another and few pages are open at once.
constexpr std::size_t slot_walk_tiles = 64;
constexpr std::uint32_t slot_walk_barriers = 64;

// Where the walk that measures the slots of a run of tiles puts their plain samples: one
// after another from `next`, or, with `next_in_lead_of`, each where it lies in slot order:
// the next place of the leads of its barrier, or from `next` on for the tails.
struct PlainPlaces {
  SlotSample* samples = nullptr;
  std::vector<std::uint64_t> next_in_lead_of;  // per barrier
  std::uint64_t next = 0;
};

// The participants' leads and times after the last arrival, and the tails, of the tiles
// [first_tile, end_tile); `next` holds each barrier's first participant among those tiles.
// With `plain.samples`, the tiles' plain samples with a step go there, each in the slot of
// the lead it lies in (the next barrier sample's participant) or of its tile's tail; those
// of one lead in order.
void measure_slots(ReplayModel& model, const package::LeanProfile& profile,
                   std::vector<std::uint64_t> next, std::size_t first_tile, std::size_t end_tile,
                   PlainPlaces plain) {
  const std::size_t step_count = profile.steps.size();
  const bool in_slot_order = !plain.next_in_lead_of.empty();
  // Hands the plain samples of the lead a walk is in on, in the slot that ends the lead.
  const auto settle_lead = [&](SlotWalk& at, std::uint64_t slot, std::uint64_t& place) {
    for (SlotSample& lead_sample : at.lead) {
      lead_sample.slot = static_cast<std::uint32_t>(slot);
      plain.samples[place++] = lead_sample;
    }
    at.lead.clear();
  };
  // Walks `tile` up to its first barrier sample at or past `end_position` in replay order.
  const auto advance = [&](SlotWalk& at, std::size_t tile, std::uint64_t end_position) {
    for (; at.next_sample < at.samples.size(); ++at.next_sample) {
      const package::LeanSample& sample = at.samples[at.next_sample];
      const std::uint32_t id = model.barrier_of(sample);
      if (id != no_barrier && model.barriers[id].order_position >= end_position) {
        return;
      }
      const SamplePosition position = at.walk.next(sample);
      at.last_end = static_cast<Position>(position.end_cycles);
      if (id == no_barrier) {
        if (plain.samples != nullptr && sample.step_id < step_count) {
          at.lead.push_back({.slot = 0, .step = sample.step_id, .cycles = duration(sample)});
        }
        continue;
      }
      const std::uint64_t participant = next[id]++;
      model.participant_tile[participant] = static_cast<std::uint32_t>(tile);
      model.leads[participant] = static_cast<Position>(position.start_cycles) - at.segment_start;
      model.afters[participant] = at.last_end - model.barriers[id].latest_start();
      at.segment_start = at.last_end;
      if (plain.samples != nullptr) {
        settle_lead(at, participant, in_slot_order ? plain.next_in_lead_of[id] : plain.next);
        if (model.barriers[id].several_groups) {
          model.participant_step[participant] = sample.step_id;
        }
      }
    }
  };
  const auto order_size = static_cast<std::uint64_t>(model.order.size());
  std::vector<SlotWalk> walks;
  for (std::size_t block = first_tile; block < end_tile; block += slot_walk_tiles) {
    const std::size_t block_end = std::min(end_tile, block + slot_walk_tiles);
    walks.clear();
    for (std::size_t tile = block; tile < block_end; ++tile) {
      walks.push_back({.samples = package::samples_of(profile, profile.tiles[tile]),
                       .next_sample = 0,
                       .walk = TileWalk(model.line),
                       .segment_start = model.entry[tile],
                       .last_end = model.entry[tile],
                       .lead = {}});
    }
    // Every tile meets its barriers in replay order: the windows take them one after another.
    for (std::uint64_t window = 0; window < order_size; window += slot_walk_barriers) {
      for (std::size_t tile = block; tile < block_end; ++tile) {
        advance(walks[tile - block], tile, window + slot_walk_barriers);
      }
    }
    for (std::size_t tile = block; tile < block_end; ++tile) {
      SlotWalk& at = walks[tile - block];
      advance(at, tile, order_size);
      model.tails[tile] = at.last_end - at.segment_start;
      if (plain.samples != nullptr) {
        settle_lead(at, model.tail_slot(tile), plain.next);
      }
    }
  }
}

}  // namespace

// The replay model of `profile`. Given the group of every step (of any numbering), it also
// takes the plain samples with their slots and the steps of the participants of barriers
// of several groups, unless a slot would not fit in 32 bits (advise then refuses the
// profile).
ReplayModel build_model(const package::LeanProfile& profile, const TimeLine& line, unsigned threads,
                        std::span<const std::uint32_t> group_of_step) {
  ReplayModel model;
  ModelParts& parts = model.parts;
  const BarrierTable table = barrier_table(profile);
  const std::vector<std::uint32_t>& barrier_of_step = table.barrier_of_step;
  model.barriers.reserve(table.barriers.size());
  for (const BarrierKey& key : table.barriers) {
    ReplayBarrier& barrier = model.barriers.emplace_back();
    barrier.key = key;
  }

  // The barriers' latest starts, tile counts and repeated meetings; the observed span.
  model.line = line;
  const std::size_t tile_total = profile.tiles.size();
  model.entry.assign(tile_total, -1);
  parts.bounds = tile_part_bounds(profile, std::max(threads, 1U));
  const std::size_t part_count = parts.bounds.size() - 1;
  std::vector<BarrierSightings> sightings(part_count);
  std::vector<std::uint64_t> stepped_samples(part_count);            // per run
  std::vector<std::vector<std::uint64_t>> lead_samples(part_count);  // per run and barrier
  std::vector<std::uint64_t> tail_samples(group_of_step.empty() ? 0 : tile_total);
  run_parts(part_count, [&](std::size_t part) {
    sightings[part] =
        sight_barriers(profile, line, barrier_of_step, group_of_step, model.barriers.size(),
                       parts.bounds[part], parts.bounds[part + 1], model.entry, tail_samples);
  });
  model.step_samples.assign(profile.steps.size(), 0);
  model.step_cycles.assign(profile.steps.size(), 0);
  parts.barrier_tiles.assign(part_count, std::vector<std::uint64_t>(model.barriers.size()));
  for (std::size_t part = 0; part < part_count; ++part) {
    BarrierSightings& seen = sightings[part];
    model.sample_count += seen.sample_count;
    model.tile_cycles += seen.tile_cycles;
    model.observed_span_cycles = std::max(model.observed_span_cycles, seen.observed_span_cycles);
    stepped_samples[part] = seen.stepped_sample_count;
    lead_samples[part] = std::move(seen.lead_samples);
    for (std::size_t id = 0; id < profile.steps.size(); ++id) {
      model.step_samples[id] += seen.step_samples[id];
      model.step_cycles[id] += seen.step_cycles[id];
    }
    for (std::size_t id = 0; id < model.barriers.size(); ++id) {
      const BarrierSightings::Sighting& sighting = seen.barriers[id];
      ReplayBarrier& barrier = model.barriers[id];
      if (part + 1 < part_count) {
        parts.barrier_tiles[part + 1][id] =
            parts.barrier_tiles[part][id] + sighting.meeting.participant_count;
      }
      if (sighting.meeting.participant_count != 0) {
        const bool met = barrier.meeting.participant_count != 0;
        barrier.several_groups = barrier.several_groups || sighting.several_groups ||
                                 (met && barrier.group != sighting.group);
        if (!met) {
          barrier.group = sighting.group;
        }
      }
      barrier.meeting.merge(sighting.meeting);
    }
    seen = {};
  }
  for (ReplayBarrier& barrier : model.barriers) {
    barrier.broken = meeting_break(barrier.meeting);
  }

  // The replay order of barriers.hpp.
  std::vector<std::uint32_t> ranked;
  for (std::uint32_t id = 0; id < model.barriers.size(); ++id) {
    if (model.barriers[id].broken == BarrierBreak::None) {
      ranked.push_back(id);
    }
  }
  std::ranges::sort(ranked, [&model](std::uint32_t left, std::uint32_t right) {
    const ReplayBarrier& first = model.barriers[left];
    const ReplayBarrier& second = model.barriers[right];
    return replays_before(first.key, first.meeting, second.key, second.meeting);
  });
  for (std::uint64_t rank = 0; rank < ranked.size(); ++rank) {
    model.barriers[ranked[rank]].rank = rank;
  }

  // The breaks, found on every run at once from the barriers as they stand. A run sees what
  // one walk over all tiles would have seen only when no earlier run broke a barrier; a run
  // after one that did walks again, after the breaks before it.
  {
    std::vector<std::vector<ReplayBarrier>> seen_by(part_count - 1, model.barriers);
    std::vector<std::vector<FoundBreak>> breaks(part_count);
    run_parts(part_count, [&](std::size_t part) {
      std::vector<ReplayBarrier>& barriers = part == 0 ? model.barriers : seen_by[part - 1];
      breaks[part] = find_breaks(profile, line, barrier_of_step, barriers, parts.bounds[part],
                                 parts.bounds[part + 1]);
    });
    bool earlier_breaks = !breaks.front().empty();
    for (std::size_t part = 1; part < part_count; ++part) {
      if (earlier_breaks) {
        breaks[part] = find_breaks(profile, line, barrier_of_step, model.barriers,
                                   parts.bounds[part], parts.bounds[part + 1]);
      } else {
        for (const auto& [id, reason] : breaks[part]) {
          model.barriers[id].broken = reason;
        }
      }
      earlier_breaks = earlier_breaks || !breaks[part].empty();
    }
  }

  for (const std::uint32_t id : ranked) {
    ReplayBarrier& barrier = model.barriers[id];
    if (barrier.broken == BarrierBreak::None) {
      barrier.first_slot = model.participant_count;
      barrier.order_position = static_cast<std::uint32_t>(model.order.size());
      model.order.push_back(id);
      model.order_first_slot.push_back(model.participant_count);
      model.participant_count += barrier.meeting.participant_count;
    }
  }
  model.order_first_slot.push_back(model.participant_count);
  model.replayed_barrier_of_step.assign(profile.steps.size(), no_barrier);
  for (std::size_t id = 0; id < profile.steps.size(); ++id) {
    const std::uint32_t barrier = barrier_of_step[id];
    if (barrier != no_barrier && model.barriers[barrier].broken == BarrierBreak::None) {
      model.replayed_barrier_of_step[id] = barrier;
    }
  }

  // The participants' leads and times after the last arrival, and the tiles' tails.
  model.participant_tile.resize(model.participant_count);
  model.leads.resize(model.participant_count);
  model.afters.resize(model.participant_count);
  model.tails.resize(tile_total);
  // Each run writes its plain samples from where the runs before it end: the samples with a
  // step that are not participants.
  std::vector<std::size_t> first_plain(part_count + 1);
  const bool sampled =
      !group_of_step.empty() && model.slot_count() <= std::numeric_limits<std::uint32_t>::max();
  if (sampled) {
    for (std::size_t part = 0; part < part_count; ++part) {
      std::uint64_t participants = 0;
      for (const std::uint32_t id : model.order) {
        const std::uint64_t before = parts.barrier_tiles[part][id];
        const std::uint64_t after = part + 1 < part_count
                                        ? parts.barrier_tiles[part + 1][id]
                                        : model.barriers[id].meeting.participant_count;
        participants += after - before;
      }
      first_plain[part + 1] = first_plain[part] + (stepped_samples[part] - participants);
    }
    model.plain_samples.resize(first_plain.back());
    if (std::ranges::any_of(model.order,
                            [&](std::uint32_t id) { return model.barriers[id].several_groups; })) {
      model.participant_step.resize(model.participant_count);
    }
  }
  std::vector<PlainPlaces> places(part_count);
  for (std::size_t part = 0; part < part_count; ++part) {
    places[part] = {.samples = sampled ? model.plain_samples.data() : nullptr,
                    .next_in_lead_of = {},
                    .next = first_plain[part]};
  }
  // In slot order the leads of a barrier lie run after run, those of the barriers in replay
  // order, and the tails after them all, tile after tile: the walk puts every sample in its
  // place, and advise has nothing to sort.
  model.plain_samples_in_slot_order =
      sampled && std::ranges::all_of(model.barriers, [](const ReplayBarrier& barrier) {
        return barrier.broken == BarrierBreak::None || barrier.meeting.participant_count == 0;
      });
  if (model.plain_samples_in_slot_order) {
    std::uint64_t place = 0;
    for (std::size_t part = 0; part < part_count; ++part) {
      places[part].next_in_lead_of.resize(model.barriers.size());
    }
    for (const std::uint32_t id : model.order) {
      for (std::size_t part = 0; part < part_count; ++part) {
        places[part].next_in_lead_of[id] = place;
        place += lead_samples[part][id];
      }
    }
    for (std::size_t part = 0; part < part_count; ++part) {
      places[part].next = place;
      for (std::size_t tile = parts.bounds[part]; tile < parts.bounds[part + 1]; ++tile) {
        place += tail_samples[tile];
      }
    }
  }
  run_parts(part_count, [&](std::size_t part) {
    measure_slots(model, profile, model.first_participants(part), parts.bounds[part],
                  parts.bounds[part + 1], std::move(places[part]));
  });
  return model;
}

}  // namespace vorn::profile::detail
