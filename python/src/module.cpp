// vorn._vorn: the library as seen from Python.
//
// This module is the thin, low-level half of the package `vorn`; the pure Python modules
// beside it (vorn/core.py, vorn/dask.py) turn what it returns into pandas objects. It holds
// a profile in its lean form, hands out the sample array as numpy views of that memory, and
// returns each analysis result as the JSON document the program prints, written by the same
// writers, so that Python and the program can never disagree on a field. Every call that
// reads or analyses a profile lets go of the GIL while the C++ code runs.
//
// Errors that Python must see become exceptions here, and only here: LoadError carries the
// reader's one-line message, CalibrationError the fixed text of the failure, ValueError a
// bad query document or generator option.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/json/fields.hpp"
#include "vorn/json/output_file.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/write.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/profile/calibration.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/profile/timeline.hpp"
#include "vorn/synthetic/generate.hpp"

namespace py = pybind11;

namespace vorn::python {
namespace {

using package::LeanProfile;
using package::LeanSample;
using profile::CalibrationObservations;

// Carried out of the binding code to the translators that raise the Python exceptions.
struct LoadFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct CalibrationFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Profiles are shared between Python objects and the numpy views of their samples. Python
// gets no way to change a profile, so the views can be handed out read-only and kept.
using SharedProfile = std::shared_ptr<LeanProfile>;

// The generator's own limits, as the program's `generate` command enforces them.
constexpr std::uint32_t largest_generator_count = 1U << 20U;

SharedProfile load(const std::filesystem::path& path) {
  std::expected<LeanProfile, json::LoadError> loaded;
  {
    py::gil_scoped_release unlocked;
    loaded = json::load_profile_file(path);
  }
  if (!loaded) {
    throw LoadFailure(loaded.error().message);
  }
  return std::make_shared<LeanProfile>(std::move(*loaded));
}

// A Python integer (anything with __index__) as an unsigned number up to `largest`; a value
// out of range raises ValueError in the program's words, naming the argument.
std::uint64_t unsigned_argument(const char* name, const py::handle& value, std::uint64_t largest) {
  const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!number) {
    throw py::error_already_set();  // TypeError: not an integer
  }
  const unsigned long long converted = PyLong_AsUnsignedLongLong(number.ptr());
  const bool overflowed = converted == static_cast<unsigned long long>(-1) && PyErr_Occurred();
  if (overflowed) {
    PyErr_Clear();
  }
  const std::string text = py::str(number);
  if (text.starts_with('-')) {
    throw py::value_error(std::string(name) + ": '" + text + "' is not an unsigned decimal number");
  }
  if (overflowed || converted > largest) {
    throw py::value_error(std::string(name) + ": '" + text + "' is above the largest value, " +
                          std::to_string(largest));
  }
  return converted;
}

std::uint32_t generator_count(const char* name, const py::handle& value) {
  const std::uint64_t count = unsigned_argument(name, value, largest_generator_count);
  if (count < 1) {
    throw py::value_error(std::string(name) + ": expected 1 to " +
                          std::to_string(largest_generator_count) + ", got " +
                          std::to_string(count));
  }
  return static_cast<std::uint32_t>(count);
}

// The program's own checks, in its words, then the same bound on the document's size that
// `vorn-profile generate` applies by default.
SharedProfile generate(const py::handle& tiles, const py::handle& supersteps,
                       const py::handle& seed, const py::handle& clock_hz) {
  constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
  const synthetic::GeneratorOptions options{
      .tiles = generator_count("tiles", tiles),
      .supersteps = generator_count("supersteps", supersteps),
      .seed = unsigned_argument("seed", seed, largest),
      .clock_hz = unsigned_argument("clock_hz", clock_hz, largest)};
  if (const auto oversized = synthetic::oversized_document(options, false)) {
    throw py::value_error(*oversized);
  }
  py::gil_scoped_release unlocked;
  return std::make_shared<LeanProfile>(synthetic::generate_profile(options));
}

py::bytes profile_json(const LeanProfile& profile, bool inline_steps) {
  std::string out;
  {
    py::gil_scoped_release unlocked;
    json::write_profile(out, profile,
                        inline_steps ? json::StepForm::Inline : json::StepForm::Table);
    out += '\n';
  }
  return py::bytes(out);
}

// Writes the profile document to `path` as the program's -o does (vorn/json/output_file.hpp);
// a failure raises the OSError of its errno, as Python's own file functions do.
void write_profile_file(const LeanProfile& profile, const std::filesystem::path& path,
                        bool inline_steps) {
  std::expected<void, json::OutputFileError> written;
  {
    py::gil_scoped_release unlocked;
    std::string out;
    json::write_profile(out, profile,
                        inline_steps ? json::StepForm::Inline : json::StepForm::Table);
    out += '\n';
    // The interpreter keeps its own signal handlers.
    written = json::write_output_file(path, out, json::RemovalOnSignal::Off);
  }
  if (!written) {
    const int error_number = written.error().error_number;
    const py::object error =
        py::module_::import("builtins")
            .attr("OSError")(error_number, std::strerror(error_number), py::str(path.string()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  }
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

// The columns of `Profile.samples()`: the sample array's three fields as views, and the
// tile, offset and visible duration of every sample as new arrays.
py::dict sample_columns(const py::object& owner, bool shared_clock) {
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

  py::array_t<std::uint32_t> tile_column(static_cast<py::ssize_t>(count));
  py::array_t<std::uint64_t> offset_column(static_cast<py::ssize_t>(count));
  py::array_t<std::uint32_t> duration_column(static_cast<py::ssize_t>(count));
  std::uint32_t* tiles = tile_column.mutable_data();
  std::uint64_t* offsets = offset_column.mutable_data();
  std::uint32_t* durations = duration_column.mutable_data();
  {
    py::gil_scoped_release unlocked;
    const profile::TimeLine line = profile::time_line(profile);
    const std::uint64_t crop =
        shared_clock ? 0 : profile::initial_sample_entry_span(profile, line.origin);
    std::size_t index = 0;
    for (const auto& tile : profile.tiles) {
      profile::TileWalk walk(line);
      for (const LeanSample& sample : package::samples_of(profile, tile)) {
        const profile::SamplePlacement placement = profile::crop_position(walk.next(sample), crop);
        tiles[index] = tile.physical_tile;
        offsets[index] = placement.offset;
        durations[index] = placement.sample_duration;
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

profile::Query parse_query(std::string_view document) {
  auto parsed = json::load_query(document, "query");
  if (!parsed) {
    throw py::value_error(parsed.error().message);
  }
  return std::move(*parsed);
}

py::bytes query_json(const LeanProfile& profile, std::string_view document) {
  const profile::Query parameters = parse_query(document);
  std::string out;
  {
    py::gil_scoped_release unlocked;
    out = json::query_report_json(profile::query(profile, parameters));
  }
  return py::bytes(out);
}

py::bytes exchanges_json(const LeanProfile& profile) {
  std::string out;
  {
    py::gil_scoped_release unlocked;
    const profile::ExchangeAnalysis analysis = profile::analyze_exchanges(profile);
    out = json::exchanges_json(analysis.boundaries, analysis.summary);
  }
  return py::bytes(out);
}

// `observations` is a copy or about to be dropped: finishing sorts its lists of cycles.
py::bytes finish_owned(CalibrationObservations&& observations, std::string_view target,
                       std::string_view build_id) {
  std::optional<profile::CalibrationError> failure;
  std::string out;
  {
    py::gil_scoped_release unlocked;
    const auto database = profile::finish_calibration(std::move(observations), target, build_id);
    if (database) {
      out = json::calibration_json(*database);
    } else {
      failure = database.error();
    }
  }
  if (failure) {
    throw CalibrationFailure(std::string(profile::error_message(*failure)));
  }
  return py::bytes(out);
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
  for (const py::handle item : items) {
    owners.push_back(py::reinterpret_borrow<py::object>(item));
    objects.push_back(&owners.back().cast<const Wrapped&>());
  }
  return objects;
}

py::bytes calibrate_json(const py::sequence& profile_objects, std::string_view target,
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
    throw CalibrationFailure(
        std::string(profile::error_message(profile::CalibrationError::ClockMismatch)));
  }
  return finish_owned(std::move(pooled), target, build_id);
}

// Python's observations stay as they were; the copy is made without the GIL.
py::bytes finish(const CalibrationObservations& observations, std::string_view target,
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

// The pickled form of observations: the counts, each key as (kernel, ((name, value), ...)),
// and the cycles of all keys in one array with each key's share in a second one, so that a
// result of many thousand cycles travels as two buffers rather than as Python integers.
py::tuple observations_state(const CalibrationObservations& observations) {
  py::list keys;
  py::array_t<std::uint64_t> lengths(static_cast<py::ssize_t>(observations.cycles.size()));
  std::size_t total = 0;
  for (const auto& [key, cycles] : observations.cycles) {
    total += cycles.size();
  }
  py::array_t<std::uint32_t> all_cycles(static_cast<py::ssize_t>(total));
  std::uint64_t* length = lengths.mutable_data();
  std::uint32_t* next = all_cycles.mutable_data();
  for (const auto& [key, cycles] : observations.cycles) {
    py::list dimensions;
    for (const auto& [name, value] : key.dimensions) {
      dimensions.append(py::make_tuple(py::str(name), py::str(value)));
    }
    keys.append(py::make_tuple(py::str(key.kernel), py::tuple(dimensions)));
    *length++ = cycles.size();
    next = std::copy(cycles.begin(), cycles.end(), next);
  }
  return py::make_tuple(observations.profile_count, observations.clock_hz,
                        observations.clocks_differ, keys, lengths, all_cycles);
}

// Pickles may come from anywhere: a state that does not describe observations is refused
// rather than trusted, since an empty or short list of cycles would break the statistics.
CalibrationObservations observations_from_state(const py::tuple& state) {
  const auto refuse = [](const std::string& why) {
    return py::value_error("not a state of vorn.Observations: " + why);
  };
  if (state.size() != 6) {
    throw refuse("expected 6 items");
  }
  CalibrationObservations observations;
  observations.profile_count = state[0].cast<std::uint64_t>();
  observations.clock_hz = state[1].cast<std::uint64_t>();
  observations.clocks_differ = state[2].cast<bool>();
  const auto keys = state[3].cast<py::list>();
  const auto lengths = state[4].cast<py::array_t<std::uint64_t, py::array::c_style>>();
  const auto all_cycles = state[5].cast<py::array_t<std::uint32_t, py::array::c_style>>();
  if (lengths.ndim() != 1 || all_cycles.ndim() != 1 ||
      static_cast<std::size_t>(lengths.size()) != keys.size()) {
    throw refuse("expected one length per key");
  }
  const std::uint64_t* length = lengths.data();
  const std::uint32_t* next = all_cycles.data();
  std::uint64_t remaining = static_cast<std::uint64_t>(all_cycles.size());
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
    if (key.kernel.empty() || *length == 0 || *length > remaining) {
      throw refuse("a key without a kernel or a wrong number of cycles");
    }
    auto [entry, inserted] = observations.cycles.try_emplace(std::move(key));
    if (!inserted) {
      throw refuse("a key listed twice");
    }
    entry->second.assign(next, next + *length);
    next += *length;
    remaining -= *length;
    ++length;
  }
  if (remaining != 0) {
    throw refuse("more cycles than the keys take");
  }
  return observations;
}

// The field names of a result record, in the order its documents have them.
template <json::DescribedRecord Record>
py::list field_names() {
  py::list names;
  json::for_each_field<Record>(
      [&names](const auto& field) { names.append(py::str(std::string(field.name))); });
  return names;
}

}  // namespace
}  // namespace vorn::python

PYBIND11_MODULE(_vorn, module) {
  using namespace vorn::python;
  module.doc() = "The C++ core of the vorn package; use the package `vorn` instead.";

  // The columns of the result frames come from the one list of each record's fields.
  py::dict record_fields;
  record_fields["group"] = field_names<vorn::profile::GroupSummary>();
  record_fields["sample_record"] = field_names<vorn::profile::SampleRecord>();
  record_fields["boundary"] = field_names<vorn::profile::ExchangeBoundary>();
  record_fields["measurement"] = field_names<vorn::profile::CalibrationMeasurement>();
  record_fields["key"] = field_names<vorn::profile::CalibrationKey>();
  module.attr("record_fields") = record_fields;

  py::register_exception<LoadFailure>(module, "LoadError");
  py::register_exception<CalibrationFailure>(module, "CalibrationError");
  // Messages quote file names, which need not be UTF-8: the bytes that are not become
  // \xNN escapes rather than an empty message. Registered last, this translator runs first.
  static PyObject* const load_error_type = module.attr("LoadError").ptr();
  py::register_exception_translator([](std::exception_ptr raised) {
    try {
      if (raised) {
        std::rethrow_exception(raised);
      }
    } catch (const LoadFailure& failure) {
      const std::string_view message = failure.what();
      const auto text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
          message.data(), static_cast<py::ssize_t>(message.size()), "backslashreplace"));
      PyErr_SetObject(load_error_type, text.ptr());
    }
  });

  py::class_<vorn::package::LeanProfile, std::shared_ptr<vorn::package::LeanProfile>>(
      module, "LeanProfile", "A profile in its lean form; wrapped by vorn.Profile.")
      .def_property_readonly(
          "clock_hz", [](const vorn::package::LeanProfile& profile) { return profile.clock_hz; })
      .def_property_readonly(
          "tile_count",
          [](const vorn::package::LeanProfile& profile) { return profile.tiles.size(); })
      .def_property_readonly("sample_count",
                             [](const vorn::package::LeanProfile& profile) {
                               return vorn::package::sample_count(profile);
                             })
      .def_property_readonly("step_count", [](const vorn::package::LeanProfile& profile) {
        return profile.steps.size();
      });

  py::class_<vorn::profile::CalibrationObservations>(
      module, "Observations",
      "The calibration observations of one or more profiles, before their statistics.")
      .def(py::init<>())
      .def_readonly("profile_count", &vorn::profile::CalibrationObservations::profile_count)
      .def_readonly("clock_hz", &vorn::profile::CalibrationObservations::clock_hz)
      .def_readonly("clocks_differ", &vorn::profile::CalibrationObservations::clocks_differ)
      .def_property_readonly("key_count",
                             [](const vorn::profile::CalibrationObservations& observations) {
                               return observations.cycles.size();
                             })
      .def("__eq__",
           [](const vorn::profile::CalibrationObservations& left,
              const vorn::profile::CalibrationObservations& right) { return left == right; })
      .def(py::pickle(&observations_state, &observations_from_state));

  module.def("load", &load, py::arg("path"));
  module.def("generate", &generate, py::arg("tiles"), py::arg("supersteps"), py::arg("seed"),
             py::arg("clock_hz"));
  module.def("profile_json", &profile_json, py::arg("profile"), py::arg("inline_steps"));
  module.def("write_profile_file", &write_profile_file, py::arg("profile"), py::arg("path"),
             py::arg("inline_steps"));
  module.def("sample_columns", &sample_columns, py::arg("profile"), py::arg("shared_clock"));
  module.def("step_columns", &step_columns, py::arg("profile"));
  module.def(
      "check_query", [](std::string_view document) { static_cast<void>(parse_query(document)); },
      py::arg("document"));
  module.def("query_json", &query_json, py::arg("profile"), py::arg("document"));
  module.def("exchanges_json", &exchanges_json, py::arg("profile"));
  module.def("calibrate_json", &calibrate_json, py::arg("profiles"), py::arg("target"),
             py::arg("build_id"));
  module.def("observe_calibration", &observe, py::arg("profile"));
  module.def("merge_observations", &merge, py::arg("parts"));
  module.def("finish_calibration", &finish, py::arg("observations"), py::arg("target"),
             py::arg("build_id"));
}
