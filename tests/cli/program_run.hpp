// Runs the built vorn-profile program for the end-to-end tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tests {

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// Where a run's standard input comes from and its standard error goes, when not the usual.
struct Streams {
  std::filesystem::path input = "/dev/null";
  std::filesystem::path error;  // empty: captured
};

// Runs the program without a shell, its standard output and error captured; in `folder`
// when one is given.
[[nodiscard]] Run run_program(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments,
                              const std::filesystem::path& folder = {},
                              const Streams& streams = {});

// A folder of its own for a test, removed at the end.
struct Scratch {
  std::filesystem::path folder;
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

}  // namespace tests
