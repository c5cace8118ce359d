/*
 * Checks a profile query first step by step and then as a whole. The lower-level tests call the
 * `detail` functions in the order the data takes through a query: a sample is matched, given a
 * group key, added to an accumulator, summarised, ranked against other groups and perhaps listed.
 * The later tests run `profile::query` and its sibling entry points on small hand-made profiles or
 * seeded generated ones. Expected values are either worked out by hand in the case tables or
 * computed by a simpler brute-force method beside the call. The tests share only the builder
 * helpers at the top and no mutable state, so they can run in any order.
 */
#include "vorn/profile/query.hpp"

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fixtures.hpp"
#include "profile/query_internal.hpp"
#include "vorn/profile/timeline.hpp"
#include "vorn/synthetic/generate.hpp"

using vorn::package::CycleSample;
using vorn::package::Profile;
using vorn::package::ProfileMetadata;
using vorn::package::ProfileStepKind;
using vorn::package::TileProfile;
namespace profile = vorn::profile;
namespace detail = vorn::profile::detail;
using profile::GroupBy;
using profile::Query;
using profile::SortBy;
using profile::StepKind;

namespace {

// This is 2^64 - 1, the value where the end of a sample saturates. The offset filter cases place
// samples a few cycles below it to show that the end does not wrap round to a small number.
constexpr std::uint64_t largest_offset_cycles = std::numeric_limits<std::uint64_t>::max();

// A compute sample of kernel "gemm" in the given phase, with extra metadata after "block".
CycleSample compute(std::uint32_t phase, std::uint32_t start, std::uint32_t end,
                    std::vector<ProfileMetadata> extra = {}) {
  // The fixture already gives the sample a "block" entry whose value is its phase number. Extra
  // entries go behind it, so code that reads the first entry of a name would still see the
  // fixture's "block" rather than one passed here.
  auto sample = tests::sample(phase, ProfileStepKind::Compute, "gemm", start, end);
  for (auto& entry : extra) {
    sample.step.metadata.push_back(std::move(entry));
  }
  return sample;
}

// Replaces the fixture's metadata instead of adding to it, so a lookup sees exactly the entries of
// the case, in their order. An empty list therefore gives a sample with no metadata at all.
CycleSample with_metadata(std::vector<ProfileMetadata> metadata) {
  auto sample = tests::sample(0, ProfileStepKind::Compute, "gemm", 0, 10);
  sample.step.metadata = std::move(metadata);
  return sample;
}

// The figures are passed as text because metadata values are strings. This lets tests use
// spellings such as "1e16", and pairs that have to be rejected, such as a useful figure above the
// physical one.
std::vector<ProfileMetadata> useful(std::string useful_cycles, std::string physical_cycles) {
  return {{.name = "usefulCycles", .value = std::move(useful_cycles)},
          {.name = "physicalWorkCycles", .value = std::move(physical_cycles)}};
}

// The default query with the changes that `edit` makes.
template <typename Edit>
Query with(Edit edit) {
  // Starting from a default query means that a case names just the fields it is about. A changed
  // default in `Query` therefore reaches every test that builds its parameters here.
  Query parameters;
  edit(parameters);
  return parameters;
}

// At a clock of 1 GHz one cycle lasts one nanosecond, which keeps the millisecond figures easy to
// check: 60 cycles are 0.00006 ms.
Profile profile_of(std::vector<TileProfile> tiles) {
  return {.clock_hz = 1'000'000'000, .tiles = std::move(tiles)};
}

// One sample handed to the add step: its tile, offset and visible duration.
struct Added {
  std::uint32_t tile;
  CycleSample sample;
  // The offset and the visible duration are given apart from the sample's own start and end, so a
  // row can describe a sample that the crop has shortened, for example 100 cycles long with 40
  // visible.
  std::uint64_t offset_cycles;
  std::uint32_t visible;
};

// Accumulates the rows into one group and summarises it against a profile of `tile_count`
// empty tiles.
profile::GroupSummary summary_of(const std::vector<Added>& rows, std::size_t tile_count = 1) {
  // The first row's offset seeds the accumulator, so `rows` must not be empty; `at(0)` throws if
  // it is. The dimension pair is filler that no caller checks.
  auto accumulator = detail::start_accumulator({{"k", "v"}}, rows.at(0).offset_cycles);
  for (const auto& row : rows) {
    detail::accumulate(accumulator, row.sample, row.tile, row.offset_cycles, row.visible);
  }
  // The tiles hold no samples. Their number still matters, because it is the divisor for the
  // utilization of the whole device.
  const Profile profile = profile_of(std::vector<TileProfile>(tile_count));
  // The accumulator is moved into the summary and must not be used after this call.
  return detail::summarize("group", std::move(accumulator), profile.clock_hz, profile.tiles.size());
}

// Keeps the order of the result, so comparing the returned list checks the sorting and the limit
// as well as the names.
std::vector<std::string> names_of(const profile::QueryResult& result) {
  std::vector<std::string> names;
  for (const auto& group : result.groups) {
    names.push_back(group.name);
  }
  return names;
}

}  // namespace

// Three conversions must agree for each kind: from the package's enumeration to the query's, from
// a sample to its word, and from the query's kind to the same word. A kind added to one
// enumeration needs a row here.
TEST_CASE("kind words follow the step kind", "[query][matching]") {
  struct Case {
    ProfileStepKind kind;
    StepKind expected;
    std::string_view word;
  };
  const Case cases[] = {
      {ProfileStepKind::Exchange, StepKind::Exchange, "exchange"},
      {ProfileStepKind::Compute, StepKind::Compute, "compute"},
      {ProfileStepKind::Synchronization, StepKind::Synchronization, "synchronization"},
      {ProfileStepKind::Idle, StepKind::Idle, "idle"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.word);
    const auto sample = tests::sample(0, c.kind, "", 0, 1);
    CHECK(detail::kind_of(sample) == c.expected);
    CHECK(profile::kind_name(sample) == c.word);
    CHECK(profile::kind_name(c.expected) == c.word);
  }
}

TEST_CASE("matches_query applies every filter", "[query][matching]") {
  // These helpers each vary one property of the same phase 3 compute sample, so a rejected case
  // can be put down to the property its filter reads.
  auto operation = [](std::string text) {
    auto sample = tests::sample(3, ProfileStepKind::Compute, "gemm", 0, 10);
    sample.step.operation = std::move(text);
    return sample;
  };
  auto of_kind = [](ProfileStepKind kind) { return tests::sample(3, kind, "gemm", 0, 10); };
  auto of_kernel = [](std::string_view kernel) {
    return tests::sample(3, ProfileStepKind::Compute, kernel, 0, 10);
  };
  // The phase filter compares the phase number alone. Setting an epoch of 9 on a phase 3 sample
  // shows that the epoch does not take part.
  auto in_epoch = [](std::uint32_t phase, std::uint32_t epoch) {
    auto sample = tests::sample(phase, ProfileStepKind::Compute, "gemm", 0, 10);
    sample.step.epoch = epoch;
    return sample;
  };
  const auto plain = of_kind(ProfileStepKind::Compute);

  struct Case {
    const char* what;
    Query parameters;
    CycleSample sample;
    // The tile, offset and visible duration are separate arguments because a sample does not carry
    // its tile number, and its offset depends on the crop of the profile it is placed in.
    std::uint32_t tile;
    std::uint64_t offset_cycles;
    std::uint32_t visible;
    bool expected;
  };
  // A sample covers the half-open range from its offset to its offset plus visible cycles. With a
  // filter at 30, a sample at 20 with 11 visible cycles ends at 31 and matches, while one with 10
  // ends at 30 and does not. In the last two cases the offset is 2^64 - 5, and adding 10 would
  // wrap to 5; the end stops at 2^64 - 1 instead, so 2^64 - 2 is covered and 2^64 - 1 is not.
  const std::vector<Case> cases = {
      {"the default query keeps any visible sample", {}, plain, 7, 1234, 1, true},

      {"kind kept", with([](Query& q) { q.kind = StepKind::Compute; }), plain, 0, 0, 10, true},
      {"exchange rejected", with([](Query& q) { q.kind = StepKind::Compute; }),
       of_kind(ProfileStepKind::Exchange), 0, 0, 10, false},
      {"synchronization rejected", with([](Query& q) { q.kind = StepKind::Compute; }),
       of_kind(ProfileStepKind::Synchronization), 0, 0, 10, false},
      {"idle rejected", with([](Query& q) { q.kind = StepKind::Compute; }),
       of_kind(ProfileStepKind::Idle), 0, 0, 10, false},

      {"kernel equal", with([](Query& q) { q.kernel = "gemm"; }), plain, 0, 0, 10, true},
      {"kernel longer", with([](Query& q) { q.kernel = "gemm"; }), of_kernel("gemm-f16"), 0, 0, 10,
       false},
      {"kernel in other case", with([](Query& q) { q.kernel = "gemm"; }), of_kernel("Gemm"), 0, 0,
       10, false},
      {"empty kernel filter keeps the empty kernel", with([](Query& q) { q.kernel = ""; }),
       of_kernel(""), 0, 0, 10, true},
      {"empty kernel filter rejects a named kernel", with([](Query& q) { q.kernel = ""; }), plain,
       0, 0, 10, false},

      {"operation equal", with([](Query& q) { q.operation_contains = "gemm"; }), operation("gemm"),
       0, 0, 10, true},
      {"operation inside", with([](Query& q) { q.operation_contains = "gemm"; }),
       operation("fused gemm add"), 0, 0, 10, true},
      {"operation in other case", with([](Query& q) { q.operation_contains = "gemm"; }),
       operation("GEMM"), 0, 0, 10, false},
      {"operation not contiguous", with([](Query& q) { q.operation_contains = "gemm"; }),
       operation("ge mm"), 0, 0, 10, false},
      {"empty operation filter", with([](Query& q) { q.operation_contains = ""; }), operation(""),
       0, 0, 10, true},

      {"listed tile", with([](Query& q) {
         q.tiles = {2, 5};
       }),
       plain, 5, 0, 10, true},
      {"unlisted tile", with([](Query& q) {
         // Tile 3 lies between the two listed numbers, so this case fails if the list is ever read
         // as a range instead of a set of single tiles.
         q.tiles = {2, 5};
       }),
       plain, 3, 0, 10, false},
      {"listed phase, any epoch", with([](Query& q) { q.phases = {3}; }), in_epoch(3, 9), 0, 0, 10,
       true},
      {"unlisted phase", with([](Query& q) { q.phases = {3}; }), in_epoch(4, 0), 0, 0, 10, false},
      {"the tile filter reads the tile, not the phase", with([](Query& q) { q.tiles = {3}; }),
       plain, 4, 0, 10, false},

      {"starts at the offset", with([](Query& q) { q.at_offset_cycles = 30; }), plain, 0, 30, 10,
       true},
      {"runs across the offset", with([](Query& q) { q.at_offset_cycles = 30; }), plain, 0, 20, 11,
       true},
      {"ends at the offset", with([](Query& q) { q.at_offset_cycles = 30; }), plain, 0, 20, 10,
       false},
      {"starts after the offset", with([](Query& q) { q.at_offset_cycles = 30; }), plain, 0, 31, 10,
       false},
      {"offset 0 on a sample at 0", with([](Query& q) { q.at_offset_cycles = 0; }), plain, 0, 0, 1,
       true},
      // The end is formed without wrapping: near the top it stops at 2^64 - 1.
      {"end beyond 2^64 still covers",
       with([](Query& q) { q.at_offset_cycles = largest_offset_cycles - 1; }), plain, 0,
       largest_offset_cycles - 4, 10, true},
      {"the saturated end itself is not covered",
       with([](Query& q) { q.at_offset_cycles = largest_offset_cycles; }), plain, 0,
       largest_offset_cycles - 4, 10, false},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    // The expected value is compared with the result instead of using separate checks for kept and
    // rejected samples, so one table serves both outcomes and the captured text names the case
    // that failed.
    CHECK(detail::matches_query(c.parameters, c.tile, c.sample, c.offset_cycles, c.visible) ==
          c.expected);
  }
}

// Every filter must be met, but each may be met by a different entry, and a filter looks through
// all entries of its name. This differs from grouping and useful work, which read the first entry
// of a name and stop there.
TEST_CASE("metadata filters need a matching entry each", "[query][matching]") {
  using Filters = std::vector<profile::MetadataFilter>;
  struct Case {
    const char* what;
    Filters filters;
    std::vector<ProfileMetadata> metadata;
    bool expected;
  };
  // A filter with `.value = {}` asks for the name alone. A filter with a string needs the whole
  // text to be equal, so "3" does not match "03" even though both read as the same number.
  const std::vector<Case> cases = {
      {"no filters", {}, {}, true},
      {"name only, any value", {{.name = "block", .value = {}}}, {{"block", "7"}}, true},
      {"name only, absent", {{.name = "block", .value = {}}}, {{"other", "7"}}, false},
      {"name in other case", {{.name = "block", .value = {}}}, {{"Block", "7"}}, false},
      {"value equal", {{.name = "block", .value = "3"}}, {{"block", "3"}}, true},
      {"value differs", {{.name = "block", .value = "3"}}, {{"block", "03"}}, false},
      {"a later entry of the name matches",
       {{.name = "block", .value = "3"}},
       {{"block", "2"}, {"block", "3"}},
       true},
      {"name and value must be in one entry",
       {{.name = "block", .value = "3"}},
       {{"block", "2"}, {"other", "3"}},
       false},
      {"an empty value is a value", {{.name = "block", .value = ""}}, {{"block", ""}}, true},
      {"two filters met by different entries",
       {{.name = "block", .value = "1"}, {.name = "lane", .value = {}}},
       {{"lane", "x"}, {"block", "1"}},
       true},
      {"one of two filters unmet",
       {{.name = "block", .value = "1"}, {.name = "lane", .value = {}}},
       {{"block", "1"}},
       false},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    const Query parameters = with([&](Query& q) { q.metadata = c.filters; });
    CHECK(detail::matches_query(parameters, 0, with_metadata(c.metadata), 0, 10) == c.expected);
  }
}

TEST_CASE("group keys name every grouping", "[query][grouping]") {
  auto step = [](std::string kernel, std::vector<ProfileMetadata> metadata) {
    auto sample = tests::sample(3, ProfileStepKind::Synchronization, kernel, 0, 10);
    sample.step.epoch = 1;
    sample.step.metadata = std::move(metadata);
    return sample;
  };
  // Phase 3 with epoch 1 gives the phase group the name "phase 3/1". The fixture also derives the
  // operation text from the phase, which is why grouping by operation expects "operation 3".
  const auto plain = step("gemm", {{"block", "3"}});
  auto operation = [&](std::string text) {
    auto sample = plain;
    sample.step.operation = std::move(text);
    return sample;
  };

  struct Case {
    const char* what;
    Query parameters;
    std::uint32_t tile;
    CycleSample sample;
    profile::GroupKey expected;
  };
  // Expected keys that leave out the third member have a false placeholder flag. An empty
  // operation keeps its empty name and no flag, whereas an empty kernel becomes "(no kernel)" with
  // the flag set. A kernel of one blank is not empty and stays as it is.
  const std::vector<Case> cases = {
      {"kind",
       with([](Query& q) { q.group_by = GroupBy::Kind; }),
       9,
       plain,
       {"synchronization", {}}},
      {"kernel", with([](Query& q) { q.group_by = GroupBy::Kernel; }), 9, plain, {"gemm", {}}},
      {"no kernel",
       with([](Query& q) { q.group_by = GroupBy::Kernel; }),
       9,
       step("", {}),
       {"(no kernel)", {}, true}},
      {"a kernel called (no kernel)",
       with([](Query& q) { q.group_by = GroupBy::Kernel; }),
       9,
       step("(no kernel)", {}),
       {"(no kernel)", {}}},
      {"blank kernel",
       with([](Query& q) { q.group_by = GroupBy::Kernel; }),
       9,
       step(" ", {}),
       {" ", {}}},
      {"operation",
       with([](Query& q) { q.group_by = GroupBy::Operation; }),
       9,
       plain,
       {"operation 3", {}}},
      {"empty operation",
       with([](Query& q) { q.group_by = GroupBy::Operation; }),
       9,
       operation(""),
       {"", {}}},
      {"phase and epoch",
       with([](Query& q) { q.group_by = GroupBy::Phase; }),
       9,
       plain,
       {"phase 3/1", {{"epoch", "1"}, {"phase", "3"}}}},
      {"tile",
       with([](Query& q) { q.group_by = GroupBy::Tile; }),
       0,
       plain,
       {"tile 0", {{"physicalTile", "0"}}}},
      {"largest tile",
       with([](Query& q) { q.group_by = GroupBy::Tile; }),
       4294967295U,
       plain,
       {"tile 4294967295", {{"physicalTile", "4294967295"}}}},
      {"metadata_key plays no part outside Metadata",
       with([](Query& q) {
         // The sample has a "block" entry that could supply a name, so a key function that looked
         // at `metadata_key` before `group_by` would return "3" here instead of "tile 17".
         q.group_by = GroupBy::Tile;
         q.metadata_key = "block";
       }),
       17,
       plain,
       {"tile 17", {{"physicalTile", "17"}}}},
      {"first entry of the key",
       with([](Query& q) {
         // The step holds "K" twice, with values A and B. The first entry decides, so the sample
         // belongs to the group A alone and is not counted in two groups.
         q.group_by = GroupBy::Metadata;
         q.metadata_key = "K";
       }),
       9,
       step("gemm", {{"K", "A"}, {"K", "B"}}),
       {"A", {{"metadataKey", "K"}, {"metadataValue", "A"}}}},
      {"key absent from the step",
       with([](Query& q) {
         // A step without the key still gets a group instead of being dropped. The text
         // "(missing)" also goes into the `metadataValue` dimension, and the flag is what tells it
         // from a real value of that spelling.
         q.group_by = GroupBy::Metadata;
         q.metadata_key = "K";
       }),
       9,
       step("gemm", {{"block", "3"}}),
       {"(missing)", {{"metadataKey", "K"}, {"metadataValue", "(missing)"}}, true}},
      {"key in other case",
       with([](Query& q) {
         // Key names are compared by case, so an entry "k" does not answer for "K" and the step
         // falls into the placeholder group.
         q.group_by = GroupBy::Metadata;
         q.metadata_key = "K";
       }),
       9,
       step("gemm", {{"k", "A"}}),
       {"(missing)", {{"metadataKey", "K"}, {"metadataValue", "(missing)"}}, true}},
      {"a value called (missing)",
       with([](Query& q) {
         // The name and dimensions here equal those of the missing-key case. Only the flag
         // differs, so it has to be part of what identifies a group.
         q.group_by = GroupBy::Metadata;
         q.metadata_key = "K";
       }),
       9,
       step("gemm", {{"K", "(missing)"}}),
       {"(missing)", {{"metadataKey", "K"}, {"metadataValue", "(missing)"}}}},
      {"empty value",
       with([](Query& q) {
         // An entry with an empty value is present, so its group is named by the empty string and
         // is not a placeholder.
         q.group_by = GroupBy::Metadata;
         q.metadata_key = "K";
       }),
       9,
       step("gemm", {{"K", ""}}),
       {"", {{"metadataKey", "K"}, {"metadataValue", ""}}}},
      {"no key: looks for the empty name",
       with([](Query& q) { q.group_by = GroupBy::Metadata; }),
       9,
       step("gemm", {{"block", "3"}}),
       {"(missing)", {{"metadataKey", ""}, {"metadataValue", "(missing)"}}, true}},
      {"no key: an entry of empty name",
       with([](Query& q) { q.group_by = GroupBy::Metadata; }),
       9,
       step("gemm", {{"", "anon"}}),
       {"anon", {{"metadataKey", ""}, {"metadataValue", "anon"}}}},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    // The three members are checked one by one so that a failure shows which of them is wrong.
    const auto key = detail::group_key(c.parameters, c.tile, c.sample);
    CHECK(key.name == c.expected.name);
    CHECK(key.dimensions == c.expected.dimensions);
    CHECK(key.placeholder == c.expected.placeholder);
  }
}

TEST_CASE("a placeholder group stays apart from a real name spelt the same",
          "[query][driver][grouping]") {
  // Each case: two samples whose names read the same, one real and one the placeholder.
  struct Case {
    const char* what;
    Query parameters;
    CycleSample real;
    CycleSample placeholder;
  };
  auto kernel = [](std::string name, std::uint32_t start) {
    // Each sample lasts 10 cycles from `start`. The real one runs from 0 to 10 and the placeholder
    // from 10 to 20, so they can share one tile without overlapping.
    return tests::sample(0, ProfileStepKind::Compute, std::move(name), start, start + 10);
  };
  auto entry = [](std::vector<ProfileMetadata> metadata, std::uint32_t start) {
    auto sample = tests::sample(0, ProfileStepKind::Compute, "gemm", start, start + 10);
    sample.step.metadata = std::move(metadata);
    return sample;
  };
  const std::vector<Case> cases{
      {"kernel", with([](Query& q) { q.group_by = GroupBy::Kernel; }), kernel("(no kernel)", 0),
       kernel("", 10)},
      {"metadata", with([](Query& q) {
         q.group_by = GroupBy::Metadata;
         q.metadata_key = "K";
       }),
       entry({{"K", "(missing)"}}, 0), entry({{"other", "1"}}, 10)},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    // The two groups tie on the name and also on phase cycles, since the placeholder sample is
    // listed twice over the same 10 cycles. Both sort orders therefore have to cope with groups
    // that their main key cannot tell apart.
    for (const SortBy sort_by : {SortBy::Name, SortBy::PhaseCycles}) {
      Query parameters = c.parameters;
      parameters.sort_by = sort_by;
      // The real sample is listed once and the placeholder twice, so the counts 1 and 2 show which
      // samples went where. Groups keyed by name alone would merge into one group of three and
      // fail the size check.
      const auto result = profile::query(
          profile_of({{.physical_tile = 0, .samples = {c.real, c.placeholder, c.placeholder}}}),
          parameters);
      REQUIRE(result.groups.size() == 2);
      CHECK(result.groups[0].name == result.groups[1].name);
      // The names are equal, so the flag is the means of telling the groups apart. Picking them
      // this way also keeps the test free of any assumption about which one sorts first.
      const auto& real = result.groups[0].placeholder ? result.groups[1] : result.groups[0];
      const auto& placeholder = result.groups[0].placeholder ? result.groups[0] : result.groups[1];
      CHECK_FALSE(real.placeholder);
      CHECK(placeholder.placeholder);
      CHECK(real.sample_count == 1);
      CHECK(placeholder.sample_count == 2);
    }
  }
}

// The pair is valid when both names are present, the first entry of each can be read as an
// acceptable number, and the physical figure is not below the useful one. If any of this fails the
// result is empty, not a pair of zeros.
TEST_CASE("useful_work needs both first entries and physical at least useful", "[query][useful]") {
  struct Case {
    const char* what;
    std::vector<ProfileMetadata> metadata;
    std::optional<profile::UsefulWork> expected;
  };
  // The last three cases pin down that reading stops at the first entry. Useful "x" is not rescued
  // by a later "3", a later "-1" does no harm after a good "3", and physical "2" makes the pair
  // invalid against useful 3 even though a "9" follows.
  const std::vector<Case> cases = {
      {"three of four", useful("3", "4"), profile::UsefulWork{3.0, 4.0}},
      {"equal", useful("4", "4"), profile::UsefulWork{4.0, 4.0}},
      {"useful above physical", useful("5", "4"), std::nullopt},
      {"no metadata", {}, std::nullopt},
      {"useful only", {{"usefulCycles", "3"}}, std::nullopt},
      {"physical only", {{"physicalWorkCycles", "3"}}, std::nullopt},
      {"names are case-sensitive",
       {{"usefulcycles", "3"}, {"physicalWorkCycles", "4"}},
       std::nullopt},
      {"order of the two names does not matter",
       {{"physicalWorkCycles", "4"}, {"block", "1"}, {"usefulCycles", "3"}},
       profile::UsefulWork{3.0, 4.0}},
      {"a rejected first entry is not replaced by a later one",
       {{"usefulCycles", "x"}, {"usefulCycles", "3"}, {"physicalWorkCycles", "4"}},
       std::nullopt},
      {"a later bad entry is never read",
       {{"usefulCycles", "3"}, {"usefulCycles", "-1"}, {"physicalWorkCycles", "4"}},
       profile::UsefulWork{3.0, 4.0}},
      {"only the first physical entry counts",
       {{"usefulCycles", "3"}, {"physicalWorkCycles", "2"}, {"physicalWorkCycles", "9"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    CHECK(detail::useful_work(with_metadata(c.metadata)) == c.expected);
  }
}

TEST_CASE("a group summary counts, unions and ranks its samples", "[query][statistics]") {
  SECTION("parallel samples on two tiles overlap") {
    // Both samples cover cycles 0 to 100. Their union is 100 cycles and their summed work 200, so
    // on average 200 / 100 = 2 tiles are active.
    const auto summary =
        summary_of({{1, compute(0, 0, 100), 0, 100}, {2, compute(0, 0, 100), 0, 100}});
    CHECK(summary.phase_cycles == 100);
    CHECK(summary.work_cycles == 200);
    CHECK(summary.average_active_tiles == 2.0);
    CHECK(summary.tile_count == 2);
    CHECK(summary.sample_count == 2);
  }
  // Offsets 0 and 100 make the two intervals touch without overlapping. Union and work are then
  // both 200 cycles, which gives an average of one active tile.
  SECTION("the same samples one after the other on one tile add up") {
    const auto summary =
        summary_of({{1, compute(0, 0, 100), 0, 100}, {1, compute(0, 100, 200), 100, 100}});
    CHECK(summary.phase_cycles == 200);
    CHECK(summary.average_active_tiles == 1.0);
    CHECK(summary.tile_count == 1);
    CHECK(summary.first_offset_cycles == 0);
    CHECK(summary.last_offset_cycles == 200);
  }
  SECTION("distinct (phase, epoch) pairs, whatever the tiles") {
    auto later_epoch = compute(4, 0, 10);
    later_epoch.step.epoch = 1;
    // All three samples are phase 4 in epoch 0, on tiles 1, 2 and 1 again. They count as one
    // phase, because the pair of phase and epoch is what is counted and not the samples or tiles.
    const auto one = summary_of({{1, compute(4, 0, 10), 0, 10},
                                 {2, compute(4, 0, 10), 0, 10},
                                 {1, compute(4, 10, 20), 10, 10}});
    CHECK(one.phase_count == 1);
    // The middle sample now has epoch 1, so the pairs are (4, 0) and (4, 1). The third sample
    // returns to the first pair after another came between, so a count of changes would give 3
    // instead of 2.
    const auto two = summary_of(
        {{1, compute(4, 0, 10), 0, 10}, {2, later_epoch, 20, 10}, {1, compute(4, 10, 20), 10, 10}});
    CHECK(two.phase_count == 2);
    // Tiles revisited after another tile count once.
    CHECK(two.tile_count == 2);
  }
  SECTION("ranks of the visible durations") {
    // Visible durations 20, 19, ..., 1, added out of order.
    std::vector<Added> rows;
    // Offsets lie 100 cycles apart and no sample is longer than 20, so nothing overlaps. The
    // durations are added in falling order to show that the ranks do not rely on the order of
    // arrival.
    for (std::uint32_t i = 0; i < 20; ++i) {
      const std::uint32_t visible = 20 - i;
      rows.push_back({i % 3, compute(0, 0, visible), std::uint64_t{i} * 100, visible});
    }
    const auto summary = summary_of(rows);
    CHECK(summary.sample_count == 20);
    // With 20 values of 1 to 20, the 50th percentile is the 10th smallest and the 95th is the
    // 19th. The sum is 210, which gives the mean of 10.5.
    CHECK(summary.p50_cycles == 10);
    CHECK(summary.p95_cycles == 19);
    CHECK(summary.maximum_cycles == 20);
    CHECK(summary.mean_cycles == 10.5);
    CHECK(summary.work_cycles == 210);
    CHECK(summary.first_offset_cycles == 0);
    // The last sample starts at 19 * 100 = 1900 and has one visible cycle, so the group ends at
    // 1901.
    CHECK(summary.last_offset_cycles == 1901);
  }
  SECTION("name, dimensions and milliseconds") {
    auto accumulator = detail::start_accumulator({{"phase", "3"}}, 40);
    detail::accumulate(accumulator, compute(3, 0, 1500), 0, 40, 1500);
    // At 1.5 GHz, 1500 cycles take one microsecond, which is 0.001 ms. A clock other than the
    // usual 1 GHz shows that the conversion really divides by the given rate.
    const Profile owned{.clock_hz = 1'500'000'000, .tiles = {}};
    const auto summary =
        detail::summarize("phase 3/0", std::move(accumulator), owned.clock_hz, owned.tiles.size());
    CHECK(summary.name == "phase 3/0");
    CHECK(summary.dimensions == profile::Dimensions{{"phase", "3"}});
    CHECK(summary.phase_ms == 0.001);
    CHECK(summary.first_offset_cycles == 40);
    CHECK(summary.last_offset_cycles == 1540);
  }
  SECTION("an accumulator starts at its first offset and an end of zero") {
    // The first offset is a running minimum and must be seeded with a real offset, because a start
    // of 0 could not be raised later. The last offset is a running maximum, so 0 is a start that
    // any visible sample replaces.
    const auto accumulator = detail::start_accumulator({}, 70);
    CHECK(accumulator.first_offset_cycles == 70);
    CHECK(accumulator.last_offset_cycles == 0);
    CHECK(accumulator.durations.empty());
    CHECK(accumulator.work_cycles == 0);
  }
  SECTION("an empty accumulator summarises to zeros") {
    // With no durations there is nothing to rank and both the mean and the average of active tiles
    // would divide by zero. The summary gives zeros for these, while the useful-work ratios are
    // absent, which is not the same as a ratio of 0.
    const auto summary = detail::summarize("none", detail::Accumulator{}, 1'000'000'000, 2);
    CHECK(summary.sample_count == 0);
    CHECK(summary.phase_cycles == 0);
    CHECK(summary.mean_cycles == 0.0);
    CHECK(summary.average_active_tiles == 0.0);
    CHECK(summary.p50_cycles == 0);
    CHECK(summary.maximum_cycles == 0);
    CHECK_FALSE(summary.useful_utilization);
    CHECK_FALSE(summary.device_useful_utilization);
  }
}

TEST_CASE("a group's phase cycles count every covered position, however many samples it has",
          "[query][statistics]") {
  // Thousands of samples per group, so that the add step's list of intervals fills and is
  // folded many times, in the arrangements that decide how much a fold frees.
  struct Case {
    const char* what;
    std::uint32_t tiles;
    std::uint32_t steps;  // samples per tile
    // The offset of a tile's step, given the step's length and the end of the tile's
    // previous step.
    std::uint64_t (*offset)(std::uint32_t tile, std::uint32_t step, std::uint64_t previous_end,
                            std::mt19937_64& generator);
  };
  // Each arrangement adds 12,000 samples in total, for example 40 tiles of 300 steps or 20 tiles
  // of 600, so they differ in how the intervals lie and not in how many there are.
  const Case cases[] = {
      {"the same windows on every tile", 40, 300,
       [](std::uint32_t, std::uint32_t step, std::uint64_t, std::mt19937_64& generator) {
         // The start moves by at most 10 cycles and a length is at most 30, so a step stays inside
         // its own window of 50. All 40 tiles fall into the same windows, so their intervals
         // overlap heavily.
         return std::uint64_t{step} * 50 + generator() % 11;
       }},
      {"back to back on each tile", 12, 1000,
       [](std::uint32_t, std::uint32_t, std::uint64_t previous_end, std::mt19937_64&) {
         // Each step starts where the one before it ended, so a whole tile covers a single
         // unbroken interval from 0. Touching intervals must join here without any cycle being
         // lost or counted twice.
         return previous_end;
       }},
      {"back to back with gaps now and then", 12, 1000,
       [](std::uint32_t, std::uint32_t step, std::uint64_t previous_end, std::mt19937_64&) {
         // A gap of 3 cycles comes before every seventh step, including step 0, so runs of
         // touching intervals are broken by short holes that must not be counted as covered.
         return previous_end + (step % 7 == 0 ? 3 : 0);
       }},
      {"every sample apart from the others", 20, 600,
       [](std::uint32_t tile, std::uint32_t step, std::uint64_t, std::mt19937_64&) {
         // Each sample has a slot of 40 cycles to itself and fills at most 30 of them. No two
         // intervals can join, so folding the list frees nothing and the list has to hold all of
         // them.
         return (std::uint64_t{tile} * 600 + step) * 40;
       }},
      {"later tiles and steps earlier in time", 40, 300,
       [](std::uint32_t tile, std::uint32_t step, std::uint64_t, std::mt19937_64& generator) {
         // Offsets mostly fall as steps and tiles advance, so new intervals keep arriving in front
         // of earlier ones. The step is at most 299 and the tile at most 39, so neither unsigned
         // subtraction can wrap.
         return std::uint64_t{300 - step} * 50 + (40 - tile) + generator() % 5;
       }},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    // The fixed seed makes every run use the same samples, and each arrangement starts again from
    // it, so a failing case can be repeated on its own.
    std::mt19937_64 generator(11);
    std::vector<Added> rows;
    // One flag for each cycle of the time line. This gives the expected union by plain marking,
    // with no interval logic that could share a mistake with the code under test.
    std::vector<bool> covered;
    for (std::uint32_t tile = 0; tile < c.tiles; ++tile) {
      // Starts again at 0 for each tile, so the back-to-back arrangements run side by side on all
      // tiles instead of one tile after another.
      std::uint64_t end = 0;
      for (std::uint32_t step = 0; step < c.steps; ++step) {
        // Lengths are 1 to 30, never 0, since the samples handed to the add step here must be
        // visible. The length is drawn before the offset, and swapping the two draws would change
        // the data.
        const auto length = static_cast<std::uint32_t>(1 + generator() % 30);
        const std::uint64_t offset = c.offset(tile, step, end, generator);
        end = offset + length;
        // The list must grow before the fill, which writes up to `end`. Taking the maximum keeps
        // it from shrinking when a later sample lies earlier in time, and the new flags start as
        // false.
        covered.resize(std::max<std::size_t>(covered.size(), end));
        std::fill(covered.begin() + static_cast<std::ptrdiff_t>(offset),
                  covered.begin() + static_cast<std::ptrdiff_t>(end), true);
        // The sample runs from 0 to `length`, so all of it counts as visible, and its place on the
        // time line comes from the separate offset alone.
        rows.push_back({tile, compute(0, 0, length), offset, length});
      }
    }
    const auto summary = summary_of(rows);
    CHECK(summary.sample_count == rows.size());
    CHECK(summary.phase_cycles ==
          static_cast<std::uint64_t>(std::count(covered.begin(), covered.end(), true)));
  }
}

TEST_CASE("useful work ratios of a group", "[query][useful]") {
  SECTION("device utilization counts every tile of the profile") {
    // Useful utilization is 50 useful cycles over 100 estimated cycles, and lane occupancy is 50
    // useful over 100 physical. The device figure divides by the phase cycles of all four tiles,
    // 50 / (100 * 4) = 0.125, although just one of them has a sample.
    const auto summary = summary_of({{3, compute(0, 0, 100, useful("50", "100")), 0, 100}}, 4);
    CHECK(summary.useful_cycles == 50.0);
    CHECK(summary.estimated_work_cycles == 100);
    CHECK(summary.useful_utilization == 0.5);
    CHECK(summary.work_lane_occupancy == 0.5);
    CHECK(summary.device_useful_utilization == 0.125);
  }
  SECTION("a cut sample carries no useful work") {
    // 100 cycles long, only the last 40 visible after the crop.
    const auto summary = summary_of({{3, compute(0, 0, 100, useful("50", "100")), 0, 40}});
    CHECK(summary.work_cycles == 40);
    CHECK(summary.useful_cycles == 0.0);
    CHECK(summary.estimated_work_cycles == 0);
    CHECK_FALSE(summary.useful_utilization);
    CHECK_FALSE(summary.work_lane_occupancy);
    CHECK_FALSE(summary.device_useful_utilization);
  }
  SECTION("no valid metadata leaves every ratio absent") {
    // One sample claims 60 useful out of 50 physical, which is invalid, and the other has no
    // claim. With no estimated cycles the ratios are absent, so a reader can tell unknown from
    // zero.
    const auto summary = summary_of(
        {{3, compute(0, 0, 100, useful("60", "50")), 0, 100}, {4, compute(0, 0, 100), 0, 100}});
    CHECK(summary.useful_cycles == 0.0);
    CHECK(summary.estimated_work_cycles == 0);
    CHECK_FALSE(summary.useful_utilization);
    CHECK_FALSE(summary.work_lane_occupancy);
    CHECK_FALSE(summary.device_useful_utilization);
  }
  SECTION("zero useful and zero physical work") {
    // A pair of zeros is valid metadata, so the 100 cycles count as estimated and two ratios are 0
    // / 100 and 0 / 200. Occupancy would be 0 / 0 and is therefore absent.
    const auto summary = summary_of({{3, compute(0, 0, 100, useful("0", "0")), 0, 100}}, 2);
    CHECK(summary.estimated_work_cycles == 100);
    CHECK(summary.useful_utilization == 0.0);
    CHECK_FALSE(summary.work_lane_occupancy);
    CHECK(summary.device_useful_utilization == 0.0);
  }
  SECTION("only samples with valid metadata count as estimated work") {
    // Work is 30 + 50 = 80 cycles, but just the first 30 have valid metadata. Utilization is 10 /
    // 30 and occupancy 10 / 20, while the device figure uses the union of both samples, 50 cycles,
    // times two tiles.
    const auto summary = summary_of(
        {{1, compute(0, 0, 30, useful("10", "20")), 0, 30}, {2, compute(0, 0, 50), 0, 50}}, 2);
    CHECK(summary.work_cycles == 80);
    CHECK(summary.estimated_work_cycles == 30);
    CHECK(summary.useful_utilization == 10.0 / 30.0);
    CHECK(summary.work_lane_occupancy == 0.5);
    CHECK(summary.device_useful_utilization == 10.0 / (50.0 * 2.0));
  }
}

// "Less" means that the left group is shown before the right one. The numeric keys put larger
// values first, whereas offset and name run upwards.
TEST_CASE("compare_groups orders by the sort key, then first offset, then name", "[query][order]") {
  // Sets every numeric field to the same value, so one pair of groups serves all four numeric sort
  // keys. The `only` helper covers the opposite situation, where the fields disagree.
  auto group = [](std::string name, std::uint64_t first_offset, std::uint64_t value) {
    profile::GroupSummary summary;
    summary.name = std::move(name);
    summary.first_offset_cycles = first_offset;
    summary.phase_cycles = value;
    summary.work_cycles = value;
    summary.maximum_cycles = static_cast<std::uint32_t>(value);
    summary.sample_count = value;
    return summary;
  };
  const auto less = std::strong_ordering::less;
  const auto greater = std::strong_ordering::greater;
  const auto equal = std::strong_ordering::equal;
  struct Case {
    const char* what;
    SortBy sort_by;
    profile::GroupSummary left, right;
    std::strong_ordering expected;
  };
  std::vector<Case> cases;
  for (const SortBy key :
       {SortBy::PhaseCycles, SortBy::WorkCycles, SortBy::MaximumCycles, SortBy::Samples}) {
    // The larger group has the later offset and the later name, so it can come first only through
    // the sort key. The next row swaps the sides to check that the comparison gives the mirrored
    // answer.
    cases.push_back({"larger first", key, group("z", 9, 30), group("a", 0, 20), less});
    cases.push_back({"smaller later", key, group("a", 0, 20), group("z", 9, 30), greater});
    // With equal values, offset 1 comes before offset 2 even though the name "z" would come after
    // "a". The row below makes the offsets equal as well, and then the name decides.
    cases.push_back({"tie: earlier offset first", key, group("z", 1, 20), group("a", 2, 20), less});
    cases.push_back({"tie: then name", key, group("b", 2, 20), group("a", 2, 20), greater});
    cases.push_back({"same group", key, group("a", 2, 20), group("a", 2, 20), equal});
  }
  // Each numeric key alone decides, whatever the others say.
  auto only = [&](SortBy key) {
    // The left group would lose both tie-breaks against "a" at offset 0. It comes first only if
    // the comparison reads the single field that is set to 1, so a key wired to the wrong field is
    // caught.
    auto left = group("z", 9, 0);
    switch (key) {
      case SortBy::PhaseCycles:
        left.phase_cycles = 1;
        break;
      case SortBy::WorkCycles:
        left.work_cycles = 1;
        break;
      case SortBy::MaximumCycles:
        left.maximum_cycles = 1;
        break;
      case SortBy::Samples:
        left.sample_count = 1;
        break;
      // Sorting by name has no numeric field to set. The case is here so that the switch handles
      // each value of the enumeration.
      case SortBy::Name:
        break;
    }
    return left;
  };
  cases.push_back({"phase cycles alone", SortBy::PhaseCycles, only(SortBy::PhaseCycles),
                   group("a", 0, 0), less});
  cases.push_back(
      {"work cycles alone", SortBy::WorkCycles, only(SortBy::WorkCycles), group("a", 0, 0), less});
  cases.push_back({"maximum alone", SortBy::MaximumCycles, only(SortBy::MaximumCycles),
                   group("a", 0, 0), less});
  cases.push_back(
      {"samples alone", SortBy::Samples, only(SortBy::Samples), group("a", 0, 0), less});
  // By name, "a" comes first although it has the later offset and the smaller figures, so neither
  // of those may be looked at before the name.
  cases.push_back(
      {"name before offset and size", SortBy::Name, group("a", 9, 0), group("b", 0, 100), less});
  cases.push_back(
      {"a prefix comes first", SortBy::Name, group("b1", 0, 0), group("b10", 0, 0), less});
  // The third characters are never reached: '1' is below '2', so "b10" comes before "b2" although
  // 10 is the larger number.
  cases.push_back(
      {"bytes, not numbers", SortBy::Name, group("b10", 0, 0), group("b2", 0, 0), less});
  cases.push_back(
      {"upper case before lower case", SortBy::Name, group("Z", 0, 0), group("a", 0, 0), less});
  // The first byte is 0xC3, or 195 when read as unsigned, which is above 'z' at 122. A comparison
  // of signed characters would read it as negative and put this name first.
  cases.push_back({"non-ASCII bytes after ASCII", SortBy::Name, group("\xc3\xa9", 0, 0),
                   group("z", 0, 0), greater});
  cases.push_back({"non-ASCII decides the tie-break too", SortBy::PhaseCycles,
                   group("\xc3\xa9", 0, 5), group("z", 0, 5), greater});
  for (const auto& c : cases) {
    // The sort key is cast to an integer so that a failure message can print it, as the same case
    // text is used with several keys.
    CAPTURE(c.what, static_cast<int>(c.sort_by));
    CHECK(detail::compare_groups(c.sort_by, c.left, c.right) == c.expected);
  }
}

TEST_CASE("sample records copy the listed sample", "[query][listing]") {
  auto sample = compute(6, 100, 180, {{"block", "again"}});
  sample.step.epoch = 2;
  // The candidate's offset 0 and duration 30 differ on purpose from the sample's own 100 to 180.
  // The record must take its timing from the candidate, which knows about the crop. The candidate
  // points at the step, so `sample` has to outlive it.
  const detail::Candidate candidate{
      .tile = 11, .offset_cycles = 0, .duration_cycles = 30, .step = &sample.step};
  const auto record = detail::sample_record(candidate);
  CHECK(record.physical_tile == 11);
  CHECK(record.offset_cycles == 0);
  CHECK(record.duration_cycles == 30);
  CHECK(record.phase == 6);
  CHECK(record.epoch == 2);
  CHECK(record.kind == "compute");
  CHECK(record.operation == "operation 6");
  CHECK(record.kernel == "gemm");
  // Both "block" entries are kept in their original order, the fixture's "6" first. A record is a
  // plain copy and does not drop repeated names.
  CHECK(record.metadata == std::vector<profile::MetadataEntry>{{"block", "6"}, {"block", "again"}});
}

TEST_CASE("a query gives whole-profile figures whatever matches", "[query][driver]") {
  SECTION("a profile without tiles") {
    // There are no tiles to take an origin or an end from, so the span must come out as 0. A
    // sample limit is set so that the listing path also runs with no input.
    const auto result = profile::query(profile_of({}), with([](Query& q) { q.sample_limit = 5; }));
    CHECK(result.tile_count == 0);
    CHECK(result.sample_count == 0);
    CHECK(result.matched_sample_count == 0);
    CHECK(result.profile_span_cycles == 0);
    CHECK(result.profile_span_ms == 0.0);
    CHECK(result.groups.empty());
    CHECK(result.samples.empty());
  }
  SECTION("tiles without samples still count") {
    const auto result = profile::query(profile_of(std::vector<TileProfile>(3)), {});
    CHECK(result.tile_count == 3);
    CHECK(result.sample_count == 0);
  }
  SECTION("a query that matches nothing keeps the profile's figures") {
    // Both tiles enter at 100, which makes the origin 100 and the crop 0. The latest end is 160,
    // so the span is 60 cycles whatever the filters keep.
    const auto owned = profile_of({{.physical_tile = 1, .samples = {compute(0, 100, 160)}},
                                   {.physical_tile = 2, .samples = {compute(0, 100, 130)}}});
    const auto result = profile::query(owned, with([](Query& q) {
                                         q.kind = StepKind::Idle;
                                         q.at_offset_cycles = 12345;
                                         q.sample_limit = 3;
                                       }));
    CHECK(result.clock_hz == 1'000'000'000);
    CHECK(result.tile_count == 2);
    CHECK(result.sample_count == 2);
    CHECK(result.matched_sample_count == 0);
    CHECK(result.profile_span_cycles == 60);
    CHECK(result.profile_span_ms == 0.00006);
    // The requested offset is returned as given, even though it lies far beyond the span of 60
    // cycles and matched nothing.
    CHECK(result.at_offset_cycles == 12345);
    CHECK(result.groups.empty());
    CHECK(result.samples.empty());
  }
  SECTION("empty samples and samples inside the crop are never matched") {
    // Tile 1 enters at 100 and tile 2 at 150, so the crop is 50: the first sample of tile 1
    // ends inside it, and tile 2 ends with an empty sample at the top of the span.
    const auto owned =
        profile_of({{.physical_tile = 1, .samples = {compute(0, 100, 140), compute(1, 150, 170)}},
                    {.physical_tile = 2, .samples = {compute(1, 150, 160), compute(2, 200, 200)}}});
    const auto result = profile::query(owned, with([](Query& q) { q.sample_limit = 10; }));
    // The total counts every stored sample, including the one that ends inside the crop and the
    // empty one. Just the two visible samples count as matched.
    CHECK(result.sample_count == 4);
    CHECK(result.matched_sample_count == 2);
    // The latest end is 200. Taking off the origin of 100 and the crop of 50 leaves 50, while the
    // shared clock skips the crop and gives 100.
    CHECK(result.profile_span_cycles == 50);
    REQUIRE(result.samples.size() == 2);
    // The listing puts the longest first: 20 cycles on tile 1 and then 10 on tile 2.
    CHECK(result.samples[0].physical_tile == 1);
    CHECK(result.samples[1].physical_tile == 2);
    // Under the shared clock the entry sample is visible; the empty one never is.
    const auto shared = profile::query(owned, with([](Query& q) { q.shared_clock = true; }));
    CHECK(shared.matched_sample_count == 3);
    CHECK(shared.profile_span_cycles == 100);
  }
}

// The expected count comes from calling `matches_query` on every placed sample. This guards any
// shortcut the driver takes for a filter against drifting from the plain rule.
TEST_CASE("query keeps the samples that matches_query keeps, for every filter",
          "[query][driver][matching]") {
  // Samples that each filter below keeps some of and rejects some of.
  auto step = [](std::uint32_t phase, ProfileStepKind kind, std::string_view kernel,
                 std::uint32_t start, std::uint32_t end, std::string operation) {
    auto sample = tests::sample(phase, kind, kernel, start, end);
    sample.step.operation = std::move(operation);
    return sample;
  };
  const auto owned =
      profile_of({{.physical_tile = 4,
                   .samples = {step(1, ProfileStepKind::Compute, "gemm", 0, 40, "layer1/matmul"),
                               step(2, ProfileStepKind::Exchange, "", 40, 60, "exchange2"),
                               step(3, ProfileStepKind::Compute, "conv", 60, 90, "layer2/conv")}},
                  {.physical_tile = 7,
                   .samples = {step(1, ProfileStepKind::Synchronization, "", 5, 30, "sync1"),
                               step(3, ProfileStepKind::Compute, "gemm", 30, 80, "layer3/matmul"),
                               step(4, ProfileStepKind::Idle, "", 80, 95, "wait host")}}});
  const std::vector<std::pair<const char*, Query>> queries = {
      {"no filter", {}},
      {"kind", with([](Query& q) { q.kind = StepKind::Compute; })},
      {"kernel", with([](Query& q) { q.kernel = "gemm"; })},
      {"operation", with([](Query& q) { q.operation_contains = "matmul"; })},
      {"tiles", with([](Query& q) { q.tiles = {7}; })},
      {"phases", with([](Query& q) { q.phases = {3}; })},
      {"metadata", with([](Query& q) { q.metadata = {{.name = "block", .value = "3"}}; })},
      {"offset", with([](Query& q) { q.at_offset_cycles = 50; })},
  };
  // The origin and crop must be the ones the query uses for its default clock. The tiles enter at
  // 0 and 5, so the crop is 5, and the first sample of tile 4 is cut from 40 to 35 visible cycles.
  const std::uint32_t origin = profile::cycle_origin(owned);
  const std::uint64_t crop = profile::initial_sample_entry_span(owned, origin);
  for (const auto& [what, parameters] : queries) {
    CAPTURE(what);
    std::uint64_t expected = 0;
    for (const auto& tile : owned.tiles) {
      for (const auto& sample : tile.samples) {
        const auto placement = profile::place_sample(sample, origin, crop);
        // The driver drops samples with no visible cycles before any filter counts them, so the
        // reference count has to do the same. The default query would otherwise keep them here.
        if (placement.sample_duration_cycles > 0 &&
            detail::matches_query(parameters, tile.physical_tile, sample, placement.offset_cycles,
                                  placement.sample_duration_cycles)) {
          ++expected;
        }
      }
    }
    const auto result = profile::query(owned, parameters);
    CHECK(result.matched_sample_count == expected);
    // Each matched sample belongs to exactly one group, so the group counts must add up to the
    // matched count. This relies on the default group limit being large enough to keep all groups
    // of this small profile.
    std::uint64_t grouped = 0;
    for (const auto& group : result.groups) {
      grouped += group.sample_count;
    }
    CHECK(grouped == expected);
  }
}

TEST_CASE("query orders and limits groups", "[query][driver][order]") {
  // Kernel b10 runs longest, a runs twice back to back, b2 once; a and b2 start together.
  auto kernel = [](std::string_view name, std::uint32_t start, std::uint32_t end) {
    return tests::sample(0, ProfileStepKind::Compute, name, start, end);
  };
  const auto owned =
      profile_of({{.physical_tile = 0, .samples = {kernel("b2", 0, 10), kernel("b10", 10, 40)}},
                  {.physical_tile = 1, .samples = {kernel("a", 0, 10), kernel("a", 10, 12)}}});
  // Phase cycles: b10 30, a 12, b2 10. Samples: a 2, b2 and b10 1 each.
  struct Case {
    const char* what;
    Query parameters;
    std::vector<std::string> expected;
  };
  // When sorted by samples, b2 and b10 tie at one each, and b2 comes first because it starts at 0
  // and b10 at 10. The limit cases set no sort key and show that the default order is by phase
  // cycles. The names also show that the default grouping is by kernel.
  const std::vector<Case> cases = {
      {"phase cycles, largest first",
       with([](Query& q) { q.sort_by = SortBy::PhaseCycles; }),
       {"b10", "a", "b2"}},
      {"names in byte order", with([](Query& q) { q.sort_by = SortBy::Name; }), {"a", "b10", "b2"}},
      {"more samples first",
       with([](Query& q) { q.sort_by = SortBy::Samples; }),
       {"a", "b2", "b10"}},
      {"limit 1 keeps the first", with([](Query& q) { q.limit = 1; }), {"b10"}},
      {"limit 0 keeps none", with([](Query& q) { q.limit = 0; }), {}},
      {"a limit above the group count keeps all",
       with([](Query& q) { q.limit = 9; }),
       {"b10", "a", "b2"}},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    const auto result = profile::query(owned, c.parameters);
    // The limit cuts the list of groups after the matching, so all four samples are still counted
    // even when no group is kept.
    CHECK(result.matched_sample_count == 4);
    CHECK(names_of(result) == c.expected);
  }

  SECTION("equal keys fall back to the first offset, then the name") {
    // Tile groups: tile 5 starts later, tiles 10, 2 and 1 start together, all 10 long.
    std::vector<TileProfile> tiles;
    // The tiles are listed in none of the expected orders, so a result that merely kept the input
    // order would fail.
    for (const std::uint32_t tile : {5U, 10U, 2U, 1U}) {
      const std::uint32_t start = tile == 5 ? 20 : 0;
      tiles.push_back({.physical_tile = tile, .samples = {kernel("k", start, start + 10)}});
    }
    const auto result = profile::query(profile_of(tiles), with([](Query& q) {
                                         q.group_by = GroupBy::Tile;
                                         // Without the shared clock the late entry of tile 5 would
                                         // make the crop 20 cycles, and the samples of the other
                                         // three tiles, which end at 10, would vanish.
                                         q.shared_clock = true;
                                       }));
    CHECK(names_of(result) == std::vector<std::string>{"tile 1", "tile 10", "tile 2", "tile 5"});
  }
}

TEST_CASE("query groups many names the same way on every run", "[query][driver][order]") {
  // Enough groups for the hash map to order them arbitrarily; all tie on every key but the
  // name, so the result must come out in byte order of the names.
  std::vector<TileProfile> tiles;
  std::vector<std::string> names;
  for (std::uint32_t tile = 0; tile < 200; ++tile) {
    tiles.push_back({.physical_tile = tile, .samples = {compute(0, 0, 10)}});
    names.push_back("tile " + std::to_string(tile));
  }
  // The expected order is that of the strings, so "tile 10" comes before "tile 2". Sorting by the
  // tile number would not give the same list.
  std::sort(names.begin(), names.end());
  const auto owned = profile_of(tiles);
  const auto result = profile::query(owned, with([](Query& q) { q.group_by = GroupBy::Tile; }));
  CHECK(names_of(result) == names);
  // Runs the same query again and compares the whole result, so every figure has to repeat as well
  // as the order of the names.
  CHECK(profile::query(owned, with([](Query& q) { q.group_by = GroupBy::Tile; })) == result);
}

TEST_CASE("query lists the longest matched samples", "[query][driver][listing]") {
  // Visible durations 10 on tile 3 at offset 5, 10 on tile 2 at offsets 50 and 40, and 20
  // on tile 9; tile 9's empty entry at 0 puts the origin there, and the shared clock keeps
  // the offsets uncropped.
  const auto owned = profile_of({
      {.physical_tile = 3, .samples = {compute(0, 5, 15)}},
      {.physical_tile = 2, .samples = {compute(1, 50, 60), compute(2, 40, 50)}},
      {.physical_tile = 9, .samples = {compute(3, 0, 0), compute(4, 60, 80)}},
  });
  // Reduces each record to the three listing keys so that a whole listing can be compared with one
  // table.
  auto listed = [](const profile::QueryResult& result) {
    std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>> rows;
    for (const auto& record : result.samples) {
      rows.emplace_back(record.physical_tile, record.offset_cycles, record.duration_cycles);
    }
    return rows;
  };
  using Rows = std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>>;
  // The order is by longest duration, then lowest tile, then lowest offset. On tile 2 the sample
  // at 40 therefore comes before the one at 50, although the profile visits it later.
  const Rows all = {{9, 60, 20}, {2, 40, 10}, {2, 50, 10}, {3, 5, 10}};

  // The default sample limit lists nothing, so a caller has to ask for samples. The groups are
  // still computed.
  CHECK(profile::query(owned, with([](Query& q) { q.shared_clock = true; })).samples.empty());
  // A limit of 2 cuts between the two samples of tile 2, which are equal in duration and tile. The
  // offset has to decide which of them is kept, not just how they are shown.
  CHECK(listed(profile::query(owned, with([](Query& q) {
                                q.shared_clock = true;
                                q.sample_limit = 2;
                              }))) == Rows(all.begin(), all.begin() + 2));
  CHECK(listed(profile::query(owned, with([](Query& q) {
                                q.shared_clock = true;
                                q.sample_limit = 100;
                              }))) == all);

  SECTION("candidates equal in all keys keep their visiting order") {
    // Both samples have the same tile, offset and duration. Only their phase tells them apart, so
    // it shows whether the order of visiting was kept.
    const auto twins =
        profile_of({{.physical_tile = 4, .samples = {compute(1, 0, 10), compute(2, 0, 10)}}});
    const auto result = profile::query(twins, with([](Query& q) { q.sample_limit = 2; }));
    REQUIRE(result.samples.size() == 2);
    CHECK(result.samples[0].phase == 1);
    CHECK(result.samples[1].phase == 2);
  }
  SECTION("a cut sample shows its visible part at offset 0") {
    // Tile 1 enters 30 cycles after tile 0, whose entry sample runs 100 cycles.
    const auto cut = profile_of({{.physical_tile = 0, .samples = {compute(0, 1000, 1100)}},
                                 {.physical_tile = 1, .samples = {compute(1, 1030, 1040)}}});
    const auto result = profile::query(cut, with([](Query& q) { q.sample_limit = 1; }));
    REQUIRE(result.samples.size() == 1);
    CHECK(result.samples[0].physical_tile == 0);
    CHECK(result.samples[0].offset_cycles == 0);
    CHECK(result.samples[0].duration_cycles == 70);
  }
}

TEST_CASE("query lists the same samples as sorting every matched sample would",
          "[query][driver][listing]") {
  // Few distinct lengths and offsets, and tiles that share a physical number, so that many
  // samples tie on the first keys and some on all three.
  std::mt19937_64 generator(5);
  std::vector<TileProfile> tiles;
  for (std::uint32_t index = 0; index < 12; ++index) {
    // Twelve tile entries share five physical numbers, so samples of different entries can be
    // equal in duration, tile and offset.
    TileProfile tile{.physical_tile = index % 5, .samples = {}};
    for (std::uint32_t step = 0; step < 40; ++step) {
      // There are eight possible starts and four lengths, 0 to 3. A length of 0 gives an empty
      // sample, which has to be left out of both the expected rows and the listing.
      const auto start = static_cast<std::uint32_t>(generator() % 8) * 10;
      const auto length = static_cast<std::uint32_t>(generator() % 4);
      // The step index becomes the phase. It is no listing key, so it exposes a wrong order among
      // samples that tie on all three keys.
      tile.samples.push_back(compute(step, start, start + length));
    }
    tiles.push_back(std::move(tile));
  }
  const auto owned = profile_of(std::move(tiles));

  // Every matched sample in visiting order, then sorted stably by the listing keys.
  struct Row {
    std::uint32_t tile;
    std::uint64_t offset_cycles;
    std::uint32_t duration_cycles;
    std::uint32_t phase;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> all;
  for (const auto& tile : owned.tiles) {
    for (const auto& sample : tile.samples) {
      // The crop is 0 because the queries below use the shared clock. The two have to change
      // together, or the offsets and visible durations would no longer agree.
      const auto placement = profile::place_sample(sample, profile::cycle_origin(owned), 0);
      if (placement.sample_duration_cycles > 0) {
        all.push_back({tile.physical_tile, placement.offset_cycles,
                       placement.sample_duration_cycles, sample.step.phase});
      }
    }
  }
  // The durations are taken from the opposite sides so that longer samples come first, while tile
  // and offset run upwards. The sort must be stable, since samples that tie on all keys have to
  // stay in visiting order.
  std::stable_sort(all.begin(), all.end(), [](const Row& left, const Row& right) {
    return std::tuple(right.duration_cycles, left.tile, left.offset_cycles) <
           std::tuple(left.duration_cycles, right.tile, right.offset_cycles);
  });
  // Makes sure that the limit of 100 below really cuts the list and that the smaller limits leave
  // many samples competing for few places.
  REQUIRE(all.size() > 100);

  // The limits sit around the number of matches: far below it, one below, equal and above. One
  // below is where just a single sample has to be turned away.
  for (const std::uint64_t limit :
       {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{100}, std::uint64_t{all.size() - 1},
        std::uint64_t{all.size()}, std::uint64_t{all.size() + 9}}) {
    CAPTURE(limit);
    const auto result = profile::query(owned, with([&](Query& q) {
                                         q.shared_clock = true;
                                         q.sample_limit = limit;
                                       }));
    std::vector<Row> rows;
    for (const auto& record : result.samples) {
      rows.push_back(
          {record.physical_tile, record.offset_cycles, record.duration_cycles, record.phase});
    }
    // A limit above the number of matches lists them all, so the expected prefix stops at the end
    // of `all`.
    const auto listed = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(limit, all.size()));
    CHECK(rows == std::vector<Row>(all.begin(), all.begin() + listed));
  }
}

// The two entry points do the same query but describe the listed samples differently: one copies
// the details into records, the other gives a step id to look up in the profile. Both must pick
// the same samples in the same order.
TEST_CASE("query_listing lists by step what query lists as records", "[query][driver]") {
  const vorn::package::LeanProfile profile =
      vorn::synthetic::generate_profile({.tiles = 12, .supersteps = 30, .seed = 4});
  // The largest 64-bit limit asks for every match. It is far more than could be stored, so it also
  // checks that the limit itself is not used as a size.
  for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{250},
                                    std::numeric_limits<std::uint64_t>::max()}) {
    CAPTURE(limit);
    const Query parameters = with([&](Query& q) {
      q.kind = StepKind::Compute;
      q.sample_limit = limit;
    });
    profile::QueryResult expected = profile::query(profile, parameters);
    const profile::QueryListing listing = profile::query_listing(profile, parameters);
    // The sizes must agree before the loop, because it uses one index for both lists.
    REQUIRE(listing.samples.size() == expected.samples.size());
    for (std::size_t index = 0; index < listing.samples.size(); ++index) {
      const profile::ListedSample& sample = listing.samples[index];
      // The id is an index into the profile's list of steps. `at` throws if it is out of range, so
      // a bad id fails the test instead of reading other memory.
      const auto& step = profile.steps.at(sample.step_id);
      const profile::SampleRecord& record = expected.samples[index];
      CHECK(std::tuple(sample.physical_tile, sample.offset_cycles, sample.duration_cycles,
                       step.phase, step.operation) ==
            std::tuple(record.physical_tile, record.offset_cycles, record.duration_cycles,
                       record.phase, record.operation));
    }
    // The listing keeps its samples outside the result, so the records are removed from the
    // expected side. Everything else, including the groups and the counts, must then be equal.
    expected.samples.clear();
    CHECK(listing.result == expected);
  }
}

TEST_CASE("query sums useful work in visiting order", "[query][driver][useful]") {
  // 1e16 + 1 + 1 stays 1e16 in doubles, while 1 + 1 + 1e16 does not: the sum must follow
  // the tiles in profile order.
  const auto owned = profile_of({
      {.physical_tile = 2, .samples = {compute(0, 0, 10, useful("1e16", "1e17"))}},
      {.physical_tile = 0, .samples = {compute(0, 0, 10, useful("1", "1e17"))}},
      {.physical_tile = 1, .samples = {compute(0, 0, 10, useful("1", "1e17"))}},
  });
  const auto result = profile::query(owned, {});
  REQUIRE(result.groups.size() == 1);
  CHECK(result.groups[0].useful_cycles == 1e16);
}

TEST_CASE("query keeps running extremes, unions with gaps and offsets cut by the crop",
          "[query][driver]") {
  const auto tile = [](std::uint32_t number, std::vector<CycleSample> samples) {
    return TileProfile{.physical_tile = number, .samples = std::move(samples)};
  };
  SECTION("first_offset is the smallest offset, also when it is visited last") {
    Query parameters;
    // Tile 1 enters 10 cycles after tile 0. With the usual crop the first sample, which ends at 5,
    // would be gone and the smallest offset could not be tested.
    parameters.shared_clock = true;
    const auto result = profile::query(profile_of({tile(0, {compute(0, 0, 5), compute(0, 50, 60)}),
                                                   tile(1, {compute(0, 10, 20)})}),
                                       parameters);
    REQUIRE(result.groups.size() == 1);
    CHECK(result.groups[0].first_offset_cycles == 0);
    // The idle sample keeps the origin at 0 but is filtered out. The matched samples are then
    // visited at offset 50 and after that at 10, so the first offset must come down from 50 to 10.
    const auto later = profile::query(
        profile_of(
            {tile(0, {tests::sample(0, ProfileStepKind::Idle, "", 0, 5), compute(0, 50, 60)}),
             tile(1, {compute(0, 10, 20)})}),
        with([](Query& q) {
          q.shared_clock = true;
          q.kind = StepKind::Compute;
        }));
    REQUIRE(later.groups.size() == 1);
    CHECK(later.groups[0].first_offset_cycles == 10);
  }
  SECTION("last_offset is the largest end, not the end of the last sample added") {
    Query parameters;
    parameters.shared_clock = true;
    const auto result = profile::query(
        profile_of({tile(0, {compute(0, 0, 100)}), tile(1, {compute(0, 10, 20)})}), parameters);
    REQUIRE(result.groups.size() == 1);
    // The last sample added ends at 20, so taking the end of the latest one would lose the 100
    // reached by the sample before it.
    CHECK(result.groups[0].last_offset_cycles == 100);
  }
  SECTION("one tile with a gap between its samples is one active tile over the union") {
    // The idle sample fills 10 to 20 and the kind filter removes it, which leaves two stretches of
    // 10 cycles. The gap does not count as phase time, so work and union are both 20 and the
    // average stays at 1.
    const auto result = profile::query(
        profile_of({tile(0, {compute(0, 0, 10), tests::sample(0, ProfileStepKind::Idle, "", 10, 20),
                             compute(0, 20, 30)})}),
        with([](Query& q) { q.kind = StepKind::Compute; }));
    REQUIRE(result.groups.size() == 1);
    CHECK(result.groups[0].phase_cycles == 20);
    CHECK(result.groups[0].work_cycles == 20);
    CHECK(result.groups[0].average_active_tiles == 1.0);
  }
  SECTION("at offset 0 of a cropped profile, samples at or cut to offset 0 match") {
    // Tile 1 enters 40 cycles after tile 0, so the first 40 cycles are cropped.
    const Profile owned = profile_of(
        {tile(0, {compute(0, 0, 30), compute(1, 30, 60)}), tile(1, {compute(2, 40, 50)})});
    const auto result = profile::query(owned, with([](Query& q) {
                                         q.at_offset_cycles = 0;
                                         q.group_by = GroupBy::Phase;
                                         q.sample_limit = 5;
                                       }));
    // The crop of 40 removes phase 0, which ends at 30. Phases 1 and 2 both start at offset 0
    // afterwards, the first because it was cut there and the second because it enters there.
    CHECK(result.matched_sample_count == 2);
    REQUIRE(result.samples.size() == 2);
    CHECK(result.samples[0].phase == 1);  // cut from 30..60 to offset 0, 20 visible
    CHECK(result.samples[0].duration_cycles == 20);
    // It has 10 visible cycles against 20 for phase 1, which is why it is listed second even
    // though both share offset 0.
    CHECK(result.samples[1].phase == 2);
    CHECK(result.samples[1].offset_cycles == 0);
  }
}

TEST_CASE("ranks of long duration lists are those of the sorted list", "[query][statistics]") {
  // Long enough for the counting selection; values that share high or low halves and repeat.
  std::mt19937_64 generator(17);
  // A spread of 7 repeats each value thousands of times. One of 70,000 goes just past 65,536, so
  // the high 16 bits are 0 or 1, and 4,000,000,000 uses nearly the full 32-bit range without
  // overflowing once 1 is added.
  for (const std::uint32_t spread : {7U, 70'000U, 4'000'000'000U}) {
    CAPTURE(spread);
    std::vector<std::uint32_t> durations(200'003);
    for (auto& value : durations) {
      value = 1 + static_cast<std::uint32_t>(generator() % spread);
    }
    auto accumulator = detail::start_accumulator({}, 0);
    std::uint64_t offset = 0;
    for (const std::uint32_t value : durations) {
      // The durations are added in the order they were drawn and laid end to end. The union must
      // then equal their plain sum, which the last check compares with the final `offset`.
      detail::accumulate(accumulator, 0, offset, value, nullptr);
      offset += value;
    }
    const auto summary = detail::summarize("g", std::move(accumulator), 1, 1);
    // The reference list is sorted only now, after the accumulator has taken the values in random
    // order. `percentile` is given this sorted copy, so the summary's own way of finding a rank is
    // compared with a direct look-up.
    std::sort(durations.begin(), durations.end());
    CHECK(summary.p50_cycles == detail::percentile(durations, 50));
    CHECK(summary.p95_cycles == detail::percentile(durations, 95));
    CHECK(summary.maximum_cycles == durations.back());
    CHECK(summary.phase_cycles == offset);
  }
}

TEST_CASE("useful-work sums beyond the largest double are held and make no ratio",
          "[query][useful]") {
  // Each entry is finite and readable; their sums are not.
  const auto huge = [](std::uint32_t start) {
    // The physical figure stays above the useful one, so each pair is valid by itself. The largest
    // double is about 1.8e308, so two useful figures already add up to more than it can hold.
    return compute(0, start, start + 10, useful("1e308", "1.5e308"));
  };
  const auto result = profile::query(
      profile_of({{.physical_tile = 0, .samples = {huge(0), huge(10), huge(20)}}}), Query{});
  REQUIRE(result.groups.size() == 1);
  const auto& group = result.groups[0];
  // The sum stays at the largest finite double instead of becoming infinite. A ratio formed from
  // such a held value would be meaningless, so the ratios are absent, while the 30 estimated
  // cycles are still counted exactly.
  CHECK(group.useful_cycles == std::numeric_limits<double>::max());
  CHECK(group.estimated_work_cycles == 30);
  CHECK_FALSE(group.useful_utilization);
  CHECK_FALSE(group.work_lane_occupancy);
  CHECK_FALSE(group.device_useful_utilization);

  // One such sample alone still sums to a number, and its ratios stand.
  const auto single =
      profile::query(profile_of({{.physical_tile = 0, .samples = {huge(0)}}}), Query{});
  REQUIRE(single.groups.size() == 1);
  CHECK(single.groups[0].useful_cycles == 1e308);
  CHECK(single.groups[0].work_lane_occupancy == 1e308 / 1.5e308);
}

TEST_CASE("one pass gives the query's result and every group's durations", "[query][driver]") {
  const auto lean = vorn::synthetic::generate_profile({.tiles = 5, .supersteps = 40, .seed = 8});
  for (const auto group_by : {GroupBy::Kernel, GroupBy::Tile, GroupBy::Phase}) {
    Query parameters;
    parameters.group_by = group_by;
    // The limits are small so that the result of the combined call is compared with the plain
    // query where both have to cut their groups and samples.
    parameters.limit = 2;
    parameters.sample_limit = 3;
    auto both = profile::query_with_durations(lean, parameters);
    CHECK(both.result == profile::query(lean, parameters));
    auto separate = profile::group_durations(lean, parameters);
    // Equal sizes, together with the check that each separate name is present in the other map,
    // mean that both hold the same set of groups.
    REQUIRE(both.durations.size() == separate.size());
    for (auto& [name, durations] : separate) {
      CAPTURE(name);
      // This has to come before the indexing below, which could otherwise create an empty entry
      // for a name that is absent and hide the real failure.
      REQUIRE(both.durations.contains(name));
      // Both lists are sorted because the order of durations within a group is not what is being
      // compared; the values and how often each occurs are.
      std::sort(durations.begin(), durations.end());
      std::sort(both.durations[name].begin(), both.durations[name].end());
      CHECK(both.durations[name] == durations);
    }
  }
}

TEST_CASE("a tile listed twice is one group whose time is the union of both listings", "[query]") {
  // The second listing repeats the first one's samples: the tile's group holds each sample
  // twice but covers each stretch of the time line once.
  vorn::package::LeanProfile once =
      vorn::synthetic::generate_profile({.tiles = 3, .supersteps = 40});
  vorn::package::LeanProfile twice = once;
  std::vector<vorn::package::LeanSample>& samples = twice.samples.owned();
  // This is a copy and not a reference, because the tile list grows below and its elements may
  // then move, while `first` is still read in the checks at the end.
  const vorn::package::LeanTile first = twice.tiles.front();
  const std::uint64_t again = samples.size();
  samples.insert(
      samples.end(), samples.begin() + static_cast<std::ptrdiff_t>(first.first_sample),
      samples.begin() + static_cast<std::ptrdiff_t>(first.first_sample + first.sample_count));
  twice.tiles.push_back({.physical_tile = first.physical_tile,
                         .first_sample = again,
                         .sample_count = first.sample_count});

  // One and two threads must give the same figures, so the union has to hold whether or not the
  // work is divided.
  for (const unsigned threads : {1U, 2U}) {
    CAPTURE(threads);
    Query query;
    query.group_by = GroupBy::Tile;
    query.kind = StepKind::Compute;
    const profile::Execution execution{.threads = threads};
    const auto by_tile = [&](const profile::QueryResult& result, std::string_view name) {
      // Looks the group up by its name, so the checks do not rely on the order of the groups. It
      // is returned by value, and the result it came from does not need to be kept for it.
      const auto found = std::ranges::find(result.groups, name, &profile::GroupSummary::name);
      REQUIRE(found != result.groups.end());
      return *found;
    };
    const profile::QueryResult alone = profile::query(once, query, execution);
    const profile::QueryResult listed_twice = profile::query(twice, query, execution);
    for (const vorn::package::LeanTile& tile : once.tiles) {
      const std::string name = "tile " + std::to_string(tile.physical_tile);
      CAPTURE(name);
      const profile::GroupSummary one = by_tile(alone, name);
      const profile::GroupSummary both = by_tile(listed_twice, name);
      const bool repeated = tile.physical_tile == first.physical_tile;
      // The repeated tile has twice the samples of the single listing and the other tiles have the
      // same number. The next check is equal for all of them, since covering the same stretch
      // again adds no phase cycles.
      CHECK(both.sample_count == (repeated ? 2 : 1) * one.sample_count);
      CHECK(both.phase_cycles == one.phase_cycles);
    }
  }
}
