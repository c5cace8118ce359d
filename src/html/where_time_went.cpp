/*
 * Writes the section on where the time went, once for the groups by kind and once for the top
 * compute kernels. Each query result goes through the same two helpers, one for bars and one for
 * the full table. Both are given one tile time, the cycles of all kinds over all tiles, so
 * percentages can be compared between the two halves.
 */
#include <fmt/core.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/format_ms.hpp"
#include "kinds.hpp"
#include "numbers.hpp"
#include "page.hpp"
#include "sections.hpp"

namespace vorn::html::detail {

namespace {

// For a group whose name is not the word of a kind.
constexpr Colour total_colour{51, 51, 51};

// Horizontal bars of work cycles as a share of the tile time, one per group.
void group_bars(Page& page, const profile::QueryResult& result, std::uint64_t tile_time,
                const std::vector<Colour>& colours) {
  // `colours` runs parallel to the groups and must hold an entry for each one, as it is read by
  // the same index.
  page.raw("<div class=\"bars\">\n");
  for (std::size_t index = 0; index < result.groups.size(); ++index) {
    const auto& group = result.groups[index];
    // Keeps the bar inside its track; the percentage printed beside it is worked out from the
    // uncut figures.
    const double share = std::min(share_of(group.work_cycles, tile_time), 1.0);
    page.raw("<span class=\"label\" title=\"").text(group.name).raw("\">");
    page.text(group.name).raw("</span>");
    page.raw(
        "<svg viewBox=\"0 0 100 16\" preserveAspectRatio=\"none\" aria-hidden=\"true\">"
        "<rect width=\"100\" height=\"16\" fill=\"#f0f1f3\"/>");
    // The drawing is 100 units wide, so a share of 0.25 is 25 units. Tiny shares are raised to 0.3
    // units to leave a visible sliver: 0.001 would otherwise be 0.1.
    rect_at(page, 0, 0, std::max(100.0 * share, 0.3), 16, colours[index]);
    page.raw("</svg><span class=\"value\">");
    page.text(grouped(group.work_cycles)).raw(" cycles \u00b7 ");
    page.text(percent(group.work_cycles, tile_time)).raw("</span>\n");
  }
  page.raw("</div>\n");
}

// The headings and the cells are two separate lists matched only by position, with the name cell
// written apart from the rest. A new column has to go into both at the same place.
void group_table(Page& page, std::string_view id, const profile::QueryResult& result,
                 std::uint64_t tile_time) {
  page.raw("<div class=\"scroll\"><table class=\"groups\" id=\"").raw(id);
  page.raw("\">\n<thead><tr>");
  using Group = profile::GroupSummary;
  for (const std::string_view column :
       {title<&Group::name>(), title<&Group::sample_count>(), title<&Group::tile_count>(),
        title<&Group::work_cycles>(), std::string_view("of tile time"),
        title<&Group::phase_cycles>(), title<&Group::phase_ms>(),
        title<&Group::average_active_tiles>(), title<&Group::mean_cycles>(),
        title<&Group::p50_cycles>(), title<&Group::p95_cycles>(), title<&Group::maximum_cycles>(),
        title<&Group::useful_utilization>(), title<&Group::work_lane_occupancy>(),
        title<&Group::device_useful_utilization>()}) {
    page.raw("<th>").raw(column).raw("</th>");
  }
  page.raw("</tr></thead>\n<tbody>\n");
  for (const auto& group : result.groups) {
    page.raw("<tr><td class=\"name\" title=\"").text(group.name).raw("\">");
    page.text(group.name).raw("</td>");
    for (const std::string& cell :
         {grouped(group.sample_count), grouped(group.tile_count), grouped(group.work_cycles),
          percent(group.work_cycles, tile_time), grouped(group.phase_cycles),
          common::format_ms(group.phase_ms), fmt::format("{:.2f}", group.average_active_tiles),
          fmt::format("{:.1f}", group.mean_cycles), grouped(group.p50_cycles),
          grouped(group.p95_cycles), grouped(group.maximum_cycles), ratio(group.useful_utilization),
          ratio(group.work_lane_occupancy), ratio(group.device_useful_utilization)}) {
      page.raw("<td>").text(cell).raw("</td>");
    }
    page.raw("</tr>\n");
  }
  page.raw("</tbody></table></div>\n");
}

}  // namespace

void time_section(Page& page, const ReportContents& contents) {
  // Taken from the tiles and not from the query's groups, so the kernel shares are also parts of
  // the whole run and need not add up to 100 %.
  const std::uint64_t tile_time = profile::total_cycles(tile_time_by_kind(contents.tiles));
  page.raw("<section id=\"time\">\n<h2>Where the time went</h2>\n");
  page.raw(
      "<p class=\"note\">Bars show work cycles, every tile's samples of a group added up, as a "
      "share of the tile time. Phase cycles are the stretch of the time line that a group's "
      "samples cover on any tile; useful, lanes and device are the useful-work ratios (useful "
      "cycles per estimated work cycle, per physical work cycle and per cycle of every tile), "
      "\u2013 where the steps carry no useful-work figures.</p>\n");
  page.raw("<h3>By kind</h3>\n");
  // Filled in the order of the groups, as the bars expect.
  std::vector<Colour> colours;
  for (const auto& group : contents.kinds.groups) {
    const auto kind = kind_of_word(group.name);
    colours.push_back(kind ? kind_colours[*kind] : total_colour);
  }
  group_bars(page, contents.kinds, tile_time, colours);
  group_table(page, "kind-table", contents.kinds, tile_time);

  page.raw("<h3>Top compute kernels by phase cycles</h3>\n");
  if (contents.kernels.groups.empty()) {
    page.raw("<p class=\"note\">No compute samples.</p>\n");
  } else {
    // `gather_report` asks for kernels of compute steps only, so all these bars share one colour.
    group_bars(page, contents.kernels, tile_time,
               std::vector<Colour>(contents.kernels.groups.size(), kind_colours[1]));
    group_table(page, "kernel-table", contents.kernels, tile_time);
  }
  page.raw("</section>\n");
}

}  // namespace vorn::html::detail
