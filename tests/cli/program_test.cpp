// End-to-end tests of the vorn-profile program: the built program runs on the bundled
// example and on small documents, and its output is checked against the libraries.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <catch2/catch.hpp>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "compression.hpp"
#include "program_run.hpp"
#include "vorn/html/report.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/write.hpp"
#include "vorn/profile/calibration.hpp"
#include "vorn/profile/comparison.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/trace/trace.hpp"

// Runs the built program through its commands and compares what it prints or writes with what the
// libraries produce for the same input. A test passes words to run, which returns the exit status
// and both captured streams; the expected text is then built from example_profile and a library
// call, or taken from a second run in another form. Fixed counts and messages pin results that
// program and library could otherwise get wrong together. Files the tests create go into Scratch
// folders, so the bundled examples stay untouched. environ serves the one test that spawns the
// program itself.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Both paths are macros set by the build, so the tests run the program that was just built, from
// whatever folder they are started in.
const fs::path program = VORN_PROFILE_PROGRAM;
// The README test takes the parent of this path as the project's folder, so the examples must lie
// directly in it and the path must not end with a slash, for which parent_path would give the same
// folder back.
const fs::path examples = VORN_EXAMPLES_DIR;

using tests::Run;
using tests::Scratch;
using tests::Streams;

// Binary mode keeps the bytes as they are, which the exact comparisons need. A file that cannot be
// opened reads as an empty string. On a FIFO the call waits for a writer and returns when the
// writing end is closed.
std::string read_file(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The stream is a temporary that is flushed and closed at the end of
// the statement, so a program started next sees the whole text.
void write_file(const fs::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// Runs the program, its standard output and error captured; in `folder` when one is given.
Run run(const std::vector<std::string>& arguments, const fs::path& folder = {},
        const Streams& streams = {}) {
  // The arguments travel as separate words, so spaces, quotes and "$(" in a file name reach the
  // program unchanged.
  return tests::run_program(program, arguments, folder, streams);
}

// Rows of cells of a CSV text as RFC 4180 reads it: quoted cells may hold commas, line
// breaks and doubled quotes.
std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  // A walk over the characters with one flag, quoted, that says whether commas and line breaks are
  // text or separators. For the line x,"a,""b""" the cells are x and a,"b" : the comma inside the
  // quotes is kept and each doubled quote becomes one.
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
        // A doubled quote stands for one quote; stepping over the second keeps it from being taken
        // as the end of the cell.
        cell += '"';
        ++at;
      } else {
        // A single quote ends the quoted part, so the comma or line break after it separates
        // again.
        quoted = false;
      }
    } else if (character == '"') {
      quoted = true;
    } else if (character == ',' || character == '\n') {
      // A moved-from string has an unspecified value, so it is cleared before the next cell is
      // gathered in it; the same holds for row below.
      row.push_back(std::move(cell));
      cell.clear();
      // A row is stored when its line break is read. A last line without one would be missing from
      // the result, so the row count checked by the caller also covers the final line break.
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
  // Strings are handled apart from dump, which would put them in quotes and escape their contents.
  if (value.is_string()) {
    return value.get<std::string>();
  }
  // Both shapes give words joined by single spaces: the object {"block": "2"} becomes block=2, and
  // the list [{"name": "shape", "value": "4,8"}] becomes shape=4,8.
  if (value.is_object() || value.is_array()) {
    std::string words;
    for (const auto& [name, entry] : value.items()) {
      words += words.empty() ? "" : " ";
      // For an object, name is the key and its value must be a string, since get throws on another
      // type. For an array, name is just the index and is not used; the words come from the
      // entry's own two fields.
      words += value.is_object() ? name + "=" + entry.get<std::string>()
                                 : entry.at("name").get<std::string>() + "=" +
                                       entry.at("value").get<std::string>();
    }
    return words;
  }
  // Numbers and booleans are left here, and their JSON text is also their cell text: 42 is 42 and
  // true is true.
  return value.dump();
}

// Checks a CSV table against the JSON records it stands for: one row per record, and in
// every column the record's field of that name (a nested record's fields spread out).
void check_csv_matches(const std::string& csv, const std::vector<nlohmann::json>& records) {
  const auto rows = parse_csv(csv);
  // The extra row is the header. The count has to be settled first, because rows.front() and
  // rows[index + 1] below rely on it.
  REQUIRE(rows.size() == records.size() + 1);
  const auto& header = rows.front();
  for (std::size_t index = 0; index < records.size(); ++index) {
    // A nested record's fields under their own names, and under "<field>_<name>" for the
    // tables that name them after the field (the changes of a diff group).
    nlohmann::json flat = records[index];
    // The loop reads the original record while the additions go into flat, so inserting keys does
    // not disturb the iteration.
    for (const auto& [name, value] : records[index].items()) {
      // The dimensions map is one column of its own, shown as name=value words by cell_of, so it
      // is not spread out.
      if (value.is_object() && name != "dimensions") {
        for (const auto& [inner, inner_value] : value.items()) {
          // A record {"name": "g", "change": {"cycles": 5}} gains change_cycles and cycles, both
          // 5. The short name is added just when it is free, so a field of the outer record is
          // never hidden by a nested one.
          flat[name + "_" + inner] = inner_value;
          if (!flat.contains(inner)) {
            flat[inner] = inner_value;
          }
        }
      }
    }
    // A cell lost or split by wrong quoting changes the width of the row; checking it here also
    // keeps the column index below in range.
    REQUIRE(rows[index + 1].size() == header.size());
    for (std::size_t column = 0; column < header.size(); ++column) {
      CAPTURE(index, header[column]);
      // The header decides what is compared: a column whose name matches no field of the record
      // stops the test here.
      REQUIRE(flat.contains(header[column]));
      const auto& value = flat.at(header[column]);
      const std::string& cell = rows[index + 1][column];
      // Floating-point cells are compared as numbers, since one value can be written in several
      // ways. The comparison is exact, so the table must print enough digits to give the same
      // double back.
      if (value.is_number_float()) {
        CHECK(std::stod(cell) == value.get<double>());
      } else {
        CHECK(cell == cell_of(value));
      }
    }
  }
}

// Loads the file anew on each call, so a test may change or move its profile without touching
// another's. A failed load ends the calling test at the REQUIRE, before the result is taken out of
// its wrapper.
vorn::package::LeanProfile example_profile() {
  auto loaded = vorn::json::load_profile_file(examples / "profile.json");
  REQUIRE(loaded.has_value());
  return std::move(*loaded);
}

}  // namespace

TEST_CASE("query prints the library's query result as JSON", "[program]") {
  const Run result = run({"query", (examples / "profile.json").string(), "--query",
                          (examples / "query.json").string(), "--format", "json"});
  INFO(result.err);
  REQUIRE(result.status == 0);
  CHECK(result.err.empty());

  // The library gets the same query document as the program, so the two texts must agree byte for
  // byte; the program adds one line break at the end.
  auto parameters = vorn::json::load_query_file(examples / "query.json");
  REQUIRE(parameters.has_value());
  const auto expected = vorn::profile::query(example_profile(), *parameters);
  CHECK(result.out == vorn::json::query_result_json(expected) + "\n");

  const auto document = nlohmann::json::parse(result.out);
  // The program prints through the same library functions as the expected text, so equality alone
  // would not notice a change in both. These fixed counts for the bundled example do.
  CHECK(document.at("groups").size() == 8);
  CHECK(document.at("samples").size() == 5);
  CHECK(document.at("at_offset").is_null());
}

TEST_CASE("command-line options override the query document", "[program]") {
  // The options are given next to a query document that is also read, which makes the two sources
  // compete for the same fields.
  const Run result =
      run({"query", (examples / "profile.json").string(), "--query",
           (examples / "query.json").string(), "--group-by", "tile", "--limit", "2", "--tile", "3",
           "--tile", "5", "--metadata", "block=2", "--format", "json"});
  INFO(result.err);
  REQUIRE(result.status == 0);
  auto parameters = vorn::json::load_query_file(examples / "query.json");
  REQUIRE(parameters.has_value());
  // Just the fields named on the command line are replaced; what else the document sets stays in
  // force. The repeated --tile words add up to the list {3, 5} instead of the last one winning.
  parameters->group_by = vorn::profile::GroupBy::Tile;
  parameters->limit = 2;
  parameters->tiles = {3, 5};
  parameters->metadata = {{.name = "block", .value = "2"}};
  const auto expected = vorn::profile::query(example_profile(), *parameters);
  CHECK(result.out == vorn::json::query_result_json(expected) + "\n");
  const auto document = nlohmann::json::parse(result.out);
  REQUIRE(document.at("groups").size() == 2);
  // A set leaves the order of the two groups out of the comparison.
  const std::set<std::string> names{document.at("groups")[0].at("name"),
                                    document.at("groups")[1].at("name")};
  CHECK(names == std::set<std::string>{"tile 3", "tile 5"});
}

TEST_CASE("query prints a table with the totals above and the samples below", "[program]") {
  const Run result = run({"query", (examples / "profile.json").string(), "--sample-limit", "3"});
  INFO(result.err);
  REQUIRE(result.status == 0);
  const auto profile = example_profile();
  const std::uint64_t samples = vorn::package::sample_count(profile);
  // The counts come from the loaded profile, so the first line is checked without writing the
  // example's size down here.
  CHECK(result.out.starts_with(std::to_string(profile.tiles.size()) + " tiles, " +
                               std::to_string(samples) + " samples, "));
  // The line break in front makes the match start at the beginning of a line, so a "group" inside
  // other text does not count.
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
  // The sizes are read back from the parsed text, which shows that the field names and the nesting
  // are as expected.
  CHECK(document.at("boundaries").size() == expected.boundaries.size());
  CHECK(document.at("summary").at("exchange_samples") == expected.summary.exchange_sample_count);

  const Run table = run({"exchanges", (examples / "profile.json").string()});
  REQUIRE(table.status == 0);
  CHECK(table.out.find("arrival spread") != std::string::npos);
  CHECK(table.out.find("phase boundary cycles") != std::string::npos);
}

TEST_CASE("calibrate prints the database and writes it atomically with -o", "[program]") {
  const std::vector<vorn::package::LeanProfile> profiles{example_profile()};
  // The library is given the same target and build id as the command line, since both go into the
  // comparison of the whole text.
  const auto expected = vorn::profile::calibrate_profiles(profiles, "vorn21", "example");
  REQUIRE(expected.has_value());
  const std::string expected_text = vorn::json::calibration_json(*expected) + "\n";

  const Run printed = run({"calibrate", (examples / "profile.json").string(), "--target", "vorn21",
                           "--build-id", "example"});
  INFO(printed.err);
  REQUIRE(printed.status == 0);
  CHECK(printed.out == expected_text);
  CHECK(nlohmann::json::parse(printed.out).at("schema_version") == 1);

  Scratch scratch;
  const fs::path database = scratch.folder / "kernels.json";
  const Run written = run({"calibrate", (examples / "profile.json").string(), "--target", "vorn21",
                           "--build-id", "example", "-o", database.string()});
  REQUIRE(written.status == 0);
  // With -o the standard output stays empty, and the file holds the same bytes that were printed
  // without it.
  CHECK(written.out.empty());
  CHECK(read_file(database) == expected_text);
  // Nothing but the database is left in the folder: the temporary file was renamed.
  CHECK(std::distance(fs::directory_iterator(scratch.folder), fs::directory_iterator()) == 1);
}

TEST_CASE("a failed calibration prints its text and every file's clock, exits 1 and leaves no file",
          "[program]") {
  Scratch scratch;
  const fs::path other_clock = scratch.folder / "other.json";
  // This profile has no tiles and is valid apart from its clock, so the differing frequency, 1000
  // against 1850000000, is what makes the calibration fail.
  write_file(other_clock, R"({"clock_hz": 1000, "tiles": []})");
  const fs::path database = scratch.folder / "kernels.json";
  const Run result = run({"calibrate", (examples / "profile.json").string(), other_clock.string(),
                          "--target", "vorn21", "--build-id", "b", "-o", database.string()});
  CHECK(result.status == 1);
  CHECK(result.out.empty());
  // The whole message is compared, so the order of the files, which is that of the command line,
  // is fixed too.
  CHECK(result.err ==
        "vorn-profile: profile clock frequencies differ: " + (examples / "profile.json").string() +
            " at 1850000000 Hz, " + other_clock.string() + " at 1000 Hz\n");
  CHECK_FALSE(fs::exists(database));
  // The one entry is other.json, the input; neither the database nor a temporary file may stand
  // beside it.
  CHECK(std::distance(fs::directory_iterator(scratch.folder), fs::directory_iterator()) == 1);
}

TEST_CASE("generate writes the same loadable profile for the same seed", "[program]") {
  // Both runs share this list, including the seed, so a difference between them could come just
  // from something outside the arguments.
  const std::vector<std::string> arguments{"generate", "--tiles", "4", "--supersteps",
                                           "9",        "--seed",  "5"};
  const Run first = run(arguments);
  const Run second = run(arguments);
  REQUIRE(first.status == 0);
  CHECK(first.out == second.out);
  auto table_form = vorn::json::load_profile(first.out, "generated");
  REQUIRE(table_form.has_value());
  CHECK(table_form->tiles.size() == 4);

  auto with_inline = arguments;
  with_inline.push_back("--inline-steps");
  const Run inline_run = run(with_inline);
  REQUIRE(inline_run.status == 0);
  // The quotes are part of the search text: the inline form still has a "step" in its samples, but
  // must have no shared "steps" table.
  CHECK(inline_run.out.find("\"steps\"") == std::string::npos);
  auto inline_form = vorn::json::load_profile(inline_run.out, "generated inline");
  REQUIRE(inline_form.has_value());
  // The two documents differ as text, so they are compared as loaded profiles.
  CHECK(vorn::package::same_profile(*inline_form, *table_form));
}

TEST_CASE("trace writes the library's trace document, cut as the options say", "[program]") {
  Scratch scratch;
  const fs::path output = scratch.folder / "run.trace.json";
  // Tiles and phases are given as mixed lists of single numbers and ranges, to be set against the
  // written-out lists below.
  const Run result =
      run({"trace", (examples / "profile.json").string(), "-o", output.string(), "--tiles",
           "0-3,40", "--phases", "1,4-9", "--from", "1000", "--to", "90000"});
  INFO(result.err);
  REQUIRE(result.status == 0);
  CHECK(result.out.empty());

  vorn::trace::TraceOptions options;
  // A range includes both its ends: 0-3,40 means 0, 1, 2, 3 and 40, and 1,4-9 means 1 and the six
  // numbers from 4 to 9.
  options.tiles = {0, 1, 2, 3, 40};
  options.phases = {1, 4, 5, 6, 7, 8, 9};
  options.from_offset_cycles = 1000;
  options.to_offset_cycles = 90000;
  // The trace carries the file's name without its folder, so the text does not depend on where the
  // examples lie.
  options.process_name = "profile.json";
  std::string expected;
  REQUIRE(vorn::trace::write_trace(expected, example_profile(), options).has_value());
  CHECK(read_file(output) == expected + "\n");
  const auto document = nlohmann::json::parse(read_file(output));
  // Reading the tiles back from the document checks the cut itself, apart from the comparison with
  // the library.
  CHECK(document.at("otherData").at("tiles") == nlohmann::json::parse("[0,1,2,3,40]"));

  // Without -o the document goes to standard output.
  const Run whole = run({"trace", (examples / "profile.json").string()});
  REQUIRE(whole.status == 0);
  // The number of events in the uncut example. The tests of the limits below state the same number
  // in their messages, so a changed example has to be followed there too.
  CHECK(nlohmann::json::parse(whole.out).at("otherData").at("events") == 12524);

  // The options that shape the document reach the library.
  const Run shaped = run({"trace", (examples / "profile.json").string(), "--no-activities",
                          "--tiles-per-process", "16", "--counter-bins", "10"});
  REQUIRE(shaped.status == 0);
  vorn::trace::TraceOptions shaped_options;
  // Each value is meant to differ from the default, so an option that was parsed but not passed on
  // would change the text.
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
  // The next two runs test the suggestion at its edge: tiles 0-21 are accepted and one more tile,
  // 0-22, is refused, so the range named is the longest one from 0 that fits.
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
  CHECK(result.err.starts_with("load:     "));
  CHECK(result.err.find("\nanalysis: ") != std::string::npos);
  // The search runs from the end and includes the line break in front, so it finds the last line
  // that starts with this word; last + 1 below steps over that break.
  const auto last = result.err.rfind("\noutput:   ");
  REQUIRE(last != std::string::npos);
  const auto document = nlohmann::json::parse(read_file(output));
  std::array<char, 80> expected{};
  // A megabyte is 1,000,000 bytes here and is shown with one decimal, so a file of 1,234,567 bytes
  // gives 1.2 MB. The event count is taken from the written document itself.
  std::snprintf(expected.data(), expected.size(), "output:   %llu events, %.1f MB\n",
                document.at("otherData").at("events").get<unsigned long long>(),
                static_cast<double>(fs::file_size(output)) / 1e6);
  // The rest of the text is compared up to its end, so nothing may follow this line.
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

  vorn::html::ReportOptions options;
  // Without --title the page is titled with the file's name alone, which the library has to be
  // told here.
  options.title = "profile.json";
  options.kernel_limit = 3;
  std::string expected;
  vorn::html::render_report(expected, vorn::html::gather_report(example_profile(), options));
  // The page is compared without an added line break, unlike the JSON outputs.
  CHECK(read_file(output) == expected);
  CHECK(std::distance(fs::directory_iterator(scratch.folder), fs::directory_iterator()) == 1);

  const Run titled = run({"report", (examples / "profile.json").string(), "--title", "<nightly>"});
  REQUIRE(titled.status == 0);
  // The angle brackets of the title must arrive as entities, or a browser would read them as a
  // tag.
  CHECK(titled.out.find("data-field=\"title\">&lt;nightly&gt;</p>") != std::string::npos);
  // The page's trace commands name the file it was made from, not its title.
  CHECK(titled.out.find("vorn-profile trace profile.json --phases ") != std::string::npos);

  // The name holds spaces and a command substitution, so the trace command shown on the page works
  // in a shell just when the name is in single quotes.
  fs::copy_file(examples / "profile.json", scratch.folder / "run $(touch planted).json");
  const Run hostile = run({"report", "run $(touch planted).json"}, scratch.folder);
  REQUIRE(hostile.status == 0);
  // &#39; is the single quote as HTML text, so the reader sees and copies the name in plain single
  // quotes.
  CHECK(hostile.out.find("vorn-profile trace &#39;run $(touch planted).json&#39; --phases ") !=
        std::string::npos);
  const Run piped =
      run({"report", "-"}, {}, Streams{.input = examples / "profile.json", .error = {}});
  REQUIRE(piped.status == 0);
  // A profile from standard input has no file name, so the command on the page repeats the "-".
  CHECK(piped.out.find("vorn-profile trace - --phases ") != std::string::npos);
}

TEST_CASE("diff --format html and report of two profiles write the comparison page", "[program]") {
  Scratch scratch;
  const std::string base = (examples / "profile.json").string();
  const std::string changed = (examples / "regressed.json").string();
  const fs::path output = scratch.folder / "diff.html";
  // With --fail-on the run has two results to give, the page and a status of its own.
  const Run diff = run(
      {"diff", base, changed, "--format", "html", "-o", output.string(), "--fail-on", "slower"});
  INFO(diff.err);
  // The example's regression makes one group slower: the page is written, then the status.
  CHECK(diff.status == 3);
  CHECK(diff.err.find("softmax") != std::string::npos);

  const auto base_profile = example_profile();
  const auto new_profile = vorn::json::load_profile_file(examples / "regressed.json");
  REQUIRE(new_profile);
  // Neither command line carries query options, so the library is asked with a default Query and
  // default comparison options.
  const vorn::profile::Query parameters;
  auto comparison = vorn::profile::compare_profiles(base_profile, *new_profile, parameters, {});
  REQUIRE(comparison);
  // The comparison is moved into the contents and must not be used afterwards. The titles are set
  // after gathering and before rendering, since the page is made from them.
  vorn::html::ComparisonContents contents =
      vorn::html::gather_comparison(base_profile, *new_profile, parameters, std::move(*comparison));
  contents.base_title = "profile.json";
  contents.new_title = "regressed.json";
  std::string expected;
  vorn::html::render_comparison(expected, contents);
  CHECK(read_file(output) == expected);
  // Without -o, report prints the page, so the two commands are held to the same bytes.
  CHECK(run({"report", base, changed}).out == expected);

  // Three refused combinations, each with a fragment its message must contain: a third profile, a
  // CSV table for an HTML page, and a format that does not exist.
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

TEST_CASE("every failure is one line on standard error with its exit status", "[program]") {
  Scratch scratch;
  const fs::path empty = scratch.folder / "empty.json";
  write_file(empty, "");
  const fs::path broken = scratch.folder / "broken.json";
  // The negative start cycle is valid JSON but not a valid value, so it tests that the message
  // names the place inside the document.
  write_file(broken, R"({"clock_hz": 1, "tiles": [{"physical_tile": 0, "samples": [)"
                     R"({"step": {"kind": "compute"}, "start_cycle": -5, "end_cycle": 1}]}]})");
  const std::string profile = (examples / "profile.json").string();
  // A row of the table: the words after the program's name, the exit status and a part of the
  // message. Status 1 goes with inputs or outputs that fail, status 2 with mistakes in the command
  // line and limits exceeded.
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message_part;
  };
  // Several numbers lie one past a type's range: 18446744073709551616 is 2 to the 64th and
  // 4294967296 is 2 to the 32nd. A parser that wrapped around would read either as 0 and accept
  // it. Tiles and supersteps of 1048576 each multiply to 2 to the 40th, so that size has to be
  // refused before anything is generated.
  const std::vector<Case> cases = {
      {{"query", (scratch.folder / "missing.json").string()}, 1, "missing.json"},
      {{"query", scratch.folder.string()}, 1, scratch.folder.string()},
      {{"query", empty.string()}, 1, "empty.json"},
      {{"exchanges", broken.string()},
       1,
       "tiles[0].samples[0].start_cycle: expected an unsigned 32-bit integer, got -5"},
      {{"query", profile, "--query", empty.string()}, 1, "empty.json"},
      {{"query", profile, "--query", (scratch.folder / "missing.json").string()},
       1,
       "missing.json"},
      {{"query", profile, "--limit", "18446744073709551616"}, 2, "--limit"},
      {{"query", profile, "--at-offset", "99999999999999999999999"}, 2, "--at-offset"},
      {{"query", profile, "--sample-limit", "18446744073709551616"}, 2, "--sample-limit"},
      {{"generate", "--tiles", "1", "--supersteps", "1", "--seed", "18446744073709551616"},
       2,
       "--seed"},
      {{"generate", "--tiles", "1", "--supersteps", "1", "--clock-hz", "18446744073709551616"},
       2,
       "--clock-hz"},
      {{"generate", "--tiles", "1048576", "--supersteps", "1048576"}, 2, "--max-bytes"},
      {{"generate", "--tiles", "1048576", "--supersteps", "1048576", "-o", "x.vpack"},
       2,
       "--max-bytes"},
      {{"generate", "--tiles", "2", "--supersteps", "2", "--max-bytes", "100"}, 2, "--max-bytes"},
      {{"query", profile, "--frobnicate"}, 2, "--frobnicate"},
      {{"query", profile, "--format", "yaml"}, 2, "yaml"},
      {{"query", profile, "--limit", "-1"}, 2, "--limit"},
      {{"query", profile, "--tile", "4294967296"}, 2, "--tile"},
      {{"query", profile, "--at-offset", "12x"}, 2, "--at-offset"},
      {{"query"}, 2, "profile"},
      {{"calibrate", "--target", "t", "--build-id", "b"}, 2, "profiles"},
      {{"calibrate", profile, "--build-id", "b"}, 2, "--target"},
      {{"generate", "--tiles", "0", "--supersteps", "1"}, 2, "--tiles"},
      {{"trace", profile, "--max-events", "100"},
       2,
       "the trace would hold 12524 events, more than --max-events 100; cut it with --tiles, "
       "--phases or --from/--to, or raise --max-events"},
      {{"trace", profile, "--max-bytes", "1000"},
       2,
       "bytes, more than --max-bytes 1000; cut it with --tiles, --phases or --from/--to, or "
       "raise --max-bytes"},
      {{"trace", profile, "--tiles", "3,99"}, 1, "no tile 99 in the profile"},
      {{"trace", profile, "-o", (scratch.folder / "missing" / "t.json").string()},
       1,
       "missing/t.json: cannot create a file in"},
      {{"trace", profile, "--tiles", "5-2"}, 2, "--tiles"},
      {{"trace", profile, "--tiles-per-process", "-1"}, 2, "--tiles-per-process"},
      {{"trace", profile, "--counter-bins", "4294967296"}, 2, "--counter-bins"},
      {{"trace", profile, "--phases", "x"}, 2, "--phases"},
      {{"trace", profile, "--from", "10", "--to", "10"}, 2, "--to must be after --from"},
      {{"trace", profile, "--from", "-1"}, 2, "--from"},
      {{"report", broken.string()}, 1, "start_cycle"},
      {{"report", profile, "--kernels", "many"}, 2, "--kernels"},
      {{"query", profile, "--csv-table", "samples"}, 2, "--format csv"},
      {{"query", profile, "--format", "csv", "--csv-table", "boundaries"}, 2, "boundaries"},
      {{"explode"}, 2, "unknown command 'explode'"},
      {{"-x"}, 2, "unknown option '-x'"},
      {{"help", "explode"}, 2, "unknown command 'explode'"},
      {{}, 2, "subcommand"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.arguments);
    const Run result = run(c.arguments);
    CHECK(result.status == c.status);
    // An error must leave standard output empty, so a program reading from it gets no partial
    // result.
    CHECK(result.out.empty());
    // The prefix at the very start and the single line break at the very end together mean that
    // the message is the whole of standard error.
    CHECK(result.err.starts_with("vorn-profile: "));
    CHECK(result.err.find(c.message_part) != std::string::npos);
    // One line, ending the output.
    CHECK(result.err.find('\n') == result.err.size() - 1);
  }
}

TEST_CASE("help and version work as in git-style programs", "[program]") {
  const Run program_help = run({"--help"});
  CHECK(program_help.status == 0);
  CHECK(program_help.out.find("Usage: vorn-profile [OPTIONS]") != std::string::npos);
  CHECK(run({"help"}).out == program_help.out);
  // The loop variable is a std::string, not a char pointer, so that the usage text below can be
  // joined with +.
  for (const std::string command :
       {"query", "exchanges", "calibrate", "generate", "trace", "report"}) {
    CAPTURE(command);
    const Run help = run({command, "--help"});
    CHECK(help.status == 0);
    CHECK(help.out.find("Examples:") != std::string::npos);
    CHECK(help.out.find("Usage: vorn-profile " + command + " [OPTIONS]") != std::string::npos);
    // "help query" and "query --help" must print the same text, so the two ways to ask cannot
    // drift apart.
    const Run asked = run({"help", command});
    CHECK(asked.status == 0);
    CHECK(asked.out == help.out);
    const Run version = run({command, "--version"});
    CHECK(version.status == 0);
    // --version after a command gives the program's version, not an error or one of the command's
    // own.
    CHECK(version.out == run({"--version"}).out);
  }
  // The version project() gives in CMakeLists.txt, which the Python package says too.
  const Run version = run({"--version"});
  CHECK(version.status == 0);
  CHECK(version.out == std::string("vorn-profile ") + VORN_VERSION + "\n");
}

TEST_CASE("every CSV table of every command holds what its JSON form holds", "[program]") {
  Scratch scratch;
  // Names that need quoting: a comma and quotes in a kernel, a line break in an operation,
  // a comma in a metadata value.
  const fs::path awkward = scratch.folder / "awkward.json";
  // In the raw strings, \n and \" are JSON escapes. The program's JSON reader turns them into a
  // real line break and real quotes, so the CSV writer has to quote those cells.
  write_file(awkward, R"({"clock_hz": 1000, "tiles": [{"physical_tile": 4, "samples": [)"
                      R"({"step": {"kind": "compute", "kernel": "gemm,\"x\"", "operation": "a\nb",)"
                      R"( "metadata": [{"name": "shape", "value": "4,8"}]}, "start_cycle": 1,)"
                      R"( "end_cycle": 9}]}]})");
  const std::string example = (examples / "profile.json").string();
  const std::string regressed = (examples / "regressed.json").string();
  // Each row names a command, one of its CSV tables and the JSON pointer to the same records.
  // Commands with several tables appear once for each table tested.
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
    // The command is copied before the format words are added, so the JSON run and the CSV run
    // differ in nothing but those words.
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
    // The pointer must exist, since at throws otherwise. An empty pointer means the whole
    // document, which the header tables use.
    const auto& found = document.at(nlohmann::json::json_pointer(c.json_path));
    std::vector<nlohmann::json> records;
    // The records come in three shapes: a list gives one record per element, the header is made
    // from the top-level fields below, and a single object such as the exchanges summary is one
    // record.
    if (found.is_array()) {
      records.assign(found.begin(), found.end());
    } else if (c.table == "header") {
      nlohmann::json own = nlohmann::json::object();
      for (const auto& [name, value] : found.items()) {
        // Lists at the top level have tables of their own, so the header's record leaves them out.
        // Nested objects stay and are spread out by check_csv_matches.
        if (!value.is_array()) {
          own[name] = value;
        }
      }
      records.push_back(own);
    } else {
      records.push_back(found);
    }
    // Without this check an empty list would match a table with a header and no rows, and the
    // comparison would prove nothing.
    REQUIRE_FALSE(records.empty());
    check_csv_matches(csv_run.out, records);
  }
  // The default table is the first one.
  const Run groups = run({"query", example, "--format", "csv"});
  // Leaving out --csv-table has to give the same bytes as naming groups.
  CHECK(groups.out == run({"query", example, "--format", "csv", "--csv-table", "groups"}).out);
}

TEST_CASE("query and exchanges write to a file with -o as calibrate does", "[program]") {
  Scratch scratch;
  const fs::path written = scratch.folder / "groups.csv";
  const std::string example = (examples / "profile.json").string();
  // The CSV form is used here so that -o is shown to work together with --format.
  const Run result = run({"query", example, "--format", "csv", "-o", written.string()});
  REQUIRE(result.status == 0);
  CHECK(result.out.empty());
  // The reference is the same command without -o, run again, so the file must hold just what would
  // have been printed.
  CHECK(read_file(written) == run({"query", example, "--format", "csv"}).out);

  // Two folder levels lead to a name in "no", which does not exist. The program must report that
  // it cannot create the file, and exit with 1.
  const Run into_missing_folder =
      run({"exchanges", example, "-o", (scratch.folder / "no" / "such.txt").string()});
  CHECK(into_missing_folder.status == 1);
  CHECK(into_missing_folder.err.find("cannot create a file") != std::string::npos);
}

TEST_CASE("calibrate warns when one file is named twice", "[program]") {
  Scratch scratch;
  const fs::path copy = scratch.folder / "copy.json";
  fs::copy_file(examples / "profile.json", copy);
  const fs::path link = scratch.folder / "link.json";
  // The link gives the copy a second name, so comparing names as text would not find that the two
  // are one file.
  fs::create_symlink(copy, link);
  const std::string example = (examples / "profile.json").string();

  // The first argument has the same contents as the copy but is a separate file, so the warning
  // must name just the copy and its link.
  const Run twice =
      run({"calibrate", example, copy.string(), link.string(), "--target", "t", "--build-id", "b"});
  // The warning does not change the outcome: the calibration still succeeds.
  CHECK(twice.status == 0);
  CHECK(twice.err == "vorn-profile: warning: " + copy.string() + " and " + link.string() +
                         " are the same file; its samples count twice\n");

  // Equal contents in two files are two profiles.
  const Run apart = run({"calibrate", example, copy.string(), "--target", "t", "--build-id", "b"});
  CHECK(apart.status == 0);
  CHECK(apart.err.empty());
}

// The README promises what its "$ vorn-profile ..." lines print: each runs as written from
// the project's folder, and every output line the README shows comes out in that order
// ("..." stands for lines left out, and ends a line cut short).
TEST_CASE("the commands of the README run as written and print what it shows", "[program]") {
  // The commands run in this folder, because the paths in the README are relative to it.
  const fs::path project = examples.parent_path();
  std::istringstream readme(read_file(project / "README.md"));
  // Each entry pairs a command line with the output lines shown under it, in their order.
  std::vector<std::pair<std::string, std::vector<std::string>>> commands;
  bool in_output = false;
  for (std::string line; std::getline(readme, line);) {
    // Dropping the first two characters removes the "$ " prompt and leaves the command. Lines that
    // follow are taken as its output while in_output holds.
    if (line.starts_with("$ vorn-profile ")) {
      commands.push_back({line.substr(2), {}});
      in_output = true;
    } else if (line.starts_with("```") || line.starts_with("$ ")) {
      in_output = false;
    } else if (in_output && line != "...") {
      commands.back().second.push_back(line);
    }
  }
  // If the README changed its way of writing commands, the loop would find none and pass without
  // checking anything; this minimum prevents that.
  REQUIRE(commands.size() >= 4);
  for (const auto& [command, shown] : commands) {
    CAPTURE(command);
    std::istringstream words(command);
    // The command is split at white space alone, without the quoting rules of a shell, so commands
    // shown in the README cannot rely on quotes or variables.
    std::vector<std::string> arguments{std::istream_iterator<std::string>(words), {}};
    arguments.erase(arguments.begin());  // the program's own name
    const Run result = run(arguments, project);
    INFO(result.err);
    REQUIRE(result.status == 0);
    std::istringstream printed(result.out);
    std::string actual;
    // All expected lines read from the same stream, which only moves forward. Printed lines that
    // do not match are passed over, and a line found earlier cannot serve again, so the order is
    // checked as well. After one miss the stream is used up, and the lines after it fail too.
    for (const auto& expected : shown) {
      CAPTURE(expected);
      const auto cut = expected.find("...");
      // For a shown line such as "gemm-f16 12..." just "gemm-f16 12" has to start the printed
      // line. Without dots, cut is npos and the whole line has to be equal.
      const std::string start = expected.substr(0, cut);
      bool found = false;
      while (!found && std::getline(printed, actual)) {
        found = cut == std::string::npos ? actual == expected : actual.starts_with(start);
      }
      CHECK(found);
    }
  }
}

namespace {

// Two tiles and two supersteps keep each run short. The tests compare with a generate run of the
// same size without -o, so both places change together.
std::vector<std::string> small_generate(const fs::path& output) {
  return {"generate", "--tiles", "2", "--supersteps", "2", "-o", output.string()};
}

// The number of names directly in the folder; a link counts as one, whatever it leads to. It
// serves to notice temporary files that were not renamed or removed.
std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

}  // namespace

TEST_CASE("output with -o replaces regular files through links and writes into devices and FIFOs",
          "[program]") {
  // The reference text is made before the sections. Generation gives the same bytes for the same
  // arguments, so it holds for each destination below.
  const Run expected = run({"generate", "--tiles", "2", "--supersteps", "2"});
  REQUIRE(expected.status == 0);
  Scratch scratch;

  SECTION("a link is followed: its target replaced with its permission bits, the link kept") {
    const fs::path target = scratch.folder / "target.json";
    write_file(target, "old");
    // Group read without read for others is set on purpose: it is not what a new file commonly
    // gets, so equal bits afterwards mean they were carried over.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const fs::path link = scratch.folder / "link.json";
    // A relative link: the program has to resolve it from the link's folder, since its own working
    // folder is another one.
    fs::create_symlink("target.json", link);
    const Run result = run(small_generate(link));
    INFO(result.err);
    REQUIRE(result.status == 0);
    // Renaming the new file over the link's name would leave a regular file here and the old text
    // in the target.
    CHECK(fs::is_symlink(link));
    CHECK(read_file(target) == expected.out);
    CHECK(fs::status(target).permissions() ==
          (fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read));
    // Target and link, and no third entry from the writing.
    CHECK(entries_in(scratch.folder) == 2);
  }
  SECTION("a FIFO is written into, not replaced") {
    const fs::path fifo = scratch.folder / "fifo";
    REQUIRE(mkfifo(fifo.c_str(), 0600) == 0);
    std::string received;
    // The reader has to be waiting while the program runs, because opening either end of a FIFO
    // blocks until the other is opened. Reading first on this thread would never reach the run.
    std::thread reader([&] { received = read_file(fifo); });
    const Run result = run(small_generate(fifo));
    // After the join, received is complete and no other thread touches it.
    reader.join();
    CHECK(result.status == 0);
    CHECK(received == expected.out);
    // The name must still be a FIFO; a rename over it would have left a regular file and a reader
    // without data.
    CHECK(fs::is_fifo(fifo));
  }
  SECTION("/dev/stdout is standard output") {
    // The path leads to the stream that run captures, so the document has to arrive in result.out
    // just as without -o.
    const Run result = run(small_generate("/dev/stdout"));
    CHECK(result.status == 0);
    CHECK(result.out == expected.out);
  }
  SECTION("a device is written into; a full one is a failure, and the node stays") {
    // mknod for a device needs privileges, so without root the section ends with a warning instead
    // of a failure.
    if (geteuid() != 0) {
      WARN("skipped: making device nodes needs root");
      return;
    }
    struct Case {
      const char* name;
      unsigned minor_number;
      int status;
      std::string message_part;
    };
    // The nodes are made in the scratch folder, so the real ones in /dev are not at stake if the
    // program replaced its output. The null device accepts the document, and the full one must
    // turn into status 1 with the system's message.
    for (const Case& c : {Case{"null", 3, 0, ""}, Case{"full", 7, 1, "No space left on device"}}) {
      CAPTURE(c.name);
      const fs::path node = scratch.folder / c.name;
      REQUIRE(mknod(node.c_str(), S_IFCHR | 0600, makedev(1, c.minor_number)) == 0);
      const Run result = run(small_generate(node));
      CHECK(result.status == c.status);
      CHECK(result.err.find(c.message_part) != std::string::npos);
      CHECK(fs::is_character_file(node));
    }
  }
}

TEST_CASE("an interrupted -o leaves the old file and nothing else", "[program]") {
  // A fresh folder for each signal keeps leftovers of one round out of the count of the next.
  // SIGINT and SIGTERM could be handled by the program, SIGKILL cannot.
  for (const int ending : {SIGINT, SIGTERM, SIGKILL}) {
    CAPTURE(ending);
    Scratch scratch;
    const fs::path output = scratch.folder / "out.json";
    write_file(output, "old");
    // posix_spawn needs the program's path as the first word, which run otherwise adds. The large
    // size makes the writing last long enough to be interrupted.
    std::vector<std::string> words{program.string(), "generate", "--tiles", "64",
                                   "--supersteps",   "8000",     "-o",      output.string()};
    std::vector<char*> argv;
    for (auto& word : words) {
      // data() gives the writable pointers that posix_spawn's argument type asks for. They stay
      // valid because words is not changed any more.
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn returns an error number instead of setting errno, so 0 means that the child was
    // started. It inherits this process's standard streams, since no file actions are given.
    REQUIRE(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0);
    // Interrupted while a file in the folder is open, that is while it is being written.
    const fs::path descriptors = fs::path("/proc") / std::to_string(child) / "fd";
    bool writing = false;
    int wait_status = 0;
    // Polls until the child has a file of the folder open. A child that ends first is collected by
    // this waitpid, which then returns its id, and the loop stops.
    while (!writing && waitpid(child, &wait_status, WNOHANG) == 0) {
      std::error_code error;
      // Each round lists the child's open descriptors, which Linux shows as links in /proc. They
      // can vanish between the listing and the reading, and the error_code forms make that an
      // ordinary result.
      for (fs::directory_iterator entry(descriptors, error), end; !error && entry != end;
           entry.increment(error)) {
        const fs::path target = fs::read_symlink(entry->path(), error);
        // A test for the folder as a prefix does not depend on how the temporary file is named.
        if (!error && target.string().starts_with(scratch.folder.string())) {
          writing = true;
        }
      }
    }
    REQUIRE(writing);
    kill(child, ending);
    // Waits for the end of the child, so the checks below see the folder's final state.
    waitpid(child, &wait_status, 0);
    // True just for a death by signal. A program that caught the signal and then exited with a
    // code would fail here.
    CHECK(WIFSIGNALED(wait_status));
    // The one entry is the old output, whose text the next check finds unchanged.
    CHECK(entries_in(scratch.folder) == 1);
    CHECK(read_file(output) == "old");
  }
}

TEST_CASE("a closed or full standard error costs the status at most, never an abort", "[program]") {
  const std::string profile = (examples / "profile.json").string();
  // The first command would succeed if its statistics could be written; the second fails anyway
  // and cannot write its message. Writing to /dev/full fails with a full-device error, and both
  // runs must still end with status 1.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"query", profile, "--stats"}, {"query", profile + ".missing"}}) {
    CAPTURE(arguments);
    const Run result = run(arguments, {}, Streams{.input = "/dev/null", .error = "/dev/full"});
    CHECK(result.status == 1);
  }
}

TEST_CASE("statistics count the bytes read from standard input", "[program]") {
  const fs::path profile = examples / "profile.json";
  const Run result = run({"query", "-", "--stats"}, {}, Streams{.input = profile, .error = {}});
  INFO(result.err);
  REQUIRE(result.status == 0);
  // The size follows the seconds, after the four characters " s, ", hence at + 4. stod reads the
  // number and stops at the unit.
  const auto at = result.err.find(" s, ");
  REQUIRE(at != std::string::npos);
  const double megabytes = std::stod(result.err.substr(at + 4));
  // A size printed with one decimal can be off by up to 0.05; the extra 0.001 leaves room for
  // floating-point error.
  CHECK(std::abs(megabytes - static_cast<double>(fs::file_size(profile)) / 1e6) < 0.051);
}

TEST_CASE("table cells show control characters escaped, JSON keeps them", "[program]") {
  Scratch scratch;
  const fs::path document = scratch.folder / "names.json";
  // The kernel's name holds control characters as JSON escapes, among them a NUL and U+0085, which
  // lies outside ASCII.
  write_file(document,
             R"({"clock_hz": 1, "tiles": [{"physical_tile": 0, "samples": [{"step": )"
             R"({"kind": "compute", "kernel": "a\nb\u001b[31mRED\u0000z\t\u007f\u0085"}, )"
             R"("start_cycle": 0, "end_cycle": 1}]}]})");
  const Run table = run({"query", document.string(), "--group-by", "kernel"});
  INFO(table.err);
  REQUIRE(table.status == 0);
  CHECK(table.out.find(R"(a\nb\x1b[31mRED\x00z\t\x7f\u0085)") != std::string::npos);
  // The length 4 is given because the set ends in a NUL, which a plain C string would drop. The
  // line break is not in the set, since the table's own lines end with it.
  CHECK(table.out.find_first_of(std::string("\x1b\t\x7f\0", 4)) == std::string::npos);
  // These two bytes are U+0085 in UTF-8.
  CHECK(table.out.find("\xc2\x85") == std::string::npos);
  const Run json = run({"query", document.string(), "--group-by", "kernel", "--format", "json"});
  REQUIRE(json.status == 0);
  // JSON has escapes of its own, so the name comes out in that form and can be read back
  // unchanged.
  CHECK(json.out.find(R"(a\nb\u001b[31mRED\u0000z\t)") != std::string::npos);
}

TEST_CASE("no sample matched is said only when none did", "[program]") {
  const std::string profile = (examples / "profile.json").string();
  struct Case {
    std::vector<std::string> arguments;
    bool says_none;
  };
  // A limit of 0 hides the groups although samples matched, so an empty table alone must not bring
  // the message. An unknown kernel matches nothing and must bring it.
  for (const Case& c : {Case{{"query", profile, "--limit", "0"}, false},
                        Case{{"query", profile, "--kernel", "no such kernel"}, true}}) {
    CAPTURE(c.arguments);
    const Run result = run(c.arguments);
    REQUIRE(result.status == 0);
    CHECK((result.out.find("no sample matched") != std::string::npos) == c.says_none);
  }
}

TEST_CASE("compressed profiles from files and standard input give the plain answer", "[program]") {
  Scratch scratch;
  const fs::path plain = examples / "profile.json";
  std::ifstream stream(plain, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  // The archives are made from the example during the test, so they always fit its present
  // contents.
  const std::string gzipped = tests::gzip(text);
  const std::string zstd_bytes = tests::zstd(text);
  const fs::path gz = scratch.folder / "profile.json.gz";
  const fs::path zst = scratch.folder / "profile.zst";
  write_file(gz, gzipped);
  write_file(zst, zstd_bytes);

  const std::vector<std::string> options = {"--group-by", "kind", "--sample-limit", "3"};
  // Runs one fixed query over a given profile, so the answers can differ just through the source
  // of the document. A "-" as profile needs the input file as well; otherwise standard input is
  // /dev/null.
  const auto query = [&](const std::string& profile, const fs::path& input = "/dev/null") {
    std::vector<std::string> arguments = {"query", profile};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return run(arguments, {}, Streams{.input = input, .error = {}});
  };
  const Run expected = query(plain.string());
  REQUIRE(expected.status == 0);
  // The four runs are made while this list is built, before the first check. Files and standard
  // input are both tried, as on standard input there is no name whose ending could tell the
  // format.
  for (const auto& [what, result] :
       {std::pair{"gzip file", query(gz.string())}, std::pair{"zstd file", query(zst.string())},
        std::pair{"gzip on standard input", query("-", gz)},
        std::pair{"zstd on standard input", query("-", zst)}}) {
    CAPTURE(what, result.err);
    CHECK(result.status == 0);
    CHECK(result.out == expected.out);
  }

  // The limit of 1000 bytes is below the size of the example, so the load has to fail with status
  // 1 and name the file.
  const Run limited = run({"query", gz.string(), "--max-document-bytes", "1000"});
  CHECK(limited.status == 1);
  CHECK(limited.err == "vorn-profile: " + gz.string() +
                           ": top level: expected a document of at most 1000 bytes, got more "
                           "than 1000 bytes\n");
}

TEST_CASE("an output that is a file the run reads is refused and the file kept", "[program]") {
  Scratch scratch;
  // The copies stand in for the bundled files, which a failing test could otherwise overwrite.
  const fs::path profile = scratch.folder / "one.json";
  fs::copy_file(examples / "profile.json", profile);
  // The texts are kept before the first run, so each case can be checked against the untouched
  // contents.
  const std::string original = read_file(profile);
  const fs::path query_document = scratch.folder / "q.json";
  fs::copy_file(examples / "query.json", query_document);
  const std::string original_query = read_file(query_document);
  const fs::path link = scratch.folder / "link.json";
  fs::create_symlink("one.json", link);
  const std::string other = (examples / "profile.json").string();
  struct Case {
    std::vector<std::string> arguments;
    fs::path input = "/dev/null";  // standard input
  };
  // One file is reached by the same name, through a link on either side, as ./ and as an absolute
  // path, so the program cannot decide by comparing the words. The rows also go through the
  // commands that read a profile or a query document.
  const std::vector<Case> cases{
      {{"query", "one.json", "-o", "one.json"}},
      {{"query", "one.json", "-o", "link.json"}},
      {{"exchanges", "./one.json", "-o", profile.string()}},
      {{"diff", other, "one.json", "-o", "one.json"}},
      {{"calibrate", other, "one.json", "--target", "t", "--build-id", "b", "-o", "link.json"}},
      {{"trace", "one.json", "-o", "one.json"}},
      {{"report", "link.json", "-o", "one.json"}},
      {{"pack", "one.json", "-o", "one.json"}},
      {{"pack", "link.json", "-o", "one.json"}},
      // Standard input redirected from the file that -o names.
      {{"query", "-", "-o", "one.json"}, profile},
      {{"pack", "-", "-o", "link.json"}, profile},
      {{"report", "-", "-o", "one.json"}, profile},
      {{"trace", "-", "-o", "one.json"}, profile},
      {{"diff", other, "-", "-o", "one.json"}, profile},
      // The query document is read too.
      {{"query", other, "--query", "q.json", "-o", "q.json"}},
      {{"query", other, "--query", "-", "-o", "q.json"}, query_document},
      {{"diff", other, other, "--query", "q.json", "-o", "q.json"}},
      {{"whatif", other, "--scale", "query:q.json=0.5", "-o", "q.json"}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.arguments);
    // The relative names are looked up in the scratch folder, where the copies and the link are.
    const Run result = run(c.arguments, scratch.folder, Streams{.input = c.input, .error = {}});
    CHECK(result.status == 2);
    CHECK(result.err.find("would be replaced by the output") != std::string::npos);
    CHECK(result.out.empty());
    // In these rows the input has no name on the command line, so the message has to say that
    // standard input is meant.
    if (c.input != "/dev/null") {
      CHECK(result.err.find("is the file standard input reads") != std::string::npos);
    }
    // Both files are checked after each case, so damage is reported with the arguments that caused
    // it.
    CHECK(read_file(profile) == original);
    CHECK(read_file(query_document) == original_query);
  }
  SECTION("standard input from another file, or from a pipe, is no obstacle") {
    const fs::path copy = scratch.folder / "copy.json";
    fs::copy_file(profile, copy);
    // Input and output are two different files here. That the input equals one.json in contents
    // must not matter.
    const Run from_file =
        run({"pack", "-", "-o", "out.vpack"}, scratch.folder, Streams{.input = copy, .error = {}});
    CHECK(from_file.status == 0);
    const Run from_device = run({"query", "-", "-o", "one.json"}, scratch.folder,
                                Streams{.input = "/dev/null", .error = {}});
    // /dev/null is no regular file: the run goes on to read it and fails on its empty text.
    CHECK(from_device.status == 1);
    CHECK(from_device.err.find("would be replaced") == std::string::npos);
    CHECK(read_file(profile) == original);
  }
}

TEST_CASE("file names and command-line words in messages are escaped", "[program]") {
  Scratch scratch;
  const std::string profile = (examples / "profile.json").string();
  // The name holds an escape sequence that clears a terminal, a bell, a line break and the
  // right-to-left override U+202E. Printed raw, it could change the screen or split the message
  // into two lines.
  const std::string hostile = "a\x1b[2J\x07\nb\xe2\x80\xae";
  const std::string shown = R"(a\x1b[2J\x07\nb\u202e)";
  // The link makes the odd name lead to a real profile, which the section about the warning needs;
  // the cases below use it as a word or as a path that does not exist.
  fs::create_symlink(profile, scratch.folder / hostile);
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  // The name comes into the message by different ways: as an output path, a command, a help topic,
  // an input path and an option's value.
  const std::vector<Case> cases{
      {{"query", profile, "-o", (scratch.folder / "missing" / hostile).string()}, 1},
      {{hostile}, 2},
      {{"help", hostile}, 2},
      {{"query", (scratch.folder / "missing" / hostile).string()}, 1},
      {{"query", profile, "--format", hostile}, 2},
  };
  for (const Case& c : cases) {
    CAPTURE(c.arguments);
    const Run result = run(c.arguments);
    CHECK(result.status == c.status);
    CHECK(result.err.find(shown) != std::string::npos);
    CHECK(result.err.find_first_of("\x1b\x07") == std::string::npos);
    CHECK(result.err.find("\xe2\x80\xae") == std::string::npos);
    // One line break in all, the message's own; the one in the name must have become a visible \n.
    CHECK(std::count(result.err.begin(), result.err.end(), '\n') == 1);
  }
  SECTION("the warning about a file named twice") {
    // Run in the scratch folder, where the relative name is the link to the very profile given
    // first, so the two are one file and the warning has to quote the name.
    const Run result =
        run({"calibrate", profile, hostile, "--target", "t", "--build-id", "b"}, scratch.folder);
    INFO(result.err);
    CHECK(result.status == 0);
    CHECK(result.err.find(shown + " are the same file") != std::string::npos);
    CHECK(result.err.find_first_of("\x1b\x07") == std::string::npos);
    CHECK(std::count(result.err.begin(), result.err.end(), '\n') == 1);
  }
}

TEST_CASE("table cells show bidirectional controls escaped", "[program]") {
  Scratch scratch;
  const fs::path document = scratch.folder / "names.json";
  // The name mixes plain letters with five characters that steer the direction of text and have no
  // shape of their own; shown raw, they could make the name read differently from what it is.
  write_file(document,
             R"({"clock_hz": 1, "tiles": [{"physical_tile": 0, "samples": [{"step": )"
             R"({"kind": "compute", "kernel": "gemm\u202etxt.exe\u2066\u2069\u200e\u061c"}, )"
             R"("start_cycle": 0, "end_cycle": 1}]}]})");
  const Run table = run({"query", document.string()});
  INFO(table.err);
  REQUIRE(table.status == 0);
  CHECK(table.out.find(R"(gemm\u202etxt.exe\u2066\u2069\u200e\u061c)") != std::string::npos);
  // The same five characters as UTF-8 bytes, in the order of the name; none may reach the table.
  for (const char* raw :
       {"\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x81\xa9", "\xe2\x80\x8e", "\xd8\x9c"}) {
    CHECK(table.out.find(raw) == std::string::npos);
  }
}

TEST_CASE("mistakes on the command line are said plainly with status 2", "[program]") {
  const std::string profile = (examples / "profile.json").string();
  struct Case {
    std::vector<std::string> arguments;
    std::string message_part;
  };
  // Some rows sit exactly on a limit. The list 0-1048575 names 1048576 numbers, which is allowed,
  // so the added 5 makes it one too many, although it is in the range already. In the rows with
  // 4294967296 the value is one above the largest 32-bit number.
  const std::vector<Case> cases{
      {{"trace", profile, "--to", "0"}, "--to must be after --from"},
      {{"trace", profile, "--from", "18446744073709551615"}, "--to must be after --from"},
      {{"trace", profile, "--from", "5", "--to", "5"}, "--to must be after --from"},
      {{"diff", "-", "-"}, "can be read only once"},
      {{"calibrate", "-", profile, "-", "--target", "t", "--build-id", "b"},
       "can be read only once"},
      {{"trace", profile, "--tiles", "0-4294967295"},
       "names more than 1048576 numbers, the most a list may"},
      {{"trace", profile, "--phases", "0-1048575,5"},
       "names more than 1048576 numbers, the most a list may"},
      {{"trace", profile, "--tiles", "4294967296"}, "above the largest value, 4294967295"},
      {{"query", profile, "--tile", "4294967296"}, "above the largest value, 4294967295"},
      {{"diff", profile, profile, "--phase", "99999999999"}, "above the largest value, 4294967295"},
      {{"query", profile, "-o", ""}, "an empty file name; - is standard output"},
      {{"trace", profile, "-o", ""}, "an empty file name"},
      {{"generate", "--tiles", "1", "--supersteps", "1", "-o", ""}, "an empty file name"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.arguments);
    // Standard input is a readable profile, so the rows with two "-" are refused for naming it
    // twice, not for finding it empty.
    const Run result = run(c.arguments, {}, Streams{.input = profile, .error = {}});
    CHECK(result.status == 2);
    CHECK(result.err.find(c.message_part) != std::string::npos);
    // The mistakes must be found before any result is printed.
    CHECK(result.out.empty());
  }
}

TEST_CASE("an output named - is standard output, and ./- a file of that name", "[program]") {
  Scratch scratch;
  const std::string profile = (examples / "profile.json").string();
  const Run plain = run({"query", profile, "--format", "json"});
  REQUIRE(plain.status == 0);
  const Run dashed = run({"query", profile, "--format", "json", "-o", "-"}, scratch.folder);
  CHECK(dashed.status == 0);
  CHECK(dashed.out == plain.out);
  // The run had the scratch folder as its working folder, so a file called "-" would have been
  // made there and counted.
  CHECK(entries_in(scratch.folder) == 0);
  // With a folder in front, the name is a path like any other, which gives a way to write to a
  // file that is really called "-".
  const Run named = run({"query", profile, "--format", "json", "-o", "./-"}, scratch.folder);
  CHECK(named.status == 0);
  CHECK(named.out.empty());
  CHECK(read_file(scratch.folder / "-") == plain.out);
}
