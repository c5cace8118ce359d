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
  return read_string(value, out.emplace(), "a string or null");
}

bool OptionValueReader::read_number(od::value& value, std::uint64_t largest, std::uint64_t& out,
                                    bool or_null) {
  std::uint64_t number = 0;
  if (value.get_uint64().get(number) == simdjson::SUCCESS && number <= largest) {
    out = number;
    return true;
  }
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

namespace {

// A factor's text: a string's, or a number's digits as written.
std::string_view factor_token(od::value& value) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) {
    text = value.raw_json_token();
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                             text.back() == '\r')) {
      text.remove_suffix(1);
    }
  }
  return text;
}

}  // namespace

bool OptionValueReader::read_scales(od::value& value, std::vector<profile::ScaleChange>& out) {
  return read_array(value, [&](od::value& pair) {
    std::size_t index = 0;
    profile::ScaleChange change;
    const bool read = read_array(pair, [&](od::value& element) {
      if (index == 0) {
        std::string selector;
        if (!read_string(element, selector)) {
          return false;
        }
        auto parsed = profile::parse_sample_selector(selector);
        if (!parsed) {
          return fail_because(selector + ": " +
                              std::string(profile::error_message(parsed.error())));
        }
        change.selector = std::move(*parsed);
      } else if (index == 1) {
        const std::string_view text = factor_token(element);
        auto factor = profile::parse_scale_factor(text);
        if (!factor) {
          return fail_because(std::string(text) + ": " +
                              std::string(profile::error_message(factor.error())));
        }
        change.factor = *factor;
      } else {
        return fail_value(element, "the end of a [selector, factor] pair");
      }
      ++index;
      return true;
    });
    if (!read) {
      return false;
    }
    if (index != 2) {
      return fail("a [selector, factor] pair", fmt::format("{} elements", index));
    }
    out.push_back(std::move(change));
    return true;
  });
}

bool OptionValueReader::read_factor(od::value& value, profile::ScaleFactor& out) {
  const std::string_view text = factor_token(value);
  if (const auto factor = profile::parse_scale_factor(text)) {
    out = *factor;
    return true;
  }
  return fail_value(value, "a factor such as 0.9 or \"10/11\"");
}

}  // namespace vorn::json::detail
