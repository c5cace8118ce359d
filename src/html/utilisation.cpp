/*
 * Writes the section on utilisation over time: a stacked chart of each kind's share of the tiles'
 * capacity, a table of the longest supersteps and a table of the drawn columns. The time bins are
 * first merged into at most a fixed number of columns, and the chart and the last table use those
 * columns. The superstep table goes back to the unmerged bins, so its numbers and trace commands
 * each refer to one superstep. Bins, at least one tile and thus at least one column are ensured at
 * the start, and the later divisions and path building depend on it.
 */
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/format_ms.hpp"
#include "common/shell_quote.hpp"
#include "kinds.hpp"
#include "numbers.hpp"
#include "page.hpp"
#include "sections.hpp"

namespace vorn::html::detail {

using profile::KindCycles;

namespace {

// A run of bins drawn as one column: a superstep, or consecutive supersteps when there are
// more than the page draws.
struct Column {
  // Start of the first bin and, below, end of the last one, on the time line without the crop.
  std::uint64_t start_cycles = 0;
  std::uint64_t end_cycles = 0;
  KindCycles kind_cycles{};
  std::uint32_t first_phase = 1;  // above `last_phase` when no sample starts inside
  std::uint32_t last_phase = 0;
  std::size_t first_bin = 0;
  std::size_t bin_count = 0;
};

// Splits the bins into consecutive parts and adds up each part's cycles by kind. A part ends where
// the next begins, so no bin is lost or counted twice.
std::vector<Column> drawn_columns(const profile::TimeBins& bins) {
  // Never more columns than bins, so that each column can hold a bin; the reads of its first and
  // last bin need one. Up to the limit, every bin gets a column of its own.
  const std::size_t count = std::min(bins.bins.size(), largest_drawn_bins);
  std::vector<Column> columns(count);
  for (std::size_t index = 0; index < count; ++index) {
    Column& column = columns[index];
    column.first_bin = first_of_part(index, count, bins.bins.size());
    const std::size_t end = first_of_part(index + 1, count, bins.bins.size());
    column.bin_count = end - column.first_bin;
    column.start_cycles = bins.bins[column.first_bin].start_cycles;
    column.end_cycles = bins.bins[end - 1].end_cycles;
    for (std::size_t bin = column.first_bin; bin < end; ++bin) {
      const profile::TimeBin& part = bins.bins[bin];
      for (std::size_t kind = 0; kind < kind_count; ++kind) {
        column.kind_cycles[kind] += part.kind_cycles[kind];
      }
      if (part.first_phase <= part.last_phase) {
        // The first bin with phases replaces the empty range instead of being merged into it,
        // since a minimum with the initial 1 would stretch the range down to phase 1. Bins with
        // 5-6 and then 7-9 give 5-9.
        if (column.first_phase > column.last_phase) {
          column.first_phase = part.first_phase;
          column.last_phase = part.last_phase;
        } else {
          column.first_phase = std::min(column.first_phase, part.first_phase);
          column.last_phase = std::max(column.last_phase, part.last_phase);
        }
      }
    }
  }
  return columns;
}

// Gives a dash for an empty range, "4" for 4 to 4 and "4-7" for 4 to 7. The trace command calls it
// only for ranges that are not empty, so the dash does not end up among its options.
std::string phase_range(std::uint32_t first, std::uint32_t last) {
  if (first > last) {
    return "\u2013";
  }
  return first == last ? std::to_string(first) : fmt::format("{}-{}", first, last);
}

// The command that opens one superstep in a trace viewer: its phases and its stretch of
// time (trace counts from the first entry, so the crop goes back on), on the tile that
// closed it and its neighbours. The profile's name is quoted for the shell: the line is
// there to be pasted, and a name may hold anything a file name can.
std::string trace_command(const ReportContents& contents, const profile::TimeBin& bin) {
  std::string command = "vorn-profile trace " + common::shell_quoted_path(contents.profile_name);
  // A superstep in which no sample starts has no phases to name, so the option is left out and the
  // time range alone selects.
  if (bin.first_phase <= bin.last_phase) {
    command += " --phases " + phase_range(bin.first_phase, bin.last_phase);
  }
  if (bin.closing_tile && !contents.tiles.empty()) {
    constexpr std::size_t neighbours = 8;
    // The binary search needs the tiles in ascending order of physical number. If the closing tile
    // is not in the list, it lands on the next higher one, or on the end.
    const auto found = std::ranges::lower_bound(contents.tiles, *bin.closing_tile, {},
                                                &profile::TileActivity::physical_tile);
    const auto at = static_cast<std::size_t>(found - contents.tiles.begin());
    // Eight tiles before and seven after, cut at both ends of the list: index 20 gives 12 to 27,
    // index 3 gives 0 to 10. The test before subtracting keeps the unsigned index from wrapping,
    // and the upper limit also covers a search that hit the end.
    const std::size_t first = at > neighbours ? at - neighbours : 0;
    const std::size_t last = std::min(at + neighbours - 1, contents.tiles.size() - 1);
    command += fmt::format(" --tiles {}-{}", contents.tiles[first].physical_tile,
                           contents.tiles[last].physical_tile);
  }
  const std::uint64_t crop = contents.supersteps.crop_cycles;
  // With a crop of 200 cycles, a bin from 1000 to 1500 becomes --from 1200 --to 1700.
  command += fmt::format(" --from {} --to {} -o superstep.trace.json", bin.start_cycles + crop,
                         bin.end_cycles + crop);
  return command;
}

}  // namespace

// Works in passes: the shares of every column come first because their highest stack sets the
// scale, then the bands are drawn from the bottom up, and then the labels, the time axis and the
// tables.
void utilisation_section(Page& page, const ReportContents& contents) {
  const profile::TimeBins& bins = contents.supersteps;
  page.raw("<section id=\"utilisation\">\n<h2>Utilisation over time</h2>\n");
  // Also guards the divisions below, by the number of columns and by the tiles' capacity.
  if (bins.bins.empty() || bins.tile_count == 0) {
    page.raw("<p class=\"note\">No sample covers any cycle of the time line.</p>\n</section>\n");
    return;
  }
  const std::vector<Column> columns = drawn_columns(bins);
  page.raw("<p class=\"note\">Each column is ");
  if (bins.by_superstep) {
    page.raw(columns.size() == bins.bins.size() ? "one superstep" : "a run of supersteps");
    page.raw(" (the stretch between the ends of two synchronization barriers on their last tile)");
  } else {
    page.raw("an equal stretch of time (the profile has no synchronization barriers)");
  }
  page.raw(
      ", as wide as it lasted; its height of each kind is that kind's cycles on all tiles "
      "over the tiles' capacity in it (tiles \u00d7 its cycles). White is no sample.</p>\n");
  if (columns.size() < bins.bins.size()) {
    page.raw("<p class=\"note\" data-field=\"utilisation_columns\">");
    // The quotient rounded down and up: 1000 bins in 300 columns read "3 or 4", 900 bins read "3".
    const std::size_t fewest = bins.bins.size() / columns.size();
    const std::size_t most = (bins.bins.size() + columns.size() - 1) / columns.size();
    page.text(
        fmt::format("{} supersteps drawn as {} columns of {} each, so that none is "
                    "narrower than two pixels.",
                    grouped(bins.bins.size()), grouped(columns.size()),
                    fewest == most ? std::to_string(most) : fmt::format("{} or {}", fewest, most)));
    page.raw("</p>\n");
  }

  std::array<std::vector<double>, kind_count> shares;  // by position in `listed_kinds`
  // Starting at 1 keeps the axis at 100 % or more, so a mostly idle run looks idle instead of
  // being scaled up to fill the chart.
  double highest = 1.0;
  for (const Column& column : columns) {
    // Multiplied as floating point, since tiles times cycles could overflow an integer.
    const auto capacity = static_cast<double>(bins.tile_count) *
                          static_cast<double>(column.end_cycles - column.start_cycles);
    double stacked = 0.0;
    for (std::size_t place = 0; place < kind_count; ++place) {
      // A column of no length has no capacity and counts as empty, which avoids dividing by zero.
      const double share =
          capacity == 0.0 ? 0.0
                          : static_cast<double>(column.kind_cycles[listed_kinds[place]]) / capacity;
      shares[place].push_back(share);
      stacked += share;
    }
    // Samples of one tile that overlap can fill a stretch beyond its capacity.
    highest = std::max(highest, stacked);
  }
  // Rounds up to the next quarter: 1.1 becomes 1.25 and 1.0 stays 1.0. The small subtraction stops
  // a sum that rounding left just above 1.0 from adding another 25 % to the axis.
  const double top_share = std::ceil(highest * 4.0 - 1e-9) / 4.0;

  constexpr double left = 60.0;
  constexpr double top = 28.0;
  constexpr double plot_height = 220.0;
  // The 180 units kept free at the right hold the names of the kinds.
  constexpr double plot_width = svg_width - left - 180.0;
  const double height = top + plot_height + 44.0;
  const auto x_of = [&](std::uint64_t offset) {
    return left + plot_width * share_of(offset, bins.span_cycles);
  };
  const auto y_of = [&](double share) { return top + plot_height * (1.0 - share / top_share); };
  svg_open(page, "utilisation-chart", svg_width, height,
           "Utilisation of the tiles by kind over time");
  // A line every 25 %; as `top_share` is a multiple of that, the last one lies on the upper edge
  // of the plot.
  for (double share = 0.0; share <= top_share + 1e-9; share += 0.25) {
    line_at(page, left, y_of(share), left + plot_width, y_of(share),
            share == 0.0 ? "#888" : "#e4e6ea");
    text_at(page, left - 6, y_of(share) + 5, "end", fmt::format("{:.0f}%", share * 100.0));
  }
  text_at(page, 0, top - 12, "start", "share of the tiles' capacity");
  page.raw("\n");
  // Height of the stack so far in each column, the floor on which the next kind's band stands.
  std::vector<double> lower(columns.size(), 0.0);
  for (std::size_t place = 0; place < kind_count; ++place) {
    const std::size_t kind = listed_kinds[place];
    page.raw("<path data-kind=\"").raw(kind_word(kind)).raw("\" fill=\"");
    page.raw(css(kind_colours[kind])).raw("\" stroke=\"#0003\" stroke-width=\".5\" d=\"M");
    std::string points;
    // The band's upper edge from left to right, two points of equal height per column, which makes
    // steps instead of slopes.
    for (std::size_t index = 0; index < columns.size(); ++index) {
      const double y = y_of(lower[index] + shares[place][index]);
      points +=
          fmt::format("{} {} {} {} ", coordinate(x_of(columns[index].start_cycles)), coordinate(y),
                      coordinate(x_of(columns[index].end_cycles)), coordinate(y));
    }
    // Back along the lower edge from right to left, so that the outline encloses the band. The
    // decrement inside the condition lets the unsigned index reach 0 and still stop.
    for (std::size_t index = columns.size(); index-- > 0;) {
      const double y = y_of(lower[index]);
      points +=
          fmt::format("{} {} {} {} ", coordinate(x_of(columns[index].end_cycles)), coordinate(y),
                      coordinate(x_of(columns[index].start_cycles)), coordinate(y));
    }
    // Replaces the trailing space with the command that closes the path; there is at least one
    // column, so the string is not empty.
    points.back() = 'Z';
    page.raw(points).raw("\"><title>").raw(kind_word(kind)).raw("</title></path>\n");
    // Raised only after the band is drawn, since both of its edges are measured from the old
    // floor.
    for (std::size_t index = 0; index < columns.size(); ++index) {
      lower[index] += shares[place][index];
    }
  }
  // The kinds named at the right, each beside the middle of its band over the whole run,
  // pushed apart where bands are thin.
  const KindCycles totals = tile_time_by_kind(contents.tiles);
  const double capacity =
      static_cast<double>(bins.tile_count) * static_cast<double>(bins.span_cycles);
  double stacked = 0.0;
  double previous_y = top + plot_height + 20.0;
  for (std::size_t place = 0; place < kind_count; ++place) {
    const std::size_t kind = listed_kinds[place];
    const double share = static_cast<double>(totals[kind]) / capacity;
    // Bands stack upwards, so each label must lie at least 17 units above the one before. With the
    // plot's bottom at 248, two empty kinds at the base would both want 253 and get 251 and 234.
    double y = std::min(y_of(stacked + share / 2) + 5, previous_y - 17.0);
    previous_y = y;
    stacked += share;
    text_at(page, left + plot_width + 8, y, "start",
            fmt::format("{} {:.1f}%", kind_word(kind), share * 100.0));
  }
  const Ticks ticks = round_ticks(bins.span_cycles, 6);
  // Runs to the end of the time span, not to the rounded top of the ticks, so that no mark falls
  // outside the plot.
  for (std::uint64_t value = 0; value <= bins.span_cycles; value += ticks.step) {
    line_at(page, x_of(value), top + plot_height, x_of(value), top + plot_height + 5, "#888");
    text_at(page, x_of(value), top + plot_height + 20, value == 0 ? "start" : "middle",
            short_number(value));
  }
  // Without a clock rate cycles cannot be turned into time, so the caption leaves out the
  // milliseconds.
  text_at(page, left + plot_width, top + plot_height + 40, "end",
          contents.kinds.clock_hz == 0
              ? std::string("cycles after the entry span")
              : fmt::format(
                    "cycles after the entry span; {} cycles = {} ms", short_number(ticks.step),
                    common::format_ms(profile::cycles_to_ms(ticks.step, contents.kinds.clock_hz))));
  page.raw("\n</svg>\n");

  if (bins.by_superstep) {
    std::vector<std::size_t> longest(bins.bins.size());
    for (std::size_t index = 0; index < longest.size(); ++index) {
      longest[index] = index;
    }
    const auto length = [&bins](std::size_t index) {
      return bins.bins[index].end_cycles - bins.bins[index].start_cycles;
    };
    const std::size_t listed = std::min(longest.size(), listed_supersteps);
    // Sorts indices, not bins, because the index gives the superstep's number. Only the listed
    // front is put in order, and the earlier superstep wins a tie, so the table comes out the same
    // each time.
    std::ranges::partial_sort(longest, longest.begin() + static_cast<std::ptrdiff_t>(listed),
                              [&](std::size_t a, std::size_t b) {
                                return length(a) != length(b) ? length(a) > length(b) : a < b;
                              });
    page.raw("<h3>The longest supersteps</h3>\n<div class=\"scroll\">");
    page.raw("<table id=\"superstep-table\">\n<thead><tr>");
    for (const std::string_view column :
         {"superstep", "cycles", "ms", "phases", "utilisation", "last tile", "open in a trace"}) {
      page.raw(column == "open in a trace" ? "<th class=\"name\">" : "<th>").raw(column);
      page.raw("</th>");
    }
    page.raw("</tr></thead>\n<tbody>\n");
    for (std::size_t rank = 0; rank < listed; ++rank) {
      const profile::TimeBin& bin = bins.bins[longest[rank]];
      const std::uint64_t busy = profile::total_cycles(bin.kind_cycles);
      page.raw("<tr><td>").text(std::to_string(longest[rank] + 1)).raw("</td><td>");
      page.text(grouped(length(longest[rank]))).raw("</td><td>");
      page.text(
          common::format_ms(profile::cycles_to_ms(length(longest[rank]), contents.kinds.clock_hz)));
      page.raw("</td><td>").text(phase_range(bin.first_phase, bin.last_phase)).raw("</td><td>");
      // Busy cycles of all kinds over the tiles times the superstep's length, the same measure of
      // capacity as in the chart.
      page.text(percent(busy, bins.tile_count * length(longest[rank]))).raw("</td><td>");
      page.text(bin.closing_tile ? std::to_string(*bin.closing_tile) : std::string("\u2013"));
      page.raw("</td><td class=\"command\"><code>").text(trace_command(contents, bin));
      page.raw("</code></td></tr>\n");
    }
    page.raw("</tbody></table></div>\n");
  }

  page.raw("<details><summary>Every column in figures (").text(grouped(columns.size()));
  page.raw(")</summary>\n<div class=\"scroll\"><table id=\"utilisation-table\">\n<thead><tr>");
  for (const std::string_view column : {"#", "from", "to", "phases"}) {
    page.raw("<th>").raw(column).raw("</th>");
  }
  // The kinds' columns in the order of their cells below, each headed by its word.
  for (const std::size_t kind : listed_kinds) {
    page.raw("<th>").raw(kind_word(kind)).raw("</th>");
  }
  page.raw("</tr></thead>\n<tbody>\n");
  for (std::size_t index = 0; index < columns.size(); ++index) {
    const Column& column = columns[index];
    page.raw("<tr><td>").text(std::to_string(index + 1)).raw("</td><td>");
    page.text(grouped(column.start_cycles)).raw("</td><td>").text(grouped(column.end_cycles));
    page.raw("</td><td>").text(phase_range(column.first_phase, column.last_phase));
    // Shows the merged cycles themselves, not shares, in the order of the header's kinds.
    for (const std::size_t kind : listed_kinds) {
      page.raw("</td><td>").text(grouped(column.kind_cycles[kind]));
    }
    page.raw("</td></tr>\n");
  }
  page.raw("</tbody></table></div></details>\n</section>\n");
}

}  // namespace vorn::html::detail
