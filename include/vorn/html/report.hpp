// The report page: one self-contained HTML file that shows a profile at a glance.
//
// `gather_report` runs the analyses that the page shows, and `render_report` draws their
// results; it computes nothing a reader could not find in the analyses' own outputs. The
// page answers "what to fix first" before anything else, and keeps its meaning at any
// number of tiles. Top to bottom: the headline (one 100 % bar of tile time by kind, the
// ranked changes of `profile::advise` with the saving each buys next to the naive
// share-of-time estimate, the cost of imbalance and of barrier waiting); where the time
// went (groups by kind and the top compute kernels); utilisation over time, one column per
// superstep, and the longest supersteps with the trace command that opens each; every
// exchange's arrival spread and time after the last arrival on axes of their own, and the
// worst of them; the sorted distribution of every kind over the tiles with the outliers
// named; and, for a few tiles only, a picture of every tile over time. Every share on the
// page is of one denominator, the tile time (all tiles' visible cycles together), except
// utilisation, which is of the tiles' capacity in a stretch of time and says so.
//
// `render_comparison` draws `profile::compare_profiles` the same way: a bar per group left
// or right by its change, coloured and labelled by its verdict, the durations of both sides
// for the changed groups, and the whole-run figures side by side.
//
// The page needs no network: its styles are inline, its charts inline SVG (so they print
// without background graphics), the overview a PNG inside a data URI, and it carries no
// script at all; a Content-Security-Policy says so to the browser. Every text that comes
// from the profile (kernel and operation names, the title) is escaped, and bytes that are
// not valid UTF-8 or are control characters are shown as U+FFFD. Whatever the profile's
// size, the page draws a bounded number of marks, so it stays a few megabytes.
//
//   const vorn::html::ReportContents contents =
//       vorn::html::gather_report(profile, {.title = "run.json"});
//   std::string page;
//   vorn::html::render_report(page, contents);
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/package/lean_profile.hpp"
#include "vorn/profile/comparison.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/execution.hpp"
#include "vorn/profile/overview.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/profile/whatif.hpp"

namespace vorn::html {

struct ReportOptions {
  std::string title = "profile";  // names the profile on the page, e.g. its file name
  // The profile as the commands the page suggests name it (a file name, or - for standard
  // input); empty: the title.
  std::string profile_name;
  std::uint64_t kernel_limit = 12;  // kernels listed under "where the time went"
  std::uint64_t advice_limit = 10;  // changes listed in the headline
  profile::AdviceOptions advice;    // by kernel, 10 % faster
  // Profiles of more tiles than this get no tiles × time picture: a row would be a few
  // pixels and a column several supersteps, which the eye reads as stripes, not tiles.
  std::uint64_t overview_tile_limit = 64;
  profile::TimeGridOptions overview{.columns = 900, .max_rows = 64};
};

// Everything the page shows.
struct ReportContents {
  std::string title;
  std::string profile_name;      // as in ReportOptions, never empty
  profile::QueryResult kinds;    // every sample, grouped by kind
  profile::QueryResult kernels;  // compute samples grouped by kernel, the top ones
  profile::ExchangeAnalysis exchanges;
  std::vector<profile::TileActivity> tiles;
  profile::TimeBins supersteps;
  std::expected<profile::AdviceResult, profile::Error> advice;
  std::uint64_t advice_limit = 10;
  std::uint64_t overview_tile_limit = 64;
  profile::TimeGrid overview;  // empty beyond `overview_tile_limit` tiles
};

// From 2 of `execution`'s threads, `advise` runs on a thread of its own beside the other
// analyses, which are as fast on one, and takes them all for its walks and replays; the
// page is the same with any number.
[[nodiscard]] ReportContents gather_report(const package::LeanProfile& profile,
                                           const ReportOptions& options = {},
                                           const profile::Execution& execution = {});

// Appends the whole page.
void render_report(std::string& out, const ReportContents& contents);

// A comparison of two profiles and what its page draws beyond it.
struct ComparisonContents {
  std::string base_title;
  std::string new_title;
  profile::ProfileComparison comparison;
  // Per-sample durations of each listed group whose verdict is not "unchanged", in the
  // order of `comparison.groups`, each side sorted ascending.
  struct Durations {
    std::string name;
    std::vector<std::uint32_t> base_cycles;
    std::vector<std::uint32_t> new_cycles;
  };
  std::vector<Durations> durations;
};

// `comparison` as `compare_profiles(base, changed, parameters, ...)` gave it, with the
// durations of its changed groups.
[[nodiscard]] ComparisonContents gather_comparison(const package::LeanProfile& base,
                                                   const package::LeanProfile& changed,
                                                   const profile::Query& parameters,
                                                   profile::ProfileComparison comparison);

// Appends the whole comparison page.
void render_comparison(std::string& out, const ComparisonContents& contents);

// Appends text for HTML content or a quoted attribute value: & < > " ' as character
// references, control characters (but tab, line feed and carriage return), bidirectional
// formatting characters (U+202E and its kind) and bytes that are not part of valid UTF-8 as
// U+FFFD, everything else as it is.
void append_escaped(std::string& out, std::string_view text);

}  // namespace vorn::html
