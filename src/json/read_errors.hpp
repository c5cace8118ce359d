// The wording of the full reader's errors: where in the document (a JSON path, shortened
// when long), what was found there (a scalar as written, cut and made printable, or a
// container by its type), and the problems the parser finds before any value is read,
// which it reports without a position.
//
// Every message has the form `SOURCE: PATH: expected WHAT, got WHAT`; callers keep to it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "simdjson_on_demand.hpp"
#include "vorn/io/error.hpp"

namespace vorn::json::detail {

// The path of the document's root value.
inline constexpr std::string_view top_level = "top level";

// The position of the value being read. Names are the reader's own field names, so that
// the hot path stores two words per step and builds no text until a message needs it.
class ValuePath {
 public:
  void push(std::string_view key) { segments_.at(depth_++) = Segment{key, 0, false}; }
  void push_index() { segments_.at(depth_++) = Segment{{}, 0, true}; }
  void set_index(std::size_t index) { segments_[depth_ - 1].index = index; }
  void pop() { --depth_; }

  // `.name` per member (`["odd name"]` for a name that is no identifier) and `[i]` per
  // element; "top level" at the root.
  [[nodiscard]] std::string text() const;

 private:
  struct Segment {
    std::string_view key;
    std::size_t index = 0;
    bool is_index = false;
  };
  std::array<Segment, 12> segments_{};
  std::size_t depth_ = 0;
};

[[nodiscard]] bool is_json_space(char c);

[[nodiscard]] std::string_view trim_end(std::string_view token);

// At most 40 bytes of a token, cut on a UTF-8 character boundary, with its control
// characters and bidirectional formatting characters written out as every message of the
// program writes them (`common::escape_control_characters`).
[[nodiscard]] std::string excerpt(std::string_view token);

// The string whose text starts at `text` (just after its opening quote), quotes included,
// escapes as written. The parser has checked that the string is closed.
[[nodiscard]] std::string_view quoted_raw(const char* text);

// RFC 8259 number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
[[nodiscard]] bool is_json_number(std::string_view token);

// What was found, for "got ...": a scalar as written (strings quoted, long ones cut),
// containers by their type.
template <typename Value>
std::string describe(Value& value) {
  namespace od = simdjson::ondemand;
  std::string_view token;
  if constexpr (std::is_same_v<decltype(value.raw_json_token()), std::string_view>) {
    token = value.raw_json_token();
  } else if (value.raw_json_token().get(token) != simdjson::SUCCESS) {
    return "an unreadable value";
  }
  token = trim_end(token);
  od::json_type type{};
  if (value.type().get(type) != simdjson::SUCCESS) {
    return "invalid JSON " + excerpt(token);
  }
  switch (type) {
    case od::json_type::object:
      return "an object";
    case od::json_type::array:
      return "an array";
    case od::json_type::string:
      return excerpt(token);
    case od::json_type::number:
      return is_json_number(token) ? excerpt(token) : "an invalid number " + excerpt(token);
    case od::json_type::boolean:
    case od::json_type::null:
      if (token == "true" || token == "false" || token == "null") {
        return std::string(token);
      }
      return "invalid JSON " + excerpt(token);
  }
  return excerpt(token);
}

// A problem that the parser finds before any value is read (bad UTF-8, raw control
// characters, unclosed strings, unbalanced brackets, text after the document), with the
// path to it.
struct TextProblem {
  std::string path;
  std::string expected;
  std::string got;
};

// Walks the text as JSON to find the first such problem. It runs only after the parser has
// failed, so it favours simplicity over speed.
[[nodiscard]] std::optional<TextProblem> find_text_problem(std::string_view text);

// Text files hold no NUL bytes, and binary files nearly always do near their start: this
// many bytes are looked at.
inline constexpr std::size_t binary_sniff_bytes = std::size_t{64} << 10U;

// The error for text with a NUL byte in its first `binary_sniff_bytes`, if it has one.
[[nodiscard]] std::optional<io::Error> binary_data_error(std::string_view text,
                                                         std::string_view source_name);

}  // namespace vorn::json::detail
