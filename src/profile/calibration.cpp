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

CalibrationObservations observe_calibration(const package::LeanProfile& profile) {
  CalibrationObservations observations{
      .profile_count = 1, .clock_hz = profile.clock_hz, .clocks_differ = false, .cycles = {}};

  // What a step contributes depends on the step alone: whether it is measured, its key and
  // how many invocations it stands for. Map nodes never move, so each measured step keeps
  // a pointer to the list of its key.
  struct StepPlan {
    CycleCounts* cycles = nullptr;  // null: the step is not measured
    std::uint32_t invocations = 1;
  };
  std::vector<StepPlan> plans(profile.steps.size());
  for (std::size_t id = 0; id < profile.steps.size(); ++id) {
    const package::ProfileStep& step = profile.steps[id];
    if (step.kind != ProfileStepKind::Compute || step.kernel.empty()) {
      continue;
    }
    const std::uint32_t invocations = invocation_count(step.metadata);
    // Dividing a merged step is only honest when every invocation had the same geometry;
    // without that promise the per-call figure would mix shapes.
    if (invocations > 1 && !declares_uniform_invocations(step.metadata)) {
      continue;
    }
    CalibrationKey key{.kernel = step.kernel, .dimensions = dimensions_of(step.metadata)};
    plans[id] = {.cycles = &observations.cycles[std::move(key)], .invocations = invocations};
  }

  for (const auto& tile : profile.tiles) {
    for (const auto& sample : package::samples_of(profile, tile)) {
      if (sample.step_id >= plans.size() || plans[sample.step_id].cycles == nullptr) {
        continue;
      }
      const StepPlan& plan = plans[sample.step_id];
      // The duration is taken modulo 2^32, so a wrap inside the sample is harmless.
      const std::uint32_t total_cycles = duration(sample);
      plan.cycles->add(total_cycles / plan.invocations +
                       (total_cycles % plan.invocations != 0 ? 1U : 0U));
    }
  }
  // A step that no sample uses leaves its key without observations; a measurement needs one.
  std::erase_if(observations.cycles, [](const auto& entry) { return entry.second.empty(); });
  return observations;
}

void merge_observations(CalibrationObservations& into, CalibrationObservations&& from) {
  if (from.profile_count == 0) {
    return;
  }
  if (into.profile_count == 0) {
    into = std::move(from);
    return;
  }
  into.clocks_differ = into.clocks_differ || from.clocks_differ || into.clock_hz != from.clock_hz;
  into.profile_count += from.profile_count;
  for (auto& [key, cycles] : from.cycles) {
    into.cycles[key].merge(std::move(cycles));
  }
}

std::expected<CalibrationDatabase, Error> finish_calibration(CalibrationObservations observations,
                                                             std::string_view target,
                                                             std::string_view build_id) {
  if (observations.profile_count == 0) {
    return std::unexpected(Error::NoProfiles);
  }
  // Cycle counts taken at different clocks are not comparable, so refuse to pool them.
  if (observations.clocks_differ) {
    return std::unexpected(Error::ClockMismatch);
  }
  CalibrationDatabase database{.schema_version = 1,
                               .target = std::string(target),
                               .build_id = std::string(build_id),
                               .clock_hz = observations.clock_hz,
                               .measurements = {}};
  database.measurements.reserve(observations.cycles.size());
  // The map is ordered by key, so the measurement order never depends on the input order.
  for (auto& [key, cycles] : observations.cycles) {
    database.measurements.push_back({.key = key,
                                     .sample_count = cycles.size(),
                                     .minimum_cycles = cycles.minimum(),
                                     .median_cycles = cycles.percentile(50),
                                     .p95_cycles = cycles.percentile(95),
                                     .maximum_cycles = cycles.maximum()});
  }
  return database;
}

std::expected<CalibrationDatabase, Error> calibrate_profiles(
    std::span<const package::LeanProfile> lean_profiles, std::string_view target,
    std::string_view build_id) {
  // Both checks come before any sample is read.
  if (lean_profiles.empty()) {
    return std::unexpected(Error::NoProfiles);
  }
  const std::uint64_t clock_hz = lean_profiles.front().clock_hz;
  if (std::ranges::any_of(lean_profiles, [clock_hz](const package::LeanProfile& profile) {
        return profile.clock_hz != clock_hz;
      })) {
    return std::unexpected(Error::ClockMismatch);
  }
  CalibrationObservations pooled;
  for (const auto& profile : lean_profiles) {
    merge_observations(pooled, observe_calibration(profile));
  }
  return finish_calibration(std::move(pooled), target, build_id);
}

std::expected<CalibrationDatabase, Error> calibrate_profiles(
    std::span<const package::Profile> owned_profiles, std::string_view target,
    std::string_view build_id) {
  std::vector<package::LeanProfile> profiles;
  profiles.reserve(owned_profiles.size());
  for (const auto& owned : owned_profiles) {
    profiles.push_back(package::to_lean(owned));
  }
  return calibrate_profiles(std::span<const package::LeanProfile>(profiles), target, build_id);
}

}  // namespace vorn::profile
