// The query's groupings: the key each sample is grouped under, and the groups' order.

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.hpp"
#include "profile/query_internal.hpp"
#include "query_cases.hpp"
#include "vorn/profile/query.hpp"

using namespace tests::query_cases;

// A key has a display name, the dimensions that identify the group, and a flag for names made up
// for samples that have no value. The rows take each GroupBy in turn, with its empty and missing
// cases.
TEST_CASE("group keys name every grouping", "[query][grouping]") {
  // No operation is set here, so the row expecting "operation 3" relies on the text that
  // tests::sample gives a step of phase 3.
  auto step = [](std::string kernel, std::vector<ProfileMetadata> metadata) {
    auto sample = tests::sample(3, ProfileStepKind::Synchronization, kernel, 0, 10);
    sample.step.epoch = 1;
    sample.step.metadata = std::move(metadata);
    return sample;
  };
  const auto plain = step("gemm", {{"block", "3"}});
  // Copies `plain` and changes only the operation, so the row for the empty operation differs from
  // the one before it in nothing else.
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
    // Rows that leave out the third member expect the placeholder flag to be false. That flag is
    // the only difference between a step without a kernel and one whose kernel is really called
    // "(no kernel)".
    profile::GroupKey expected;
  };
  // Only a truly empty kernel gets the placeholder: a single blank is kept as a name of its own,
  // and an empty operation stays an empty name with no placeholder. The largest tile, 2^32 - 1,
  // must be printed as an unsigned number.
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
         // The key is set although the grouping is by tile, and the "block" entry that `plain`
         // carries must not find its way into the name or the dimensions.
         q.group_by = GroupBy::Tile;
         q.metadata_key = "block";
       }),
       17,
       plain,
       {"tile 17", {{"physicalTile", "17"}}}},
      {"first entry of the key",
       with([](Query& q) {
         // With two entries named "K" the first one decides, so the sample belongs to group "A"
         // alone and is not counted under "B" as well.
         q.group_by = GroupBy::Metadata;
         q.metadata_key = "K";
       }),
       9,
       step("gemm", {{"K", "A"}, {"K", "B"}}),
       {"A", {{"metadataKey", "K"}, {"metadataValue", "A"}}}},
      {"key absent from the step",
       with([](Query& q) {
         q.group_by = GroupBy::Metadata;
         q.metadata_key = "K";
       }),
       9,
       step("gemm", {{"block", "3"}}),
       {"(missing)", {{"metadataKey", "K"}, {"metadataValue", "(missing)"}}, true}},
      {"key in other case",
       with([](Query& q) {
         // Names are matched by exact bytes: an entry "k" does not answer for the key "K", and the
         // sample counts as having none.
         q.group_by = GroupBy::Metadata;
         q.metadata_key = "K";
       }),
       9,
       step("gemm", {{"k", "A"}}),
       {"(missing)", {{"metadataKey", "K"}, {"metadataValue", "(missing)"}}, true}},
      {"a value called (missing)",
       with([](Query& q) {
         q.group_by = GroupBy::Metadata;
         q.metadata_key = "K";
       }),
       9,
       step("gemm", {{"K", "(missing)"}}),
       {"(missing)", {{"metadataKey", "K"}, {"metadataValue", "(missing)"}}}},
      {"empty value",
       with([](Query& q) {
         // An entry that is present but empty gives an empty name without the flag, unlike a
         // missing entry, which gives "(missing)" with it.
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
    const auto key = detail::group_key(c.parameters, c.tile, c.sample);
    // The three parts are checked one by one so that a failure shows which of them is wrong.
    CHECK(key.name == c.expected.name);
    CHECK(key.dimensions == c.expected.dimensions);
    CHECK(key.placeholder == c.expected.placeholder);
  }
}

// The test above shows that the keys differ in their flag. This one shows that the query, when it
// collects samples into groups, really takes the flag into account and not just the name and the
// dimensions.
TEST_CASE("a placeholder group stays apart from a real name spelt the same",
          "[query][driver][grouping]") {
  // Each case: two samples whose names read the same, one real and one the placeholder.
  struct Case {
    const char* what;
    Query parameters;
    CycleSample real;
    CycleSample placeholder;
  };
  // The start is a parameter so that the real sample and the placeholder can lie one after the
  // other on the same tile, at 0 to 10 and 10 to 20.
  auto kernel = [](std::string name, std::uint32_t start) {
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
    // Sorting by name is the harder case, since the two names tie. The order of the two groups is
    // not asserted for either sort.
    for (const SortBy sort_by : {SortBy::Name, SortBy::PhaseCycles}) {
      Query parameters = c.parameters;
      parameters.sort_by = sort_by;
      // The placeholder sample goes in twice, so the counts 1 and 2 show which samples reached
      // which group. Merged groups would give a single one with 3.
      const auto result = profile::query(
          profile_of({{.physical_tile = 0, .samples = {c.real, c.placeholder, c.placeholder}}}),
          parameters);
      REQUIRE(result.groups.size() == 2);
      CHECK(result.groups[0].name == result.groups[1].name);
      // Picks the groups by their flag and not by position, because their order is left open. If
      // both had the same flag, one of the two checks that follow would fail.
      const auto& real = result.groups[0].placeholder ? result.groups[1] : result.groups[0];
      const auto& placeholder = result.groups[0].placeholder ? result.groups[0] : result.groups[1];
      CHECK_FALSE(real.placeholder);
      CHECK(placeholder.placeholder);
      CHECK(real.sample_count == 1);
      CHECK(placeholder.sample_count == 2);
    }
  }
}

TEST_CASE("compare_groups orders by the sort key, then first offset, then name", "[query][order]") {
  // All four measures get the same value, so one pair of groups can serve every numeric sort key
  // in the loop below.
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
  // `less` means that the left group is listed first. For the numeric keys that is the group with
  // the larger value, so the words run against the numbers.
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
    // The group with 30 cycles wins although its offset 9 and its name "z" would both put it last,
    // which shows that the tie-breaks are not consulted while the sort key differs.
    cases.push_back({"larger first", key, group("z", 9, 30), group("a", 0, 20), less});
    cases.push_back({"smaller later", key, group("a", 0, 20), group("z", 9, 30), greater});
    // Both have 20, so the offset decides: 1 comes before 2, even though "z" sorts after "a".
    cases.push_back({"tie: earlier offset first", key, group("z", 1, 20), group("a", 2, 20), less});
    cases.push_back({"tie: then name", key, group("b", 2, 20), group("a", 2, 20), greater});
    cases.push_back({"same group", key, group("a", 2, 20), group("a", 2, 20), equal});
  }
  // Each numeric key alone decides, whatever the others say.
  auto only = [&](SortBy key) {
    // The left group has one measure at 1 and the others at 0, against a group of zeros with the
    // earlier offset and name. A comparison that read the wrong measure would see 0 against 0,
    // fall through to the offset and put the right group first.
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
      // Name has no measure to raise. It is listed so that the switch covers every sort key.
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
  // Sorting by name looks at the name first: "a" leads although the other group starts earlier and
  // is larger, with 100 against 0.
  cases.push_back(
      {"name before offset and size", SortBy::Name, group("a", 9, 0), group("b", 0, 100), less});
  cases.push_back(
      {"a prefix comes first", SortBy::Name, group("b1", 0, 0), group("b10", 0, 0), less});
  // The second characters decide, '1' before '2', so "b10" comes ahead of "b2" although 10 is the
  // larger number.
  cases.push_back(
      {"bytes, not numbers", SortBy::Name, group("b10", 0, 0), group("b2", 0, 0), less});
  cases.push_back(
      {"upper case before lower case", SortBy::Name, group("Z", 0, 0), group("a", 0, 0), less});
  // The first byte is 0xC3, which is 195 as an unsigned byte and above 'z' at 122. Compared as
  // signed characters it would be negative and come first, so the result would turn round.
  cases.push_back({"non-ASCII bytes after ASCII", SortBy::Name, group("\xc3\xa9", 0, 0),
                   group("z", 0, 0), greater});
  cases.push_back({"non-ASCII decides the tie-break too", SortBy::PhaseCycles,
                   group("\xc3\xa9", 0, 5), group("z", 0, 5), greater});
  for (const auto& c : cases) {
    // The rows made in the loop repeat their descriptions for each sort key, so the key is
    // captured as well to tell them apart.
    CAPTURE(c.what, static_cast<int>(c.sort_by));
    CHECK(detail::compare_groups(c.sort_by, c.left, c.right) == c.expected);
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
  // In the Samples row b2 and b10 have one sample each, and b2 comes first because it starts at 0
  // and b10 at 10. The limit rows set no sort key and expect the order by phase cycles, so they
  // also depend on that being the default.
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
    // All four samples count as matched in every row, even with limit 0: the limit cuts the list
    // of groups, not the matching.
    CHECK(result.matched_sample_count == 4);
    CHECK(names_of(result) == c.expected);
  }

  SECTION("equal keys fall back to the first offset, then the name") {
    // Tile groups: tile 5 starts later, tiles 10, 2 and 1 start together, all 10 long.
    std::vector<TileProfile> tiles;
    // The tiles are listed in an order that differs from the expected one, so a result that merely
    // kept the input order would fail.
    for (const std::uint32_t tile : {5U, 10U, 2U, 1U}) {
      const std::uint32_t start = tile == 5 ? 20 : 0;
      tiles.push_back({.physical_tile = tile, .samples = {kernel("k", start, start + 10)}});
    }
    const auto result = profile::query(profile_of(tiles), with([](Query& q) {
                                         q.group_by = GroupBy::Tile;
                                         q.shared_clock = true;
                                       }));
    // Tile 5 comes last for its later offset. The other three tie on length and offset and are
    // ordered by the bytes of their names, which puts "tile 10" before "tile 2".
    CHECK(names_of(result) == std::vector<std::string>{"tile 1", "tile 10", "tile 2", "tile 5"});
  }
}

TEST_CASE("query groups many names the same way on every run", "[query][driver][order]") {
  // Enough groups for the hash map to order them arbitrarily; all tie on every key but the
  // name, so the result must come out in byte order of the names.
  std::vector<TileProfile> tiles;
  std::vector<std::string> names;
  for (std::uint32_t tile = 0; tile < 200; ++tile) {
    // The samples are identical, so cycles, counts and offsets cannot separate the groups.
    tiles.push_back({.physical_tile = tile, .samples = {compute(0, 0, 10)}});
    names.push_back("tile " + std::to_string(tile));
  }
  // Sorted as strings, not by tile number: "tile 10" and "tile 100" both come before "tile 2", and
  // the query must agree with that.
  std::sort(names.begin(), names.end());
  const auto owned = profile_of(tiles);
  // No limit is set, so the comparison of names also needs the default limit to let all 200 groups
  // through.
  const auto result = profile::query(owned, with([](Query& q) { q.group_by = GroupBy::Tile; }));
  CHECK(names_of(result) == names);
  // The second run must equal the first in the whole result, not just in the order of the names.
  CHECK(profile::query(owned, with([](Query& q) { q.group_by = GroupBy::Tile; })) == result);
}
