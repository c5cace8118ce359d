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
//   if (auto applied = apply_overrides(overrides, query); !applied) return applied;
#pragma once

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command.hpp"
#include "options.hpp"
#include "vorn/fields/options.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/profile/whatif.hpp"

namespace vorn::cli {

template <fields::DeclaredOptions Options>
struct OptionOverrides {
  // In command-line order; a value that the command line cannot check on its own (a factor,
  // a change of whatif, which may name a query document) is read when it is set, and a
  // failure to read it is the run's, as the library says it.
  std::vector<std::function<Outcome(Options&)>> setters;
};

// Whether --help shows each option's default: not where the options lie over a document,
// whose values are the defaults then.
enum class DefaultsShown : std::uint8_t { No, Yes };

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
                         const Option& option, DefaultsShown defaults) {
  using fields::OptionShape;
  using Value = typename Option::value_type;
  const auto set = [&overrides, member = option.member](Value value) {
    overrides.setters.push_back([member, value = std::move(value)](Options& options) -> Outcome {
      options.*member = value;
      return {};
    });
  };
  std::string flag(option.flag);
  std::string help(option.help);
  const Value initial = option.of(Options{});
  CLI::Option* added = nullptr;
  std::string shown;  // the default as --help shows it
  if constexpr (Option::shape == OptionShape::Word || Option::shape == OptionShape::OptionalWord) {
    using Enum = typename decltype(option.words)::value_type::second_type;
    added = command
                .add_option_function<Enum>(
                    flag, [set](const Enum& word) { set(Value(word)); }, help)
                ->transform(word_choice(alphabetical(option.words)));
    if constexpr (Option::shape == OptionShape::Word) {
      shown = std::string(fields::word_in(option.words, initial));
    }
  } else if constexpr (Option::shape == OptionShape::OptionalText) {
    added = command.add_option_function<std::string>(
        flag, [set](const std::string& text) { set(Value(text)); }, help);
  } else if constexpr (Option::shape == OptionShape::Number ||
                       Option::shape == OptionShape::OptionalNumber) {
    added = command
                .add_option_function<std::uint64_t>(
                    flag, [set](const std::uint64_t& number) { set(Value(number)); }, help)
                ->check(unsigned_number(option.largest));
    if constexpr (Option::shape == OptionShape::Number) {
      shown = std::to_string(initial);
    }
  } else if constexpr (Option::shape == OptionShape::NumberSet) {
    added = command
                .add_option_function<std::vector<std::uint32_t>>(
                    flag,
                    [set](const std::vector<std::uint32_t>& numbers) {
                      set(Value(numbers.begin(), numbers.end()));
                    },
                    help)
                ->check(unsigned_number(std::numeric_limits<std::uint32_t>::max()));
  } else if constexpr (Option::shape == OptionShape::Flag) {
    added = command.add_flag_callback(
        flag, [set] { set(true); }, help);
  } else if constexpr (Option::shape == OptionShape::MetadataFilters) {
    added = command.add_option_function<std::vector<std::string>>(
        flag, [set](const std::vector<std::string>& words) { set(metadata_filters(words)); }, help);
  } else if constexpr (Option::shape == OptionShape::Percent) {
    // Read as text, so that "5%" is taken as the command line writes it.
    added =
        command
            .add_option_function<std::string>(
                flag, [set](const std::string& text) { set(parse_percent(text).value_or(0.0)); },
                help)
            ->check(percentage());
    shown = fmt::format("{}", initial);
  } else if constexpr (Option::shape == OptionShape::Level) {
    added = command
                .add_option_function<double>(
                    flag, [set](const double& level) { set(level); }, help)
                ->check(open_unit_interval());
    shown = fmt::format("{}", initial);
  } else if constexpr (Option::shape == OptionShape::Scales) {
    added = command
                .add_option_function<std::vector<std::string>>(
                    flag,
                    [&overrides, member = option.member](const std::vector<std::string>& texts) {
                      overrides.setters.push_back([member, texts](Options& options) -> Outcome {
                        Value changes;
                        for (const std::string& text : texts) {
                          auto change = parse_scale_option(text);
                          if (!change) {
                            return std::unexpected(std::move(change.error()));
                          }
                          changes.push_back(std::move(*change));
                        }
                        options.*member = std::move(changes);
                        return {};
                      });
                    },
                    help)
                ->type_name("SELECTOR=FACTOR");
  } else {
    static_assert(Option::shape == OptionShape::Factor);
    added = command.add_option_function<std::string>(
        flag,
        [&overrides, member = option.member, flag](const std::string& text) {
          overrides.setters.push_back([member, flag, text](Options& options) -> Outcome {
            auto factor = profile::parse_scale_factor(text);
            if (!factor) {
              return std::unexpected(failure_of(factor.error(), flag + " " + text));
            }
            options.*member = *factor;
            return {};
          });
        },
        help);
    shown = profile::scale_factor_text(initial);
  }
  if (defaults == DefaultsShown::Yes && !shown.empty()) {
    added->default_str(shown);
  }
}

// Adds every option of `Options` that has a flag. `overrides` must outlive the parse.
template <fields::DeclaredOptions Options>
void add_option_overrides(CLI::App& command, OptionOverrides<Options>& overrides,
                          DefaultsShown defaults = DefaultsShown::No) {
  fields::for_each_option<Options>([&](const auto& option) {
    if (!option.flag.empty()) {
      add_option_override(command, overrides, option, defaults);
    }
  });
}

// Sets every option given over `options`; the first value that cannot be read ends it.
template <fields::DeclaredOptions Options>
[[nodiscard]] Outcome apply_overrides(const OptionOverrides<Options>& overrides, Options& options) {
  for (const auto& set : overrides.setters) {
    if (auto applied = set(options); !applied) {
      return applied;
    }
  }
  return {};
}

}  // namespace vorn::cli
