#include "query_overrides.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "options.hpp"
#include "vorn/json/read.hpp"

namespace vorn::cli {
namespace {

using profile::GroupBy;
using profile::Query;
using profile::SortBy;
using profile::StepKind;
using Numbers = std::vector<std::uint32_t>;

// The query's words in alphabetical order, as the help lists the choices.
template <typename Value, std::size_t count>
std::map<std::string, Value> alphabetical(
    const std::array<std::pair<std::string_view, Value>, count>& words) {
  std::map<std::string, Value> sorted;
  for (const auto& [word, value] : words) {
    sorted.emplace(word, value);
  }
  return sorted;
}

const std::map<std::string, GroupBy> group_by_choices = alphabetical(profile::group_by_words);
const std::map<std::string, SortBy> sort_by_choices = alphabetical(profile::sort_by_words);

// An option whose value, read as `Parsed` and passed through `convert`, becomes the
// field's value.
template <typename Parsed, typename Value, typename Convert = std::identity>
CLI::Option* add_override(CLI::App& command, QueryOverrides& overrides, std::string name,
                          Value Query::*field, std::string description, Convert convert = {}) {
  return command.add_option_function<Parsed>(
      std::move(name),
      [&overrides, field, convert](const Parsed& parsed) {
        overrides.setters.push_back(
            [field, value = Value(convert(parsed))](Query& query) { query.*field = value; });
      },
      std::move(description));
}

std::set<std::uint32_t> number_set(const Numbers& numbers) {
  return {numbers.begin(), numbers.end()};
}

}  // namespace

void add_query_overrides(CLI::App& command, QueryOverrides& overrides) {
  add_override<GroupBy>(command, overrides, "--group-by", &Query::group_by,
                        "What groups are formed by")
      ->transform(word_choice(group_by_choices));
  add_override<SortBy>(command, overrides, "--sort-by", &Query::sort_by, "How groups are ordered")
      ->transform(word_choice(sort_by_choices));
  add_override<StepKind>(command, overrides, "--kind", &Query::kind, "Keep only steps of this kind")
      ->transform(word_choice(profile::kind_words));
  add_override<std::string>(command, overrides, "--kernel", &Query::kernel,
                            "Keep only steps of exactly this kernel");
  add_override<std::string>(command, overrides, "--operation-contains", &Query::operation_contains,
                            "Keep only steps whose operation contains this text");
  add_override<Numbers>(command, overrides, "--tile", &Query::tiles,
                        "Keep only samples of this physical tile (repeatable)", number_set)
      ->check(unsigned_number(std::numeric_limits<std::uint32_t>::max()));
  add_override<Numbers>(command, overrides, "--phase", &Query::phases,
                        "Keep only steps of this phase (repeatable)", number_set)
      ->check(unsigned_number(std::numeric_limits<std::uint32_t>::max()));
  add_override<std::vector<std::string>>(
      command, overrides, "--metadata", &Query::metadata,
      "Keep only steps with metadata NAME, or NAME=VALUE (repeatable; split at the first =)",
      metadata_filters);
  add_override<std::string>(command, overrides, "--metadata-key", &Query::metadata_key,
                            "The metadata name that --group-by metadata uses");
  add_override<std::uint64_t>(command, overrides, "--at-offset", &Query::at_offset_cycles,
                              "Keep only samples covering this offset (cycles)")
      ->check(unsigned_number());
  command.add_flag_callback(
      "--shared-clock",
      [&overrides] {
        overrides.setters.push_back([](Query& query) { query.shared_clock = true; });
      },
      "Do not crop the initial entry span of the tiles");
  add_override<std::uint64_t>(command, overrides, "--limit", &Query::limit,
                              "List at most this many groups")
      ->check(unsigned_number());
  add_override<std::uint64_t>(command, overrides, "--sample-limit", &Query::sample_limit,
                              "List this many of the longest samples")
      ->check(unsigned_number());
}

void apply_overrides(const QueryOverrides& overrides, profile::Query& query) {
  for (const auto& set : overrides.setters) {
    set(query);
  }
}

std::vector<profile::MetadataFilter> metadata_filters(const std::vector<std::string>& words) {
  std::vector<profile::MetadataFilter> filters;
  for (const std::string& word : words) {
    const auto equals = word.find('=');
    if (equals == std::string::npos) {
      filters.push_back({.name = word, .value = std::nullopt});
    } else {
      filters.push_back({.name = word.substr(0, equals), .value = word.substr(equals + 1)});
    }
  }
  return filters;
}

std::expected<profile::Query, Failure> build_query(const std::filesystem::path& query_path,
                                                   const QueryOverrides& overrides) {
  profile::Query query;
  if (!query_path.empty()) {
    auto loaded = json::load_query_file(query_path);
    if (!loaded) {
      return std::unexpected(failure_of(loaded.error()));
    }
    query = std::move(*loaded);
  }
  apply_overrides(overrides, query);
  return query;
}

}  // namespace vorn::cli
