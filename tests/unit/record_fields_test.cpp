// The check that each record's field list names every data member of the record once.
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
