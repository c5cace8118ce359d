// The analyses of the report page over generated profiles at three scales, beside the
// default query on as many threads, the yardstick the page's cost is held to.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_profiles.hpp"
#include "vorn/html/report.hpp"
#include "vorn/profile/overview.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/profile/whatif.hpp"

namespace {

namespace profile = vorn::profile;

// Everything the page shows, then the page: `advise` on a thread of its own beside the
// queries, the exchange analysis and the tile and superstep figures.
void report_page(benchmark::State& state) {
  const auto& lean = vorn::bench::profile_at_scale(static_cast<int>(state.range(0)));
  const vorn::html::ReportOptions options;
  const profile::Execution execution{.threads = static_cast<unsigned>(state.range(1))};
  for (auto _ : state) {
    std::string page;
    vorn::html::render_report(page, vorn::html::gather_report(lean, options, execution));
    benchmark::DoNotOptimize(page);
  }
  vorn::bench::report_scale(state, lean);
}

// The page's longest piece: every kernel at 0.9 and removed, and balance.
void advise_by_kernel(benchmark::State& state) {
  const auto& lean = vorn::bench::profile_at_scale(static_cast<int>(state.range(0)));
  const profile::AdviceOptions options;
  const profile::Execution execution{.threads = static_cast<unsigned>(state.range(1))};
  for (auto _ : state) {
    benchmark::DoNotOptimize(profile::advise(lean, options, execution));
  }
  vorn::bench::report_scale(state, lean);
}

void superstep_activity(benchmark::State& state) {
  const auto& lean = vorn::bench::profile_at_scale(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(profile::superstep_activity(lean));
  }
  vorn::bench::report_scale(state, lean);
}

void query_default(benchmark::State& state) {
  const auto& lean = vorn::bench::profile_at_scale(static_cast<int>(state.range(0)));
  const profile::Query parameters;
  const profile::Execution execution{.threads = static_cast<unsigned>(state.range(1))};
  for (auto _ : state) {
    benchmark::DoNotOptimize(profile::query(lean, parameters, execution));
  }
  vorn::bench::report_scale(state, lean);
}

// Each scale on one thread and on two.
void scales_and_threads(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"scale", "threads"})
      ->ArgsProduct({benchmark::CreateDenseRange(0, vorn::bench::scale_count - 1, 1), {1, 2}})
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

void scales(benchmark::internal::Benchmark* benchmark) {
  benchmark->DenseRange(0, vorn::bench::scale_count - 1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(report_page)->Apply(scales_and_threads);
BENCHMARK(advise_by_kernel)->Apply(scales_and_threads);
BENCHMARK(superstep_activity)->Apply(scales);
BENCHMARK(query_default)->Apply(scales_and_threads);

}  // namespace

BENCHMARK_MAIN();
