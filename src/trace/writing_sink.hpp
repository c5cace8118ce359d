// The writing pass: every event of the walk as text, gathered into pieces of about a
// megabyte that go to the writer as they fill, and the busy-tiles counters added up from
// the samples on the way and written after them. What runs for every sample is inline here;
// what runs once per process, thread, superstep, bin or barrier is in writing_sink.cpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "layout.hpp"
#include "step_text.hpp"
#include "time_scale.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/overview.hpp"
#include "vorn/profile/timeline.hpp"
#include "vorn/trace/trace.hpp"

namespace vorn::trace::detail {

using package::LeanSample;
using package::ProfileStep;

// The counter track: how many tiles of the cut were busy with each kind, on average over
// each of equal bins of the span of the kept samples.
struct Counters {
  std::uint64_t first = 0;  // the span [first, last) of the kept samples
  std::uint64_t last = 0;
  std::uint64_t bins = 0;
  std::vector<profile::KindCycles> cycles;  // per bin

  // The start of bin `bin`; `bins` gives the end of the last.
  [[nodiscard]] std::uint64_t bin_start(std::uint64_t bin) const {
    return first + static_cast<std::uint64_t>(Uint128{last - first} * bin / bins);
  }
  void add(ProfileStepKind kind, std::uint64_t start, std::uint64_t end) {
    const auto kind_index = static_cast<std::size_t>(kind);
    if (bins == 0 || end <= start || kind_index >= std::tuple_size_v<profile::KindCycles>) {
      return;
    }
    auto bin = static_cast<std::uint64_t>(Uint128{start - first} * bins / (last - first));
    for (; bin < bins && bin_start(bin) < end; ++bin) {
      const std::uint64_t overlap_start = std::max(start, bin_start(bin));
      const std::uint64_t overlap_end = std::min(end, bin_start(bin + 1));
      if (overlap_end > overlap_start) {
        cycles[static_cast<std::size_t>(bin)][kind_index] += overlap_end - overlap_start;
      }
    }
  }
};

// What the writing pass gathers before handing it on: big enough that a piece costs little,
// small enough that a trace of millions of events never needs to be whole in memory.
constexpr std::size_t piece_bytes = std::size_t{1} << 20U;

struct WritingSink {
  std::string& out;
  const std::vector<StepText>& steps;
  const TimeScale& scale;
  std::string_view process_name;
  const TracePieceWriter& write;
  Counters counters_of_kinds;
  bool first = true;
  bool failed = false;  // the writer refused a piece; the rest is dropped

  // Hands on what has gathered, when enough has.
  void pass_on(std::size_t at_least) {
    if (out.size() >= at_least && !out.empty()) {
      failed = failed || !write(out);
      out.clear();
    }
  }
  void separate() {
    pass_on(piece_bytes);
    if (!first) {
      out += ",\n";
    }
    first = false;
  }
  void ids(std::uint64_t process_id, std::uint64_t thread) {
    out += ",\"pid\":";
    append_value(out, process_id);
    out += ",\"tid\":";
    append_value(out, thread);
  }
  void span(std::uint64_t start_cycles, std::uint64_t end_cycles) {
    const std::uint64_t start = scale.ticks(start_cycles);
    scale.append(out, start);
    out += ",\"dur\":";
    scale.append(out, scale.ticks(end_cycles) - start);
  }

  void process(std::uint64_t process_id, const std::optional<TileProcess>& tiles);
  void superstep_thread(std::uint64_t thread);
  void thread(std::uint64_t process_id, std::uint64_t thread, std::size_t,
              std::uint32_t physical_tile);
  void superstep(std::uint64_t thread, const SuperstepSlice& superstep);
  void skipped() {}
  void sample(std::uint64_t process_id, std::uint64_t thread, std::size_t, const ProfileStep& step,
              const LeanSample& sample, const profile::SamplePlacement& placement) {
    const StepText& text = steps[sample.step_id];
    counters_of_kinds.add(step.kind, placement.offset_cycles, placement.end_cycles);
    separate();
    out += text.head;
    span(placement.offset_cycles, placement.end_cycles);
    ids(process_id, thread);
    out += text.args;
    append_value(out, profile::duration(sample));
    out += ",\"start_cycle\":";
    append_value(out, sample.start_cycle);
    out += ",\"end_cycle\":";
    append_value(out, sample.end_cycle);
    out += "}}";
    // After their step, so that a viewer meeting equal start times sees the parent first.
    for (std::size_t index = 0; index < text.segments.size(); ++index) {
      const auto& segment = text.segments[index];
      if (segment.start_cycle >= placement.sample_duration_cycles) {
        break;
      }
      const std::uint64_t end =
          std::min<std::uint64_t>(segment.end_cycle, placement.sample_duration_cycles);
      separate();
      out += text.segment_heads[index];
      span(placement.offset_cycles + segment.start_cycle, placement.offset_cycles + end);
      ids(process_id, thread);
      out += R"(,"args":{"exchange_start_cycle":)";
      append_value(out, segment.start_cycle);
      out += ",\"exchange_end_cycle\":";
      append_value(out, end);
      out += "}}";
    }
  }
  // One reading per bin: the mean number of tiles busy with each kind over it, to three
  // decimals; then zeros where the kept samples end.
  void counters();
  void last_arrival(std::uint64_t process_id, std::uint64_t thread, std::size_t,
                    const profile::ExchangeBoundary& boundary);
};

}  // namespace vorn::trace::detail
