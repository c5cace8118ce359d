// The machinery of result records' fields: each field of a record defined once.
//
// A result record of the analyses (a query's result with its groups and samples, the
// exchange boundaries and totals, a calibration database with its measurements) lists its
// fields once, field by field, in a `RecordFields` specialisation that stands beside the
// record in the record's own header: the name documents give the field (the JSON field
// name, which is also the CSV column header), the title of its column in text tables, its
// unit and the digits a text table shows. The JSON writer (vorn/json/write.hpp), the
// program's CSV and text tables, the Python records and the tests' printers all walk these
// lists, so no two of them can disagree on a field's name, order or presence. This header
// holds what the lists are made of and how they are walked; it knows no record, so every
// header of records can include it.
//
// With a record's header included (here vorn/profile/query.hpp):
//
//   vorn::fields::for_each_field<vorn::profile::GroupSummary>([&](const auto& field) {
//     std::printf("%.*s ", int(field.name.size()), field.name.data());  // name dimensions ...
//   });
//   const auto& first = std::get<0>(vorn::fields::RecordFields<vorn::profile::GroupSummary>::list);
//   std::string name = first.of(group);  // group.name
//
// A new result record gets a `RecordFields` specialisation after its definition; every
// writer and table then handles it. A field whose value is itself a listed record (or a
// vector of them) is written as a nested object (or an array of objects); an enumeration
// is written as its word, from the enumeration's one table of words (`WordTable`).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn::fields {

// What a quantity counts. Text tables show a value by its unit: milliseconds with a
// precision that suits their size, everything else as an integer or with `decimals`.
enum class Unit : std::uint8_t {
  None = 0,          // names, words, identifiers and counts of things
  Cycles = 1,        // device clock cycles
  Milliseconds = 2,  // wall time on the device's clock
  Hertz = 3,         // a clock frequency
  Tiles = 4,         // a number of tiles, fractional when it is an average
  Ratio = 5,         // a dimensionless ratio
};

template <typename Record, typename Value>
struct Field {
  using record_type = Record;
  using value_type = Value;

  std::string_view name;  // in documents: the JSON field name and the CSV column header
  Value Record::*member = nullptr;
  std::string_view title = {};  // the column title of text tables; empty: not in text tables
  Unit unit = Unit::None;
  int decimals = 0;  // digits after the point of a floating-point value in text tables
  // For a field holding a record whose field names repeat elsewhere in the row (the
  // "base_value" of every change): its columns are named "<name>_<column>" in CSV and
  // "<title> <column title>" in text tables.
  bool prefix_columns = false;

  [[nodiscard]] constexpr const Value& of(const Record& record) const noexcept {
    return record.*member;
  }
};

// Specialised for each result record: `name`, the record's own name (for printers), and
// `list`, a tuple of its `Field`s in declaration order. A record derived from another
// lists the base's members too and names the base as `base_record`.
template <typename Record>
struct RecordFields;

template <typename Record>
concept DescribedRecord = requires {
  { RecordFields<Record>::name } -> std::convertible_to<std::string_view>;
  RecordFields<Record>::list;
};

namespace detail {

// Stands in for any member's initialiser: a record accepts as many `{AnyMember{}}` as it
// has data members, and no more (a braced initialiser is never spread over a nested
// record's members), so counting them counts the members.
template <typename T>
T& unevaluated_value() noexcept;  // declared only: named in unevaluated checks, never called

struct AnyMember {
  template <typename T>
  constexpr operator T&() const noexcept {
    return unevaluated_value<T>();
  }
};

template <typename Record, std::size_t... Index>
constexpr bool accepts_initialisers(std::index_sequence<Index...> /*unused*/) {
  return requires {
    Record{{(static_cast<void>(Index), AnyMember{})}...};
  };
}

// The number of data members of an aggregate record.
template <typename Record, std::size_t Count = 0>
constexpr std::size_t member_count() {
  if constexpr (Count < 128 &&
                accepts_initialisers<Record>(std::make_index_sequence<Count + 1>{})) {
    return member_count<Record, Count + 1>();
  } else {
    return Count;
  }
}

// The data members of a record and of its base, when its list names the base's members
// too (`base_record`): the base takes one initialiser of the derived record.
template <typename Record>
constexpr std::size_t listed_member_count() {
  if constexpr (requires { typename RecordFields<Record>::base_record; }) {
    using Base = typename RecordFields<Record>::base_record;
    static_assert(std::is_base_of_v<Base, Record>);
    return member_count<Record>() - 1 + member_count<Base>();
  } else {
    return member_count<Record>();
  }
}

template <typename First, typename Second>
constexpr bool same_member(const First& first, const Second& second) {
  if constexpr (std::is_same_v<First, Second>) {
    return first.member == second.member;
  } else {
    return false;
  }
}

template <typename Record, std::size_t Index, std::size_t... Earlier>
constexpr bool repeats_earlier_field(std::index_sequence<Earlier...> /*unused*/) {
  constexpr const auto& list = RecordFields<Record>::list;
  return (same_member(std::get<Index>(list), std::get<Earlier>(list)) || ...);
}

template <typename Record, std::size_t... Index>
constexpr bool any_field_repeated(std::index_sequence<Index...> /*unused*/) {
  return (repeats_earlier_field<Record, Index>(std::make_index_sequence<Index>{}) || ...);
}

}  // namespace detail

// Whether the record's field list names each of its data members once: as many fields as
// members, none naming a member another already names. A member added to a record but not
// to its list (or a list entry pointing at the wrong member) fails this, and
// `for_each_field` asserts it, so the build fails where the record is first walked. The
// members are counted by the initialisers the record accepts, where a base class takes
// one: a derived record must name its base as `base_record`.
template <DescribedRecord Record>
inline constexpr bool lists_every_member = [] {
  constexpr std::size_t field_count =
      std::tuple_size_v<std::remove_cvref_t<decltype(RecordFields<Record>::list)>>;
  return detail::listed_member_count<Record>() == field_count &&
         !detail::any_field_repeated<Record>(std::make_index_sequence<field_count>{});
}();

// Calls `visit(field)` for each field of the record, in order.
template <DescribedRecord Record, typename Visitor>
constexpr void for_each_field(Visitor&& visit) {
  static_assert(lists_every_member<Record>,
                "the field list of this record misses one of its members or names one twice");
  std::apply([&visit](const auto&... field) { (visit(field), ...); }, RecordFields<Record>::list);
}

// The fields of a base record's list as fields of a record derived from it, for the derived
// record's list (which names the base as `base_record`) to take where its documents show
// them, so that records sharing a base list its fields once:
//
//   static constexpr std::tuple list = std::tuple_cat(
//       std::tuple{Field<R, std::uint64_t>{.name = "clock_hz", .member = &R::clock_hz}},
//       fields_of_base<R, base_record>());
template <typename Derived, DescribedRecord Base>
requires std::is_base_of_v<Base, Derived>
constexpr auto fields_of_base() {
  return std::apply(
      [](const auto&... field) {
        return std::tuple{Field<Derived, typename std::remove_cvref_t<decltype(field)>::value_type>{
            .name = field.name,
            .member = field.member,
            .title = field.title,
            .unit = field.unit,
            .decimals = field.decimals,
            .prefix_columns = field.prefix_columns}...};
      },
      RecordFields<Base>::list);
}

namespace detail {

template <typename Member>
struct MemberOf;
template <typename Record, typename Value>
struct MemberOf<Value Record::*> {
  using record_type = Record;
  using value_type = Value;
};

template <auto Member>
constexpr std::string_view listed_title() {
  using Record = typename MemberOf<decltype(Member)>::record_type;
  using Value = typename MemberOf<decltype(Member)>::value_type;
  std::string_view title;
  for_each_field<Record>([&title](const auto& field) {
    if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(field)>::value_type,
                                 Value>) {
      if (field.member == Member) {
        title = field.title;
      }
    }
  });
  return title;
}

}  // namespace detail

// The column title of the field holding `Member` (`&profile::CauseTotal::excess_cycles`),
// for a table laid out by hand that shows it: a member whose field has no title fails the
// build.
template <auto Member>
constexpr std::string_view field_title() {
  constexpr std::string_view title = detail::listed_title<Member>();
  static_assert(!title.empty(), "this member's field has no column title");
  return title;
}

// The words of an enumeration, one home for them all: a word per value, in the order of
// the values' numbers from 0. Readers look a word up in it (documents, options) and writers
// take a value's word from it (documents, tables, the Python records), so that what is
// written reads back.
template <typename Enumeration, std::size_t Count>
using WordTable = std::array<std::pair<std::string_view, Enumeration>, Count>;

// Whether each value stands at its number and no word is given twice: what `word_in` and
// the tables' readers rely on.
template <typename Enumeration, std::size_t Count>
constexpr bool words_in_order(const WordTable<Enumeration, Count>& words) noexcept {
  for (std::size_t index = 0; index < Count; ++index) {
    if (static_cast<std::size_t>(words[index].second) != index) {
      return false;
    }
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
      if (words[earlier].first == words[index].first) {
        return false;
      }
    }
  }
  return true;
}

// The word of a value; empty for a value outside the enumeration.
template <typename Enumeration, std::size_t Count>
[[nodiscard]] constexpr std::string_view word_in(const WordTable<Enumeration, Count>& words,
                                                 Enumeration value) noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < Count ? words[index].first : std::string_view{};
}

// The value a word stands for; nothing for a word the table does not hold.
template <typename Enumeration, std::size_t Count>
[[nodiscard]] constexpr std::optional<Enumeration> value_of_word(
    const WordTable<Enumeration, Count>& words, std::string_view word) noexcept {
  for (const auto& [listed, value] : words) {
    if (listed == word) {
      return value;
    }
  }
  return std::nullopt;
}

// The word of each value of an enumeration that result records hold, as documents and
// tables show it: specialised beside the enumeration as `WordsFrom` its table,
//
//   template <>
//   struct EnumerationWords<profile::Verdict> : WordsFrom<profile::verdict_words> {};
template <typename Enumeration>
struct EnumerationWords;

template <const auto& Words>
struct WordsFrom {
  using enumeration_type = typename std::remove_cvref_t<decltype(Words)>::value_type::second_type;
  static_assert(words_in_order(Words), "an enumeration's words stand in the order of its values");

  static constexpr const auto& words = Words;

  static constexpr std::string_view word(enumeration_type value) noexcept {
    return word_in(Words, value);
  }
};

template <typename T>
concept WordedEnumeration = std::is_enum_v<T> && requires(T value) {
  { EnumerationWords<T>::word(value) } -> std::convertible_to<std::string_view>;
};

// The shapes of field values that the walkers tell apart.
template <typename T>
inline constexpr bool is_optional = false;
template <typename T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <typename T>
inline constexpr bool is_vector = false;
template <typename T>
inline constexpr bool is_vector<std::vector<T>> = true;

// A listed record, or a vector of them.
template <typename T>
inline constexpr bool is_record_list = false;
template <DescribedRecord T>
inline constexpr bool is_record_list<std::vector<T>> = true;

// An ordered map of names to values, such as `profile::Dimensions`.
template <typename T>
inline constexpr bool is_text_map = std::is_same_v<T, std::map<std::string, std::string>>;

// A name and a value: metadata entries of steps in profiles, and of listed samples.
template <typename Entry>
struct NameValueFields {
  static constexpr std::tuple list{
      Field<Entry, std::string>{.name = "name", .member = &Entry::name},
      Field<Entry, std::string>{.name = "value", .member = &Entry::value},
  };
};

}  // namespace vorn::fields
