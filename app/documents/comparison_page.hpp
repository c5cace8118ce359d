// The HTML page of a comparison of two profiles, as `diff --format html` and
// `report BASE NEW` write it.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "vorn/package/lean_profile.hpp"
#include "vorn/profile/comparison.hpp"
#include "vorn/profile/query.hpp"

namespace vorn::cli {

// The page of two profiles, base first: `comparison` is of `parameters` over `profiles`,
// and `paths` name them on the page (standard input for -).
[[nodiscard]] std::string render_comparison_page(std::span<const package::LeanProfile> profiles,
                                                 std::span<const std::filesystem::path> paths,
                                                 const profile::Query& parameters,
                                                 profile::ProfileComparison comparison);

}  // namespace vorn::cli
