// Kernel calibration: what each compute kernel costs per call.
//
// Every compute step with a kernel is one observation of that kernel under a call
// geometry (its metadata, less seven bookkeeping names). Observations with the same kernel
// and geometry, across tiles, phases and profiles, form one measurement: count, minimum,
// median, 95th percentile and maximum cycles per invocation. A step standing for several
// merged invocations ("invocations" above 1) is measured per invocation, and only when it
// declares "uniformInvocations" "true".
//
//   auto database = vorn::profile::calibrate_profiles(profiles, "vorn21", "build-42");
//   if (!database) {
//     const std::string_view why = vorn::profile::error_message(database.error());
//     std::fprintf(stderr, "%.*s\n", int(why.size()), why.data());
//     return 1;
//   }
//   for (const auto& measurement : database->measurements)
//     std::printf("%s: median %u cycles per call\n", measurement.key.kernel.c_str(),
//                 measurement.median_cycles);
//
// Profiles spread over processes are observed where they lie and merged in any order:
//
//   vorn::profile::CalibrationObservations observed;
//   for (const auto& profile : profiles)
//     merge_observations(observed, vorn::profile::observe_calibration(profile));
//   auto same = vorn::profile::finish_calibration(std::move(observed), "vorn21", "build-42");
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/fields/fields.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/package/profile.hpp"
#include "vorn/profile/cycle_counts.hpp"
#include "vorn/profile/error.hpp"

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
  std::uint64_t sample_count = 0;  // observations, at least 1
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
  std::uint64_t clock_hz = 0;                        // shared by every input profile
  std::vector<CalibrationMeasurement> measurements;  // ascending key order

  friend bool operator==(const CalibrationDatabase&, const CalibrationDatabase&) = default;
};

[[nodiscard]] std::expected<CalibrationDatabase, Error> calibrate_profiles(
    std::span<const package::Profile> owned_profiles, std::string_view target,
    std::string_view build_id);

[[nodiscard]] std::expected<CalibrationDatabase, Error> calibrate_profiles(
    std::span<const package::LeanProfile> lean_profiles, std::string_view target,
    std::string_view build_id);

// Calibration in pieces, for profiles spread over processes or machines: observe each
// profile where it lies, merge the observations in any grouping and order, and finish.
// The database equals that of `calibrate_profiles` over the same profiles.
struct CalibrationObservations {
  std::uint64_t profile_count = 0;
  std::uint64_t clock_hz = 0;  // of the first profile observed
  bool clocks_differ = false;
  // Per-invocation cycles of every key, each key with at least one.
  std::map<CalibrationKey, CycleCounts> cycles;

  friend bool operator==(const CalibrationObservations&, const CalibrationObservations&) = default;
};

[[nodiscard]] CalibrationObservations observe_calibration(const package::LeanProfile& profile);

// Adds `from` to `into`.
void merge_observations(CalibrationObservations& into, CalibrationObservations&& from);

[[nodiscard]] std::expected<CalibrationDatabase, Error> finish_calibration(
    CalibrationObservations observations, std::string_view target, std::string_view build_id);

}  // namespace vorn::profile

// The fields of the records above, each listed once for the JSON writer, the tables, the
// Python records and the tests' printers (vorn/fields/fields.hpp has the machinery).
namespace vorn::fields {

template <>
struct RecordFields<profile::CalibrationKey> {
  using R = profile::CalibrationKey;
  static constexpr std::string_view name = "CalibrationKey";
  static constexpr std::tuple list{
      Field<R, std::string>{.name = "kernel", .member = &R::kernel, .title = "kernel"},
      Field<R, std::map<std::string, std::string>>{
          .name = "dimensions", .member = &R::dimensions, .title = "dimensions"},
  };
};

template <>
struct RecordFields<profile::CalibrationMeasurement> {
  using R = profile::CalibrationMeasurement;
  static constexpr std::string_view name = "CalibrationMeasurement";
  static constexpr std::tuple list{
      Field<R, profile::CalibrationKey>{.name = "key", .member = &R::key},
      Field<R, std::uint64_t>{.name = "samples", .member = &R::sample_count, .title = "samples"},
      Field<R, std::uint32_t>{.name = "minimum_cycles",
                              .member = &R::minimum_cycles,
                              .title = "minimum",
                              .unit = Unit::Cycles},
      Field<R, std::uint32_t>{.name = "median_cycles",
                              .member = &R::median_cycles,
                              .title = "median",
                              .unit = Unit::Cycles},
      Field<R, std::uint32_t>{
          .name = "p95_cycles", .member = &R::p95_cycles, .title = "p95", .unit = Unit::Cycles},
      Field<R, std::uint32_t>{.name = "maximum_cycles",
                              .member = &R::maximum_cycles,
                              .title = "maximum",
                              .unit = Unit::Cycles},
  };
};

template <>
struct RecordFields<profile::CalibrationDatabase> {
  using R = profile::CalibrationDatabase;
  static constexpr std::string_view name = "CalibrationDatabase";
  static constexpr std::tuple list{
      Field<R, std::uint32_t>{.name = "schema_version", .member = &R::schema_version},
      Field<R, std::string>{.name = "target", .member = &R::target},
      Field<R, std::string>{.name = "build_id", .member = &R::build_id},
      Field<R, std::uint64_t>{.name = "clock_hz", .member = &R::clock_hz, .unit = Unit::Hertz},
      Field<R, std::vector<profile::CalibrationMeasurement>>{.name = "measurements",
                                                             .member = &R::measurements},
  };
};

}  // namespace vorn::fields
