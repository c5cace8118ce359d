// Writing a page: the `Page` writer that escapes every text it is given, the SVG pieces
// the charts are drawn of, the page's head with its style sheet, and what bounds the
// marks of every section. The sections of the report and the comparison page write
// through these alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorn/fields/fields.hpp"
#include "vorn/html/report.hpp"

namespace vorn::html::detail {

// The column title of the field holding `Member`, as the program's text tables title it.
template <auto Member>
constexpr std::string_view title() {
  return fields::field_title<Member>();
}

struct Colour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// "#rrggbb".
[[nodiscard]] std::string css(Colour colour);

// Page geometry, in CSS pixels. Charts are 900 wide with 14 px text: squeezed into the
// 722 px that a section has in an 800 px window, the text still reads at 11 px.
inline constexpr double svg_width = 900.0;
// What the page draws and lists, whatever the profile holds: beyond these, tiles,
// supersteps and exchanges share a mark, and the tables stop. A page of 10^6 tiles or 10^5
// exchanges thus stays a few megabytes; the program's JSON has every figure.
inline constexpr std::size_t largest_listed_tiles = 2000;
// Columns and bars narrower than about two pixels beat against a repeating program and
// show stripes that are in no profile: beyond these, runs of supersteps share a column.
inline constexpr std::size_t largest_drawn_bins = 360;
inline constexpr std::size_t largest_drawn_exchanges = 300;
inline constexpr std::size_t largest_listed_exchanges = 1000;
inline constexpr std::size_t distribution_points = 360;
inline constexpr std::size_t listed_supersteps = 10;
inline constexpr std::size_t listed_worst_exchanges = 10;
inline constexpr std::size_t listed_distributions = 8;

// The first of `count` items in part `part` of `parts` equal runs, in order.
[[nodiscard]] std::size_t first_of_part(std::size_t part, std::size_t parts, std::size_t count);

// A number for an SVG attribute: two decimals are finer than any screen.
[[nodiscard]] std::string coordinate(double value);

// Axis ticks at round values: 1, 2 or 5 times a power of ten apart, from 0 to the first
// tick at or above `largest`, at most `most_ticks` steps.
struct Ticks {
  std::uint64_t step = 1;
  std::uint64_t top = 1;
};

[[nodiscard]] Ticks round_ticks(std::uint64_t largest, std::uint64_t most_ticks);

// Appends markup as it is, text escaped (`append_escaped`) and numbers as coordinates.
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

// A small square of a colour, drawn so that it prints without background graphics.
void swatch(Page& page, Colour colour);

// Opens an inline SVG of the given size in CSS pixels, its title read out for it.
void svg_open(Page& page, std::string_view id, double width, double height, std::string_view title);

// A text at (x, y), `anchor` being "start", "middle" or "end"; `extra` holds further
// attributes, each after a space.
void text_at(Page& page, double x, double y, std::string_view anchor, std::string_view words,
             std::string_view extra = {});

void rect_at(Page& page, double x, double y, double width, double height, Colour colour,
             std::string_view extra = {});

void line_at(Page& page, double x1, double y1, double x2, double y2, std::string_view stroke);

// A vertical axis of cycles from `top_y` (the top tick) down to `bottom_y` (0), with grid
// lines across the plot and its unit above it.
void cycle_axis(Page& page, const Ticks& ticks, double left, double right, double top_y,
                double bottom_y, std::string_view unit);

// Everything up to the page's first section: the document head with the style sheet and
// a policy that keeps the page off the network, then the header with its heading and the
// profile's title. `document_kind` goes into the window's title.
void head(Page& page, std::string_view title, std::string_view heading,
          std::string_view document_kind);

// One figure of a headline's list: its name, its value in a span that names `field`, and
// its unit, if any.
void figure(Page& page, std::string_view name, std::string_view field, std::string_view value,
            std::string_view unit);

}  // namespace vorn::html::detail
