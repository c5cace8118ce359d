// The check that each record's field list names every data member of the record once, the
// lists that take a base record's fields, and the tables of an enumeration's words.
#include <catch2/catch.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vorn/fields/fields.hpp"

namespace {

// Members of each shape the result records hold: a nested record, a vector of records, an
// optional and a map take one initialiser each.
struct Inner {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
};

// Records of one shape, told apart by `Variant`: their lists are complete, short of one
// member, or name one member twice.
template <int Variant>
struct Shape {
  std::string name;
  Inner inner;
  std::vector<Inner> inners;
  std::optional<double> share;
  std::map<std::string, std::string> dimensions;
};
using Complete = Shape<0>;
using Short = Shape<1>;
using Repeated = Shape<2>;

struct Base {
  std::uint64_t count = 0;
};
struct Derived : Base {
  std::uint64_t total = 0;
};

// A base whose list two records would share, listed in an order of its own, and a record
// that takes its fields between two of its own.
struct Fit {
  std::uint64_t moved_count = 0;
  bool exact = true;
};
struct Replay : Fit {
  std::uint64_t clock_hz = 0;
  std::uint64_t span_cycles = 0;
};

enum class Colour : std::uint8_t { Red = 0, Green = 1, Blue = 2 };

constexpr vorn::fields::WordTable<Colour, 3> colour_words{{
    {"red", Colour::Red},
    {"green", Colour::Green},
    {"blue", Colour::Blue},
}};
constexpr vorn::fields::WordTable<Colour, 3> swapped_colour_words{{
    {"green", Colour::Green},
    {"red", Colour::Red},
    {"blue", Colour::Blue},
}};
constexpr vorn::fields::WordTable<Colour, 3> repeated_colour_words{{
    {"red", Colour::Red},
    {"red", Colour::Green},
    {"blue", Colour::Blue},
}};

}  // namespace

namespace vorn::fields {

template <>
struct RecordFields<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr std::tuple list{
      Field<Inner, std::uint32_t>{.name = "first", .member = &Inner::first},
      Field<Inner, std::uint32_t>{.name = "second", .member = &Inner::second, .title = "2nd"},
  };
};

template <>
struct RecordFields<Complete> {
  static constexpr std::string_view name = "Complete";
  static constexpr std::tuple list{
      Field<Complete, std::string>{.name = "name", .member = &Complete::name},
      Field<Complete, Inner>{.name = "inner", .member = &Complete::inner},
      Field<Complete, std::vector<Inner>>{.name = "inners", .member = &Complete::inners},
      Field<Complete, std::optional<double>>{.name = "share", .member = &Complete::share},
      Field<Complete, std::map<std::string, std::string>>{.name = "dimensions",
                                                          .member = &Complete::dimensions},
  };
};

template <>
struct RecordFields<Short> {
  static constexpr std::string_view name = "Short";
  static constexpr std::tuple list{
      Field<Short, std::string>{.name = "name", .member = &Short::name},
      Field<Short, Inner>{.name = "inner", .member = &Short::inner},
      Field<Short, std::vector<Inner>>{.name = "inners", .member = &Short::inners},
      Field<Short, std::map<std::string, std::string>>{.name = "dimensions",
                                                       .member = &Short::dimensions},
  };
};

template <>
struct RecordFields<Repeated> {
  static constexpr std::string_view name = "Repeated";
  static constexpr std::tuple list{
      Field<Repeated, std::string>{.name = "name", .member = &Repeated::name},
      Field<Repeated, Inner>{.name = "inner", .member = &Repeated::inner},
      Field<Repeated, std::vector<Inner>>{.name = "inners", .member = &Repeated::inners},
      Field<Repeated, std::optional<double>>{.name = "share", .member = &Repeated::share},
      Field<Repeated, std::optional<double>>{.name = "share_again", .member = &Repeated::share},
  };
};

template <>
struct RecordFields<Derived> {
  static constexpr std::string_view name = "Derived";
  using base_record = Base;
  static constexpr std::tuple list{
      Field<Derived, std::uint64_t>{.name = "count", .member = &Derived::count},
      Field<Derived, std::uint64_t>{.name = "total", .member = &Derived::total},
  };
};

template <>
struct RecordFields<Fit> {
  static constexpr std::string_view name = "Fit";
  static constexpr std::tuple list{
      Field<Fit, bool>{.name = "exact", .member = &Fit::exact, .title = "fit exact"},
      Field<Fit, std::uint64_t>{.name = "moved_count", .member = &Fit::moved_count},
  };
};

template <>
struct RecordFields<Replay> {
  static constexpr std::string_view name = "Replay";
  using base_record = Fit;
  static constexpr std::tuple list = std::tuple_cat(
      std::tuple{Field<Replay, std::uint64_t>{.name = "clock_hz", .member = &Replay::clock_hz}},
      fields_of_base<Replay, base_record>(),
      std::tuple{Field<Replay, std::uint64_t>{
          .name = "span_cycles", .member = &Replay::span_cycles, .unit = Unit::Cycles}});
};

template <>
struct EnumerationWords<Colour> : WordsFrom<colour_words> {};

}  // namespace vorn::fields

TEST_CASE("a field list passes only when it names each member of its record once", "[fields]") {
  STATIC_REQUIRE(vorn::fields::lists_every_member<Inner>);
  STATIC_REQUIRE(vorn::fields::lists_every_member<Complete>);
  // One member left out of the list, another named twice in place of a third.
  STATIC_REQUIRE_FALSE(vorn::fields::lists_every_member<Short>);
  STATIC_REQUIRE_FALSE(vorn::fields::lists_every_member<Repeated>);
  // A derived record lists its base's members and names the base.
  STATIC_REQUIRE(vorn::fields::lists_every_member<Derived>);
}

TEST_CASE("a hand-made table takes a column title from the field holding the member", "[fields]") {
  // Both members have one type: the member, not its type, finds the field.
  STATIC_REQUIRE(vorn::fields::field_title<&Inner::second>() == "2nd");
  // An untitled field has no title to give (field_title refuses to build on it).
  STATIC_REQUIRE(vorn::fields::detail::listed_title<&Inner::first>().empty());
}

TEST_CASE("a record takes its base's fields where its list places them, as the base lists them",
          "[fields]") {
  STATIC_REQUIRE(vorn::fields::lists_every_member<Replay>);
  Replay replay;
  replay.moved_count = 3;
  replay.exact = false;
  replay.clock_hz = 1000;
  replay.span_cycles = 70;
  std::string walked;
  vorn::fields::for_each_field<Replay>([&](const auto& field) {
    walked += std::string(field.name) + "=" + std::to_string(field.of(replay)) + " ";
  });
  CHECK(walked == "clock_hz=1000 exact=0 moved_count=3 span_cycles=70 ");
  // Titles and units come along with the base's fields.
  STATIC_REQUIRE(std::get<1>(vorn::fields::RecordFields<Replay>::list).title == "fit exact");
  STATIC_REQUIRE(std::get<3>(vorn::fields::RecordFields<Replay>::list).unit ==
                 vorn::fields::Unit::Cycles);
}

TEST_CASE("an enumeration's table of words gives each value its word and each word its value",
          "[fields]") {
  using vorn::fields::value_of_word;
  using vorn::fields::word_in;
  using vorn::fields::words_in_order;
  // A table is read by a value's number, so each value stands at its number, and a word
  // names one value.
  STATIC_REQUIRE(words_in_order(colour_words));
  STATIC_REQUIRE_FALSE(words_in_order(swapped_colour_words));
  STATIC_REQUIRE_FALSE(words_in_order(repeated_colour_words));

  for (const auto& [word, value] : colour_words) {
    CHECK(word_in(colour_words, value) == word);
    CHECK(vorn::fields::EnumerationWords<Colour>::word(value) == word);
    CHECK(value_of_word(colour_words, word) == value);
  }
  CHECK(word_in(colour_words, static_cast<Colour>(3)).empty());
  // Words are matched exactly.
  CHECK_FALSE(value_of_word(colour_words, "Blue").has_value());
  CHECK_FALSE(value_of_word(colour_words, "").has_value());
  STATIC_REQUIRE(vorn::fields::WordedEnumeration<Colour>);
}
