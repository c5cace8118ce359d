// The counting pass: the events of the cut and an estimate of the document's size, made
// before a byte is written, and past the limits the refusal with the cuts that would fit.
// The sink is inline, as it runs for every sample.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "layout.hpp"
#include "step_text.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/timeline.hpp"
#include "vorn/trace/trace.hpp"

namespace vorn::trace::detail {

using package::LeanSample;
using package::ProfileStep;

// Room for the numbers and fixed words of an event beside its step's texts: times, ids,
// counter readings, the separators. Generous, so that the estimate stays above the size.
constexpr std::uint64_t event_number_bytes = 200;
constexpr std::uint64_t metadata_event_bytes = 120;
constexpr std::uint64_t last_arrival_bytes = 400;
constexpr std::uint64_t superstep_bytes = 400;
constexpr std::uint64_t counter_bytes = 300;

// What one listing of a tile adds to the document: its thread, samples, activities and last
// arrivals.
struct TileCost {
  bool kept = false;
  std::uint32_t physical_tile = 0;
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;
  std::uint64_t process = 0;  // the id of its process
};

struct CountingSink {
  const std::vector<StepText>& steps;
  std::uint32_t counter_bins = 0;
  TraceEventCounts counts;
  std::uint64_t estimated_bytes = 0;
  std::uint64_t activity_bytes = 0;
  std::vector<bool> step_used = std::vector<bool>(steps.size());
  std::vector<TileCost> tiles;                         // by the tile's position in the profile
  std::uint64_t samples_per_tile = 0;                  // as `DeviceView` has it
  std::optional<std::uint64_t> first_offset_cycles{};  // the span of the kept samples
  std::uint64_t last_offset_cycles = 0;

  void process(std::uint64_t, const std::optional<TileProcess>&) {
    counts.metadata_count += 2;
    estimated_bytes += 2 * metadata_event_bytes;
  }
  void superstep_thread(std::uint64_t) {
    counts.metadata_count += 2;
    estimated_bytes += 2 * metadata_event_bytes;
  }
  void thread(std::uint64_t process_id, std::uint64_t, std::size_t tile_index,
              std::uint32_t physical_tile) {
    counts.metadata_count += 2;
    estimated_bytes += 2 * metadata_event_bytes;
    TileCost& cost = tiles[tile_index];
    cost.kept = true;
    cost.physical_tile = physical_tile;
    cost.events += 2;
    cost.bytes += 2 * metadata_event_bytes;
    cost.process = process_id;
  }
  void superstep(std::uint64_t, const SuperstepSlice&) {
    ++counts.superstep_count;
    estimated_bytes += superstep_bytes;
  }
  void skipped() { ++counts.skipped_sample_count; }
  void sample(std::uint64_t, std::uint64_t, std::size_t tile_index, const ProfileStep&,
              const LeanSample& sample, const profile::SamplePlacement& placement) {
    ++counts.sample_count;
    const StepText& text = steps[sample.step_id];
    step_used[sample.step_id] = true;
    TileCost& cost = tiles[tile_index];
    const std::uint64_t bytes = text.head.size() + text.args.size() + event_number_bytes;
    estimated_bytes += bytes;
    ++cost.events;
    cost.bytes += bytes;
    for (std::size_t index = 0; index < text.segments.size(); ++index) {
      if (text.segments[index].start_cycle < placement.sample_duration_cycles) {
        const std::uint64_t segment_bytes = text.segment_heads[index].size() + event_number_bytes;
        ++counts.activity_count;
        estimated_bytes += segment_bytes;
        activity_bytes += segment_bytes;
        ++cost.events;
        cost.bytes += segment_bytes;
      }
    }
    first_offset_cycles =
        std::min(first_offset_cycles.value_or(placement.offset_cycles), placement.offset_cycles);
    last_offset_cycles = std::max(last_offset_cycles, placement.end_cycles);
  }
  void counters() {
    if (!first_offset_cycles || counter_bins == 0 || last_offset_cycles <= *first_offset_cycles) {
      return;
    }
    // No finer than a cycle, and no more than four readings for each sample of an average
    // tile, so that the counters never outweigh the slices of a small trace.
    const std::uint64_t bins =
        std::min({std::uint64_t{counter_bins}, last_offset_cycles - *first_offset_cycles,
                  4 * samples_per_tile});
    // A bin and a closing reading that brings every counter back to zero.
    counts.counter_count = bins + 1;
    estimated_bytes += counts.counter_count * counter_bytes;
  }
  void last_arrival(std::uint64_t, std::uint64_t, std::size_t tile_index,
                    const profile::ExchangeBoundary&) {
    ++counts.last_arrival_count;
    estimated_bytes += last_arrival_bytes;
    TileCost& cost = tiles[tile_index];
    ++cost.events;
    cost.bytes += last_arrival_bytes;
  }
};

// The cuts that would fit where the whole does not: the longest run of the cut's tiles,
// lowest first, whose events and bytes stay within the limits beside what every cut
// holds (the device's process, supersteps, counters); and whether dropping the exchange
// activities alone would do.
void suggest_cuts(const CountingSink& counter, const TraceOptions& options, TraceLimits& limits);

// One sentence for people, without the program's option names.
std::string refusal_message(ErrorKind kind, const TraceLimits& limits);

}  // namespace vorn::trace::detail
