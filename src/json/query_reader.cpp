/*
 * Fills a `profile::Query` from a JSON document. The root object is walked with a schema that
 * turns each member name into an enumerator, and a switch sends its value to the reader that fits
 * the target field. The nullable readers treat null as a cleared optional; lists go element by
 * element through a callback. A false from a nested reader is returned unchanged through each
 * callback, so the query may be partly filled when `read` fails.
 */
#include "query_reader.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace vorn::json::detail {

namespace {

// The query document's fields, every one optional.
enum class QueryField : std::uint8_t {
  group_by,
  sort_by,
  kind,
  kernel,
  operation_contains,
  tiles,
  phases,
  metadata,
  metadata_key,
  at_offset,
  shared_clock,
  limit,
  sample_limit,
};
// A new field needs an enumerator, an entry here with the count raised to match, and a case in the
// switch of `QueryReader::read`.
constexpr ObjectSchema<QueryField, 13> query_schema({
    {QueryField::group_by, "group_by"},
    {QueryField::sort_by, "sort_by"},
    {QueryField::kind, "kind"},
    {QueryField::kernel, "kernel"},
    {QueryField::operation_contains, "operation_contains"},
    {QueryField::tiles, "tiles"},
    {QueryField::phases, "phases"},
    {QueryField::metadata, "metadata"},
    {QueryField::metadata_key, "metadata_key"},
    {QueryField::at_offset, "at_offset"},
    {QueryField::shared_clock, "shared_clock"},
    {QueryField::limit, "limit"},
    {QueryField::sample_limit, "sample_limit"},
});

// An element of `metadata`: a value absent or null matches any value.
enum class FilterField : std::uint8_t { name, value };
constexpr ObjectSchema<FilterField, 2> filter_schema({
    {FilterField::name, "name", Presence::Required},
    {FilterField::value, "value"},
});

}  // namespace

bool QueryReader::read(od::document& document, profile::Query& query) {
  return read_root(document, query_schema, [&](QueryField field, od::value& value) {
    switch (field) {
      case QueryField::group_by:
        return read_word(value, profile::group_by_words, query.group_by);
      case QueryField::sort_by:
        return read_word(value, profile::sort_by_words, query.sort_by);
      case QueryField::kind:
        return read_nullable_kind(value, query.kind);
      case QueryField::kernel:
        return read_nullable_string(value, query.kernel);
      case QueryField::operation_contains:
        return read_nullable_string(value, query.operation_contains);
      case QueryField::tiles:
        return read_set(value, query.tiles);
      case QueryField::phases:
        return read_set(value, query.phases);
      case QueryField::metadata:
        return read_array(value, [&](od::value& element) {
          // The filter is appended before its object is read, so the members land directly in the
          // list. The reference stays good because nothing else is appended until this element is
          // done. A failed element stays behind, half filled.
          profile::MetadataFilter& filter = query.metadata.emplace_back();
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
      case QueryField::metadata_key:
        return read_nullable_string(value, query.metadata_key);
      case QueryField::at_offset:
        return read_nullable_unsigned(value, query.at_offset_cycles);
      case QueryField::shared_clock:
        return read_bool(value, query.shared_clock);
      case QueryField::limit:
        return read_nullable_unsigned(value, query.limit);
      case QueryField::sample_limit:
        return read_unsigned(value, query.sample_limit);
    }
    // Each case returns, so this point is reached only by a value outside the enumeration, which
    // would be undefined behaviour. Without a `default`, the compiler can warn of an enumerator
    // left out.
    std::unreachable();
  });
}

bool QueryReader::read_nullable_kind(od::value& value, std::optional<profile::StepKind>& out) {
  if (is_null(value)) {
    out.reset();
    return true;
  }
  // `emplace` engages the optional before the word is read, so after a failure it holds a value
  // that means nothing.
  return read_word(value, profile::kind_words, out.emplace(), true);
}

bool QueryReader::read_nullable_string(od::value& value, std::optional<std::string>& out) {
  if (is_null(value)) {
    out.reset();
    return true;
  }
  return read_string(value, out.emplace(), "a string or null");
}

bool QueryReader::read_nullable_unsigned(od::value& value, std::optional<std::uint64_t>& out) {
  if (is_null(value)) {
    out.reset();
    return true;
  }
  // Read into a local, so unlike the other nullable readers this one leaves `out` as it was on
  // failure. 20 is stored; -1 and 1.5 are refused.
  std::uint64_t number = 0;
  if (value.get_uint64().get(number) != simdjson::SUCCESS) {
    return fail_value(value, "an unsigned 64-bit integer or null");
  }
  out = number;
  return true;
}

// Adds to what `out` already holds. Repeats collapse and order is lost: [3, 1, 3] adds 1 and 3.
// Elements before a bad one stay inserted.
bool QueryReader::read_set(od::value& value, std::set<std::uint32_t>& out) {
  return read_array(value, [&](od::value& element) {
    std::uint32_t number = 0;
    if (!read_unsigned(element, number)) {
      return false;
    }
    out.insert(number);
    return true;
  });
}

}  // namespace vorn::json::detail
