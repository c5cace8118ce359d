// Control characters written out as escapes, so that a terminal shows text as what it holds.
#include "common/control_characters.hpp"

#include <catch2/catch.hpp>
#include <string>
#include <vector>

using vorn::common::contains_control_characters;
using vorn::common::escape_control_characters;

TEST_CASE("control and bidirectional formatting characters are written out as escapes",
          "[common][text]") {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"gemm-f16 layer1/matmul", "gemm-f16 layer1/matmul"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"del\x7f", "del\\x7f"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"next line\xc2\x85", "next line\\u0085"},   // U+0085, a C1 control
      {"\xc2\x9f", "\\u009f"},                     // the last C1 control
      {"\xc2\xa0no-break", "\xc2\xa0no-break"},    // U+00A0 is no control
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // été
      {"abc\xe2\x80\xae"
       "def",
       "abc\\u202edef"},                                 // right-to-left override
      {"\xe2\x80\x8e\xe2\x80\x8f", "\\u200e\\u200f"},    // the marks
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},  // an isolate
      {"\xd8\x9c", "\\u061c"},                           // the Arabic letter mark
      {"\xe2\x80\x94", "\xe2\x80\x94"},                  // an em dash stays
      {"cut\xc2", "cut\xc2"},                            // a lone lead byte opens no control
  };
  for (const auto& [text, shown] : cases) {
    CAPTURE(text);
    CHECK(escape_control_characters(text) == shown);
    // What needs no escape is left alone; C2 is counted as a possible control on its own.
    const bool changed = shown != text;
    if (changed) {
      CHECK(contains_control_characters(text));
    } else if (text.find('\xc2') == std::string::npos) {
      CHECK_FALSE(contains_control_characters(text));
    }
  }
}
