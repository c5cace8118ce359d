#include "vorn/profile/whatif.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/uninitialized_vector.hpp"
#include "common/wide_integer.hpp"
#include "profile/query_internal.hpp"
#include "profile/tile_parts.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::profile {

namespace {

using package::LeanProfile;
using package::ProfileStep;
using package::ProfileStepKind;
using package::StepId;

// Scaled durations need more than 64 bits on the way: a duration times a numerator.
using Wide = common::Uint128;
using SignedWide = common::Int128;

// Positions of the replay are signed so that a gap (which overlapping samples make
// negative) adds up without care; no position of a profile comes near 2^63.
using Position = std::int64_t;

constexpr std::uint64_t factor_limit = std::uint64_t{1} << 32U;
constexpr std::uint64_t largest_factor = 1000;
constexpr std::uint32_t no_barrier = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t listed_barrier_moves = 10;

std::optional<std::uint64_t> parse_digits(std::string_view text, std::size_t most_digits) {
  if (text.empty() || text.size() > most_digits) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

ScaleFactor reduced(std::uint64_t numerator, std::uint64_t denominator) {
  const std::uint64_t divisor = std::gcd(numerator, denominator);
  return divisor == 0
             ? ScaleFactor{.numerator = 0, .denominator = 1}
             : ScaleFactor{.numerator = numerator / divisor, .denominator = denominator / divisor};
}

std::expected<ScaleFactor, Error> checked_factor(ScaleFactor factor) {
  if (factor.denominator == 0 || factor.numerator >= factor_limit ||
      factor.denominator >= factor_limit ||
      factor.numerator > largest_factor * factor.denominator) {
    return std::unexpected(Error::BadFactor);
  }
  return factor;
}

bool is_one(ScaleFactor factor) noexcept {
  return factor.numerator == factor.denominator;
}

double factor_value(ScaleFactor factor) noexcept {
  return static_cast<double>(factor.numerator) / static_cast<double>(factor.denominator);
}

// Floor division for a signed numerator and a positive denominator.
Position floor_divide(SignedWide numerator, SignedWide denominator) {
  SignedWide quotient = numerator / denominator;
  if (numerator % denominator != 0 && numerator < 0) {
    --quotient;
  }
  return static_cast<Position>(quotient);
}

// numerator / denominator to the nearest integer, halves up.
Position round_half_up(SignedWide numerator, SignedWide denominator) {
  return floor_divide(2 * numerator + denominator, 2 * denominator);
}

double percent_of(std::int64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

double signed_ms(std::int64_t cycles, std::uint64_t clock_hz) {
  const double magnitude = cycles_to_ms(static_cast<std::uint64_t>(std::llabs(cycles)), clock_hz);
  return cycles < 0 ? -magnitude : magnitude;
}

bool is_barrier_kind(ProfileStepKind kind) noexcept {
  return kind == ProfileStepKind::Synchronization || kind == ProfileStepKind::Exchange;
}

// Why a barrier is replayed as plain samples.
enum class Break : std::uint8_t { None, SingleTile, EarlyEnding, OutOfOrder };

struct Barrier {
  ProfileStepKind kind = ProfileStepKind::Synchronization;
  std::uint32_t epoch = 0;
  std::uint32_t phase = 0;
  std::uint64_t tile_count = 0;
  std::uint64_t last_tile = std::numeric_limits<std::uint64_t>::max();
  Position latest_start = 0;
  Position latest_end = 0;
  Break broken = Break::None;
  std::uint64_t rank = 0;            // place in the replay order, while replayable
  std::uint32_t order_position = 0;  // index into `ReplayModel::order`, once replayable
  std::uint64_t first_slot = 0;      // its first participant, once replayable
  // Built with groups: the group of its first sample, and whether its samples' steps fall
  // in more than one group.
  std::uint32_t group = 0;
  bool several_groups = false;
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
  StepId step;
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
  std::vector<Barrier> barriers;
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
  common::UninitializedVector<StepId> participant_step;  // for barriers of several groups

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

// What a walk over one run of tiles finds of the barriers and the samples: the first of
// the model's three walks, split by tiles and merged in tile order.
struct BarrierSightings {
  struct Sighting {
    std::uint64_t tile_count = 0;
    std::uint64_t last_tile = std::numeric_limits<std::uint64_t>::max();
    Position latest_start = 0;
    Position latest_end = 0;
    std::uint32_t group = 0;  // of its first sample here, when sighted with groups
    bool met_twice = false;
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
BarrierSightings sight_barriers(const LeanProfile& profile, const TimeLine& line,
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
      if (barrier.last_tile == tile) {
        barrier.met_twice = true;
      }
      const auto start = static_cast<Position>(position.start_cycles);
      const auto end = static_cast<Position>(position.end_cycles);
      if (!group_of_step.empty()) {
        seen.lead_samples[id] += lead;
        lead = 0;
        const std::uint32_t group = group_of_step[sample.step_id];
        if (barrier.tile_count == 0) {
          barrier.group = group;
        } else if (barrier.group != group) {
          barrier.several_groups = true;
        }
      }
      barrier.latest_start =
          barrier.tile_count == 0 ? start : std::max(barrier.latest_start, start);
      barrier.latest_end = barrier.tile_count == 0 ? end : std::max(barrier.latest_end, end);
      if (barrier.last_tile != tile) {
        ++barrier.tile_count;
        barrier.last_tile = tile;
      }
    }
    if (!group_of_step.empty()) {
      tail_samples[tile] = lead;
    }
  }
  return seen;
}

// A break found by the second walk: the barrier and why.
using FoundBreak = std::pair<std::uint32_t, Break>;

// Samples that end before their barrier's last tile started, and tiles that meet the
// barriers in another order, over the tiles [first_tile, end_tile). A barrier taken out
// here only loosens the order the later tiles must keep, so the walk marks the breaks in
// `barriers` as it finds them, and lists them.
std::vector<FoundBreak> find_breaks(const LeanProfile& profile, const TimeLine& line,
                                    std::span<const std::uint32_t> barrier_of_step,
                                    std::vector<Barrier>& barriers, std::size_t first_tile,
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
      Barrier& barrier = barriers[id];
      if (barrier.broken != Break::None) {
        continue;
      }
      if (static_cast<Position>(position.end_cycles) < barrier.latest_start) {
        barrier.broken = Break::EarlyEnding;
        found.emplace_back(id, barrier.broken);
      } else if (last_rank && barrier.rank < *last_rank) {
        barrier.broken = Break::OutOfOrder;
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
void measure_slots(ReplayModel& model, const LeanProfile& profile, std::vector<std::uint64_t> next,
                   std::size_t first_tile, std::size_t end_tile, PlainPlaces plain) {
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
      model.afters[participant] = at.last_end - model.barriers[id].latest_start;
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

// The replay model of `profile`. Given the group of every step (of any numbering), it also
// takes the plain samples with their slots and the steps of the participants of barriers
// of several groups, unless a slot would not fit in 32 bits (advise then refuses the
// profile).
ReplayModel build_model(const LeanProfile& profile, const TimeLine& line, unsigned threads,
                        std::span<const std::uint32_t> group_of_step = {}) {
  ReplayModel model;
  ModelParts& parts = model.parts;
  std::vector<std::uint32_t> barrier_of_step(profile.steps.size(), no_barrier);
  std::map<std::tuple<ProfileStepKind, std::uint32_t, std::uint32_t>, std::uint32_t> barrier_ids;
  for (std::size_t id = 0; id < profile.steps.size(); ++id) {
    const ProfileStep& step = profile.steps[id];
    if (!is_barrier_kind(step.kind)) {
      continue;
    }
    const auto [found, added] = barrier_ids.try_emplace(
        {step.kind, step.epoch, step.phase}, static_cast<std::uint32_t>(model.barriers.size()));
    if (added) {
      model.barriers.push_back({.kind = step.kind, .epoch = step.epoch, .phase = step.phase});
    }
    barrier_of_step[id] = found->second;
  }

  // The barriers' latest starts, tile counts and repeated meetings; the observed span.
  model.line = line;
  const std::size_t tile_total = profile.tiles.size();
  model.entry.assign(tile_total, -1);
  parts.bounds = detail::tile_part_bounds(profile, std::max(threads, 1U));
  const std::size_t part_count = parts.bounds.size() - 1;
  std::vector<BarrierSightings> sightings(part_count);
  std::vector<std::uint64_t> stepped_samples(part_count);            // per run
  std::vector<std::vector<std::uint64_t>> lead_samples(part_count);  // per run and barrier
  std::vector<std::uint64_t> tail_samples(group_of_step.empty() ? 0 : tile_total);
  detail::run_parts(part_count, [&](std::size_t part) {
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
      Barrier& barrier = model.barriers[id];
      if (part + 1 < part_count) {
        parts.barrier_tiles[part + 1][id] = parts.barrier_tiles[part][id] + sighting.tile_count;
      }
      if (sighting.met_twice) {
        barrier.broken = Break::OutOfOrder;  // met twice by one tile
      }
      if (sighting.tile_count == 0) {
        continue;
      }
      barrier.several_groups = barrier.several_groups || sighting.several_groups ||
                               (barrier.tile_count != 0 && barrier.group != sighting.group);
      if (barrier.tile_count == 0) {
        barrier.group = sighting.group;
      }
      barrier.latest_start = barrier.tile_count == 0
                                 ? sighting.latest_start
                                 : std::max(barrier.latest_start, sighting.latest_start);
      barrier.latest_end = barrier.tile_count == 0
                               ? sighting.latest_end
                               : std::max(barrier.latest_end, sighting.latest_end);
      barrier.tile_count += sighting.tile_count;
    }
    seen = {};
  }
  for (Barrier& barrier : model.barriers) {
    if (barrier.broken == Break::None && barrier.tile_count < 2) {
      barrier.broken = Break::SingleTile;
    }
  }

  // Replay order: a tile meets its barriers one after another, each no earlier than its
  // previous barrier let it go, so in a profile that fits the model every tile meets them
  // in the order of their latest starts.
  std::vector<std::uint32_t> ranked;
  for (std::uint32_t id = 0; id < model.barriers.size(); ++id) {
    if (model.barriers[id].broken == Break::None) {
      ranked.push_back(id);
    }
  }
  const auto replay_key = [&model](std::uint32_t id) {
    const Barrier& barrier = model.barriers[id];
    return std::tuple(barrier.latest_start, barrier.latest_end, barrier.kind, barrier.epoch,
                      barrier.phase);
  };
  std::ranges::sort(ranked, {}, replay_key);
  for (std::uint64_t rank = 0; rank < ranked.size(); ++rank) {
    model.barriers[ranked[rank]].rank = rank;
  }

  // The breaks, found on every run at once from the barriers as they stand. A run sees what
  // one walk over all tiles would have seen only when no earlier run broke a barrier; a run
  // after one that did walks again, after the breaks before it.
  {
    std::vector<std::vector<Barrier>> seen_by(part_count - 1, model.barriers);
    std::vector<std::vector<FoundBreak>> breaks(part_count);
    detail::run_parts(part_count, [&](std::size_t part) {
      std::vector<Barrier>& barriers = part == 0 ? model.barriers : seen_by[part - 1];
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
    Barrier& barrier = model.barriers[id];
    if (barrier.broken == Break::None) {
      barrier.first_slot = model.participant_count;
      barrier.order_position = static_cast<std::uint32_t>(model.order.size());
      model.order.push_back(id);
      model.order_first_slot.push_back(model.participant_count);
      model.participant_count += barrier.tile_count;
    }
  }
  model.order_first_slot.push_back(model.participant_count);
  model.replayed_barrier_of_step.assign(profile.steps.size(), no_barrier);
  for (std::size_t id = 0; id < profile.steps.size(); ++id) {
    const std::uint32_t barrier = barrier_of_step[id];
    if (barrier != no_barrier && model.barriers[barrier].broken == Break::None) {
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
        const std::uint64_t after = part + 1 < part_count ? parts.barrier_tiles[part + 1][id]
                                                          : model.barriers[id].tile_count;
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
      sampled && std::ranges::all_of(model.barriers, [](const Barrier& barrier) {
        return barrier.broken == Break::None || barrier.tile_count == 0;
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
  detail::run_parts(part_count, [&](std::size_t part) {
    measure_slots(model, profile, model.first_participants(part), parts.bounds[part],
                  parts.bounds[part + 1], std::move(places[part]));
  });
  return model;
}

// What one replay gives besides its span, each when asked for: per order position the
// barrier's latest replayed arrival and its end, and the tile time spent waiting.
struct ReplayOutputs {
  std::vector<Position>* barrier_latest = nullptr;
  std::vector<Position>* barrier_end = nullptr;
  std::uint64_t* wait_cycles = nullptr;
};

// The replayed span under the model's slots: one pass over the participants.
std::uint64_t replay(const ReplayModel& model, bool balance, std::vector<Position>& tile_end,
                     const ReplayOutputs& outputs = {}) {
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

// Calls `visit(step_id, slot, cycles)` for every sample with a step of the run of tiles
// `part`: a barrier participant gives its time after the last arrival; a plain sample its
// duration and the lead it lies in (or its tile's tail), once the walk has reached the
// barrier sample that ends the lead: the samples of a lead come in order, each lead's before
// the barrier sample's own.
template <typename Visit>
void for_each_slot_of(const ReplayModel& model, const LeanProfile& profile, std::size_t part,
                      Visit&& visit) {
  std::vector<std::uint64_t> next = model.first_participants(part);
  std::vector<std::pair<StepId, std::uint64_t>> lead;  // plain samples since the last barrier
  for (std::size_t tile = model.parts.bounds[part]; tile < model.parts.bounds[part + 1]; ++tile) {
    lead.clear();
    for (const auto& sample : package::samples_of(profile, profile.tiles[tile])) {
      if (sample.step_id >= profile.steps.size()) {
        continue;
      }
      const std::uint32_t id = model.barrier_of(sample);
      if (id == no_barrier) {
        lead.emplace_back(sample.step_id, std::uint64_t{duration(sample)});
        continue;
      }
      const std::uint64_t participant = next[id]++;
      for (const auto& [step, cycles] : lead) {
        visit(step, participant, cycles);
      }
      lead.clear();
      const Position after = model.afters[participant];
      visit(sample.step_id, model.after_slot(participant), static_cast<std::uint64_t>(after));
    }
    for (const auto& [step, cycles] : lead) {
      visit(step, model.tail_slot(tile), cycles);
    }
  }
}

// What the groups' replays change: the group of every participant, whose time after the
// last arrival its group's change scales, and the plain samples, each with its slot (a lead
// or a tail), its step and its cycles, in order of slot, which is the order in which a
// replay meets the slots. The participants of a barrier mostly share one group, found from
// the steps; only those of barriers whose steps belong to several groups are listed one by
// one, sparing a write per participant into a table the walk over the tiles reads across.
struct GroupChanges {
  static constexpr std::uint32_t several_groups_mark = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> group_of_step;
  std::vector<std::uint32_t> order_group;  // per order position, or several_groups_mark
  // Filled for barriers of several groups.
  common::UninitializedVector<std::uint32_t> participant_group;
  std::span<const SlotSample> samples;
};

// How many groups one pass replays: each of them twice, with a row of tile ends per tile for
// every replay, so that the rows of all tiles stay in the caches near the core.
constexpr std::uint32_t groups_per_pass = 16;

// The replayed spans of the groups [first_group, end_group), each with its samples scaled by
// `factor` and removed, in one pass over the model: the participants of a barrier, their leads
// and times after the last arrival are read once for all these replays, and the changes as
// the pass reaches their slots. The arithmetic is the one of `replay` on the model with the
// group's change applied, term for term.
// g++ builds this pass for AVX2 beside the default and picks one at run time. clang's clones
// of it leave out the library templates they call (the link fails), so clang builds one.
#if defined(__clang__)
#define VORN_REPLAY_TARGETS
#else
#define VORN_REPLAY_TARGETS __attribute__((target_clones("avx2", "default")))
#endif

VORN_REPLAY_TARGETS void replay_groups(const ReplayModel& model, const GroupChanges& changes,
                                       ScaleFactor factor, std::uint32_t first_group,
                                       std::uint32_t end_group,
                                       std::span<std::uint64_t> span_at_factor,
                                       std::span<std::uint64_t> span_removed) {
  const std::size_t replays = 2 * std::size_t{end_group - first_group};
  const std::size_t tile_total = model.entry.size();
  std::vector<Position> tile_end(tile_total * replays);
  for (std::size_t tile = 0; tile < tile_total; ++tile) {
    std::fill_n(tile_end.begin() + static_cast<std::ptrdiff_t>(tile * replays), replays,
                model.entry[tile]);
  }
  std::vector<Position> latest(replays);
  std::vector<Position> change(replays);  // of the slot at hand, per replay; zero between
  std::vector<Position> span(replays);
  const std::span<const SlotSample> samples = changes.samples;
  std::size_t at = 0;  // the first sample of a slot not yet reached
  const auto in_pass = [&](std::uint32_t group) {
    return group >= first_group && group < end_group;
  };
  // Adds the changes of the samples of `slot` to `change`; false when there are none.
  const auto gather = [&](std::uint64_t slot) {
    bool changed = false;
    for (; at < samples.size() && samples[at].slot == slot; ++at) {
      const SlotSample& sample = samples[at];
      const std::uint32_t group = changes.group_of_step[sample.step];
      if (in_pass(group)) {
        const std::size_t index = 2 * std::size_t{group - first_group};
        change[index] += static_cast<Position>(scale_cycles(sample.cycles, factor)) -
                         static_cast<Position>(sample.cycles);
        change[index + 1] -= static_cast<Position>(sample.cycles);
        changed = true;
      }
    }
    return changed;
  };
  for (std::size_t position = 0; position < model.order.size(); ++position) {
    const std::uint64_t first = model.order_first_slot[position];
    const std::uint64_t last = model.order_first_slot[position + 1];
    const std::uint32_t shared_group = changes.order_group[position];
    // Of a barrier whose participants share a group: the longest time after the last
    // arrival, and the longest in that group's two replays.
    Position longest_after = 0;
    std::array<Position, 2> longest_changed{0, 0};
    std::ranges::fill(latest, 0);
    for (std::uint64_t participant = first; participant < last; ++participant) {
      const Position lead = model.leads[participant];
      const Position* row =
          tile_end.data() + std::size_t{model.participant_tile[participant]} * replays;
      if (!gather(participant)) {
        for (std::size_t index = 0; index < replays; ++index) {
          latest[index] = std::max(latest[index], row[index] + lead);
        }
        continue;
      }
      for (std::size_t index = 0; index < replays; ++index) {
        latest[index] = std::max(latest[index], row[index] + (lead + change[index]));
      }
      std::ranges::fill(change, 0);
    }
    for (std::uint64_t participant = first; participant < last; ++participant) {
      const Position after = model.afters[participant];
      Position* row = tile_end.data() + std::size_t{model.participant_tile[participant]} * replays;
      for (std::size_t index = 0; index < replays; ++index) {
        row[index] = latest[index] + std::max<Position>(0, after);
      }
      // The participant's own sample changes in its group's two replays alone.
      const std::uint32_t group = shared_group != GroupChanges::several_groups_mark
                                      ? shared_group
                                      : changes.participant_group[participant];
      if (in_pass(group)) {
        const std::size_t index = 2 * std::size_t{group - first_group};
        const auto cycles = static_cast<std::uint32_t>(after);
        const Position scaled = after + (static_cast<Position>(scale_cycles(cycles, factor)) -
                                         static_cast<Position>(cycles));
        row[index] = latest[index] + std::max<Position>(0, scaled);
        row[index + 1] = latest[index + 1] + std::max<Position>(0, after - Position{cycles});
      }
      if (shared_group == GroupChanges::several_groups_mark) {
        for (std::size_t index = 0; index < replays; ++index) {
          span[index] = std::max(span[index], row[index]);
        }
        continue;
      }
      // The participants share one group: the barrier's ends differ from `latest` by a time
      // after the last arrival that is the same in every replay but their group's two.
      longest_after = std::max(longest_after, std::max<Position>(0, after));
      if (in_pass(shared_group)) {
        const std::size_t index = 2 * std::size_t{shared_group - first_group};
        longest_changed[0] = std::max(longest_changed[0], row[index] - latest[index]);
        longest_changed[1] = std::max(longest_changed[1], row[index + 1] - latest[index + 1]);
      }
    }
    if (shared_group != GroupChanges::several_groups_mark && last > first) {
      const bool changed = in_pass(shared_group);
      // No participant keeps its time after the last arrival in its group's two replays.
      const std::size_t changed_index =
          changed ? 2 * std::size_t{shared_group - first_group} : replays;
      for (std::size_t index = 0; index < replays; ++index) {
        if (index != changed_index && index != changed_index + 1) {
          span[index] = std::max(span[index], latest[index] + longest_after);
        }
      }
      if (changed) {
        for (std::size_t pair = 0; pair < 2; ++pair) {
          span[changed_index + pair] = std::max(
              span[changed_index + pair], latest[changed_index + pair] + longest_changed[pair]);
        }
      }
    }
  }
  for (std::size_t tile = 0; tile < tile_total; ++tile) {
    if (model.entry[tile] < 0) {
      continue;
    }
    const bool changed = gather(model.tail_slot(tile));
    const Position tail = model.tails[tile];
    const Position* row = tile_end.data() + tile * replays;
    for (std::size_t index = 0; index < replays; ++index) {
      span[index] = std::max(span[index], row[index] + (tail + change[index]));
    }
    if (changed) {
      std::ranges::fill(change, 0);
    }
  }
  for (std::uint32_t group = first_group; group < end_group; ++group) {
    const std::size_t index = 2 * std::size_t{group - first_group};
    span_at_factor[group] = static_cast<std::uint64_t>(std::max<Position>(0, span[index]));
    span_removed[group] = static_cast<std::uint64_t>(std::max<Position>(0, span[index + 1]));
  }
}

// The factor of every step: the product of those of the changes that pick it.
std::expected<std::vector<ScaleFactor>, Error> step_factors(const LeanProfile& profile,
                                                            std::span<const ScaleChange> changes) {
  std::vector<ScaleFactor> factors(profile.steps.size());
  for (const ScaleChange& change : changes) {
    if (auto checked = checked_factor(change.factor); !checked) {
      return std::unexpected(checked.error());
    }
    for (std::size_t id = 0; id < profile.steps.size(); ++id) {
      if (!selects(change.selector, static_cast<StepId>(id), profile.steps[id])) {
        continue;
      }
      ScaleFactor& factor = factors[id];
      factor = reduced(factor.numerator * change.factor.numerator,
                       factor.denominator * change.factor.denominator);
      if (factor.numerator >= factor_limit || factor.denominator >= factor_limit) {
        return std::unexpected(Error::FactorsTooFine);
      }
    }
  }
  return factors;
}

// Applies every sample's change to the model's slots.
void apply_factors(ReplayModel& model, const LeanProfile& profile,
                   std::span<const ScaleFactor> factors) {
  if (std::ranges::all_of(factors, is_one)) {
    return;
  }
  // In place: the walk reads a participant's time after the last arrival just before it
  // hands out that slot, and no other; the slots of a run's tiles are the run's own.
  detail::run_parts(model.parts.count(), [&](std::size_t part) {
    for_each_slot_of(
        model, profile, part, [&](StepId id, std::uint64_t slot, std::uint64_t cycles) {
          if (!is_one(factors[id])) {
            model.slot(slot) += static_cast<Position>(scale_cycles(cycles, factors[id])) -
                                static_cast<Position>(cycles);
          }
        });
  });
}

// Calls `visit(observed, replayed)` for every sample of the run of tiles `part`, tile after
// tile: the replayed place from the barriers' latest replayed arrivals, the samples of a tile
// following one another with their observed gaps.
template <typename Visit>
void place_samples_of(const ReplayModel& model, const LeanProfile& profile,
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
ReplayFit fit_of(const ReplayModel& model, const LeanProfile& profile, std::uint64_t replayed_span,
                 std::span<const Position> barrier_latest) {
  ReplayFit fit;
  for (const Barrier& barrier : model.barriers) {
    fit.single_tile_barrier_count += barrier.broken == Break::SingleTile ? 1 : 0;
    fit.early_ending_barrier_count += barrier.broken == Break::EarlyEnding ? 1 : 0;
    fit.out_of_order_barrier_count += barrier.broken == Break::OutOfOrder ? 1 : 0;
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
        barrier_latest[position] == model.barriers[model.order[position]].latest_start;
  }
  if (barriers_in_place) {
    fit.fit_exact = replayed_span == fit.observed_span_cycles;
    return fit;
  }
  const std::vector<ScaleFactor> unchanged(profile.steps.size());
  std::vector<std::uint64_t> moved(model.parts.count());
  detail::run_parts(model.parts.count(), [&](std::size_t part) {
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

std::string group_name(AdviceGroupBy group_by, const ProfileStep& step) {
  switch (group_by) {
    case AdviceGroupBy::Kernel:
      // A step without a kernel goes by its kind: syncs, exchanges and idle time are
      // different things to fix, and one lump of them tells nobody which.
      if (step.kernel.empty()) {
        // Appended, not concatenated: g++ 12 at -O3 warns about a copy it cannot see
        // through in "(" + string.
        std::string name = "(";
        name += package::step_kind_name(step.kind);
        name += ')';
        return name;
      }
      return step.kernel;
    case AdviceGroupBy::Operation:
      return step.operation;
    case AdviceGroupBy::Kind:
      return std::string(package::step_kind_name(step.kind));
  }
  return {};
}

}  // namespace

std::expected<ScaleFactor, Error> parse_scale_factor(std::string_view text) {
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    const auto numerator = parse_digits(text.substr(0, slash), 10);
    const auto denominator = parse_digits(text.substr(slash + 1), 10);
    if (!numerator || !denominator || *denominator == 0 || *numerator >= factor_limit ||
        *denominator >= factor_limit) {
      return std::unexpected(Error::BadFactor);
    }
    return checked_factor(reduced(*numerator, *denominator));
  }
  const auto point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  if (whole.empty() && fraction.empty()) {
    return std::unexpected(Error::BadFactor);
  }
  const auto whole_value = whole.empty() ? std::optional<std::uint64_t>{0} : parse_digits(whole, 4);
  const auto fraction_value =
      fraction.empty() ? std::optional<std::uint64_t>{0} : parse_digits(fraction, 9);
  if (!whole_value || !fraction_value ||
      (point != std::string_view::npos && fraction.empty() && whole.empty())) {
    return std::unexpected(Error::BadFactor);
  }
  std::uint64_t denominator = 1;
  for (std::size_t digit = 0; digit < fraction.size(); ++digit) {
    denominator *= 10;
  }
  return checked_factor(reduced(*whole_value * denominator + *fraction_value, denominator));
}

std::uint64_t scale_cycles(std::uint64_t cycles, ScaleFactor factor) noexcept {
  if (factor.denominator == 0) {
    return cycles;
  }
  constexpr std::uint64_t most = std::numeric_limits<std::int64_t>::max() / 4;
  // A factor of one, which every unchanged step of a replay has, needs no division.
  if (factor.numerator == factor.denominator) {
    return std::min(cycles, most);
  }
  // A sample's cycles and a factor's terms are below 2^32, so the sum nearly always fits in
  // 64 bits, where dividing costs a fraction of the 128-bit division; the result is the same.
  constexpr std::uint64_t small = std::uint64_t{1} << 31U;
  if (cycles < small && factor.numerator < small && factor.denominator < small) {
    const std::uint64_t doubled = cycles * factor.numerator * 2 + factor.denominator;
    return std::min(doubled / (factor.denominator * 2), most);
  }
  const Wide doubled = Wide{cycles} * factor.numerator * 2 + factor.denominator;
  const Wide scaled = doubled / (Wide{factor.denominator} * 2);
  return scaled > most ? most : static_cast<std::uint64_t>(scaled);
}

std::expected<SampleSelector, Error> parse_sample_selector(std::string_view text) {
  SampleSelector selector;
  selector.text = std::string(text);
  if (text.empty()) {
    return std::unexpected(Error::BadSelector);
  }
  const auto colon = text.find(':');
  const std::string_view prefix = colon == std::string_view::npos ? "" : text.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  if (prefix == "kind") {
    const auto word =
        std::ranges::find(kind_words, rest, &std::pair<std::string_view, StepKind>::first);
    if (word == kind_words.end()) {
      return std::unexpected(Error::BadSelector);
    }
    selector.filters.kind = word->second;
  } else if (prefix == "operation") {
    if (rest.empty()) {
      return std::unexpected(Error::BadSelector);
    }
    selector.filters.operation_contains = std::string(rest);
  } else if (prefix == "step") {
    const auto id = parse_digits(rest, 10);
    if (!id || *id > std::numeric_limits<StepId>::max()) {
      return std::unexpected(Error::BadSelector);
    }
    selector.step_id = static_cast<StepId>(*id);
  } else if (prefix == "kernel") {
    selector.filters.kernel = std::string(rest);
  } else {
    // A kernel name, also one with a colon in it that no prefix above claims.
    selector.filters.kernel = std::string(text);
  }
  return selector;
}

SampleSelector query_selector(const Query& filters, std::string text) {
  return {.text = std::move(text), .filters = filters, .step_id = std::nullopt};
}

bool selects(const SampleSelector& selector, package::StepId id,
             const package::ProfileStep& step) noexcept {
  return (!selector.step_id || *selector.step_id == id) &&
         detail::matches_step(selector.filters, step);
}

std::expected<WhatIfResult, Error> what_if(const package::LeanProfile& profile,
                                           const WhatIf& change, const Execution& execution) {
  const auto factors = step_factors(profile, change.changes);
  if (!factors) {
    return std::unexpected(factors.error());
  }
  ReplayModel model = build_model(profile, time_line(profile), execution.threads);
  std::vector<Position> tile_end;
  std::vector<Position> barrier_latest(model.order.size());
  std::vector<Position> replayed_barrier_end(model.order.size());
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
  static_cast<ReplayFit&>(result) = fit;
  result.balance = change.balance;
  result.predicted_span_cycles = predicted_span;
  result.predicted_span_ms = cycles_to_ms(predicted_span, profile.clock_hz);
  result.span_change_cycles =
      static_cast<std::int64_t>(predicted_span) - static_cast<std::int64_t>(replayed_span);
  result.span_change_ms = signed_ms(result.span_change_cycles, profile.clock_hz);
  result.span_change_percent = percent_of(result.span_change_cycles, replayed_span);
  for (const ScaleChange& scale : change.changes) {
    AppliedChange applied{.selector = scale.selector.text, .factor = factor_value(scale.factor)};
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
  const std::size_t listed = std::min(moved.size(), listed_barrier_moves);
  std::ranges::partial_sort(moved, moved.begin() + static_cast<std::ptrdiff_t>(listed),
                            [&](std::size_t left, std::size_t right) {
                              return magnitude(left) != magnitude(right)
                                         ? magnitude(left) > magnitude(right)
                                         : left < right;
                            });
  moved.resize(listed);
  for (const std::size_t position : moved) {
    const Barrier& barrier = model.barriers[model.order[position]];
    result.barriers.push_back(
        {.kind = barrier.kind,
         .epoch = barrier.epoch,
         .phase = barrier.phase,
         .tile_count = barrier.tile_count,
         .replayed_end_cycles = static_cast<std::uint64_t>(replayed_barrier_end[position]),
         .predicted_end_cycles = static_cast<std::uint64_t>(predicted_barrier_end[position]),
         .end_change_cycles = predicted_barrier_end[position] - replayed_barrier_end[position]});
  }
  return result;
}

std::expected<std::vector<SamplePosition>, Error> replay_positions(
    const package::LeanProfile& profile, const std::vector<ScaleChange>& changes) {
  const auto factors = step_factors(profile, changes);
  if (!factors) {
    return std::unexpected(factors.error());
  }
  ReplayModel model = build_model(profile, time_line(profile), 1);
  apply_factors(model, profile, *factors);
  std::vector<Position> tile_end;
  std::vector<Position> barrier_latest(model.order.size());
  replay(model, false, tile_end, {.barrier_latest = &barrier_latest});
  std::vector<SamplePosition> positions;
  positions.reserve(model.sample_count);
  for (std::size_t part = 0; part < model.parts.count(); ++part) {
    place_samples_of(model, profile, *factors, barrier_latest, part,
                     [&](const SamplePosition&, const SamplePosition& replayed) {
                       positions.push_back(replayed);
                     });
  }
  return positions;
}

std::string_view advice_group_by_name(AdviceGroupBy group_by) noexcept {
  switch (group_by) {
    case AdviceGroupBy::Kernel:
      return "kernel";
    case AdviceGroupBy::Operation:
      return "operation";
    case AdviceGroupBy::Kind:
      return "kind";
  }
  return {};
}

std::expected<AdviceResult, Error> advise(const package::LeanProfile& profile,
                                          const AdviceOptions& options,
                                          const Execution& execution) {
  return advise(profile, time_line(profile), options, execution);
}

std::expected<AdviceResult, Error> advise(const package::LeanProfile& profile, const TimeLine& line,
                                          const AdviceOptions& options,
                                          const Execution& execution) {
  const auto factor = checked_factor(options.factor);
  if (!factor) {
    return std::unexpected(factor.error());
  }
  // Every step's group by name, numbered as names are first met: the model takes the
  // participants' steps only at barriers whose steps fall in several groups.
  std::map<std::string, std::uint32_t> first_met_of_name;
  std::vector<std::uint32_t> first_met_of_step(profile.steps.size());
  for (std::size_t id = 0; id < profile.steps.size(); ++id) {
    first_met_of_step[id] = first_met_of_name
                                .try_emplace(group_name(options.group_by, profile.steps[id]),
                                             static_cast<std::uint32_t>(first_met_of_name.size()))
                                .first->second;
  }
  ReplayModel model = build_model(profile, line, execution.threads, first_met_of_step);
  // Slots are held in 32 bits.
  if (model.slot_count() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Error::ProfileTooLarge);
  }

  // The groups are those with samples, in name order.
  GroupChanges changes;
  std::vector<bool> has_samples(first_met_of_name.size());
  for (std::size_t id = 0; id < profile.steps.size(); ++id) {
    if (model.step_samples[id] != 0) {
      has_samples[first_met_of_step[id]] = true;
    }
  }
  std::vector<std::uint32_t> group_of_first_met(first_met_of_name.size());
  std::vector<std::string> names;
  for (const auto& [name, first_met] : first_met_of_name) {
    if (has_samples[first_met]) {
      group_of_first_met[first_met] = static_cast<std::uint32_t>(names.size());
      names.push_back(name);
    }
  }
  std::vector<std::uint32_t>& group_of_step = changes.group_of_step;
  group_of_step.resize(profile.steps.size());
  for (std::size_t id = 0; id < profile.steps.size(); ++id) {
    if (model.step_samples[id] != 0) {
      group_of_step[id] = group_of_first_met[first_met_of_step[id]];
    }
  }

  // The group of every barrier's participants, or of each of them where they differ.
  {
    changes.order_group.reserve(model.order.size());
    for (const std::uint32_t id : model.order) {
      const Barrier& barrier = model.barriers[id];
      changes.order_group.push_back(barrier.several_groups ? GroupChanges::several_groups_mark
                                                           : group_of_first_met[barrier.group]);
    }
    if (std::ranges::find(changes.order_group, GroupChanges::several_groups_mark) !=
        changes.order_group.end()) {
      // The model took the steps of these barriers' participants.
      changes.participant_group = std::move(model.participant_step);
      for (std::size_t position = 0; position < model.order.size(); ++position) {
        if (changes.order_group[position] != GroupChanges::several_groups_mark) {
          continue;
        }
        for (std::uint64_t participant = model.order_first_slot[position];
             participant < model.order_first_slot[position + 1]; ++participant) {
          changes.participant_group[participant] =
              group_of_step[changes.participant_group[participant]];
        }
      }
    }
  }

  // The plain samples in order of slot, unless the walk put them so, while the model is
  // replayed without a change and balanced, which needs no samples: side by side from
  // side_by_side_from_sample_count samples on, and with nothing to sort the two replays so.
  const bool side_by_side =
      execution.threads > 1 && model.sample_count >= options.side_by_side_from_sample_count;
  const bool in_slot_order = model.plain_samples_in_slot_order;
  const auto sort_samples = [&] {
    common::UninitializedVector<SlotSample> scratch;
    detail::radix_sort<16, 32>(model.plain_samples, scratch,
                               [](const SlotSample& sample) { return sample.slot; });
  };
  std::vector<Position> barrier_latest(model.order.size());
  std::uint64_t wait_cycles = 0;
  std::uint64_t replayed_span = 0;
  std::uint64_t balanced_span = 0;
  const auto replay_unchanged = [&] {
    std::vector<Position> tile_end;
    replayed_span = replay(model, false, tile_end,
                           {.barrier_latest = &barrier_latest, .wait_cycles = &wait_cycles});
  };
  const auto replay_balanced = [&] {
    std::vector<Position> tile_end;
    balanced_span = replay(model, true, tile_end);
  };
  if (side_by_side && in_slot_order) {
    detail::run_parts(
        2, [&](std::size_t part) { part == 0 ? replay_unchanged() : replay_balanced(); });
  } else if (side_by_side) {
    detail::run_parts(2, [&](std::size_t part) {
      if (part == 0) {
        sort_samples();
      } else {
        replay_unchanged();
        replay_balanced();
      }
    });
  } else {
    if (!in_slot_order) {
      sort_samples();
    }
    replay_unchanged();
    replay_balanced();
  }
  changes.samples = model.plain_samples;

  AdviceResult result;
  result.clock_hz = profile.clock_hz;
  result.tile_count = profile.tiles.size();
  result.sample_count = model.sample_count;
  static_cast<ReplayFit&>(result) = fit_of(model, profile, replayed_span, barrier_latest);
  result.group_by = std::string(advice_group_by_name(options.group_by));
  result.factor = factor_value(*factor);
  result.tile_cycles = model.tile_cycles;
  result.barrier_wait_cycles = wait_cycles;
  result.barrier_wait_share = model.tile_cycles == 0 ? 0.0
                                                     : static_cast<double>(wait_cycles) /
                                                           static_cast<double>(model.tile_cycles);

  const auto saving_of = [&](std::uint64_t span) {
    return static_cast<std::int64_t>(replayed_span) - static_cast<std::int64_t>(span);
  };
  // Every group's replays at the factor and removed.
  std::vector<std::uint64_t> span_at_factor(names.size());
  std::vector<std::uint64_t> span_removed(names.size());
  // The groups in passes of at most groups_per_pass; from side_by_side_from_samples samples
  // the passes are shared out among the threads, at least one a thread.
  const auto group_count = static_cast<std::uint32_t>(names.size());
  const std::size_t replay_threads =
      side_by_side ? std::min<std::size_t>(execution.threads, group_count) : 1;
  const std::size_t passes = std::max<std::size_t>(
      replay_threads, (std::size_t{group_count} + groups_per_pass - 1) / groups_per_pass);
  const auto first_group_of = [&](std::size_t pass) {
    return static_cast<std::uint32_t>(pass * group_count / passes);
  };
  detail::run_parts(replay_threads, [&](std::size_t part) {
    for (std::size_t pass = part; pass < passes; pass += replay_threads) {
      replay_groups(model, changes, *factor, first_group_of(pass), first_group_of(pass + 1),
                    span_at_factor, span_removed);
    }
  });
  std::vector<std::uint64_t> group_samples(names.size());
  std::vector<std::uint64_t> group_cycles(names.size());
  for (std::size_t id = 0; id < profile.steps.size(); ++id) {
    if (model.step_samples[id] == 0) {
      continue;  // a step no sample runs belongs to no group
    }
    group_samples[group_of_step[id]] += model.step_samples[id];
    group_cycles[group_of_step[id]] += model.step_cycles[id];
  }
  // The naive estimate: the span shortened by the group's share of all tile time, times
  // the part of it the change takes away.
  const auto naive = [&](std::uint64_t cycles, ScaleFactor change) {
    if (model.tile_cycles == 0) {
      return std::int64_t{0};
    }
    const SignedWide taken =
        static_cast<SignedWide>(change.denominator) - static_cast<SignedWide>(change.numerator);
    return static_cast<std::int64_t>(round_half_up(
        static_cast<SignedWide>(replayed_span) * static_cast<SignedWide>(cycles) * taken,
        static_cast<SignedWide>(model.tile_cycles) * static_cast<SignedWide>(change.denominator)));
  };
  for (std::size_t group = 0; group < names.size(); ++group) {
    Opportunity opportunity;
    opportunity.name = names[group];
    opportunity.sample_count = group_samples[group];
    opportunity.tile_cycles = group_cycles[group];
    opportunity.tile_time_share =
        model.tile_cycles == 0
            ? 0.0
            : static_cast<double>(group_cycles[group]) / static_cast<double>(model.tile_cycles);
    opportunity.saving_cycles = saving_of(span_at_factor[group]);
    opportunity.saving_ms = signed_ms(opportunity.saving_cycles, profile.clock_hz);
    opportunity.saving_percent = percent_of(opportunity.saving_cycles, replayed_span);
    opportunity.naive_saving_cycles = naive(group_cycles[group], *factor);
    opportunity.removed_saving_cycles = saving_of(span_removed[group]);
    opportunity.removed_saving_ms = signed_ms(opportunity.removed_saving_cycles, profile.clock_hz);
    opportunity.removed_saving_percent =
        percent_of(opportunity.removed_saving_cycles, replayed_span);
    opportunity.naive_removed_saving_cycles =
        naive(group_cycles[group], {.numerator = 0, .denominator = 1});
    result.opportunities.push_back(std::move(opportunity));
  }
  std::ranges::sort(result.opportunities, [](const Opportunity& left, const Opportunity& right) {
    return std::tie(right.saving_cycles, right.removed_saving_cycles, left.name) <
           std::tie(left.saving_cycles, left.removed_saving_cycles, right.name);
  });

  result.balance_saving_cycles = saving_of(balanced_span);
  result.balance_saving_ms = signed_ms(result.balance_saving_cycles, profile.clock_hz);
  result.balance_saving_percent = percent_of(result.balance_saving_cycles, replayed_span);
  return result;
}

}  // namespace vorn::profile
