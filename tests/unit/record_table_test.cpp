// The program's tables: CSV quoting, text layout, and tables built from the definitions of
// the result records' fields.
#include "renderers/record_table.hpp"

#include <catch2/catch.hpp>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "renderers/table.hpp"
#include "text_lines.hpp"
#include "vorn/json/write.hpp"
#include "vorn/profile/comparison.hpp"

namespace cli = vorn::cli;
namespace json = vorn::json;
namespace profile = vorn::profile;

namespace {

using tests::lines_of;

// The field names of a JSON object in document order; a nested object gives its own names
// in its place, as the tables spread a nested record into its columns.
std::vector<std::string> flat_names(const nlohmann::ordered_json& object) {
  // The order of the names is the point of the comparison with a CSV header, so the object has to
  // be an ordered_json: the default nlohmann::json would hand the names back sorted.
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) {
    // "dimensions" is an object too, but its keys are data and the tables put the whole map into
    // one cell, so it counts as one name. An array also gives just its own name, as with the
    // metadata of a sample.
    if (value.is_object() && name != "dimensions") {
      const auto inner = flat_names(value);
      names.insert(names.end(), inner.begin(), inner.end());
    } else {
      names.push_back(name);
    }
  }
  return names;
}

// The names are joined as they are, without CSV quoting, so the result equals a header line only
// while no field name needs quotes.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    text += (text.empty() ? "" : ",") + name;
  }
  return text;
}

// The values are picked to tell the formats apart: 12.375 stays whole in CSV and becomes 12.4 in
// text, and the group's name needs both quoting and doubled quotes. Dimension "m" is given before
// "k", yet the rows show k first. The tests below compare whole rows built from this result, so a
// changed value here changes their expected text.
profile::QueryResult small_result() {
  profile::QueryResult result;
  result.clock_hz = 1000;
  result.at_offset_cycles = 7;
  profile::GroupSummary group;
  group.name = R"(gemm, "tiled")";
  group.dimensions = {{"m", "64"}, {"k", "a b"}};
  group.phase_ms = 0.25;
  group.average_active_tiles = 1.5;
  group.useful_utilization = 0.125;
  group.mean_cycles = 12.375;
  result.groups.push_back(group);
  profile::SampleRecord sample;
  sample.kernel = "line\nbreak";
  sample.metadata = {{.name = "block", .value = "3"}, {.name = "note", .value = "x,y"}};
  result.samples.push_back(sample);
  return result;
}

}  // namespace

TEST_CASE("CSV cells are quoted only when they hold a comma, a quote or a line break",
          "[cli][table]") {
  // A quote inside a cell is doubled and the cell is then wrapped in quotes. Semicolons, tabs and
  // bytes outside ASCII do not call for quotes.
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", R"("a,b")"},
      {R"(say "hi")", R"("say ""hi""")"},
      {"two\nlines", "\"two\nlines\""},
      {"carriage\rreturn", "\"carriage\rreturn\""},
      {"caf\xC3\xA9 ;tab\t", "caf\xC3\xA9 ;tab\t"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.text);
    CHECK(cli::csv_cell(c.text) == c.expected);
  }
}

TEST_CASE("text tables align numbers right and words left and trim trailing spaces",
          "[cli][table]") {
  cli::Table table({{.title = "name", .align = cli::Align::Left}, {.title = "n"}});
  // The accented name is five bytes but four characters wide. Padding counted in bytes would shift
  // its number one place to the left of the "123" below it.
  table.add_row({"caf\xC3\xA9", "5"});
  table.add_row({"x", "123"});
  std::string out;
  table.render_text(out);
  CHECK(out == "name    n\ncaf\xC3\xA9    5\nx     123\n");
}

TEST_CASE("CSV headers are the JSON field names of every table of every result", "[cli][table]") {
  const profile::QueryResult query_result = small_result();
  profile::ExchangeAnalysis exchanges;
  // One empty record is enough for a header, and it has to be there: the parsed documents are
  // const, and indexing an empty const array at 0 is undefined in nlohmann::json.
  exchanges.boundaries.push_back({});
  profile::CalibrationDatabase database;
  database.measurements.push_back({});

  // Goes through the real JSON writer and parses its text again, so the expected names come from
  // what is written and not from a list kept in this test.
  const auto document = [](const auto& result) {
    std::string text;
    json::write_record(text, result);
    return nlohmann::ordered_json::parse(text);
  };
  const auto query_json = document(query_result);
  const auto exchanges_json = document(exchanges);
  const auto database_json = document(database);
  const auto csv = [](const auto& result, std::string_view table) {
    std::string out;
    cli::render_csv_table(result, table, out);
    return out;
  };
  // A "header" table holds the result's own single values, so arrays and nested objects are passed
  // over. A null is neither, so a value that is absent still keeps its column.
  const auto own_values = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) {
      if (!value.is_array() && !value.is_object()) {
        names.push_back(name);
      }
    }
    return names;
  };
  const struct {
    std::string table;
    std::string csv;
    std::vector<std::string> json_names;
  } cases[] = {
      {"groups", csv(query_result, "groups"), flat_names(query_json["groups"][0])},
      {"samples", csv(query_result, "samples"), flat_names(query_json["samples"][0])},
      {"query header", csv(query_result, "header"), own_values(query_json)},
      {"boundaries", csv(exchanges, "boundaries"), flat_names(exchanges_json["boundaries"][0])},
      {"summary", csv(exchanges, "summary"), flat_names(exchanges_json["summary"])},
      {"measurements", csv(database, "measurements"), flat_names(database_json["measurements"][0])},
      {"database header", csv(database, "header"), own_values(database_json)},
  };
  for (const auto& c : cases) {
    CAPTURE(c.table, c.csv);
    REQUIRE_FALSE(c.csv.empty());
    // Cutting at the first line break is enough for the header line, since field names hold no
    // line breaks. The rows after it may.
    CHECK(c.csv.substr(0, c.csv.find('\n')) == joined(c.json_names));
  }
}

TEST_CASE("each result offers its record tables first, then its own values", "[cli][table]") {
  CHECK(cli::csv_table_names<profile::QueryResult>() ==
        std::vector<std::string>{"groups", "samples", "header"});
  CHECK(cli::csv_table_names<profile::ExchangeAnalysis>() ==
        std::vector<std::string>{"boundaries", "summary"});
  CHECK(cli::csv_table_names<profile::CalibrationDatabase>() ==
        std::vector<std::string>{"measurements", "header"});
}

TEST_CASE("CSV rows hold every value in full precision, quoted where needed", "[cli][table]") {
  const profile::QueryResult result = small_result();
  std::string groups;
  cli::render_csv_table(result, "groups", groups);
  // The two empty cells after 0.125 are ratios without a value; a zero there would claim a
  // measurement. The quotes in the name are doubled by the CSV quoting.
  CHECK(lines_of(groups).at(1) ==
        R"("gemm, ""tiled""",k=a b m=64,false,0,0,0,0,0.25,0,1.5,0,0,0.125,,,12.375,0,0,0,0,0)");

  std::string samples;
  cli::render_csv_table(result, "samples", samples);
  // The kernel name holds a line break inside its quotes, so splitting the output into lines would
  // tear the row apart. The row is taken as everything after the header's line break instead.
  CHECK(samples.substr(samples.find('\n') + 1) ==
        "0,0,0,0,0,,,\"line\nbreak\",\"block=3 note=x,y\"\n");

  std::string header;
  cli::render_csv_table(result, "header", header);
  CHECK(lines_of(header).at(1) == "1000,0,0,0,0,0,7");
  profile::QueryResult no_offset;
  std::string empty_cell;
  cli::render_csv_table(no_offset, "header", empty_cell);
  // The row ends in a comma because the unset offset still takes its cell, left empty where the
  // result above shows 7.
  CHECK(lines_of(empty_cell).at(1) == "0,0,0,0,0,0,");
}

TEST_CASE("text tables show the titled fields, formatted by unit", "[cli][table]") {
  const profile::QueryResult result = small_result();
  std::string out;
  cli::record_table(std::span(result.groups), cli::TableForm::Text).render_text(out);
  const auto lines = lines_of(out);
  // Stops the test here if a line is missing, because the checks below index both lines directly.
  REQUIRE(lines.size() == 2);
  // The first column is as wide as the group's name, 13 characters, and a gap of two follows.
  // "group" is therefore padded with ten spaces.
  CHECK(lines[0].starts_with("group          samples  tiles  phases  phase cycles  phase ms"));
  // Milliseconds by size, averages to two digits, ratios to three and "-" when absent,
  // means to one.
  CHECK(lines[1].find("0.250000") != std::string::npos);
  CHECK(lines[1].find("1.50") != std::string::npos);
  CHECK(lines[1].find("0.125      -       -") != std::string::npos);
  CHECK(lines[1].find("12.4") != std::string::npos);
  // Fields without a title stay out of text tables.
  CHECK(lines[0].find("dimensions") == std::string::npos);
  CHECK(lines[0].find("last") == std::string::npos);

  std::string rows;
  cli::record_rows(profile::ExchangeActivitySummary{.exchange_sample_count = 12},
                   {.title = "total", .align = cli::Align::Left}, {.title = "value"})
      .render_text(rows);
  CHECK(lines_of(rows).at(1) == "exchange samples           12");
  // One line of headings and 14 rows, one for each field shown. A titled field added to the record
  // changes this number.
  CHECK(lines_of(rows).size() == 15);
}

TEST_CASE("milliseconds show more digits the smaller they are", "[cli][table]") {
  CHECK(vorn::common::format_ms(0.0) == "0");
  // From the values here, 2.5 gets three decimals and 0.0001234 gets six, while zero is a bare
  // "0". The digits depend on the magnitude: judged with its sign, -1.77511 would count as smaller
  // than 0.0001234 and get six.
  CHECK(vorn::common::format_ms(2.5) == "2.500");
  CHECK(vorn::common::format_ms(0.0001234) == "0.000123");
  // A change is shown by its size too, whichever way it goes.
  CHECK(vorn::common::format_ms(-1.77511) == "-1.775");
  CHECK(vorn::common::format_ms(-0.028776) == "-0.028776");
}

TEST_CASE("CSV text cells a spreadsheet would run as formulas get a leading quote",
          "[cli][table]") {
  struct Case {
    std::string name;
    std::string guarded;  // the cell as CSV writes it
  };
  // The guard goes in before the quoting, so it stands inside the quotes when a cell needs both. A
  // leading tab or carriage return is guarded like a sign, but only the carriage return also
  // brings quotes. An equals sign further in, or after a space, leaves the cell alone. The first
  // expected text needs a named raw string delimiter because it contains a parenthesis followed by
  // a quote.
  const std::vector<Case> cases{
      {"=HYPERLINK(\"x\")", R"cell("'=HYPERLINK(""x"")")cell"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"a=b", "a=b"},
      {" =x", " =x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    profile::QueryResult result;
    profile::GroupSummary group;
    group.name = c.name;
    // The key makes the joined cell "=m=1" begin with an equals sign, so the guard is checked on a
    // cell put together from a map as well as on a plain string.
    group.dimensions = {{"=m", "1"}};
    result.groups.push_back(group);
    std::string guarded;
    cli::render_csv_table(result, "groups", guarded);
    const std::string row = guarded.substr(guarded.find('\n') + 1);
    CHECK(row.starts_with(c.guarded + ",'=m=1,false,0,"));
    std::string raw;
    // CsvRaw drops the guard but keeps the quoting, which is why the expected text goes through
    // csv_cell.
    cli::render_csv_table(result, "groups", raw, cli::TableForm::CsvRaw);
    CHECK(raw.substr(raw.find('\n') + 1).starts_with(cli::csv_cell(c.name) + ",=m=1,false,0,"));
  }
  SECTION("numbers keep their sign") {
    profile::ProfileComparison comparison;
    comparison.groups.emplace_back().name = "g";
    comparison.groups.back().phase_cycles = {
        .base_value = 10, .new_value = 5, .difference = -5, .relative_change = -0.5};
    std::string out;
    cli::render_csv_table(comparison, "groups", out);
    // -5 begins with the same character as a guarded text cell, so the guard has to go by the kind
    // of field and not by the cell's first character. A quote here would turn the number into
    // text.
    CHECK(out.find(",10,5,-5,") != std::string::npos);
    CHECK(out.find("'-") == std::string::npos);
  }
}
