/*
 * Turns one profile into a trace document, cut down by tiles, phases and a time window. The
 * command is registered first, with its options bound to a shared struct; after parsing, the
 * returned callback turns that struct into the library's trace options, loads the profile, and
 * streams the trace to its destination. Checks that need only the command line come before the
 * load, and the check of tile numbers against the profile comes after it. The result of making the
 * trace and the result of delivering it are kept apart, because a refused trace needs advice on
 * how to cut it while a failed write does not.
 */
#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "command.hpp"
#include "options.hpp"
#include "output.hpp"
#include "runner.hpp"
#include "vorn/json/output_file.hpp"
#include "vorn/json/trace.hpp"

namespace vorn::cli {
namespace {

// The values as the command line gives them. They are filled in by parsing, after
// add_trace_command has returned, and read by run_trace.
struct TraceCommandOptions {
  AnalysisOptions analysis;  // the profile, -o and --stats; a trace has one format
  // Both lists stay text here: the validator checks them during parsing, and run_trace converts
  // them to sets.
  std::string tiles;
  std::string phases;
  std::uint64_t from_offset = 0;
  std::uint64_t to_offset = 0;
  // The defaults are read from a default-constructed TraceOptions, so the help and the library
  // cannot disagree about them.
  std::uint64_t max_events = json::TraceOptions{}.max_events;
  std::uint64_t max_bytes = json::TraceOptions{}.max_bytes;
  bool no_activities = false;
  std::uint32_t tiles_per_process = json::TraceOptions{}.tiles_per_process;
  std::uint32_t counter_bins = json::TraceOptions{}.counter_bins;

  // Set while the command is registered, and needed by run_trace to tell an offset that was given
  // from one left out: the value 0 alone does not show whether --to 0 was typed.
  CLI::Option* from_option = nullptr;
  CLI::Option* to_option = nullptr;
};

// The most numbers a list may name, all its ranges together: each becomes an entry of a
// set, so the bound is one of memory.
constexpr std::uint64_t largest_list_size = 1U << 20U;

// "0-3,7" is {0, 1, 2, 3, 7}; else why the text is not such a list.
std::expected<std::set<std::uint32_t>, std::string> number_list(std::string_view text) {
  std::set<std::uint32_t> numbers;
  const std::string whole(text);
  std::uint64_t named = 0;  // counting repeats, so that the set never needs to grow past it
  // Takes one item off the front in each round. Empty text gives an empty set, and a comma at the
  // very end is accepted, since nothing is left after it: "1," is {1}.
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t dash = item.find('-');
    // Without a dash both ends are the same text, so "7" is treated as the range from 7 to 7.
    const std::string_view first_text = item.substr(0, dash);
    const std::string_view last_text =
        dash == std::string_view::npos ? first_text : item.substr(dash + 1);
    // Digits that still do not parse can only be too large, which deserves a clearer message than
    // the general one below. Text with other characters falls through to that one.
    for (const std::string_view number : {first_text, last_text}) {
      if (!number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos &&
          !parse_number<std::uint32_t>(number)) {
        return std::unexpected(fmt::format("'{}' is above the largest value, 4294967295", number));
      }
    }
    const auto first = parse_number<std::uint32_t>(first_text);
    const auto last = parse_number<std::uint32_t>(last_text);
    if (!first || !last || *last < *first) {
      return std::unexpected("'" + whole + "' is not a list like 0-15,32 of unsigned numbers");
    }
    // Widened before the subtraction's result gets its 1: "0-4294967295" names 4294967296 numbers,
    // which would wrap to 0 in 32 bits. The total is checked before the range is inserted, so a
    // huge range is refused without filling memory. Repeats count too: "1-3,2-4" names 6, though
    // the set ends with 4.
    named += std::uint64_t{*last} - *first + 1;
    if (named > largest_list_size) {
      return std::unexpected(fmt::format("'{}' names more than {} numbers, the most a list may",
                                         whole, largest_list_size));
    }
    // The counter has 64 bits so that it can pass a last value of 4294967295; a 32-bit one would
    // wrap to 0 and never end the loop.
    for (std::uint64_t value = *first; value <= *last; ++value) {
      numbers.insert(static_cast<std::uint32_t>(value));
    }
  }
  return numbers;
}

// CLI11 takes an empty string as acceptance and any other as the error to show. The parsed set is
// dropped and the text left unchanged.
CLI::Validator list_of_numbers() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto numbers = number_list(text);
        return numbers ? std::string() : std::move(numbers.error());
      },
      "LIST");
}

Outcome run_trace(const TraceCommandOptions& options) {
  if (auto checked = check_output_options(options.analysis); !checked) {
    return checked;
  }
  const std::filesystem::path& profile_path = options.analysis.profile_paths.front();
  json::TraceOptions cut;
  // A malformed list was already refused by the validator, so the fallback only satisfies the
  // type. An option left out is empty text and gives an empty set.
  cut.tiles = number_list(options.tiles).value_or(std::set<std::uint32_t>{});
  cut.phases = number_list(options.phases).value_or(std::set<std::uint32_t>{});
  // An offset left out stays unset in the cut instead of becoming 0, which for --to would mean an
  // empty window.
  if (options.from_option->count() > 0) {
    cut.from_offset = options.from_offset;
  }
  if (options.to_option->count() > 0) {
    cut.to_offset = options.to_offset;
  }
  // A window the command line makes empty, given both ends or one against the other's
  // default (--to 0; --from at the largest offset), is a usage error.
  const std::uint64_t from = cut.from_offset.value_or(0);
  const std::uint64_t to = cut.to_offset.value_or(std::numeric_limits<std::uint64_t>::max());
  // Equal ends are refused as well: --from 5 --to 5 is empty, while --from 5 alone runs to the
  // largest offset and passes.
  if (to <= from) {
    return std::unexpected(Failure{
        fmt::format("--to must be after --from: the window from {} to {} is empty", from, to),
        exit_usage});
  }
  cut.max_events = options.max_events;
  cut.max_bytes = options.max_bytes;
  cut.activities = !options.no_activities;
  cut.tiles_per_process = options.tiles_per_process;
  cut.counter_bins = options.counter_bins;
  cut.process_name = profile_display_name(profile_path);

  RunStatistics statistics;
  auto profiles =
      load_profiles(options.analysis.profile_paths, options.analysis.reading, statistics);
  if (!profiles) {
    return std::unexpected(std::move(profiles.error()));
  }
  const package::LeanProfile& profile = profiles->front();
  // A tile number that the profile lacks is an error rather than a silently smaller trace. The set
  // is ordered, so the lowest missing number is the one named. This depends on the document, so
  // the failure is not marked as a usage error; phases get no such check.
  std::set<std::uint32_t> present;
  for (const auto& tile : profile.tiles) {
    present.insert(tile.physical_tile);
  }
  for (const std::uint32_t tile : cut.tiles) {
    if (!present.contains(tile)) {
      return std::unexpected(Failure{
          fmt::format("{}: no tile {} in the profile (--tiles)", profile_path.string(), tile)});
    }
  }

  // The trace goes to its destination piece by piece as it is made: a trace of millions of
  // events is never whole in memory. It counts its events before it hands on a piece, so a
  // trace past its limits writes nothing.
  const auto started = std::chrono::steady_clock::now();
  // Until the trace is written, a failure is the destination's to report.
  std::expected<json::TraceEventCounts, json::TraceError> written =
      std::unexpected(json::TraceError{.code = json::TraceErrorCode::WriteFailed,
                                       .event_count = 0,
                                       .max_events = cut.max_events,
                                       .estimated_bytes = 0,
                                       .max_bytes = cut.max_bytes,
                                       .fitting_tiles = {},
                                       .fits_without_activities = false});
  std::uint64_t written_bytes = 0;
  // Called back by write_output with the writer of the destination. It leaves its outcome in
  // `written` and the size in `written_bytes`, both captured by reference, for the code after the
  // delivery. If the destination fails before asking for content, `written` keeps its initial
  // WriteFailed.
  const json::DocumentSource source = [&](const json::PieceWriter& write) {
    const auto counted = [&](std::string_view piece) {
      written_bytes += piece.size();
      return write(piece);
    };
    written = json::write_trace(counted, profile, cut);
    // The closing newline is added only to a complete trace, and it goes through the same counter
    // so that the reported size includes it.
    return written.has_value() && counted("\n");
  };
  const Outcome delivered = write_output(options.analysis.output_path, source);
  // Making and writing the trace are interleaved, so the analysis time covers both.
  statistics.analysis_time = std::chrono::steady_clock::now() - started;
  // Looked at before `delivered`: when the library refuses the trace, the source returns false,
  // and only `written` knows the limits and the cuts that fit. A WriteFailed is left to
  // `delivered` below.
  if (!written && written.error().code != json::TraceErrorCode::WriteFailed) {
    const json::TraceError& error = written.error();
    // The cuts that would fit come first: they can be pasted as they stand.
    std::string fits;
    // With fitting tiles "0-63" and activities that could go, the text grows to "--tiles 0-63
    // fits, as does --no-activities; or cut it with", and the message goes on with the options.
    // With neither it is just "cut it with".
    if (!error.fitting_tiles.empty()) {
      fits = fmt::format("--tiles {} fits", error.fitting_tiles);
    }
    if (error.fits_without_activities) {
      fits += fits.empty() ? "--no-activities fits" : ", as does --no-activities";
    }
    fits += fits.empty() ? "cut it with" : "; or cut it with";
    if (error.code == json::TraceErrorCode::TooManyBytes) {
      return std::unexpected(Failure{
          fmt::format("the trace could take up to {} bytes, more than --max-bytes {}; {} --tiles, "
                      "--phases or --from/--to, or raise --max-bytes",
                      error.estimated_bytes, error.max_bytes, fits)});
    }
    if (error.code == json::TraceErrorCode::TooManyEvents) {
      return std::unexpected(Failure{
          fmt::format("the trace would hold {} events, more than --max-events {}; {} --tiles, "
                      "--phases or --from/--to, or raise --max-events",
                      error.event_count, error.max_events, fits)});
    }
    return std::unexpected(Failure{json::error_message(error)});
  }
  if (!delivered) {
    return delivered;
  }
  if (options.analysis.statistics && !print_statistics(statistics)) {
    return std::unexpected(Failure{"cannot write the statistics to standard error"});
  }
  if (options.analysis.statistics) {
    // One MB is a million bytes here: 2500000 bytes print as 2.5 MB.
    fmt::print(stderr, "output:   {} events, {:.1f} MB\n", json::total_events(*written),
               static_cast<double>(written_bytes) / 1e6);
  }
  return {};
}

}  // namespace

// CLI11 writes parsed values through references to the fields, after this function has returned.
// The struct is therefore shared, and the callback's copy of the pointer keeps it alive until the
// run.
Command add_trace_command(CLI::App& program) {
  auto options = std::make_shared<TraceCommandOptions>();
  CLI::App* command = program.add_subcommand(
      "trace", "Write the profile as a trace for a trace viewer (Perfetto UI, chrome://tracing)");
  command->footer(
      R"(One thread per tile, in processes of 64 tiles; one slice per sample, named by its
kernel or else its kind; the roles of each exchange nested inside its step; the last tile
to arrive at each exchange marked. The profile's own process holds a superstep track (one
slice from the end of each barrier to the end of the next) and a counter track of the tiles
busy with each kind. Times are microseconds at the profile's clock (cycles when the clock is
0); --from and --to are cycles from the profile's first entry, as the exchanges command
counts them. Open the file at ui.perfetto.dev (Open trace file); it stays on your machine.
A trace past its limits is refused with a --tiles range that fits.

Examples:
  vorn-profile trace run.json -o run.trace.json
  vorn-profile trace large.json --tiles 0-63 --phases 10-20 -o part.trace.json
  vorn-profile trace large.json --from 2000000 --to 3000000 -o window.trace.json
  vorn-profile trace large.json --tiles 0-255 --no-activities -o lean.trace.json)");
  add_document_options(*command, options->analysis, "trace");
  command->add_option("--tiles", options->tiles, "Keep only these physical tiles, e.g. 0-15,32")
      ->check(list_of_numbers());
  command->add_option("--phases", options->phases, "Keep only steps of these phases, e.g. 3,5-9")
      ->check(list_of_numbers());
  // The pointer must be kept, because run_trace asks it how often the option was given.
  options->from_option = command
                             ->add_option("--from", options->from_offset,
                                          "Keep only samples that end after this offset (cycles)")
                             ->check(unsigned_number());
  options->to_option = command
                           ->add_option("--to", options->to_offset,
                                        "Keep only samples that start before this offset (cycles)")
                           ->check(unsigned_number());
  command
      ->add_option("--max-events", options->max_events,
                   "Refuse to write a trace of more events than this")
      ->check(unsigned_number())
      ->capture_default_str();
  command->add_flag("--no-activities", options->no_activities,
                    "Leave out the send/receive/partner-busy pieces inside exchange steps");
  // The explicit maximum matches the 32-bit field; the limits on events and bytes have 64-bit
  // fields and need none.
  command
      ->add_option("--tiles-per-process", options->tiles_per_process,
                   "Group this many physical tile numbers into one process (0: all in one)")
      ->check(unsigned_number(std::numeric_limits<std::uint32_t>::max()))
      ->capture_default_str();
  command
      ->add_option("--counter-bins", options->counter_bins,
                   "Readings of the busy-tiles counters over the trace's span (0: none)")
      ->check(unsigned_number(std::numeric_limits<std::uint32_t>::max()))
      ->capture_default_str();
  command
      ->add_option("--max-bytes", options->max_bytes,
                   "Refuse to write a trace that could be larger than this, by an upper estimate")
      ->check(unsigned_number())
      ->capture_default_str();
  // The options are read when the callback runs, not now, when they still hold their defaults.
  return {command, [options] { return run_trace(*options); }};
}

}  // namespace vorn::cli
