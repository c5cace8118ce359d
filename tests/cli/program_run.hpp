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

// Runs the program without a shell, standard input empty, its output and errors captured.
[[nodiscard]] Run run_program(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments);

// A folder of its own for a test, removed at the end.
struct Scratch {
  std::filesystem::path folder;
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

}  // namespace tests
