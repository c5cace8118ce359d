/*
 * Appends to `out` the JSON text of process and thread names with their sort order, of supersteps,
 * counter readings and last arrivals. Each event starts with separate(), which puts the comma
 * before it and may first hand the gathered text to the writer and clear it, so that cut falls
 * between two events. Fixed text is appended as it stands, and ids(), span() and the scale fill in
 * the numbers. counters() reads the sums that sample() adds up, so the walk calls it after the
 * last sample.
 */
#include "writing_sink.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "vorn/json/write.hpp"

namespace vorn::trace::detail {

using json::append_string;
using json::detail::ObjectWriter;

void WritingSink::process(std::uint64_t process_id, const std::optional<TileProcess>& tiles) {
  separate();
  out += R"({"name":"process_name","ph":"M")";
  ids(process_id, 0);
  out += R"(,"args":{"name":)";
  if (tiles) {
    // First tile 8 and last tile 15 give "tiles 8-15"; a process with the single tile 8 gives
    // "tiles 8".
    std::string name = "tiles " + std::to_string(tiles->first_tile);
    if (tiles->last_tile != tiles->first_tile) {
      name += '-';
      name += std::to_string(tiles->last_tile);
    }
    append_string(out, name);
  } else {
    // The walk passes no tiles for the device process. append_string also writes the quotes, which
    // the text before it leaves out.
    append_string(out, process_name);
  }
  out += "}}";
  separate();
  out += R"({"name":"process_sort_index","ph":"M")";
  ids(process_id, 0);
  out += R"(,"args":{"sort_index":)";
  append_value(out, process_id);
  out += "}}";
}

void WritingSink::superstep_thread(std::uint64_t thread) {
  separate();
  out += R"({"name":"thread_name","ph":"M")";
  ids(device_process_id, thread);
  out += R"(,"args":{"name":"supersteps"}})";
  separate();
  out += R"({"name":"thread_sort_index","ph":"M")";
  ids(device_process_id, thread);
  out += R"(,"args":{"sort_index":0}})";
}

void WritingSink::thread(std::uint64_t process_id, std::uint64_t thread, std::size_t,
                         std::uint32_t physical_tile) {
  separate();
  out += R"({"name":"thread_name","ph":"M")";
  ids(process_id, thread);
  out += R"(,"args":{"name":"tile )";
  append_value(out, physical_tile);
  out += "\"}}";
  separate();
  out += R"({"name":"thread_sort_index","ph":"M")";
  ids(process_id, thread);
  out += R"(,"args":{"sort_index":)";
  append_value(out, physical_tile);
  out += "}}";
}

void WritingSink::superstep(std::uint64_t thread, const SuperstepSlice& superstep) {
  separate();
  out += R"({"name":"superstep","cat":"superstep","ph":"X","ts":)";
  span(superstep.start, superstep.end);
  ids(device_process_id, thread);
  out += R"(,"args":)";
  {
    // The block ends the writer's life before the event's own closing brace is appended, so the
    // args object is complete by then.
    ObjectWriter args(out);
    args.field("superstep", superstep.number)
        .field("barrier", package::step_kind_name(superstep.barrier_kind))
        .field("epoch", superstep.epoch)
        .field("phase", superstep.phase)
        .field("cycles", superstep.end - superstep.start)
        .field("barrier_last_entry_offset", superstep.last_entry_cycles)
        .field("barrier_end_offset", superstep.end);
  }
  out += '}';
}

void WritingSink::counters() {
  const Counters& counters = counters_of_kinds;
  // Runs one past the last bin: 4 bins give 5 readings, the fifth at the end of the span. With no
  // bins nothing is written, and bin_start() never divides by zero.
  for (std::uint64_t bin = 0; bin <= counters.bins && counters.bins > 0; ++bin) {
    separate();
    out += R"({"name":"active tiles","ph":"C","ts":)";
    scale.append(out, scale.ticks(counters.bin_start(bin)));
    ids(device_process_id, 0);
    out += R"(,"args":)";
    {
      ObjectWriter args(out);
      const std::uint64_t width =
          bin < counters.bins ? counters.bin_start(bin + 1) - counters.bin_start(bin) : 0;
      for (std::size_t kind = 0; kind < package::step_kind_words.size(); ++kind) {
        const std::uint64_t busy =
            bin < counters.bins ? counters.cycles[static_cast<std::size_t>(bin)][kind] : 0;
        // 2500 busy cycles in a bin 1000 wide are 2.5 tiles; 1000 in a bin 3000 wide round to
        // 0.333. Bin starts are rounded down, so a span with fewer cycles than bins has bins of
        // width 0, which read as 0.
        const double mean =
            width == 0
                ? 0.0
                : std::round(static_cast<double>(busy) * 1000.0 / static_cast<double>(width)) /
                      1000.0;
        args.field(package::step_kind_words[kind].first, mean);
      }
    }
    out += '}';
  }
}

void WritingSink::last_arrival(std::uint64_t process_id, std::uint64_t thread, std::size_t,
                               const profile::ExchangeBoundary& boundary) {
  separate();
  out += R"({"name":"last arrival","cat":"exchange","ph":"i","s":"t","ts":)";
  scale.append(out, scale.ticks(boundary.last_entry_cycles));
  ids(process_id, thread);
  out += R"(,"args":)";
  {
    ObjectWriter args(out);
    args.field("epoch", boundary.epoch)
        .field("phase", boundary.phase)
        .field("arrival_spread_cycles", boundary.arrival_spread_cycles)
        .field("after_last_arrival_cycles", boundary.after_last_arrival_cycles)
        .field("scheduled_event_cycles", boundary.scheduled_event_cycles);
  }
  out += '}';
}

}  // namespace vorn::trace::detail
