// Calibration from Python: in one call, or observed per profile anywhere and merged in any
// grouping (the observations pickle as three buffers), then finished into the database.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "columns.hpp"
#include "errors.hpp"
#include "vorn/json/write.hpp"

namespace py = pybind11;

namespace vorn::python {
namespace {

// The measurements of a calibration database as columns: the key's kernel as categories,
// its dimensions once as the program's tables write them ("m=2048 n=1024", a key that
// groups and joins) and once more spread into a column per dimension name,
// "dimensions.NAME", holding the value as the profile gives it and None where a key has no
// such dimension; then the numbers of the measurement.
py::dict measurement_columns(const std::vector<profile::CalibrationMeasurement>& measurements) {
  const std::span<const profile::CalibrationMeasurement> rows(measurements);
  py::dict columns;
  columns["kernel"] =
      category_column(rows, [](const profile::CalibrationMeasurement& row) -> const std::string& {
        return row.key.kernel;
      });
  py::list texts;
  std::map<std::string, py::list> by_name;
  for (const auto& measurement : measurements) {
    std::string text;
    for (const auto& [name, value] : measurement.key.dimensions) {
      text += (text.empty() ? "" : " ") + name + '=' + value;
      by_name.try_emplace(name);
    }
    texts.append(py::str(text));
  }
  columns["dimensions"] = texts;
  fields::for_each_field<profile::CalibrationMeasurement>([&](const auto& field) {
    using Value = typename std::remove_cvref_t<decltype(field)>::value_type;
    if constexpr (!fields::DescribedRecord<Value>) {
      const auto value_of = [&](const profile::CalibrationMeasurement& row) -> const Value& {
        return field.of(row);
      };
      columns[py::str(std::string(field.name))] =
          column_of<Value>(rows, value_of, TextColumns::Strings);
    }
  });
  for (auto& [name, values] : by_name) {
    for (const auto& measurement : measurements) {
      const auto found = measurement.key.dimensions.find(name);
      values.append(found == measurement.key.dimensions.end() ? py::object(py::none())
                                                              : py::object(py::str(found->second)));
    }
    columns[py::str("dimensions." + name)] = values;
  }
  return columns;
}

// A finished database three ways: the document as the program writes it (its JSON and a
// newline, for a file written as `vorn-profile calibrate -o` writes it), the database as
// the document's dict, made from the record's fields rather than from the text, and its
// measurements as columns.
py::dict calibration_result(const profile::CalibrationDatabase& database, std::string document) {
  py::dict result;
  result["document"] = py::bytes(document);
  result["database"] = record_dict(database);
  result["measurements"] = measurement_columns(database.measurements);
  return result;
}

// `observations` is a copy or about to be dropped: finishing reorders its lists of cycles.
py::dict finish_owned(CalibrationObservations&& observations, std::string_view target,
                      std::string_view build_id) {
  std::expected<profile::CalibrationDatabase, profile::Error> database;
  std::string document;
  {
    py::gil_scoped_release unlocked;
    database = profile::finish_calibration(std::move(observations), target, build_id);
    if (database) {
      document = json::calibration_json(*database);
      document += '\n';
    }
  }
  return calibration_result(value_or_raise(std::move(database)), std::move(document));
}

// The elements of a Python sequence as references to the C++ objects they wrap, with a
// reference to each element held in `owners`: another thread may empty the sequence while
// the GIL is released, and the objects must outlive the call.
template <typename Wrapped>
std::vector<const Wrapped*> wrapped_objects(const py::sequence& items,
                                            std::vector<py::object>& owners) {
  std::vector<const Wrapped*> objects;
  objects.reserve(items.size());
  owners.reserve(items.size());
  // Each item becomes a new reference at once: no borrowed pointer to an item is kept
  // across a call that could run Python code.
  const std::size_t count = py::len(items);
  for (std::size_t index = 0; index < count; ++index) {
    owners.push_back(items[index]);
    objects.push_back(&owners.back().cast<const Wrapped&>());
  }
  return objects;
}

}  // namespace

py::dict calibrate_database(const py::sequence& profile_objects, std::string_view target,
                            std::string_view build_id) {
  std::vector<py::object> owners;
  const std::vector<const LeanProfile*> profiles =
      wrapped_objects<LeanProfile>(profile_objects, owners);
  CalibrationObservations pooled;
  bool clocks_differ = false;
  {
    py::gil_scoped_release unlocked;
    // Refuse mixed clocks before reading a sample, as one-call calibration does.
    clocks_differ = std::ranges::any_of(profiles, [&](const LeanProfile* profile) {
      return profile->clock_hz != profiles.front()->clock_hz;
    });
    if (!clocks_differ) {
      for (const LeanProfile* profile : profiles) {
        profile::merge_observations(pooled, profile::observe_calibration(*profile));
      }
    }
  }
  if (clocks_differ) {
    raise_error(profile::Error::ClockMismatch);
  }
  return finish_owned(std::move(pooled), target, build_id);
}

// Python's observations stay as they were; the copy is made without the GIL.
py::dict finish(const CalibrationObservations& observations, std::string_view target,
                std::string_view build_id) {
  CalibrationObservations copy;
  {
    py::gil_scoped_release unlocked;
    copy = observations;
  }
  return finish_owned(std::move(copy), target, build_id);
}

CalibrationObservations observe(const LeanProfile& profile) {
  py::gil_scoped_release unlocked;
  return profile::observe_calibration(profile);
}

// Pools copies, so that the inputs stay as they were: a scheduler may hand one result to
// more than one task.
CalibrationObservations merge(const py::sequence& part_objects) {
  std::vector<py::object> owners;
  const std::vector<const CalibrationObservations*> parts =
      wrapped_objects<CalibrationObservations>(part_objects, owners);
  CalibrationObservations pooled;
  {
    py::gil_scoped_release unlocked;
    for (const CalibrationObservations* part : parts) {
      profile::merge_observations(pooled, CalibrationObservations(*part));
    }
  }
  return pooled;
}

// Pools `part` into `pooled` in place: calibrating a fleet one profile at a time keeps one
// pool rather than copying it for every profile. Python hands in only a pool of its own.
void merge_into(CalibrationObservations& pooled, CalibrationObservations& part) {
  py::gil_scoped_release unlocked;
  profile::merge_observations(pooled, std::move(part));
  part = CalibrationObservations{};
}

// The pickled form of observations: the counts, each key as (kernel, ((name, value), ...)),
// and the cycles of all keys as runs, a distinct value and how often it was seen, in two
// arrays with each key's number of runs in a third: a result of many million cycles travels
// as three buffers, of the size of its distinct values, rather than as Python integers.
py::tuple observations_state(const CalibrationObservations& observations) {
  py::list keys;
  py::array_t<std::uint64_t> run_counts(static_cast<py::ssize_t>(observations.cycles.size()));
  std::vector<std::vector<profile::CycleCounts::Run>> runs_of_keys;
  runs_of_keys.reserve(observations.cycles.size());
  std::size_t total = 0;
  for (const auto& [key, cycles] : observations.cycles) {
    runs_of_keys.push_back(cycles.runs());
    total += runs_of_keys.back().size();
  }
  py::array_t<std::uint32_t> values(static_cast<py::ssize_t>(total));
  py::array_t<std::uint64_t> counts(static_cast<py::ssize_t>(total));
  std::uint64_t* run_count = run_counts.mutable_data();
  std::uint32_t* next_value = values.mutable_data();
  std::uint64_t* next_count = counts.mutable_data();
  auto runs = runs_of_keys.begin();
  for (const auto& [key, cycles] : observations.cycles) {
    py::list dimensions;
    for (const auto& [name, value] : key.dimensions) {
      dimensions.append(py::make_tuple(py::str(name), py::str(value)));
    }
    keys.append(py::make_tuple(py::str(key.kernel), py::tuple(dimensions)));
    *run_count++ = runs->size();
    for (const auto& run : *runs) {
      *next_value++ = run.value;
      *next_count++ = run.count;
    }
    ++runs;
  }
  return py::make_tuple(observations.profile_count, observations.clock_hz,
                        observations.clocks_differ, keys, run_counts, values, counts);
}

// Pickles may come from anywhere: a state that does not describe observations is refused
// rather than trusted, since a key without cycles would break the statistics.
CalibrationObservations observations_from_state(const py::tuple& state) {
  const auto refuse = [](const std::string& why) {
    return py::value_error("not a state of vorn.Observations: " + why);
  };
  if (state.size() != 7) {
    throw refuse("expected 7 items");
  }
  CalibrationObservations observations;
  observations.profile_count = state[0].cast<std::uint64_t>();
  observations.clock_hz = state[1].cast<std::uint64_t>();
  observations.clocks_differ = state[2].cast<bool>();
  const auto keys = state[3].cast<py::list>();
  const auto run_counts = state[4].cast<py::array_t<std::uint64_t, py::array::c_style>>();
  const auto values = state[5].cast<py::array_t<std::uint32_t, py::array::c_style>>();
  const auto counts = state[6].cast<py::array_t<std::uint64_t, py::array::c_style>>();
  if (run_counts.ndim() != 1 || values.ndim() != 1 || counts.ndim() != 1 ||
      static_cast<std::size_t>(run_counts.size()) != keys.size() ||
      values.size() != counts.size()) {
    throw refuse("expected one run count per key and one count per value");
  }
  const std::uint64_t* run_count = run_counts.data();
  const std::uint32_t* next_value = values.data();
  const std::uint64_t* next_count = counts.data();
  std::uint64_t remaining = static_cast<std::uint64_t>(values.size());
  for (const py::handle item : keys) {
    const auto key_items = item.cast<py::tuple>();
    if (key_items.size() != 2) {
      throw refuse("expected (kernel, dimensions) keys");
    }
    profile::CalibrationKey key{.kernel = key_items[0].cast<std::string>(), .dimensions = {}};
    for (const py::handle pair : key_items[1].cast<py::tuple>()) {
      const auto name_value = pair.cast<std::pair<std::string, std::string>>();
      if (!key.dimensions.insert(name_value).second) {
        throw refuse("a dimension named twice");
      }
    }
    if (key.kernel.empty() || *run_count == 0 || *run_count > remaining) {
      throw refuse("a key without a kernel or a wrong number of cycles");
    }
    auto [entry, inserted] = observations.cycles.try_emplace(std::move(key));
    if (!inserted) {
      throw refuse("a key listed twice");
    }
    for (std::uint64_t run = 0; run < *run_count; ++run) {
      // A total past 2^64 cannot be counted; no real calibration comes near it.
      if (*next_count == 0 || entry->second.size() + *next_count < entry->second.size()) {
        throw refuse("a count of cycles that is zero or too large");
      }
      entry->second.add(*next_value++, *next_count++);
    }
    remaining -= *run_count;
    ++run_count;
  }
  if (remaining != 0) {
    throw refuse("more cycles than the keys take");
  }
  return observations;
}

}  // namespace vorn::python
