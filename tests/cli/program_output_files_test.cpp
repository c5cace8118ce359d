// Where the program writes with -o: through links, into devices and FIFOs, atomically, never
// over a file the run reads, and - as standard output.

#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <catch2/catch.hpp>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "program_cases.hpp"

// Starts the built program with -o naming different kinds of destination and checks its exit
// status, its captured streams and what the folder holds afterwards. The tests work in Scratch
// folders, so a count of entries shows whether a temporary file was left behind. Expected bytes
// come from the same command run without -o, which keeps stored output out of the tests. The
// interruption test starts the program with posix_spawn instead of run, because it needs the
// process id while the program is still writing; environ is declared for that call.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The program, its runner and the bundled examples (program_cases.hpp).
using namespace tests;

// The words before -o must stay the same as those of the plain generate run that supplies the
// expected text, or the comparisons fail.
std::vector<std::string> small_generate(const fs::path& output) {
  return {"generate", "--tiles", "2", "--supersteps", "2", "-o", output.string()};
}

// Counts names without following links, so a link and its target are two entries. The iterator
// skips "." and "..", which makes an empty folder 0.
std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

}  // namespace

TEST_CASE("query and exchanges write to a file with -o as calibrate does", "[program]") {
  Scratch scratch;
  const fs::path written = scratch.folder / "groups.csv";
  const std::string example = (examples / "profile.json").string();
  const Run result = run({"query", example, "--format", "csv", "-o", written.string()});
  REQUIRE(result.status == 0);
  CHECK(result.out.empty());
  CHECK(read_file(written) == run({"query", example, "--format", "csv"}).out);

  // The folder "no" is never made, so there is nowhere to create the file, and the run must fail
  // with status 1.
  const Run into_missing_folder =
      run({"exchanges", example, "-o", (scratch.folder / "no" / "such.txt").string()});
  CHECK(into_missing_folder.status == 1);
  CHECK(into_missing_folder.err.find("cannot create a file") != std::string::npos);
}

TEST_CASE("output with -o replaces regular files through links and writes into devices and FIFOs",
          "[program]") {
  // Catch2 runs the test case again from the top for each section, so each one gets a fresh
  // reference run and an empty folder.
  const Run expected = run({"generate", "--tiles", "2", "--supersteps", "2"});
  REQUIRE(expected.status == 0);
  Scratch scratch;

  SECTION("a link is followed: its target replaced with its permission bits, the link kept") {
    const fs::path target = scratch.folder / "target.json";
    write_file(target, "old");
    // These bits are 0640, unlike the 0644 a new file gets under the common umask 022, so a
    // replacement that did not copy them would show.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const fs::path link = scratch.folder / "link.json";
    // The relative target is resolved from the link's own folder, not from the folder the tests
    // run in.
    fs::create_symlink("target.json", link);
    const Run result = run(small_generate(link));
    INFO(result.err);
    REQUIRE(result.status == 0);
    CHECK(fs::is_symlink(link));
    CHECK(read_file(target) == expected.out);
    CHECK(fs::status(target).permissions() ==
          (fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read));
    // The two entries are the target and the link; a temporary file left behind would make three.
    CHECK(entries_in(scratch.folder) == 2);
  }
  SECTION("a FIFO is written into, not replaced") {
    const fs::path fifo = scratch.folder / "fifo";
    REQUIRE(mkfifo(fifo.c_str(), 0600) == 0);
    std::string received;
    // Opening a FIFO for writing waits until someone opens it for reading, so the reader needs its
    // own thread, started before the run. It reads until the program closes its end.
    std::thread reader([&] { received = read_file(fifo); });
    const Run result = run(small_generate(fifo));
    // The join must come before received is looked at, since the thread writes to it.
    reader.join();
    CHECK(result.status == 0);
    CHECK(received == expected.out);
    CHECK(fs::is_fifo(fifo));
  }
  SECTION("/dev/stdout is standard output") {
    const Run result = run(small_generate("/dev/stdout"));
    CHECK(result.status == 0);
    CHECK(result.out == expected.out);
  }
  SECTION("a device is written into; a full one is a failure, and the node stays") {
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
    // On Linux, major number 1 with minor 3 is the null device and with minor 7 the full device,
    // whose writes fail for lack of space.
    for (const Case& c : {Case{"null", 3, 0, ""}, Case{"full", 7, 1, "No space left on device"}}) {
      CAPTURE(c.name);
      const fs::path node = scratch.folder / c.name;
      REQUIRE(mknod(node.c_str(), S_IFCHR | 0600, makedev(1, c.minor_number)) == 0);
      const Run result = run(small_generate(node));
      CHECK(result.status == c.status);
      CHECK(result.err.find(c.message_part) != std::string::npos);
      // A finished file renamed over the node would turn it into a regular file, which this check
      // would catch.
      CHECK(fs::is_character_file(node));
    }
  }
}

TEST_CASE("an interrupted -o leaves the old file and nothing else", "[program]") {
  // SIGKILL cannot be caught, so in that round no cleanup by the program can explain a folder
  // without leftovers.
  for (const int ending : {SIGINT, SIGTERM, SIGKILL}) {
    CAPTURE(ending);
    Scratch scratch;
    const fs::path output = scratch.folder / "out.json";
    write_file(output, "old");
    // 64 tiles over 8000 supersteps keep the program writing long enough for the loop below to see
    // it.
    std::vector<std::string> words{program.string(), "generate", "--tiles", "64",
                                   "--supersteps",   "8000",     "-o",      output.string()};
    // The pointers lead into the strings of words, which must stay alive and unchanged until the
    // spawn; the list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    REQUIRE(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0);
    // Interrupted while a file in the folder is open, that is while it is being written.
    const fs::path descriptors = fs::path("/proc") / std::to_string(child) / "fd";
    bool writing = false;
    int wait_status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs. If the child ends first, the loop
    // stops with writing still false, and the REQUIRE below fails before a signal goes to a
    // process that is gone.
    while (!writing && waitpid(child, &wait_status, WNOHANG) == 0) {
      std::error_code error;
      // The error_code forms keep a descriptor that closes during the scan from throwing; the
      // outer loop simply looks again.
      for (fs::directory_iterator entry(descriptors, error), end; !error && entry != end;
           entry.increment(error)) {
        const fs::path target = fs::read_symlink(entry->path(), error);
        // Comparing just the start of the path finds the open file whatever name it has inside the
        // folder.
        if (!error && target.string().starts_with(scratch.folder.string())) {
          writing = true;
        }
      }
    }
    REQUIRE(writing);
    kill(child, ending);
    // This wait blocks until the child has ended, so the folder is not examined while it can still
    // change.
    waitpid(child, &wait_status, 0);
    CHECK(WIFSIGNALED(wait_status));
    CHECK(entries_in(scratch.folder) == 1);
    CHECK(read_file(output) == "old");
  }
}

TEST_CASE("an output that is a file the run reads is refused and the file kept", "[program]") {
  Scratch scratch;
  const fs::path profile = scratch.folder / "one.json";
  // The tests aim -o at these copies, so even a program that wrongly overwrote its input would
  // leave the bundled examples alone.
  fs::copy_file(examples / "profile.json", profile);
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
    // Running inside the scratch folder makes the relative names in the cases mean the copies made
    // above.
    const Run result = run(c.arguments, scratch.folder, Streams{.input = c.input, .error = {}});
    CHECK(result.status == 2);
    CHECK(result.err.find("would be replaced by the output") != std::string::npos);
    CHECK(result.out.empty());
    if (c.input != "/dev/null") {
      CHECK(result.err.find("is the file standard input reads") != std::string::npos);
    }
    CHECK(read_file(profile) == original);
    CHECK(read_file(query_document) == original_query);
  }
  SECTION("standard input from another file, or from a pipe, is no obstacle") {
    const fs::path copy = scratch.folder / "copy.json";
    fs::copy_file(profile, copy);
    // The copy has the same contents as one.json but is another file, and the output is a third,
    // so nothing read would be replaced.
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

TEST_CASE("an output named - is standard output, and ./- a file of that name", "[program]") {
  Scratch scratch;
  const std::string profile = (examples / "profile.json").string();
  const Run plain = run({"query", profile, "--format", "json"});
  REQUIRE(plain.status == 0);
  const Run dashed = run({"query", profile, "--format", "json", "-o", "-"}, scratch.folder);
  CHECK(dashed.status == 0);
  CHECK(dashed.out == plain.out);
  // No entry may appear, which shows that "-" was not taken as a file name.
  CHECK(entries_in(scratch.folder) == 0);
  const Run named = run({"query", profile, "--format", "json", "-o", "./-"}, scratch.folder);
  CHECK(named.status == 0);
  CHECK(named.out.empty());
  CHECK(read_file(scratch.folder / "-") == plain.out);
}
