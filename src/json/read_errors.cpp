/*
 * Turns a reading failure into words: the path of a value, a short piece of the offending token,
 * and the place where the text stops being JSON. Paths from a reader's segments and paths from the
 * raw scan are built by the same key and shortening helpers, so both look alike.
 * `find_text_problem` walks the text once from the start and reports the first problem it meets.
 * It tracks brackets, strings and UTF-8 rather than the full grammar, so finding nothing does not
 * prove the text valid.
 */
#include "read_errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/control_characters.hpp"
#include "common/utf8.hpp"
#include "vorn/json/write.hpp"

namespace vorn::json::detail {

namespace {

constexpr std::size_t excerpt_limit = 40;

// ASCII letters, digits and underscores only, with no leading digit. An empty key is refused too,
// so it shows up as `[""]` instead of vanishing from the path.
bool is_identifier(std::string_view key) {
  if (key.empty() || (key.front() >= '0' && key.front() <= '9')) {
    return false;
  }
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Appends one object member to a path: `.name`, or `["odd name"]` for a name that is not
// an identifier. `escaped` tells that the key is still in its JSON-escaped source form.
void append_key_segment(std::string& path, std::string_view key, bool escaped) {
  if (is_identifier(key)) {
    if (!path.empty()) {
      path += '.';
    }
    path += key;
    return;
  }
  path += '[';
  // A key in source form already carries its escapes, so adding the quotes restores it. Passing it
  // to `append_string` would escape its backslashes a second time.
  if (escaped) {
    path += '"';
    path += key;
    path += '"';
  } else {
    append_string(path, key);
  }
  path += ']';
}

// Keeps a message short whatever the document: a path longer than this many bytes keeps
// its start and its end, with "[...]" for the middle.
constexpr std::size_t path_limit_bytes = 160;

// A 300-byte path keeps bytes 0 to 79 and 220 to 299 when no segment starts near the cuts, giving
// 165 bytes with the mark. Moving a cut only shortens the pieces, so they never overlap.
std::string shortened(std::string path) {
  if (path.size() <= path_limit_bytes) {
    return path;
  }
  const auto is_continuation = [&path](std::size_t at) {
    return (static_cast<unsigned char>(path[at]) & 0xC0U) == 0x80U;
  };
  // Cut before a segment where one starts nearby, and never inside a character.
  constexpr std::size_t reach = 16;
  const auto starts_segment = [&path](std::size_t at) {
    return path[at] == '[' || path[at] == '.';
  };
  std::size_t head = path_limit_bytes / 2;
  // `head` starts at 80 and goes back by at most 15, so the subtraction cannot wrap.
  for (std::size_t back = 0; back < reach; ++back) {
    if (starts_segment(head - back)) {
      head -= back;
      break;
    }
  }
  // A UTF-8 continuation byte has the form 10xxxxxx. Stepping back to the lead byte drops the
  // split character whole from the head; the tail below steps forward for the same reason.
  while (head > 0 && is_continuation(head)) {
    --head;
  }
  std::size_t tail = path.size() - path_limit_bytes / 2;
  for (std::size_t ahead = 0; ahead < reach && tail + ahead < path.size(); ++ahead) {
    if (starts_segment(tail + ahead)) {
      tail += ahead;
      break;
    }
  }
  while (tail < path.size() && is_continuation(tail)) {
    ++tail;
  }
  return path.substr(0, head) + "[...]" + path.substr(tail);
}

}  // namespace

// An empty path, or one whose text comes out empty, is named by `top_level`, so a message always
// has a place to point to.
std::string ValuePath::text() const {
  std::string out;
  for (std::size_t i = 0; i < depth_; ++i) {
    if (segments_[i].is_index) {
      out += fmt::format("[{}]", segments_[i].index);
    } else {
      append_key_segment(out, segments_[i].key, false);
    }
  }
  return out.empty() ? std::string(top_level) : shortened(std::move(out));
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim_end(std::string_view token) {
  while (!token.empty() && is_json_space(token.back())) {
    token.remove_suffix(1);
  }
  return token;
}

std::string excerpt(std::string_view token) {
  if (token.size() <= excerpt_limit) {
    return common::escape_control_characters(token);
  }
  // Four bytes are left for the dots and the closing quote of a cut string: a 50-byte string token
  // gives 36 bytes plus 4. Escaping comes after the cut and may lengthen the result.
  std::size_t cut = excerpt_limit - 4;
  while (cut > 0 && (static_cast<unsigned char>(token[cut]) & 0xC0U) == 0x80U) {
    --cut;
  }
  std::string out = common::escape_control_characters(token.substr(0, cut));
  out += token.front() == '"' ? "...\"" : "...";
  return out;
}

// `text` must point just past an opening quote, and an unescaped closing quote must follow, since
// the loop has no other bound. The view takes in both quotes: for `a\"b"` the length is 4 and the
// view has 6 bytes.
std::string_view quoted_raw(const char* text) {
  std::size_t length = 0;
  bool escaped = false;
  while (escaped || text[length] != '"') {
    // A backslash that is itself escaped does not escape the next byte, so in `\\"` the quote ends
    // the string.
    escaped = !escaped && text[length] == '\\';
    ++length;
  }
  return {text - 1, length + 2};
}

// The token must match from end to end, so surrounding white space makes it fail. `-0.5e+3`
// passes; `1.`, `.5` and `+1` do not.
bool is_json_number(std::string_view token) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') {
      ++i;
    }
    return i - start;
  };
  if (i < token.size() && token[i] == '-') {
    ++i;
  }
  // A leading zero stands alone: for `012` the scan stops after the 0, and the final size check
  // refuses the rest.
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (digits() == 0) {
      return false;
    }
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
      ++i;
    }
    if (digits() == 0) {
      return false;
    }
  }
  return i == token.size();
}

// The scan keeps a frame per open bracket and the key of the member being read, so that the
// path to the problem is at hand when it is found.
std::optional<TextProblem> find_text_problem(std::string_view text) {
  // `index` counts the commas seen in an array, and `key` is a view into the text being scanned.
  struct Frame {
    bool object = false;
    std::size_t index = 0;
    std::string_view key;  // raw, as written; empty when between members
    bool has_key = false;
  };
  std::vector<Frame> stack;
  const auto path = [&stack] {
    std::string out;
    for (const Frame& frame : stack) {
      if (!frame.object) {
        out += fmt::format("[{}]", frame.index);
      } else if (frame.has_key) {
        append_key_segment(out, frame.key, true);
      }
    }
    return out.empty() ? std::string(top_level) : shortened(std::move(out));
  };
  const auto byte_at = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const auto bad_utf8 = [&](std::size_t at) {
    return TextProblem{path(), "valid UTF-8",
                       fmt::format("the byte 0x{:02X} at byte offset {}", byte_at(at), at)};
  };

  bool root_done = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (byte_at(at) >= 0x80U) {
      const std::size_t length = common::utf8_sequence_length(text, at);
      if (length == 0) {
        return bad_utf8(at);
      }
      at += length;
      continue;
    }
    if (is_json_space(c)) {
      ++at;
      continue;
    }
    // Once the root value is complete only white space may follow: `{} x` is reported at byte
    // offset 3.
    if (root_done) {
      return TextProblem{std::string(top_level), "the end of the document",
                         fmt::format("more text at byte offset {}", at)};
    }
    switch (c) {
      case '{':
      case '[':
        // Deeper than the parser goes: say so here rather than keep a frame per level.
        if (stack.size() >= simdjson::DEFAULT_MAX_DEPTH) {
          return TextProblem{
              path(), fmt::format("at most {} levels of nesting", simdjson::DEFAULT_MAX_DEPTH),
              fmt::format("a deeper one at byte offset {}", at)};
        }
        stack.push_back(Frame{c == '{', 0, {}, false});
        ++at;
        continue;
      case '}':
      case ']':
        // The empty check must come first, as `back` needs a frame. For `[1}` the report names
        // path `[0]` and byte offset 2.
        if (stack.empty() || stack.back().object != (c == '}')) {
          return TextProblem{path(), "valid JSON",
                             fmt::format("a misplaced '{}' at byte offset {}", c, at)};
        }
        stack.pop_back();
        root_done = stack.empty();
        ++at;
        continue;
      case ',':
        if (!stack.empty()) {
          if (stack.back().object) {
            // Clearing the flag makes the next string in this object count as a key.
            stack.back().has_key = false;
          } else {
            ++stack.back().index;
          }
        }
        ++at;
        continue;
      case '"': {
        const std::size_t open = at;
        ++at;
        bool escaped = false;  // the byte at `at` follows a backslash
        while (true) {
          if (at >= text.size()) {
            return TextProblem{
                path(), "a closing quote",
                fmt::format("the end of the document after the string that starts at "
                            "byte offset {}",
                            open)};
          }
          const unsigned char b = byte_at(at);
          if (!escaped && b == '"') {
            break;
          }
          if (!escaped && b == '\\') {
            escaped = true;
            // The escaped byte goes through the loop again, so a text ending right after a
            // backslash still meets the end check.
            ++at;
            continue;
          }
          // An escaped byte is checked like any other: it may be the bad one.
          escaped = false;
          if (b < 0x20U) {
            return TextProblem{path(), "control characters in strings to be escaped",
                               fmt::format("the raw byte 0x{:02X} at byte offset {}", b, at)};
          }
          const std::size_t length = b < 0x80U ? 1 : common::utf8_sequence_length(text, at);
          if (length == 0) {
            return bad_utf8(at);
          }
          at += length;
        }
        if (stack.empty()) {
          // In an object the first string after a brace or comma is the key; a later one is a
          // value and leaves it alone. The key is set only at its closing quote, so a fault inside
          // a key is reported at the enclosing object.
          root_done = true;
        } else if (stack.back().object && !stack.back().has_key) {
          stack.back().key = text.substr(open + 1, at - open - 1);
          stack.back().has_key = true;
        }
        ++at;
        continue;
      }
      default:  // ':' and the characters of numbers and literals
        ++at;
        // A bare number or literal at the top level has no closing mark, so it ends at white space
        // or the end of the text. In `42 7` the root is done after the 2, and the 7 is reported as
        // more text.
        if (stack.empty() && (at == text.size() || is_json_space(text[at]))) {
          root_done = true;
        }
        continue;
    }
  }
  // Brackets still open mean the text was cut short: `{"a":[1` gives the path `a[0]`.
  if (!stack.empty()) {
    return TextProblem{path(), "more JSON", "the end of the document"};
  }
  return std::nullopt;
}

// A raw NUL cannot occur in valid JSON, so this never turns away a good document. Only the first
// `binary_sniff_bytes` are searched; a later NUL is left to the parser.
std::optional<io::Error> binary_data_error(std::string_view text, std::string_view source_name) {
  const std::string_view start = text.substr(0, binary_sniff_bytes);
  if (const std::size_t nul = start.find('\0'); nul != std::string_view::npos) {
    return io::Error{
        io::ErrorKind::Malformed,
        fmt::format("{}: {}: expected a JSON document, got binary data (a NUL byte at byte "
                    "offset {})",
                    source_name, top_level, nul)};
  }
  return std::nullopt;
}

}  // namespace vorn::json::detail
