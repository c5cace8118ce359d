/*
 * Answers queries over a profile by grouping its samples once and shaping that pass into the
 * result asked for. The query functions call group_samples and hand its Grouping to result_of,
 * which summarises, sorts and cuts the groups and then lists samples; group_durations takes the
 * durations straight from the Grouping. Names, durations and listed samples are moved out of the
 * Grouping on the way, so each one serves a single result.
 */
#include "vorn/profile/query.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "query_pass.hpp"
#include "tile_parts.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::profile {

std::string_view kind_name(StepKind kind) noexcept {
  return package::step_kind_name(kind);
}

std::string_view kind_name(const package::CycleSample& sample) noexcept {
  return kind_name(sample.step.kind);
}

namespace {

// Groups summarised on one thread at least: below this a thread costs more than it saves.
constexpr std::size_t smallest_summary_part_groups = 512;

// The result of one grouping pass; the groups' durations go to `durations` when given.
// With `listed_by_step`, the listed samples go there, by step id, instead of into records.
QueryResult result_of(detail::Grouping& grouping, const package::LeanProfile& profile,
                      const Query& parameters, const Execution& execution,
                      std::map<GroupName, std::vector<std::uint32_t>>* durations,
                      std::vector<ListedSample>* listed_by_step = nullptr) {
  QueryResult result;
  result.clock_hz = profile.clock_hz;
  result.tile_count = profile.tiles.size();
  result.sample_count = grouping.sample_count;
  result.matched_sample_count = grouping.matched_sample_count;
  result.profile_span_cycles = grouping.profile_span_cycles;
  result.profile_span_ms = cycles_to_ms(result.profile_span_cycles, profile.clock_hz);
  result.at_offset_cycles = parameters.at_offset_cycles;

  // Each group's percentiles select from its own counts: thousands of groups (a phase of
  // every superstep) share the threads.
  result.groups.resize(grouping.groups.size());
  // Fewer than 512 groups make one part. With 2,000 groups and 8 threads there are min(8, 2000 /
  // 512 + 1) = 4 parts, and part 1 takes groups 500 to 999. Zero threads read as one.
  const std::size_t parts = std::min<std::size_t>(
      std::max(execution.threads, 1U), grouping.groups.size() / smallest_summary_part_groups + 1);
  detail::run_parts(parts, [&](std::size_t part) {
    const std::size_t first = grouping.groups.size() * part / parts;
    const std::size_t last = grouping.groups.size() * (part + 1) / parts;
    for (std::size_t index = first; index < last; ++index) {
      detail::Group& group = grouping.groups[index];
      // The parts' ranges do not overlap and the results were sized beforehand, so each thread
      // writes only its own entries and nothing reallocates under it.
      result.groups[index] =
          detail::summarize(group.name, group.accumulator, profile.clock_hz, profile.tiles.size());
      result.groups[index].placeholder = group.placeholder;
    }
  });
  // Must follow the summaries, which read the names and accumulators that are moved away here. It
  // takes in every group, including those that the limit below drops from the result.
  for (auto& group : grouping.groups) {
    if (durations != nullptr) {
      durations->emplace(GroupName{.name = std::move(group.name), .placeholder = group.placeholder},
                         std::move(group.accumulator.kept_durations));
    }
  }
  // Stable, so groups that compare equal keep the order of the grouping pass. From here on an
  // index into result.groups no longer matches one into grouping.groups.
  std::stable_sort(result.groups.begin(), result.groups.end(),
                   [&](const GroupSummary& left, const GroupSummary& right) {
                     return detail::compare_groups(parameters.sort_by, left, right) < 0;
                   });
  // Cuts after the sort, so that the groups kept are the first in the requested order.
  if (parameters.limit && *parameters.limit < result.groups.size()) {
    result.groups.resize(static_cast<std::size_t>(*parameters.limit));
  }

  const std::vector<detail::Listed> listed =
      detail::listed_in_order(std::move(grouping.listed), parameters.sample_limit);
  // The step id is the step's distance from the start of profile.steps, so the candidates must
  // point into this very profile. result.samples stays empty on this path.
  if (listed_by_step != nullptr) {
    listed_by_step->reserve(listed.size());
    for (const auto& entry : listed) {
      const detail::Candidate& sample = entry.candidate;
      listed_by_step->push_back(
          {.physical_tile = sample.tile,
           .offset_cycles = sample.offset_cycles,
           .duration_cycles = sample.duration_cycles,
           .step_id = static_cast<package::StepId>(sample.step - profile.steps.data())});
    }
    return result;
  }
  result.samples.reserve(listed.size());
  for (const auto& entry : listed) {
    result.samples.push_back(detail::sample_record(entry.candidate));
  }
  return result;
}

}  // namespace

QueryResult query(const package::LeanProfile& profile, const Query& parameters,
                  const Execution& execution) {
  return query(profile, time_line(profile), parameters, execution);
}

QueryResult query(const package::LeanProfile& profile, const TimeLine& line,
                  const Query& parameters, const Execution& execution) {
  detail::Grouping grouping = detail::group_samples(profile, line, parameters, execution);
  return result_of(grouping, profile, parameters, execution, nullptr);
}

QueryListing query_listing(const package::LeanProfile& profile, const Query& parameters,
                           const Execution& execution) {
  // The last argument of group_samples is left at its default here; the two functions that return
  // durations pass true to have them kept in the accumulators.
  detail::Grouping grouping =
      detail::group_samples(profile, time_line(profile), parameters, execution);
  QueryListing result;
  result.result = result_of(grouping, profile, parameters, execution, nullptr, &result.samples);
  return result;
}

QueryWithDurations query_with_durations(const package::LeanProfile& profile,
                                        const Query& parameters, const Execution& execution) {
  detail::Grouping grouping =
      detail::group_samples(profile, time_line(profile), parameters, execution, true);
  QueryWithDurations result;
  result.result = result_of(grouping, profile, parameters, execution, &result.durations);
  return result;
}

QueryResult query(const package::Profile& profile, const Query& parameters,
                  const Execution& execution) {
  // The lean copy is a temporary that lasts until the inner query has returned.
  return query(package::to_lean(profile), parameters, execution);
}

std::map<GroupName, std::vector<std::uint32_t>> group_durations(const package::LeanProfile& profile,
                                                                const Query& parameters,
                                                                const Execution& execution) {
  // Works on a copy of the query with a sample limit of 0, as no listed samples are returned. The
  // sort order and group limit have no effect here either: result_of is not called, and the map
  // orders the groups by name.
  Query unlisted = parameters;
  unlisted.sample_limit = 0;
  detail::Grouping grouping =
      detail::group_samples(profile, time_line(profile), unlisted, execution, true);
  std::map<GroupName, std::vector<std::uint32_t>> durations;
  for (auto& group : grouping.groups) {
    durations.emplace(GroupName{.name = std::move(group.name), .placeholder = group.placeholder},
                      std::move(group.accumulator.kept_durations));
  }
  return durations;
}

}  // namespace vorn::profile
