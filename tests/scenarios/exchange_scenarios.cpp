// The exchange scenarios: arrival skew across a counter wrap, and role accounting against
// a direct count.
#include <array>
#include <catch2/catch.hpp>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "fixtures.hpp"
#include "vorn/profile/exchange.hpp"

using vorn::package::Profile;
using vorn::package::ProfileExchangeActivity;
using vorn::package::ProfileExchangeActivityKind;
using vorn::package::ProfileStepKind;
namespace profile = vorn::profile;

namespace {

// One cycle at a time, straight from the definition of each role: slow, but too simple
// to share a mistake with the sweep.
profile::ExchangeRoleTime count_cycle_by_cycle(
    const std::vector<ProfileExchangeActivity>& activities, std::uint32_t event_cycles) {
  profile::ExchangeRoleTime totals;
  for (std::uint32_t cycle = 0; cycle < event_cycles; ++cycle) {
    // Flags rather than counts: two sends that overlap in a cycle still make it one sending cycle.
    bool sending = false;
    bool receiving = false;
    bool partner_busy = false;
    for (const auto& activity : activities) {
      // The interval is half open: an activity from 3 to 5 covers cycles 3 and 4, and one that
      // ends at event_cycles covers the last cycle counted.
      if (activity.start_cycle > cycle || cycle >= activity.end_cycle) {
        continue;
      }
      switch (activity.kind) {
        case ProfileExchangeActivityKind::Send:
          sending = true;
          break;
        case ProfileExchangeActivityKind::Receive:
          receiving = true;
          break;
        case ProfileExchangeActivityKind::PartnerBusy:
          partner_busy = true;
          break;
      }
    }
    totals.send_cycles += sending ? 1 : 0;
    totals.receive_cycles += receiving ? 1 : 0;
    // A cycle with both roles is counted here and also under send and receive, so the totals may
    // add up to more than event_cycles.
    totals.simultaneous_cycles += sending && receiving ? 1 : 0;
    totals.partner_busy_cycles += partner_busy ? 1 : 0;
    // A cycle in which only the partner is busy is not idle.
    totals.idle_cycles += !sending && !receiving && !partner_busy ? 1 : 0;
  }
  return totals;
}

}  // namespace

TEST_CASE("tests::boundaries_separate_arrival_skew_and_preserve_epochs_across_clock_wrap") {
  // 20 cycles before the counter wraps until 50 cycles after it.
  auto early = tests::sample(7, ProfileStepKind::Exchange, "exchange", 4294967276U, 50);
  // Both tiles of this exchange carry the same scheduled length, which the boundary is expected to
  // report.
  early.step.exchange_event_cycles = 40;
  auto late = tests::sample(7, ProfileStepKind::Exchange, "exchange", 5, 55);
  late.step.exchange_event_cycles = 40;
  // The same phase again in the next epoch, with small raw readings after the wrap.
  auto repeated = tests::sample(7, ProfileStepKind::Exchange, "exchange", 80, 100);
  // Phase and tile match the first sample, so the epoch is what keeps the two exchanges apart. No
  // scheduled length is set here.
  repeated.step.epoch = 1;
  const Profile owned{.clock_hz = 1'000'000'000,
                      .tiles = {{.physical_tile = 2, .samples = {early, repeated}},
                                {.physical_tile = 3, .samples = {late}}}};

  const auto boundaries = profile::exchange_boundaries(owned);
  REQUIRE(boundaries.size() == 2);
  // Tile 2 arrives 20 cycles before the wrap and tile 3 arrives 5 after it: 20 + 5 = 25. Comparing
  // the raw readings would put tile 3 first.
  REQUIRE(boundaries[0].arrival_spread_cycles == 25);
  // From the last arrival at 5 to the last end at 55.
  REQUIRE(boundaries[0].after_last_arrival_cycles == 50);
  REQUIRE(boundaries[0].scheduled_event_cycles.has_value());
  REQUIRE(*boundaries[0].scheduled_event_cycles == 40);
  REQUIRE(boundaries[0].last_arriving_tile == 3);
  REQUIRE(boundaries[1].epoch == 1);
  REQUIRE_FALSE(boundaries[1].scheduled_event_cycles.has_value());

  const auto summary = profile::exchange_activity_summary(owned);
  // Tile 2 waits 25 cycles for tile 3, the last to arrive. The exchange then runs for 50 cycles,
  // 10 more than the 40 scheduled. The later exchange, 20 cycles long and without a schedule,
  // leaves these figures unchanged.
  REQUIRE(summary.arrival_wait_cycles == 25);
  REQUIRE(summary.measured_phase_cycles == 50);
  REQUIRE(summary.phase_boundary_cycles == 10);
}

TEST_CASE("tests::randomized_exchange_role_accounting_tracks_simultaneous_intervals") {
  constexpr std::array roles = {ProfileExchangeActivityKind::Send,
                                ProfileExchangeActivityKind::Receive,
                                ProfileExchangeActivityKind::PartnerBusy};
  // The fixed seed gives the same trials on every run with one standard library; the distributions
  // may map the same generator output differently in another.
  std::mt19937_64 generator(0x65786368726f6c65ULL);
  // Each draw is its own statement: the order of draws fixes the trials.
  for (int trial = 0; trial < 256; ++trial) {
    // At least one cycle, so that event_cycles - 1 below cannot wrap around.
    const std::uint32_t event_cycles =
        std::uniform_int_distribution<std::uint32_t>(1, 200)(generator);
    // Zero is included, which gives trials with no activity where every cycle is idle.
    const std::size_t count = std::uniform_int_distribution<std::size_t>(0, 40)(generator);
    std::vector<ProfileExchangeActivity> activities;
    activities.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
      // Starting no later than the last cycle leaves room for an end: with event_cycles 1, start
      // is 0 and end can only be 1.
      const std::uint32_t start =
          std::uniform_int_distribution<std::uint32_t>(0, event_cycles - 1)(generator);
      // uniform_int_distribution has no 8-bit form, so the role is drawn wider.
      const auto role = static_cast<std::uint8_t>(
          std::uniform_int_distribution<unsigned>(0, roles.size() - 1)(generator));
      // The end lies past the start, so no activity is empty, and none runs beyond the event.
      const std::uint32_t end =
          std::uniform_int_distribution<std::uint32_t>(start + 1, event_cycles)(generator);
      activities.push_back({.fanout = 0,
                            .paired = false,
                            .kind = roles[role],
                            .start_cycle = start,
                            .end_cycle = end});
    }
    // The activities are passed in the order drawn, neither sorted by start nor kept from
    // overlapping, even within one role.
    const auto reference = count_cycle_by_cycle(activities, event_cycles);

    const auto computed = profile::exchange_role_cycles(activities, event_cycles);
    // Captured before the check, so that a failure names the trial, which the seed makes
    // repeatable.
    CAPTURE(trial, event_cycles, count);
    REQUIRE(computed == reference);
  }
}
