// What a query reads of a step: its filters, the name and key of its group, its useful work.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "query_internal.hpp"

namespace vorn::profile::detail {

namespace {

using package::ProfileMetadata;
using package::ProfileStep;

// A real kernel name or metadata value may hold the same text as one of these names, so
// has_placeholder_name decides from the step and not from the text.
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

// The view points into `parameters` and must not outlive it.
std::string_view metadata_key(const Query& parameters) noexcept {
  return parameters.metadata_key ? std::string_view(*parameters.metadata_key) : std::string_view();
}

// Only the first entry of the name is read; if its value is of no use, no later entry of the same
// name is tried.
std::optional<double> metadata_number(const ProfileStep& step, std::string_view name) noexcept {
  const ProfileMetadata* entry = first_entry(step, name);
  if (entry == nullptr) {
    return std::nullopt;
  }
  return read_cycles(entry->value);
}

// Compares against the room left above `a`, since `a + b` itself would wrap: with `a` 5 below the
// maximum and `b` 10, the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Unlike first_entry, this accepts any entry of the name. A step with k=1 and then k=2 passes the
// filter k=2, yet grouping by k puts it under "1". A filter without a value asks only that the
// name be there.
bool satisfies(const ProfileStep& step, const MetadataFilter& filter) noexcept {
  return std::any_of(step.metadata.begin(), step.metadata.end(), [&](const ProfileMetadata& entry) {
    return entry.name == filter.name && (!filter.value || entry.value == *filter.value);
  });
}

}  // namespace

// The result may point into `buffer`, into `step` or at fixed text, so use or copy it while both
// arguments live. Only the phase and tile groupings write to the buffer; only the tile grouping
// reads `physical_tile`.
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
      // Each number is written where the last text ended: phase 3, epoch 2 becomes "phase 3/2".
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
  // Reached only by a `group_by` value outside the cases above.
  return {};
}

// Must test the same conditions under which group_name falls back to a placeholder; change the two
// together.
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
  // The name is copied into the key because `buffer` ends with this call.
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
      // For a step without the entry this is the placeholder text, so `placeholder` must be read
      // to tell it from a real value.
      key.dimensions.emplace("metadataValue", key.name);
      break;
  }
  return key;
}

// The filters are joined by "and", and one that is unset or empty lets every step through. Nothing
// here depends on a tile or a time, so the answer for a step holds for all its samples.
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
  // Each filter looks through the entries on its own, so different entries may satisfy different
  // filters.
  return std::all_of(parameters.metadata.begin(), parameters.metadata.end(),
                     [&](const MetadataFilter& filter) { return satisfies(step, filter); });
}

// A sample covers its start but not its end: offset 100 with duration 20 holds 100 to 119, and 120
// belongs to what follows. A sample of duration 0 therefore matches no offset.
bool matches_placement(const Query& parameters, std::uint32_t tile, std::uint64_t offset,
                       std::uint32_t sample_duration) noexcept {
  if (!parameters.tiles.empty() && !parameters.tiles.contains(tile)) {
    return false;
  }
  if (parameters.at_offset_cycles) {
    const std::uint64_t at = *parameters.at_offset_cycles;
    // The end is clamped because a wrapped sum would be small and turn away offsets the sample
    // does cover.
    if (at < offset || at >= saturating_add(offset, sample_duration)) {
      return false;
    }
  }
  return true;
}

// Gives a pair only when both numbers are there and the useful cycles do not exceed the physical
// ones: 80 of 100 is kept, 100 of 80 gives nothing. Callers can thus rely on a share of at most
// one wherever the physical cycles are above zero.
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

StepKind kind_of(const package::CycleSample& sample) noexcept {
  return sample.step.kind;
}

// The two halves can also be asked apart: once a step is known to match, its samples need only
// matches_placement.
bool matches_query(const Query& parameters, std::uint32_t tile, const package::CycleSample& sample,
                   std::uint64_t offset, std::uint32_t sample_duration) noexcept {
  return matches_step(parameters, sample.step) &&
         matches_placement(parameters, tile, offset, sample_duration);
}

// The sample forms pass the sample's step on to the step forms, so both give the same answer.
GroupKey group_key(const Query& parameters, std::uint32_t physical_tile,
                   const package::CycleSample& sample) {
  return group_key(parameters, physical_tile, sample.step);
}

std::optional<UsefulWork> useful_work(const package::CycleSample& sample) noexcept {
  return useful_work(sample.step);
}

}  // namespace vorn::profile::detail
