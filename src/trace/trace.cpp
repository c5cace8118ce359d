// The entry point of the trace: the cut the options ask for, the counting pass and the refusal
// past the limits, then the writing pass and the document's `otherData`. The units it joins
// are beside it: layout.hpp, step_text.hpp, walk.hpp, estimate.hpp, writing_sink.hpp.
#include "vorn/trace/trace.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "estimate.hpp"
#include "layout.hpp"
#include "step_text.hpp"
#include "time_scale.hpp"
#include "vorn/json/detail/write_value.hpp"
#include "vorn/json/write.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/timeline.hpp"
#include "walk.hpp"
#include "writing_sink.hpp"

namespace vorn::trace {

using detail::Counters;
using detail::CountingSink;
using detail::device_view;
using detail::DeviceView;
using detail::Layout;
using detail::layout_of;
using detail::piece_bytes;
using detail::refusal_message;
using detail::Selection;
using detail::step_text;
using detail::StepText;
using detail::suggest_cuts;
using detail::SuperstepSlice;
using detail::TileCost;
using detail::TimeScale;
using detail::walk;
using detail::WritingSink;
using json::detail::append_value;

namespace {

// The set makes the array ascending and free of repeats. An empty `tiles` or `phases` means no
// restriction, not that nothing was kept.
void append_numbers(std::string& out, const std::set<std::uint32_t>& numbers) {
  json::detail::append_array(out, numbers, [](std::string& element_out, std::uint32_t number) {
    append_value(element_out, number);
  });
}

}  // namespace

// The skipped samples stay out of the sum, as they add no event to the document; the result is
// what `max_events` is held against.
std::uint64_t total_events(const TraceEventCounts& counts) noexcept {
  return counts.metadata_count + counts.superstep_count + counts.sample_count +
         counts.activity_count + counts.counter_count + counts.last_arrival_count;
}

// Collects the pieces in `out` behind whatever it already holds, through a callback that never
// reports failure. A refusal for an empty window or for size comes before the first piece, so it
// leaves `out` as it was.
std::expected<TraceEventCounts, Error> write_trace(std::string& out,
                                                   const package::LeanProfile& profile,
                                                   const TraceOptions& options) {
  return write_trace(
      [&out](std::string_view piece) {
        out += piece;
        return true;
      },
      profile, options);
}

// Runs the same walk twice, first into a sink that only counts, then into one that writes. The
// limits are checked between the two, so `write` gets nothing of a refused trace. Both passes must
// share the selection, layout, supersteps and boundaries, or the counts would not hold for the
// written events.
std::expected<TraceEventCounts, Error> write_trace(const TracePieceWriter& write,
                                                   const package::LeanProfile& profile,
                                                   const TraceOptions& options) {
  Selection selection{.profile = profile, .options = options, .line = profile::time_line(profile)};
  selection.from = options.from_offset_cycles.value_or(0);
  selection.to = options.to_offset_cycles.value_or(std::numeric_limits<std::uint64_t>::max());
  // The window is half-open, so one from 100 to 100 holds nothing and is refused like a reversed
  // one.
  if (selection.to <= selection.from) {
    return std::unexpected(Error{.kind = ErrorKind::EmptyWindow,
                                 .message = "the window of time is empty: its end is not after "
                                            "its start",
                                 .error_number = 0,
                                 .trace_limits = std::nullopt});
  }

  // Holds a text for every step, used or not, as samples look theirs up by step id. It must be
  // complete before the counter is made, which keeps a reference to it and sizes `step_used` from
  // it.
  std::vector<StepText> steps;
  steps.reserve(profile.steps.size());
  for (std::size_t id = 0; id < profile.steps.size(); ++id) {
    steps.push_back(step_text(profile.steps[id], id, options.activities));
  }
  const std::vector<profile::ExchangeBoundary> boundaries = profile::exchange_boundaries(profile);
  const Layout layout = layout_of(selection);
  const DeviceView device = device_view(selection);
  const std::vector<SuperstepSlice>& supersteps = device.supersteps;

  // `tiles` needs an entry for each listing in the profile, because the sink indexes it by
  // position without a check.
  CountingSink counter{.steps = steps,
                       .counter_bins = options.counter_bins,
                       .counts = {},
                       .tiles = std::vector<TileCost>(profile.tiles.size()),
                       .samples_per_tile = device.samples_per_tile};
  walk(selection, layout, supersteps, boundaries, counter);
  const std::uint64_t events = total_events(counter.counts);
  // The texts shared by the steps in use, written once each.
  std::string shared_steps;
  {
    json::detail::ObjectWriter table(shared_steps);
    for (std::size_t id = 0; id < steps.size(); ++id) {
      // Only steps with a counted sample get in, so a cut does not carry the texts of steps it
      // leaves out. The key is the id that the events' `step` argument names.
      if (counter.step_used[id] && !steps[id].shared.empty()) {
        table.key(std::to_string(id)) += steps[id].shared;
      }
    }
  }
  const std::uint64_t estimated_bytes = counter.estimated_bytes + shared_steps.size() + 1000;
  // Reaching a limit exactly is allowed. When both are passed, the event count decides the kind of
  // error.
  if (events > options.max_events || estimated_bytes > options.max_bytes) {
    const ErrorKind kind =
        events > options.max_events ? ErrorKind::TooManyEvents : ErrorKind::TooManyBytes;
    TraceLimits limits{.event_count = events,
                       .max_events = options.max_events,
                       .estimated_bytes = estimated_bytes,
                       .max_bytes = options.max_bytes,
                       .fitting_tiles = {},
                       .fits_without_activities = false};
    // Reads `estimated_bytes` from `limits` and adds the cuts to it, so it runs before the message
    // that words them; `limits` is moved from only after that.
    suggest_cuts(counter, options, limits);
    std::string message = refusal_message(kind, limits);
    return std::unexpected(Error{.kind = kind,
                                 .message = std::move(message),
                                 .error_number = 0,
                                 .trace_limits = std::move(limits)});
  }

  const TimeScale scale(profile.clock_hz);
  std::string out;
  out.reserve(piece_bytes + 4096);
  out += "{\"traceEvents\":[\n";
  WritingSink writer{.out = out,
                     .steps = steps,
                     .scale = scale,
                     .process_name = options.process_name,
                     .write = write,
                     .counters_of_kinds = {}};
  if (counter.counts.counter_count > 0) {
    Counters& counters = writer.counters_of_kinds;
    // A counter count above zero means that the sink found a span of kept samples, so the first
    // offset is set. The count includes the closing reading: 41 readings mean 40 bins.
    counters.first = *counter.first_offset_cycles;
    counters.last = counter.last_offset_cycles;
    counters.bins = counter.counts.counter_count - 1;
    counters.cycles.resize(static_cast<std::size_t>(counters.bins));
  }
  walk(selection, layout, supersteps, boundaries, writer);
  out += "\n],\"displayTimeUnit\":\"ns\",\"otherData\":";
  {
    json::detail::ObjectWriter other(out);
    other.field("clock_hz", profile.clock_hz)
        .field("time_unit", std::string_view(profile.clock_hz == 0 ? "cycles" : "microseconds"))
        .field("origin_cycle", selection.line.origin_reading);
    append_numbers(other.key("tiles"), options.tiles);
    append_numbers(other.key("phases"), options.phases);
    // These are the options' own bounds, not the selection's, whose open end would show as the
    // largest 64-bit number.
    other.field("from_offset", options.from_offset_cycles)
        .field("to_offset", options.to_offset_cycles)
        .field("activities", options.activities)
        .field("tiles_per_process", options.tiles_per_process)
        .field("events", events)
        .field("sample_events", counter.counts.sample_count)
        .field("activity_events", counter.counts.activity_count)
        .field("superstep_events", counter.counts.superstep_count)
        .field("counter_events", counter.counts.counter_count)
        .field("last_arrival_events", counter.counts.last_arrival_count)
        .field("skipped_samples", counter.counts.skipped_sample_count);
    // With no shared text the object is just "{}", and the key is left out.
    if (shared_steps != "{}") {
      other.key("steps") += shared_steps;
    }
  }
  out += '}';
  // The document's tail was appended after the walk, so this call must follow the last append;
  // `failed` is read after it so that a failure on the last piece counts too.
  writer.pass_on(0);
  if (writer.failed) {
    return std::unexpected(Error{.kind = ErrorKind::WriterStopped,
                                 .message = "the trace could not be written out",
                                 .error_number = 0,
                                 .trace_limits = std::nullopt});
  }
  return counter.counts;
}

}  // namespace vorn::trace
