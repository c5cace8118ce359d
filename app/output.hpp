// Where the program's output goes: standard output, or a file replaced in one step.
// Every command writes through these, so they are the one place that decides how output
// reaches its reader.
#pragma once

#include <filesystem>
#include <string_view>

#include "command.hpp"

namespace vorn::cli {

// Writes `contents` to `path` through a temporary file in the same folder and a rename,
// so that readers never see a partial file and a failed run leaves none behind.
[[nodiscard]] Outcome write_file_atomically(const std::filesystem::path& path,
                                            std::string_view contents);

// Writes all of `contents` to standard output.
[[nodiscard]] Outcome write_standard_output(std::string_view contents);

// To the file of `-o` when `path` is not empty, else to standard output.
[[nodiscard]] Outcome write_output(const std::filesystem::path& path, std::string_view contents);

}  // namespace vorn::cli
