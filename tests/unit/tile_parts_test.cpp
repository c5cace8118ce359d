// The analyses that split the tiles among threads give the result of one pass.
#include "profile/tile_parts.hpp"

#include <catch2/catch.hpp>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/profile/exchange.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/profile/whatif.hpp"
#include "vorn/synthetic/generate.hpp"

namespace package = vorn::package;
namespace profile = vorn::profile;
using profile::GroupBy;
using profile::Query;

namespace {

// A generated run large enough to be split, with what makes merging parts hard: a physical
// tile listed again at the end (its samples in two parts), steps without a kernel (the
// placeholder group) and samples whose step is out of range.
const package::LeanProfile& split_profile() {
  // Built once, on the first call, and then shared by the tests as a constant. A test that needs a
  // changed run takes a copy, as broken_profile does.
  static const package::LeanProfile run = [] {
    package::LeanProfile profile =
        vorn::synthetic::generate_profile({.tiles = 24, .supersteps = 1000, .seed = 11});
    std::vector<package::LeanSample>& samples = profile.samples.owned();
    // A copy, not a reference: the push_back below may move the tiles in memory.
    const package::LeanTile first = profile.tiles.front();
    // Taken before the samples grow, so it is the index at which the repeated tile's own samples
    // begin.
    const std::uint64_t again = samples.size();
    samples.insert(samples.end(), samples.begin(),
                   samples.begin() + static_cast<std::ptrdiff_t>(first.sample_count));
    profile.tiles.push_back({.physical_tile = first.physical_tile,
                             .first_sample = again,
                             .sample_count = first.sample_count});
    for (std::size_t id = 0; id < profile.steps.size(); id += 5) {
      if (profile.steps[id].kind == package::ProfileStepKind::Compute) {
        profile.steps[id].kernel.clear();
      }
    }
    // This is the fourth sample of the repeated tile; the first listing of that tile keeps its
    // valid step.
    samples[again + 3].step_id = static_cast<package::StepId>(profile.steps.size() + 4);
    return profile;
  }();
  return run;
}

// The same run with barriers that break the replay's model: a sync or exchange cut short
// (it ends before the last tile started it) on tile 1, on the second-to-last tile or on
// neither, and on the second-to-last tile one barrier met twice. Breaks found in an early
// run of tiles change what the later runs see, so a split walk must not take them on trust.
package::LeanProfile broken_profile(bool cut_early, bool cut_late) {
  package::LeanProfile profile = split_profile();
  std::vector<package::LeanSample>& samples = profile.samples.owned();
  const auto is_barrier = [&](const package::LeanSample& sample) {
    // split_profile plants one step id past the end of the steps, and this check keeps it from
    // being used as an index below.
    if (sample.step_id >= profile.steps.size()) {
      return false;
    }
    const auto kind = profile.steps[sample.step_id].kind;
    return kind == package::ProfileStepKind::Synchronization ||
           kind == package::ProfileStepKind::Exchange;
  };
  // Gives positions in the profile's common sample list, in the tile's own order, so the caller
  // can change the samples in place.
  const auto barrier_samples_of = [&](std::size_t tile) {
    std::vector<std::size_t> found;
    const package::LeanTile& lean_tile = profile.tiles[tile];
    for (std::uint64_t index = lean_tile.first_sample;
         index < lean_tile.first_sample + lean_tile.sample_count; ++index) {
      if (is_barrier(samples[index])) {
        found.push_back(static_cast<std::size_t>(index));
      }
    }
    return found;
  };
  const auto cut_short = [&](std::size_t index) {
    samples[index].end_cycle = samples[index].start_cycle + 1;
  };
  const std::vector<std::size_t> early = barrier_samples_of(1);
  // The last entry is the repeated tile, so with 24 generated tiles and one repeat this is index
  // 23, the last tile that was generated.
  const std::vector<std::size_t> late = barrier_samples_of(profile.tiles.size() - 2);
  // Barriers up to index 60 are used below, so both lists must hold at least 61.
  REQUIRE(early.size() > 60);
  REQUIRE(late.size() > 60);
  if (cut_early) {
    cut_short(early[40]);
  }
  if (cut_late) {
    cut_short(late[40]);
  }
  // Done whatever the two flags say: the tile meets the step of its barrier 50 again ten barriers
  // later, in the place of barrier 60. The cut at 40 comes before both.
  samples[late[60]].step_id = samples[late[50]].step_id;
  return profile;
}

}  // namespace

TEST_CASE("tiles are split into runs of about equal samples", "[tile-parts]") {
  const package::LeanProfile& run = split_profile();
  for (const unsigned parts : {1U, 2U, 3U, 7U}) {
    CAPTURE(parts);
    // The bounds are fence posts: part p holds the tiles from bounds[p] up to, but not including,
    // bounds[p + 1]. That is why there is one more bound than there are parts.
    const std::vector<std::size_t> bounds = profile::detail::tile_part_bounds(run, parts);
    REQUIRE(bounds.size() == parts + 1);
    CHECK(bounds.front() == 0);
    CHECK(bounds.back() == run.tiles.size());
    for (std::size_t part = 0; part < parts; ++part) {
      // Strictly rising bounds mean that no part is empty and no tile falls into two parts.
      CHECK(bounds[part] < bounds[part + 1]);
    }
  }
  SECTION("a small profile or a single tile stays whole") {
    package::LeanProfile small = vorn::synthetic::generate_profile({.tiles = 4, .supersteps = 10});
    // Fewer parts than asked for may come back: two are requested, and {0, 4} is a single part of
    // all four tiles. The number of parts therefore has to be read from the size of the bounds.
    CHECK(profile::detail::tile_part_bounds(small, 2) == std::vector<std::size_t>{0, 4});
    package::LeanProfile one = run;
    one.tiles.resize(1);
    // The one tile is given all the samples of the run, so that it is the lack of a second tile,
    // and not a small sample count, that keeps it whole.
    one.tiles.front().sample_count = run.samples.size();
    CHECK(profile::detail::tile_part_bounds(one, 2) == std::vector<std::size_t>{0, 1});
  }
}

TEST_CASE("a query on several threads equals the query on one", "[tile-parts][query]") {
  const package::LeanProfile& run = split_profile();
  std::vector<Query> queries;
  // Each grouping is tried with three queries: the whole run, the compute samples on the shared
  // clock, and three tiles at one moment.
  for (const GroupBy group_by : {GroupBy::Kind, GroupBy::Kernel, GroupBy::Operation, GroupBy::Phase,
                                 GroupBy::Tile, GroupBy::Metadata}) {
    Query all;
    all.group_by = group_by;
    all.metadata_key = "block";
    all.sample_limit = 9;
    queries.push_back(all);

    // Starts from the query above, so it keeps the grouping and the metadata key and changes the
    // kind, the clock and the sample limit.
    Query compute = all;
    compute.kind = profile::StepKind::Compute;
    compute.shared_clock = true;
    compute.sample_limit = 3;
    queries.push_back(compute);

    // Starts from the defaults again, so the sample limit of 9 does not carry over.
    Query at_moment;
    at_moment.group_by = group_by;
    at_moment.tiles = {0, 5, 23};
    at_moment.metadata_key = "pattern";
    at_moment.at_offset_cycles = 3'000'000;
    queries.push_back(at_moment);
  }
  for (Query query : queries) {
    CAPTURE(static_cast<int>(query.group_by), query.sample_limit);
    const profile::QueryResult alone = profile::query(run, query);
    // Two empty results would be equal too, so a query that matches nothing would prove nothing.
    REQUIRE(alone.matched_sample_count > 0);
    if (query.group_by == GroupBy::Phase && !query.at_offset_cycles) {
      // Thousands of groups: their summaries are shared out between the threads too.
      CHECK(alone.groups.size() >= 1000);
    }
    // 0 threads is taken as 1.
    for (const unsigned threads : {0U, 2U, 3U}) {
      // The whole result is compared, so a difference in any compared field between the merged
      // parts and the single pass shows.
      CHECK(profile::query(run, query, {.threads = threads}) == alone);
    }
  }
}

TEST_CASE("the exchange analysis on several threads equals the one on one",
          "[tile-parts][exchange]") {
  const package::LeanProfile& run = split_profile();
  const profile::ExchangeAnalysis alone = profile::analyze_exchanges(run, {.threads = 1});
  REQUIRE_FALSE(alone.boundaries.empty());
  for (const unsigned threads : {0U, 2U, 3U, 8U}) {
    CAPTURE(threads);
    CHECK(profile::analyze_exchanges(run, {.threads = threads}) == alone);
  }
}

TEST_CASE("what-if replays and advice on several threads equal those on one",
          "[tile-parts][whatif]") {
  struct Case {
    std::string what;
    package::LeanProfile run;
    // True unless a case says otherwise, so only the run that fits the model has to set it.
    bool breaks = true;
  };
  const std::vector<Case> cases = {
      {"a run that fits the model", split_profile(), false},
      {"a barrier cut short on an early tile", broken_profile(true, false)},
      {"a barrier cut short on a late tile", broken_profile(false, true)},
      {"barriers cut short on early and late tiles", broken_profile(true, true)}};
  for (const auto& [what, lean, breaks] : cases) {
    CAPTURE(what);
    const package::LeanProfile* run = &lean;
    profile::WhatIf change;
    // Factors are ratios of whole numbers: compute samples are scaled to 4/5 of their length, and
    // exchanges below to 11/10.
    change.changes.push_back({.selector = *profile::parse_sample_selector("kind:compute"),
                              .factor = {.numerator = 4, .denominator = 5}});
    change.changes.push_back({.selector = *profile::parse_sample_selector("kind:exchange"),
                              .factor = {.numerator = 11, .denominator = 10}});
    change.balance = true;
    const auto alone = profile::what_if(*run, change);
    REQUIRE(alone);
    REQUIRE(alone->barrier_count > 0);
    profile::AdviceOptions advice;
    const auto advised_alone = profile::advise(*run, advice);
    REQUIRE(advised_alone);
    if (breaks) {
      // Shows that the damage done by broken_profile reaches the replay. Without it the threads
      // could agree on a run that has nothing wrong in it, and the case would test no more than
      // the first one.
      CHECK(alone->early_ending_barrier_count > 0);
      CHECK(alone->out_of_order_barrier_count > 0);
    }
    for (const unsigned threads : {0U, 2U, 3U, 8U}) {
      CAPTURE(threads);
      const profile::Execution execution{.threads = threads};
      CHECK(profile::what_if(*run, change, execution) == alone);
      CHECK(profile::advise(*run, advice, execution) == advised_alone);
      // The replays side by side, which large profiles use, on this small one.
      profile::AdviceOptions side_by_side = advice;
      // A threshold of 0 is met by any sample count, so the size of the run no longer decides.
      side_by_side.side_by_side_from_sample_count = 0;
      CHECK(profile::advise(*run, side_by_side, execution) == advised_alone);
    }
  }
}

TEST_CASE("a failing part is reported on the calling thread after every part ends",
          "[tile-parts]") {
  // Each part writes its own int. The elements of a std::vector<bool> share bytes, and parts
  // writing them from several threads would race.
  std::vector<int> ran(3, 0);
  const auto work = [&](std::size_t part) {
    // Set before the throw, so the failing part counts as run as well.
    ran[part] = 1;
    if (part == 1) {
      throw std::runtime_error("part 1");
    }
  };
  CHECK_THROWS_WITH(profile::detail::run_parts(3, work), "part 1");
  // Part 2 has run although part 1 failed, so one failure does not cancel the others. Reading the
  // vector here needs every part to have ended by the time the exception arrives.
  CHECK(ran == std::vector<int>{1, 1, 1});
}
