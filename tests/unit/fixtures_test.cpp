#include "fixtures.hpp"

#include <catch2/catch.hpp>

using vorn::package::ProfileStepKind;

TEST_CASE("the fixture builder fills every field from its arguments", "[fixtures]") {
  const auto sample = tests::sample(0, ProfileStepKind::Compute, "", 5, 5);
  CHECK(sample.step.local_index == 0);
  CHECK(sample.step.phase == 0);
  CHECK(sample.step.epoch == 0);
  CHECK(sample.step.operation == "operation 0");
  CHECK(sample.step.kind == ProfileStepKind::Compute);
  CHECK(sample.step.kernel.empty());
  REQUIRE(sample.step.metadata.size() == 1);
  CHECK(sample.step.metadata[0].name == "block");
  CHECK(sample.step.metadata[0].value == "0");
  CHECK(sample.step.exchange_activities.empty());
  CHECK(sample.step.exchange_event_cycles == 0);
  CHECK(sample.start_cycle == 5);
  CHECK(sample.end_cycle == 5);
}

TEST_CASE("the fixture builder writes the largest phase in full", "[fixtures]") {
  const auto sample = tests::sample(4294967295U, ProfileStepKind::Idle, "k", 1, 2);
  CHECK(sample.step.operation == "operation 4294967295");
  CHECK(sample.step.metadata.at(0).value == "4294967295");
  CHECK(sample.step.kernel == "k");
}

TEST_CASE("copies of a sample are independent", "[fixtures]") {
  const auto original = tests::sample(3, ProfileStepKind::Exchange, "x", 10, 20);
  auto copy = original;
  REQUIRE(copy == original);
  copy.step.metadata.push_back({.name = "extra", .value = "1"});
  copy.start_cycle = 11;
  CHECK(original.step.metadata.size() == 1);
  CHECK(original.start_cycle == 10);
  CHECK(copy != original);
}
