/*
 * Builds the HTML page of a comparison by gathering its contents from the two profiles, titling
 * both sides from their paths and rendering into a string. Both spans need at least two entries,
 * base at index 0 and new at index 1, since they are indexed without a check.
 */
#include "documents/comparison_page.hpp"

#include <string>
#include <utility>

#include "vorn/html/report.hpp"

namespace vorn::cli {

std::string render_comparison_page(std::span<const package::LeanProfile> profiles,
                                   std::span<const std::filesystem::path> paths,
                                   const profile::Query& parameters,
                                   profile::ProfileComparison comparison) {
  html::ComparisonContents contents =
      html::gather_comparison(profiles[0], profiles[1], parameters, std::move(comparison));
  const auto name = [](const std::filesystem::path& path) {
    // Only the last path component is shown: results/run.json becomes run.json.
    return path == "-" ? std::string("standard input") : path.filename().string();
  };
  contents.base_title = name(paths[0]);
  contents.new_title = name(paths[1]);
  std::string page;
  html::render_comparison(page, contents);
  return page;
}

}  // namespace vorn::cli
