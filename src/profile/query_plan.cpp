/*
 * Goes over the profile's steps before a grouping pass reads samples, and records for each whether
 * it matches, its useful work and a small number for its (phase, epoch) pair. The query then
 * decides on a second table: which tile visits have a physical tile to themselves when grouping by
 * tile, or the group of each matching step when durations are kept under another grouping. The
 * tables are indexed by step id or by tile visit, in the profile's own order.
 */
#include "query_plan.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorn::profile::detail {

namespace {

using package::ProfileStep;

struct SeededIntegerHash {
  std::size_t operator()(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>(vorn::detail::hash_integer(key));
  }
};

}  // namespace

PassSetup pass_setup(const package::LeanProfile& profile, const TimeLine& line,
                     const Query& parameters, bool keeps_durations) {
  PassSetup setup;
  setup.keeps_durations = keeps_durations;
  setup.line = line;
  // Reads the origin from `setup.line`, which must therefore be set first. A shared clock means no
  // crop.
  setup.crop =
      parameters.shared_clock ? 0 : initial_sample_entry_span(profile, setup.line.origin_reading);
  setup.plans.resize(profile.steps.size());
  setup.useful_work_of.resize(profile.steps.size());
  std::unordered_map<std::uint64_t, std::uint32_t, SeededIntegerHash> phase_numbers;
  for (std::size_t id = 0; id < setup.plans.size(); ++id) {
    const ProfileStep& step = profile.steps[id];
    StepPlan& plan = setup.plans[id];
    plan.matches = matches_step(parameters, step);
    if (!plan.matches) {
      continue;
    }
    // The size is taken before the insertion, so new pairs count up from 0 and a known pair keeps
    // its number: (0,0), (0,1), (0,0) give 0, 1, 0. Steps that do not match also hold 0, so check
    // `matches` first.
    plan.phase_number = phase_numbers
                            .try_emplace(phase_key(step.phase, step.epoch),
                                         static_cast<std::uint32_t>(phase_numbers.size()))
                            .first->second;
    if (const auto work = useful_work(step)) {
      plan.has_useful_work = true;
      setup.useful_work_of[id] = *work;
    }
  }
  if (parameters.group_by == GroupBy::Tile) {
    std::vector<std::uint32_t> physical_tiles;
    physical_tiles.reserve(profile.tiles.size());
    for (const package::LeanTile& tile : profile.tiles) {
      physical_tiles.push_back(tile.physical_tile);
    }
    // Sorted, equal tiles lie together and the range's length counts them: 3, 5, 3 gives the flags
    // 0, 1, 0.
    std::ranges::sort(physical_tiles);
    setup.tile_listed_once.reserve(profile.tiles.size());
    for (const package::LeanTile& tile : profile.tiles) {
      const auto [first, last] = std::ranges::equal_range(physical_tiles, tile.physical_tile);
      setup.tile_listed_once.push_back(last - first == 1 ? 1 : 0);
    }
  }
  if (keeps_durations && parameters.group_by != GroupBy::Tile) {
    std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> named;
    constexpr std::uint32_t placeholder = 0;
    // Group 0 is kept for the placeholder even if no step needs it, so a kernel whose real name
    // equals the placeholder's text gets its own group.
    setup.group_count = 1;
    setup.group_of_step.assign(profile.steps.size(), StepPlan::none);
    for (std::size_t id = 0; id < setup.plans.size(); ++id) {
      const ProfileStep& step = profile.steps[id];
      if (!setup.plans[id].matches) {
        continue;
      }
      if (has_placeholder_name(parameters, step)) {
        setup.group_of_step[id] = placeholder;
        continue;
      }
      NameBuffer buffer;
      // Tile 0 is a dummy, since this branch excludes tile grouping. The name may lie in `buffer`,
      // so the map stores a copy.
      const std::string_view name = group_name(parameters, 0, step, buffer);
      auto found = named.find(name);
      if (found == named.end()) {
        found =
            named.emplace(std::string(name), static_cast<std::uint32_t>(setup.group_count++)).first;
      }
      setup.group_of_step[id] = found->second;
    }
  }
  return setup;
}

}  // namespace vorn::profile::detail
