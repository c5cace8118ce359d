/*
 * Tests the small building blocks of the HTML pages: functions that turn numbers into text, divide
 * axes and lists into even pieces, write SVG elements and map step kinds to words. Most are pure
 * functions, checked through tables of inputs and expected results; INFO names the row that
 * failed. The SVG helpers instead append to a string through a Page, and the tests compare that
 * whole string. The edges matter most here, such as a whole of zero, the largest integers and an
 * empty axis.
 */
#include <algorithm>
#include <array>
#include <catch2/catch.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "html/kinds.hpp"
#include "html/numbers.hpp"
#include "html/page.hpp"

namespace detail = vorn::html::detail;

TEST_CASE("figures for people group their digits and give shares in percent", "[html]") {
  // The texts are produced while the table is built, so the loop only compares them. The most
  // negative difference has its own row because its magnitude, 2^63, does not fit in a signed
  // 64-bit number and cannot be had by plain negation. Negative differences use the minus sign
  // U+2212, whereas the percent texts use an ASCII hyphen. Where there is no value, as in a
  // percentage of nothing, the result is an en dash.
  const struct {
    const char* name;
    std::string written;
    std::string_view expected;
  } cases[] = {
      {"zero", detail::grouped(0), "0"},
      {"three digits stay one group", detail::grouped(999), "999"},
      {"a thousand", detail::grouped(1000), "1,000"},
      {"millions", detail::grouped(1234567), "1,234,567"},
      {"the largest count", detail::grouped(std::numeric_limits<std::uint64_t>::max()),
       "18,446,744,073,709,551,615"},
      {"a positive difference", detail::grouped_signed(4321), "4,321"},
      {"a negative difference has a minus sign", detail::grouped_signed(-1234), "\u22121,234"},
      {"the most negative difference",
       detail::grouped_signed(std::numeric_limits<std::int64_t>::min()),
       "\u22129,223,372,036,854,775,808"},
      {"a share", detail::percent(1, 3), "33.3%"},
      {"none of it", detail::percent(0, 5), "0.0%"},
      {"more than the whole", detail::percent(3, 2), "150.0%"},
      {"of nothing", detail::percent(5, 0), "\u2013"},
      {"a ratio", detail::ratio(0.5), "0.500"},
      {"no ratio", detail::ratio(std::nullopt), "\u2013"},
      {"the advice's percent", detail::signed_percent(-1.25), "-1.25%"},
      {"a rise", detail::relative_words(0.125), "+12.5%"},
      {"a fall", detail::relative_words(-0.5), "-50.0%"},
      {"no change to speak of", detail::relative_words(std::nullopt), "\u2013"},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    CHECK(test.written == test.expected);
  }
}

TEST_CASE("tick labels are short: grouped below ten thousand, then k, M and G", "[html]") {
  // One decimal is kept and a zero decimal is dropped: 12345 becomes 12.3k, but 10000 becomes 10k.
  const struct {
    std::uint64_t value;
    std::string_view expected;
  } cases[] = {
      {0, "0"},        {9999, "9,999"},   {10000, "10k"},     {12345, "12.3k"},
      {1000000, "1M"}, {3500000, "3.5M"}, {1000000000, "1G"}, {2500000000, "2.5G"},
  };
  for (const auto& test : cases) {
    INFO(test.value);
    CHECK(detail::short_number(test.value) == test.expected);
  }
}

TEST_CASE("a share of nothing is none", "[html]") {
  CHECK(detail::share_of(1, 4) == 0.25);
  // A whole of zero gives the number 0.0 instead of dividing by it, while percent writes a dash
  // for the same input.
  CHECK(detail::share_of(7, 0) == 0.0);
}

TEST_CASE("coordinates have at most two decimals and no trailing zeros", "[html]") {
  // -0.001 rounds to zero at two decimals and must then lose its sign too, or the page would hold
  // "-0".
  const struct {
    double value;
    std::string_view expected;
  } cases[] = {
      {0.0, "0"},      {12.0, "12"},   {100.0, "100"}, {1.5, "1.5"},
      {2.256, "2.26"}, {-3.5, "-3.5"}, {-0.001, "0"},
  };
  for (const auto& test : cases) {
    INFO(test.value);
    CHECK(detail::coordinate(test.value) == test.expected);
  }
}

TEST_CASE("axis ticks are 1, 2 or 5 times a power of ten and reach the largest value", "[html]") {
  // The limit counts steps above zero. For 1234 and at most 6, a step of 200 would need 7 steps to
  // reach 1400, so the next round step, 500, is taken and the axis ends at 1500. For 10 and at
  // most 5, a step of 2 just fits.
  const struct {
    std::uint64_t largest;
    std::uint64_t most_ticks;
    std::uint64_t step;
    std::uint64_t top;
  } cases[] = {
      {0, 5, 1, 1},  // an empty axis still has one step
      {7, 5, 2, 8}, {10, 5, 2, 10}, {100, 4, 50, 100}, {1234, 6, 500, 1500},
  };
  for (const auto& test : cases) {
    INFO(test.largest << " in at most " << test.most_ticks << " ticks");
    const detail::Ticks ticks = detail::round_ticks(test.largest, test.most_ticks);
    CHECK(ticks.step == test.step);
    CHECK(ticks.top == test.top);
  }
}

TEST_CASE("runs of marks cover every item in order, none longer than another by two", "[html]") {
  // Asking for the part after the last gives the item count, so a run always ends where the next
  // begins. Ten items in three runs start at 0, 3 and 6, with lengths 3, 3 and 4.
  CHECK(std::vector<std::size_t>{detail::first_of_part(0, 3, 10), detail::first_of_part(1, 3, 10),
                                 detail::first_of_part(2, 3, 10),
                                 detail::first_of_part(3, 3, 10)} ==
        std::vector<std::size_t>{0, 3, 6, 10});
  for (const std::size_t parts : {std::size_t{1}, std::size_t{7}, std::size_t{360}}) {
    // As many items as runs must give one item each, and 2^40 items need more than 32 bits.
    for (const std::size_t count : {parts, std::size_t{1000}, std::size_t{1} << 40U}) {
      INFO(count << " items in " << parts << " runs");
      CHECK(detail::first_of_part(0, parts, count) == 0);
      CHECK(detail::first_of_part(parts, parts, count) == count);
      for (std::size_t part = 0; part < parts; ++part) {
        const std::size_t length = detail::first_of_part(part + 1, parts, count) -
                                   detail::first_of_part(part, parts, count);
        // 1000 items in 7 runs give lengths of 142 or 143. The inner parentheses are needed
        // because Catch cannot take apart an expression with ||.
        CHECK((length == count / parts || length == count / parts + 1));
      }
    }
  }
}

TEST_CASE("the SVG pieces write their attributes and escape their text", "[html]") {
  // Catch runs the case again from the top for each section, so every section starts with an empty
  // string.
  std::string out;
  detail::Page page(out);
  SECTION("a text anchored at its start needs no anchor") {
    // "start" is the default anchor in SVG, so leaving it out does not change the drawing.
    detail::text_at(page, 1.5, 2.0, "start", "a<b");
    CHECK(out == "<text x=\"1.5\" y=\"2\">a&lt;b</text>");
  }
  SECTION("other anchors are written, and further attributes follow") {
    // The text is escaped, but the further attributes are written as given, so a caller passes
    // finished markup with its leading space.
    detail::text_at(page, 0.0, 10.0, "end", "\"q\"", " class=\"on-bar\"");
    CHECK(out ==
          "<text x=\"0\" y=\"10\" text-anchor=\"end\" class=\"on-bar\">&quot;q&quot;</text>");
  }
  SECTION("a rectangle's colour is written as #rrggbb") {
    // In hexadecimal 0, 114 and 178 are 00, 72 and b2; the zero must keep both digits.
    detail::rect_at(page, 0.0, 1.0, 2.25, 3.0, {0, 114, 178});
    CHECK(out == "<rect x=\"0\" y=\"1\" width=\"2.25\" height=\"3\" fill=\"#0072b2\"/>");
  }
  SECTION("a line") {
    detail::line_at(page, 0.0, 0.5, 10.0, 0.5, "#888");
    CHECK(out == "<line x1=\"0\" y1=\"0.5\" x2=\"10\" y2=\"0.5\" stroke=\"#888\"/>");
  }
}

TEST_CASE("every kind has a word that names it back, and the page lists each kind once", "[html]") {
  for (std::size_t kind = 0; kind < detail::kind_count; ++kind) {
    INFO(detail::kind_word(kind));
    CHECK(detail::kind_of_word(detail::kind_word(kind)) == kind);
  }
  // A word that names no kind gives an empty optional, not some default kind.
  CHECK_FALSE(detail::kind_of_word("(no kernel)").has_value());
  // Sorting a copy leaves the display order free and still proves that no kind is missing or
  // repeated. The list of four below has to grow with a new kind.
  std::array<std::size_t, detail::kind_count> listed = detail::listed_kinds;
  std::ranges::sort(listed);
  CHECK(listed == std::array<std::size_t, detail::kind_count>{0, 1, 2, 3});
}

TEST_CASE("the tile time of each kind adds up every tile's cycles of it", "[html]") {
  std::vector<vorn::profile::TileActivity> tiles(2);
  // Cycles are added position by position, so the first sum is 1 + 10 = 11; with no tiles, all
  // sums stay zero.
  tiles[0].kind_cycles = {1, 2, 3, 4};
  tiles[1].kind_cycles = {10, 0, 30, 5};
  CHECK(detail::tile_time_by_kind(tiles) == vorn::profile::KindCycles{11, 2, 33, 9});
  CHECK(detail::tile_time_by_kind({}) == vorn::profile::KindCycles{});
}
