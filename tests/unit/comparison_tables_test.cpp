// The CSV and text tables of a comparison and of exchange causes, from the definitions of
// their fields: nested changes named after their field, verdicts and kinds as words,
// signed differences.
#include <catch2/catch.hpp>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "renderers/record_table.hpp"
#include "text_lines.hpp"
#include "vorn/json/write.hpp"
#include "vorn/profile/comparison.hpp"
#include "vorn/profile/exchange_causes.hpp"

namespace cli = vorn::cli;
namespace json = vorn::json;
namespace profile = vorn::profile;

namespace {

using tests::lines_of;

// Renders one named table to CSV and splits it into lines: the column titles first, then one line
// per record. It works for any result type that offers tables, here comparisons and exchange
// causes.
template <typename Result>
std::vector<std::string> csv_lines(const Result& result, std::string_view table) {
  std::string out;
  cli::render_csv_table(result, table, out);
  return lines_of(out);
}

// Builds a comparison by hand with one group and one total. Fields that are not set keep their
// defaults, and the expected rows rely on that: an untouched integer change prints as 0,0,0 and an
// empty relative change. The counts are set directly, not derived from the groups.
profile::ProfileComparison small_comparison() {
  profile::ProfileComparison comparison;
  profile::GroupComparison group;
  // The comma in the name forces the CSV writer to quote the field.
  group.name = "gemm, tiled";
  group.verdict = profile::Verdict::Faster;
  group.sample_count = profile::integer_change(4, 4);
  group.p50_cycles = profile::integer_change(100, 95);
  group.mean_cycles = profile::real_change(100.0, 95.5);
  // The count of larger pairs is left out on purpose and shows up as the 0 between the sample
  // counts and the z-score.
  group.rank_test = {
      .base_sample_count = 4, .new_sample_count = 4, .z_score = -2.25, .p_value = 0.0245};
  comparison.groups.push_back(group);
  comparison.totals.push_back(
      {.name = "profile_span_cycles", .change = profile::integer_change(200, 190)});
  comparison.faster_group_count = 1;
  comparison.threshold = 0.05;
  comparison.alpha = 0.01;
  return comparison;
}

}  // namespace

TEST_CASE("a comparison and exchange causes offer their tables", "[cli][table][comparison]") {
  // The names of the list tables come first; "header" stands last and holds the single values that
  // belong to no list.
  CHECK(cli::csv_table_names<profile::ProfileComparison>() ==
        std::vector<std::string>{"groups", "totals", "header"});
  CHECK(cli::csv_table_names<profile::ExchangeCauses>() ==
        std::vector<std::string>{"boundaries", "causes", "ranking", "steps", "header"});
}

TEST_CASE("a group's changes are columns named after their statistic", "[cli][table][comparison]") {
  const profile::ProfileComparison comparison = small_comparison();
  const auto lines = csv_lines(comparison, "groups");
  // One line of titles and one for the only group, so both indexes used below exist.
  REQUIRE(lines.size() == 2);

  // From the JSON form: a change's fields under the statistic's name, the rank test's as
  // they are.
  std::string text;
  json::write_record(text, comparison);
  // The ordered JSON type keeps the fields as written. The default type would sort them by name,
  // and the titles built from it would no longer match the column order.
  const auto group = nlohmann::ordered_json::parse(text)["groups"][0];
  std::string expected;
  for (const auto& [name, value] : group.items()) {
    // A plain field is one column under its own name. The comma is left out only while the text is
    // still empty, that is, for the first field.
    if (!value.is_object()) {
      expected += (expected.empty() ? "" : ",") + name;
      continue;
    }
    // A nested change becomes one column per inner field, so "sample_count" with "base_value"
    // gives "sample_count_base_value". The comma is added without a check, which holds because the
    // first field of a group, its name, is a plain one.
    for (const auto& [inner, ignored] : value.items()) {
      expected += "," + (name == "rank_test" ? inner : name + "_" + inner);
    }
  }
  CHECK(lines[0] == expected);
  CHECK(lines[0].starts_with(
      "name,placeholder,verdict,sample_count_base_value,sample_count_new_value,"
      "sample_count_difference,"
      "sample_count_relative_change,phase_cycles_base_value"));
  // The verdict as its word, a difference with its sign, absent values empty.
  CHECK(lines[1].starts_with(
      R"("gemm, tiled",false,faster,4,4,0,0,0,0,0,,0,0,0,,100,95.5,-4.5,-0.045)"));
  // The median change sits further along the row, so it is searched for with its surrounding
  // commas: 95 - 100 = -5, and -5 / 100 = -0.05.
  CHECK(lines[1].find(",100,95,-5,-0.05,") != std::string::npos);
  CHECK(lines[1].ends_with(",4,4,0,-2.25,0.0245"));

  const auto totals = csv_lines(comparison, "totals");
  REQUIRE(totals.size() == 2);
  CHECK(totals[0] == "name,base_value,new_value,difference,relative_change");
  CHECK(totals[1] == "profile_span_cycles,200,190,-10,-0.05");
  const auto header = csv_lines(comparison, "header");
  REQUIRE(header.size() == 2);
  CHECK(header[0] ==
        "slower_group_count,faster_group_count,unchanged_group_count,added_group_count,"
        "removed_group_count,threshold,alpha");
  // The one faster group is the second count. Threshold and alpha are printed as stored, the
  // threshold as the fraction 0.05 and not as a percentage.
  CHECK(header[1] == "0,1,0,0,0,0.05,0.01");

  // Text tables title the columns after the statistic too.
  const auto titles =
      lines_of([&] {
        std::string out;
        // Text titles are checked by fragments, since only the wording matters here and not the
        // column widths.
        cli::record_table(std::span(comparison.groups), cli::TableForm::Text).render_text(out);
        return out;
      }())
          .front();
  CHECK(titles.find("samples base") != std::string::npos);
  CHECK(titles.find("p50 change") != std::string::npos);
  CHECK(titles.find("p-value") != std::string::npos);
}

TEST_CASE("exchange causes are tables of boundaries, causes and ranking",
          "[cli][table][comparison]") {
  const profile::StepIdentity sync{
      .kind = vorn::package::ProfileStepKind::Synchronization, .kernel = "", .operation = "sync3"};
  profile::ExchangeCauses causes;
  // The figures agree with each other: the spread of 60 is 40 explained plus 20 remaining.
  // first_cause and cause_count pick a range in the list of causes, here just its entry 0.
  causes.boundaries.push_back({.epoch = 0,
                               .phase = 4,
                               .last_arriving_tile = 7,
                               .arrival_spread_cycles = 60,
                               .explained_cycles = 40,
                               .remainder_cycles = 20,
                               .first_cause = 0,
                               .cause_count = 1});
  // The excess is the last tile's 500 cycles less the median of 460, and all 40 of it counts as
  // explained.
  causes.causes.push_back({.epoch = 0,
                           .phase = 4,
                           .step_id = 0,
                           .last_tile_cycles = 500,
                           .median_cycles = 460,
                           .compared_tile_count = 3,
                           .excess_cycles = 40,
                           .explained_cycles = 40});
  causes.ranking.push_back(
      {.step_id = 0, .explained_cycles = 40, .excess_cycles = 40, .boundary_count = 1});
  // Causes and ranking carry only a step_id; the identity behind it is listed once in this table.
  causes.steps.push_back({.step_id = 0, .step = sync});
  causes.arrival_spread_cycles = 60;
  causes.remainder_cycles = 20;

  CHECK(csv_lines(causes, "boundaries") ==
        std::vector<std::string>{"epoch,phase,last_arriving_tile,arrival_spread_cycles,"
                                 "explained_cycles,remainder_cycles,first_cause,cause_count",
                                 "0,4,7,60,40,20,0,1"});
  CHECK(csv_lines(causes, "causes") ==
        std::vector<std::string>{"epoch,phase,step_id,last_tile_cycles,"
                                 "median_cycles,compared_tile_count,excess_cycles,"
                                 "explained_cycles",
                                 "0,4,0,500,460,3,40,40"});
  CHECK(csv_lines(causes, "ranking") ==
        std::vector<std::string>{"step_id,explained_cycles,excess_cycles,boundary_count",
                                 "0,40,40,1"});
  // The kind is printed as its word, and the empty kernel leaves an empty field between two
  // commas.
  CHECK(csv_lines(causes, "steps") ==
        std::vector<std::string>{"step_id,kind,kernel,operation", "0,synchronization,,sync3"});
  CHECK(csv_lines(causes, "header") ==
        std::vector<std::string>{"arrival_spread_cycles,remainder_cycles", "60,20"});
}
