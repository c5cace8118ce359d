// Kernel calibration over four generated profiles of one scale.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_profiles.hpp"
#include "vorn/profile/calibration.hpp"
#include "vorn/synthetic/generate.hpp"

namespace {

void calibrate_four_reports(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  // Four runs of the size of one scale, each with its own seed.
  std::vector<vorn::package::LeanProfile> profiles;
  std::uint64_t samples = 0;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    auto options = vorn::bench::options_at_scale(scale);
    options.seed = seed;
    profiles.push_back(vorn::synthetic::generate_profile(options));
    samples += vorn::package::sample_count(profiles.back());
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::profile::calibrate_profiles(profiles, "vorn21", "bench"));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples));
  state.counters["samples"] = static_cast<double>(samples);
}

BENCHMARK(calibrate_four_reports)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
