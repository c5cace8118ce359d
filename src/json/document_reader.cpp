/*
 * Turns whatever stops a JSON walk into one io::Error, and reads the scalars that need no
 * template. A failing read ends in one of the fail functions, which fill error_ and return false;
 * that false travels up through the header's templates to the caller, which then moves the error
 * out. Messages are built from path_ as it stands at that moment, and byte offsets come from the
 * parser's current position relative to text_, so text_ must view the very buffer being parsed.
 */
#include "document_reader.hpp"

#include "vorn/json/write.hpp"

namespace vorn::json::detail {

namespace {

// Joins names for a message: a, b and c give "a, b or c", a single name stands alone, and an empty
// list gives an empty string.
std::string field_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      out += i + 1 == names.size() ? " or " : ", ";
    }
    out += names[i];
  }
  return out;
}

}  // namespace

// The fail calls serve only to fill error_, so their false is dropped. Before read_root has set
// document_, the message carries no byte offset.
io::Error DocumentReader::parse_error(error_code code) && {
  if (code == simdjson::EMPTY) {
    (void)fail("an object", "an empty document", io::ErrorKind::Malformed);
  } else if (code == simdjson::CAPACITY) {
    (void)fail("a document of less than 4 GiB", fmt::format("{} bytes", text_.size()),
               io::ErrorKind::TooLarge);
  } else {
    (void)fail_syntax(code);
  }
  return std::move(error_);
}

void DocumentReader::report_parsed() {
  const char* location = nullptr;
  if (progress_ != nullptr && *progress_ && document_ != nullptr &&
      document_->current_location().get(location) == simdjson::SUCCESS) {
    (*progress_)(io::LoadStage::Parsing, static_cast<std::uint64_t>(location - text_.data()),
                 text_.size());
  }
}

bool DocumentReader::fail(std::string_view expected, std::string_view got, io::ErrorKind kind) {
  // Each call overwrites the last error, so callers must return at once on false. The path is
  // still whole here because the walk pops a step only after it succeeds.
  error_.kind = kind;
  error_.message = fmt::format("{}: {}: expected {}, got {}", source_, path_.text(), expected, got);
  return false;
}

bool DocumentReader::fail_because(std::string_view reason) {
  error_.kind = io::ErrorKind::Invalid;
  error_.message = fmt::format("{}: {}: {}", source_, path_.text(), reason);
  return false;
}

bool DocumentReader::fail_value(od::value& value, std::string_view expected) {
  return fail(expected, describe(value));
}

bool DocumentReader::fail_syntax(error_code code) {
  switch (code) {
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
    case simdjson::UTF8_ERROR:
    case simdjson::UNCLOSED_STRING:
    case simdjson::UNESCAPED_CHARS:
    case simdjson::TAPE_ERROR:
      // The scan finds unbalanced brackets (a truncated document, for one) and says so
      // more plainly than the parser; what it does not see, such as a missing comma,
      // is reported where the walk stopped.
      if (auto problem = find_text_problem(text_)) {
        // The path comes from the scan, not path_, since the walk may have stopped somewhere other
        // than the fault.
        error_.kind = io::ErrorKind::Malformed;
        error_.message = fmt::format("{}: {}: expected {}, got {}", source_, problem->path,
                                     problem->expected, problem->got);
        return false;
      }
      if (code == simdjson::TAPE_ERROR) {
        return fail("valid JSON",
                    "a missing or misplaced comma, colon, bracket or brace" + location_suffix(),
                    io::ErrorKind::Malformed);
      }
      break;
    default:
      break;
  }
  return fail("valid JSON",
              fmt::format("a document the parser rejects ({}){}", simdjson::error_message(code),
                          location_suffix()),
              io::ErrorKind::Malformed);
}

bool DocumentReader::read_bool(od::value& value, bool& out) {
  if (value.get_bool().get(out) == simdjson::SUCCESS) {
    return true;
  }
  return fail_value(value, "true or false");
}

bool DocumentReader::read_string(od::value& value, std::string& out, std::string_view expected) {
  std::string_view text;
  if (const error_code code = value.get_string().get(text)) {
    return fail_value(value,
                      code == simdjson::STRING_ERROR ? "a string with valid escapes" : expected);
  }
  // Copies the text, because the view points into the parser's string buffer.
  out.assign(text);
  return true;
}

bool DocumentReader::is_null(od::value& value) {
  bool null = false;
  // A parser error counts as not null, leaving the caller's next typed read to report the value.
  return value.is_null().get(null) == simdjson::SUCCESS && null;
}

std::string DocumentReader::location_suffix() {
  const char* location = nullptr;
  if (document_ != nullptr && document_->current_location().get(location) == simdjson::SUCCESS) {
    return fmt::format(" at byte offset {}", location - text_.data());
  }
  return {};
}

bool DocumentReader::identify_escaped(od::field& field, std::span<const std::string_view> names,
                                      std::size_t& which) {
  const char* const raw_key = field.key().raw();  // unescaping consumes the key
  std::string_view key;
  if (const error_code code = field.unescaped_key().get(key)) {
    if (code == simdjson::STRING_ERROR) {
      return fail("a field name with valid escapes", excerpt(quoted_raw(raw_key)));
    }
    return fail_syntax(code);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) {
      which = i;
      return true;
    }
  }
  std::string quoted;
  append_string(quoted, key);
  return fail(fmt::format("a field named {}", field_list(names)), excerpt(quoted));
}

}  // namespace vorn::json::detail
