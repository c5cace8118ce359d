// The one walk over a trace's events in document order, which the counting pass
// (estimate.hpp) and the writing pass (writing_sink.hpp) both take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "layout.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::trace::detail {

using package::LeanSample;
using package::ProfileStep;

// Walks the selection in document order and hands every event to `sink`. The counting
// pass and the writing pass share this walk, so the count is exactly what gets written.
template <typename Sink>
void walk(const Selection& selection, const Layout& layout,
          const std::vector<SuperstepSlice>& supersteps,
          const std::vector<profile::ExchangeBoundary>& boundaries, Sink& sink) {
  const LeanProfile& profile = selection.profile;
  sink.process(device_process_id, std::nullopt);
  sink.superstep_thread(layout.superstep_thread);
  for (const TileProcess& process : layout.processes) {
    if (process.kept) {
      sink.process(process.process_id, process);
    }
  }
  for (std::size_t index = 0; index < profile.tiles.size(); ++index) {
    if (selection.keeps_tile(profile.tiles[index].physical_tile)) {
      sink.thread(layout.process_id_of(index), layout.thread_of_tile[index], index,
                  profile.tiles[index].physical_tile);
    }
  }
  for (const SuperstepSlice& superstep : supersteps) {
    sink.superstep(layout.superstep_thread, superstep);
  }
  for (std::size_t index = 0; index < profile.tiles.size(); ++index) {
    const auto& tile = profile.tiles[index];
    if (!selection.keeps_tile(tile.physical_tile)) {
      continue;
    }
    profile::TileWalk walk(selection.line);
    for (const LeanSample& sample : package::samples_of(profile, tile)) {
      const profile::SamplePlacement placement = profile::crop_position(walk.next(sample), 0);
      const ProfileStep* step = package::step_of(profile, sample);
      if (step == nullptr) {
        sink.skipped();
        continue;
      }
      if (!selection.keeps_phase(step->phase) ||
          !selection.keeps_span(placement.offset_cycles, placement.end_cycles)) {
        continue;
      }
      sink.sample(layout.process_id_of(index), layout.thread_of_tile[index], index, *step, sample,
                  placement);
    }
  }
  sink.counters();
  // A last arrival goes to the thread of the tile's first listing.
  std::map<std::uint32_t, std::size_t> first_listing;
  for (std::size_t index = 0; index < profile.tiles.size(); ++index) {
    first_listing.try_emplace(profile.tiles[index].physical_tile, index);
  }
  for (const auto& boundary : boundaries) {
    const auto listed = first_listing.find(boundary.last_arriving_tile);
    if (listed != first_listing.end() && selection.keeps_tile(boundary.last_arriving_tile) &&
        selection.keeps_phase(boundary.phase) && boundary.last_entry_cycles >= selection.from &&
        boundary.last_entry_cycles < selection.to) {
      sink.last_arrival(layout.process_id_of(listed->second),
                        std::uint64_t{boundary.last_arriving_tile} + 1, listed->second, boundary);
    }
  }
}

}  // namespace vorn::trace::detail
