/*
 * Tests the scanner's lexer token by token: whole numbers, strings, field names and booleans. A
 * token function returns false to refuse and otherwise writes its result and moves the cursor past
 * the token. The tables mix accepted and refused texts, and the outputs are looked at only after
 * acceptance. Most tests hold the whole text in the window; the last one uses a stream, where a
 * token can be cut and has to be read a second time.
 */
#include "json/scanner_lexer.hpp"

#include <catch2/catch.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "io/document_text.hpp"

namespace detail = vorn::json::detail;
namespace io = vorn::io;

namespace {

// The scanner's tokens and its hold on the window, reachable from a test.
class Lexer : public detail::ScanLexer {
 public:
  using ScanLexer::boolean;
  using ScanLexer::key;
  using ScanLexer::refill;
  using ScanLexer::ScanLexer;
  using ScanLexer::string;
  using ScanLexer::whole_element;
  using ScanLexer::whole_number;

  // What is left of the window after the cursor.
  [[nodiscard]] std::string_view rest() const {
    // The view points into the window, so it holds only until the window is refilled.
    return {at_, static_cast<std::size_t>(end_ - at_)};
  }
};

// A lexer over text that is all at hand, as a mapped file is.
struct WholeText {
  explicit WholeText(std::string_view text)
      : window(io::detail::fixed_text_window(text)), lexer(*window, text.size()) {}
  // Declared before the lexer because members are built in this order and the lexer is constructed
  // from *window. It also makes the lexer go first on destruction.
  std::unique_ptr<io::detail::TextWindow> window;
  Lexer lexer;
};

}  // namespace

TEST_CASE("the lexer takes plain whole numbers that fit their type and nothing else",
          "[json][scanner][lexer]") {
  // 4294967295 is the largest 32-bit value and the next number is refused, not wrapped. A
  // fraction, an exponent or a sign after the digits refuses the whole token, so "1.5" is not
  // taken as 1 with ".5" left over. Space before a number is skipped and space after it stays.
  const struct {
    const char* text;
    std::optional<std::uint32_t> value;  // nothing: refused
    const char* rest;                    // what follows the number when it is taken
  } cases[] = {
      {"0,", 0, ","},
      {"  7 }", 7, " }"},
      {"4294967295]", 4294967295U, "]"},
      {"4294967296]", std::nullopt, ""},
      {"18446744073709551616", std::nullopt, ""},  // past 64 bits
      {"01", std::nullopt, ""},
      {"-1", std::nullopt, ""},
      {"1.5", std::nullopt, ""},
      {"1e3", std::nullopt, ""},
      {"2E3", std::nullopt, ""},
      {"3+", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"\"5\"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    CAPTURE(c.text);
    WholeText text(c.text);
    std::uint32_t value = 0;
    const bool taken = text.lexer.whole_number(value);
    REQUIRE(taken == c.value.has_value());
    if (taken) {
      CHECK(value == *c.value);
      CHECK(text.lexer.rest() == c.rest);
    }
  }
  // The largest 64-bit value, one below the number refused above. It also ends the text, which is
  // accepted here because nothing more can follow.
  WholeText widest("18446744073709551615");
  std::uint64_t value = 0;
  CHECK(widest.lexer.whole_number(value));
  CHECK(value == 18446744073709551615U);
}

TEST_CASE("the lexer unescapes strings and refuses what is not valid UTF-8 JSON text",
          "[json][scanner][lexer]") {
  // The surrogate pair combines to U+1F600, four bytes in UTF-8. C0 AF would be a two-byte form of
  // "/", and ED A0 80 would be the surrogate U+D800. The expected NUL is built with a count
  // because a literal would give an empty string.
  const struct {
    const char* what;
    std::string text;
    std::optional<std::string> value;  // nothing: refused
  } cases[] = {
      {"plain text", R"("plain")", "plain"},
      {"every short escape", R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {"a two-byte code point by escape", R"("\u00e9")", "\xC3\xA9"},
      {"a three-byte code point by escape", R"("\u20AC")", "\xE2\x82\xAC"},
      {"a surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"UTF-8 as it is", "\"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\"",
       "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"},
      {"an escaped NUL", R"("\u0000")", std::string(1, '\0')},
      {"a lone high surrogate", R"("\ud83d")", std::nullopt},
      {"a high surrogate before a plain escape", R"("\ud83d\n")", std::nullopt},
      {"a lone low surrogate", R"("\ude00")", std::nullopt},
      {"a short code point escape", R"("\u00e")", std::nullopt},
      {"a code point escape that is no hex", R"("\u00eg")", std::nullopt},
      {"an unknown escape", R"("\x41")", std::nullopt},
      {"a raw control character", "\"a\nb\"", std::nullopt},
      {"a stray continuation byte", "\"a\x80\"", std::nullopt},
      {"an overlong form", "\"\xC0\xAF\"", std::nullopt},
      {"an encoded surrogate", "\"\xED\xA0\x80\"", std::nullopt},
      {"no closing quote", R"("open)", std::nullopt},
      {"no opening quote", "plain", std::nullopt},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    WholeText text(c.text);
    // Starts filled so that a lexer that appends to the string, or leaves it untouched, fails the
    // comparison.
    std::string value = "left over";
    const bool taken = text.lexer.string(value);
    REQUIRE(taken == c.value.has_value());
    if (taken) {
      CHECK(value == *c.value);
      CHECK(text.lexer.rest().empty());
    }
  }
}

TEST_CASE("the lexer takes field names without escapes with their colon, and true and false",
          "[json][scanner][lexer]") {
  // Spaces may stand before the name and before the colon. An empty name is taken, which is why a
  // refusal is marked by null and not by "".
  const struct {
    const char* text;
    const char* name;  // null: refused
  } names[] = {
      {R"("start_cycle" : 1)", "start_cycle"},
      {R"( "" :)", ""},
      {R"("step" 1)", nullptr},        // no colon
      {R"("st\u0065p":1)", nullptr},   // an escape
      {"\"st\xC3\xA9p\":1", nullptr},  // not ASCII
      {"\"st\tep\":1", nullptr},       // a control character
      {R"("step)", nullptr},
  };
  for (const auto& c : names) {
    CAPTURE(c.text);
    WholeText text(c.text);
    std::string_view name;
    const bool taken = text.lexer.key(name);
    REQUIRE(taken == (c.name != nullptr));
    if (taken) {
      CHECK(name == c.name);
    }
  }
  const struct {
    const char* text;
    std::optional<bool> value;
  } words[] = {
      {"true,", true},           {" false}", false},     {"true", true},
      {"trueish", std::nullopt}, {"fals", std::nullopt}, {"True", std::nullopt},
      {"true1", std::nullopt},
  };
  for (const auto& c : words) {
    CAPTURE(c.text);
    WholeText text(c.text);
    // Starts as the opposite of the expected word, so a lexer that returns true without writing
    // the value is caught.
    bool value = !c.value.value_or(false);
    const bool taken = text.lexer.boolean(value);
    REQUIRE(taken == c.value.has_value());
    if (taken) {
      CHECK(value == *c.value);
    }
  }
}

TEST_CASE("a token cut by the end of a stream's window is refused and read again whole",
          "[json][scanner][lexer]") {
  // The stream gives 8 bytes at a time and the lexer asks for 64 at first, so its window
  // ends 4 bytes into the token.
  const struct {
    const char* what;
    std::string tail;
    bool number;
  } cases[] = {
      {"a number", "1234567890,", true},
      {"a word", "false,", false},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    // 60 spaces leave room for "1234" or "fals" in the first 64 bytes. "1234" looks like a
    // finished number, so the end of the window must not count as the end of the token while the
    // stream has more.
    const std::string document = std::string(60, ' ') + c.tail;
    const auto window = io::detail::piecewise_text_window(document, 8);
    REQUIRE(window != nullptr);
    Lexer lexer(*window, 64);
    REQUIRE(lexer.refill());
    // The test rests on this size: with a longer window the token would be whole at once and the
    // second attempt would not happen.
    REQUIRE(window->size() == 64);
    std::uint64_t number = 0;
    bool word = true;
    const auto read = [&] { return c.number ? lexer.whole_number(number) : lexer.boolean(word); };
    int attempts = 0;
    CHECK(lexer.whole_element(
        [&] {
          ++attempts;
          return read();
        },
        [] {}));
    CHECK(attempts == 2);  // refused where the token may go on past the window, then taken
    // The cursor stands right after the token, so the second attempt read it from its first byte
    // and not from where the window had ended.
    CHECK(lexer.rest().starts_with(","));
    if (c.number) {
      CHECK(number == 1234567890U);
    } else {
      CHECK_FALSE(word);
    }
  }
}
