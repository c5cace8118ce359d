// The full reader's walk over a JSON document (simdjson on demand), shared by the profile
// and query documents: strict about field names, repeats, missing fields and types, and
// exact about where and what the first fault is. The documents' own readers
// (profile_reader.hpp, options_reader.hpp) say what each field holds.
#pragma once

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "object_schema.hpp"
#include "read_errors.hpp"
#include "simdjson_on_demand.hpp"
#include "vorn/io/error.hpp"
#include "vorn/io/load_options.hpp"

namespace vorn::json::detail {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// What a field of unsigned type T takes, for "expected ...".
template <typename T>
constexpr std::string_view unsigned_expected() {
  if constexpr (std::is_same_v<T, std::uint16_t>) {
    return "an unsigned 16-bit integer";
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return "an unsigned 32-bit integer";
  } else {
    return "an unsigned 64-bit integer";
  }
}

// The walk over a document that the profile and query readers build on: objects whose
// fields are checked against a list of names, arrays, and scalars of the types the documents
// use, each read with the path to it kept, so that the first thing wrong ends the walk with
// its message. The first failing call records the error; every call returns false from then
// on up to the caller, which takes the error.
class DocumentReader {
 public:
  DocumentReader(std::string_view source, std::string_view text,
                 const io::LoadProgress* progress = nullptr)
      : source_(source), text_(text), progress_(progress) {}

  [[nodiscard]] io::Error take_error() && { return std::move(error_); }

  // The error when the parser rejects the text before the walk starts.
  [[nodiscard]] io::Error parse_error(error_code code) &&;

  // Reads the root object and checks that nothing follows it.
  template <typename Field, std::size_t N, typename OnField>
  [[nodiscard]] bool read_root(od::document& document, const ObjectSchema<Field, N>& schema,
                               OnField on_field) {
    document_ = &document;
    od::object root;
    if (const error_code code = document.get_object().get(root)) {
      return code == simdjson::INCORRECT_TYPE ? fail("an object", describe(document))
                                              : fail_syntax(code);
    }
    if (!read_fields(root, schema, on_field)) {
      return false;
    }
    // A location inside the text after the root closed means something follows it.
    const char* location = nullptr;
    if (document.current_location().get(location) == simdjson::SUCCESS) {
      return fail("the end of the document",
                  fmt::format("more text at byte offset {}", location - text_.data()),
                  io::ErrorKind::Malformed);
    }
    return true;
  }

 protected:
  // Tells the caller's progress how far the walk has come through the text.
  void report_parsed();

  // Records the error and returns false, so that callers can `return fail(...)`.
  [[nodiscard]] bool fail(std::string_view expected, std::string_view got,
                          io::ErrorKind kind = io::ErrorKind::Invalid);

  [[nodiscard]] bool fail_value(od::value& value, std::string_view expected);

  // Records `reason` as it stands after the source and the path, for a value whose fault
  // another library words ("kind:gpu: a selector is ...").
  [[nodiscard]] bool fail_because(std::string_view reason);

  // A malformed document found while walking it.
  [[nodiscard]] bool fail_syntax(error_code code);

  template <typename Field, std::size_t N, typename OnField>
  [[nodiscard]] bool read_object(od::value& value, const ObjectSchema<Field, N>& schema,
                                 OnField on_field) {
    od::object object;
    if (const error_code code = value.get_object().get(object)) {
      return code == simdjson::INCORRECT_TYPE ? fail_value(value, "an object") : fail_syntax(code);
    }
    return read_fields(object, schema, on_field);
  }

  // Calls `on_field(field, value)` for each field; rejects unknown and repeated names and
  // reports the first missing required one.
  template <typename Field, std::size_t N, typename OnField>
  [[nodiscard]] bool read_fields(od::object& object, const ObjectSchema<Field, N>& schema,
                                 OnField on_field) {
    const std::array<std::string_view, N>& names = schema.names();
    std::uint32_t seen = 0;
    for (auto result : object) {
      od::field field;
      if (const error_code code = std::move(result).get(field)) {
        return fail_syntax(code);
      }
      // The raw key is compared in place; only a key written with escapes, or an unknown
      // one, costs an unescaped copy.
      std::size_t which = N;
      const od::raw_json_string raw_key = field.key();
      for (std::size_t i = 0; i < N; ++i) {
        if (raw_key.unsafe_is_equal(names[i])) {
          which = i;
          break;
        }
      }
      if (which == N && !identify_escaped(field, names, which)) {
        return false;
      }
      const std::uint32_t bit = 1U << which;
      if ((seen & bit) != 0) {
        return fail("each field once", fmt::format("a second \"{}\"", names[which]));
      }
      seen |= bit;
      path_.push(names[which]);
      if (!on_field(schema.field_at(which), field.value())) {
        return false;
      }
      path_.pop();
    }
    if (const std::uint32_t missing = schema.required_bits() & ~seen; missing != 0) {
      const auto first = static_cast<std::size_t>(std::countr_zero(missing));
      return fail(fmt::format("the required field \"{}\"", names[first]), "an object without it");
    }
    return true;
  }

  // Calls `on_element(value)` for each element, with the index on the path. When given,
  // `on_count(number of elements)` runs first, so that the caller can reserve room.
  template <typename OnElement, typename OnCount = std::nullptr_t>
  [[nodiscard]] bool read_array(od::value& value, OnElement on_element,
                                OnCount on_count = nullptr) {
    od::array array;
    if (const error_code code = value.get_array().get(array)) {
      return code == simdjson::INCORRECT_TYPE ? fail_value(value, "an array") : fail_syntax(code);
    }
    if constexpr (!std::is_same_v<OnCount, std::nullptr_t>) {
      // Counting skips through the elements, so a malformed array fails here already.
      std::size_t count = 0;
      if (const error_code code = array.count_elements().get(count)) {
        return fail_syntax(code);
      }
      on_count(count);
    }
    path_.push_index();
    std::size_t index = 0;
    for (auto result : array) {
      od::value element;
      path_.set_index(index);
      if (const error_code code = std::move(result).get(element)) {
        return fail_syntax(code);
      }
      if (!on_element(element)) {
        return false;
      }
      ++index;
    }
    path_.pop();
    return true;
  }

  template <typename T>
  [[nodiscard]] bool read_unsigned(od::value& value, T& out) {
    std::uint64_t wide = 0;
    if (value.get_uint64().get(wide) == simdjson::SUCCESS &&
        wide <= std::numeric_limits<T>::max()) {
      out = static_cast<T>(wide);
      return true;
    }
    return fail_value(value, unsigned_expected<T>());
  }

  [[nodiscard]] bool read_bool(od::value& value, bool& out);

  [[nodiscard]] bool read_string(od::value& value, std::string& out,
                                 std::string_view expected = "a string");

  [[nodiscard]] bool is_null(od::value& value);

  // One of a fixed set of words, e.g. a kind; `or_null` tells the message that null is
  // also accepted.
  template <typename Enum>
  [[nodiscard]] bool read_word(od::value& value,
                               std::span<const std::pair<std::string_view, Enum>> words, Enum& out,
                               bool or_null = false) {
    std::string_view text;
    if (value.get_string().get(text) == simdjson::SUCCESS) {
      for (const auto& [word, meaning] : words) {
        if (word == text) {
          out = meaning;
          return true;
        }
      }
    }
    std::string expected = "one of ";
    for (std::size_t i = 0; i < words.size(); ++i) {
      expected += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", words[i].first);
    }
    if (or_null) {
      expected += " or null";
    }
    return fail_value(value, expected);
  }

  template <typename Enum, std::size_t N>
  [[nodiscard]] bool read_word(od::value& value,
                               const std::array<std::pair<std::string_view, Enum>, N>& words,
                               Enum& out, bool or_null = false) {
    return read_word(value, std::span<const std::pair<std::string_view, Enum>>(words), out,
                     or_null);
  }

  ValuePath path_;

 private:
  [[nodiscard]] std::string location_suffix();

  // Finds a key written with escapes among `names`; fails for one that is not there.
  [[nodiscard]] bool identify_escaped(od::field& field, std::span<const std::string_view> names,
                                      std::size_t& which);

  std::string_view source_;
  std::string_view text_;
  const io::LoadProgress* progress_ = nullptr;
  od::document* document_ = nullptr;
  io::Error error_;
};

}  // namespace vorn::json::detail
