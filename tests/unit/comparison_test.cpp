/*
 * Checks the comparison of two profiles from its parts up to whole runs. The rank test and the
 * change arithmetic are held against hand-computed values first, since verdicts rest on both.
 * Whole comparisons then run on generated profiles, where a slowdown is planted either by
 * stretching samples or through the generator, and on tiny hand-built ones for added, removed and
 * look-alike groups. A verdict of slower or faster needs a change beyond the threshold and a
 * p-value below alpha, so several cases vary one of the two while the other stays put.
 */
#include "vorn/profile/comparison.hpp"

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/synthetic/generate.hpp"

using vorn::package::LeanProfile;
using vorn::package::Profile;
using vorn::package::ProfileStepKind;
using vorn::synthetic::GeneratorOptions;
namespace profile = vorn::profile;

namespace {

// Every sample of `kernel` takes `percent` longer, and what follows on its tile starts that
// much later, as if the kernel itself had become slower. Counter readings wrap as the
// hardware's would.
LeanProfile stretch_kernel(LeanProfile run, const std::string& kernel, std::uint32_t percent) {
  // The run was taken by value, so the caller's profile stays as it was and can serve as the base
  // of the comparison.
  for (const auto& tile : run.tiles) {
    // The delay starts afresh on each tile: a slow kernel pushes back only what follows on the
    // same tile.
    std::uint32_t delay = 0;
    // A tile does not hold its samples itself but names a range in the one array shared by the
    // whole run.
    for (std::uint64_t index = tile.first_sample; index < tile.first_sample + tile.sample_count;
         ++index) {
      auto& sample = run.samples.owned()[index];
      // The length has to be taken before the start moves, as end_cycle still holds the old
      // reading. Unsigned subtraction gives the right length even if the counter wrapped within
      // the sample.
      const std::uint32_t cycles = sample.end_cycle - sample.start_cycle;
      sample.start_cycle += delay;
      std::uint32_t stretched = cycles;
      if (run.steps[sample.step_id].kernel == kernel) {
        // The product is formed in 64 bits because cycles * 110 can pass 32 bits. The division
        // rounds down, so 15 cycles at 10 % become 16 rather than 16.5.
        stretched = static_cast<std::uint32_t>(std::uint64_t{cycles} * (100 + percent) / 100);
      }
      sample.end_cycle = sample.start_cycle + stretched;
      // The delay grows by what this sample gained. After 100 cycles become 110, the next sample
      // starts 10 later; samples of other kernels add nothing but still shift.
      delay += stretched - cycles;
    }
  }
  return run;
}

// Stops the test case on an error, so callers can use the result at once. Left at their defaults,
// the parameters select every kind of step and group by kernel.
profile::ProfileComparison compare(const LeanProfile& base, const LeanProfile& changed,
                                   const profile::Query& parameters = {},
                                   const profile::ComparisonOptions& options = {}) {
  auto result = profile::compare_profiles(base, changed, parameters, options);
  REQUIRE(result.has_value());
  return *result;
}

// Finds the first group of that name and fails the test if there is none. The reference points
// into the comparison passed in, so that must be a variable that outlives it. Names need not be
// unique: a real kernel can be called like the placeholder.
const profile::GroupComparison& group_named(const profile::ProfileComparison& comparison,
                                            const std::string& name) {
  const auto found = std::ranges::find(comparison.groups, name, &profile::GroupComparison::name);
  REQUIRE(found != comparison.groups.end());
  return *found;
}

// Looks a total up by name rather than by position. Like the group lookup, it returns a reference
// into its argument.
const profile::IntegerChange& total_named(const profile::ProfileComparison& comparison,
                                          const std::string& name) {
  const auto found = std::ranges::find(comparison.totals, name, &profile::TotalChange::name);
  REQUIRE(found != comparison.totals.end());
  return found->change;
}

// The main seed is fixed and fixes the program; only the run seed, which varies the jitter, is
// left to the caller.
LeanProfile generated(std::uint64_t run_seed) {
  GeneratorOptions options{.tiles = 32, .supersteps = 96, .seed = 7};
  options.run_seed = run_seed;
  return vorn::synthetic::generate_profile(options);
}

}  // namespace

TEST_CASE("the rank test matches a hand-computed table", "[comparison][rank]") {
  struct Case {
    std::vector<std::uint32_t> base;
    std::vector<std::uint32_t> changed;
    double new_larger_pair_count;
    double z_score;
    double p_value;
  };
  // U is the new side's rank sum minus n2 (n2 + 1) / 2, with average ranks for ties;
  // sigma^2 = n1 n2 / 12 * (N + 1 - sum(t^3 - t) / (N (N - 1))); z = (|U - n1 n2 / 2| - 1/2)
  // / sigma with the sign of U - n1 n2 / 2; p = erfc(|z| / sqrt 2).
  const std::vector<Case> cases{
      // Ranks 4 5 6: U = 15 - 6 = 9, sigma^2 = 9 * 7 / 12 = 5.25, z = 4 / 2.2913.
      {{1, 2, 3}, {4, 5, 6}, 9.0, 1.7457431218879391, 0.080855598370052295},
      // Pooled 1 2 2 2 3 3 3 4: ties of three twice, sum(t^3 - t) = 48; new ranks 3 6 6 8,
      // U = 23 - 10 = 13, sigma^2 = 16 / 12 * (9 - 48 / 56) = 10.857.
      {{1, 2, 2, 3}, {2, 3, 3, 4}, 13.0, 1.3656982020004891, 0.17203370892182296},
      // No ties, unequal sizes: new ranks 2 4 6 8 10 11, U = 41 - 21 = 20, sigma^2 = 30.
      {{10, 20, 30, 40, 50},
       {15, 25, 35, 45, 55, 65},
       20.0,
       0.82158383625774911,
       0.41131379177625904},
      // Ties of four and four: sum(t^3 - t) = 120; U = 31 - 15 = 16.
      {{5, 5, 5, 6}, {5, 6, 6, 6, 7}, 16.0, 1.475804865149861, 0.13999628431554118},
      // The same values in another order: U sits on its mean, z is 0 and p is 1.
      {{3, 1, 2}, {1, 2, 3}, 4.5, 0.0, 1.0},
      // New values smaller: U = 38 - 36 = 2, z negative.
      {{7, 8, 9, 10, 11, 12, 13, 14},
       {1, 2, 3, 4, 5, 6, 7, 8},
       2.0,
       -3.1026858190985758,
       0.0019177311284262759},
  };
  // Expected values are tested at two strengths. The pair count is a multiple of one half, which a
  // double holds exactly, so it is compared with ==; z and p come from a root and erfc and need a
  // tolerance.
  for (const auto& test : cases) {
    CAPTURE(test.base, test.changed);
    const profile::RankTest result = profile::rank_test(test.base, test.changed);
    CHECK(result.base_sample_count == test.base.size());
    CHECK(result.new_sample_count == test.changed.size());
    CHECK(result.new_larger_pair_count == test.new_larger_pair_count);
    // The margin serves the case whose expected z is 0, where a relative tolerance alone would
    // allow no deviation at all.
    CHECK(result.z_score == Approx(test.z_score).epsilon(1e-12).margin(1e-15));
    CHECK(result.p_value == Approx(test.p_value).epsilon(1e-12));
  }
}

TEST_CASE("the rank test in its limits", "[comparison][rank]") {
  SECTION("an empty side gives no evidence") {
    // With no pairs the variance is zero, so a plain division would give no usable z. The result
    // has to be the neutral z = 0 and p = 1, with the sizes still reported.
    const auto result = profile::rank_test({}, {1, 2, 3});
    CHECK(result.base_sample_count == 0);
    CHECK(result.new_sample_count == 3);
    CHECK(result.z_score == 0.0);
    CHECK(result.p_value == 1.0);
  }
  SECTION("all values equal leave nothing to rank") {
    // Each of the 3 * 2 = 6 pairs is a tie and counts one half, which makes 3. The tie correction
    // takes the variance to zero: 5 + 1 - (125 - 5) / (5 * 4) = 0.
    const auto result = profile::rank_test({7, 7, 7}, {7, 7});
    CHECK(result.new_larger_pair_count == 3.0);
    CHECK(result.z_score == 0.0);
    CHECK(result.p_value == 1.0);
  }
  SECTION("swapping the sides turns the sign and keeps the p-value") {
    const std::vector<std::uint32_t> left{3, 9, 9, 14, 20, 21, 40};
    const std::vector<std::uint32_t> right{1, 2, 9, 9, 10};
    const auto forward = profile::rank_test(left, right);
    const auto backward = profile::rank_test(right, left);
    // Exact equality is intended: swapping the sides may change nothing but the sign, not even by
    // rounding.
    CHECK(forward.z_score == -backward.z_score);
    CHECK(forward.p_value == backward.p_value);
    // Each of the 7 * 5 = 35 pairs is won by one side or, as with the nines, shared half and half,
    // so the two counts add up to 35.
    CHECK(forward.new_larger_pair_count + backward.new_larger_pair_count == 35.0);
  }
  SECTION("large samples sort by digits as a comparison sort would") {
    // Past the size where the radix sort takes over, values across both 16-bit halves and
    // many ties; the pairs are counted by binary search in the sorted new values.
    std::vector<std::uint32_t> base;
    std::vector<std::uint32_t> changed;
    for (std::uint32_t index = 0; index < 70'000; ++index) {
      // The multiplication wraps modulo 2^32 by design and scatters the values over 0 to 199999.
      // The new side lies in 30000 to 179999, so the ranges overlap and values above 65535 use
      // both halves.
      base.push_back((index * 2654435761U) % 200'000U);
      changed.push_back((index * 40503U) % 150'000U + 30'000U);
    }
    // Only this copy is sorted, for the reference count; the rank test gets the values in their
    // scattered order and has to sort them itself.
    std::vector<std::uint32_t> sorted_new = changed;
    std::ranges::sort(sorted_new);
    std::uint64_t pairs_new_larger_twice = 0;
    for (const std::uint32_t left : base) {
      const auto [equal_begin, equal_end] = std::ranges::equal_range(sorted_new, left);
      // Counts in halves to stay in integers: a larger new value adds 2 and an equal one adds 1. A
      // base value of 5 against 5, 6, 6 gives 4 + 1 = 5, that is, 2.5 pairs.
      pairs_new_larger_twice += 2 * static_cast<std::uint64_t>(sorted_new.end() - equal_end) +
                                static_cast<std::uint64_t>(equal_end - equal_begin);
    }
    const auto result = profile::rank_test(base, changed);
    CHECK(result.new_larger_pair_count == static_cast<double>(pairs_new_larger_twice) / 2.0);
  }
  SECTION("a tie of millions of samples needs no more than 64 bits per count") {
    // sum(t^3 - t) of one tie of 3 * 10^6 values passes 2^64; it must not wrap into a
    // negative variance.
    std::vector<std::uint32_t> base(1'500'000, 100);
    std::vector<std::uint32_t> changed(1'500'000, 100);
    // One low base value and one high new value keep the variance above zero; without them this
    // would be the case where all values are equal. They also tip the balance towards the new
    // side, so z must come out positive.
    base.push_back(1);
    changed.push_back(200);
    const auto result = profile::rank_test(std::move(base), std::move(changed));
    CHECK(result.z_score > 0.0);
    CHECK(result.p_value > 0.0);
    CHECK(result.p_value <= 1.0);
  }
}

TEST_CASE("changes of integers and of reals", "[comparison][change]") {
  struct Case {
    std::uint64_t base;
    std::uint64_t changed;
    std::int64_t difference;
    std::optional<double> relative_change;
  };
  constexpr auto huge = std::numeric_limits<std::uint64_t>::max();
  // A relative change needs a base above zero, so it is absent for 0 to 5 while 5 to 0 is a full
  // -1. Differences that do not fit a signed 64-bit value stop at its limits instead of wrapping,
  // which would turn a huge growth into a small or negative one.
  const std::vector<Case> cases{
      {100, 110, 10, 0.1},
      {100, 95, -5, -0.05},
      {0, 5, 5, std::nullopt},
      {5, 0, -5, -1.0},
      {7, 7, 0, 0.0},
      {0, huge, std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {huge, 0, std::numeric_limits<std::int64_t>::min(), -1.0},
  };
  for (const auto& test : cases) {
    CAPTURE(test.base, test.changed);
    const auto change = profile::integer_change(test.base, test.changed);
    CHECK(change.base_value == test.base);
    CHECK(change.new_value == test.changed);
    CHECK(change.difference == test.difference);
    CHECK(change.relative_change == test.relative_change);
  }

  // These values are sums of powers of two, so difference and ratio are exact and can be compared
  // with ==: 0.25 / 0.5 = 0.5.
  const auto both = profile::real_change(0.5, 0.75);
  CHECK(both.difference == 0.25);
  CHECK(both.relative_change == 0.5);
  const auto from_zero = profile::real_change(0.0, 0.75);
  CHECK(from_zero.difference == 0.75);
  CHECK_FALSE(from_zero.relative_change);
  // A missing side is not treated as zero. The value that exists is kept, but there is neither a
  // difference nor a ratio.
  const auto one_side = profile::real_change(std::nullopt, 0.75);
  CHECK(one_side.new_value == 0.75);
  CHECK_FALSE(one_side.difference);
  CHECK_FALSE(one_side.relative_change);
}

TEST_CASE("verdict and error words", "[comparison]") {
  CHECK(profile::verdict_name(profile::Verdict::Unchanged) == "unchanged");
  CHECK(profile::verdict_name(profile::Verdict::Slower) == "slower");
  CHECK(profile::verdict_name(profile::Verdict::Faster) == "faster");
  CHECK(profile::verdict_name(profile::Verdict::Added) == "added");
  CHECK(profile::verdict_name(profile::Verdict::Removed) == "removed");
  // A number outside the enumeration gives an empty word rather than undefined behaviour or some
  // other verdict's name.
  CHECK(profile::verdict_name(static_cast<profile::Verdict>(9)).empty());
  CHECK_FALSE(profile::error_message(profile::Error::InvalidAlpha).empty());
  CHECK_FALSE(profile::error_message(profile::Error::InvalidThreshold).empty());
}

TEST_CASE("compare_profiles refuses options it cannot use", "[comparison]") {
  const LeanProfile run = generated(1);
  struct Case {
    double threshold_percent;
    double alpha;
    profile::Error error;
  };
  // Every ordered comparison with NaN is false, so a test such as "below zero" alone would let it
  // through; it has to be refused for both options.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // The threshold must be finite and not negative, and alpha must lie strictly between 0 and 1.
  // Each case breaks one option and leaves the other usable, so the expected error is unambiguous.
  const std::vector<Case> cases{
      {-1.0, 0.01, profile::Error::InvalidThreshold},
      {nan, 0.01, profile::Error::InvalidThreshold},
      {infinity, 0.01, profile::Error::InvalidThreshold},
      {5.0, 0.0, profile::Error::InvalidAlpha},
      {5.0, 1.0, profile::Error::InvalidAlpha},
      {5.0, nan, profile::Error::InvalidAlpha},
  };
  for (const auto& test : cases) {
    CAPTURE(test.threshold_percent, test.alpha);
    const auto result = profile::compare_profiles(
        run, run, {}, {.threshold_percent = test.threshold_percent, .alpha = test.alpha});
    REQUIRE_FALSE(result.has_value());
    CHECK(result.error() == test.error);
  }
  // Zero is a valid threshold: it leaves the decision to the rank test alone.
  CHECK(profile::compare_profiles(run, run, {}, {.threshold_percent = 0.0, .alpha = 0.5})
            .has_value());
}

TEST_CASE("identical profiles are unchanged everywhere", "[comparison]") {
  const LeanProfile run = generated(1);
  profile::Query every_kind;
  every_kind.group_by = profile::GroupBy::Operation;
  const auto comparison = compare(run, run, every_kind);
  // Enough groups are required first, so that the checks over all groups below cannot pass on an
  // empty or nearly empty list.
  REQUIRE(comparison.groups.size() > 20);
  CHECK(comparison.unchanged_group_count == comparison.groups.size());
  CHECK(comparison.slower_group_count + comparison.faster_group_count +
            comparison.added_group_count + comparison.removed_group_count ==
        0);
  for (const auto& group : comparison.groups) {
    CAPTURE(group.name);
    CHECK(group.verdict == profile::Verdict::Unchanged);
    CHECK(group.sample_count.difference == 0);
    CHECK(group.phase_cycles.difference == 0);
    CHECK(group.mean_cycles.difference == 0.0);
    CHECK(group.rank_test.p_value == 1.0);
  }
  // The names are compared by position, so this also fixes the order in which the totals are
  // listed.
  const std::vector<std::string> names{"tile_count",           "sample_count",
                                       "matched_sample_count", "profile_span_cycles",
                                       "arrival_wait_cycles",  "phase_boundary_cycles"};
  REQUIRE(comparison.totals.size() == names.size());
  for (std::size_t index = 0; index < names.size(); ++index) {
    CHECK(comparison.totals[index].name == names[index]);
    CHECK(comparison.totals[index].change.difference == 0);
  }
  // A difference of zero would also hold for totals that were never filled in, so some base values
  // are checked as well.
  CHECK(total_named(comparison, "profile_span_cycles").base_value > 0);
  // The query filters nothing, so each sample of the run must be matched.
  CHECK(total_named(comparison, "matched_sample_count").base_value ==
        vorn::package::sample_count(run));
  // The comparison must report the same waiting time as the exchange analysis does when run on its
  // own.
  CHECK(total_named(comparison, "arrival_wait_cycles").base_value ==
        profile::analyze_exchanges(run).summary.arrival_wait_cycles);
  // The default threshold is 5 percent and is kept in the result as the fraction 0.05.
  CHECK(comparison.threshold == 0.05);
  CHECK(comparison.alpha == 0.01);
}

TEST_CASE("one kernel 10 % slower is slower, and nothing else is", "[comparison]") {
  const LeanProfile run = generated(1);
  const LeanProfile slower = stretch_kernel(run, "softmax", 10);
  profile::Query by_kernel;  // every kind: syncs, exchanges and idle fall in "(no kernel)"
  const auto comparison = compare(run, slower, by_kernel);
  // Eight named kernels and the one group of steps without a kernel.
  REQUIRE(comparison.groups.size() == 9);
  for (const auto& group : comparison.groups) {
    CAPTURE(group.name);
    CHECK(group.verdict ==
          (group.name == "softmax" ? profile::Verdict::Slower : profile::Verdict::Unchanged));
  }
  CHECK(comparison.slower_group_count == 1);
  CHECK(comparison.unchanged_group_count == 8);
  const auto& softmax = group_named(comparison, "softmax");
  CHECK(softmax.sample_count.difference == 0);
  // The stretched lengths are rounded down to whole cycles, so the change lands close to 0.1 but
  // not exactly on it.
  CHECK(*softmax.p50_cycles.relative_change == Approx(0.1).margin(0.002));
  CHECK(*softmax.work_cycles.relative_change == Approx(0.1).margin(0.002));
  CHECK(softmax.rank_test.z_score > 0.0);
  // Far below alpha, so the verdict does not hang on a narrow margin.
  CHECK(softmax.rank_test.p_value < 1e-4);
  // The later start of everything after it lengthens the run.
  CHECK(total_named(comparison, "profile_span_cycles").difference > 0);

  SECTION("and the way back is faster") {
    // Seen from the slower run the change is smaller, from 110 to 100 or about -9.1 %, but still
    // beyond the default 5 %.
    const auto back = compare(slower, run, by_kernel);
    CHECK(group_named(back, "softmax").verdict == profile::Verdict::Faster);
    CHECK(back.faster_group_count == 1);
    CHECK(back.unchanged_group_count == 8);
  }
  SECTION("a threshold above the change keeps it unchanged") {
    // The p-value is as small as before; only the size of the change, 10 % against 15 %, withholds
    // the verdict.
    const auto strict = compare(run, slower, by_kernel, {.threshold_percent = 15, .alpha = 0.01});
    CHECK(group_named(strict, "softmax").verdict == profile::Verdict::Unchanged);
    CHECK(strict.slower_group_count == 0);
  }
  SECTION(
      "a threshold in percent just below the change counts it, and the result holds it as a "
      "fraction") {
    const auto loose = compare(run, slower, by_kernel, {.threshold_percent = 8, .alpha = 0.01});
    CHECK(group_named(loose, "softmax").verdict == profile::Verdict::Slower);
    CHECK(loose.threshold == 0.08);
  }
  SECTION("groups come by the size of their change of phase cycles") {
    for (std::size_t index = 1; index < comparison.groups.size(); ++index) {
      // The absolute value ranks a group that lost cycles together with one that gained as many.
      const auto size = [](const profile::GroupComparison& group) {
        return std::abs(group.phase_cycles.difference);
      };
      CHECK(size(comparison.groups[index - 1]) >= size(comparison.groups[index]));
    }
    // The syncs and exchanges moved in time, and how they overlap changed their phase
    // cycles more than softmax's own; their durations did not change, so no verdict.
    const auto& moved = group_named(comparison, "(no kernel)");
    CHECK(std::abs(moved.phase_cycles.difference) > std::abs(softmax.phase_cycles.difference));
    CHECK(moved.verdict == profile::Verdict::Unchanged);
    // Phase cycles depend on how the tiles overlap in time, while the median looks at each
    // sample's own length, which the shift leaves alone.
    CHECK(moved.p50_cycles.difference == 0);
  }
  SECTION("the limit shortens the list but not the counts") {
    profile::Query limited = by_kernel;
    limited.limit = 2;
    const auto shortened = compare(run, slower, limited);
    REQUIRE(shortened.groups.size() == 2);
    // Whole records are compared: a shortened list is the beginning of the full one, with every
    // statistic the same, while the counts still cover all nine groups.
    CHECK(shortened.groups[0] == comparison.groups[0]);
    CHECK(shortened.groups[1] == comparison.groups[1]);
    CHECK(shortened.slower_group_count == 1);
    CHECK(shortened.unchanged_group_count == 8);
  }
}

TEST_CASE("jitter alone gives verdicts no more often than alpha says", "[comparison]") {
  // The same program run twice with other jitter. Grouped by phase, every compute step of
  // every superstep is a group of 32 samples a side: 400 groups with no true change. At
  // alpha 0.01 about 4 false verdicts are expected; more than 12 would happen by chance
  // with a probability of about 10^-4 if the test kept its level.
  GeneratorOptions options{.tiles = 32, .supersteps = 400, .seed = 7};
  // One options object is changed step by step, so the order matters: the run seed set last, 2, is
  // still in force when the slowdown is added further down.
  options.run_seed = 1;
  const LeanProfile first = vorn::synthetic::generate_profile(options);
  options.run_seed = 2;
  const LeanProfile second = vorn::synthetic::generate_profile(options);
  profile::Query by_phase;
  by_phase.kind = profile::StepKind::Compute;
  by_phase.group_by = profile::GroupBy::Phase;

  // With a threshold of zero any difference in size is enough, so the p-value is the only thing
  // that holds false verdicts back.
  const auto plain = compare(first, second, by_phase, {.threshold_percent = 0.0, .alpha = 0.01});
  REQUIRE(plain.groups.size() == 400);
  // The rank test alone, with no threshold to help it.
  // Under no change the p-values spread evenly over (0, 1): about half fall below 0.5
  // (200 of 400, with a standard deviation of 10), not all near 1 as in a test that never
  // finds anything.
  const auto below_half = std::ranges::count_if(
      plain.groups, [](const auto& group) { return group.rank_test.p_value < 0.5; });
  // Five standard deviations on either side of the expected 200.
  CHECK(below_half > 150);
  CHECK(below_half < 250);
  CHECK(plain.slower_group_count + plain.faster_group_count <= 12);
  // The default threshold can only take verdicts away, so the same limit must hold here.
  const auto guarded = compare(first, second, by_phase);
  CHECK(guarded.slower_group_count + guarded.faster_group_count <= 12);
  // Both runs come from the same program, so every phase has a group on each side.
  CHECK(guarded.added_group_count + guarded.removed_group_count == 0);

  // The same run seeds with a true 10 % change on one kernel do show it.
  options.slowdown = vorn::synthetic::KernelSlowdown{.kernel = "gelu", .percent = 10};
  const LeanProfile slowed = vorn::synthetic::generate_profile(options);
  profile::Query by_kernel;
  by_kernel.kind = profile::StepKind::Compute;
  // The second run and the slowed one share their seeds and so their jitter, which leaves the
  // planted change on gelu as the only difference between them.
  const auto planted = compare(second, slowed, by_kernel);
  CHECK(group_named(planted, "gelu").verdict == profile::Verdict::Slower);
  CHECK(planted.slower_group_count == 1);
}

TEST_CASE("groups on one side only are added or removed", "[comparison]") {
  // Each side is a single tile with back-to-back steps, so the phase cycles of a group are simply
  // the sum of its lengths: 20 for b, and 5 + 5 = 10 for c.
  Profile base_profile{.clock_hz = 1000, .tiles = {}};
  base_profile.tiles.push_back(
      {.physical_tile = 0,
       .samples = {tests::sample(1, ProfileStepKind::Compute, "a", 0, 10),
                   tests::sample(2, ProfileStepKind::Compute, "b", 10, 30)}});
  Profile new_profile{.clock_hz = 1000, .tiles = {}};
  new_profile.tiles.push_back(
      {.physical_tile = 0,
       .samples = {tests::sample(1, ProfileStepKind::Compute, "a", 0, 10),
                   tests::sample(2, ProfileStepKind::Compute, "c", 10, 15),
                   tests::sample(3, ProfileStepKind::Compute, "c", 15, 20)}});
  const auto comparison =
      compare(vorn::package::to_lean(base_profile), vorn::package::to_lean(new_profile));
  REQUIRE(comparison.groups.size() == 3);
  // b lost 20 phase cycles, c gained 10, a is the same.
  CHECK(comparison.groups[0].name == "b");
  // The verdict follows from the group missing on one side, not from the statistics: the p-value
  // checked below is 1.
  CHECK(comparison.groups[0].verdict == profile::Verdict::Removed);
  CHECK(comparison.groups[0].phase_cycles.difference == -20);
  CHECK(comparison.groups[0].phase_cycles.relative_change == -1.0);
  CHECK(comparison.groups[0].mean_cycles.base_value == 20.0);
  // A mean over no samples is absent, not zero, whereas the phase cycles above do count as zero
  // and give a change of -1.
  CHECK_FALSE(comparison.groups[0].mean_cycles.new_value);
  // Nothing to rank against: no evidence.
  CHECK(comparison.groups[0].rank_test.base_sample_count == 1);
  CHECK(comparison.groups[0].rank_test.new_sample_count == 0);
  CHECK(comparison.groups[0].rank_test.p_value == 1.0);
  CHECK(comparison.groups[1].name == "c");
  CHECK(comparison.groups[1].verdict == profile::Verdict::Added);
  CHECK(comparison.groups[1].sample_count.new_value == 2);
  // The base has no cycles for c, so there is nothing to relate the gain to.
  CHECK_FALSE(comparison.groups[1].phase_cycles.relative_change);
  CHECK(comparison.groups[2].name == "a");
  CHECK(comparison.groups[2].verdict == profile::Verdict::Unchanged);
  CHECK(comparison.added_group_count == 1);
  CHECK(comparison.removed_group_count == 1);
  CHECK(comparison.unchanged_group_count == 1);
}

TEST_CASE("a real kernel named like the placeholder is not matched with the steps without one",
          "[comparison]") {
  // Builds a profile with a single compute step of the given kernel. Both sides are alike in
  // everything else, so only the kernel name can keep them apart.
  const auto one_kernel = [](std::string kernel) {
    Profile owned{.clock_hz = 1000, .tiles = {}};
    owned.tiles.push_back(
        {.physical_tile = 0,
         .samples = {tests::sample(1, ProfileStepKind::Compute, std::move(kernel), 0, 10)}});
    return vorn::package::to_lean(owned);
  };
  const auto comparison = compare(one_kernel("(no kernel)"), one_kernel(""));
  REQUIRE(comparison.groups.size() == 2);
  CHECK(comparison.removed_group_count == 1);
  CHECK(comparison.added_group_count == 1);
  for (const auto& group : comparison.groups) {
    CHECK(group.name == "(no kernel)");
    // The base side holds the real kernel, which shows as removed, and the new side the step
    // without one, which shows as added. With equal names, only the placeholder flag tells the two
    // groups apart.
    CHECK(group.placeholder == (group.verdict == profile::Verdict::Added));
  }
}

TEST_CASE("a few samples a side never reach a verdict at the default alpha", "[comparison]") {
  // Three samples against three, all larger: the rank test cannot go below p = 0.08.
  Profile base_profile{.clock_hz = 1000, .tiles = {}};
  Profile new_profile{.clock_hz = 1000, .tiles = {}};
  // Each tile adds one sample, giving 100, 101, 102 against 200, 201, 202. The new side takes
  // ranks 4, 5 and 6, the first row of the rank test's table, so the same p-value is expected.
  for (std::uint32_t tile = 0; tile < 3; ++tile) {
    base_profile.tiles.push_back(
        {.physical_tile = tile,
         .samples = {tests::sample(1, ProfileStepKind::Compute, "k", 0, 100 + tile)}});
    new_profile.tiles.push_back(
        {.physical_tile = tile,
         .samples = {tests::sample(1, ProfileStepKind::Compute, "k", 0, 200 + tile)}});
  }
  const auto comparison =
      compare(vorn::package::to_lean(base_profile), vorn::package::to_lean(new_profile));
  REQUIRE(comparison.groups.size() == 1);
  CHECK(comparison.groups[0].verdict == profile::Verdict::Unchanged);
  // The medians are 101 and 201, a change of 100 / 101 or about 0.99. The times nearly double, and
  // still the verdict is withheld for lack of evidence.
  CHECK(comparison.groups[0].p50_cycles.relative_change == Approx(1.0).margin(0.01));
  CHECK(comparison.groups[0].rank_test.p_value == Approx(0.080855598370052295));
  // Only alpha changes: 0.0809 is above the default 0.01 but below 0.1, so the same data now
  // counts as slower.
  const auto lenient = compare(vorn::package::to_lean(base_profile),
                               vorn::package::to_lean(new_profile), {}, {.alpha = 0.1});
  CHECK(lenient.groups[0].verdict == profile::Verdict::Slower);
}
