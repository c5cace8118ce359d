// The plan of a query, worked out from the profile's steps before any sample is seen: which
// steps match, their useful work and (phase, epoch) numbers, and for kept durations the
// group of each step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "common/seeded_hash.hpp"
#include "query_internal.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::profile::detail {

// Group names are texts from the document, so the map hashes them with the process's secret.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return static_cast<std::size_t>(vorn::detail::hash_bytes(name));
  }
};

// What the driver needs of a step, worked out once per step rather than once per sample.
// The fields that every sample reads are kept apart from the rest, small and together.
struct StepPlan {
  static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

  bool matches = false;  // passes the filters that depend on the step alone
  bool has_useful_work = false;
  // The group of every sample of the step, once its first sample matched; unused when
  // grouping by tile, where the group follows the tile.
  std::uint32_t group = none;
  // The tile visit in which the step's (phase, epoch) went into its group's set: later
  // samples of the step in that visit need no lookup. Without tile grouping a step has one
  // group, and one insertion serves all its samples.
  std::uint32_t phase_inserted_in_visit = none;
  // The step's (phase, epoch) pair numbered among the profile's distinct pairs: the groups'
  // sets hold these small numbers, which they keep as bits, rather than the pairs.
  std::uint32_t phase_number = 0;
};

// What every part of a grouping pass shares: the time line, the crop and the step plans as
// they stand before any sample is seen.
struct PassSetup {
  TimeLine line;
  std::uint64_t crop = 0;
  std::vector<StepPlan> plans;
  std::vector<UsefulWork> useful_work_of;
  // Whether the groups keep every duration besides their counts.
  bool keeps_durations = false;
  // When they do, unless grouping by tile: per step, the group its samples go to, numbered
  // by name (the placeholder apart), or none for a step no sample of which matches. A pass
  // counts its samples per group before it starts, so that each group's kept durations are
  // allocated once.
  std::vector<std::uint32_t> group_of_step;
  std::size_t group_count = 0;
  // Grouping by tile: per tile visit, whether no other visit has its physical tile, so that
  // its group's union is whole once the visit ends.
  std::vector<std::uint8_t> tile_listed_once;
};

[[nodiscard]] PassSetup pass_setup(const package::LeanProfile& profile, const TimeLine& line,
                                   const Query& parameters, bool keeps_durations);

}  // namespace vorn::profile::detail
