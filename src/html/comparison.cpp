/*
 * Builds the HTML page that sets two profiles side by side. gather_comparison takes a finished
 * comparison and, when some group changed, fetches the per-sample durations of both profiles and
 * sorts them into a ComparisonContents. render_comparison turns those contents into markup through
 * a Page over the caller's string: the headline first, then groups, durations and totals. The two
 * titles are read from the contents but not filled in by gather_comparison, so the caller has to
 * set them before rendering. The drawing functions rely on what gathering established, above all
 * the ascending order of the duration vectors.
 */
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kinds.hpp"
#include "numbers.hpp"
#include "page.hpp"
#include "vorn/html/report.hpp"

namespace vorn::html {

namespace detail {

namespace {

// The colour and the word of each verdict, in the order of `profile::Verdict`.
constexpr std::array<Colour, 5> verdict_colours{{
    {160, 160, 160},  // unchanged
    {213, 94, 0},     // slower
    {0, 114, 178},    // faster
    {0, 158, 115},    // added
    {59, 26, 48},     // removed
}};

// Writes a table row per total and, for names ending in "_cycles", a pair of bars. Other totals
// keep an empty last cell, because a figure in another unit would mean nothing on a scale of
// cycles.
void comparison_totals(Page& page, const ComparisonContents& contents) {
  page.raw("<section id=\"totals\">\n<h2>The whole run, side by side</h2>\n");
  // Starts at 1 so that the scale stays above zero when all the cycle totals are zero. Totals
  // going from 400 to 300 and from 800 to 1000 give a scale of 1000, and the first base bar is
  // then 220 * 0.4 = 88 wide.
  std::uint64_t largest = 1;
  for (const auto& total : contents.comparison.totals) {
    if (total.name.ends_with("_cycles")) {
      largest = std::max({largest, total.change.base_value, total.change.new_value});
    }
  }
  page.raw("<div class=\"scroll\"><table id=\"totals-table\">\n<thead><tr>");
  using Change = profile::IntegerChange;
  // These six headings pair by position with the cells of the row loop below, so a column added
  // here needs a cell there too.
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
      // Repeats the 220 of the svg element's width and viewBox. The three must change together, or
      // the longest bar stops short of the edge or is clipped. The two bars are 8 high at y 1 and
      // y 11, which keeps both inside the height of 20.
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
  // One scale for the whole chart, taken from the largest absolute change. The start of 1 keeps
  // the division by it below defined when no group's phase cycles moved.
  std::uint64_t largest = 1;
  for (const auto& group : groups) {
    const std::int64_t difference = group.phase_cycles.difference;
    // Negates in unsigned arithmetic, because negating the lowest 64-bit signed value would
    // overflow. A difference of -5 converts to 2^64 - 5, and 0 minus that wraps round to 5.
    largest = std::max(largest, difference < 0 ? static_cast<std::uint64_t>(0) -
                                                     static_cast<std::uint64_t>(difference)
                                               : static_cast<std::uint64_t>(difference));
  }
  constexpr double name_width = 230.0;
  constexpr double verdict_width = 200.0;
  // What the name and verdict columns leave is split evenly, so a gain and a loss of the same size
  // get bars of the same length on either side of the middle.
  constexpr double half = (svg_width - name_width - verdict_width) / 2;
  constexpr double middle = name_width + half;
  constexpr double row_height = 24.0;
  // Rows start at y 24, under the two direction labels, so the extra 30 covers that heading and
  // leaves 6 below the last row. Three groups give a height of 102, with the last row from 72 to
  // 96.
  const double height = row_height * static_cast<double>(groups.size()) + 30;
  svg_open(page, "change-chart", svg_width, height,
           "The change of every group's phase cycles, by verdict");
  text_at(page, middle - half, 14, "start", "\u2190 less time");
  text_at(page, middle + half, 14, "end", "more time \u2192");
  for (std::size_t index = 0; index < groups.size(); ++index) {
    const auto& group = groups[index];
    // The enum value is the index into verdict_colours. A value past the end of the array is drawn
    // in the grey of the first entry instead of reading out of bounds.
    const auto verdict = static_cast<std::size_t>(group.verdict);
    const double y = 24 + row_height * static_cast<double>(index);
    // Keeps the sign of the difference. At -50 on a scale of 200 it is -half / 4, and the
    // rectangle then starts at middle - half / 4 and ends at the middle, since a rectangle needs
    // its left edge and a width that is not negative.
    const double length =
        half * static_cast<double>(group.phase_cycles.difference) / static_cast<double>(largest);
    page.raw("<g data-verdict=\"").raw(profile::verdict_name(group.verdict)).raw("\"><title>");
    // The tooltip carries the group name in full along with the figures of both sides, so a label
    // shortened to fit its column loses nothing for the reader.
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
  // Drawn after the bars, because SVG paints in document order and the zero line should lie on top
  // of them.
  line_at(page, middle, 20, middle, height - 4, "#555");
  page.raw("</svg>\n");

  page.raw("<div class=\"scroll\"><table id=\"group-table\">\n<thead><tr>");
  using Group = profile::GroupComparison;
  // Ten headings: one for the name cell, which is written on its own, and nine for the strings of
  // the inner loop below, in the same order.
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
    // The strings sit in a temporary list that lives until the loop ends, which is what allows
    // binding them by reference.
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
  // gather_comparison leaves this list empty when it finds no verdict other than unchanged, so an
  // empty list can be reported as no change.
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
  // Panels go two to a row. Five of them need (5 + 1) / 2 = 3 rows, and index 3 lands in the right
  // column of the second row.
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
    // Both sides share one scale so that their curves can be compared. back() is the maximum only
    // because gather_comparison sorted the vectors in ascending order; with unsorted input a curve
    // could run past the axis.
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
      // A side without samples, such as the base side of an added group, gets no curve, while its
      // count still appears in the caption as 0.
      if (side->empty()) {
        continue;
      }
      const std::size_t points = std::min(side->size(), distribution_points);
      std::string path;
      for (std::size_t point = 0; point < points; ++point) {
        // Spreads the picked ranks evenly and includes the first and last sample: 1000 samples at
        // 5 points give ranks 0, 249, 499, 749 and 999. A lone point is handled apart, since
        // points - 1 would then be a zero divisor.
        const std::size_t rank = points == 1 ? 0 : point * (side->size() - 1) / (points - 1);
        // x depends on the position within the series and not on the sample number, so sides of 50
        // and 5000 samples span the same width and the same x means the same fraction of the
        // samples.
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

}  // namespace detail

using detail::comparison_durations;
using detail::comparison_groups;
using detail::comparison_totals;
using detail::figure;
using detail::grouped;
using detail::head;
using detail::Page;
using detail::swatch;
using detail::verdict_colours;

// Takes the comparison by value and moves it into the result, so the code after the move has to
// read contents.comparison and not the parameter.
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
  // With nothing changed, both calls to group_durations are skipped, since the durations section
  // would have no group to draw.
  if (!any_changed) {
    return contents;
  }
  auto base_durations = profile::group_durations(base, parameters);
  auto new_durations = profile::group_durations(changed, parameters);
  // Moves the samples out of the map instead of copying them, so a name can be taken once from
  // each map. A name the map lacks gives an empty vector, which the drawing code skips. The
  // ascending sort is what lets that code read the maximum from the end and treat an index as a
  // rank.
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
    // The key carries the placeholder along with the name, so the lookup uses the same pair of
    // values that the comparison recorded for the group.
    const profile::GroupName name{.name = group.name, .placeholder = group.placeholder};
    contents.durations.push_back({.name = group.name,
                                  .base_cycles = take(base_durations, name),
                                  .new_cycles = take(new_durations, name)});
  }
  return contents;
}

// Runs the sections in page order. They close their own section element on early returns too, so
// the tags written last can close the page as a whole.
void render_comparison(std::string& out, const ComparisonContents& contents) {
  Page page(out);
  const std::string title = contents.base_title + " \u2192 " + contents.new_title;
  head(page, title, "Profile comparison", "profile comparison");
  const profile::ProfileComparison& comparison = contents.comparison;
  page.raw("<section id=\"headline\">\n<h2>Headline</h2>\n<p class=\"verdict\">");
  // Number shows in both noun and verb, so the suffix supplies the two together: 1 gives "1 group
  // is slower" and 3 gives "3 groups are slower".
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
  // The threshold is a fraction and is scaled for display, so 0.05 reads as 5.0 %, while alpha is
  // printed as it stands.
  page.text(fmt::format(
      "A group is slower or faster only when its median per-sample cycles moved by at least "
      "{:.1f} % and a rank test finds the two sides differ at level {}; vorn-profile diff "
      "--format json has every figure.",
      100.0 * comparison.threshold, comparison.alpha));
  page.raw("</p>\n<div class=\"legend\">");
  // Casts each index back to a Verdict, so the array needs one colour per enum value. A verdict
  // without an entry would be missing from this legend and grey in the chart.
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

}  // namespace vorn::html
