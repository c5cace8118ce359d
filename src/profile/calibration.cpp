#include "vorn/profile/calibration.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vorn/profile/query.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::profile {

namespace {

using package::ProfileMetadata;
using package::ProfileStepKind;

// Merge bookkeeping, useful-work figures and graph metadata: they describe how a step was
// recorded, not the geometry of the call, so they must not split a kernel's measurements.
constexpr std::array<std::string_view, 7> excluded_dimension_names = {
    "reason",
    "value",
    "invocations",
    "uniformInvocations",
    "usefulCycles",
    "physicalWorkCycles",
    "workEstimateBasis",
};

bool is_excluded_dimension(std::string_view name) {
  return std::ranges::find(excluded_dimension_names, name) != excluded_dimension_names.end();
}

// One optional "+" and then decimal digits only, at most 4294967295. from_chars takes
// no sign, blank or prefix for an unsigned type, which rejects everything else.
std::optional<std::uint32_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  std::uint32_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return count;
}

// How many merged invocations a step stands for: the first "invocations" entry only, and
// 1 whenever that entry is missing, unreadable or 0.
std::uint32_t invocation_count(const std::vector<ProfileMetadata>& metadata) {
  const auto entry =
      std::ranges::find(metadata, std::string_view{"invocations"},
                        [](const ProfileMetadata& item) -> std::string_view { return item.name; });
  if (entry == metadata.end()) {
    return 1;
  }
  return std::max<std::uint32_t>(parse_count(entry->value).value_or(1), 1);
}

bool declares_uniform_invocations(const std::vector<ProfileMetadata>& metadata) {
  return std::ranges::any_of(metadata, [](const ProfileMetadata& item) {
    return item.name == "uniformInvocations" && item.value == "true";
  });
}

std::map<std::string, std::string> dimensions_of(const std::vector<ProfileMetadata>& metadata) {
  std::map<std::string, std::string> dimensions;
  for (const auto& item : metadata) {
    if (!is_excluded_dimension(item.name)) {
      // A repeated name keeps its last value.
      dimensions.insert_or_assign(item.name, item.value);
    }
  }
  return dimensions;
}

}  // namespace

std::expected<CalibrationDatabase, std::string_view> calibrate_profiles(
    std::span<const package::ProfileReport> reports, std::string_view target,
    std::string_view build_id) {
  if (reports.empty()) {
    return std::unexpected(no_profiles_error);
  }
  // Cycle counts taken at different clocks are not comparable, so refuse to pool them.
  const std::uint64_t clock_hz = reports.front().clock_hz;
  if (std::ranges::any_of(reports, [clock_hz](const package::ProfileReport& report) {
        return report.clock_hz != clock_hz;
      })) {
    return std::unexpected(clock_mismatch_error);
  }

  // Ordered by key, so the measurement order never depends on the order of the input.
  std::map<CalibrationKey, std::vector<std::uint32_t>> groups;
  for (const auto& report : reports) {
    for (const auto& tile : report.tiles) {
      for (const auto& sample : tile.samples) {
        const auto& step = sample.step;
        if (step.kind != ProfileStepKind::Compute || step.kernel.empty()) {
          continue;
        }
        const std::uint32_t invocations = invocation_count(step.metadata);
        // Dividing a merged step is only honest when every invocation had the same
        // geometry; without that promise the per-call figure would mix shapes.
        if (invocations > 1 && !declares_uniform_invocations(step.metadata)) {
          continue;
        }
        // The duration is taken modulo 2^32, so a wrap inside the sample is harmless.
        const std::uint32_t total_cycles = duration(sample);
        const std::uint32_t cycles =
            total_cycles / invocations + (total_cycles % invocations != 0 ? 1U : 0U);
        CalibrationKey key{.kernel = step.kernel, .dimensions = dimensions_of(step.metadata)};
        groups[std::move(key)].push_back(cycles);
      }
    }
  }

  CalibrationDatabase database{.schema_version = 1,
                               .target = std::string(target),
                               .build_id = std::string(build_id),
                               .clock_hz = clock_hz,
                               .measurements = {}};
  database.measurements.reserve(groups.size());
  for (auto& [key, cycles] : groups) {
    std::ranges::sort(cycles);
    database.measurements.push_back({.key = key,
                                     .samples = cycles.size(),
                                     .minimum_cycles = cycles.front(),
                                     .median_cycles = percentile(cycles, 50),
                                     .p95_cycles = percentile(cycles, 95),
                                     .maximum_cycles = cycles.back()});
  }
  return database;
}

}  // namespace vorn::profile
