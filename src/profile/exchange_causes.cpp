#include "vorn/profile/exchange_causes.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/wide_integer.hpp"
#include "profile/internal/order_statistics.hpp"
#include "vorn/profile/barriers.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::profile {

namespace {

using package::LeanProfile;
using package::LeanSample;
using package::ProfileStepKind;

// Products of a share and a weight can pass 64 bits in a long lead.
using common::Uint128;

constexpr std::uint32_t no_index = std::numeric_limits<std::uint32_t>::max();
// Roles of a step besides being an exchange of boundary N (its index).
constexpr std::uint32_t not_exchange = no_index;
constexpr std::uint32_t other_exchange = no_index - 1;  // an exchange outside the boundaries given

// What the walks need of each step of the table, worked out once per step.
struct StepFacts {
  std::vector<StepIdentity> identities;         // distinct, in order of first step
  std::vector<std::uint32_t> identity_of_step;  // index into `identities`
  std::vector<std::uint32_t> role_of_step;      // a boundary index, or one of the two above
};

StepFacts step_facts(const LeanProfile& profile, std::span<const ExchangeBoundary> boundaries) {
  StepFacts facts;
  const std::size_t step_count = profile.steps.size();
  facts.identity_of_step.resize(step_count);
  facts.role_of_step.assign(step_count, not_exchange);

  std::map<std::tuple<ProfileStepKind, std::string_view, std::string_view>, std::uint32_t> known;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> boundary_at;
  for (std::size_t index = 0; index < boundaries.size(); ++index) {
    // A boundary given twice is the first one.
    boundary_at.try_emplace({boundaries[index].epoch, boundaries[index].phase},
                            static_cast<std::uint32_t>(index));
  }
  for (std::size_t id = 0; id < step_count; ++id) {
    const package::ProfileStep& step = profile.steps[id];
    const auto [found, added] =
        known.try_emplace({step.kind, step.kernel, step.operation},
                          static_cast<std::uint32_t>(facts.identities.size()));
    if (added) {
      facts.identities.push_back(
          {.kind = step.kind, .kernel = step.kernel, .operation = step.operation});
    }
    facts.identity_of_step[id] = found->second;
    if (step.kind == ProfileStepKind::Exchange) {
      const auto boundary = boundary_at.find({step.epoch, step.phase});
      facts.role_of_step[id] = boundary != boundary_at.end() ? boundary->second : other_exchange;
    }
  }
  return facts;
}

// Calls `on_exchange(boundary, entry_offset, lead)` for every sample of one tile that is an
// exchange among the boundaries, where `entry_offset` is where the sample starts on the
// uncropped time line and `lead` its lead (barriers.hpp) counted from the tile's previous
// exchange sample of any exchange: the barriers the causes count are the exchanges.
// Samples without a step end no lead.
template <typename OnExchange>
void for_each_exchange_lead(std::span<const LeanSample> samples, const TimeLine& line,
                            const StepFacts& facts, OnExchange on_exchange) {
  const std::size_t step_count = facts.role_of_step.size();
  const auto role_of = [&](const LeanSample& sample) {
    return sample.step_id < step_count ? facts.role_of_step[sample.step_id] : not_exchange;
  };
  TileWalk walk(line);
  std::uint64_t entry_offset = 0;
  for_each_lead(
      samples,
      [&](const LeanSample& sample) {
        entry_offset = walk.next(sample).start_cycles;
        return role_of(sample) != not_exchange;
      },
      [&](const LeanSample& sample, std::span<const LeanSample> lead) {
        if (const std::uint32_t role = role_of(sample); role != other_exchange) {
          on_exchange(role, entry_offset, lead);
        }
      });
}

// Lists up to this long are searched one entry after another; longer ones by halves.
constexpr std::size_t short_list_length = 16;

// The last tile's lead before one exchange: its steps in the order first run, and
// what the other tiles' leads spent on each of them.
struct LastLead {
  std::optional<std::size_t> tile_index;
  std::vector<std::uint32_t> identities;
  std::vector<std::uint64_t> cycles;
  // (identity, slot) by identity, for long lists only.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sorted_slots;
  std::vector<std::vector<std::uint64_t>> other_tiles_cycles;

  // The slot of `identity` in `identities`, or no_index.
  [[nodiscard]] std::uint32_t slot_of(std::uint32_t identity) const noexcept {
    if (identities.size() <= short_list_length) {
      for (std::size_t slot = 0; slot < identities.size(); ++slot) {
        if (identities[slot] == identity) {
          return static_cast<std::uint32_t>(slot);
        }
      }
      return no_index;
    }
    const auto found = std::ranges::lower_bound(sorted_slots, identity, {},
                                                &std::pair<std::uint32_t, std::uint32_t>::first);
    return found != sorted_slots.end() && found->first == identity ? found->second : no_index;
  }
};

// One slot of a last tile's list and what another tile's lead spent on it.
struct SlotCycles {
  std::uint32_t slot = 0;
  std::uint64_t cycles = 0;
};

// Appends to `out` the cycles a lead spent on each slot of `target` that it ran.
// `cycles` and `seen` hold an entry per slot of the longest list, zero on entry and on
// exit; only the slots met are touched, so a long list costs nothing where it is not met.
void add_lead(std::span<const LeanSample> lead, const StepFacts& facts, const LastLead& target,
              std::vector<std::uint64_t>& cycles, std::vector<std::uint8_t>& seen,
              std::vector<SlotCycles>& out) {
  const std::size_t first = out.size();
  for (const LeanSample& sample : lead) {
    if (sample.step_id >= facts.identity_of_step.size()) {
      continue;
    }
    const std::uint32_t slot = target.slot_of(facts.identity_of_step[sample.step_id]);
    if (slot == no_index) {
      continue;
    }
    if (seen[slot] == 0) {
      seen[slot] = 1;
      out.push_back({.slot = slot, .cycles = 0});
    }
    cycles[slot] += duration(sample);
  }
  for (std::size_t index = first; index < out.size(); ++index) {
    const std::uint32_t slot = out[index].slot;
    out[index].cycles = cycles[slot];
    cycles[slot] = 0;
    seen[slot] = 0;
  }
}

// The last tile of each exchange and its lead: the first sample met whose entry is the
// latest one, which is the sample that made the boundary's last tile. Only tiles that some
// boundary names need a look.
std::vector<LastLead> last_tiles_leads(const LeanProfile& profile, const TimeLine& line,
                                       const StepFacts& facts,
                                       std::span<const ExchangeBoundary> boundaries) {
  std::vector<LastLead> last(boundaries.size());
  std::vector<std::uint32_t> last_tiles;
  for (const ExchangeBoundary& boundary : boundaries) {
    last_tiles.push_back(boundary.last_arriving_tile);
  }
  std::ranges::sort(last_tiles);
  std::vector<std::uint32_t> slot_of_identity(facts.identities.size(), no_index);
  for (std::size_t tile_index = 0; tile_index < profile.tiles.size(); ++tile_index) {
    const package::LeanTile& tile = profile.tiles[tile_index];
    if (!std::ranges::binary_search(last_tiles, tile.physical_tile)) {
      continue;
    }
    for_each_exchange_lead(
        package::samples_of(profile, tile), line, facts,
        [&](std::uint32_t boundary, std::uint64_t entry_offset, std::span<const LeanSample> lead) {
          if (last[boundary].tile_index ||
              tile.physical_tile != boundaries[boundary].last_arriving_tile ||
              entry_offset != boundaries[boundary].last_entry_cycles) {
            return;
          }
          LastLead& found = last[boundary];
          found.tile_index = tile_index;
          for (const LeanSample& step_sample : lead) {
            if (step_sample.step_id >= facts.identity_of_step.size()) {
              continue;
            }
            const std::uint32_t identity = facts.identity_of_step[step_sample.step_id];
            if (slot_of_identity[identity] == no_index) {
              slot_of_identity[identity] = static_cast<std::uint32_t>(found.identities.size());
              found.identities.push_back(identity);
              found.cycles.push_back(0);
            }
            found.cycles[slot_of_identity[identity]] += duration(step_sample);
          }
          for (const std::uint32_t identity : found.identities) {
            slot_of_identity[identity] = no_index;
          }
          if (found.identities.size() > short_list_length) {
            for (std::size_t slot = 0; slot < found.identities.size(); ++slot) {
              found.sorted_slots.emplace_back(found.identities[slot],
                                              static_cast<std::uint32_t>(slot));
            }
            std::ranges::sort(found.sorted_slots);
          }
          found.other_tiles_cycles.resize(found.identities.size());
        });
  }
  return last;
}

// Every other tile's lead before the same exchanges, added up while its samples are at
// hand and kept until the tile is done: a tile that entered one exchange twice is compared
// at its later entry, as the boundary counts it. Fills each `other_tiles_cycles` of `last`.
void add_other_tiles_leads(const LeanProfile& profile, const TimeLine& line, const StepFacts& facts,
                           std::vector<LastLead>& last) {
  struct Entry {
    std::uint32_t boundary = 0;
    std::uint64_t offset_cycles = 0;
    std::size_t first = 0;  // into `spent`
    std::size_t count = 0;
  };
  std::size_t longest_list = 0;
  for (const LastLead& lead : last) {
    longest_list = std::max(longest_list, lead.identities.size());
  }
  std::vector<std::uint64_t> cycles(longest_list);
  std::vector<std::uint8_t> seen(longest_list);
  std::vector<Entry> entries;
  std::vector<SlotCycles> spent;
  std::vector<std::size_t> entry_of_boundary(last.size());
  std::vector<std::size_t> stamp_of_boundary(last.size(), profile.tiles.size());
  for (std::size_t tile_index = 0; tile_index < profile.tiles.size(); ++tile_index) {
    entries.clear();
    spent.clear();
    for_each_exchange_lead(
        package::samples_of(profile, profile.tiles[tile_index]), line, facts,
        [&](std::uint32_t boundary, std::uint64_t offset, std::span<const LeanSample> lead) {
          const LastLead& target = last[boundary];
          if (!target.tile_index || *target.tile_index == tile_index) {
            return;
          }
          Entry* entry = nullptr;
          if (stamp_of_boundary[boundary] != tile_index) {
            stamp_of_boundary[boundary] = tile_index;
            entry_of_boundary[boundary] = entries.size();
            entry = &entries.emplace_back();
            entry->boundary = boundary;
          } else {
            // A later entry replaces the earlier one; what that spent stays unread.
            entry = &entries[entry_of_boundary[boundary]];
            if (offset <= entry->offset_cycles) {
              return;
            }
          }
          entry->offset_cycles = offset;
          entry->first = spent.size();
          add_lead(lead, facts, target, cycles, seen, spent);
          entry->count = spent.size() - entry->first;
        });
    for (const Entry& entry : entries) {
      LastLead& target = last[entry.boundary];
      for (std::size_t index = entry.first; index < entry.first + entry.count; ++index) {
        target.other_tiles_cycles[spent[index].slot].push_back(spent[index].cycles);
      }
    }
  }
}

// Appends to `result.causes` the steps of `lead` that took longer on the last tile
// than the lower median of the other tiles that ran them, in the order the last tile ran
// them (each `step_id` the identity's index for now). The lists it takes medians of are
// left partly reordered.
void add_excess_steps(const ExchangeBoundary& boundary, LastLead& lead, ExchangeCauses& result) {
  for (std::size_t slot = 0; slot < lead.identities.size(); ++slot) {
    std::vector<std::uint64_t>& others = lead.other_tiles_cycles[slot];
    if (others.empty()) {
      continue;  // no other tile ran it: nothing to compare with
    }
    const std::uint64_t median = detail::lower_median(others);
    const std::uint64_t own = lead.cycles[slot];
    if (own <= median) {
      continue;
    }
    result.causes.push_back({.epoch = boundary.epoch,
                             .phase = boundary.phase,
                             // The identity's index until the ranking gives step ids.
                             .step_id = lead.identities[slot],
                             .last_tile_cycles = own,
                             .median_cycles = median,
                             .compared_tile_count = others.size(),
                             .excess_cycles = own - median,
                             .explained_cycles = 0});
  }
}

// Shares the boundary's arrival spread out to its causes (`own_causes`, just added):
// excess beyond the spread is shared out in proportion; excess short of it explains
// exactly itself and leaves the rest to the remainder. Adds each share to its identity's
// total, then orders the causes by the cycles they explain. Returns the cycles explained.
std::uint64_t share_out_spread(const ExchangeBoundary& boundary,
                               std::span<ExchangeCause> own_causes, std::vector<CauseTotal>& totals,
                               std::vector<std::uint64_t>& excesses) {
  excesses.clear();
  Uint128 excess_sum = 0;
  for (const ExchangeCause& cause : own_causes) {
    excesses.push_back(cause.excess_cycles);
    excess_sum += cause.excess_cycles;
  }
  const std::uint64_t explained = excess_sum < boundary.arrival_spread_cycles
                                      ? static_cast<std::uint64_t>(excess_sum)
                                      : boundary.arrival_spread_cycles;
  const std::vector<std::uint64_t> shares = apportion(explained, excesses);
  for (std::size_t cause = 0; cause < own_causes.size(); ++cause) {
    own_causes[cause].explained_cycles = shares[cause];
    CauseTotal& total = totals[static_cast<std::size_t>(own_causes[cause].step_id)];
    total.explained_cycles += shares[cause];
    total.excess_cycles += excesses[cause];
    ++total.boundary_count;
  }
  std::ranges::stable_sort(own_causes, std::greater<>{}, &ExchangeCause::explained_cycles);
  return explained;
}

// Per boundary, in the order given: its causes and how much of its spread they explain.
// Returns what each identity explained over all of them (`step_id` not yet set).
std::vector<CauseTotal> attribute_spreads(std::span<const ExchangeBoundary> boundaries,
                                          std::vector<LastLead>& last, std::size_t identity_count,
                                          ExchangeCauses& result) {
  result.boundaries.reserve(boundaries.size());
  std::vector<CauseTotal> totals(identity_count);
  std::vector<std::uint64_t> excesses;
  for (std::size_t index = 0; index < boundaries.size(); ++index) {
    const ExchangeBoundary& boundary = boundaries[index];
    BoundaryCauses& causes = result.boundaries.emplace_back();
    causes.epoch = boundary.epoch;
    causes.phase = boundary.phase;
    causes.last_arriving_tile = boundary.last_arriving_tile;
    causes.arrival_spread_cycles = boundary.arrival_spread_cycles;
    causes.first_cause = result.causes.size();

    add_excess_steps(boundary, last[index], result);
    const auto own_causes =
        std::span(result.causes).subspan(static_cast<std::size_t>(causes.first_cause));
    const std::uint64_t explained = share_out_spread(boundary, own_causes, totals, excesses);
    causes.cause_count = own_causes.size();
    causes.explained_cycles = explained;
    causes.remainder_cycles = boundary.arrival_spread_cycles - explained;

    result.arrival_spread_cycles += boundary.arrival_spread_cycles;
    result.remainder_cycles += causes.remainder_cycles;
  }
  return totals;
}

// The identities that were a cause somewhere, most explained cycles first, then by
// identity (kind, kernel, operation); each `step_id` the identity's index for now.
void rank_causes(std::vector<CauseTotal>& totals, const StepFacts& facts, ExchangeCauses& result) {
  for (std::size_t identity = 0; identity < totals.size(); ++identity) {
    if (totals[identity].boundary_count > 0) {
      totals[identity].step_id = identity;
      result.ranking.push_back(totals[identity]);
    }
  }
  std::ranges::sort(result.ranking, [&facts](const CauseTotal& left, const CauseTotal& right) {
    if (left.explained_cycles != right.explained_cycles) {
      return left.explained_cycles > right.explained_cycles;
    }
    return facts.identities[left.step_id] < facts.identities[right.step_id];
  });
}

// Each step is named once, in ranking order; what referred to an identity now refers to
// its step.
void name_steps(const StepFacts& facts, ExchangeCauses& result) {
  std::vector<std::uint64_t> step_of_identity(facts.identities.size());
  result.steps.reserve(result.ranking.size());
  for (CauseTotal& total : result.ranking) {
    const std::uint64_t step_id = result.steps.size();
    step_of_identity[total.step_id] = step_id;
    result.steps.push_back(
        {.step_id = step_id, .step = facts.identities[static_cast<std::size_t>(total.step_id)]});
    total.step_id = step_id;
  }
  for (ExchangeCause& cause : result.causes) {
    cause.step_id = step_of_identity[static_cast<std::size_t>(cause.step_id)];
  }
}

}  // namespace

std::vector<std::uint64_t> apportion(std::uint64_t total, std::span<const std::uint64_t> weights) {
  std::vector<std::uint64_t> shares(weights.size(), 0);
  Uint128 weight_sum = 0;
  for (const std::uint64_t weight : weights) {
    weight_sum += weight;
  }
  if (weight_sum == 0) {
    return shares;
  }
  std::vector<Uint128> remainders(weights.size());
  std::uint64_t handed_out = 0;
  for (std::size_t index = 0; index < weights.size(); ++index) {
    const Uint128 product = Uint128{total} * weights[index];
    // A share is at most `total`, so it fits in 64 bits.
    shares[index] = static_cast<std::uint64_t>(product / weight_sum);
    remainders[index] = product % weight_sum;
    handed_out += shares[index];
  }
  // Fewer units are left than there are weights, each going to a different one.
  const std::uint64_t left_over = total - handed_out;
  std::vector<std::size_t> order(weights.size());
  for (std::size_t index = 0; index < order.size(); ++index) {
    order[index] = index;
  }
  std::ranges::stable_sort(order, [&](std::size_t left, std::size_t right) {
    return remainders[left] > remainders[right];
  });
  for (std::uint64_t unit = 0; unit < left_over; ++unit) {
    ++shares[order[static_cast<std::size_t>(unit)]];
  }
  return shares;
}

ExchangeCauses exchange_causes(const package::LeanProfile& profile,
                               std::span<const ExchangeBoundary> boundaries) {
  // No crop, as for the boundaries themselves: their entries are offsets from the origin.
  const TimeLine line = time_line(profile);
  const StepFacts facts = step_facts(profile, boundaries);
  std::vector<LastLead> last = last_tiles_leads(profile, line, facts, boundaries);
  add_other_tiles_leads(profile, line, facts, last);
  ExchangeCauses result;
  std::vector<CauseTotal> totals =
      attribute_spreads(boundaries, last, facts.identities.size(), result);
  rank_causes(totals, facts, result);
  name_steps(facts, result);
  return result;
}

std::span<const ExchangeCause> causes_of(const ExchangeCauses& result,
                                         const BoundaryCauses& boundary) noexcept {
  // Clipped, so that a hand-made record cannot send the span out of the list.
  const std::uint64_t size = result.causes.size();
  const std::uint64_t first = std::min(boundary.first_cause, size);
  const std::uint64_t count = std::min(boundary.cause_count, size - first);
  return std::span(result.causes)
      .subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(count));
}

const StepIdentity& step_of(const ExchangeCauses& result, std::uint64_t step_id) noexcept {
  static const StepIdentity unknown;
  return step_id < result.steps.size() ? result.steps[static_cast<std::size_t>(step_id)].step
                                       : unknown;
}

ExchangeCauses exchange_causes(const package::LeanProfile& profile) {
  const std::vector<ExchangeBoundary> boundaries = exchange_boundaries(profile);
  return exchange_causes(profile, boundaries);
}

}  // namespace vorn::profile
