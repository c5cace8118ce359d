// An analysis's options on the command line, bound from its option list
// (vorn/fields/options.hpp).
//
// Each option's flag binds straight to the member it sets; when given, it leaves a setter
// behind, and `apply_overrides` runs the setters over the options that a document (or the
// defaults) gave. An option not given changes nothing, so no second copy of the options is
// needed to tell "given" from "default". Each shape of value is read here once: a new option
// of a known shape needs nothing but its line in the list.
//
//   OptionOverrides<profile::Query> overrides;
//   add_option_overrides(command, overrides);
//   ... parse ...
//   profile::Query query = document_or_default;
//   apply_overrides(overrides, query);
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "options.hpp"
#include "vorn/fields/options.hpp"
#include "vorn/profile/query.hpp"

namespace vorn::cli {

template <fields::DeclaredOptions Options>
struct OptionOverrides {
  std::vector<std::function<void(Options&)>> setters;  // in command-line order
};

// "NAME" keeps samples with an entry of that name, "NAME=VALUE" (split at the first '=')
// those whose entry also carries that value.
[[nodiscard]] std::vector<profile::MetadataFilter> metadata_filters(
    const std::vector<std::string>& words);

// An option's words in alphabetical order, as the help lists the choices.
template <typename Enum>
[[nodiscard]] std::map<std::string, Enum> alphabetical(fields::WordList<Enum> words) {
  std::map<std::string, Enum> sorted;
  for (const auto& [word, value] : words) {
    sorted.emplace(word, value);
  }
  return sorted;
}

// Adds the flag of `option`, whose value, once given, is set over the options.
template <typename Options, typename Option>
void add_option_override(CLI::App& command, OptionOverrides<Options>& overrides,
                         const Option& option) {
  using fields::OptionShape;
  using Value = typename Option::value_type;
  const auto set = [&overrides, member = option.member](Value value) {
    overrides.setters.push_back(
        [member, value = std::move(value)](Options& options) { options.*member = value; });
  };
  std::string flag(option.flag);
  std::string help(option.help);
  if constexpr (Option::shape == OptionShape::Word || Option::shape == OptionShape::OptionalWord) {
    using Enum = typename decltype(option.words)::value_type::second_type;
    command
        .add_option_function<Enum>(
            flag, [set](const Enum& word) { set(Value(word)); }, help)
        ->transform(word_choice(alphabetical(option.words)));
  } else if constexpr (Option::shape == OptionShape::OptionalText) {
    command.add_option_function<std::string>(
        flag, [set](const std::string& text) { set(Value(text)); }, help);
  } else if constexpr (Option::shape == OptionShape::Number ||
                       Option::shape == OptionShape::OptionalNumber) {
    command
        .add_option_function<std::uint64_t>(
            flag, [set](const std::uint64_t& number) { set(Value(number)); }, help)
        ->check(unsigned_number(option.largest));
  } else if constexpr (Option::shape == OptionShape::NumberSet) {
    command
        .add_option_function<std::vector<std::uint32_t>>(
            flag,
            [set](const std::vector<std::uint32_t>& numbers) {
              set(Value(numbers.begin(), numbers.end()));
            },
            help)
        ->check(unsigned_number(std::numeric_limits<std::uint32_t>::max()));
  } else if constexpr (Option::shape == OptionShape::Flag) {
    command.add_flag_callback(
        flag, [set] { set(true); }, help);
  } else {
    static_assert(Option::shape == OptionShape::MetadataFilters);
    command.add_option_function<std::vector<std::string>>(
        flag, [set](const std::vector<std::string>& words) { set(metadata_filters(words)); }, help);
  }
}

// Adds every option of `Options` that has a flag. `overrides` must outlive the parse.
template <fields::DeclaredOptions Options>
void add_option_overrides(CLI::App& command, OptionOverrides<Options>& overrides) {
  fields::for_each_option<Options>([&](const auto& option) {
    if (!option.flag.empty()) {
      add_option_override(command, overrides, option);
    }
  });
}

template <fields::DeclaredOptions Options>
void apply_overrides(const OptionOverrides<Options>& overrides, Options& options) {
  for (const auto& set : overrides.setters) {
    set(options);
  }
}

}  // namespace vorn::cli
