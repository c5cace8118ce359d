// Fuzz target: arbitrary bytes as a profile, loaded and run through every analysis.
//
// Whatever a document holds, the analyses must not crash and must keep the promises that
// tie their results together: a group's work is the sum of its samples' visible
// durations, its union is no longer than that work or the profile's span, its ranks are in
// order, both forms of a profile give the same results, an exchange's spread is its last
// entry less its first, calibration does not depend on the order of the tiles, and the
// what-if replay without a change moves no sample, while making steps shorter never makes
// the run longer. The pictures and comparisons behind `trace`, `report`, `diff` and
// `exchanges --causes` run too: a trace counts what it writes and refuses past its limit
// without writing, naming tiles that do fit, a page holds no markup of the profile's making, a
// profile compared with itself is unchanged in every group, and the causes of each exchange add up
// to its spread.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/html/report.hpp"
#include "vorn/json/read.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/profile/calibration.hpp"
#include "vorn/profile/comparison.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/exchange_causes.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/profile/whatif.hpp"
#include "vorn/trace/trace.hpp"

namespace {

namespace package = vorn::package;
namespace profile = vorn::profile;

void require(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

void check_queries(const package::LeanProfile& lean, const package::Profile& owned) {
  for (const auto group_by :
       {profile::GroupBy::Kind, profile::GroupBy::Kernel, profile::GroupBy::Operation,
        profile::GroupBy::Phase, profile::GroupBy::Tile, profile::GroupBy::Metadata}) {
    for (const bool shared_clock : {false, true}) {
      profile::Query parameters;
      parameters.group_by = group_by;
      parameters.metadata_key = "block";
      parameters.shared_clock = shared_clock;
      parameters.sample_limit = 3;
      const profile::QueryResult result = profile::query(lean, parameters);
      require(result == profile::query(owned, parameters));
      const auto durations = profile::group_durations(lean, parameters);
      require(durations.size() == result.groups.size());
      std::uint64_t matched = 0;
      for (const auto& group : result.groups) {
        const auto found = durations.find(
            profile::GroupName{.name = group.name, .placeholder = group.placeholder});
        require(found != durations.end());
        const auto& list = found->second;
        const std::uint64_t work = std::accumulate(list.begin(), list.end(), std::uint64_t{0});
        require(group.work_cycles == work);
        require(group.sample_count == list.size());
        require(group.phase_cycles <= group.work_cycles);
        require(group.phase_cycles <= result.profile_span_cycles);
        require(group.p50_cycles <= group.p95_cycles && group.p95_cycles <= group.maximum_cycles);
        require(group.maximum_cycles == *std::max_element(list.begin(), list.end()));
        require(group.first_offset_cycles < group.last_offset_cycles);
        require(group.last_offset_cycles <= result.profile_span_cycles);
        matched += group.sample_count;
      }
      require(matched == result.matched_sample_count);
      require(result.samples.size() <= 3);
    }
  }
}

void check_exchanges(const package::LeanProfile& lean, const package::Profile& owned) {
  const profile::ExchangeAnalysis analysis = profile::analyze_exchanges(lean);
  require(analysis.boundaries == profile::exchange_boundaries(owned));
  require(analysis.summary == profile::exchange_activity_summary(owned));
  for (const auto& boundary : analysis.boundaries) {
    require(boundary.first_entry_cycles <= boundary.last_entry_cycles);
    require(boundary.arrival_spread_cycles ==
            boundary.last_entry_cycles - boundary.first_entry_cycles);
    require(boundary.after_last_arrival_cycles ==
            boundary.last_exit_cycles - boundary.last_entry_cycles);
  }
  require(analysis.summary.described_sample_count <= analysis.summary.exchange_sample_count);
}

void check_calibration(const package::LeanProfile& lean) {
  package::LeanProfile reversed = lean;
  std::reverse(reversed.tiles.begin(), reversed.tiles.end());
  const auto forward = profile::calibrate_profiles(std::span(&lean, 1), "t", "b");
  const auto backward =
      profile::calibrate_profiles(std::span<const package::LeanProfile>(&reversed, 1), "t", "b");
  require(forward.has_value() && forward == backward);
  for (const auto& measurement : forward->measurements) {
    require(measurement.sample_count >= 1);
    require(measurement.minimum_cycles <= measurement.median_cycles);
    require(measurement.median_cycles <= measurement.p95_cycles);
    require(measurement.p95_cycles <= measurement.maximum_cycles);
  }
}

// "0-3,7" as {0, 1, 2, 3, 7}: the lists a trace's refusal names.
std::set<std::uint32_t> numbers_of(std::string_view list) {
  std::set<std::uint32_t> numbers;
  while (!list.empty()) {
    const std::string_view item = list.substr(0, list.find(','));
    list.remove_prefix(std::min(list.size(), item.size() + 1));
    const std::size_t dash = item.find('-');
    const auto number = [](std::string_view text) {
      std::uint32_t value = 0;
      require(std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc());
      return value;
    };
    const std::uint32_t first = number(item.substr(0, dash));
    const std::uint32_t last =
        dash == std::string_view::npos ? first : number(item.substr(dash + 1));
    for (std::uint64_t value = first; value <= last; ++value) {
      numbers.insert(static_cast<std::uint32_t>(value));
    }
  }
  return numbers;
}

void check_trace(const package::LeanProfile& lean) {
  std::string whole;
  const auto written = vorn::trace::write_trace(whole, lean);
  if (written) {
    require(whole.starts_with("{\"traceEvents\":[") && whole.ends_with("}"));
    require(written->sample_count + written->skipped_sample_count == package::sample_count(lean));
    // The counts are those of the writing pass: an exact limit passes, one less refuses and
    // writes nothing.
    vorn::trace::TraceOptions exact;
    exact.max_events = vorn::trace::total_events(*written);
    std::string again;
    require(vorn::trace::write_trace(again, lean, exact) == written && again == whole);
    if (exact.max_events > 0) {
      --exact.max_events;
      std::string refused = "kept";
      const auto error = vorn::trace::write_trace(refused, lean, exact);
      require(!error && refused == "kept" && error.error().trace_limits.has_value());
      // The tiles the refusal names fit under the same limit.
      if (!error.error().trace_limits->fitting_tiles.empty()) {
        vorn::trace::TraceOptions named = exact;
        named.tiles = numbers_of(error.error().trace_limits->fitting_tiles);
        std::string fitting;
        require(vorn::trace::write_trace(fitting, lean, named).has_value());
      }
    }
  }
  vorn::trace::TraceOptions cut;
  if (!lean.tiles.empty()) {
    cut.tiles = {lean.tiles.front().physical_tile};
  }
  cut.phases = {0, 1, 2};
  cut.from_offset_cycles = 100;
  cut.to_offset_cycles = 100'000;
  std::string part;
  const auto cut_written = vorn::trace::write_trace(part, lean, cut);
  require(!cut_written || !written || cut_written->sample_count <= written->sample_count);
}

void check_report(const package::LeanProfile& lean) {
  vorn::html::ReportOptions options;
  options.title = "<script>";
  options.overview = {.columns = 64, .max_rows = 32};
  std::string page;
  vorn::html::render_report(page, vorn::html::gather_report(lean, options));
  require(page.find("<script") == std::string::npos && page.find("<img") == std::string::npos);
}

void check_comparison(const package::LeanProfile& lean) {
  for (const auto group_by : {profile::GroupBy::Kernel, profile::GroupBy::Metadata}) {
    profile::Query parameters;
    parameters.group_by = group_by;
    parameters.metadata_key = "block";
    const auto comparison = profile::compare_profiles(lean, lean, parameters, {});
    require(comparison.has_value());
    require(comparison->slower_group_count == 0 && comparison->faster_group_count == 0 &&
            comparison->added_group_count == 0 && comparison->removed_group_count == 0);
    for (const auto& group : comparison->groups) {
      require(group.verdict == profile::Verdict::Unchanged);
      require(group.sample_count.difference == 0 && group.phase_cycles.difference == 0);
    }
    // The page of a comparison draws whatever names the profile holds as text.
    vorn::html::ComparisonContents contents =
        vorn::html::gather_comparison(lean, lean, parameters, *comparison);
    contents.base_title = "<script>";
    std::string page;
    vorn::html::render_comparison(page, contents);
    require(page.find("<script") == std::string::npos && contents.durations.empty());
  }
}

void check_causes(const package::LeanProfile& lean) {
  const profile::ExchangeCauses result = profile::exchange_causes(lean);
  std::uint64_t spread = 0;
  for (const auto& boundary : result.boundaries) {
    require(boundary.explained_cycles + boundary.remainder_cycles ==
            boundary.arrival_spread_cycles);
    require(boundary.first_cause + boundary.cause_count <= result.causes.size());
    std::uint64_t explained = 0;
    for (const auto& cause : profile::causes_of(result, boundary)) {
      explained += cause.explained_cycles;
    }
    require(explained == boundary.explained_cycles);
    spread += boundary.arrival_spread_cycles;
  }
  require(spread == result.arrival_spread_cycles);
  std::uint64_t ranked = 0;
  for (const auto& total : result.ranking) {
    ranked += total.explained_cycles;
  }
  require(ranked + result.remainder_cycles == result.arrival_spread_cycles);
}

void check_whatif(const package::LeanProfile& lean) {
  const auto unchanged = profile::what_if(lean, {});
  require(unchanged.has_value());
  require(unchanged->moved_sample_count == 0);
  require(unchanged->replayed_span_cycles <= unchanged->observed_span_cycles);
  require(unchanged->predicted_span_cycles == unchanged->replayed_span_cycles);
  for (const char* selector : {"kind:compute", "kind:exchange", "kind:synchronization"}) {
    const auto shorter =
        profile::what_if(lean, {.changes = {{.selector = *profile::parse_sample_selector(selector),
                                             .factor = {.numerator = 1, .denominator = 2}}},
                                .balance = false});
    require(shorter.has_value());
    require(shorter->predicted_span_cycles <= shorter->replayed_span_cycles);
  }
  const auto advice =
      profile::advise(lean, {.group_by = profile::AdviceGroupBy::Kind, .factor = {}});
  require(advice.has_value());
  for (const auto& opportunity : advice->opportunities) {
    require(opportunity.saving_cycles == 0);  // a factor of 1 changes nothing
    require(opportunity.removed_saving_cycles >= 0);
  }
  // Each group's replays in a shared pass are the what-if of its steps alone, on one thread
  // and on two, where the model's walks split the tiles.
  for (const unsigned threads : {1U, 2U}) {
    const auto halved = profile::advise(lean,
                                        {.group_by = profile::AdviceGroupBy::Kind,
                                         .factor = {.numerator = 1, .denominator = 2},
                                         .side_by_side_from_sample_count = 0},
                                        {.threads = threads});
    require(halved.has_value());
    for (const auto& opportunity : halved->opportunities) {
      const auto selector = profile::parse_sample_selector("kind:" + opportunity.name);
      require(selector.has_value());
      for (const auto& [factor, saving] :
           {std::pair{profile::ScaleFactor{.numerator = 1, .denominator = 2},
                      opportunity.saving_cycles},
            std::pair{profile::ScaleFactor{.numerator = 0, .denominator = 1},
                      opportunity.removed_saving_cycles}}) {
        const auto predicted = profile::what_if(
            lean, {.changes = {{.selector = *selector, .factor = factor}}, .balance = false});
        require(predicted.has_value());
        require(predicted->replayed_span_cycles == halved->replayed_span_cycles);
        require(-predicted->span_change_cycles == saving);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lean = vorn::json::load_profile(text, "fuzz");
  if (!lean) {
    return 0;
  }
  const package::Profile profile = package::to_profile(*lean);
  check_queries(*lean, profile);
  check_exchanges(*lean, profile);
  check_calibration(*lean);
  check_trace(*lean);
  check_report(*lean);
  check_comparison(*lean);
  check_causes(*lean);
  check_whatif(*lean);
  return 0;
}
