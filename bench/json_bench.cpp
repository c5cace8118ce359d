// Reading profile documents: a generated document in the steps-table form, from memory.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_profiles.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/write.hpp"

namespace {

void load_profile(benchmark::State& state) {
  const auto& report = vorn::bench::profile_at_scale(static_cast<int>(state.range(0)));
  // The document is written once, outside the loop, so only reading it is timed.
  const std::string document = vorn::json::profile_json(report, vorn::json::StepForm::Table);
  for (auto _ : state) {
    auto loaded = vorn::json::load_profile(document, "bench");
    if (!loaded) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError(loaded.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
  vorn::bench::report_scale(state, report);
  // The samples counter must be set before this line; looking up a missing one would create it as
  // zero and make the ratio infinite.
  state.counters["document_bytes_per_sample"] =
      static_cast<double>(document.size()) / state.counters["samples"];
}

// CPU time covers all the process's threads, while rates such as bytes per second follow
// wall-clock time.
BENCHMARK(load_profile)
    ->DenseRange(0, vorn::bench::scale_count - 1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
