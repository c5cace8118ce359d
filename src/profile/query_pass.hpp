// The pass over the samples: every sample placed on the time line, matched against the
// plan and added to its group, on several threads over runs of tiles whose groups then
// merge in tile order, as one pass over every tile would have left them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "query_internal.hpp"
#include "query_listing.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/profile/execution.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::profile::detail {

// A group while the pass runs: its name, whether that name is the placeholder (no kernel, no
// entry of the key), and its totals.
struct Group {
  std::string name;
  bool placeholder = false;
  Accumulator accumulator;
};

// The groups of one query before they are summarised, and the whole-profile figures.
struct Grouping {
  std::vector<Group> groups;
  Listing listed;
  std::uint64_t sample_count = 0;
  std::uint64_t matched_sample_count = 0;
  std::uint64_t profile_span_cycles = 0;
};

// Groups every sample of `profile` that `parameters` match, over runs of tiles on
// `execution`'s threads; with `keeps_durations`, the groups keep every duration besides
// their counts.
[[nodiscard]] Grouping group_samples(const package::LeanProfile& profile, const TimeLine& line,
                                     const Query& parameters, const Execution& execution,
                                     bool keeps_durations = false);

}  // namespace vorn::profile::detail
