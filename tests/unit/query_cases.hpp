// What the query's unit tests share: samples of kernel "gemm" with the metadata a case needs,
// queries changed from the default, and a group summarised from samples added by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "profile/query_internal.hpp"
#include "vorn/profile/query.hpp"

namespace tests::query_cases {

using vorn::package::CycleSample;
using vorn::package::Profile;
using vorn::package::ProfileMetadata;
using vorn::package::ProfileStepKind;
using vorn::package::TileProfile;
namespace profile = vorn::profile;
namespace detail = vorn::profile::detail;
using profile::GroupBy;
using profile::Query;
using profile::SortBy;
using profile::StepKind;

inline constexpr std::uint64_t largest_offset_cycles = std::numeric_limits<std::uint64_t>::max();

// A compute sample of kernel "gemm" in the given phase, with extra metadata after "block".
inline CycleSample compute(std::uint32_t phase, std::uint32_t start, std::uint32_t end,
                           std::vector<ProfileMetadata> extra = {}) {
  auto sample = tests::sample(phase, ProfileStepKind::Compute, "gemm", start, end);
  for (auto& entry : extra) {
    sample.step.metadata.push_back(std::move(entry));
  }
  return sample;
}

inline CycleSample with_metadata(std::vector<ProfileMetadata> metadata) {
  auto sample = tests::sample(0, ProfileStepKind::Compute, "gemm", 0, 10);
  sample.step.metadata = std::move(metadata);
  return sample;
}

inline std::vector<ProfileMetadata> useful(std::string useful_cycles, std::string physical_cycles) {
  return {{.name = "usefulCycles", .value = std::move(useful_cycles)},
          {.name = "physicalWorkCycles", .value = std::move(physical_cycles)}};
}

// The default query with the changes that `edit` makes.
template <typename Edit>
Query with(Edit edit) {
  Query parameters;
  edit(parameters);
  return parameters;
}

inline Profile profile_of(std::vector<TileProfile> tiles) {
  return {.clock_hz = 1'000'000'000, .tiles = std::move(tiles)};
}

// One sample handed to the add step: its tile, offset and visible duration.
struct Added {
  std::uint32_t tile;
  CycleSample sample;
  std::uint64_t offset_cycles;
  std::uint32_t visible;
};

// Accumulates the rows into one group and summarises it against a profile of `tile_count`
// empty tiles.
inline profile::GroupSummary summary_of(const std::vector<Added>& rows,
                                        std::size_t tile_count = 1) {
  auto accumulator = detail::start_accumulator({{"k", "v"}}, rows.at(0).offset_cycles);
  for (const auto& row : rows) {
    detail::accumulate(accumulator, row.sample, row.tile, row.offset_cycles, row.visible);
  }
  const Profile profile = profile_of(std::vector<TileProfile>(tile_count));
  return detail::summarize("group", std::move(accumulator), profile.clock_hz, profile.tiles.size());
}

inline std::vector<std::string> names_of(const profile::QueryResult& result) {
  std::vector<std::string> names;
  for (const auto& group : result.groups) {
    names.push_back(group.name);
  }
  return names;
}

}  // namespace tests::query_cases
