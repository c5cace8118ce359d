#include "vorn/synthetic/generate.hpp"

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <set>

#include "vorn/json/write.hpp"

using vorn::package::ProfileStepKind;
using vorn::synthetic::generate_profile;
using vorn::synthetic::GeneratorOptions;

TEST_CASE("the generator is deterministic for a seed", "[generate]") {
  const GeneratorOptions options{.tiles = 5, .supersteps = 30, .seed = 11};
  CHECK(generate_profile(options) == generate_profile(options));
  GeneratorOptions other = options;
  other.seed = 12;
  CHECK(generate_profile(options) != generate_profile(other));
}

TEST_CASE("every tile runs a sync, an exchange and a compute step per superstep", "[generate]") {
  const GeneratorOptions options{.tiles = 6, .supersteps = 50, .seed = 3, .phases_per_epoch = 10};
  const auto report = vorn::package::to_report(generate_profile(options));
  REQUIRE(report.tiles.size() == 6);
  CHECK(report.clock_hz == options.clock_hz);
  std::set<std::uint32_t> epochs;
  for (const auto& tile : report.tiles) {
    std::uint64_t syncs = 0, exchanges = 0, computes = 0;
    for (std::size_t index = 0; index < tile.samples.size(); ++index) {
      const auto& sample = tile.samples[index];
      epochs.insert(sample.step.epoch);
      switch (sample.step.kind) {
        case ProfileStepKind::Synchronization:
          ++syncs;
          break;
        case ProfileStepKind::Exchange:
          ++exchanges;
          CHECK(sample.step.exchange_event_cycles > 0);
          CHECK_FALSE(sample.step.exchange_activities.empty());
          break;
        case ProfileStepKind::Compute:
          ++computes;
          CHECK_FALSE(sample.step.kernel.empty());
          break;
        case ProfileStepKind::Idle:
          break;
      }
      // Samples follow each other without gaps on a tile.
      if (index > 0) {
        CHECK(sample.start_cycle == tile.samples[index - 1].end_cycle);
      }
    }
    CHECK(syncs == 50);
    CHECK(exchanges == 50);
    CHECK(computes == 50);
  }
  CHECK(epochs == std::set<std::uint32_t>{0, 1, 2, 3, 4});
}

TEST_CASE("generated counters wrap and tiles enter at different moments", "[generate]") {
  const auto report =
      vorn::package::to_report(generate_profile({.tiles = 8, .supersteps = 40, .seed = 5}));
  bool wrapped = false;
  std::set<std::uint32_t> entries;
  for (const auto& tile : report.tiles) {
    entries.insert(tile.samples.front().start_cycle);
    for (const auto& sample : tile.samples) {
      wrapped = wrapped || sample.end_cycle < sample.start_cycle ||
                sample.start_cycle < tile.samples.front().start_cycle;
    }
  }
  CHECK(wrapped);
  CHECK(entries.size() > 1);
}

TEST_CASE("the document size bound holds without generating", "[generate]") {
  const GeneratorOptions cases[] = {
      {.tiles = 1, .supersteps = 1, .seed = 1},
      {.tiles = 3, .supersteps = 50, .seed = 2, .phases_per_epoch = 10},
      {.tiles = 40, .supersteps = 120, .seed = 3},
      {.tiles = 2, .supersteps = 30, .seed = 4, .clock_hz = 0, .phases_per_epoch = 1},
  };
  for (const auto& options : cases) {
    for (const bool inline_steps : {false, true}) {
      CAPTURE(options.tiles, options.supersteps, inline_steps);
      const std::uint64_t written =
          vorn::json::profile_json(generate_profile(options), inline_steps
                                                                  ? vorn::json::StepForm::Inline
                                                                  : vorn::json::StepForm::Table)
              .size();
      const std::uint64_t bound = vorn::synthetic::document_bytes_bound(options, inline_steps);
      CHECK(bound >= written);
      if (options.tiles * options.supersteps >= 1000) {
        CHECK(bound <= 2 * written);
      }
    }
  }
  // Far beyond what any machine could write, yet worked out at once.
  CHECK(vorn::synthetic::document_bytes_bound({.tiles = 1472, .supersteps = 1'048'576}, false) >
        std::uint64_t{300} << 30U);
}
