/*
 * Turns the declared options of each analysis into Python dicts and checks an options document
 * against the same declarations. One function walks the analyses and, for each, default-constructs
 * its options record, so that the defaults Python sees are the ones the C++ record starts with.
 * The other walks the same analyses, picks the one with the given name and runs the JSON reader on
 * the document, keeping only its error. Both take the name from `fields::OptionList`, so a name
 * listed by the first is known to the second.
 */
#include "analysis_options.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "vorn/fields/options.hpp"
#include "vorn/json/read.hpp"
#include "vorn/profile/analyses.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/profile/whatif.hpp"

namespace py = pybind11;

namespace vorn::python {
namespace {

// A value as the keyword takes it: a word, text, a number, a tuple of numbers or of
// {"name", "value"} dicts, or None.
template <typename Option>
py::object python_value(const Option& option, const typename Option::value_type& value) {
  using fields::OptionShape;
  // Only the branch of the option's shape is compiled for its type, so a branch may use members
  // that other value types lack.
  if constexpr (Option::shape == OptionShape::Word) {
    return py::str(std::string(fields::word_in(option.words, value)));
  } else if constexpr (Option::shape == OptionShape::OptionalWord) {
    // The explicit `py::object` gives both arms a common type, as `py::str` and `py::none` do not
    // convert to each other.
    return value ? py::object(py::str(std::string(fields::word_in(option.words, *value))))
                 : py::none();
  } else if constexpr (Option::shape == OptionShape::OptionalText) {
    return value ? py::object(py::str(*value)) : py::none();
  } else if constexpr (Option::shape == OptionShape::Number) {
    return py::int_(value);
  } else if constexpr (Option::shape == OptionShape::OptionalNumber) {
    return value ? py::object(py::int_(*value)) : py::none();
  } else if constexpr (Option::shape == OptionShape::NumberSet) {
    py::list numbers;
    for (const std::uint32_t number : value) {
      numbers.append(number);
    }
    return py::tuple(numbers);
  } else if constexpr (Option::shape == OptionShape::Flag) {
    return py::bool_(value);
  } else if constexpr (Option::shape == OptionShape::Percent ||
                       Option::shape == OptionShape::Level) {
    return py::float_(value);
  } else if constexpr (Option::shape == OptionShape::Factor) {
    return py::str(profile::scale_factor_text(value));
  } else if constexpr (Option::shape == OptionShape::Scales) {
    // No scales become None, unlike an empty number set, which becomes an empty tuple.
    if (value.empty()) {
      return py::none();
    }
    py::dict scales;
    for (const profile::ScaleChange& change : value) {
      // The selector's text is the key, so of two changes with the same text the later factor
      // stays.
      scales[py::str(change.selector.text)] = profile::scale_factor_text(change.factor);
    }
    return scales;
  } else {
    // A new shape without a branch of its own stops the build here instead of being treated as
    // metadata filters.
    static_assert(Option::shape == OptionShape::MetadataFilters);
    py::list filters;
    for (const auto& filter : value) {
      py::dict entry;
      entry["name"] = filter.name;
      // None marks a filter that gives a name but no value, which differs from one whose value is
      // empty text.
      entry["value"] = filter.value ? py::object(py::str(*filter.value)) : py::none();
      filters.append(entry);
    }
    return py::tuple(filters);
  }
}

template <fields::DeclaredOptions Options>
py::list option_list() {
  const Options defaults{};
  py::list options;
  fields::for_each_option<Options>([&](const auto& option) {
    py::dict entry;
    entry["name"] = std::string(option.name);
    entry["flag"] = std::string(option.flag);
    entry["help"] = std::string(option.help);
    entry["shape"] = std::string(fields::shape_word(option.shape));
    entry["role"] = std::string(fields::role_word(option.role));
    entry["positional"] = option.positional;
    py::list words;
    // Options without a `words` table skip the loop and report an empty tuple.
    if constexpr (requires { option.words.size(); }) {
      for (const auto& [word, meaning] : option.words) {
        words.append(std::string(word));
      }
    }
    entry["words"] = py::tuple(words);
    entry["default"] = python_value(option, option.of(defaults));
    options.append(entry);
  });
  return options;
}

}  // namespace

py::dict analysis_options() {
  py::dict analyses;
  // `record` only carries a type: its nested `type` is the options record, and its value is never
  // read.
  profile::for_each_analysis([&](auto record) {
    using Options = typename decltype(record)::type;
    analyses[py::str(std::string(fields::OptionList<Options>::name))] = option_list<Options>();
  });
  return analyses;
}

void check_options(std::string_view analysis, std::string_view document) {
  // Returning from the lambda skips one analysis but does not end the walk, so this flag carries
  // the match out of it.
  bool known = false;
  profile::for_each_analysis([&](auto record) {
    using Options = typename decltype(record)::type;
    if (analysis != fields::OptionList<Options>::name) {
      return;
    }
    known = true;
    if (auto read = json::load_options<Options>(document, analysis); !read) {
      raise_argument_error(read.error());
    }
  });
  if (!known) {
    // Only the package names an analysis here: no caller's word reaches this.
    throw std::invalid_argument("no analysis is named " + std::string(analysis));
  }
}

}  // namespace vorn::python
