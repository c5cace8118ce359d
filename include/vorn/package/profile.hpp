// The profile profile model: one captured execution profile of the accelerator.
//
// A `Profile` lists, for every physical tile, the steps that the tile ran, each
// stamped with two readings of the tile's free-running 32-bit cycle counter. The counter
// wraps from 4294967295 to 0, so a step may end at a smaller reading than it started; the
// analyses of vorn::profile place all tiles on one wrap-safe time line.
//
// The records are plain values: each owns what it contains, copies are deep, and nothing
// refers back. Every analysis reads a complete profile and never changes it.
//
//   vorn::package::Profile profile{.clock_hz = 1'000'000'000, .tiles = {}};
//   vorn::package::TileProfile tile{.physical_tile = 2, .samples = {}};
//   vorn::package::CycleSample sample;
//   sample.step.kind = vorn::package::ProfileStepKind::Compute;
//   sample.step.kernel = "gemm";
//   sample.start_cycle = 100;
//   sample.end_cycle = 160;
//   tile.samples.push_back(sample);
//   profile.tiles.push_back(tile);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/fields/fields.hpp"

namespace vorn::package {

enum class ProfileStepKind : std::uint8_t {
  Exchange = 0,
  Compute = 1,
  Synchronization = 2,
  Idle = 3,
};

enum class ProfileExchangeActivityKind : std::uint8_t {
  Send = 0,
  Receive = 1,
  PartnerBusy = 2,
};

// The words that documents and results use for the kinds, in the order of their numbers:
// the one list of them, which readers look words up in and every writer takes them from.
inline constexpr fields::WordTable<ProfileStepKind, 4> step_kind_words{{
    {"exchange", ProfileStepKind::Exchange},
    {"compute", ProfileStepKind::Compute},
    {"synchronization", ProfileStepKind::Synchronization},
    {"idle", ProfileStepKind::Idle},
}};

inline constexpr fields::WordTable<ProfileExchangeActivityKind, 3> exchange_activity_kind_words{{
    {"send", ProfileExchangeActivityKind::Send},
    {"receive", ProfileExchangeActivityKind::Receive},
    {"partner_busy", ProfileExchangeActivityKind::PartnerBusy},
}};

// The word of a kind; empty for a value outside the enumeration.
[[nodiscard]] constexpr std::string_view step_kind_name(ProfileStepKind kind) noexcept {
  return fields::word_in(step_kind_words, kind);
}

[[nodiscard]] constexpr std::string_view exchange_activity_kind_name(
    ProfileExchangeActivityKind kind) noexcept {
  return fields::word_in(exchange_activity_kind_words, kind);
}

// A free-form name/value pair; a name may occur more than once in one step.
struct ProfileMetadata {
  std::string name;
  std::string value;

  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

// One interval inside an exchange step, on the exchange's own time line, which starts at
// 0 and ends at the step's `exchange_event_cycles`. `end_cycle` is exclusive.
struct ProfileExchangeActivity {
  std::uint16_t fanout = 0;
  bool paired = false;
  ProfileExchangeActivityKind kind = ProfileExchangeActivityKind::Send;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;

  friend bool operator==(const ProfileExchangeActivity&, const ProfileExchangeActivity&) = default;
};

struct ProfileStep {
  std::uint32_t local_index = 0;  // carried for the caller; no analysis reads it
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;  // tells repeated executions of one phase apart
  std::string operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string kernel;  // empty when the step runs no kernel
  std::vector<ProfileMetadata> metadata;
  std::vector<ProfileExchangeActivity> exchange_activities;
  std::uint32_t exchange_event_cycles = 0;  // scheduled exchange length; 0 when unknown

  friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

struct CycleSample {
  ProfileStep step;
  std::uint32_t start_cycle = 0;  // raw counter reading
  std::uint32_t end_cycle = 0;    // raw counter reading; below start_cycle after a wrap

  friend bool operator==(const CycleSample&, const CycleSample&) = default;
};

struct TileProfile {
  std::uint32_t physical_tile = 0;
  // In execution order; the first sample is the tile's entry into the profiled run.
  std::vector<CycleSample> samples;

  friend bool operator==(const TileProfile&, const TileProfile&) = default;
};

struct Profile {
  std::uint64_t clock_hz = 0;  // 0 turns every millisecond conversion into 0.0
  std::vector<TileProfile> tiles;

  friend bool operator==(const Profile&, const Profile&) = default;
};

}  // namespace vorn::package

// The fields of the records above, each listed once for the JSON writer, the tables, the
// Python records and the tests' printers (vorn/fields/fields.hpp has the machinery).
namespace vorn::fields {

template <>
struct EnumerationWords<package::ProfileStepKind> : WordsFrom<package::step_kind_words> {};

template <>
struct EnumerationWords<package::ProfileExchangeActivityKind>
    : WordsFrom<package::exchange_activity_kind_words> {};

template <>
struct RecordFields<package::ProfileMetadata> : NameValueFields<package::ProfileMetadata> {
  static constexpr std::string_view name = "ProfileMetadata";
};

}  // namespace vorn::fields
