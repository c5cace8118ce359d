/*
 * Gives every listed tile a process and a thread, and sums up the whole device for the superstep
 * track and the counters. Both functions go through all of the profile's tiles, not just those of
 * the cut, so ids, supersteps and the average per tile stay the same when other tiles are kept.
 * The per-tile results are pushed in the order of the profile's listings, so a listing's position
 * is the index into them.
 */
#include "layout.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "vorn/profile/barriers.hpp"

namespace vorn::trace::detail {

using package::LeanSample;
using package::ProfileStep;

Layout layout_of(const Selection& selection) {
  const LeanProfile& profile = selection.profile;
  const std::uint32_t per_process = selection.options.tiles_per_process;
  const auto group_of = [per_process](std::uint32_t physical_tile) -> std::uint64_t {
    // Zero tiles per process puts all tiles in one group, and must be caught before the division.
    return per_process == 0 ? 0 : physical_tile / per_process;
  };
  std::map<std::uint64_t, TileProcess> groups;
  std::uint64_t spare = 1;
  for (const auto& tile : profile.tiles) {
    // Thread ids are the physical number plus one, so plus two is the first id above them all.
    // Tiles 3, 7, 3 give a spare of 9, threads 4, 8 and 9, and superstep thread 10.
    spare = std::max<std::uint64_t>(spare, std::uint64_t{tile.physical_tile} + 2);
    const auto [found, added] = groups.try_emplace(group_of(tile.physical_tile));
    TileProcess& group = found->second;
    group.first_tile = added ? tile.physical_tile : std::min(group.first_tile, tile.physical_tile);
    group.last_tile = added ? tile.physical_tile : std::max(group.last_tile, tile.physical_tile);
    group.kept = group.kept || selection.keeps_tile(tile.physical_tile);
  }
  Layout layout;
  std::map<std::uint64_t, std::size_t> index_of_group;
  for (auto& [group, process] : groups) {
    // Groups come out of the map in ascending order, and the size before the push is the new
    // index: at four tiles per process, tiles 3 and 7 get processes 2 and 3.
    process.process_id = device_process_id + 1 + layout.processes.size();
    index_of_group.emplace(group, layout.processes.size());
    layout.processes.push_back(process);
  }
  std::set<std::uint32_t> seen;
  for (const auto& tile : profile.tiles) {
    layout.thread_of_tile.push_back(
        seen.insert(tile.physical_tile).second ? std::uint64_t{tile.physical_tile} + 1 : spare++);
    layout.process_of_tile.push_back(index_of_group.at(group_of(tile.physical_tile)));
  }
  layout.superstep_thread = spare;
  return layout;
}

DeviceView device_view(const Selection& selection) {
  const LeanProfile& profile = selection.profile;
  std::uint64_t kept_samples = 0;
  std::uint64_t span_end = 0;
  const profile::BarrierTable table = profile::barrier_table(profile);
  std::vector<profile::BarrierMeeting> meetings(table.barriers.size());
  for (std::size_t listing = 0; listing < profile.tiles.size(); ++listing) {
    const package::LeanTile& tile = profile.tiles[listing];
    profile::TileWalk walk(selection.line);
    for (const LeanSample& sample : package::samples_of(profile, tile)) {
      const profile::SamplePosition position = walk.next(sample);
      // The span's end and the barriers need samples outside the cut too, so the filters below
      // touch only the count.
      span_end = std::max(span_end, position.end_cycles);
      const ProfileStep* step = package::step_of(profile, sample);
      if (step != nullptr && selection.keeps_phase(step->phase) &&
          selection.keeps_span(position.start_cycles, position.end_cycles)) {
        ++kept_samples;
      }
      if (const std::uint32_t id = table.barrier_of(sample); id != profile::no_barrier) {
        meetings[id].meet(listing, tile.physical_tile, position);
      }
    }
  }
  DeviceView view;
  // Rounds up: 7 kept samples on 3 listings give (7 + 2) / 3 = 3.
  view.samples_per_tile =
      (kept_samples + profile.tiles.size() - 1) / std::max<std::size_t>(profile.tiles.size(), 1);
  const std::uint64_t entry_span =
      profile::initial_sample_entry_span(profile, selection.line.origin_reading);
  for (const profile::Superstep& superstep :
       profile::supersteps(table, meetings, entry_span, span_end)) {
    // The closing barrier indexes both the table and the meetings, so a superstep without one must
    // be skipped before the lookups.
    if (superstep.closing_barrier == profile::no_barrier) {
      continue;
    }
    const profile::BarrierKey& barrier = table.barriers[superstep.closing_barrier];
    const profile::BarrierMeeting& met = meetings[superstep.closing_barrier];
    if (selection.keeps_phase(barrier.phase) &&
        selection.keeps_span(superstep.start_cycles, superstep.end_cycles)) {
      view.supersteps.push_back({.number = superstep.number,
                                 .barrier_kind = barrier.kind,
                                 .epoch = barrier.epoch,
                                 .phase = barrier.phase,
                                 .start = superstep.start_cycles,
                                 .end = superstep.end_cycles,
                                 .last_entry_cycles = met.latest_start_cycles});
    }
  }
  return view;
}

}  // namespace vorn::trace::detail
