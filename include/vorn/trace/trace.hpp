// A profile as a Trace Event Format document, for trace viewers (the Perfetto UI,
// chrome://tracing).
//
// The document is the JSON object form: `traceEvents`, `displayTimeUnit` and `otherData`.
// The profile's own process holds a superstep track (one slice from the end of each
// barrier, a sync or an exchange, to the end of the next) and a counter track of how many
// tiles are busy with each kind. Each tile is one thread, named "tile N" and sorted by its
// physical number, in a process of `tiles_per_process` tiles ("tiles 0-63"). Each sample
// is a complete event on the common time line of the profile (offsets from
// `cycle_origin`, nothing cropped, so the entry skew of the tiles shows), named by its
// kernel or else its kind word, which is also its category; phase, epoch and operation are
// in `args`, so that a viewer colours and totals a kernel or a kind as one thing. Inside
// each exchange step, its activity intervals appear as nested complete events named by
// the roles active in them (`exchange_role_segments`) unless `activities` is off, and the
// last tile to arrive at each exchange carries an instant event "last arrival". Times are
// microseconds at the profile's clock, rounded to whole nanoseconds; with a clock of 0
// they are cycles, which `otherData.time_unit` says. docs/formats.md describes every field.
//
// A viewer holds a few million events at most, so the document can be cut to tiles,
// phases and a window of time, and it refuses to grow past `max_events` or, by an upper
// estimate of its size, past `max_bytes`; the refusal (an `io::Error` whose
// `trace_limits` hold the figures) names the tiles that would fit. A step's long texts
// (operation, kernel and metadata past 512 bytes together) are written once, in
// `otherData.steps`, and its events refer to them by `args.step`; an event's name is cut
// to 256 bytes. Nothing is written when it fails.
//
//   vorn::trace::TraceOptions options;
//   options.tiles = {0, 1, 2, 3};
//   std::string out;
//   const auto written = vorn::trace::write_trace(out, profile, options);
//   if (!written) std::puts(written.error().message.c_str());
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vorn/io/error.hpp"
#include "vorn/package/lean_profile.hpp"

namespace vorn::trace {

// A trace fails as every document does; a refusal for its size holds its figures.
using io::Error;
using io::ErrorKind;
using io::TraceLimits;

struct TraceOptions {
  std::set<std::uint32_t> tiles;   // physical tiles to keep; empty keeps all
  std::set<std::uint32_t> phases;  // phases to keep; empty keeps all; epochs play no part
  // The window of offsets [from_offset, to_offset) from the common origin, in cycles: a
  // sample that overlaps it is kept whole, a last arrival inside it is kept.
  std::optional<std::uint64_t> from_offset_cycles;
  std::optional<std::uint64_t> to_offset_cycles;
  std::uint64_t max_events = 2'000'000;  // every entry of `traceEvents` counts
  // An upper estimate of the document's size, in bytes, may not pass this either: events
  // are few in a profile of long names, yet each carries its name.
  std::uint64_t max_bytes = std::uint64_t{1} << 30U;
  std::string process_name = "profile";  // the name of the profile's own process
  bool activities = true;  // the role pieces inside exchange steps, often most of the events
  // Tiles go to processes by their physical number: 0-63, 64-127, ...; 0 puts all in one.
  std::uint32_t tiles_per_process = 64;
  // Bins of the counter track of busy tiles by kind over the kept samples' span; 0 leaves
  // the track out.
  std::uint32_t counter_bins = 2000;
};

// How many entries of `traceEvents` of each sort a document holds.
struct TraceEventCounts {
  std::uint64_t metadata_count = 0;   // process and thread names and sort indices
  std::uint64_t superstep_count = 0;  // slices of the superstep track
  std::uint64_t sample_count = 0;
  std::uint64_t activity_count = 0;        // the role segments inside exchange steps
  std::uint64_t counter_count = 0;         // readings of the busy tiles by kind
  std::uint64_t last_arrival_count = 0;    // instant events
  std::uint64_t skipped_sample_count = 0;  // samples without a step; not in the document

  friend bool operator==(const TraceEventCounts&, const TraceEventCounts&) = default;
};

[[nodiscard]] std::uint64_t total_events(const TraceEventCounts& counts) noexcept;

// Counts the events of the document first and appends it to `out` only when it fits.
[[nodiscard]] std::expected<TraceEventCounts, Error> write_trace(
    std::string& out, const package::LeanProfile& profile, const TraceOptions& options = {});

// Takes one piece of a trace; false to stop the writing.
using TracePieceWriter = std::function<bool(std::string_view piece)>;

// The same, handing the document to `write` in pieces of about a megabyte as it is made, so
// that it never needs to be whole in memory. Nothing is handed on when it does not fit.
[[nodiscard]] std::expected<TraceEventCounts, Error> write_trace(
    const TracePieceWriter& write, const package::LeanProfile& profile,
    const TraceOptions& options = {});

}  // namespace vorn::trace
