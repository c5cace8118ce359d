/*
 * Supplies benchmarks with generated profiles of fixed sizes and reports their throughput and
 * memory per sample. Profiles are made once per scale and then shared, so that repeated benchmarks
 * do not pay for generating them again.
 */
#include "bench_profiles.hpp"

#include <map>

namespace vorn::bench {
namespace {

// A longer text owns a heap block with room for the terminator: a capacity of 30 counts as 31
// bytes.
std::uint64_t text_bytes(const std::string& text) {
  // Short texts live inside the string object itself.
  return text.capacity() > 15 ? text.capacity() + 1 : 0;
}

}  // namespace

synthetic::GeneratorOptions options_at_scale(int scale) {
  switch (scale) {
    case 0:
      return {.tiles = 16, .supersteps = 205};
    case 1:
      return {.tiles = 1472, .supersteps = 223};
    default:
      return {.tiles = 1472, .supersteps = 893};
  }
}

const package::LeanProfile& profile_at_scale(int scale) {
  // References into a std::map survive later insertions, so a profile handed out earlier stays
  // valid when another scale is added.
  static std::map<int, package::LeanProfile> profiles;
  auto found = profiles.find(scale);
  if (found == profiles.end()) {
    found = profiles.emplace(scale, synthetic::generate_profile(options_at_scale(scale))).first;
  }
  return found->second;
}

std::uint64_t profile_bytes(const package::LeanProfile& profile) {
  // Capacities rather than sizes are counted, so memory reserved but unused is included.
  std::uint64_t bytes = sizeof(profile) + profile.tiles.capacity() * sizeof(package::LeanTile) +
                        profile.samples.owned_capacity() * sizeof(package::LeanSample) +
                        profile.steps.capacity() * sizeof(package::ProfileStep);
  for (const auto& step : profile.steps) {
    bytes += text_bytes(step.operation) + text_bytes(step.kernel);
    bytes += step.metadata.capacity() * sizeof(package::ProfileMetadata);
    for (const auto& entry : step.metadata) {
      bytes += text_bytes(entry.name) + text_bytes(entry.value);
    }
    bytes += step.exchange_activities.capacity() * sizeof(package::ProfileExchangeActivity);
  }
  return bytes;
}

void report_scale(benchmark::State& state, const package::LeanProfile& profile) {
  const std::uint64_t samples = package::sample_count(profile);
  // Each iteration is taken to process the whole profile. Call this after the benchmark loop, when
  // the iteration count is final.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples));
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["profile_bytes_per_sample"] =
      static_cast<double>(profile_bytes(profile)) / static_cast<double>(samples);
}

}  // namespace vorn::bench
