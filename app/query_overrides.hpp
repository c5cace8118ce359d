// The query of `query` and `diff`: a query document, with the command line's options over it.
#pragma once

#include <expected>
#include <filesystem>

#include "command.hpp"
#include "option_overrides.hpp"
#include "vorn/profile/query.hpp"

namespace vorn::cli {

using QueryOverrides = OptionOverrides<profile::Query>;

// The query of a command: the --query document when one is named (the default query
// otherwise), then every option given on the command line over it.
[[nodiscard]] std::expected<profile::Query, Failure> build_query(
    const std::filesystem::path& query_path, const QueryOverrides& overrides);

}  // namespace vorn::cli
