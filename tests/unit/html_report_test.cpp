/*
 * Tests the finished HTML pages and the encoders beneath them. Small wrappers turn the appending
 * functions into ones that return a string; page_of goes from a profile through gather_report to
 * render_report. The page tests then search the rendered text for markers such as section ids,
 * table rows and data-field attributes, so those strings are a contract between renderer and
 * tests. PNG output is checked by decoding it again with zlib. Other cases cover hostile names,
 * empty and very large profiles, threads, and the page that compares two runs.
 */
#include <zlib.h>

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/utf8.hpp"
#include "fixtures.hpp"
#include "html/png.hpp"
#include "vorn/html/report.hpp"
#include "vorn/profile/comparison.hpp"
#include "vorn/synthetic/generate.hpp"

namespace html = vorn::html;
namespace package = vorn::package;
using package::ProfileStepKind;

namespace {

std::string escaped(std::string_view text) {
  std::string out;
  html::append_escaped(out, text);
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out;
  html::detail::append_base64(out, bytes);
  return out;
}

// Reads four bytes with the highest first, so 00 00 00 0D gives 13. The cast to unsigned char
// matters: where char is signed, a byte of 0x80 or more would set all the higher bits. The caller
// makes sure that four bytes remain from the given position.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t index = 0; index < 4; ++index) {
    value = value << 8U | static_cast<unsigned char>(bytes[at + index]);
  }
  return value;
}

// Sets the title but no profile name, which is also the case where the trace commands on the page
// fall back to the title.
std::string page_of(const package::LeanProfile& profile, std::string title = "run.json") {
  html::ReportOptions options;
  options.title = std::move(title);
  std::string page;
  html::render_report(page, html::gather_report(profile, options));
  return page;
}

}  // namespace

TEST_CASE("text for a page is escaped, and what is not text becomes U+FFFD", "[html]") {
  // EF BF BD is U+FFFD in UTF-8. A well-formed but unwanted character gives one replacement, so
  // the two bytes C2 80 become one, while malformed input gives one per byte, so the overlong pair
  // C0 BC becomes two. The control characters need an explicit length because they begin with a
  // zero byte. Some literals are split so that a following letter such as b is not read as another
  // hexadecimal digit.
  const struct {
    const char* name;
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"plain", "layer1/matmul", "layer1/matmul"},
      {"markup", "<script>alert('x') & \"y\"</script>",
       "&lt;script&gt;alert(&#39;x&#39;) &amp; &quot;y&quot;&lt;/script&gt;"},
      {"an entity stays text", "&amp;", "&amp;amp;"},
      {"white space kept", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"control characters", std::string_view("\x00\x01\x1f\x7f", 4),
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"C1 control characters", "\xC2\x80\xC2\x9F", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // U+202E, U+2066, U+2069, U+200F and U+061C reorder the text around them.
      {"bidirectional controls",
       "a\xE2\x80\xAE"
       "b\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C"
       "c",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "c"},
      {"their neighbours kept", "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B",
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B"},
      {"valid UTF-8 kept", "caf\xC3\xA9 \xC2\xA0 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xC2\xA0 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"stray and cut-short bytes",
       "a\xFF"
       "b\xE2\x82",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong form", "\xC0\xBC", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    CHECK(escaped(test.text) == test.expected);
  }
}

TEST_CASE("base64 follows RFC 4648", "[html]") {
  CHECK(base64("") == "");
  CHECK(base64("f") == "Zg==");
  CHECK(base64("fo") == "Zm8=");
  CHECK(base64("foo") == "Zm9v");
  CHECK(base64("foob") == "Zm9vYg==");
  CHECK(base64("fooba") == "Zm9vYmE=");
  CHECK(base64("foobar") == "Zm9vYmFy");
  // Covers the last characters of the alphabet and a zero byte: the bits split into 63, 63, 56 and
  // 0, which are "/", "/", "4" and "A".
  CHECK(base64(std::string_view("\xFF\xFE\x00", 3)) == "//4A");
}

TEST_CASE("a PNG holds the pixels it was given", "[html]") {
  const std::uint32_t width = 3;
  const std::uint32_t height = 2;
  // Three bytes a pixel, row after row: 3 * 2 * 3 = 18 bytes.
  const std::vector<std::uint8_t> pixels{255, 0, 0, 255, 0, 0, 0,   114, 178,  //
                                         1,   2, 3, 4,   5, 6, 250, 251, 252};
  const std::string png = html::detail::encode_png_rgb(width, height, pixels);
  // The signature takes 8 bytes, the header chunk 12 + 13 = 25, and the data and end chunks at
  // least 12 each for length, type and checksum. A larger size means that there is some data.
  REQUIRE(png.size() > 8 + 25 + 12 + 12);
  CHECK(png.substr(0, 8) == "\x89PNG\r\n\x1a\n");

  // Walk the chunks, checking each length and checksum; keep the header and the data.
  std::string header;
  std::string data;
  std::vector<std::string> types;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum. The length counts
  // the data alone, so the next chunk is 12 bytes plus that length further on.
  for (std::size_t at = 8; at < png.size();) {
    const std::uint32_t length = big_endian(png, at);
    const std::string type = png.substr(at + 4, 4);
    // The checksum covers the type and the data but not the length field, hence 4 + length bytes
    // starting at the type.
    const std::string_view covered = std::string_view(png).substr(at + 4, 4 + length);
    const auto checksum =
        crc32(0, reinterpret_cast<const Bytef*>(covered.data()), static_cast<uInt>(covered.size()));
    CHECK(big_endian(png, at + 8 + length) == checksum);
    types.push_back(type);
    if (type == "IHDR") {
      header = png.substr(at + 8, length);
    } else if (type == "IDAT") {
      data += png.substr(at + 8, length);
    }
    at += 12 + length;
  }
  CHECK(types == std::vector<std::string>{"IHDR", "IDAT", "IEND"});
  REQUIRE(header.size() == 13);
  CHECK(big_endian(header, 0) == width);
  CHECK(big_endian(header, 4) == height);
  // The last five header bytes are bit depth 8, colour type 2 for RGB, and zeros for compression,
  // filter method and no interlacing. The length is given because the literal holds zero bytes.
  CHECK(header.substr(8) == std::string("\x08\x02\x00\x00\x00", 5));

  // Inflate and undo the filters of every row to get the pixels back.
  std::vector<Bytef> raw((width * 3 + 1) * height);
  uLongf raw_size = static_cast<uLongf>(raw.size());
  REQUIRE(uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(data.data()),
                     static_cast<uLong>(data.size())) == Z_OK);
  REQUIRE(raw_size == raw.size());
  std::vector<std::uint8_t> decoded;
  for (std::size_t row = 0; row < height; ++row) {
    const Bytef* line = raw.data() + row * (width * 3 + 1);
    REQUIRE(line[0] == 1);  // "Sub": each byte relative to the one a pixel to its left
    for (std::size_t at = 0; at < width * 3; ++at) {
      // The first pixel of a row has no left neighbour and counts from 0, even in the second row,
      // where decoded already holds earlier bytes. The sum wraps at 256: red going from 255 to 0
      // is stored as 1, and 1 + 255 gives 0 again.
      const std::uint8_t left = at >= 3 ? decoded[decoded.size() - 3] : 0;
      decoded.push_back(static_cast<std::uint8_t>(line[at + 1] + left));
    }
  }
  CHECK(decoded == pixels);

  CHECK(html::detail::encode_png_rgb(0, 2, {}).empty());
  // Two by two pixels need 12 bytes but 18 are given, and the encoder answers with an empty
  // string.
  CHECK(html::detail::encode_png_rgb(2, 2, pixels).empty());  // sizes do not match
}

TEST_CASE("the report shows its sections in order, and needs no network", "[html]") {
  const package::LeanProfile profile =
      vorn::synthetic::generate_profile({.tiles = 10, .supersteps = 12, .seed = 3});
  const std::string page = page_of(profile);
  CHECK(page.starts_with("<!DOCTYPE html>"));
  CHECK(page.ends_with("</html>\n"));
  CHECK(vorn::common::is_utf8(page));

  // Each section must be found further on than the one before, which fixes the order as well as
  // the presence.
  std::size_t previous = 0;
  for (const std::string_view id :
       {"headline", "time", "utilisation", "exchanges", "tiles", "overview"}) {
    INFO(id);
    const std::size_t at = page.find("<section id=\"" + std::string(id) + "\">");
    REQUIRE(at != std::string::npos);
    CHECK(at > previous);
    previous = at;
  }
  CHECK(page.find("data:image/png;base64,iVBORw0KGgo") != std::string::npos);
  // This content policy tells the browser to load nothing that the page does not allow by name.
  CHECK(page.find("default-src 'none'") != std::string::npos);
  // Even a namespace address would fail this check, so inline SVG has to go without its xmlns
  // attribute, which HTML permits.
  for (const std::string_view outside : {"http:", "https:", " src=", "<script", "<link", "url("}) {
    INFO(outside);
    CHECK(page.find(outside) == std::string::npos);
  }
  // The one reference the page makes is to the image it carries.
  std::size_t references = 0;
  for (std::size_t at = page.find("href="); at != std::string::npos;
       at = page.find("href=", at + 1)) {
    ++references;
    // 27 is the length of the expected text; the two have to change together.
    CHECK(page.compare(at, 27, "href=\"data:image/png;base64") == 0);
  }
  CHECK(references == 1);
}

TEST_CASE("names from the profile cannot break out of the page", "[html]") {
  // The kernel name tries to close a style element and open a script, then adds a control
  // character and a byte that is not UTF-8. The other names try an image tag, an opening comment,
  // quotes and an ampersand.
  auto hostile = tests::sample(1, ProfileStepKind::Compute,
                               "</style><script>alert(\"k\")</script>\x01\xFF", 100, 200);
  hostile.step.operation = "<img src=x onerror='alert(1)'>";
  auto other = tests::sample(2, ProfileStepKind::Compute, "a\"b'c&d<!--", 200, 260);
  package::Profile profile;
  profile.clock_hz = 1'000'000;
  profile.tiles = {{.physical_tile = 0, .samples = {hostile, other}}};
  const std::string page = page_of(package::to_lean(profile), "<b>title</b>\x7F\xC3");

  CHECK(vorn::common::is_utf8(page));
  // These searches cover the whole page, so the page's own markup may not use scripts, images, <b>
  // or comments either.
  CHECK(page.find("<script") == std::string::npos);
  CHECK(page.find("<img") == std::string::npos);
  CHECK(page.find("<b>") == std::string::npos);
  CHECK(page.find("<!--") == std::string::npos);
  CHECK(page.find("&lt;/style&gt;&lt;script&gt;alert(&quot;k&quot;)&lt;/script&gt;\xEF\xBF\xBD"
                  "\xEF\xBF\xBD") != std::string::npos);
  CHECK(page.find("a&quot;b&#39;c&amp;d&lt;!--") != std::string::npos);
  // The title ends in a delete character and a lead byte with nothing after it; each becomes one
  // U+FFFD.
  CHECK(page.find("&lt;b&gt;title&lt;/b&gt;\xEF\xBF\xBD\xEF\xBF\xBD") != std::string::npos);
  // No control character but the line breaks of the markup itself.
  const auto control = std::ranges::find_if(
      page, [](char byte) { return static_cast<unsigned char>(byte) < 0x20U && byte != '\n'; });
  CHECK(control == page.end());
}

TEST_CASE("the trace commands on the page name the profile's file, quoted for the shell",
          "[html]") {
  const package::LeanProfile profile =
      vorn::synthetic::generate_profile({.tiles = 6, .supersteps = 8, .seed = 3});
  struct Case {
    std::string profile_name;
    std::string shown;  // as the page's text holds it
  };
  // Names go through two layers, first quoted for the shell and then escaped for HTML. A quote
  // inside a name closes the quoting, adds an escaped quote and opens it again, so it's.json
  // becomes 'it'\''s.json', with each quote then written as &#39;. A plain name stays bare, and
  // one that begins with dashes gets ./ in front so that it is not taken for an option.
  const std::vector<Case> cases = {
      {"run.json", "vorn-profile trace run.json --phases "},
      {"run $(touch X).json", "vorn-profile trace &#39;run $(touch X).json&#39; --phases "},
      {"it's.json", "vorn-profile trace &#39;it&#39;\\&#39;&#39;s.json&#39; --phases "},
      {"-", "vorn-profile trace - --phases "},
      {"--x.json", "vorn-profile trace ./--x.json --phases "},
  };
  for (const auto& [profile_name, shown] : cases) {
    CAPTURE(profile_name);
    html::ReportOptions options;
    // The title differs from the profile name on purpose, so the last check in the loop can tell
    // which of them the command used.
    options.title = "nightly 2026-12-15";
    options.profile_name = profile_name;
    std::string page;
    html::render_report(page, html::gather_report(profile, options));
    CHECK(page.find(shown) != std::string::npos);
    CHECK(page.find("vorn-profile trace nightly") == std::string::npos);
  }
  SECTION("without a name of its own, the title names it") {
    CHECK(page_of(profile, "my run.json").find("vorn-profile trace &#39;my run.json&#39; ") !=
          std::string::npos);
  }
}

TEST_CASE("a report of an empty profile still renders every section", "[html]") {
  package::Profile profile;
  // A tile without samples is one kind of empty; the last check takes the other, a profile without
  // tiles.
  profile.tiles = {{.physical_tile = 4, .samples = {}}};
  const std::string page = page_of(package::to_lean(profile));
  CHECK(page.find("No compute samples.") != std::string::npos);
  CHECK(page.find("No exchange steps.") != std::string::npos);
  CHECK(page.find("No sample covers any cycle") != std::string::npos);
  CHECK(page.ends_with("</html>\n"));
  CHECK(page_of(package::LeanProfile{}).find("No tiles.") != std::string::npos);
}

TEST_CASE("the page is the same whether advise runs beside the other analyses or before them",
          "[html]") {
  const auto profile =
      vorn::synthetic::generate_profile({.tiles = 12, .supersteps = 20, .seed = 5});
  const html::ReportOptions options;
  std::string alone;
  html::render_report(alone, html::gather_report(profile, options));
  std::string beside;
  // Asks for two threads where the first call leaves the setting at its default; the results must
  // not depend on how the work is spread.
  html::render_report(beside, html::gather_report(profile, options, {.threads = 2}));
  // Makes sure that the advice is on the page at all, since two pages that both lacked it would be
  // equal too.
  CHECK(alone.find("id=\"advice-table\"") != std::string::npos);
  CHECK(beside == alone);
}

TEST_CASE("a page draws and lists a bounded number of things, and says so", "[html]") {
  struct Case {
    std::uint32_t tiles;
    std::uint32_t supersteps;
    std::size_t listed_tiles;      // rows of the table of every tile
    std::size_t listed_exchanges;  // rows of the exchange table
    bool exchange_note;            // exchanges share bars
    bool overview;                 // the tiles × time picture is drawn
    bool superstep_note;           // supersteps share columns
  };
  // The listings stop at 2000 tiles and 1000 exchanges: 4500 tiles list 2000, and 2600 supersteps
  // list 1000. The overview picture is drawn for 30 tiles but not for 65 or 4500. Of these cases,
  // only the one with 2 tiles and 400 supersteps expects the note about shared columns.
  for (const Case& c :
       {Case{4500, 1, 2000, 1, false, false, false}, Case{1, 2600, 1, 1000, true, true, false},
        Case{30, 20, 30, 20, false, true, false}, Case{65, 3, 65, 3, false, false, false},
        Case{2, 400, 2, 400, true, true, true}}) {
    CAPTURE(c.tiles, c.supersteps);
    const std::string page = page_of(vorn::synthetic::generate_profile(
        {.tiles = c.tiles, .supersteps = c.supersteps, .seed = 2}));
    const auto count = [&page](std::string_view text) {
      std::size_t found = 0;
      for (std::size_t at = page.find(text); at != std::string::npos;
           at = page.find(text, at + 1)) {
        ++found;
      }
      return found;
    };
    const auto rows_of = [&page](std::string_view id) {
      const std::size_t table = page.find("<table id=\"" + std::string(id) + "\">");
      REQUIRE(table != std::string::npos);
      // The view ends at this table's closing tag, so rows of later tables are not counted.
      const std::string_view rows(page.data() + table, page.find("</table>", table) - table);
      std::size_t listed = 0;
      for (std::size_t at = rows.find("<tr><td>"); at != std::string::npos;
           at = rows.find("<tr><td>", at + 1)) {
        ++listed;
      }
      return listed;
    };
    CHECK(rows_of("tile-table") == c.listed_tiles);
    CHECK(rows_of("exchange-table") == c.listed_exchanges);
    CHECK((page.find("data-field=\"exchange_bars\"") != std::string::npos) == c.exchange_note);
    CHECK((page.find("data:image/png") != std::string::npos) == c.overview);
    // Either the picture or the note that it was skipped must be there, never both or neither.
    CHECK((page.find("data-field=\"overview_skipped\"") != std::string::npos) == !c.overview);
    CHECK((page.find("data-field=\"utilisation_columns\"") != std::string::npos) ==
          c.superstep_note);
    // Exchange bars, the kind bar and the bars of the tables: a few hundred marks at most.
    CHECK(count("<rect") <= 300 * 2 + 200);
  }
}

TEST_CASE("the comparison page draws a slower group right of the middle and names it", "[html]") {
  // softmax 40 % slower in the new run, every other kernel as it was; then the other way.
  const vorn::synthetic::GeneratorOptions options{.tiles = 8, .supersteps = 48, .seed = 5};
  // The copy keeps the seed, so both runs have the same program and differ only through the
  // softmax slowdown.
  auto slowed = options;
  slowed.slowdown = vorn::synthetic::KernelSlowdown{.kernel = "softmax", .percent = 40};
  const package::LeanProfile base = vorn::synthetic::generate_profile(options);
  const package::LeanProfile changed = vorn::synthetic::generate_profile(slowed);
  vorn::profile::Query parameters;
  parameters.kind = vorn::profile::StepKind::Compute;

  // The second round swaps the runs, so the same difference must come out as faster and point
  // left. The tuples hold pointers, which avoids copying the profiles.
  for (const auto& [from, to, verdict, right] :
       {std::tuple{&base, &changed, std::string_view("slower"), true},
        std::tuple{&changed, &base, std::string_view("faster"), false}}) {
    CAPTURE(verdict);
    auto comparison = vorn::profile::compare_profiles(*from, *to, parameters, {});
    // The comparison may hold no result, so this has to come before it is dereferenced and moved
    // from below.
    REQUIRE(comparison);
    html::ComparisonContents contents =
        html::gather_comparison(*from, *to, parameters, std::move(*comparison));
    // One entry means that the unchanged kernels are not given a duration drawing.
    REQUIRE(contents.durations.size() == 1);
    CHECK(contents.durations.front().name == "softmax");
    CHECK(std::ranges::is_sorted(contents.durations.front().base_cycles));
    // The titles are filled in after gathering but must be set before rendering.
    contents.base_title = "a.json";
    contents.new_title = "b.json";
    std::string page;
    html::render_comparison(page, contents);

    const std::size_t group =
        page.find("<g data-verdict=\"" + std::string(verdict) + "\"><title>softmax: ");
    REQUIRE(group != std::string::npos);
    // The verdict is written, not only coloured.
    const std::size_t end = page.find("</g>", group);
    // Looks for the verdict right after a closing bracket, so the data-verdict attribute, which
    // stands in quotes, does not count as the written word.
    CHECK(page.substr(group, end - group).find(">" + std::string(verdict) + " ") !=
          std::string::npos);
    // The bar starts at the middle (230 + 470 / 2) going right, or ends there going left.
    const std::size_t x_at = page.find("<rect x=\"", group) + 9;
    // The search goes on from the x value so that the width belongs to the same rectangle. The
    // added 9 and 7 are the lengths of the searched texts, and stod stops at the closing quote.
    const std::size_t width_at = page.find("width=\"", x_at) + 7;
    const double x = std::stod(page.substr(x_at));
    const double width = std::stod(page.substr(width_at));
    CHECK(width > 0.0);
    if (right) {
      CHECK(x == Approx(465.0));
    } else {
      // Coordinates are written as rounded decimals, so the sum need not be exactly 465.
      CHECK(x + width == Approx(465.0));
    }
    CHECK(page.find("data-field=\"" + std::string(verdict) + "_group_count\">1<") !=
          std::string::npos);
    CHECK(page.find("<script") == std::string::npos);
  }
}
