// An analysis's options as an options document: the JSON object that `load_options`
// (vorn/json/read.hpp) reads, every option by its name in the order of its list
// (vorn/fields/options.hpp), so that reading the document back gives the same options.
//
//   vorn::profile::Query query;
//   query.kind = vorn::profile::StepKind::Compute;
//   std::string document;
//   vorn::json::write_options(document, query);  // {"group_by":"kernel",...,"kind":"compute",...}
#pragma once

#include <cstdint>
#include <string>

#include "vorn/fields/options.hpp"
#include "vorn/json/write.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/profile/whatif.hpp"

namespace vorn::json {

namespace detail {

// Looks `value` up in the option's own word list and appends the word as a JSON string; the caller
// has already written the option's name and colon.
template <typename Enum>
void append_word(std::string& out, fields::WordList<Enum> words, Enum value) {
  const std::string_view word = fields::word_in(words, value);
  if (word.empty()) {
    out += "null";  // a value with no word: the reader refuses it, as it should
  } else {
    append_string(out, word);
  }
}

// The shape is a compile-time constant, so only the matching branch is instantiated for an option.
// That is what lets one branch dereference `value` and another loop over it, though no single
// value type supports both.
template <typename Option>
void append_option_value(std::string& out, const Option& option,
                         const typename Option::value_type& value) {
  using fields::OptionShape;
  if constexpr (Option::shape == OptionShape::Word) {
    append_word(out, option.words, value);
  } else if constexpr (Option::shape == OptionShape::OptionalWord) {
    if (value) {
      append_word(out, option.words, *value);
    } else {
      out += "null";
    }
  } else if constexpr (Option::shape == OptionShape::OptionalText) {
    // Presence decides here, not content: a text that is set but empty becomes "", and only an
    // unset one becomes null.
    if (value) {
      append_string(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (Option::shape == OptionShape::Number) {
    out += std::to_string(value);
  } else if constexpr (Option::shape == OptionShape::OptionalNumber) {
    // A number that is set to 0 is written as 0, which keeps it apart from null.
    out += value ? std::to_string(*value) : std::string("null");
  } else if constexpr (Option::shape == OptionShape::NumberSet) {
    out += '[';
    for (const std::uint32_t number : value) {
      // The last character of `out` shows whether an element came before: for 3 and 5 it is '['
      // and then '3', giving [3,5]. An empty set gives [].
      out += out.back() == '[' ? "" : ",";
      out += std::to_string(number);
    }
    out += ']';
  } else if constexpr (Option::shape == OptionShape::Flag) {
    out += value ? "true" : "false";
  } else if constexpr (Option::shape == OptionShape::Percent ||
                       Option::shape == OptionShape::Level) {
    append_double(out, value);
  } else if constexpr (Option::shape == OptionShape::Factor) {
    append_string(out, profile::scale_factor_text(value));
  } else if constexpr (Option::shape == OptionShape::Scales) {
    out += '[';
    for (const profile::ScaleChange& change : value) {
      // Each change is a two-element array of selector and factor, both as strings. A finished
      // pair ends in ']', so the '[' test holds only before the first pair.
      out += out.back() == '[' ? "[" : ",[";
      append_string(out, change.selector.text);
      out += ',';
      append_string(out, profile::scale_factor_text(change.factor));
      out += ']';
    }
    out += ']';
  } else {
    // A shape that no branch above handles stops the build here instead of being written as
    // metadata filters.
    static_assert(Option::shape == OptionShape::MetadataFilters);
    out += '[';
    for (const profile::MetadataFilter& filter : value) {
      out += out.back() == '[' ? "{" : ",{";
      append_string(out, "name");
      out += ':';
      append_string(out, filter.name);
      // A filter without a value gets no "value" key at all, rather than a null.
      if (filter.value) {
        out += ',';
        append_string(out, "value");
        out += ':';
        append_string(out, *filter.value);
      }
      out += '}';
    }
    out += ']';
  }
}

}  // namespace detail

// Appends to `out` without clearing it, so text already there stays in front of the object.
template <fields::DeclaredOptions Options>
void write_options(std::string& out, const Options& options) {
  out += '{';
  bool first = true;
  fields::for_each_option<Options>([&](const auto& option) {
    out += first ? "" : ",";
    first = false;
    append_string(out, option.name);
    out += ':';
    detail::append_option_value(out, option, option.of(options));
  });
  out += '}';
}

}  // namespace vorn::json
