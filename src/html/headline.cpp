/*
 * Writes the opening section of a report: the basic figures of the run, a bar that divides tile
 * time by kind, a ranking of what to speed up and a note on how offsets are counted. headline is
 * the entry point and calls kind_bar and advice_part in page order on one shared Page. If the
 * ranking could not be made, its error message takes its place and the rest of the section still
 * follows. A clock rate of 0 means unknown: the ranking then gives cycles, and a closing sentence
 * explains the milliseconds that read 0.
 */
#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/format_ms.hpp"
#include "kinds.hpp"
#include "numbers.hpp"
#include "page.hpp"
#include "sections.hpp"

namespace vorn::html::detail {

using profile::KindCycles;

namespace {

// One bar of the whole tile time, a segment per kind with its name written on it where it
// fits, and a legend that gives every share in words.
void kind_bar(Page& page, const KindCycles& totals) {
  const std::uint64_t whole = profile::total_cycles(totals);
  constexpr double bar_height = 34.0;
  svg_open(page, "kind-bar", svg_width, bar_height + 2, "Tile time by kind, 100 % in all");
  // Carries the unrounded widths forward, so each segment begins exactly where the one before it
  // ended.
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
    // Tries the longer text first, then the share alone, and otherwise writes nothing, leaving the
    // kind to the tooltip and the legend. A label of 13 characters needs 8 * 13 + 12 = 116 units,
    // where the 12 allows for 6 at either end.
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
  // Drops a zero decimal, so "10.0" is shown as "10". The sign is already gone, because the word
  // after the number tells the direction.
  if (amount.ends_with(".0")) {
    amount.resize(amount.size() - 2);
  }
  return amount + (change > 0 ? " % faster" : " % slower");
}

void advice_part(Page& page, const ReportContents& contents) {
  page.raw("<h3>What to fix first</h3>\n");
  // The advice holds either a result or an error. It must be tested before it is dereferenced
  // below, and on an error the balance figures are left out as well.
  if (!contents.advice) {
    page.raw("<p class=\"note\" data-field=\"advice_error\">No ranking: ");
    page.text(profile::error_message(contents.advice.error())).raw("</p>\n");
    return;
  }
  const profile::AdviceResult& advice = *contents.advice;
  const std::uint64_t clock_hz = advice.clock_hz;
  // The conversion takes an unsigned count, so the magnitude is converted and the sign put back
  // afterwards. With an unknown clock the value stays in cycles, where a conversion would have no
  // rate to use.
  const auto ms_or_cycles = [clock_hz](std::int64_t cycles) {
    if (clock_hz == 0) {
      return grouped_signed(cycles) + " cycles";
    }
    const double ms =
        profile::cycles_to_ms(static_cast<std::uint64_t>(cycles < 0 ? -cycles : cycles), clock_hz);
    return common::format_ms(cycles < 0 ? -ms : ms) + " ms";
  };
  // A replayed span of zero has no shares, so a dash is shown instead of dividing by it.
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
  // Continues the sentence flow of the open paragraph, so it has to come before the closing tag.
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
    // The scale covers the listed rows alone, so a large value cut off by the limit does not
    // shrink the bars on show. It takes both kinds of saving, since bar and line share it.
    double largest = 0.0;
    for (std::size_t rank = 0; rank < listed; ++rank) {
      const auto& opportunity = advice.opportunities[rank];
      largest = std::max({largest, std::abs(static_cast<double>(opportunity.saving_cycles)),
                          std::abs(static_cast<double>(opportunity.naive_saving_cycles))});
    }
    page.raw("<div class=\"scroll\"><table id=\"advice-table\">\n<thead><tr>");
    // The eight headings match the eight cells of a row by position. "of the run" appears twice,
    // first for the predicted saving and then for the naive estimate.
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
      // A negative saving is drawn at 0, though its size still counts in the scale. With a saving
      // of -200 and a naive estimate of 100, the bar has no width and the line stands at 120 * 100
      // / 200 = 60. A scale of zero is caught before the division.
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
  // These figures describe the run as a whole, so they are written even when no opportunity was
  // listed.
  page.raw("<dl class=\"figures\">\n");
  figure(page, "balancing the work between barriers saves", "balance_saving_ms",
         ms_or_cycles(advice.balance_saving_cycles), "");
  figure(page, "of the run", "balance_saving_percent",
         signed_percent(advice.balance_saving_percent), "");
  figure(page, "tile time waiting at barriers", "barrier_wait_cycles",
         grouped(advice.barrier_wait_cycles), "cycles");
  // The share is a fraction and is multiplied by 100 here, unlike balance_saving_percent, which is
  // already a percentage: 0.25 reads as 25.0%.
  figure(page, "of all tile time", "barrier_wait_share",
         fmt::format("{:.1f}%", 100.0 * advice.barrier_wait_share), "");
  page.raw("</dl>\n");
}

}  // namespace

// Takes the basic figures from the query by kind, the bar from the tiles and the ranking from the
// advice, so those three parts of the contents must be filled before the call, as must the
// supersteps, whose crop the closing note quotes.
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
  // Added inside the still open note, and tied to the same test that marks the clock figure as
  // unknown above.
  if (all.clock_hz == 0) {
    page.raw(" The clock is unknown, so every time in milliseconds reads 0.");
  }
  page.raw("</p>\n</section>\n");
}

}  // namespace vorn::html::detail
