// The query's filters: which samples a query keeps, alone and in the whole pass.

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

// Checks the mapping from the package's kind to the query's kind, and that both overloads of
// kind_name, one taking a sample and one taking a query kind, give the same word.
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
    // The kernel is left empty, so the word can only come from the step kind.
    const auto sample = tests::sample(0, c.kind, "", 0, 1);
    CHECK(detail::kind_of(sample) == c.expected);
    CHECK(profile::kind_name(sample) == c.word);
    CHECK(profile::kind_name(c.expected) == c.word);
  }
}

// Each row sets at most one filter and leaves the rest of the query at its default, so a wrong
// answer points at that one filter. The helpers below vary a single property of the same basic
// sample for the same reason.
TEST_CASE("matches_query applies every filter", "[query][matching]") {
  auto operation = [](std::string text) {
    auto sample = tests::sample(3, ProfileStepKind::Compute, "gemm", 0, 10);
    sample.step.operation = std::move(text);
    return sample;
  };
  auto of_kind = [](ProfileStepKind kind) { return tests::sample(3, kind, "gemm", 0, 10); };
  auto of_kernel = [](std::string_view kernel) {
    return tests::sample(3, ProfileStepKind::Compute, kernel, 0, 10);
  };
  // Phase and epoch are set apart from each other so that a row can show the phase filter ignoring
  // the epoch: phase 3 in epoch 9 still passes a filter on phase 3.
  auto in_epoch = [](std::uint32_t phase, std::uint32_t epoch) {
    auto sample = tests::sample(phase, ProfileStepKind::Compute, "gemm", 0, 10);
    sample.step.epoch = epoch;
    return sample;
  };
  // The sample for rows whose outcome depends on the query, the tile or the placement: phase 3,
  // compute, kernel "gemm".
  const auto plain = of_kind(ProfileStepKind::Compute);

  struct Case {
    const char* what;
    Query parameters;
    CycleSample sample;
    std::uint32_t tile;
    // Offset and visible duration are arguments of matches_query and are not taken from the
    // sample, whose own cycles stay 0 to 10 in every row. The offset rows can therefore place the
    // same sample anywhere.
    std::uint64_t offset_cycles;
    std::uint32_t visible;
    bool expected;
  };
  // The offset filter treats a sample as covering its first cycle but not its end. With the filter
  // at 30, a sample at 20 lasting 11 ends at 31 and is kept, while one lasting 10 ends at 30 and
  // is rejected. In the last two rows the plain sum would wrap round to 5. Held at 2^64 - 1
  // instead, the end still covers the cycle before it but not itself. For the kernel, a filter set
  // to the empty string differs from no filter: it rejects "gemm", which the default query keeps.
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
         // A list is met by any one of its entries, so tile 5 passes although 2 is listed as well.
         q.tiles = {2, 5};
       }),
       plain, 5, 0, 10, true},
      {"unlisted tile", with([](Query& q) {
         // Tile 3 lies between the two listed numbers and is still rejected: the entries are
         // single tiles, not the ends of a range.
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
    CHECK(detail::matches_query(c.parameters, c.tile, c.sample, c.offset_cycles, c.visible) ==
          c.expected);
  }
}

// Every filter must be met, each by a single metadata entry, but different filters may be met by
// different entries and in any order.
TEST_CASE("metadata filters need a matching entry each", "[query][matching]") {
  using Filters = std::vector<profile::MetadataFilter>;
  struct Case {
    const char* what;
    // A filter whose value is {} asks only for the name, while "" asks for an entry whose value is
    // empty. The two must not be confused when rows are added.
    Filters filters;
    std::vector<ProfileMetadata> metadata;
    bool expected;
  };
  // Values are compared as text, so "03" does not meet a filter for "3". A first entry with the
  // wrong value does not end the search either: block 2 followed by block 3 meets a filter for
  // block 3.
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
    // with_metadata replaces whatever metadata the sample had, so the row's entries are the only
    // ones the filters can see. Tile, offset and duration are fixed because no row filters on
    // them.
    CHECK(detail::matches_query(parameters, 0, with_metadata(c.metadata), 0, 10) == c.expected);
  }
}

// The table above fixes what matches_query answers. This test ties the whole query to it by
// counting the matches separately and comparing the totals, so it needs no expected numbers of its
// own.
TEST_CASE("query keeps the samples that matches_query keeps, for every filter",
          "[query][driver][matching]") {
  // Samples that each filter below keeps some of and rejects some of.
  auto step = [](std::uint32_t phase, ProfileStepKind kind, std::string_view kernel,
                 std::uint32_t start, std::uint32_t end, std::string operation) {
    auto sample = tests::sample(phase, kind, kernel, start, end);
    sample.step.operation = std::move(operation);
    return sample;
  };
  // Kinds, kernels, operations and phases are spread over both tiles, so that a filter on one of
  // them does not merely pick out a tile.
  const auto owned =
      profile_of({{.physical_tile = 4,
                   .samples = {step(1, ProfileStepKind::Compute, "gemm", 0, 40, "layer1/matmul"),
                               step(2, ProfileStepKind::Exchange, "", 40, 60, "exchange2"),
                               step(3, ProfileStepKind::Compute, "conv", 60, 90, "layer2/conv")}},
                  {.physical_tile = 7,
                   .samples = {step(1, ProfileStepKind::Synchronization, "", 5, 30, "sync1"),
                               step(3, ProfileStepKind::Compute, "gemm", 30, 80, "layer3/matmul"),
                               step(4, ProfileStepKind::Idle, "", 80, 95, "wait host")}}});
  // Judged by the step fields alone, the kind filter fits three of the six samples, the kernel
  // filter two, "matmul" two, tile 7 three and phase 3 two. Placement can still take samples away
  // from these, and the offset filter works on placed offsets, not on the start cycles written
  // above.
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
  // Origin and crop are worked out once from the whole profile and then used for every sample,
  // because the offsets of different tiles must be measured in the same way.
  const std::uint32_t origin = profile::cycle_origin(owned);
  const std::uint64_t crop = profile::initial_sample_entry_span(owned, origin);
  for (const auto& [what, parameters] : queries) {
    CAPTURE(what);
    std::uint64_t expected = 0;
    for (const auto& tile : owned.tiles) {
      for (const auto& sample : tile.samples) {
        const auto placement = profile::place_sample(sample, origin, crop);
        // A sample with no visible cycles left after placement counts for no query, not even the
        // one without filters. It has to be dropped here because matches_query is asked only about
        // visible samples.
        if (placement.sample_duration_cycles > 0 &&
            detail::matches_query(parameters, tile.physical_tile, sample, placement.offset_cycles,
                                  placement.sample_duration_cycles)) {
          ++expected;
        }
      }
    }
    const auto result = profile::query(owned, parameters);
    CHECK(result.matched_sample_count == expected);
    // Each kept sample must land in exactly one group, so the group counts add up to the same
    // total. A lost or doubly counted sample would show here even if matched_sample_count were
    // right. The sum needs every group to be returned, so the default limit must not fall below
    // the number of groups.
    std::uint64_t grouped = 0;
    for (const auto& group : result.groups) {
      grouped += group.sample_count;
    }
    CHECK(grouped == expected);
  }
}
