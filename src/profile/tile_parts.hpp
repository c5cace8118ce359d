// Running an analysis over a profile's tiles on several threads.
//
// The analyses that visit every sample split the tiles into runs of consecutive tiles with
// about the same number of samples, one run a thread, and merge the runs' results in tile
// order, so that the result is the one of a single pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "vorn/package/lean_profile.hpp"

namespace vorn::profile::detail {

// Below this many samples a profile is one part: a thread costs more than it saves.
inline constexpr std::uint64_t minimum_samples_to_split = std::uint64_t{1} << 16U;

// The bounds of up to `parts` runs of tiles: run i is [bounds[i], bounds[i + 1]), no run is
// empty, and they cover every tile in order. One run when the profile is small.
[[nodiscard]] inline std::vector<std::size_t> tile_part_bounds(const package::LeanProfile& profile,
                                                               unsigned parts) {
  const std::uint64_t samples = package::sample_count(profile);
  const std::size_t tiles = profile.tiles.size();
  std::vector<std::size_t> bounds{0};
  if (parts > 1 && tiles > 1 && samples >= minimum_samples_to_split) {
    std::uint64_t seen = 0;
    std::size_t next_part = 1;
    for (std::size_t tile = 0; tile + 1 < tiles && next_part < parts; ++tile) {
      seen += package::samples_of(profile, profile.tiles[tile]).size();
      // The run ends at the first tile that takes it to its share of the samples.
      if (seen * parts >= samples * next_part) {
        bounds.push_back(tile + 1);
        ++next_part;
      }
    }
  }
  bounds.push_back(tiles);
  return bounds;
}

// Calls work(part) for every part in [0, parts), part 0 on the calling thread and each other
// on a thread of its own, and returns when all have returned. An exception of any part is
// thrown again here, once every part has ended.
template <typename Work>
void run_parts(std::size_t parts, const Work& work) {
  std::vector<std::exception_ptr> failures(parts);
  const auto guarded = [&](std::size_t part) {
    try {
      work(part);
    } catch (...) {
      failures[part] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    std::size_t started = 1;
    try {
      helpers.reserve(parts > 0 ? parts - 1 : 0);
      for (; started < parts; ++started) {
        helpers.emplace_back(guarded, started);
      }
    } catch (...) {
      // No thread to be had: the parts left run here, one after the other.
      for (std::size_t part = started; part < parts; ++part) {
        guarded(part);
      }
    }
    if (parts > 0) {
      guarded(0);
    }
  }  // the helpers join here
  for (const std::exception_ptr& failure : failures) {
    if (failure) {
      std::rethrow_exception(failure);
    }
  }
}

}  // namespace vorn::profile::detail
