#include "vorn/trace/trace.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/wide_integer.hpp"
#include "vorn/json/detail/write_value.hpp"
#include "vorn/json/write.hpp"
#include "vorn/profile/barriers.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/overview.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::trace {

// A trace is JSON, written with the JSON writer's pieces.
using json::append_string;
namespace detail = json::detail;

namespace {

using package::LeanProfile;
using package::LeanSample;
using package::ProfileStep;
using package::ProfileStepKind;

using common::Uint128;

using detail::append_value;

// Converts offsets in cycles to the document's time unit. Start and end of every event
// are rounded on their own and the duration is their difference, so rounding never makes
// a nested event stick out of its parent or overlap its neighbour.
class TimeScale {
 public:
  explicit TimeScale(std::uint64_t clock_hz) : clock_hz_(clock_hz) {}

  // Whole nanoseconds at the clock, or cycles when the clock is unknown.
  [[nodiscard]] std::uint64_t ticks(std::uint64_t cycles) const noexcept {
    if (clock_hz_ == 0) {
      return cycles;
    }
    // Offsets stay below 2^34, so even at 1 Hz the result fits in 64 bits.
    const Uint128 scaled = Uint128{cycles} * 1'000'000'000U + clock_hz_ / 2;
    return static_cast<std::uint64_t>(scaled / clock_hz_);
  }

  // Ticks as the document writes them: microseconds with three decimals (nanoseconds),
  // or plain cycles.
  void append(std::string& out, std::uint64_t ticks) const {
    if (clock_hz_ == 0) {
      append_value(out, ticks);
      return;
    }
    append_value(out, ticks / 1000);
    const auto fraction = static_cast<unsigned>(ticks % 1000);
    out += '.';
    out += static_cast<char>('0' + fraction / 100);
    out += static_cast<char>('0' + fraction / 10 % 10);
    out += static_cast<char>('0' + fraction % 10);
  }

 private:
  std::uint64_t clock_hz_;
};

std::string role_name(const profile::ExchangeRoleSegment& segment) {
  std::string name;
  const auto add = [&name](bool active, package::ProfileExchangeActivityKind kind) {
    if (active) {
      name += name.empty() ? "" : "+";
      name += package::exchange_activity_kind_name(kind);
    }
  };
  add(segment.send, package::ProfileExchangeActivityKind::Send);
  add(segment.receive, package::ProfileExchangeActivityKind::Receive);
  add(segment.partner_busy, package::ProfileExchangeActivityKind::PartnerBusy);
  return name;
}

// What every sample of one step shares, written once per step rather than per sample.
struct StepText {
  std::string head;  // {"name":...,"cat":...,"ph":"X","ts":
  std::string args;  // ,"args":{"phase":...,"metadata":{...},"cycles":
  std::vector<profile::ExchangeRoleSegment> segments;
  std::vector<std::string> segment_heads;  // {"name":"send+receive",...,"ts":
  // {"operation":...,"kernel":...,"metadata":{...}} when these are too long to repeat in
  // every event: written once in otherData.steps, and `args` refers to the step by id.
  std::string shared;
};

// Texts past these sizes would be repeated in every sample of their step: a 1 MiB
// metadata value on a step of 2000 samples made a 2 GB trace.
constexpr std::size_t largest_event_name_bytes = 256;
constexpr std::size_t largest_repeated_text_bytes = 512;

// `name` cut to `largest_event_name_bytes` at a character boundary, "..." marking the cut.
std::string_view event_name(std::string_view name, std::string& buffer) {
  if (name.size() <= largest_event_name_bytes) {
    return name;
  }
  std::size_t cut = largest_event_name_bytes - 3;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0U) == 0x80U) {
    --cut;  // not inside a UTF-8 sequence
  }
  buffer.assign(name.substr(0, cut));
  buffer += "...";
  return buffer;
}

StepText step_text(const ProfileStep& step, std::uint64_t step_id, bool activities) {
  StepText text;
  const std::string_view kind = package::step_kind_name(step.kind);
  const std::string_view category = kind.empty() ? std::string_view("unknown") : kind;
  // A viewer colours and totals slices by name: the kernel, or else the kind, keeps one name
  // for what is one thing (every sync, every exchange) where the operation would give each
  // phase a name of its own. The operation, phase and epoch are in `args`.
  const std::string_view name = !step.kernel.empty() ? std::string_view(step.kernel) : category;
  std::string cut_name;
  text.head = "{\"name\":";
  append_string(text.head, event_name(name, cut_name));
  text.head += ",\"cat\":";
  append_string(text.head, category);
  text.head += ",\"ph\":\"X\",\"ts\":";

  text.args = ",\"args\":{\"phase\":";
  append_value(text.args, step.phase);
  text.args += ",\"epoch\":";
  append_value(text.args, step.epoch);
  const std::size_t described_from = text.args.size();
  text.args += ",\"operation\":";
  append_string(text.args, step.operation);
  text.args += ",\"kernel\":";
  append_string(text.args, step.kernel);
  text.args += ",\"metadata\":{";
  // Viewers show args as an object, whose names must differ: a name given again gets "#2",
  // "#3", ..., skipping any such name the step holds or has already been given, so none
  // is lost.
  std::set<std::string_view> taken;
  for (const auto& entry : step.metadata) {
    taken.insert(entry.name);
  }
  std::set<std::string_view> written;
  std::map<std::string_view, std::uint64_t> last_suffix;
  std::vector<std::string> renamed;  // owns the names made here; `taken` views them
  renamed.reserve(step.metadata.size());
  for (std::size_t index = 0; index < step.metadata.size(); ++index) {
    const auto& entry = step.metadata[index];
    std::string_view key = entry.name;
    if (!written.insert(key).second) {
      std::uint64_t& suffix = last_suffix.try_emplace(key, 1).first->second;
      std::string candidate;
      do {
        candidate = entry.name + "#" + std::to_string(++suffix);
      } while (taken.contains(candidate));
      key = renamed.emplace_back(std::move(candidate));
      taken.insert(key);
    }
    if (index > 0) {
      text.args += ',';
    }
    append_string(text.args, key);
    text.args += ':';
    append_string(text.args, entry.value);
  }
  text.args += '}';
  if (text.args.size() - described_from > largest_repeated_text_bytes) {
    text.shared = '{' + text.args.substr(described_from + 1) + '}';
    text.args.resize(described_from);
    text.args += ",\"step\":";
    append_value(text.args, step_id);
  }
  text.args += ",\"cycles\":";

  if (activities && step.kind == ProfileStepKind::Exchange) {
    text.segments =
        profile::exchange_role_segments(step.exchange_activities, step.exchange_event_cycles);
    for (const auto& segment : text.segments) {
      std::string head = "{\"name\":";
      append_string(head, role_name(segment));
      head += ",\"cat\":\"exchange_activity\",\"ph\":\"X\",\"ts\":";
      text.segment_heads.push_back(std::move(head));
    }
  }
  return text;
}

// The cut of the profile that the document shows: which tiles, samples and exchanges.
struct Selection {
  const LeanProfile& profile;
  const TraceOptions& options;
  profile::TimeLine line;
  std::uint64_t from = 0;
  std::uint64_t to = std::numeric_limits<std::uint64_t>::max();

  [[nodiscard]] bool keeps_tile(std::uint32_t physical_tile) const {
    return options.tiles.empty() || options.tiles.contains(physical_tile);
  }
  [[nodiscard]] bool keeps_phase(std::uint32_t phase) const {
    return options.phases.empty() || options.phases.contains(phase);
  }
  // Overlaps [from, to); an empty sample counts when it lies inside.
  [[nodiscard]] bool keeps_span(std::uint64_t start, std::uint64_t end) const {
    return start < to && (end > from || (end == start && start >= from));
  }
};

// The profile's own process, which holds the superstep track and the counters; the tiles'
// processes follow. Viewers treat 0 as "no process", so it is 1.
constexpr std::uint64_t device_process_id = 1;

// A process of tiles: the tiles whose physical numbers share a quotient by
// `tiles_per_process`.
struct TileProcess {
  std::uint64_t process_id = 0;
  std::uint32_t first_tile = 0;  // the lowest and highest physical numbers the profile lists
  std::uint32_t last_tile = 0;
  bool kept = false;  // holds a tile of the cut
};

// Where the tiles go: a thread each, in a process of their group. A thread's id is its
// physical number plus one (0 means "no thread" to some viewers), so that viewers which
// order threads by id agree with `thread_sort_index`; a tile listed again gets a spare id
// after the largest, in the same process. Thread ids differ across processes too, as some
// viewers take them for the system's.
struct Layout {
  std::vector<std::uint64_t> thread_of_tile;  // by the tile's position in the profile
  std::vector<std::size_t> process_of_tile;   // index into `processes`
  std::vector<TileProcess> processes;         // ascending
  std::uint64_t superstep_thread = 0;

  [[nodiscard]] std::uint64_t process_id_of(std::size_t tile_index) const {
    return processes[process_of_tile[tile_index]].process_id;
  }
};

Layout layout_of(const Selection& selection) {
  const LeanProfile& profile = selection.profile;
  const std::uint32_t per_process = selection.options.tiles_per_process;
  const auto group_of = [per_process](std::uint32_t physical_tile) -> std::uint64_t {
    return per_process == 0 ? 0 : physical_tile / per_process;
  };
  std::map<std::uint64_t, TileProcess> groups;
  std::uint64_t spare = 1;
  for (const auto& tile : profile.tiles) {
    spare = std::max<std::uint64_t>(spare, std::uint64_t{tile.physical_tile} + 2);
    const auto [found, added] = groups.try_emplace(group_of(tile.physical_tile));
    TileProcess& group = found->second;
    group.first_tile = added ? tile.physical_tile : std::min(group.first_tile, tile.physical_tile);
    group.last_tile = added ? tile.physical_tile : std::max(group.last_tile, tile.physical_tile);
    group.kept = group.kept || selection.keeps_tile(tile.physical_tile);
  }
  Layout layout;
  std::map<std::uint64_t, std::size_t> index_of_group;
  for (auto& [group, process] : groups) {
    process.process_id = device_process_id + 1 + layout.processes.size();
    index_of_group.emplace(group, layout.processes.size());
    layout.processes.push_back(process);
  }
  std::set<std::uint32_t> seen;
  for (const auto& tile : profile.tiles) {
    layout.thread_of_tile.push_back(
        seen.insert(tile.physical_tile).second ? std::uint64_t{tile.physical_tile} + 1 : spare++);
    layout.process_of_tile.push_back(index_of_group.at(group_of(tile.physical_tile)));
  }
  layout.superstep_thread = spare;
  return layout;
}

// One slice of the superstep track: a superstep of barriers.hpp that a barrier closes, with
// the barrier's own figures.
struct SuperstepSlice {
  std::uint64_t number = 0;
  ProfileStepKind barrier_kind = ProfileStepKind::Synchronization;
  std::uint32_t epoch = 0;
  std::uint32_t phase = 0;
  std::uint64_t start = 0;  // offsets on the uncropped time line
  std::uint64_t end = 0;
  std::uint64_t last_entry_cycles = 0;  // the barrier's, so that its arrival wait shows
};

// What the trace shows of the whole device, whatever tiles the cut keeps.
struct DeviceView {
  // The supersteps that a barrier closes, in time order; the stretch after the last
  // barrier, which none closes, has no slice.
  std::vector<SuperstepSlice> supersteps;
  // The samples of the cut's phases and window on an average listing of a tile, rounded
  // up: the counters' resolution follows it, and a cut of tiles never raises it, so that a
  // run of tiles found to fit still fits once cut.
  std::uint64_t samples_per_tile = 0;
};

DeviceView device_view(const Selection& selection) {
  const LeanProfile& profile = selection.profile;
  std::uint64_t kept_samples = 0;
  std::uint64_t span_end = 0;
  const profile::BarrierTable table = profile::barrier_table(profile);
  std::vector<profile::BarrierMeeting> meetings(table.barriers.size());
  for (std::size_t listing = 0; listing < profile.tiles.size(); ++listing) {
    const package::LeanTile& tile = profile.tiles[listing];
    profile::TileWalk walk(selection.line);
    for (const LeanSample& sample : package::samples_of(profile, tile)) {
      const profile::SamplePosition position = walk.next(sample);
      span_end = std::max(span_end, position.end_cycles);
      const ProfileStep* step = package::step_of(profile, sample);
      if (step != nullptr && selection.keeps_phase(step->phase) &&
          selection.keeps_span(position.start_cycles, position.end_cycles)) {
        ++kept_samples;
      }
      if (const std::uint32_t id = table.barrier_of(sample); id != profile::no_barrier) {
        meetings[id].meet(listing, tile.physical_tile, position);
      }
    }
  }
  DeviceView view;
  view.samples_per_tile =
      (kept_samples + profile.tiles.size() - 1) / std::max<std::size_t>(profile.tiles.size(), 1);
  const std::uint64_t entry_span =
      profile::initial_sample_entry_span(profile, selection.line.origin_reading);
  for (const profile::Superstep& superstep :
       profile::supersteps(table, meetings, entry_span, span_end)) {
    if (superstep.closing_barrier == profile::no_barrier) {
      continue;
    }
    const profile::BarrierKey& barrier = table.barriers[superstep.closing_barrier];
    const profile::BarrierMeeting& met = meetings[superstep.closing_barrier];
    if (selection.keeps_phase(barrier.phase) &&
        selection.keeps_span(superstep.start_cycles, superstep.end_cycles)) {
      view.supersteps.push_back({.number = superstep.number,
                                 .barrier_kind = barrier.kind,
                                 .epoch = barrier.epoch,
                                 .phase = barrier.phase,
                                 .start = superstep.start_cycles,
                                 .end = superstep.end_cycles,
                                 .last_entry_cycles = met.latest_start_cycles});
    }
  }
  return view;
}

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

// Walks the selection in document order and hands every event to `sink`. The counting
// pass and the writing pass share this walk, so the count is exactly what gets written.
template <typename Sink>
void walk(const Selection& selection, const Layout& layout,
          const std::vector<SuperstepSlice>& supersteps,
          const std::vector<profile::ExchangeBoundary>& boundaries, Sink& sink) {
  const LeanProfile& profile = selection.profile;
  sink.process(device_process_id, std::nullopt);
  sink.superstep_thread(layout.superstep_thread);
  for (const TileProcess& process : layout.processes) {
    if (process.kept) {
      sink.process(process.process_id, process);
    }
  }
  for (std::size_t index = 0; index < profile.tiles.size(); ++index) {
    if (selection.keeps_tile(profile.tiles[index].physical_tile)) {
      sink.thread(layout.process_id_of(index), layout.thread_of_tile[index], index,
                  profile.tiles[index].physical_tile);
    }
  }
  for (const SuperstepSlice& superstep : supersteps) {
    sink.superstep(layout.superstep_thread, superstep);
  }
  for (std::size_t index = 0; index < profile.tiles.size(); ++index) {
    const auto& tile = profile.tiles[index];
    if (!selection.keeps_tile(tile.physical_tile)) {
      continue;
    }
    profile::TileWalk walk(selection.line);
    for (const LeanSample& sample : package::samples_of(profile, tile)) {
      const profile::SamplePlacement placement = profile::crop_position(walk.next(sample), 0);
      const ProfileStep* step = package::step_of(profile, sample);
      if (step == nullptr) {
        sink.skipped();
        continue;
      }
      if (!selection.keeps_phase(step->phase) ||
          !selection.keeps_span(placement.offset_cycles, placement.end_cycles)) {
        continue;
      }
      sink.sample(layout.process_id_of(index), layout.thread_of_tile[index], index, *step, sample,
                  placement);
    }
  }
  sink.counters();
  // A last arrival goes to the thread of the tile's first listing.
  std::map<std::uint32_t, std::size_t> first_listing;
  for (std::size_t index = 0; index < profile.tiles.size(); ++index) {
    first_listing.try_emplace(profile.tiles[index].physical_tile, index);
  }
  for (const auto& boundary : boundaries) {
    const auto listed = first_listing.find(boundary.last_arriving_tile);
    if (listed != first_listing.end() && selection.keeps_tile(boundary.last_arriving_tile) &&
        selection.keeps_phase(boundary.phase) && boundary.last_entry_cycles >= selection.from &&
        boundary.last_entry_cycles < selection.to) {
      sink.last_arrival(layout.process_id_of(listed->second),
                        std::uint64_t{boundary.last_arriving_tile} + 1, listed->second, boundary);
    }
  }
}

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

  void process(std::uint64_t process_id, const std::optional<TileProcess>& tiles) {
    separate();
    out += R"({"name":"process_name","ph":"M")";
    ids(process_id, 0);
    out += R"(,"args":{"name":)";
    if (tiles) {
      std::string name = "tiles " + std::to_string(tiles->first_tile);
      if (tiles->last_tile != tiles->first_tile) {
        name += "-" + std::to_string(tiles->last_tile);
      }
      append_string(out, name);
    } else {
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
  void superstep_thread(std::uint64_t thread) {
    separate();
    out += R"({"name":"thread_name","ph":"M")";
    ids(device_process_id, thread);
    out += R"(,"args":{"name":"supersteps"}})";
    separate();
    out += R"({"name":"thread_sort_index","ph":"M")";
    ids(device_process_id, thread);
    out += R"(,"args":{"sort_index":0}})";
  }
  void thread(std::uint64_t process_id, std::uint64_t thread, std::size_t,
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
  void superstep(std::uint64_t thread, const SuperstepSlice& superstep) {
    separate();
    out += R"({"name":"superstep","cat":"superstep","ph":"X","ts":)";
    span(superstep.start, superstep.end);
    ids(device_process_id, thread);
    out += R"(,"args":)";
    {
      detail::ObjectWriter args(out);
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
  void counters() {
    const Counters& counters = counters_of_kinds;
    for (std::uint64_t bin = 0; bin <= counters.bins && counters.bins > 0; ++bin) {
      separate();
      out += R"({"name":"active tiles","ph":"C","ts":)";
      scale.append(out, scale.ticks(counters.bin_start(bin)));
      ids(device_process_id, 0);
      out += R"(,"args":)";
      {
        detail::ObjectWriter args(out);
        const std::uint64_t width =
            bin < counters.bins ? counters.bin_start(bin + 1) - counters.bin_start(bin) : 0;
        for (std::size_t kind = 0; kind < package::step_kind_words.size(); ++kind) {
          const std::uint64_t busy =
              bin < counters.bins ? counters.cycles[static_cast<std::size_t>(bin)][kind] : 0;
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
  void last_arrival(std::uint64_t process_id, std::uint64_t thread, std::size_t,
                    const profile::ExchangeBoundary& boundary) {
    separate();
    out += R"({"name":"last arrival","cat":"exchange","ph":"i","s":"t","ts":)";
    scale.append(out, scale.ticks(boundary.last_entry_cycles));
    ids(process_id, thread);
    out += R"(,"args":)";
    {
      detail::ObjectWriter args(out);
      args.field("epoch", boundary.epoch)
          .field("phase", boundary.phase)
          .field("arrival_spread_cycles", boundary.arrival_spread_cycles)
          .field("after_last_arrival_cycles", boundary.after_last_arrival_cycles)
          .field("scheduled_event_cycles", boundary.scheduled_event_cycles);
    }
    out += '}';
  }
};

// "0-95,128": the numbers as ranges of consecutive ones.
std::string number_ranges(const std::vector<std::uint32_t>& numbers) {
  std::string text;
  for (std::size_t at = 0; at < numbers.size();) {
    std::size_t end = at + 1;
    while (end < numbers.size() && numbers[end] == numbers[end - 1] + 1) {
      ++end;
    }
    text += (text.empty() ? "" : ",") + std::to_string(numbers[at]);
    if (end - at > 1) {
      text += "-" + std::to_string(numbers[end - 1]);
    }
    at = end;
  }
  return text;
}

// The cuts that would fit where the whole does not: the longest run of the cut's tiles,
// lowest first, whose events and bytes stay within the limits beside what every cut
// holds (the device's process, supersteps, counters); and whether dropping the exchange
// activities alone would do.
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
  const std::uint64_t fixed_events = events - tile_events - process_events;
  const std::uint64_t fixed_bytes =
      limits.estimated_bytes - tile_bytes - process_events * metadata_event_bytes;
  std::vector<std::uint32_t> fitting;
  std::uint64_t prefix_events = fixed_events;
  std::uint64_t prefix_bytes = fixed_bytes;
  processes.clear();
  for (const auto& [tile, cost] : by_tile) {
    const std::uint64_t new_process = processes.insert(cost.process).second ? 2 : 0;
    prefix_events += cost.events + new_process;
    prefix_bytes += cost.bytes + new_process * metadata_event_bytes;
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

// One sentence for people, without the program's option names.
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

void append_numbers(std::string& out, const std::set<std::uint32_t>& numbers) {
  detail::append_array(out, numbers, [](std::string& element_out, std::uint32_t number) {
    append_value(element_out, number);
  });
}

}  // namespace

std::uint64_t total_events(const TraceEventCounts& counts) noexcept {
  return counts.metadata_count + counts.superstep_count + counts.sample_count +
         counts.activity_count + counts.counter_count + counts.last_arrival_count;
}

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

std::expected<TraceEventCounts, Error> write_trace(const TracePieceWriter& write,
                                                   const package::LeanProfile& profile,
                                                   const TraceOptions& options) {
  Selection selection{.profile = profile, .options = options, .line = profile::time_line(profile)};
  selection.from = options.from_offset_cycles.value_or(0);
  selection.to = options.to_offset_cycles.value_or(std::numeric_limits<std::uint64_t>::max());
  if (selection.to <= selection.from) {
    return std::unexpected(Error{.kind = ErrorKind::EmptyWindow,
                                 .message = "the window of time is empty: its end is not after "
                                            "its start",
                                 .error_number = 0,
                                 .trace_limits = std::nullopt});
  }

  std::vector<StepText> steps;
  steps.reserve(profile.steps.size());
  for (std::size_t id = 0; id < profile.steps.size(); ++id) {
    steps.push_back(step_text(profile.steps[id], id, options.activities));
  }
  const std::vector<profile::ExchangeBoundary> boundaries = profile::exchange_boundaries(profile);
  const Layout layout = layout_of(selection);
  const DeviceView device = device_view(selection);
  const std::vector<SuperstepSlice>& supersteps = device.supersteps;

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
    detail::ObjectWriter table(shared_steps);
    for (std::size_t id = 0; id < steps.size(); ++id) {
      if (counter.step_used[id] && !steps[id].shared.empty()) {
        table.key(std::to_string(id)) += steps[id].shared;
      }
    }
  }
  const std::uint64_t estimated_bytes = counter.estimated_bytes + shared_steps.size() + 1000;
  if (events > options.max_events || estimated_bytes > options.max_bytes) {
    const ErrorKind kind =
        events > options.max_events ? ErrorKind::TooManyEvents : ErrorKind::TooManyBytes;
    TraceLimits limits{.event_count = events,
                       .max_events = options.max_events,
                       .estimated_bytes = estimated_bytes,
                       .max_bytes = options.max_bytes,
                       .fitting_tiles = {},
                       .fits_without_activities = false};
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
    counters.first = *counter.first_offset_cycles;
    counters.last = counter.last_offset_cycles;
    counters.bins = counter.counts.counter_count - 1;
    counters.cycles.resize(static_cast<std::size_t>(counters.bins));
  }
  walk(selection, layout, supersteps, boundaries, writer);
  out += "\n],\"displayTimeUnit\":\"ns\",\"otherData\":";
  {
    detail::ObjectWriter other(out);
    other.field("clock_hz", profile.clock_hz)
        .field("time_unit", std::string_view(profile.clock_hz == 0 ? "cycles" : "microseconds"))
        .field("origin_cycle", selection.line.origin_reading);
    append_numbers(other.key("tiles"), options.tiles);
    append_numbers(other.key("phases"), options.phases);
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
    if (shared_steps != "{}") {
      other.key("steps") += shared_steps;
    }
  }
  out += '}';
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
