/*
 * Checks the profile summaries: cycles per tile, a grid of tiles against time, superstep bins, and
 * the role pieces of an exchange. Small hand-built profiles go through to_lean and are compared
 * with exact figures, while generated or random input is compared with a second calculation, such
 * as a grouped query or a count cycle by cycle. Visible time starts when the last tile that has
 * samples enters, so earlier cycles are cropped and later positions count from there. Intervals
 * are half-open: a sample from 4 to 10 covers six cycles, and one whose ends are equal covers
 * none. Each test builds its own data, so the cases can run in any order.
 */
#include "vorn/profile/overview.hpp"

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/synthetic/generate.hpp"

namespace package = vorn::package;
namespace profile = vorn::profile;
using package::ProfileStepKind;
using Role = package::ProfileExchangeActivityKind;

namespace {

// Positions in a KindCycles array. The literal arrays below rely on the same order: {0, 20, 90, 0}
// means 20 compute cycles and 90 synchronization cycles.
constexpr std::size_t compute_index = 1;
constexpr std::size_t synchronization_index = 2;

package::TileProfile tile(std::uint32_t physical_tile, std::vector<package::CycleSample> samples) {
  return {.physical_tile = physical_tile, .samples = std::move(samples)};
}

package::CycleSample compute(std::uint32_t start, std::uint32_t end) {
  // Compute samples carry phase 1 and those of sync() phase 2. Tests that check phase ranges need
  // other numbers and build their samples with their own lambda.
  return tests::sample(1, ProfileStepKind::Compute, "gemm", start, end);
}

package::CycleSample sync(std::uint32_t start, std::uint32_t end) {
  return tests::sample(2, ProfileStepKind::Synchronization, "", start, end);
}

package::LeanProfile generated(std::uint32_t tiles, std::uint32_t supersteps) {
  // The fixed seed makes a given pair of sizes yield the same profile on each run, so a failing
  // check can be reproduced.
  return vorn::synthetic::generate_profile({.tiles = tiles, .supersteps = supersteps, .seed = 11});
}

// The work cycles and samples that a query grouped by tile finds for one kind, or for
// every kind.
std::map<std::string, profile::GroupSummary> tile_groups(const package::LeanProfile& lean,
                                                         std::optional<profile::StepKind> kind) {
  profile::Query parameters;
  parameters.group_by = profile::GroupBy::Tile;
  // An empty kind leaves the query unfiltered, which is how one helper serves both the totals and
  // the figures of a single kind.
  parameters.kind = kind;
  std::map<std::string, profile::GroupSummary> groups;
  for (auto& group : profile::query(lean, parameters).groups) {
    // Groups are keyed by their displayed name, such as "tile 4", so callers must build the same
    // text to look one up. A tile with no group is simply absent from the map.
    groups.emplace(group.name, group);
  }
  return groups;
}

package::ProfileExchangeActivity activity(Role role, std::uint32_t start, std::uint32_t end) {
  // Fanout and pairing are fixed because these tests vary the role and the two cycles alone. The
  // end may lie before the start, and some cases pass such activities on purpose.
  return {.fanout = 3, .paired = true, .kind = role, .start_cycle = start, .end_cycle = end};
}

// The three flags are positional, in the order send, receive, partner busy. Swapping two of them
// still compiles and silently changes the expectation.
profile::ExchangeRoleSegment segment(std::uint64_t start, std::uint64_t end, bool send,
                                     bool receive, bool partner_busy) {
  return {.start_cycle = start,
          .end_cycle = end,
          .send = send,
          .receive = receive,
          .partner_busy = partner_busy};
}

}  // namespace

TEST_CASE("tile activity totals each tile's visible cycles by kind", "[overview]") {
  // Tile 9 enters 100 cycles after tile 4, so the first 100 cycles are cropped: tile 4's
  // first sample keeps only 20 of its 120 cycles.
  package::Profile owned;
  // Tile 4 keeps 1100 to 1120 of its kernel, 20 cycles, and its synchronization adds 80 and 10
  // from the two listings, 90 in all. Four samples are listed but three count, because the one
  // from 1120 to 1120 covers no cycle.
  owned.tiles = {tile(9, {compute(1100, 1150), sync(1150, 1170)}),
                 tile(4, {compute(1000, 1120), compute(1120, 1120), sync(1120, 1200)}), tile(7, {}),
                 tile(4, {sync(1100, 1110)})};  // listed twice: merged
  package::LeanProfile lean = package::to_lean(owned);
  // A sample whose step id is out of range counts for no tile.
  lean.samples.push_back({.step_id = 99, .start_cycle = 1100, .end_cycle = 1500});
  // The count has to grow with the sample vector so that the appended sample falls in the range of
  // the last listed tile, the second entry for tile 4. If its step id were accepted, that tile
  // would gain a fourth visible sample and up to 400 cycles.
  ++lean.tiles.back().sample_count;

  const auto activity = profile::tile_activity(lean);
  // Four entries give three results, ordered by physical tile number and not by listing order. The
  // size is required first because the checks below index the vector.
  REQUIRE(activity.size() == 3);
  CHECK(activity[0] == profile::TileActivity{.physical_tile = 4,
                                             .visible_sample_count = 3,
                                             .kind_cycles = {0, 20, 90, 0}});
  // A tile without samples still gets an entry with zero totals, and it does not affect where the
  // crop falls.
  CHECK(activity[1] ==
        profile::TileActivity{.physical_tile = 7, .visible_sample_count = 0, .kind_cycles = {}});
  CHECK(activity[2] == profile::TileActivity{.physical_tile = 9,
                                             .visible_sample_count = 2,
                                             .kind_cycles = {0, 50, 20, 0}});
  CHECK(profile::total_cycles(activity[2].kind_cycles) == 70);
}

TEST_CASE("tile activity agrees with queries grouped by tile", "[overview]") {
  const package::LeanProfile lean = generated(12, 30);
  const auto activity = profile::tile_activity(lean);
  REQUIRE(activity.size() == 12);
  // This unfiltered query must hold a group for each tile, since at() throws on a missing name.
  // The lookups by kind further down use find() instead.
  const auto all = tile_groups(lean, std::nullopt);
  for (const auto& tile_totals : activity) {
    const std::string name = "tile " + std::to_string(tile_totals.physical_tile);
    CHECK(all.at(name).work_cycles == profile::total_cycles(tile_totals.kind_cycles));
    CHECK(all.at(name).sample_count == tile_totals.visible_sample_count);
  }
  // The position in step_kind_words doubles as the StepKind value and as the index into
  // kind_cycles, so the three must keep the same order.
  for (std::size_t kind = 0; kind < package::step_kind_words.size(); ++kind) {
    const auto groups = tile_groups(lean, static_cast<profile::StepKind>(kind));
    for (const auto& tile_totals : activity) {
      const auto found = groups.find("tile " + std::to_string(tile_totals.physical_tile));
      // A tile that has no work of this kind may have no group in the filtered query. The activity
      // side reports a zero for it, so absence is compared as 0.
      const std::uint64_t expected = found == groups.end() ? 0 : found->second.work_cycles;
      CHECK(tile_totals.kind_cycles[kind] == expected);
    }
  }
}

TEST_CASE("the time grid splits samples across columns and gathers tiles into rows", "[overview]") {
  // Span 10 cycles in 4 columns: [0,3) [3,5) [5,8) [8,10).
  package::Profile owned;
  // Tile 5's sample from 0 to 0 adds no cycles, but it makes the tile enter at 0. With only the
  // synchronization at 7, the crop would move to 7 and change the whole grid.
  owned.tiles = {tile(0, {compute(0, 4), sync(4, 10)}), tile(1, {sync(0, 2), compute(2, 9)}),
                 tile(5, {compute(0, 0), sync(7, 8)})};
  const auto grid = profile::time_grid(package::to_lean(owned), {.columns = 4, .max_rows = 2});
  CHECK(grid.crop_cycles == 0);
  CHECK(grid.span_cycles == 10);
  // Three tiles in at most two rows need two tiles per row, rounding up. Rows are filled by
  // position among the tiles, so tile 5 follows tile 1 directly and the missing numbers 2 to 4
  // take no room.
  CHECK(grid.tiles_per_row == 2);
  CHECK(grid.columns == 4);
  // Boundaries are multiples of 10 / 4 rounded up: 2.5 becomes 3 and 7.5 becomes 8. The vector has
  // one more entry than there are columns, the last being the span, so each column's width is the
  // difference of two neighbours.
  CHECK(grid.column_starts == std::vector<std::uint64_t>{0, 3, 5, 8, 10});
  CHECK(grid.rows ==
        std::vector<profile::TimeGridRow>{{.first_tile = 0, .last_tile = 1, .tile_count = 2},
                                          {.first_tile = 5, .last_tile = 5, .tile_count = 1}});
  using Cells = std::vector<profile::KindCycles>;
  // Cells are stored row by row, four columns each. In the first cell, [0,3), tile 0 computes for
  // 3 cycles and tile 1 for 1, while tile 1 synchronizes for 2, giving {0, 4, 2, 0}. In the second
  // row only [5,8) holds anything, the one cycle from 7 to 8 of tile 5.
  CHECK(grid.cells == Cells{{0, 4, 2, 0},
                            {0, 3, 1, 0},
                            {0, 3, 3, 0},
                            {0, 1, 2, 0},
                            {0, 0, 0, 0},
                            {0, 0, 0, 0},
                            {0, 0, 1, 0},
                            {0, 0, 0, 0}});
  // Capacity is column width times the tiles in the row: 3 × 2 = 6 here, and 2 × 1 = 2 for the
  // second row, which holds a single tile.
  CHECK(profile::cell_capacity_cycles(grid, 0, 0) == 6);
  CHECK(profile::cell_capacity_cycles(grid, 1, 1) == 2);
}

TEST_CASE("the time grid follows the common time line through a counter wrap", "[overview]") {
  package::Profile owned;
  // The counter has 32 bits, so 4294967290 is 6 cycles before zero and the kernel lasts 6 + 4 =
  // 10. Taken as plain numbers, its end would lie before its start.
  owned.tiles = {tile(0, {compute(4294967290U, 4)}),  // wraps: 10 cycles
                 tile(1, {sync(4294967295U, 9)})};    // enters 5 cycles later
  const auto grid = profile::time_grid(package::to_lean(owned), {.columns = 8, .max_rows = 8});
  // The visible window runs from 5 to 15 cycles after tile 0 enters. It keeps the last 5 cycles of
  // the kernel and all 10 of the synchronization, which are the sums checked at the end.
  CHECK(grid.crop_cycles == 5);
  CHECK(grid.span_cycles == 10);  // the sync ends 15 cycles after the origin
  REQUIRE(grid.columns == 8);
  std::uint64_t compute_cycles = 0;
  std::uint64_t sync_cycles = 0;
  for (const auto& cell : grid.cells) {
    compute_cycles += cell[compute_index];
    sync_cycles += cell[synchronization_index];
  }
  CHECK(compute_cycles == 5);
  CHECK(sync_cycles == 10);
}

TEST_CASE("a grid narrower than asked when the span is short, empty without samples",
          "[overview]") {
  package::Profile owned;
  owned.tiles = {tile(3, {compute(50, 53)})};
  const auto short_grid = profile::time_grid(package::to_lean(owned), {.columns = 100});
  // Columns are capped at the span, so each one is at least a cycle wide: 3 visible cycles give 3
  // columns even though 100 were asked for.
  CHECK(short_grid.columns == 3);
  CHECK(short_grid.column_starts == std::vector<std::uint64_t>{0, 1, 2, 3});

  owned.tiles = {tile(3, {}), tile(1, {})};
  const auto empty = profile::time_grid(package::to_lean(owned), {.columns = 100});
  // With no samples there is no time to divide, so there are no columns and no cells. The rows
  // remain, one for each listed tile, so code that reads cells must look at the column count and
  // not just at the rows.
  CHECK(empty.columns == 0);
  CHECK(empty.cells.empty());
  CHECK(empty.rows.size() == 2);
}

TEST_CASE("the time grid holds every visible cycle of every kind once", "[overview]") {
  const package::LeanProfile lean = generated(37, 25);
  const auto grid = profile::time_grid(lean, {.columns = 301, .max_rows = 10});
  // 37 tiles in at most 10 rows need 4 per row, rounding up from 3.7. Nine full rows take 36 tiles
  // and the last row holds the one left over.
  CHECK(grid.tiles_per_row == 4);
  CHECK(grid.rows.size() == 10);
  CHECK(grid.rows.back().tile_count == 1);

  profile::KindCycles totals{};
  for (std::size_t row = 0; row < grid.rows.size(); ++row) {
    for (std::size_t column = 0; column < grid.columns; ++column) {
      const auto& cell = profile::cell_at(grid, row, column);
      // The generator never overlaps samples of one tile.
      CHECK(profile::total_cycles(cell) <= profile::cell_capacity_cycles(grid, row, column));
      for (std::size_t kind = 0; kind < totals.size(); ++kind) {
        totals[kind] += cell[kind];
      }
    }
  }
  // The query by kind is the independent reference: summing the grid over all its cells must give
  // the same cycles, so a sample split across columns may neither lose a cycle nor count one
  // twice.
  profile::Query by_kind;
  by_kind.group_by = profile::GroupBy::Kind;
  const auto result = profile::query(lean, by_kind);
  CHECK(grid.span_cycles == result.profile_span_cycles);
  for (const auto& group : result.groups) {
    // Groups carry the kind as a word, so it is mapped back to its enum value before it can index
    // the totals.
    const auto kind = std::ranges::find_if(
        package::step_kind_words, [&](const auto& word) { return word.first == group.name; });
    REQUIRE(kind != package::step_kind_words.end());
    CHECK(totals[static_cast<std::size_t>(kind->second)] == group.work_cycles);
  }
}

TEST_CASE("superstep bins end where each barrier ends on its last tile", "[overview]") {
  // Unlike compute() and sync(), this takes the phase as well, since the bins report the phases
  // they contain.
  const auto step = [](std::uint32_t phase, ProfileStepKind kind, std::uint32_t start,
                       std::uint32_t end) {
    return tests::sample(phase, kind, kind == ProfileStepKind::Compute ? "gemm" : "", start, end);
  };
  constexpr auto work = ProfileStepKind::Compute;
  constexpr auto barrier = ProfileStepKind::Synchronization;
  struct Expected {
    std::uint64_t start;
    std::uint64_t end;
    profile::KindCycles cycles;
    std::uint32_t first_phase;
    std::uint32_t last_phase;
    // The tile that arrives last at the barrier ending the bin. It is empty for the stretch after
    // the last barrier, which no barrier closes.
    std::optional<std::uint32_t> closing_tile;
  };
  // Tiles 0 and 1 are the same in both cases; only tile 3 varies, so any difference in the figures
  // comes from it.
  struct Case {
    const char* name;
    std::vector<package::CycleSample> tile_3;
    std::vector<Expected> expected;
  };
  // Tiles 0 and 1 meet at the barriers of phases 2 and 5; tile 1 arrives last at both.
  // Tile 3 meets no barrier, and its kernel crosses the first boundary; or its last kernel
  // starts back in the first superstep, before its previous one.
  const std::vector<Case> cases{
      {"a kernel across a boundary",
       {step(3, work, 0, 15)},
       {{0, 10, {0, 22, 8, 0}, 1, 3, 1},
        {10, 20, {0, 17, 8, 0}, 4, 5, 1},
        {20, 25, {0, 5, 0, 0}, 7, 7, std::nullopt}}},
      {"a kernel that starts back before the one before it",
       {step(3, work, 0, 11), step(4, work, 11, 15), step(3, work, 5, 7)},
       {{0, 10, {0, 24, 8, 0}, 1, 3, 1},
        {10, 20, {0, 17, 8, 0}, 4, 5, 1},
        {20, 25, {0, 5, 0, 0}, 7, 7, std::nullopt}}},
  };
  package::Profile owned;
  for (const Case& test : cases) {
    CAPTURE(test.name);
    owned.tiles = {
        tile(0, {step(1, work, 0, 4), step(2, barrier, 4, 10), step(4, work, 10, 14),
                 step(5, barrier, 14, 20), step(7, work, 20, 25)}),
        tile(1, {step(1, work, 0, 8), step(2, barrier, 8, 10), step(4, work, 10, 18),
                 step(5, barrier, 18, 20)}),
        tile(3, test.tile_3),
    };
    const auto bins = profile::superstep_activity(package::to_lean(owned));
    CHECK(bins.by_superstep);
    CHECK(bins.span_cycles == 25);
    CHECK(bins.tile_count == 3);
    // The size must match before the loop, which uses one index for both the bins and the
    // expectations.
    REQUIRE(bins.bins.size() == test.expected.size());
    for (std::size_t index = 0; index < test.expected.size(); ++index) {
      CAPTURE(index);
      const auto& bin = bins.bins[index];
      const Expected& expected = test.expected[index];
      CHECK(bin.start_cycles == expected.start);
      CHECK(bin.end_cycles == expected.end);
      CHECK(bin.kind_cycles == expected.cycles);
      CHECK(bin.first_phase == expected.first_phase);
      CHECK(bin.last_phase == expected.last_phase);
      CHECK(bin.closing_tile == expected.closing_tile);
    }
  }

  // A barrier that one tile meets alone waits for nobody: equal bins of time instead.
  owned.tiles = {tile(0, {step(1, work, 0, 4), step(2, barrier, 4, 6), step(1, work, 6, 10)})};
  // The second argument is the number of equal bins to use when time cannot be cut at barriers.
  // The calls above leave it out.
  const auto equal = profile::superstep_activity(package::to_lean(owned), 4);
  CHECK_FALSE(equal.by_superstep);
  REQUIRE(equal.bins.size() == 4);
  std::vector<std::uint64_t> starts;
  for (const auto& bin : equal.bins) {
    starts.push_back(bin.start_cycles);
  }
  // Ten cycles in four bins start at multiples of 2.5 rounded down, so 2.5 gives 2 and 7.5 gives
  // 7. The time grid rounds the same boundaries up, to 3 and 8, so the two cannot share expected
  // values.
  CHECK(starts == std::vector<std::uint64_t>{0, 2, 5, 7});
  // The bin [2,5) holds the kernel's cycles 2 to 4 and one cycle of the barrier.
  CHECK(equal.bins[1].kind_cycles == profile::KindCycles{0, 2, 1, 0});
  CHECK(equal.bins[3].end_cycles == 10);
  // The kernel running at cycle 2 began in the bin before, so the first phase comes from the
  // barrier that starts at 4. The next bin, [5,7), takes phase 1 from the kernel starting at 6.
  CHECK(equal.bins[1].first_phase == 2);
  CHECK(equal.bins[2].first_phase == 1);

  owned.tiles = {tile(0, {})};
  const auto empty = profile::superstep_activity(package::to_lean(owned));
  CHECK(empty.bins.empty());
}

TEST_CASE("superstep bins cover the span and hold every visible cycle once", "[overview]") {
  const package::LeanProfile lean = generated(23, 30);
  const auto bins = profile::superstep_activity(lean);
  // Required, because with equal bins the count checked next would say nothing about supersteps.
  REQUIRE(bins.by_superstep);
  // One bin per superstep, give or take the stretch before the first barrier ends.
  CHECK(bins.bins.size() >= 29);
  CHECK(bins.bins.size() <= 31);
  profile::KindCycles totals{};
  std::uint64_t reached = 0;
  for (const auto& bin : bins.bins) {
    // Each bin has to begin where the one before ended, starting from 0. Together with the final
    // check against the span, this rules out gaps and overlaps, and the next check rules out empty
    // bins.
    CHECK(bin.start_cycles == reached);
    CHECK(bin.end_cycles > bin.start_cycles);
    reached = bin.end_cycles;
    for (std::size_t kind = 0; kind < totals.size(); ++kind) {
      totals[kind] += bin.kind_cycles[kind];
    }
  }
  CHECK(reached == bins.span_cycles);
  // The reference sums the tile totals over all tiles. Both sides count visible cycles only, so
  // they can be compared without allowing for the crop.
  profile::KindCycles expected{};
  for (const auto& activity : profile::tile_activity(lean)) {
    for (std::size_t kind = 0; kind < expected.size(); ++kind) {
      expected[kind] += activity.kind_cycles[kind];
    }
  }
  CHECK(totals == expected);
}

// Computing both summaries in one walk must change neither of them. Whole results are compared
// with ==, so the separate functions define what is right, and a change to one of them has to be
// made in the combined walk too.
TEST_CASE("the tiles' and supersteps' figures of one walk are those of their own walks",
          "[overview]") {
  package::Profile twice;  // tile 4 listed twice, its samples at an offset each time
  twice.tiles = {tile(4, {compute(0, 10), sync(10, 12)}), tile(2, {compute(0, 20), sync(20, 22)}),
                 tile(4, {compute(30, 35), sync(35, 40)})};
  package::Profile instant;  // a span of 0 cycles
  // Both tiles enter at cycle 5 and do nothing after it, so the bins have to be formed from a span
  // of zero, where dividing time needs care.
  instant.tiles = {tile(0, {compute(5, 5)}), tile(1, {sync(5, 5)})};
  struct Case {
    const char* name;
    package::LeanProfile lean;
    std::uint32_t equal_bins;
  };
  const std::vector<Case> cases{
      {"generated", generated(23, 30), 100},
      {"generated, long", generated(5, 200), 100},
      {"a tile listed twice", package::to_lean(twice), 100},
      {"no cycle visible", package::to_lean(instant), 7},
      {"no tiles", package::LeanProfile{}, 100},
  };
  for (const Case& test : cases) {
    CAPTURE(test.name);
    // The same bin count goes to both calls, since it shapes the result when the profile has no
    // barrier to cut at.
    const profile::ProfileActivity together = profile::profile_activity(test.lean, test.equal_bins);
    CHECK(together.tiles == profile::tile_activity(test.lean));
    CHECK(together.supersteps == profile::superstep_activity(test.lean, test.equal_bins));
  }
}

TEST_CASE("exchange role segments cut overlapping activities into disjoint pieces",
          "[overview][exchange]") {
  using Segments = std::vector<profile::ExchangeRoleSegment>;
  // Activities are given out of order in several cases, so the result must not depend on their
  // order. A cut falls where the set of active roles changes: with all three roles, the edges 0,
  // 2, 4, 6 and 8 give four pieces. In the clipping case the length of 200 shortens 150–300 to
  // 150–200 and removes 250–260 entirely.
  const struct {
    const char* name;
    std::vector<package::ProfileExchangeActivity> activities;
    std::uint64_t event_cycles;
    Segments expected;
  } cases[] = {
      {"send overlapping a receive",
       {activity(Role::Send, 0, 10), activity(Role::Receive, 5, 15)},
       20,
       {segment(0, 5, true, false, false), segment(5, 10, true, true, false),
        segment(10, 15, false, true, false)}},
      {"touching and overlapping sends are one segment",
       {activity(Role::Send, 10, 20), activity(Role::Send, 0, 10), activity(Role::Send, 5, 8)},
       50,
       {segment(0, 20, true, false, false)}},
      {"a gap leaves two segments",
       {activity(Role::PartnerBusy, 0, 4), activity(Role::PartnerBusy, 6, 9)},
       10,
       {segment(0, 4, false, false, true), segment(6, 9, false, false, true)}},
      {"clipped to the scheduled length, empty and inverted dropped",
       {activity(Role::Receive, 150, 300), activity(Role::Send, 30, 10),
        activity(Role::Send, 10, 10), activity(Role::Send, 250, 260)},
       200,
       {segment(150, 200, false, true, false)}},
      {"no scheduled length, no segments", {activity(Role::Send, 0, 10)}, 0, {}},
      {"all three at once",
       {activity(Role::Send, 0, 6), activity(Role::Receive, 2, 6),
        activity(Role::PartnerBusy, 4, 8)},
       8,
       {segment(0, 2, true, false, false), segment(2, 4, true, true, false),
        segment(4, 6, true, true, true), segment(6, 8, false, false, true)}},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    CHECK(profile::exchange_role_segments(test.activities, test.event_cycles) == test.expected);
  }
}

TEST_CASE("exchange role segments and the role accounting match a count cycle by cycle",
          "[overview][exchange]") {
  // A fixed seed repeats the same sequence of draws on each run, so a failing round comes back.
  std::mt19937 random(2026);
  std::uniform_int_distribution<std::uint32_t> position(0, 120);
  std::uniform_int_distribution<int> role(0, 2);
  for (int round = 0; round < 200; ++round) {
    // Rounds cycle through 0 to 8 activities, so the empty list is covered as well as crowded
    // ones. Start and end are drawn separately, so some activities are empty or inverted.
    std::vector<package::ProfileExchangeActivity> activities(round % 9);
    for (auto& entry : activities) {
      entry = activity(static_cast<Role>(role(random)), position(random), position(random));
    }
    // The length comes from the same range as the positions, so activities often run past it, and
    // it can be 0, where there is nothing to count.
    const std::uint64_t event_cycles = position(random);
    const auto segments = profile::exchange_role_segments(activities, event_cycles);
    const auto expected = profile::exchange_role_cycles(activities, event_cycles);

    // The roles of each cycle of the scheduled length, one activity at a time.
    const auto roles_at = [&](std::uint64_t cycle) {
      profile::ExchangeRoleSegment roles{.start_cycle = cycle, .end_cycle = cycle + 1};
      for (const auto& entry : activities) {
        // The half-open test also drops empty and inverted activities without a special case,
        // since no cycle can satisfy both halves when the end is not after the start.
        if (entry.start_cycle <= cycle && cycle < entry.end_cycle) {
          roles.send = roles.send || entry.kind == Role::Send;
          roles.receive = roles.receive || entry.kind == Role::Receive;
          roles.partner_busy = roles.partner_busy || entry.kind == Role::PartnerBusy;
        }
      }
      return roles;
    };
    profile::ExchangeRoleTime counted;
    // The figures overlap by design: a cycle that both sends and receives counts in both and again
    // as simultaneous, and partner busy counts beside them. With a send 0–6, a receive 2–6 and a
    // busy partner 4–8 in a length of 10, that gives 6, 4, 4 simultaneous, 4 busy and 2 idle,
    // which adds up to more than 10.
    for (std::uint64_t cycle = 0; cycle < event_cycles; ++cycle) {
      const auto roles = roles_at(cycle);
      counted.send_cycles += roles.send ? 1 : 0;
      counted.receive_cycles += roles.receive ? 1 : 0;
      counted.simultaneous_cycles += roles.send && roles.receive ? 1 : 0;
      counted.partner_busy_cycles += roles.partner_busy ? 1 : 0;
      counted.idle_cycles += roles.send || roles.receive || roles.partner_busy ? 0 : 1;
    }
    CHECK(counted == expected);

    // Segments: ordered, inside the length, never two alike side by side, and every cycle
    // of one has the segment's roles.
    for (std::size_t index = 0; index < segments.size(); ++index) {
      const auto& piece = segments[index];
      REQUIRE(piece.start_cycle < piece.end_cycle);
      REQUIRE(piece.end_cycle <= event_cycles);
      // A piece without a role would be idle time, which is left as a gap. The extra parentheses
      // are needed because Catch2 cannot take apart an expression with || or && by itself.
      REQUIRE((piece.send || piece.receive || piece.partner_busy));
      if (index > 0) {
        const auto& before = segments[index - 1];
        REQUIRE(before.end_cycle <= piece.start_cycle);
        const bool same_roles = before.send == piece.send && before.receive == piece.receive &&
                                before.partner_busy == piece.partner_busy;
        // Two pieces may touch only if their roles differ; otherwise they should have been merged.
        // Equal roles with a gap between them are allowed.
        REQUIRE_FALSE((before.end_cycle == piece.start_cycle && same_roles));
      }
      // Checking each cycle, and not just the two ends, catches a piece that runs across a point
      // where a role starts or stops.
      for (std::uint64_t cycle = piece.start_cycle; cycle < piece.end_cycle; ++cycle) {
        const auto roles = roles_at(cycle);
        REQUIRE((roles.send == piece.send && roles.receive == piece.receive &&
                 roles.partner_busy == piece.partner_busy));
      }
    }
  }
}
