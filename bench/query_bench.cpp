// The query engine over generated profiles at three scales.
#include <benchmark/benchmark.h>

#include <map>

#include "bench_profiles.hpp"
#include "vorn/profile/query.hpp"

namespace {

using vorn::profile::GroupBy;
using vorn::profile::Query;
using vorn::profile::StepKind;

void run_query(benchmark::State& state, const Query& parameters) {
  const auto& report = vorn::bench::profile_at_scale(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::profile::query(report, parameters));
  }
  vorn::bench::report_scale(state, report);
}

void query_default(benchmark::State& state) {
  run_query(state, Query{});
}

// The default query over the owning form of the same profile, which the library turns
// into the lean form first: what a caller who builds profiles by fields pays.
void query_default_owning(benchmark::State& state) {
  static std::map<int, vorn::package::Profile> profiles;
  const int scale = static_cast<int>(state.range(0));
  auto found = profiles.find(scale);
  if (found == profiles.end()) {
    found = profiles.emplace(scale, vorn::package::to_profile(vorn::bench::profile_at_scale(scale)))
                .first;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::profile::query(found->second, Query{}));
  }
  vorn::bench::report_scale(state, vorn::bench::profile_at_scale(scale));
}

void query_by_tile(benchmark::State& state) {
  Query parameters;
  parameters.group_by = GroupBy::Tile;
  run_query(state, parameters);
}

void query_by_metadata(benchmark::State& state) {
  Query parameters;
  parameters.group_by = GroupBy::Metadata;
  parameters.metadata_key = "block";
  run_query(state, parameters);
}

void query_listing_samples(benchmark::State& state) {
  Query parameters;
  parameters.sample_limit = 100;
  run_query(state, parameters);
}

// One kernel of the pool, by kind and name: most samples fail the first two tests.
void query_selective(benchmark::State& state) {
  Query parameters;
  parameters.kind = StepKind::Compute;
  parameters.kernel = "gemm-f16";
  run_query(state, parameters);
}

void scales(benchmark::internal::Benchmark* benchmark) {
  benchmark->DenseRange(0, vorn::bench::scale_count - 1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(query_default)->Apply(scales);
BENCHMARK(query_default_owning)->Apply(scales);
BENCHMARK(query_by_tile)->Apply(scales);
BENCHMARK(query_by_metadata)->Apply(scales);
BENCHMARK(query_listing_samples)->Apply(scales);
BENCHMARK(query_selective)->Apply(scales);

}  // namespace

BENCHMARK_MAIN();
