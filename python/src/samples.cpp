// A profile's samples and steps as columns: the sample array's fields as read-only numpy
// views of the profile's own memory, each sample's placement on the time line, and the
// steps' words as categories.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "columns.hpp"
#include "vorn/profile/timeline.hpp"

namespace py = pybind11;

namespace vorn::python {
namespace {

// The step of each sample as categories: for each of the step's kind, kernel, operation,
// phase and epoch, the categories (its distinct values, sorted) and every sample's code, a
// sample whose step id is out of range -1 (missing). Codes are of the narrowest type that
// pandas would choose for so many categories, so that it takes them without a copy.
struct CodeColumn {
  const char* name = "";
  py::object categories;
  std::vector<std::int32_t> code_of_step;  // by step id
  py::array codes;
  void* code_data = nullptr;
  std::size_t code_bytes = 0;
};

template <typename Key, typename KeyOf>
CodeColumn code_column(const char* name, const LeanProfile& profile, std::size_t sample_count,
                       const KeyOf& key_of) {
  CodeColumn column;
  column.name = name;
  std::map<Key, std::int32_t> codes;
  for (const auto& step : profile.steps) {
    codes.emplace(key_of(step), 0);
  }
  std::int32_t next = 0;
  for (auto& entry : codes) {
    entry.second = next++;
  }
  column.code_of_step.reserve(profile.steps.size());
  for (const auto& step : profile.steps) {
    column.code_of_step.push_back(codes.at(key_of(step)));
  }
  if constexpr (std::same_as<Key, std::string>) {
    py::list names;
    for (const auto& entry : codes) {
      names.append(py::str(entry.first));
    }
    column.categories = names;
  } else {
    auto values = numbers<std::int64_t>(codes.size());
    std::ranges::transform(codes, values.mutable_data(), [](const auto& entry) {
      return static_cast<std::int64_t>(entry.first);
    });
    column.categories = values;
  }
  // pandas' own choice of code type: int8 below 127 categories, int16 below 32767.
  if (codes.size() < 127U) {
    auto array = numbers<std::int8_t>(sample_count);
    column.code_data = array.mutable_data();
    column.codes = array;
    column.code_bytes = 1;
  } else if (codes.size() < 32767U) {
    auto array = numbers<std::int16_t>(sample_count);
    column.code_data = array.mutable_data();
    column.codes = array;
    column.code_bytes = 2;
  } else {
    auto array = numbers<std::int32_t>(sample_count);
    column.code_data = array.mutable_data();
    column.codes = array;
    column.code_bytes = 4;
  }
  return column;
}

py::dict sample_step_columns(const LeanProfile& profile) {
  const std::size_t count = profile.samples.size();
  std::array<CodeColumn, 5> columns{
      code_column<std::string>("kind", profile, count,
                               [](const package::ProfileStep& step) {
                                 return std::string(package::step_kind_name(step.kind));
                               }),
      code_column<std::string>("kernel", profile, count,
                               [](const package::ProfileStep& step) { return step.kernel; }),
      code_column<std::string>("operation", profile, count,
                               [](const package::ProfileStep& step) { return step.operation; }),
      code_column<std::uint32_t>("phase", profile, count,
                                 [](const package::ProfileStep& step) { return step.phase; }),
      code_column<std::uint32_t>("epoch", profile, count,
                                 [](const package::ProfileStep& step) { return step.epoch; }),
  };
  {
    // One pass over the sample array for all five: it is read once, not once a column.
    py::gil_scoped_release unlocked;
    const std::size_t step_count = profile.steps.size();
    for (std::size_t index = 0; index < count; ++index) {
      const package::StepId step_id = profile.samples[index].step_id;
      for (const CodeColumn& column : columns) {
        const std::int32_t code = step_id < step_count ? column.code_of_step[step_id] : -1;
        switch (column.code_bytes) {
          case 1:
            static_cast<std::int8_t*>(column.code_data)[index] = static_cast<std::int8_t>(code);
            break;
          case 2:
            static_cast<std::int16_t*>(column.code_data)[index] = static_cast<std::int16_t>(code);
            break;
          default:
            static_cast<std::int32_t*>(column.code_data)[index] = code;
            break;
        }
      }
    }
  }
  py::dict made;
  for (const CodeColumn& column : columns) {
    made[column.name] = py::make_tuple("category", column.codes, column.categories);
  }
  return made;
}

// A read-only view of one 32-bit field of every sample, kept alive by `owner`.
py::array_t<std::uint32_t> sample_field_view(const LeanProfile& profile, std::size_t field_offset,
                                             const py::object& owner) {
  const auto* first = reinterpret_cast<const std::byte*>(profile.samples.data()) + field_offset;
  py::array_t<std::uint32_t> view(
      {static_cast<py::ssize_t>(profile.samples.size())},
      {static_cast<py::ssize_t>(sizeof(LeanSample))},
      profile.samples.empty() ? nullptr : reinterpret_cast<const std::uint32_t*>(first), owner);
  view.attr("setflags")(py::arg("write") = false);
  return view;
}

}  // namespace

// The columns of `Profile.samples()`: the sample array's three fields as views, the tile,
// offset and visible duration of every sample as new arrays, and with `with_steps` the
// words and numbers of each sample's step as categories.
py::dict sample_columns(const py::object& owner, bool shared_clock, bool with_steps) {
  const LeanProfile& profile = *owner.cast<SharedProfile>();
  const std::size_t count = profile.samples.size();

  // The views line up with the computed columns only if the tiles name the sample array
  // tile after tile, as every loaded or generated profile does.
  std::uint64_t expected_first = 0;
  for (const auto& tile : profile.tiles) {
    if (tile.first_sample != expected_first) {
      throw std::logic_error("the tiles of the profile do not lie tile after tile");
    }
    expected_first += tile.sample_count;
  }
  if (expected_first != count) {
    throw std::logic_error("the tiles of the profile do not cover its samples");
  }

  // Offsets and durations are signed, so that differences of them never wrap.
  py::array_t<std::uint32_t> tile_column(static_cast<py::ssize_t>(count));
  py::array_t<std::int64_t> offset_column(static_cast<py::ssize_t>(count));
  py::array_t<std::int64_t> duration_column(static_cast<py::ssize_t>(count));
  std::uint32_t* tiles = tile_column.mutable_data();
  std::int64_t* offsets = offset_column.mutable_data();
  std::int64_t* durations = duration_column.mutable_data();
  {
    py::gil_scoped_release unlocked;
    const profile::TimeLine line = profile::time_line(profile);
    const std::uint64_t crop =
        shared_clock ? 0 : profile::initial_sample_entry_span(profile, line.origin_reading);
    std::size_t index = 0;
    for (const auto& tile : profile.tiles) {
      profile::TileWalk walk(line);
      for (const LeanSample& sample : package::samples_of(profile, tile)) {
        const profile::SamplePlacement placement = profile::crop_position(walk.next(sample), crop);
        tiles[index] = tile.physical_tile;
        offsets[index] = static_cast<std::int64_t>(placement.offset_cycles);
        durations[index] = placement.sample_duration_cycles;
        ++index;
      }
    }
  }

  py::dict columns;
  columns["tile"] = tile_column;
  columns["step_id"] = sample_field_view(profile, offsetof(LeanSample, step_id), owner);
  columns["start_cycle"] = sample_field_view(profile, offsetof(LeanSample, start_cycle), owner);
  columns["end_cycle"] = sample_field_view(profile, offsetof(LeanSample, end_cycle), owner);
  columns["offset"] = offset_column;
  columns["duration"] = duration_column;
  if (with_steps) {
    for (const auto& [name, column] : sample_step_columns(profile)) {
      columns[name] = column;
    }
  }
  return columns;
}

// The columns of `Profile.steps()`, one entry per step in id order. Metadata becomes a dict
// of name to value; a name that repeats keeps its first value, the one that grouping by
// metadata uses.
py::dict step_columns(const LeanProfile& profile) {
  const std::size_t count = profile.steps.size();
  py::array_t<std::uint32_t> local_index(static_cast<py::ssize_t>(count));
  py::array_t<std::uint32_t> phase(static_cast<py::ssize_t>(count));
  py::array_t<std::uint32_t> epoch(static_cast<py::ssize_t>(count));
  py::array_t<std::uint32_t> exchange_event_cycles(static_cast<py::ssize_t>(count));
  py::list operation;
  py::list kind;
  py::list kernel;
  py::list metadata;
  py::list exchange_activities;
  for (std::size_t id = 0; id < count; ++id) {
    const package::ProfileStep& step = profile.steps[id];
    local_index.mutable_at(static_cast<py::ssize_t>(id)) = step.local_index;
    phase.mutable_at(static_cast<py::ssize_t>(id)) = step.phase;
    epoch.mutable_at(static_cast<py::ssize_t>(id)) = step.epoch;
    exchange_event_cycles.mutable_at(static_cast<py::ssize_t>(id)) = step.exchange_event_cycles;
    operation.append(py::str(step.operation));
    kind.append(py::str(std::string(package::step_kind_name(step.kind))));
    kernel.append(py::str(step.kernel));
    py::dict entries;
    for (const auto& entry : step.metadata) {
      const py::str name(entry.name);
      if (!entries.contains(name)) {
        entries[name] = py::str(entry.value);
      }
    }
    metadata.append(entries);
    py::list activities;
    for (const auto& activity : step.exchange_activities) {
      py::dict item;
      item["kind"] = py::str(std::string(package::exchange_activity_kind_name(activity.kind)));
      item["start_cycle"] = activity.start_cycle;
      item["end_cycle"] = activity.end_cycle;
      item["fanout"] = activity.fanout;
      item["paired"] = activity.paired;
      activities.append(item);
    }
    exchange_activities.append(activities);
  }
  py::dict columns;
  columns["local_index"] = local_index;
  columns["phase"] = phase;
  columns["epoch"] = epoch;
  columns["operation"] = operation;
  columns["kind"] = kind;
  columns["kernel"] = kernel;
  columns["metadata"] = metadata;
  columns["exchange_activities"] = exchange_activities;
  columns["exchange_event_cycles"] = exchange_event_cycles;
  return columns;
}

}  // namespace vorn::python
