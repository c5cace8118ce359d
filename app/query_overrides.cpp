/*
 * Builds a query in layers. It starts from the default query, which the document at query_path
 * replaces whole unless that path is empty, and apply_overrides then changes the same object. A
 * failure in either step is returned in place of the query.
 */
#include "query_overrides.hpp"

#include <string>
#include <utility>
#include <vector>

#include "vorn/json/read.hpp"

namespace vorn::cli {

std::vector<profile::MetadataFilter> metadata_filters(const std::vector<std::string>& words) {
  std::vector<profile::MetadataFilter> filters;
  for (const std::string& word : words) {
    // Only the first = splits: "a=b=c" gives name "a" and value "b=c". "a=" gives an empty value,
    // "a" an absent one.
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
  if (auto applied = apply_overrides(overrides, query); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return query;
}

}  // namespace vorn::cli
