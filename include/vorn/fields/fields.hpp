// The fields of every result record, each defined once.
//
// A result record of the analyses (a query's result with its groups and samples, the
// exchange boundaries and totals, a calibration database with its measurements) is listed
// here once, field by field, in declaration order: the name documents give the field (the
// JSON field name, which is also the CSV column header), the title of its column in text
// tables, its unit and the digits a text table shows. The JSON writer (vorn/json/write.hpp),
// the program's CSV and text tables, the Python records and the tests' printers all walk
// these lists, so no two of them can disagree on a field's name, order or presence.
//
//   vorn::fields::for_each_field<vorn::profile::ExchangeBoundary>([&](const auto& field) {
//     std::printf("%.*s ", int(field.name.size()), field.name.data());  // epoch phase ...
//   });
//   const auto& first = std::get<0>(vorn::fields::RecordFields<vorn::profile::GroupSummary>::list);
//   std::string name = first.of(group);  // group.name
//
// A new result record gets a `RecordFields` specialisation below; every writer and table
// then handles it. A field whose value is itself a listed record (or a vector of them) is
// written as a nested object (or an array of objects).
#pragma once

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

#include "vorn/package/profile.hpp"
#include "vorn/profile/calibration.hpp"
#include "vorn/profile/comparison.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/exchange_causes.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/profile/whatif.hpp"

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

// The word of each value of an enumeration that result records hold, as documents and
// tables show it: a `static std::string_view word(Enumeration)` per enumeration.
template <typename Enumeration>
struct EnumerationWords;

template <typename T>
concept WordedEnumeration = std::is_enum_v<T> && requires(T value) {
  { EnumerationWords<T>::word(value) } -> std::convertible_to<std::string_view>;
};

template <>
struct EnumerationWords<package::ProfileStepKind> {
  static constexpr std::string_view word(package::ProfileStepKind kind) noexcept {
    return package::step_kind_name(kind);
  }
};

template <>
struct EnumerationWords<profile::Verdict> {
  static std::string_view word(profile::Verdict verdict) noexcept {
    return profile::verdict_name(verdict);
  }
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

// ---------------------------------------------------------------------------------------
// The records.

// A name and a value: metadata entries of steps in profiles, and of listed samples.
template <typename Entry>
struct NameValueFields {
  static constexpr std::tuple list{
      Field<Entry, std::string>{.name = "name", .member = &Entry::name},
      Field<Entry, std::string>{.name = "value", .member = &Entry::value},
  };
};

template <>
struct RecordFields<package::ProfileMetadata> : NameValueFields<package::ProfileMetadata> {
  static constexpr std::string_view name = "ProfileMetadata";
};

template <>
struct RecordFields<profile::MetadataEntry> : NameValueFields<profile::MetadataEntry> {
  static constexpr std::string_view name = "MetadataEntry";
};

template <>
struct RecordFields<profile::GroupSummary> {
  using R = profile::GroupSummary;
  static constexpr std::string_view name = "GroupSummary";
  static constexpr std::tuple list{
      Field<R, std::string>{.name = "name", .member = &R::name, .title = "group"},
      Field<R, profile::Dimensions>{.name = "dimensions", .member = &R::dimensions},
      Field<R, bool>{.name = "placeholder", .member = &R::placeholder},
      Field<R, std::uint64_t>{
          .name = "sample_count", .member = &R::sample_count, .title = "samples"},
      Field<R, std::uint64_t>{.name = "tile_count", .member = &R::tile_count, .title = "tiles"},
      Field<R, std::uint64_t>{.name = "phase_count", .member = &R::phase_count, .title = "phases"},
      Field<R, std::uint64_t>{.name = "phase_cycles",
                              .member = &R::phase_cycles,
                              .title = "phase cycles",
                              .unit = Unit::Cycles},
      Field<R, double>{.name = "phase_ms",
                       .member = &R::phase_ms,
                       .title = "phase ms",
                       .unit = Unit::Milliseconds},
      Field<R, std::uint64_t>{.name = "work_cycles",
                              .member = &R::work_cycles,
                              .title = "work cycles",
                              .unit = Unit::Cycles},
      Field<R, double>{.name = "average_active_tiles",
                       .member = &R::average_active_tiles,
                       .title = "active tiles",
                       .unit = Unit::Tiles,
                       .decimals = 2},
      Field<R, double>{.name = "useful_cycles",
                       .member = &R::useful_cycles,
                       .unit = Unit::Cycles,
                       .decimals = 1},
      Field<R, std::uint64_t>{.name = "estimated_work_cycles",
                              .member = &R::estimated_work_cycles,
                              .unit = Unit::Cycles},
      Field<R, std::optional<double>>{.name = "useful_utilization",
                                      .member = &R::useful_utilization,
                                      .title = "useful",
                                      .unit = Unit::Ratio,
                                      .decimals = 3},
      Field<R, std::optional<double>>{.name = "work_lane_occupancy",
                                      .member = &R::work_lane_occupancy,
                                      .title = "lanes",
                                      .unit = Unit::Ratio,
                                      .decimals = 3},
      Field<R, std::optional<double>>{.name = "device_useful_utilization",
                                      .member = &R::device_useful_utilization,
                                      .title = "device",
                                      .unit = Unit::Ratio,
                                      .decimals = 3},
      Field<R, double>{.name = "mean_cycles",
                       .member = &R::mean_cycles,
                       .title = "mean",
                       .unit = Unit::Cycles,
                       .decimals = 1},
      Field<R, std::uint32_t>{
          .name = "p50_cycles", .member = &R::p50_cycles, .title = "p50", .unit = Unit::Cycles},
      Field<R, std::uint32_t>{
          .name = "p95_cycles", .member = &R::p95_cycles, .title = "p95", .unit = Unit::Cycles},
      Field<R, std::uint32_t>{.name = "maximum_cycles",
                              .member = &R::maximum_cycles,
                              .title = "max",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "first_offset",
                              .member = &R::first_offset_cycles,
                              .title = "first offset",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{
          .name = "last_offset", .member = &R::last_offset_cycles, .unit = Unit::Cycles},
  };
};

template <>
struct RecordFields<profile::SampleRecord> {
  using R = profile::SampleRecord;
  static constexpr std::string_view name = "SampleRecord";
  static constexpr std::tuple list{
      Field<R, std::uint32_t>{
          .name = "physical_tile", .member = &R::physical_tile, .title = "tile"},
      Field<R, std::uint64_t>{
          .name = "offset", .member = &R::offset_cycles, .title = "offset", .unit = Unit::Cycles},
      Field<R, std::uint32_t>{.name = "duration",
                              .member = &R::duration_cycles,
                              .title = "cycles",
                              .unit = Unit::Cycles},
      Field<R, std::uint32_t>{.name = "phase", .member = &R::phase, .title = "phase"},
      Field<R, std::uint32_t>{.name = "epoch", .member = &R::epoch, .title = "epoch"},
      Field<R, std::string>{.name = "kind", .member = &R::kind, .title = "kind"},
      Field<R, std::string>{.name = "operation", .member = &R::operation, .title = "operation"},
      Field<R, std::string>{.name = "kernel", .member = &R::kernel, .title = "kernel"},
      Field<R, std::vector<profile::MetadataEntry>>{
          .name = "metadata", .member = &R::metadata, .title = "metadata"},
  };
};

template <>
struct RecordFields<profile::QueryResult> {
  using R = profile::QueryResult;
  static constexpr std::string_view name = "QueryResult";
  static constexpr std::tuple list{
      Field<R, std::uint64_t>{.name = "clock_hz", .member = &R::clock_hz, .unit = Unit::Hertz},
      Field<R, std::uint64_t>{.name = "tile_count", .member = &R::tile_count},
      Field<R, std::uint64_t>{.name = "sample_count", .member = &R::sample_count},
      Field<R, std::uint64_t>{.name = "matched_sample_count", .member = &R::matched_sample_count},
      Field<R, std::uint64_t>{
          .name = "profile_span_cycles", .member = &R::profile_span_cycles, .unit = Unit::Cycles},
      Field<R, double>{
          .name = "profile_span_ms", .member = &R::profile_span_ms, .unit = Unit::Milliseconds},
      Field<R, std::optional<std::uint64_t>>{
          .name = "at_offset", .member = &R::at_offset_cycles, .unit = Unit::Cycles},
      Field<R, std::vector<profile::GroupSummary>>{.name = "groups", .member = &R::groups},
      Field<R, std::vector<profile::SampleRecord>>{.name = "samples", .member = &R::samples},
  };
};

template <>
struct RecordFields<profile::ExchangeBoundary> {
  using R = profile::ExchangeBoundary;
  static constexpr std::string_view name = "ExchangeBoundary";
  static constexpr std::tuple list{
      Field<R, std::uint32_t>{.name = "epoch", .member = &R::epoch, .title = "epoch"},
      Field<R, std::uint32_t>{.name = "phase", .member = &R::phase, .title = "phase"},
      Field<R, std::uint64_t>{.name = "first_entry",
                              .member = &R::first_entry_cycles,
                              .title = "first entry",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "last_entry",
                              .member = &R::last_entry_cycles,
                              .title = "last entry",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "last_exit",
                              .member = &R::last_exit_cycles,
                              .title = "last exit",
                              .unit = Unit::Cycles},
      Field<R, std::uint32_t>{
          .name = "last_arriving_tile", .member = &R::last_arriving_tile, .title = "last tile"},
      Field<R, std::uint64_t>{.name = "arrival_spread_cycles",
                              .member = &R::arrival_spread_cycles,
                              .title = "arrival spread",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "after_last_arrival_cycles",
                              .member = &R::after_last_arrival_cycles,
                              .title = "after last arrival",
                              .unit = Unit::Cycles},
      Field<R, std::optional<std::uint64_t>>{.name = "scheduled_event_cycles",
                                             .member = &R::scheduled_event_cycles,
                                             .title = "scheduled",
                                             .unit = Unit::Cycles},
  };
};

template <>
struct RecordFields<profile::ExchangeActivitySummary> {
  using R = profile::ExchangeActivitySummary;
  static constexpr std::string_view name = "ExchangeActivitySummary";
  static constexpr std::tuple list{
      Field<R, std::uint64_t>{.name = "exchange_samples",
                              .member = &R::exchange_sample_count,
                              .title = "exchange samples"},
      Field<R, std::uint64_t>{.name = "described_samples",
                              .member = &R::described_sample_count,
                              .title = "described samples"},
      Field<R, std::uint64_t>{
          .name = "send_intervals", .member = &R::send_interval_count, .title = "send intervals"},
      Field<R, std::uint64_t>{.name = "receive_intervals",
                              .member = &R::receive_interval_count,
                              .title = "receive intervals"},
      Field<R, std::uint64_t>{.name = "partner_busy_intervals",
                              .member = &R::partner_busy_interval_count,
                              .title = "partner busy intervals"},
      Field<R, std::uint64_t>{.name = "estimated_send_work_cycles",
                              .member = &R::estimated_send_work_cycles,
                              .title = "send cycles",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "estimated_receive_work_cycles",
                              .member = &R::estimated_receive_work_cycles,
                              .title = "receive cycles",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "estimated_simultaneous_work_cycles",
                              .member = &R::estimated_simultaneous_work_cycles,
                              .title = "simultaneous cycles",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "estimated_partner_busy_work_cycles",
                              .member = &R::estimated_partner_busy_work_cycles,
                              .title = "partner busy cycles",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "estimated_idle_work_cycles",
                              .member = &R::estimated_idle_work_cycles,
                              .title = "idle cycles",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "measured_phase_cycles",
                              .member = &R::measured_phase_cycles,
                              .title = "measured phase cycles",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "scheduled_event_cycles",
                              .member = &R::scheduled_event_cycles,
                              .title = "scheduled event cycles",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "arrival_wait_cycles",
                              .member = &R::arrival_wait_cycles,
                              .title = "arrival wait cycles",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "phase_boundary_cycles",
                              .member = &R::phase_boundary_cycles,
                              .title = "phase boundary cycles",
                              .unit = Unit::Cycles},
  };
};

template <>
struct RecordFields<profile::ExchangeAnalysis> {
  using R = profile::ExchangeAnalysis;
  static constexpr std::string_view name = "ExchangeAnalysis";
  static constexpr std::tuple list{
      Field<R, std::vector<profile::ExchangeBoundary>>{.name = "boundaries",
                                                       .member = &R::boundaries},
      Field<R, profile::ExchangeActivitySummary>{.name = "summary", .member = &R::summary},
  };
};

template <>
struct RecordFields<profile::CalibrationKey> {
  using R = profile::CalibrationKey;
  static constexpr std::string_view name = "CalibrationKey";
  static constexpr std::tuple list{
      Field<R, std::string>{.name = "kernel", .member = &R::kernel, .title = "kernel"},
      Field<R, std::map<std::string, std::string>>{
          .name = "dimensions", .member = &R::dimensions, .title = "dimensions"},
  };
};

template <>
struct RecordFields<profile::CalibrationMeasurement> {
  using R = profile::CalibrationMeasurement;
  static constexpr std::string_view name = "CalibrationMeasurement";
  static constexpr std::tuple list{
      Field<R, profile::CalibrationKey>{.name = "key", .member = &R::key},
      Field<R, std::uint64_t>{.name = "samples", .member = &R::sample_count, .title = "samples"},
      Field<R, std::uint32_t>{.name = "minimum_cycles",
                              .member = &R::minimum_cycles,
                              .title = "minimum",
                              .unit = Unit::Cycles},
      Field<R, std::uint32_t>{.name = "median_cycles",
                              .member = &R::median_cycles,
                              .title = "median",
                              .unit = Unit::Cycles},
      Field<R, std::uint32_t>{
          .name = "p95_cycles", .member = &R::p95_cycles, .title = "p95", .unit = Unit::Cycles},
      Field<R, std::uint32_t>{.name = "maximum_cycles",
                              .member = &R::maximum_cycles,
                              .title = "maximum",
                              .unit = Unit::Cycles},
  };
};

template <>
struct RecordFields<profile::CalibrationDatabase> {
  using R = profile::CalibrationDatabase;
  static constexpr std::string_view name = "CalibrationDatabase";
  static constexpr std::tuple list{
      Field<R, std::uint32_t>{.name = "schema_version", .member = &R::schema_version},
      Field<R, std::string>{.name = "target", .member = &R::target},
      Field<R, std::string>{.name = "build_id", .member = &R::build_id},
      Field<R, std::uint64_t>{.name = "clock_hz", .member = &R::clock_hz, .unit = Unit::Hertz},
      Field<R, std::vector<profile::CalibrationMeasurement>>{.name = "measurements",
                                                             .member = &R::measurements},
  };
};

template <>
struct RecordFields<profile::IntegerChange> {
  using R = profile::IntegerChange;
  static constexpr std::string_view name = "IntegerChange";
  static constexpr std::tuple list{
      Field<R, std::uint64_t>{.name = "base_value", .member = &R::base_value, .title = "base"},
      Field<R, std::uint64_t>{.name = "new_value", .member = &R::new_value, .title = "new"},
      Field<R, std::int64_t>{.name = "difference", .member = &R::difference, .title = "difference"},
      Field<R, std::optional<double>>{.name = "relative_change",
                                      .member = &R::relative_change,
                                      .title = "change",
                                      .unit = Unit::Ratio,
                                      .decimals = 3},
  };
};

template <>
struct RecordFields<profile::RealChange> {
  using R = profile::RealChange;
  static constexpr std::string_view name = "RealChange";
  static constexpr std::tuple list{
      Field<R, std::optional<double>>{
          .name = "base_value", .member = &R::base_value, .title = "base", .decimals = 3},
      Field<R, std::optional<double>>{
          .name = "new_value", .member = &R::new_value, .title = "new", .decimals = 3},
      Field<R, std::optional<double>>{
          .name = "difference", .member = &R::difference, .title = "difference", .decimals = 3},
      Field<R, std::optional<double>>{.name = "relative_change",
                                      .member = &R::relative_change,
                                      .title = "change",
                                      .unit = Unit::Ratio,
                                      .decimals = 3},
  };
};

template <>
struct RecordFields<profile::RankTest> {
  using R = profile::RankTest;
  static constexpr std::string_view name = "RankTest";
  static constexpr std::tuple list{
      Field<R, std::uint64_t>{.name = "base_count", .member = &R::base_sample_count},
      Field<R, std::uint64_t>{.name = "new_count", .member = &R::new_sample_count},
      Field<R, double>{
          .name = "new_larger_pairs", .member = &R::new_larger_pair_count, .decimals = 1},
      Field<R, double>{.name = "z_score", .member = &R::z_score, .title = "z", .decimals = 2},
      Field<R, double>{.name = "p_value",
                       .member = &R::p_value,
                       .title = "p-value",
                       .unit = Unit::Ratio,
                       .decimals = 4},
  };
};

template <>
struct RecordFields<profile::GroupComparison> {
  using R = profile::GroupComparison;
  static constexpr std::string_view name = "GroupComparison";
  static constexpr std::tuple list{
      Field<R, std::string>{.name = "name", .member = &R::name, .title = "group"},
      Field<R, bool>{.name = "placeholder", .member = &R::placeholder},
      Field<R, profile::Verdict>{.name = "verdict", .member = &R::verdict, .title = "verdict"},
      Field<R, profile::IntegerChange>{.name = "sample_count",
                                       .member = &R::sample_count,
                                       .title = "samples",
                                       .prefix_columns = true},
      Field<R, profile::IntegerChange>{.name = "phase_cycles",
                                       .member = &R::phase_cycles,
                                       .title = "phase cycles",
                                       .unit = Unit::Cycles,
                                       .prefix_columns = true},
      Field<R, profile::IntegerChange>{.name = "work_cycles",
                                       .member = &R::work_cycles,
                                       .title = "work cycles",
                                       .unit = Unit::Cycles,
                                       .prefix_columns = true},
      Field<R, profile::RealChange>{.name = "mean_cycles",
                                    .member = &R::mean_cycles,
                                    .title = "mean",
                                    .unit = Unit::Cycles,
                                    .prefix_columns = true},
      Field<R, profile::IntegerChange>{.name = "p50_cycles",
                                       .member = &R::p50_cycles,
                                       .title = "p50",
                                       .unit = Unit::Cycles,
                                       .prefix_columns = true},
      Field<R, profile::IntegerChange>{.name = "p95_cycles",
                                       .member = &R::p95_cycles,
                                       .title = "p95",
                                       .unit = Unit::Cycles,
                                       .prefix_columns = true},
      Field<R, profile::IntegerChange>{.name = "maximum_cycles",
                                       .member = &R::maximum_cycles,
                                       .title = "max",
                                       .unit = Unit::Cycles,
                                       .prefix_columns = true},
      Field<R, profile::RealChange>{.name = "useful_utilization",
                                    .member = &R::useful_utilization,
                                    .title = "useful",
                                    .unit = Unit::Ratio,
                                    .prefix_columns = true},
      Field<R, profile::RealChange>{.name = "work_lane_occupancy",
                                    .member = &R::work_lane_occupancy,
                                    .title = "lanes",
                                    .unit = Unit::Ratio,
                                    .prefix_columns = true},
      Field<R, profile::RealChange>{.name = "device_useful_utilization",
                                    .member = &R::device_useful_utilization,
                                    .title = "device",
                                    .unit = Unit::Ratio,
                                    .prefix_columns = true},
      Field<R, profile::RankTest>{.name = "rank_test", .member = &R::rank_test},
  };
};

template <>
struct RecordFields<profile::TotalChange> {
  using R = profile::TotalChange;
  static constexpr std::string_view name = "TotalChange";
  static constexpr std::tuple list{
      Field<R, std::string>{.name = "name", .member = &R::name, .title = "total"},
      Field<R, profile::IntegerChange>{.name = "change", .member = &R::change},
  };
};

template <>
struct RecordFields<profile::ProfileComparison> {
  using R = profile::ProfileComparison;
  static constexpr std::string_view name = "ProfileComparison";
  static constexpr std::tuple list{
      Field<R, std::vector<profile::GroupComparison>>{.name = "groups", .member = &R::groups},
      Field<R, std::vector<profile::TotalChange>>{.name = "totals", .member = &R::totals},
      Field<R, std::uint64_t>{.name = "slower_group_count", .member = &R::slower_group_count},
      Field<R, std::uint64_t>{.name = "faster_group_count", .member = &R::faster_group_count},
      Field<R, std::uint64_t>{.name = "unchanged_group_count", .member = &R::unchanged_group_count},
      Field<R, std::uint64_t>{.name = "added_group_count", .member = &R::added_group_count},
      Field<R, std::uint64_t>{.name = "removed_group_count", .member = &R::removed_group_count},
      Field<R, double>{.name = "threshold", .member = &R::threshold, .unit = Unit::Ratio},
      Field<R, double>{.name = "alpha", .member = &R::alpha, .unit = Unit::Ratio},
  };
};

template <>
struct RecordFields<profile::StepIdentity> {
  using R = profile::StepIdentity;
  static constexpr std::string_view name = "StepIdentity";
  static constexpr std::tuple list{
      Field<R, package::ProfileStepKind>{.name = "kind", .member = &R::kind, .title = "kind"},
      Field<R, std::string>{.name = "kernel", .member = &R::kernel, .title = "kernel"},
      Field<R, std::string>{.name = "operation", .member = &R::operation, .title = "operation"},
  };
};

template <>
struct RecordFields<profile::ExchangeCause> {
  using R = profile::ExchangeCause;
  static constexpr std::string_view name = "ExchangeCause";
  static constexpr std::tuple list{
      Field<R, std::uint32_t>{.name = "epoch", .member = &R::epoch, .title = "epoch"},
      Field<R, std::uint32_t>{.name = "phase", .member = &R::phase, .title = "phase"},
      Field<R, std::uint64_t>{.name = "step_id", .member = &R::step_id, .title = "step"},
      Field<R, std::uint64_t>{.name = "last_tile_cycles",
                              .member = &R::last_tile_cycles,
                              .title = "last tile cycles",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "median_cycles",
                              .member = &R::median_cycles,
                              .title = "median",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "compared_tile_count",
                              .member = &R::compared_tile_count,
                              .title = "tiles compared"},
      Field<R, std::uint64_t>{.name = "excess_cycles",
                              .member = &R::excess_cycles,
                              .title = "excess",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "explained_cycles",
                              .member = &R::explained_cycles,
                              .title = "explained",
                              .unit = Unit::Cycles},
  };
};

template <>
struct RecordFields<profile::BoundaryCauses> {
  using R = profile::BoundaryCauses;
  static constexpr std::string_view name = "BoundaryCauses";
  static constexpr std::tuple list{
      Field<R, std::uint32_t>{.name = "epoch", .member = &R::epoch, .title = "epoch"},
      Field<R, std::uint32_t>{.name = "phase", .member = &R::phase, .title = "phase"},
      Field<R, std::uint32_t>{
          .name = "last_arriving_tile", .member = &R::last_arriving_tile, .title = "last tile"},
      Field<R, std::uint64_t>{.name = "arrival_spread_cycles",
                              .member = &R::arrival_spread_cycles,
                              .title = "arrival spread",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "explained_cycles",
                              .member = &R::explained_cycles,
                              .title = "explained",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "remainder_cycles",
                              .member = &R::remainder_cycles,
                              .title = "remainder",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "first_cause", .member = &R::first_cause},
      Field<R, std::uint64_t>{.name = "cause_count", .member = &R::cause_count, .title = "causes"},
  };
};

template <>
struct RecordFields<profile::CauseTotal> {
  using R = profile::CauseTotal;
  static constexpr std::string_view name = "CauseTotal";
  static constexpr std::tuple list{
      Field<R, std::uint64_t>{.name = "step_id", .member = &R::step_id, .title = "step"},
      Field<R, std::uint64_t>{.name = "explained_cycles",
                              .member = &R::explained_cycles,
                              .title = "explained",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "excess_cycles",
                              .member = &R::excess_cycles,
                              .title = "excess",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{
          .name = "boundary_count", .member = &R::boundary_count, .title = "exchanges"},
  };
};

template <>
struct RecordFields<profile::CauseStep> {
  using R = profile::CauseStep;
  static constexpr std::string_view name = "CauseStep";
  static constexpr std::tuple list{
      Field<R, std::uint64_t>{.name = "step_id", .member = &R::step_id, .title = "step"},
      Field<R, profile::StepIdentity>{.name = "step", .member = &R::step},
  };
};

template <>
struct RecordFields<profile::ExchangeCauses> {
  using R = profile::ExchangeCauses;
  static constexpr std::string_view name = "ExchangeCauses";
  static constexpr std::tuple list{
      Field<R, std::vector<profile::BoundaryCauses>>{.name = "boundaries",
                                                     .member = &R::boundaries},
      Field<R, std::vector<profile::ExchangeCause>>{.name = "causes", .member = &R::causes},
      Field<R, std::vector<profile::CauseTotal>>{.name = "ranking", .member = &R::ranking},
      Field<R, std::vector<profile::CauseStep>>{.name = "steps", .member = &R::steps},
      Field<R, std::uint64_t>{.name = "arrival_spread_cycles",
                              .member = &R::arrival_spread_cycles,
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{
          .name = "remainder_cycles", .member = &R::remainder_cycles, .unit = Unit::Cycles},
  };
};

template <>
struct RecordFields<profile::AppliedChange> {
  using R = profile::AppliedChange;
  static constexpr std::string_view name = "AppliedChange";
  static constexpr std::tuple list{
      Field<R, std::string>{.name = "selector", .member = &R::selector, .title = "selector"},
      Field<R, double>{.name = "factor", .member = &R::factor, .title = "factor", .decimals = 3},
      Field<R, std::uint64_t>{
          .name = "selected_step_count", .member = &R::selected_step_count, .title = "steps"},
      Field<R, std::uint64_t>{
          .name = "selected_sample_count", .member = &R::selected_sample_count, .title = "samples"},
      Field<R, std::uint64_t>{.name = "selected_cycles",
                              .member = &R::selected_cycles,
                              .title = "tile cycles",
                              .unit = Unit::Cycles},
  };
};

template <>
struct RecordFields<profile::BarrierMove> {
  using R = profile::BarrierMove;
  static constexpr std::string_view name = "BarrierMove";
  static constexpr std::tuple list{
      Field<R, package::ProfileStepKind>{.name = "kind", .member = &R::kind, .title = "kind"},
      Field<R, std::uint32_t>{.name = "epoch", .member = &R::epoch, .title = "epoch"},
      Field<R, std::uint32_t>{.name = "phase", .member = &R::phase, .title = "phase"},
      Field<R, std::uint64_t>{.name = "tile_count", .member = &R::tile_count, .title = "tiles"},
      Field<R, std::uint64_t>{.name = "replayed_end_cycles",
                              .member = &R::replayed_end_cycles,
                              .title = "replayed end",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "predicted_end_cycles",
                              .member = &R::predicted_end_cycles,
                              .title = "predicted end",
                              .unit = Unit::Cycles},
      Field<R, std::int64_t>{.name = "end_change_cycles",
                             .member = &R::end_change_cycles,
                             .title = "change cycles",
                             .unit = Unit::Cycles},
  };
};

template <>
struct RecordFields<profile::WhatIfResult> {
  using R = profile::WhatIfResult;
  static constexpr std::string_view name = "WhatIfResult";
  using base_record = profile::ReplayFit;
  static constexpr std::tuple list{
      Field<R, std::uint64_t>{.name = "clock_hz", .member = &R::clock_hz, .unit = Unit::Hertz},
      Field<R, std::uint64_t>{.name = "tile_count", .member = &R::tile_count},
      Field<R, std::uint64_t>{.name = "sample_count", .member = &R::sample_count},
      Field<R, std::uint64_t>{.name = "observed_span_cycles",
                              .member = &R::observed_span_cycles,
                              .title = "observed span cycles",
                              .unit = Unit::Cycles},
      Field<R, double>{.name = "observed_span_ms",
                       .member = &R::observed_span_ms,
                       .title = "observed span ms",
                       .unit = Unit::Milliseconds},
      Field<R, std::uint64_t>{.name = "replayed_span_cycles",
                              .member = &R::replayed_span_cycles,
                              .title = "replayed span cycles",
                              .unit = Unit::Cycles},
      Field<R, double>{.name = "replayed_span_ms",
                       .member = &R::replayed_span_ms,
                       .title = "replayed span ms",
                       .unit = Unit::Milliseconds},
      Field<R, bool>{.name = "fit_exact", .member = &R::fit_exact, .title = "fit exact"},
      Field<R, std::uint64_t>{.name = "moved_sample_count",
                              .member = &R::moved_sample_count,
                              .title = "samples moved (no change)"},
      Field<R, std::uint64_t>{
          .name = "barrier_count", .member = &R::barrier_count, .title = "barriers replayed"},
      Field<R, std::uint64_t>{.name = "single_tile_barrier_count",
                              .member = &R::single_tile_barrier_count,
                              .title = "barriers of one tile"},
      Field<R, std::uint64_t>{.name = "early_ending_barrier_count",
                              .member = &R::early_ending_barrier_count,
                              .title = "barriers ending early"},
      Field<R, std::uint64_t>{.name = "out_of_order_barrier_count",
                              .member = &R::out_of_order_barrier_count,
                              .title = "barriers out of order"},
      Field<R, bool>{.name = "balance", .member = &R::balance, .title = "balance"},
      Field<R, std::uint64_t>{.name = "predicted_span_cycles",
                              .member = &R::predicted_span_cycles,
                              .title = "predicted span cycles",
                              .unit = Unit::Cycles},
      Field<R, double>{.name = "predicted_span_ms",
                       .member = &R::predicted_span_ms,
                       .title = "predicted span ms",
                       .unit = Unit::Milliseconds},
      Field<R, std::int64_t>{.name = "span_change_cycles",
                             .member = &R::span_change_cycles,
                             .title = "change cycles",
                             .unit = Unit::Cycles},
      Field<R, double>{.name = "span_change_ms",
                       .member = &R::span_change_ms,
                       .title = "change ms",
                       .unit = Unit::Milliseconds},
      Field<R, double>{.name = "span_change_percent",
                       .member = &R::span_change_percent,
                       .title = "change %",
                       .decimals = 2},
      Field<R, std::vector<profile::AppliedChange>>{.name = "changes", .member = &R::changes},
      Field<R, std::vector<profile::BarrierMove>>{.name = "barriers", .member = &R::barriers},
  };
};

template <>
struct RecordFields<profile::Opportunity> {
  using R = profile::Opportunity;
  static constexpr std::string_view name = "Opportunity";
  static constexpr std::tuple list{
      Field<R, std::string>{.name = "name", .member = &R::name, .title = "group"},
      Field<R, std::uint64_t>{.name = "sample_count", .member = &R::sample_count},
      Field<R, std::uint64_t>{
          .name = "tile_cycles", .member = &R::tile_cycles, .unit = Unit::Cycles},
      Field<R, double>{.name = "tile_time_share",
                       .member = &R::tile_time_share,
                       .title = "time share",
                       .unit = Unit::Ratio,
                       .decimals = 3},
      Field<R, std::int64_t>{.name = "saving_cycles",
                             .member = &R::saving_cycles,
                             .title = "saving",
                             .unit = Unit::Cycles},
      Field<R, double>{.name = "saving_ms",
                       .member = &R::saving_ms,
                       .title = "saving ms",
                       .unit = Unit::Milliseconds},
      Field<R, double>{.name = "saving_percent",
                       .member = &R::saving_percent,
                       .title = "saving %",
                       .decimals = 2},
      Field<R, std::int64_t>{.name = "naive_saving_cycles",
                             .member = &R::naive_saving_cycles,
                             .title = "naive saving",
                             .unit = Unit::Cycles},
      Field<R, std::int64_t>{.name = "removed_saving_cycles",
                             .member = &R::removed_saving_cycles,
                             .title = "removed saving",
                             .unit = Unit::Cycles},
      Field<R, double>{
          .name = "removed_saving_ms", .member = &R::removed_saving_ms, .unit = Unit::Milliseconds},
      Field<R, double>{.name = "removed_saving_percent",
                       .member = &R::removed_saving_percent,
                       .title = "removed %",
                       .decimals = 2},
      Field<R, std::int64_t>{.name = "naive_removed_saving_cycles",
                             .member = &R::naive_removed_saving_cycles,
                             .title = "naive removed",
                             .unit = Unit::Cycles},
  };
};

template <>
struct RecordFields<profile::AdviceResult> {
  using R = profile::AdviceResult;
  static constexpr std::string_view name = "AdviceResult";
  using base_record = profile::ReplayFit;
  static constexpr std::tuple list{
      Field<R, std::uint64_t>{.name = "clock_hz", .member = &R::clock_hz, .unit = Unit::Hertz},
      Field<R, std::uint64_t>{.name = "tile_count", .member = &R::tile_count},
      Field<R, std::uint64_t>{.name = "sample_count", .member = &R::sample_count},
      Field<R, std::uint64_t>{.name = "observed_span_cycles",
                              .member = &R::observed_span_cycles,
                              .title = "observed span cycles",
                              .unit = Unit::Cycles},
      Field<R, double>{.name = "observed_span_ms",
                       .member = &R::observed_span_ms,
                       .title = "observed span ms",
                       .unit = Unit::Milliseconds},
      Field<R, std::uint64_t>{.name = "replayed_span_cycles",
                              .member = &R::replayed_span_cycles,
                              .title = "replayed span cycles",
                              .unit = Unit::Cycles},
      Field<R, double>{.name = "replayed_span_ms",
                       .member = &R::replayed_span_ms,
                       .title = "replayed span ms",
                       .unit = Unit::Milliseconds},
      Field<R, bool>{.name = "fit_exact", .member = &R::fit_exact, .title = "fit exact"},
      Field<R, std::uint64_t>{.name = "moved_sample_count",
                              .member = &R::moved_sample_count,
                              .title = "samples moved (no change)"},
      Field<R, std::uint64_t>{
          .name = "barrier_count", .member = &R::barrier_count, .title = "barriers replayed"},
      Field<R, std::uint64_t>{.name = "single_tile_barrier_count",
                              .member = &R::single_tile_barrier_count,
                              .title = "barriers of one tile"},
      Field<R, std::uint64_t>{.name = "early_ending_barrier_count",
                              .member = &R::early_ending_barrier_count,
                              .title = "barriers ending early"},
      Field<R, std::uint64_t>{.name = "out_of_order_barrier_count",
                              .member = &R::out_of_order_barrier_count,
                              .title = "barriers out of order"},
      Field<R, std::string>{.name = "group_by", .member = &R::group_by},
      Field<R, double>{.name = "factor", .member = &R::factor},
      Field<R, std::vector<profile::Opportunity>>{.name = "opportunities",
                                                  .member = &R::opportunities},
      Field<R, std::int64_t>{.name = "balance_saving_cycles",
                             .member = &R::balance_saving_cycles,
                             .title = "balance saving cycles",
                             .unit = Unit::Cycles},
      Field<R, double>{.name = "balance_saving_ms",
                       .member = &R::balance_saving_ms,
                       .title = "balance saving ms",
                       .unit = Unit::Milliseconds},
      Field<R, double>{.name = "balance_saving_percent",
                       .member = &R::balance_saving_percent,
                       .title = "balance saving %",
                       .decimals = 2},
      Field<R, std::uint64_t>{.name = "tile_cycles",
                              .member = &R::tile_cycles,
                              .title = "tile time",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "barrier_wait_cycles",
                              .member = &R::barrier_wait_cycles,
                              .title = "waiting at barriers",
                              .unit = Unit::Cycles},
      Field<R, double>{.name = "barrier_wait_share",
                       .member = &R::barrier_wait_share,
                       .title = "waiting share of tile time",
                       .unit = Unit::Ratio,
                       .decimals = 3},
  };
};

}  // namespace vorn::fields
