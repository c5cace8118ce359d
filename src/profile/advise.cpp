// `advise`: every group of steps replayed at a factor and removed, in passes over the
// barriers that replay up to 16 groups at once.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/uninitialized_vector.hpp"
#include "profile/internal/order_statistics.hpp"
#include "profile/internal/replay.hpp"
#include "profile/internal/replay_factors.hpp"
#include "profile/internal/replay_model.hpp"
#include "profile/tile_parts.hpp"
#include "vorn/profile/timeline.hpp"
#include "vorn/profile/whatif.hpp"

namespace vorn::profile {

namespace {

using detail::Position;
using detail::ReplayModel;
using detail::SignedWide;
using detail::SlotSample;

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

std::string group_name(AdviceGroupBy group_by, const package::ProfileStep& step) {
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

using detail::build_model;
using detail::checked_factor;
using detail::factor_value;
using detail::fit_of;
using detail::percent_of;
using detail::replay;
using detail::round_half_up;
using detail::signed_ms;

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
      const detail::ReplayBarrier& barrier = model.barriers[id];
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
