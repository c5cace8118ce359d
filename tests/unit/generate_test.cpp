/*
 * Checks the synthetic profile generator by its properties instead of against stored output: equal
 * options give equal profiles, supersteps have a fixed make-up, and a new run seed or a kernel
 * slowdown changes timing but not the program. Cases that look at single samples first expand the
 * generated profile with to_profile, then walk it tile by tile. The last case compares size
 * bounds, worked out from the options alone, with the documents really written.
 */
#include "vorn/synthetic/generate.hpp"

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <iterator>
#include <set>
#include <vector>

#include "vorn/json/write.hpp"
#include "vorn/packed/packed_profile.hpp"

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
  // 50 supersteps at 10 phases to an epoch give the five epochs 0 to 4 that the last check
  // expects.
  const GeneratorOptions options{.tiles = 6, .supersteps = 50, .seed = 3, .phases_per_epoch = 10};
  const auto profile = vorn::package::to_profile(generate_profile(options));
  REQUIRE(profile.tiles.size() == 6);
  CHECK(profile.clock_hz == options.clock_hz);
  std::set<std::uint32_t> epochs;
  for (const auto& tile : profile.tiles) {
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
        // Idle steps may come in any number, so they are accepted but not counted.
        case ProfileStepKind::Idle:
          break;
      }
      // Samples follow each other without gaps on a tile.
      if (index > 0) {
        // Plain equality also holds where the counter wraps, because both sides are the same
        // wrapped value.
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
  const auto profile =
      vorn::package::to_profile(generate_profile({.tiles = 8, .supersteps = 40, .seed = 5}));
  bool wrapped = false;
  std::set<std::uint32_t> entries;
  for (const auto& tile : profile.tiles) {
    entries.insert(tile.samples.front().start_cycle);
    for (const auto& sample : tile.samples) {
      // A wrap shows as an end below its own start, as when 10 cycles from 4294967290 end at 4, or
      // as a later start below the tile's first one. One such sample on one tile is enough.
      wrapped = wrapped || sample.end_cycle < sample.start_cycle ||
                sample.start_cycle < tile.samples.front().start_cycle;
    }
  }
  CHECK(wrapped);
  CHECK(entries.size() > 1);
}

TEST_CASE("another run seed runs the same program with other timing", "[generate]") {
  GeneratorOptions options{.tiles = 6, .supersteps = 40, .seed = 9};
  // The seed stays at 9 throughout and only the run seed changes, so a difference in steps between
  // the two runs would mean that the run seed had leaked into the program.
  options.run_seed = 1;
  const auto first = vorn::package::to_profile(generate_profile(options));
  CHECK(vorn::package::to_profile(generate_profile(options)) == first);
  options.run_seed = 2;
  const auto second = vorn::package::to_profile(generate_profile(options));
  REQUIRE(first.tiles.size() == second.tiles.size());
  bool timing_differs = false;
  for (std::size_t tile = 0; tile < first.tiles.size(); ++tile) {
    // Idle waits come by chance, so compare the other steps one by one.
    std::vector<vorn::package::CycleSample> left;
    std::vector<vorn::package::CycleSample> right;
    std::ranges::copy_if(
        first.tiles[tile].samples, std::back_inserter(left),
        [](const auto& sample) { return sample.step.kind != ProfileStepKind::Idle; });
    std::ranges::copy_if(
        second.tiles[tile].samples, std::back_inserter(right),
        [](const auto& sample) { return sample.step.kind != ProfileStepKind::Idle; });
    // The loop below pairs samples by index, so unequal counts have to end the case here.
    REQUIRE(left.size() == right.size());
    for (std::size_t index = 0; index < left.size(); ++index) {
      CHECK(left[index].step == right[index].step);
      // The subtraction is unsigned, so a length comes out right across a wrap: 4 - 4294967290 is
      // 10 modulo 2^32. One differing length anywhere is enough, since single steps may take
      // equally long in both runs.
      timing_differs = timing_differs || left[index].end_cycle - left[index].start_cycle !=
                                             right[index].end_cycle - right[index].start_cycle;
    }
  }
  CHECK(timing_differs);
}

TEST_CASE("a slowdown lengthens one kernel's samples and no other's", "[generate]") {
  GeneratorOptions options{.tiles = 6, .supersteps = 48, .seed = 4};
  const auto plain = vorn::package::to_profile(generate_profile(options));
  options.slowdown = vorn::synthetic::KernelSlowdown{.kernel = "gelu", .percent = 20};
  const auto slowed = vorn::package::to_profile(generate_profile(options));
  std::uint64_t slowed_samples = 0;
  for (std::size_t tile = 0; tile < plain.tiles.size(); ++tile) {
    const auto& before = plain.tiles[tile].samples;
    const auto& after = slowed.tiles[tile].samples;
    // Idle samples are not filtered out here: with the same seeds, both runs must line up sample
    // by sample, waits included.
    REQUIRE(before.size() == after.size());
    for (std::size_t index = 0; index < before.size(); ++index) {
      CHECK(before[index].step == after[index].step);
      const std::uint32_t cycles = before[index].end_cycle - before[index].start_cycle;
      const std::uint32_t later = after[index].end_cycle - after[index].start_cycle;
      if (before[index].step.kernel == "gelu") {
        // This repeats the generator's whole-number arithmetic, so the order matters: 1234 cycles
        // gain 1234 * 20 / 100 = 246 and become 1480, while 20 / 100 taken first would be 0.
        CHECK(later == cycles + cycles * 20 / 100);
        ++slowed_samples;
      } else if (before[index].step.kind == ProfileStepKind::Compute) {
        // Lengths of samples that are not compute steps go unchecked; for those only the step
        // itself must match.
        CHECK(later == cycles);
      }
    }
  }
  // Without this the case would pass even if no gelu sample had been generated.
  CHECK(slowed_samples > 0);
}

TEST_CASE("the document size bound holds without generating", "[generate]") {
  // The cases include a single tile with a single superstep, a clock of 0 and epochs of one phase.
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
      // Only the 40 by 120 case, with 4800 tile supersteps, reaches this limit. For the smaller
      // ones the bound may be more than twice the real size.
      if (options.tiles * options.supersteps >= 1000) {
        CHECK(bound <= 2 * written);
      }
    }
    // The packed form's records are shorter than the text of the steps the bound counts.
    const std::uint64_t packed = vorn::packed::packed_profile(generate_profile(options)).size();
    CHECK(vorn::synthetic::packed_bytes_bound(options) >= packed);
  }
  // Far beyond what any machine could write, yet worked out at once.
  CHECK(vorn::synthetic::document_bytes_bound({.tiles = 1472, .supersteps = 1'048'576}, false) >
        std::uint64_t{300} << 30U);
}
