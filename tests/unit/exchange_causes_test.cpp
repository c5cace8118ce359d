#include "vorn/profile/exchange_causes.hpp"

#include <catch2/catch.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "printers.hpp"

using vorn::package::CycleSample;
using vorn::package::LeanProfile;
using vorn::package::Profile;
using vorn::package::ProfileStepKind;
using vorn::package::TileProfile;
namespace profile = vorn::profile;

namespace {

// A superstep of one tile: kernels run back to back from `start`, then the exchange of
// `phase`; each entry of `kernels` is (kernel, cycles). The kernel steps are of phase 1
// for every superstep, so that the same kernel is the same step in each.
struct Step {
  std::string kernel;
  std::uint32_t cycles = 0;
};

void append_superstep(TileProfile& tile, std::uint32_t& at, const std::vector<Step>& steps,
                      std::uint32_t exchange_phase, std::uint32_t exchange_cycles) {
  for (const auto& step : steps) {
    auto sample = tests::sample(1, ProfileStepKind::Compute, step.kernel, at, at + step.cycles);
    sample.step.operation = step.kernel + "/op";
    tile.samples.push_back(sample);
    at += step.cycles;
  }
  tile.samples.push_back(
      tests::sample(exchange_phase, ProfileStepKind::Exchange, "", at, at + exchange_cycles));
  at += exchange_cycles;
}

// Tiles 0..n-1, each with one superstep of the given steps from `starts[tile]`.
LeanProfile one_superstep(const std::vector<std::vector<Step>>& steps_of_tile,
                          const std::vector<std::uint32_t>& starts) {
  Profile profile{.clock_hz = 1'000'000'000, .tiles = {}};
  for (std::uint32_t tile = 0; tile < steps_of_tile.size(); ++tile) {
    TileProfile tile_profile{.physical_tile = tile, .samples = {}};
    std::uint32_t at = starts[tile];
    append_superstep(tile_profile, at, steps_of_tile[tile], 3, 100);
    profile.tiles.push_back(std::move(tile_profile));
  }
  return vorn::package::to_lean(profile);
}

// Every counter reading moved by `shift`, modulo 2^32.
LeanProfile shift_counters(LeanProfile run, std::uint32_t shift) {
  for (auto& sample : run.samples.owned()) {
    sample.start_cycle += shift;
    sample.end_cycle += shift;
  }
  return run;
}

void check_adds_up(const profile::ExchangeCauses& causes) {
  // Every step is named once, at its id, and everything that refers to one finds it.
  REQUIRE(causes.steps.size() == causes.ranking.size());
  for (std::size_t id = 0; id < causes.steps.size(); ++id) {
    CHECK(causes.steps[id].step_id == id);
    CHECK(causes.ranking[id].step_id == id);
  }
  for (const auto& cause : causes.causes) {
    CHECK(cause.step_id < causes.steps.size());
  }
  std::uint64_t ranked = 0;
  for (const auto& total : causes.ranking) {
    ranked += total.explained_cycles;
  }
  CHECK(ranked + causes.remainder_cycles == causes.arrival_spread_cycles);
  for (const auto& boundary : causes.boundaries) {
    std::uint64_t explained = 0;
    for (const auto& cause : profile::causes_of(causes, boundary)) {
      explained += cause.explained_cycles;
      CHECK(cause.explained_cycles <= cause.excess_cycles);
      CHECK(cause.epoch == boundary.epoch);
      CHECK(cause.phase == boundary.phase);
    }
    CHECK(explained == boundary.explained_cycles);
    CHECK(explained + boundary.remainder_cycles == boundary.arrival_spread_cycles);
  }
}

}  // namespace

TEST_CASE("apportion shares a total by largest remainder", "[causes][apportion]") {
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t total;
    std::vector<std::uint64_t> weights;
    std::vector<std::uint64_t> shares;
  };
  const std::vector<Case> cases{
      {100, {1, 0, 3}, {25, 0, 75}},
      // 3.33 each: the one unit left over goes to the first of the equal remainders.
      {10, {1, 1, 1}, {4, 3, 3}},
      {2, {1, 1, 1}, {1, 1, 0}},
      // 133.33 and 66.67: the larger remainder takes the unit.
      {200, {200, 100}, {133, 67}},
      {5, {1, 3, 1, 0}, {1, 3, 1, 0}},
      // 7 * (2 2 3) / 7 exactly, and 8 * (2 2 3) / 7 = 2.29 2.29 3.43: one unit to the .43.
      {8, {2, 2, 3}, {2, 2, 4}},
      {0, {4, 5}, {0, 0}},
      {7, {0, 0}, {0, 0}},
      {7, {}, {}},
      // Products far beyond 64 bits.
      {most, {most, most}, {most / 2 + 1, most / 2}},
  };
  for (const auto& test : cases) {
    CAPTURE(test.total, test.weights);
    CHECK(profile::apportion(test.total, test.weights) == test.shares);
  }
}

TEST_CASE("one slow kernel on one tile takes the whole spread", "[causes]") {
  // Three tiles run a and b in 1000 + 500 cycles; tile 3 runs a in 1300.
  const std::vector<Step> usual{{"a", 1000}, {"b", 500}};
  const LeanProfile run =
      one_superstep({usual, usual, usual, {{"a", 1300}, {"b", 500}}}, {0, 0, 0, 0});
  const auto causes = profile::exchange_causes(run);
  REQUIRE(causes.boundaries.size() == 1);
  const auto& boundary = causes.boundaries[0];
  CHECK(boundary.phase == 3);
  CHECK(boundary.last_arriving_tile == 3);
  CHECK(boundary.arrival_spread_cycles == 300);
  REQUIRE(profile::causes_of(causes, boundary).size() == 1);
  CHECK(
      profile::step_of(causes, profile::causes_of(causes, boundary)[0].step_id) ==
      profile::StepIdentity{.kind = ProfileStepKind::Compute, .kernel = "a", .operation = "a/op"});
  CHECK(profile::causes_of(causes, boundary)[0].last_tile_cycles == 1300);
  CHECK(profile::causes_of(causes, boundary)[0].median_cycles == 1000);
  CHECK(profile::causes_of(causes, boundary)[0].compared_tile_count == 3);
  CHECK(profile::causes_of(causes, boundary)[0].excess_cycles == 300);
  CHECK(profile::causes_of(causes, boundary)[0].explained_cycles == 300);
  CHECK(boundary.remainder_cycles == 0);
  REQUIRE(causes.ranking.size() == 1);
  CHECK(profile::step_of(causes, causes.ranking[0].step_id).kernel == "a");
  CHECK(causes.ranking[0].explained_cycles == 300);
  CHECK(causes.ranking[0].boundary_count == 1);
  CHECK(causes.remainder_cycles == 0);
  CHECK(causes.arrival_spread_cycles == 300);
}

TEST_CASE("two slow steps share the spread in proportion to their excess", "[causes]") {
  // The last tile entered 100 cycles before the others, so its excess of 300 is more
  // than the spread of 200: a gets 200 * 2/3 = 133.3, b 66.7; b's larger remainder
  // takes the last cycle.
  const std::vector<Step> usual{{"a", 1000}, {"b", 500}};
  const LeanProfile run =
      one_superstep({usual, usual, usual, {{"a", 1200}, {"b", 600}}}, {100, 100, 100, 0});
  const auto causes = profile::exchange_causes(run);
  REQUIRE(causes.boundaries.size() == 1);
  const auto& boundary = causes.boundaries[0];
  CHECK(boundary.arrival_spread_cycles == 200);
  REQUIRE(profile::causes_of(causes, boundary).size() == 2);
  CHECK(profile::step_of(causes, profile::causes_of(causes, boundary)[0].step_id).kernel == "a");
  CHECK(profile::causes_of(causes, boundary)[0].excess_cycles == 200);
  CHECK(profile::causes_of(causes, boundary)[0].explained_cycles == 133);
  CHECK(profile::step_of(causes, profile::causes_of(causes, boundary)[1].step_id).kernel == "b");
  CHECK(profile::causes_of(causes, boundary)[1].excess_cycles == 100);
  CHECK(profile::causes_of(causes, boundary)[1].explained_cycles == 67);
  CHECK(boundary.remainder_cycles == 0);
  check_adds_up(causes);
}

TEST_CASE("what excess does not explain is the remainder", "[causes]") {
  const std::vector<Step> usual{{"a", 1000}, {"b", 500}};
  SECTION("excess short of the spread explains itself") {
    // The first tile to arrive was quicker than the median: 1000 + 400. The last tile's
    // excess of 150 on a explains 150 of the spread of 250.
    const LeanProfile run = one_superstep(
        {usual, usual, {{"a", 1000}, {"b", 400}}, {{"a", 1150}, {"b", 500}}}, {0, 0, 0, 0});
    const auto causes = profile::exchange_causes(run);
    const auto& boundary = causes.boundaries.at(0);
    CHECK(boundary.arrival_spread_cycles == 250);
    REQUIRE(profile::causes_of(causes, boundary).size() == 1);
    CHECK(profile::causes_of(causes, boundary)[0].explained_cycles == 150);
    CHECK(boundary.remainder_cycles == 100);
  }
  SECTION("a step that no other tile ran") {
    const LeanProfile run = one_superstep(
        {usual, usual, usual, {{"a", 1000}, {"wait", 300}, {"b", 500}}}, {0, 0, 0, 0});
    const auto causes = profile::exchange_causes(run);
    const auto& boundary = causes.boundaries.at(0);
    CHECK(boundary.arrival_spread_cycles == 300);
    CHECK(profile::causes_of(causes, boundary).empty());
    CHECK(boundary.remainder_cycles == 300);
    CHECK(causes.ranking.empty());
    CHECK(causes.remainder_cycles == 300);
  }
  SECTION("a superstep that began late") {
    // Tile 3's first exchange ran 400 cycles longer, so its second superstep starts late
    // and runs no step slower than the others.
    Profile owned{.clock_hz = 1'000'000'000, .tiles = {}};
    for (std::uint32_t tile = 0; tile < 4; ++tile) {
      TileProfile tile_profile{.physical_tile = tile, .samples = {}};
      std::uint32_t at = 0;
      append_superstep(tile_profile, at, usual, 3, tile == 3 ? 500 : 100);
      append_superstep(tile_profile, at, usual, 6, 100);
      owned.tiles.push_back(std::move(tile_profile));
    }
    const auto causes = profile::exchange_causes(vorn::package::to_lean(owned));
    REQUIRE(causes.boundaries.size() == 2);
    const auto& second = causes.boundaries[1];
    CHECK(second.phase == 6);
    CHECK(second.last_arriving_tile == 3);
    CHECK(second.arrival_spread_cycles == 400);
    CHECK(profile::causes_of(causes, second).empty());
    CHECK(second.remainder_cycles == 400);
  }
  SECTION("a spread of zero explains nothing, though excess remains visible") {
    // Tile 0 ran a 100 slower and b 100 faster, arriving with the others; the first of
    // equal latest entries, it counts as the last tile.
    const LeanProfile run =
        one_superstep({{{"a", 1100}, {"b", 400}}, usual, usual, usual}, {0, 0, 0, 0});
    const auto causes = profile::exchange_causes(run);
    const auto& boundary = causes.boundaries.at(0);
    CHECK(boundary.arrival_spread_cycles == 0);
    CHECK(boundary.last_arriving_tile == 0);
    REQUIRE(profile::causes_of(causes, boundary).size() == 1);
    CHECK(profile::step_of(causes, profile::causes_of(causes, boundary)[0].step_id).kernel == "a");
    CHECK(profile::causes_of(causes, boundary)[0].excess_cycles == 100);
    CHECK(profile::causes_of(causes, boundary)[0].explained_cycles == 0);
    CHECK(boundary.remainder_cycles == 0);
    REQUIRE(causes.ranking.size() == 1);
    CHECK(causes.ranking[0].excess_cycles == 100);
    CHECK(causes.ranking[0].explained_cycles == 0);
  }
}

TEST_CASE("a step run twice in a superstep counts with its total", "[causes]") {
  // a twice on every tile; on tile 3 one of its runs is 90 cycles slower.
  const std::vector<Step> usual{{"a", 400}, {"b", 500}, {"a", 400}};
  const LeanProfile run =
      one_superstep({usual, usual, usual, {{"a", 400}, {"b", 500}, {"a", 490}}}, {0, 0, 0, 0});
  const auto causes = profile::exchange_causes(run);
  const auto& boundary = causes.boundaries.at(0);
  REQUIRE(profile::causes_of(causes, boundary).size() == 1);
  CHECK(profile::causes_of(causes, boundary)[0].last_tile_cycles == 890);
  CHECK(profile::causes_of(causes, boundary)[0].median_cycles == 800);
  CHECK(profile::causes_of(causes, boundary)[0].explained_cycles == 90);
}

TEST_CASE("the median is the lower one of the other tiles", "[causes]") {
  // Others ran a in 900, 1000, 1100 and 1200 cycles: the lower median is 1000. Tile 4
  // arrives last with 1250, 350 after tile 0.
  const LeanProfile run = one_superstep(
      {{{"a", 900}}, {{"a", 1000}}, {{"a", 1100}}, {{"a", 1200}}, {{"a", 1250}}}, {0, 0, 0, 0, 0});
  const auto causes = profile::exchange_causes(run);
  const auto& boundary = causes.boundaries.at(0);
  REQUIRE(profile::causes_of(causes, boundary).size() == 1);
  CHECK(profile::causes_of(causes, boundary)[0].median_cycles == 1000);
  CHECK(profile::causes_of(causes, boundary)[0].compared_tile_count == 4);
  CHECK(profile::causes_of(causes, boundary)[0].excess_cycles == 250);
  CHECK(profile::causes_of(causes, boundary)[0].explained_cycles == 250);
  CHECK(boundary.remainder_cycles == 100);
}

TEST_CASE("counter wraps and entry skew leave the causes unchanged", "[causes]") {
  // Two supersteps; tile 2 is slow in a first, tile 1 in b second.
  Profile owned{.clock_hz = 1'000'000'000, .tiles = {}};
  for (std::uint32_t tile = 0; tile < 4; ++tile) {
    TileProfile tile_profile{.physical_tile = tile, .samples = {}};
    std::uint32_t at = 0;
    append_superstep(tile_profile, at, {{"a", tile == 2 ? 1300U : 1000U}, {"b", 500}}, 3, 100);
    append_superstep(tile_profile, at, {{"a", 1000}, {"b", tile == 1 ? 1000U : 500U}}, 6, 100);
    owned.tiles.push_back(std::move(tile_profile));
  }
  const LeanProfile run = vorn::package::to_lean(owned);
  const auto expected = profile::exchange_causes(run);
  REQUIRE(expected.boundaries.size() == 2);
  CHECK(expected.boundaries[0].last_arriving_tile == 2);
  CHECK(expected.boundaries[1].last_arriving_tile == 1);
  REQUIRE(profile::causes_of(expected, expected.boundaries[0]).size() == 1);
  REQUIRE(profile::causes_of(expected, expected.boundaries[1]).size() == 1);
  CHECK(profile::causes_of(expected, expected.boundaries[0])[0].explained_cycles == 300);
  CHECK(profile::causes_of(expected, expected.boundaries[1])[0].explained_cycles == 500);

  SECTION("the counter wraps inside a superstep") {
    // 900 and 1700 cycles before the wrap: inside the first and the second superstep.
    for (const std::uint32_t shift : {4294966396U, 4294965596U, 123456789U}) {
      CAPTURE(shift);
      CHECK(profile::exchange_causes(shift_counters(run, shift)) == expected);
    }
  }
  SECTION("one tile entered the run long before the others") {
    // Tile 0 waited 5000 cycles for the host before its first step, starting before the
    // counter wrapped; nobody else ran that step.
    Profile skewed = owned;
    auto& first_tile = skewed.tiles[0].samples;
    first_tile.insert(first_tile.begin(),
                      tests::sample(0, ProfileStepKind::Idle, "", 4294962296U, 0));
    CHECK(profile::exchange_causes(vorn::package::to_lean(skewed)) == expected);
  }
}

TEST_CASE("causes of given boundaries, and of boundaries the profile lacks", "[causes]") {
  const std::vector<Step> usual{{"a", 1000}, {"b", 500}};
  const LeanProfile run =
      one_superstep({usual, usual, usual, {{"a", 1300}, {"b", 500}}}, {0, 0, 0, 0});
  const auto boundaries = profile::exchange_boundaries(run);
  CHECK(profile::exchange_causes(run, boundaries) == profile::exchange_causes(run));
  CHECK(profile::exchange_causes(run, {}).boundaries.empty());

  profile::ExchangeBoundary missing = boundaries.at(0);
  missing.phase = 99;
  const auto causes = profile::exchange_causes(run, std::vector{missing});
  REQUIRE(causes.boundaries.size() == 1);
  CHECK(profile::causes_of(causes, causes.boundaries[0]).empty());
  CHECK(causes.boundaries[0].remainder_cycles == 300);
}

TEST_CASE("samples whose step is missing from the table are skipped", "[causes]") {
  const std::vector<Step> usual{{"a", 1000}, {"b", 500}};
  LeanProfile run = one_superstep({usual, usual, usual, {{"a", 1300}, {"b", 500}}}, {0, 0, 0, 0});
  const auto expected = profile::exchange_causes(run);
  // A stray sample in tile 3's superstep with a step id beyond the table.
  const auto& tile = run.tiles[3];
  run.samples.insert(run.samples.begin() + static_cast<std::ptrdiff_t>(tile.first_sample + 1),
                     {.step_id = 999, .start_cycle = 1300, .end_cycle = 1300});
  ++run.tiles[3].sample_count;
  CHECK(profile::exchange_causes(run) == expected);
}

TEST_CASE("a long superstep finds its steps among many", "[causes]") {
  // Twenty kernels, the others running them in reverse order; the last tile is 70 cycles
  // slower in k17 and 30 in k3.
  std::vector<Step> forward;
  for (std::uint32_t index = 0; index < 20; ++index) {
    std::string kernel = "k";
    kernel += std::to_string(index);
    forward.push_back({kernel, 100 + index});
  }
  const std::vector<Step> backward(forward.rbegin(), forward.rend());
  std::vector<Step> slow = forward;
  slow[17].cycles += 70;
  slow[3].cycles += 30;
  const LeanProfile run = one_superstep({backward, forward, backward, slow}, {0, 0, 0, 0});
  const auto causes = profile::exchange_causes(run);
  const auto& boundary = causes.boundaries.at(0);
  CHECK(boundary.arrival_spread_cycles == 100);
  REQUIRE(profile::causes_of(causes, boundary).size() == 2);
  CHECK(profile::step_of(causes, profile::causes_of(causes, boundary)[0].step_id).kernel == "k17");
  CHECK(profile::causes_of(causes, boundary)[0].explained_cycles == 70);
  CHECK(profile::causes_of(causes, boundary)[0].compared_tile_count == 3);
  CHECK(profile::step_of(causes, profile::causes_of(causes, boundary)[1].step_id).kernel == "k3");
  CHECK(profile::causes_of(causes, boundary)[1].explained_cycles == 30);
}

TEST_CASE("a tile that entered an exchange twice is compared at its later entry", "[causes]") {
  // Tile 1 entered exchange 3, ran c and entered it again: its superstep before the later
  // entry holds c alone, so only tiles 0 and 2 compare for a and b.
  Profile owned{.clock_hz = 1'000'000'000, .tiles = {}};
  for (std::uint32_t tile = 0; tile < 4; ++tile) {
    TileProfile tile_profile{.physical_tile = tile, .samples = {}};
    std::uint32_t at = 0;
    append_superstep(tile_profile, at, {{"a", tile == 3 ? 1300U : 1000U}, {"b", 500}}, 3, 100);
    if (tile == 1) {
      append_superstep(tile_profile, at, {{"c", 50}}, 3, 50);
    }
    owned.tiles.push_back(std::move(tile_profile));
  }
  const auto causes = profile::exchange_causes(vorn::package::to_lean(owned));
  const auto& boundary = causes.boundaries.at(0);
  CHECK(boundary.last_arriving_tile == 3);
  CHECK(boundary.arrival_spread_cycles == 300);
  REQUIRE(profile::causes_of(causes, boundary).size() == 1);
  CHECK(profile::step_of(causes, profile::causes_of(causes, boundary)[0].step_id).kernel == "a");
  CHECK(profile::causes_of(causes, boundary)[0].compared_tile_count == 2);
  CHECK(profile::causes_of(causes, boundary)[0].explained_cycles == 300);
}

TEST_CASE("causes_of gives a boundary's causes and stays inside the list", "[causes]") {
  const std::vector<Step> usual{{"a", 1000}, {"b", 500}};
  Profile owned{.clock_hz = 1'000'000'000, .tiles = {}};
  for (std::uint32_t tile = 0; tile < 3; ++tile) {
    TileProfile tile_profile{.physical_tile = tile, .samples = {}};
    std::uint32_t at = 0;
    append_superstep(tile_profile, at, {{"a", tile == 2 ? 1300U : 1000U}, {"b", 500}}, 3, 100);
    append_superstep(tile_profile, at, {{"a", 1000}, {"b", tile == 0 ? 900U : 500U}}, 6, 100);
    owned.tiles.push_back(std::move(tile_profile));
  }
  const auto causes = profile::exchange_causes(vorn::package::to_lean(owned));
  REQUIRE(causes.boundaries.size() == 2);
  REQUIRE(causes.causes.size() == 2);
  CHECK(causes.boundaries[0].first_cause == 0);
  CHECK(causes.boundaries[0].cause_count == 1);
  CHECK(causes.boundaries[1].first_cause == 1);
  CHECK(profile::step_of(causes, profile::causes_of(causes, causes.boundaries[1]).front().step_id)
            .kernel == "b");
  check_adds_up(causes);

  profile::BoundaryCauses beyond = causes.boundaries[1];
  beyond.first_cause = 1;
  beyond.cause_count = 5;
  CHECK(profile::causes_of(causes, beyond).size() == 1);
  beyond.first_cause = 9;
  CHECK(profile::causes_of(causes, beyond).empty());
}

TEST_CASE("a step is named once, in full, however many causes refer to it", "[causes]") {
  // One long-named kernel is slow on the last tile before each of three exchanges.
  const std::string long_name = std::string(252, 'a') + "\xc3\xa9" + std::string(1000, 'z');
  Profile owned{.clock_hz = 1'000'000'000, .tiles = {}};
  for (std::uint32_t tile = 0; tile < 4; ++tile) {
    TileProfile tile_profile{.physical_tile = tile, .samples = {}};
    std::uint32_t at = 0;
    for (const std::uint32_t phase : {3U, 6U, 9U}) {
      append_superstep(tile_profile, at, {{long_name, tile == 3 ? 1300U : 1000U}, {"b", 500}},
                       phase, 100);
    }
    owned.tiles.push_back(std::move(tile_profile));
  }
  const auto causes = profile::exchange_causes(vorn::package::to_lean(owned));
  REQUIRE(causes.causes.size() == 3);
  REQUIRE(causes.steps.size() == 1);
  CHECK(causes.steps[0].step == profile::StepIdentity{.kind = ProfileStepKind::Compute,
                                                      .kernel = long_name,
                                                      .operation = long_name + "/op"});
  for (const auto& cause : causes.causes) {
    CHECK(cause.step_id == 0);
    CHECK(cause.explained_cycles == 300);
  }
  REQUIRE(causes.ranking.size() == 1);
  CHECK(causes.ranking[0].explained_cycles == 900);
  CHECK(causes.ranking[0].boundary_count == 3);
  check_adds_up(causes);
  // An id that no step has finds an empty identity rather than another step.
  CHECK(profile::step_of(causes, 1) == profile::StepIdentity{});
}
