/*
 * Renders the exchanges of a report as a two-panel chart, a table of the longest ones, a table of
 * totals and a folding list in order. exchange_section is the entry point, and the helpers before
 * it write their markup into the Page it passes down. The boundaries vector is the shared input
 * and its order numbers the exchanges: index 0 in the code is exchange 1 on the page. The chart
 * and the lists are capped, so a long run gives merged bars and shortened tables. With no
 * boundaries the chart and both lists are left out, but the totals are still written.
 */
#include <fmt/core.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "numbers.hpp"
#include "page.hpp"
#include "sections.hpp"

namespace vorn::html::detail {

namespace {

// Fills the bars of the upper panel, the arrival spread; running_colour fills those of the lower
// panel, the time after the last arrival.
constexpr Colour waiting_colour{213, 94, 0};
constexpr Colour running_colour{0, 114, 178};

// The length by which exchanges are ranked, both when a bar picks one from its run and when the
// table of the longest is sorted, so chart and table agree. A spread of 40 with 260 after the last
// arrival counts as 300; the schedule plays no part.
std::uint64_t exchange_length(const profile::ExchangeBoundary& boundary) {
  return boundary.arrival_spread_cycles + boundary.after_last_arrival_cycles;
}

// Makes the tooltip text of a bar. The index counts from 0 and is printed from 1. The scheduled
// length is optional, so it is tested before it is read.
std::string exchange_words(std::size_t index, const profile::ExchangeBoundary& boundary) {
  return fmt::format(
      "exchange {}: epoch {}, phase {}; arrival spread {} cycles, after the last arrival {} "
      "cycles, scheduled {}; last to arrive: tile {}",
      index + 1, boundary.epoch, boundary.phase, grouped(boundary.arrival_spread_cycles),
      grouped(boundary.after_last_arrival_cycles),
      boundary.scheduled_event_cycles ? grouped(*boundary.scheduled_event_cycles) + " cycles"
                                      : std::string("unknown"),
      boundary.last_arriving_tile);
}

// Two panels over the same exchanges: the arrival spread on its own axis, since it is often
// a hundredth of the rest, and the time after the last arrival against the schedule.
void exchange_chart(Page& page, const std::vector<profile::ExchangeBoundary>& boundaries) {
  std::uint64_t largest_spread = 0;
  std::uint64_t largest_after = 0;
  for (const auto& boundary : boundaries) {
    largest_spread = std::max(largest_spread, boundary.arrival_spread_cycles);
    // The schedule counts towards the lower panel's maximum, so that a tick higher than its bar
    // still falls inside the panel. An exchange without a schedule contributes 0, which cannot
    // raise the maximum.
    largest_after = std::max({largest_after, boundary.after_last_arrival_cycles,
                              boundary.scheduled_event_cycles.value_or(0)});
  }
  const Ticks spread_ticks = round_ticks(largest_spread, 4);
  const Ticks after_ticks = round_ticks(largest_after, 5);
  // Past the bars there is room for, each bar stands for a run of exchanges and shows the
  // one of them that took longest.
  const std::size_t bar_count = std::min(boundaries.size(), largest_drawn_exchanges);
  constexpr double left = 80.0;
  constexpr double plot_width = svg_width - left - 10.0;
  constexpr double spread_top = 30.0;
  constexpr double spread_height = 110.0;
  constexpr double after_top = spread_top + spread_height + 50.0;
  constexpr double after_height = 170.0;
  // Needs at least one exchange, since bar_count is the divisor here; exchange_section makes sure
  // of that before it calls this function.
  const double pitch = plot_width / static_cast<double>(bar_count);
  // Slots of 4 units or more leave a quarter of their width as a gap, and narrower ones are
  // filled. A pitch of 8 gives bars 6 wide with 1 free on either side, while at a pitch of 2 the
  // bars touch.
  const double bar_width = pitch >= 4.0 ? pitch * 0.75 : pitch;
  // The upper panel spans y 30 to 140 and the lower 190 to 360. The last 46 of the total of 406
  // hold the exchange numbers and the caption under them.
  const double height = after_top + after_height + 46.0;
  svg_open(page, "exchange-chart", svg_width, height,
           "Arrival spread, and time after the last arrival against the schedule, of every "
           "exchange");
  text_at(page, left, spread_top - 14, "start",
          "arrival spread: early tiles waiting for the last one");
  cycle_axis(page, spread_ticks, left, left + plot_width, spread_top, spread_top + spread_height,
             "cycles");
  text_at(page, left, after_top - 14, "start",
          "after the last arrival, and the scheduled length (black tick)");
  cycle_axis(page, after_ticks, left, left + plot_width, after_top, after_top + after_height,
             "cycles");
  const auto height_of = [](std::uint64_t cycles, const Ticks& ticks, double panel) {
    return panel * share_of(cycles, ticks.top);
  };
  // Bars a pixel or two wide would show the seams of anti-aliasing as stripes.
  page.raw("<g shape-rendering=\"crispEdges\">\n");
  for (std::size_t bar = 0; bar < bar_count; ++bar) {
    // The start of the next run is the end of this one, so neighbouring runs neither overlap nor
    // leave an exchange out between them.
    const std::size_t first = first_of_part(bar, bar_count, boundaries.size());
    const std::size_t end = first_of_part(bar + 1, bar_count, boundaries.size());
    std::size_t index = first;
    // Compares with a strict greater-than, so the earliest exchange wins a tie. Both panels then
    // draw this one exchange, which means that a larger spread elsewhere in the run may not show.
    for (std::size_t other = first + 1; other < end; ++other) {
      if (exchange_length(boundaries[other]) > exchange_length(boundaries[index])) {
        index = other;
      }
    }
    const auto& boundary = boundaries[index];
    const double x = left + pitch * static_cast<double>(bar) + (pitch - bar_width) / 2;
    const double spread = height_of(boundary.arrival_spread_cycles, spread_ticks, spread_height);
    const double after = height_of(boundary.after_last_arrival_cycles, after_ticks, after_height);
    page.raw("<g><title>");
    // end is one past the run counting from 0, which is also the number of its last exchange
    // counting from 1. A run with first 20 and end 25 therefore reads "exchanges 21 to 25".
    if (end - first > 1) {
      page.text(fmt::format("exchanges {} to {}, the longest shown; ", first + 1, end));
    }
    page.text(exchange_words(index, boundary)).raw("</title>");
    // y grows downwards in SVG, so a bar starts at the bottom of its panel less its own height.
    rect_at(page, x, spread_top + spread_height - spread, bar_width, spread, waiting_colour);
    rect_at(page, x, after_top + after_height - after, bar_width, after, running_colour);
    if (boundary.scheduled_event_cycles) {
      const double y = after_top + after_height -
                       height_of(*boundary.scheduled_event_cycles, after_ticks, after_height);
      // The tick reaches past the bar on both sides to stay visible against it, by 2 units at most
      // and by less in narrow slots: a pitch of 2 gives 0.5.
      page.raw("<line x1=\"").number(x - std::min(2.0, pitch / 4)).raw("\" x2=\"");
      page.number(x + bar_width + std::min(2.0, pitch / 4)).raw("\" y1=\"").number(y);
      page.raw("\" y2=\"").number(y).raw("\" stroke=\"#111\" stroke-width=\"1.5\"/>");
    }
    page.raw("</g>\n");
  }
  page.raw("</g>\n");
  const double label_y = after_top + after_height + 20;
  // Exchange numbers at round values along the bottom.
  const Ticks ticks = round_ticks(boundaries.size(), 8);
  // Numbers count from 1, and the 0.5 moves a label to the centre of its slot: number 5 of 10 sits
  // at 4.5 / 10 = 0.45 of the width. The position comes from the exchange count and not the bar
  // count, so labels stay right when bars stand for runs. The loop ends only if the step is above
  // zero.
  for (std::uint64_t number = ticks.step; number <= boundaries.size(); number += ticks.step) {
    const double x = left + plot_width * (static_cast<double>(number) - 0.5) /
                                static_cast<double>(boundaries.size());
    line_at(page, x, after_top + after_height, x, after_top + after_height + 5, "#888");
    text_at(page, x, label_y, "middle", grouped(number));
  }
  text_at(page, left, label_y + 20, "start", "exchanges in the order they ended");
  page.raw("\n</svg>\n");
}

// The ten cells follow the order of the headings in exchange_table_head, and the two have to
// change together. A missing schedule shows as a dash, so that it is not read as a length of zero.
void exchange_row(Page& page, std::size_t index, const profile::ExchangeBoundary& boundary) {
  page.raw("<tr>");
  for (const std::string& cell :
       {std::to_string(index + 1), std::to_string(boundary.epoch), std::to_string(boundary.phase),
        grouped(boundary.first_entry_cycles), grouped(boundary.last_entry_cycles),
        grouped(boundary.last_exit_cycles), grouped(boundary.arrival_spread_cycles),
        grouped(boundary.after_last_arrival_cycles),
        boundary.scheduled_event_cycles ? grouped(*boundary.scheduled_event_cycles)
                                        : std::string("\u2013"),
        std::to_string(boundary.last_arriving_tile)}) {
    page.raw("<td>").text(cell).raw("</td>");
  }
  page.raw("</tr>\n");
}

// Leaves the container, the table and its body open. The caller adds the rows and must then write
// the closing tags for all three.
void exchange_table_head(Page& page, std::string_view id) {
  page.raw("<div class=\"scroll\"><table id=\"").raw(id).raw("\">\n<thead><tr>");
  using Boundary = profile::ExchangeBoundary;
  for (const std::string_view column :
       {std::string_view("#"), title<&Boundary::epoch>(), title<&Boundary::phase>(),
        title<&Boundary::first_entry_cycles>(), title<&Boundary::last_entry_cycles>(),
        title<&Boundary::last_exit_cycles>(), title<&Boundary::arrival_spread_cycles>(),
        title<&Boundary::after_last_arrival_cycles>(), title<&Boundary::scheduled_event_cycles>(),
        title<&Boundary::last_arriving_tile>()}) {
    page.raw("<th>").raw(column).raw("</th>");
  }
  page.raw("</tr></thead>\n<tbody>\n");
}

}  // namespace

void exchange_section(Page& page, const ReportContents& contents) {
  const auto& boundaries = contents.exchanges.boundaries;
  const auto& summary = contents.exchanges.summary;
  page.raw("<section id=\"exchanges\">\n<h2>Exchanges</h2>\n");
  if (boundaries.empty()) {
    page.raw("<p class=\"note\" data-field=\"exchange_count\">No exchange steps.</p>\n");
  } else {
    page.raw("<p class=\"note\"><span data-field=\"exchange_count\">");
    page.text(grouped(boundaries.size()));
    page.raw(
        "</span> exchanges in the order they ended. The upper panel shows each one's arrival "
        "spread (early tiles waiting for the last one), the lower the time it ran after the "
        "last arrival, with its scheduled length as a black tick; each panel has its own "
        "scale in cycles. Positions count from the first entry of any tile, with nothing "
        "cropped.</p>\n");
    // Tests the same limit that exchange_chart puts on its bar count, so the note appears exactly
    // when there are more exchanges than bars.
    if (boundaries.size() > largest_drawn_exchanges) {
      page.raw("<p class=\"note\" data-field=\"exchange_bars\">Too many to draw one by one: ");
      page.text(grouped(largest_drawn_exchanges));
      page.raw(" bars, each for a run of exchanges in order, showing the longest of them.</p>\n");
    }
    exchange_chart(page, boundaries);

    // Sorts positions instead of the records, which leaves boundaries in order and keeps the
    // number of each exchange at hand for its row.
    std::vector<std::size_t> worst(boundaries.size());
    for (std::size_t index = 0; index < worst.size(); ++index) {
      worst[index] = index;
    }
    const std::size_t listed = std::min(worst.size(), listed_worst_exchanges);
    // Orders just the first part that will be listed. Ties go to the lower index, which makes the
    // result repeatable: lengths 50, 90 and 90 give positions 1, 2, 0, shown as exchanges 2, 3 and
    // 1.
    std::ranges::partial_sort(worst, worst.begin() + static_cast<std::ptrdiff_t>(listed),
                              [&](std::size_t a, std::size_t b) {
                                const std::uint64_t left_length = exchange_length(boundaries[a]);
                                const std::uint64_t right_length = exchange_length(boundaries[b]);
                                return left_length != right_length ? left_length > right_length
                                                                   : a < b;
                              });
    page.raw("<h3>The longest exchanges (arrival spread and time after the last arrival)</h3>\n");
    exchange_table_head(page, "worst-exchanges");
    for (std::size_t rank = 0; rank < listed; ++rank) {
      // The position, not the rank, goes to exchange_row, so the first column shows the same
      // number as the chart and the full list.
      exchange_row(page, worst[rank], boundaries[worst[rank]]);
    }
    page.raw("</tbody></table></div>\n");
  }

  page.raw(
      "<h3>Totals</h3>\n<table id=\"exchange-totals\">\n<thead><tr><th>total</th>"
      "<th>value</th></tr></thead>\n<tbody>\n");
  // The name is the label a reader sees and the field is the value of the data-field attribute.
  // Both are literals written as they are.
  const auto total = [&page](std::string_view name, std::string_view field, std::uint64_t value) {
    page.raw("<tr><td class=\"name\">").raw(name).raw("</td><td data-field=\"").raw(field);
    page.raw("\">").text(grouped(value)).raw("</td></tr>\n");
  };
  total("exchange samples", "exchange_samples", summary.exchange_sample_count);
  total("described samples", "described_samples", summary.described_sample_count);
  total("send intervals", "send_intervals", summary.send_interval_count);
  total("receive intervals", "receive_intervals", summary.receive_interval_count);
  total("partner busy intervals", "partner_busy_intervals", summary.partner_busy_interval_count);
  total("send cycles", "estimated_send_work_cycles", summary.estimated_send_work_cycles);
  total("receive cycles", "estimated_receive_work_cycles", summary.estimated_receive_work_cycles);
  total("simultaneous cycles", "estimated_simultaneous_work_cycles",
        summary.estimated_simultaneous_work_cycles);
  total("partner busy cycles", "estimated_partner_busy_work_cycles",
        summary.estimated_partner_busy_work_cycles);
  total("idle cycles", "estimated_idle_work_cycles", summary.estimated_idle_work_cycles);
  total("measured phase cycles", "measured_phase_cycles", summary.measured_phase_cycles);
  total("scheduled event cycles", "scheduled_event_cycles", summary.scheduled_event_cycles);
  total("arrival wait cycles", "arrival_wait_cycles", summary.arrival_wait_cycles);
  total("phase boundary cycles", "phase_boundary_cycles", summary.phase_boundary_cycles);
  page.raw("</tbody></table>\n");

  if (!boundaries.empty()) {
    const std::size_t listed = std::min(boundaries.size(), largest_listed_exchanges);
    // Up to 12 exchanges are shown unfolded; a longer list starts closed and opens on a click.
    page.raw(boundaries.size() <= 12 ? "<details open>" : "<details>");
    if (listed == boundaries.size()) {
      page.raw("<summary>Every exchange (").text(grouped(boundaries.size()));
      page.raw(")</summary>\n");
    } else {
      page.raw("<summary>The first ").text(grouped(listed)).raw(" of ");
      page.text(grouped(boundaries.size()));
      page.raw(" exchanges (vorn-profile exchanges lists them all)</summary>\n");
    }
    exchange_table_head(page, "exchange-table");
    for (std::size_t index = 0; index < listed; ++index) {
      exchange_row(page, index, boundaries[index]);
    }
    page.raw("</tbody></table></div></details>\n");
  }
  page.raw("</section>\n");
}

}  // namespace vorn::html::detail
