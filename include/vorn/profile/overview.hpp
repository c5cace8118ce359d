// What the pictures of a profile show beyond the other analyses: how busy each tile was,
// the whole profile boiled down to a grid of pixels or to one column per superstep, and an
// exchange's roles as a row of disjoint segments.
//
// `tile_activity` totals the visible cycles of every tile by step kind, on the query's
// default time line (the entry span cropped), so its figures equal those of a query grouped
// by tile. `time_grid` sums the same cycles into cells of (a few tiles) × (a stretch of
// time), so that a page can draw a profile of a thousand tiles and millions of samples as
// one small image: the browser gets pixels, never samples. `superstep_activity` sums them
// per superstep instead (barriers.hpp: the stretch between two consecutive ends of
// synchronization barriers), which keeps its meaning at any number of tiles; `profile_activity`
// gives both of it and `tile_activity` from its walks, for a page that shows both.
// `exchange_role_segments` cuts an exchange step's activity intervals, which overlap freely,
// into disjoint pieces that each carry the set of roles active in them, so that a trace
// viewer can nest them in the step.
//
//   const auto tiles = vorn::profile::tile_activity(profile);
//   const auto grid = vorn::profile::time_grid(profile, {.columns = 800, .max_rows = 400});
//   for (std::size_t row = 0; row < grid.rows.size(); ++row)
//     for (std::size_t column = 0; column < grid.columns; ++column) {
//       const vorn::profile::KindCycles& cell = vorn::profile::cell_at(grid, row, column);
//       // cell[index of the kind] / vorn::profile::cell_capacity_cycles(grid, row, column)
//     }
//
// Nothing here fails: samples without a step are skipped, as every analysis skips them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vorn/package/lean_profile.hpp"
#include "vorn/package/profile.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::profile {

// Cycles per step kind, indexed by the kind's number (the order of `step_kind_words`).
using KindCycles = std::array<std::uint64_t, package::step_kind_words.size()>;

// The sum of the cycles of every kind.
[[nodiscard]] std::uint64_t total_cycles(const KindCycles& cycles) noexcept;

// One physical tile's share of the profile on the cropped time line.
struct TileActivity {
  std::uint32_t physical_tile = 0;
  std::uint64_t visible_sample_count = 0;  // samples with a step and a visible duration
  KindCycles kind_cycles{};                // sum of the visible durations of each kind

  friend bool operator==(const TileActivity&, const TileActivity&) = default;
};

// Every physical tile once, ascending, tiles listed twice merged; tiles without samples
// included with zero cycles.
[[nodiscard]] std::vector<TileActivity> tile_activity(const package::LeanProfile& profile);

struct TimeGridOptions {
  std::uint32_t columns = 1200;  // at most; fewer when the span has fewer cycles
  std::uint32_t max_rows = 800;  // more tiles than this share rows, the same number each
};

// A run of physical tiles drawn as one row, in ascending tile order.
struct TimeGridRow {
  std::uint32_t first_tile = 0;
  std::uint32_t last_tile = 0;
  std::uint32_t tile_count = 0;

  friend bool operator==(const TimeGridRow&, const TimeGridRow&) = default;
};

// The cropped time line [0, span_cycles) cut into columns, the tiles into rows, and the
// visible cycles of every kind summed per cell: a sample that crosses a column boundary
// adds to each column its own part.
struct TimeGrid {
  std::uint64_t crop_cycles = 0;  // the initial entry span cut off the front
  std::uint64_t span_cycles = 0;
  std::uint32_t tiles_per_row = 0;
  std::size_t columns = 0;
  // columns + 1 offsets: column c holds [column_starts[c], column_starts[c + 1]).
  std::vector<std::uint64_t> column_starts;
  std::vector<TimeGridRow> rows;
  std::vector<KindCycles> cells;  // rows.size() × columns, row after row

  friend bool operator==(const TimeGrid&, const TimeGrid&) = default;
};

// Columns are as wide as the division allows, differing by one cycle at most; a profile
// without a visible cycle has no columns.
[[nodiscard]] TimeGrid time_grid(const package::LeanProfile& profile,
                                 const TimeGridOptions& options = {});

// The same with the profile's time line, `time_line(profile)`, found once for several
// analyses.
[[nodiscard]] TimeGrid time_grid(const package::LeanProfile& profile, const TimeLine& line,
                                 const TimeGridOptions& options = {});

[[nodiscard]] const KindCycles& cell_at(const TimeGrid& grid, std::size_t row,
                                        std::size_t column) noexcept;

// One stretch of the cropped time line: a superstep, or an equal share of the span in a
// profile without barriers.
struct TimeBin {
  std::uint64_t start_cycles = 0;
  std::uint64_t end_cycles = 0;
  KindCycles kind_cycles{};  // visible cycles of every tile inside [start, end)
  // The least and greatest phase of the samples that start inside the bin; equal to
  // `last_phase + 1` in a bin where no sample starts.
  std::uint32_t first_phase = 1;
  std::uint32_t last_phase = 0;
  // The tile that arrived last at the barrier that closes the bin: the one every other tile
  // waited for. Absent for bins of equal time and for the stretch after the last barrier.
  std::optional<std::uint32_t> closing_tile;

  friend bool operator==(const TimeBin&, const TimeBin&) = default;
};

struct TimeBins {
  std::uint64_t crop_cycles = 0;
  std::uint64_t span_cycles = 0;
  std::uint64_t tile_count = 0;  // distinct physical tiles: the capacity of a bin is this
                                 // times its width
  bool by_superstep = false;     // false: equal bins of time
  std::vector<TimeBin> bins;     // in order, covering [0, span_cycles) without a gap

  friend bool operator==(const TimeBins&, const TimeBins&) = default;
};

// The supersteps of barriers.hpp on the cropped time line, one bin each and numbered alike
// (bin i is superstep i + 1): bins that end where each synchronization barrier met by two
// tiles or more ends on its last tile, in time order, and the stretch after the last;
// without such a barrier, `equal_bins` bins of equal time. The visible cycles of a sample that
// crosses a boundary go to each bin in part, so the bins of a kind sum to its cycles in
// `tile_activity`.
[[nodiscard]] TimeBins superstep_activity(const package::LeanProfile& profile,
                                          std::uint32_t equal_bins = 100);

// Both of `tile_activity` and `superstep_activity`, from the walks of the second: the
// tiles' totals are what the bins are filled with, sample by sample.
struct ProfileActivity {
  std::vector<TileActivity> tiles;
  TimeBins supersteps;

  friend bool operator==(const ProfileActivity&, const ProfileActivity&) = default;
};

[[nodiscard]] ProfileActivity profile_activity(const package::LeanProfile& profile,
                                               std::uint32_t equal_bins = 100);

// The same with the profile's time line, `time_line(profile)`, found once for several
// analyses.
[[nodiscard]] ProfileActivity profile_activity(const package::LeanProfile& profile,
                                               const TimeLine& line,
                                               std::uint32_t equal_bins = 100);

// The cycles a cell would hold if all its tiles were busy for the whole column.
[[nodiscard]] std::uint64_t cell_capacity_cycles(const TimeGrid& grid, std::size_t row,
                                                 std::size_t column) noexcept;

}  // namespace vorn::profile
