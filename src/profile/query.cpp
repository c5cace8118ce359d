#include "vorn/profile/query.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <functional>
#include <iterator>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "vorn/profile/timeline.hpp"

namespace vorn::profile {

namespace {

using package::CycleSample;
using package::ProfileMetadata;
using package::ProfileStep;

constexpr std::string_view kNoKernel = "(no kernel)";
constexpr std::string_view kMissing = "(missing)";
constexpr std::string_view kUsefulCycles = "usefulCycles";
constexpr std::string_view kPhysicalWorkCycles = "physicalWorkCycles";

// The first entry of the given name, in stored order; later ones never count.
const ProfileMetadata* first_entry(const ProfileStep& step, std::string_view name) noexcept {
  for (const auto& entry : step.metadata) {
    if (entry.name == name) {
      return &entry;
    }
  }
  return nullptr;
}

std::string_view metadata_key(const Query& parameters) noexcept {
  return parameters.metadata_key ? std::string_view(*parameters.metadata_key) : std::string_view();
}

// Large enough for "phase 4294967295/4294967295".
using NameBuffer = std::array<char, 32>;

// The group name of a sample, as a view into the sample, a fixed text or `buffer`. The hot
// loop looks groups up by this view, so an existing group costs no allocation; `group_key`
// copies it when a group is new.
std::string_view group_name(const Query& parameters, std::uint32_t physical_tile,
                            const CycleSample& sample, NameBuffer& buffer) noexcept {
  const ProfileStep& step = sample.step;
  char* const begin = buffer.data();
  char* const end = begin + buffer.size();
  switch (parameters.group_by) {
    case GroupBy::Kind:
      return kind_name(sample);
    case GroupBy::Kernel:
      return step.kernel.empty() ? kNoKernel : std::string_view(step.kernel);
    case GroupBy::Operation:
      return step.operation;
    case GroupBy::Phase: {
      constexpr std::string_view prefix = "phase ";
      char* out = std::copy(prefix.begin(), prefix.end(), begin);
      out = std::to_chars(out, end, step.phase).ptr;
      *out++ = '/';
      out = std::to_chars(out, end, step.epoch).ptr;
      return {begin, static_cast<std::size_t>(out - begin)};
    }
    case GroupBy::Tile: {
      constexpr std::string_view prefix = "tile ";
      char* out = std::copy(prefix.begin(), prefix.end(), begin);
      out = std::to_chars(out, end, physical_tile).ptr;
      return {begin, static_cast<std::size_t>(out - begin)};
    }
    case GroupBy::Metadata: {
      const ProfileMetadata* entry = first_entry(step, metadata_key(parameters));
      return entry != nullptr ? std::string_view(entry->value) : kMissing;
    }
  }
  return {};
}

// Reads a metadata value as a finite decimal number that is not below zero: an optional
// sign, digits with an optional decimal point, an optional exponent, and nothing else.
// std::from_chars alone would also take "inf", "nan" and a bare "1e", and refuses a
// leading '+', so the grammar is checked here first.
std::optional<double> read_cycles(std::string_view text) noexcept {
  std::size_t at = 0;
  const auto is_digit = [&](std::size_t i) {
    return i < text.size() && text[i] >= '0' && text[i] <= '9';
  };

  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  const std::size_t unsigned_begin = at;

  // The power of ten just above the leading significant digit: the value lies in
  // [10^(magnitude - 1), 10^magnitude) before the exponent. from_chars reports overflow
  // and underflow alike, and this tells them apart.
  std::int64_t magnitude = 0;
  bool significant = false;
  std::size_t digits = 0;
  std::uint64_t whole = 0;  // the digits before any point, read while there are few
  for (; is_digit(at); ++at, ++digits) {
    whole = whole * 10 + static_cast<std::uint64_t>(text[at] - '0');
    if (significant) {
      ++magnitude;
    } else if (text[at] != '0') {
      significant = true;
      magnitude = 1;
    }
  }
  const std::size_t whole_digits = digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    for (; is_digit(at); ++at, ++digits) {
      if (!significant) {
        if (text[at] != '0') {
          significant = true;
        } else {
          --magnitude;
        }
      }
    }
  }
  if (digits == 0) {
    return std::nullopt;
  }

  std::int64_t exponent = 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    bool exponent_negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      exponent_negative = text[at] == '-';
      ++at;
    }
    if (!is_digit(at)) {
      return std::nullopt;
    }
    // Far beyond any double; saturating keeps the sum below from overflowing.
    constexpr std::int64_t kExponentCap = 1'000'000'000;
    for (; is_digit(at); ++at) {
      exponent = std::min(kExponentCap, exponent * 10 + (text[at] - '0'));
    }
    if (exponent_negative) {
      exponent = -exponent;
    }
  }
  if (at != text.size()) {
    return std::nullopt;
  }

  double value = 0.0;
  if (whole_digits == text.size() - unsigned_begin && whole_digits <= 15) {
    // Plain whole numbers, which cycle counts mostly are, lie below 10^15 < 2^53 and so are
    // exact in a double: from_chars would give this same value at several times the cost.
    value = static_cast<double>(whole);
  } else {
    const char* const first = text.data() + unsigned_begin;
    const char* const last = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(first, last, value);
    if (error == std::errc::result_out_of_range) {
      if (magnitude + exponent > 0) {
        return std::nullopt;  // too large: infinite
      }
      value = 0.0;  // too small to represent: reads as zero
    } else if (error != std::errc() || ptr != last) {
      return std::nullopt;
    }
  }
  if (negative && value != 0.0) {
    return std::nullopt;
  }
  return value == 0.0 ? 0.0 : value;  // minus zero is zero
}

std::optional<double> metadata_number(const ProfileStep& step, std::string_view name) noexcept {
  const ProfileMetadata* entry = first_entry(step, name);
  if (entry == nullptr) {
    return std::nullopt;
  }
  return read_cycles(entry->value);
}

// Orders intervals by start, which is all that the union needs: among equal starts the
// order cannot change the covered length. This is a radix sort, one pass per byte of the
// start from the lowest, because the comparison sort of millions of intervals cost more
// than the rest of a query; bytes that every start shares are skipped, and offsets seldom
// use more than four.
void sort_by_start(std::vector<Interval>& intervals) {
  constexpr unsigned kBytes = sizeof(std::uint64_t);
  const auto digit = [](const Interval& interval, unsigned byte) {
    return static_cast<std::size_t>((interval.first >> (8 * byte)) & 0xFF);
  };
  std::array<std::array<std::size_t, 256>, kBytes> counts{};
  for (const auto& interval : intervals) {
    for (unsigned byte = 0; byte < kBytes; ++byte) {
      ++counts[byte][digit(interval, byte)];
    }
  }
  std::vector<Interval> scratch;
  for (unsigned byte = 0; byte < kBytes; ++byte) {
    auto& count = counts[byte];
    if (std::ranges::find(count, intervals.size()) != count.end()) {
      continue;
    }
    std::size_t position = 0;
    for (auto& bucket : count) {
      position += std::exchange(bucket, position);
    }
    scratch.resize(intervals.size());
    for (const auto& interval : intervals) {
      scratch[count[digit(interval, byte)]++] = interval;
    }
    intervals.swap(scratch);
  }
}

// Replaces the intervals by the disjoint runs of their union, in order of start. Runs
// that touch are joined, so no two runs share a position or an end point.
void fold_intervals(std::vector<Interval>& intervals) {
  if (intervals.empty()) {
    return;
  }
  sort_by_start(intervals);
  auto run = intervals.begin();
  for (const auto& [start, end] : std::span(intervals).subspan(1)) {
    if (start <= run->second) {
      run->second = std::max(run->second, end);
    } else {
      *++run = {start, end};
    }
  }
  intervals.erase(std::next(run), intervals.end());
}

// The covered length; folds `intervals` on the way.
std::uint64_t union_length_folding(std::vector<Interval>& intervals) {
  fold_intervals(intervals);
  std::uint64_t total = 0;
  for (const auto& [start, end] : intervals) {
    total += end - start;
  }
  return total;
}

// Below this many intervals a group's list is never folded while samples are added.
constexpr std::size_t kFoldFrom = 4096;

// Adds one interval to a group's list, which only the union of its intervals matters for.
// An interval that starts inside or at the end of the last one lengthens it, so a tile's
// back-to-back samples of one group take one entry. A full list is folded into the
// disjoint runs of its union before it may grow, and grows only when that freed less than
// half of it: a group whose samples fall into the same windows over and over then holds
// those windows instead of one entry per sample.
void add_interval(std::vector<Interval>& intervals, std::uint64_t start, std::uint64_t end) {
  if (!intervals.empty() && intervals.back().first <= start && start <= intervals.back().second) {
    intervals.back().second = std::max(intervals.back().second, end);
    return;
  }
  if (intervals.size() == intervals.capacity() && intervals.size() >= kFoldFrom) {
    fold_intervals(intervals);
    if (intervals.size() > intervals.capacity() / 2) {
      intervals.reserve(2 * intervals.capacity());
    }
  }
  intervals.emplace_back(start, end);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Whether the query has a filter that `matches_query` checks. Without one every visible
// sample matches, and the driver need not ask; a new filter belongs in both places.
bool has_filters(const Query& parameters) noexcept {
  return parameters.kind || parameters.kernel || parameters.operation_contains ||
         !parameters.tiles.empty() || !parameters.phases.empty() || parameters.at_offset ||
         !parameters.metadata.empty();
}

bool satisfies(const ProfileStep& step, const MetadataFilter& filter) noexcept {
  return std::any_of(step.metadata.begin(), step.metadata.end(), [&](const ProfileMetadata& entry) {
    return entry.name == filter.name && (!filter.value || entry.value == *filter.value);
  });
}

// Hashes std::string keys and std::string_view probes alike, so that a lookup by a view
// needs no temporary string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

using GroupMap = std::unordered_map<std::string, Accumulator, NameHash, std::equal_to<>>;

// A matched sample offered to the listing, with its place in the visiting order.
struct Listed {
  Candidate candidate;
  std::uint64_t visit = 0;
};

// The listing order: the longest first, then by tile and offset, and samples equal in all
// three in the order visited. No two samples are equal in it.
bool listed_before(const Listed& left, const Listed& right) noexcept {
  const Candidate& a = left.candidate;
  const Candidate& b = right.candidate;
  if (a.duration != b.duration) {
    return a.duration > b.duration;
  }
  if (a.tile != b.tile) {
    return a.tile < b.tile;
  }
  if (a.offset != b.offset) {
    return a.offset < b.offset;
  }
  return left.visit < right.visit;
}

// Keeps the first `limit` of the samples offered, in listing order, as a heap with the last
// of them on top: a sample that would not make the listing costs one comparison and no
// memory, where sorting every matched sample held them all.
void offer(std::vector<Listed>& listed, std::uint64_t limit, const Listed& sample) {
  if (listed.size() < limit) {
    listed.push_back(sample);
    std::push_heap(listed.begin(), listed.end(), listed_before);
  } else if (listed_before(sample, listed.front())) {
    std::pop_heap(listed.begin(), listed.end(), listed_before);
    listed.back() = sample;
    std::push_heap(listed.begin(), listed.end(), listed_before);
  }
}

// How many samples ahead the driver asks for a step's metadata; farther measured no better.
constexpr std::size_t kPrefetchAhead = 4;

}  // namespace

bool KeySet::insert(std::uint64_t key) {
  if (key == kFree) {
    const bool added = !holds_free_key_;
    holds_free_key_ = true;
    size_ += added ? 1 : 0;
    return added;
  }
  if (!slots_.empty() && slots_[position(key)] == key) {
    return false;
  }
  if (4 * (size_ + 1) > 3 * slots_.size()) {
    grow();
  }
  slots_[position(key)] = key;
  ++size_;
  return true;
}

bool KeySet::contains(std::uint64_t key) const noexcept {
  if (key == kFree) {
    return holds_free_key_;
  }
  return !slots_.empty() && slots_[position(key)] == key;
}

std::size_t KeySet::position(std::uint64_t key) const noexcept {
  // The high bits of the product by 2^64 over the golden ratio mix all bits of the key, so
  // phase keys that differ in the phase alone, or in the epoch alone, spread out.
  const auto bits = static_cast<unsigned>(std::countr_zero(slots_.size()));
  const std::size_t mask = slots_.size() - 1;
  auto at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64U - bits));
  while (slots_[at] != key && slots_[at] != kFree) {
    at = (at + 1) & mask;
  }
  return at;
}

void KeySet::grow() {
  std::vector<std::uint64_t> old(std::max<std::size_t>(16, 2 * slots_.size()), kFree);
  old.swap(slots_);
  for (const std::uint64_t key : old) {
    if (key != kFree) {
      slots_[position(key)] = key;
    }
  }
}

StepKind kind_of(const package::CycleSample& sample) noexcept {
  return static_cast<StepKind>(sample.step.kind);
}

std::string_view kind_name(StepKind kind) noexcept {
  switch (kind) {
    case StepKind::Exchange:
      return "exchange";
    case StepKind::Compute:
      return "compute";
    case StepKind::Synchronization:
      return "synchronization";
    case StepKind::Idle:
      return "idle";
  }
  return {};
}

std::string_view kind_name(const package::CycleSample& sample) noexcept {
  return kind_name(kind_of(sample));
}

bool matches_query(const Query& parameters, std::uint32_t tile, const package::CycleSample& sample,
                   std::uint64_t offset, std::uint32_t sample_duration) noexcept {
  const ProfileStep& step = sample.step;
  if (parameters.kind && *parameters.kind != kind_of(sample)) {
    return false;
  }
  if (parameters.kernel && *parameters.kernel != step.kernel) {
    return false;
  }
  if (parameters.operation_contains &&
      step.operation.find(*parameters.operation_contains) == std::string::npos) {
    return false;
  }
  if (!parameters.tiles.empty() && !parameters.tiles.contains(tile)) {
    return false;
  }
  if (!parameters.phases.empty() && !parameters.phases.contains(step.phase)) {
    return false;
  }
  if (parameters.at_offset) {
    const std::uint64_t at = *parameters.at_offset;
    if (at < offset || at >= saturating_add(offset, sample_duration)) {
      return false;
    }
  }
  return std::all_of(parameters.metadata.begin(), parameters.metadata.end(),
                     [&](const MetadataFilter& filter) { return satisfies(step, filter); });
}

GroupKey group_key(const Query& parameters, std::uint32_t physical_tile,
                   const package::CycleSample& sample) {
  NameBuffer buffer;
  GroupKey key{.name = std::string(group_name(parameters, physical_tile, sample, buffer)),
               .dimensions = {}};
  switch (parameters.group_by) {
    case GroupBy::Kind:
    case GroupBy::Kernel:
    case GroupBy::Operation:
      break;
    case GroupBy::Phase:
      key.dimensions.emplace("phase", std::to_string(sample.step.phase));
      key.dimensions.emplace("epoch", std::to_string(sample.step.epoch));
      break;
    case GroupBy::Tile:
      key.dimensions.emplace("physicalTile", std::to_string(physical_tile));
      break;
    case GroupBy::Metadata:
      key.dimensions.emplace("metadataKey", std::string(metadata_key(parameters)));
      key.dimensions.emplace("metadataValue", key.name);
      break;
  }
  return key;
}

Accumulator start_accumulator(Dimensions dimensions, std::uint64_t offset) {
  Accumulator accumulator;
  accumulator.dimensions = std::move(dimensions);
  accumulator.first_offset = offset;
  return accumulator;
}

void accumulate(Accumulator& accumulator, const package::CycleSample& sample,
                std::uint32_t physical_tile, std::uint64_t offset, std::uint32_t sample_duration) {
  const std::uint64_t end = offset + sample_duration;
  accumulator.durations.push_back(sample_duration);
  if (accumulator.last_tile != physical_tile) {
    accumulator.tiles.insert(physical_tile);
    accumulator.last_tile = physical_tile;
  }
  const std::pair phase{sample.step.phase, sample.step.epoch};
  if (accumulator.last_phase != phase) {
    accumulator.phases.insert(phase_key(phase.first, phase.second));
    accumulator.last_phase = phase;
  }
  add_interval(accumulator.intervals, offset, end);
  accumulator.work_cycles += sample_duration;
  // A cut sample's metadata describes the whole step, not the part that is left. Most
  // steps carry no metadata at all, and those need no lookup.
  if (sample_duration == duration(sample) && !sample.step.metadata.empty()) {
    if (const auto work = useful_work(sample)) {
      accumulator.useful_cycles += work->useful_cycles;
      accumulator.physical_work_cycles += work->physical_work_cycles;
      accumulator.estimated_work_cycles += sample_duration;
    }
  }
  accumulator.first_offset = std::min(accumulator.first_offset, offset);
  accumulator.last_offset = std::max(accumulator.last_offset, end);
}

GroupSummary summarize(std::string name, Accumulator accumulator,
                       const package::ProfileReport& report) {
  std::vector<std::uint32_t>& durations = accumulator.durations;

  GroupSummary summary;
  summary.name = std::move(name);
  summary.dimensions = std::move(accumulator.dimensions);
  summary.sample_count = durations.size();
  summary.tile_count = accumulator.tiles.size();
  summary.phase_count = accumulator.phases.size();
  // The accumulator is ours to consume, so its intervals are folded in place rather than
  // copied by union_length.
  summary.phase_cycles = union_length_folding(accumulator.intervals);
  summary.phase_ms = cycles_to_ms(summary.phase_cycles, report.clock_hz);
  summary.work_cycles = accumulator.work_cycles;
  summary.useful_cycles = accumulator.useful_cycles;
  summary.estimated_work_cycles = accumulator.estimated_work_cycles;
  summary.first_offset = accumulator.first_offset;
  summary.last_offset = accumulator.last_offset;

  const auto work = static_cast<double>(accumulator.work_cycles);
  const auto phase_cycles = static_cast<double>(summary.phase_cycles);
  if (!durations.empty()) {
    summary.mean_cycles = work / static_cast<double>(durations.size());
  }
  if (summary.phase_cycles > 0) {
    summary.average_active_tiles = work / phase_cycles;
  }
  if (accumulator.estimated_work_cycles != 0) {
    summary.useful_utilization =
        accumulator.useful_cycles / static_cast<double>(accumulator.estimated_work_cycles);
  }
  if (accumulator.physical_work_cycles > 0.0) {
    summary.work_lane_occupancy = accumulator.useful_cycles / accumulator.physical_work_cycles;
  }
  // Every tile of the report could have worked over the union, not just the group's own.
  const double device_cycles = phase_cycles * static_cast<double>(report.tiles.size());
  if (accumulator.estimated_work_cycles > 0 && device_cycles > 0.0) {
    summary.device_useful_utilization = accumulator.useful_cycles / device_cycles;
  }

  // Only three ranks of the sorted durations are read, so each is selected in place
  // instead of sorting them all: the entries at those indices are the same either way.
  if (!durations.empty()) {
    const auto rank = [&](std::uint64_t percent) {
      return durations.begin() +
             static_cast<std::ptrdiff_t>((durations.size() - 1) * percent / 100);
    };
    const auto p50 = rank(50);
    const auto p95 = rank(95);
    std::nth_element(durations.begin(), p50, durations.end());
    // Everything after the 50th rank is at least as large, so the 95th is found among
    // those without disturbing the 50th.
    if (p95 != p50) {
      std::nth_element(std::next(p50), p95, durations.end());
    }
    summary.p50_cycles = *p50;
    summary.p95_cycles = *p95;
    summary.maximum_cycles = *std::max_element(p95, durations.end());
  }
  return summary;
}

std::uint32_t percentile(std::span<const std::uint32_t> sorted_values,
                         std::uint64_t percent) noexcept {
  if (sorted_values.empty()) {
    return 0;
  }
  // Above 100 would index past the end; it reads as the largest value.
  const std::uint64_t index =
      (sorted_values.size() - 1) * std::min<std::uint64_t>(percent, 100) / 100;
  return sorted_values[index];
}

std::uint64_t union_length(std::span<const Interval> intervals) {
  std::vector<Interval> copy(intervals.begin(), intervals.end());
  return union_length_folding(copy);
}

std::optional<UsefulWork> useful_work(const package::CycleSample& sample) noexcept {
  const auto useful = metadata_number(sample.step, kUsefulCycles);
  if (!useful) {
    return std::nullopt;
  }
  const auto physical = metadata_number(sample.step, kPhysicalWorkCycles);
  if (!physical || *physical < *useful) {
    return std::nullopt;
  }
  return UsefulWork{.useful_cycles = *useful, .physical_work_cycles = *physical};
}

std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& left,
                                    const GroupSummary& right) noexcept {
  std::strong_ordering primary = std::strong_ordering::equal;
  // Largest first: the right side goes on the left of <=>.
  switch (sort_by) {
    case SortBy::PhaseCycles:
      primary = right.phase_cycles <=> left.phase_cycles;
      break;
    case SortBy::WorkCycles:
      primary = right.work_cycles <=> left.work_cycles;
      break;
    case SortBy::MaximumCycles:
      primary = right.maximum_cycles <=> left.maximum_cycles;
      break;
    case SortBy::Samples:
      primary = right.sample_count <=> left.sample_count;
      break;
    case SortBy::Name:
      primary = left.name <=> right.name;
      break;
  }
  if (primary != 0) {
    return primary;
  }
  if (const auto by_offset = left.first_offset <=> right.first_offset; by_offset != 0) {
    return by_offset;
  }
  // std::string compares its bytes as unsigned char, so non-ASCII names sort after ASCII.
  return left.name <=> right.name;
}

SampleRecord sample_record(const Candidate& candidate) {
  const ProfileStep& step = candidate.sample->step;
  SampleRecord record{
      .physical_tile = candidate.tile,
      .offset = candidate.offset,
      .duration = candidate.duration,
      .phase = step.phase,
      .epoch = step.epoch,
      .kind = std::string(kind_name(*candidate.sample)),
      .operation = step.operation,
      .kernel = step.kernel,
      .metadata = {},
  };
  record.metadata.reserve(step.metadata.size());
  for (const auto& entry : step.metadata) {
    record.metadata.push_back({.name = entry.name, .value = entry.value});
  }
  return record;
}

QueryReport query(const package::ProfileReport& report, const Query& parameters) {
  QueryReport result;
  result.clock_hz = report.clock_hz;
  result.tile_count = report.tiles.size();
  for (const auto& tile : report.tiles) {
    result.sample_count += tile.samples.size();
  }
  const std::uint32_t shared_base = cycle_origin(report);
  const std::uint64_t crop =
      parameters.shared_clock ? 0 : initial_sample_entry_span(report, shared_base);
  result.at_offset = parameters.at_offset;

  GroupMap groups;
  std::vector<Listed> listed;
  // A matched sample mostly falls into the group of the matched sample before it or of the
  // one before that (a tile's steps alternate between a kernel and none, say); remembering
  // both groups spares the hash of their names. Map nodes never move, so the views and
  // pointers stay valid while the map grows.
  struct RecentGroup {
    std::string_view name;
    Accumulator* accumulator = nullptr;
  };
  RecentGroup current;
  RecentGroup previous;
  const bool filtered = has_filters(parameters);
  NameBuffer buffer;

  for (const auto& tile : report.tiles) {
    const std::span<const CycleSample> samples(tile.samples);
    for (std::size_t index = 0; index < samples.size(); ++index) {
      // Each step's metadata sits in a heap block of its own, and the useful-work lookup
      // waits for it on most samples. Asking for the block a few samples ahead overlaps
      // those waits with the work on the samples in between. Behind a filter most samples
      // may never get that far, and fetching their blocks only costs memory traffic.
      if (!filtered && index + kPrefetchAhead < samples.size()) {
        __builtin_prefetch(samples[index + kPrefetchAhead].step.metadata.data());
      }
      const CycleSample& sample = samples[index];
      const SamplePlacement placement = place_sample(sample, shared_base, crop);
      // The span takes every sample, also those that the checks below skip.
      result.profile_span_cycles = std::max(result.profile_span_cycles, placement.end);
      if (placement.sample_duration == 0 ||
          (filtered && !matches_query(parameters, tile.physical_tile, sample, placement.offset,
                                      placement.sample_duration))) {
        continue;
      }
      ++result.matched_sample_count;

      const std::string_view name = group_name(parameters, tile.physical_tile, sample, buffer);
      if (current.accumulator == nullptr || name != current.name) {
        if (previous.accumulator != nullptr && name == previous.name) {
          std::swap(current, previous);
        } else {
          auto found = groups.find(name);
          if (found == groups.end()) {
            GroupKey key = group_key(parameters, tile.physical_tile, sample);
            found = groups
                        .emplace(std::move(key.name),
                                 start_accumulator(std::move(key.dimensions), placement.offset))
                        .first;
          }
          previous = current;
          current = {.name = found->first, .accumulator = &found->second};
        }
      }
      accumulate(*current.accumulator, sample, tile.physical_tile, placement.offset,
                 placement.sample_duration);

      if (parameters.sample_limit > 0) {
        offer(listed, parameters.sample_limit,
              {.candidate = {.tile = tile.physical_tile,
                             .offset = placement.offset,
                             .duration = placement.sample_duration,
                             .sample = &sample},
               .visit = result.matched_sample_count});
      }
    }
  }

  result.profile_span_ms = cycles_to_ms(result.profile_span_cycles, report.clock_hz);

  result.groups.reserve(groups.size());
  for (auto& [name, accumulator] : groups) {
    result.groups.push_back(summarize(name, std::move(accumulator), report));
  }
  std::stable_sort(result.groups.begin(), result.groups.end(),
                   [&](const GroupSummary& left, const GroupSummary& right) {
                     return compare_groups(parameters.sort_by, left, right) < 0;
                   });
  if (parameters.limit && *parameters.limit < result.groups.size()) {
    result.groups.resize(static_cast<std::size_t>(*parameters.limit));
  }

  std::sort_heap(listed.begin(), listed.end(), listed_before);
  result.samples.reserve(listed.size());
  for (const auto& entry : listed) {
    result.samples.push_back(sample_record(entry.candidate));
  }
  return result;
}

}  // namespace vorn::profile

namespace vorn::profile {

QueryReport query(const package::LeanProfile& profile, const Query& parameters) {
  return query(package::to_report(profile), parameters);
}

std::map<std::string, std::vector<std::uint32_t>> group_durations(
    const package::LeanProfile& profile, const Query& parameters) {
  const package::ProfileReport report = package::to_report(profile);
  const std::uint32_t shared_base = cycle_origin(report);
  const std::uint64_t crop =
      parameters.shared_clock ? 0 : initial_sample_entry_span(report, shared_base);
  std::map<std::string, std::vector<std::uint32_t>> durations;
  for (const auto& tile : report.tiles) {
    for (const auto& sample : tile.samples) {
      const SamplePlacement placement = place_sample(sample, shared_base, crop);
      if (placement.sample_duration == 0 ||
          !matches_query(parameters, tile.physical_tile, sample, placement.offset,
                         placement.sample_duration)) {
        continue;
      }
      durations[group_key(parameters, tile.physical_tile, sample).name].push_back(
          placement.sample_duration);
    }
  }
  return durations;
}

}  // namespace vorn::profile
