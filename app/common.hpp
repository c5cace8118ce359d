// What every command of the program shares: loading profiles with progress, output
// formats, atomic files, run statistics and the one way errors leave a command.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/package/lean_profile.hpp"

namespace vorn::cli {

// Exit statuses of the program.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;  // a document could not be read, or an analysis failed
inline constexpr int exit_usage = 2;    // the command line was wrong
inline constexpr int exit_slower = 3;   // diff --fail-on slower found a slower group

// Thrown inside the program only (never by the libraries) to end a command with one line
// on standard error; main turns it into the message and the status.
struct CommandFailure {
  std::string message;
  int status = exit_failure;
};

// Turns a word into its enumeration value. The help lists the words alone: CLI11 would
// print the one-byte values as characters.
template <typename Enumeration>
CLI::Validator word_choice(const std::map<std::string, Enumeration>& words) {
  std::string listing;
  for (const auto& [word, value] : words) {
    listing += listing.empty() ? "" : "|";
    listing += word;
  }
  return CLI::Validator(
      [&words](std::string& text) {
        const auto found = words.find(text);
        if (found == words.end()) {
          std::string known;
          for (const auto& [word, value] : words) {
            known += known.empty() ? "" : ", ";
            known += word;
          }
          return "'" + text + "' is not one of " + known;
        }
        text = std::to_string(static_cast<int>(found->second));
        return std::string();
      },
      listing);
}

// Only decimal digits: CLI11 would read "-1" into an unsigned option as its largest value.
[[nodiscard]] CLI::Validator unsigned_number();

enum class OutputFormat { Table, Json, Csv };

// Adds `--format` to a command, limited to the given choices.
CLI::Option* add_format_option(CLI::App& command, OutputFormat& format, bool allow_csv);

// Timings and sizes of one run, printed by `--stats` on standard error.
struct RunStatistics {
  std::uint64_t document_bytes = 0;
  std::uint64_t samples = 0;
  std::chrono::steady_clock::duration load_time{};
  std::chrono::steady_clock::duration analysis_time{};
};

void print_statistics(const RunStatistics& statistics);

// Reads a profile document, showing progress on a terminal for large files; a document
// that cannot be read ends the command.
[[nodiscard]] package::LeanProfile load_profile_or_fail(const std::filesystem::path& path,
                                                        RunStatistics& statistics);

// Writes `contents` to `path` through a temporary file in the same folder and a rename,
// so that readers never see a partial file and a failed run leaves none behind.
void write_file_atomically(const std::filesystem::path& path, std::string_view contents);

// Writes all of `contents` to standard output or ends the command.
void write_standard_output(std::string_view contents);

// Milliseconds with a precision that suits their size.
[[nodiscard]] std::string format_ms(double milliseconds);

// A ratio, or "-" when it is absent.
[[nodiscard]] std::string format_ratio(const std::optional<double>& ratio);

}  // namespace vorn::cli
