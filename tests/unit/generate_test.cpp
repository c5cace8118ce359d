#include "vorn/synthetic/generate.hpp"

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <set>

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
