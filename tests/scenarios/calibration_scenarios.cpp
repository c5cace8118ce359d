// The calibration scenarios: merged invocations and the metadata that may not split a
// kernel's measurements.
#include <catch2/catch.hpp>
#include <vector>

#include "fixtures.hpp"
#include "vorn/profile/calibration.hpp"

using vorn::package::Profile;
using vorn::package::ProfileStepKind;
namespace profile = vorn::profile;

// Checks how calibration treats samples that stand for several invocations of a kernel. Each test
// builds samples with the fixture, adds metadata entries by hand, calibrates a single profile and
// inspects the one measurement that results. The first expects merged samples to be left out
// unless their invocations are marked uniform, the second expects uniform ones to be divided by
// their invocation count.
TEST_CASE("tests::calibration_excludes_merged_calls_without_uniform_geometry") {
  auto unproven = tests::sample(0, ProfileStepKind::Compute, "reduction", 0, 1000);
  unproven.step.metadata.push_back({.name = "invocations", .value = "2"});
  // Copied after the invocation count is added, so this sample has that count as well as an
  // explicit "false".
  auto mixed = unproven;
  mixed.step.metadata.push_back({.name = "uniformInvocations", .value = "false"});
  const auto single = tests::sample(1, ProfileStepKind::Compute, "reduction", 1000, 1600);
  const std::vector<Profile> profiles = {
      {.clock_hz = 1'500'000'000,
       .tiles = {{.physical_tile = 0, .samples = {unproven, mixed, single}}}}};

  const auto database = profile::calibrate_profiles(profiles, "vorn21", "test");
  REQUIRE(database.has_value());
  REQUIRE(database->measurements.size() == 1);
  REQUIRE(database->measurements[0].sample_count == 1);
  // 1600 - 1000 = 600 is the single call. Had a merged sample been divided and kept, 1000 / 2 =
  // 500 would be the minimum.
  REQUIRE(database->measurements[0].minimum_cycles == 600);
}

TEST_CASE("tests::calibration_normalizes_merged_invocations_and_excludes_graph_metadata") {
  auto first = tests::sample(0, ProfileStepKind::Compute, "gemm-f16", 10, 50);
  first.step.metadata.push_back({.name = "kernelSpec", .value = "Gemm"});
  first.step.metadata.push_back({.name = "invocations", .value = "2"});
  first.step.metadata.push_back({.name = "uniformInvocations", .value = "true"});
  first.step.metadata.push_back({.name = "reason", .value = "OperatorKernel"});
  // The copy shares all metadata and differs only in its cycles, so both samples fall under one
  // key.
  auto second = first;
  second.start_cycle = 100;
  second.end_cycle = 160;
  const std::vector<Profile> profiles = {
      {.clock_hz = 1'500'000'000, .tiles = {{.physical_tile = 0, .samples = {first, second}}}}};

  const auto database = profile::calibrate_profiles(profiles, "vorn21", "test-build");
  REQUIRE(database.has_value());
  REQUIRE(database->measurements.size() == 1);
  const auto& measurement = database->measurements[0];
  REQUIRE(measurement.sample_count == 2);
  // Cycles per invocation: (50 - 10) / 2 = 20 for the first sample and (160 - 100) / 2 = 30 for
  // the second.
  REQUIRE(measurement.minimum_cycles == 20);
  REQUIRE(measurement.maximum_cycles == 30);
  REQUIRE_FALSE(measurement.key.dimensions.contains("reason"));
  REQUIRE_FALSE(measurement.key.dimensions.contains("invocations"));
}
