#include "vorn/json/trace.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/json/detail/write_value.hpp"
#include "vorn/json/write.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/overview.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::json {

namespace {

using package::LeanProfile;
using package::LeanSample;
using package::ProfileStep;
using package::ProfileStepKind;

// The profile's one process. Viewers treat 0 as "no process", so it is 1.
constexpr std::string_view process_id = "1";

__extension__ using WideUnsigned = unsigned __int128;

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
    const WideUnsigned scaled = WideUnsigned{cycles} * 1'000'000'000U + clock_hz_ / 2;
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

StepText step_text(const ProfileStep& step, std::uint64_t step_id) {
  StepText text;
  const std::string_view kind = package::step_kind_name(step.kind);
  const std::string_view category = kind.empty() ? std::string_view("unknown") : kind;
  const std::string_view name = !step.kernel.empty()      ? std::string_view(step.kernel)
                                : !step.operation.empty() ? std::string_view(step.operation)
                                                          : category;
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

  if (step.kind == ProfileStepKind::Exchange) {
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

// The thread ids of the tiles, by their position in the document. A tile's thread is its
// physical number plus one (0 means "no thread" to some viewers), so that viewers which
// order threads by id agree with `thread_sort_index`; a tile listed again gets a spare id
// after the largest.
std::vector<std::uint64_t> thread_ids(const LeanProfile& profile) {
  std::uint64_t spare = 1;
  for (const auto& tile : profile.tiles) {
    spare = std::max<std::uint64_t>(spare, std::uint64_t{tile.physical_tile} + 2);
  }
  std::vector<std::uint64_t> ids;
  ids.reserve(profile.tiles.size());
  std::set<std::uint32_t> seen;
  for (const auto& tile : profile.tiles) {
    ids.push_back(seen.insert(tile.physical_tile).second ? std::uint64_t{tile.physical_tile} + 1
                                                         : spare++);
  }
  return ids;
}

// Walks the selection in document order and hands every event to `sink`. The counting
// pass and the writing pass share this walk, so the count is exactly what gets written.
template <typename Sink>
void walk(const Selection& selection, const std::vector<profile::ExchangeBoundary>& boundaries,
          Sink& sink) {
  const LeanProfile& profile = selection.profile;
  const std::vector<std::uint64_t> threads = thread_ids(profile);
  sink.process();
  for (std::size_t index = 0; index < profile.tiles.size(); ++index) {
    if (selection.keeps_tile(profile.tiles[index].physical_tile)) {
      sink.thread(threads[index], profile.tiles[index].physical_tile);
    }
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
          !selection.keeps_span(placement.offset, placement.end)) {
        continue;
      }
      sink.sample(threads[index], sample, placement);
    }
  }
  // A last arrival goes to the thread of the tile's first listing.
  for (const auto& boundary : boundaries) {
    if (selection.keeps_tile(boundary.last_arriving_tile) &&
        selection.keeps_phase(boundary.phase) && boundary.last_entry >= selection.from &&
        boundary.last_entry < selection.to) {
      sink.last_arrival(std::uint64_t{boundary.last_arriving_tile} + 1, boundary);
    }
  }
}

// Room for the numbers and fixed words of an event beside its step's texts: times, ids,
// counter readings, the separators. Generous, so that the estimate stays above the size.
constexpr std::uint64_t event_number_bytes = 200;
constexpr std::uint64_t metadata_event_bytes = 120;
constexpr std::uint64_t last_arrival_bytes = 400;

struct CountingSink {
  const std::vector<StepText>& steps;
  TraceEventCounts counts;
  std::uint64_t estimated_bytes = 0;
  std::vector<bool> step_used = std::vector<bool>(steps.size());

  void process() {
    ++counts.metadata;
    estimated_bytes += metadata_event_bytes;
  }
  void thread(std::uint64_t, std::uint32_t) {
    counts.metadata += 2;
    estimated_bytes += 2 * metadata_event_bytes;
  }
  void skipped() { ++counts.skipped_samples; }
  void sample(std::uint64_t, const LeanSample& sample, const profile::SamplePlacement& placement) {
    ++counts.samples;
    const StepText& text = steps[sample.step_id];
    step_used[sample.step_id] = true;
    estimated_bytes += text.head.size() + text.args.size() + event_number_bytes;
    for (std::size_t index = 0; index < text.segments.size(); ++index) {
      if (text.segments[index].start_cycle < placement.sample_duration) {
        ++counts.activities;
        estimated_bytes += text.segment_heads[index].size() + event_number_bytes;
      }
    }
  }
  void last_arrival(std::uint64_t, const profile::ExchangeBoundary&) {
    ++counts.last_arrivals;
    estimated_bytes += last_arrival_bytes;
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
  void ids(std::uint64_t thread) {
    out += ",\"pid\":";
    out += process_id;
    out += ",\"tid\":";
    append_value(out, thread);
  }
  void span(std::uint64_t start_cycles, std::uint64_t end_cycles) {
    const std::uint64_t start = scale.ticks(start_cycles);
    scale.append(out, start);
    out += ",\"dur\":";
    scale.append(out, scale.ticks(end_cycles) - start);
  }

  void process() {
    separate();
    out += R"({"name":"process_name","ph":"M","pid":)";
    out += process_id;
    out += R"(,"tid":0,"args":{"name":)";
    append_string(out, process_name);
    out += "}}";
  }
  void thread(std::uint64_t thread, std::uint32_t physical_tile) {
    separate();
    out += R"({"name":"thread_name","ph":"M")";
    ids(thread);
    out += R"(,"args":{"name":"tile )";
    append_value(out, physical_tile);
    out += "\"}}";
    separate();
    out += R"({"name":"thread_sort_index","ph":"M")";
    ids(thread);
    out += R"(,"args":{"sort_index":)";
    append_value(out, physical_tile);
    out += "}}";
  }
  void skipped() {}
  void sample(std::uint64_t thread, const LeanSample& sample,
              const profile::SamplePlacement& placement) {
    const StepText& text = steps[sample.step_id];
    separate();
    out += text.head;
    span(placement.offset, placement.end);
    ids(thread);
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
      if (segment.start_cycle >= placement.sample_duration) {
        break;
      }
      const std::uint64_t end =
          std::min<std::uint64_t>(segment.end_cycle, placement.sample_duration);
      separate();
      out += text.segment_heads[index];
      span(placement.offset + segment.start_cycle, placement.offset + end);
      ids(thread);
      out += R"(,"args":{"exchange_start_cycle":)";
      append_value(out, segment.start_cycle);
      out += ",\"exchange_end_cycle\":";
      append_value(out, end);
      out += "}}";
    }
  }
  void last_arrival(std::uint64_t thread, const profile::ExchangeBoundary& boundary) {
    separate();
    out += R"({"name":"last arrival","cat":"exchange","ph":"i","s":"t","ts":)";
    scale.append(out, scale.ticks(boundary.last_entry));
    ids(thread);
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

void append_numbers(std::string& out, const std::set<std::uint32_t>& numbers) {
  detail::append_array(out, numbers, [](std::string& element_out, std::uint32_t number) {
    append_value(element_out, number);
  });
}

}  // namespace

std::uint64_t total_events(const TraceEventCounts& counts) noexcept {
  return counts.metadata + counts.samples + counts.activities + counts.last_arrivals;
}

std::string error_message(const TraceError& error) {
  switch (error.code) {
    case TraceErrorCode::TooManyEvents:
      return "the trace would hold " + std::to_string(error.event_count) +
             " events, more than the limit of " + std::to_string(error.max_events) +
             ": keep fewer tiles or phases, a shorter window of time, or raise the limit";
    case TraceErrorCode::EmptyWindow:
      return "the window of time is empty: its end is not after its start";
    case TraceErrorCode::WriteFailed:
      return "the trace could not be written out";
    case TraceErrorCode::TooManyBytes:
      return "the trace could take up to " + std::to_string(error.estimated_bytes) +
             " bytes, more than the limit of " + std::to_string(error.max_bytes) +
             ": keep fewer tiles or phases, a shorter window of time, or raise the limit";
  }
  return "the trace cannot be written";
}

std::expected<TraceEventCounts, TraceError> write_trace(std::string& out,
                                                        const package::LeanProfile& profile,
                                                        const TraceOptions& options) {
  return write_trace(
      [&out](std::string_view piece) {
        out += piece;
        return true;
      },
      profile, options);
}

std::expected<TraceEventCounts, TraceError> write_trace(const TracePieceWriter& write,
                                                        const package::LeanProfile& profile,
                                                        const TraceOptions& options) {
  Selection selection{.profile = profile, .options = options, .line = profile::time_line(profile)};
  selection.from = options.from_offset.value_or(0);
  selection.to = options.to_offset.value_or(std::numeric_limits<std::uint64_t>::max());
  if (selection.to <= selection.from) {
    return std::unexpected(TraceError{.code = TraceErrorCode::EmptyWindow,
                                      .event_count = 0,
                                      .max_events = options.max_events,
                                      .estimated_bytes = 0,
                                      .max_bytes = options.max_bytes});
  }

  std::vector<StepText> steps;
  steps.reserve(profile.steps.size());
  for (std::size_t id = 0; id < profile.steps.size(); ++id) {
    steps.push_back(step_text(profile.steps[id], id));
  }
  const std::vector<profile::ExchangeBoundary> boundaries = profile::exchange_boundaries(profile);

  CountingSink counter{.steps = steps, .counts = {}};
  walk(selection, boundaries, counter);
  const std::uint64_t events = total_events(counter.counts);
  if (events > options.max_events) {
    return std::unexpected(TraceError{.code = TraceErrorCode::TooManyEvents,
                                      .event_count = events,
                                      .max_events = options.max_events,
                                      .estimated_bytes = 0,
                                      .max_bytes = options.max_bytes});
  }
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
  if (estimated_bytes > options.max_bytes) {
    return std::unexpected(TraceError{.code = TraceErrorCode::TooManyBytes,
                                      .event_count = events,
                                      .max_events = options.max_events,
                                      .estimated_bytes = estimated_bytes,
                                      .max_bytes = options.max_bytes});
  }

  const TimeScale scale(profile.clock_hz);
  std::string out;
  out.reserve(piece_bytes + 4096);
  out += "{\"traceEvents\":[\n";
  WritingSink writer{.out = out,
                     .steps = steps,
                     .scale = scale,
                     .process_name = options.process_name,
                     .write = write};
  walk(selection, boundaries, writer);
  out += "\n],\"displayTimeUnit\":\"ns\",\"otherData\":";
  {
    detail::ObjectWriter other(out);
    other.field("clock_hz", profile.clock_hz)
        .field("time_unit", std::string_view(profile.clock_hz == 0 ? "cycles" : "microseconds"))
        .field("origin_cycle", selection.line.origin);
    append_numbers(other.key("tiles"), options.tiles);
    append_numbers(other.key("phases"), options.phases);
    other.field("from_offset", options.from_offset)
        .field("to_offset", options.to_offset)
        .field("events", events)
        .field("sample_events", counter.counts.samples)
        .field("activity_events", counter.counts.activities)
        .field("last_arrival_events", counter.counts.last_arrivals)
        .field("skipped_samples", counter.counts.skipped_samples);
    if (shared_steps != "{}") {
      other.key("steps") += shared_steps;
    }
  }
  out += '}';
  writer.pass_on(0);
  if (writer.failed) {
    return std::unexpected(TraceError{.code = TraceErrorCode::WriteFailed,
                                      .event_count = events,
                                      .max_events = options.max_events,
                                      .estimated_bytes = estimated_bytes,
                                      .max_bytes = options.max_bytes});
  }
  return counter.counts;
}

}  // namespace vorn::json
