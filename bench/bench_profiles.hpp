// Profiles of three sizes shared by the benchmark programs, made once per process by the
// same generator as `vorn-profile generate`.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "vorn/package/lean_profile.hpp"
#include "vorn/synthetic/generate.hpp"

namespace vorn::bench {

// 0: about 10^4 samples (16 tiles); 1: about 10^6 and 2: about 4 * 10^6 (1472 tiles each).
inline constexpr int scale_count = 3;

[[nodiscard]] synthetic::GeneratorOptions options_at_scale(int scale);

// Made on first use and kept for the rest of the process.
[[nodiscard]] const package::LeanProfile& profile_at_scale(int scale);

// Bytes the profile holds in memory: the records themselves, the lists' capacity and the
// texts that do not fit in a string's own storage.
[[nodiscard]] std::uint64_t profile_bytes(const package::LeanProfile& profile);

// Sets items per second and the profile's bytes per sample on a benchmark of one scale.
void report_scale(benchmark::State& state, const package::LeanProfile& profile);

}  // namespace vorn::bench
