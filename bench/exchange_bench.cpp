// Exchange analysis over generated profiles, and role accounting by activity count.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench_profiles.hpp"
#include "vorn/profile/exchange.hpp"

namespace {

using vorn::package::ProfileExchangeActivity;
using vorn::package::ProfileExchangeActivityKind;

// The profile is fetched before the timed loop, so generating it on first use is not part of the
// measurement.
void exchange_boundaries(benchmark::State& state) {
  const auto& report = vorn::bench::profile_at_scale(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::profile::exchange_boundaries(report));
  }
  vorn::bench::report_scale(state, report);
}

void exchange_activity_summary(benchmark::State& state) {
  const auto& report = vorn::bench::profile_at_scale(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::profile::exchange_activity_summary(report));
  }
  vorn::bench::report_scale(state, report);
}

// Runs the whole analysis, which yields both the boundaries and the activity summary, so its time
// can be set against those of the two benchmarks above.
void analyze_exchanges(benchmark::State& state) {
  const auto& profile = vorn::bench::profile_at_scale(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::profile::analyze_exchanges(profile));
  }
  vorn::bench::report_scale(state, profile);
}

// Activities spread over the longest time line there is, so that a cost growing with the
// time line rather than with the activities would show at once.
void exchange_role_cycles(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  // The largest value a 32-bit cycle can hold, so an activity may end exactly here without
  // wrapping.
  constexpr std::uint32_t event_cycles = 4294967295U;
  // A fixed seed repeats the same activities on every run, which keeps timings comparable.
  std::mt19937_64 random(42);
  // Both bounds are inclusive. Stopping one short leaves room for an end after each start: the
  // latest start, 4294967294, can only end at 4294967295, whereas a start at 4294967295 would wrap
  // to 0 when 1 is added.
  std::uniform_int_distribution<std::uint32_t> start_draw(0, event_cycles - 1);
  std::uniform_int_distribution<int> kind_draw(0, 2);
  std::vector<ProfileExchangeActivity> activities(count);
  for (auto& activity : activities) {
    activity.start_cycle = start_draw(random);
    // The range depends on the start just drawn, so the distribution is built anew for each
    // activity. Each one lasts at least one cycle, and activities may overlap.
    activity.end_cycle = std::uniform_int_distribution<std::uint32_t>(activity.start_cycle + 1,
                                                                      event_cycles)(random);
    activity.kind = static_cast<ProfileExchangeActivityKind>(kind_draw(random));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::profile::exchange_role_cycles(activities, event_cycles));
  }
  // An item is one activity: 50 iterations over 1000 activities count as 50000.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void scales(benchmark::internal::Benchmark* benchmark) {
  benchmark->DenseRange(0, vorn::bench::scale_count - 1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(analyze_exchanges)->Apply(scales);
BENCHMARK(exchange_boundaries)->Apply(scales);
BENCHMARK(exchange_activity_summary)->Apply(scales);
// The arguments here are activity counts, not profile scales, so the shared range of scales does
// not apply.
BENCHMARK(exchange_role_cycles)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
