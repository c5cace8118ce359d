// The what-if replay and the advice over generated profiles at three scales, beside the
// default query over the same profile, the yardstick of the advice's cost.
#include <benchmark/benchmark.h>

#include "bench_profiles.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/profile/whatif.hpp"

namespace {

namespace profile = vorn::profile;

// One replay with one change: the model built, the replay without a change (the fit, every
// sample compared with its observed place) and the replay with the change.
void whatif_one_kernel(benchmark::State& state) {
  const auto& lean = vorn::bench::profile_at_scale(static_cast<int>(state.range(0)));
  profile::WhatIf change;
  change.changes.push_back({.selector = *profile::parse_sample_selector("gemm-f16"),
                            .factor = {.numerator = 4, .denominator = 5}});
  for (auto _ : state) {
    benchmark::DoNotOptimize(profile::what_if(lean, change));
  }
  vorn::bench::report_scale(state, lean);
}

void whatif_balance(benchmark::State& state) {
  const auto& lean = vorn::bench::profile_at_scale(static_cast<int>(state.range(0)));
  const profile::WhatIf change{.changes = {}, .balance = true};
  for (auto _ : state) {
    benchmark::DoNotOptimize(profile::what_if(lean, change));
  }
  vorn::bench::report_scale(state, lean);
}

// Every kernel at 0.9 and removed, and balance: two replays per group and one more.
void advise_by_kernel(benchmark::State& state) {
  const auto& lean = vorn::bench::profile_at_scale(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(profile::advise(lean, {}));
  }
  vorn::bench::report_scale(state, lean);
}

void advise_by_operation(benchmark::State& state) {
  const auto& lean = vorn::bench::profile_at_scale(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        profile::advise(lean, {.group_by = profile::AdviceGroupBy::Operation}));
  }
  vorn::bench::report_scale(state, lean);
}

void query_default(benchmark::State& state) {
  const auto& lean = vorn::bench::profile_at_scale(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(profile::query(lean, profile::Query{}));
  }
  vorn::bench::report_scale(state, lean);
}

void scales(benchmark::internal::Benchmark* benchmark) {
  benchmark->DenseRange(0, vorn::bench::scale_count - 1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(whatif_one_kernel)->Apply(scales);
BENCHMARK(whatif_balance)->Apply(scales);
BENCHMARK(advise_by_kernel)->Apply(scales);
BENCHMARK(advise_by_operation)->Apply(scales);
BENCHMARK(query_default)->Apply(scales);

}  // namespace

BENCHMARK_MAIN();
