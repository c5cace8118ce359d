/*
 * Pins the wording of read errors by comparing exact strings: where in a document a problem sits,
 * what was expected and what was found. The tests start with the pieces, which are paths, excerpts
 * and number recognition, and go on to the functions that return a located problem or a finished
 * message. Those return an optional, so a test requires a value before it reads the problem's
 * text.
 */
#include "json/read_errors.hpp"

#include <catch2/catch.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace detail = vorn::json::detail;

TEST_CASE("a value's path names members and elements, odd names quoted, long paths cut",
          "[json][read-errors]") {
  detail::ValuePath path;
  CHECK(path.text() == "top level");
  path.push("tiles");
  path.push_index();
  path.set_index(3);
  path.push("samples");
  path.push_index();
  path.set_index(0);
  path.push("step");
  CHECK(path.text() == "tiles[3].samples[0].step");
  path.pop();
  path.pop();
  CHECK(path.text() == "tiles[3].samples");
  path.pop();
  // The third pop takes off "samples" and leaves the index on top, so set_index overwrites 3 with
  // 17 in place. This is how one path can follow a loop over elements without a pop and push for
  // each.
  path.set_index(17);
  CHECK(path.text() == "tiles[17]");

  // A space or a leading digit puts a name in brackets and quotes. A quoted segment brings no dot
  // of its own, while the plain name after it still does.
  detail::ValuePath odd;
  odd.push("a b");
  odd.push("0th");
  odd.push("ok_1");
  CHECK(odd.text() == R"(["a b"]["0th"].ok_1)");

  // Twelve long names: the start and the end are kept, cut where a segment begins.
  const std::string long_name(15, 'n');
  detail::ValuePath deep;
  for (int i = 0; i < 12; ++i) {
    deep.push(long_name);
  }
  const std::string text = deep.text();
  // Uncut, the path would take 12 * 15 bytes of names and 11 dots, 191 bytes, so a size below 170
  // proves that something was left out.
  CHECK(text.size() < 170);
  CHECK(text.starts_with(long_name + "." + long_name));
  CHECK(text.ends_with(long_name + "." + long_name));
  CHECK_THAT(text, Catch::Contains("[...]."));
}

TEST_CASE("an excerpt is at most 40 bytes, whole characters, and shows no control byte",
          "[json][read-errors]") {
  // With 41 bytes, 36 are kept before the dots, which leaves room for a closing quote within 40.
  // In the accented case the quote and 34 letters fill 35 bytes, and a cut at 36 would split the
  // two-byte character, so it falls at 35. The last token is written in pieces because a hex
  // escape would otherwise swallow the "2" or "e" that follows it.
  const struct {
    std::string token;
    std::string excerpt;
  } cases[] = {
      {"12345", "12345"},
      {std::string(40, 'a'), std::string(40, 'a')},
      {std::string(41, 'a'), std::string(36, 'a') + "..."},
      // A string keeps its closing quote; the cut steps back before a split character.
      {"\"" + std::string(34, 'a') + "\xC3\xA9\xC3\xA9" + std::string(10, 'b') + "\"",
       "\"" + std::string(34, 'a') + "...\""},
      // Control characters, C1 controls and bidirectional formatting characters of a
      // document cannot act on the terminal that shows the message.
      {"a\x1B[31m\x7F", "a\\x1b[31m\\x7f"},
      {"\"tab\there\"", "\"tab\\there\""},
      {"\"\xC2\x9B"
       "2J \xE2\x80\xAE"
       "evil\"",
       "\"\\u009b2J \\u202eevil\""},
  };
  for (const auto& c : cases) {
    CAPTURE(c.token);
    CHECK(detail::excerpt(c.token) == c.excerpt);
  }
}

TEST_CASE("numbers are told by the JSON grammar", "[json][read-errors]") {
  const struct {
    std::string_view token;
    bool number;
  } cases[] = {
      {"0", true},    {"-0", true},     {"10", true},  {"1.5", true}, {"1e5", true},
      {"1E+5", true}, {"2.5e-3", true}, {"01", false}, {"1.", false}, {".5", false},
      {"1e", false},  {"-", false},     {"+1", false}, {"1x", false}, {"", false},
  };
  for (const auto& c : cases) {
    CAPTURE(c.token);
    CHECK(detail::is_json_number(c.token) == c.number);
  }
}

TEST_CASE("the problems the parser finds before any value are located by path and offset",
          "[json][read-errors]") {
  // Offsets count bytes from zero. In the first case the brace stands at byte 9, after the second
  // element has begun, hence a[1]. For an unclosed string the offset is that of its opening quote,
  // byte 24 in the last case.
  const struct {
    std::string_view text;
    std::string_view path;
    std::string_view expected;
    std::string_view got;
  } cases[] = {
      {R"({"a":[1,2})", "a[1]", "valid JSON", "a misplaced '}' at byte offset 9"},
      {"{\"a\":{\"b c\":\"x\x01\"}}", R"(a["b c"])", "control characters in strings to be escaped",
       "the raw byte 0x01 at byte offset 14"},
      {"[1,2] 3", "top level", "the end of the document", "more text at byte offset 6"},
      {R"({"a":1}})", "top level", "the end of the document", "more text at byte offset 7"},
      {"{\"k\":\"\xC3\"}", "k", "valid UTF-8", "the byte 0xC3 at byte offset 6"},
      {R"({"a":[[)", "a[0][0]", "more JSON", "the end of the document"},
      {R"({"tiles":[{},{"samples":"abc)", "tiles[1].samples", "a closing quote",
       "the end of the document after the string that starts at byte offset 24"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.text);
    const std::optional<detail::TextProblem> problem = detail::find_text_problem(c.text);
    REQUIRE(problem.has_value());
    CHECK(problem->path == c.path);
    CHECK(problem->expected == c.expected);
    CHECK(problem->got == c.got);
  }
  // What only the parser sees, such as a missing comma, is left to it.
  CHECK_FALSE(detail::find_text_problem(R"({"ok":true})").has_value());
  CHECK_FALSE(detail::find_text_problem(R"({"a":1 "b":2})").has_value());
}

TEST_CASE("binary data is told by a NUL byte near the start", "[json][read-errors]") {
  // The NUL stands at index binary_sniff_bytes, the first byte past the part that is looked at.
  const std::string nul_late = std::string(detail::binary_sniff_bytes, ' ') + '\0';
  CHECK_FALSE(detail::binary_data_error(nul_late, "f").has_value());
  // The NUL is appended as a char because a string built from a literal would end before it.
  const std::string nul_early = std::string("{\"a\":") + '\0';
  const auto error = detail::binary_data_error(nul_early, "f");
  REQUIRE(error.has_value());
  CHECK(error->kind == vorn::io::ErrorKind::Malformed);
  CHECK(error->message ==
        "f: top level: expected a JSON document, got binary data (a NUL byte at byte offset 5)");
}
