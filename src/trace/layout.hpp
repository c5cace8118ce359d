// The cut of the profile that a trace shows, where its tiles go (a thread each, in processes
// of `tiles_per_process`), and what it shows of the whole device: the superstep track and
// the samples on an average tile, which set the counters' resolution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "vorn/package/lean_profile.hpp"
#include "vorn/profile/timeline.hpp"
#include "vorn/trace/trace.hpp"

namespace vorn::trace::detail {

using package::LeanProfile;
using package::ProfileStepKind;

// The cut of the profile that the document shows: which tiles, samples and exchanges.
struct Selection {
  const LeanProfile& profile;
  const TraceOptions& options;
  profile::TimeLine line;
  std::uint64_t from = 0;
  std::uint64_t to = std::numeric_limits<std::uint64_t>::max();

  [[nodiscard]] bool keeps_tile(std::uint32_t physical_tile) const {
    return options.tiles.empty() || options.tiles.contains(physical_tile);
  }
  [[nodiscard]] bool keeps_phase(std::uint32_t phase) const {
    return options.phases.empty() || options.phases.contains(phase);
  }
  // Overlaps [from, to); an empty sample counts when it lies inside.
  [[nodiscard]] bool keeps_span(std::uint64_t start, std::uint64_t end) const {
    return start < to && (end > from || (end == start && start >= from));
  }
};

// The profile's own process, which holds the superstep track and the counters; the tiles'
// processes follow. Viewers treat 0 as "no process", so it is 1.
constexpr std::uint64_t device_process_id = 1;

// A process of tiles: the tiles whose physical numbers share a quotient by
// `tiles_per_process`.
struct TileProcess {
  std::uint64_t process_id = 0;
  std::uint32_t first_tile = 0;  // the lowest and highest physical numbers the profile lists
  std::uint32_t last_tile = 0;
  bool kept = false;  // holds a tile of the cut
};

// Where the tiles go: a thread each, in a process of their group. A thread's id is its
// physical number plus one (0 means "no thread" to some viewers), so that viewers which
// order threads by id agree with `thread_sort_index`; a tile listed again gets a spare id
// after the largest, in the same process. Thread ids differ across processes too, as some
// viewers take them for the system's.
struct Layout {
  std::vector<std::uint64_t> thread_of_tile;  // by the tile's position in the profile
  std::vector<std::size_t> process_of_tile;   // index into `processes`
  std::vector<TileProcess> processes;         // ascending
  std::uint64_t superstep_thread = 0;

  [[nodiscard]] std::uint64_t process_id_of(std::size_t tile_index) const {
    return processes[process_of_tile[tile_index]].process_id;
  }
};

Layout layout_of(const Selection& selection);

// One slice of the superstep track: a superstep of barriers.hpp that a barrier closes, with
// the barrier's own figures.
struct SuperstepSlice {
  std::uint64_t number = 0;
  ProfileStepKind barrier_kind = ProfileStepKind::Synchronization;
  std::uint32_t epoch = 0;
  std::uint32_t phase = 0;
  std::uint64_t start = 0;  // offsets on the uncropped time line
  std::uint64_t end = 0;
  std::uint64_t last_entry_cycles = 0;  // the barrier's, so that its arrival wait shows
};

// What the trace shows of the whole device, whatever tiles the cut keeps.
struct DeviceView {
  // The supersteps that a barrier closes, in time order; the stretch after the last
  // barrier, which none closes, has no slice.
  std::vector<SuperstepSlice> supersteps;
  // The samples of the cut's phases and window on an average listing of a tile, rounded
  // up: the counters' resolution follows it, and a cut of tiles never raises it, so that a
  // run of tiles found to fit still fits once cut.
  std::uint64_t samples_per_tile = 0;
};

DeviceView device_view(const Selection& selection);

}  // namespace vorn::trace::detail
