// The options of `query` that override fields of a query.
//
// Each option binds straight to the `profile::Query` field it sets; when given, it leaves
// a setter behind, and `apply_overrides` runs the setters over the query that the --query
// document (or the default) gave. An option not given changes nothing, so no second copy
// of the query's fields is needed to tell "given" from "default".
//
//   QueryOverrides overrides;
//   add_query_overrides(command, overrides);
//   ... parse ...
//   profile::Query query = document_or_default;
//   apply_overrides(overrides, query);
#pragma once

#include <CLI/CLI.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "command.hpp"
#include "vorn/profile/query.hpp"

namespace vorn::cli {

struct QueryOverrides {
  std::vector<std::function<void(profile::Query&)>> setters;  // in command-line order
};

// Adds --group-by, --sort-by, the filters, --shared-clock, --limit and --sample-limit.
// `overrides` must outlive the parse.
void add_query_overrides(CLI::App& command, QueryOverrides& overrides);

void apply_overrides(const QueryOverrides& overrides, profile::Query& query);

// The query of a command: the --query document when one is named (the default query
// otherwise), then every option given on the command line over it.
[[nodiscard]] std::expected<profile::Query, Failure> build_query(
    const std::filesystem::path& query_path, const QueryOverrides& overrides);

// "NAME" keeps samples with an entry of that name, "NAME=VALUE" (split at the first '=')
// those whose entry also carries that value.
[[nodiscard]] std::vector<profile::MetadataFilter> metadata_filters(
    const std::vector<std::string>& words);

}  // namespace vorn::cli
