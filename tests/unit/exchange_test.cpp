/*
 * Exercises two reductions of exchange samples and the summary that draws on both. Samples of
 * several tiles sharing an (epoch, phase) become one boundary, with offsets counted from the
 * earliest start in the profile and raw 32-bit counter readings unwrapped. Send, receive and
 * partner-busy activities become cycle totals over a scheduled length, by interval rather than by
 * cycle. The summary adds up both for a profile, so its expected numbers follow from the rules
 * pinned in the boundary and role tests before it. Small builders make the input, and expected
 * values are worked out by hand in cycles.
 */
#include "vorn/profile/exchange.hpp"

#include <catch2/catch.hpp>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "printers.hpp"

using vorn::package::CycleSample;
using vorn::package::Profile;
using vorn::package::ProfileExchangeActivity;
using vorn::package::ProfileStepKind;
using vorn::package::TileProfile;
using Role = vorn::package::ProfileExchangeActivityKind;
namespace profile = vorn::profile;

namespace {

// Activity times are offsets from the start of the scheduled time line, not counter readings.
// Fanout and pairing stay at neutral values because role accounting must not depend on them; the
// test on activity order sets them to other values to show it.
ProfileExchangeActivity activity(Role role, std::uint32_t start, std::uint32_t end) {
  return {.fanout = 0, .paired = false, .kind = role, .start_cycle = start, .end_cycle = end};
}

// An exchange sample of (epoch, phase) between two counter readings.
CycleSample exchange(std::uint32_t epoch, std::uint32_t phase, std::uint32_t start,
                     std::uint32_t end, std::uint32_t event_cycles = 0,
                     std::vector<ProfileExchangeActivity> activities = {}) {
  auto sample = tests::sample(phase, ProfileStepKind::Exchange, "exchange", start, end);
  sample.step.epoch = epoch;
  // Zero, the default, stands for an exchange without a known schedule: such a boundary reports no
  // scheduled length rather than a length of zero.
  sample.step.exchange_event_cycles = event_cycles;
  sample.step.exchange_activities = std::move(activities);
  return sample;
}

// The clock rate has no bearing on the results here, since the expectations are all in cycles.
Profile profile_of(std::vector<TileProfile> tiles) {
  return {.clock_hz = 1'000'000'000, .tiles = std::move(tiles)};
}

}  // namespace

TEST_CASE("a profile without exchange samples has no boundaries", "[exchange]") {
  CHECK(profile::exchange_boundaries(profile_of({})).empty());
  // Synchronization and idle samples lie next to exchanges in a run, yet only the Exchange kind
  // may open a boundary.
  const auto busy =
      profile_of({{.physical_tile = 0,
                   .samples = {tests::sample(1, ProfileStepKind::Compute, "gemm", 0, 10),
                               tests::sample(2, ProfileStepKind::Synchronization, "", 10, 20),
                               tests::sample(3, ProfileStepKind::Idle, "", 20, 30)}}});
  CHECK(profile::exchange_boundaries(busy).empty());
}

// The spread runs from the first to the last entry, the rest from the last entry to the last exit,
// so the two lengths add up to the whole exchange. Entries and exits are taken over all its
// samples: in the tie case tile 5 counts as last to arrive, while the last exit, 170 - 100 = 70,
// comes from tile 3.
TEST_CASE("a boundary separates arrival spread from the time after the last arrival",
          "[exchange]") {
  struct Case {
    const char* what;
    std::vector<TileProfile> tiles;
    std::uint64_t first_entry_cycles, last_entry_cycles, last_exit_cycles;
    std::uint32_t last_arriving_tile;
    std::uint64_t arrival_spread_cycles, after_last_arrival_cycles;
  };
  // Offsets count from the earliest start of any kind of sample. With a compute step at 50,
  // entries at 100 and 120 become 50 and 70, and the spread stays 20. In the wrap case 4294967276
  // is 20 below 2^32, so a reading of 5 lies 25 cycles later and an end of 55 lies 75 later.
  const std::vector<Case> cases = {
      {"one sample", {{4, {exchange(0, 1, 100, 130)}}}, 0, 0, 30, 4, 0, 30},
      {"the later tile arrives last",
       {{2, {exchange(0, 1, 100, 150)}}, {3, {exchange(0, 1, 120, 160)}}},
       0,
       20,
       60,
       3,
       20,
       40},
      // Equal latest entries: the first met keeps the tile, a later equal one does not.
      {"tie on the latest entry",
       {{5, {exchange(0, 1, 110, 150)}},
        {3, {exchange(0, 1, 110, 170)}},
        {9, {exchange(0, 1, 100, 140)}}},
       0,
       10,
       70,
       5,
       10,
       60},
      // The tile's second sample enters last; reducing per tile first would miss it.
      {"several samples of one tile",
       {{1, {exchange(0, 1, 100, 110), exchange(0, 1, 130, 200)}}, {2, {exchange(0, 1, 120, 150)}}},
       0,
       30,
       100,
       1,
       30,
       70},
      {"an earlier compute entry moves every offset but no length",
       {{0,
         {tests::sample(1, ProfileStepKind::Compute, "gemm", 50, 100), exchange(0, 1, 100, 150)}},
        {1, {exchange(0, 1, 120, 160)}}},
       50,
       70,
       110,
       1,
       20,
       40},
      {"counter wrap inside and between samples",
       {{2, {exchange(0, 7, 4294967276U, 50)}}, {3, {exchange(0, 7, 5, 55)}}},
       0,
       25,
       75,
       3,
       25,
       50},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    const auto boundaries = profile::exchange_boundaries(profile_of(c.tiles));
    // Stops the test before front() is called on an empty list, and shows that samples of
    // different tiles were merged into one exchange.
    REQUIRE(boundaries.size() == 1);
    const auto& boundary = boundaries.front();
    CHECK(boundary.first_entry_cycles == c.first_entry_cycles);
    CHECK(boundary.last_entry_cycles == c.last_entry_cycles);
    CHECK(boundary.last_exit_cycles == c.last_exit_cycles);
    CHECK(boundary.last_arriving_tile == c.last_arriving_tile);
    CHECK(boundary.arrival_spread_cycles == c.arrival_spread_cycles);
    CHECK(boundary.after_last_arrival_cycles == c.after_last_arrival_cycles);
  }
}

// Grouping by phase alone would merge the two exchanges and stretch the first to cycle 120. The
// raw reading 80 in epoch 1 lies after the wrap, so it becomes offset 20 + 80 = 100.
TEST_CASE("a phase repeated in a later epoch is a separate exchange", "[exchange]") {
  // Tile 2 enters 20 cycles before the counter wraps; its epoch-1 sample shows small raw
  // readings again.
  const auto owned = profile_of({
      {2, {exchange(0, 7, 4294967276U, 50, 40), exchange(1, 7, 80, 100)}},
      {3, {exchange(0, 7, 5, 55, 40)}},
  });
  // Only tile 2 has a sample in epoch 1, hence a spread of zero there. That sample carries no
  // event length, so the 40 scheduled in epoch 0 must not leak into it.
  const std::vector<profile::ExchangeBoundary> expected = {
      {.epoch = 0,
       .phase = 7,
       .first_entry_cycles = 0,
       .last_entry_cycles = 25,
       .last_exit_cycles = 75,
       .last_arriving_tile = 3,
       .arrival_spread_cycles = 25,
       .after_last_arrival_cycles = 50,
       .scheduled_event_cycles = 40},
      {.epoch = 1,
       .phase = 7,
       .first_entry_cycles = 100,
       .last_entry_cycles = 100,
       .last_exit_cycles = 120,
       .last_arriving_tile = 2,
       .arrival_spread_cycles = 0,
       .after_last_arrival_cycles = 20,
       .scheduled_event_cycles = std::nullopt},
  };
  const auto boundaries = profile::exchange_boundaries(owned);
  REQUIRE(boundaries.size() == expected.size());
  for (std::size_t index = 0; index < expected.size(); ++index) {
    CAPTURE(index);
    CHECK(boundaries[index] == expected[index]);
  }
}

// Three exchanges share the last exit 100, which leaves the order to epoch and then phase: 0/3 and
// 0/5 come before 1/0, although 1/0 has the lowest phase.
TEST_CASE("boundaries are ordered by last exit, then epoch, then phase", "[exchange]") {
  const auto owned = profile_of({{0,
                                  {
                                      exchange(1, 1, 0, 90),
                                      exchange(2, 1, 0, 50),  // ends first despite its epoch
                                      exchange(1, 0, 0, 100),
                                      exchange(0, 5, 0, 100),
                                      exchange(0, 3, 0, 100),
                                  }}});
  std::vector<std::string> order;
  for (const auto& boundary : profile::exchange_boundaries(owned)) {
    order.push_back(std::to_string(boundary.epoch) + "/" + std::to_string(boundary.phase));
  }
  CHECK(order == std::vector<std::string>{"2/1", "1/1", "0/3", "0/5", "1/0"});
}

// Tiles may report different lengths for one exchange. The cases with 40 at either end show that
// the largest is taken, not the first or last met, and that a zero does not override a known
// length.
TEST_CASE("the scheduled length is the largest non-zero one of the exchange", "[exchange]") {
  struct Case {
    std::vector<std::uint32_t> event_cycles;  // one sample per tile
    std::optional<std::uint64_t> scheduled;
  };
  const std::vector<Case> cases = {
      {{0, 0}, std::nullopt},
      {{0, 30, 40}, 40},
      {{40, 30, 0}, 40},
      {{25}, 25},
  };
  for (const auto& c : cases) {
    CAPTURE(c.event_cycles);
    std::vector<TileProfile> tiles;
    for (const auto length : c.event_cycles) {
      // The size is read before the new element is added, so tiles are numbered from 0 without
      // gaps.
      tiles.push_back({.physical_tile = static_cast<std::uint32_t>(tiles.size()),
                       .samples = {exchange(0, 1, 0, 10, length)}});
    }
    const auto boundaries = profile::exchange_boundaries(profile_of(tiles));
    REQUIRE(boundaries.size() == 1);
    CHECK(boundaries.front().scheduled_event_cycles == c.scheduled);
  }
}

// Send and receive totals both include the cycles they share, and the shared cycles are also
// reported as simultaneous. Idle is the time that no role covers, so the five totals need not sum
// to the time line: 10 + 10 - 5 + 5 gives the 20 cycles of the overlap case.
TEST_CASE("role accounting counts each role over the clipped time line", "[exchange]") {
  constexpr std::uint32_t counter_max = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t length_max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::vector<ProfileExchangeActivity> activities;
    std::uint64_t event_cycles;
    // The case values are positional: send, receive, simultaneous, partner busy, idle.
    profile::ExchangeRoleTime expected;
  };
  // Partner-busy time covers idle time but never counts as simultaneous, even where it overlaps a
  // send. Clipping comes before counting: 150 to 300 on a time line of 200 leaves 50 cycles. The
  // last case needs 64-bit lengths, as its idle time exceeds the range of the counter.
  const std::vector<Case> cases = {
      {"no activities", {}, 120, {0, 0, 0, 0, 120}},
      {"an empty time line", {activity(Role::Send, 0, 10)}, 0, {0, 0, 0, 0, 0}},
      {"send and receive overlap",
       {activity(Role::Send, 0, 10), activity(Role::Receive, 5, 15)},
       20,
       {10, 10, 5, 0, 5}},
      {"partner busy is no combination",
       {activity(Role::PartnerBusy, 0, 20), activity(Role::Send, 0, 10)},
       20,
       {10, 0, 0, 20, 0}},
      {"touching activities leave no gap",
       {activity(Role::Send, 0, 5), activity(Role::Send, 5, 10)},
       10,
       {10, 0, 0, 0, 0}},
      {"overlapping activities count once",
       {activity(Role::Send, 0, 8), activity(Role::Send, 2, 10)},
       10,
       {10, 0, 0, 0, 0}},
      {"gaps are idle",
       {activity(Role::Receive, 10, 20), activity(Role::Receive, 30, 40)},
       50,
       {0, 20, 0, 0, 30}},
      {"an inverted activity is dropped", {activity(Role::Send, 30, 10)}, 50, {0, 0, 0, 0, 50}},
      {"an empty activity is dropped", {activity(Role::Send, 10, 10)}, 50, {0, 0, 0, 0, 50}},
      {"an activity past the end is clipped",
       {activity(Role::Receive, 150, 300)},
       200,
       {0, 50, 0, 0, 150}},
      {"an activity starting at the end is dropped",
       {activity(Role::Send, 200, 250)},
       200,
       {0, 0, 0, 0, 200}},
      // A cycle-by-cycle count would take seconds here; the sweep returns at once.
      {"the whole counter range",
       {activity(Role::Send, 0, counter_max)},
       counter_max,
       {counter_max, 0, 0, 0, 0}},
      {"a time line beyond the counter range",
       {activity(Role::PartnerBusy, 0, counter_max)},
       length_max,
       {0, 0, 0, counter_max, length_max - counter_max}},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    CHECK(profile::exchange_role_cycles(c.activities, c.event_cycles) == c.expected);
  }
}

TEST_CASE("role accounting ignores activity order, fanout and pairing", "[exchange]") {
  std::vector<ProfileExchangeActivity> activities = {
      activity(Role::Send, 3, 17),        activity(Role::Receive, 0, 9),
      activity(Role::PartnerBusy, 9, 25), activity(Role::Receive, 12, 17),
      activity(Role::Send, 20, 40),
  };
  const auto expected = profile::exchange_role_cycles(activities, 30);
  // By hand, clipped at 30: send is 14 + 10 and receive 9 + 5. They overlap in 3 to 9 and 12 to
  // 17, so 6 + 5. Partner busy fills 17 to 20, the one stretch without a send or receive, which
  // leaves nothing idle.
  REQUIRE(expected == profile::ExchangeRoleTime{.send_cycles = 24,
                                                .receive_cycles = 14,
                                                .simultaneous_cycles = 11,
                                                .partner_busy_cycles = 16,
                                                .idle_cycles = 0});
  // Sorted input is no precondition, so the reversed list must give the same totals.
  std::reverse(activities.begin(), activities.end());
  for (auto& item : activities) {
    item.fanout = 7;
    item.paired = true;
  }
  CHECK(profile::exchange_role_cycles(activities, 30) == expected);
}

// The text is compared in full, so renaming or reordering a field in the printed form fails here.
TEST_CASE("role cycles have a diagnostic text form", "[exchange]") {
  const profile::ExchangeRoleTime time{.send_cycles = 1,
                                       .receive_cycles = 2,
                                       .simultaneous_cycles = 0,
                                       .partner_busy_cycles = 0,
                                       .idle_cycles = 3};
  const std::string text =
      "ExchangeRoleTime { send_cycles: 1, receive_cycles: 2, simultaneous_cycles: 0, "
      "partner_busy_cycles: 0, idle_cycles: 3 }";
  CHECK(profile::to_string(time) == text);
  std::ostringstream stream;
  stream << time;
  CHECK(stream.str() == text);
  // What a failed comparison prints for each side.
  CHECK(Catch::Detail::stringify(time) == text);
}

// The measured cycles stay zero as well: time spent in other kinds of steps is not exchange time.
TEST_CASE("a profile without exchange samples has an all-zero summary", "[exchange]") {
  CHECK(profile::exchange_activity_summary(profile_of({})) == profile::ExchangeActivitySummary{});
  const auto compute_only =
      profile_of({{0, {tests::sample(1, ProfileStepKind::Compute, "gemm", 0, 10)}},
                  {1, {tests::sample(1, ProfileStepKind::Idle, "", 0, 10)}}});
  CHECK(profile::exchange_activity_summary(compute_only) == profile::ExchangeActivitySummary{});
}

// Phase 1 lists a send but has no schedule to lay it on, so neither its interval nor its 30
// measured cycles are counted; the expected 30 are those of phase 2. Phase 2 lists no activities,
// so neither sample counts as described. Both still count as exchange samples.
TEST_CASE("only samples with a schedule and activities feed the role totals", "[exchange]") {
  const auto owned = profile_of({
      {0, {exchange(0, 1, 0, 30, 0, {activity(Role::Send, 0, 10)})}},
      {1, {exchange(0, 2, 0, 30, 40)}},
  });
  // Phase 2 still has a schedule, so it appears in the boundary totals.
  const profile::ExchangeActivitySummary expected{
      .exchange_sample_count = 2, .measured_phase_cycles = 30, .scheduled_event_cycles = 40};
  CHECK(profile::exchange_activity_summary(owned) == expected);
}

// The inverted send and the partner-busy interval at 25 to 30, past tile 0's schedule of 20, raise
// the interval counts but add no cycles.
TEST_CASE("the summary counts every listed interval but only the cycles that remain",
          "[exchange]") {
  const auto owned = profile_of({
      {0,
       {exchange(0, 3, 100, 130, 20,
                 {activity(Role::Send, 0, 10), activity(Role::Receive, 5, 15),
                  activity(Role::Send, 30, 10), activity(Role::PartnerBusy, 25, 30)})}},
      {1, {exchange(0, 3, 100, 110, 10, {activity(Role::PartnerBusy, 0, 10)})}},
  });
  // Work is added up per sample, each against its own schedule: tile 0 is idle for 20 - 15 = 5
  // cycles and tile 1 for none of its 10. The boundary totals instead use the largest schedule
  // once, so 30 measured cycles exceed 20 scheduled ones by 10.
  const profile::ExchangeActivitySummary expected{
      .exchange_sample_count = 2,
      .described_sample_count = 2,
      .send_interval_count = 2,
      .receive_interval_count = 1,
      .partner_busy_interval_count = 2,
      .estimated_send_work_cycles = 10,
      .estimated_receive_work_cycles = 10,
      .estimated_simultaneous_work_cycles = 5,
      .estimated_partner_busy_work_cycles = 10,
      .estimated_idle_work_cycles = 5,
      .measured_phase_cycles = 30,
      .scheduled_event_cycles = 20,
      .arrival_wait_cycles = 0,
      .phase_boundary_cycles = 10,
  };
  CHECK(profile::exchange_activity_summary(owned) == expected);
}

// Overruns are taken per exchange and stop at zero before they are added. Phase 1 lasts 50 cycles
// after the last arrival against 40 scheduled, an overrun of 10; phase 2 lasts 30 against 40 and
// adds nothing. Subtracting the totals, 80 - 80, would hide the overrun.
TEST_CASE("an exchange within its schedule does not offset another's overrun", "[exchange]") {
  const auto owned = profile_of({
      {0, {exchange(0, 1, 0, 50, 40), exchange(0, 2, 50, 80, 40)}},
      {1, {exchange(0, 1, 10, 60)}},
  });
  const auto summary = profile::exchange_activity_summary(owned);
  // Measured time starts at the last arrival, so it is 50 + 30. The 10 cycles that tile 0 waited
  // for tile 1 in phase 1 appear only as arrival wait.
  CHECK(summary.measured_phase_cycles == 80);
  CHECK(summary.scheduled_event_cycles == 80);
  CHECK(summary.phase_boundary_cycles == 10);
  CHECK(summary.arrival_wait_cycles == 10);
}
