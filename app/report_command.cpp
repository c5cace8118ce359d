/*
 * Registers the report subcommand and runs it: the profile is loaded, gathered into a report,
 * rendered to one string and written to a file or standard output. Parsing fills one shared
 * options object, and the callback hands run_report a copy of it. One RunStatistics passes through
 * the load and the rendering and is printed after the page has been written.
 */
#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "commands.hpp"
#include "common.hpp"
#include "vorn/html/report.hpp"

namespace vorn::cli {
namespace {

struct ReportCommandOptions {
  std::filesystem::path profile_path;
  std::filesystem::path output_path;
  html::ReportOptions report;
  bool statistics = false;
};

void run_report(ReportCommandOptions options) {
  RunStatistics statistics;
  const package::LeanProfile profile = load_profile_or_fail(options.profile_path, statistics);
  // An empty title counts as not given, so --title "" also falls back here: runs/a.json becomes
  // a.json.
  if (options.report.title.empty()) {
    options.report.title = options.profile_path == "-" ? std::string("standard input")
                                                       : options.profile_path.filename().string();
  }

  // The time covers gathering and rendering together but not the writing, which starts after it is
  // stored.
  const auto started = std::chrono::steady_clock::now();
  std::string page;
  html::render_report(page, html::gather_report(profile, options.report));
  statistics.analysis_time = std::chrono::steady_clock::now() - started;
  if (options.output_path.empty()) {
    write_standard_output(page);
  } else {
    write_file_atomically(options.output_path, page);
  }
  if (options.statistics) {
    print_statistics(statistics);
    // Megabytes here are decimal: a page of 2,500,000 bytes prints as 2.5 MB.
    fmt::print(stderr, "output:   {:.1f} MB\n", static_cast<double>(page.size()) / 1e6);
  }
}

}  // namespace

void add_report_command(CLI::App& program) {
  // The option bindings point into this object and are used after this function returns; the
  // callback's copy of the pointer keeps it alive.
  auto options = std::make_shared<ReportCommandOptions>();
  // Emptiness is how run_report tells that no title was given, so no initial title may remain.
  options->report.title.clear();
  CLI::App* command = program.add_subcommand(
      "report", "Write a self-contained HTML page that shows the profile at a glance");
  command->footer(
      R"(The page shows the headline figures, where the time went (groups by kind and the
top compute kernels), every exchange, a heat strip of the tiles and an overview image of the
whole profile. It loads nothing from the network: open it in any browser, or mail it.

Examples:
  vorn-profile report run.json -o run.html
  vorn-profile report large.json --kernels 20 --title "nightly 2026-12-15" -o nightly.html)");
  command
      ->add_option("profile", options->profile_path,
                   "Profile document (JSON, - for standard input)")
      ->required();
  command->add_option("-o,--output", options->output_path,
                      "Write the page to this file instead of standard output");
  command->add_option("--kernels", options->report.kernel_limit, "How many kernels to list")
      ->check(unsigned_number())
      ->default_str("12");
  command->add_option("--title", options->report.title,
                      "Name of the profile on the page (default: the file name)");
  command->add_flag("--stats", options->statistics,
                    "Print load and rendering times, the page's size and peak memory on standard "
                    "error");
  command->callback([options] { run_report(*options); });
}

}  // namespace vorn::cli
