// What the end-to-end tests of the program share: the built program and the bundled
// examples, running it, and reading and writing the files it is given and writes.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "program_run.hpp"

namespace tests {

inline const std::filesystem::path program = VORN_PROFILE_PROGRAM;
inline const std::filesystem::path examples = VORN_EXAMPLES_DIR;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// Runs the program, its standard output and error captured; in `folder` when one is given.
inline Run run(const std::vector<std::string>& arguments, const std::filesystem::path& folder = {},
               const Streams& streams = {}) {
  return run_program(program, arguments, folder, streams);
}

}  // namespace tests
