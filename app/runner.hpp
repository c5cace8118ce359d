// The one runner of every command that analyses profiles.
//
// A run loads the profiles named on the command line (with a progress line for large files
// on a terminal), times the analysis, renders the result in the chosen format, writes it
// to the file of -o (atomically) or to standard output, and prints the run's statistics
// with --stats. A command supplies only its analysis and its text renderer; JSON and CSV
// come from the definition of the result's fields (vorn/fields/fields.hpp).
//
//   AnalysisOptions options;  // bound by add_analysis_options<ExchangeAnalysis>(...)
//   return run_analysis<profile::ExchangeAnalysis>(
//       options, [](std::span<const package::LeanProfile> profiles) {
//         return profile::analyze_exchanges(profiles.front());
//       },
//       render_exchanges_text);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "command.hpp"
#include "options.hpp"
#include "renderers/record_table.hpp"
#include "vorn/fields/fields.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/write.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/profile/execution.hpp"

namespace vorn::cli {

// Timings and sizes of one run, printed by `--stats` on standard error.
struct RunStatistics {
  std::uint64_t document_bytes = 0;
  std::uint64_t sample_count = 0;
  std::chrono::steady_clock::duration load_time{};
  std::chrono::steady_clock::duration analysis_time{};
};

// False when standard error could not take them.
[[nodiscard]] bool print_statistics(const RunStatistics& statistics);

// Says when a progress line is due: at the first report, then at most once an interval, so
// that a document of many small tiles does not spend its load redrawing the terminal.
struct ProgressPacer {
  std::chrono::steady_clock::duration interval = std::chrono::milliseconds(100);
  std::optional<std::chrono::steady_clock::time_point> last_shown;

  // True when a line is due at `now`, which then counts as shown.
  [[nodiscard]] bool due(std::chrono::steady_clock::time_point now);
};

// How profile documents are read, from the command line.
struct ReadingOptions {
  std::uint64_t maximum_document_bytes = io::default_maximum_document_bytes;
  unsigned threads = 0;  // 0: the cores the process may use
};

// What every analysis is handed: the threads of --threads, or the cores the process may use,
// as the load takes them.
[[nodiscard]] profile::Execution analysis_execution(const ReadingOptions& reading) noexcept;

// Reads profile documents in order; the first that cannot be read ends the run.
[[nodiscard]] std::expected<std::vector<package::LeanProfile>, Failure> load_profiles(
    std::span<const std::filesystem::path> paths, const ReadingOptions& reading,
    RunStatistics& statistics);

// Warns on standard error about every file named twice, by any path: a command that pools
// its profiles would count that file's samples twice.
void warn_about_repeated_files(std::span<const std::filesystem::path> paths);

// How many profile documents a command takes.
enum class Inputs : std::uint8_t { One, Several };

// A document a command reads besides its profiles (a query document), which -o must not
// replace either.
struct OtherInput {
  std::filesystem::path path;  // "-" for standard input
  std::string role;            // what it is for people: "the query document"
};

// What every analysing command reads from its command line.
struct AnalysisOptions {
  std::vector<std::filesystem::path> profile_paths;
  OutputFormat format = OutputFormat::Table;  // set the command's default before binding
  std::string csv_table;                      // empty: the result's first CSV table
  bool csv_raw = false;                       // text cells unguarded against formulas
  std::filesystem::path output_path;          // empty or "-": standard output
  bool statistics = false;
  ReadingOptions reading;
  std::vector<OtherInput> other_inputs;  // set by the command before the run
};

// Adds the profile argument(s), --format, --csv-table (choosing among `csv_tables`, the
// first the default), -o and --stats.
void add_analysis_options(CLI::App& command, AnalysisOptions& options, Inputs inputs,
                          const std::vector<std::string>& csv_tables);

template <fields::DescribedRecord Result>
void add_analysis_options(CLI::App& command, AnalysisOptions& options, Inputs inputs) {
  add_analysis_options(command, options, inputs, csv_table_names<Result>());
}

// For a command whose output is a document of its own (a trace, a page) rather than a
// result record: the one profile argument ("-" for standard input), -o and --stats. The
// help calls the output `document`.
void add_document_options(CLI::App& command, AnalysisOptions& options, std::string_view document);

// A profile document's name for people: its file name, or "standard input" for "-".
[[nodiscard]] std::string profile_display_name(const std::filesystem::path& path);

// Appends a result's text form for people; it may carry the command's display options.
template <typename Result>
using TextRenderer = std::function<void(const Result& result, std::string& out)>;

// Writes what was rendered where the options say and prints the statistics if asked.
[[nodiscard]] Outcome deliver(const AnalysisOptions& options, std::string_view rendered,
                              const RunStatistics& statistics);

// A usage failure when --csv-table or --csv-raw is given without --format csv, when standard
// input is named as more than one profile, or when -o names a file that the run reads: a
// profile, another input, or the file that standard input reads from.
[[nodiscard]] Outcome check_output_options(const AnalysisOptions& options);

// The profiles of `options`, once `check_output_options` has passed them.
[[nodiscard]] std::expected<std::vector<package::LeanProfile>, Failure> load_profiles(
    const AnalysisOptions& options, RunStatistics& statistics);

template <fields::DescribedRecord Result>
[[nodiscard]] std::string render(const Result& result, const AnalysisOptions& options,
                                 const TextRenderer<Result>& render_text) {
  std::string out;
  switch (options.format) {
    case OutputFormat::Json:
      json::write_record(out, result);
      out += '\n';
      break;
    case OutputFormat::Csv:
      render_csv_table(
          result, options.csv_table.empty() ? csv_table_names<Result>().front() : options.csv_table,
          out, options.csv_raw ? TableForm::CsvRaw : TableForm::Csv);
      break;
    case OutputFormat::Table:
      render_text(result, out);
      break;
  }
  return out;
}

// What an analysis gave, as a run takes it: a library's error becomes its `Failure`.
template <typename Result>
[[nodiscard]] std::expected<Result, Failure> analysis_outcome(
    std::expected<Result, profile::Error> given) {
  if (!given) {
    return std::unexpected(failure_of(given.error()));
  }
  return std::move(*given);
}
template <typename Result>
[[nodiscard]] std::expected<Result, Failure> analysis_outcome(
    std::expected<Result, Failure> given) {
  return given;
}
template <typename Result>
[[nodiscard]] std::expected<Result, Failure> analysis_outcome(Result given) {
  return given;
}

// Loads, analyses, renders and delivers. `analyse` takes the loaded profiles and returns
// the result, or a `std::expected` of it and a `Failure` or a library's `profile::Error`.
template <fields::DescribedRecord Result, typename Analyse>
[[nodiscard]] Outcome run_analysis(const AnalysisOptions& options, Analyse&& analyse,
                                   const TextRenderer<Result>& render_text) {
  RunStatistics statistics;
  auto profiles = load_profiles(options, statistics);
  if (!profiles) {
    return std::unexpected(std::move(profiles.error()));
  }
  const auto started = std::chrono::steady_clock::now();
  std::expected<Result, Failure> result =
      analysis_outcome<Result>(analyse(std::span<const package::LeanProfile>(*profiles)));
  statistics.analysis_time = std::chrono::steady_clock::now() - started;
  if (!result) {
    return std::unexpected(std::move(result.error()));
  }
  return deliver(options, render(*result, options, render_text), statistics);
}

// For a command whose output is a document of its own made whole (a page): loads the
// profiles, times `make` (the profiles to the document, or a `Failure`) and delivers what
// it made.
template <typename Make>
[[nodiscard]] Outcome run_document(const AnalysisOptions& options, Make&& make) {
  RunStatistics statistics;
  auto profiles = load_profiles(options, statistics);
  if (!profiles) {
    return std::unexpected(std::move(profiles.error()));
  }
  const auto started = std::chrono::steady_clock::now();
  std::expected<std::string, Failure> document =
      make(std::span<const package::LeanProfile>(*profiles));
  statistics.analysis_time = std::chrono::steady_clock::now() - started;
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  return deliver(options, *document, statistics);
}

}  // namespace vorn::cli
