/*
 * Sends finished text, or a document made in pieces, to a file or to standard output, and turns a
 * failed write to either into a Failure. write_output picks the destination from the path for both
 * kinds of content. write_produced wraps a producer as a piece source, hands it to write_output
 * and then decides which of the two failures to report. Before a file is written, stdout is
 * flushed, because the path may lead to standard output itself.
 */
#include "output.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "options.hpp"
#include "vorn/io/output_file.hpp"

namespace vorn::cli {

Outcome write_output_file(const std::filesystem::path& path, std::string_view contents) {
  // What stdio holds must reach standard output before the file writes to it directly.
  std::fflush(stdout);
  if (auto written = io::write_output_file(path, contents); !written) {
    return std::unexpected(failure_of(written.error()));
  }
  return {};
}

Outcome write_standard_output(std::string_view contents) {
  // fwrite may only fill the buffer, so an error can first show at the flush; both must succeed.
  if (std::fwrite(contents.data(), 1, contents.size(), stdout) != contents.size() ||
      std::fflush(stdout) != 0) {
    return std::unexpected(
        Failure{fmt::format("cannot write to standard output: {}", std::strerror(errno))});
  }
  return {};
}

Outcome write_output(const std::filesystem::path& path, std::string_view contents) {
  return is_standard_output(path) ? write_standard_output(contents)
                                  : write_output_file(path, contents);
}

Outcome write_output(const std::filesystem::path& path, const io::DocumentSource& source) {
  if (is_standard_output(path)) {
    const bool written = source([](std::string_view piece) {
      return std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size();
    });
    if (!written || std::fflush(stdout) != 0) {
      return std::unexpected(
          Failure{fmt::format("cannot write to standard output: {}", std::strerror(errno))});
    }
    return {};
  }
  std::fflush(stdout);
  if (auto written = io::write_output_file(path, source); !written) {
    return std::unexpected(failure_of(written.error()));
  }
  return {};
}

Outcome write_produced(const std::filesystem::path& path,
                       const std::function<Outcome(const io::PieceWriter& write)>& produce) {
  // Stays a success when the source is never called, so the failure in `written` is what gets
  // returned.
  Outcome produced;
  Outcome written = write_output(path, io::DocumentSource([&](const io::PieceWriter& write) {
                                   bool refused = false;
                                   const io::PieceWriter watched = [&](std::string_view piece) {
                                     // Sticky: after the first refused piece `write` is not called
                                     // again, even if the producer ignores the result and goes on.
                                     refused = refused || !write(piece);
                                     return !refused;
                                   };
                                   produced = produce(watched);
                                   // Either failure makes the source report false, so a document
                                   // cut short does not count as complete.
                                   return produced.has_value() && !refused;
                                 }));
  return produced ? written : produced;
}

bool print_error_text(std::string_view text) noexcept {
  return std::fwrite(text.data(), 1, text.size(), stderr) == text.size() &&
         std::fflush(stderr) == 0;
}

}  // namespace vorn::cli
