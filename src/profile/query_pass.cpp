#include "query_pass.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "query_plan.hpp"
#include "tile_parts.hpp"

namespace vorn::profile::detail {

namespace {

using package::ProfileStep;

// How many samples of the tiles [first_tile, end_tile) go to each group of `setup`, at
// most: samples that a placement filter drops are counted too.
std::vector<std::uint64_t> samples_per_group(const package::LeanProfile& profile,
                                             const PassSetup& setup, std::size_t first_tile,
                                             std::size_t end_tile) {
  std::vector<std::uint64_t> counts(setup.group_count);
  const std::vector<std::uint32_t>& group_of_step = setup.group_of_step;
  for (std::size_t visit = first_tile; visit < end_tile && !counts.empty(); ++visit) {
    for (const package::LeanSample& sample : package::samples_of(profile, profile.tiles[visit])) {
      if (sample.step_id < group_of_step.size() &&
          group_of_step[sample.step_id] != StepPlan::none) {
        ++counts[group_of_step[sample.step_id]];
      }
    }
  }
  return counts;
}

// Groups the samples of the tiles [first_tile, end_tile). A tile's visit is its index among
// all tiles, as in one pass over every tile.
Grouping group_tiles(const package::LeanProfile& profile, const Query& parameters,
                     const PassSetup& setup, std::size_t first_tile, std::size_t end_tile) {
  Grouping grouping;
  const bool by_tile = parameters.group_by == GroupBy::Tile;
  std::vector<StepPlan> plans = setup.plans;
  const std::vector<UsefulWork>& useful_work_of = setup.useful_work_of;
  const std::vector<std::uint64_t> expected_samples =
      samples_per_group(profile, setup, first_tile, end_tile);
  std::uint64_t tile_samples = 0;  // grouping by tile: the samples of the tile being visited

  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> group_of_name;
  // The one placeholder group a query can have lives apart from the names, which may spell
  // the placeholder too.
  std::uint32_t placeholder_group = StepPlan::none;
  // The group of a name, created with the offset of the sample that first meets it.
  const auto find_group = [&](std::uint32_t physical_tile, const ProfileStep& step,
                              std::uint64_t offset) {
    const bool placeholder = has_placeholder_name(parameters, step);
    if (placeholder && placeholder_group != StepPlan::none) {
      return placeholder_group;
    }
    NameBuffer buffer;
    const std::string_view name = group_name(parameters, physical_tile, step, buffer);
    if (!placeholder) {
      if (const auto found = group_of_name.find(name); found != group_of_name.end()) {
        return found->second;
      }
    }
    GroupKey key = group_key(parameters, physical_tile, step);
    const auto index = static_cast<std::uint32_t>(grouping.groups.size());
    grouping.groups.push_back(
        {.name = key.name,
         .placeholder = placeholder,
         .accumulator = start_accumulator(std::move(key.dimensions), offset)});
    if (setup.keeps_durations) {
      // Reserved, not touched: pages of samples that a filter drops are never mapped.
      const std::uint64_t expected =
          by_tile ? tile_samples
                  : expected_samples[setup.group_of_step[static_cast<std::size_t>(
                        &step - profile.steps.data())]];
      Accumulator& accumulator = grouping.groups.back().accumulator;
      accumulator.keeps_durations = true;
      accumulator.kept_durations.reserve(static_cast<std::size_t>(expected));
    }
    if (placeholder) {
      placeholder_group = index;
    } else {
      group_of_name.emplace(std::move(key.name), index);
    }
    return index;
  };

  for (std::size_t visit = first_tile; visit < end_tile; ++visit) {
    const package::LeanTile& tile = profile.tiles[visit];
    const std::span<const package::LeanSample> samples = package::samples_of(profile, tile);
    const bool tile_passes =
        parameters.tiles.empty() || parameters.tiles.contains(tile.physical_tile);
    const auto visit_stamp = by_tile ? static_cast<std::uint32_t>(visit) : 0U;
    std::uint32_t tile_group = StepPlan::none;
    tile_samples = samples.size();
    TileWalk walk(setup.line);
    for (const package::LeanSample& sample : samples) {
      const SamplePlacement placement = crop_position(walk.next(sample), setup.crop);
      // The span takes every sample, also those that the checks below skip.
      grouping.profile_span_cycles = std::max(grouping.profile_span_cycles, placement.end_cycles);
      if (placement.sample_duration_cycles == 0 || !tile_passes || sample.step_id >= plans.size()) {
        continue;
      }
      StepPlan& plan = plans[sample.step_id];
      if (!plan.matches ||
          (parameters.at_offset_cycles &&
           !matches_placement(parameters, tile.physical_tile, placement.offset_cycles,
                              placement.sample_duration_cycles))) {
        continue;
      }
      ++grouping.matched_sample_count;

      const ProfileStep& step = profile.steps[sample.step_id];
      std::uint32_t& group_index = by_tile ? tile_group : plan.group;
      if (group_index == StepPlan::none) {
        group_index = find_group(tile.physical_tile, step, placement.offset_cycles);
      }
      Accumulator& accumulator = grouping.groups[group_index].accumulator;
      if (plan.phase_inserted_in_visit != visit_stamp) {
        accumulator.phases.insert(plan.phase_number);
        plan.phase_inserted_in_visit = visit_stamp;
      }
      const bool whole = placement.sample_duration_cycles == duration(sample);
      add_sample(accumulator, tile.physical_tile, placement.offset_cycles,
                 placement.sample_duration_cycles,
                 whole && plan.has_useful_work ? &useful_work_of[sample.step_id] : nullptr);

      if (parameters.sample_limit > 0) {
        offer(grouping.listed, parameters.sample_limit,
              {.candidate = {.tile = tile.physical_tile,
                             .offset_cycles = placement.offset_cycles,
                             .duration_cycles = placement.sample_duration_cycles,
                             .step = &step},
               .visit = grouping.matched_sample_count});
      }
    }
    if (by_tile && tile_group != StepPlan::none && setup.tile_listed_once[visit] != 0) {
      settle(grouping.groups[tile_group].accumulator.intervals);
    }
  }
  return grouping;
}

// Whether the useful-work sums of the query come out the same in any order of addition:
// when every term is a whole number and no sum of them can pass 2^53, every addition is
// exact. Real metadata counts whole cycles, so this is the usual case.
bool useful_work_sums_are_exact(const package::LeanProfile& profile, const PassSetup& setup) {
  const auto samples = static_cast<double>(std::max<std::uint64_t>(profile.samples.size(), 1));
  const double largest_term = 9007199254740992.0 / samples;  // 2^53 / samples
  const auto exact = [largest_term](double term) {
    return std::abs(term) <= largest_term && term == std::trunc(term);
  };
  for (std::size_t id = 0; id < setup.plans.size(); ++id) {
    if (setup.plans[id].has_useful_work &&
        !(exact(setup.useful_work_of[id].useful_cycles) &&
          exact(setup.useful_work_of[id].physical_work_cycles))) {
      return false;
    }
  }
  return true;
}

// Takes the groups and figures of `later`, a pass over the tiles after those of `into`, as
// if one pass had seen them all.
void absorb(Grouping& into, Grouping&& later, std::uint64_t sample_limit) {
  // The names are looked up as views into the groups: no group may move while they are.
  into.groups.reserve(into.groups.size() + later.groups.size());
  std::unordered_map<std::string_view, std::uint32_t> group_of_name;
  std::optional<std::uint32_t> placeholder_group;
  for (std::size_t index = 0; index < into.groups.size(); ++index) {
    const Group& group = into.groups[index];
    if (group.placeholder) {
      placeholder_group = static_cast<std::uint32_t>(index);
    } else {
      group_of_name.emplace(group.name, static_cast<std::uint32_t>(index));
    }
  }
  for (Group& group : later.groups) {
    std::optional<std::uint32_t> found = placeholder_group;
    if (!group.placeholder) {
      const auto named = group_of_name.find(group.name);
      found = named == group_of_name.end() ? std::nullopt : std::optional(named->second);
    }
    if (found) {
      merge_accumulator(into.groups[*found].accumulator, std::move(group.accumulator));
    } else {
      into.groups.push_back(std::move(group));
    }
  }
  // The later pass numbered its visits from 1; one pass would have gone on from the first's.
  for (Listed& entry : later.listed.kept) {
    entry.visit += into.matched_sample_count;
  }
  for (const Listed& entry : later.listed.kept) {
    offer(into.listed, sample_limit, entry);
  }
  into.matched_sample_count += later.matched_sample_count;
  into.profile_span_cycles = std::max(into.profile_span_cycles, later.profile_span_cycles);
}

}  // namespace

Grouping group_samples(const package::LeanProfile& profile, const TimeLine& line,
                       const Query& parameters, const Execution& execution, bool keeps_durations) {
  const PassSetup setup = pass_setup(profile, line, parameters, keeps_durations);
  const std::vector<std::size_t> bounds =
      useful_work_sums_are_exact(profile, setup)
          ? tile_part_bounds(profile, std::max(execution.threads, 1U))
          : std::vector<std::size_t>{0, profile.tiles.size()};
  std::vector<Grouping> parts(bounds.size() - 1);
  run_parts(parts.size(), [&](std::size_t part) {
    parts[part] = group_tiles(profile, parameters, setup, bounds[part], bounds[part + 1]);
  });
  Grouping grouping = std::move(parts.front());
  for (std::size_t part = 1; part < parts.size(); ++part) {
    absorb(grouping, std::move(parts[part]), parameters.sample_limit);
  }
  grouping.sample_count = package::sample_count(profile);
  return grouping;
}

}  // namespace vorn::profile::detail
