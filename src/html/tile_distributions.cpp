/*
 * Writes the tiles section of the page: a panel per kind with every tile's cycles sorted into a
 * curve, then tables of extremes, outliers and plain figures. The cycles of each kind are first
 * copied and sorted, and the medians, the common scale and the curves come from those copies. The
 * tiles themselves keep their order, because the extremes and tables refer to them by index.
 * Everything after the check for an empty tile list relies on there being at least one tile.
 */
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kinds.hpp"
#include "numbers.hpp"
#include "page.hpp"
#include "sections.hpp"

namespace vorn::html::detail {

namespace {

// Tiles whose cycles of a kind lie far from the rest: more than three median absolute
// deviations from the median, and more than 1 % of the median, the farthest first.
struct Outlier {
  // The physical tile number printed in the table, not an index into the tile list.
  std::uint32_t tile = 0;
  // The tile's own cycles of the kind; the distance from the median is worked out again when
  // sorting.
  std::uint64_t cycles = 0;
};

// Measures every tile's distance from `median` in one pass, takes the median of those distances as
// the spread, and collects the tiles beyond the limit in a second pass. `tiles` must not be empty,
// since the middle deviation is dereferenced.
std::vector<Outlier> outliers_of(const std::vector<profile::TileActivity>& tiles, std::size_t kind,
                                 std::uint64_t median) {
  std::vector<std::uint64_t> deviations;
  deviations.reserve(tiles.size());
  for (const auto& tile : tiles) {
    const std::uint64_t value = tile.kind_cycles[kind];
    // The values are unsigned, so the smaller is subtracted from the larger; a plain difference
    // would wrap for tiles below the median.
    deviations.push_back(value > median ? value - median : median - value);
  }
  auto middle = deviations.begin() + static_cast<std::ptrdiff_t>(deviations.size() / 2);
  // Only the middle element has to be in its sorted place, so a full sort is not needed. For an
  // even count this is the upper of the two middle values.
  std::ranges::nth_element(deviations, middle);
  const std::uint64_t spread = *middle;
  // The 1 % floor matters when most tiles agree and the spread is near 0. The added 1 turns "more
  // than" into the >= below: a median of 1000 and a spread of 2 give max(6, 10) + 1 = 11, so 1010
  // cycles pass as normal and 1011 are an outlier.
  const std::uint64_t least_distance = std::max(3 * spread, median / 100) + 1;
  std::vector<Outlier> found;
  for (const auto& tile : tiles) {
    const std::uint64_t value = tile.kind_cycles[kind];
    if ((value > median ? value - median : median - value) >= least_distance) {
      found.push_back({.tile = tile.physical_tile, .cycles = value});
    }
  }
  const auto distance = [median](const Outlier& outlier) {
    return outlier.cycles > median ? outlier.cycles - median : median - outlier.cycles;
  };
  // Stable, so tiles equally far from the median stay in the order of the tile list.
  std::ranges::stable_sort(found, [&](const Outlier& left, const Outlier& right) {
    return distance(left) > distance(right);
  });
  return found;
}

}  // namespace

void tile_section(Page& page, const ReportContents& contents) {
  const auto& tiles = contents.tiles;
  page.raw("<section id=\"tiles\">\n<h2>Tiles</h2>\n");
  if (tiles.empty()) {
    page.raw("<p class=\"note\">No tiles.</p>\n</section>\n");
    return;
  }
  page.raw(
      "<p class=\"note\">For each kind, every tile's cycles sorted from the fewest to the "
      "most: a flat curve is a balanced run, a step or a tail names the tiles that differ. "
      "One scale in cycles for all four panels; the tiles with the fewest and the most "
      "cycles are marked, and the table below names the outliers.</p>\n");

  std::array<std::vector<std::uint64_t>, kind_count> sorted;  // by position in listed_kinds
  std::uint64_t largest = 0;
  for (std::size_t place = 0; place < kind_count; ++place) {
    sorted[place].reserve(tiles.size());
    for (const auto& tile : tiles) {
      sorted[place].push_back(tile.kind_cycles[listed_kinds[place]]);
    }
    std::ranges::sort(sorted[place]);
    // After the sort the last value is the kind's largest; the maximum over all kinds sets the one
    // scale that the panels share.
    largest = std::max(largest, sorted[place].back());
  }
  // Row 0 totals every kind; rows 1.. follow `listed_kinds`.
  constexpr std::size_t row_count = kind_count + 1;
  const auto value = [&tiles](std::size_t row, std::size_t tile) {
    return row == 0 ? profile::total_cycles(tiles[tile].kind_cycles)
                    : tiles[tile].kind_cycles[listed_kinds[row - 1]];
  };
  struct Extremes {
    std::size_t least = 0;  // index of the first tile with the fewest cycles
    std::size_t most = 0;
  };
  // Both indices start at tile 0 and move only on a strict improvement, so the first of several
  // equal tiles wins, and when all tiles are equal both stay at 0.
  std::array<Extremes, row_count> extremes{};
  for (std::size_t row = 0; row < row_count; ++row) {
    for (std::size_t tile = 1; tile < tiles.size(); ++tile) {
      if (value(row, tile) < value(row, extremes[row].least)) {
        extremes[row].least = tile;
      }
      if (value(row, tile) > value(row, extremes[row].most)) {
        extremes[row].most = tile;
      }
    }
  }
  const auto row_name = [](std::size_t row) {
    return row == 0 ? std::string_view("all kinds") : kind_word(listed_kinds[row - 1]);
  };

  const Ticks ticks = round_ticks(largest, 4);
  // Two panels side by side and two rows of them: place 3 lands in the right column of the second
  // row. The drawing's height below covers exactly two rows, so it has room for four kinds.
  constexpr double panel_width = svg_width / 2;
  constexpr double left = 70.0;
  constexpr double plot_width = panel_width - left - 24.0;
  constexpr double title_height = 44.0;
  constexpr double plot_height = 130.0;
  constexpr double panel_height = title_height + plot_height + 34.0;
  svg_open(page, "tile-distribution", svg_width, panel_height * 2,
           "Every tile's cycles of each kind, sorted");
  for (std::size_t place = 0; place < kind_count; ++place) {
    const std::size_t kind = listed_kinds[place];
    const std::vector<std::uint64_t>& values = sorted[place];
    const double x0 = panel_width * static_cast<double>(place % 2);
    const double y0 = panel_height * static_cast<double>(place / 2);
    const double plot_left = x0 + left;
    const double plot_top = y0 + title_height;
    const double bottom = plot_top + plot_height;
    page.raw("<g data-kind=\"").raw(kind_word(kind)).raw("\">");
    text_at(
        page, plot_left, y0 + 16, "start",
        fmt::format("{}: median {} cycles", kind_word(kind), grouped(values[values.size() / 2])),
        " font-weight=\"600\"");
    cycle_axis(page, ticks, plot_left, plot_left + plot_width, plot_top, bottom, "cycles");
    // A single tile has no range of ranks to spread over, and dividing by size - 1 would be 0 / 0,
    // so it sits in the middle of the plot.
    const auto x_of = [&](double rank) {
      return plot_left + (values.size() == 1
                              ? plot_width / 2
                              : plot_width * rank / static_cast<double>(values.size() - 1));
    };
    const auto y_of = [&](std::uint64_t cycles) {
      return bottom - plot_height * share_of(cycles, ticks.top);
    };
    // The sorted curve at a few hundred evenly spaced ranks, which keeps every step a
    // reader could see, filled down to zero.
    const std::size_t points = std::min(values.size(), distribution_points);
    // The outline starts on the baseline under the first rank and later returns to it under the
    // last, so that closing the path fills the area below the curve.
    std::string path = fmt::format("M{} {}", coordinate(x_of(0)), coordinate(bottom));
    for (std::size_t point = 0; point < points; ++point) {
      // Spreads the points so that the first and last ranks are both hit: 1001 values and 5 points
      // give ranks 0, 250, 500, 750 and 1000. With as many points as values, each rank is drawn
      // once.
      const std::size_t rank = points == 1 ? 0 : point * (values.size() - 1) / (points - 1);
      path += fmt::format(" L{} {}", coordinate(x_of(static_cast<double>(rank))),
                          coordinate(y_of(values[rank])));
    }
    path += fmt::format(" L{} {}Z", coordinate(x_of(static_cast<double>(values.size() - 1))),
                        coordinate(bottom));
    page.raw("<path fill=\"").raw(css(kind_colours[kind])).raw("\" stroke=\"#333\" d=\"");
    // Row 0 of `extremes` holds the totals, so the panel at `place` reads row `place + 1`.
    page.raw(path).raw("\"/>");
    // The extreme tiles, named where they sit.
    const Extremes& ends = extremes[place + 1];
    // The tile with the fewest cycles has the value at rank 0 and the one with the most the value
    // at the last rank, so both circles sit on the ends of the curve.
    for (const auto& [rank, tile, anchor] :
         {std::tuple{0.0, ends.least, std::string_view("start")},
          std::tuple{static_cast<double>(values.size() - 1), ends.most, std::string_view("end")}}) {
      const double y = y_of(tiles[tile].kind_cycles[kind]);
      page.raw("<circle cx=\"").number(x_of(rank)).raw("\" cy=\"").number(y);
      page.raw("\" r=\"3.5\" fill=\"#fff\" stroke=\"#111\" stroke-width=\"1.5\"/>");
      // Labels lean inwards from their circle, and their height is capped near the plot's top so
      // that a value at full scale does not push its label into the panel's title.
      text_at(page, x_of(rank) + (anchor == "start" ? 6.0 : -6.0), std::max(y - 8, plot_top + 4),
              anchor, fmt::format("tile {}", tiles[tile].physical_tile));
    }
    text_at(page, plot_left, bottom + 20, "start", "fewest");
    text_at(page, plot_left + plot_width, bottom + 20, "end",
            fmt::format("most \u00b7 {} tiles", grouped(values.size())));
    page.raw("</g>\n");
  }
  page.raw("</svg>\n");

  page.raw(
      "<table id=\"tile-extremes\">\n<thead><tr><th>kind</th><th>fewest cycles</th>"
      "<th>on tile</th><th>most cycles</th><th>on tile</th></tr></thead>\n<tbody>\n");
  // Starts with the row for all kinds, whose tiles are chosen by their summed cycles and may
  // differ from the extremes of every single kind.
  for (std::size_t row = 0; row < row_count; ++row) {
    const std::size_t least = extremes[row].least;
    const std::size_t most = extremes[row].most;
    page.raw("<tr><td class=\"name\">").raw(row_name(row)).raw("</td><td>");
    page.text(grouped(value(row, least))).raw("</td><td>");
    page.text(std::to_string(tiles[least].physical_tile)).raw("</td><td>");
    page.text(grouped(value(row, most))).raw("</td><td>");
    page.text(std::to_string(tiles[most].physical_tile)).raw("</td></tr>\n");
  }
  page.raw("</tbody></table>\n");

  page.raw(
      "<h3>Outlier tiles</h3>\n<p class=\"note\">Tiles more than three median absolute "
      "deviations (and 1 %) from the median of a kind, the farthest first.</p>\n");
  page.raw(
      "<div class=\"scroll\"><table id=\"tile-outliers\">\n<thead><tr><th>kind</th>"
      "<th>median cycles</th><th>outliers</th><th class=\"name\">farthest: tile "
      "(cycles)</th></tr></thead>\n"
      "<tbody>\n");
  for (std::size_t place = 0; place < kind_count; ++place) {
    const std::size_t kind = listed_kinds[place];
    // The same element as the median in the panel's title, so chart and table agree.
    const std::uint64_t median = sorted[place][sorted[place].size() / 2];
    const std::vector<Outlier> found = outliers_of(tiles, kind, median);
    std::string named;
    // Only the names are cut off at the limit; the count in the row covers all outliers. As the
    // farthest come first, those left out are the nearest to the median.
    for (std::size_t index = 0; index < std::min(found.size(), listed_distributions); ++index) {
      named += fmt::format("{}tile {} ({})", index == 0 ? "" : ", ", found[index].tile,
                           grouped(found[index].cycles));
    }
    page.raw("<tr><td class=\"name\">").raw(kind_word(kind)).raw("</td><td>");
    page.text(grouped(median)).raw("</td><td>").text(grouped(found.size()));
    page.raw("</td><td class=\"command\">").text(named.empty() ? "none" : named);
    page.raw("</td></tr>\n");
  }
  page.raw("</tbody></table></div>\n");

  // Takes tiles from the front of the list, not the largest ones, and the summary says so when
  // some are left out.
  const std::size_t listed = std::min(tiles.size(), largest_listed_tiles);
  page.raw("<details><summary>");
  page.text(listed == tiles.size()
                ? fmt::format("Every tile in figures ({})", grouped(tiles.size()))
                : fmt::format("The first {} of {} tiles in figures (vorn-profile query "
                              "--group-by tile lists them all)",
                              grouped(listed), grouped(tiles.size())));
  page.raw("</summary>\n<div class=\"scroll\"><table id=\"tile-table\">\n<thead><tr>");
  for (const std::string_view column : {"tile", "samples", "all kinds"}) {
    page.raw("<th>").raw(column).raw("</th>");
  }
  // The kinds' columns in the order of their cells below, each headed by its word.
  for (const std::size_t kind : listed_kinds) {
    page.raw("<th>").raw(kind_word(kind)).raw("</th>");
  }
  page.raw("</tr></thead>\n<tbody>\n");
  for (std::size_t index = 0; index < listed; ++index) {
    const auto& tile = tiles[index];
    page.raw("<tr><td>").text(std::to_string(tile.physical_tile)).raw("</td><td>");
    page.text(grouped(tile.visible_sample_count)).raw("</td><td>");
    page.text(grouped(profile::total_cycles(tile.kind_cycles)));
    // Walks `listed_kinds` just as the header does; the two loops must keep the same order or
    // figures end up under the wrong heading.
    for (const std::size_t kind : listed_kinds) {
      page.raw("</td><td>").text(grouped(tile.kind_cycles[kind]));
    }
    page.raw("</td></tr>\n");
  }
  page.raw("</tbody></table></div></details>\n</section>\n");
}

}  // namespace vorn::html::detail
