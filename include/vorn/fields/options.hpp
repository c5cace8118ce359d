// The options of an analysis, each declared once.
//
// An analysis takes one options record (`profile::Query` is one). The record's
// `OptionList` specialisation lists its options once, in the order every front end shows
// them: the name that options documents and Python give an option, the command line's flag,
// a line of help, and what values it takes (its words, or its largest number). The default
// is the member's initialiser. The program's command line, the JSON reader of options
// documents and the Python package walk the list, so none of them types an option's name,
// help, default or check again.
//
//   vorn::fields::for_each_option<vorn::profile::Query>([](const auto& option) {
//     std::printf("%.*s\n", int(option.flag.size()), option.flag.data());  // --group-by ...
//   });
//
// A value's type decides its shape (`OptionShape`), and a front end handles each shape once:
// a new option of a known shape needs no code outside its list.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vorn::fields {

// The kinds of value an option takes, which every front end reads and shows in its own way.
enum class OptionShape : std::uint8_t {
  Word = 0,             // one of the option's words
  OptionalWord = 1,     // one of its words, or none
  OptionalText = 2,     // any text, or none
  Number = 3,           // an unsigned number up to the option's largest
  OptionalNumber = 4,   // the same, or none
  NumberSet = 5,        // unsigned 32-bit numbers, each counted once (tiles, phases)
  Flag = 6,             // on or off, off unless given
  MetadataFilters = 7,  // entries a step must carry: a name, and maybe its value
  Factor = 8,           // a factor of durations: a decimal ("0.9") or a fraction ("10/11")
  Percent = 9,          // a percentage; the command line also takes "5%"
  Level = 10,           // a test's level, a number between 0 and 1
  Scales = 11,          // changes of durations: a selector and a factor each, in order
};

// The word of each shape, as the Python package is told it.
[[nodiscard]] constexpr std::string_view shape_word(OptionShape shape) noexcept {
  constexpr std::array<std::string_view, 12> words{
      "word", "optional_word",    "optional_text", "number",  "optional_number", "number_set",
      "flag", "metadata_filters", "factor",        "percent", "level",           "scales"};
  return words[static_cast<std::size_t>(shape)];
}

// What an option decides: which samples take part, or how the result shows them. A front
// end that gives only a result's totals takes the filters alone.
enum class OptionRole : std::uint8_t {
  Filter = 0,  // which samples take part, and where they are placed
  Result = 1,  // how the result groups, orders and lists them
};

[[nodiscard]] constexpr std::string_view role_word(OptionRole role) noexcept {
  return role == OptionRole::Filter ? "filter" : "result";
}

// The shape of a value type; a type of another shape names it by specialising this (the
// query's metadata filters and the replay's factors do, beside their records).
template <typename Value>
struct ShapeOf;

template <typename Enum>
requires std::is_enum_v<Enum>
struct ShapeOf<Enum> {
  static constexpr OptionShape shape = OptionShape::Word;
};
template <typename Enum>
requires std::is_enum_v<Enum>
struct ShapeOf<std::optional<Enum>> {
  static constexpr OptionShape shape = OptionShape::OptionalWord;
};
template <>
struct ShapeOf<std::optional<std::string>> {
  static constexpr OptionShape shape = OptionShape::OptionalText;
};
template <>
struct ShapeOf<std::uint64_t> {
  static constexpr OptionShape shape = OptionShape::Number;
};
template <>
struct ShapeOf<std::optional<std::uint64_t>> {
  static constexpr OptionShape shape = OptionShape::OptionalNumber;
};
template <>
struct ShapeOf<std::set<std::uint32_t>> {
  static constexpr OptionShape shape = OptionShape::NumberSet;
};
template <>
struct ShapeOf<bool> {
  static constexpr OptionShape shape = OptionShape::Flag;
};

// The (word, value) pairs of an enumeration that a word option takes, in the enumeration's
// order.
template <typename Enum>
using WordList = std::span<const std::pair<std::string_view, Enum>>;

// The word of a value among an option's words; empty for a value the list does not hold.
template <typename Enum>
[[nodiscard]] constexpr std::string_view word_in(WordList<Enum> words, Enum value) noexcept {
  for (const auto& [word, meaning] : words) {
    if (meaning == value) {
      return word;
    }
  }
  return {};
}

struct NoWords {};

template <typename Value>
struct WordsOf {
  using type = NoWords;
};
template <typename Enum>
requires std::is_enum_v<Enum>
struct WordsOf<Enum> {
  using type = WordList<Enum>;
};
template <typename Enum>
requires std::is_enum_v<Enum>
struct WordsOf<std::optional<Enum>> {
  using type = WordList<Enum>;
};

// A number whose type does not say what it is (a `double`) names its shape: `Percent` or
// `Level`. Its range is the analysis's to check and to word, as for any caller of the
// library; the command line checks it too, before a profile is read.
template <typename Options, typename Value, OptionShape Shape = ShapeOf<Value>::shape>
struct Option {
  using options_type = Options;
  using value_type = Value;
  static constexpr OptionShape shape = Shape;

  std::string_view name;  // the field of options documents and Python's keyword
  Value Options::*member = nullptr;
  std::string_view flag;                     // the command line's, with its dashes
  std::string_view help;                     // one line, for --help and Python's help
  typename WordsOf<Value>::type words = {};  // for words: each with what it stands for
  std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();  // for numbers
  OptionRole role = OptionRole::Result;
  bool positional = false;  // Python takes it first, by place as well as by name

  [[nodiscard]] constexpr const Value& of(const Options& options) const noexcept {
    return options.*member;
  }
  [[nodiscard]] constexpr Value& of(Options& options) const noexcept { return options.*member; }
};

// Specialised for each options record: `name`, the analysis's own name ("query"), and
// `list`, a tuple of its `Option`s in the order front ends show them.
template <typename Options>
struct OptionList;

template <typename Options>
concept DeclaredOptions = requires {
  { OptionList<Options>::name } -> std::convertible_to<std::string_view>;
  OptionList<Options>::list;
};

template <DeclaredOptions Options>
inline constexpr std::size_t option_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(OptionList<Options>::list)>>;

namespace detail {

template <typename Options>
consteval bool names_and_flags_are_unique() {
  std::array<std::string_view, option_count<Options>> names{};
  std::array<std::string_view, option_count<Options>> flags{};
  std::size_t index = 0;
  std::apply(
      [&](const auto&... option) {
        ((names[index] = option.name, flags[index] = option.flag, ++index), ...);
      },
      OptionList<Options>::list);
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (names[i] == names[j] || (!flags[i].empty() && flags[i] == flags[j])) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace detail

// Calls `visit(option)` for each option of `Options`, in the list's order.
template <DeclaredOptions Options, typename Visit>
constexpr void for_each_option(Visit&& visit) {
  static_assert(detail::names_and_flags_are_unique<Options>(),
                "each option has a name and a flag of its own");
  std::apply([&](const auto&... option) { (visit(option), ...); }, OptionList<Options>::list);
}

// Calls `visit(option)` for the option at `index` of the list; false past its end.
template <DeclaredOptions Options, typename Visit>
constexpr bool visit_option(std::size_t index, Visit&& visit) {
  return std::apply(
      [&](const auto&... option) {
        std::size_t at = 0;
        return ((at++ == index ? (visit(option), true) : false) || ...);
      },
      OptionList<Options>::list);
}

// The options' names in the list's order, for a document reader's schema.
template <DeclaredOptions Options>
constexpr std::array<std::string_view, option_count<Options>> option_names() {
  std::array<std::string_view, option_count<Options>> names{};
  std::size_t index = 0;
  for_each_option<Options>([&](const auto& option) { names[index++] = option.name; });
  return names;
}

}  // namespace vorn::fields
