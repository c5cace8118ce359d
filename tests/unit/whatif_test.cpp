#include "vorn/profile/whatif.hpp"

#include <catch2/catch.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/json/read.hpp"
#include "vorn/profile/timeline.hpp"
#include "vorn/synthetic/generate.hpp"

using vorn::package::LeanProfile;
using vorn::package::LeanSample;
using vorn::package::ProfileStep;
using vorn::package::ProfileStepKind;
namespace profile = vorn::profile;

namespace {

// One sample of a hand-built profile: its step and its positions from a counter base.
struct Placed {
  ProfileStep step;
  std::uint64_t start = 0;  // positions beyond 2^32 make readings that wrap
  std::uint64_t end = 0;
};

// The operation differs from the kernel name, so that tests can tell a match on the operation from
// a match on the kernel: kernel gemm has operation op/gemm.
ProfileStep compute(const std::string& kernel) {
  ProfileStep step;
  step.kind = ProfileStepKind::Compute;
  step.kernel = kernel;
  step.operation = "op/" + kernel;
  return step;
}

// The operation depends on the phase alone, so an exchange and a synchronization of one phase and
// epoch differ in nothing but their kind. The test of separate barriers relies on this.
ProfileStep barrier(ProfileStepKind kind, std::uint32_t phase, std::uint32_t epoch = 0) {
  ProfileStep step;
  step.kind = kind;
  step.phase = phase;
  step.epoch = epoch;
  step.operation = "barrier" + std::to_string(phase);
  return step;
}

ProfileStep sync(std::uint32_t phase) {
  return barrier(ProfileStepKind::Synchronization, phase);
}

// A lean profile of the given tiles; readings are `base` plus the positions, so a base near
// the top of the counter makes them wrap.
LeanProfile profile_of(const std::vector<std::vector<Placed>>& tiles, std::uint32_t base = 1000) {
  LeanProfile lean;
  lean.clock_hz = 1'000'000'000;
  // The interner writes into lean.steps, so that vector is filled as a side effect of the calls to
  // intern below and holds no step beyond those the samples use.
  vorn::package::StepInterner steps(lean.steps);
  // Samples are appended tile after tile, so a tile's samples form one contiguous run.
  // first_sample has to be read before the tile's first sample is pushed; a tile without samples
  // keeps a count of 0.
  for (std::uint32_t tile = 0; tile < tiles.size(); ++tile) {
    lean.tiles.push_back(
        {.physical_tile = tile, .first_sample = lean.samples.size(), .sample_count = 0});
    for (const Placed& placed : tiles[tile]) {
      // Positions are cut to 32 bits and added in unsigned arithmetic, so readings wrap modulo
      // 2^32. With base 4294967145, position 100 reads 4294967245 and position 310 reads 159, an
      // end below its start that still stands for 210 cycles.
      lean.samples.push_back({.step_id = steps.intern(placed.step),
                              .start_cycle = base + static_cast<std::uint32_t>(placed.start),
                              .end_cycle = base + static_cast<std::uint32_t>(placed.end)});
      ++lean.tiles.back().sample_count;
    }
  }
  return lean;
}

// Three tiles, two syncs. Tile 2 reaches the first sync last (after kernel c), tile 1 the
// second (after its long kernel b); tile 2 has a gap of 2 cycles before its kernel a.
//   tile 0: a [0,100)  S1 [100,310)  b [310,360)  S2 [360,470)
//   tile 1: a [0,200)  S1 [200,305)  b [305,455)  S2 [455,465)
//   tile 2: c [0,300)  S1 [300,308)  a [310,360)  S2 [360,475)
// S1's latest start is 300, S2's 455; the observed span 475.
LeanProfile three_tiles() {
  return profile_of({
      {{compute("a"), 0, 100}, {sync(1), 100, 310}, {compute("b"), 310, 360}, {sync(2), 360, 470}},
      {{compute("a"), 0, 200}, {sync(1), 200, 305}, {compute("b"), 305, 455}, {sync(2), 455, 465}},
      {{compute("c"), 0, 300}, {sync(1), 300, 308}, {compute("a"), 310, 360}, {sync(2), 360, 475}},
  });
}

// Both texts must parse: value() throws on an error, so a mistyped selector or factor ends the
// test case instead of quietly testing something else.
profile::ScaleChange change(const std::string& selector, const std::string& factor) {
  return {.selector = profile::parse_sample_selector(selector).value(),
          .factor = profile::parse_scale_factor(factor).value()};
}

profile::WhatIfResult run(const LeanProfile& lean, std::vector<profile::ScaleChange> changes,
                          bool balance = false) {
  const auto result = profile::what_if(lean, {.changes = std::move(changes), .balance = balance});
  REQUIRE(result.has_value());
  return *result;
}

// The observed positions on the uncropped time line, tile after tile.
std::vector<profile::SamplePosition> observed_positions(const LeanProfile& lean) {
  std::vector<profile::SamplePosition> positions;
  const profile::TimeLine line = profile::time_line(lean);
  for (const auto& tile : lean.tiles) {
    // The walk carries state from one sample to the next, since a 32-bit reading alone does not
    // say how often the counter has wrapped. It is therefore started afresh for each tile and fed
    // that tile's samples in order.
    profile::TileWalk walk(line);
    for (const auto& sample : vorn::package::samples_of(lean, tile)) {
      positions.push_back(walk.next(sample));
    }
  }
  return positions;
}

void check_identity(const LeanProfile& lean) {
  const auto replayed = profile::replay_positions(lean, {});
  REQUIRE(replayed.has_value());
  const auto observed = observed_positions(lean);
  REQUIRE(replayed->size() == observed.size());
  std::size_t moved = 0;
  for (std::size_t index = 0; index < observed.size(); ++index) {
    if ((*replayed)[index].start_cycles != observed[index].start_cycles ||
        (*replayed)[index].end_cycles != observed[index].end_cycles) {
      ++moved;
    }
  }
  CHECK(moved == 0);
  const auto result = run(lean, {});
  CHECK(result.fit_exact);
  CHECK(result.moved_sample_count == 0);
  CHECK(result.replayed_span_cycles == result.observed_span_cycles);
  CHECK(result.predicted_span_cycles == result.observed_span_cycles);
}

}  // namespace

TEST_CASE("factors are exact fractions and scaled cycles round halves up", "[whatif]") {
  struct Case {
    const char* text;
    std::uint64_t numerator, denominator;
  };
  const std::vector<Case> factors = {
      {"0.8", 4, 5}, {"1.1", 11, 10}, {"0", 0, 1},         {"3", 3, 1},
      {".5", 1, 2},  {"2.", 2, 1},    {"100/110", 10, 11}, {"0.000000001", 1, 1'000'000'000},
  };
  for (const Case& c : factors) {
    CAPTURE(c.text);
    const auto factor = profile::parse_scale_factor(c.text);
    REQUIRE(factor.has_value());
    CHECK(*factor == profile::ScaleFactor{.numerator = c.numerator, .denominator = c.denominator});
  }
  for (const char* bad :
       {"", ".", "-0.5", "1e-1", "0.8x", "1/0", "/3", "1001", "0.1234567891", "2000/1", " 1"}) {
    CAPTURE(bad);
    CHECK(profile::parse_scale_factor(bad) == std::unexpected(profile::Error::BadFactor));
  }

  struct Scaled {
    std::uint64_t cycles, numerator, denominator, expected;
  };
  const std::vector<Scaled> scaled = {
      {5, 1, 2, 3},
      {3, 1, 2, 2},
      {4, 1, 2, 2},
      {50, 1, 3, 17},
      {49, 1, 3, 16},
      {7, 0, 1, 0},
      {300, 9, 10, 270},
      {0, 11, 10, 0},
      {4294967295U, 1000, 1, 4294967295000U},
      // Either side of where the sum no longer fits in 64 bits and is divided in 128.
      {2147483647, 2147483647, 2147483647, 2147483647},
      {2147483648, 2147483647, 2147483647, 2147483648},
      {2147483647, 2147483646, 2147483647, 2147483646},
      {4294967295U, 4294967295U, 4294967295U, 4294967295U},
      // A factor of one, unreduced too, is held at 2^61 - 1 as any other.
      {12345, 7, 7, 12345},
      {std::uint64_t{1} << 62U, 3, 3, (std::uint64_t{1} << 61U) - 1},
  };
  for (const Scaled& c : scaled) {
    CAPTURE(c.cycles, c.numerator, c.denominator);
    CHECK(profile::scale_cycles(
              c.cycles, {.numerator = c.numerator, .denominator = c.denominator}) == c.expected);
  }
  // Any cycles and factor terms below 2^32 round as the exact quotient does, held at 2^61 - 1
  // (a quarter of the largest signed 64-bit value) as every scaled duration is.
  std::mt19937_64 generator(5);
  for (int draw = 0; draw < 20'000; ++draw) {
    const std::uint64_t bits = 1 + generator() % 32;
    const std::uint64_t cycles = generator() >> (64 - bits);
    const std::uint64_t numerator = generator() >> (64 - 1 - generator() % 32);
    const std::uint64_t denominator = 1 + (generator() >> (64 - 1 - generator() % 31));
    __extension__ using Wide = unsigned __int128;
    const Wide exact = (Wide{cycles} * numerator * 2 + denominator) / (Wide{denominator} * 2);
    CAPTURE(cycles, numerator, denominator);
    const Wide most = std::numeric_limits<std::int64_t>::max() / 4;
    REQUIRE(profile::scale_cycles(cycles, {.numerator = numerator, .denominator = denominator}) ==
            static_cast<std::uint64_t>(std::min(exact, most)));
  }
}

TEST_CASE("selectors pick steps by kernel, kind, operation, id or a query's filters", "[whatif]") {
  ProfileStep gemm = compute("gemm");
  gemm.metadata.push_back({.name = "block", .value = "3"});
  const ProfileStep barrier_step = sync(4);
  struct Case {
    const char* selector;
    bool picks_gemm, picks_sync;
  };
  const std::vector<Case> cases = {
      {"gemm", true, false},          {"kernel:gemm", true, false},
      {"kind:compute", true, false},  {"kind:synchronization", false, true},
      {"operation:op/", true, false}, {"operation:barrier", false, true},
      {"step:0", true, false},        {"step:1", false, true},
      {"ns::gemm", false, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.selector);
    const auto selector = profile::parse_sample_selector(c.selector);
    REQUIRE(selector.has_value());
    CHECK(profile::selects(*selector, 0, gemm) == c.picks_gemm);
    CHECK(profile::selects(*selector, 1, barrier_step) == c.picks_sync);
  }
  for (const char* bad : {"", "kind:nothing", "operation:", "step:x", "step:99999999999"}) {
    CAPTURE(bad);
    CHECK(profile::parse_sample_selector(bad) == std::unexpected(profile::Error::BadSelector));
  }
  profile::Query filters;
  filters.metadata.push_back({.name = "block", .value = "3"});
  const auto by_query = profile::query_selector(filters, "query.json");
  CHECK(profile::selects(by_query, 0, gemm));
  CHECK_FALSE(profile::selects(by_query, 0, compute("gemm")));
}

TEST_CASE("the replay of three tiles and two syncs predicts spans worked out by hand", "[whatif]") {
  const LeanProfile lean = three_tiles();
  struct Case {
    const char* what;
    std::vector<profile::ScaleChange> changes;
    bool balance;
    std::uint64_t predicted_span_cycles;
  };
  const std::vector<Case> cases = {
      // S1 waits for tile 1 at 200 instead of tile 2 at 300; S2 then for tile 1 at 355.
      {"the last tile's kernel at half", {change("c", "0.5")}, false, 375},
      {"the last tile's kernel 10 % faster", {change("c", "0.9")}, false, 445},
      // Tiles 0 and 1 wait at S1 for tile 2 anyway; tile 2's a is not what S2 waits for.
      {"a kernel on early tiles at half", {change("a", "0.5")}, false, 475},
      // S2 then waits for tile 2 at 360.
      {"kernel b removed", {change("b", "0")}, false, 380},
      {"kernel b at a third, rounded to whole cycles", {change("b", "1/3")}, false, 380},
      // The barriers' time after the last arrival goes; S2 waits for tile 1 at 300 + 150.
      {"syncs after their last arrival removed", {change("kind:synchronization", "0")}, false, 450},
      // Leads 100, 200, 300 take their mean 200; then 50, 150, 52 take 84 (252 / 3).
      {"balance", {}, true, 314},
      {"no change", {}, false, 475},
      // S1 waits for tile 1 at 200; S2 for tile 2 at 208 + 2 + 50.
      {"two changes at once", {change("c", "0.5"), change("b", "0")}, false, 280},
      // c stays 300, a and b double: S1 waits for tile 1 at 400, S2 for it at 405 + 300.
      {"two changes of one step multiply",
       {change("c", "0.5"), change("kind:compute", "2")},
       false,
       725},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    const auto result = run(lean, c.changes, c.balance);
    CHECK(result.observed_span_cycles == 475);
    CHECK(result.replayed_span_cycles == 475);
    CHECK(result.fit_exact);
    CHECK(result.barrier_count == 2);
    CHECK(result.predicted_span_cycles == c.predicted_span_cycles);
    CHECK(result.span_change_cycles == static_cast<std::int64_t>(c.predicted_span_cycles) - 475);
  }
}

TEST_CASE("a what-if result says what each change picked and which barriers moved", "[whatif]") {
  const auto result = run(three_tiles(), {change("c", "0.5"), change("a", "0.5")});
  REQUIRE(result.changes.size() == 2);
  CHECK(result.changes[0].selector == "c");
  CHECK(result.changes[0].factor == 0.5);
  CHECK(result.changes[0].selected_sample_count == 1);
  CHECK(result.changes[0].selected_cycles == 300);
  CHECK(result.changes[1].selected_sample_count == 3);
  CHECK(result.changes[1].selected_cycles == 350);
  // Tiles reach S1 at 50, 100 and 150: it ends at 160 instead of 310 (tile 0's 10 cycles
  // after the last arrival). S2 then waits for tile 1 at 155 + 150 and ends at 325 instead
  // of 475. Equal moves are listed in replay order.
  REQUIRE(result.barriers.size() == 2);
  CHECK(result.barriers[0].phase == 1);
  CHECK(result.barriers[0].end_change_cycles == -150);
  CHECK(result.barriers[0].replayed_end_cycles == 310);
  CHECK(result.barriers[0].predicted_end_cycles == 160);
  CHECK(result.barriers[0].tile_count == 3);
  CHECK(result.barriers[1].phase == 2);
  CHECK(result.barriers[1].predicted_end_cycles == 325);
  CHECK(result.predicted_span_cycles == 325);
  CHECK(result.span_change_ms == Approx(-150e-6));
  CHECK(result.span_change_percent == Approx(-150.0 * 100.0 / 475.0));
}

TEST_CASE("advice ranks groups by what the replay predicts, not by their share of time",
          "[whatif]") {
  const auto advice = profile::advise(
      three_tiles(),
      {.group_by = profile::AdviceGroupBy::Kernel, .factor = {.numerator = 1, .denominator = 2}});
  REQUIRE(advice.has_value());
  struct Expected {
    const char* name;
    std::int64_t saving, removed, naive, naive_removed;
    std::uint64_t tile_cycles;
  };
  // All tiles' time is 1408 cycles, the span 475: the naive estimates are 475 * share * change.
  // Halving the syncs: their times after the last arrival 10, 5, 8 and 15, 10, 20 become 5,
  // 3, 4 and 8, 5, 10, so S2 waits for tile 1 at 303 + 150 and ends at 463.
  const std::vector<Expected> expected = {
      {"c", 100, 100, 51, 101, 300},                // 475 * 300 / 1408 = 101.2
      {"b", 75, 95, 34, 67, 200},                   // 475 * 200 / 1408 = 67.5
      {"(synchronization)", 12, 25, 94, 188, 558},  // 475 * 558 / 1408 = 188.2
      {"a", 0, 0, 59, 118, 350},                    // 475 * 350 / 1408 = 118.1
  };
  REQUIRE(advice->opportunities.size() == expected.size());
  for (std::size_t index = 0; index < expected.size(); ++index) {
    const Expected& want = expected[index];
    const profile::Opportunity& got = advice->opportunities[index];
    CAPTURE(want.name);
    CHECK(got.name == want.name);
    CHECK(got.saving_cycles == want.saving);
    CHECK(got.removed_saving_cycles == want.removed);
    CHECK(got.naive_saving_cycles == want.naive);
    CHECK(got.naive_removed_saving_cycles == want.naive_removed);
    CHECK(got.tile_cycles == want.tile_cycles);
  }
  CHECK(advice->tile_cycles == 1408);
  CHECK(advice->balance_saving_cycles == 475 - 314);
  // At S1 tiles 0 and 1 wait 200 and 100 cycles for tile 2; at S2 tiles 0 and 2 arrive at
  // 360 and wait 95 each for tile 1.
  CHECK(advice->barrier_wait_cycles == 200 + 100 + 95 + 95);
  CHECK(advice->fit_exact);
  CHECK(advice->group_by == "kernel");
  CHECK(advice->factor == 0.5);

  const auto by_kind = profile::advise(three_tiles(), {.group_by = profile::AdviceGroupBy::Kind});
  REQUIRE(by_kind.has_value());
  REQUIRE(by_kind->opportunities.size() == 2);
  CHECK(by_kind->opportunities[0].name == "compute");
  CHECK(by_kind->opportunities[1].name == "synchronization");
  CHECK(by_kind->factor == 0.9);
}

TEST_CASE("advice groups by the grouping its word names and writes that word back", "[whatif]") {
  // The readers of the program and the Python package take the grouping from its word, and
  // the result names the grouping by it: both from the one table of words.
  struct Case {
    std::string_view word;
    std::set<std::string> groups;
  };
  const std::vector<Case> cases{
      {"kernel", {"a", "b", "c", "(synchronization)"}},
      {"operation", {"op/a", "op/b", "op/c", "barrier1", "barrier2"}},
      {"kind", {"compute", "synchronization"}},
  };
  REQUIRE(cases.size() == profile::advice_group_by_words.size());
  for (const Case& c : cases) {
    CAPTURE(c.word);
    const auto group_by = vorn::fields::value_of_word(profile::advice_group_by_words, c.word);
    REQUIRE(group_by.has_value());
    const auto advice = profile::advise(three_tiles(), {.group_by = *group_by});
    REQUIRE(advice.has_value());
    CHECK(advice->group_by == c.word);
    std::set<std::string> groups;
    for (const profile::Opportunity& opportunity : advice->opportunities) {
      groups.insert(opportunity.name);
    }
    CHECK(groups == c.groups);
  }
  CHECK_FALSE(vorn::fields::value_of_word(profile::advice_group_by_words, "tile").has_value());
}

TEST_CASE("advice by kernel names the steps without a kernel by their kind, a group each",
          "[whatif]") {
  ProfileStep idle;
  idle.kind = ProfileStepKind::Idle;
  //   tile 0: k [0,100)  idle [100,120)  X1 [120,200)  S1 [200,220)  (no kernel) [220,260)
  //   tile 1: k [0,150)  X1 [150,200)    S1 [200,210)  idle [210,230)
  const LeanProfile lean = profile_of({
      {{compute("k"), 0, 100},
       {idle, 100, 120},
       {barrier(ProfileStepKind::Exchange, 1), 120, 200},
       {sync(1), 200, 220},
       {compute(""), 220, 260}},
      {{compute("k"), 0, 150},
       {barrier(ProfileStepKind::Exchange, 1), 150, 200},
       {sync(1), 200, 210},
       {idle, 210, 230}},
  });
  const auto advice = profile::advise(lean, {});
  REQUIRE(advice.has_value());
  std::map<std::string, std::uint64_t> tile_cycles_of_group;
  std::uint64_t sample_count = 0;
  for (const profile::Opportunity& opportunity : advice->opportunities) {
    CHECK(tile_cycles_of_group.emplace(opportunity.name, opportunity.tile_cycles).second);
    sample_count += opportunity.sample_count;
  }
  CHECK(tile_cycles_of_group == std::map<std::string, std::uint64_t>{{"k", 250},
                                                                     {"(compute)", 40},
                                                                     {"(exchange)", 130},
                                                                     {"(synchronization)", 30},
                                                                     {"(idle)", 40}});
  CHECK(sample_count == 9);
  CHECK(advice->tile_cycles == 490);
}

TEST_CASE("advice saves what a what-if of each group's steps predicts, at the factor and removed",
          "[whatif]") {
  // Tile 2's sync S1 is a step of another operation than the other tiles': grouped by
  // operation, the barrier's tiles belong to two groups and each group scales its own.
  ProfileStep late_sync = sync(1);
  late_sync.operation = "barrier1/late";
  const LeanProfile mixed_barrier = profile_of({
      {{compute("a"), 0, 100}, {sync(1), 100, 310}, {compute("b"), 310, 360}, {sync(2), 360, 480}},
      {{compute("a"), 0, 200}, {sync(1), 200, 305}, {compute("b"), 305, 455}, {sync(2), 455, 478}},
      // The late tile's own time after the last arrival decides the next barrier.
      {{compute("c"), 0, 300},
       {late_sync, 300, 400},
       {compute("a"), 400, 470},
       {sync(2), 470, 475}},
  });
  // Sync 7, met by tile 0 alone, breaks the model: its sample is a plain one, and its leads
  // before and after are one lead of sync 1, which the first walk over the tiles counts apart.
  const LeanProfile broken_barrier = profile_of({
      {{compute("a"), 0, 60},
       {sync(7), 60, 70},
       {compute("c"), 70, 100},
       {sync(1), 100, 200},
       {compute("b"), 200, 300},
       {sync(2), 300, 400}},
      {{compute("a"), 0, 150}, {sync(1), 150, 200}, {compute("b"), 200, 330}, {sync(2), 330, 390}},
      {{compute("b"), 0, 190}, {sync(1), 190, 201}, {compute("a"), 201, 320}, {sync(2), 320, 395}},
  });
  // More operations than one pass of the replays takes, and exchanges and idle steps.
  const LeanProfile generated =
      vorn::synthetic::generate_profile({.tiles = 9, .supersteps = 40, .seed = 3});
  struct Case {
    const char* name;
    const LeanProfile* lean;
    profile::AdviceGroupBy group_by;
    profile::ScaleFactor factor;
    std::size_t least_groups;
  };
  const std::vector<Case> cases = {
      {"a barrier of two groups", &mixed_barrier, profile::AdviceGroupBy::Operation, {1, 2}, 6},
      {"a broken barrier", &broken_barrier, profile::AdviceGroupBy::Kernel, {1, 2}, 3},
      {"generated, by operation", &generated, profile::AdviceGroupBy::Operation, {9, 10}, 17},
      {"generated, by kernel", &generated, profile::AdviceGroupBy::Kernel, {3, 4}, 4},
      {"generated, by kind", &generated, profile::AdviceGroupBy::Kind, {11, 10}, 4},
  };
  const auto group_of = [](profile::AdviceGroupBy group_by, const ProfileStep& step) {
    switch (group_by) {
      case profile::AdviceGroupBy::Operation:
        return step.operation;
      case profile::AdviceGroupBy::Kernel:
        return step.kernel.empty()
                   ? "(" + std::string(vorn::package::step_kind_name(step.kind)) + ")"
                   : step.kernel;
      case profile::AdviceGroupBy::Kind:
        return std::string(vorn::package::step_kind_name(step.kind));
    }
    return std::string();
  };
  for (const Case& test : cases) {
    CAPTURE(test.name);
    for (const unsigned threads : {1U, 2U}) {
      CAPTURE(threads);
      const auto advice = profile::advise(
          *test.lean,
          {.group_by = test.group_by, .factor = test.factor, .side_by_side_from_sample_count = 0},
          {.threads = threads});
      REQUIRE(advice.has_value());
      REQUIRE(advice->opportunities.size() >= test.least_groups);
      for (const profile::Opportunity& opportunity : advice->opportunities) {
        CAPTURE(opportunity.name);
        for (const profile::ScaleFactor factor : {test.factor, profile::ScaleFactor{0, 1}}) {
          profile::WhatIf change;
          for (std::size_t id = 0; id < test.lean->steps.size(); ++id) {
            if (group_of(test.group_by, test.lean->steps[id]) == opportunity.name) {
              change.changes.push_back(
                  {.selector = profile::parse_sample_selector("step:" + std::to_string(id)).value(),
                   .factor = factor});
            }
          }
          REQUIRE_FALSE(change.changes.empty());
          const auto predicted = profile::what_if(*test.lean, change);
          REQUIRE(predicted.has_value());
          CHECK(predicted->replayed_span_cycles == advice->replayed_span_cycles);
          CHECK(-predicted->span_change_cycles == (factor.numerator == 0
                                                       ? opportunity.removed_saving_cycles
                                                       : opportunity.saving_cycles));
        }
      }
    }
  }
}

TEST_CASE("no change puts every sample where it was observed", "[whatif]") {
  SECTION("the bundled example") {
    const auto example = vorn::json::load_profile_file(VORN_EXAMPLES_DIR "/profile.json");
    REQUIRE(example.has_value());
    check_identity(*example);
    // Makes sure that the example has barriers to replay; without them the identity check would
    // say little about waiting.
    CHECK(run(*example, {}).barrier_count > 0);
  }
  SECTION("generated profiles, whose counters wrap and whose tiles enter apart") {
    for (const std::uint64_t seed : {1U, 7U, 23U}) {
      CAPTURE(seed);
      check_identity(vorn::synthetic::generate_profile(
          {.tiles = 6, .supersteps = 50, .seed = seed, .phases_per_epoch = 9}));
    }
  }
  SECTION("the hand-built profiles") {
    check_identity(three_tiles());
    // The same, its counters wrapping within the first sync.
    check_identity(profile_of({{{compute("a"), 0, 100}, {sync(1), 100, 310}},
                               {{compute("a"), 0, 200}, {sync(1), 200, 305}}},
                              4294967295U - 150));
  }
  SECTION("a run longer than the counter's period") {
    constexpr std::uint64_t period = 3'000'000'000U;  // each about 0.7 of the counter's period
    // Two samples of 3,000,000,000 cycles pass the 2^32 cycles of one counter period, although
    // each of them stays below it and so its own length can still be read from its two readings.
    // Tile 1 enters 5 cycles late.
    const LeanProfile lean = profile_of({{{compute("a"), 0, period},
                                          {compute("a"), period, 2 * period},
                                          {sync(1), 2 * period, 2 * period + 10},
                                          {compute("a"), 2 * period + 10, 2 * period + 20}},
                                         {{compute("a"), 5, period},
                                          {compute("a"), period, 2 * period},
                                          {sync(1), 2 * period, 2 * period + 12}}});
    // Guards the section itself: if the time line did not treat this as a long run, the checks
    // below would pass without testing that path.
    REQUIRE(profile::time_line(lean).long_run);
    check_identity(lean);
    CHECK(run(lean, {}).observed_span_cycles == 2 * period + 20);
  }
}

TEST_CASE("a kernel made slower by the generator is predicted back to the base run's span",
          "[whatif]") {
  struct Case {
    const char* kernel;
    std::uint32_t percent;
  };
  const std::vector<Case> cases = {
      {"gemm-f16", 10}, {"gemm-f16", 50},  {"softmax", 25},   {"conv2d-f16", 100},
      {"gelu", 20},     {"layernorm", 40}, {"transpose", 15},
  };
  vorn::synthetic::GeneratorOptions options{
      .tiles = 8, .supersteps = 96, .seed = 5, .run_seed = 11};
  const LeanProfile base = vorn::synthetic::generate_profile(options);
  const std::uint64_t base_span = run(base, {}).observed_span_cycles;
  for (const Case& c : cases) {
    CAPTURE(c.kernel, c.percent);
    options.slowdown = vorn::synthetic::KernelSlowdown{.kernel = c.kernel, .percent = c.percent};
    const LeanProfile slowed = vorn::synthetic::generate_profile(options);
    const auto result =
        run(slowed, {{.selector = profile::parse_sample_selector(c.kernel).value(),
                      .factor = {.numerator = 100, .denominator = 100 + c.percent}}});
    REQUIRE(result.changes.front().selected_sample_count > 0);
    CHECK(result.fit_exact);
    // The slowdown shows in the span, and the prediction takes it back.
    CHECK(result.observed_span_cycles > base_span);
    const double error = std::abs(static_cast<double>(result.predicted_span_cycles) -
                                  static_cast<double>(base_span)) /
                         static_cast<double>(base_span);
    CHECK(error <= 0.001);
  }
}

TEST_CASE("where the profile breaks the model its observed placement stays and is counted",
          "[whatif]") {
  SECTION("a barrier met by one tile is a plain sample") {
    const LeanProfile lean = profile_of({
        {{compute("a"), 0, 100}, {sync(7), 100, 160}, {compute("b"), 160, 200}},
        {{compute("a"), 0, 180}},
    });
    const auto result = run(lean, {change("kind:synchronization", "0.5")});
    CHECK(result.single_tile_barrier_count == 1);
    CHECK(result.barrier_count == 0);
    CHECK(result.fit_exact);
    CHECK(result.predicted_span_cycles == 180);  // tile 0 now ends at 170
    CHECK(run(lean, {change("kind:synchronization", "0")}).predicted_span_cycles == 180);
    CHECK(run(lean, {change("a", "0.5")}).predicted_span_cycles == 150);
  }
  SECTION("tiles without barriers keep their gaps and scaled durations") {
    const LeanProfile lean = profile_of({
        {{compute("k"), 0, 100}, {compute("k"), 110, 160}},
        {{compute("j"), 20, 90}},
    });
    CHECK(run(lean, {change("k", "0.5")}).predicted_span_cycles == 90);  // 50 + 10 + 25 = 85
    CHECK(run(lean, {change("k", "0")}).predicted_span_cycles == 90);
    CHECK(run(lean, {change("j", "2")}).predicted_span_cycles == 160);
    CHECK(run(lean, {change("k", "1.5")}).predicted_span_cycles == 235);  // 150 + 10 + 75
  }
  SECTION("a sample that ends before its barrier's last tile started") {
    const LeanProfile lean = profile_of({
        {{compute("a"), 0, 100}, {sync(1), 100, 250}, {compute("b"), 250, 300}},
        {{compute("c"), 0, 300}, {sync(1), 300, 310}, {compute("b"), 310, 320}},
    });
    check_identity(lean);
    const auto result = run(lean, {change("c", "0.5")});
    CHECK(result.early_ending_barrier_count == 1);
    CHECK(result.barrier_count == 0);
    // Replayed as plain samples, tile 1 simply ends 150 cycles earlier; tile 0 is unchanged.
    CHECK(result.predicted_span_cycles == 300);
  }
  SECTION("tiles that meet barriers in different orders, or one barrier twice") {
    // Tile 1 meets S2 before S1. Both barriers hold otherwise: every sample ends at or after
    // its barrier's latest start (60 for both).
    const LeanProfile crossed = profile_of({
        {{sync(1), 0, 60}, {sync(2), 60, 100}},
        {{sync(2), 0, 60}, {sync(1), 60, 90}},
        {{sync(1), 10, 60}, {sync(2), 60, 100}},
    });
    check_identity(crossed);
    const auto result = run(crossed, {});
    CHECK(result.out_of_order_barrier_count == 1);
    CHECK(result.barrier_count == 1);

    const LeanProfile twice = profile_of({
        {{sync(1), 0, 50}, {compute("a"), 50, 60}, {sync(1), 60, 100}},
        {{sync(1), 0, 100}},
    });
    check_identity(twice);
    CHECK(run(twice, {}).out_of_order_barrier_count == 1);
  }
  SECTION("exchanges and syncs of one phase are separate barriers") {
    const LeanProfile lean = profile_of({
        {{compute("a"), 0, 100},
         {sync(1), 100, 120},
         {barrier(ProfileStepKind::Exchange, 1), 120, 200}},
        {{compute("a"), 0, 50},
         {sync(1), 50, 110},
         {barrier(ProfileStepKind::Exchange, 1), 110, 190}},
    });
    check_identity(lean);
    const auto result = run(lean, {change("kind:exchange", "0.5")});
    CHECK(result.barrier_count == 2);
    // The exchange's last start is 120; after it 80 and 70 cycles become 40 and 35.
    CHECK(result.predicted_span_cycles == 160);
  }
}

TEST_CASE("changes that cannot be held exactly are refused", "[whatif]") {
  const LeanProfile lean = three_tiles();
  const auto fine = profile::what_if(
      lean, {.changes = {change("c", "0.000000007"), change("kind:compute", "0.000000011")}});
  CHECK(fine == std::unexpected(profile::Error::FactorsTooFine));
  const auto wide =
      profile::what_if(lean, {.changes = {{.selector = profile::parse_sample_selector("c").value(),
                                           .factor = {.numerator = 5, .denominator = 0}}}});
  CHECK(wide == std::unexpected(profile::Error::BadFactor));
  CHECK(profile::advise(lean, {.factor = {.numerator = 1, .denominator = 0}}) ==
        std::unexpected(profile::Error::BadFactor));
  for (const auto error : {profile::Error::BadFactor, profile::Error::BadSelector,
                           profile::Error::FactorsTooFine, profile::Error::ProfileTooLarge}) {
    CHECK_FALSE(profile::error_message(error).empty());
  }
}

TEST_CASE("a profile without samples replays to an empty span", "[whatif]") {
  LeanProfile lean = profile_of({{}, {}});
  lean.steps.push_back(compute("unused"));  // a step that no sample runs belongs to no group
  const auto result = run(lean, {change("unused", "0.5")});
  CHECK(result.observed_span_cycles == 0);
  CHECK(result.predicted_span_cycles == 0);
  CHECK(result.fit_exact);
  CHECK(result.changes.front().selected_step_count == 1);
  CHECK(result.changes.front().selected_sample_count == 0);
  const auto advice = profile::advise(lean, {});
  REQUIRE(advice.has_value());
  CHECK(advice->opportunities.empty());
  CHECK(advice->barrier_wait_cycles == 0);
}
