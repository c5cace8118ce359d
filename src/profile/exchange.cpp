#include "vorn/profile/exchange.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tile_parts.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::profile {

namespace {

using package::ProfileExchangeActivityKind;
using package::ProfileStepKind;

// The depth of each role, and a change of them at one end point of an activity.
struct RoleDepths {
  std::int64_t send = 0;
  std::int64_t receive = 0;
  std::int64_t partner_busy = 0;
};

struct RoleChange {
  std::uint64_t time = 0;
  RoleDepths delta;
};

}  // namespace

std::string to_string(const ExchangeRoleTime& time) {
  return "ExchangeRoleTime { send_cycles: " + std::to_string(time.send_cycles) +
         ", receive_cycles: " + std::to_string(time.receive_cycles) +
         ", simultaneous_cycles: " + std::to_string(time.simultaneous_cycles) +
         ", partner_busy_cycles: " + std::to_string(time.partner_busy_cycles) +
         ", idle_cycles: " + std::to_string(time.idle_cycles) + " }";
}

std::ostream& operator<<(std::ostream& stream, const ExchangeRoleTime& time) {
  return stream << to_string(time);
}

std::vector<ExchangeRoleSegment> exchange_role_segments(
    std::span<const package::ProfileExchangeActivity> activities, std::uint64_t event_cycles) {
  std::vector<RoleChange> changes;
  changes.reserve(2 * activities.size());
  for (const auto& activity : activities) {
    const std::uint64_t start = std::min<std::uint64_t>(activity.start_cycle, event_cycles);
    const std::uint64_t end = std::min<std::uint64_t>(activity.end_cycle, event_cycles);
    if (end <= start) {
      continue;
    }
    RoleDepths opening;
    switch (activity.kind) {
      case package::ProfileExchangeActivityKind::Send:
        opening.send = 1;
        break;
      case package::ProfileExchangeActivityKind::Receive:
        opening.receive = 1;
        break;
      case package::ProfileExchangeActivityKind::PartnerBusy:
        opening.partner_busy = 1;
        break;
      default:
        continue;  // a kind outside the known three plays no role
    }
    changes.push_back({.time = start, .delta = opening});
    changes.push_back({.time = end,
                       .delta = {.send = -opening.send,
                                 .receive = -opening.receive,
                                 .partner_busy = -opening.partner_busy}});
  }
  std::ranges::sort(changes, {}, &RoleChange::time);

  std::vector<ExchangeRoleSegment> segments;
  RoleDepths depths;
  std::uint64_t cursor = 0;
  for (auto next = changes.begin(); next != changes.end();) {
    const std::uint64_t time = next->time;
    const ExchangeRoleSegment segment{.start_cycle = cursor,
                                      .end_cycle = time,
                                      .send = depths.send > 0,
                                      .receive = depths.receive > 0,
                                      .partner_busy = depths.partner_busy > 0};
    if (time > cursor && (segment.send || segment.receive || segment.partner_busy)) {
      ExchangeRoleSegment* last = segments.empty() ? nullptr : &segments.back();
      if (last != nullptr && last->end_cycle == cursor && last->send == segment.send &&
          last->receive == segment.receive && last->partner_busy == segment.partner_busy) {
        last->end_cycle = time;
      } else {
        segments.push_back(segment);
      }
    }
    for (; next != changes.end() && next->time == time; ++next) {
      depths.send += next->delta.send;
      depths.receive += next->delta.receive;
      depths.partner_busy += next->delta.partner_busy;
    }
    cursor = time;
  }
  return segments;
}

ExchangeRoleTime exchange_role_cycles(std::span<const package::ProfileExchangeActivity> activities,
                                      std::uint64_t event_cycles) {
  ExchangeRoleTime totals;
  std::uint64_t covered = 0;
  for (const ExchangeRoleSegment& segment : exchange_role_segments(activities, event_cycles)) {
    const std::uint64_t span = segment.end_cycle - segment.start_cycle;
    covered += span;
    totals.send_cycles += segment.send ? span : 0;
    totals.receive_cycles += segment.receive ? span : 0;
    totals.simultaneous_cycles += segment.send && segment.receive ? span : 0;
    totals.partner_busy_cycles += segment.partner_busy ? span : 0;
  }
  totals.idle_cycles = event_cycles - covered;
  return totals;
}

namespace {

// What the analysis needs of an exchange step, worked out once per step.
struct ExchangeStepPlan {
  bool is_exchange = false;
  std::uint32_t boundary = 0;  // index into the boundary list under construction
  bool described = false;      // a scheduled length and at least one activity
  std::uint64_t send_interval_count = 0;
  std::uint64_t receive_interval_count = 0;
  std::uint64_t partner_busy_interval_count = 0;
  ExchangeRoleTime roles;
};

// What one pass over some of the tiles found: the summary's sample counts and totals, and
// the boundaries as far as those tiles set them.
struct ExchangeSweep {
  ExchangeActivitySummary summary;
  std::vector<ExchangeBoundary> boundaries;
  std::vector<bool> boundary_met;  // whether a sample has set the boundary's first values
};

ExchangeSweep sweep_exchanges(const package::LeanProfile& profile, const TimeLine& line,
                              std::span<const ExchangeStepPlan> plans,
                              std::span<const ExchangeBoundary> unmet_boundaries,
                              std::size_t first_tile, std::size_t end_tile) {
  ExchangeSweep sweep;
  sweep.boundaries.assign(unmet_boundaries.begin(), unmet_boundaries.end());
  sweep.boundary_met.assign(unmet_boundaries.size(), false);
  ExchangeActivitySummary& summary = sweep.summary;
  for (std::size_t visit = first_tile; visit < end_tile; ++visit) {
    const package::LeanTile& tile = profile.tiles[visit];
    TileWalk walk(line);
    for (const auto& sample : package::samples_of(profile, tile)) {
      const SamplePosition position = walk.next(sample);
      if (sample.step_id >= plans.size() || !plans[sample.step_id].is_exchange) {
        continue;
      }
      const ExchangeStepPlan& plan = plans[sample.step_id];
      ++summary.exchange_sample_count;
      if (plan.described) {
        ++summary.described_sample_count;
        summary.send_interval_count += plan.send_interval_count;
        summary.receive_interval_count += plan.receive_interval_count;
        summary.partner_busy_interval_count += plan.partner_busy_interval_count;
        summary.estimated_send_work_cycles += plan.roles.send_cycles;
        summary.estimated_receive_work_cycles += plan.roles.receive_cycles;
        summary.estimated_simultaneous_work_cycles += plan.roles.simultaneous_cycles;
        summary.estimated_partner_busy_work_cycles += plan.roles.partner_busy_cycles;
        summary.estimated_idle_work_cycles += plan.roles.idle_cycles;
      }

      const std::uint64_t entry_offset = position.start_cycles;
      const std::uint64_t exit_offset = position.end_cycles;
      ExchangeBoundary& boundary = sweep.boundaries[plan.boundary];
      if (!sweep.boundary_met[plan.boundary]) {
        sweep.boundary_met[plan.boundary] = true;
        boundary.first_entry_cycles = entry_offset;
        boundary.last_entry_cycles = entry_offset;
        boundary.last_exit_cycles = exit_offset;
        boundary.last_arriving_tile = tile.physical_tile;
      }
      boundary.first_entry_cycles = std::min(boundary.first_entry_cycles, entry_offset);
      // Strictly later only: among equal latest entries the first one met keeps the tile.
      if (entry_offset > boundary.last_entry_cycles) {
        boundary.last_entry_cycles = entry_offset;
        boundary.last_arriving_tile = tile.physical_tile;
      }
      boundary.last_exit_cycles = std::max(boundary.last_exit_cycles, exit_offset);
      const std::uint64_t scheduled_cycles = profile.steps[sample.step_id].exchange_event_cycles;
      if (scheduled_cycles != 0) {
        boundary.scheduled_event_cycles =
            std::max(boundary.scheduled_event_cycles.value_or(0), scheduled_cycles);
      }
    }
  }
  return sweep;
}

// Takes what a pass over later tiles found into `into`, as one pass over both would have.
void absorb(ExchangeSweep& into, const ExchangeSweep& later) {
  ExchangeActivitySummary& summary = into.summary;
  const ExchangeActivitySummary& more = later.summary;
  summary.exchange_sample_count += more.exchange_sample_count;
  summary.described_sample_count += more.described_sample_count;
  summary.send_interval_count += more.send_interval_count;
  summary.receive_interval_count += more.receive_interval_count;
  summary.partner_busy_interval_count += more.partner_busy_interval_count;
  summary.estimated_send_work_cycles += more.estimated_send_work_cycles;
  summary.estimated_receive_work_cycles += more.estimated_receive_work_cycles;
  summary.estimated_simultaneous_work_cycles += more.estimated_simultaneous_work_cycles;
  summary.estimated_partner_busy_work_cycles += more.estimated_partner_busy_work_cycles;
  summary.estimated_idle_work_cycles += more.estimated_idle_work_cycles;
  for (std::size_t index = 0; index < into.boundaries.size(); ++index) {
    if (!later.boundary_met[index]) {
      continue;
    }
    ExchangeBoundary& boundary = into.boundaries[index];
    const ExchangeBoundary& seen = later.boundaries[index];
    if (!into.boundary_met[index]) {
      into.boundary_met[index] = true;
      boundary = seen;
      continue;
    }
    boundary.first_entry_cycles = std::min(boundary.first_entry_cycles, seen.first_entry_cycles);
    if (seen.last_entry_cycles > boundary.last_entry_cycles) {
      boundary.last_entry_cycles = seen.last_entry_cycles;
      boundary.last_arriving_tile = seen.last_arriving_tile;
    }
    boundary.last_exit_cycles = std::max(boundary.last_exit_cycles, seen.last_exit_cycles);
    if (seen.scheduled_event_cycles) {
      boundary.scheduled_event_cycles =
          std::max(boundary.scheduled_event_cycles.value_or(0), *seen.scheduled_event_cycles);
    }
  }
}

}  // namespace

ExchangeAnalysis analyze_exchanges(const package::LeanProfile& profile,
                                   const Execution& execution) {
  return analyze_exchanges(profile, time_line(profile), execution);
}

ExchangeAnalysis analyze_exchanges(const package::LeanProfile& profile, const TimeLine& line,
                                   const Execution& execution) {
  ExchangeAnalysis analysis;
  ExchangeActivitySummary& summary = analysis.summary;

  // Keyed by (epoch, phase) so that a phase repeated in a later epoch, possibly after the
  // counter wrapped, stays a separate exchange.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> boundary_of_exchange;
  std::vector<ExchangeBoundary> boundaries;
  std::vector<ExchangeStepPlan> plans(profile.steps.size());
  for (std::size_t id = 0; id < plans.size(); ++id) {
    const package::ProfileStep& step = profile.steps[id];
    if (step.kind != ProfileStepKind::Exchange) {
      continue;
    }
    ExchangeStepPlan& plan = plans[id];
    plan.is_exchange = true;
    const auto [found, added] = boundary_of_exchange.try_emplace(
        {step.epoch, step.phase}, static_cast<std::uint32_t>(boundaries.size()));
    if (added) {
      ExchangeBoundary& boundary = boundaries.emplace_back();
      boundary.epoch = step.epoch;
      boundary.phase = step.phase;
    }
    plan.boundary = found->second;
    plan.described = step.exchange_event_cycles != 0 && !step.exchange_activities.empty();
    if (!plan.described) {
      continue;
    }
    // Every listed interval counts, also one that the role accounting drops as empty.
    for (const auto& activity : step.exchange_activities) {
      switch (activity.kind) {
        case ProfileExchangeActivityKind::Send:
          ++plan.send_interval_count;
          break;
        case ProfileExchangeActivityKind::Receive:
          ++plan.receive_interval_count;
          break;
        case ProfileExchangeActivityKind::PartnerBusy:
          ++plan.partner_busy_interval_count;
          break;
      }
    }
    plan.roles = exchange_role_cycles(step.exchange_activities, step.exchange_event_cycles);
  }

  // No crop here: the entry skew that queries cut off is exactly what the arrival spread
  // measures. Each part of the tiles fills its own copy of the boundaries; the copies are
  // merged in tile order, which keeps the first-met rules of a single pass.
  const std::vector<std::size_t> bounds = detail::tile_part_bounds(profile, execution.threads);
  std::vector<ExchangeSweep> parts(bounds.size() - 1);
  detail::run_parts(parts.size(), [&](std::size_t part) {
    parts[part] = sweep_exchanges(profile, line, plans, boundaries, bounds[part], bounds[part + 1]);
  });
  ExchangeSweep sweep = std::move(parts.front());
  for (std::size_t part = 1; part < parts.size(); ++part) {
    absorb(sweep, parts[part]);
  }
  summary = sweep.summary;
  boundaries = std::move(sweep.boundaries);
  const std::vector<bool>& boundary_met = sweep.boundary_met;

  // An exchange whose steps no sample uses has no boundary.
  analysis.boundaries.reserve(boundaries.size());
  for (std::size_t index = 0; index < boundaries.size(); ++index) {
    if (!boundary_met[index]) {
      continue;
    }
    ExchangeBoundary& boundary = boundaries[index];
    // The sample that sets last_entry ends no earlier than it starts, so neither
    // difference can go below zero.
    boundary.arrival_spread_cycles = boundary.last_entry_cycles - boundary.first_entry_cycles;
    boundary.after_last_arrival_cycles = boundary.last_exit_cycles - boundary.last_entry_cycles;
    analysis.boundaries.push_back(boundary);
  }
  // (epoch, phase) is unique, so this order is total and the map's order never shows.
  std::ranges::sort(analysis.boundaries, {}, [](const ExchangeBoundary& boundary) {
    return std::tuple{boundary.last_exit_cycles, boundary.epoch, boundary.phase};
  });

  // The boundary totals see every exchange sample, described or not, but only through
  // exchanges that carry a schedule to compare against.
  for (const auto& boundary : analysis.boundaries) {
    if (!boundary.scheduled_event_cycles) {
      continue;
    }
    const std::uint64_t scheduled = *boundary.scheduled_event_cycles;
    summary.measured_phase_cycles += boundary.after_last_arrival_cycles;
    summary.scheduled_event_cycles += scheduled;
    summary.arrival_wait_cycles += boundary.arrival_spread_cycles;
    // Clipped per exchange: one that finished early must not hide another's overrun.
    if (boundary.after_last_arrival_cycles > scheduled) {
      summary.phase_boundary_cycles += boundary.after_last_arrival_cycles - scheduled;
    }
  }
  return analysis;
}

std::vector<ExchangeBoundary> exchange_boundaries(const package::LeanProfile& profile) {
  return analyze_exchanges(profile).boundaries;
}

ExchangeActivitySummary exchange_activity_summary(const package::LeanProfile& profile) {
  return analyze_exchanges(profile).summary;
}

std::vector<ExchangeBoundary> exchange_boundaries(const package::Profile& profile) {
  return exchange_boundaries(package::to_lean(profile));
}

ExchangeActivitySummary exchange_activity_summary(const package::Profile& profile) {
  return exchange_activity_summary(package::to_lean(profile));
}

}  // namespace vorn::profile
