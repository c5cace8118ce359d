/*
 * Summarises a profile as cycles per step kind, by tile, by a grid of tile rows and time columns,
 * or by time bins that follow the supersteps. The functions share one scheme: take the crop from
 * the time line, walk each listed tile's samples in order, cut each sample to its visible part and
 * add that to the entry it falls in. Samples without a known kind or a visible part add no cycles.
 * Physical tiles are first sorted and made distinct, so a tile's index in that list picks its
 * totals or its grid row.
 */
#include "vorn/profile/overview.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include "vorn/profile/barriers.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::profile {

namespace {

// Wider grids than this are no picture any page can show; the bound also keeps
// `columns * offset` far below 2^64 for every offset of a 32-bit counter.
constexpr std::uint64_t most_columns = std::uint64_t{1} << 16U;

// The index of a sample's kind in `KindCycles`, or nothing for a sample without a step or
// a kind outside the enumeration.
std::optional<std::size_t> kind_index(const package::LeanProfile& profile,
                                      const package::LeanSample& sample) noexcept {
  const package::ProfileStep* step = step_of(profile, sample);
  if (step == nullptr) {
    return std::nullopt;
  }
  const auto index = static_cast<std::size_t>(step->kind);
  // The result indexes a KindCycles array, so a kind read from a profile must be checked against
  // its size first.
  if (index >= std::tuple_size_v<KindCycles>) {
    return std::nullopt;
  }
  return index;
}

// The distinct physical tiles of the profile, ascending.
std::vector<std::uint32_t> distinct_tiles(const package::LeanProfile& profile) {
  std::vector<std::uint32_t> tiles;
  tiles.reserve(profile.tiles.size());
  for (const auto& tile : profile.tiles) {
    tiles.push_back(tile.physical_tile);
  }
  // unique drops only neighbouring repeats, so the sort has to come first; the ascending order is
  // also what position_of searches by.
  std::ranges::sort(tiles);
  const auto repeated = std::ranges::unique(tiles);
  tiles.erase(repeated.begin(), repeated.end());
  return tiles;
}

// Binary search, so the list must be ascending. The tile must be in it: for an absent one the
// result is the place of the next larger tile, or the list's size. Callers pass tiles of the
// profile the list was made from.
std::size_t position_of(const std::vector<std::uint32_t>& sorted_tiles, std::uint32_t tile) {
  return static_cast<std::size_t>(std::ranges::lower_bound(sorted_tiles, tile) -
                                  sorted_tiles.begin());
}

}  // namespace

std::uint64_t total_cycles(const KindCycles& cycles) noexcept {
  // The 64-bit initial value sets the type of the running sum.
  return std::accumulate(cycles.begin(), cycles.end(), std::uint64_t{0});
}

// Gives one entry per distinct physical tile, ascending. A tile that the profile lists more than
// once adds up in a single entry, and a tile with no visible samples keeps zero totals.
std::vector<TileActivity> tile_activity(const package::LeanProfile& profile) {
  const std::vector<std::uint32_t> tiles = distinct_tiles(profile);
  std::vector<TileActivity> activity(tiles.size());
  for (std::size_t index = 0; index < tiles.size(); ++index) {
    activity[index].physical_tile = tiles[index];
  }
  const TimeLine line = time_line(profile);
  const std::uint64_t crop = initial_sample_entry_span(profile, line.origin_reading);
  for (const auto& tile : profile.tiles) {
    TileActivity& totals = activity[position_of(tiles, tile.physical_tile)];
    TileWalk walk(line);
    for (const auto& sample : package::samples_of(profile, tile)) {
      const auto kind = kind_index(profile, sample);
      // The walk advances before the skip below, so that it meets every sample of the tile,
      // including those that count for nothing.
      const std::uint32_t visible = crop_position(walk.next(sample), crop).sample_duration_cycles;
      if (!kind || visible == 0) {
        continue;
      }
      ++totals.visible_sample_count;
      totals.kind_cycles[*kind] += visible;
    }
  }
  return activity;
}

TimeGrid time_grid(const package::LeanProfile& profile, const TimeGridOptions& options) {
  return time_grid(profile, time_line(profile), options);
}

TimeGrid time_grid(const package::LeanProfile& profile, const TimeLine& line,
                   const TimeGridOptions& options) {
  // Fixes the crop and span first, then the rows, then the columns, since the column count depends
  // on the span and the cells on both rows and columns.
  TimeGrid grid;
  grid.crop_cycles = initial_sample_entry_span(profile, line.origin_reading);
  grid.span_cycles = profile_span_cycles(profile, line, grid.crop_cycles);

  const std::vector<std::uint32_t> tiles = distinct_tiles(profile);
  const std::uint64_t max_rows = std::max<std::uint64_t>(options.max_rows, 1);
  // Rounds up so that the rows never exceed max_rows: 10 tiles in at most 4 rows give (10 + 3) / 4
  // = 3 tiles a row, hence rows of 3, 3, 3 and 1. Without tiles it is 0, but then the loop below,
  // which steps by it, does not run.
  grid.tiles_per_row =
      static_cast<std::uint32_t>(tiles.empty() ? 0 : (tiles.size() + max_rows - 1) / max_rows);
  for (std::size_t first = 0; first < tiles.size(); first += grid.tiles_per_row) {
    const std::size_t last = std::min(first + grid.tiles_per_row, tiles.size()) - 1;
    grid.rows.push_back({.first_tile = tiles[first],
                         .last_tile = tiles[last],
                         .tile_count = static_cast<std::uint32_t>(last - first + 1)});
  }

  // No more columns than cycles, so that every column is at least one cycle wide. A request for 0
  // columns reads as 1; only an empty span gives 0, and the return below then comes before any
  // division by it.
  const std::uint64_t columns =
      std::min({std::max<std::uint64_t>(options.columns, 1), most_columns, grid.span_cycles});
  grid.columns = static_cast<std::size_t>(columns);
  if (columns == 0) {
    return grid;
  }
  // Column c starts at ceil(c * span / columns): then an offset lies in column
  // floor(offset * columns / span), with no search.
  grid.column_starts.resize(grid.columns + 1);
  // With a span of 10 and 4 columns the starts are 0, 3, 5, 8 and 10. Offset 7 gives 7 * 4 / 10 =
  // 2, the column from 5 to 8. The extra last entry is the span itself, which closes the last
  // column.
  for (std::uint64_t column = 0; column <= columns; ++column) {
    grid.column_starts[column] = (column * grid.span_cycles + columns - 1) / columns;
  }
  grid.cells.assign(grid.rows.size() * grid.columns, KindCycles{});

  for (const auto& tile : profile.tiles) {
    const std::size_t row = position_of(tiles, tile.physical_tile) / grid.tiles_per_row;
    KindCycles* const row_cells = grid.cells.data() + row * grid.columns;
    TileWalk walk(line);
    for (const auto& sample : package::samples_of(profile, tile)) {
      const auto kind = kind_index(profile, sample);
      const SamplePlacement placement = crop_position(walk.next(sample), grid.crop_cycles);
      if (!kind || placement.sample_duration_cycles == 0) {
        continue;
      }
      std::uint64_t start = placement.offset_cycles;
      auto column = static_cast<std::size_t>(start * columns / grid.span_cycles);
      // Shares the sample among the columns it crosses: with the starts 0, 3, 5, 8, 10, a sample
      // from 4 to 9 gives 1, 3 and 1 cycles to columns 1, 2 and 3. The loop does not check the
      // column, so it relies on no sample ending after the span.
      while (start < placement.end_cycles) {
        const std::uint64_t column_end =
            std::min(grid.column_starts[column + 1], placement.end_cycles);
        row_cells[column][*kind] += column_end - start;
        start = column_end;
        ++column;
      }
    }
  }
  return grid;
}

namespace {

// The superstep bins, and with `tiles` given each tile's totals of `tile_activity`, which
// the walk that fills the bins meets sample by sample.
TimeBins bins_and_tiles(const package::LeanProfile& profile, const TimeLine& line,
                        std::uint32_t equal_bins, std::vector<TileActivity>* tiles) {
  // Walks the samples twice: the first walk finds the span and where the barriers meet, from which
  // the bins are laid out; the second fills the bins and the optional tile totals.
  TimeBins result;
  result.crop_cycles = initial_sample_entry_span(profile, line.origin_reading);
  const std::vector<std::uint32_t> distinct = distinct_tiles(profile);
  result.tile_count = distinct.size();
  if (tiles != nullptr) {
    tiles->assign(distinct.size(), TileActivity{});
    for (std::size_t index = 0; index < distinct.size(); ++index) {
      (*tiles)[index].physical_tile = distinct[index];
    }
  }

  // The barriers of barriers.hpp, met on the walk that finds the span (the latest visible
  // end); their supersteps are the bins.
  const BarrierTable table = barrier_table(profile);
  std::vector<BarrierMeeting> meetings(table.barriers.size());
  for (std::size_t listing = 0; listing < profile.tiles.size(); ++listing) {
    const package::LeanTile& tile = profile.tiles[listing];
    TileWalk walk(line);
    for (const auto& sample : package::samples_of(profile, tile)) {
      const SamplePosition position = walk.next(sample);
      const SamplePlacement placement = crop_position(position, result.crop_cycles);
      // Samples without a kind extend the span too, although they add no cycles to a bin.
      result.span_cycles = std::max(result.span_cycles, placement.end_cycles);
      if (const std::uint32_t id = table.barrier_of(sample); id != no_barrier) {
        meetings[id].meet(listing, tile.physical_tile, position);
      }
    }
  }
  // Nothing visible: there are no bins, while the tile entries already made stay at zero.
  if (result.span_cycles == 0) {
    return result;
  }
  const std::uint64_t crop = result.crop_cycles;
  const auto cropped = [crop](std::uint64_t offset) { return offset > crop ? offset - crop : 0; };
  // The supersteps are computed on uncropped offsets, so the crop is added back to the span here
  // and taken off each bound by `cropped`, which puts bounds inside the crop at 0.
  const std::vector<Superstep> steps = supersteps(table, meetings, crop, result.span_cycles + crop);
  result.by_superstep = !steps.empty();
  if (result.by_superstep) {
    for (const Superstep& step : steps) {
      TimeBin superstep;
      superstep.start_cycles = cropped(step.start_cycles);
      superstep.end_cycles = cropped(step.end_cycles);
      if (step.closing_barrier != no_barrier) {
        superstep.closing_tile = meetings[step.closing_barrier].last_tile;
      }
      result.bins.push_back(superstep);
    }
  } else {
    // At least one bin and no more than there are cycles, so that none is empty. A span of 10 in 4
    // bins gives the bounds 0, 2, 5, 7 and 10; each end uses the formula of the next start, so the
    // bins leave no gap.
    const std::uint64_t count =
        std::min<std::uint64_t>(std::max<std::uint32_t>(equal_bins, 1), result.span_cycles);
    for (std::uint64_t bin = 0; bin < count; ++bin) {
      TimeBin equal;
      equal.start_cycles = bin * result.span_cycles / count;
      equal.end_cycles = (bin + 1) * result.span_cycles / count;
      result.bins.push_back(equal);
    }
  }

  // The bins' starts rise, and a tile's samples mostly follow one another: the bin of a
  // sample is looked for from its tile's previous one, and searched for only behind it.
  const auto bin_of = [&bins = result.bins](std::uint64_t offset, std::size_t hint) {
    // With starts 0, 2, 5, 7, a hint of 3 and offset 4, upper_bound finds bin 2 and the result is
    // bin 1. This needs the first bin to start at or before the offset, or the subtraction would
    // pass below 0.
    if (bins[hint].start_cycles > offset) {
      return static_cast<std::size_t>(
          std::ranges::upper_bound(bins, offset, {}, &TimeBin::start_cycles) - bins.begin() - 1);
    }
    while (hint + 1 < bins.size() && bins[hint + 1].start_cycles <= offset) {
      ++hint;
    }
    return hint;
  };
  for (const auto& tile : profile.tiles) {
    TileWalk walk(line);
    std::size_t previous_bin = 0;
    TileActivity* totals =
        tiles == nullptr ? nullptr : &(*tiles)[position_of(distinct, tile.physical_tile)];
    for (const auto& sample : package::samples_of(profile, tile)) {
      const auto kind = kind_index(profile, sample);
      const SamplePlacement placement = crop_position(walk.next(sample), result.crop_cycles);
      if (!kind || placement.sample_duration_cycles == 0) {
        continue;
      }
      if (totals != nullptr) {
        ++totals->visible_sample_count;
        totals->kind_cycles[*kind] += placement.sample_duration_cycles;
      }
      auto bin = bin_of(placement.offset_cycles, previous_bin);
      previous_bin = bin;
      // A sample with a kind has a step, so the pointer needs no check here.
      const std::uint32_t phase = step_of(profile, sample)->phase;
      TimeBin& first = result.bins[bin];
      // A first phase above the last marks a bin with no phase yet, so its first sample sets both.
      // Only the bin where a sample starts takes its phase; later bins that it reaches take just
      // its cycles.
      if (first.first_phase > first.last_phase) {
        first.first_phase = phase;
        first.last_phase = phase;
      } else {
        first.first_phase = std::min(first.first_phase, phase);
        first.last_phase = std::max(first.last_phase, phase);
      }
      std::uint64_t start = placement.offset_cycles;
      // `bin` moves on from the starting bin, while previous_bin keeps the starting one as the
      // hint for the tile's next sample.
      while (start < placement.end_cycles && bin < result.bins.size()) {
        const std::uint64_t part_end = std::min(result.bins[bin].end_cycles, placement.end_cycles);
        result.bins[bin].kind_cycles[*kind] += part_end - start;
        start = part_end;
        ++bin;
      }
    }
  }
  return result;
}

}  // namespace

TimeBins superstep_activity(const package::LeanProfile& profile, std::uint32_t equal_bins) {
  return bins_and_tiles(profile, time_line(profile), equal_bins, nullptr);
}

ProfileActivity profile_activity(const package::LeanProfile& profile, std::uint32_t equal_bins) {
  return profile_activity(profile, time_line(profile), equal_bins);
}

ProfileActivity profile_activity(const package::LeanProfile& profile, const TimeLine& line,
                                 std::uint32_t equal_bins) {
  ProfileActivity activity;
  // The tile totals come from the same walk that fills the bins, which spares a separate call of
  // tile_activity.
  activity.supersteps = bins_and_tiles(profile, line, equal_bins, &activity.tiles);
  return activity;
}

const KindCycles& cell_at(const TimeGrid& grid, std::size_t row, std::size_t column) noexcept {
  // Cells lie row after row; neither index is checked.
  return grid.cells[row * grid.columns + column];
}

std::uint64_t cell_capacity_cycles(const TimeGrid& grid, std::size_t row,
                                   std::size_t column) noexcept {
  // The cycles the row's tiles have in the column: 3 tiles over a column from 5 to 8 give 9. The
  // row's own count matters because the last row may hold fewer tiles.
  return std::uint64_t{grid.rows[row].tile_count} *
         (grid.column_starts[column + 1] - grid.column_starts[column]);
}

}  // namespace vorn::profile
