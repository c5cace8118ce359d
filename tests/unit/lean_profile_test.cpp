/*
 * Checks the compact form of a profile, in which samples refer to shared steps by id and each tile
 * names a range in one common list of samples. Most cases start from a small owning profile,
 * convert it with `to_lean`, change the result by hand, and look at what the accessors, the query
 * and the calibration make of it. Generated profiles then serve to compare the compact form with
 * the owning one, and calibration in pieces with calibration in one call. Ids follow the order of
 * first use, which is what lets the expected numbers be written out here.
 */
#include "vorn/package/lean_profile.hpp"

#include <catch2/catch.hpp>
#include <cstdint>
#include <limits>
#include <vector>

#include "fixtures.hpp"
#include "vorn/profile/calibration.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/synthetic/generate.hpp"

using vorn::package::CycleSample;
using vorn::package::LeanProfile;
using vorn::package::LeanSample;
using vorn::package::Profile;
using vorn::package::ProfileStep;
using vorn::package::ProfileStepKind;
namespace package = vorn::package;
namespace profile = vorn::profile;

namespace {

CycleSample compute(std::uint32_t phase, std::string_view kernel, std::uint32_t start,
                    std::uint32_t end) {
  return tests::sample(phase, ProfileStepKind::Compute, kernel, start, end);
}

// Three tiles, out of numeric order and the last without samples. The step of kernel a is used
// twice within tile 4, and that of b by both tile 4 and tile 2, so sharing is seen within a tile
// and across tiles.
Profile two_tiles() {
  return {.clock_hz = 1000,
          .tiles = {{.physical_tile = 4,
                     .samples = {compute(1, "a", 0, 10), compute(2, "b", 10, 30),
                                 compute(1, "a", 30, 40)}},
                    {.physical_tile = 2, .samples = {compute(2, "b", 5, 25)}},
                    {.physical_tile = 9, .samples = {}}}};
}

}  // namespace

TEST_CASE("the lean form stores equal steps once, in order of first use", "[lean]") {
  const Profile profile = two_tiles();
  const LeanProfile lean = package::to_lean(profile);
  REQUIRE(lean.steps.size() == 2);
  CHECK(lean.steps[0] == profile.tiles[0].samples[0].step);
  CHECK(lean.steps[1] == profile.tiles[0].samples[1].step);
  // Each entry is step id, start and end. The samples of all tiles lie in one list in tile order,
  // so tile 2's only sample follows the three of tile 4, at index 3.
  CHECK(lean.samples == std::vector<LeanSample>{{0, 0, 10}, {1, 10, 30}, {0, 30, 40}, {1, 5, 25}});
  REQUIRE(lean.tiles.size() == 3);
  CHECK(lean.tiles[1].physical_tile == 2);
  CHECK(lean.tiles[1].first_sample == 3);
  CHECK(lean.tiles[2].sample_count == 0);
  CHECK(package::sample_count(lean) == 4);
  CHECK(package::to_profile(lean) == profile);
}

TEST_CASE("equal profiles stay equal whatever their steps' ids", "[lean]") {
  LeanProfile lean = package::to_lean(two_tiles());
  LeanProfile renumbered = lean;
  // Swapping the two steps and turning each id into 1 minus itself, 0 to 1 and 1 to 0, leaves each
  // sample with the step it had. Only the numbering changes, plus one step that no sample uses.
  std::swap(renumbered.steps[0], renumbered.steps[1]);
  renumbered.steps.push_back(ProfileStep{});  // unused
  for (auto& sample : renumbered.samples.owned()) {
    sample.step_id = 1 - sample.step_id;
  }
  CHECK(renumbered != lean);
  CHECK(package::same_profile(renumbered, lean));
  package::number_steps_by_first_use(renumbered);
  // Plain equality holds again only because renumbering also drops the unused step. Otherwise the
  // tables would differ in length.
  CHECK(renumbered == lean);

  LeanProfile moved = lean;
  moved.samples.owned()[2].end_cycle += 1;
  CHECK_FALSE(package::same_profile(moved, lean));
}

TEST_CASE("the interner gives equal steps one id and keeps the steps it was given", "[lean]") {
  // The table already holds one default step when the interner is built over it. That step must be
  // found as id 0, not added a second time.
  std::vector<ProfileStep> steps(1);
  package::StepInterner interner(steps);
  CHECK(interner.intern(ProfileStep{}) == 0);
  ProfileStep other;
  other.metadata = {{"a", "b"}};
  CHECK(interner.intern(other) == 1);
  // Changed in place, as a caller reusing a step would.
  other.metadata[0].value[0] = 'c';
  // A new id here, and the old one again once the value is back to b, prove that the interner
  // compares with its own stored copy. Had it kept hold of the caller's step, the edit would have
  // changed the stored one too.
  CHECK(interner.intern(other) == 2);
  other.metadata[0].value[0] = 'b';
  CHECK(interner.intern(other) == 1);
  CHECK(steps.size() == 3);
  // Thousands of steps that differ in one field each, through several table growths.
  for (std::uint32_t phase = 0; phase < 5000; ++phase) {
    ProfileStep step;
    step.phase = phase;
    step.kind = ProfileStepKind::Idle;
    // Ids 0 to 2 are taken, so phase 0 gets 3 and phase 4999 gets 5002.
    CHECK(interner.intern(step) == 3 + phase);
  }
  ProfileStep again;
  again.phase = 1234;
  again.kind = ProfileStepKind::Idle;
  CHECK(interner.intern(again) == 3 + 1234);
}

TEST_CASE("odd hand-built lean profiles are read within bounds", "[lean]") {
  LeanProfile lean = package::to_lean(two_tiles());
  // A step id beyond the steps, a tile range past the end of the samples.
  lean.samples.owned()[1].step_id = 77;
  // There are four samples, so a range of 50 from index 3 is cut down to one, the same sample that
  // tile 2 has. The next tile starts at 99, past the end, and gets none.
  lean.tiles.push_back({.physical_tile = 11, .first_sample = 3, .sample_count = 50});
  lean.tiles.push_back({.physical_tile = 12, .first_sample = 99, .sample_count = 2});
  CHECK(package::samples_of(lean, lean.tiles[3]).size() == 1);
  CHECK(package::samples_of(lean, lean.tiles[4]).empty());
  CHECK(package::step_of(lean, lean.samples[1]) == nullptr);
  // The count goes by the tiles' ranges after they are cut: 3, 1, 0, 1 and 0. The sample that two
  // tiles share counts twice, and the one with the bad step id still counts.
  CHECK(package::sample_count(lean) == 5);

  SECTION("the query skips the sample without a step but places it on the time line") {
    profile::Query parameters;
    parameters.shared_clock = true;
    const auto result = profile::query(lean, parameters);
    CHECK(result.sample_count == 5);
    CHECK(result.matched_sample_count == 4);
    CHECK(result.profile_span_cycles == 40);
    // Tile 4's "b" sample lost its step; tile 2's and tile 11's (the same sample) remain.
    REQUIRE(result.groups.size() == 2);
    // Kernel a has its two samples on tile 4, and b has one each on tiles 2 and 11, so both groups
    // hold two.
    for (const auto& group : result.groups) {
      CHECK(group.sample_count == 2);
    }
  }
  SECTION("the owning form leaves it out") {
    const Profile owned = package::to_profile(lean);
    CHECK(owned.tiles[0].samples.size() == 2);
  }
  SECTION("calibration skips it") {
    const auto database =
        profile::calibrate_profiles(std::span<const LeanProfile>(&lean, 1), "t", "b");
    REQUIRE(database.has_value());
    REQUIRE(database->measurements.size() == 2);
    CHECK(database->measurements[1].key.kernel == "b");
    CHECK(database->measurements[1].sample_count == 2);  // tile 2's, and tile 11's copy of it
  }
}

TEST_CASE("both forms of one profile give the same results", "[lean]") {
  const LeanProfile lean =
      vorn::synthetic::generate_profile({.tiles = 7, .supersteps = 60, .seed = 4});
  const Profile owned = package::to_profile(lean);
  for (const auto group_by : {profile::GroupBy::Kernel, profile::GroupBy::Tile,
                              profile::GroupBy::Phase, profile::GroupBy::Metadata}) {
    profile::Query parameters;
    parameters.group_by = group_by;
    parameters.metadata_key = "block";
    parameters.sample_limit = 7;
    CHECK(profile::query(lean, parameters) == profile::query(owned, parameters));
  }
  // One pass over the compact form gives both parts, which must match what the two separate
  // functions find in the owning form.
  const auto analysis = profile::analyze_exchanges(lean);
  CHECK(analysis.boundaries == profile::exchange_boundaries(owned));
  CHECK(analysis.summary == profile::exchange_activity_summary(owned));
  const std::vector<Profile> profiles{owned};
  CHECK(profile::calibrate_profiles(std::span<const LeanProfile>(&lean, 1), "t", "b") ==
        profile::calibrate_profiles(profiles, "t", "b"));
}

TEST_CASE("calibration in pieces equals calibration in one call", "[lean][calibration]") {
  std::vector<LeanProfile> profiles;
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    profiles.push_back(
        vorn::synthetic::generate_profile({.tiles = 3, .supersteps = 30, .seed = seed}));
  }
  const auto whole = profile::calibrate_profiles(profiles, "t", "b");
  REQUIRE(whole.has_value());

  // Merged in a tree of another order: ((4 3) (2 (1 0))).
  auto left = profile::observe_calibration(profiles[4]);
  // Merging takes over its second argument, so a subtree is moved in and not used again
  // afterwards.
  profile::merge_observations(left, profile::observe_calibration(profiles[3]));
  auto right = profile::observe_calibration(profiles[1]);
  profile::merge_observations(right, profile::observe_calibration(profiles[0]));
  auto middle = profile::observe_calibration(profiles[2]);
  profile::merge_observations(middle, std::move(right));
  profile::merge_observations(left, std::move(middle));
  CHECK(profile::finish_calibration(left, "t", "b") == whole);

  SECTION("nothing observed is no profile") {
    const auto none = profile::finish_calibration({}, "t", "b");
    REQUIRE_FALSE(none.has_value());
    CHECK(none.error() == profile::Error::NoProfiles);
  }
  SECTION("a clock that differs anywhere in the tree fails the whole") {
    // The odd clock is merged into the inner pair first, so the mismatch is met there, not at the
    // top. The merge itself returns no error, so the pair must carry the mismatch upwards until
    // the final step reports it.
    LeanProfile other_clock = profiles[0];
    other_clock.clock_hz += 1;
    auto pooled = profile::observe_calibration(profiles[1]);
    auto pair = profile::observe_calibration(profiles[2]);
    profile::merge_observations(pair, profile::observe_calibration(other_clock));
    profile::merge_observations(pooled, std::move(pair));
    const auto failed = profile::finish_calibration(pooled, "t", "b");
    REQUIRE_FALSE(failed.has_value());
    CHECK(failed.error() == profile::Error::ClockMismatch);
  }
}
