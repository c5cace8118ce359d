/*
 * Turns the command line of the trace subcommand into one trace written to a file or standard
 * output. Registration binds each option to a field of a shared state, and the returned callback
 * passes a copy of that state to the run function once parsing is done. The run goes from cheap to
 * costly: output options and the time window are checked, the cut is completed with values derived
 * from the other fields, then the profile is loaded and handed on for writing.
 */
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <utility>

#include "command.hpp"
#include "documents/trace_output.hpp"
#include "options.hpp"
#include "runner.hpp"
#include "vorn/trace/trace.hpp"

namespace vorn::cli {
namespace {

struct TraceCommand {
  AnalysisOptions analysis;  // the profile, -o and --stats; a trace has one format
  // Options write straight into this, except activities and process_name, which run_trace fills in
  // just before loading.
  trace::TraceOptions cut;
  bool no_activities = false;
};

// Takes the command by value because it completes the cut in place; the shared option state stays
// as parsed.
Outcome run_trace(TraceCommand command) {
  if (auto checked = check_output_options(command.analysis); !checked) {
    return checked;
  }
  trace::TraceOptions& cut = command.cut;
  // A window that can hold nothing is a usage error, reported before a possibly large profile is
  // read.
  if (auto reason = empty_window_reason(cut.from_offset_cycles, cut.to_offset_cycles)) {
    return std::unexpected(Failure{std::move(*reason), exit_usage});
  }
  // The flag is negative and the field positive, so this must run before deliver_trace or
  // --no-activities would have no effect.
  cut.activities = !command.no_activities;
  cut.process_name = profile_display_name(command.analysis.profile_paths.front());

  RunStatistics statistics;
  auto profiles =
      load_profiles(command.analysis.profile_paths, command.analysis.reading, statistics);
  if (!profiles) {
    return std::unexpected(std::move(profiles.error()));
  }
  return deliver_trace(command.analysis, profiles->front(), cut, statistics);
}

}  // namespace

Command add_trace_command(CLI::App& program) {
  // Shared, not local: CLI11 writes into these fields during parsing, after this function has
  // returned, and the callback reads them later still.
  auto options = std::make_shared<TraceCommand>();
  CLI::App* command = program.add_subcommand(
      "trace", "Write the profile as a trace for a trace viewer (Perfetto UI, chrome://tracing)");
  command->footer(
      R"(One thread per tile, in processes of 64 tiles; one slice per sample, named by its
kernel or else its kind; the roles of each exchange nested inside its step; the last tile
to arrive at each exchange marked. The profile's own process holds a superstep track (one
slice per superstep, from the end of one sync barrier to the end of the next) and a counter
track of the tiles busy with each kind. Times are microseconds at the profile's clock
(cycles when the clock is 0); --from and --to are cycles from the profile's first entry, as
the exchanges command counts them. Open the file at ui.perfetto.dev (Open trace file); it
stays on your machine.
A trace past its limits is refused with a --tiles range that fits.

Examples:
  vorn-profile trace run.json -o run.trace.json
  vorn-profile trace large.json --tiles 0-63 --phases 10-20 -o part.trace.json
  vorn-profile trace large.json --from 2000000 --to 3000000 -o window.trace.json
  vorn-profile trace large.json --tiles 0-255 --no-activities -o lean.trace.json)");
  add_document_options(*command, options->analysis, "trace");
  trace::TraceOptions& cut = options->cut;
  add_number_list_option(*command, "--tiles", cut.tiles,
                         "Keep only these physical tiles, e.g. 0-15,32");
  add_number_list_option(*command, "--phases", cut.phases,
                         "Keep only steps of these phases, e.g. 3,5-9");
  // By the two conditions a sample across an edge is kept: with --from 100 --to 200, one from 90
  // to 110 stays, while one starting at 200 is dropped.
  add_optional_number_option(*command, "--from", cut.from_offset_cycles,
                             "Keep only samples that end after this offset (cycles)");
  add_optional_number_option(*command, "--to", cut.to_offset_cycles,
                             "Keep only samples that start before this offset (cycles)");
  command
      ->add_option("--max-events", cut.max_events,
                   "Refuse to write a trace of more events than this")
      ->check(unsigned_number())
      ->capture_default_str();
  command->add_flag("--no-activities", options->no_activities,
                    "Leave out the send/receive/partner-busy pieces inside exchange steps");
  // The check caps the value at 4294967295, so a larger number is refused while parsing; the same
  // cap applies to --counter-bins.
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
  // The lambda holds its own reference to the options, which keeps the bound fields alive until
  // the command has run.
  return {command, [options] { return run_trace(*options); }};
}

}  // namespace vorn::cli
