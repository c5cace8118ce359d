/*
 * Holds the helpers that commands share: option validators, profile loading with a progress line,
 * run statistics, output to files or standard output, and number formatting. Loading adds its
 * time, bytes and samples to a RunStatistics that the caller owns and can print at the end.
 * Loading and writing report trouble by throwing CommandFailure, so a caller that gets control
 * back can go on with a complete result.
 */
#include "common.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "vorn/json/read.hpp"

namespace vorn::cli {
namespace {

// Documents smaller than this load too quickly for a progress line to help.
constexpr std::uint64_t progress_threshold_bytes = 100'000'000;

double seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// Yields 0 when the usage cannot be read, so the statistics still print. A reading of 2048 becomes
// 2,097,152 bytes, shown as 2.1 MB.
std::uint64_t peak_resident_bytes() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // Linux reports kilobytes
}

}  // namespace

CLI::Validator unsigned_number() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // An empty result means the text is accepted. "-1", "+5" and "1e3" are refused for their
        // non-digits; the size of the number is not checked here.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
          return "'" + text + "' is not an unsigned decimal number";
        }
        return {};
      },
      "");
}

CLI::Option* add_format_option(CLI::App& command, OutputFormat& format, bool allow_csv) {
  // The validator from word_choice keeps a reference to its map, so both maps are static and
  // outlive every parse.
  static const std::map<std::string, OutputFormat> with_csv{
      {"table", OutputFormat::Table}, {"json", OutputFormat::Json}, {"csv", OutputFormat::Csv}};
  static const std::map<std::string, OutputFormat> without_csv{{"table", OutputFormat::Table},
                                                               {"json", OutputFormat::Json}};
  // The default shown in the help is read from `format` now, so the caller must set its starting
  // value before this call.
  return command.add_option("--format", format, "Output format")
      ->transform(word_choice(allow_csv ? with_csv : without_csv))
      ->default_str(format == OutputFormat::Json ? "json" : "table");
}

void print_statistics(const RunStatistics& statistics) {
  const double load_seconds = seconds(statistics.load_time);
  const double analysis_seconds = seconds(statistics.analysis_time);
  const double megabytes = static_cast<double>(statistics.document_bytes) / 1e6;
  const double samples = static_cast<double>(statistics.samples);
  // Rates use decimal units and fall back to 0 when no time was measured, which avoids a division
  // by zero. 250,000,000 bytes in 0.5 s print as 250.0 MB and 500 MB/s.
  fmt::print(stderr, "load:     {:.3f} s, {:.1f} MB, {:.0f} MB/s\n", load_seconds, megabytes,
             load_seconds > 0 ? megabytes / load_seconds : 0.0);
  fmt::print(stderr, "analysis: {:.3f} s, {} samples, {:.1f} M samples/s\n", analysis_seconds,
             statistics.samples, analysis_seconds > 0 ? samples / analysis_seconds / 1e6 : 0.0);
  fmt::print(stderr, "memory:   {:.1f} MB peak resident\n",
             static_cast<double>(peak_resident_bytes()) / 1e6);
}

package::LeanProfile load_profile_or_fail(const std::filesystem::path& path,
                                          RunStatistics& statistics) {
  const bool show_progress = isatty(STDERR_FILENO) == 1;
  bool progress_shown = false;
  const auto progress = [&](json::LoadStage stage, std::uint64_t bytes_done,
                            std::uint64_t bytes_total) {
    if (!show_progress || bytes_total < progress_threshold_bytes) {
      return;
    }
    // The carriage return rewrites the same line, and the escape sequence erases what a longer
    // earlier text left behind.
    fmt::print(stderr, "\r{} {}: {} of {} MB\033[K",
               stage == json::LoadStage::Reading ? "reading" : "parsing", path.string(),
               bytes_done / 1'000'000, bytes_total / 1'000'000);
    std::fflush(stderr);
    progress_shown = true;
  };
  const auto started = std::chrono::steady_clock::now();
  auto report = json::load_profile_file(path, progress);
  // Cleared before the result is looked at, so that an error message does not start in the middle
  // of a progress line.
  if (progress_shown) {
    fmt::print(stderr, "\r\033[K");
  }
  if (!report) {
    throw CommandFailure{report.error().message};
  }
  // Added rather than assigned: one RunStatistics can sum up several profiles.
  statistics.load_time += std::chrono::steady_clock::now() - started;
  std::error_code ignored;
  statistics.document_bytes += std::filesystem::file_size(path, ignored);
  statistics.samples += package::sample_count(*report);
  return std::move(*report);
}

void write_file_atomically(const std::filesystem::path& path, std::string_view contents) {
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The temporary file sits beside its target because a rename cannot cross file systems. For
  // out/a.json the pattern is out/.a.json.XXXXXX, and mkstemp writes the name it chose back into
  // this string.
  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int descriptor = mkstemp(temporary.data());
  if (descriptor < 0) {
    throw CommandFailure{fmt::format("{}: cannot create a file in {}: {}", path.string(),
                                     folder.string(), std::strerror(errno))};
  }
  const auto fail = [&](std::string_view action) {
    // Saved first, since close and unlink may overwrite errno before the message is built.
    const int error = errno;
    ::close(descriptor);
    ::unlink(temporary.c_str());
    throw CommandFailure{
        fmt::format("{}: cannot {}: {}", path.string(), action, std::strerror(error))};
  };
  std::string_view remaining = contents;
  // write may take only part of the data: if 10 of 25 bytes go out, the next round offers the
  // other 15. A call interrupted by a signal is repeated; for other errors `fail` throws, so a
  // negative count never reaches remove_prefix.
  while (!remaining.empty()) {
    const ssize_t written = ::write(descriptor, remaining.data(), remaining.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("write");
    }
    remaining.remove_prefix(static_cast<std::size_t>(written));
  }
  // mkstemp makes the file private; give it the permissions an ordinary file would get.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022 the file gets mode 0644. The sync comes before the rename so that the final
  // name is not given to contents still waiting to reach the disk.
  if (::fchmod(descriptor, 0666 & ~mask) != 0 || ::fsync(descriptor) != 0) {
    fail("write");
  }
  // Handled without `fail`, which would close the descriptor a second time.
  if (::close(descriptor) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw CommandFailure{fmt::format("{}: cannot write: {}", path.string(), std::strerror(error))};
  }
  // Replaces an existing file in one step; if it fails, the old file stays as it was.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw CommandFailure{
        fmt::format("{}: cannot replace: {}", path.string(), std::strerror(error))};
  }
}

void write_standard_output(std::string_view contents) {
  // fwrite may only fill the stream's buffer, so the flush is needed to bring out errors such as a
  // full disk.
  if (std::fwrite(contents.data(), 1, contents.size(), stdout) != contents.size() ||
      std::fflush(stdout) != 0) {
    throw CommandFailure{fmt::format("cannot write to standard output: {}", std::strerror(errno))};
  }
}

std::string format_ms(double milliseconds) {
  // Gives "0" for exactly zero, three decimals from 1 ms up and six below: 12.3456 becomes
  // "12.346" and 0.0123 becomes "0.012300".
  if (milliseconds == 0.0) {
    return "0";
  }
  if (milliseconds >= 1.0) {
    return fmt::format("{:.3f}", milliseconds);
  }
  return fmt::format("{:.6f}", milliseconds);
}

std::string format_ratio(const std::optional<double>& ratio) {
  return ratio ? fmt::format("{:.3f}", *ratio) : std::string("-");
}

}  // namespace vorn::cli
