// The JSON documents of a comparison and of exchange causes, as the field definitions give
// them.
#include <catch2/catch.hpp>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "vorn/json/write.hpp"
#include "vorn/profile/comparison.hpp"
#include "vorn/profile/exchange_causes.hpp"
#include "vorn/synthetic/generate.hpp"

namespace json = vorn::json;
namespace profile = vorn::profile;

namespace {

// Works for any record that write_record accepts. The text starts out empty, so what comes back is
// the one document and can be compared as a whole.
template <typename Record>
std::string json_of(const Record& record) {
  std::string out;
  json::write_record(out, record);
  return out;
}

}  // namespace

// Fills a comparison by hand and compares the text exactly, so the names, the order of the members
// and the number formats are all fixed here. A change to any of them in the writer has to be made
// in the expected string too.
TEST_CASE("a comparison is written with every change as an object", "[json][write]") {
  profile::ProfileComparison comparison;
  comparison.totals.push_back({.name = "sample_count", .change = profile::integer_change(10, 12)});
  // The true difference, -(2^64 - 1), does not fit a signed 64-bit integer, so the document shows
  // the lowest one, -9223372036854775808. The relative change is not affected by that limit and
  // stays -1.0.
  comparison.totals.push_back(
      {.name = "arrival_wait_cycles",
       .change = profile::integer_change(std::numeric_limits<std::uint64_t>::max(), 0)});
  // The counts are set freely and do not follow from the groups: one group is listed, yet one is
  // counted as slower and one as added. The writer has to pass them on as they are, not recount.
  comparison.slower_group_count = 1;
  comparison.added_group_count = 1;
  comparison.threshold = 0.05;
  comparison.alpha = 0.01;

  profile::GroupComparison slower;
  // The quotes in the name must come out escaped, or the document would end the string early.
  slower.name = "gemm \"f16\"";
  slower.verdict = profile::Verdict::Slower;
  slower.sample_count = profile::integer_change(2, 2);
  slower.phase_cycles = profile::integer_change(100, 110);
  slower.work_cycles = profile::integer_change(100, 110);
  // Real changes keep a decimal point even for whole values, so this is written as 50.0 and 55.0,
  // while the integer counts above have none.
  slower.mean_cycles = profile::real_change(50.0, 55.0);
  slower.p50_cycles = profile::integer_change(50, 55);
  // A fall gives negative numbers: 45 - 50 is -5, and -5 / 50 is -0.1.
  slower.p95_cycles = profile::integer_change(50, 45);
  // With a base of 0 there is no ratio to give, so the relative change is null while the
  // difference is still 55.
  slower.maximum_cycles = profile::integer_change(0, 55);
  // When one side has no value, neither the difference nor the relative change can be formed; both
  // are null, and only the base of 0.5 is kept.
  slower.useful_utilization = profile::real_change(0.5, std::nullopt);
  // Three of these members go by shorter names in the document: base_count, new_count and
  // new_larger_pairs.
  slower.rank_test = {.base_sample_count = 2,
                      .new_sample_count = 2,
                      .new_larger_pair_count = 4.0,
                      .z_score = 1.5,
                      .p_value = 0.125};
  comparison.groups.push_back(slower);

  // Builds the text of a change that was never set. The two utilization figures left untouched
  // above must still appear, with four nulls, instead of being left out.
  const auto none = [](const char* name) {
    return std::string(R"(")") + name +
           R"(":{"base_value":null,"new_value":null,"difference":null,"relative_change":null})";
  };
  const std::string expected =
      R"({"groups":[{"name":"gemm \"f16\"","placeholder":false,"verdict":"slower",)"
      R"("sample_count":{"base_value":2,"new_value":2,"difference":0,"relative_change":0.0},)"
      R"("phase_cycles":{"base_value":100,"new_value":110,"difference":10,"relative_change":0.1},)"
      R"("work_cycles":{"base_value":100,"new_value":110,"difference":10,"relative_change":0.1},)"
      R"("mean_cycles":{"base_value":50.0,"new_value":55.0,"difference":5.0,)"
      R"("relative_change":0.1},)"
      R"("p50_cycles":{"base_value":50,"new_value":55,"difference":5,"relative_change":0.1},)"
      R"("p95_cycles":{"base_value":50,"new_value":45,"difference":-5,"relative_change":-0.1},)"
      R"("maximum_cycles":{"base_value":0,"new_value":55,"difference":55,)"
      R"("relative_change":null},)"
      R"("useful_utilization":{"base_value":0.5,"new_value":null,"difference":null,)"
      R"("relative_change":null},)" +
      none("work_lane_occupancy") + "," + none("device_useful_utilization") +
      R"(,"rank_test":{"base_count":2,"new_count":2,"new_larger_pairs":4.0,"z_score":1.5,)"
      R"("p_value":0.125}}],)"
      R"("totals":[{"name":"sample_count","change":{"base_value":10,"new_value":12,)"
      R"("difference":2,"relative_change":0.2}},{"name":"arrival_wait_cycles",)"
      R"("change":{"base_value":18446744073709551615,"new_value":0,)"
      R"("difference":-9223372036854775808,"relative_change":-1.0}}],)"
      R"("slower_group_count":1,"faster_group_count":0,"unchanged_group_count":0,)"
      R"("added_group_count":1,"removed_group_count":0,"threshold":0.05,"alpha":0.01})";
  CHECK(json_of(comparison) == expected);
  // Parses the expected text itself, which catches a slip in the handwritten string that the
  // comparison above could not tell from a writer's error.
  CHECK_NOTHROW(nlohmann::json::parse(expected));
}

TEST_CASE("a comparison of generated profiles reads back as valid JSON", "[json][write]") {
  vorn::synthetic::GeneratorOptions options{.tiles = 8, .supersteps = 30, .seed = 3};
  const auto base = vorn::synthetic::generate_profile(options);
  // Only run_seed differs between the two profiles; all other options, the seed among them, stay
  // the same.
  options.run_seed = 4;
  const auto changed = vorn::synthetic::generate_profile(options);
  const auto comparison = profile::compare_profiles(base, changed, {}, {});
  REQUIRE(comparison);
  const auto document = nlohmann::json::parse(json_of(*comparison));
  // The sizes must agree before the loop, which indexes the document by the positions of the
  // comparison's groups.
  REQUIRE(document["groups"].size() == comparison->groups.size());
  for (std::size_t index = 0; index < comparison->groups.size(); ++index) {
    const auto& group = comparison->groups[index];
    CHECK(document["groups"][index]["name"] == group.name);
    CHECK(document["groups"][index]["verdict"] == profile::verdict_name(group.verdict));
    // Read as a signed integer, because a group that became faster has a negative difference.
    CHECK(document["groups"][index]["phase_cycles"]["difference"].get<std::int64_t>() ==
          group.phase_cycles.difference);
    // Exact equality after a trip through text: the writer must print enough digits for the same
    // double to be read back.
    CHECK(document["groups"][index]["rank_test"]["p_value"].get<double>() ==
          group.rank_test.p_value);
  }
  CHECK(document["totals"].size() == 6);
}

// The figures fit together: the last tile's 1300 cycles against a median of 1000 are an excess of
// 300, and of the 300 cycles of arrival spread 250 are explained, which leaves 50.
TEST_CASE("exchange causes are written as boundaries, causes and ranking", "[json][write]") {
  const profile::StepIdentity gemm{
      .kind = vorn::package::ProfileStepKind::Compute, .kernel = "gemm", .operation = "l1/mm"};
  profile::ExchangeCauses causes;
  // first_cause and cause_count point into the causes list: here the one entry at index 0, which
  // has the same epoch and phase.
  causes.boundaries.push_back({.epoch = 1,
                               .phase = 4,
                               .last_arriving_tile = 9,
                               .arrival_spread_cycles = 300,
                               .explained_cycles = 250,
                               .remainder_cycles = 50,
                               .first_cause = 0,
                               .cause_count = 1});
  causes.causes.push_back({.epoch = 1,
                           .phase = 4,
                           .step_id = 0,
                           .last_tile_cycles = 1300,
                           .median_cycles = 1000,
                           .compared_tile_count = 3,
                           .excess_cycles = 300,
                           .explained_cycles = 250});
  causes.ranking.push_back(
      {.step_id = 0, .explained_cycles = 250, .excess_cycles = 300, .boundary_count = 1});
  // The step's identity is written once, here; causes and ranking carry only the step_id that
  // leads to it.
  causes.steps.push_back({.step_id = 0, .step = gemm});
  causes.arrival_spread_cycles = 300;
  causes.remainder_cycles = 50;
  const std::string expected =
      R"({"boundaries":[{"epoch":1,"phase":4,"last_arriving_tile":9,)"
      R"("arrival_spread_cycles":300,"explained_cycles":250,"remainder_cycles":50,)"
      R"("first_cause":0,"cause_count":1}],)"
      R"("causes":[{"epoch":1,"phase":4,"step_id":0,"last_tile_cycles":1300,)"
      R"("median_cycles":1000,"compared_tile_count":3,"excess_cycles":300,)"
      R"("explained_cycles":250}],)"
      R"("ranking":[{"step_id":0,"explained_cycles":250,"excess_cycles":300,)"
      R"("boundary_count":1}],)"
      R"("steps":[{"step_id":0,"step":{"kind":"compute","kernel":"gemm","operation":"l1/mm"}}],)"
      R"("arrival_spread_cycles":300,"remainder_cycles":50})";
  CHECK(json_of(causes) == expected);
  CHECK_NOTHROW(nlohmann::json::parse(expected));
  // With nothing to report, the lists are written as empty arrays and the sums as 0, so a reader
  // finds the same members in every document.
  CHECK(json_of(profile::ExchangeCauses{}) ==
        R"({"boundaries":[],"causes":[],"ranking":[],"steps":[],"arrival_spread_cycles":0,)"
        R"("remainder_cycles":0})");
}
