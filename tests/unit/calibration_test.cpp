// Pairs print as themselves, so failed comparisons of dimension maps show their entries.
#define CATCH_CONFIG_ENABLE_PAIR_STRINGMAKER
#include "vorn/profile/calibration.hpp"

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.hpp"

using vorn::package::CycleSample;
using vorn::package::Profile;
using vorn::package::ProfileMetadata;
using vorn::package::ProfileStepKind;
using vorn::package::TileProfile;
namespace profile = vorn::profile;

namespace {

// Every accepted profile here shares this clock, because calibration refuses profiles whose clocks
// differ. The expected cycle counts do not depend on its value.
constexpr std::uint64_t clock_hz = 1'500'000'000;

using Entries = std::vector<ProfileMetadata>;

// A compute step carrying exactly the given metadata, without the fixture's "block".
CycleSample compute(std::string_view kernel, std::uint32_t start, std::uint32_t end,
                    Entries metadata = {}) {
  // The fixture's metadata is replaced as a whole rather than extended, so the dimensions a case
  // expects come from its own entries alone.
  auto sample = tests::sample(0, ProfileStepKind::Compute, kernel, start, end);
  sample.step.metadata = std::move(metadata);
  return sample;
}

// Wraps the samples as the only tile of a profile on the shared clock, the smallest input that
// calibration can measure.
Profile one_tile(std::vector<CycleSample> samples) {
  return {.clock_hz = clock_hz, .tiles = {{.physical_tile = 0, .samples = std::move(samples)}}};
}

// Runs the calibration with fixed labels and stops the test case if it fails, so callers may index
// the result after checking its size. The measurements are returned by value and outlive the local
// database.
std::vector<profile::CalibrationMeasurement> measure(const std::vector<Profile>& profiles) {
  auto database = profile::calibrate_profiles(profiles, "vorn21", "test");
  REQUIRE(database.has_value());
  return database->measurements;
}

// The per-invocation cycles of a lone step, or nothing when the step is not measured.
std::optional<std::uint32_t> measured_cycles(const CycleSample& sample) {
  // A step that calibration leaves out gives an empty list rather than an error. That becomes
  // nullopt here, which stays distinct from a measured length of 0.
  const auto measurements = measure({one_tile({sample})});
  if (measurements.empty()) {
    return std::nullopt;
  }
  // One step must give one key with one observation, even when it stands for several merged
  // invocations. With a single observation the minimum is the observation itself, so reading that
  // one field is enough.
  REQUIRE(measurements.size() == 1);
  REQUIRE(measurements.front().sample_count == 1);
  return measurements.front().minimum_cycles;
}

}  // namespace

TEST_CASE("calibration fails without profiles or with differing clocks", "[calibration]") {
  // Neither profile has tiles, so a mismatch between them can only be found from the clocks, not
  // from any sample.
  const Profile at_1500_mhz{.clock_hz = clock_hz, .tiles = {}};
  const Profile at_1000_mhz{.clock_hz = 1'000'000'000, .tiles = {}};
  struct Case {
    const char* what;
    std::vector<Profile> profiles;
    profile::Error error;
    std::string_view message;
  };
  // The position of the odd clock varies on purpose. In the second case the differing profile
  // holds no samples and must still be refused; in the third the first two agree, so a check that
  // stops after one pair would miss it.
  const std::vector<Case> cases = {
      {"no profiles", {}, profile::Error::NoProfiles, "at least one profile is required"},
      {"the second profile differs and is empty",
       {one_tile({compute("k", 0, 10)}), at_1000_mhz},
       profile::Error::ClockMismatch,
       "profile clock frequencies differ"},
      {"the last of three differs",
       {at_1500_mhz, at_1500_mhz, at_1000_mhz},
       profile::Error::ClockMismatch,
       "profile clock frequencies differ"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    // The result must hold an error before error() may be read, hence the REQUIRE ahead of the two
    // checks.
    const auto result = profile::calibrate_profiles(c.profiles, "vorn21", "test");
    REQUIRE_FALSE(result.has_value());
    CHECK(result.error() == c.error);
    CHECK(profile::error_message(result.error()) == c.message);
  }
}

TEST_CASE("a database records the shared clock and the labels", "[calibration]") {
  // Only steps that are neither compute steps nor carry a kernel: nothing is measured.
  auto exchange = tests::sample(1, ProfileStepKind::Exchange, "k", 0, 10);
  // These steps do name a kernel, so it is their kind alone that keeps them out. The compute step
  // below has the right kind and fails on its empty kernel name.
  auto synchronization = tests::sample(2, ProfileStepKind::Synchronization, "k", 10, 20);
  auto idle = tests::sample(3, ProfileStepKind::Idle, "k", 20, 30);
  auto no_kernel = tests::sample(4, ProfileStepKind::Compute, "", 30, 40);
  // The second profile has no tiles but the same clock, which is accepted. Only a differing clock
  // makes an empty profile an error.
  const std::vector<Profile> profiles = {
      one_tile({exchange, synchronization, idle, no_kernel}),
      {.clock_hz = clock_hz, .tiles = {}},
  };
  const auto database = profile::calibrate_profiles(profiles, "vorn21", "build-42");
  REQUIRE(database.has_value());
  CHECK(database->schema_version == 1);
  CHECK(database->target == "vorn21");
  CHECK(database->build_id == "build-42");
  CHECK(database->clock_hz == clock_hz);
  // Nothing to measure is a valid outcome: the call succeeds with an empty list and still fills in
  // the clock and the labels.
  CHECK(database->measurements.empty());
}

// The measured cycles reveal which count was read from a 60-cycle step: 60 means one call, 20
// means three, and nullopt means a count above one without the uniformity flag. Text that is not a
// plain count falls back to one call instead of dropping the step.
TEST_CASE("only the first invocations entry, read as a plain count, merges a step",
          "[calibration]") {
  const ProfileMetadata uniform{.name = "uniformInvocations", .value = "true"};
  struct Case {
    const char* what;
    Entries metadata;
    std::optional<std::uint32_t> cycles;  // of a 60-cycle step
  };
  // The two cases with a repeated name fix which entry decides. For "x" then "4", reading the
  // second would give four calls without a flag and so nullopt, not 60; for "4" then "x", reading
  // the second would give 60, not nullopt. 4294967296 is one past the 32-bit maximum and counts as
  // unreadable. With the largest count, 60 / 4294967295 rounds up to 1, while adding divisor - 1
  // in 32 bits would wrap to 58 and give 0.
  const std::vector<Case> cases = {
      // Each of these counts as one call, so no uniformity flag is needed.
      {"zero", {{"invocations", "0"}}, 60},
      {"one", {{"invocations", "1"}}, 60},
      {"empty", {{"invocations", ""}}, 60},
      {"letters", {{"invocations", "abc"}}, 60},
      {"minus sign", {{"invocations", "-3"}}, 60},
      {"leading blank", {{"invocations", " 3"}}, 60},
      {"trailing blank", {{"invocations", "3 "}}, 60},
      {"two plus signs", {{"invocations", "++3"}}, 60},
      {"plus sign alone", {{"invocations", "+"}}, 60},
      {"above 32 bits", {{"invocations", "4294967296"}}, 60},
      {"unreadable first entry", {{"invocations", "x"}, {"invocations", "4"}}, 60},
      // These are real counts.
      {"plus sign", {{"invocations", "+3"}, uniform}, 20},
      {"leading zeros", {{"invocations", "003"}, uniform}, 20},
      {"largest count", {{"invocations", "4294967295"}, uniform}, 1},
      {"count without the flag", {{"invocations", "3"}}, std::nullopt},
      {"readable first entry", {{"invocations", "4"}, {"invocations", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    CHECK(measured_cycles(compute("k", 100, 160, c.metadata)) == c.cycles);
  }
}

// The step is 41 cycles long and stands for two calls, so a measured step gives 20.5 rounded up to
// 21. An odd length tells this apart from rounding down (20) and from ignoring the count (41).
TEST_CASE("a merged step is measured only when it declares uniform invocations", "[calibration]") {
  const ProfileMetadata merged{.name = "invocations", .value = "2"};
  struct Case {
    const char* what;
    Entries metadata;
    std::optional<std::uint32_t> cycles;  // of a 41-cycle step
  };
  // Name and value of the flag must match in exact case, and its place relative to the count does
  // not matter. A leading "false" does not settle the question when a "true" follows, unlike the
  // invocation count, where the first entry decides.
  const std::vector<Case> cases = {
      {"no flag", {merged}, std::nullopt},
      {"false", {merged, {"uniformInvocations", "false"}}, std::nullopt},
      {"capital True", {merged, {"uniformInvocations", "True"}}, std::nullopt},
      {"flag name in other case", {merged, {"UniformInvocations", "true"}}, std::nullopt},
      {"true", {merged, {"uniformInvocations", "true"}}, 21},
      {"true before the count", {{"uniformInvocations", "true"}, merged}, 21},
      {"false then true",
       {merged, {"uniformInvocations", "false"}, {"uniformInvocations", "true"}},
       21},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    CHECK(measured_cycles(compute("k", 1000, 1041, c.metadata)) == c.cycles);
  }
}

TEST_CASE("a step measures its whole length per invocation, rounded up", "[calibration]") {
  const Entries twice = {{"invocations", "2"}, {"uniformInvocations", "true"}};
  struct Case {
    const char* what;
    std::uint32_t start, end;
    Entries metadata;
    std::uint32_t cycles;
  };
  // The length is end minus start modulo 2^32. 4294967290 is six below the wrap, so an end of 6
  // gives 6 + 6 = 12 cycles, and an end of 7 gives 13, which over two calls rounds up to 7. A step
  // of zero length must give a measurement of 0 and not be dropped.
  const std::vector<Case> cases = {
      {"odd length over two calls", 0, 41, twice, 21},
      {"even length over two calls", 0, 40, twice, 20},
      {"counter wrap inside the step", 4294967290U, 6, {}, 12},
      {"counter wrap over two calls", 4294967290U, 7, twice, 7},
      {"zero length still observed", 5, 5, {}, 0},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    CHECK(measured_cycles(compute("k", c.start, c.end, c.metadata)) == c.cycles);
  }
}

TEST_CASE("dimensions are the metadata less the excluded names, last value winning",
          "[calibration]") {
  // The first seven entries are the excluded names. An invocation count of "1" keeps the step
  // measurable. "Reason" differs from "reason" only in case and must survive, and the second "n"
  // must replace the first.
  const auto measurements = measure({one_tile({compute("k", 0, 10,
                                                       {
                                                           {"reason", "OperatorKernel"},
                                                           {"value", "1"},
                                                           {"invocations", "1"},
                                                           {"uniformInvocations", "true"},
                                                           {"usefulCycles", "5"},
                                                           {"physicalWorkCycles", "8"},
                                                           {"workEstimateBasis", "model"},
                                                           {"Reason", "Upper"},
                                                           {"kernelSpec", "Gemm"},
                                                           {"n", "a"},
                                                           {"n", "b"},
                                                       })})});
  REQUIRE(measurements.size() == 1);
  // Comparing the whole map catches both an excluded name that leaks in and a dimension that gets
  // lost.
  const std::map<std::string, std::string> expected = {
      {"Reason", "Upper"}, {"kernelSpec", "Gemm"}, {"n", "b"}};
  CHECK(measurements.front().key.dimensions == expected);
  // The kernel has its own field in the key and does not appear among the dimensions.
  CHECK(measurements.front().key.kernel == "k");
}

TEST_CASE("observations of one key pool across tiles and profiles", "[calibration]") {
  // 1..21 spread over two profiles and three tiles, out of order; 20 and 30 under another
  // geometry of the same kernel.
  const Entries small = {{"n", "4"}};
  const Entries large = {{"n", "8"}};
  std::vector<Profile> profiles = {
      {.clock_hz = clock_hz,
       .tiles = {{.physical_tile = 0, .samples = {}}, {.physical_tile = 1, .samples = {}}}},
      {.clock_hz = clock_hz, .tiles = {{.physical_tile = 2, .samples = {}}}},
  };
  // These pointers stay valid because only the sample lists grow afterwards; adding a profile or a
  // tile would move the tiles and leave them dangling.
  const std::vector<TileProfile*> tiles = {&profiles[0].tiles[0], &profiles[0].tiles[1],
                                           &profiles[1].tiles[0]};
  // Lengths run from 21 down to 1 and go to the tile at cycles % 3, seven to each, so no single
  // tile or profile holds the full range. Stopping at 1 also keeps the unsigned counter from
  // wrapping below zero.
  for (std::uint32_t cycles = 21; cycles >= 1; --cycles) {
    auto sample = compute("gemm", 100, 100 + cycles, small);
    // Each sample gets a phase of its own, yet all 21 must land in one measurement: the phase is
    // not part of the key.
    sample.step.phase = cycles;
    tiles[cycles % tiles.size()]->samples.push_back(sample);
  }
  // The two observations of the other geometry sit in different profiles, so they too meet only if
  // pooling crosses profiles.
  profiles[1].tiles[0].samples.push_back(compute("gemm", 0, 30, large));
  profiles[0].tiles[1].samples.push_back(compute("gemm", 0, 20, large));

  const auto measurements = measure(profiles);
  REQUIRE(measurements.size() == 2);
  // Measurements come in key order and "4" sorts before "8", so the small geometry is first.
  const auto& spread = measurements[0];
  CHECK(spread.key.dimensions.at("n") == "4");
  CHECK(spread.sample_count == 21);
  CHECK(spread.minimum_cycles == 1);
  // The expected percentiles fit the sorted index p * (n - 1), rounded down. For the 21 values the
  // median is index 10, which holds 11, and the 95th percentile is index 19, which holds 20.
  CHECK(spread.median_cycles == 11);
  CHECK(spread.p95_cycles == 20);
  CHECK(spread.maximum_cycles == 21);
  const auto& pair = measurements[1];
  CHECK(pair.key.dimensions.at("n") == "8");
  CHECK(pair.sample_count == 2);
  CHECK(pair.minimum_cycles == 20);
  // With two values both indexes, 0.5 and 0.95, round down to 0. Median and 95th percentile are
  // therefore the smaller value, and nothing is interpolated between 20 and 30.
  CHECK(pair.median_cycles == 20);
  CHECK(pair.p95_cycles == 20);
  CHECK(pair.maximum_cycles == 30);
}

TEST_CASE("measurements are listed in byte-wise key order", "[calibration]") {
  // The steps are given out of order and each has a key of its own, so six measurements come back
  // and their order can only come from sorting.
  const auto measurements = measure({one_tile({
      compute("gemm", 0, 10, {{"n", "9"}}),
      compute("gemm", 0, 10, {{"n", "10"}, {"o", "1"}}),
      compute("gemm", 0, 10),
      compute("gemm", 0, 10, {{"n", "10"}}),
      compute("gemm", 0, 10, {{"m", "z"}}),
      compute("Gemm", 0, 10, {{"n", "1"}}),
  })});
  std::vector<std::string> order;
  for (const auto& measurement : measurements) {
    std::string text = measurement.key.kernel;
    // The dimensions are walked in the order of their names, so the text of a key does not depend
    // on the order in which its metadata was given.
    for (const auto& [name, value] : measurement.key.dimensions) {
      text += " " + name + "=" + value;
    }
    order.push_back(text);
  }
  CHECK(order == std::vector<std::string>{
                     "Gemm n=1",   // upper case sorts before lower case
                     "gemm",       // no dimensions before any
                     "gemm m=z",   // the name decides before the value
                     "gemm n=10",  // a prefix before its extension
                     "gemm n=10 o=1",
                     "gemm n=9",  // values compare as text
                 });
}
