// Where the program's output goes: standard output, or a file replaced in one step.
// Every command writes through these, so they are the one place that decides how output
// reaches its reader.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "command.hpp"
#include "vorn/io/output_file.hpp"

namespace vorn::cli {

// Writes `contents` to the file of `-o` as io::write_output_file does (replaced in one
// step; links followed; devices, FIFOs and /dev/stdout written into).
[[nodiscard]] Outcome write_output_file(const std::filesystem::path& path,
                                        std::string_view contents);

// Writes all of `contents` to standard output.
[[nodiscard]] Outcome write_standard_output(std::string_view contents);

// To the file of `-o`, or to standard output when `path` is empty or "-".
[[nodiscard]] Outcome write_output(const std::filesystem::path& path, std::string_view contents);

// The same for a document written in pieces as it is made (io::DocumentSource).
[[nodiscard]] Outcome write_output(const std::filesystem::path& path,
                                   const io::DocumentSource& source);

// Writes what `produce` writes through the `PieceWriter` it is given to the file of `-o`
// or to standard output, as a document written in pieces. A failure of `produce`'s own
// (a compressor's, a refusal to write) is said as it is and comes before a failure to
// write; either way no file is left behind.
[[nodiscard]] Outcome write_produced(
    const std::filesystem::path& path,
    const std::function<Outcome(const io::PieceWriter& write)>& produce);

// Writes `text` to standard error; false when it could not (closed, or a full device).
// Never throws: a message about a failure must not become another failure.
bool print_error_text(std::string_view text) noexcept;

}  // namespace vorn::cli
