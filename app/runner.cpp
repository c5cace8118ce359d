/*
 * Reads profiles for the commands, checks the output options before reading starts, and delivers
 * the rendered result. The load_profiles that takes AnalysisOptions runs check_output_options and
 * then hands the paths to the other overload, which calls load_profile for each path and adds to
 * one shared RunStatistics. The caller adds its analysis time to the same record, and deliver
 * writes the output before it prints the figures. The functions that add options bind them to the
 * caller's structures by reference, so those must stay in place until the command line is parsed.
 */
#include "runner.hpp"

#include <fmt/core.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "common/control_characters.hpp"
#include "output.hpp"
#include "renderers/table.hpp"
#include "vorn/json/read.hpp"

namespace vorn::cli {
namespace {

// Documents smaller than this load too quickly for a progress line to help.
constexpr std::uint64_t progress_threshold_bytes = 100'000'000;

// Converts to floating-point seconds, so fractions survive: 1500 ms gives 1.5.
double seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// The peak belongs to the whole process since its start, not to one load. A failed query gives 0,
// so the statistics can still be printed.
std::uint64_t peak_resident_bytes() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // Linux reports kilobytes
}

// Loads one document and reports progress through a callback that captures this call's locals by
// reference, so it is valid only during the load. The statistics are added to after success; a
// failed load leaves them as they were.
std::expected<package::LeanProfile, Failure> load_profile(const std::filesystem::path& path,
                                                          const ReadingOptions& reading,
                                                          RunStatistics& statistics) {
  // Cursor and erase codes make sense on a terminal but would litter a redirected log.
  const bool show_progress = isatty(STDERR_FILENO) == 1;
  ProgressPacer pacer;
  // The reader's last report of reading is the size of what it read: the size of a file,
  // and the only measure of a pipe or a device.
  std::uint64_t bytes_read = 0;
  const auto progress = [&](io::LoadStage stage, std::uint64_t bytes_done,
                            std::uint64_t bytes_total) {
    // Recorded ahead of the early returns below, so the size is known even when no progress line
    // is shown.
    if (stage == io::LoadStage::Reading) {
      bytes_read = bytes_done;
    }
    // This test comes before the pacer's, so last_shown is set only when a line is really drawn;
    // the clean-up after the load relies on that.
    if (!show_progress || bytes_total < progress_threshold_bytes) {
      return;
    }
    if (!pacer.due(std::chrono::steady_clock::now())) {
      return;
    }
    // The carriage return goes back to the start of the line and the escape sequence erases to its
    // end, so a shorter line leaves nothing of a longer one. The division drops fractions:
    // 250,900,000 bytes show as 250 MB. The path is escaped because a file name may itself hold
    // control characters.
    print_error_text(fmt::format("\r{} {}: {} of {} MB\033[K",
                                 stage == io::LoadStage::Reading ? "reading" : "parsing",
                                 common::escape_control_characters(path.string()),
                                 bytes_done / 1'000'000, bytes_total / 1'000'000));
  };
  const auto started = std::chrono::steady_clock::now();
  io::LoadOptions load_options;
  load_options.progress = progress;
  load_options.maximum_document_bytes = reading.maximum_document_bytes;
  load_options.threads = reading.threads;
  auto profile = json::load_profile_file(path, load_options);
  // Clears the last progress line before the result is examined, so that an error message or later
  // output starts on an empty line.
  if (pacer.last_shown) {
    print_error_text("\r\033[K");
  }
  if (!profile) {
    return std::unexpected(failure_of(profile.error()));
  }
  // Added rather than assigned, because load_profiles passes the same statistics for every path:
  // two loads of 2 s and 3 s give 5 s.
  statistics.load_time += std::chrono::steady_clock::now() - started;
  statistics.document_bytes += bytes_read;
  statistics.sample_count += package::sample_count(*profile);
  // The profile inside the expected is an lvalue here; without the move it would be copied into
  // the returned value.
  return std::move(*profile);
}

}  // namespace

// A refused report leaves last_shown alone, so the wait is measured from the last line drawn. With
// the 100 ms interval, reports at 0, 40, 100 and 130 ms give lines at 0 and 100: a gap of exactly
// the interval is due.
bool ProgressPacer::due(std::chrono::steady_clock::time_point now) {
  if (last_shown && now - *last_shown < interval) {
    return false;
  }
  last_shown = now;
  return true;
}

// Rates are worked out from the summed totals, and a zero duration gives a rate of 0 instead of a
// division by zero. For example, 250 MB loaded in 0.5 s is 500 MB/s, and 3,000,000 samples
// analysed in 0.5 s are 6.0 M samples/s.
bool print_statistics(const RunStatistics& statistics) {
  const double load_seconds = seconds(statistics.load_time);
  const double analysis_seconds = seconds(statistics.analysis_time);
  const double megabytes = static_cast<double>(statistics.document_bytes) / 1e6;
  const double samples = static_cast<double>(statistics.sample_count);
  return print_error_text(fmt::format(
      "load:     {:.3f} s, {:.1f} MB, {:.0f} MB/s\n"
      "analysis: {:.3f} s, {} samples, {:.1f} M samples/s\n"
      "memory:   {:.1f} MB peak resident\n",
      load_seconds, megabytes, load_seconds > 0 ? megabytes / load_seconds : 0.0, analysis_seconds,
      statistics.sample_count, analysis_seconds > 0 ? samples / analysis_seconds / 1e6 : 0.0,
      static_cast<double>(peak_resident_bytes()) / 1e6));
}

// Zero threads stands for no choice made and becomes the number of available cores; another number
// passes through unchanged.
profile::Execution analysis_execution(const ReadingOptions& reading) noexcept {
  return {.threads = reading.threads == 0 ? io::available_cores() : reading.threads};
}

// Profiles come back in the order of the paths. A failure returns at once and drops those already
// loaded, though their figures stay in the statistics.
std::expected<std::vector<package::LeanProfile>, Failure> load_profiles(
    std::span<const std::filesystem::path> paths, const ReadingOptions& reading,
    RunStatistics& statistics) {
  std::vector<package::LeanProfile> profiles;
  profiles.reserve(paths.size());
  for (const auto& path : paths) {
    auto profile = load_profile(path, reading, statistics);
    if (!profile) {
      return std::unexpected(std::move(profile.error()));
    }
    profiles.push_back(std::move(*profile));
  }
  return profiles;
}

// Remembers the first path seen for each file and warns at each later one. If one file is named
// three times there are two warnings, both naming the first path. The map holds pointers into the
// caller's paths, which outlive it.
void warn_about_repeated_files(std::span<const std::filesystem::path> paths) {
  // The same device and inode is the same file, whatever links or relative paths led there.
  std::map<std::pair<dev_t, ino_t>, const std::filesystem::path*> seen;
  for (const auto& path : paths) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      continue;  // the load will say what is wrong with it
    }
    // try_emplace leaves an existing entry untouched, so on a repeat it yields the earlier path
    // for the message.
    const auto [first, inserted] = seen.try_emplace({status.st_dev, status.st_ino}, &path);
    if (!inserted) {
      print_error_text(
          fmt::format("vorn-profile: warning: {} and {} are the same file; its samples count "
                      "twice\n",
                      common::escape_control_characters(first->second->string()),
                      common::escape_control_characters(path.string())));
    }
  }
}

namespace {

// The range of --threads starts at 1, so the initial 0 cannot be typed and keeps its meaning of no
// choice made.
void add_reading_options(CLI::App& command, ReadingOptions& reading) {
  command
      .add_option("--max-document-bytes", reading.maximum_document_bytes,
                  "Refuse a profile document larger than this, after decompression (a guard "
                  "against endless input)")
      ->check(unsigned_number())
      ->default_val(reading.maximum_document_bytes);
  command
      .add_option("--threads", reading.threads,
                  "Threads to read a large profile and run the analysis with; the result is the "
                  "same with any number "
                  "(default: the cores the program may use)")
      ->check(CLI::Range(1U, 1024U));
}

}  // namespace

// The format must hold the command's default before this call, and csv_tables must have at least
// one name, since its front is read for the help text.
void add_analysis_options(CLI::App& command, AnalysisOptions& options, Inputs inputs,
                          const std::vector<std::string>& csv_tables) {
  if (inputs == Inputs::One) {
    // Bound to the same vector as the form for several profiles; expected(1) holds it to a single
    // path, so later code can read the front.
    command
        .add_option(
            "profile", options.profile_paths,
            "Profile document (JSON, optionally gzip or zstd compressed); - reads standard input")
        ->required()
        ->expected(1);
  } else {
    command
        .add_option(
            "profiles", options.profile_paths,
            "Profile documents (JSON, optionally gzip or zstd compressed); - reads standard input")
        ->required();
  }
  add_format_option(command, options.format);
  // Joins the names for the help: a separator goes before each name but the first, so a and b give
  // "a, b".
  std::string tables;
  for (const auto& name : csv_tables) {
    tables += (tables.empty() ? "" : ", ") + name;
  }
  // The default is only named in the help and not stored: csv_table stays empty unless given,
  // which is how check_output_options recognises its use.
  command
      .add_option("--csv-table", options.csv_table,
                  fmt::format("With --format csv, the table to write: {} (default {})", tables,
                              csv_tables.front()))
      ->check(CLI::IsMember(csv_tables));
  command.add_flag("--csv-raw", options.csv_raw,
                   "With --format csv, keep text cells that begin with = + - @, a tab or a "
                   "carriage return as they are (by default they get a leading ' so that "
                   "spreadsheets do not run them as formulas)");
  command
      .add_option("-o,--output", options.output_path,
                  "Write to this file instead of standard output (- is standard output; a "
                  "regular file is replaced in one step; a device or FIFO is written into)")
      ->check(output_file_name());
  command.add_flag("--stats", options.statistics,
                   "Print load and analysis times, throughput and peak memory on standard error");
  add_reading_options(command, options.reading);
}

// Adds no format or CSV options, so those fields keep their initial values and pass the CSV checks
// in check_output_options.
void add_document_options(CLI::App& command, AnalysisOptions& options, std::string_view document) {
  command
      .add_option(
          "profile", options.profile_paths,
          "Profile document (JSON, optionally gzip or zstd compressed; - for standard input)")
      ->required()
      ->expected(1);
  command
      .add_option("-o,--output", options.output_path,
                  fmt::format("Write the {} to this file (replaced in one step) instead of "
                              "standard output (-)",
                              document))
      ->check(output_file_name());
  command.add_flag("--stats", options.statistics,
                   fmt::format("Print load and writing times, the {}'s size and peak memory on "
                               "standard error",
                               document));
  add_reading_options(command, options.reading);
}

// Directories are dropped: runs/a.json gives a.json.
std::string profile_display_name(const std::filesystem::path& path) {
  return path == "-" ? std::string("standard input") : path.filename().string();
}

// Works from the options and file metadata without reading a profile, so a bad combination is
// refused before time goes into a load. The first problem found is the one returned.
Outcome check_output_options(const AnalysisOptions& options) {
  if (!options.csv_table.empty() && options.format != OutputFormat::Csv) {
    return std::unexpected(Failure{"--csv-table needs --format csv (see --help)", exit_usage});
  }
  if (options.csv_raw && options.format != OutputFormat::Csv) {
    return std::unexpected(Failure{"--csv-raw needs --format csv (see --help)", exit_usage});
  }
  // Standard input can be read once: a second "-" would find it empty.
  if (std::ranges::count(options.profile_paths, std::filesystem::path("-")) > 1) {
    return std::unexpected(Failure{
        "standard input (-) is named more than once, but it can be read only once; save it to a "
        "file first",
        exit_usage});
  }
  // The comparison with the inputs matters only for an existing regular file. Standard output, a
  // path that stat cannot resolve, a device or a FIFO leaves here with success.
  struct stat output {};
  if (is_standard_output(options.output_path) ||
      ::stat(options.output_path.c_str(), &output) != 0 || !S_ISREG(output.st_mode)) {
    return {};  // written into, not replaced
  }
  // Replacing an input with the output would lose it; the same device and inode is the same
  // file by whatever path, and "-" is whatever file standard input was redirected from.
  const auto replaced = [&](const std::filesystem::path& input, std::string_view role) -> Outcome {
    struct stat status {};
    const bool standard_input = input == "-";
    // Descriptor 0 is examined for "-", since a redirected standard input has no path to look up.
    // An input that cannot be examined counts as no match, and the load is left to report it.
    // Device and inode must both agree, because inode numbers repeat across devices.
    if ((standard_input ? ::fstat(STDIN_FILENO, &status) : ::stat(input.c_str(), &status)) != 0 ||
        status.st_dev != output.st_dev || status.st_ino != output.st_ino) {
      return {};
    }
    return std::unexpected(Failure{
        standard_input ? fmt::format("-o {} is the file standard input reads {} from: it would be "
                                     "replaced by the output",
                                     options.output_path.string(), role)
                       : fmt::format("-o {} is {} {}: it would be replaced by the output",
                                     options.output_path.string(), role, input.string()),
        exit_usage});
  };
  for (const auto& path : options.profile_paths) {
    if (auto checked = replaced(path, "the profile"); !checked) {
      return checked;
    }
  }
  // These are compared as the profiles are, with their own role in the message, so a command must
  // fill other_inputs before the check runs.
  for (const auto& input : options.other_inputs) {
    if (auto checked = replaced(input.path, input.role); !checked) {
      return checked;
    }
  }
  return {};
}

// Checks first and loads second; the call below picks the overload that takes a span of paths and
// does not repeat the check.
std::expected<std::vector<package::LeanProfile>, Failure> load_profiles(
    const AnalysisOptions& options, RunStatistics& statistics) {
  if (auto checked = check_output_options(options); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return load_profiles(options.profile_paths, options.reading, statistics);
}

// The output goes first: if it cannot be written, that failure is returned and no statistics are
// printed.
Outcome deliver(const AnalysisOptions& options, std::string_view rendered,
                const RunStatistics& statistics) {
  if (auto written = write_output(options.output_path, rendered); !written) {
    return written;
  }
  // Statistics that were asked for but could not be printed fail the run, even though the output
  // is already written.
  if (options.statistics && !print_statistics(statistics)) {
    return std::unexpected(Failure{"cannot write the statistics to standard error"});
  }
  return {};
}

}  // namespace vorn::cli
