/*
 * Draws the whole profile as one picture: a PNG with one pixel per grid cell, embedded in an SVG
 * that adds the frame, the tile labels and the time axis. overview_section first settles whether
 * there is anything to draw, then writes a note and a legend summed from the same grid, and only
 * then has overview_png render the cells. Image, frame, labels and ticks share one left edge,
 * width and height, so a change to one of these has to reach them all.
 */
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kinds.hpp"
#include "numbers.hpp"
#include "page.hpp"
#include "png.hpp"
#include "sections.hpp"

namespace vorn::html::detail {

using profile::KindCycles;

namespace {

constexpr Colour empty_colour{255, 255, 255};
constexpr double axis_width = 70.0;

// The grid as an RGB image: each pixel mixes the kinds' colours in proportion to their
// cycles in the cell, over white for the part of the cell that no sample covers.
std::string overview_png(const profile::TimeGrid& grid) {
  const std::size_t columns = grid.columns;
  const std::size_t rows = grid.rows.size();
  std::vector<std::uint8_t> rgb(columns * rows * 3);
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t column = 0; column < columns; ++column) {
      const KindCycles& cell = profile::cell_at(grid, row, column);
      const double capacity = static_cast<double>(profile::cell_capacity_cycles(grid, row, column));
      // Samples of one tile that overlap can fill a cell beyond its capacity.
      const double filled = std::max(capacity, static_cast<double>(profile::total_cycles(cell)));
      std::array<double, 3> colour{};
      double covered = 0.0;
      for (std::size_t kind = 0; kind < kind_count; ++kind) {
        const double share = static_cast<double>(cell[kind]) / filled;
        covered += share;
        colour[0] += share * kind_colours[kind].red;
        colour[1] += share * kind_colours[kind].green;
        colour[2] += share * kind_colours[kind].blue;
      }
      // Pixels lie row after row from the top, three bytes each: with 100 columns, row 2, column 5
      // starts at byte (2 * 100 + 5) * 3 = 615.
      std::uint8_t* pixel = rgb.data() + (row * columns + column) * 3;
      const std::array<double, 3> empty{empty_colour.red, empty_colour.green, empty_colour.blue};
      for (std::size_t channel = 0; channel < 3; ++channel) {
        // A cell half filled by kind 1 alone gets green 0.5 * 114 + 0.5 * 255 = 184.5. The cast
        // truncates, so the added 0.5 rounds this to 185; the clamp absorbs floating-point drift
        // beyond the range of a byte.
        const double mixed = colour[channel] + (1.0 - covered) * empty[channel];
        pixel[channel] = static_cast<std::uint8_t>(std::clamp(mixed + 0.5, 0.0, 255.0));
      }
    }
  }
  return detail::encode_png_rgb(static_cast<std::uint32_t>(columns),
                                static_cast<std::uint32_t>(rows), rgb);
}

}  // namespace

void overview_section(Page& page, const ReportContents& contents) {
  const profile::TimeGrid& grid = contents.overview;
  page.raw("<section id=\"overview\">\n<h2>Overview</h2>\n");
  // Tested before the empty grid, so that a profile over the limit is told the real reason even if
  // its grid holds nothing. Both early returns close the section themselves.
  if (contents.tiles.size() > contents.overview_tile_limit) {
    page.raw("<p class=\"note\" data-field=\"overview_skipped\">Not drawn for ");
    page.text(grouped(contents.tiles.size()));
    page.raw(
        " tiles: a row would be a fraction of a pixel and a column several supersteps. "
        "Utilisation over time and the tiles' distributions above show the same cycles; "
        "vorn-profile trace opens any part tile by tile.</p>\n</section>\n");
    return;
  }
  if (grid.columns == 0 || grid.rows.empty()) {
    page.raw("<p class=\"note\">No sample covers any cycle of the time line.</p>\n</section>\n");
    return;
  }
  page.raw("<p class=\"note\">The whole profile, tiles down and time across. Each pixel is ");
  page.text(grid.tiles_per_row == 1 ? std::string("one tile")
                                    : fmt::format("{} tiles", grid.tiles_per_row));
  page.raw(" by about ");
  page.text(grouped(grid.span_cycles / grid.columns));
  page.raw(
      " cycles, its colour the kinds' shares of its cycles; white where no sample "
      "runs.</p>\n");

  // The totals hold only cycles found in the cells, so the legend's percentages are shares of
  // sampled time and leave the white part out.
  KindCycles totals{};
  for (const KindCycles& cell : grid.cells) {
    for (std::size_t kind = 0; kind < kind_count; ++kind) {
      totals[kind] += cell[kind];
    }
  }
  const std::uint64_t tile_time = profile::total_cycles(totals);
  page.raw("<div class=\"legend\">");
  for (const std::size_t kind : listed_kinds) {
    page.raw("<span>");
    swatch(page, kind_colours[kind]);
    page.raw(kind_word(kind)).raw(" <span data-field=\"overview-").raw(kind_word(kind));
    page.raw("\">").text(grouped(totals[kind])).raw("</span> cycles (");
    page.text(percent(totals[kind], tile_time)).raw(" of tile time)</span>");
  }
  page.raw("<span>");
  swatch(page, empty_colour);
  page.raw("no sample</span></div>\n");

  constexpr double left = axis_width;
  constexpr double plot_width = svg_width - left - 10;
  // Each row gets a whole number of pixels: 100 rows get 480 / 100 = 4 each, 400 in all. Above 480
  // rows the quotient is 0 and max makes it 1, so 1000 rows stand 1000 high. The return for an
  // empty grid rules out a division by zero.
  const double image_height = static_cast<double>(grid.rows.size()) *
                              static_cast<double>(std::max<std::size_t>(1, 480 / grid.rows.size()));
  // Room below the image for the tick marks (down to 8), their numbers (at 22) and the axis
  // caption (at 40).
  constexpr double bottom = 46.0;
  const double width = left + plot_width + 10;
  const double height = image_height + bottom + 4;
  page.raw("<svg id=\"overview-image\" role=\"img\" viewBox=\"0 0 ").raw(coordinate(width));
  page.raw(" ").raw(coordinate(height)).raw("\" width=\"").raw(coordinate(width));
  page.raw("\" height=\"")
      .raw(coordinate(height))
      .raw(
          "\">\n<title>Every tile over time, "
          "coloured by kind</title>\n");
  page.raw("<image x=\"").raw(coordinate(left)).raw("\" y=\"4\" width=\"");
  page.raw(coordinate(plot_width)).raw("\" height=\"").raw(coordinate(image_height));
  // Without "none" the browser would keep the PNG's own proportions and not fill the plot;
  // "pixelated" keeps cells sharp when stretched. The data URI fits the img-src rule that head
  // writes.
  page.raw(
      "\" preserveAspectRatio=\"none\" style=\"image-rendering:pixelated\" "
      "href=\"data:image/png;base64,");
  std::string encoded;
  detail::append_base64(encoded, overview_png(grid));
  page.raw(encoded).raw("\"/>\n");
  page.raw("<rect x=\"").raw(coordinate(left)).raw("\" y=\"4\" width=\"");
  page.raw(coordinate(plot_width)).raw("\" height=\"").raw(coordinate(image_height));
  page.raw("\" fill=\"none\" stroke=\"#888\"/>\n");
  // Tile labels down the left, time labels along the bottom.
  const std::size_t tile_ticks = std::min<std::size_t>(grid.rows.size(), 6);
  for (std::size_t tick = 0; tick < tile_ticks; ++tick) {
    // Spreads the labels from the first row to the last: 100 rows give 0, 19, 39, 59, 79 and 99. A
    // single row is handled apart because the divisor would be 0.
    const std::size_t row = tile_ticks == 1 ? 0 : tick * (grid.rows.size() - 1) / (tile_ticks - 1);
    const double y =
        4 + image_height * (static_cast<double>(row) + 0.5) / static_cast<double>(grid.rows.size());
    page.raw("<text x=\"").raw(coordinate(left - 6)).raw("\" y=\"");
    page.raw(coordinate(y + 4)).raw("\" text-anchor=\"end\">tile ");
    page.text(std::to_string(grid.rows[row].first_tile)).raw("</text>");
  }
  page.raw("\n");
  const Ticks ticks = round_ticks(grid.span_cycles, 6);
  // Runs to the span and not to ticks.top, which may lie beyond the image: a span of 1,300,000
  // gets step 500,000 and top 1,500,000, and the marks 0, 500k and 1M are drawn.
  for (std::uint64_t value = 0; value <= grid.span_cycles; value += ticks.step) {
    const double x = left + plot_width * share_of(value, grid.span_cycles);
    line_at(page, x, 4 + image_height, x, 8 + image_height, "#888");
    text_at(page, x, image_height + 22, value == 0 ? "start" : "middle", short_number(value));
  }
  text_at(page, left + plot_width, image_height + 40, "end", "cycles after the entry span");
  page.raw("\n</svg>\n</section>\n");
}

}  // namespace vorn::html::detail
