// Exchange analysis: arrival skew versus the exchange itself, and what tiles did inside.
//
// An exchange (one phase in one epoch) is entered by every tile at its own time.
// `exchange_boundaries` finds, per exchange, the first and last entry, the last exit and
// the last arriving tile, separating the arrival spread (early tiles waiting for the last
// one) from the time the exchange ran once all tiles were present. `exchange_role_cycles`
// folds a step's send, receive and partner-busy intervals into cycle totals, and
// `exchange_activity_summary` totals both over a whole profile.
//
//   for (const auto& boundary : vorn::profile::exchange_boundaries(owned))
//     std::printf("phase %u: %llu waiting, %llu running\n", boundary.phase,
//                 (unsigned long long)boundary.arrival_spread_cycles,
//                 (unsigned long long)boundary.after_last_arrival_cycles);
//   const auto summary = vorn::profile::exchange_activity_summary(owned);
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorn/fields/fields.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/package/profile.hpp"
#include "vorn/profile/execution.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::profile {

// One exchange: the steps of kind Exchange that share (epoch, phase). Positions are
// offsets from the profile's cycle origin, without any crop.
struct ExchangeBoundary {
  std::uint32_t epoch = 0;
  std::uint32_t phase = 0;
  std::uint64_t first_entry_cycles = 0;
  std::uint64_t last_entry_cycles = 0;
  std::uint64_t last_exit_cycles = 0;
  std::uint32_t last_arriving_tile = 0;         // first met among equal latest entries
  std::uint64_t arrival_spread_cycles = 0;      // last_entry - first_entry
  std::uint64_t after_last_arrival_cycles = 0;  // last_exit - last_entry
  // The largest non-zero `exchange_event_cycles` of the exchange's steps.
  std::optional<std::uint64_t> scheduled_event_cycles;

  friend bool operator==(const ExchangeBoundary&, const ExchangeBoundary&) = default;
};

// Every exchange of the profile, ordered by last exit, then epoch, then phase.
[[nodiscard]] std::vector<ExchangeBoundary> exchange_boundaries(const package::Profile& profile);
[[nodiscard]] std::vector<ExchangeBoundary> exchange_boundaries(
    const package::LeanProfile& profile);

// Cycles of an exchange's time line by role. Not a partition: a cycle with both a send
// and a receive counts in `send_cycles`, `receive_cycles` and `simultaneous_cycles`.
struct ExchangeRoleTime {
  std::uint64_t send_cycles = 0;
  std::uint64_t receive_cycles = 0;
  std::uint64_t simultaneous_cycles = 0;  // send and receive at once
  std::uint64_t partner_busy_cycles = 0;
  std::uint64_t idle_cycles = 0;  // no activity of any kind

  friend bool operator==(const ExchangeRoleTime&, const ExchangeRoleTime&) = default;
};

// One line: "ExchangeRoleTime { send_cycles: 1, receive_cycles: 2, simultaneous_cycles: 0,
// partner_busy_cycles: 0, idle_cycles: 3 }"
[[nodiscard]] std::string to_string(const ExchangeRoleTime& time);
std::ostream& operator<<(std::ostream& stream, const ExchangeRoleTime& time);

// A stretch of an exchange's own time line in which the same roles are active.
struct ExchangeRoleSegment {
  std::uint64_t start_cycle = 0;
  std::uint64_t end_cycle = 0;  // exclusive
  bool send = false;
  bool receive = false;
  bool partner_busy = false;

  friend bool operator==(const ExchangeRoleSegment&, const ExchangeRoleSegment&) = default;
};

// The stretches of [0, event_cycles) in which at least one activity is active, in order,
// with activities clipped to it. Neighbouring stretches
// always differ in their roles; gaps are left out. The lengths of the segments with
// `send` add up to `exchange_role_cycles(...).send_cycles`, and so on for every role.
[[nodiscard]] std::vector<ExchangeRoleSegment> exchange_role_segments(
    std::span<const package::ProfileExchangeActivity> activities, std::uint64_t event_cycles);

// Role totals over the time line [0, event_cycles), activities clipped to it: the lengths of
// the segments of each role, and the cycles no segment covers as idle. The work grows with
// the number of activities, never with `event_cycles`.
[[nodiscard]] ExchangeRoleTime exchange_role_cycles(
    std::span<const package::ProfileExchangeActivity> activities, std::uint64_t event_cycles);

struct ExchangeActivitySummary {
  std::uint64_t exchange_sample_count = 0;
  // Exchange samples with a non-zero scheduled length and at least one activity.
  std::uint64_t described_sample_count = 0;
  std::uint64_t send_interval_count = 0;
  std::uint64_t receive_interval_count = 0;
  std::uint64_t partner_busy_interval_count = 0;
  std::uint64_t estimated_send_work_cycles = 0;
  std::uint64_t estimated_receive_work_cycles = 0;
  std::uint64_t estimated_simultaneous_work_cycles = 0;
  std::uint64_t estimated_partner_busy_work_cycles = 0;
  std::uint64_t estimated_idle_work_cycles = 0;
  // The rest totals the exchanges that carry a scheduled length.
  std::uint64_t measured_phase_cycles = 0;
  std::uint64_t scheduled_event_cycles = 0;
  std::uint64_t arrival_wait_cycles = 0;
  std::uint64_t phase_boundary_cycles = 0;  // excess over schedule, clipped per exchange

  friend bool operator==(const ExchangeActivitySummary&, const ExchangeActivitySummary&) = default;
};

[[nodiscard]] ExchangeActivitySummary exchange_activity_summary(const package::Profile& profile);
[[nodiscard]] ExchangeActivitySummary exchange_activity_summary(
    const package::LeanProfile& profile);

// Both results of the exchange analysis from one pass: the summary's boundary totals come
// from these same boundaries.
struct ExchangeAnalysis {
  std::vector<ExchangeBoundary> boundaries;
  ExchangeActivitySummary summary;

  friend bool operator==(const ExchangeAnalysis&, const ExchangeAnalysis&) = default;
};

// The pass over the samples shares `execution`'s threads.
[[nodiscard]] ExchangeAnalysis analyze_exchanges(const package::LeanProfile& profile,
                                                 const Execution& execution = {});

// The same with the profile's time line, `time_line(profile)`, found once for several
// analyses.
[[nodiscard]] ExchangeAnalysis analyze_exchanges(const package::LeanProfile& profile,
                                                 const TimeLine& line,
                                                 const Execution& execution = {});

}  // namespace vorn::profile

// The fields of the records above, each listed once for the JSON writer, the tables, the
// Python records and the tests' printers (vorn/fields/fields.hpp has the machinery).
namespace vorn::fields {

template <>
struct RecordFields<profile::ExchangeBoundary> {
  using R = profile::ExchangeBoundary;
  static constexpr std::string_view name = "ExchangeBoundary";
  static constexpr std::tuple list{
      Field<R, std::uint32_t>{.name = "epoch", .member = &R::epoch, .title = "epoch"},
      Field<R, std::uint32_t>{.name = "phase", .member = &R::phase, .title = "phase"},
      Field<R, std::uint64_t>{.name = "first_entry",
                              .member = &R::first_entry_cycles,
                              .title = "first entry",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "last_entry",
                              .member = &R::last_entry_cycles,
                              .title = "last entry",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "last_exit",
                              .member = &R::last_exit_cycles,
                              .title = "last exit",
                              .unit = Unit::Cycles},
      Field<R, std::uint32_t>{
          .name = "last_arriving_tile", .member = &R::last_arriving_tile, .title = "last tile"},
      Field<R, std::uint64_t>{.name = "arrival_spread_cycles",
                              .member = &R::arrival_spread_cycles,
                              .title = "arrival spread",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "after_last_arrival_cycles",
                              .member = &R::after_last_arrival_cycles,
                              .title = "after last arrival",
                              .unit = Unit::Cycles},
      Field<R, std::optional<std::uint64_t>>{.name = "scheduled_event_cycles",
                                             .member = &R::scheduled_event_cycles,
                                             .title = "scheduled",
                                             .unit = Unit::Cycles},
  };
};

template <>
struct RecordFields<profile::ExchangeActivitySummary> {
  using R = profile::ExchangeActivitySummary;
  static constexpr std::string_view name = "ExchangeActivitySummary";
  static constexpr std::tuple list{
      Field<R, std::uint64_t>{.name = "exchange_samples",
                              .member = &R::exchange_sample_count,
                              .title = "exchange samples"},
      Field<R, std::uint64_t>{.name = "described_samples",
                              .member = &R::described_sample_count,
                              .title = "described samples"},
      Field<R, std::uint64_t>{
          .name = "send_intervals", .member = &R::send_interval_count, .title = "send intervals"},
      Field<R, std::uint64_t>{.name = "receive_intervals",
                              .member = &R::receive_interval_count,
                              .title = "receive intervals"},
      Field<R, std::uint64_t>{.name = "partner_busy_intervals",
                              .member = &R::partner_busy_interval_count,
                              .title = "partner busy intervals"},
      Field<R, std::uint64_t>{.name = "estimated_send_work_cycles",
                              .member = &R::estimated_send_work_cycles,
                              .title = "send cycles",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "estimated_receive_work_cycles",
                              .member = &R::estimated_receive_work_cycles,
                              .title = "receive cycles",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "estimated_simultaneous_work_cycles",
                              .member = &R::estimated_simultaneous_work_cycles,
                              .title = "simultaneous cycles",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "estimated_partner_busy_work_cycles",
                              .member = &R::estimated_partner_busy_work_cycles,
                              .title = "partner busy cycles",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "estimated_idle_work_cycles",
                              .member = &R::estimated_idle_work_cycles,
                              .title = "idle cycles",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "measured_phase_cycles",
                              .member = &R::measured_phase_cycles,
                              .title = "measured phase cycles",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "scheduled_event_cycles",
                              .member = &R::scheduled_event_cycles,
                              .title = "scheduled event cycles",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "arrival_wait_cycles",
                              .member = &R::arrival_wait_cycles,
                              .title = "arrival wait cycles",
                              .unit = Unit::Cycles},
      Field<R, std::uint64_t>{.name = "phase_boundary_cycles",
                              .member = &R::phase_boundary_cycles,
                              .title = "phase boundary cycles",
                              .unit = Unit::Cycles},
  };
};

template <>
struct RecordFields<profile::ExchangeAnalysis> {
  using R = profile::ExchangeAnalysis;
  static constexpr std::string_view name = "ExchangeAnalysis";
  static constexpr std::tuple list{
      Field<R, std::vector<profile::ExchangeBoundary>>{.name = "boundaries",
                                                       .member = &R::boundaries},
      Field<R, profile::ExchangeActivitySummary>{.name = "summary", .member = &R::summary},
  };
};

}  // namespace vorn::fields
