/*
 * Tests the helpers that build and print test data: a builder that makes a sample from a phase, a
 * kind, a kernel and two cycle counts, and a printer that turns records into text. The builder
 * derives the operation name and the metadata from the phase, so both are checked at 0 and at the
 * largest phase. The printed text is compared literally, so a change to the printed form has to be
 * made here too.
 */
#include "fixtures.hpp"

#include <catch2/catch.hpp>

#include "printers.hpp"
#include "vorn/profile/calibration.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/query.hpp"

using vorn::package::ProfileStepKind;

TEST_CASE("the fixture builder fills every field from its arguments", "[fixtures]") {
  const auto sample = tests::sample(0, ProfileStepKind::Compute, "", 5, 5);
  CHECK(sample.step.local_index == 0);
  CHECK(sample.step.phase == 0);
  CHECK(sample.step.epoch == 0);
  CHECK(sample.step.operation == "operation 0");
  CHECK(sample.step.kind == ProfileStepKind::Compute);
  CHECK(sample.step.kernel.empty());
  // Stops the case when the entry is absent, since the next lines index it.
  REQUIRE(sample.step.metadata.size() == 1);
  CHECK(sample.step.metadata[0].name == "block");
  CHECK(sample.step.metadata[0].value == "0");
  CHECK(sample.step.exchange_activities.empty());
  CHECK(sample.step.exchange_event_cycles == 0);
  CHECK(sample.start_cycle == 5);
  CHECK(sample.end_cycle == 5);
}

TEST_CASE("the fixture builder writes the largest phase in full", "[fixtures]") {
  // 4294967295 is 2^32 - 1; going through a signed 32-bit number would write -1 instead.
  const auto sample = tests::sample(4294967295U, ProfileStepKind::Idle, "k", 1, 2);
  CHECK(sample.step.operation == "operation 4294967295");
  CHECK(sample.step.metadata.at(0).value == "4294967295");
  CHECK(sample.step.kernel == "k");
}

TEST_CASE("copies of a sample are independent", "[fixtures]") {
  const auto original = tests::sample(3, ProfileStepKind::Exchange, "x", 10, 20);
  auto copy = original;
  REQUIRE(copy == original);
  // One change goes to a vector inside the step and one to a plain field, so storage shared by the
  // two samples would show in the original.
  copy.step.metadata.push_back({.name = "extra", .value = "1"});
  copy.start_cycle = 11;
  CHECK(original.step.metadata.size() == 1);
  CHECK(original.start_cycle == 10);
  CHECK(copy != original);
}

TEST_CASE("printers show every field of a record by name, nested records included", "[fixtures]") {
  // The numbers all differ, so two fields printed in each other's place would change the text.
  const vorn::profile::ExchangeBoundary boundary{.epoch = 1,
                                                 .phase = 2,
                                                 .first_entry_cycles = 3,
                                                 .last_entry_cycles = 4,
                                                 .last_exit_cycles = 5,
                                                 .last_arriving_tile = 6,
                                                 .arrival_spread_cycles = 7,
                                                 .after_last_arrival_cycles = 8,
                                                 .scheduled_event_cycles = std::nullopt};
  CHECK(tests::describe(boundary) ==
        "ExchangeBoundary { epoch: 1, phase: 2, first_entry: 3, last_entry: 4, last_exit: 5, "
        "last_arriving_tile: 6, arrival_spread_cycles: 7, after_last_arrival_cycles: 8, "
        "scheduled_event_cycles: absent }");

  // The four cycle figures are not set here and must print as 0.
  vorn::profile::CalibrationMeasurement measurement;
  measurement.key = {.kernel = "gemm", .dimensions = {{"k", "8"}, {"m", "4"}}};
  measurement.sample_count = 2;
  CHECK(tests::describe(measurement) ==
        "CalibrationMeasurement { key: CalibrationKey { kernel: \"gemm\", dimensions: {\"k\": "
        "\"8\", \"m\": \"4\"} }, samples: 2, minimum_cycles: 0, median_cycles: 0, p95_cycles: 0, "
        "maximum_cycles: 0 }");

  vorn::profile::SampleRecord sample;
  sample.metadata = {{.name = "block", .value = "3"}};
  // Metadata is printed last, so checking the end keeps the other fields' defaults out of the
  // test.
  CHECK(tests::describe(sample).ends_with(
      "metadata: [MetadataEntry { name: \"block\", value: \"3\" }] }"));
}
