#include "query_reader.hpp"

namespace vorn::json::detail {

namespace {

constexpr std::array group_by_words{
    std::pair{std::string_view{"kind"}, profile::GroupBy::Kind},
    std::pair{std::string_view{"kernel"}, profile::GroupBy::Kernel},
    std::pair{std::string_view{"operation"}, profile::GroupBy::Operation},
    std::pair{std::string_view{"phase"}, profile::GroupBy::Phase},
    std::pair{std::string_view{"tile"}, profile::GroupBy::Tile},
    std::pair{std::string_view{"metadata"}, profile::GroupBy::Metadata},
};

constexpr std::array sort_by_words{
    std::pair{std::string_view{"phase_cycles"}, profile::SortBy::PhaseCycles},
    std::pair{std::string_view{"work_cycles"}, profile::SortBy::WorkCycles},
    std::pair{std::string_view{"maximum_cycles"}, profile::SortBy::MaximumCycles},
    std::pair{std::string_view{"samples"}, profile::SortBy::Samples},
    std::pair{std::string_view{"name"}, profile::SortBy::Name},
};

constexpr Fields<13> query_fields{
    {"group_by", "sort_by", "kind", "kernel", "operation_contains", "tiles", "phases", "metadata",
     "metadata_key", "at_offset", "shared_clock", "limit", "sample_limit"},
    0};
constexpr Fields<2> filter_fields{{"name", "value"}, 0b01};

}  // namespace

bool QueryReader::read(od::document& document, profile::Query& query) {
  return read_root(document, query_fields, [&](std::size_t field, od::value& value) {
    switch (field) {
      case 0:
        return read_word(value, group_by_words, query.group_by);
      case 1:
        return read_word(value, sort_by_words, query.sort_by);
      case 2:
        return read_nullable_kind(value, query.kind);
      case 3:
        return read_nullable_string(value, query.kernel);
      case 4:
        return read_nullable_string(value, query.operation_contains);
      case 5:
        return read_set(value, query.tiles);
      case 6:
        return read_set(value, query.phases);
      case 7:
        return read_array(value, [&](od::value& element) {
          profile::MetadataFilter& filter = query.metadata.emplace_back();
          return read_object(element, filter_fields, [&](std::size_t name, od::value& text) {
            return name == 0 ? read_string(text, filter.name)
                             : read_nullable_string(text, filter.value);
          });
        });
      case 8:
        return read_nullable_string(value, query.metadata_key);
      case 9:
        return read_nullable_unsigned(value, query.at_offset);
      case 10:
        return read_bool(value, query.shared_clock);
      case 11:
        return read_nullable_unsigned(value, query.limit);
      default:
        return read_unsigned(value, query.sample_limit);
    }
  });
}

bool QueryReader::read_nullable_kind(od::value& value, std::optional<profile::StepKind>& out) {
  if (is_null(value)) {
    out.reset();
    return true;
  }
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
  std::uint64_t number = 0;
  if (value.get_uint64().get(number) != simdjson::SUCCESS) {
    return fail_value(value, "an unsigned 64-bit integer or null");
  }
  out = number;
  return true;
}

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
