// A group's summary: its counts, unions, ranks and useful-work sums.

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "profile/query_internal.hpp"
#include "query_cases.hpp"
#include "vorn/profile/query.hpp"

using namespace tests::query_cases;

TEST_CASE("useful_work needs both first entries and physical at least useful", "[query][useful]") {
  struct Case {
    const char* what;
    std::vector<ProfileMetadata> metadata;
    std::optional<profile::UsefulWork> expected;
  };
  // The first entry of each name decides. In the last case, useful 3 against the first physical 2
  // is refused although a later entry of 9 would have passed. Equal values are accepted, so the
  // limit itself is valid.
  const std::vector<Case> cases = {
      {"three of four", useful("3", "4"), profile::UsefulWork{3.0, 4.0}},
      {"equal", useful("4", "4"), profile::UsefulWork{4.0, 4.0}},
      {"useful above physical", useful("5", "4"), std::nullopt},
      {"no metadata", {}, std::nullopt},
      {"useful only", {{"usefulCycles", "3"}}, std::nullopt},
      {"physical only", {{"physicalWorkCycles", "3"}}, std::nullopt},
      {"names are case-sensitive",
       {{"usefulcycles", "3"}, {"physicalWorkCycles", "4"}},
       std::nullopt},
      {"order of the two names does not matter",
       {{"physicalWorkCycles", "4"}, {"block", "1"}, {"usefulCycles", "3"}},
       profile::UsefulWork{3.0, 4.0}},
      {"a rejected first entry is not replaced by a later one",
       {{"usefulCycles", "x"}, {"usefulCycles", "3"}, {"physicalWorkCycles", "4"}},
       std::nullopt},
      {"a later bad entry is never read",
       {{"usefulCycles", "3"}, {"usefulCycles", "-1"}, {"physicalWorkCycles", "4"}},
       profile::UsefulWork{3.0, 4.0}},
      {"only the first physical entry counts",
       {{"usefulCycles", "3"}, {"physicalWorkCycles", "2"}, {"physicalWorkCycles", "9"}},
       std::nullopt},
  };
  // Captures the case's description, so a failure names the row of the table.
  for (const auto& c : cases) {
    CAPTURE(c.what);
    CHECK(detail::useful_work(with_metadata(c.metadata)) == c.expected);
  }
}

TEST_CASE("a group summary counts, unions and ranks its samples", "[query][statistics]") {
  SECTION("parallel samples on two tiles overlap") {
    // Each row gives the tile, the sample, its offset and its visible cycles. The two samples
    // cover the same 100 cycles, so the union is 100 while the work is 200, and 200 / 100 makes
    // 2.0 active tiles.
    const auto summary =
        summary_of({{1, compute(0, 0, 100), 0, 100}, {2, compute(0, 0, 100), 0, 100}});
    CHECK(summary.phase_cycles == 100);
    CHECK(summary.work_cycles == 200);
    CHECK(summary.average_active_tiles == 2.0);
    CHECK(summary.tile_count == 2);
    CHECK(summary.sample_count == 2);
  }
  SECTION("the same samples one after the other on one tile add up") {
    // The intervals touch at 100 without overlapping, so the union is 200 cycles. The work is also
    // 200, which gives 1.0 active tiles.
    const auto summary =
        summary_of({{1, compute(0, 0, 100), 0, 100}, {1, compute(0, 100, 200), 100, 100}});
    CHECK(summary.phase_cycles == 200);
    CHECK(summary.average_active_tiles == 1.0);
    CHECK(summary.tile_count == 1);
    CHECK(summary.first_offset_cycles == 0);
    CHECK(summary.last_offset_cycles == 200);
  }
  SECTION("distinct (phase, epoch) pairs, whatever the tiles") {
    auto later_epoch = compute(4, 0, 10);
    later_epoch.step.epoch = 1;
    // Three samples on two tiles share phase 4 and epoch 0, so they make one pair.
    const auto one = summary_of({{1, compute(4, 0, 10), 0, 10},
                                 {2, compute(4, 0, 10), 0, 10},
                                 {1, compute(4, 10, 20), 10, 10}});
    CHECK(one.phase_count == 1);
    // The middle sample has phase 4 but epoch 1, which makes a second pair. Counting phases alone
    // would still give one.
    const auto two = summary_of(
        {{1, compute(4, 0, 10), 0, 10}, {2, later_epoch, 20, 10}, {1, compute(4, 10, 20), 10, 10}});
    CHECK(two.phase_count == 2);
    // Tiles revisited after another tile count once.
    CHECK(two.tile_count == 2);
  }
  SECTION("ranks of the visible durations") {
    // Visible durations 20, 19, ..., 1, added out of order.
    std::vector<Added> rows;
    for (std::uint32_t i = 0; i < 20; ++i) {
      const std::uint32_t visible = 20 - i;
      // Starts lie 100 cycles apart and no sample is longer than 20, so none overlap and the union
      // does not disturb the other figures.
      rows.push_back({i % 3, compute(0, 0, visible), std::uint64_t{i} * 100, visible});
    }
    const auto summary = summary_of(rows);
    CHECK(summary.sample_count == 20);
    // For 20 values the 50% rank is the 10th smallest and the 95% rank the 19th. As the values are
    // 1 to 20, each rank equals its value.
    CHECK(summary.p50_cycles == 10);
    CHECK(summary.p95_cycles == 19);
    CHECK(summary.maximum_cycles == 20);
    CHECK(summary.mean_cycles == 10.5);
    CHECK(summary.work_cycles == 210);
    CHECK(summary.first_offset_cycles == 0);
    // The last row starts at 19 * 100 = 1900 and lasts one cycle.
    CHECK(summary.last_offset_cycles == 1901);
  }
  SECTION("name, dimensions and milliseconds") {
    auto accumulator = detail::start_accumulator({{"phase", "3"}}, 40);
    // The sample is placed at offset 40 with its full 1500 cycles visible, so the group ends at
    // 1540.
    detail::accumulate(accumulator, compute(3, 0, 1500), 0, 40, 1500);
    const Profile owned{.clock_hz = 1'500'000'000, .tiles = {}};
    const auto summary =
        detail::summarize("phase 3/0", std::move(accumulator), owned.clock_hz, owned.tiles.size());
    CHECK(summary.name == "phase 3/0");
    CHECK(summary.dimensions == profile::Dimensions{{"phase", "3"}});
    // 1500 cycles at 1,500,000,000 per second take one microsecond, or 0.001 milliseconds.
    CHECK(summary.phase_ms == 0.001);
    CHECK(summary.first_offset_cycles == 40);
    CHECK(summary.last_offset_cycles == 1540);
  }
  SECTION("an accumulator starts at its first offset and an end of zero") {
    // Starting from a real offset lets later samples lower the minimum without a marker for "not
    // set". Zero is a fitting start for the end, because a maximum can only rise from there.
    const auto accumulator = detail::start_accumulator({}, 70);
    CHECK(accumulator.first_offset_cycles == 70);
    CHECK(accumulator.last_offset_cycles == 0);
    CHECK(accumulator.durations.empty());
    CHECK(accumulator.work_cycles == 0);
  }
  SECTION("an empty accumulator summarises to zeros") {
    // With no samples, the mean and the active tiles would divide by zero, so they are given as 0.
    // The useful-work ratios are absent instead, which keeps "unknown" apart from a true zero.
    const auto summary = detail::summarize("none", detail::Accumulator{}, 1'000'000'000, 2);
    CHECK(summary.sample_count == 0);
    CHECK(summary.phase_cycles == 0);
    CHECK(summary.mean_cycles == 0.0);
    CHECK(summary.average_active_tiles == 0.0);
    CHECK(summary.p50_cycles == 0);
    CHECK(summary.maximum_cycles == 0);
    CHECK_FALSE(summary.useful_utilization);
    CHECK_FALSE(summary.device_useful_utilization);
  }
}

TEST_CASE("a group's phase cycles count every covered position, however many samples it has",
          "[query][statistics]") {
  // Thousands of samples per group, so that the add step's list of intervals fills and is
  // folded many times, in the arrangements that decide how much a fold frees.
  struct Case {
    const char* what;
    std::uint32_t tiles;
    std::uint32_t steps;  // samples per tile
    // The offset of a tile's step, given the step's length and the end of the tile's
    // previous step.
    std::uint64_t (*offset)(std::uint32_t tile, std::uint32_t step, std::uint64_t previous_end,
                            std::mt19937_64& generator);
  };
  const Case cases[] = {
      {"the same windows on every tile", 40, 300,
       [](std::uint32_t, std::uint32_t step, std::uint64_t, std::mt19937_64& generator) {
         // A window opens every 50 cycles, and its samples start at most 10 late and last at most
         // 30. They end by cycle 40 of the window, so tiles overlap within a window but windows
         // never join.
         return std::uint64_t{step} * 50 + generator() % 11;
       }},
      {"back to back on each tile", 12, 1000,
       [](std::uint32_t, std::uint32_t, std::uint64_t previous_end, std::mt19937_64&) {
         // Every tile fills one unbroken run from offset 0, so a fold can reduce its intervals to
         // very few.
         return previous_end;
       }},
      {"back to back with gaps now and then", 12, 1000,
       [](std::uint32_t, std::uint32_t step, std::uint64_t previous_end, std::mt19937_64&) {
         // A gap of 3 cycles comes before every seventh step, step 0 included, so the first sample
         // of a tile starts at 3.
         return previous_end + (step % 7 == 0 ? 3 : 0);
       }},
      {"every sample apart from the others", 20, 600,
       [](std::uint32_t tile, std::uint32_t step, std::uint64_t, std::mt19937_64&) {
         // Starts are 40 cycles apart across the whole set and lengths stay at or below 30, so no
         // two intervals touch and a fold frees nothing.
         return (std::uint64_t{tile} * 600 + step) * 40;
       }},
      {"later tiles and steps earlier in time", 40, 300,
       [](std::uint32_t tile, std::uint32_t step, std::uint64_t, std::mt19937_64& generator) {
         // Steps run backwards in time, so new intervals land before those already held. Step
         // stays below 300 and tile below 40, so neither unsigned subtraction wraps.
         return std::uint64_t{300 - step} * 50 + (40 - tile) + generator() % 5;
       }},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    // Seeded anew for each arrangement, so the data of one case does not depend on the cases
    // before it.
    std::mt19937_64 generator(11);
    std::vector<Added> rows;
    // One flag per cycle works out the union by plain marking, independently of any merging of
    // intervals.
    std::vector<bool> covered;
    for (std::uint32_t tile = 0; tile < c.tiles; ++tile) {
      std::uint64_t end = 0;
      for (std::uint32_t step = 0; step < c.steps; ++step) {
        const auto length = static_cast<std::uint32_t>(1 + generator() % 30);
        const std::uint64_t offset = c.offset(tile, step, end, generator);
        end = offset + length;
        // Only ever grows the flags; resizing straight to `end` would cut off marks left by
        // samples that end later.
        covered.resize(std::max<std::size_t>(covered.size(), end));
        std::fill(covered.begin() + static_cast<std::ptrdiff_t>(offset),
                  covered.begin() + static_cast<std::ptrdiff_t>(end), true);
        // The sample itself runs from 0 to its length; its place on the time line comes from the
        // separate offset.
        rows.push_back({tile, compute(0, 0, length), offset, length});
      }
    }
    const auto summary = summary_of(rows);
    CHECK(summary.sample_count == rows.size());
    CHECK(summary.phase_cycles ==
          static_cast<std::uint64_t>(std::count(covered.begin(), covered.end(), true)));
  }
}

TEST_CASE("useful work ratios of a group", "[query][useful]") {
  SECTION("device utilization counts every tile of the profile") {
    // The profile has four tiles but the group uses one. Useful work of 50 over 100 cycles gives
    // 0.5, and over 100 cycles on all four tiles it gives 50 / 400 = 0.125.
    const auto summary = summary_of({{3, compute(0, 0, 100, useful("50", "100")), 0, 100}}, 4);
    CHECK(summary.useful_cycles == 50.0);
    CHECK(summary.estimated_work_cycles == 100);
    CHECK(summary.useful_utilization == 0.5);
    CHECK(summary.work_lane_occupancy == 0.5);
    CHECK(summary.device_useful_utilization == 0.125);
  }
  SECTION("a cut sample carries no useful work") {
    // 100 cycles long, only the last 40 visible after the crop.
    const auto summary = summary_of({{3, compute(0, 0, 100, useful("50", "100")), 0, 40}});
    CHECK(summary.work_cycles == 40);
    CHECK(summary.useful_cycles == 0.0);
    CHECK(summary.estimated_work_cycles == 0);
    CHECK_FALSE(summary.useful_utilization);
    CHECK_FALSE(summary.work_lane_occupancy);
    CHECK_FALSE(summary.device_useful_utilization);
  }
  SECTION("no valid metadata leaves every ratio absent") {
    // The first sample claims more useful than physical work and the second has no metadata. With
    // nothing valid to divide, the ratios are absent rather than 0.
    const auto summary = summary_of(
        {{3, compute(0, 0, 100, useful("60", "50")), 0, 100}, {4, compute(0, 0, 100), 0, 100}});
    CHECK(summary.useful_cycles == 0.0);
    CHECK(summary.estimated_work_cycles == 0);
    CHECK_FALSE(summary.useful_utilization);
    CHECK_FALSE(summary.work_lane_occupancy);
    CHECK_FALSE(summary.device_useful_utilization);
  }
  SECTION("zero useful and zero physical work") {
    // Zeros are valid metadata, so the 100 cycles count as estimated work and utilization is 0 /
    // 100. Occupancy divides by physical work, which is 0 here, so it stays absent.
    const auto summary = summary_of({{3, compute(0, 0, 100, useful("0", "0")), 0, 100}}, 2);
    CHECK(summary.estimated_work_cycles == 100);
    CHECK(summary.useful_utilization == 0.0);
    CHECK_FALSE(summary.work_lane_occupancy);
    CHECK(summary.device_useful_utilization == 0.0);
  }
  SECTION("only samples with valid metadata count as estimated work") {
    // Work is 30 + 50 = 80, but the estimate takes only the 30 cycles with metadata. Occupancy is
    // 10 / 20, and the device ratio divides 10 by the 50 cycles of the union times two tiles.
    const auto summary = summary_of(
        {{1, compute(0, 0, 30, useful("10", "20")), 0, 30}, {2, compute(0, 0, 50), 0, 50}}, 2);
    CHECK(summary.work_cycles == 80);
    CHECK(summary.estimated_work_cycles == 30);
    CHECK(summary.useful_utilization == 10.0 / 30.0);
    CHECK(summary.work_lane_occupancy == 0.5);
    CHECK(summary.device_useful_utilization == 10.0 / (50.0 * 2.0));
  }
}

TEST_CASE("query sums useful work in visiting order", "[query][driver][useful]") {
  // 1e16 + 1 + 1 stays 1e16 in doubles, while 1 + 1 + 1e16 does not: the sum must follow
  // the tiles in profile order.
  const auto owned = profile_of({
      {.physical_tile = 2, .samples = {compute(0, 0, 10, useful("1e16", "1e17"))}},
      {.physical_tile = 0, .samples = {compute(0, 0, 10, useful("1", "1e17"))}},
      {.physical_tile = 1, .samples = {compute(0, 0, 10, useful("1", "1e17"))}},
  });
  const auto result = profile::query(owned, {});
  REQUIRE(result.groups.size() == 1);
  // Neighbouring doubles near 1e16 are 2 apart, so adding 1 twice is rounded away. Summing in
  // order of tile number would add 1 + 1 first and end at 1e16 + 2.
  CHECK(result.groups[0].useful_cycles == 1e16);
}

TEST_CASE("ranks of long duration lists are those of the sorted list", "[query][statistics]") {
  // Long enough for the counting selection; values that share high or low halves and repeat.
  std::mt19937_64 generator(17);
  // The first spread gives many repeats of seven small values, the second just passes 65,536 so
  // that high halves differ a little, and the third uses most of the 32-bit range.
  for (const std::uint32_t spread : {7U, 70'000U, 4'000'000'000U}) {
    CAPTURE(spread);
    // With this count neither rank is whole before rounding: half of it is 100,001.5 and 95% is
    // 190,002.85.
    std::vector<std::uint32_t> durations(200'003);
    for (auto& value : durations) {
      // The largest result is 4,000,000,000, which still fits in 32 bits after the 1 is added. The
      // 1 also keeps every duration above zero.
      value = 1 + static_cast<std::uint32_t>(generator() % spread);
    }
    auto accumulator = detail::start_accumulator({}, 0);
    // Needs 64 bits, because 200,003 durations of up to 4,000,000,000 cycles add up far beyond 32.
    std::uint64_t offset = 0;
    for (const std::uint32_t value : durations) {
      detail::accumulate(accumulator, 0, offset, value, nullptr);
      // Samples are laid end to end, so the union must equal the plain sum of the durations.
      offset += value;
    }
    const auto summary = detail::summarize("g", std::move(accumulator), 1, 1);
    // Sorted only after the values were added, so the accumulator received them in random order
    // and had to find the ranks itself.
    std::sort(durations.begin(), durations.end());
    CHECK(summary.p50_cycles == detail::percentile(durations, 50));
    CHECK(summary.p95_cycles == detail::percentile(durations, 95));
    CHECK(summary.maximum_cycles == durations.back());
    CHECK(summary.phase_cycles == offset);
  }
}

TEST_CASE("useful-work sums beyond the largest double are held and make no ratio",
          "[query][useful]") {
  // Each entry is finite and readable; their sums are not.
  const auto huge = [](std::uint32_t start) {
    // The start is a parameter so that several such samples can follow one another on a tile
    // without overlapping.
    return compute(0, start, start + 10, useful("1e308", "1.5e308"));
  };
  const auto result = profile::query(
      profile_of({{.physical_tile = 0, .samples = {huge(0), huge(10), huge(20)}}}), Query{});
  REQUIRE(result.groups.size() == 1);
  const auto& group = result.groups[0];
  // Two useful values already sum to 2e308, above the largest double of about 1.8e308. The sum
  // stops at that largest value instead of becoming infinity.
  CHECK(group.useful_cycles == std::numeric_limits<double>::max());
  // Estimated work counts cycles, 3 * 10 here, so the overflow of the metadata sums does not touch
  // it.
  CHECK(group.estimated_work_cycles == 30);
  // A sum held at the limit is no longer the true total, so a ratio made from it would be a
  // plausible but wrong number.
  CHECK_FALSE(group.useful_utilization);
  CHECK_FALSE(group.work_lane_occupancy);
  CHECK_FALSE(group.device_useful_utilization);

  // One such sample alone still sums to a number, and its ratios stand.
  const auto single =
      profile::query(profile_of({{.physical_tile = 0, .samples = {huge(0)}}}), Query{});
  REQUIRE(single.groups.size() == 1);
  CHECK(single.groups[0].useful_cycles == 1e308);
  // The ratio is about 0.67, which shows that large values alone do not suppress it; a sum has to
  // overflow first.
  CHECK(single.groups[0].work_lane_occupancy == 1e308 / 1.5e308);
}
