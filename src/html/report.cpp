#include "vorn/html/report.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "page.hpp"
#include "sections.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::html {

using detail::exchange_section;
using detail::head;
using detail::headline;
using detail::overview_section;
using detail::Page;
using detail::tile_section;
using detail::time_section;
using detail::utilisation_section;

ReportContents gather_report(const package::LeanProfile& profile, const ReportOptions& options,
                             const profile::Execution& execution) {
  ReportContents contents{
      .title = options.title,
      .profile_name = options.profile_name.empty() ? options.title : options.profile_name,
      .kinds = {},
      .kernels = {},
      .exchanges = {},
      .tiles = {},
      .supersteps = {},
      .advice = profile::AdviceResult{},
      .advice_limit = options.advice_limit,
      .overview_tile_limit = options.overview_tile_limit,
      .overview = {}};
  // The replays of `advise` take longer than everything else together: it starts first, on a
  // thread of its own, and its walks and replays take the other threads too, which the other
  // analyses leave before it is done.
  // Every analysis places the samples on one time line, found once: it is a walk of its own.
  const profile::TimeLine line = profile::time_line(profile);
  std::jthread advising;
  if (execution.threads > 1) {
    advising = std::jthread(
        [&] { contents.advice = profile::advise(profile, line, options.advice, execution); });
  } else {
    contents.advice = profile::advise(profile, line, options.advice);
  }
  profile::ProfileActivity activity = profile::profile_activity(profile, line);
  contents.tiles = std::move(activity.tiles);
  contents.supersteps = std::move(activity.supersteps);
  profile::Query by_kind;
  by_kind.group_by = profile::GroupBy::Kind;
  contents.kinds = profile::query(profile, line, by_kind);
  profile::Query by_kernel;
  by_kernel.group_by = profile::GroupBy::Kernel;
  by_kernel.kind = profile::StepKind::Compute;
  by_kernel.limit = options.kernel_limit;
  contents.kernels = profile::query(profile, line, by_kernel);
  contents.exchanges = profile::analyze_exchanges(profile, line);
  if (contents.tiles.size() <= options.overview_tile_limit) {
    contents.overview = profile::time_grid(profile, line, options.overview);
  }
  if (advising.joinable()) {  // before `contents` leaves
    advising.join();
  }
  return contents;
}

// Appends to `out` and does not clear it. The order of the sections is part of the text: notes
// speak of shares below and of distributions above, so moving a section means changing those
// words. The closing tags match what head() opened.
void render_report(std::string& out, const ReportContents& contents) {
  Page page(out);
  head(page, contents.title, "Profile report", "profile report");
  headline(page, contents);
  time_section(page, contents);
  utilisation_section(page, contents);
  exchange_section(page, contents);
  tile_section(page, contents);
  overview_section(page, contents);
  page.raw("<footer>Made by vorn-profile from ").text(contents.title).raw("</footer>\n");
  page.raw("</main>\n</body>\n</html>\n");
}

}  // namespace vorn::html
