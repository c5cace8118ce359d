/*
 * Checks how 32-bit counter readings become positions on one time line common to all tiles.
 * profile_of turns plain pairs of readings into a small profile, and the first tests go from the
 * length of one sample through the origin to placing, cropping and the span. For runs longer than
 * 2^32 cycles, time_line decides once for the whole profile how samples are placed, and a TileWalk
 * then takes one tile's samples in order. The last two tests compare the analyses with a plain
 * count made in the test, and with the same analyses given a ready time line.
 */
#include "vorn/profile/timeline.hpp"

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/overview.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/profile/whatif.hpp"
#include "vorn/synthetic/generate.hpp"

using vorn::package::Profile;
using vorn::package::ProfileStepKind;
using vorn::package::TileProfile;
namespace profile = vorn::profile;

namespace {

// A profile whose tiles each hold the given samples as (start, end) readings.
Profile profile_of(const std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>& tiles) {
  Profile profile{.clock_hz = 1'000'000'000, .tiles = {}};
  std::uint32_t physical_tile = 0;
  for (const auto& readings : tiles) {
    // Tiles are numbered in list order, and an empty one takes a number too.
    TileProfile tile{.physical_tile = physical_tile++, .samples = {}};
    for (const auto& [start, end] : readings) {
      // All samples share step 0 and one kernel, so only their times tell them apart.
      tile.samples.push_back(tests::sample(0, ProfileStepKind::Compute, "k", start, end));
    }
    profile.tiles.push_back(tile);
  }
  return profile;
}

}  // namespace

TEST_CASE("duration is end minus start modulo 2^32", "[timeline]") {
  struct Case {
    std::uint32_t start, end, expected;
  };
  // From 4294967290 there are 6 cycles to the wrap and 6 after it, which makes 12. An end one
  // below its start is read as almost a full period, 2^32 - 1 cycles, and not as a negative
  // length.
  const Case cases[] = {
      {100, 150, 50},
      {7, 7, 0},
      {4294967290U, 6, 12},
      {1, 0, 4294967295U},
  };
  for (const auto& c : cases) {
    CAPTURE(c.start, c.end);
    CHECK(profile::duration(tests::sample(0, ProfileStepKind::Idle, "", c.start, c.end)) ==
          c.expected);
  }
}

TEST_CASE("the origin is the earliest first reading by signed distance", "[timeline]") {
  struct Case {
    const char* what;
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> tiles;
    std::uint32_t origin;
  };
  // 4294967200 is 2^32 - 96, so seen from a reading of 100 it lies 196 cycles earlier, and it is
  // the origin whichever tile is listed first. A profile without a single reading gets the origin
  // 0.
  const std::vector<Case> cases = {
      {"no tiles", {}, 0},
      {"only empty tiles", {{}, {}}, 0},
      {"later tile enters later", {{{100, 150}}, {{120, 150}}}, 100},
      {"later tile enters earlier", {{{120, 150}}, {{100, 150}}}, 100},
      {"wrap between tiles, early tile first", {{{4294967200U, 10}}, {{100, 150}}}, 4294967200U},
      {"wrap between tiles, late tile first", {{{100, 150}}, {{4294967200U, 10}}}, 4294967200U},
      {"empty tile before the reference", {{}, {{500, 600}}, {{450, 600}}}, 450},
      {"later samples never move the origin", {{{100, 150}, {5, 9}}, {{120, 150}}}, 100},
      // 2^31 after the reference counts as before it: the signed reading decides.
      {"first readings 2^31 apart", {{{0, 1}}, {{2147483648U, 2147483649U}}}, 2147483648U},
      {"first readings 2^31 - 1 apart", {{{0, 1}}, {{2147483647U, 2147483648U}}}, 0},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    CHECK(profile::cycle_origin(profile_of(c.tiles)) == c.origin);
  }
}

TEST_CASE("the entry span is the offset of the last tile to enter", "[timeline]") {
  const auto owned = profile_of({{{100, 150}, {150, 160}}, {{120, 150}, {150, 160}}});
  const auto origin = profile::cycle_origin(owned);
  // Tile 1 enters at 120, 20 cycles after the origin at 100. The later samples have no part in it.
  CHECK(profile::initial_sample_entry_span(owned, origin) == 20);
  CHECK(profile::initial_sample_entry_span(profile_of({}), 0) == 0);
  CHECK(profile::initial_sample_entry_span(profile_of({{}, {}}), 0) == 0);

  const auto wrapped = profile_of({{{100, 150}}, {{4294967200U, 10}}});
  // The origin is 4294967200, 96 cycles before the wrap, and the other tile enters at 100: 96 +
  // 100 = 196.
  CHECK(profile::initial_sample_entry_span(wrapped, profile::cycle_origin(wrapped)) == 196);
}

TEST_CASE("placement crops and cuts samples on the common time line", "[timeline]") {
  // Tiles enter at 100 and 120; both run until 150, then 10 cycles from 150 to 160.
  const auto owned = profile_of({{{100, 150}, {150, 160}}, {{120, 150}, {150, 160}}});
  const std::uint32_t origin = 100;
  struct Case {
    const char* what;
    std::size_t tile, sample;
    std::uint64_t crop, offset_cycles, end;
    std::uint32_t visible;
  };
  // The numbers are tile, sample, crop, then the expected offset, end and visible length. With a
  // crop of 20, the first tile's entry sample at 0 to 50 loses its first 20 cycles and is placed
  // at 0 to 30. A sample that ends at or before the crop shrinks to length 0 at offset 0.
  const Case cases[] = {
      {"entry sample cut by the crop", 0, 0, 20, 0, 30, 30},
      {"entry sample starting at the crop is whole", 1, 0, 20, 0, 30, 30},
      {"later sample of the first tile", 0, 1, 20, 30, 40, 10},
      {"later sample of the second tile", 1, 1, 20, 30, 40, 10},
      {"shared clock keeps the first entry", 0, 0, 0, 0, 50, 50},
      {"shared clock offsets the later sample", 1, 1, 0, 50, 60, 10},
      {"sample wholly inside the crop", 0, 0, 60, 0, 0, 0},
      {"sample ending exactly at the crop", 0, 0, 50, 0, 0, 0},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    const auto placement =
        profile::place_sample(owned.tiles[c.tile].samples[c.sample], origin, c.crop);
    CHECK(placement.offset_cycles == c.offset_cycles);
    CHECK(placement.end_cycles == c.end);
    CHECK(placement.sample_duration_cycles == c.visible);
  }
}

TEST_CASE("placement handles wraps and empty samples", "[timeline]") {
  const auto wrapped = tests::sample(0, ProfileStepKind::Compute, "k", 4294967290U, 6);
  // The sample's own start is the origin, so it lies at 0, and its 12 cycles run across the wrap.
  const auto placement = profile::place_sample(wrapped, 4294967290U, 0);
  CHECK(placement.offset_cycles == 0);
  CHECK(placement.sample_duration_cycles == 12);

  const auto empty = tests::sample(0, ProfileStepKind::Compute, "k", 70, 70);
  const auto empty_placement = profile::place_sample(empty, 50, 0);
  CHECK(empty_placement.offset_cycles == 20);
  // An empty sample keeps its place: both ends lie at 70 - 50 = 20.
  CHECK(empty_placement.end_cycles == 20);
  CHECK(empty_placement.sample_duration_cycles == 0);

  // Start at the top of the offset range: the end passes 2^32 without wrapping.
  const auto late = tests::sample(0, ProfileStepKind::Compute, "k", 4294967295U, 9);
  const auto late_placement = profile::place_sample(late, 0, 0);
  CHECK(late_placement.offset_cycles == 4294967295U);
  // The sample runs from 2^32 - 1 to a reading of 9, which is 10 cycles. The sum is taken in 64
  // bits; in 32 bits it would come out as 9, before the start.
  CHECK(late_placement.end_cycles == 4294967295ULL + 10);
  CHECK(late_placement.sample_duration_cycles == 10);
}

TEST_CASE("the profile span is the largest cropped end of any sample", "[timeline]") {
  const auto owned = profile_of({{{100, 150}, {150, 160}}, {{120, 150}, {150, 160}}});
  const profile::TimeLine line{.origin_reading = 100, .long_run = false};
  // The last samples end at 160, which is 60 after the origin, and the crop takes 20 off.
  CHECK(profile::profile_span_cycles(owned, line, 20) == 40);
  CHECK(profile::profile_span_cycles(owned, line, 0) == 60);
  // Without samples the span is 0, even when there are tiles.
  CHECK(profile::profile_span_cycles(profile_of({}), {}, 0) == 0);
  CHECK(profile::profile_span_cycles(profile_of({{}, {}}), {}, 0) == 0);
  // Samples of length 0 still count.
  CHECK(profile::profile_span_cycles(profile_of({{{100, 110}, {300, 300}}}), line, 0) == 200);
}

TEST_CASE("cycles convert to milliseconds at the profile's clock", "[timeline]") {
  // 1500 cycles at 1.5 GHz are one microsecond. These are exact comparisons of doubles, so a
  // change in the order of multiplying and dividing can break them.
  CHECK(profile::cycles_to_ms(1500, 1'500'000'000) == 0.001);
  CHECK(profile::cycles_to_ms(10, 1'000'000'000) == 0.00001);
  CHECK(profile::cycles_to_ms(60, 1'000'000'000) == 0.00006);
  // A clock of 0 gives 0 ms instead of a division by zero.
  CHECK(profile::cycles_to_ms(123456, 0) == 0.0);
}

TEST_CASE("a tile's samples follow one another by the nearest signed step", "[timeline]") {
  // Made from a 64-bit one: shifting a 32-bit value by 32 is undefined.
  constexpr std::uint64_t period = std::uint64_t{1} << 32;
  struct Case {
    const char* what;
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> tiles;
    bool long_run;
    // (start, end) positions of every sample, tile after tile.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> positions;
  };
  // In the overlap case, 4294967286 is 10 before the wrap and the sample before it ended at one
  // full period, so the nearest step is 10 back, to period - 10. In the last case the step from
  // 120 to 4294967200 is 216 back, which would give -96. The profile then falls back to offsets
  // modulo 2^32: that sample lies at period - 96, and the first tile's third sample returns to 0.
  const std::vector<Case> cases = {
      {"short run: offsets as ever",
       {{{100, 150}, {150, 160}}, {{120, 150}, {4294967290U, 4}}},
       false,
       {{0, 50}, {50, 60}, {20, 50}, {4294967190U, 4294967200U}}},
      {"two halves of the period and a sample after them",
       {{{0, 2147483648U}, {2147483648U, 0}, {0, 100}}},
       true,
       {{0, period / 2}, {period / 2, period}, {period, period + 100}}},
      {"a sample of 2^32 - 1 cycles is placed whole",
       {{{5, 4}, {4, 14}, {14, 20}}},
       true,
       {{0, period - 1}, {period - 1, period + 9}, {period + 9, period + 15}}},
      {"a small overlap goes back",
       {{{0, 2147483648U}, {2147483648U, 0}, {4294967286U, 20}, {20, 50}}},
       true,
       {{0, period / 2},
        {period / 2, period},
        {period - 10, period + 20},
        {period + 20, period + 50}}},
      {"a gap is kept",
       {{{0, 2147483648U}, {2147483648U, 0}, {30, 40}}},
       true,
       {{0, period / 2}, {period / 2, period}, {period + 30, period + 40}}},
      {"a tile that entered later starts at its offset",
       {{{10, 2147483658U}, {2147483658U, 10}, {10, 20}}, {{1010, 2000}}},
       true,
       {{0, period / 2}, {period / 2, period}, {period, period + 10}, {1000, 1990}}},
      // The step back from the tile's first sample would fall before the origin: the whole
      // profile keeps the offsets modulo 2^32, the long sample of the first tile included.
      {"a sample before the origin keeps today's placement",
       {{{0, 2147483648U}, {2147483648U, 0}, {0, 100}}, {{100, 120}, {4294967200U, 4294967210U}}},
       false,
       {{0, period / 2}, {period / 2, period}, {0, 100}, {100, 120}, {period - 96, period - 86}}},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    const auto owned = profile_of(c.tiles);
    const profile::TimeLine line = profile::time_line(owned);
    CHECK(line.long_run == c.long_run);
    CHECK(line.origin_reading == profile::cycle_origin(owned));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> positions;
    // The plain maximum of the walked ends, to hold against profile_span_cycles without a crop.
    std::uint64_t span = 0;
    for (const auto& tile : owned.tiles) {
      // A new walk for each tile, because a walk places a sample by the ones before it. Carrying
      // one over would continue the next tile from the end of the last.
      profile::TileWalk walk(line);
      for (const auto& sample : tile.samples) {
        const profile::SamplePosition position = walk.next(sample);
        positions.emplace_back(position.start_cycles, position.end_cycles);
        span = std::max(span, position.end_cycles);
        // Without a long run every sample lies where the single-sample placement puts it.
        if (!line.long_run) {
          CHECK(profile::place_sample(sample, line.origin_reading, 0).offset_cycles ==
                position.start_cycles);
        }
      }
    }
    CHECK(positions == c.positions);
    CHECK(profile::profile_span_cycles(owned, line, 0) == span);
    // The lean form of the same profile must be judged the same way.
    CHECK(profile::time_line(vorn::package::to_lean(owned)).long_run == c.long_run);
  }
}

TEST_CASE("cropping a position cuts the sample as placement does", "[timeline]") {
  // Both ends lie above 2^32, so a crop done in 32 bits would give wrong numbers.
  const profile::SamplePosition position{.start_cycles = 5'000'000'000ULL,
                                         .end_cycles = 5'000'000'100ULL};
  const auto whole = profile::crop_position(position, 20);
  CHECK(whole.offset_cycles == 4'999'999'980ULL);
  CHECK(whole.sample_duration_cycles == 100);
  // The crop falls 40 cycles into the sample of 100, which leaves 60, moved to the start of the
  // line.
  const auto cut = profile::crop_position(position, 5'000'000'040ULL);
  CHECK(cut.offset_cycles == 0);
  CHECK(cut.end_cycles == 60);
  CHECK(cut.sample_duration_cycles == 60);
}

TEST_CASE("a generated run longer than the counter's period is placed as its counts add up",
          "[timeline]") {
  // About 5.0e9 cycles on each of two tiles: more than the 2^32 of the counter.
  const vorn::package::LeanProfile profile =
      vorn::synthetic::generate_profile({.tiles = 2, .supersteps = 420'000, .seed = 5});
  const profile::TimeLine line = profile::time_line(profile);
  // The test is about the long placement, so a generator that came to make shorter runs must fail
  // here.
  REQUIRE(line.long_run);

  // The plain count: each tile's readings unwrapped in order (a reading below the one
  // before it has passed a wrap), from the tile's entry at its offset from the origin.
  struct Interval {
    std::uint64_t start, end;
  };
  std::vector<Interval> compute;
  std::map<std::pair<std::uint32_t, std::uint32_t>,
           std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>
      exchanges;  // (epoch, phase) -> first entry, last entry, last exit
  std::uint64_t span = 0;
  std::uint64_t entry_span = 0;
  for (const auto& tile : profile.tiles) {
    const auto samples = vorn::package::samples_of(profile, tile);
    const std::uint64_t entry =
        profile::counter_offset(samples.front().start_cycle, line.origin_reading);
    entry_span = std::max(entry_span, entry);
    std::uint64_t wraps = 0;
    std::uint32_t previous = samples.front().start_cycle;
    // Keeps the last reading and the wraps between calls, so it must see the readings in time
    // order. With a first reading of 100, a later 40 is below the one before it and adds 2^32: the
    // result is entry + 2^32 + 40 - 100. This can miss a wrap only if a single step is a full
    // period or longer.
    const auto unwrapped = [&](std::uint32_t reading) {
      if (reading < previous) {
        wraps += std::uint64_t{1} << 32;
      }
      previous = reading;
      // The first reading is subtracted last, so the unsigned sum does not drop below zero on the
      // way.
      return entry + wraps + reading - samples.front().start_cycle;
    };
    for (const auto& sample : samples) {
      // The start has to be unwrapped before the end, in a statement of its own, because each call
      // changes what the next one compares with.
      const std::uint64_t start = unwrapped(sample.start_cycle);
      const std::uint64_t end = unwrapped(sample.end_cycle);
      span = std::max(span, end);
      const auto& step = profile.steps[sample.step_id];
      if (step.kind == ProfileStepKind::Compute && end > start) {
        compute.push_back({start, end});
      }
      if (step.kind == ProfileStepKind::Exchange) {
        const auto key = std::pair{step.epoch, step.phase};
        // The values are used only when the key is new. An exchange already seen keeps what it
        // has, and the lines below widen it with this tile's times, so the order of the tiles does
        // not matter.
        auto [found, added] = exchanges.try_emplace(key, start, start, end);
        auto& [first_entry, last_entry, last_exit] = found->second;
        first_entry = std::min(first_entry, start);
        last_entry = std::max(last_entry, start);
        last_exit = std::max(last_exit, end);
      }
    }
  }
  // The sum below needs the intervals in order of their start.
  std::ranges::sort(compute, {}, &Interval::start);
  std::uint64_t compute_cycles = 0;
  std::uint64_t covered_to = 0;
  for (const auto& [start, end] : compute) {
    // Counts the cycles in which at least one tile computes, each of them once. For 0 to 10 and 5
    // to 12, the first adds 10 and the second only 10 to 12, so 12 in all. An interval that lies
    // wholly inside what is covered adds 0; without the test, its unsigned difference would wrap.
    const std::uint64_t from = std::max(start, covered_to);
    compute_cycles += end > from ? end - from : 0;
    covered_to = std::max(covered_to, end);
  }
  CHECK(span > std::uint64_t{5'000'000'000});

  profile::Query by_kind;
  by_kind.group_by = profile::GroupBy::Kind;
  // On the shared clock nothing is cropped, so the span must equal the plain count.
  by_kind.shared_clock = true;
  const auto shared = profile::query(profile, by_kind);
  CHECK(shared.profile_span_cycles == span);
  const auto compute_group =
      std::ranges::find(shared.groups, "compute", &profile::GroupSummary::name);
  REQUIRE(compute_group != shared.groups.end());
  // phase_cycles counts time in which tiles compute together once, unlike a sum over the tiles.
  CHECK(compute_group->phase_cycles == compute_cycles);

  by_kind.shared_clock = false;
  // Without the shared clock, everything before the last tile's entry is cropped away.
  CHECK(profile::query(profile, by_kind).profile_span_cycles == span - entry_span);

  // Every exchange's entries and exit, as one list: a few hundred thousand separate checks
  // would cost more than the analysis.
  std::map<std::pair<std::uint32_t, std::uint32_t>,
           std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>
      analysed;
  for (const auto& boundary : profile::exchange_boundaries(profile)) {
    analysed[{boundary.epoch, boundary.phase}] = {
        boundary.first_entry_cycles, boundary.last_entry_cycles, boundary.last_exit_cycles};
  }
  CHECK(analysed == exchanges);
}

TEST_CASE("the analyses given the profile's time line equal those that find it, and follow it",
          "[timeline]") {
  using Kind = ProfileStepKind;
  // Half of 2^32. Two such steps bring a 32-bit reading back to where it was.
  constexpr std::uint32_t half = std::uint32_t{1} << 31U;
  // Two tiles that compute for half the counter's period between syncs, three times: the
  // run is 1.5 periods long, placed as a long run.
  Profile long_run{.clock_hz = 1'000'000'000, .tiles = {}};
  for (std::uint32_t tile = 0; tile < 2; ++tile) {
    TileProfile samples{.physical_tile = tile, .samples = {}};
    std::uint32_t at = 10 * tile;
    for (std::uint32_t phase = 0; phase < 3; ++phase) {
      // The end is meant to wrap: `at` is a 32-bit reading, and unsigned addition goes round at
      // 2^32.
      samples.samples.push_back(tests::sample(2 * phase, Kind::Compute, "k", at, at + half));
      at += half;
      // Tile 0 runs 10 cycles ahead, and its sync starts 10 cycles after its compute ends. If tile
      // 0 stops computing at h, tile 1 stops at h + 10, and both enter the sync at h + 10. They
      // leave at h + 30 and h + 40, so the lead stays the same in each round.
      samples.samples.push_back(
          tests::sample(2 * phase + 1, Kind::Synchronization, "", at + 10 * (1 - tile), at + 30));
      at += 30;
    }
    long_run.tiles.push_back(std::move(samples));
  }
  struct Case {
    const char* name;
    vorn::package::LeanProfile profile;
  };
  const std::vector<Case> cases = {
      {"a long run", vorn::package::to_lean(long_run)},
      {"a generated run", vorn::synthetic::generate_profile({.tiles = 6, .supersteps = 20})},
  };
  for (const Case& test : cases) {
    CAPTURE(test.name);
    const vorn::package::LeanProfile& profile = test.profile;
    const profile::TimeLine line = profile::time_line(profile);
    profile::Query by_kind;
    by_kind.group_by = profile::GroupBy::Kind;
    CHECK(profile::query(profile, line, by_kind) == profile::query(profile, by_kind));
    // One side also runs on two threads, so the time line and the threads are checked together.
    CHECK(profile::analyze_exchanges(profile, line, {.threads = 2}) ==
          profile::analyze_exchanges(profile));
    CHECK(profile::profile_activity(profile, line) == profile::profile_activity(profile));
    CHECK(profile::time_grid(profile, line, {.columns = 50}) ==
          profile::time_grid(profile, {.columns = 50}));
    const profile::AdviceOptions advice;
    CHECK(profile::advise(profile, line, advice) == profile::advise(profile, advice));
  }
  // Told that the long run wraps within the period, the analyses place it so.
  const vorn::package::LeanProfile& profile = cases.front().profile;
  const profile::TimeLine line = profile::time_line(profile);
  REQUIRE(line.long_run);
  // Only the flag differs from the true time line, so the differences below come from it alone.
  const profile::TimeLine wrapped{.origin_reading = line.origin_reading, .long_run = false};
  profile::Query by_kind;
  by_kind.group_by = profile::GroupBy::Kind;
  // The equal results above would also appear if the line passed in were ignored and found again.
  // A wrong line that changes the result shows that it is used.
  CHECK(profile::query(profile, wrapped, by_kind).profile_span_cycles !=
        profile::query(profile, line, by_kind).profile_span_cycles);
  CHECK(profile::profile_activity(profile, wrapped).supersteps.span_cycles !=
        profile::profile_activity(profile, line).supersteps.span_cycles);
  CHECK(profile::time_grid(profile, wrapped).span_cycles !=
        profile::time_grid(profile, line).span_cycles);
  CHECK(profile::advise(profile, wrapped, {})->observed_span_cycles !=
        profile::advise(profile, line, {})->observed_span_cycles);
}
