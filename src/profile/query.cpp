#include "vorn/profile/query.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/seeded_hash.hpp"
#include "query_internal.hpp"
#include "tile_parts.hpp"
#include "vorn/profile/timeline.hpp"

namespace vorn::profile {

namespace detail {

namespace {

using package::CycleSample;
using package::ProfileMetadata;
using package::ProfileStep;

// Groups summarised on one thread at least: below this a thread costs more than it saves.
constexpr std::size_t smallest_summary_part_groups = 512;

constexpr std::string_view no_kernel_group_name = "(no kernel)";
constexpr std::string_view missing_group_name = "(missing)";
constexpr std::string_view useful_cycles_key = "usefulCycles";
constexpr std::string_view physical_work_cycles_key = "physicalWorkCycles";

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

std::optional<double> metadata_number(const ProfileStep& step, std::string_view name) noexcept {
  const ProfileMetadata* entry = first_entry(step, name);
  if (entry == nullptr) {
    return std::nullopt;
  }
  return read_cycles(entry->value);
}

// The add step, inlined into the driver's loop, where it runs once per matched sample.
[[gnu::always_inline]] inline void add_sample(Accumulator& accumulator, std::uint32_t physical_tile,
                                              std::uint64_t offset, std::uint32_t sample_duration,
                                              const UsefulWork* useful_work) {
  const std::uint64_t end = offset + sample_duration;
  accumulator.durations.add(sample_duration);
  if (accumulator.keeps_durations) {
    accumulator.kept_durations.push_back(sample_duration);
  }
  if (accumulator.last_tile != physical_tile) {
    accumulator.tiles.insert(physical_tile);
    accumulator.last_tile = physical_tile;
    end_of_tile(accumulator.intervals);
  }
  add_interval(accumulator.intervals, offset, end);
  accumulator.work_cycles += sample_duration;
  if (useful_work != nullptr) {
    accumulator.useful_cycles += useful_work->useful_cycles;
    accumulator.physical_work_cycles += useful_work->physical_work_cycles;
    accumulator.estimated_work_cycles += sample_duration;
  }
  accumulator.first_offset_cycles = std::min(accumulator.first_offset_cycles, offset);
  accumulator.last_offset_cycles = std::max(accumulator.last_offset_cycles, end);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

bool satisfies(const ProfileStep& step, const MetadataFilter& filter) noexcept {
  return std::any_of(step.metadata.begin(), step.metadata.end(), [&](const ProfileMetadata& entry) {
    return entry.name == filter.name && (!filter.value || entry.value == *filter.value);
  });
}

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
  if (a.duration_cycles != b.duration_cycles) {
    return a.duration_cycles > b.duration_cycles;
  }
  if (a.tile != b.tile) {
    return a.tile < b.tile;
  }
  if (a.offset_cycles != b.offset_cycles) {
    return a.offset_cycles < b.offset_cycles;
  }
  return left.visit < right.visit;
}

// The first `limit` of the samples offered, in listing order. Offered samples gather in
// `kept` up to twice the limit; then the first `limit` of them are selected and the rest
// dropped, and the last one kept becomes the bar that a later sample must pass. A sample
// that would not make the listing costs one comparison and no memory, and each sample
// costs amortised constant time: a heap of a listing of 2·10^5 samples cost a logarithm of
// it for each of millions of samples.
struct Listing {
  std::vector<Listed> kept;
  std::optional<Listed> bar;
};

void keep_first(Listing& listing, std::uint64_t limit) {
  if (listing.kept.size() <= limit) {
    return;
  }
  const auto last = listing.kept.begin() + static_cast<std::ptrdiff_t>(limit - 1);
  std::nth_element(listing.kept.begin(), last, listing.kept.end(), listed_before);
  listing.kept.resize(static_cast<std::size_t>(limit));
  listing.bar = listing.kept.back();
}

void offer(Listing& listing, std::uint64_t limit, const Listed& sample) {
  if (listing.bar && !listed_before(sample, *listing.bar)) {
    return;
  }
  listing.kept.push_back(sample);
  if (listing.kept.size() > limit && listing.kept.size() - limit >= limit) {
    keep_first(listing, limit);
  }
}

// The listing in its order.
std::vector<Listed> listed_in_order(Listing listing, std::uint64_t limit) {
  keep_first(listing, limit);
  std::sort(listing.kept.begin(), listing.kept.end(), listed_before);
  return std::move(listing.kept);
}

}  // namespace

std::string_view group_name(const Query& parameters, std::uint32_t physical_tile,
                            const ProfileStep& step, NameBuffer& buffer) noexcept {
  char* const begin = buffer.data();
  char* const end = begin + buffer.size();
  switch (parameters.group_by) {
    case GroupBy::Kind:
      return package::step_kind_name(step.kind);
    case GroupBy::Kernel:
      return step.kernel.empty() ? no_kernel_group_name : std::string_view(step.kernel);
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
      return entry != nullptr ? std::string_view(entry->value) : missing_group_name;
    }
  }
  return {};
}

bool has_placeholder_name(const Query& parameters, const ProfileStep& step) noexcept {
  switch (parameters.group_by) {
    case GroupBy::Kernel:
      return step.kernel.empty();
    case GroupBy::Metadata:
      return first_entry(step, metadata_key(parameters)) == nullptr;
    default:
      return false;
  }
}

GroupKey group_key(const Query& parameters, std::uint32_t physical_tile, const ProfileStep& step) {
  NameBuffer buffer;
  GroupKey key{.name = std::string(group_name(parameters, physical_tile, step, buffer)),
               .dimensions = {},
               .placeholder = has_placeholder_name(parameters, step)};
  switch (parameters.group_by) {
    case GroupBy::Kind:
    case GroupBy::Kernel:
    case GroupBy::Operation:
      break;
    case GroupBy::Phase:
      key.dimensions.emplace("phase", std::to_string(step.phase));
      key.dimensions.emplace("epoch", std::to_string(step.epoch));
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

bool matches_step(const Query& parameters, const ProfileStep& step) noexcept {
  if (parameters.kind && *parameters.kind != step.kind) {
    return false;
  }
  if (parameters.kernel && *parameters.kernel != step.kernel) {
    return false;
  }
  if (parameters.operation_contains &&
      step.operation.find(*parameters.operation_contains) == std::string::npos) {
    return false;
  }
  if (!parameters.phases.empty() && !parameters.phases.contains(step.phase)) {
    return false;
  }
  return std::all_of(parameters.metadata.begin(), parameters.metadata.end(),
                     [&](const MetadataFilter& filter) { return satisfies(step, filter); });
}

bool matches_placement(const Query& parameters, std::uint32_t tile, std::uint64_t offset,
                       std::uint32_t sample_duration) noexcept {
  if (!parameters.tiles.empty() && !parameters.tiles.contains(tile)) {
    return false;
  }
  if (parameters.at_offset_cycles) {
    const std::uint64_t at = *parameters.at_offset_cycles;
    if (at < offset || at >= saturating_add(offset, sample_duration)) {
      return false;
    }
  }
  return true;
}

std::optional<UsefulWork> useful_work(const ProfileStep& step) noexcept {
  if (step.metadata.empty()) {
    return std::nullopt;  // most steps; no lookup needed
  }
  const auto useful = metadata_number(step, useful_cycles_key);
  if (!useful) {
    return std::nullopt;
  }
  const auto physical = metadata_number(step, physical_work_cycles_key);
  if (!physical || *physical < *useful) {
    return std::nullopt;
  }
  return UsefulWork{.useful_cycles = *useful, .physical_work_cycles = *physical};
}

Accumulator start_accumulator(Dimensions dimensions, std::uint64_t offset) {
  Accumulator accumulator;
  accumulator.dimensions = std::move(dimensions);
  accumulator.first_offset_cycles = offset;
  return accumulator;
}

void accumulate(Accumulator& accumulator, std::uint32_t physical_tile, std::uint64_t offset,
                std::uint32_t sample_duration, const UsefulWork* useful_work) {
  add_sample(accumulator, physical_tile, offset, sample_duration, useful_work);
}

void accumulate(Accumulator& accumulator, const CycleSample& sample, std::uint32_t physical_tile,
                std::uint64_t offset, std::uint32_t sample_duration) {
  accumulator.phases.insert(phase_key(sample.step.phase, sample.step.epoch));
  const auto work = sample_duration == duration(sample) ? useful_work(sample.step) : std::nullopt;
  accumulate(accumulator, physical_tile, offset, sample_duration, work ? &*work : nullptr);
}

GroupSummary summarize(std::string name, Accumulator& accumulator, std::uint64_t clock_hz,
                       std::uint64_t profile_tile_count) {
  CycleCounts& durations = accumulator.durations;

  GroupSummary summary;
  summary.name = std::move(name);
  summary.dimensions = std::move(accumulator.dimensions);
  summary.sample_count = durations.size();
  summary.tile_count = accumulator.tiles.size();
  summary.phase_count = accumulator.phases.size();
  summary.phase_cycles = union_length(accumulator.intervals);
  summary.phase_ms = cycles_to_ms(summary.phase_cycles, clock_hz);
  summary.work_cycles = accumulator.work_cycles;
  summary.useful_cycles = accumulator.useful_cycles;
  summary.estimated_work_cycles = accumulator.estimated_work_cycles;
  summary.first_offset_cycles = accumulator.first_offset_cycles;
  summary.last_offset_cycles = accumulator.last_offset_cycles;

  const auto work = static_cast<double>(accumulator.work_cycles);
  const auto phase_cycles = static_cast<double>(summary.phase_cycles);
  if (!durations.empty()) {
    summary.mean_cycles = work / static_cast<double>(durations.size());
  }
  if (summary.phase_cycles > 0) {
    summary.average_active_tiles = work / phase_cycles;
  }
  // Sums of huge metadata numbers can pass the largest double. Such a sum is held at the
  // largest double, and no ratio is made of it: every figure stays a number, the same in
  // every output format.
  const bool sums_finite =
      std::isfinite(accumulator.useful_cycles) && std::isfinite(accumulator.physical_work_cycles);
  if (!std::isfinite(summary.useful_cycles)) {
    summary.useful_cycles = std::numeric_limits<double>::max();
  }
  if (sums_finite && accumulator.estimated_work_cycles != 0) {
    summary.useful_utilization =
        accumulator.useful_cycles / static_cast<double>(accumulator.estimated_work_cycles);
  }
  if (sums_finite && accumulator.physical_work_cycles > 0.0) {
    summary.work_lane_occupancy = accumulator.useful_cycles / accumulator.physical_work_cycles;
  }
  // Every tile of the profile could have worked over the union, not just the group's own.
  const double device_cycles = phase_cycles * static_cast<double>(profile_tile_count);
  if (sums_finite && accumulator.estimated_work_cycles > 0 && device_cycles > 0.0) {
    summary.device_useful_utilization = accumulator.useful_cycles / device_cycles;
  }

  summary.p50_cycles = durations.percentile(50);
  summary.p95_cycles = durations.percentile(95);
  summary.maximum_cycles = durations.maximum();
  return summary;
}

GroupSummary summarize(std::string name, Accumulator&& accumulator, std::uint64_t clock_hz,
                       std::uint64_t profile_tile_count) {
  return summarize(std::move(name), accumulator, clock_hz, profile_tile_count);
}

void merge_accumulator(Accumulator& into, Accumulator&& later) {
  into.durations.merge(std::move(later.durations));
  // Kept durations are in no particular order, so the shorter list joins the longer one.
  std::vector<std::uint32_t>& kept = into.kept_durations;
  if (later.kept_durations.size() > kept.size()) {
    kept.swap(later.kept_durations);
  }
  kept.insert(kept.end(), later.kept_durations.begin(), later.kept_durations.end());
  later.kept_durations = {};
  into.tiles.insert_all(later.tiles);
  into.phases.insert_all(later.phases);
  merge_unions(into.intervals, std::move(later.intervals));
  into.work_cycles += later.work_cycles;
  into.useful_cycles += later.useful_cycles;
  into.physical_work_cycles += later.physical_work_cycles;
  into.estimated_work_cycles += later.estimated_work_cycles;
  into.first_offset_cycles = std::min(into.first_offset_cycles, later.first_offset_cycles);
  into.last_offset_cycles = std::max(into.last_offset_cycles, later.last_offset_cycles);
  into.last_tile.reset();
}

SampleRecord sample_record(const Candidate& candidate) {
  const ProfileStep& step = *candidate.step;
  SampleRecord record{
      .physical_tile = candidate.tile,
      .offset_cycles = candidate.offset_cycles,
      .duration_cycles = candidate.duration_cycles,
      .phase = step.phase,
      .epoch = step.epoch,
      .kind = std::string(package::step_kind_name(step.kind)),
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

namespace {

// Group names are texts from the document, so the map hashes them with the process's secret.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return static_cast<std::size_t>(vorn::detail::hash_bytes(name));
  }
};

struct SeededIntegerHash {
  std::size_t operator()(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>(vorn::detail::hash_integer(key));
  }
};

struct Group {
  std::string name;
  bool placeholder = false;
  Accumulator accumulator;
};

// What the driver needs of a step, worked out once per step rather than once per sample.
// The fields that every sample reads are kept apart from the rest, small and together.
struct StepPlan {
  static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

  bool matches = false;  // passes the filters that depend on the step alone
  bool has_useful_work = false;
  // The group of every sample of the step, once its first sample matched; unused when
  // grouping by tile, where the group follows the tile.
  std::uint32_t group = none;
  // The tile visit in which the step's (phase, epoch) went into its group's set: later
  // samples of the step in that visit need no lookup. Without tile grouping a step has one
  // group, and one insertion serves all its samples.
  std::uint32_t phase_inserted_in_visit = none;
  // The step's (phase, epoch) pair numbered among the profile's distinct pairs: the groups'
  // sets hold these small numbers, which they keep as bits, rather than the pairs.
  std::uint32_t phase_number = 0;
};

// The groups of one query before they are summarised, and the whole-profile figures.
struct Grouping {
  std::vector<Group> groups;
  Listing listed;
  std::uint64_t sample_count = 0;
  std::uint64_t matched_sample_count = 0;
  std::uint64_t profile_span_cycles = 0;
};

// What every part of a grouping pass shares: the time line, the crop and the step plans as
// they stand before any sample is seen.
struct PassSetup {
  TimeLine line;
  std::uint64_t crop = 0;
  std::vector<StepPlan> plans;
  std::vector<UsefulWork> useful_work_of;
  // Whether the groups keep every duration besides their counts.
  bool keeps_durations = false;
  // When they do, unless grouping by tile: per step, the group its samples go to, numbered
  // by name (the placeholder apart), or none for a step no sample of which matches. A pass
  // counts its samples per group before it starts, so that each group's kept durations are
  // allocated once.
  std::vector<std::uint32_t> group_of_step;
  std::size_t group_count = 0;
  // Grouping by tile: per tile visit, whether no other visit has its physical tile, so that
  // its group's union is whole once the visit ends.
  std::vector<std::uint8_t> tile_listed_once;
};

PassSetup pass_setup(const package::LeanProfile& profile, const TimeLine& line,
                     const Query& parameters, bool keeps_durations) {
  PassSetup setup;
  setup.keeps_durations = keeps_durations;
  setup.line = line;
  setup.crop =
      parameters.shared_clock ? 0 : initial_sample_entry_span(profile, setup.line.origin_reading);
  setup.plans.resize(profile.steps.size());
  setup.useful_work_of.resize(profile.steps.size());
  std::unordered_map<std::uint64_t, std::uint32_t, SeededIntegerHash> phase_numbers;
  for (std::size_t id = 0; id < setup.plans.size(); ++id) {
    const ProfileStep& step = profile.steps[id];
    StepPlan& plan = setup.plans[id];
    plan.matches = matches_step(parameters, step);
    if (!plan.matches) {
      continue;
    }
    plan.phase_number = phase_numbers
                            .try_emplace(phase_key(step.phase, step.epoch),
                                         static_cast<std::uint32_t>(phase_numbers.size()))
                            .first->second;
    if (const auto work = useful_work(step)) {
      plan.has_useful_work = true;
      setup.useful_work_of[id] = *work;
    }
  }
  if (parameters.group_by == GroupBy::Tile) {
    std::vector<std::uint32_t> physical_tiles;
    physical_tiles.reserve(profile.tiles.size());
    for (const package::LeanTile& tile : profile.tiles) {
      physical_tiles.push_back(tile.physical_tile);
    }
    std::ranges::sort(physical_tiles);
    setup.tile_listed_once.reserve(profile.tiles.size());
    for (const package::LeanTile& tile : profile.tiles) {
      const auto [first, last] = std::ranges::equal_range(physical_tiles, tile.physical_tile);
      setup.tile_listed_once.push_back(last - first == 1 ? 1 : 0);
    }
  }
  if (keeps_durations && parameters.group_by != GroupBy::Tile) {
    std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> named;
    constexpr std::uint32_t placeholder = 0;
    setup.group_count = 1;
    setup.group_of_step.assign(profile.steps.size(), StepPlan::none);
    for (std::size_t id = 0; id < setup.plans.size(); ++id) {
      const ProfileStep& step = profile.steps[id];
      if (!setup.plans[id].matches) {
        continue;
      }
      if (has_placeholder_name(parameters, step)) {
        setup.group_of_step[id] = placeholder;
        continue;
      }
      NameBuffer buffer;
      const std::string_view name = group_name(parameters, 0, step, buffer);
      auto found = named.find(name);
      if (found == named.end()) {
        found =
            named.emplace(std::string(name), static_cast<std::uint32_t>(setup.group_count++)).first;
      }
      setup.group_of_step[id] = found->second;
    }
  }
  return setup;
}

// How many samples of the tiles [first_tile, end_tile) go to each group of `setup`, at
// most: samples that a placement filter drops are counted too.
std::vector<std::uint64_t> samples_per_group(const package::LeanProfile& profile,
                                             const PassSetup& setup, std::size_t first_tile,
                                             std::size_t end_tile) {
  std::vector<std::uint64_t> counts(setup.group_count);
  const std::vector<std::uint32_t>& group_of_step = setup.group_of_step;
  for (std::size_t visit = first_tile; visit < end_tile && !counts.empty(); ++visit) {
    for (const package::LeanSample& sample : package::samples_of(profile, profile.tiles[visit])) {
      if (sample.step_id < group_of_step.size() &&
          group_of_step[sample.step_id] != StepPlan::none) {
        ++counts[group_of_step[sample.step_id]];
      }
    }
  }
  return counts;
}

// Groups the samples of the tiles [first_tile, end_tile). A tile's visit is its index among
// all tiles, as in one pass over every tile.
Grouping group_tiles(const package::LeanProfile& profile, const Query& parameters,
                     const PassSetup& setup, std::size_t first_tile, std::size_t end_tile) {
  Grouping grouping;
  const bool by_tile = parameters.group_by == GroupBy::Tile;
  std::vector<StepPlan> plans = setup.plans;
  const std::vector<UsefulWork>& useful_work_of = setup.useful_work_of;
  const std::vector<std::uint64_t> expected_samples =
      samples_per_group(profile, setup, first_tile, end_tile);
  std::uint64_t tile_samples = 0;  // grouping by tile: the samples of the tile being visited

  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> group_of_name;
  // The one placeholder group a query can have lives apart from the names, which may spell
  // the placeholder too.
  std::uint32_t placeholder_group = StepPlan::none;
  // The group of a name, created with the offset of the sample that first meets it.
  const auto find_group = [&](std::uint32_t physical_tile, const ProfileStep& step,
                              std::uint64_t offset) {
    const bool placeholder = has_placeholder_name(parameters, step);
    if (placeholder && placeholder_group != StepPlan::none) {
      return placeholder_group;
    }
    NameBuffer buffer;
    const std::string_view name = group_name(parameters, physical_tile, step, buffer);
    if (!placeholder) {
      if (const auto found = group_of_name.find(name); found != group_of_name.end()) {
        return found->second;
      }
    }
    GroupKey key = group_key(parameters, physical_tile, step);
    const auto index = static_cast<std::uint32_t>(grouping.groups.size());
    grouping.groups.push_back(
        {.name = key.name,
         .placeholder = placeholder,
         .accumulator = start_accumulator(std::move(key.dimensions), offset)});
    if (setup.keeps_durations) {
      // Reserved, not touched: pages of samples that a filter drops are never mapped.
      const std::uint64_t expected =
          by_tile ? tile_samples
                  : expected_samples[setup.group_of_step[static_cast<std::size_t>(
                        &step - profile.steps.data())]];
      Accumulator& accumulator = grouping.groups.back().accumulator;
      accumulator.keeps_durations = true;
      accumulator.kept_durations.reserve(static_cast<std::size_t>(expected));
    }
    if (placeholder) {
      placeholder_group = index;
    } else {
      group_of_name.emplace(std::move(key.name), index);
    }
    return index;
  };

  for (std::size_t visit = first_tile; visit < end_tile; ++visit) {
    const package::LeanTile& tile = profile.tiles[visit];
    const std::span<const package::LeanSample> samples = package::samples_of(profile, tile);
    const bool tile_passes =
        parameters.tiles.empty() || parameters.tiles.contains(tile.physical_tile);
    const auto visit_stamp = by_tile ? static_cast<std::uint32_t>(visit) : 0U;
    std::uint32_t tile_group = StepPlan::none;
    tile_samples = samples.size();
    TileWalk walk(setup.line);
    for (const package::LeanSample& sample : samples) {
      const SamplePlacement placement = crop_position(walk.next(sample), setup.crop);
      // The span takes every sample, also those that the checks below skip.
      grouping.profile_span_cycles = std::max(grouping.profile_span_cycles, placement.end_cycles);
      if (placement.sample_duration_cycles == 0 || !tile_passes || sample.step_id >= plans.size()) {
        continue;
      }
      StepPlan& plan = plans[sample.step_id];
      if (!plan.matches ||
          (parameters.at_offset_cycles &&
           !matches_placement(parameters, tile.physical_tile, placement.offset_cycles,
                              placement.sample_duration_cycles))) {
        continue;
      }
      ++grouping.matched_sample_count;

      const ProfileStep& step = profile.steps[sample.step_id];
      std::uint32_t& group_index = by_tile ? tile_group : plan.group;
      if (group_index == StepPlan::none) {
        group_index = find_group(tile.physical_tile, step, placement.offset_cycles);
      }
      Accumulator& accumulator = grouping.groups[group_index].accumulator;
      if (plan.phase_inserted_in_visit != visit_stamp) {
        accumulator.phases.insert(plan.phase_number);
        plan.phase_inserted_in_visit = visit_stamp;
      }
      const bool whole = placement.sample_duration_cycles == duration(sample);
      add_sample(accumulator, tile.physical_tile, placement.offset_cycles,
                 placement.sample_duration_cycles,
                 whole && plan.has_useful_work ? &useful_work_of[sample.step_id] : nullptr);

      if (parameters.sample_limit > 0) {
        offer(grouping.listed, parameters.sample_limit,
              {.candidate = {.tile = tile.physical_tile,
                             .offset_cycles = placement.offset_cycles,
                             .duration_cycles = placement.sample_duration_cycles,
                             .step = &step},
               .visit = grouping.matched_sample_count});
      }
    }
    if (by_tile && tile_group != StepPlan::none && setup.tile_listed_once[visit] != 0) {
      settle(grouping.groups[tile_group].accumulator.intervals);
    }
  }
  return grouping;
}

// Whether the useful-work sums of the query come out the same in any order of addition:
// when every term is a whole number and no sum of them can pass 2^53, every addition is
// exact. Real metadata counts whole cycles, so this is the usual case.
bool useful_work_sums_are_exact(const package::LeanProfile& profile, const PassSetup& setup) {
  const auto samples = static_cast<double>(std::max<std::uint64_t>(profile.samples.size(), 1));
  const double largest_term = 9007199254740992.0 / samples;  // 2^53 / samples
  const auto exact = [largest_term](double term) {
    return std::abs(term) <= largest_term && term == std::trunc(term);
  };
  for (std::size_t id = 0; id < setup.plans.size(); ++id) {
    if (setup.plans[id].has_useful_work &&
        !(exact(setup.useful_work_of[id].useful_cycles) &&
          exact(setup.useful_work_of[id].physical_work_cycles))) {
      return false;
    }
  }
  return true;
}

// Takes the groups and figures of `later`, a pass over the tiles after those of `into`, as
// if one pass had seen them all.
void absorb(Grouping& into, Grouping&& later, std::uint64_t sample_limit) {
  // The names are looked up as views into the groups: no group may move while they are.
  into.groups.reserve(into.groups.size() + later.groups.size());
  std::unordered_map<std::string_view, std::uint32_t> group_of_name;
  std::optional<std::uint32_t> placeholder_group;
  for (std::size_t index = 0; index < into.groups.size(); ++index) {
    const Group& group = into.groups[index];
    if (group.placeholder) {
      placeholder_group = static_cast<std::uint32_t>(index);
    } else {
      group_of_name.emplace(group.name, static_cast<std::uint32_t>(index));
    }
  }
  for (Group& group : later.groups) {
    std::optional<std::uint32_t> found = placeholder_group;
    if (!group.placeholder) {
      const auto named = group_of_name.find(group.name);
      found = named == group_of_name.end() ? std::nullopt : std::optional(named->second);
    }
    if (found) {
      merge_accumulator(into.groups[*found].accumulator, std::move(group.accumulator));
    } else {
      into.groups.push_back(std::move(group));
    }
  }
  // The later pass numbered its visits from 1; one pass would have gone on from the first's.
  for (Listed& entry : later.listed.kept) {
    entry.visit += into.matched_sample_count;
  }
  for (const Listed& entry : later.listed.kept) {
    offer(into.listed, sample_limit, entry);
  }
  into.matched_sample_count += later.matched_sample_count;
  into.profile_span_cycles = std::max(into.profile_span_cycles, later.profile_span_cycles);
}

Grouping group_samples(const package::LeanProfile& profile, const TimeLine& line,
                       const Query& parameters, const Execution& execution,
                       bool keeps_durations = false) {
  const PassSetup setup = pass_setup(profile, line, parameters, keeps_durations);
  const std::vector<std::size_t> bounds =
      useful_work_sums_are_exact(profile, setup)
          ? tile_part_bounds(profile, std::max(execution.threads, 1U))
          : std::vector<std::size_t>{0, profile.tiles.size()};
  std::vector<Grouping> parts(bounds.size() - 1);
  run_parts(parts.size(), [&](std::size_t part) {
    parts[part] = group_tiles(profile, parameters, setup, bounds[part], bounds[part + 1]);
  });
  Grouping grouping = std::move(parts.front());
  for (std::size_t part = 1; part < parts.size(); ++part) {
    absorb(grouping, std::move(parts[part]), parameters.sample_limit);
  }
  grouping.sample_count = package::sample_count(profile);
  return grouping;
}

}  // namespace

StepKind kind_of(const package::CycleSample& sample) noexcept {
  return sample.step.kind;
}

bool matches_query(const Query& parameters, std::uint32_t tile, const package::CycleSample& sample,
                   std::uint64_t offset, std::uint32_t sample_duration) noexcept {
  return matches_step(parameters, sample.step) &&
         matches_placement(parameters, tile, offset, sample_duration);
}

GroupKey group_key(const Query& parameters, std::uint32_t physical_tile,
                   const package::CycleSample& sample) {
  return group_key(parameters, physical_tile, sample.step);
}

std::optional<UsefulWork> useful_work(const package::CycleSample& sample) noexcept {
  return useful_work(sample.step);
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
      if (primary == 0) {
        primary = left.placeholder <=> right.placeholder;
      }
      break;
  }
  if (primary != 0) {
    return primary;
  }
  if (const auto by_offset = left.first_offset_cycles <=> right.first_offset_cycles;
      by_offset != 0) {
    return by_offset;
  }
  // std::string compares its bytes as unsigned char, so non-ASCII names sort after ASCII.
  if (const auto by_name = left.name <=> right.name; by_name != 0) {
    return by_name;
  }
  return left.placeholder <=> right.placeholder;
}

}  // namespace detail

std::string_view kind_name(StepKind kind) noexcept {
  return package::step_kind_name(kind);
}

std::string_view kind_name(const package::CycleSample& sample) noexcept {
  return kind_name(sample.step.kind);
}

namespace {

// The result of one grouping pass; the groups' durations go to `durations` when given.
// With `listed_by_step`, the listed samples go there, by step id, instead of into records.
QueryResult result_of(detail::Grouping& grouping, const package::LeanProfile& profile,
                      const Query& parameters, const Execution& execution,
                      std::map<GroupName, std::vector<std::uint32_t>>* durations,
                      std::vector<ListedSample>* listed_by_step = nullptr) {
  QueryResult result;
  result.clock_hz = profile.clock_hz;
  result.tile_count = profile.tiles.size();
  result.sample_count = grouping.sample_count;
  result.matched_sample_count = grouping.matched_sample_count;
  result.profile_span_cycles = grouping.profile_span_cycles;
  result.profile_span_ms = cycles_to_ms(result.profile_span_cycles, profile.clock_hz);
  result.at_offset_cycles = parameters.at_offset_cycles;

  // Each group's percentiles select from its own counts: thousands of groups (a phase of
  // every superstep) share the threads.
  result.groups.resize(grouping.groups.size());
  const std::size_t parts =
      std::min<std::size_t>(std::max(execution.threads, 1U),
                            grouping.groups.size() / detail::smallest_summary_part_groups + 1);
  detail::run_parts(parts, [&](std::size_t part) {
    const std::size_t first = grouping.groups.size() * part / parts;
    const std::size_t last = grouping.groups.size() * (part + 1) / parts;
    for (std::size_t index = first; index < last; ++index) {
      detail::Group& group = grouping.groups[index];
      result.groups[index] =
          detail::summarize(group.name, group.accumulator, profile.clock_hz, profile.tiles.size());
      result.groups[index].placeholder = group.placeholder;
    }
  });
  for (auto& group : grouping.groups) {
    if (durations != nullptr) {
      durations->emplace(GroupName{.name = std::move(group.name), .placeholder = group.placeholder},
                         std::move(group.accumulator.kept_durations));
    }
  }
  std::stable_sort(result.groups.begin(), result.groups.end(),
                   [&](const GroupSummary& left, const GroupSummary& right) {
                     return detail::compare_groups(parameters.sort_by, left, right) < 0;
                   });
  if (parameters.limit && *parameters.limit < result.groups.size()) {
    result.groups.resize(static_cast<std::size_t>(*parameters.limit));
  }

  const std::vector<detail::Listed> listed =
      detail::listed_in_order(std::move(grouping.listed), parameters.sample_limit);
  if (listed_by_step != nullptr) {
    listed_by_step->reserve(listed.size());
    for (const auto& entry : listed) {
      const detail::Candidate& sample = entry.candidate;
      listed_by_step->push_back(
          {.physical_tile = sample.tile,
           .offset_cycles = sample.offset_cycles,
           .duration_cycles = sample.duration_cycles,
           .step_id = static_cast<package::StepId>(sample.step - profile.steps.data())});
    }
    return result;
  }
  result.samples.reserve(listed.size());
  for (const auto& entry : listed) {
    result.samples.push_back(detail::sample_record(entry.candidate));
  }
  return result;
}

}  // namespace

QueryResult query(const package::LeanProfile& profile, const Query& parameters,
                  const Execution& execution) {
  return query(profile, time_line(profile), parameters, execution);
}

QueryResult query(const package::LeanProfile& profile, const TimeLine& line,
                  const Query& parameters, const Execution& execution) {
  detail::Grouping grouping = detail::group_samples(profile, line, parameters, execution);
  return result_of(grouping, profile, parameters, execution, nullptr);
}

QueryListing query_listing(const package::LeanProfile& profile, const Query& parameters,
                           const Execution& execution) {
  detail::Grouping grouping =
      detail::group_samples(profile, time_line(profile), parameters, execution);
  QueryListing result;
  result.result = result_of(grouping, profile, parameters, execution, nullptr, &result.samples);
  return result;
}

QueryWithDurations query_with_durations(const package::LeanProfile& profile,
                                        const Query& parameters, const Execution& execution) {
  detail::Grouping grouping =
      detail::group_samples(profile, time_line(profile), parameters, execution, true);
  QueryWithDurations result;
  result.result = result_of(grouping, profile, parameters, execution, &result.durations);
  return result;
}

QueryResult query(const package::Profile& profile, const Query& parameters,
                  const Execution& execution) {
  return query(package::to_lean(profile), parameters, execution);
}

std::map<GroupName, std::vector<std::uint32_t>> group_durations(const package::LeanProfile& profile,
                                                                const Query& parameters,
                                                                const Execution& execution) {
  Query unlisted = parameters;
  unlisted.sample_limit = 0;
  detail::Grouping grouping =
      detail::group_samples(profile, time_line(profile), unlisted, execution, true);
  std::map<GroupName, std::vector<std::uint32_t>> durations;
  for (auto& group : grouping.groups) {
    durations.emplace(GroupName{.name = std::move(group.name), .placeholder = group.placeholder},
                      std::move(group.accumulator.kept_durations));
  }
  return durations;
}

}  // namespace vorn::profile
