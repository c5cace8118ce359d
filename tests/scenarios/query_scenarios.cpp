// The query scenarios: profiles built in memory, run through `query` end to end and
// compared exactly with fixed results.
#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "fixtures.hpp"
#include "vorn/profile/query.hpp"

using vorn::package::Profile;
using vorn::package::ProfileStepKind;
using vorn::package::TileProfile;
using vorn::profile::GroupBy;
using vorn::profile::GroupSummary;
using vorn::profile::Query;
using vorn::profile::QueryResult;
using vorn::profile::StepKind;

namespace {

// One cycle lasts one nanosecond at this rate.
constexpr std::uint64_t gigahertz_clock_hz = 1'000'000'000;

// The pointer leads into `result.groups`, so `result` must outlive it. A name without a group
// gives null, which a caller has to rule out before reading; of two groups with one name the first
// would be found.
const GroupSummary* find_group(const QueryResult& result, std::string_view name) {
  const auto found = std::find_if(result.groups.begin(), result.groups.end(),
                                  [&](const GroupSummary& group) { return group.name == name; });
  return found == result.groups.end() ? nullptr : &*found;
}

}  // namespace

TEST_CASE("tests::groups_by_semantic_metadata_value") {
  const Profile owned{
      .clock_hz = gigahertz_clock_hz,
      .tiles = {{.physical_tile = 1,
                 .samples = {tests::sample(0, ProfileStepKind::Compute, "add", 0, 10),
                             tests::sample(1, ProfileStepKind::Compute, "add", 10, 30)}}}};
  Query parameters;
  parameters.group_by = GroupBy::Metadata;
  parameters.metadata_key = "block";

  const auto result = vorn::profile::query(owned, parameters);

  REQUIRE(result.groups.size() == 2);
  // Sample 1 lasts 20 cycles and sample 0 only 10, so "1" leads; an order by name would put "0"
  // first.
  CHECK(result.groups[0].name == "1");
  CHECK(result.groups[1].name == "0");
}

TEST_CASE("tests::groups_parallel_samples_by_kernel") {
  const Profile owned{
      .clock_hz = gigahertz_clock_hz,
      .tiles = {
          {.physical_tile = 2,
           .samples = {tests::sample(0, ProfileStepKind::Compute, "add", 100, 120)}},
          {.physical_tile = 3,
           .samples = {tests::sample(1, ProfileStepKind::Compute, "add", 100, 130)}},
      }};

  const auto result = vorn::profile::query(owned, Query{});

  REQUIRE(result.groups.size() == 1);
  CHECK(result.groups[0].name == "add");
  // The samples overlap, so the phase takes as long as the longer one, 130 - 100 = 30 cycles. Work
  // adds both tiles up, 20 + 30 = 50, and 50 / 30 tiles are active on average.
  CHECK(result.groups[0].phase_cycles == 30);
  CHECK(result.groups[0].work_cycles == 50);
  CHECK(result.groups[0].average_active_tiles == 1.6666666666666667);
  CHECK(result.profile_span_cycles == 30);
}

TEST_CASE("tests::phase_cycles_include_sequential_repeated_operations") {
  const Profile owned{
      .clock_hz = gigahertz_clock_hz,
      .tiles = {
          {.physical_tile = 2,
           .samples = {tests::sample(0, ProfileStepKind::Compute, "gemm", 100, 110),
                       tests::sample(0, ProfileStepKind::Compute, "gemm", 110, 120)}},
          {.physical_tile = 3,
           .samples = {tests::sample(0, ProfileStepKind::Compute, "gemm", 100, 108),
                       tests::sample(0, ProfileStepKind::Compute, "gemm", 108, 116)}},
      }};

  const auto result = vorn::profile::query(owned, Query{});

  REQUIRE(!result.groups.empty());
  // Samples that follow one another on a tile add up: tile 2 takes 10 + 10 = 20 cycles, tile 3
  // takes 8 + 8 = 16. The phase is the larger sum and the work is both, so 36 / 20 = 1.8 tiles are
  // active. The longest single sample would give 10.
  CHECK(result.groups[0].phase_cycles == 20);
  CHECK(result.groups[0].work_cycles == 36);
  CHECK(result.groups[0].average_active_tiles == 1.8);
}

TEST_CASE("tests::useful_work_is_weighted_and_cut_samples_are_unavailable") {
  auto a = tests::sample(0, ProfileStepKind::Compute, "gemm", 100, 120);
  a.step.metadata.push_back({.name = "usefulCycles", .value = "5"});
  a.step.metadata.push_back({.name = "physicalWorkCycles", .value = "10"});
  // Copied once both metadata entries are in, so B states the same 5 useful and 10 physical
  // cycles, though it lasts 40 cycles to A's 20.
  auto b = a;
  b.start_cycle = 110;
  b.end_cycle = 150;
  const Profile owned{
      .clock_hz = gigahertz_clock_hz,
      .tiles = {{.physical_tile = 0, .samples = {a}}, {.physical_tile = 1, .samples = {b}}}};

  Query shared;
  shared.shared_clock = true;
  const auto whole = vorn::profile::query(owned, shared);
  REQUIRE(!whole.groups.empty());
  // Useful cycles are summed before dividing: (5 + 5) / (20 + 40) = 1/6, where the mean of the two
  // samples' ratios would be 0.1875. Occupancy is 10 useful over 20 physical cycles, and the
  // device figure is 10 over two tiles times the 50 cycles from 100 to 150.
  CHECK(whole.groups[0].useful_utilization == 0.16666666666666666);
  CHECK(whole.groups[0].work_lane_occupancy == 0.5);
  CHECK(whole.groups[0].device_useful_utilization == 0.1);

  // The crop of 10 cycles cuts A, which then carries no useful work.
  const auto cropped = vorn::profile::query(owned, Query{});
  REQUIRE(!cropped.groups.empty());
  // B alone counts here, 5 useful of 40 cycles. The 10 cycles left of A are still work, hence 10 +
  // 40 = 50 below.
  CHECK(cropped.groups[0].estimated_work_cycles == 40);
  CHECK(cropped.groups[0].useful_cycles == 5.0);
  CHECK(cropped.groups[0].useful_utilization == 0.125);
  CHECK(cropped.groups[0].work_cycles == 50);
}

TEST_CASE("tests::filters_by_normalized_time_and_metadata_across_counter_wrap") {
  const Profile owned{
      .clock_hz = 1'500'000'000,
      .tiles = {{.physical_tile = 9,
                 .samples = {tests::sample(0, ProfileStepKind::Exchange, "", 4294967291U, 5),
                             tests::sample(1, ProfileStepKind::Compute, "add", 5, 15)}}}};
  Query parameters;
  // The first sample crosses the 32-bit wrap: 4294967291 is 5 short of 2^32, so it lasts 5 + 5 =
  // 10 cycles and the second sample covers offsets 10 to 20, where 12 falls.
  parameters.at_offset_cycles = 12;
  parameters.metadata = {{.name = "block", .value = "1"}};
  parameters.sample_limit = 1;

  const auto result = vorn::profile::query(owned, parameters);

  CHECK(result.matched_sample_count == 1);
  REQUIRE(!result.samples.empty());
  CHECK(result.samples[0].phase == 1);
  CHECK(result.samples[0].offset_cycles == 10);
}

TEST_CASE("tests::common_origin_does_not_turn_first_exchange_skew_into_later_skew") {
  const Profile owned{
      .clock_hz = gigahertz_clock_hz,
      .tiles = {
          {.physical_tile = 2,
           .samples = {tests::sample(0, ProfileStepKind::Exchange, "", 100, 150),
                       tests::sample(1, ProfileStepKind::Compute, "gemm", 150, 160)}},
          {.physical_tile = 3,
           .samples = {tests::sample(0, ProfileStepKind::Exchange, "", 120, 150),
                       tests::sample(1, ProfileStepKind::Compute, "gemm", 150, 160)}},
      }};
  Query parameters;
  parameters.kind = StepKind::Compute;
  parameters.shared_clock = true;
  parameters.sample_limit = 2;

  const auto result = vorn::profile::query(owned, parameters);

  REQUIRE(result.samples.size() == 2);
  for (const auto& record : result.samples) {
    // Both tiles are measured from the earliest reading, 100, so 150 is offset 50 on each.
    // Measured from its own first sample, tile 3 would compute at offset 30 and the phase would
    // look longer than 10 cycles.
    CHECK(record.offset_cycles == 50);
  }
  REQUIRE(!result.groups.empty());
  CHECK(result.groups[0].phase_cycles == 10);
}

TEST_CASE("tests::randomized_queries_crop_one_common_initial_entry_span") {
  // The seed fixes the generator's numbers, but the standard leaves the distributions' method to
  // the library, so the cases may differ between platforms. The expected values are therefore
  // worked out from what was drawn.
  std::mt19937_64 generator(0x70726F6772616D);
  std::uniform_int_distribution<std::size_t> tile_counts(2, 32);
  std::uniform_int_distribution<std::uint32_t> starts(1000, 10000);
  // A wait of at least 1 leaves the last tile a synchronization that is not empty. The latest
  // reading possible is 10000 + 2000 + 2000, far from the counter's wrap.
  std::uniform_int_distribution<std::uint32_t> waits(1, 2000);
  std::uniform_int_distribution<std::uint32_t> works(1, 2000);

  for (int n = 0; n < 64; ++n) {
    INFO("case " << n);
    const std::size_t tile_count = tile_counts(generator);
    std::vector<std::uint32_t> tile_starts(tile_count);
    for (auto& start : tile_starts) {
      start = starts(generator);
    }
    const std::uint32_t latest_start = *std::max_element(tile_starts.begin(), tile_starts.end());
    const std::uint32_t boundary = latest_start + waits(generator);
    const std::uint32_t work = works(generator);

    Profile owned{.clock_hz = gigahertz_clock_hz, .tiles = {}};
    for (std::size_t i = 0; i < tile_count; ++i) {
      owned.tiles.push_back(
          {.physical_tile = static_cast<std::uint32_t>(i),
           .samples = {
               tests::sample(0, ProfileStepKind::Synchronization, "", tile_starts[i], boundary),
               tests::sample(1, ProfileStepKind::Compute, "work", boundary, boundary + work)}});
    }
    Query by_kind;
    by_kind.group_by = GroupBy::Kind;
    const auto aligned = vorn::profile::query(owned, by_kind);
    Query shared_clock;
    shared_clock.shared_clock = true;
    const auto shared = vorn::profile::query(owned, shared_clock);
    // With starts 1000 and 1500 and the boundary at 1700, the crop takes 500 cycles and 200 cycles
    // of waiting remain on both tiles.
    const std::uint64_t retained_wait = boundary - latest_start;

    CHECK(aligned.profile_span_cycles == retained_wait + work);
    // The shared clock keeps the entry span, so the two spans are equal only if all tiles start
    // together.
    CHECK(shared.profile_span_cycles >= aligned.profile_span_cycles);
    const GroupSummary* synchronization = find_group(aligned, "synchronization");
    REQUIRE(synchronization != nullptr);
    // The crop ends at the latest start, inside or at the edge of each tile's synchronization, so
    // what is left of it begins at offset 0 on every tile.
    CHECK(synchronization->first_offset_cycles == 0);
    CHECK(synchronization->maximum_cycles == retained_wait);
    const GroupSummary* compute = find_group(aligned, "compute");
    REQUIRE(compute != nullptr);
    CHECK(compute->first_offset_cycles == retained_wait);
  }
}
