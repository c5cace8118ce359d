// End-to-end tests of `vorn-profile diff` and `vorn-profile exchanges --causes`: the built
// program on the bundled examples, its output checked against the libraries.
#include <algorithm>
#include <array>
#include <catch2/catch.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "program_run.hpp"
#include "text_lines.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/write.hpp"
#include "vorn/profile/comparison.hpp"
#include "vorn/profile/exchange_causes.hpp"

namespace {

using tests::lines_of;

namespace fs = std::filesystem;

const fs::path program = VORN_PROFILE_PROGRAM;
const fs::path examples = VORN_EXAMPLES_DIR;
// Constants of one file are initialised in the order they stand, so `examples` has to stay above
// the two paths built from it.
const std::string base_path = (examples / "profile.json").string();
const std::string regressed_path = (examples / "regressed.json").string();

// Runs the program to its end and gives back its exit status with what it wrote to standard output
// and to standard error, kept apart.
tests::Run run(const std::vector<std::string>& arguments) {
  return tests::run_program(program, arguments);
}

// A profile that does not load ends the test at the REQUIRE, before the result is dereferenced.
// The profile is then moved out, not copied.
vorn::package::LeanProfile load(const std::string& path) {
  auto profile = vorn::json::load_profile_file(path);
  REQUIRE(profile.has_value());
  return std::move(*profile);
}

// The text the library writes for a record. The program ends its output with a newline that this
// text lacks, so callers add one before comparing.
template <typename Record>
std::string json_of(const Record& record) {
  std::string out;
  vorn::json::write_record(out, record);
  return out;
}

// Cells of a CSV line whose cells hold no quotes.
std::size_t cell_count(const std::string& line) {
  // Cells are counted by the commas between them: "a,b,c" has two commas and three cells.
  return static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1;
}

}  // namespace

// Checks the output twice: as text against the library's own result, then by its content, since
// the first check alone would pass if both missed the regression.
TEST_CASE("diff finds the regression planted in the second example", "[program][diff]") {
  const tests::Run result = run({"diff", base_path, regressed_path, "--format", "json"});
  INFO(result.err);
  REQUIRE(result.status == 0);
  CHECK(result.err.empty());
  // The empty braces are the default query and the default thresholds, which the program has to
  // use when no option is given.
  const auto expected =
      vorn::profile::compare_profiles(load(base_path), load(regressed_path), {}, {});
  REQUIRE(expected.has_value());
  CHECK(result.out == json_of(*expected) + "\n");

  const auto document = nlohmann::json::parse(result.out);
  CHECK(document.at("slower_group_count") == 1);
  CHECK(document.at("faster_group_count") == 0);
  // Every group is checked, not just the slow one, so a second group that changes its verdict
  // fails here under its own name.
  for (const auto& group : document.at("groups")) {
    CHECK(group.at("verdict") == (group.at("name") == "softmax" ? "slower" : "unchanged"));
  }
}

TEST_CASE("diff takes the query options, the threshold in percent and alpha", "[program][diff]") {
  const tests::Run result =
      run({"diff", base_path, regressed_path, "--kind", "compute", "--group-by", "operation",
           "--limit", "3", "--threshold", "2%", "--alpha", "0.05", "--format", "json"});
  INFO(result.err);
  REQUIRE(result.status == 0);
  // Each option of the command line has its counterpart in these settings. The threshold "2%"
  // becomes 2, not 0.02.
  vorn::profile::Query parameters;
  parameters.kind = vorn::profile::StepKind::Compute;
  parameters.group_by = vorn::profile::GroupBy::Operation;
  parameters.limit = 3;
  const auto expected = vorn::profile::compare_profiles(
      load(base_path), load(regressed_path), parameters, {.threshold_percent = 2, .alpha = 0.05});
  REQUIRE(expected.has_value());
  CHECK(result.out == json_of(*expected) + "\n");
  // The expected result is built with the same limit, so only this line would notice if the
  // library stopped applying it.
  CHECK(nlohmann::json::parse(result.out).at("groups").size() == 3);

  // The same threshold written without the percent sign.
  const tests::Run bare =
      run({"diff", base_path, regressed_path, "--kind", "compute", "--group-by", "operation",
           "--limit", "3", "--threshold", "2", "--alpha", "0.05", "--format", "json"});
  CHECK(bare.out == result.out);
}

TEST_CASE("diff --fail-on slower ends with status 3 when a group got slower", "[program][diff]") {
  const tests::Run slower = run({"diff", base_path, regressed_path, "--fail-on", "slower"});
  // Status 3 differs from the 1 and 2 that refused runs end with, so a script can tell a slowdown
  // from a run that failed.
  CHECK(slower.status == 3);
  CHECK(slower.err == "vorn-profile: 1 group is slower than the base: softmax\n");
  // The comparison is printed all the same.
  CHECK(slower.out.find("softmax") != std::string::npos);

  // A profile compared with itself has no slower group, so the option must change neither the
  // status nor standard error.
  const tests::Run same = run({"diff", base_path, base_path, "--fail-on", "slower"});
  CHECK(same.status == 0);
  CHECK(same.err.empty());
  // The way back is faster, which --fail-on slower lets pass.
  const tests::Run back = run({"diff", regressed_path, base_path, "--fail-on", "slower"});
  CHECK(back.status == 0);
}

TEST_CASE("diff --fail-on slower names a hostile group escaped, on one line", "[program][diff]") {
  // The kernel that got slower renamed, in both profiles, to one that would set a
  // terminal's title, ring its bell, start a line and turn the text around.
  tests::Scratch scratch;
  // Writes a copy of a profile with the kernel renamed and returns its path. Both profiles get the
  // same new name, so the group still has its partner in the other one.
  const auto renamed = [&](const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    // The search takes the quotes along, so only a whole string "softmax" matches. The loop ends
    // when find() returns npos.
    for (std::size_t at = 0; (at = text.find("\"softmax\"", at)) != std::string::npos;) {
      // A raw string, so the backslashes reach the file as JSON escapes and the control characters
      // first arise when the program parses the document.
      const std::string hostile = R"("soft\u001b]0;x\u0007\nmax\u202e")";
      // 9 is the length of the match: seven letters and two quotes. The search then goes on behind
      // the inserted text.
      text.replace(at, 9, hostile);
      at += hostile.size();
    }
    // The copies keep their file names, which differ, so the second does not overwrite the first.
    const fs::path copy = scratch.folder / fs::path(path).filename();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program is run on it.
    std::ofstream(copy, std::ios::binary) << text;
    return copy.string();
  };
  const tests::Run slower =
      run({"diff", renamed(base_path), renamed(regressed_path), "--fail-on", "slower"});
  CHECK(slower.status == 3);
  // The doubled backslashes stand for single ones in the output: the name appears as visible
  // escapes, and the only real newline is the one that ends the message.
  CHECK(slower.err ==
        "vorn-profile: 1 group is slower than the base: soft\\x1b]0;x\\x07\\nmax\\u202e\n");
}

TEST_CASE("diff prints totals, verdict counts and groups as a table, or every field as CSV",
          "[program][diff]") {
  const tests::Run table = run({"diff", base_path, regressed_path});
  REQUIRE(table.status == 0);
  const auto lines = lines_of(table.out);
  // Makes sure of the lines before they are indexed; with too few of them lines[4] would read past
  // the end.
  REQUIRE(lines.size() > 12);
  CHECK(lines[0].find("base") != std::string::npos);
  CHECK(lines[4].starts_with("profile span cycles"));
  // The counts add up to nine groups, the same nine that make up the rows of the CSV below.
  CHECK(table.out.find("1 slower, 0 faster, 8 unchanged, 0 added, 0 removed") != std::string::npos);
  CHECK(table.out.find("softmax      slower") != std::string::npos);

  const tests::Run csv = run({"diff", base_path, regressed_path, "--format", "csv"});
  REQUIRE(csv.status == 0);
  const auto rows = lines_of(csv.out);
  REQUIRE(rows.size() == 10);  // the header and nine groups
  CHECK(rows[0].starts_with(
      "name,placeholder,verdict,sample_count_base_value,sample_count_new_value,"));
  CHECK(rows[0].ends_with(",base_count,new_count,new_larger_pairs,z_score,p_value"));
  // Ten statistics of four values each, the name, placeholder and verdict, and the five of
  // the rank test.
  CHECK(cell_count(rows[0]) == 48);
  // The header is among these rows. Counting commas works here because no group name in the
  // examples holds one.
  for (const auto& row : rows) {
    CHECK(cell_count(row) == 48);
  }
  const tests::Run totals =
      run({"diff", base_path, regressed_path, "--format", "csv", "--csv-table", "totals"});
  REQUIRE(totals.status == 0);
  CHECK(lines_of(totals.out).size() == 7);
}

TEST_CASE("diff refuses what it cannot use", "[program][diff]") {
  struct Case {
    // `status` is 2 where the arguments themselves are refused and 1 where they are fine but a
    // file cannot be opened. `message` is only a part of the expected text.
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"diff", base_path, regressed_path, "--threshold", "five"}, 2, "is not a percentage"},
      {{"diff", base_path, regressed_path, "--threshold", "-1"}, 2, "is not a percentage"},
      {{"diff", base_path, regressed_path, "--alpha", "0"}, 2, "between 0 and 1"},
      {{"diff", base_path, regressed_path, "--alpha", "1.5"}, 2, "between 0 and 1"},
      {{"diff", base_path, regressed_path, "--fail-on", "faster"}, 2, "is not one of slower"},
      {{"diff", base_path}, 2, "profiles: At least 2 required"},
      {{"diff", base_path, regressed_path, base_path}, 2, "profiles: At Most 2 required"},
      {{"diff", base_path, regressed_path, "--format", "csv", "--csv-table", "summary"},
       2,
       "summary"},
      {{"diff", base_path, "missing.json"}, 1, "missing.json: cannot open"},
  };
  for (const auto& test : cases) {
    CAPTURE(test.arguments);
    const tests::Run result = run(test.arguments);
    CHECK(result.status == test.status);
    // A refused run leaves standard output empty, so nothing half written reaches whatever reads
    // it.
    CHECK(result.out.empty());
    CHECK(result.err.starts_with("vorn-profile: "));
    CHECK(result.err.find(test.message) != std::string::npos);
    // Exactly one newline: the message is a single line, without a usage text after it.
    CHECK(std::count(result.err.begin(), result.err.end(), '\n') == 1);
  }
}

TEST_CASE("exchanges --causes prints the library's causes", "[program][causes]") {
  const tests::Run result = run({"exchanges", base_path, "--causes", "--format", "json"});
  INFO(result.err);
  REQUIRE(result.status == 0);
  const auto profile = load(base_path);
  const auto causes = vorn::profile::exchange_causes(profile);
  // The JSON output is held against the library's result whole; the table and CSV runs below are
  // checked only by marks and row counts.
  CHECK(result.out == json_of(causes) + "\n");

  const tests::Run table = run({"exchanges", base_path, "--causes", "--top", "1"});
  REQUIRE(table.status == 0);
  // With only the top cause asked for, the table still has to carry a row for the remainder.
  CHECK(table.out.find("(remainder)") != std::string::npos);
  CHECK(table.out.find("over all exchanges") != std::string::npos);

  const tests::Run csv = run({"exchanges", base_path, "--causes", "--format", "csv"});
  REQUIRE(csv.status == 0);
  // One row per exchange below the header, and one per cause in the causes table.
  CHECK(lines_of(csv.out).size() == causes.boundaries.size() + 1);
  const tests::Run cause_rows =
      run({"exchanges", base_path, "--causes", "--format", "csv", "--csv-table", "causes"});
  REQUIRE(cause_rows.status == 0);
  CHECK(lines_of(cause_rows.out).size() == causes.causes.size() + 1);
  // "summary" is refused as a table here, with status 2 like other wrong arguments.
  const tests::Run wrong_table =
      run({"exchanges", base_path, "--causes", "--format", "csv", "--csv-table", "summary"});
  CHECK(wrong_table.status == 2);
  CHECK(wrong_table.err.find("not a table of exchanges --causes") != std::string::npos);

  // --top belongs to the list of causes, so without --causes it is an error and is not silently
  // ignored.
  const tests::Run alone = run({"exchanges", base_path, "--top", "2"});
  CHECK(alone.status == 2);
  CHECK(alone.err.find("--top requires --causes") != std::string::npos);
}

// Ties the bundled example to the options that make it. A change to the generator or to the JSON
// it writes shows up here, and the example then has to be made again with these same options.
TEST_CASE("the second example is generated again byte for byte", "[program][generate]") {
  tests::Scratch scratch;
  const fs::path made = scratch.folder / "regressed.json";
  const tests::Run result =
      run({"generate", "--tiles", "48", "--supersteps", "30", "--seed", "2026", "--run-seed", "2",
           "--slow-kernel", "softmax=12", "-o", made.string()});
  REQUIRE(result.status == 0);
  // Both files are opened as binary so that no newline is translated and the comparison covers
  // every byte.
  std::ifstream left(made, std::ios::binary);
  std::ifstream right(regressed_path, std::ios::binary);
  // The empty braces make a default iterator, which marks the end of the stream.
  const std::string made_text{std::istreambuf_iterator<char>(left), {}};
  const std::string example_text{std::istreambuf_iterator<char>(right), {}};
  CHECK(made_text == example_text);

  // The kernel is given without "=" and a percentage, so the argument is refused before any
  // profile is made.
  const tests::Run bad =
      run({"generate", "--tiles", "2", "--supersteps", "2", "--slow-kernel", "softmax"});
  CHECK(bad.status == 2);
  CHECK(bad.err.find("NAME=PERCENT") != std::string::npos);
}

TEST_CASE("diff warns when the profiles were taken at different clocks", "[program][diff]") {
  tests::Scratch scratch;
  // Generates a small profile that differs from its siblings only in the clock, so any difference
  // between them comes from that option.
  const auto generated = [&](const std::string& name, const std::string& clock_hz) {
    const std::string path = (scratch.folder / name).string();
    const tests::Run made =
        run({"generate", "--tiles", "3", "--supersteps", "5", "--clock-hz", clock_hz, "-o", path});
    REQUIRE(made.status == 0);
    return path;
  };
  const std::string fast = generated("fast.json", "2000000000");
  const std::string slow = generated("slow.json", "1000000000");
  const std::string same = generated("same.json", "2000000000");

  const tests::Run mixed = run({"diff", fast, slow, "--format", "json"});
  INFO(mixed.err);
  // The warning goes to standard error, so standard output still parses as JSON and the status
  // stays 0.
  REQUIRE(mixed.status == 0);
  // The same program at half the clock: the same cycles, twice the milliseconds.
  const auto document = nlohmann::json::parse(mixed.out);
  // Stays 0 if the totals hold no profile span, which the REQUIRE after the loop turns into a
  // failure.
  std::uint64_t span_cycles = 0;
  for (const auto& total : document.at("totals")) {
    if (total.at("name") == "profile_span_cycles") {
      span_cycles = total.at("change").at("base_value");
      CHECK(total.at("change").at("new_value") == span_cycles);
    }
  }
  REQUIRE(span_cycles > 0);
  // Under a millisecond, spans are written with six decimals.
  REQUIRE(span_cycles < 1'000'000);
  std::array<char, 64> base_ms{};
  std::array<char, 64> new_ms{};
  // 2 GHz is 2e6 cycles per millisecond and 1 GHz is 1e6: a span of 500000 cycles gives "0.250000"
  // for the base and "0.500000" for the new profile.
  std::snprintf(base_ms.data(), base_ms.size(), "%.6f", static_cast<double>(span_cycles) / 2e6);
  std::snprintf(new_ms.data(), new_ms.size(), "%.6f", static_cast<double>(span_cycles) / 1e6);
  CHECK(mixed.err == std::string("vorn-profile: warning: the profiles were taken at different "
                                 "clocks, the base at 2000000000 Hz and the new one at 1000000000 "
                                 "Hz; cycles are compared as cycles. Profile span: base ") +
                         base_ms.data() + " ms, new " + new_ms.data() +
                         " ms, each at its own clock\n");

  // Equal clocks must give no warning, which shows that the message depends on the difference and
  // not on the option --clock-hz.
  const tests::Run alike = run({"diff", fast, same});
  CHECK(alike.status == 0);
  CHECK(alike.err.empty());
}
