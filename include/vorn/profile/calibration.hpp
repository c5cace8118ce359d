// Kernel calibration: what each compute kernel costs per call.
//
// Every compute step with a kernel is one observation of that kernel under a call
// geometry (its metadata, less seven bookkeeping names). Observations with the same kernel
// and geometry, across tiles, phases and reports, form one measurement: count, minimum,
// median, 95th percentile and maximum cycles per invocation. A step standing for several
// merged invocations ("invocations" above 1) is measured per invocation, and only when it
// declares "uniformInvocations" "true".
//
//   auto database = vorn::profile::calibrate_profiles(reports, "vorn21", "build-42");
//   if (!database) {
//     std::fprintf(stderr, "%.*s\n", int(database.error().size()), database.error().data());
//     return 1;
//   }
//   for (const auto& measurement : database->measurements) ...
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/package/report.hpp"

namespace vorn::profile {

struct CalibrationKey {
  std::string kernel;                             // never empty
  std::map<std::string, std::string> dimensions;  // the call geometry

  // Kernel first, then the (name, value) pairs in name order; all byte-wise.
  friend auto operator<=>(const CalibrationKey&, const CalibrationKey&) = default;
  friend bool operator==(const CalibrationKey&, const CalibrationKey&) = default;
};

struct CalibrationMeasurement {
  CalibrationKey key;
  std::uint64_t samples = 0;  // observations, at least 1
  std::uint32_t minimum_cycles = 0;
  std::uint32_t median_cycles = 0;
  std::uint32_t p95_cycles = 0;
  std::uint32_t maximum_cycles = 0;

  friend bool operator==(const CalibrationMeasurement&, const CalibrationMeasurement&) = default;
};

struct CalibrationDatabase {
  std::uint32_t schema_version = 1;
  std::string target;
  std::string build_id;
  std::uint64_t clock_hz = 0;                        // shared by every input report
  std::vector<CalibrationMeasurement> measurements;  // ascending key order

  friend bool operator==(const CalibrationDatabase&, const CalibrationDatabase&) = default;
};

// The two ways a calibration fails; the error side of `calibrate_profiles` is one of these.
inline constexpr std::string_view no_profiles_error = "at least one profile is required";
inline constexpr std::string_view clock_mismatch_error = "profile clock frequencies differ";

[[nodiscard]] std::expected<CalibrationDatabase, std::string_view> calibrate_profiles(
    std::span<const package::ProfileReport> reports, std::string_view target,
    std::string_view build_id);

}  // namespace vorn::profile
