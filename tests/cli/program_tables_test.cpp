// The commands' tables: every CSV table holds what the JSON form holds, and cells show
// control characters escaped.

#include <catch2/catch.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "program_cases.hpp"

namespace {

namespace fs = std::filesystem;

// The program, its runner and the bundled examples (program_cases.hpp).
using namespace tests;

// Rows of cells of a CSV text as RFC 4180 reads it: quoted cells may hold commas, line
// breaks and doubled quotes.
std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char character = text[at];
    if (quoted) {
      if (character != '"') {
        cell += character;
      } else if (at + 1 < text.size() && text[at + 1] == '"') {
        cell += '"';
        ++at;
      } else {
        quoted = false;
      }
    } else if (character == '"') {
      quoted = true;
    } else if (character == ',' || character == '\n') {
      row.push_back(std::move(cell));
      cell.clear();
      if (character == '\n') {
        rows.push_back(std::move(row));
        row.clear();
      }
    } else {
      cell += character;
    }
  }
  return rows;
}

// A JSON value as a CSV cell shows it: null empty, a map or a metadata list as "name=value"
// words.
std::string cell_of(const nlohmann::json& value) {
  if (value.is_null()) {
    return "";
  }
  if (value.is_string()) {
    return value.get<std::string>();
  }
  if (value.is_object() || value.is_array()) {
    std::string words;
    for (const auto& [name, entry] : value.items()) {
      words += words.empty() ? "" : " ";
      words += value.is_object() ? name + "=" + entry.get<std::string>()
                                 : entry.at("name").get<std::string>() + "=" +
                                       entry.at("value").get<std::string>();
    }
    return words;
  }
  return value.dump();
}

// Checks a CSV table against the JSON records it stands for: one row per record, and in
// every column the record's field of that name (a nested record's fields spread out).
void check_csv_matches(const std::string& csv, const std::vector<nlohmann::json>& records) {
  const auto rows = parse_csv(csv);
  REQUIRE(rows.size() == records.size() + 1);
  const auto& header = rows.front();
  for (std::size_t index = 0; index < records.size(); ++index) {
    // A nested record's fields under their own names, and under "<field>_<name>" for the
    // tables that name them after the field (the changes of a diff group).
    nlohmann::json flat = records[index];
    for (const auto& [name, value] : records[index].items()) {
      if (value.is_object() && name != "dimensions") {
        for (const auto& [inner, inner_value] : value.items()) {
          flat[name + "_" + inner] = inner_value;
          if (!flat.contains(inner)) {
            flat[inner] = inner_value;
          }
        }
      }
    }
    REQUIRE(rows[index + 1].size() == header.size());
    for (std::size_t column = 0; column < header.size(); ++column) {
      CAPTURE(index, header[column]);
      REQUIRE(flat.contains(header[column]));
      const auto& value = flat.at(header[column]);
      const std::string& cell = rows[index + 1][column];
      if (value.is_number_float()) {
        CHECK(std::stod(cell) == value.get<double>());
      } else {
        CHECK(cell == cell_of(value));
      }
    }
  }
}

}  // namespace

TEST_CASE("every CSV table of every command holds what its JSON form holds", "[program]") {
  Scratch scratch;
  // Names that need quoting: a comma and quotes in a kernel, a line break in an operation,
  // a comma in a metadata value.
  const fs::path awkward = scratch.folder / "awkward.json";
  write_file(awkward, R"({"clock_hz": 1000, "tiles": [{"physical_tile": 4, "samples": [)"
                      R"({"step": {"kind": "compute", "kernel": "gemm,\"x\"", "operation": "a\nb",)"
                      R"( "metadata": [{"name": "shape", "value": "4,8"}]}, "start_cycle": 1,)"
                      R"( "end_cycle": 9}]}]})");
  const std::string example = (examples / "profile.json").string();
  const std::string regressed = (examples / "regressed.json").string();
  const struct {
    std::vector<std::string> command;
    std::string table;
    std::string json_path;  // where the table's records are in the JSON form; "" the top
  } cases[] = {
      {{"query", example, "--sample-limit", "4"}, "groups", "/groups"},
      {{"query", example, "--sample-limit", "4"}, "samples", "/samples"},
      {{"query", example, "--at-offset", "5000"}, "header", ""},
      {{"query", awkward.string(), "--sample-limit", "1"}, "groups", "/groups"},
      {{"query", awkward.string(), "--sample-limit", "1"}, "samples", "/samples"},
      {{"exchanges", example}, "boundaries", "/boundaries"},
      {{"exchanges", example}, "summary", "/summary"},
      {{"calibrate", example, "--target", "t,1", "--build-id", "b"},
       "measurements",
       "/measurements"},
      {{"calibrate", example, "--target", "t,1", "--build-id", "b"}, "header", ""},
      {{"diff", example, regressed}, "groups", "/groups"},
      {{"diff", example, regressed}, "totals", "/totals"},
      {{"diff", example, regressed}, "header", ""},
      {{"diff", awkward.string(), awkward.string()}, "groups", "/groups"},
      {{"exchanges", example, "--causes"}, "boundaries", "/boundaries"},
      {{"exchanges", example, "--causes"}, "causes", "/causes"},
      {{"exchanges", example, "--causes"}, "ranking", "/ranking"},
      {{"exchanges", example, "--causes"}, "header", ""},
      {{"whatif", example, "--scale", "gemm-f16=0.8", "--scale", "kind:exchange=0.5"},
       "changes",
       "/changes"},
      {{"whatif", example, "--scale", "gemm-f16=0.8"}, "barriers", "/barriers"},
      {{"whatif", example, "--balance"}, "header", ""},
      {{"advise", example}, "opportunities", "/opportunities"},
      {{"advise", example}, "header", ""},
  };
  for (const auto& c : cases) {
    CAPTURE(c.command, c.table);
    auto as_json = c.command;
    as_json.insert(as_json.end(), {"--format", "json"});
    const Run json_run = run(as_json);
    REQUIRE(json_run.status == 0);
    auto as_csv = c.command;
    as_csv.insert(as_csv.end(), {"--format", "csv", "--csv-table", c.table});
    const Run csv_run = run(as_csv);
    INFO(csv_run.err);
    REQUIRE(csv_run.status == 0);

    const auto document = nlohmann::json::parse(json_run.out);
    const auto& found = document.at(nlohmann::json::json_pointer(c.json_path));
    std::vector<nlohmann::json> records;
    if (found.is_array()) {
      records.assign(found.begin(), found.end());
    } else if (c.table == "header") {
      nlohmann::json own = nlohmann::json::object();
      for (const auto& [name, value] : found.items()) {
        if (!value.is_array()) {
          own[name] = value;
        }
      }
      records.push_back(own);
    } else {
      records.push_back(found);
    }
    REQUIRE_FALSE(records.empty());
    check_csv_matches(csv_run.out, records);
  }
  // The default table is the first one.
  const Run groups = run({"query", example, "--format", "csv"});
  CHECK(groups.out == run({"query", example, "--format", "csv", "--csv-table", "groups"}).out);
}

TEST_CASE("table cells show control characters escaped, JSON keeps them", "[program]") {
  Scratch scratch;
  const fs::path document = scratch.folder / "names.json";
  write_file(document,
             R"({"clock_hz": 1, "tiles": [{"physical_tile": 0, "samples": [{"step": )"
             R"({"kind": "compute", "kernel": "a\nb\u001b[31mRED\u0000z\t\u007f\u0085"}, )"
             R"("start_cycle": 0, "end_cycle": 1}]}]})");
  const Run table = run({"query", document.string(), "--group-by", "kernel"});
  INFO(table.err);
  REQUIRE(table.status == 0);
  CHECK(table.out.find(R"(a\nb\x1b[31mRED\x00z\t\x7f\u0085)") != std::string::npos);
  CHECK(table.out.find_first_of(std::string("\x1b\t\x7f\0", 4)) == std::string::npos);
  CHECK(table.out.find("\xc2\x85") == std::string::npos);
  const Run json = run({"query", document.string(), "--group-by", "kernel", "--format", "json"});
  REQUIRE(json.status == 0);
  CHECK(json.out.find(R"(a\nb\u001b[31mRED\u0000z\t)") != std::string::npos);
}

TEST_CASE("table cells show bidirectional controls escaped", "[program]") {
  Scratch scratch;
  const fs::path document = scratch.folder / "names.json";
  write_file(document,
             R"({"clock_hz": 1, "tiles": [{"physical_tile": 0, "samples": [{"step": )"
             R"({"kind": "compute", "kernel": "gemm\u202etxt.exe\u2066\u2069\u200e\u061c"}, )"
             R"("start_cycle": 0, "end_cycle": 1}]}]})");
  const Run table = run({"query", document.string()});
  INFO(table.err);
  REQUIRE(table.status == 0);
  CHECK(table.out.find(R"(gemm\u202etxt.exe\u2066\u2069\u200e\u061c)") != std::string::npos);
  for (const char* raw :
       {"\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x81\xa9", "\xe2\x80\x8e", "\xd8\x9c"}) {
    CHECK(table.out.find(raw) == std::string::npos);
  }
}
