#include "bench_profiles.hpp"

#include <map>

namespace vorn::bench {
namespace {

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

const package::ProfileReport& profile_at_scale(int scale) {
  static std::map<int, package::ProfileReport> profiles;
  auto found = profiles.find(scale);
  if (found == profiles.end()) {
    found = profiles.emplace(scale, synthetic::generate_profile(options_at_scale(scale))).first;
  }
  return found->second;
}

std::uint64_t sample_count(const package::ProfileReport& report) {
  std::uint64_t samples = 0;
  for (const auto& tile : report.tiles) {
    samples += tile.samples.size();
  }
  return samples;
}

std::uint64_t report_bytes(const package::ProfileReport& report) {
  std::uint64_t bytes = sizeof(report) + report.tiles.capacity() * sizeof(package::TileProfile);
  for (const auto& tile : report.tiles) {
    bytes += tile.samples.capacity() * sizeof(package::CycleSample);
    for (const auto& sample : tile.samples) {
      const auto& step = sample.step;
      bytes += text_bytes(step.operation) + text_bytes(step.kernel);
      bytes += step.metadata.capacity() * sizeof(package::ProfileMetadata);
      for (const auto& entry : step.metadata) {
        bytes += text_bytes(entry.name) + text_bytes(entry.value);
      }
      bytes += step.exchange_activities.capacity() * sizeof(package::ProfileExchangeActivity);
    }
  }
  return bytes;
}

void report_scale(benchmark::State& state, const package::ProfileReport& report) {
  const std::uint64_t samples = sample_count(report);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples));
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["report_bytes_per_sample"] =
      static_cast<double>(report_bytes(report)) / static_cast<double>(samples);
}

}  // namespace vorn::bench
