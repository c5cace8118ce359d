// How failed checks print result records: every field by name, from the one definition of
// the record's fields (vorn/fields/fields.hpp), so a printer never misses a field.
//
//   CHECK(boundary == expected);  // on failure:
//   // ExchangeBoundary { epoch: 0, phase: 2, ..., scheduled_event_cycles: absent }
#pragma once

#include <catch2/catch.hpp>
#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>

#include "vorn/fields/fields.hpp"

namespace tests {

// Turns a described record into text by recursion on the type of each value. describe starts an
// empty string and passes it to describe_value, which appends to it and calls itself for record
// fields, held optionals and the elements of vectors and maps, until it reaches text, booleans,
// enumeration words or numbers. Catch gets here through the StringMaker specialization, which
// applies to described records.
template <typename Value>
void describe_value(std::string& out, const Value& value) {
  namespace fields = vorn::fields;
  if constexpr (fields::DescribedRecord<Value>) {
    out += fields::RecordFields<Value>::name;
    out += " {";
    bool first = true;
    fields::for_each_field<Value>([&](const auto& field) {
      // The first field follows a space and later ones a comma, so a record without fields still
      // closes as "{ }".
      out += first ? " " : ", ";
      first = false;
      out += field.name;
      out += ": ";
      describe_value(out, field.of(value));
    });
    out += " }";
  } else if constexpr (fields::is_optional<Value>) {
    if (value) {
      describe_value(out, *value);
    } else {
      out += "absent";
    }
  } else if constexpr (fields::is_vector<Value> || fields::is_text_map<Value>) {
    out += fields::is_vector<Value> ? "[" : "{";
    bool first = true;
    for (const auto& element : value) {
      out += first ? "" : ", ";
      first = false;
      if constexpr (fields::is_text_map<Value>) {
        describe_value(out, element.first);
        out += ": ";
        describe_value(out, element.second);
      } else {
        describe_value(out, element);
      }
    }
    out += fields::is_vector<Value> ? "]" : "}";
  } else if constexpr (std::is_convertible_v<const Value&, std::string_view>) {
    // The quotes keep an empty text visible and tell the text "absent" from an empty optional.
    out += '"';
    out += value;
    out += '"';
  } else if constexpr (std::is_same_v<Value, bool>) {
    // bool also counts as arithmetic, so it must be taken before the last branch, where
    // std::to_chars would not accept it.
    out += value ? "true" : "false";
  } else if constexpr (vorn::fields::WordedEnumeration<Value>) {
    out += vorn::fields::EnumerationWords<Value>::word(value);
  } else {
    static_assert(std::is_arithmetic_v<Value>, "no printed form for this field type");
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    // std::to_chars writes no terminating NUL, so the returned pointer marks the end of the
    // digits.
    out.append(buffer, result.ptr);
  }
}

template <vorn::fields::DescribedRecord Record>
std::string describe(const Record& record) {
  std::string out;
  describe_value(out, record);
  return out;
}

}  // namespace tests

namespace Catch {
template <vorn::fields::DescribedRecord Record>
struct StringMaker<Record> {
  static std::string convert(const Record& record) { return tests::describe(record); }
};
}  // namespace Catch
