// Exchange causes against a plain reading of their definition: on generated profiles with
// random slow steps, and on irregular ones, the causes match it and add up to the spread.
#include <algorithm>
#include <catch2/catch.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "printers.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/exchange_causes.hpp"
#include "vorn/profile/timeline.hpp"
#include "vorn/synthetic/generate.hpp"

using vorn::package::CycleSample;
using vorn::package::LeanProfile;
using vorn::package::Profile;
using vorn::package::ProfileStepKind;
namespace profile = vorn::profile;

namespace {

profile::StepIdentity identity_of(const CycleSample& sample) {
  return {
      .kind = sample.step.kind, .kernel = sample.step.kernel, .operation = sample.step.operation};
}

bool is_sample_of(const CycleSample& sample, const profile::ExchangeBoundary& boundary) {
  return sample.step.kind == ProfileStepKind::Exchange && sample.step.epoch == boundary.epoch &&
         sample.step.phase == boundary.phase;
}

// The cycles of every step of the superstep that ends before samples[end], in the order
// first run: a search backwards to the previous exchange and a linear list, slow and
// plain.
std::vector<std::pair<profile::StepIdentity, std::uint64_t>> superstep_before(
    const std::vector<CycleSample>& samples, std::size_t end) {
  std::size_t begin = end;
  while (begin > 0 && samples[begin - 1].step.kind != ProfileStepKind::Exchange) {
    --begin;
  }
  std::vector<std::pair<profile::StepIdentity, std::uint64_t>> steps;
  for (std::size_t index = begin; index < end; ++index) {
    const auto identity = identity_of(samples[index]);
    const auto found =
        std::ranges::find(steps, identity, [](const auto& step) { return step.first; });
    if (found == steps.end()) {
      steps.emplace_back(identity, profile::duration(samples[index]));
    } else {
      found->second += profile::duration(samples[index]);
    }
  }
  return steps;
}

// The definition read word for word over the owning form of the profile. The origin is the
// lean profile's: a sample whose step is missing still counts on the time line, though the
// owning form leaves it out.
struct ReferenceCauses {
  profile::BoundaryCauses boundary;  // `first_cause` left at 0
  // `step_id` is the position in `steps`, which names each cause's step.
  std::vector<profile::ExchangeCause> causes;
  std::vector<profile::StepIdentity> steps;
};

ReferenceCauses reference_causes(const Profile& owned, std::uint32_t origin,
                                 const profile::ExchangeBoundary& boundary) {
  const auto entry = [origin](const CycleSample& sample) {
    return profile::place_sample(sample, origin, 0).offset_cycles;
  };
  ReferenceCauses result;
  result.boundary.epoch = boundary.epoch;
  result.boundary.phase = boundary.phase;
  result.boundary.last_arriving_tile = boundary.last_arriving_tile;
  result.boundary.arrival_spread_cycles = boundary.arrival_spread_cycles;

  // Each tile's latest entry into the exchange; the first tile with the latest of all is
  // the last tile.
  std::vector<std::optional<std::size_t>> entry_of_tile(owned.tiles.size());
  std::optional<std::size_t> last_tile;
  for (std::size_t tile = 0; tile < owned.tiles.size(); ++tile) {
    const auto& samples = owned.tiles[tile].samples;
    for (std::size_t index = 0; index < samples.size(); ++index) {
      if (is_sample_of(samples[index], boundary) &&
          (!entry_of_tile[tile] || entry(samples[index]) > entry(samples[*entry_of_tile[tile]]))) {
        entry_of_tile[tile] = index;
      }
    }
    if (!last_tile && entry_of_tile[tile] &&
        entry(samples[*entry_of_tile[tile]]) == boundary.last_entry_cycles) {
      last_tile = tile;
    }
  }
  REQUIRE(last_tile);
  const auto last_steps =
      superstep_before(owned.tiles[*last_tile].samples, *entry_of_tile[*last_tile]);

  std::vector<std::uint64_t> excesses;
  for (const auto& [identity, cycles] : last_steps) {
    std::vector<std::uint64_t> others;
    for (std::size_t tile = 0; tile < owned.tiles.size(); ++tile) {
      if (tile == *last_tile || !entry_of_tile[tile]) {
        continue;
      }
      for (const auto& [other_identity, other_cycles] :
           superstep_before(owned.tiles[tile].samples, *entry_of_tile[tile])) {
        if (other_identity == identity) {
          others.push_back(other_cycles);
        }
      }
    }
    if (others.empty()) {
      continue;
    }
    std::ranges::sort(others);
    const std::uint64_t median = others[(others.size() - 1) / 2];
    if (cycles > median) {
      result.causes.push_back({.epoch = boundary.epoch,
                               .phase = boundary.phase,
                               .step_id = result.steps.size(),
                               .last_tile_cycles = cycles,
                               .median_cycles = median,
                               .compared_tile_count = others.size(),
                               .excess_cycles = cycles - median,
                               .explained_cycles = 0});
      result.steps.push_back(identity);
      excesses.push_back(cycles - median);
    }
  }
  std::uint64_t excess_sum = 0;
  for (const std::uint64_t excess : excesses) {
    excess_sum += excess;
  }
  const std::uint64_t explained = std::min(excess_sum, boundary.arrival_spread_cycles);
  const auto shares = profile::apportion(explained, excesses);
  for (std::size_t index = 0; index < shares.size(); ++index) {
    result.causes[index].explained_cycles = shares[index];
  }
  result.boundary.explained_cycles = explained;
  result.boundary.remainder_cycles = boundary.arrival_spread_cycles - explained;
  result.boundary.cause_count = result.causes.size();
  std::ranges::stable_sort(result.causes, std::greater<>{},
                           &profile::ExchangeCause::explained_cycles);
  return result;
}

// The causes of one boundary of a result, set against those of the reference.
void check_boundary(const profile::ExchangeCauses& causes, std::size_t index,
                    const ReferenceCauses& reference) {
  profile::BoundaryCauses found = causes.boundaries[index];
  const auto found_causes = profile::causes_of(causes, found);
  found.first_cause = 0;
  REQUIRE(found == reference.boundary);
  REQUIRE(found_causes.size() == reference.causes.size());
  for (std::size_t cause = 0; cause < found_causes.size(); ++cause) {
    // The same step, named where each list names it, and otherwise the same record.
    REQUIRE(profile::step_of(causes, found_causes[cause].step_id) ==
            reference.steps[reference.causes[cause].step_id]);
    profile::ExchangeCause found_cause = found_causes[cause];
    found_cause.step_id = reference.causes[cause].step_id;
    REQUIRE(found_cause == reference.causes[cause]);
  }
}

// Random samples made slower by up to 3000 cycles, what follows on the tile moved on.
void delay_at_random(LeanProfile& run, std::mt19937_64& generator) {
  std::bernoulli_distribution chosen(0.05);
  std::uniform_int_distribution<std::uint32_t> extra(1, 3000);
  for (const auto& tile : run.tiles) {
    std::uint32_t delay = 0;
    for (std::uint64_t index = tile.first_sample; index < tile.first_sample + tile.sample_count;
         ++index) {
      auto& sample = run.samples.owned()[index];
      sample.start_cycle += delay;
      sample.end_cycle += delay;
      if (chosen(generator)) {
        const std::uint32_t added = extra(generator);
        sample.end_cycle += added;
        delay += added;
      }
    }
  }
}

}  // namespace

TEST_CASE("exchange causes follow the definition and add up to the spread", "[exchange][causes]") {
  std::mt19937_64 generator(0x6361757365735f31ULL);
  for (int trial = 0; trial < 100; ++trial) {
    vorn::synthetic::GeneratorOptions options;
    options.tiles = std::uniform_int_distribution<std::uint32_t>(2, 12)(generator);
    options.supersteps = std::uniform_int_distribution<std::uint32_t>(1, 30)(generator);
    options.seed = generator();
    options.phases_per_epoch = std::uniform_int_distribution<std::uint32_t>(1, 8)(generator);
    LeanProfile run = vorn::synthetic::generate_profile(options);
    delay_at_random(run, generator);

    const Profile owned = vorn::package::to_profile(run);
    const auto boundaries = profile::exchange_boundaries(run);
    const auto causes = profile::exchange_causes(run, boundaries);
    CAPTURE(trial, options.tiles, options.supersteps, options.seed);
    REQUIRE(causes.boundaries.size() == boundaries.size());

    std::uint64_t spread = 0;
    std::uint64_t remainder = 0;
    for (std::size_t index = 0; index < boundaries.size(); ++index) {
      CAPTURE(index);
      const auto& found = causes.boundaries[index];
      check_boundary(causes, index,
                     reference_causes(owned, profile::cycle_origin(run), boundaries[index]));
      std::uint64_t explained = found.remainder_cycles;
      for (const auto& cause : profile::causes_of(causes, found)) {
        explained += cause.explained_cycles;
      }
      REQUIRE(explained == boundaries[index].arrival_spread_cycles);
      spread += boundaries[index].arrival_spread_cycles;
      remainder += found.remainder_cycles;
    }
    std::uint64_t ranked = 0;
    for (const auto& total : causes.ranking) {
      ranked += total.explained_cycles;
    }
    REQUIRE(causes.arrival_spread_cycles == spread);
    REQUIRE(causes.remainder_cycles == remainder);
    // The boundaries' causes follow each other through the one list.
    std::uint64_t next_cause = 0;
    for (const auto& boundary : causes.boundaries) {
      REQUIRE(boundary.first_cause == next_cause);
      next_cause += boundary.cause_count;
    }
    REQUIRE(next_cause == causes.causes.size());
    REQUIRE(ranked + remainder == spread);
    REQUIRE(std::ranges::is_sorted(causes.ranking, std::greater<>{},
                                   &profile::CauseTotal::explained_cycles));
  }
}

TEST_CASE("exchange causes follow the definition on irregular profiles", "[exchange][causes]") {
  // Few steps and exchanges drawn at random, so that tiles enter one exchange twice, share
  // physical ids, skip exchanges, run the same step twice in a superstep and carry samples
  // whose step is missing from the table; the counter wraps anywhere.
  std::mt19937_64 generator(0x6972726567756c61ULL);
  for (int trial = 0; trial < 300; ++trial) {
    LeanProfile run;
    run.clock_hz = 1'000'000'000;
    for (std::uint32_t phase = 0; phase < 3; ++phase) {
      vorn::package::ProfileStep exchange;
      exchange.kind = ProfileStepKind::Exchange;
      exchange.phase = phase;
      exchange.operation = "exchange";
      run.steps.push_back(exchange);
    }
    for (const char* kernel : {"a", "b", "c", "d"}) {
      vorn::package::ProfileStep compute;
      compute.kind = ProfileStepKind::Compute;
      compute.kernel = kernel;
      compute.operation = "op";
      run.steps.push_back(compute);
      // The same call told apart by metadata only: the same step for the causes.
      compute.metadata.push_back({.name = "variant", .value = "2"});
      run.steps.push_back(compute);
    }
    const auto step_count = static_cast<std::uint32_t>(run.steps.size());
    const std::uint32_t tiles = std::uniform_int_distribution<std::uint32_t>(1, 7)(generator);
    const std::uint32_t start = static_cast<std::uint32_t>(generator());
    for (std::uint32_t tile = 0; tile < tiles; ++tile) {
      vorn::package::LeanTile lean_tile;
      lean_tile.physical_tile = std::uniform_int_distribution<std::uint32_t>(0, 4)(generator);
      lean_tile.first_sample = run.samples.size();
      std::uint32_t at = start + std::uniform_int_distribution<std::uint32_t>(0, 500)(generator);
      const std::uint32_t count = std::uniform_int_distribution<std::uint32_t>(0, 30)(generator);
      for (std::uint32_t index = 0; index < count; ++index) {
        // Now and then a step id beyond the table.
        const std::uint32_t step =
            std::uniform_int_distribution<std::uint32_t>(0, step_count)(generator);
        const std::uint32_t cycles =
            std::uniform_int_distribution<std::uint32_t>(0, 400)(generator);
        run.samples.push_back({.step_id = step, .start_cycle = at, .end_cycle = at + cycles});
        at += cycles + std::uniform_int_distribution<std::uint32_t>(0, 20)(generator);
      }
      lean_tile.sample_count = run.samples.size() - lean_tile.first_sample;
      run.tiles.push_back(lean_tile);
    }

    const Profile owned = vorn::package::to_profile(run);
    const auto boundaries = profile::exchange_boundaries(run);
    const auto causes = profile::exchange_causes(run);
    CAPTURE(trial);
    REQUIRE(causes.boundaries.size() == boundaries.size());
    for (std::size_t index = 0; index < boundaries.size(); ++index) {
      CAPTURE(index);
      check_boundary(causes, index,
                     reference_causes(owned, profile::cycle_origin(run), boundaries[index]));
    }
  }
}
