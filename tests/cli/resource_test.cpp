// What loading a document costs the program, measured from outside: the program runs as a
// child, and its peak resident memory comes from the kernel's accounting of the child.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <catch2/catch.hpp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "program_run.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path program = VORN_PROFILE_PROGRAM;

struct Outcome {
  int status = -1;
  std::uint64_t peak_resident_bytes = 0;
  std::string error;
};

// Runs the program on `arguments` with its output thrown away, and, when given, a limit on
// its address space and a file for its standard input.
Outcome run_measured(std::vector<std::string> arguments, const fs::path& error_file,
                     std::uint64_t address_space_bytes = 0, const fs::path& input = "/dev/null") {
  std::vector<char*> argv;
  std::string name = program.string();
  argv.push_back(name.data());
  for (auto& word : arguments) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  Outcome outcome;
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_RDWR);
    const int error = open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open(input.c_str(), O_RDONLY);
    dup2(in, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(error, STDERR_FILENO);
    if (address_space_bytes != 0) {
      const rlimit limit{address_space_bytes, address_space_bytes};
      setrlimit(RLIMIT_AS, &limit);
    }
    execv(name.c_str(), argv.data());
    _exit(127);
  }
  int wait_status = 0;
  rusage usage{};
  if (child > 0 && wait4(child, &wait_status, 0, &usage) == child) {
    outcome.status =
        WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    outcome.peak_resident_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  }
  std::ifstream stream(error_file);
  outcome.error.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  return outcome;
}

using tests::Scratch;

// The sanitizers reserve and touch memory of their own, which says nothing of the program's.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

}  // namespace

TEST_CASE("one large step shared by many samples costs memory once", "[program][resources]") {
  if (sanitized) {
    WARN("not measured under the sanitizers");
    return;
  }
  Scratch scratch;
  // One step with 2000 metadata entries, used by 50000 samples: about 2.6 MB of text.
  std::string document = R"({"clock_hz":1000,"steps":[{"kind":"compute","kernel":"k","metadata":[)";
  for (int entry = 0; entry < 2000; ++entry) {
    document += (entry == 0 ? "" : ",");
    document += R"({"name":"dimension)" + std::to_string(entry) + R"(","value":"64"})";
  }
  document += R"(]}],"tiles":[{"physical_tile":0,"samples":[)";
  for (int sample = 0; sample < 50000; ++sample) {
    document += (sample == 0 ? "" : ",");
    document += R"({"step":0,"start_cycle":)" + std::to_string(sample * 10) + R"(,"end_cycle":)" +
                std::to_string(sample * 10 + 9) + "}";
  }
  document += "]}]}";
  const fs::path file = scratch.folder / "shared.json";
  std::ofstream(file, std::ios::binary) << document;

  for (const char* command : {"query", "exchanges"}) {
    CAPTURE(command);
    const Outcome outcome = run_measured({command, file.string()}, scratch.folder / "err");
    INFO(outcome.error);
    REQUIRE(outcome.status == 0);
    // The program itself and its libraries take a few megabytes; a copy of the step per
    // sample would take gigabytes.
    CHECK(outcome.peak_resident_bytes < 32 * 1024 * 1024 + 8 * document.size());
  }
}

TEST_CASE("exchange causes name a long-named step once, however many exchanges it delays",
          "[program][resources][causes]") {
  if (sanitized) {
    WARN("not measured under the sanitizers");
    return;
  }
  Scratch scratch;
  // A kernel with a 1 MiB name runs before each of 1000 exchanges on four tiles, 100 cycles
  // slower on tile 3: it is a cause at every exchange. Named at each, the causes would take
  // a gigabyte.
  constexpr std::uint64_t exchanges = 1000;
  const std::string long_name(std::size_t{1} << 20U, 'k');
  std::string document = R"({"clock_hz":1000,"steps":[{"kind":"compute","kernel":")" + long_name +
                         R"(","operation":")" + long_name + R"("})";
  for (std::uint64_t phase = 1; phase <= exchanges; ++phase) {
    document += R"(,{"kind":"exchange","phase":)" + std::to_string(phase) + "}";
  }
  document += R"(],"tiles":[)";
  for (std::uint64_t tile = 0; tile < 4; ++tile) {
    document += (tile == 0 ? "" : ",");
    document += R"({"physical_tile":)" + std::to_string(tile) + R"(,"samples":[)";
    std::uint64_t at = 0;
    for (std::uint64_t phase = 1; phase <= exchanges; ++phase) {
      const std::uint64_t kernel_end = at + (tile == 3 ? 1100 : 1000);
      document += (phase == 1 ? "" : ",");
      document += R"({"step":0,"start_cycle":)" + std::to_string(at) + R"(,"end_cycle":)" +
                  std::to_string(kernel_end) + R"(},{"step":)" + std::to_string(phase) +
                  R"(,"start_cycle":)" + std::to_string(kernel_end) + R"(,"end_cycle":)" +
                  std::to_string(kernel_end + 50) + "}";
      at = kernel_end + 50 + (tile == 3 ? 0 : 100);
    }
    document += "]}";
  }
  document += "]}";
  const fs::path file = scratch.folder / "long-name.json";
  std::ofstream(file, std::ios::binary) << document;

  const std::vector<std::vector<std::string>> forms{
      {"--format", "json"},
      {},
      {"--format", "csv", "--csv-table", "causes"},
      {"--format", "csv", "--csv-table", "ranking"},
      {"--format", "csv", "--csv-table", "steps"},
  };
  const fs::path output = scratch.folder / "causes.out";
  for (const auto& form : forms) {
    CAPTURE(form);
    std::vector<std::string> arguments{"exchanges", file.string(), "--causes", "-o",
                                       output.string()};
    arguments.insert(arguments.end(), form.begin(), form.end());
    const Outcome outcome = run_measured(arguments, scratch.folder / "err");
    INFO(outcome.error);
    REQUIRE(outcome.status == 0);
    // The names at most once in full (twice: kernel and operation), and a line or two of
    // numbers and cut names per exchange.
    CHECK(fs::file_size(output) < 2 * long_name.size() + exchanges * 1024);
    CHECK(outcome.peak_resident_bytes < 32 * 1024 * 1024 + 8 * document.size());
  }
  // The last form, the steps table, holds the whole name: named once, not lost.
  std::ifstream steps(output);
  const std::string table((std::istreambuf_iterator<char>(steps)),
                          std::istreambuf_iterator<char>());
  CHECK(table == "step_id,kind,kernel,operation\n0,compute," + long_name + "," + long_name + "\n");
}

TEST_CASE("a long array of the wrong values is refused without reserving for it",
          "[program][resources]") {
  if (sanitized) {
    WARN("not measured under the sanitizers");
    return;
  }
  Scratch scratch;
  // Ten million zeros where sample objects belong: a count the reader must not reserve for.
  std::string document = R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[0)";
  document.reserve(20'000'100);
  for (int zero = 1; zero < 10'000'000; ++zero) {
    document += ",0";
  }
  document += "]}]}";
  const fs::path file = scratch.folder / "zeros.json";
  std::ofstream(file, std::ios::binary) << document;
  // A gigabyte of address space is far more than this document needs, and far less than a
  // reservation of one sample record per element would take.
  const Outcome outcome =
      run_measured({"query", file.string()}, scratch.folder / "err", std::uint64_t{1} << 30U);
  CHECK(outcome.status == 1);
  CHECK(outcome.error.find("tiles[0].samples[0]: expected an object, got 0") != std::string::npos);
}

TEST_CASE("standard input that is no JSON fails at its first bytes without reading on",
          "[program][resources]") {
  if (sanitized) {
    WARN("not measured under the sanitizers");
    return;
  }
  Scratch scratch;
  // An endless stream: only its first bytes may be read.
  const Outcome zeros = run_measured({"query", "-"}, scratch.folder / "err", 0, "/dev/zero");
  CHECK(zeros.status == 1);
  CHECK(zeros.error.find("standard input: top level: expected a JSON document, got binary data "
                         "(a NUL byte at byte offset 0)") != std::string::npos);
  CHECK(zeros.peak_resident_bytes < std::uint64_t{100} << 20U);

  // Text that never becomes JSON, as `yes | vorn-profile query -` gives: a FIFO that a
  // writer keeps full until the reader goes.
  const fs::path fifo = scratch.folder / "yes";
  REQUIRE(mkfifo(fifo.c_str(), 0600) == 0);
  const pid_t writer = fork();
  if (writer == 0) {
    signal(SIGPIPE, SIG_DFL);
    const int out = open(fifo.c_str(), O_WRONLY);
    const std::string lines(1 << 16, 'y');
    while (write(out, lines.data(), lines.size()) > 0) {
    }
    _exit(0);
  }
  const Outcome yes = run_measured({"query", "-"}, scratch.folder / "err", 0, fifo);
  int writer_status = 0;
  waitpid(writer, &writer_status, 0);
  CHECK(yes.status == 1);
  CHECK(yes.error.find("standard input: top level: expected an object, got invalid JSON y") !=
        std::string::npos);
  CHECK(yes.peak_resident_bytes < std::uint64_t{100} << 20U);
}
