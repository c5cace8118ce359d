/*
 * Holds the low-level output that sections are built from: the document head with its styles, SVG
 * shapes and text, axis steps, and the escaping of text. Everything is appended in call order to
 * the one string behind Page, so callers must open and close elements in sequence. Two paths lead
 * there: raw passes markup through unchanged, while text goes through append_escaped. Strings that
 * come from a profile must take the second path, and the helpers here send some of their arguments
 * down each.
 */
#include "page.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "numbers.hpp"

namespace vorn::html {

namespace detail {

namespace {

// Goes unescaped into the style element, so it must not contain a closing style tag. The
// narrow-screen rule hides columns of the groups tables by position (4, 5 and 7), so adding or
// moving a column there changes which ones vanish.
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

}  // namespace

// Part p covers the items from its own first up to the first of part p + 1. Ten items in 3 parts
// start at 0, 3 and 6, and part 3 gives the end, 10; no item is lost or counted twice. `parts`
// must not be 0.
std::size_t first_of_part(std::size_t part, std::size_t parts, std::size_t count) {
  // At most a few thousand parts of at most 2^40 items: the product fits in 64 bits.
  return static_cast<std::size_t>(std::uint64_t{part} * count / parts);
}

std::string css(Colour colour) {
  return fmt::format("#{:02x}{:02x}{:02x}", colour.red, colour.green, colour.blue);
}

// 12.50 becomes "12.5" and 100.00 becomes "100": the zeros stop at the point, so those of the
// whole part stay. A tiny negative value such as -0.001 prints as "-0.00" and ends as "0".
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

// Tries steps 1, 2, 5, 10, 20 and so on, and takes the first that needs few enough. For largest 7
// and most_ticks 4, step 1 needs 7 and step 2 needs 4, so the result is step 2, top 8. A largest
// of 0 counts as 1, which keeps top above 0. At least one step is always needed, so most_ticks
// must be 1 or more for the search to end.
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

void swatch(Page& page, Colour colour) {
  page.raw("<svg width=\"12\" height=\"12\" viewBox=\"0 0 12 12\" aria-hidden=\"true\">");
  // The half-pixel inset lets the one-pixel outline fill the 12 by 12 box exactly; the outline
  // also makes a white swatch visible.
  page.raw("<rect x=\".5\" y=\".5\" width=\"11\" height=\"11\" fill=\"").raw(css(colour));
  page.raw("\" stroke=\"#0006\"/></svg>");
}

void svg_open(Page& page, std::string_view id, double width, double height,
              std::string_view title) {
  page.raw("<svg id=\"").raw(id).raw("\" role=\"img\" viewBox=\"0 0 ").number(width).raw(" ");
  page.number(height).raw("\" width=\"").number(width).raw("\" height=\"").number(height);
  page.raw("\">\n<title>").text(title).raw("</title>\n");
}

// Only `words` is escaped; `anchor` and `extra` go in as markup. "start" is SVG's default anchor,
// so it is left out to save bytes.
void text_at(Page& page, double x, double y, std::string_view anchor, std::string_view words,
             std::string_view extra) {
  page.raw("<text x=\"").number(x).raw("\" y=\"").number(y).raw("\"");
  if (anchor != "start") {
    page.raw(" text-anchor=\"").raw(anchor).raw("\"");
  }
  page.raw(extra).raw(">").text(words).raw("</text>");
}

void rect_at(Page& page, double x, double y, double width, double height, Colour colour,
             std::string_view extra) {
  page.raw("<rect x=\"").number(x).raw("\" y=\"").number(y).raw("\" width=\"").number(width);
  page.raw("\" height=\"").number(height).raw("\" fill=\"").raw(css(colour)).raw("\"");
  page.raw(extra).raw("/>");
}

void line_at(Page& page, double x1, double y1, double x2, double y2, std::string_view stroke) {
  page.raw("<line x1=\"").number(x1).raw("\" y1=\"").number(y1).raw("\" x2=\"").number(x2);
  page.raw("\" y2=\"").number(y2).raw("\" stroke=\"").raw(stroke).raw("\"/>");
}

void cycle_axis(Page& page, const Ticks& ticks, double left, double right, double top_y,
                double bottom_y, std::string_view unit) {
  for (std::uint64_t value = 0; value <= ticks.top; value += ticks.step) {
    // SVG's y grows downwards, hence the subtraction. With top_y 20, bottom_y 220 and top 8, the
    // value 2 lands at 220 - 200 * 0.25 = 170. Since top is a multiple of step, the last line
    // falls on top_y.
    const double y = bottom_y - (bottom_y - top_y) * share_of(value, ticks.top);
    line_at(page, left, y, right, y, value == 0 ? "#888" : "#e4e6ea");
    text_at(page, left - 6, y + 5, "end", short_number(value));
  }
  text_at(page, left - 6, top_y - 10, "end", unit);
  page.raw("\n");
}

void head(Page& page, std::string_view title, std::string_view heading,
          std::string_view document_kind) {
  // The policy admits just what the page itself uses: data URIs for the embedded PNG, and inline
  // styles for the style sheet and style attributes. An external font, script or image would be
  // blocked.
  page.raw(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      // Nothing on the page may reach the network, whatever a name in the profile says.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "img-src data:; style-src 'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"generator\" content=\"vorn-profile\">\n<title>");
  page.text(title).raw(" \u00b7 ").raw(document_kind).raw("</title>\n<style>");
  page.raw(style_sheet).raw("</style>\n</head>\n<body>\n<main>\n");
  // The heading is written as markup, the title as escaped text. The main element stays open for
  // the sections, so whoever calls this has to close main, body and html.
  page.raw("<header><h1>").raw(heading).raw("</h1><p class=\"source\" data-field=\"title\">");
  page.text(title).raw("</p></header>\n");
}

// Writes a dt and dd pair, to be placed inside a dl of class "figures" for the styles to apply. Of
// the strings, only `value` is escaped.
void figure(Page& page, std::string_view name, std::string_view field, std::string_view value,
            std::string_view unit) {
  page.raw("<div><dt>").raw(name).raw("</dt><dd><span data-field=\"").raw(field).raw("\">");
  page.text(value).raw("</span>");
  if (!unit.empty()) {
    page.raw(" <small>").raw(unit).raw("</small>");
  }
  page.raw("</dd></div>\n");
}

}  // namespace detail

namespace {

// U+FFFD encoded as UTF-8; it stands in for whatever cannot be shown as it is.
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // char may be signed, and then bytes from 0x80 up would be negative and pass for ASCII in the
    // comparison below.
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80U) {
      switch (byte) {
        // Existing entities are not recognised, so escaping a text twice shows: "&amp;" would
        // become "&amp;amp;". Both kinds of quote are replaced as well, so the result also fits
        // inside a quoted attribute value.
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
      // A malformed sequence, reported as length 0, advances by one byte, so the loop moves on and
      // valid text right after a stray byte survives. A control character is skipped whole and
      // leaves a single replacement.
      at += length == 0 ? 1 : length;
      continue;
    }
    out.append(text.substr(at, length));
    at += length;
  }
}

}  // namespace vorn::html
