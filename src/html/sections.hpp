// The sections of the report page, top to bottom; each appends one <section> of the page
// from the contents that `gather_report` found.
#pragma once

#include "page.hpp"
#include "vorn/html/report.hpp"

namespace vorn::html::detail {

// The profile's size and clock, tile time by kind, and what to fix first.
void headline(Page& page, const ReportContents& contents);

// Where the time went: groups by kind and the top compute kernels, bars and tables.
void time_section(Page& page, const ReportContents& contents);

// Utilisation over time, a column per superstep, and the longest supersteps with the
// trace command that opens each.
void utilisation_section(Page& page, const ReportContents& contents);

// Every exchange's arrival spread and time after the last arrival, the longest of them
// and the totals.
void exchange_section(Page& page, const ReportContents& contents);

// The distribution of every kind's cycles over the tiles, the extremes and the outliers.
void tile_section(Page& page, const ReportContents& contents);

// For a few tiles, a picture of every tile over time.
void overview_section(Page& page, const ReportContents& contents);

}  // namespace vorn::html::detail
