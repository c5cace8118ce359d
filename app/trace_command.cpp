/*
 * Turns one profile into a trace and streams it to its destination. The trace command's options
 * fill a shared TraceCommand; the returned closure passes a copy to run_trace, which checks the
 * output and the window, loads the profile, checks the requested tiles and then lets
 * json::write_trace produce pieces inside write_produced. The cheap checks stand before the load,
 * and the tile check before any output. Byte and event counts are gathered during writing and
 * printed after delivery succeeds.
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
#include "renderers.hpp"
#include "runner.hpp"
#include "vorn/json/output_file.hpp"
#include "vorn/json/trace.hpp"

namespace vorn::cli {
namespace {

struct TraceCommand {
  AnalysisOptions analysis;  // the profile, -o and --stats; a trace has one format
  json::TraceOptions cut;
  // The command line states this in the negative; run_trace inverts it into cut.activities.
  bool no_activities = false;
};

// Takes its own copy because it completes the cut below, which leaves the parsed options
// unchanged.
Outcome run_trace(TraceCommand command) {
  // Needed here because the load below uses the overload that takes paths, which does not check
  // the output options.
  if (auto checked = check_output_options(command.analysis); !checked) {
    return checked;
  }
  json::TraceOptions& cut = command.cut;
  // A window the command line makes empty, given both ends or one against the other's
  // default (--to 0; --from at the largest offset), is a usage error.
  const std::uint64_t from = cut.from_offset.value_or(0);
  // An end not given is filled in for this check alone; the optionals in cut stay unset.
  const std::uint64_t to = cut.to_offset.value_or(std::numeric_limits<std::uint64_t>::max());
  // Equal ends are empty too: --from 5 --to 5 is refused, while --from 5 --to 6 passes.
  if (to <= from) {
    return std::unexpected(Failure{
        fmt::format("--to must be after --from: the window from {} to {} is empty", from, to),
        exit_usage});
  }
  // The profile argument is required and limited to one, so the front exists after parsing.
  const std::filesystem::path& profile_path = command.analysis.profile_paths.front();
  cut.activities = !command.no_activities;
  cut.process_name = profile_display_name(profile_path);

  RunStatistics statistics;
  auto profiles =
      load_profiles(command.analysis.profile_paths, command.analysis.reading, statistics);
  if (!profiles) {
    return std::unexpected(std::move(profiles.error()));
  }
  const package::LeanProfile& profile = profiles->front();
  // Collects the tiles the profile really has, so that each requested number is a lookup and not a
  // scan.
  std::set<std::uint32_t> present;
  for (const auto& tile : profile.tiles) {
    present.insert(tile.physical_tile);
  }
  // An empty list asks for no particular tiles and passes. With tiles 0 to 3 in the profile,
  // --tiles 2,7 fails and names 7, before the destination is opened.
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
  // Both counters live outside the producer because it fills them by reference and they are
  // printed once write_produced has returned.
  std::uint64_t event_count = 0;
  std::uint64_t written_bytes = 0;
  Outcome delivered =
      write_produced(command.analysis.output_path, [&](const json::PieceWriter& write) -> Outcome {
        // Wraps the destination's writer to add up sizes, and passes its answer back so that
        // write_trace learns of a refused piece.
        const auto counted = [&](std::string_view piece) {
          written_bytes += piece.size();
          return write(piece);
        };
        const auto written = json::write_trace(counted, profile, cut);
        if (!written) {
          // A refused piece is the destination's to report.
          return written.error().code == json::TraceErrorCode::WriteFailed
                     ? Outcome()
                     : std::unexpected(Failure{trace_refusal_message(written.error())});
        }
        event_count = json::total_events(*written);
        // The closing newline goes through the same wrapper, so the printed size includes it. Its
        // result is dropped because a refused piece is reported by the destination.
        static_cast<void>(counted("\n"));
        return {};
      });
  // Making and writing are interleaved, so this time includes both, unlike that of a command that
  // renders first and delivers afterwards.
  statistics.analysis_time = std::chrono::steady_clock::now() - started;
  if (!delivered) {
    return delivered;
  }
  if (command.analysis.statistics && !print_statistics(statistics)) {
    return std::unexpected(Failure{"cannot write the statistics to standard error"});
  }
  if (command.analysis.statistics) {
    fmt::print(stderr, "output:   {} events, {:.1f} MB\n", event_count,
               static_cast<double>(written_bytes) / 1e6);
  }
  return {};
}

}  // namespace

Command add_trace_command(CLI::App& program) {
  // The returned closure shares ownership, which keeps the bound fields and the references in the
  // option callbacks valid after this function returns.
  auto options = std::make_shared<TraceCommand>();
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
  // Refers to a member of the shared object and not to a local copy, so the callbacks that capture
  // it write to what run_trace will read.
  json::TraceOptions& cut = options->cut;
  command
      ->add_option_function<std::string>(
          "--tiles",
          [&cut](const std::string& text) {
            // The text is parsed into numbers here; if parsing gave nothing, value_or would keep
            // the list as it was.
            cut.tiles = parse_number_list(text).value_or(cut.tiles);
          },
          "Keep only these physical tiles, e.g. 0-15,32")
      ->check(number_list());
  command
      ->add_option_function<std::string>(
          "--phases",
          [&cut](const std::string& text) {
            cut.phases = parse_number_list(text).value_or(cut.phases);
          },
          "Keep only steps of these phases, e.g. 3,5-9")
      ->check(number_list());
  // A callback stores the offset in an optional, so an absent --from stays distinct from --from 0.
  command
      ->add_option_function<std::uint64_t>(
          "--from", [&cut](const std::uint64_t& offset) { cut.from_offset = offset; },
          "Keep only samples that end after this offset (cycles)")
      ->check(unsigned_number());
  command
      ->add_option_function<std::uint64_t>(
          "--to", [&cut](const std::uint64_t& offset) { cut.to_offset = offset; },
          "Keep only samples that start before this offset (cycles)")
      ->check(unsigned_number());
  // The default shown in the help is captured from the bound field, so it follows the initial
  // value in TraceOptions.
  command
      ->add_option("--max-events", cut.max_events,
                   "Refuse to write a trace of more events than this")
      ->check(unsigned_number())
      ->capture_default_str();
  command->add_flag("--no-activities", options->no_activities,
                    "Leave out the send/receive/partner-busy pieces inside exchange steps");
  // The upper bound on the check refuses numbers that do not fit in 32 bits.
  command
      ->add_option("--tiles-per-process", cut.tiles_per_process,
                   "Group this many physical tile numbers into one process (0: all in one)")
      ->check(unsigned_number(std::numeric_limits<std::uint32_t>::max()))
      ->capture_default_str();
  command
      ->add_option("--counter-bins", cut.counter_bins,
                   "Readings of the busy-tiles counters over the trace's span (0: none)")
      ->check(unsigned_number(std::numeric_limits<std::uint32_t>::max()))
      ->capture_default_str();
  command
      ->add_option("--max-bytes", cut.max_bytes,
                   "Refuse to write a trace that could be larger than this, by an upper estimate")
      ->check(unsigned_number())
      ->capture_default_str();
  // Nothing runs yet: the closure is handed back with the subcommand, and run_trace copies the
  // options when it is called, after parsing has filled them.
  return {command, [options] { return run_trace(*options); }};
}

}  // namespace vorn::cli
