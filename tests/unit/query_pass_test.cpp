// The query's pass over a whole profile: its figures whatever matches, its running extremes,
// and the same answer on any number of threads and with a tile listed twice.

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.hpp"
#include "query_cases.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/synthetic/generate.hpp"

using namespace tests::query_cases;

TEST_CASE("a query gives whole-profile figures whatever matches", "[query][driver]") {
  SECTION("a profile without tiles") {
    // With no tiles there is no first entry to measure from, so the span and the counts must come
    // out as zero.
    const auto result = profile::query(profile_of({}), with([](Query& q) { q.sample_limit = 5; }));
    CHECK(result.tile_count == 0);
    CHECK(result.sample_count == 0);
    CHECK(result.matched_sample_count == 0);
    CHECK(result.profile_span_cycles == 0);
    CHECK(result.profile_span_ms == 0.0);
    CHECK(result.groups.empty());
    CHECK(result.samples.empty());
  }
  SECTION("tiles without samples still count") {
    // The tile count comes from the profile's list of tiles, not from the tiles seen on samples.
    const auto result = profile::query(profile_of(std::vector<TileProfile>(3)), {});
    CHECK(result.tile_count == 3);
    CHECK(result.sample_count == 0);
  }
  SECTION("a query that matches nothing keeps the profile's figures") {
    // Both tiles enter at 100, so nothing is cropped and the span runs from 100 to 160, which is
    // 60 cycles.
    const auto owned = profile_of({{.physical_tile = 1, .samples = {compute(0, 100, 160)}},
                                   {.physical_tile = 2, .samples = {compute(0, 100, 130)}}});
    const auto result = profile::query(owned, with([](Query& q) {
                                         // Both samples are compute, so this kind alone rules them
                                         // out. The offset lies far beyond the span and must still
                                         // be reported back as it was given.
                                         q.kind = StepKind::Idle;
                                         q.at_offset_cycles = 12345;
                                         q.sample_limit = 3;
                                       }));
    CHECK(result.clock_hz == 1'000'000'000);
    CHECK(result.tile_count == 2);
    CHECK(result.sample_count == 2);
    CHECK(result.matched_sample_count == 0);
    CHECK(result.profile_span_cycles == 60);
    // 60 cycles at 1,000,000,000 cycles per second are 60 nanoseconds, or 0.00006 milliseconds.
    CHECK(result.profile_span_ms == 0.00006);
    CHECK(result.at_offset_cycles == 12345);
    CHECK(result.groups.empty());
    CHECK(result.samples.empty());
  }
  SECTION("empty samples and samples inside the crop are never matched") {
    // Tile 1 enters at 100 and tile 2 at 150, so the crop is 50: the first sample of tile 1
    // ends inside it, and tile 2 ends with an empty sample at the top of the span.
    const auto owned =
        profile_of({{.physical_tile = 1, .samples = {compute(0, 100, 140), compute(1, 150, 170)}},
                    {.physical_tile = 2, .samples = {compute(1, 150, 160), compute(2, 200, 200)}}});
    const auto result = profile::query(owned, with([](Query& q) { q.sample_limit = 10; }));
    // The sample count takes in all four samples, including the cropped one and the empty one that
    // cannot match.
    CHECK(result.sample_count == 4);
    CHECK(result.matched_sample_count == 2);
    // The span runs from the crop's end at 150 to 200. The empty sample sets that upper end
    // although it is never matched itself.
    CHECK(result.profile_span_cycles == 50);
    REQUIRE(result.samples.size() == 2);
    // Tile 1 shows 20 cycles and tile 2 shows 10, so tile 1 is listed first.
    CHECK(result.samples[0].physical_tile == 1);
    CHECK(result.samples[1].physical_tile == 2);
    // Under the shared clock the entry sample is visible; the empty one never is.
    const auto shared = profile::query(owned, with([](Query& q) { q.shared_clock = true; }));
    // Measured from 100 without a crop, the sample from 100 to 140 becomes the third match and the
    // span grows to 100 cycles.
    CHECK(shared.matched_sample_count == 3);
    CHECK(shared.profile_span_cycles == 100);
  }
}

TEST_CASE("query keeps running extremes, unions with gaps and offsets cut by the crop",
          "[query][driver]") {
  const auto tile = [](std::uint32_t number, std::vector<CycleSample> samples) {
    return TileProfile{.physical_tile = number, .samples = std::move(samples)};
  };
  SECTION("first_offset is the smallest offset, also when it is visited last") {
    Query parameters;
    // Tile 1 enters 10 cycles after tile 0. Without the shared clock those 10 cycles would be
    // cropped and the sample from 0 to 5 would vanish.
    parameters.shared_clock = true;
    const auto result = profile::query(profile_of({tile(0, {compute(0, 0, 5), compute(0, 50, 60)}),
                                                   tile(1, {compute(0, 10, 20)})}),
                                       parameters);
    REQUIRE(result.groups.size() == 1);
    CHECK(result.groups[0].first_offset_cycles == 0);
    // The idle sample keeps the origin at 0 but is filtered out by kind. The group therefore
    // starts at offset 50 and must move down to 10 when tile 1 is visited.
    const auto later = profile::query(
        profile_of(
            {tile(0, {tests::sample(0, ProfileStepKind::Idle, "", 0, 5), compute(0, 50, 60)}),
             tile(1, {compute(0, 10, 20)})}),
        with([](Query& q) {
          q.shared_clock = true;
          q.kind = StepKind::Compute;
        }));
    REQUIRE(later.groups.size() == 1);
    CHECK(later.groups[0].first_offset_cycles == 10);
  }
  SECTION("last_offset is the largest end, not the end of the last sample added") {
    Query parameters;
    parameters.shared_clock = true;
    // Tile 1 is visited last and ends at 20, so taking the end of the latest sample would give 20
    // instead of 100.
    const auto result = profile::query(
        profile_of({tile(0, {compute(0, 0, 100)}), tile(1, {compute(0, 10, 20)})}), parameters);
    REQUIRE(result.groups.size() == 1);
    CHECK(result.groups[0].last_offset_cycles == 100);
  }
  SECTION("one tile with a gap between its samples is one active tile over the union") {
    // The idle stretch from 10 to 20 is not part of the group. Its time is 10 + 10 = 20 cycles,
    // not the 30 between first start and last end, and 20 cycles of work over 20 make 1.0 active
    // tiles.
    const auto result = profile::query(
        profile_of({tile(0, {compute(0, 0, 10), tests::sample(0, ProfileStepKind::Idle, "", 10, 20),
                             compute(0, 20, 30)})}),
        with([](Query& q) { q.kind = StepKind::Compute; }));
    REQUIRE(result.groups.size() == 1);
    CHECK(result.groups[0].phase_cycles == 20);
    CHECK(result.groups[0].work_cycles == 20);
    CHECK(result.groups[0].average_active_tiles == 1.0);
  }
  SECTION("at offset 0 of a cropped profile, samples at or cut to offset 0 match") {
    // Tile 1 enters 40 cycles after tile 0, so the first 40 cycles are cropped.
    const Profile owned = profile_of(
        {tile(0, {compute(0, 0, 30), compute(1, 30, 60)}), tile(1, {compute(2, 40, 50)})});
    const auto result = profile::query(owned, with([](Query& q) {
                                         q.at_offset_cycles = 0;
                                         q.group_by = GroupBy::Phase;
                                         q.sample_limit = 5;
                                       }));
    // The sample from 0 to 30 ends inside the crop and drops out. The other two both start at
    // offset 0, one because it was cut there and one because it begins there.
    CHECK(result.matched_sample_count == 2);
    REQUIRE(result.samples.size() == 2);
    CHECK(result.samples[0].phase == 1);  // cut from 30..60 to offset 0, 20 visible
    CHECK(result.samples[0].duration_cycles == 20);
    CHECK(result.samples[1].phase == 2);
    CHECK(result.samples[1].offset_cycles == 0);
  }
}

TEST_CASE("one pass gives the query's result and every group's durations", "[query][driver]") {
  const auto lean = vorn::synthetic::generate_profile({.tiles = 5, .supersteps = 40, .seed = 8});
  for (const auto group_by : {GroupBy::Kernel, GroupBy::Tile, GroupBy::Phase}) {
    Query parameters;
    parameters.group_by = group_by;
    parameters.limit = 2;
    parameters.sample_limit = 3;
    // The combined call and the two separate ones get the same parameters, limits included, so a
    // difference can only come from how the figures are gathered.
    auto both = profile::query_with_durations(lean, parameters);
    CHECK(both.result == profile::query(lean, parameters));
    auto separate = profile::group_durations(lean, parameters);
    // Equal sizes, together with the lookup of each name below, show that both hold exactly the
    // same groups.
    REQUIRE(both.durations.size() == separate.size());
    for (auto& [name, durations] : separate) {
      CAPTURE(name);
      // This must come before the subscripts below, which would insert an empty list for a missing
      // name.
      REQUIRE(both.durations.contains(name));
      // The order of durations within a group is not compared, so both lists are sorted first.
      std::sort(durations.begin(), durations.end());
      std::sort(both.durations[name].begin(), both.durations[name].end());
      CHECK(both.durations[name] == durations);
    }
  }
}

TEST_CASE("a tile listed twice is one group whose time is the union of both listings", "[query]") {
  // The second listing repeats the first one's samples: the tile's group holds each sample
  // twice but covers each stretch of the time line once.
  vorn::package::LeanProfile once =
      vorn::synthetic::generate_profile({.tiles = 3, .supersteps = 40});
  vorn::package::LeanProfile twice = once;
  std::vector<vorn::package::LeanSample>& samples = twice.samples.owned();
  // A copy rather than a reference, because the push_back on `tiles` below may move the elements.
  const vorn::package::LeanTile first = twice.tiles.front();
  // Taken before the vector grows, so it is the index at which the repeated samples begin.
  const std::uint64_t again = samples.size();
  samples.insert(
      samples.end(), samples.begin() + static_cast<std::ptrdiff_t>(first.first_sample),
      samples.begin() + static_cast<std::ptrdiff_t>(first.first_sample + first.sample_count));
  // The repeated samples sit behind the existing ones, so the ranges of the other tiles still
  // hold. The new entry has the same physical number, which is what joins both listings in one
  // group.
  twice.tiles.push_back({.physical_tile = first.physical_tile,
                         .first_sample = again,
                         .sample_count = first.sample_count});

  // With two threads the two listings may be handled apart, and joining their partial results must
  // still count shared time once.
  for (const unsigned threads : {1U, 2U}) {
    CAPTURE(threads);
    Query query;
    query.group_by = GroupBy::Tile;
    query.kind = StepKind::Compute;
    const profile::Execution execution{.threads = threads};
    // Finds a group by name, since the order of groups may differ between the two results, and
    // stops the test if it is absent before the iterator is read.
    const auto by_tile = [&](const profile::QueryResult& result, std::string_view name) {
      const auto found = std::ranges::find(result.groups, name, &profile::GroupSummary::name);
      REQUIRE(found != result.groups.end());
      return *found;
    };
    const profile::QueryResult alone = profile::query(once, query, execution);
    const profile::QueryResult listed_twice = profile::query(twice, query, execution);
    for (const vorn::package::LeanTile& tile : once.tiles) {
      const std::string name = "tile " + std::to_string(tile.physical_tile);
      CAPTURE(name);
      const profile::GroupSummary one = by_tile(alone, name);
      const profile::GroupSummary both = by_tile(listed_twice, name);
      // The other tiles act as a control: their counts and times must be the same in both
      // profiles.
      const bool repeated = tile.physical_tile == first.physical_tile;
      CHECK(both.sample_count == (repeated ? 2 : 1) * one.sample_count);
      // Adding up the two listings' times would double this figure for the repeated tile; their
      // union leaves it unchanged.
      CHECK(both.phase_cycles == one.phase_cycles);
    }
  }
}
