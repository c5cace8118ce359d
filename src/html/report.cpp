#include "vorn/html/report.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/utf8.hpp"
#include "png.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::html {

namespace {

using profile::KindCycles;

constexpr std::size_t kind_count = std::tuple_size_v<KindCycles>;

struct Colour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// One colour per kind, in the order of the kinds' numbers: exchange, compute,
// synchronization, idle. Distinguishable with the common colour-vision deficiencies.
constexpr std::array<Colour, kind_count> kind_colours{{
    {230, 159, 0},
    {0, 114, 178},
    {204, 121, 167},
    {153, 153, 153},
}};
constexpr Colour empty_colour{255, 255, 255};
constexpr Colour pale_colour{244, 244, 244};
constexpr Colour total_colour{51, 51, 51};
constexpr Colour waiting_colour{213, 94, 0};
constexpr Colour running_colour{230, 159, 0};

// Kinds in the order the page lists them: the work first, the waiting last.
constexpr std::array<std::size_t, kind_count> listed_kinds{1, 0, 2, 3};

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Page geometry, in CSS pixels.
constexpr double chart_width = 1100.0;

__extension__ using WideUnsigned = unsigned __int128;  // sums of 64-bit cycle counts
// What the page draws and lists, whatever the profile holds: beyond these, tiles and
// exchanges share a column or bar, and the table of exchanges stops. A page of 10^6 tiles
// or 10^5 exchanges thus stays a few megabytes; the program's JSON has every figure.
constexpr std::size_t largest_drawn_tiles = 2000;
constexpr std::size_t largest_drawn_exchanges = 2000;
constexpr std::size_t largest_listed_exchanges = 1000;

// The first of `count` items in part `part` of `parts` equal runs, in order.
std::size_t first_of_part(std::size_t part, std::size_t parts, std::size_t count) {
  // At most 2000 parts of at most 2^32 items: the product fits in 64 bits.
  return static_cast<std::size_t>(std::uint64_t{part} * count / parts);
}
constexpr double axis_width = 70.0;

std::string css(Colour colour) {
  return fmt::format("#{:02x}{:02x}{:02x}", colour.red, colour.green, colour.blue);
}

Colour mix(Colour from, Colour to, double share) {
  const auto channel = [share](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(a + (b - a) * share + 0.5);
  };
  return {channel(from.red, to.red), channel(from.green, to.green), channel(from.blue, to.blue)};
}

std::string_view kind_word(std::size_t index) {
  return package::step_kind_name(static_cast<package::ProfileStepKind>(index));
}

std::optional<std::size_t> kind_of_word(std::string_view word) {
  for (std::size_t index = 0; index < kind_count; ++index) {
    if (kind_word(index) == word) {
      return index;
    }
  }
  return std::nullopt;
}

// 1234567 as "1,234,567".
std::string grouped(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (std::size_t index = 0; index < digits.size(); ++index) {
    if (index > 0 && (digits.size() - index) % 3 == 0) {
      text += ',';
    }
    text += digits[index];
  }
  return text;
}

std::string milliseconds(double value) {
  if (value == 0.0) {
    return "0";
  }
  return value >= 1.0 ? fmt::format("{:.3f}", value) : fmt::format("{:.6f}", value);
}

std::string ratio(const std::optional<double>& value) {
  return value ? fmt::format("{:.3f}", *value) : std::string("\u2013");
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) {
    return "\u2013";
  }
  return fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// A number for an SVG attribute: two decimals are finer than any screen.
std::string coordinate(double value) {
  std::string text = fmt::format("{:.2f}", value);
  while (text.back() == '0') {
    text.pop_back();
  }
  if (text.back() == '.') {
    text.pop_back();
  }
  return text;
}

// The cycles of an offset, with its milliseconds when the clock is known.
std::string cycles_and_ms(std::uint64_t cycles, std::uint64_t clock_hz) {
  std::string text = grouped(cycles) + " cycles";
  if (clock_hz != 0) {
    text += " (" + milliseconds(profile::cycles_to_ms(cycles, clock_hz)) + " ms)";
  }
  return text;
}

class Page {
 public:
  explicit Page(std::string& out) : out_(out) {}

  Page& raw(std::string_view markup) {
    out_ += markup;
    return *this;
  }
  Page& text(std::string_view words) {
    append_escaped(out_, words);
    return *this;
  }

 private:
  std::string& out_;
};

constexpr std::string_view style_sheet = R"(
:root { color-scheme: light; }
body { font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif;
  color: #1d1d1f; background: #f3f4f6; margin: 0; }
main { max-width: 1220px; margin: 0 auto; padding: 16px 20px 40px; }
header h1 { font-size: 22px; margin: 8px 0 0; }
header .source { margin: 2px 0 12px; color: #555; overflow-wrap: anywhere; }
section { background: #fff; border: 1px solid #dde1e6; border-radius: 6px; padding: 12px 18px 16px;
  margin: 0 0 16px; }
h2 { font-size: 17px; margin: 0 0 8px; }
h3 { font-size: 14px; margin: 14px 0 6px; }
p.note { color: #555; margin: 6px 0; max-width: 1000px; }
dl.figures { display: flex; flex-wrap: wrap; gap: 10px 36px; margin: 0; }
dl.figures dt { color: #555; font-size: 12px; text-transform: uppercase; letter-spacing: .04em; }
dl.figures dd { margin: 0; font-size: 20px; font-weight: 600; font-variant-numeric: tabular-nums; }
dl.figures dd small { font-size: 13px; font-weight: 400; color: #555; }
table { border-collapse: collapse; font-variant-numeric: tabular-nums; margin: 4px 0;
  font-size: 13px; }
th, td { padding: 2px 6px; border-bottom: 1px solid #eceef1; white-space: nowrap; }
th { font-weight: 600; text-align: right; background: #f7f8fa; }
td { text-align: right; }
th:first-child, td.name { text-align: left; }
td.name { max-width: 220px; overflow: hidden; text-overflow: ellipsis; }
.scroll { overflow-x: auto; }
.bars { display: grid; grid-template-columns: minmax(120px, 260px) 1fr 190px; gap: 3px 10px;
  align-items: center; max-width: 1180px; }
.bars .label { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.bars .track { background: #f0f1f3; height: 16px; border-radius: 2px; }
.bars .bar { display: block; height: 16px; border-radius: 2px; min-width: 1px; }
.bars .value { font-variant-numeric: tabular-nums; color: #333; white-space: nowrap; }
.legend { display: flex; flex-wrap: wrap; gap: 4px 20px; margin: 6px 0; }
.legend span.swatch { display: inline-block; width: 12px; height: 12px; border: 1px solid #0003;
  vertical-align: -1px; margin-right: 5px; }
svg { display: block; max-width: 100%; height: auto; }
svg text { font: 11px system-ui, "DejaVu Sans", sans-serif; fill: #444; }
details summary { cursor: pointer; color: #0b5cad; margin: 6px 0; }
footer { color: #777; font-size: 12px; text-align: center; }
)";

void swatch(Page& page, Colour colour) {
  page.raw("<span class=\"swatch\" style=\"background:").raw(css(colour)).raw("\"></span>");
}

void head(Page& page, const ReportContents& contents) {
  page.raw(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      // Nothing on the page may reach the network, whatever a name in the profile says.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "img-src data:; style-src 'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"generator\" content=\"vorn-profile\">\n<title>");
  page.text(contents.title).raw(" \u00b7 profile report</title>\n<style>");
  page.raw(style_sheet).raw("</style>\n</head>\n<body>\n<main>\n");
  page.raw("<header><h1>Profile report</h1><p class=\"source\" data-field=\"title\">");
  page.text(contents.title).raw("</p></header>\n");
}

void headline(Page& page, const ReportContents& contents) {
  const profile::QueryReport& all = contents.kinds;
  page.raw("<section id=\"headline\">\n<h2>Headline</h2>\n<dl class=\"figures\">\n");
  const auto figure = [&page](std::string_view name, std::string_view field,
                              const std::string& value, std::string_view unit) {
    page.raw("<div><dt>").raw(name).raw("</dt><dd><span data-field=\"").raw(field).raw("\">");
    page.text(value).raw("</span>");
    if (!unit.empty()) {
      page.raw(" <small>").raw(unit).raw("</small>");
    }
    page.raw("</dd></div>\n");
  };
  figure("tiles", "tile_count", grouped(all.tile_count), "");
  figure("samples", "sample_count", grouped(all.sample_count), "");
  figure("profile span", "profile_span_cycles", grouped(all.profile_span_cycles), "cycles");
  figure("profile span", "profile_span_ms", milliseconds(all.profile_span_ms), "ms");
  figure("clock", "clock_hz", grouped(all.clock_hz), all.clock_hz == 0 ? "Hz (unknown)" : "Hz");
  page.raw(
      "</dl>\n<p class=\"note\">Offsets and spans below are cycles on the profile's common "
      "time line, after the first ");
  page.text(grouped(contents.overview.crop_cycles));
  page.raw(
      " cycles, in which tiles were still entering the run (the entry span), as queries "
      "count them; exchanges count from the very first entry.");
  if (all.clock_hz == 0) {
    page.raw(" The clock is unknown, so every time in milliseconds reads 0.");
  }
  page.raw("</p>\n</section>\n");
}

// Horizontal bars of phase cycles against the profile span, one per group.
void group_bars(Page& page, const profile::QueryReport& report,
                const std::vector<Colour>& colours) {
  page.raw("<div class=\"bars\">\n");
  for (std::size_t index = 0; index < report.groups.size(); ++index) {
    const auto& group = report.groups[index];
    const double share = report.profile_span_cycles == 0
                             ? 0.0
                             : static_cast<double>(group.phase_cycles) /
                                   static_cast<double>(report.profile_span_cycles);
    page.raw("<span class=\"label\" title=\"").text(group.name).raw("\">");
    page.text(group.name).raw("</span><span class=\"track\"><span class=\"bar\" style=\"width:");
    page.raw(coordinate(100.0 * std::min(share, 1.0))).raw("%;background:");
    page.raw(css(colours[index])).raw("\"></span></span><span class=\"value\">");
    page.text(grouped(group.phase_cycles)).raw(" cycles \u00b7 ");
    page.text(percent(group.phase_cycles, report.profile_span_cycles)).raw("</span>\n");
  }
  page.raw("</div>\n");
}

void group_table(Page& page, std::string_view id, const profile::QueryReport& report) {
  page.raw("<div class=\"scroll\"><table id=\"").raw(id).raw("\">\n<thead><tr>");
  for (const std::string_view column :
       {"group", "samples", "tiles", "phase cycles", "phase ms", "share of span", "work cycles",
        "active tiles", "mean", "p50", "p95", "max", "useful", "lanes", "device"}) {
    page.raw("<th>").raw(column).raw("</th>");
  }
  page.raw("</tr></thead>\n<tbody>\n");
  for (const auto& group : report.groups) {
    page.raw("<tr><td class=\"name\" title=\"").text(group.name).raw("\">");
    page.text(group.name).raw("</td>");
    for (const std::string& cell :
         {grouped(group.sample_count), grouped(group.tile_count), grouped(group.phase_cycles),
          milliseconds(group.phase_ms), percent(group.phase_cycles, report.profile_span_cycles),
          grouped(group.work_cycles), fmt::format("{:.2f}", group.average_active_tiles),
          fmt::format("{:.1f}", group.mean_cycles), grouped(group.p50_cycles),
          grouped(group.p95_cycles), grouped(group.maximum_cycles), ratio(group.useful_utilization),
          ratio(group.work_lane_occupancy), ratio(group.device_useful_utilization)}) {
      page.raw("<td>").text(cell).raw("</td>");
    }
    page.raw("</tr>\n");
  }
  page.raw("</tbody></table></div>\n");
}

void time_section(Page& page, const ReportContents& contents) {
  page.raw("<section id=\"time\">\n<h2>Where the time went</h2>\n");
  page.raw(
      "<p class=\"note\">Bars show phase cycles, the stretch of the time line that a group's "
      "samples cover on any tile, against the profile span. Work cycles add up every "
      "tile's samples; useful, lanes and device are the useful-work ratios (useful cycles "
      "per estimated work cycle, per physical work cycle and per cycle of every tile), "
      "\u2013 where the steps carry no useful-work figures.</p>\n");
  page.raw("<h3>By kind</h3>\n");
  std::vector<Colour> colours;
  for (const auto& group : contents.kinds.groups) {
    const auto kind = kind_of_word(group.name);
    colours.push_back(kind ? kind_colours[*kind] : total_colour);
  }
  group_bars(page, contents.kinds, colours);
  group_table(page, "kind-table", contents.kinds);

  page.raw("<h3>Top compute kernels by phase cycles</h3>\n");
  if (contents.kernels.groups.empty()) {
    page.raw("<p class=\"note\">No compute samples.</p>\n");
  } else {
    group_bars(page, contents.kernels,
               std::vector<Colour>(contents.kernels.groups.size(), kind_colours[1]));
    group_table(page, "kernel-table", contents.kernels);
  }
  page.raw("</section>\n");
}

void exchange_chart(Page& page, const std::vector<profile::ExchangeBoundary>& boundaries) {
  constexpr double plot_height = 200.0;
  constexpr double bottom = 30.0;
  std::uint64_t largest = 1;
  for (const auto& boundary : boundaries) {
    largest =
        std::max({largest, boundary.arrival_spread_cycles + boundary.after_last_arrival_cycles,
                  boundary.scheduled_event_cycles.value_or(0)});
  }
  // Past the bars there is room for, each bar stands for a run of exchanges and shows the
  // one of them that took longest.
  const std::size_t bar_count = std::min(boundaries.size(), largest_drawn_exchanges);
  const double pitch = chart_width / static_cast<double>(bar_count);
  const double bar_width = pitch >= 4.0 ? pitch * 0.75 : pitch;
  const auto height_of = [&](std::uint64_t cycles) {
    return plot_height * static_cast<double>(cycles) / static_cast<double>(largest);
  };

  page.raw("<svg id=\"exchange-chart\" role=\"img\" viewBox=\"0 0 ")
      .raw(coordinate(axis_width + chart_width + 10))
      .raw(" ")
      .raw(coordinate(plot_height + bottom + 8))
      .raw("\" width=\"")
      .raw(coordinate(axis_width + chart_width + 10))
      .raw("\" height=\"")
      .raw(coordinate(plot_height + bottom + 8))
      .raw(
          "\">\n<title>Arrival spread and time after the last arrival of every exchange, "
          "against the scheduled length</title>\n");
  for (int tick = 0; tick <= 4; ++tick) {
    const auto cycles = static_cast<std::uint64_t>(static_cast<double>(largest) * tick / 4.0);
    const double y = 8 + plot_height - height_of(cycles);
    page.raw("<line x1=\"").raw(coordinate(axis_width)).raw("\" x2=\"");
    page.raw(coordinate(axis_width + chart_width)).raw("\" y1=\"").raw(coordinate(y));
    page.raw("\" y2=\"").raw(coordinate(y)).raw("\" stroke=\"#e4e6ea\"/>");
    page.raw("<text x=\"").raw(coordinate(axis_width - 6)).raw("\" y=\"").raw(coordinate(y + 4));
    page.raw("\" text-anchor=\"end\">").text(grouped(cycles)).raw("</text>\n");
  }
  // Bars a pixel or two wide would show the seams of anti-aliasing as stripes.
  page.raw("<g shape-rendering=\"crispEdges\">\n");
  for (std::size_t bar = 0; bar < bar_count; ++bar) {
    const std::size_t first = first_of_part(bar, bar_count, boundaries.size());
    const std::size_t end = first_of_part(bar + 1, bar_count, boundaries.size());
    std::size_t index = first;
    for (std::size_t other = first + 1; other < end; ++other) {
      const auto length = [&](std::size_t at) {
        return boundaries[at].arrival_spread_cycles + boundaries[at].after_last_arrival_cycles;
      };
      if (length(other) > length(index)) {
        index = other;
      }
    }
    const auto& boundary = boundaries[index];
    const double x = axis_width + pitch * static_cast<double>(bar) + (pitch - bar_width) / 2;
    const double spread = height_of(boundary.arrival_spread_cycles);
    const double after = height_of(boundary.after_last_arrival_cycles);
    page.raw("<g><title>");
    if (end - first > 1) {
      page.text(fmt::format("exchanges {} to {}, the longest shown; ", first + 1, end));
    }
    page.text(fmt::format(
        "exchange {}: epoch {}, phase {}; arrival spread {} cycles, after the "
        "last arrival {} cycles, scheduled {}; last to arrive: tile {}",
        index + 1, boundary.epoch, boundary.phase, grouped(boundary.arrival_spread_cycles),
        grouped(boundary.after_last_arrival_cycles),
        boundary.scheduled_event_cycles ? grouped(*boundary.scheduled_event_cycles) + " cycles"
                                        : std::string("unknown"),
        boundary.last_arriving_tile));
    page.raw("</title><rect x=\"").raw(coordinate(x)).raw("\" y=\"");
    page.raw(coordinate(8 + plot_height - spread)).raw("\" width=\"").raw(coordinate(bar_width));
    page.raw("\" height=\"").raw(coordinate(spread)).raw("\" fill=\"").raw(css(waiting_colour));
    page.raw("\"/><rect x=\"").raw(coordinate(x)).raw("\" y=\"");
    page.raw(coordinate(8 + plot_height - spread - after)).raw("\" width=\"");
    page.raw(coordinate(bar_width)).raw("\" height=\"").raw(coordinate(after));
    page.raw("\" fill=\"").raw(css(running_colour)).raw("\"/>");
    if (boundary.scheduled_event_cycles) {
      const double y = 8 + plot_height - spread - height_of(*boundary.scheduled_event_cycles);
      page.raw("<line x1=\"").raw(coordinate(x - std::min(2.0, pitch / 4)));
      page.raw("\" x2=\"").raw(coordinate(x + bar_width + std::min(2.0, pitch / 4)));
      page.raw("\" y1=\"").raw(coordinate(y)).raw("\" y2=\"").raw(coordinate(y));
      page.raw("\" stroke=\"#111\" stroke-width=\"1.5\"/>");
    }
    page.raw("</g>\n");
  }
  page.raw("</g>\n");
  const double label_y = 8 + plot_height + 16;
  if (bar_count == boundaries.size() && boundaries.size() <= 40) {
    for (std::size_t index = 0; index < boundaries.size(); ++index) {
      const double x = axis_width + pitch * (static_cast<double>(index) + 0.5);
      page.raw("<text x=\"").raw(coordinate(x)).raw("\" y=\"").raw(coordinate(label_y));
      page.raw("\" text-anchor=\"middle\">").text(std::to_string(boundaries[index].phase));
      page.raw("</text>");
    }
    page.raw("\n");
  } else {
    page.raw("<text x=\"").raw(coordinate(axis_width)).raw("\" y=\"").raw(coordinate(label_y));
    page.raw("\">exchange 1</text><text x=\"").raw(coordinate(axis_width + chart_width));
    page.raw("\" y=\"").raw(coordinate(label_y)).raw("\" text-anchor=\"end\">exchange ");
    page.text(grouped(boundaries.size())).raw("</text>\n");
  }
  page.raw("</svg>\n");
}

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
        "</span> exchanges in the order they ended. Each bar stacks the arrival spread (early "
        "tiles waiting for the last one) under the time the exchange ran after the last "
        "arrival; the black tick marks the scheduled length on top of the spread. Positions "
        "count from the first entry of any tile, with nothing cropped.</p>\n");
    if (boundaries.size() > largest_drawn_exchanges) {
      page.raw("<p class=\"note\" data-field=\"exchange_bars\">Too many to draw one by one: ");
      page.text(grouped(largest_drawn_exchanges));
      page.raw(" bars, each for a run of exchanges in order, showing the longest of them.</p>\n");
    }
    page.raw("<div class=\"legend\"><span>");
    swatch(page, waiting_colour);
    page.raw("arrival spread</span><span>");
    swatch(page, running_colour);
    page.raw("after the last arrival</span><span>");
    swatch(page, total_colour);
    page.raw("scheduled length</span></div>\n");
    exchange_chart(page, boundaries);
  }

  page.raw(
      "<h3>Totals</h3>\n<table id=\"exchange-totals\">\n<thead><tr><th>total</th>"
      "<th>value</th></tr></thead>\n<tbody>\n");
  const auto total = [&page](std::string_view name, std::string_view field, std::uint64_t value) {
    page.raw("<tr><td class=\"name\">").raw(name).raw("</td><td data-field=\"").raw(field);
    page.raw("\">").text(grouped(value)).raw("</td></tr>\n");
  };
  total("exchange samples", "exchange_samples", summary.exchange_samples);
  total("described samples", "described_samples", summary.described_samples);
  total("send intervals", "send_intervals", summary.send_intervals);
  total("receive intervals", "receive_intervals", summary.receive_intervals);
  total("partner busy intervals", "partner_busy_intervals", summary.partner_busy_intervals);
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
    page.raw(boundaries.size() <= 12 ? "<details open>" : "<details>");
    if (listed == boundaries.size()) {
      page.raw("<summary>Every exchange (").text(grouped(boundaries.size()));
      page.raw(")</summary>\n");
    } else {
      page.raw("<summary>The first ").text(grouped(listed)).raw(" of ");
      page.text(grouped(boundaries.size()));
      page.raw(" exchanges (vorn-profile exchanges lists them all)</summary>\n");
    }
    page.raw("<div class=\"scroll\"><table id=\"exchange-table\">\n<thead><tr>");
    for (const std::string_view column :
         {"#", "epoch", "phase", "first entry", "last entry", "last exit", "arrival spread",
          "after last arrival", "scheduled", "last tile"}) {
      page.raw("<th>").raw(column).raw("</th>");
    }
    page.raw("</tr></thead>\n<tbody>\n");
    for (std::size_t index = 0; index < listed; ++index) {
      const auto& boundary = boundaries[index];
      page.raw("<tr>");
      for (const std::string& cell :
           {std::to_string(index + 1), std::to_string(boundary.epoch),
            std::to_string(boundary.phase), grouped(boundary.first_entry),
            grouped(boundary.last_entry), grouped(boundary.last_exit),
            grouped(boundary.arrival_spread_cycles), grouped(boundary.after_last_arrival_cycles),
            boundary.scheduled_event_cycles ? grouped(*boundary.scheduled_event_cycles)
                                            : std::string("\u2013"),
            std::to_string(boundary.last_arriving_tile)}) {
        page.raw("<td>").text(cell).raw("</td>");
      }
      page.raw("</tr>\n");
    }
    page.raw("</tbody></table></div></details>\n");
  }
  page.raw("</section>\n");
}

void tile_section(Page& page, const ReportContents& contents) {
  const auto& tiles = contents.tiles;
  page.raw("<section id=\"tiles\">\n<h2>Tiles</h2>\n");
  if (tiles.empty()) {
    page.raw("<p class=\"note\">No tiles.</p>\n</section>\n");
    return;
  }
  page.raw(
      "<p class=\"note\">The cycles of each kind on every tile, tiles across in order of "
      "their number. Each row runs from pale (the tile with the fewest cycles of that kind, or "
      "three quarters of the most when every tile has more) to full colour (the most), so that "
      "slow and idle tiles stand out; hover a tile for its figures.</p>\n");
  // Past the columns there is room for, each column is the mean of a run of tiles.
  const std::size_t column_count = std::min(tiles.size(), largest_drawn_tiles);
  if (column_count < tiles.size()) {
    page.raw("<p class=\"note\" data-field=\"tile_columns\">Too many tiles to draw one by one: ");
    page.text(grouped(column_count));
    page.raw(" columns, each the mean of a run of about ");
    page.text(grouped((tiles.size() + column_count - 1) / column_count));
    page.raw(" tiles in order; the table below names the extremes tile by tile.</p>\n");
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
  const auto row_colour = [](std::size_t row) {
    return row == 0 ? total_colour : kind_colours[listed_kinds[row - 1]];
  };

  constexpr double label_width = 120.0;
  constexpr double row_height = 22.0;
  const double pitch = chart_width / static_cast<double>(column_count);
  const double width = label_width + chart_width + 10;
  const double height = row_height * row_count + 20;
  page.raw("<svg id=\"tile-strip\" role=\"img\" viewBox=\"0 0 ").raw(coordinate(width)).raw(" ");
  page.raw(coordinate(height)).raw("\" width=\"").raw(coordinate(width)).raw("\" height=\"");
  page.raw(coordinate(height)).raw("\">\n<title>Cycles of each kind on every tile</title>\n");
  for (std::size_t row = 0; row < row_count; ++row) {
    page.raw("<text x=\"0\" y=\"").raw(coordinate(row_height * static_cast<double>(row) + 15));
    page.raw("\">").raw(row_name(row)).raw("</text>");
  }
  page.raw("\n");
  // Without this the gaps that anti-aliasing leaves between hairline columns show as stripes.
  page.raw("<g shape-rendering=\"crispEdges\">\n");
  for (std::size_t column = 0; column < column_count; ++column) {
    const std::size_t first = first_of_part(column, column_count, tiles.size());
    const std::size_t end = first_of_part(column + 1, column_count, tiles.size());
    // The mean of the column's tiles: between the extremes, so on the same scale.
    const auto column_value = [&](std::size_t row) {
      WideUnsigned sum = 0;
      for (std::size_t tile = first; tile < end; ++tile) {
        sum += value(row, tile);
      }
      return static_cast<std::uint64_t>(sum / (end - first));
    };
    if (end - first == 1) {
      const auto& activity = tiles[first];
      page.raw("<g data-tile=\"").raw(std::to_string(activity.physical_tile)).raw("\"><title>");
      std::string title = fmt::format("tile {}: {} samples", activity.physical_tile,
                                      grouped(activity.visible_samples));
      for (std::size_t row = 0; row < row_count; ++row) {
        title += fmt::format("; {} {}", row_name(row), grouped(value(row, first)));
      }
      page.text(title + " cycles").raw("</title>");
    } else {
      page.raw("<g><title>");
      std::string title = fmt::format("tiles {} to {}, {} tiles; mean", tiles[first].physical_tile,
                                      tiles[end - 1].physical_tile, end - first);
      for (std::size_t row = 0; row < row_count; ++row) {
        title += fmt::format("; {} {}", row_name(row), grouped(column_value(row)));
      }
      page.text(title + " cycles").raw("</title>");
    }
    const double x = label_width + pitch * static_cast<double>(column);
    for (std::size_t row = 0; row < row_count; ++row) {
      const std::uint64_t most = value(row, extremes[row].most);
      // The scale starts at the fewest cycles, but never above three quarters of the most:
      // tiles that differ by a fraction of a percent should look alike, not like a bar code.
      const std::uint64_t floor = std::min(value(row, extremes[row].least), most - most / 4);
      const std::uint64_t shown = std::max(column_value(row), floor);
      const double share =
          most == floor ? 1.0
                        : static_cast<double>(shown - floor) / static_cast<double>(most - floor);
      const Colour colour =
          most == 0 ? pale_colour : mix(pale_colour, row_colour(row), 0.12 + 0.88 * share);
      page.raw("<rect x=\"").raw(coordinate(x)).raw("\" y=\"");
      page.raw(coordinate(row_height * static_cast<double>(row) + 2)).raw("\" width=\"");
      page.raw(coordinate(pitch + 0.01)).raw("\" height=\"").raw(coordinate(row_height - 4));
      page.raw("\" fill=\"").raw(css(colour)).raw("\"/>");
    }
    page.raw("</g>\n");
  }
  page.raw("</g>\n<text x=\"").raw(coordinate(label_width)).raw("\" y=\"");
  page.raw(coordinate(height - 4)).raw("\">tile ");
  page.text(std::to_string(tiles.front().physical_tile));
  page.raw("</text><text x=\"").raw(coordinate(label_width + chart_width)).raw("\" y=\"");
  page.raw(coordinate(height - 4)).raw("\" text-anchor=\"end\">tile ");
  page.text(std::to_string(tiles.back().physical_tile)).raw("</text>\n</svg>\n");

  page.raw(
      "<table id=\"tile-extremes\">\n<thead><tr><th>kind</th><th>fewest cycles</th>"
      "<th>on tile</th><th>most cycles</th><th>on tile</th></tr></thead>\n<tbody>\n");
  for (std::size_t row = 0; row < row_count; ++row) {
    const std::size_t least = extremes[row].least;
    const std::size_t most = extremes[row].most;
    page.raw("<tr><td class=\"name\">").raw(row_name(row)).raw("</td><td>");
    page.text(grouped(value(row, least))).raw("</td><td>");
    page.text(std::to_string(tiles[least].physical_tile)).raw("</td><td>");
    page.text(grouped(value(row, most))).raw("</td><td>");
    page.text(std::to_string(tiles[most].physical_tile)).raw("</td></tr>\n");
  }
  page.raw("</tbody></table>\n</section>\n");
}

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
      std::uint8_t* pixel = rgb.data() + (row * columns + column) * 3;
      const std::array<double, 3> empty{empty_colour.red, empty_colour.green, empty_colour.blue};
      for (std::size_t channel = 0; channel < 3; ++channel) {
        const double mixed = colour[channel] + (1.0 - covered) * empty[channel];
        pixel[channel] = static_cast<std::uint8_t>(std::clamp(mixed + 0.5, 0.0, 255.0));
      }
    }
  }
  return detail::encode_png_rgb(static_cast<std::uint32_t>(columns),
                                static_cast<std::uint32_t>(rows), rgb);
}

void overview_section(Page& page, const ReportContents& contents) {
  const profile::TimeGrid& grid = contents.overview;
  page.raw("<section id=\"overview\">\n<h2>Overview</h2>\n");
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

  KindCycles totals{};
  for (const KindCycles& cell : grid.cells) {
    for (std::size_t kind = 0; kind < kind_count; ++kind) {
      totals[kind] += cell[kind];
    }
  }
  // Every tile busy over the whole span: what the shares of the legend are shares of.
  std::uint64_t tile_count = 0;
  for (const auto& row : grid.rows) {
    tile_count += row.tile_count;
  }
  const std::uint64_t capacity = grid.span_cycles * tile_count;
  page.raw("<div class=\"legend\">");
  for (const std::size_t kind : listed_kinds) {
    page.raw("<span>");
    swatch(page, kind_colours[kind]);
    page.raw(kind_word(kind)).raw(" <span data-field=\"overview-").raw(kind_word(kind));
    page.raw("\">").text(grouped(totals[kind])).raw("</span> cycles (");
    page.text(percent(totals[kind], capacity)).raw(")</span>");
  }
  page.raw("<span>");
  swatch(page, empty_colour);
  page.raw("no sample</span></div>\n");

  const double image_height = static_cast<double>(grid.rows.size()) *
                              static_cast<double>(std::max<std::size_t>(1, 480 / grid.rows.size()));
  constexpr double bottom = 34.0;
  const double width = axis_width + chart_width + 10;
  const double height = image_height + bottom + 4;
  page.raw("<svg id=\"overview-image\" role=\"img\" viewBox=\"0 0 ").raw(coordinate(width));
  page.raw(" ").raw(coordinate(height)).raw("\" width=\"").raw(coordinate(width));
  page.raw("\" height=\"")
      .raw(coordinate(height))
      .raw(
          "\">\n<title>Every tile over time, "
          "coloured by kind</title>\n");
  page.raw("<image x=\"").raw(coordinate(axis_width)).raw("\" y=\"4\" width=\"");
  page.raw(coordinate(chart_width)).raw("\" height=\"").raw(coordinate(image_height));
  page.raw(
      "\" preserveAspectRatio=\"none\" style=\"image-rendering:pixelated\" "
      "href=\"data:image/png;base64,");
  std::string encoded;
  detail::append_base64(encoded, overview_png(grid));
  page.raw(encoded).raw("\"/>\n");
  page.raw("<rect x=\"").raw(coordinate(axis_width)).raw("\" y=\"4\" width=\"");
  page.raw(coordinate(chart_width)).raw("\" height=\"").raw(coordinate(image_height));
  page.raw("\" fill=\"none\" stroke=\"#888\"/>\n");
  // Tile labels down the left, time labels along the bottom.
  const std::size_t tile_ticks = std::min<std::size_t>(grid.rows.size(), 6);
  for (std::size_t tick = 0; tick < tile_ticks; ++tick) {
    const std::size_t row = tile_ticks == 1 ? 0 : tick * (grid.rows.size() - 1) / (tile_ticks - 1);
    const double y =
        4 + image_height * (static_cast<double>(row) + 0.5) / static_cast<double>(grid.rows.size());
    page.raw("<text x=\"").raw(coordinate(axis_width - 6)).raw("\" y=\"");
    page.raw(coordinate(y + 4)).raw("\" text-anchor=\"end\">tile ");
    page.text(std::to_string(grid.rows[row].first_tile)).raw("</text>");
  }
  page.raw("\n");
  for (int tick = 0; tick <= 4; ++tick) {
    const auto column = static_cast<std::size_t>(grid.columns * static_cast<std::size_t>(tick) / 4);
    const std::uint64_t offset = grid.column_starts[column];
    const double x = axis_width + chart_width * tick / 4.0;
    const std::string_view anchor = tick == 0 ? "start" : tick == 4 ? "end" : "middle";
    page.raw("<line x1=\"").raw(coordinate(x)).raw("\" x2=\"").raw(coordinate(x));
    page.raw("\" y1=\"").raw(coordinate(4 + image_height)).raw("\" y2=\"");
    page.raw(coordinate(8 + image_height)).raw("\" stroke=\"#888\"/>");
    page.raw("<text x=\"").raw(coordinate(x)).raw("\" y=\"").raw(coordinate(image_height + 20));
    page.raw("\" text-anchor=\"").raw(anchor).raw("\">");
    page.text(cycles_and_ms(offset, contents.kinds.clock_hz)).raw("</text>");
  }
  page.raw("\n</svg>\n</section>\n");
}

}  // namespace

ReportContents gather_report(const package::LeanProfile& profile, const ReportOptions& options) {
  ReportContents contents;
  contents.title = options.title;
  profile::Query by_kind;
  by_kind.group_by = profile::GroupBy::Kind;
  contents.kinds = profile::query(profile, by_kind);
  profile::Query by_kernel;
  by_kernel.group_by = profile::GroupBy::Kernel;
  by_kernel.kind = profile::StepKind::Compute;
  by_kernel.limit = options.kernel_limit;
  contents.kernels = profile::query(profile, by_kernel);
  contents.exchanges = profile::analyze_exchanges(profile);
  contents.tiles = profile::tile_activity(profile);
  contents.overview = profile::time_grid(profile, options.overview);
  return contents;
}

void render_report(std::string& out, const ReportContents& contents) {
  Page page(out);
  head(page, contents);
  headline(page, contents);
  time_section(page, contents);
  exchange_section(page, contents);
  tile_section(page, contents);
  overview_section(page, contents);
  page.raw("<footer>Made by vorn-profile from ").text(contents.title).raw("</footer>\n");
  page.raw("</main>\n</body>\n</html>\n");
}

void append_escaped(std::string& out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80U) {
      switch (byte) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&#39;";
          break;
        case '\t':
        case '\n':
        case '\r':
          out += static_cast<char>(byte);
          break;
        default:
          if (byte < 0x20U || byte == 0x7FU) {
            out += replacement_character;
          } else {
            out += static_cast<char>(byte);
          }
      }
      ++at;
      continue;
    }
    const std::size_t length = json::detail::utf8_sequence_length(text, at);
    // U+0080 to U+009F are control characters too; in UTF-8 they are C2 80 to C2 9F.
    // Bidirectional formatting characters could make one name pass for another.
    const bool control =
        (length == 2 && byte == 0xC2U && static_cast<unsigned char>(text[at + 1]) < 0xA0U) ||
        json::detail::bidirectional_control_length(text, at) > 0;
    if (length == 0 || control) {
      out += replacement_character;
      at += length == 0 ? 1 : length;
      continue;
    }
    out.append(text.substr(at, length));
    at += length;
  }
}

}  // namespace vorn::html
