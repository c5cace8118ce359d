// How the program says what went wrong: one escaped line on standard error, the exit status
// that tells the kind, and no abort when standard error itself fails.

#include <unistd.h>

#include <algorithm>
#include <catch2/catch.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "program_cases.hpp"

namespace {

namespace fs = std::filesystem;

// The program, its runner and the bundled examples (program_cases.hpp).
using namespace tests;

}  // namespace

// Gives the program bad files, bad options and an unwritable standard error, and checks the exit
// status and the text it leaves there. Most tests are tables of command lines walked by one loop,
// so a new failure is covered by adding a row. Status 1 goes with files and data that cannot be
// used, and status 2 with a command line that cannot be accepted. Messages are matched by a
// telling fragment, or in full where the exact wording matters.
TEST_CASE("every failure is one line on standard error with its exit status", "[program]") {
  Scratch scratch;
  const fs::path empty = scratch.folder / "empty.json";
  write_file(empty, "");
  const fs::path broken = scratch.folder / "broken.json";
  // The JSON is well formed and only start_cycle is out of range, so the message must give the
  // path to that field and not a syntax error.
  write_file(broken, R"({"clock_hz": 1, "tiles": [{"physical_tile": 0, "samples": [)"
                     R"({"step": {"kind": "compute"}, "start_cycle": -5, "end_cycle": 1}]}]})");
  const std::string profile = (examples / "profile.json").string();
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message_part;
  };
  // Numbers sit just past their type: 18446744073709551616 is 2 to the 64th and 4294967296 is 2 to
  // the 32nd, one more than each can hold. Tile 99 gives status 1, since the list is well formed
  // and only the loaded profile shows that the tile is absent; 5-2 gives 2, as no profile is
  // needed to see that it runs backwards. The last row passes no arguments at all.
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
    // A failure leaves standard output empty, so a reader of a pipe never takes part of an answer
    // for a whole one.
    CHECK(result.out.empty());
    CHECK(result.err.starts_with("vorn-profile: "));
    CHECK(result.err.find(c.message_part) != std::string::npos);
    // One line, ending the output.
    CHECK(result.err.find('\n') == result.err.size() - 1);
  }
}

TEST_CASE("calibrate warns when one file is named twice", "[program]") {
  Scratch scratch;
  // The copy has the example's contents but is another file, while the link leads to the copy.
  // Only copy and link are therefore one file under two names.
  const fs::path copy = scratch.folder / "copy.json";
  fs::copy_file(examples / "profile.json", copy);
  const fs::path link = scratch.folder / "link.json";
  fs::create_symlink(copy, link);
  const std::string example = (examples / "profile.json").string();

  // All three are given, yet the warning names just the pair that is one file, in command-line
  // order. It is a warning only: the status stays 0.
  const Run twice =
      run({"calibrate", example, copy.string(), link.string(), "--target", "t", "--build-id", "b"});
  CHECK(twice.status == 0);
  CHECK(twice.err == "vorn-profile: warning: " + copy.string() + " and " + link.string() +
                         " are the same file; its samples count twice\n");

  // Equal contents in two files are two profiles.
  const Run apart = run({"calibrate", example, copy.string(), "--target", "t", "--build-id", "b"});
  CHECK(apart.status == 0);
  CHECK(apart.err.empty());
}

TEST_CASE("a closed or full standard error costs the status at most, never an abort", "[program]") {
  const std::string profile = (examples / "profile.json").string();
  // The first command has a good profile, so its status 1 comes from the statistics that could not
  // be written. The second fails anyway, as its file does not exist, and must keep its status when
  // the message is lost.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"query", profile, "--stats"}, {"query", profile + ".missing"}}) {
    CAPTURE(arguments);
    // Every write to /dev/full fails for lack of space, which stands for a standard error on a
    // full disk.
    const Run result = run(arguments, {}, Streams{.input = "/dev/null", .error = "/dev/full"});
    CHECK(result.status == 1);
  }
}

TEST_CASE("file names and command-line words in messages are escaped", "[program]") {
  Scratch scratch;
  const std::string profile = (examples / "profile.json").string();
  // The name holds an escape sequence that clears a terminal, a bell, a newline and, as three
  // UTF-8 bytes, the character U+202E, which reverses the direction of text.
  const std::string hostile = "a\x1b[2J\x07\nb\xe2\x80\xae";
  // A raw string, so the backslashes are real characters: control bytes appear as \x and two
  // digits, the newline as \n, and the direction mark by its code point.
  const std::string shown = R"(a\x1b[2J\x07\nb\u202e)";
  // The link makes the odd name a readable profile, which the section at the end needs.
  fs::create_symlink(profile, scratch.folder / hostile);
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  // The name arrives by each route in turn: output path, command, help topic, input path and
  // option value.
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
    // The escaped form must be there and the raw bytes must not, as a message could print both. A
    // raw newline in the name would show as a second line in the count.
    CHECK(result.err.find(shown) != std::string::npos);
    CHECK(result.err.find_first_of("\x1b\x07") == std::string::npos);
    CHECK(result.err.find("\xe2\x80\xae") == std::string::npos);
    CHECK(std::count(result.err.begin(), result.err.end(), '\n') == 1);
  }
  SECTION("the warning about a file named twice") {
    // Running in the scratch folder lets the link be given by its bare name. It leads to the
    // profile named beside it, so the two are one file.
    const Run result =
        run({"calibrate", profile, hostile, "--target", "t", "--build-id", "b"}, scratch.folder);
    INFO(result.err);
    CHECK(result.status == 0);
    CHECK(result.err.find(shown + " are the same file") != std::string::npos);
    CHECK(result.err.find_first_of("\x1b\x07") == std::string::npos);
    CHECK(std::count(result.err.begin(), result.err.end(), '\n') == 1);
  }
}

TEST_CASE("mistakes on the command line are said plainly with status 2", "[program]") {
  const std::string profile = (examples / "profile.json").string();
  struct Case {
    std::vector<std::string> arguments;
    std::string message_part;
  };
  // Without --from a trace starts at 0, so --to 0 leaves nothing, and no 64-bit end lies after
  // 18446744073709551615. The list 0-1048575,5 is one number too long: the range alone holds
  // 1048576, and the 5 counts although it repeats one of them.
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
    // Standard input holds a real profile, so the rows that name the dash twice are refused for
    // the repetition and not for empty input.
    const Run result = run(c.arguments, {}, Streams{.input = profile, .error = {}});
    CHECK(result.status == 2);
    CHECK(result.err.find(c.message_part) != std::string::npos);
    CHECK(result.out.empty());
  }
}
