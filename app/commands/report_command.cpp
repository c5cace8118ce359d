/*
 * Registers report and writes one HTML page: a report for one profile, a comparison for two.
 * run_report fills in the names the page shows, then gives run_document a function that builds the
 * page from the loaded profiles. The size of the page is noted inside that function and printed
 * after delivery, when statistics were asked for.
 */
#include <fmt/core.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "command.hpp"
#include "documents/comparison_page.hpp"
#include "options.hpp"
#include "runner.hpp"
#include "vorn/html/report.hpp"
#include "vorn/profile/comparison.hpp"

namespace vorn::cli {
namespace {

struct ReportCommandOptions {
  AnalysisOptions analysis;  // the profile, -o and --stats; a page has one format
  html::ReportOptions report;
};

// Taken by value because the title and the profile name are filled in here; profile_path refers
// into this copy.
Outcome run_report(ReportCommandOptions options) {
  const std::filesystem::path& profile_path = options.analysis.profile_paths.front();
  if (options.report.title.empty()) {
    options.report.title = profile_display_name(profile_path);
  }
  // The page's trace commands name the file the page was made from, whatever its title.
  options.report.profile_name = profile_path == "-" ? "-" : profile_path.filename().string();
  const profile::Execution execution = analysis_execution(options.analysis.reading);
  // Kept outside the lambda because the page itself is handed over to run_document, and its size
  // is wanted afterwards.
  std::size_t page_bytes = 0;
  const auto make_page =
      [&](std::span<const package::LeanProfile> profiles) -> std::expected<std::string, Failure> {
    std::string page;
    // The count decides the page; registration admits one or two profiles, so the other branch
    // always has exactly one.
    if (profiles.size() == 2) {
      // Two profiles make the page of `diff --format html` with diff's defaults.
      const profile::Query parameters;
      // The first path is the base and the second the new profile. The empty braces stand for
      // default comparison options.
      auto comparison =
          profile::compare_profiles(profiles[0], profiles[1], parameters, {}, execution);
      if (!comparison) {
        return std::unexpected(failure_of(comparison.error()));
      }
      page = render_comparison_page(profiles, options.analysis.profile_paths, parameters,
                                    std::move(*comparison));
    } else {
      html::render_report(page, html::gather_report(profiles.front(), options.report, execution));
    }
    page_bytes = page.size();
    return page;
  };
  if (auto delivered = run_document(options.analysis, make_page); !delivered) {
    return delivered;
  }
  if (options.analysis.statistics) {
    // Goes to standard error, so a page sent to standard output stays intact. A page of 2,345,678
    // bytes shows as 2.3 MB.
    fmt::print(stderr, "output:   {:.1f} MB\n", static_cast<double>(page_bytes) / 1e6);
  }
  return {};
}

}  // namespace

Command add_report_command(CLI::App& program) {
  auto options = std::make_shared<ReportCommandOptions>();
  // run_report takes an empty title as not given and puts the file's display name in its place, so
  // the field must start empty.
  options->report.title.clear();
  CLI::App* command = program.add_subcommand(
      "report", "Write a self-contained HTML page that shows the profile at a glance");
  command->footer(
      R"(The page leads with what to fix first: one bar of tile time by kind, and the changes
that advise ranks by what they would save of the whole run, beside the naive share-of-time
estimate. Then where the time went (groups by kind and the top compute kernels),
utilisation over time per superstep with the longest supersteps and the trace command that
opens each, every exchange's arrival spread and time after the last arrival, the sorted
distribution of every kind over the tiles with the outliers named, and, up to 64 tiles, a
picture of every tile over time. Given two profiles (base, then new) it writes the page of
`diff --format html` instead. It loads nothing from the network: open it in any browser,
print it, or mail it.

Examples:
  vorn-profile report run.json -o run.html
  vorn-profile report base.json new.json -o diff.html
  vorn-profile report large.json --kernels 20 --title "nightly 2026-12-15" -o nightly.html)");
  add_document_options(*command, options->analysis, "page");
  // Must follow add_document_options, since get_option throws when the option does not exist yet.
  // The count is widened here to allow the second profile.
  command->get_option("profile")
      ->description(
          "Profile document (JSON, optionally gzip or zstd compressed; - for standard "
          "input); a second one, the new profile, makes a comparison page")
      ->expected(1, 2);
  // default_str changes only the text shown in the help. The number used without the option is the
  // initial value of kernel_limit, so the two have to be kept in step.
  command->add_option("--kernels", options->report.kernel_limit, "How many kernels to list")
      ->check(unsigned_number())
      ->default_str("12");
  command->add_option("--title", options->report.title,
                      "Name of the profile on the page (default: the file name)");
  return {command, [options] { return run_report(*options); }};
}

}  // namespace vorn::cli
