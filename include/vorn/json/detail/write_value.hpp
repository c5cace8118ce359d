// Machinery of the JSON writers (write.hpp): values of the field shapes of vorn/fields/fields.hpp.
// Not for callers: use `vorn::json::write_record` and the named writers.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "vorn/fields/fields.hpp"

namespace vorn::json {

void append_string(std::string& out, std::string_view text);
void append_double(std::string& out, double value);

namespace detail {

template <typename Value>
void append_value(std::string& out, const Value& value);

// Writes one object: the braces, the commas and the quoted field names. Field names are
// identifiers, which need no escaping.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  ~ObjectWriter() { out_ += '}'; }

  // Starts a field whose value the caller appends next.
  std::string& key(std::string_view name) {
    out_ += first_ ? "\"" : ",\"";
    first_ = false;
    out_ += name;
    out_ += "\":";
    return out_;
  }

  template <typename Value>
  ObjectWriter& field(std::string_view name, const Value& value) {
    append_value(key(name), value);
    return *this;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

template <typename T>
inline constexpr bool always_false = false;

// An array of the elements, each written by `write_element(out, element)`.
template <typename Range, typename WriteElement>
void append_array(std::string& out, const Range& elements, WriteElement write_element) {
  out += '[';
  bool first = true;
  for (const auto& element : elements) {
    if (!first) {
      out += ',';
    }
    first = false;
    write_element(out, element);
  }
  out += ']';
}

// One value of any shape a listed field may hold: a listed record (an object), a vector
// (an array), an optional (null when absent), a map of names to values (an object with
// keys in the map's order), a string, a double, a bool, an enumeration's word or an integer.
template <typename Value>
void append_value(std::string& out, const Value& value) {
  if constexpr (fields::DescribedRecord<Value>) {
    ObjectWriter object{out};
    fields::for_each_field<Value>(
        [&](const auto& field) { append_value(object.key(field.name), field.of(value)); });
  } else if constexpr (fields::is_optional<Value>) {
    if (value) {
      append_value(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (fields::is_vector<Value>) {
    append_array(out, value, [](std::string& element_out, const auto& element) {
      append_value(element_out, element);
    });
  } else if constexpr (fields::is_text_map<Value>) {
    // Keys come from the documents, so they are escaped like any string.
    out += '{';
    bool first = true;
    for (const auto& [name, entry] : value) {
      if (!first) {
        out += ',';
      }
      first = false;
      append_string(out, name);
      out += ':';
      append_string(out, entry);
    }
    out += '}';
  } else if constexpr (std::is_convertible_v<const Value&, std::string_view>) {
    append_string(out, value);
  } else if constexpr (std::is_same_v<Value, double>) {
    append_double(out, value);
  } else if constexpr (std::is_same_v<Value, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (fields::WordedEnumeration<Value>) {
    append_string(out, fields::EnumerationWords<Value>::word(value));
  } else if constexpr (std::integral<Value>) {
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
  } else {
    static_assert(always_false<Value>, "no JSON form for this field type");
  }
}

}  // namespace detail
}  // namespace vorn::json
