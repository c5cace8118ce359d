/*
 * Turns single JSON values of an options document into the types the options hold, checking kind
 * and range on the way. A failed read gives false, which the enclosing array or object reader
 * passes up. Numbers and factors are parsed into a local first, so a refused one leaves the output
 * as it was, while strings, sets and filters are filled in place and may be left partly read.
 */
#include "options_reader.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

namespace vorn::json::detail {

namespace {

// An element of `metadata`: a value absent or null matches any value.
enum class FilterField : std::uint8_t { name, value };
constexpr ObjectSchema<FilterField, 2> filter_schema({
    {FilterField::name, "name", Presence::Required},
    {FilterField::value, "value"},
});

}  // namespace

bool OptionValueReader::read_nullable_string(od::value& value, std::optional<std::string>& out) {
  if (is_null(value)) {
    out.reset();
    return true;
  }
  // The optional is engaged before the read, so after a failure it holds a string and is no longer
  // empty.
  return read_string(value, out.emplace(), "a string or null");
}

bool OptionValueReader::read_number(od::value& value, std::uint64_t largest, std::uint64_t& out,
                                    bool or_null) {
  std::uint64_t number = 0;
  if (value.get_uint64().get(number) == simdjson::SUCCESS && number <= largest) {
    out = number;
    return true;
  }
  // With a largest of 100, the value 101 is refused as "an unsigned integer of at most 100". A
  // limit equal to the type's maximum excludes nothing, so the type's own wording serves.
  std::string expected = largest == std::numeric_limits<std::uint64_t>::max()
                             ? std::string(unsigned_expected<std::uint64_t>())
                             : fmt::format("an unsigned integer of at most {}", largest);
  if (or_null) {
    expected += " or null";
  }
  return fail_value(value, expected);
}

bool OptionValueReader::read_number_set(od::value& value, std::set<std::uint32_t>& out) {
  return read_array(value, [&](od::value& element) {
    std::uint32_t number = 0;
    if (!read_unsigned(element, number)) {
      return false;
    }
    // Repeats are no error: [3, 3, 1] ends as the set {1, 3}.
    out.insert(number);
    return true;
  });
}

bool OptionValueReader::read_metadata_filters(od::value& value,
                                              std::vector<profile::MetadataFilter>& out) {
  return read_array(value, [&](od::value& element) {
    profile::MetadataFilter& filter = out.emplace_back();
    return read_object(element, filter_schema, [&](FilterField name, od::value& text) {
      switch (name) {
        case FilterField::name:
          return read_string(text, filter.name);
        case FilterField::value:
          return read_nullable_string(text, filter.value);
      }
      std::unreachable();
    });
  });
}

bool OptionValueReader::read_finite_number(od::value& value, double& out) {
  double number = 0.0;
  if (value.get_double().get(number) == simdjson::SUCCESS && std::isfinite(number)) {
    out = number;
    return true;
  }
  return fail_value(value, "a number");
}

bool OptionValueReader::read_factor(od::value& value, profile::ScaleFactor& out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) {
    // Not a string: the token as written, which only a number's digits make a factor.
    text = value.raw_json_token();
    // The raw token can carry the whitespace that follows it in the document, so a 0.9 before a
    // line break would reach the factor's parser with that break attached.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                             text.back() == '\r')) {
      text.remove_suffix(1);
    }
  }
  if (const auto factor = profile::parse_scale_factor(text)) {
    out = *factor;
    return true;
  }
  return fail_value(value, "a factor such as 0.9 or \"10/11\"");
}

}  // namespace vorn::json::detail
