// The comparison of two profiles and the causes of the exchanges' arrival spreads, each
// next to what the program would run without them: two queries, and the exchange
// analysis.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <vector>

#include "bench_profiles.hpp"
#include "vorn/profile/comparison.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/exchange_causes.hpp"
#include "vorn/profile/query.hpp"

namespace {

// The same program as the profile of the scale, run again with other timing.
const vorn::package::LeanProfile& second_run_at_scale(int scale) {
  static std::map<int, vorn::package::LeanProfile> profiles;
  auto found = profiles.find(scale);
  if (found == profiles.end()) {
    auto options = vorn::bench::options_at_scale(scale);
    options.run_seed = 2;
    found = profiles.emplace(scale, vorn::synthetic::generate_profile(options)).first;
  }
  return found->second;
}

void two_queries(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  const auto& base = vorn::bench::profile_at_scale(scale);
  const auto& changed = second_run_at_scale(scale);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::profile::query(base, {}));
    benchmark::DoNotOptimize(vorn::profile::query(changed, {}));
  }
  vorn::bench::report_scale(state, base);
}

void compare_profiles(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  const auto& base = vorn::bench::profile_at_scale(scale);
  const auto& changed = second_run_at_scale(scale);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::profile::compare_profiles(base, changed, {}, {}));
  }
  vorn::bench::report_scale(state, base);
}

// The test alone, on every compute sample of both runs in one group.
void rank_test(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  vorn::profile::Query by_kind;
  by_kind.kind = vorn::profile::StepKind::Compute;
  by_kind.group_by = vorn::profile::GroupBy::Kind;
  const auto base = vorn::profile::group_durations(vorn::bench::profile_at_scale(scale), by_kind);
  const auto changed = vorn::profile::group_durations(second_run_at_scale(scale), by_kind);
  std::uint64_t values = 0;
  for (auto _ : state) {
    const auto& left = base.at({.name = "compute"});
    const auto& right = changed.at({.name = "compute"});
    benchmark::DoNotOptimize(vorn::profile::rank_test(left, right));
    values += left.size() + right.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(values));
}

void analyze_exchanges(benchmark::State& state) {
  const auto& profile = vorn::bench::profile_at_scale(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::profile::analyze_exchanges(profile));
  }
  vorn::bench::report_scale(state, profile);
}

// What `exchanges --causes` runs: the analysis, then the causes of its boundaries.
void analyze_exchanges_with_causes(benchmark::State& state) {
  const auto& profile = vorn::bench::profile_at_scale(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto analysis = vorn::profile::analyze_exchanges(profile);
    benchmark::DoNotOptimize(vorn::profile::exchange_causes(profile, analysis.boundaries));
  }
  vorn::bench::report_scale(state, profile);
}

// The comparison runs a second thread: CPU time is the whole process's, so that it counts.
void scales(benchmark::internal::Benchmark* benchmark) {
  benchmark->DenseRange(0, vorn::bench::scale_count - 1)
      ->Unit(benchmark::kMillisecond)
      ->MeasureProcessCPUTime();
}

BENCHMARK(two_queries)->Apply(scales);
BENCHMARK(compare_profiles)->Apply(scales);
BENCHMARK(rank_test)->Apply(scales);
BENCHMARK(analyze_exchanges)->Apply(scales);
BENCHMARK(analyze_exchanges_with_causes)->Apply(scales);

}  // namespace

BENCHMARK_MAIN();
