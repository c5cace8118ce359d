// Where the program's output goes: standard output, or a file replaced in one step.
// Every command writes through these, so they are the one place that decides how output
// reaches its reader.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "command.hpp"

namespace vorn::cli {

// Writes `contents` to the file of `-o`. A regular file, or a path where nothing is yet, is
// replaced in one step: readers never see a partial file, and neither a failed nor an
// interrupted run leaves one behind. A symbolic link is followed (its target is replaced,
// the link kept) and a replaced file keeps its permission bits. Anything else (a device, a
// FIFO, /dev/stdout) is written straight into, since replacing it would destroy it.
[[nodiscard]] Outcome write_output_file(const std::filesystem::path& path,
                                        std::string_view contents);

// Writes all of `contents` to standard output.
[[nodiscard]] Outcome write_standard_output(std::string_view contents);

// To the file of `-o` when `path` is not empty, else to standard output.
[[nodiscard]] Outcome write_output(const std::filesystem::path& path, std::string_view contents);

// Takes one piece of output; false once a write has failed, and the producer should stop.
using PieceWriter = std::function<bool(std::string_view piece)>;

// Makes output piece by piece into the writer it is given, so that a large document need
// not be held whole. A failure it returns, or a failed write, fails the whole output.
using Producer = std::function<Outcome(const PieceWriter& write)>;

// The same three, for output made piece by piece: a file is still replaced in one step, and
// left untouched when the producer or a write fails.
[[nodiscard]] Outcome write_output_file(const std::filesystem::path& path, const Producer& produce);
[[nodiscard]] Outcome write_standard_output(const Producer& produce);
[[nodiscard]] Outcome write_output(const std::filesystem::path& path, const Producer& produce);

// Writes `text` to standard error; false when it could not (closed, or a full device).
// Never throws: a message about a failure must not become another failure.
bool print_error_text(std::string_view text) noexcept;

}  // namespace vorn::cli
