// End-to-end tests of `vorn-profile whatif` and `vorn-profile advise`: the built program on
// the bundled example and small documents, its output checked against the library.
#include <algorithm>
#include <catch2/catch.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "program_run.hpp"
#include "text_lines.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/write.hpp"
#include "vorn/profile/whatif.hpp"

namespace {

namespace fs = std::filesystem;
namespace profile = vorn::profile;

const fs::path program = VORN_PROFILE_PROGRAM;
const fs::path examples = VORN_EXAMPLES_DIR;
const std::string example = (examples / "profile.json").string();

tests::Run run(const std::vector<std::string>& arguments) {
  return tests::run_program(program, arguments);
}

// REQUIRE ends the test case when the file does not load, so the dereference below runs only with
// a profile present. The profile is moved out of the local result, which is not used again.
vorn::package::LeanProfile load(const std::string& path) {
  auto loaded = vorn::json::load_profile_file(path);
  REQUIRE(loaded.has_value());
  return std::move(*loaded);
}

// The newline stands for the one the program prints after the record, so a caller can compare the
// program's whole output with this string byte for byte.
template <typename Record>
std::string json_of(const Record& record) {
  std::string out;
  vorn::json::write_record(out, record);
  return out + '\n';
}

// Binary mode keeps the bytes as given, without newline translation. The stream is a temporary, so
// it is flushed and closed at the end of the statement, before a test starts the program on the
// file.
void write_file(const fs::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

bool has_line_starting(const std::string& text, const std::string& start) {
  const auto lines = tests::lines_of(text);
  return std::ranges::any_of(lines,
                             [&](const std::string& line) { return line.starts_with(start); });
}

// Two tiles that meet one sync; tile 0 also syncs alone, which the model replays as a plain
// sample and the output must say.
constexpr std::string_view lonely_sync = R"({"clock_hz": 1000000000, "tiles": [
  {"physical_tile": 0, "samples": [
    {"step": {"kind": "compute", "kernel": "k", "operation": "work"}, "start_cycle": 0, "end_cycle": 100},
    {"step": {"kind": "synchronization", "phase": 1, "operation": "s1"}, "start_cycle": 100, "end_cycle": 210},
    {"step": {"kind": "synchronization", "phase": 9, "operation": "alone"}, "start_cycle": 210, "end_cycle": 230}]},
  {"physical_tile": 1, "samples": [
    {"step": {"kind": "compute", "kernel": "k", "operation": "work"}, "start_cycle": 0, "end_cycle": 200},
    {"step": {"kind": "synchronization", "phase": 1, "operation": "s1"}, "start_cycle": 200, "end_cycle": 205}]}]})";

}  // namespace

TEST_CASE("whatif prints the library's replay as JSON, a table and CSV", "[program][whatif]") {
  const std::vector<std::string> command = {"whatif",       example,   "--scale",
                                            "gemm-f16=0.8", "--scale", "kind:exchange=1/2"};
  // Each format runs on its own copy of the command, so the three runs differ only in --format.
  // The plain command, run further down, shows that the table is what comes without the option.
  auto as_json = command;
  as_json.insert(as_json.end(), {"--format", "json"});
  const tests::Run json_run = run(as_json);
  INFO(json_run.err);
  REQUIRE(json_run.status == 0);
  profile::WhatIf change;
  // The factor typed as 0.8 is expected as the exact fraction 4/5, and 1/2 as itself. The changes
  // stand in the order of the --scale options, since the comparison below is of whole texts.
  change.changes.push_back({.selector = *profile::parse_sample_selector("gemm-f16"),
                            .factor = {.numerator = 4, .denominator = 5}});
  change.changes.push_back({.selector = *profile::parse_sample_selector("kind:exchange"),
                            .factor = {.numerator = 1, .denominator = 2}});
  const auto expected = profile::what_if(load(example), change);
  REQUIRE(expected.has_value());
  CHECK(json_run.out == json_of(*expected));
  const auto document = nlohmann::json::parse(json_run.out);
  for (const char* field :
       {"observed_span_cycles", "replayed_span_cycles", "predicted_span_cycles"}) {
    CAPTURE(field);
    // The parser stores a non-negative whole number as unsigned, so a negative, fractional or
    // quoted span fails here before it is read as a 64-bit count below.
    CHECK(document.at(field).is_number_unsigned());
  }
  // Both factors are below 1, so the span must shrink. The prediction is held against the replay
  // without changes, not the observed span, so that a gap between model and measurement cannot
  // decide the check.
  CHECK(document.at("predicted_span_cycles").get<std::uint64_t>() <
        document.at("replayed_span_cycles").get<std::uint64_t>());

  const tests::Run table = run(command);
  REQUIRE(table.status == 0);
  CHECK(has_line_starting(table.out, "predicted span cycles"));
  CHECK(has_line_starting(table.out, "changes"));
  CHECK(has_line_starting(table.out, "barriers whose end moved most"));
  CHECK_FALSE(has_line_starting(table.out, "note:"));  // the example fits the model

  auto as_csv = command;
  as_csv.insert(as_csv.end(), {"--format", "csv"});
  const tests::Run csv = run(as_csv);
  REQUIRE(csv.status == 0);
  const auto lines = tests::lines_of(csv.out);
  // One header and one row for each of the two --scale options. REQUIRE is needed because the
  // checks below index all three lines.
  REQUIRE(lines.size() == 3);
  CHECK(lines[0] == "selector,factor,selected_step_count,selected_sample_count,selected_cycles");
  CHECK(lines[1].starts_with("gemm-f16,0.8,"));
  // The row shows the factor as a decimal: 1/2 on the command line comes out as 0.5. Rows follow
  // the order of the options.
  CHECK(lines[2].starts_with("kind:exchange,0.5,"));
}

TEST_CASE("whatif takes a query document's filters as a selector", "[program][whatif]") {
  const std::string query_path = (examples / "query.json").string();
  const tests::Run by_query =
      run({"whatif", example, "--scale", "query:" + query_path + "=0.9", "--format", "json"});
  INFO(by_query.err);
  REQUIRE(by_query.status == 0);
  // The example's query selects every compute step, as kind:compute does.
  const tests::Run by_kind =
      run({"whatif", example, "--scale", "kind:compute=0.9", "--format", "json"});
  REQUIRE(by_kind.status == 0);
  const auto left = nlohmann::json::parse(by_query.out);
  const auto right = nlohmann::json::parse(by_kind.out);
  // Two different selections could still predict the same span, so the number of selected samples
  // is compared as well.
  CHECK(left.at("predicted_span_cycles") == right.at("predicted_span_cycles"));
  CHECK(left.at("changes").at(0).at("selected_sample_count") ==
        right.at("changes").at(0).at("selected_sample_count"));
}

TEST_CASE("whatif and advise say when barriers do not fit the model", "[program][whatif]") {
  tests::Scratch scratch;
  const fs::path path = scratch.folder / "lonely.json";
  write_file(path, std::string(lonely_sync));
  // Neither command gets further options here: whatif without --scale must still replay the
  // document, succeed and print the note.
  for (const char* command : {"whatif", "advise"}) {
    CAPTURE(command);
    const tests::Run result = run({command, path.string()});
    INFO(result.err);
    REQUIRE(result.status == 0);
    // The one barrier is phase 9, which only tile 0 has. The expected text stops inside the
    // parenthesis, so the rest of the note's wording is left open.
    CHECK(has_line_starting(result.out, "note: 1 barriers do not fit the model (1 of one tile"));
  }
  // Tile 1 arrives last at 200; with k at half it arrives at 100, tile 0 at 50, and the sync
  // ends 10 and 5 cycles later: tile 0 then syncs alone for 20 more.
  const tests::Run half = run({"whatif", path.string(), "--scale", "k=0.5", "--format", "json"});
  REQUIRE(half.status == 0);
  const auto document = nlohmann::json::parse(half.out);
  CHECK(document.at("observed_span_cycles") == 230);
  // Tile 0 sets the span: 100 for the last arrival, 10 to the end of the sync and 20 alone make
  // 130, while tile 1 is done at 105. The sync cycles stay unscaled, because k selects only the
  // compute samples.
  CHECK(document.at("predicted_span_cycles") == 130);
  CHECK(document.at("single_tile_barrier_count") == 1);
}

TEST_CASE("advise prints the library's ranking as JSON, a table and CSV", "[program][whatif]") {
  const tests::Run json_run =
      run({"advise", example, "--group-by", "operation", "--factor", "0.8", "--format", "json"});
  INFO(json_run.err);
  REQUIRE(json_run.status == 0);
  const auto expected =
      profile::advise(load(example), {.group_by = profile::AdviceGroupBy::Operation,
                                      .factor = {.numerator = 4, .denominator = 5}});
  REQUIRE(expected.has_value());
  // Whole texts are compared, so the order of the groups and each printed number must agree with
  // the library, not just the set of names.
  CHECK(json_run.out == json_of(*expected));

  const tests::Run table = run({"advise", example});
  REQUIRE(table.status == 0);
  const auto lines = tests::lines_of(table.out);
  REQUIRE(lines.size() > 3);
  // With no options given, this line pins the program's defaults: groups by kernel and a factor of
  // 0.9.
  CHECK(lines[0].find("saving per kernel at factor 0.9") != std::string::npos);
  CHECK(lines[2].starts_with("group "));
  CHECK(has_line_starting(table.out, "balance saving cycles"));
  CHECK(has_line_starting(table.out, "waiting at barriers"));

  const tests::Run csv = run({"advise", example, "--format", "csv"});
  REQUIRE(csv.status == 0);
  const auto rows = tests::lines_of(csv.out);
  REQUIRE_FALSE(rows.empty());
  CHECK(rows[0].starts_with("name,sample_count,tile_cycles,tile_time_share,saving_cycles,"));
  // An empty options value takes the library's defaults, which must agree with the program's own
  // for the row count and the first name to match.
  const auto by_kernel = profile::advise(load(example), {});
  REQUIRE(by_kernel.has_value());
  CHECK(rows.size() == by_kernel->opportunities.size() + 1);
  // The comma makes the whole first field match: without it a name such as gemm would also accept
  // a row for gemm-f16.
  CHECK(rows[1].starts_with(by_kernel->opportunities.front().name + ","));
}

TEST_CASE("whatif and advise refuse bad selectors and factors with status 2", "[program][whatif]") {
  // Each case pairs a command with the start of its message, which repeats the argument as typed.
  // They cover a missing factor, one that is no number, a negative one and one too large, then an
  // unknown kind, an empty selector, an unknown selector prefix and an unknown grouping.
  const struct {
    std::vector<std::string> arguments;
    std::string message_start;
  } cases[] = {
      {{"whatif", example, "--scale", "gemm-f16"}, "vorn-profile: --scale gemm-f16: expected"},
      {{"whatif", example, "--scale", "gemm-f16=fast"},
       "vorn-profile: --scale gemm-f16=fast: a factor"},
      {{"whatif", example, "--scale", "gemm-f16=-0.5"},
       "vorn-profile: --scale gemm-f16=-0.5: a factor"},
      {{"whatif", example, "--scale", "kind:gpu=0.5"},
       "vorn-profile: --scale kind:gpu=0.5: a selector"},
      {{"whatif", example, "--scale", "=0.5"}, "vorn-profile: --scale =0.5: a selector"},
      {{"whatif", example, "--scale", "step:x=0.5"},
       "vorn-profile: --scale step:x=0.5: a selector"},
      {{"advise", example, "--factor", "2000"}, "vorn-profile: --factor 2000: a factor"},
      {{"advise", example, "--group-by", "tile"}, "vorn-profile: --group-by"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.arguments);
    const tests::Run result = run(c.arguments);
    CHECK(result.status == 2);
    // A refused command leaves standard output empty, so a reader of a pipe gets no partial
    // result.
    CHECK(result.out.empty());
    CHECK(result.err.starts_with(c.message_start));
    // Exactly one newline means a single line of message, with no usage text after it.
    CHECK(std::ranges::count(result.err, '\n') == 1);
  }
}

TEST_CASE("the help of whatif and advise is whole, with its examples", "[program][whatif]") {
  const struct {
    const char* command;
    const char* option;
  } cases[] = {{"whatif", "--scale SELECTOR=FACTOR"},
               {"advise", "--group-by ENUM:kernel|kind|operation"}};
  for (const auto& c : cases) {
    CAPTURE(c.command);
    const tests::Run help = run({"help", c.command});
    REQUIRE(help.status == 0);
    // The search is for the character itself. Written as a string literal it would be an empty
    // text, which is found at position 0 of any output.
    CHECK(help.out.find('\0') == std::string::npos);
    CHECK(help.out.find(c.option) != std::string::npos);
    CHECK(has_line_starting(help.out, "Examples:"));
    CHECK(has_line_starting(help.out, std::string("  vorn-profile ") + c.command + " run.json"));
  }
}
