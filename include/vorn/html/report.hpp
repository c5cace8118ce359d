// The report page: one self-contained HTML file that shows a profile at a glance.
//
// `gather_report` runs the analyses that the page shows, and `render_report` draws their
// results; it computes nothing a reader could not find in the analyses' own outputs. The
// page reads, top to bottom: the headline figures; where the time went (the groups by
// kind and the top compute kernels by phase cycles, as bars and a table); every exchange
// as a stacked bar of arrival spread and time after the last arrival against its
// schedule, with the totals; a heat strip of each tile's cycles by kind; and an overview
// image of the whole profile, tiles down and time across, coloured by kind.
//
// The page needs no network: its styles are inline, its charts inline SVG, the overview a
// PNG inside a data URI, and it carries no script at all; a Content-Security-Policy says
// so to the browser. Every text that comes from the profile (kernel and operation names,
// the title) is escaped, and bytes that are not valid UTF-8 or are control characters are
// shown as U+FFFD. The overview is aggregated into pixels here (`profile::time_grid`), so a
// profile of a thousand tiles and millions of samples makes a page of a few megabytes.
//
//   const vorn::html::ReportContents contents =
//       vorn::html::gather_report(profile, {.title = "run.json"});
//   std::string page;
//   vorn::html::render_report(page, contents);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/package/lean_profile.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/overview.hpp"
#include "vorn/profile/query.hpp"

namespace vorn::html {

struct ReportOptions {
  std::string title = "profile";    // names the profile on the page, e.g. its file name
  std::uint64_t kernel_limit = 12;  // kernels listed under "where the time went"
  profile::TimeGridOptions overview{.columns = 1100, .max_rows = 800};
};

// Everything the page shows.
struct ReportContents {
  std::string title;
  profile::QueryReport kinds;    // every sample, grouped by kind
  profile::QueryReport kernels;  // compute samples grouped by kernel, the top ones
  profile::ExchangeAnalysis exchanges;
  std::vector<profile::TileActivity> tiles;
  profile::TimeGrid overview;
};

[[nodiscard]] ReportContents gather_report(const package::LeanProfile& profile,
                                           const ReportOptions& options = {});

// Appends the whole page.
void render_report(std::string& out, const ReportContents& contents);

// Appends text for HTML content or a quoted attribute value: & < > " ' as character
// references, control characters (but tab, line feed and carriage return), bidirectional
// formatting characters (U+202E and its kind) and bytes that are not part of valid UTF-8 as
// U+FFFD, everything else as it is.
void append_escaped(std::string& out, std::string_view text);

}  // namespace vorn::html
