// Writing a finished document to a named file, the one way the program's `-o` and the
// Python package's `Profile.write` both do it.
//
// A regular file, or a path where nothing is yet, is replaced in one step: readers never
// see a partial file, and neither a failed nor an interrupted run leaves one behind. A
// symbolic link is followed (its target is replaced, the link kept) and a replaced file
// keeps its permission bits. Anything else (a device, a FIFO, the file standard output
// already writes to) is written straight into, since replacing it would destroy it.
//
//   const auto written = vorn::io::write_output_file("run.json", document);
//   if (!written) std::fputs(written.error().message.c_str(), stderr);
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "vorn/io/error.hpp"

namespace vorn::io {

// Whether a temporary file beside the target is removed should the process be ended by
// SIGINT, SIGTERM or SIGHUP while it has a name. A program owns its signals and wants
// this; an interpreter with its own handlers does not.
enum class RemovalOnSignal : bool { Off, On };

[[nodiscard]] std::expected<void, Error> write_output_file(
    const std::filesystem::path& path, std::string_view contents,
    RemovalOnSignal removal = RemovalOnSignal::On);

// Writes one piece of a document; false when it could not, errno saying why.
using PieceWriter = std::function<bool(std::string_view piece)>;
// Hands a document to `write` piece by piece, in order; false when a piece could not be
// written. A document made while it is written never needs to be whole in memory.
using DocumentSource = std::function<bool(const PieceWriter& write)>;

// The same for a document written in pieces.
[[nodiscard]] std::expected<void, Error> write_output_file(
    const std::filesystem::path& path, const DocumentSource& source,
    RemovalOnSignal removal = RemovalOnSignal::On);

}  // namespace vorn::io
