/*
 * Turns the totals of a counting pass that went past a limit into advice: which run of tiles would
 * fit, and whether dropping the exchange activities would be enough. suggest_cuts stores both
 * answers in the TraceLimits, whose estimated_bytes must be filled in beforehand, and
 * refusal_message then words them. No sample is visited again: the answers come from adding and
 * subtracting the costs the sink collected.
 */
#include "estimate.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vorn::trace::detail {

namespace {

// "0-95,128": the numbers as ranges of consecutive ones.
std::string number_ranges(const std::vector<std::uint32_t>& numbers) {
  std::string text;
  for (std::size_t at = 0; at < numbers.size();) {
    std::size_t end = at + 1;
    // Expects ascending numbers without repeats, as the map's keys give them: 0, 1, 2, 5 becomes
    // "0-2,5", and an empty list gives empty text.
    while (end < numbers.size() && numbers[end] == numbers[end - 1] + 1) {
      ++end;
    }
    if (!text.empty()) {
      text += ',';
    }
    text += std::to_string(numbers[at]);
    if (end - at > 1) {
      text += '-';
      text += std::to_string(numbers[end - 1]);
    }
    at = end;
  }
  return text;
}

}  // namespace

void suggest_cuts(const CountingSink& counter, const TraceOptions& options, TraceLimits& limits) {
  // A tile listed twice is one tile to cut.
  std::map<std::uint32_t, TileCost> by_tile;
  for (const TileCost& listing : counter.tiles) {
    if (!listing.kept) {
      continue;
    }
    TileCost& cost = by_tile[listing.physical_tile];
    cost.events += listing.events;
    cost.bytes += listing.bytes;
    cost.process = listing.process;
  }
  std::uint64_t tile_events = 0;
  std::uint64_t tile_bytes = 0;
  std::set<std::uint64_t> processes;
  for (const auto& [tile, cost] : by_tile) {
    tile_events += cost.events;
    tile_bytes += cost.bytes;
    processes.insert(cost.process);
  }
  const std::uint64_t events = total_events(counter.counts);
  const std::uint64_t process_events = 2 * processes.size();
  // What is left once the tiles and the two metadata events of each of their processes are taken
  // out; the loop below adds the processes back one by one.
  const std::uint64_t fixed_events = events - tile_events - process_events;
  const std::uint64_t fixed_bytes =
      limits.estimated_bytes - tile_bytes - process_events * metadata_event_bytes;
  std::vector<std::uint32_t> fitting;
  std::uint64_t prefix_events = fixed_events;
  std::uint64_t prefix_bytes = fixed_bytes;
  processes.clear();
  for (const auto& [tile, cost] : by_tile) {
    // A process is charged with its first tile only: if tiles 0 and 1 share one, tile 0 adds two
    // events for it and tile 1 none.
    const std::uint64_t new_process = processes.insert(cost.process).second ? 2 : 0;
    prefix_events += cost.events + new_process;
    prefix_bytes += cost.bytes + new_process * metadata_event_bytes;
    // Stops at the first tile too many, even if a cheaper one follows. When the lowest tile is
    // already too much, the text stays empty and the message offers no tiles.
    if (prefix_events > options.max_events || prefix_bytes > options.max_bytes) {
      break;
    }
    fitting.push_back(tile);
  }
  // A cut that keeps every tile is no cut.
  if (fitting.size() < by_tile.size()) {
    limits.fitting_tiles = number_ranges(fitting);
  }
  limits.fits_without_activities =
      counter.counts.activity_count > 0 &&
      events - counter.counts.activity_count <= options.max_events &&
      limits.estimated_bytes - counter.activity_bytes <= options.max_bytes;
}

std::string refusal_message(ErrorKind kind, const TraceLimits& limits) {
  // What would fit, when some cut of the same kind would.
  std::string fits;
  if (!limits.fitting_tiles.empty()) {
    fits = "; it fits with tiles " + limits.fitting_tiles;
  }
  if (limits.fits_without_activities) {
    fits += fits.empty() ? "; it fits " : ", or ";
    fits += "without the exchange activities";
  }
  const std::string size =
      kind == ErrorKind::TooManyEvents
          ? "the trace would hold " + std::to_string(limits.event_count) +
                " events, more than the limit of " + std::to_string(limits.max_events)
          : "the trace could take up to " + std::to_string(limits.estimated_bytes) +
                " bytes, more than the limit of " + std::to_string(limits.max_bytes);
  return size + ": keep fewer tiles or phases, a shorter window of time, or raise the limit" + fits;
}

}  // namespace vorn::trace::detail
