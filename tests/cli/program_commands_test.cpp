// Each command run end to end on the bundled examples: it prints what the library answers,
// as the README and the help say.

#include <array>
#include <catch2/catch.hpp>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "program_cases.hpp"
#include "vorn/html/report.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/write.hpp"
#include "vorn/profile/calibration.hpp"
#include "vorn/profile/comparison.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/trace/trace.hpp"

namespace {

namespace fs = std::filesystem;

// The program, its runner and the bundled examples (program_cases.hpp).
using namespace tests;

// Runs the built program on the bundled examples and compares its status, output and written files
// with answers the tests compute by calling the library directly. example_profile loads the
// example afresh for each caller and ends the test at once when it cannot be read, so callers may
// use the result without a check. Expected text comes from the library's own writers and is
// compared byte for byte; a few counts and phrases are fixed by hand, so that a mistake shared by
// program and library still shows. Tests that write files do so in their own Scratch folder and
// share no state.
vorn::package::LeanProfile example_profile() {
  auto loaded = vorn::json::load_profile_file(examples / "profile.json");
  REQUIRE(loaded.has_value());
  return std::move(*loaded);
}

}  // namespace

TEST_CASE("query prints the library's query result as JSON", "[program]") {
  // The format is asked for by name because query prints a table without it.
  const Run result = run({"query", (examples / "profile.json").string(), "--query",
                          (examples / "query.json").string(), "--format", "json"});
  INFO(result.err);
  REQUIRE(result.status == 0);
  CHECK(result.err.empty());

  auto parameters = vorn::json::load_query_file(examples / "query.json");
  REQUIRE(parameters.has_value());
  // The same two files go through the library here, so the test checks how the program passes them
  // on, not the arithmetic of the query.
  const auto expected = vorn::profile::query(example_profile(), *parameters);
  // The library's text has no final newline; the program adds exactly one.
  CHECK(result.out == vorn::json::query_result_json(expected) + "\n");

  // These counts belong to the bundled profile and query together, so editing either example can
  // change them. at() throws on a missing key, so at_offset must be present and null, not left
  // out.
  const auto document = nlohmann::json::parse(result.out);
  CHECK(document.at("groups").size() == 8);
  CHECK(document.at("samples").size() == 5);
  CHECK(document.at("at_offset").is_null());
}

TEST_CASE("command-line options override the query document", "[program]") {
  // The query document and the options are given together, so each field has two possible sources.
  const Run result =
      run({"query", (examples / "profile.json").string(), "--query",
           (examples / "query.json").string(), "--group-by", "tile", "--limit", "2", "--tile", "3",
           "--tile", "5", "--metadata", "block=2", "--format", "json"});
  INFO(result.err);
  REQUIRE(result.status == 0);
  auto parameters = vorn::json::load_query_file(examples / "query.json");
  REQUIRE(parameters.has_value());
  // The expected query starts as the document and then has four fields replaced, as the options
  // should do. Fields without an option keep the document's values. The two --tile options add up
  // to one list, {3, 5}, which takes the place of the document's list and is not appended to it.
  parameters->group_by = vorn::profile::GroupBy::Tile;
  parameters->limit = 2;
  parameters->tiles = {3, 5};
  parameters->metadata = {{.name = "block", .value = "2"}};
  const auto expected = vorn::profile::query(example_profile(), *parameters);
  CHECK(result.out == vorn::json::query_result_json(expected) + "\n");
  const auto document = nlohmann::json::parse(result.out);
  REQUIRE(document.at("groups").size() == 2);
  // A set compares the names without their order, which depends on how the groups are ranked. The
  // byte comparison above already fixes that order.
  const std::set<std::string> names{document.at("groups")[0].at("name"),
                                    document.at("groups")[1].at("name")};
  CHECK(names == std::set<std::string>{"tile 3", "tile 5"});
}

TEST_CASE("query prints a table with the totals above and the samples below", "[program]") {
  // Without --format the answer is a table, and --sample-limit alone shapes it; there is no query
  // document here.
  const Run result = run({"query", (examples / "profile.json").string(), "--sample-limit", "3"});
  INFO(result.err);
  REQUIRE(result.status == 0);
  const auto profile = example_profile();
  const std::uint64_t samples = vorn::package::sample_count(profile);
  // The first line must open the output, with both counts taken from the loaded profile, so it
  // follows the example when that changes.
  CHECK(result.out.starts_with(std::to_string(profile.tiles.size()) + " tiles, " +
                               std::to_string(samples) + " samples, "));
  // The leading newline makes the match start a line, so the word inside some other line does not
  // pass for the column heading. The samples heading further down must likewise fill a line of its
  // own.
  CHECK(result.out.find("\ngroup ") != std::string::npos);
  CHECK(result.out.find("gemm-f16") != std::string::npos);
  CHECK(result.out.find("\nlongest samples\n") != std::string::npos);
}

TEST_CASE("exchanges prints the boundaries and the summary of the library", "[program]") {
  const Run result = run({"exchanges", (examples / "profile.json").string(), "--format", "json"});
  INFO(result.err);
  REQUIRE(result.status == 0);
  const auto expected = vorn::profile::analyze_exchanges(example_profile());
  CHECK(result.out == vorn::json::exchanges_json(expected) + "\n");
  const auto document = nlohmann::json::parse(result.out);
  CHECK(document.at("boundaries").size() == expected.boundaries.size());
  // Reads one figure back by its key, which ties the key's name in the JSON to the library's
  // field.
  CHECK(document.at("summary").at("exchange_samples") == expected.summary.exchange_sample_count);

  // The table form is checked only for its labels; its figures are covered by the JSON comparison
  // above.
  const Run table = run({"exchanges", (examples / "profile.json").string()});
  REQUIRE(table.status == 0);
  CHECK(table.out.find("arrival spread") != std::string::npos);
  CHECK(table.out.find("phase boundary cycles") != std::string::npos);
}

TEST_CASE("calibrate prints the database and writes it atomically with -o", "[program]") {
  const std::vector<vorn::package::LeanProfile> profiles{example_profile()};
  // The target and build id must be the same words as on the command lines below, as the whole
  // text is compared.
  const auto expected = vorn::profile::calibrate_profiles(profiles, "vorn21", "example");
  REQUIRE(expected.has_value());
  const std::string expected_text = vorn::json::calibration_json(*expected) + "\n";

  const Run printed = run({"calibrate", (examples / "profile.json").string(), "--target", "vorn21",
                           "--build-id", "example"});
  INFO(printed.err);
  REQUIRE(printed.status == 0);
  CHECK(printed.out == expected_text);
  CHECK(nlohmann::json::parse(printed.out).at("schema_version") == 1);

  // A fresh folder lets the count of its entries at the end reveal anything left beside the
  // database.
  Scratch scratch;
  const fs::path database = scratch.folder / "kernels.json";
  const Run written = run({"calibrate", (examples / "profile.json").string(), "--target", "vorn21",
                           "--build-id", "example", "-o", database.string()});
  REQUIRE(written.status == 0);
  // With -o the text goes to the file alone, so standard output stays empty.
  CHECK(written.out.empty());
  CHECK(read_file(database) == expected_text);
  // Nothing but the database is left in the folder: the temporary file was renamed.
  CHECK(std::distance(fs::directory_iterator(scratch.folder), fs::directory_iterator()) == 1);
}

TEST_CASE("a failed calibration prints its text and every file's clock, exits 1 and leaves no file",
          "[program]") {
  Scratch scratch;
  const fs::path other_clock = scratch.folder / "other.json";
  // This profile has no tiles but is well formed, so it loads and the failure comes from comparing
  // the clocks, not from reading the file.
  write_file(other_clock, R"({"clock_hz": 1000, "tiles": []})");
  const fs::path database = scratch.folder / "kernels.json";
  const Run result = run({"calibrate", (examples / "profile.json").string(), other_clock.string(),
                          "--target", "vorn21", "--build-id", "b", "-o", database.string()});
  CHECK(result.status == 1);
  CHECK(result.out.empty());
  // The files appear in the order of the command line, each with its own clock; 1850000000 Hz is
  // the bundled example's.
  CHECK(result.err ==
        "vorn-profile: profile clock frequencies differ: " + (examples / "profile.json").string() +
            " at 1850000000 Hz, " + other_clock.string() + " at 1000 Hz\n");
  CHECK_FALSE(fs::exists(database));
  // The one entry is other.json, written by the test itself, so neither a database nor a temporary
  // file remains.
  CHECK(std::distance(fs::directory_iterator(scratch.folder), fs::directory_iterator()) == 1);
}

TEST_CASE("generate writes the same loadable profile for the same seed", "[program]") {
  // One list serves both runs, so the seed and sizes cannot drift apart between them.
  const std::vector<std::string> arguments{"generate", "--tiles", "4", "--supersteps",
                                           "9",        "--seed",  "5"};
  const Run first = run(arguments);
  const Run second = run(arguments);
  REQUIRE(first.status == 0);
  CHECK(first.out == second.out);
  auto table_form = vorn::json::load_profile(first.out, "generated");
  REQUIRE(table_form.has_value());
  CHECK(table_form->tiles.size() == 4);

  // The inline form is generated from a copy of the same arguments, so only the way steps are
  // written may differ.
  auto with_inline = arguments;
  with_inline.push_back("--inline-steps");
  const Run inline_run = run(with_inline);
  REQUIRE(inline_run.status == 0);
  // The quotes are part of the search: the key "steps" must be absent, while a "step" inside a
  // sample does not match.
  CHECK(inline_run.out.find("\"steps\"") == std::string::npos);
  auto inline_form = vorn::json::load_profile(inline_run.out, "generated inline");
  REQUIRE(inline_form.has_value());
  // The texts differ, so the two forms are compared after loading, as profiles.
  CHECK(vorn::package::same_profile(*inline_form, *table_form));
}

TEST_CASE("trace writes the library's trace document, cut as the options say", "[program]") {
  Scratch scratch;
  const fs::path output = scratch.folder / "run.trace.json";
  const Run result =
      run({"trace", (examples / "profile.json").string(), "-o", output.string(), "--tiles",
           "0-3,40", "--phases", "1,4-9", "--from", "1000", "--to", "90000"});
  INFO(result.err);
  REQUIRE(result.status == 0);
  CHECK(result.out.empty());

  // Ranges include both ends: 0-3,40 becomes five tiles, and 1,4-9 becomes phase 1 and the six
  // phases from 4 to 9.
  vorn::trace::TraceOptions options;
  options.tiles = {0, 1, 2, 3, 40};
  options.phases = {1, 4, 5, 6, 7, 8, 9};
  options.from_offset_cycles = 1000;
  options.to_offset_cycles = 90000;
  // The program names the process after the file without its folder. The library is told the same
  // name here, or the documents would differ.
  options.process_name = "profile.json";
  std::string expected;
  // write_trace fills the string and reports failure through its result, so the result is required
  // before the text is used.
  REQUIRE(vorn::trace::write_trace(expected, example_profile(), options).has_value());
  CHECK(read_file(output) == expected + "\n");
  const auto document = nlohmann::json::parse(read_file(output));
  CHECK(document.at("otherData").at("tiles") == nlohmann::json::parse("[0,1,2,3,40]"));

  // Without -o the document goes to standard output.
  const Run whole = run({"trace", (examples / "profile.json").string()});
  REQUIRE(whole.status == 0);
  // 12524 is the event count of the whole bundled profile, uncut. The messages about --max-events
  // here and in the error tests repeat it, so a changed example means changing all of them.
  CHECK(nlohmann::json::parse(whole.out).at("otherData").at("events") == 12524);

  // The options that shape the document reach the library.
  const Run shaped = run({"trace", (examples / "profile.json").string(), "--no-activities",
                          "--tiles-per-process", "16", "--counter-bins", "10"});
  REQUIRE(shaped.status == 0);
  // Only the fields named by the options are set; the others stay at the library's defaults, which
  // the program must therefore use too.
  vorn::trace::TraceOptions shaped_options;
  shaped_options.activities = false;
  shaped_options.tiles_per_process = 16;
  shaped_options.counter_bins = 10;
  shaped_options.process_name = "profile.json";
  std::string shaped_expected;
  REQUIRE(vorn::trace::write_trace(shaped_expected, example_profile(), shaped_options).has_value());
  CHECK(shaped.out == shaped_expected + "\n");
}

TEST_CASE("a trace past its limit names the tiles that fit, and they do", "[program]") {
  const std::string profile = (examples / "profile.json").string();
  // The limit is the caller's: a usage error, as generate's --max-bytes is.
  const Run refused = run({"trace", profile, "--max-events", "6000"});
  CHECK(refused.status == 2);
  CHECK(refused.err ==
        "vorn-profile: the trace would hold 12524 events, more than --max-events 6000; --tiles "
        "0-21 fits, as does --no-activities; or cut it with --tiles, --phases or --from/--to, "
        "or raise --max-events\n");
  // The advice in the message is tried out. Tiles 0-21 fit and 0-22 do not, so the range named is
  // the longest from tile 0 that stays within 6000 events, and dropping the activities is enough
  // by itself.
  CHECK(run({"trace", profile, "--max-events", "6000", "--tiles", "0-21"}).status == 0);
  CHECK(run({"trace", profile, "--max-events", "6000", "--tiles", "0-22"}).status == 2);
  CHECK(run({"trace", profile, "--max-events", "6000", "--no-activities"}).status == 0);
}

TEST_CASE("trace --stats ends with the events and megabytes written", "[program]") {
  Scratch scratch;
  const fs::path output = scratch.folder / "run.trace.json";
  const std::string profile = (examples / "profile.json").string();
  const Run result = run({"trace", profile, "-o", output.string(), "--stats"});
  INFO(result.err);
  REQUIRE(result.status == 0);
  // The load line must come first on standard error, and the analysis line must start a line later
  // on.
  CHECK(result.err.starts_with("load:     "));
  CHECK(result.err.find("\nanalysis: ") != std::string::npos);
  // The search runs from the end and includes the newline before the word, so it finds the last
  // line that starts this way.
  const auto last = result.err.rfind("\noutput:   ");
  REQUIRE(last != std::string::npos);
  const auto document = nlohmann::json::parse(read_file(output));
  // The expected line is built from the written file: the event count the document states and the
  // file's size, with a megabyte as 1000000 bytes and one decimal. A file of 2340000 bytes gives
  // 2.3 MB.
  std::array<char, 80> expected{};
  std::snprintf(expected.data(), expected.size(), "output:   %llu events, %.1f MB\n",
                document.at("otherData").at("events").get<unsigned long long>(),
                static_cast<double>(fs::file_size(output)) / 1e6);
  // Skipping the newline leaves everything up to the end of the output, so equality also proves
  // that nothing follows this line.
  CHECK(result.err.substr(last + 1) == expected.data());

  // A refused trace says why and nothing more.
  const Run refused = run({"trace", profile, "--max-events", "10", "--stats"});
  CHECK(refused.status == 2);
  CHECK(refused.err.starts_with("vorn-profile: the trace would hold "));
  CHECK(refused.err.find("output:") == std::string::npos);
}

TEST_CASE("report writes the library's page atomically", "[program]") {
  Scratch scratch;
  const fs::path output = scratch.folder / "run.html";
  const Run result = run(
      {"report", (examples / "profile.json").string(), "-o", output.string(), "--kernels", "3"});
  INFO(result.err);
  REQUIRE(result.status == 0);
  CHECK(result.out.empty());

  // Without --title the page is titled after the file's name, without its folder.
  vorn::html::ReportOptions options;
  options.title = "profile.json";
  options.kernel_limit = 3;
  std::string expected;
  vorn::html::render_report(expected, vorn::html::gather_report(example_profile(), options));
  // The page is compared as it stands; unlike the JSON commands, report adds no newline of its
  // own.
  CHECK(read_file(output) == expected);
  CHECK(std::distance(fs::directory_iterator(scratch.folder), fs::directory_iterator()) == 1);

  // The angle brackets would become a tag if the title went into the page unescaped.
  const Run titled = run({"report", (examples / "profile.json").string(), "--title", "<nightly>"});
  REQUIRE(titled.status == 0);
  CHECK(titled.out.find("data-field=\"title\">&lt;nightly&gt;</p>") != std::string::npos);
  // The page's trace commands name the file it was made from, not its title.
  CHECK(titled.out.find("vorn-profile trace profile.json --phases ") != std::string::npos);

  // The page shows commands meant to be pasted into a shell. This name holds a command
  // substitution, so it must stand in single quotes, where a shell leaves it as text; the quotes
  // themselves appear as &#39; in HTML. Running in the scratch folder lets the file be given by
  // its bare name.
  fs::copy_file(examples / "profile.json", scratch.folder / "run $(touch planted).json");
  const Run hostile = run({"report", "run $(touch planted).json"}, scratch.folder);
  REQUIRE(hostile.status == 0);
  CHECK(hostile.out.find("vorn-profile trace &#39;run $(touch planted).json&#39; --phases ") !=
        std::string::npos);
  // A profile read from standard input has no file name, so the page's commands repeat the dash.
  const Run piped =
      run({"report", "-"}, {}, Streams{.input = examples / "profile.json", .error = {}});
  REQUIRE(piped.status == 0);
  CHECK(piped.out.find("vorn-profile trace - --phases ") != std::string::npos);
}

TEST_CASE("diff --format html and report of two profiles write the comparison page", "[program]") {
  Scratch scratch;
  const std::string base = (examples / "profile.json").string();
  const std::string changed = (examples / "regressed.json").string();
  const fs::path output = scratch.folder / "diff.html";
  // Asks for a page and a failing status at once, to show that --fail-on does not keep the file
  // from being written.
  const Run diff = run(
      {"diff", base, changed, "--format", "html", "-o", output.string(), "--fail-on", "slower"});
  INFO(diff.err);
  // The example's regression makes one group slower: the page is written, then the status.
  CHECK(diff.status == 3);
  CHECK(diff.err.find("softmax") != std::string::npos);

  const auto base_profile = example_profile();
  const auto new_profile = vorn::json::load_profile_file(examples / "regressed.json");
  REQUIRE(new_profile);
  // A default query and default comparison options stand for a command line that gives no filters.
  const vorn::profile::Query parameters;
  auto comparison = vorn::profile::compare_profiles(base_profile, *new_profile, parameters, {});
  REQUIRE(comparison);
  // The comparison is moved into the contents and must not be read afterwards. The titles are set
  // separately, since gathering gets the profiles and not their file names.
  vorn::html::ComparisonContents contents =
      vorn::html::gather_comparison(base_profile, *new_profile, parameters, std::move(*comparison));
  contents.base_title = "profile.json";
  contents.new_title = "regressed.json";
  std::string expected;
  vorn::html::render_comparison(expected, contents);
  CHECK(read_file(output) == expected);
  // report given two profiles must print the very page that diff wrote to its file.
  CHECK(run({"report", base, changed}).out == expected);

  // Three refusals with status 2: a third profile, a CSV table chosen for an HTML page, and an
  // unknown format. Each message must name the argument at fault.
  for (const auto& [arguments, fragment] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"report", base, changed, base}, "profile"},
           {{"diff", base, changed, "--format", "html", "--csv-table", "groups"}, "--csv-table"},
           {{"diff", base, changed, "--format", "page"}, "--format"}}) {
    const Run refused = run(arguments);
    CHECK(refused.status == 2);
    CHECK(refused.err.find(fragment) != std::string::npos);
  }
}

TEST_CASE("help and version work as in git-style programs", "[program]") {
  const Run program_help = run({"--help"});
  CHECK(program_help.status == 0);
  CHECK(program_help.out.find("Usage: vorn-profile [OPTIONS]") != std::string::npos);
  // The help command and the --help option must print the same text, for the program here and for
  // each listed command below.
  CHECK(run({"help"}).out == program_help.out);
  // The loop variable is a std::string, not a literal's pointer, so it can be joined with + below.
  for (const std::string command :
       {"query", "exchanges", "calibrate", "generate", "trace", "report"}) {
    CAPTURE(command);
    const Run help = run({command, "--help"});
    CHECK(help.status == 0);
    CHECK(help.out.find("Examples:") != std::string::npos);
    CHECK(help.out.find("Usage: vorn-profile " + command + " [OPTIONS]") != std::string::npos);
    const Run asked = run({"help", command});
    CHECK(asked.status == 0);
    CHECK(asked.out == help.out);
    const Run version = run({command, "--version"});
    CHECK(version.status == 0);
    CHECK(version.out == run({"--version"}).out);
  }
  // The version project() gives in CMakeLists.txt, which the Python package says too.
  const Run version = run({"--version"});
  CHECK(version.status == 0);
  CHECK(version.out == std::string("vorn-profile ") + VORN_VERSION + "\n");
}

// The README promises what its "$ vorn-profile ..." lines print: each runs as written from
// the project's folder, and every output line the README shows comes out in that order
// ("..." stands for lines left out, and ends a line cut short).
TEST_CASE("the commands of the README run as written and print what it shows", "[program]") {
  // The README and the paths its commands use are relative to the folder that holds the examples.
  const fs::path project = examples.parent_path();
  std::istringstream readme(read_file(project / "README.md"));
  std::vector<std::pair<std::string, std::vector<std::string>>> commands;
  // True while the lines read belong to the output of the last command collected. Since only a
  // command line sets it, commands.back() exists whenever it is used.
  bool in_output = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.starts_with("$ vorn-profile ")) {
      // Drops the prompt, the dollar sign and its space. This test must come before the one for
      // other prompts, which would match the same line and end the output.
      commands.push_back({line.substr(2), {}});
      in_output = true;
    } else if (line.starts_with("```") || line.starts_with("$ ")) {
      in_output = false;
    } else if (in_output && line != "...") {
      commands.back().second.push_back(line);
    }
  }
  // Guards against a README whose layout has changed: with no commands found, the loop below would
  // pass without running anything.
  REQUIRE(commands.size() >= 4);
  for (const auto& [command, shown] : commands) {
    CAPTURE(command);
    std::istringstream words(command);
    // Words are split at white space alone, with no shell in between, so quotes, pipes and
    // redirections in a README command would reach the program as plain arguments.
    std::vector<std::string> arguments{std::istream_iterator<std::string>(words), {}};
    arguments.erase(arguments.begin());  // the program's own name
    const Run result = run(arguments, project);
    INFO(result.err);
    REQUIRE(result.status == 0);
    std::istringstream printed(result.out);
    std::string actual;
    for (const auto& expected : shown) {
      CAPTURE(expected);
      const auto cut = expected.find("...");
      // With no dots in the line, cut is npos and start is the whole line. With them, only the
      // part before counts: "abc..." accepts a printed "abcdef".
      const std::string start = expected.substr(0, cut);
      bool found = false;
      // Reading goes on from where the last match stopped, which is what enforces the order;
      // printed lines that the README leaves out are skipped. A line that is not found uses up the
      // rest, so the shown lines after it fail as well.
      while (!found && std::getline(printed, actual)) {
        found = cut == std::string::npos ? actual == expected : actual.starts_with(start);
      }
      CHECK(found);
    }
  }
}

TEST_CASE("no sample matched is said only when none did", "[program]") {
  const std::string profile = (examples / "profile.json").string();
  struct Case {
    std::vector<std::string> arguments;
    bool says_none;
  };
  // A limit of 0 shows no groups although samples matched, so the message would be untrue there.
  // An unknown kernel matches nothing, which is an answer and not an error: the status is 0 in
  // both cases.
  for (const Case& c : {Case{{"query", profile, "--limit", "0"}, false},
                        Case{{"query", profile, "--kernel", "no such kernel"}, true}}) {
    CAPTURE(c.arguments);
    const Run result = run(c.arguments);
    REQUIRE(result.status == 0);
    // Comparing the two truth values checks both directions, that the message appears when due and
    // is absent otherwise.
    CHECK((result.out.find("no sample matched") != std::string::npos) == c.says_none);
  }
}
