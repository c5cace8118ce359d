#include "vorn/html/report.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/format_ms.hpp"
#include "common/shell_quote.hpp"
#include "common/utf8.hpp"
#include "common/wide_integer.hpp"
#include "png.hpp"
#include "vorn/fields/fields.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::html {

namespace {

using profile::KindCycles;

// The column title of the field holding `Member`, as the program's text tables title it.
template <auto Member>
constexpr std::string_view title() {
  return fields::field_title<Member>();
}

constexpr std::size_t kind_count = std::tuple_size_v<KindCycles>;

struct Colour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// One colour per kind, in the order of the kinds' numbers: exchange, compute,
// synchronization, idle. Blue, orange, a near-black plum and a light grey differ in
// lightness as much as in hue, so every pair stays at least 40 CIELAB units apart under
// simulated protanopia, deuteranopia and tritanopia (the browser test checks it); the
// previous pink and mid grey merged under deuteranopia.
constexpr std::array<Colour, kind_count> kind_colours{{
    {230, 159, 0},
    {0, 114, 178},
    {59, 26, 48},
    {212, 212, 212},
}};
// Text drawn on each kind's colour: white on the dark ones.
constexpr std::array<std::string_view, kind_count> kind_text_colours{"#1d1d1f", "#ffffff",
                                                                     "#ffffff", "#1d1d1f"};
constexpr Colour empty_colour{255, 255, 255};
constexpr Colour total_colour{51, 51, 51};
constexpr Colour waiting_colour{213, 94, 0};
constexpr Colour running_colour{0, 114, 178};

// The colour and the word of each verdict, in the order of `profile::Verdict`.
constexpr std::array<Colour, 5> verdict_colours{{
    {160, 160, 160},  // unchanged
    {213, 94, 0},     // slower
    {0, 114, 178},    // faster
    {0, 158, 115},    // added
    {59, 26, 48},     // removed
}};

// Kinds in the order the page lists them: the work first, the waiting last.
constexpr std::array<std::size_t, kind_count> listed_kinds{1, 0, 2, 3};

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Page geometry, in CSS pixels. Charts are 900 wide with 14 px text: squeezed into the
// 722 px that a section has in an 800 px window, the text still reads at 11 px.
constexpr double svg_width = 900.0;
constexpr double axis_width = 70.0;

using WideUnsigned = common::Uint128;  // sums of 64-bit cycle counts
// What the page draws and lists, whatever the profile holds: beyond these, tiles,
// supersteps and exchanges share a mark, and the tables stop. A page of 10^6 tiles or 10^5
// exchanges thus stays a few megabytes; the program's JSON has every figure.
constexpr std::size_t largest_listed_tiles = 2000;
// Columns and bars narrower than about two pixels beat against a repeating program and
// show stripes that are in no profile: beyond these, runs of supersteps share a column.
constexpr std::size_t largest_drawn_bins = 360;
constexpr std::size_t largest_drawn_exchanges = 300;
constexpr std::size_t largest_listed_exchanges = 1000;
constexpr std::size_t distribution_points = 360;
constexpr std::size_t listed_supersteps = 10;
constexpr std::size_t listed_worst_exchanges = 10;
constexpr std::size_t listed_distributions = 8;

// The first of `count` items in part `part` of `parts` equal runs, in order.
std::size_t first_of_part(std::size_t part, std::size_t parts, std::size_t count) {
  // At most a few thousand parts of at most 2^40 items: the product fits in 64 bits.
  return static_cast<std::size_t>(std::uint64_t{part} * count / parts);
}

std::string css(Colour colour) {
  return fmt::format("#{:02x}{:02x}{:02x}", colour.red, colour.green, colour.blue);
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

std::string grouped_signed(std::int64_t value) {
  return value < 0
             ? "\u2212" + grouped(static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value))
             : grouped(static_cast<std::uint64_t>(value));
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

double share_of(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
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
  return text == "-0" ? std::string("0") : text;
}

// Axis ticks at round values: 1, 2 or 5 times a power of ten apart, from 0 to the first
// tick at or above `largest`, at most `most_ticks` steps.
struct Ticks {
  std::uint64_t step = 1;
  std::uint64_t top = 1;
};

Ticks round_ticks(std::uint64_t largest, std::uint64_t most_ticks) {
  largest = std::max<std::uint64_t>(largest, 1);
  for (std::uint64_t power = 1;; power *= 10) {
    for (const std::uint64_t multiple : {1U, 2U, 5U}) {
      const std::uint64_t step = multiple * power;
      const std::uint64_t steps = (largest + step - 1) / step;
      if (steps <= most_ticks) {
        return {.step = step, .top = steps * step};
      }
    }
  }
}

// 12000 as "12k", 3500000 as "3.5M": tick labels short enough for a narrow axis.
std::string short_number(std::uint64_t value) {
  const auto scaled = [value](double unit, std::string_view suffix) {
    std::string text = fmt::format("{:.1f}", static_cast<double>(value) / unit);
    if (text.ends_with(".0")) {
      text.resize(text.size() - 2);
    }
    return text + std::string(suffix);
  };
  if (value >= 1'000'000'000) {
    return scaled(1e9, "G");
  }
  if (value >= 1'000'000) {
    return scaled(1e6, "M");
  }
  if (value >= 10'000) {
    return scaled(1e3, "k");
  }
  return grouped(value);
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
  Page& number(double value) {
    out_ += coordinate(value);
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
h3 { font-size: 15px; margin: 14px 0 6px; }
p.note { color: #555; margin: 6px 0; max-width: 1000px; }
p.verdict { font-size: 16px; margin: 6px 0 10px; }
dl.figures { display: flex; flex-wrap: wrap; gap: 10px 36px; margin: 0 0 8px; }
dl.figures dt { color: #555; font-size: 12px; text-transform: uppercase; letter-spacing: .04em; }
dl.figures dd { margin: 0; font-size: 20px; font-weight: 600; font-variant-numeric: tabular-nums; }
dl.figures dd small { font-size: 13px; font-weight: 400; color: #555; }
table { border-collapse: collapse; font-variant-numeric: tabular-nums; margin: 4px 0;
  font-size: 13px; }
th, td { padding: 2px 6px; border-bottom: 1px solid #eceef1; white-space: nowrap; }
th { font-weight: 600; text-align: right; vertical-align: bottom; background: #f7f8fa; }
td { text-align: right; }
th:first-child, th.name, td.name { text-align: left; }
td.name { min-width: 9em; max-width: 260px; white-space: normal; overflow-wrap: anywhere; }
td code { white-space: normal; overflow-wrap: anywhere; font-size: 12px; }
td.command { text-align: left; min-width: 200px; white-space: normal; }
.scroll { overflow-x: auto; }
.bars { display: grid; grid-template-columns: minmax(100px, 240px) minmax(100px, 1fr) auto;
  gap: 3px 10px; align-items: center; max-width: 1180px; }
.bars .label { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.bars svg { width: 100%; height: 16px; }
.bars .value { font-variant-numeric: tabular-nums; color: #333; white-space: nowrap; }
.legend { display: flex; flex-wrap: wrap; gap: 4px 20px; margin: 6px 0; }
.legend svg { display: inline-block; vertical-align: -1px; margin-right: 5px; }
svg { display: block; max-width: 100%; height: auto; }
svg text { font: 14px system-ui, "DejaVu Sans", sans-serif; fill: #333; }
svg text.on-bar { font-weight: 600; }
details summary { cursor: pointer; color: #0b5cad; margin: 6px 0; }
footer { color: #777; font-size: 12px; text-align: center; }
/* Narrower than the widest table, headers wrap (on paper too). */
@media (max-width: 1240px) {
  th { white-space: normal; }
}
/* A narrow screen drops the group tables' work cycles and share of tile time, which the
   bars right above them show, and phase ms beside phase cycles, rather than make the
   reader scroll sideways. */
@media screen and (max-width: 900px) {
  table { font-size: 12px; }
  th, td { padding: 2px 3px; }
  table.groups :is(th, td):is(:nth-child(4), :nth-child(5), :nth-child(7)) { display: none; }
}
/* Paper keeps every column: smaller figures, names and headers wrapped; a section may
   break across pages, a chart, a row or a heading from what follows it may not. */
@media print {
  body { background: #fff; font-size: 10pt; }
  main { max-width: none; padding: 0; }
  section { border: none; padding: 0; margin: 0 0 12pt; }
  h2, h3 { break-after: avoid-page; }
  svg, tr, dl.figures, .legend { break-inside: avoid; }
  .scroll { overflow: visible; }
  table { font-size: 7pt; }
  th, td { padding: 1pt 2pt; }
  td.name { max-width: none; }
  details summary { color: #1d1d1f; }
}
)";

// A small square of a colour, drawn so that it prints without background graphics.
void swatch(Page& page, Colour colour) {
  page.raw("<svg width=\"12\" height=\"12\" viewBox=\"0 0 12 12\" aria-hidden=\"true\">");
  page.raw("<rect x=\".5\" y=\".5\" width=\"11\" height=\"11\" fill=\"").raw(css(colour));
  page.raw("\" stroke=\"#0006\"/></svg>");
}

void svg_open(Page& page, std::string_view id, double width, double height,
              std::string_view title) {
  page.raw("<svg id=\"").raw(id).raw("\" role=\"img\" viewBox=\"0 0 ").number(width).raw(" ");
  page.number(height).raw("\" width=\"").number(width).raw("\" height=\"").number(height);
  page.raw("\">\n<title>").text(title).raw("</title>\n");
}

void text_at(Page& page, double x, double y, std::string_view anchor, std::string_view words,
             std::string_view extra = {}) {
  page.raw("<text x=\"").number(x).raw("\" y=\"").number(y).raw("\"");
  if (anchor != "start") {
    page.raw(" text-anchor=\"").raw(anchor).raw("\"");
  }
  page.raw(extra).raw(">").text(words).raw("</text>");
}

void rect_at(Page& page, double x, double y, double width, double height, Colour colour,
             std::string_view extra = {}) {
  page.raw("<rect x=\"").number(x).raw("\" y=\"").number(y).raw("\" width=\"").number(width);
  page.raw("\" height=\"").number(height).raw("\" fill=\"").raw(css(colour)).raw("\"");
  page.raw(extra).raw("/>");
}

void line_at(Page& page, double x1, double y1, double x2, double y2, std::string_view stroke) {
  page.raw("<line x1=\"").number(x1).raw("\" y1=\"").number(y1).raw("\" x2=\"").number(x2);
  page.raw("\" y2=\"").number(y2).raw("\" stroke=\"").raw(stroke).raw("\"/>");
}

// A vertical axis of cycles from `top_y` (the top tick) down to `bottom_y` (0), with grid
// lines across the plot and its unit above it.
void cycle_axis(Page& page, const Ticks& ticks, double left, double right, double top_y,
                double bottom_y, std::string_view unit) {
  for (std::uint64_t value = 0; value <= ticks.top; value += ticks.step) {
    const double y = bottom_y - (bottom_y - top_y) * share_of(value, ticks.top);
    line_at(page, left, y, right, y, value == 0 ? "#888" : "#e4e6ea");
    text_at(page, left - 6, y + 5, "end", short_number(value));
  }
  text_at(page, left - 6, top_y - 10, "end", unit);
  page.raw("\n");
}

void head(Page& page, std::string_view title, std::string_view heading,
          std::string_view document_kind) {
  page.raw(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      // Nothing on the page may reach the network, whatever a name in the profile says.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "img-src data:; style-src 'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"generator\" content=\"vorn-profile\">\n<title>");
  page.text(title).raw(" \u00b7 ").raw(document_kind).raw("</title>\n<style>");
  page.raw(style_sheet).raw("</style>\n</head>\n<body>\n<main>\n");
  page.raw("<header><h1>").raw(heading).raw("</h1><p class=\"source\" data-field=\"title\">");
  page.text(title).raw("</p></header>\n");
}

void figure(Page& page, std::string_view name, std::string_view field, std::string_view value,
            std::string_view unit) {
  page.raw("<div><dt>").raw(name).raw("</dt><dd><span data-field=\"").raw(field).raw("\">");
  page.text(value).raw("</span>");
  if (!unit.empty()) {
    page.raw(" <small>").raw(unit).raw("</small>");
  }
  page.raw("</dd></div>\n");
}

KindCycles tile_time_by_kind(const std::vector<profile::TileActivity>& tiles) {
  KindCycles totals{};
  for (const auto& tile : tiles) {
    for (std::size_t kind = 0; kind < kind_count; ++kind) {
      totals[kind] += tile.kind_cycles[kind];
    }
  }
  return totals;
}

// One bar of the whole tile time, a segment per kind with its name written on it where it
// fits, and a legend that gives every share in words.
void kind_bar(Page& page, const KindCycles& totals) {
  const std::uint64_t whole = profile::total_cycles(totals);
  constexpr double bar_height = 34.0;
  svg_open(page, "kind-bar", svg_width, bar_height + 2, "Tile time by kind, 100 % in all");
  double x = 0.0;
  for (const std::size_t kind : listed_kinds) {
    const double width = svg_width * share_of(totals[kind], whole);
    page.raw("<g data-kind=\"").raw(kind_word(kind)).raw("\"><title>");
    page.text(fmt::format("{}: {} cycles, {} of tile time", kind_word(kind), grouped(totals[kind]),
                          percent(totals[kind], whole)));
    page.raw("</title>");
    rect_at(page, x, 1, width, bar_height, kind_colours[kind]);
    // The name and share where they fit (about 8 px a character at 14 px), else the share
    // alone, which the legend's same words tie to its kind.
    const auto fits = [width](const std::string& words) {
      return width >= 8.0 * static_cast<double>(words.size()) + 12;
    };
    const std::string share = percent(totals[kind], whole);
    const std::string named = fmt::format("{} {}", kind_word(kind), share);
    if (fits(named) || fits(share)) {
      text_at(page, x + 6, 1 + bar_height / 2 + 5, "start", fits(named) ? named : share,
              fmt::format(" class=\"on-bar\" style=\"fill:{}\"", kind_text_colours[kind]));
    }
    page.raw("</g>\n");
    x += width;
  }
  page.raw("</svg>\n<div class=\"legend\">");
  for (const std::size_t kind : listed_kinds) {
    page.raw("<span>");
    swatch(page, kind_colours[kind]);
    page.raw(kind_word(kind)).raw(" <span data-field=\"share-").raw(kind_word(kind)).raw("\">");
    page.text(percent(totals[kind], whole)).raw("</span> <small>(");
    page.text(grouped(totals[kind])).raw(" cycles)</small></span>");
  }
  page.raw("</div>\n");
}

std::string change_words(const profile::AdviceResult& advice) {
  const double change = std::round((1.0 - advice.factor) * 1000.0) / 10.0;
  if (change == 0.0) {
    return "unchanged";
  }
  std::string amount = fmt::format("{:.1f}", std::abs(change));
  if (amount.ends_with(".0")) {
    amount.resize(amount.size() - 2);
  }
  return amount + (change > 0 ? " % faster" : " % slower");
}

std::string signed_percent(double value) {
  return fmt::format("{:.2f}%", value);
}

void advice_part(Page& page, const ReportContents& contents) {
  page.raw("<h3>What to fix first</h3>\n");
  if (!contents.advice) {
    page.raw("<p class=\"note\" data-field=\"advice_error\">No ranking: ");
    page.text(profile::error_message(contents.advice.error())).raw("</p>\n");
    return;
  }
  const profile::AdviceResult& advice = *contents.advice;
  const std::uint64_t clock_hz = advice.clock_hz;
  const auto ms_or_cycles = [clock_hz](std::int64_t cycles) {
    if (clock_hz == 0) {
      return grouped_signed(cycles) + " cycles";
    }
    const double ms =
        profile::cycles_to_ms(static_cast<std::uint64_t>(cycles < 0 ? -cycles : cycles), clock_hz);
    return common::format_ms(cycles < 0 ? -ms : ms) + " ms";
  };
  const auto of_run = [&advice](std::int64_t cycles) {
    return advice.replayed_span_cycles == 0
               ? std::string("\u2013")
               : signed_percent(100.0 * static_cast<double>(cycles) /
                                static_cast<double>(advice.replayed_span_cycles));
  };
  page.raw("<p class=\"note\">Each ").text(advice.group_by);
  page.raw(" made ").text(change_words(advice));
  page.raw(
      " and the run replayed with its barriers (vorn-profile advise; docs/methods.md has the "
      "model): the predicted saving of the whole run, next to the naive estimate that a "
      "share-of-time table implies (the group's share of tile time times the same change). "
      "Work on a tile that waits at the next barrier anyway buys nothing, so the ranking can "
      "differ from the shares below.");
  if (!advice.fit_exact) {
    page.raw(" The replay without a change moved ").text(grouped(advice.moved_sample_count));
    page.raw(" samples: treat the figures as estimates.");
  }
  page.raw("</p>\n");
  if (advice.opportunities.empty()) {
    page.raw("<p class=\"note\">Nothing to change: no samples.</p>\n");
  } else {
    const std::size_t listed =
        std::min<std::size_t>(advice.opportunities.size(), contents.advice_limit);
    double largest = 0.0;
    for (std::size_t rank = 0; rank < listed; ++rank) {
      const auto& opportunity = advice.opportunities[rank];
      largest = std::max({largest, std::abs(static_cast<double>(opportunity.saving_cycles)),
                          std::abs(static_cast<double>(opportunity.naive_saving_cycles))});
    }
    page.raw("<div class=\"scroll\"><table id=\"advice-table\">\n<thead><tr>");
    for (const std::string_view column :
         {"#", "change", "saving (bar), naive (line)", "saving", "of the run", "naive estimate",
          "of the run", "if removed, of the run"}) {
      page.raw(column == "change" ? "<th class=\"name\">" : "<th>").raw(column).raw("</th>");
    }
    page.raw("</tr></thead>\n<tbody>\n");
    for (std::size_t rank = 0; rank < listed; ++rank) {
      const auto& opportunity = advice.opportunities[rank];
      page.raw("<tr><td>").text(std::to_string(rank + 1)).raw("</td><td class=\"name\" title=\"");
      page.text(opportunity.name).raw("\">").text(opportunity.name).raw(" ");
      page.text(change_words(advice)).raw("</td><td>");
      // The predicted saving as a bar and the naive estimate as a line across it, one scale.
      constexpr double width = 120.0;
      const auto x_of = [&](std::int64_t cycles) {
        return largest == 0.0 ? 0.0 : width * std::max(0.0, static_cast<double>(cycles)) / largest;
      };
      page.raw("<svg width=\"120\" height=\"14\" viewBox=\"0 0 120 14\" aria-hidden=\"true\">");
      rect_at(page, 0, 2, x_of(opportunity.saving_cycles), 10, kind_colours[1]);
      line_at(page, x_of(opportunity.naive_saving_cycles), 0, x_of(opportunity.naive_saving_cycles),
              14, "#d55e00");
      page.raw("</svg></td><td>");
      page.text(ms_or_cycles(opportunity.saving_cycles)).raw("</td><td>");
      page.text(signed_percent(opportunity.saving_percent)).raw("</td><td>");
      page.text(ms_or_cycles(opportunity.naive_saving_cycles)).raw("</td><td>");
      page.text(of_run(opportunity.naive_saving_cycles)).raw("</td><td>");
      page.text(signed_percent(opportunity.removed_saving_percent));
      page.raw("</td></tr>\n");
    }
    page.raw("</tbody></table></div>\n");
    if (listed < advice.opportunities.size()) {
      page.raw("<p class=\"note\">The first ").text(grouped(listed)).raw(" of ");
      page.text(grouped(advice.opportunities.size()));
      page.raw(" groups; vorn-profile advise lists them all.</p>\n");
    }
  }
  page.raw("<dl class=\"figures\">\n");
  figure(page, "balancing the work between barriers saves", "balance_saving_ms",
         ms_or_cycles(advice.balance_saving_cycles), "");
  figure(page, "of the run", "balance_saving_percent",
         signed_percent(advice.balance_saving_percent), "");
  figure(page, "tile time waiting at barriers", "barrier_wait_cycles",
         grouped(advice.barrier_wait_cycles), "cycles");
  figure(page, "of all tile time", "barrier_wait_share",
         fmt::format("{:.1f}%", 100.0 * advice.barrier_wait_share), "");
  page.raw("</dl>\n");
}

void headline(Page& page, const ReportContents& contents) {
  const profile::QueryResult& all = contents.kinds;
  page.raw("<section id=\"headline\">\n<h2>Headline</h2>\n<dl class=\"figures\">\n");
  figure(page, "tiles", "tile_count", grouped(all.tile_count), "");
  figure(page, "samples", "sample_count", grouped(all.sample_count), "");
  figure(page, "profile span", "profile_span_cycles", grouped(all.profile_span_cycles), "cycles");
  figure(page, "profile span", "profile_span_ms", common::format_ms(all.profile_span_ms), "ms");
  figure(page, "clock", "clock_hz", grouped(all.clock_hz),
         all.clock_hz == 0 ? "Hz (unknown)" : "Hz");
  page.raw("</dl>\n<h3>Tile time by kind</h3>\n");
  page.raw(
      "<p class=\"note\">Tile time is every tile's visible cycles together; each kind's share "
      "of it, so the shares add up to 100 %. Every share on this page is of the tile time, "
      "but utilisation, which is of the tiles' capacity.</p>\n");
  kind_bar(page, tile_time_by_kind(contents.tiles));
  advice_part(page, contents);
  page.raw(
      "<p class=\"note\">Offsets and spans below are cycles on the profile's common "
      "time line, after the first ");
  page.text(grouped(contents.supersteps.crop_cycles));
  page.raw(
      " cycles, in which tiles were still entering the run (the entry span), as queries "
      "count them; exchanges, advise and trace count from the very first entry.");
  if (all.clock_hz == 0) {
    page.raw(" The clock is unknown, so every time in milliseconds reads 0.");
  }
  page.raw("</p>\n</section>\n");
}

// Horizontal bars of work cycles as a share of the tile time, one per group.
void group_bars(Page& page, const profile::QueryResult& result, std::uint64_t tile_time,
                const std::vector<Colour>& colours) {
  page.raw("<div class=\"bars\">\n");
  for (std::size_t index = 0; index < result.groups.size(); ++index) {
    const auto& group = result.groups[index];
    const double share = std::min(share_of(group.work_cycles, tile_time), 1.0);
    page.raw("<span class=\"label\" title=\"").text(group.name).raw("\">");
    page.text(group.name).raw("</span>");
    page.raw(
        "<svg viewBox=\"0 0 100 16\" preserveAspectRatio=\"none\" aria-hidden=\"true\">"
        "<rect width=\"100\" height=\"16\" fill=\"#f0f1f3\"/>");
    rect_at(page, 0, 0, std::max(100.0 * share, 0.3), 16, colours[index]);
    page.raw("</svg><span class=\"value\">");
    page.text(grouped(group.work_cycles)).raw(" cycles \u00b7 ");
    page.text(percent(group.work_cycles, tile_time)).raw("</span>\n");
  }
  page.raw("</div>\n");
}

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

void time_section(Page& page, const ReportContents& contents) {
  const std::uint64_t tile_time = profile::total_cycles(tile_time_by_kind(contents.tiles));
  page.raw("<section id=\"time\">\n<h2>Where the time went</h2>\n");
  page.raw(
      "<p class=\"note\">Bars show work cycles, every tile's samples of a group added up, as a "
      "share of the tile time. Phase cycles are the stretch of the time line that a group's "
      "samples cover on any tile; useful, lanes and device are the useful-work ratios (useful "
      "cycles per estimated work cycle, per physical work cycle and per cycle of every tile), "
      "\u2013 where the steps carry no useful-work figures.</p>\n");
  page.raw("<h3>By kind</h3>\n");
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
    group_bars(page, contents.kernels, tile_time,
               std::vector<Colour>(contents.kernels.groups.size(), kind_colours[1]));
    group_table(page, "kernel-table", contents.kernels, tile_time);
  }
  page.raw("</section>\n");
}

// A run of bins drawn as one column: a superstep, or consecutive supersteps when there are
// more than the page draws.
struct Column {
  std::uint64_t start_cycles = 0;
  std::uint64_t end_cycles = 0;
  KindCycles kind_cycles{};
  std::uint32_t first_phase = 1;  // above `last_phase` when no sample starts inside
  std::uint32_t last_phase = 0;
  std::size_t first_bin = 0;
  std::size_t bin_count = 0;
};

std::vector<Column> drawn_columns(const profile::TimeBins& bins) {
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
  if (bin.first_phase <= bin.last_phase) {
    command += " --phases " + phase_range(bin.first_phase, bin.last_phase);
  }
  if (bin.closing_tile && !contents.tiles.empty()) {
    constexpr std::size_t neighbours = 8;
    const auto found = std::ranges::lower_bound(contents.tiles, *bin.closing_tile, {},
                                                &profile::TileActivity::physical_tile);
    const auto at = static_cast<std::size_t>(found - contents.tiles.begin());
    const std::size_t first = at > neighbours ? at - neighbours : 0;
    const std::size_t last = std::min(at + neighbours - 1, contents.tiles.size() - 1);
    command += fmt::format(" --tiles {}-{}", contents.tiles[first].physical_tile,
                           contents.tiles[last].physical_tile);
  }
  const std::uint64_t crop = contents.supersteps.crop_cycles;
  command += fmt::format(" --from {} --to {} -o superstep.trace.json", bin.start_cycles + crop,
                         bin.end_cycles + crop);
  return command;
}

void utilisation_section(Page& page, const ReportContents& contents) {
  const profile::TimeBins& bins = contents.supersteps;
  page.raw("<section id=\"utilisation\">\n<h2>Utilisation over time</h2>\n");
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
  double highest = 1.0;
  for (const Column& column : columns) {
    const auto capacity = static_cast<double>(bins.tile_count) *
                          static_cast<double>(column.end_cycles - column.start_cycles);
    double stacked = 0.0;
    for (std::size_t place = 0; place < kind_count; ++place) {
      const double share =
          capacity == 0.0 ? 0.0
                          : static_cast<double>(column.kind_cycles[listed_kinds[place]]) / capacity;
      shares[place].push_back(share);
      stacked += share;
    }
    // Samples of one tile that overlap can fill a stretch beyond its capacity.
    highest = std::max(highest, stacked);
  }
  const double top_share = std::ceil(highest * 4.0 - 1e-9) / 4.0;

  constexpr double left = 60.0;
  constexpr double top = 28.0;
  constexpr double plot_height = 220.0;
  constexpr double plot_width = svg_width - left - 180.0;
  const double height = top + plot_height + 44.0;
  const auto x_of = [&](std::uint64_t offset) {
    return left + plot_width * share_of(offset, bins.span_cycles);
  };
  const auto y_of = [&](double share) { return top + plot_height * (1.0 - share / top_share); };
  svg_open(page, "utilisation-chart", svg_width, height,
           "Utilisation of the tiles by kind over time");
  for (double share = 0.0; share <= top_share + 1e-9; share += 0.25) {
    line_at(page, left, y_of(share), left + plot_width, y_of(share),
            share == 0.0 ? "#888" : "#e4e6ea");
    text_at(page, left - 6, y_of(share) + 5, "end", fmt::format("{:.0f}%", share * 100.0));
  }
  text_at(page, 0, top - 12, "start", "share of the tiles' capacity");
  page.raw("\n");
  std::vector<double> lower(columns.size(), 0.0);
  for (std::size_t place = 0; place < kind_count; ++place) {
    const std::size_t kind = listed_kinds[place];
    page.raw("<path data-kind=\"").raw(kind_word(kind)).raw("\" fill=\"");
    page.raw(css(kind_colours[kind])).raw("\" stroke=\"#0003\" stroke-width=\".5\" d=\"M");
    std::string points;
    for (std::size_t index = 0; index < columns.size(); ++index) {
      const double y = y_of(lower[index] + shares[place][index]);
      points +=
          fmt::format("{} {} {} {} ", coordinate(x_of(columns[index].start_cycles)), coordinate(y),
                      coordinate(x_of(columns[index].end_cycles)), coordinate(y));
    }
    for (std::size_t index = columns.size(); index-- > 0;) {
      const double y = y_of(lower[index]);
      points +=
          fmt::format("{} {} {} {} ", coordinate(x_of(columns[index].end_cycles)), coordinate(y),
                      coordinate(x_of(columns[index].start_cycles)), coordinate(y));
    }
    points.back() = 'Z';
    page.raw(points).raw("\"><title>").raw(kind_word(kind)).raw("</title></path>\n");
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
    double y = std::min(y_of(stacked + share / 2) + 5, previous_y - 17.0);
    previous_y = y;
    stacked += share;
    text_at(page, left + plot_width + 8, y, "start",
            fmt::format("{} {:.1f}%", kind_word(kind), share * 100.0));
  }
  const Ticks ticks = round_ticks(bins.span_cycles, 6);
  for (std::uint64_t value = 0; value <= bins.span_cycles; value += ticks.step) {
    line_at(page, x_of(value), top + plot_height, x_of(value), top + plot_height + 5, "#888");
    text_at(page, x_of(value), top + plot_height + 20, value == 0 ? "start" : "middle",
            short_number(value));
  }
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
      page.text(percent(busy, bins.tile_count * length(longest[rank]))).raw("</td><td>");
      page.text(bin.closing_tile ? std::to_string(*bin.closing_tile) : std::string("\u2013"));
      page.raw("</td><td class=\"command\"><code>").text(trace_command(contents, bin));
      page.raw("</code></td></tr>\n");
    }
    page.raw("</tbody></table></div>\n");
  }

  page.raw("<details><summary>Every column in figures (").text(grouped(columns.size()));
  page.raw(")</summary>\n<div class=\"scroll\"><table id=\"utilisation-table\">\n<thead><tr>");
  for (const std::string_view column :
       {"#", "from", "to", "phases", "compute", "exchange", "synchronization", "idle"}) {
    page.raw("<th>").raw(column).raw("</th>");
  }
  page.raw("</tr></thead>\n<tbody>\n");
  for (std::size_t index = 0; index < columns.size(); ++index) {
    const Column& column = columns[index];
    page.raw("<tr><td>").text(std::to_string(index + 1)).raw("</td><td>");
    page.text(grouped(column.start_cycles)).raw("</td><td>").text(grouped(column.end_cycles));
    page.raw("</td><td>").text(phase_range(column.first_phase, column.last_phase));
    for (const std::size_t kind : listed_kinds) {
      page.raw("</td><td>").text(grouped(column.kind_cycles[kind]));
    }
    page.raw("</td></tr>\n");
  }
  page.raw("</tbody></table></div></details>\n</section>\n");
}

std::uint64_t exchange_length(const profile::ExchangeBoundary& boundary) {
  return boundary.arrival_spread_cycles + boundary.after_last_arrival_cycles;
}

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
  const double pitch = plot_width / static_cast<double>(bar_count);
  const double bar_width = pitch >= 4.0 ? pitch * 0.75 : pitch;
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
    const std::size_t first = first_of_part(bar, bar_count, boundaries.size());
    const std::size_t end = first_of_part(bar + 1, bar_count, boundaries.size());
    std::size_t index = first;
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
    if (end - first > 1) {
      page.text(fmt::format("exchanges {} to {}, the longest shown; ", first + 1, end));
    }
    page.text(exchange_words(index, boundary)).raw("</title>");
    rect_at(page, x, spread_top + spread_height - spread, bar_width, spread, waiting_colour);
    rect_at(page, x, after_top + after_height - after, bar_width, after, running_colour);
    if (boundary.scheduled_event_cycles) {
      const double y = after_top + after_height -
                       height_of(*boundary.scheduled_event_cycles, after_ticks, after_height);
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
  for (std::uint64_t number = ticks.step; number <= boundaries.size(); number += ticks.step) {
    const double x = left + plot_width * (static_cast<double>(number) - 0.5) /
                                static_cast<double>(boundaries.size());
    line_at(page, x, after_top + after_height, x, after_top + after_height + 5, "#888");
    text_at(page, x, label_y, "middle", grouped(number));
  }
  text_at(page, left, label_y + 20, "start", "exchanges in the order they ended");
  page.raw("\n</svg>\n");
}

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
    if (boundaries.size() > largest_drawn_exchanges) {
      page.raw("<p class=\"note\" data-field=\"exchange_bars\">Too many to draw one by one: ");
      page.text(grouped(largest_drawn_exchanges));
      page.raw(" bars, each for a run of exchanges in order, showing the longest of them.</p>\n");
    }
    exchange_chart(page, boundaries);

    std::vector<std::size_t> worst(boundaries.size());
    for (std::size_t index = 0; index < worst.size(); ++index) {
      worst[index] = index;
    }
    const std::size_t listed = std::min(worst.size(), listed_worst_exchanges);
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
      exchange_row(page, worst[rank], boundaries[worst[rank]]);
    }
    page.raw("</tbody></table></div>\n");
  }

  page.raw(
      "<h3>Totals</h3>\n<table id=\"exchange-totals\">\n<thead><tr><th>total</th>"
      "<th>value</th></tr></thead>\n<tbody>\n");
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

// Tiles whose cycles of a kind lie far from the rest: more than three median absolute
// deviations from the median, and more than 1 % of the median, the farthest first.
struct Outlier {
  std::uint32_t tile = 0;
  std::uint64_t cycles = 0;
};

std::vector<Outlier> outliers_of(const std::vector<profile::TileActivity>& tiles, std::size_t kind,
                                 std::uint64_t median) {
  std::vector<std::uint64_t> deviations;
  deviations.reserve(tiles.size());
  for (const auto& tile : tiles) {
    const std::uint64_t value = tile.kind_cycles[kind];
    deviations.push_back(value > median ? value - median : median - value);
  }
  auto middle = deviations.begin() + static_cast<std::ptrdiff_t>(deviations.size() / 2);
  std::ranges::nth_element(deviations, middle);
  const std::uint64_t spread = *middle;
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
  std::ranges::stable_sort(found, [&](const Outlier& left, const Outlier& right) {
    return distance(left) > distance(right);
  });
  return found;
}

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
    std::string path = fmt::format("M{} {}", coordinate(x_of(0)), coordinate(bottom));
    for (std::size_t point = 0; point < points; ++point) {
      const std::size_t rank = points == 1 ? 0 : point * (values.size() - 1) / (points - 1);
      path += fmt::format(" L{} {}", coordinate(x_of(static_cast<double>(rank))),
                          coordinate(y_of(values[rank])));
    }
    path += fmt::format(" L{} {}Z", coordinate(x_of(static_cast<double>(values.size() - 1))),
                        coordinate(bottom));
    page.raw("<path fill=\"").raw(css(kind_colours[kind])).raw("\" stroke=\"#333\" d=\"");
    page.raw(path).raw("\"/>");
    // The extreme tiles, named where they sit.
    const Extremes& ends = extremes[place + 1];
    for (const auto& [rank, tile, anchor] :
         {std::tuple{0.0, ends.least, std::string_view("start")},
          std::tuple{static_cast<double>(values.size() - 1), ends.most, std::string_view("end")}}) {
      const double y = y_of(tiles[tile].kind_cycles[kind]);
      page.raw("<circle cx=\"").number(x_of(rank)).raw("\" cy=\"").number(y);
      page.raw("\" r=\"3.5\" fill=\"#fff\" stroke=\"#111\" stroke-width=\"1.5\"/>");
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
    const std::uint64_t median = sorted[place][sorted[place].size() / 2];
    const std::vector<Outlier> found = outliers_of(tiles, kind, median);
    std::string named;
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

  const std::size_t listed = std::min(tiles.size(), largest_listed_tiles);
  page.raw("<details><summary>");
  page.text(listed == tiles.size()
                ? fmt::format("Every tile in figures ({})", grouped(tiles.size()))
                : fmt::format("The first {} of {} tiles in figures (vorn-profile query "
                              "--group-by tile lists them all)",
                              grouped(listed), grouped(tiles.size())));
  page.raw("</summary>\n<div class=\"scroll\"><table id=\"tile-table\">\n<thead><tr>");
  for (const std::string_view column :
       {"tile", "samples", "all kinds", "compute", "exchange", "synchronization", "idle"}) {
    page.raw("<th>").raw(column).raw("</th>");
  }
  page.raw("</tr></thead>\n<tbody>\n");
  for (std::size_t index = 0; index < listed; ++index) {
    const auto& tile = tiles[index];
    page.raw("<tr><td>").text(std::to_string(tile.physical_tile)).raw("</td><td>");
    page.text(grouped(tile.visible_sample_count)).raw("</td><td>");
    page.text(grouped(profile::total_cycles(tile.kind_cycles)));
    for (const std::size_t kind : listed_kinds) {
      page.raw("</td><td>").text(grouped(tile.kind_cycles[kind]));
    }
    page.raw("</td></tr>\n");
  }
  page.raw("</tbody></table></div></details>\n</section>\n");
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
  const double image_height = static_cast<double>(grid.rows.size()) *
                              static_cast<double>(std::max<std::size_t>(1, 480 / grid.rows.size()));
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
    const std::size_t row = tile_ticks == 1 ? 0 : tick * (grid.rows.size() - 1) / (tile_ticks - 1);
    const double y =
        4 + image_height * (static_cast<double>(row) + 0.5) / static_cast<double>(grid.rows.size());
    page.raw("<text x=\"").raw(coordinate(left - 6)).raw("\" y=\"");
    page.raw(coordinate(y + 4)).raw("\" text-anchor=\"end\">tile ");
    page.text(std::to_string(grid.rows[row].first_tile)).raw("</text>");
  }
  page.raw("\n");
  const Ticks ticks = round_ticks(grid.span_cycles, 6);
  for (std::uint64_t value = 0; value <= grid.span_cycles; value += ticks.step) {
    const double x = left + plot_width * share_of(value, grid.span_cycles);
    line_at(page, x, 4 + image_height, x, 8 + image_height, "#888");
    text_at(page, x, image_height + 22, value == 0 ? "start" : "middle", short_number(value));
  }
  text_at(page, left + plot_width, image_height + 40, "end", "cycles after the entry span");
  page.raw("\n</svg>\n</section>\n");
}

std::string relative_words(const std::optional<double>& relative) {
  return relative ? fmt::format("{:+.1f}%", 100.0 * *relative) : std::string("\u2013");
}

void comparison_totals(Page& page, const ComparisonContents& contents) {
  page.raw("<section id=\"totals\">\n<h2>The whole run, side by side</h2>\n");
  std::uint64_t largest = 1;
  for (const auto& total : contents.comparison.totals) {
    if (total.name.ends_with("_cycles")) {
      largest = std::max({largest, total.change.base_value, total.change.new_value});
    }
  }
  page.raw("<div class=\"scroll\"><table id=\"totals-table\">\n<thead><tr>");
  using Change = profile::IntegerChange;
  for (const std::string_view column :
       {std::string_view("figure"), title<&Change::base_value>(), title<&Change::new_value>(),
        title<&Change::difference>(), title<&Change::relative_change>(),
        std::string_view("base (grey) and new (blue), one scale for cycles")}) {
    page.raw("<th>").raw(column).raw("</th>");
  }
  page.raw("</tr></thead>\n<tbody>\n");
  for (const auto& total : contents.comparison.totals) {
    const profile::IntegerChange& change = total.change;
    page.raw("<tr><td class=\"name\">").text(total.name).raw("</td><td>");
    page.text(grouped(change.base_value)).raw("</td><td>").text(grouped(change.new_value));
    page.raw("</td><td>").text(grouped_signed(change.difference)).raw("</td><td>");
    page.text(relative_words(change.relative_change)).raw("</td><td>");
    if (total.name.ends_with("_cycles")) {
      constexpr double width = 220.0;
      page.raw("<svg width=\"220\" height=\"20\" viewBox=\"0 0 220 20\" aria-hidden=\"true\">");
      rect_at(page, 0, 1, width * share_of(change.base_value, largest), 8, verdict_colours[0]);
      rect_at(page, 0, 11, width * share_of(change.new_value, largest), 8, kind_colours[1]);
      page.raw("</svg>");
    }
    page.raw("</td></tr>\n");
  }
  page.raw("</tbody></table></div>\n</section>\n");
}

// One row per group: a bar from the middle, left when the new profile spends fewer phase
// cycles in it, right when more, coloured by the verdict and with the verdict written.
void comparison_groups(Page& page, const ComparisonContents& contents) {
  const auto& groups = contents.comparison.groups;
  page.raw("<section id=\"groups\">\n<h2>Groups</h2>\n");
  if (groups.empty()) {
    page.raw("<p class=\"note\">No groups on either side.</p>\n</section>\n");
    return;
  }
  page.raw(
      "<p class=\"note\">Each bar is the change of a group's phase cycles, left for less time "
      "in the new profile and right for more, on one scale. The verdict (written beside it) "
      "comes from the median per-sample cycles and a rank test, not from the bar.</p>\n");
  std::uint64_t largest = 1;
  for (const auto& group : groups) {
    const std::int64_t difference = group.phase_cycles.difference;
    largest = std::max(largest, difference < 0 ? static_cast<std::uint64_t>(0) -
                                                     static_cast<std::uint64_t>(difference)
                                               : static_cast<std::uint64_t>(difference));
  }
  constexpr double name_width = 230.0;
  constexpr double verdict_width = 200.0;
  constexpr double half = (svg_width - name_width - verdict_width) / 2;
  constexpr double middle = name_width + half;
  constexpr double row_height = 24.0;
  const double height = row_height * static_cast<double>(groups.size()) + 30;
  svg_open(page, "change-chart", svg_width, height,
           "The change of every group's phase cycles, by verdict");
  text_at(page, middle - half, 14, "start", "\u2190 less time");
  text_at(page, middle + half, 14, "end", "more time \u2192");
  for (std::size_t index = 0; index < groups.size(); ++index) {
    const auto& group = groups[index];
    const auto verdict = static_cast<std::size_t>(group.verdict);
    const double y = 24 + row_height * static_cast<double>(index);
    const double length =
        half * static_cast<double>(group.phase_cycles.difference) / static_cast<double>(largest);
    page.raw("<g data-verdict=\"").raw(profile::verdict_name(group.verdict)).raw("\"><title>");
    page.text(fmt::format(
        "{}: {}, phase cycles {} \u2192 {} ({}), median {} \u2192 {}", group.name,
        profile::verdict_name(group.verdict), grouped(group.phase_cycles.base_value),
        grouped(group.phase_cycles.new_value), relative_words(group.phase_cycles.relative_change),
        grouped(group.p50_cycles.base_value), grouped(group.p50_cycles.new_value)));
    page.raw("</title>");
    std::string name = group.name;
    if (name.size() > 28) {
      name = name.substr(0, 26) + "\u2026";
    }
    text_at(page, name_width - 8, y + 16, "end", name);
    rect_at(page, length < 0 ? middle + length : middle, y + 4, std::abs(length), 16,
            verdict_colours[verdict < verdict_colours.size() ? verdict : 0]);
    text_at(page, svg_width - verdict_width + 8, y + 16, "start",
            fmt::format("{} {}", profile::verdict_name(group.verdict),
                        relative_words(group.phase_cycles.relative_change)),
            group.verdict == profile::Verdict::Unchanged ? "" : " font-weight=\"600\"");
    page.raw("</g>\n");
  }
  line_at(page, middle, 20, middle, height - 4, "#555");
  page.raw("</svg>\n");

  page.raw("<div class=\"scroll\"><table id=\"group-table\">\n<thead><tr>");
  using Group = profile::GroupComparison;
  for (const std::string_view column :
       {title<&Group::name>(), title<&Group::verdict>(), std::string_view("base samples"),
        std::string_view("new samples"), std::string_view("base p50"), std::string_view("new p50"),
        std::string_view("base phase"), std::string_view("new phase"),
        title<&profile::IntegerChange::relative_change>(), title<&profile::RankTest::p_value>()}) {
    page.raw("<th>").raw(column).raw("</th>");
  }
  page.raw("</tr></thead>\n<tbody>\n");
  for (const auto& group : groups) {
    page.raw("<tr><td class=\"name\" title=\"").text(group.name).raw("\">").text(group.name);
    page.raw("</td>");
    for (const std::string& cell :
         {std::string(profile::verdict_name(group.verdict)), grouped(group.sample_count.base_value),
          grouped(group.sample_count.new_value), grouped(group.p50_cycles.base_value),
          grouped(group.p50_cycles.new_value), grouped(group.phase_cycles.base_value),
          grouped(group.phase_cycles.new_value), relative_words(group.phase_cycles.relative_change),
          fmt::format("{:.3g}", group.rank_test.p_value)}) {
      page.raw("<td>").text(cell).raw("</td>");
    }
    page.raw("</tr>\n");
  }
  page.raw("</tbody></table></div>\n</section>\n");
}

// The sorted per-sample durations of both sides of each changed group, one scale per group.
void comparison_durations(Page& page, const ComparisonContents& contents) {
  page.raw("<section id=\"durations\">\n<h2>Durations of the changed groups</h2>\n");
  if (contents.durations.empty()) {
    page.raw("<p class=\"note\">No group changed.</p>\n</section>\n");
    return;
  }
  page.raw(
      "<p class=\"note\">Every sample's cycles sorted, each side spread over the same width: "
      "the base as a grey line, the new profile as a blue one. A curve above the other is a "
      "group whose samples take longer at every rank.</p>\n");
  constexpr double panel_width = svg_width / 2;
  constexpr double left = 70.0;
  constexpr double plot_width = panel_width - left - 24.0;
  constexpr double title_height = 44.0;
  constexpr double plot_height = 120.0;
  constexpr double panel_height = title_height + plot_height + 20.0;
  const std::size_t shown = std::min(contents.durations.size(), listed_distributions);
  const double rows = static_cast<double>((shown + 1) / 2);
  svg_open(page, "duration-chart", svg_width, panel_height * rows,
           "Sorted per-sample cycles of both sides of every changed group");
  for (std::size_t index = 0; index < shown; ++index) {
    const auto& group = contents.durations[index];
    const double x0 = panel_width * static_cast<double>(index % 2);
    const double y0 = panel_height * static_cast<double>(index / 2);
    const double plot_left = x0 + left;
    const double plot_top = y0 + title_height;
    const double bottom = plot_top + plot_height;
    std::uint64_t largest = 0;
    for (const auto* side : {&group.base_cycles, &group.new_cycles}) {
      if (!side->empty()) {
        largest = std::max<std::uint64_t>(largest, side->back());
      }
    }
    const Ticks ticks = round_ticks(largest, 4);
    std::string title = group.name;
    if (title.size() > 40) {
      title = title.substr(0, 38) + "\u2026";
    }
    page.raw("<g data-group-index=\"").text(std::to_string(index)).raw("\">");
    text_at(page, plot_left, y0 + 16, "start", title, " font-weight=\"600\"");
    cycle_axis(page, ticks, plot_left, plot_left + plot_width, plot_top, bottom, "cycles");
    for (const auto& [side, stroke, dashes] :
         {std::tuple{&group.base_cycles, std::string_view("#707070"), std::string_view("5 3")},
          std::tuple{&group.new_cycles, std::string_view("#0072b2"), std::string_view("")}}) {
      if (side->empty()) {
        continue;
      }
      const std::size_t points = std::min(side->size(), distribution_points);
      std::string path;
      for (std::size_t point = 0; point < points; ++point) {
        const std::size_t rank = points == 1 ? 0 : point * (side->size() - 1) / (points - 1);
        const double x = plot_left + (points == 1 ? plot_width / 2
                                                  : plot_width * static_cast<double>(point) /
                                                        static_cast<double>(points - 1));
        path += fmt::format("{}{} {}", point == 0 ? "M" : " L", coordinate(x),
                            coordinate(bottom - plot_height * share_of((*side)[rank], ticks.top)));
      }
      page.raw("<path fill=\"none\" stroke=\"").raw(stroke).raw("\" stroke-width=\"2\"");
      if (!dashes.empty()) {
        page.raw(" stroke-dasharray=\"").raw(dashes).raw("\"");
      }
      page.raw(" d=\"").raw(path).raw("\"/>");
    }
    text_at(page, plot_left + plot_width, y0 + 34, "end",
            fmt::format("base {} samples (dashed), new {}", grouped(group.base_cycles.size()),
                        grouped(group.new_cycles.size())));
    page.raw("</g>\n");
  }
  page.raw("</svg>\n");
  if (shown < contents.durations.size()) {
    page.raw("<p class=\"note\">The first ").text(grouped(shown)).raw(" of ");
    page.text(grouped(contents.durations.size())).raw(" changed groups.</p>\n");
  }
  page.raw("</section>\n");
}

}  // namespace

ReportContents gather_report(const package::LeanProfile& profile, const ReportOptions& options) {
  ReportContents contents{
      .title = options.title,
      .profile_name = options.profile_name.empty() ? options.title : options.profile_name,
      .kinds = {},
      .kernels = {},
      .exchanges = {},
      .tiles = {},
      .supersteps = {},
      .advice = profile::AdviceResult{},
      .advice_limit = options.advice_limit,
      .overview_tile_limit = options.overview_tile_limit,
      .overview = {}};
  // The replays of `advise` take longer than everything else together: it starts first, on a
  // thread of its own, and its walks and replays take the other threads too, which the other
  // analyses leave before it is done.
  // Every analysis places the samples on one time line, found once: it is a walk of its own.
  const profile::TimeLine line = profile::time_line(profile);
  std::jthread advising;
  if (options.threads > 1) {
    advising = std::jthread([&] {
      profile::AdviceOptions advice = options.advice;
      advice.threads = std::max(advice.threads, options.threads);
      contents.advice = profile::advise(profile, line, advice);
    });
  } else {
    contents.advice = profile::advise(profile, line, options.advice);
  }
  profile::ProfileActivity activity = profile::profile_activity(profile, line);
  contents.tiles = std::move(activity.tiles);
  contents.supersteps = std::move(activity.supersteps);
  profile::Query by_kind;
  by_kind.group_by = profile::GroupBy::Kind;
  contents.kinds = profile::query(profile, line, by_kind);
  profile::Query by_kernel;
  by_kernel.group_by = profile::GroupBy::Kernel;
  by_kernel.kind = profile::StepKind::Compute;
  by_kernel.limit = options.kernel_limit;
  contents.kernels = profile::query(profile, line, by_kernel);
  contents.exchanges = profile::analyze_exchanges(profile, line);
  if (contents.tiles.size() <= options.overview_tile_limit) {
    contents.overview = profile::time_grid(profile, line, options.overview);
  }
  if (advising.joinable()) {  // before `contents` leaves
    advising.join();
  }
  return contents;
}

void render_report(std::string& out, const ReportContents& contents) {
  Page page(out);
  head(page, contents.title, "Profile report", "profile report");
  headline(page, contents);
  time_section(page, contents);
  utilisation_section(page, contents);
  exchange_section(page, contents);
  tile_section(page, contents);
  overview_section(page, contents);
  page.raw("<footer>Made by vorn-profile from ").text(contents.title).raw("</footer>\n");
  page.raw("</main>\n</body>\n</html>\n");
}

ComparisonContents gather_comparison(const package::LeanProfile& base,
                                     const package::LeanProfile& changed,
                                     const profile::Query& parameters,
                                     profile::ProfileComparison comparison) {
  ComparisonContents contents;
  contents.comparison = std::move(comparison);
  bool any_changed = false;
  for (const auto& group : contents.comparison.groups) {
    any_changed = any_changed || group.verdict != profile::Verdict::Unchanged;
  }
  if (!any_changed) {
    return contents;
  }
  auto base_durations = profile::group_durations(base, parameters);
  auto new_durations = profile::group_durations(changed, parameters);
  const auto take = [](auto& durations, const profile::GroupName& name) {
    const auto found = durations.find(name);
    std::vector<std::uint32_t> values;
    if (found != durations.end()) {
      values = std::move(found->second);
    }
    std::ranges::sort(values);
    return values;
  };
  for (const auto& group : contents.comparison.groups) {
    if (group.verdict == profile::Verdict::Unchanged) {
      continue;
    }
    const profile::GroupName name{.name = group.name, .placeholder = group.placeholder};
    contents.durations.push_back({.name = group.name,
                                  .base_cycles = take(base_durations, name),
                                  .new_cycles = take(new_durations, name)});
  }
  return contents;
}

void render_comparison(std::string& out, const ComparisonContents& contents) {
  Page page(out);
  const std::string title = contents.base_title + " \u2192 " + contents.new_title;
  head(page, title, "Profile comparison", "profile comparison");
  const profile::ProfileComparison& comparison = contents.comparison;
  page.raw("<section id=\"headline\">\n<h2>Headline</h2>\n<p class=\"verdict\">");
  page.text(comparison.slower_group_count == 0
                ? std::string("No group is slower than the base.")
                : fmt::format("{} group{} slower than the base.", comparison.slower_group_count,
                              comparison.slower_group_count == 1 ? " is" : "s are"));
  page.raw("</p>\n<dl class=\"figures\">\n");
  figure(page, "slower", "slower_group_count", grouped(comparison.slower_group_count), "");
  figure(page, "faster", "faster_group_count", grouped(comparison.faster_group_count), "");
  figure(page, "unchanged", "unchanged_group_count", grouped(comparison.unchanged_group_count), "");
  figure(page, "added", "added_group_count", grouped(comparison.added_group_count), "");
  figure(page, "removed", "removed_group_count", grouped(comparison.removed_group_count), "");
  page.raw("</dl>\n<p class=\"note\">");
  page.text(fmt::format(
      "A group is slower or faster only when its median per-sample cycles moved by at least "
      "{:.1f} % and a rank test finds the two sides differ at level {}; vorn-profile diff "
      "--format json has every figure.",
      100.0 * comparison.threshold, comparison.alpha));
  page.raw("</p>\n<div class=\"legend\">");
  for (std::size_t verdict = 0; verdict < verdict_colours.size(); ++verdict) {
    page.raw("<span>");
    swatch(page, verdict_colours[verdict]);
    page.raw(profile::verdict_name(static_cast<profile::Verdict>(verdict))).raw("</span>");
  }
  page.raw("</div>\n</section>\n");
  comparison_groups(page, contents);
  comparison_durations(page, contents);
  comparison_totals(page, contents);
  page.raw("<footer>Made by vorn-profile from ").text(title).raw("</footer>\n");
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
    const std::size_t length = common::utf8_sequence_length(text, at);
    // U+0080 to U+009F are control characters too; in UTF-8 they are C2 80 to C2 9F.
    // Bidirectional formatting characters could make one name pass for another.
    const bool control =
        (length == 2 && byte == 0xC2U && static_cast<unsigned char>(text[at + 1]) < 0xA0U) ||
        common::bidirectional_control_length(text, at) > 0;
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
