// The samples a query lists: the longest matched, copied as records or by step.

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "profile/query_internal.hpp"
#include "query_cases.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/synthetic/generate.hpp"

using namespace tests::query_cases;

TEST_CASE("sample records copy the listed sample", "[query][listing]") {
  // The helper takes a phase, a start, an end and extra metadata. The checks below show that it
  // also writes a "block" entry holding the phase number, so the pair passed here becomes a second
  // entry with the same name.
  auto sample = compute(6, 100, 180, {{"block", "again"}});
  sample.step.epoch = 2;
  // The placement differs from the sample's own 100 to 180, so a record that took its offset or
  // duration from the sample would fail. The candidate holds a pointer to the step, so `sample`
  // must stay alive until the record is made.
  const detail::Candidate candidate{
      .tile = 11, .offset_cycles = 0, .duration_cycles = 30, .step = &sample.step};
  const auto record = detail::sample_record(candidate);
  CHECK(record.physical_tile == 11);
  CHECK(record.offset_cycles == 0);
  CHECK(record.duration_cycles == 30);
  CHECK(record.phase == 6);
  CHECK(record.epoch == 2);
  CHECK(record.kind == "compute");
  CHECK(record.operation == "operation 6");
  CHECK(record.kernel == "gemm");
  // Repeated names are kept in their original order; a copy through a map would lose one of the
  // two "block" entries.
  CHECK(record.metadata == std::vector<profile::MetadataEntry>{{"block", "6"}, {"block", "again"}});
}

TEST_CASE("query lists the longest matched samples", "[query][driver][listing]") {
  // Visible durations 10 on tile 3 at offset 5, 10 on tile 2 at offsets 50 and 40, and 20
  // on tile 9; tile 9's empty entry at 0 puts the origin there, and the shared clock keeps
  // the offsets uncropped.
  const auto owned = profile_of({
      {.physical_tile = 3, .samples = {compute(0, 5, 15)}},
      {.physical_tile = 2, .samples = {compute(1, 50, 60), compute(2, 40, 50)}},
      {.physical_tile = 9, .samples = {compute(3, 0, 0), compute(4, 60, 80)}},
  });
  // Reduces each record to the three values that decide the listing order, so a failed comparison
  // prints nothing else.
  auto listed = [](const profile::QueryResult& result) {
    std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>> rows;
    for (const auto& record : result.samples) {
      rows.emplace_back(record.physical_tile, record.offset_cycles, record.duration_cycles);
    }
    return rows;
  };
  using Rows = std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>>;
  // Longest first, then lower tile number, then smaller offset. Among the three samples of 10
  // cycles, tile 2 comes before tile 3 although it is visited later, and its offset 40 comes
  // before 50 although the tile holds them the other way round.
  const Rows all = {{9, 60, 20}, {2, 40, 10}, {2, 50, 10}, {3, 5, 10}};

  // A query that does not set sample_limit lists no samples, even though four match.
  CHECK(profile::query(owned, with([](Query& q) { q.shared_clock = true; })).samples.empty());
  CHECK(listed(profile::query(owned, with([](Query& q) {
                                q.shared_clock = true;
                                // The limit falls inside the run of equal durations, so the second
                                // row shows which tie survives: tile 2 at offset 40, not tile 3 at
                                // offset 5, which was visited first.
                                q.sample_limit = 2;
                              }))) == Rows(all.begin(), all.begin() + 2));
  CHECK(listed(profile::query(owned, with([](Query& q) {
                                q.shared_clock = true;
                                // A limit above the number of matches gives four rows for five
                                // samples, because the empty entry of tile 9 is not a match.
                                q.sample_limit = 100;
                              }))) == all);

  SECTION("candidates equal in all keys keep their visiting order") {
    // Tile, offset and duration are the same for both samples, and only the phase tells them
    // apart. An unstable sort or a heap without a tie-break on visiting order could swap them.
    const auto twins =
        profile_of({{.physical_tile = 4, .samples = {compute(1, 0, 10), compute(2, 0, 10)}}});
    const auto result = profile::query(twins, with([](Query& q) { q.sample_limit = 2; }));
    REQUIRE(result.samples.size() == 2);
    CHECK(result.samples[0].phase == 1);
    CHECK(result.samples[1].phase == 2);
  }
  SECTION("a cut sample shows its visible part at offset 0") {
    // Tile 1 enters 30 cycles after tile 0, whose entry sample runs 100 cycles.
    const auto cut = profile_of({{.physical_tile = 0, .samples = {compute(0, 1000, 1100)}},
                                 {.physical_tile = 1, .samples = {compute(1, 1030, 1040)}}});
    // The crop of 30 cycles leaves 1030 to 1100 of tile 0's sample, which is 70 cycles at offset
    // 0. That still beats the 10 cycles of tile 1, so it takes the single place.
    const auto result = profile::query(cut, with([](Query& q) { q.sample_limit = 1; }));
    REQUIRE(result.samples.size() == 1);
    CHECK(result.samples[0].physical_tile == 0);
    CHECK(result.samples[0].offset_cycles == 0);
    CHECK(result.samples[0].duration_cycles == 70);
  }
}

TEST_CASE("query lists the same samples as sorting every matched sample would",
          "[query][driver][listing]") {
  // Few distinct lengths and offsets, and tiles that share a physical number, so that many
  // samples tie on the first keys and some on all three.
  std::mt19937_64 generator(5);
  std::vector<TileProfile> tiles;
  for (std::uint32_t index = 0; index < 12; ++index) {
    // Twelve tiles share the numbers 0 to 4, so numbers 0 and 1 occur three times and the others
    // twice. Samples from different listings can therefore be equal in tile, offset and duration.
    TileProfile tile{.physical_tile = index % 5, .samples = {}};
    for (std::uint32_t step = 0; step < 40; ++step) {
      // Starts are multiples of 10 from 0 to 70 and are not in time order within a tile.
      const auto start = static_cast<std::uint32_t>(generator() % 8) * 10;
      // Lengths run from 0 to 3. The zero lengths put empty samples among the others, and these
      // must not appear in the listing.
      const auto length = static_cast<std::uint32_t>(generator() % 4);
      tile.samples.push_back(compute(step, start, start + length));
    }
    tiles.push_back(std::move(tile));
  }
  const auto owned = profile_of(std::move(tiles));

  // Every matched sample in visiting order, then sorted stably by the listing keys.
  struct Row {
    std::uint32_t tile;
    std::uint64_t offset_cycles;
    std::uint32_t duration_cycles;
    std::uint32_t phase;
    // The comparison includes the phase, which is not a sort key, so two tied samples in the wrong
    // visiting order make the rows differ.
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> all;
  for (const auto& tile : owned.tiles) {
    for (const auto& sample : tile.samples) {
      // A crop of 0 places samples as the queries below do with shared_clock set; any other value
      // would shift the expected offsets.
      const auto placement = profile::place_sample(sample, profile::cycle_origin(owned), 0);
      if (placement.sample_duration_cycles > 0) {
        all.push_back({tile.physical_tile, placement.offset_cycles,
                       placement.sample_duration_cycles, sample.step.phase});
      }
    }
  }
  // Durations are swapped between the two sides to sort them downwards, while tile and offset sort
  // upwards. For 3 cycles on the left and 2 on the right, the test is 2 < 3, so the left row goes
  // first. Equal keys compare false both ways, and the stable sort keeps their visiting order.
  std::stable_sort(all.begin(), all.end(), [](const Row& left, const Row& right) {
    return std::tuple(right.duration_cycles, left.tile, left.offset_cycles) <
           std::tuple(left.duration_cycles, right.tile, right.offset_cycles);
  });
  // The limit of 100 below must cut the list, which it does only if there are more matches than
  // that.
  REQUIRE(all.size() > 100);

  // The limits cover a single row, cuts within the list, one row short of the end, the exact size
  // and a size past the end.
  for (const std::uint64_t limit :
       {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{100}, std::uint64_t{all.size() - 1},
        std::uint64_t{all.size()}, std::uint64_t{all.size() + 9}}) {
    CAPTURE(limit);
    const auto result = profile::query(owned, with([&](Query& q) {
                                         q.shared_clock = true;
                                         q.sample_limit = limit;
                                       }));
    std::vector<Row> rows;
    for (const auto& record : result.samples) {
      rows.push_back(
          {record.physical_tile, record.offset_cycles, record.duration_cycles, record.phase});
    }
    // Without the minimum, the limit of all.size() + 9 would move the iterator below past the end
    // of the expected rows.
    const auto listed = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(limit, all.size()));
    CHECK(rows == std::vector<Row>(all.begin(), all.begin() + listed));
  }
}

TEST_CASE("query_listing lists by step what query lists as records", "[query][driver]") {
  const vorn::package::LeanProfile profile =
      vorn::synthetic::generate_profile({.tiles = 12, .supersteps = 30, .seed = 4});
  // Zero must list nothing, and the largest value must list every match. Code that reserved room
  // for `limit` entries without capping it at the number of matches would fail on the last one.
  for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{250},
                                    std::numeric_limits<std::uint64_t>::max()}) {
    CAPTURE(limit);
    const Query parameters = with([&](Query& q) {
      q.kind = StepKind::Compute;
      q.sample_limit = limit;
    });
    profile::QueryResult expected = profile::query(profile, parameters);
    const profile::QueryListing listing = profile::query_listing(profile, parameters);
    // The loop uses one index for both lists, so a difference in size has to stop the test here.
    REQUIRE(listing.samples.size() == expected.samples.size());
    for (std::size_t index = 0; index < listing.samples.size(); ++index) {
      const profile::ListedSample& sample = listing.samples[index];
      // A listed sample carries the index of its step, not a copy of its text, so phase and
      // operation are looked up in the profile. An index outside the table makes at() throw and
      // fails the test.
      const auto& step = profile.steps.at(sample.step_id);
      const profile::SampleRecord& record = expected.samples[index];
      CHECK(std::tuple(sample.physical_tile, sample.offset_cycles, sample.duration_cycles,
                       step.phase, step.operation) ==
            std::tuple(record.physical_tile, record.offset_cycles, record.duration_cycles,
                       record.phase, record.operation));
    }
    // The listing keeps its rows outside `result`, so the record rows are removed before the
    // remaining figures are compared as a whole.
    expected.samples.clear();
    CHECK(listing.result == expected);
  }
}
