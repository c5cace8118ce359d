// End-to-end tests of the vorn-profile program: the built program runs on the bundled
// example and on small documents, and its output is checked against the libraries.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <catch2/catch.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "vorn/html/report.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/trace.hpp"
#include "vorn/json/write.hpp"
#include "vorn/profile/calibration.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/query.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path program = VORN_PROFILE_PROGRAM;
const fs::path examples = VORN_EXAMPLES_DIR;

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_file(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// A folder of its own for each test, removed at the end.
struct Scratch {
  fs::path folder;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "vorn-program-XXXXXX").string();
    folder = mkdtemp(pattern.data());
  }
  ~Scratch() { fs::remove_all(folder); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// Runs the program without a shell, its standard output and error captured in files.
Run run(const std::vector<std::string>& arguments) {
  Scratch scratch;
  const fs::path out = scratch.folder / "out";
  const fs::path err = scratch.folder / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  pid_t child = 0;
  Run result;
  if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

vorn::package::LeanProfile example_profile() {
  auto report = vorn::json::load_profile_file(examples / "profile.json");
  REQUIRE(report.has_value());
  return std::move(*report);
}

}  // namespace

TEST_CASE("query prints the query report of the library as JSON", "[program]") {
  const Run result = run({"query", (examples / "profile.json").string(), "--query",
                          (examples / "query.json").string(), "--format", "json"});
  INFO(result.err);
  REQUIRE(result.status == 0);
  CHECK(result.err.empty());

  auto parameters = vorn::json::load_query_file(examples / "query.json");
  REQUIRE(parameters.has_value());
  const auto expected = vorn::profile::query(example_profile(), *parameters);
  CHECK(result.out == vorn::json::query_report_json(expected) + "\n");

  const auto document = nlohmann::json::parse(result.out);
  CHECK(document.at("groups").size() == 8);
  CHECK(document.at("samples").size() == 5);
  CHECK(document.at("at_offset").is_null());
}

TEST_CASE("command-line options override the query document", "[program]") {
  const Run result =
      run({"query", (examples / "profile.json").string(), "--query",
           (examples / "query.json").string(), "--group-by", "tile", "--limit", "2", "--tile", "3",
           "--tile", "5", "--metadata", "block=2", "--format", "json"});
  INFO(result.err);
  REQUIRE(result.status == 0);
  auto parameters = vorn::json::load_query_file(examples / "query.json");
  REQUIRE(parameters.has_value());
  parameters->group_by = vorn::profile::GroupBy::Tile;
  parameters->limit = 2;
  parameters->tiles = {3, 5};
  parameters->metadata = {{.name = "block", .value = "2"}};
  const auto expected = vorn::profile::query(example_profile(), *parameters);
  CHECK(result.out == vorn::json::query_report_json(expected) + "\n");
  const auto document = nlohmann::json::parse(result.out);
  REQUIRE(document.at("groups").size() == 2);
  const std::set<std::string> names{document.at("groups")[0].at("name"),
                                    document.at("groups")[1].at("name")};
  CHECK(names == std::set<std::string>{"tile 3", "tile 5"});
}

TEST_CASE("query prints a table with the totals above and the samples below", "[program]") {
  const Run result = run({"query", (examples / "profile.json").string(), "--sample-limit", "3"});
  INFO(result.err);
  REQUIRE(result.status == 0);
  const auto report = example_profile();
  const std::uint64_t samples = vorn::package::sample_count(report);
  CHECK(result.out.starts_with(std::to_string(report.tiles.size()) + " tiles, " +
                               std::to_string(samples) + " samples, "));
  CHECK(result.out.find("\ngroup ") != std::string::npos);
  CHECK(result.out.find("gemm-f16") != std::string::npos);
  CHECK(result.out.find("\nlongest samples\n") != std::string::npos);
}

TEST_CASE("exchanges prints the boundaries and the summary of the library", "[program]") {
  const Run result = run({"exchanges", (examples / "profile.json").string(), "--format", "json"});
  INFO(result.err);
  REQUIRE(result.status == 0);
  const auto report = example_profile();
  const auto boundaries = vorn::profile::exchange_boundaries(report);
  const auto summary = vorn::profile::exchange_activity_summary(report);
  CHECK(result.out == vorn::json::exchanges_json(boundaries, summary) + "\n");
  const auto document = nlohmann::json::parse(result.out);
  CHECK(document.at("boundaries").size() == boundaries.size());
  CHECK(document.at("summary").at("exchange_samples") == summary.exchange_samples);

  const Run table = run({"exchanges", (examples / "profile.json").string()});
  REQUIRE(table.status == 0);
  CHECK(table.out.find("arrival spread") != std::string::npos);
  CHECK(table.out.find("phase boundary cycles") != std::string::npos);
}

TEST_CASE("calibrate prints the database and writes it atomically with -o", "[program]") {
  const std::vector<vorn::package::LeanProfile> reports{example_profile()};
  const auto expected = vorn::profile::calibrate_profiles(reports, "vorn21", "example");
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
  CHECK(written.out.empty());
  CHECK(read_file(database) == expected_text);
  // Nothing but the database is left in the folder: the temporary file was renamed.
  CHECK(std::distance(fs::directory_iterator(scratch.folder), fs::directory_iterator()) == 1);
}

TEST_CASE("a failed calibration prints its text, exits 1 and leaves no file", "[program]") {
  Scratch scratch;
  const fs::path other_clock = scratch.folder / "other.json";
  write_file(other_clock, R"({"clock_hz": 1000, "tiles": []})");
  const fs::path database = scratch.folder / "kernels.json";
  const Run result = run({"calibrate", (examples / "profile.json").string(), other_clock.string(),
                          "--target", "vorn21", "--build-id", "b", "-o", database.string()});
  CHECK(result.status == 1);
  CHECK(result.out.empty());
  CHECK(result.err == "vorn-profile: profile clock frequencies differ\n");
  CHECK_FALSE(fs::exists(database));
  CHECK(std::distance(fs::directory_iterator(scratch.folder), fs::directory_iterator()) == 1);
}

TEST_CASE("generate writes the same loadable profile for the same seed", "[program]") {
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
  CHECK(inline_run.out.find("\"steps\"") == std::string::npos);
  auto inline_form = vorn::json::load_profile(inline_run.out, "generated inline");
  REQUIRE(inline_form.has_value());
  CHECK(vorn::package::same_report(*inline_form, *table_form));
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

  vorn::json::TraceOptions options;
  options.tiles = {0, 1, 2, 3, 40};
  options.phases = {1, 4, 5, 6, 7, 8, 9};
  options.from_offset = 1000;
  options.to_offset = 90000;
  options.process_name = "profile.json";
  std::string expected;
  REQUIRE(vorn::json::write_trace(expected, example_profile(), options).has_value());
  CHECK(read_file(output) == expected + "\n");
  const auto document = nlohmann::json::parse(read_file(output));
  CHECK(document.at("otherData").at("tiles") == nlohmann::json::parse("[0,1,2,3,40]"));

  // Without -o the document goes to standard output.
  const Run whole = run({"trace", (examples / "profile.json").string()});
  REQUIRE(whole.status == 0);
  CHECK(nlohmann::json::parse(whole.out).at("otherData").at("events") == 12124);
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
  options.title = "profile.json";
  options.kernel_limit = 3;
  std::string expected;
  vorn::html::render_report(expected, vorn::html::gather_report(example_profile(), options));
  CHECK(read_file(output) == expected);
  CHECK(std::distance(fs::directory_iterator(scratch.folder), fs::directory_iterator()) == 1);

  const Run titled = run({"report", (examples / "profile.json").string(), "--title", "<nightly>"});
  REQUIRE(titled.status == 0);
  CHECK(titled.out.find("data-field=\"title\">&lt;nightly&gt;</p>") != std::string::npos);
}

TEST_CASE("every failure is one line on standard error with its exit status", "[program]") {
  Scratch scratch;
  const fs::path empty = scratch.folder / "empty.json";
  write_file(empty, "");
  const fs::path broken = scratch.folder / "broken.json";
  write_file(broken, R"({"clock_hz": 1, "tiles": [{"physical_tile": 0, "samples": [)"
                     R"({"step": {"kind": "compute"}, "start_cycle": -5, "end_cycle": 1}]}]})");
  const std::string profile = (examples / "profile.json").string();
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {{"query", (scratch.folder / "missing.json").string()}, 1, "missing.json"},
      {{"query", scratch.folder.string()}, 1, scratch.folder.string()},
      {{"query", empty.string()}, 1, "empty.json"},
      {{"exchanges", broken.string()},
       1,
       "tiles[0].samples[0].start_cycle: expected an unsigned 32-bit integer, got -5"},
      {{"query", profile, "--query", empty.string()}, 1, "empty.json"},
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
       1,
       "the trace would hold 12124 events, more than --max-events 100; cut it with --tiles, "
       "--phases or --from/--to, or raise --max-events"},
      {{"trace", profile, "--tiles", "3,99"}, 1, "no tile 99 in the profile"},
      {{"trace", profile, "--tiles", "5-2"}, 2, "--tiles"},
      {{"trace", profile, "--phases", "x"}, 2, "--phases"},
      {{"trace", profile, "--from", "10", "--to", "10"}, 2, "--to must be after --from"},
      {{"trace", profile, "--from", "-1"}, 2, "--from"},
      {{"report", broken.string()}, 1, "start_cycle"},
      {{"report", profile, "--kernels", "many"}, 2, "--kernels"},
      {{"explode"}, 2, "explode"},
      {{}, 2, "subcommand"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.arguments);
    const Run result = run(c.arguments);
    CHECK(result.status == c.status);
    CHECK(result.out.empty());
    CHECK(result.err.starts_with("vorn-profile: "));
    CHECK(result.err.find(c.message_part) != std::string::npos);
    // One line, ending the output.
    CHECK(result.err.find('\n') == result.err.size() - 1);
  }
}

TEST_CASE("help and version exit successfully", "[program]") {
  for (const std::string command :
       {"query", "exchanges", "calibrate", "generate", "trace", "report"}) {
    CAPTURE(command);
    const Run help = run({command, "--help"});
    CHECK(help.status == 0);
    CHECK(help.out.find("Examples:") != std::string::npos);
    CHECK(help.out.find("vorn-profile " + command) != std::string::npos);
  }
  const Run version = run({"--version"});
  CHECK(version.status == 0);
  CHECK(version.out.starts_with("vorn-profile "));
}
