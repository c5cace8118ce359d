// vorn._vorn: the library as seen from Python.
//
// This module is the thin, low-level half of the package `vorn`; the pure Python modules
// beside it (vorn/core.py, vorn/dask.py) turn what it returns into pandas objects. It holds
// a profile in its lean form, hands out the sample array as numpy views of that memory, and
// returns each analysis result as columns: one numpy array per field of a result record,
// walked from the one list of the record's fields (vorn/fields/fields.hpp) that the program's
// writers walk too, so that Python and the program can never disagree on a field and no
// result travels as text. Every call that reads or analyses a profile lets go of the GIL
// while the C++ code runs.
//
// Errors that Python must see become exceptions here, and only here: LoadError (a
// ValueError) carries the reader's one-line message, OSError the errno of a file that cannot
// be opened, Error the fixed text of the failure, ValueError a bad query
// document or option.
#include <fcntl.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn/fields/fields.hpp"
#include "vorn/html/report.hpp"
#include "vorn/io/output_file.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/write.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/packed/packed_profile.hpp"
#include "vorn/profile/calibration.hpp"
#include "vorn/profile/comparison.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/exchange_causes.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/profile/timeline.hpp"
#include "vorn/profile/whatif.hpp"
#include "vorn/synthetic/generate.hpp"
#include "vorn/trace/trace.hpp"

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
constexpr std::uint32_t largest_generator_count = synthetic::largest_tiles_or_supersteps;

// Raises the OSError of `error_number` for `path`; Python picks its subclass
// (FileNotFoundError, PermissionError, IsADirectoryError) from the number, as open() does.
[[noreturn]] void raise_os_error(int error_number, const std::filesystem::path& path) {
  const py::object error =
      py::module_::import("builtins")
          .attr("OSError")(error_number, std::strerror(error_number),
                           py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
                               path.c_str(), static_cast<py::ssize_t>(path.native().size()))));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

SharedProfile loaded_or_raise(std::expected<LeanProfile, io::Error> loaded) {
  if (!loaded) {
    throw LoadFailure(loaded.error().message);
  }
  return std::make_shared<LeanProfile>(std::move(*loaded));
}

// A file that cannot be opened is the operating system's error, as Python users meet it
// everywhere else; what is wrong inside a document is the reader's. The file is opened once
// here to tell them apart: one that goes between this look and the load still fails, as a
// LoadError.
SharedProfile load(const std::filesystem::path& path) {
  std::expected<LeanProfile, io::Error> loaded;
  int open_error = 0;
  {
    py::gil_scoped_release unlocked;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (descriptor < 0) {
      open_error = errno;
    } else if (::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
      open_error = EISDIR;
    }
    if (descriptor >= 0) {
      ::close(descriptor);
    }
    if (open_error == 0) {
      loaded = json::load_profile_file(path);
    }
  }
  if (open_error != 0) {
    raise_os_error(open_error, path);
  }
  return loaded_or_raise(std::move(loaded));
}

// A profile handed over as bytes: a document, plain, gzip or zstd, or a packed profile.
SharedProfile load_bytes(const py::bytes& bytes, const std::string& source_name) {
  char* data = nullptr;
  py::ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) {
    throw py::error_already_set();
  }
  std::expected<LeanProfile, io::Error> loaded;
  {
    // `bytes` is immutable and held by the caller for the whole call.
    py::gil_scoped_release unlocked;
    loaded = json::load_profile_bytes(std::string_view(data, static_cast<std::size_t>(size)),
                                      source_name);
  }
  return loaded_or_raise(std::move(loaded));
}

// The packed form: what a pickled Profile carries.
py::bytes packed_bytes(const LeanProfile& profile) {
  std::string out;
  {
    py::gil_scoped_release unlocked;
    out = packed::packed_profile(profile);
  }
  return py::bytes(out);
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

// Writes the profile document to `path` as the program's -o does (vorn/io/output_file.hpp);
// a failure raises the OSError of its errno, as Python's own file functions do.
void write_profile_file(const LeanProfile& profile, const std::filesystem::path& path,
                        bool inline_steps) {
  std::expected<void, io::Error> written;
  {
    py::gil_scoped_release unlocked;
    std::string out;
    json::write_profile(out, profile,
                        inline_steps ? json::StepForm::Inline : json::StepForm::Table);
    out += '\n';
    // The interpreter keeps its own signal handlers.
    written = io::write_output_file(path, out, io::RemovalOnSignal::Off);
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

// ---------------------------------------------------------------------------------------
// Result records as columns.
//
// A list of records becomes a dict of column name to column, a field of a nested record
// (a comparison's `phase_cycles` change, a cause's step) spread into columns named as the
// program's CSV names them. A column is a numpy array where its values are numbers: every
// integer as int64, so that differences never wrap; a real as float64, absent as NaN. An
// optional integer comes as ("Int64", values, mask) for pandas' nullable integers, text
// that repeats along a long list as ("category", codes, categories), and anything else as
// a list of Python objects.

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// A constraint's conjunction stops at its first false part, where `&&` in an expression
// would still need `T::value_type`.
template <typename T>
concept OptionalReal = fields::is_optional<T> && std::floating_point<typename T::value_type>;
template <typename T>
concept OptionalInteger = fields::is_optional<T> && Integer<typename T::value_type>;

template <typename T>
py::object python_value(const T& value);

template <fields::DescribedRecord Record>
py::dict record_dict(const Record& record) {
  py::dict values;
  fields::for_each_field<Record>([&](const auto& field) {
    values[py::str(std::string(field.name))] = python_value(field.of(record));
  });
  return values;
}

template <typename T>
py::object python_value(const T& value) {
  if constexpr (std::same_as<T, bool>) {
    return py::bool_(value);
  } else if constexpr (Integer<T> || std::floating_point<T>) {
    return py::cast(value);
  } else if constexpr (fields::is_optional<T>) {
    return value ? python_value(*value) : py::none();
  } else if constexpr (std::same_as<T, std::string>) {
    return py::str(value);
  } else if constexpr (fields::WordedEnumeration<T>) {
    return py::str(std::string(fields::EnumerationWords<T>::word(value)));
  } else if constexpr (fields::is_text_map<T>) {
    py::dict entries;
    for (const auto& [name, text] : value) {
      entries[py::str(name)] = py::str(text);
    }
    return entries;
  } else if constexpr (fields::is_vector<T>) {
    py::list items;
    for (const auto& item : value) {
      items.append(python_value(item));
    }
    return items;
  } else {
    static_assert(fields::DescribedRecord<T>, "a field of a shape the columns do not know");
    return record_dict(value);
  }
}

template <typename Number>
py::array_t<Number> numbers(std::size_t count) {
  return py::array_t<Number>(static_cast<py::ssize_t>(count));
}

// How a column of text is handed over: as categories where the same words repeat along
// many rows (the kind, kernel and operation of listed samples), as Python strings where they
// do not.
enum class TextColumns : bool { Strings, Categories };

// The codes and categories of a text column, categories in order of first appearance.
template <typename Row, typename Get>
py::tuple category_column(std::span<const Row> rows, const Get& value_of) {
  std::unordered_map<std::string_view, std::int32_t> codes_of;
  std::vector<std::string_view> categories;
  auto codes = numbers<std::int32_t>(rows.size());
  std::int32_t* code = codes.mutable_data();
  for (const Row& row : rows) {
    std::string_view text;
    if constexpr (std::same_as<std::remove_cvref_t<decltype(value_of(row))>, std::string>) {
      text = value_of(row);
    } else {
      text = fields::EnumerationWords<std::remove_cvref_t<decltype(value_of(row))>>::word(
          value_of(row));
    }
    const auto [entry, added] =
        codes_of.try_emplace(text, static_cast<std::int32_t>(categories.size()));
    if (added) {
      categories.push_back(text);
    }
    *code++ = entry->second;
  }
  py::list names;
  for (const std::string_view text : categories) {
    names.append(py::str(std::string(text)));
  }
  return py::make_tuple("category", codes, names);
}

template <typename Value, typename Row, typename Get>
py::object column_of(std::span<const Row> rows, const Get& value_of, TextColumns text) {
  const std::size_t count = rows.size();
  if constexpr (std::same_as<Value, bool>) {
    auto column = numbers<bool>(count);
    std::ranges::transform(rows, column.mutable_data(), value_of);
    return column;
  } else if constexpr (Integer<Value>) {
    auto column = numbers<std::int64_t>(count);
    std::ranges::transform(rows, column.mutable_data(), [&](const Row& row) {
      return static_cast<std::int64_t>(value_of(row));
    });
    return column;
  } else if constexpr (std::floating_point<Value>) {
    auto column = numbers<double>(count);
    std::ranges::transform(rows, column.mutable_data(),
                           [&](const Row& row) { return static_cast<double>(value_of(row)); });
    return column;
  } else if constexpr (OptionalReal<Value>) {
    auto column = numbers<double>(count);
    std::ranges::transform(rows, column.mutable_data(), [&](const Row& row) {
      const Value& value = value_of(row);
      return value ? static_cast<double>(*value) : std::nan("");
    });
    return column;
  } else if constexpr (OptionalInteger<Value>) {
    auto values = numbers<std::int64_t>(count);
    auto missing = numbers<bool>(count);
    std::int64_t* value = values.mutable_data();
    bool* absent = missing.mutable_data();
    for (const Row& row : rows) {
      const Value& item = value_of(row);
      *value++ = item ? static_cast<std::int64_t>(*item) : 0;
      *absent++ = !item;
    }
    return py::make_tuple("Int64", values, missing);
  } else if constexpr ((std::same_as<Value, std::string> || fields::WordedEnumeration<Value>)) {
    if (text == TextColumns::Categories) {
      return category_column(rows, value_of);
    }
    py::list column;
    for (const Row& row : rows) {
      column.append(python_value(value_of(row)));
    }
    return column;
  } else if constexpr (std::same_as<Value, std::vector<profile::MetadataEntry>>) {
    // The metadata of listed samples repeats with their steps: each distinct list becomes
    // one Python object that its rows share.
    std::unordered_map<std::string, py::object> made;
    std::string key;
    py::list column;
    for (const Row& row : rows) {
      const Value& entries = value_of(row);
      // Each text led by its length, so that no two lists share a key.
      key.clear();
      for (const auto& entry : entries) {
        for (const std::string* part : {&entry.name, &entry.value}) {
          key += std::to_string(part->size());
          key += ':';
          key += *part;
        }
      }
      auto found = made.find(key);
      if (found == made.end()) {
        found = made.emplace(key, python_value(entries)).first;
      }
      column.append(found->second);
    }
    return column;
  } else {
    py::list column;
    for (const Row& row : rows) {
      column.append(python_value(value_of(row)));
    }
    return column;
  }
}

template <fields::DescribedRecord Record, typename Row, typename Get>
void add_columns(py::dict& columns, const std::string& prefix, std::span<const Row> rows,
                 const Get& record_of, TextColumns text) {
  fields::for_each_field<Record>([&](const auto& field) {
    using Value = typename std::remove_cvref_t<decltype(field)>::value_type;
    const auto value_of = [&](const Row& row) -> const Value& { return field.of(record_of(row)); };
    const std::string name = prefix + std::string(field.name);
    if constexpr (fields::DescribedRecord<Value>) {
      add_columns<Value>(columns, field.prefix_columns ? name + "_" : prefix, rows, value_of, text);
    } else {
      columns[py::str(name)] = column_of<Value>(rows, value_of, text);
    }
  });
}

template <fields::DescribedRecord Record>
py::dict record_columns(std::span<const Record> rows, TextColumns text) {
  py::dict columns;
  add_columns<Record>(
      columns, "", rows, [](const Record& row) -> const Record& { return row; }, text);
  return columns;
}

// The listed samples of a query are many, and their words repeat.
template <fields::DescribedRecord Record>
constexpr TextColumns text_columns_of() {
  return std::same_as<Record, profile::SampleRecord> ? TextColumns::Categories
                                                     : TextColumns::Strings;
}

// A whole result: its lists of records as column dicts, nested records as dicts, every
// other field as a Python value.
template <fields::DescribedRecord Result>
py::dict result_object(const Result& result) {
  py::dict values;
  fields::for_each_field<Result>([&](const auto& field) {
    using Value = typename std::remove_cvref_t<decltype(field)>::value_type;
    const py::str name(std::string(field.name));
    if constexpr (fields::is_record_list<Value>) {
      using Record = typename Value::value_type;
      values[name] = record_columns<Record>(std::span<const Record>(field.of(result)),
                                            text_columns_of<Record>());
    } else if constexpr (fields::DescribedRecord<Value>) {
      values[name] = result_object(field.of(result));
    } else {
      values[name] = python_value(field.of(result));
    }
  });
  return values;
}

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

profile::Query parse_query(std::string_view document) {
  auto parsed = json::load_query(document, "query");
  if (!parsed) {
    throw py::value_error(parsed.error().message);
  }
  return std::move(*parsed);
}

// The listed samples of a query as the columns of its sample records, made from the steps:
// each step's words, numbers and metadata are looked up once, however many of its samples
// are listed, and the words come as categories.
py::dict listed_sample_columns(const LeanProfile& profile,
                               const std::vector<profile::ListedSample>& listed) {
  const std::size_t count = listed.size();
  auto physical_tile = numbers<std::int64_t>(count);
  auto offset = numbers<std::int64_t>(count);
  auto duration = numbers<std::int64_t>(count);
  auto phase = numbers<std::int64_t>(count);
  auto epoch = numbers<std::int64_t>(count);
  // kind, operation, kernel: codes by first appearance, as category_column makes them.
  constexpr std::size_t word_count = 3;
  std::array<py::array_t<std::int32_t>, word_count> codes{
      numbers<std::int32_t>(count), numbers<std::int32_t>(count), numbers<std::int32_t>(count)};
  std::array<std::unordered_map<std::string_view, std::int32_t>, word_count> code_of_word;
  std::array<py::list, word_count> categories;
  // Per step: its three codes, and its metadata list, made when its first sample is met.
  std::vector<std::array<std::int32_t, word_count>> codes_of_step(profile.steps.size(),
                                                                  {-1, -1, -1});
  std::vector<py::object> metadata_of_step(profile.steps.size());
  py::list metadata;
  for (std::size_t index = 0; index < count; ++index) {
    const profile::ListedSample& sample = listed[index];
    const package::ProfileStep& step = profile.steps.at(sample.step_id);
    auto& step_codes = codes_of_step[sample.step_id];
    if (step_codes[0] < 0) {
      const std::array<std::string_view, word_count> words{package::step_kind_name(step.kind),
                                                           step.operation, step.kernel};
      for (std::size_t word = 0; word < word_count; ++word) {
        const auto [entry, added] = code_of_word[word].try_emplace(
            words[word], static_cast<std::int32_t>(code_of_word[word].size()));
        if (added) {
          categories[word].append(py::str(std::string(words[word])));
        }
        step_codes[word] = entry->second;
      }
      py::list entries;
      for (const auto& entry : step.metadata) {
        py::dict item;
        item["name"] = py::str(entry.name);
        item["value"] = py::str(entry.value);
        entries.append(item);
      }
      metadata_of_step[sample.step_id] = entries;
    }
    const auto at = static_cast<py::ssize_t>(index);
    physical_tile.mutable_at(at) = sample.physical_tile;
    offset.mutable_at(at) = static_cast<std::int64_t>(sample.offset_cycles);
    duration.mutable_at(at) = sample.duration_cycles;
    phase.mutable_at(at) = step.phase;
    epoch.mutable_at(at) = step.epoch;
    for (std::size_t word = 0; word < word_count; ++word) {
      codes[word].mutable_at(at) = step_codes[word];
    }
    metadata.append(metadata_of_step[sample.step_id]);
  }
  py::dict columns;
  columns["physical_tile"] = physical_tile;
  columns["offset"] = offset;
  columns["duration"] = duration;
  columns["phase"] = phase;
  columns["epoch"] = epoch;
  columns["kind"] = py::make_tuple("category", codes[0], categories[0]);
  columns["operation"] = py::make_tuple("category", codes[1], categories[1]);
  columns["kernel"] = py::make_tuple("category", codes[2], categories[2]);
  columns["metadata"] = metadata;
  return columns;
}

py::dict query_columns(const LeanProfile& profile, std::string_view document) {
  const profile::Query parameters = parse_query(document);
  profile::QueryListing listing;
  {
    py::gil_scoped_release unlocked;
    listing = profile::query_listing(profile, parameters);
  }
  py::dict result = result_object(listing.result);
  result["samples"] = listed_sample_columns(profile, listing.samples);
  return result;
}

py::dict exchanges_columns(const LeanProfile& profile) {
  profile::ExchangeAnalysis analysis;
  {
    py::gil_scoped_release unlocked;
    analysis = profile::analyze_exchanges(profile);
  }
  return result_object(analysis);
}

py::dict exchange_causes_columns(const LeanProfile& profile) {
  profile::ExchangeCauses causes;
  {
    py::gil_scoped_release unlocked;
    causes = profile::exchange_causes(profile);
  }
  return result_object(causes);
}

// Both profiles under one query, as `vorn-profile diff` compares them.
py::dict diff_columns(const LeanProfile& base, const LeanProfile& changed,
                      std::string_view document, double threshold, double alpha) {
  const profile::Query parameters = parse_query(document);
  const profile::ComparisonOptions options{.threshold = threshold, .alpha = alpha};
  std::expected<profile::ProfileComparison, profile::Error> comparison;
  {
    py::gil_scoped_release unlocked;
    comparison = profile::compare_profiles(base, changed, parameters, options);
  }
  if (!comparison) {
    throw py::value_error(std::string(profile::error_message(comparison.error())));
  }
  return result_object(*comparison);
}

// Writes a document made by `make` to `path` as the program's -o does; a failure raises the
// OSError of its errno.
template <typename Make>
void write_document(const std::filesystem::path& path, const Make& make) {
  std::expected<void, io::Error> written;
  {
    py::gil_scoped_release unlocked;
    std::string out;
    make(out);
    written = io::write_output_file(path, out, io::RemovalOnSignal::Off);
  }
  if (!written) {
    raise_os_error(written.error().error_number, path);
  }
}

void write_report(const LeanProfile& profile, const std::filesystem::path& path,
                  std::uint64_t kernels, const std::string& title) {
  html::ReportOptions options;
  options.title = title;
  options.kernel_limit = kernels;
  write_document(path, [&](std::string& out) {
    html::render_report(out, html::gather_report(profile, options));
  });
}

// A run list of tiles such as "0-95,128" as a Python expression of the same tiles that
// `tiles=` takes: range(0, 96) for one run, [*range(0, 96), 128] for several.
std::string tiles_expression(std::string_view runs) {
  std::vector<std::string> parts;
  while (!runs.empty()) {
    const std::size_t comma = runs.find(',');
    const std::string_view run = runs.substr(0, comma);
    runs = comma == std::string_view::npos ? std::string_view() : runs.substr(comma + 1);
    const std::size_t dash = run.find('-');
    if (dash == std::string_view::npos) {
      parts.emplace_back(run);
    } else {
      const std::uint64_t last = std::stoull(std::string(run.substr(dash + 1)));
      parts.push_back("*range(" + std::string(run.substr(0, dash)) + ", " +
                      std::to_string(last + 1) + ")");
    }
  }
  if (parts.size() == 1 && parts.front().starts_with('*')) {
    return parts.front().substr(1);
  }
  std::string list = "[";
  for (const std::string& part : parts) {
    list += (list.size() > 1 ? ", " : "") + part;
  }
  return list + "]";
}

// The program's refusal of a trace past its limits, in the words of the package: the
// keyword arguments that would fit first, as they can be pasted.
std::string trace_refusal(const io::Error& error) {
  if (!error.trace_limits) {
    return error.message;
  }
  const io::TraceLimits& limits = *error.trace_limits;
  std::string fits;
  if (!limits.fitting_tiles.empty()) {
    fits = "tiles=" + tiles_expression(limits.fitting_tiles) + " fits";
  }
  if (limits.fits_without_activities) {
    fits += fits.empty() ? "no_activities=True fits" : ", as does no_activities=True";
  }
  fits += fits.empty() ? "cut it with" : "; or cut it with";
  const bool events = error.kind == io::ErrorKind::TooManyEvents;
  const char* limit = events ? "max_events" : "max_bytes";
  const std::string size =
      events ? "the trace would hold " + std::to_string(limits.event_count) + " events"
             : "the trace could take up to " + std::to_string(limits.estimated_bytes) + " bytes";
  return size + ", more than " + limit + " " +
         std::to_string(events ? limits.max_events : limits.max_bytes) + "; " + fits +
         " tiles, phases or from_offset/to_offset, or raise " + limit;
}

// The trace's options as `vorn-profile trace` takes them; the tiles must be in the profile.
py::dict write_trace(const LeanProfile& profile, const std::filesystem::path& path,
                     const std::set<std::uint32_t>& tiles, const std::set<std::uint32_t>& phases,
                     std::optional<std::uint64_t> from_offset,
                     std::optional<std::uint64_t> to_offset, std::uint64_t max_events,
                     std::uint64_t max_bytes, bool activities, std::uint32_t tiles_per_process,
                     std::uint32_t counter_bins, const std::string& process_name) {
  const std::uint64_t from = from_offset.value_or(0);
  const std::uint64_t to = to_offset.value_or(std::numeric_limits<std::uint64_t>::max());
  if (to <= from) {
    throw py::value_error("to_offset must be after from_offset: the window from " +
                          std::to_string(from) + " to " + std::to_string(to) + " is empty");
  }
  std::set<std::uint32_t> present;
  for (const auto& tile : profile.tiles) {
    present.insert(tile.physical_tile);
  }
  for (const std::uint32_t tile : tiles) {
    if (!present.contains(tile)) {
      throw py::value_error("no tile " + std::to_string(tile) + " in the profile (tiles)");
    }
  }
  trace::TraceOptions options;
  options.tiles = tiles;
  options.phases = phases;
  options.from_offset_cycles = from_offset;
  options.to_offset_cycles = to_offset;
  options.max_events = max_events;
  options.max_bytes = max_bytes;
  options.activities = activities;
  options.tiles_per_process = tiles_per_process;
  options.counter_bins = counter_bins;
  options.process_name = process_name;
  std::expected<trace::TraceEventCounts, io::Error> counts;
  std::expected<void, io::Error> written;
  {
    py::gil_scoped_release unlocked;
    const io::DocumentSource source = [&](const io::PieceWriter& write) {
      counts = trace::write_trace(write, profile, options);
      return counts.has_value() && write("\n");
    };
    written = io::write_output_file(path, source, io::RemovalOnSignal::Off);
  }
  if (!counts && counts.error().kind != io::ErrorKind::WriterStopped) {
    throw py::value_error(trace_refusal(counts.error()));
  }
  if (!written) {
    raise_os_error(written.error().error_number, path);
  }
  py::dict events;
  events["metadata"] = counts->metadata_count;
  events["supersteps"] = counts->superstep_count;
  events["samples"] = counts->sample_count;
  events["activities"] = counts->activity_count;
  events["counters"] = counts->counter_count;
  events["last_arrivals"] = counts->last_arrival_count;
  events["skipped_samples"] = counts->skipped_sample_count;
  return events;
}

// A factor or selector the library refuses, as ValueError with the library's sentence.
template <typename Value>
Value or_value_error(std::expected<Value, profile::Error> parsed, std::string_view what) {
  if (!parsed) {
    throw py::value_error(std::string(what) + ": " +
                          std::string(profile::error_message(parsed.error())));
  }
  return std::move(*parsed);
}

// `scales` holds (selector, factor) pairs of text, as the program's --scale takes them.
py::dict whatif_columns(const LeanProfile& profile, const py::list& scales, bool balance) {
  profile::WhatIf change{.changes = {}, .balance = balance};
  for (const py::handle pair : scales) {
    const auto selector = py::cast<std::string>(pair[py::int_(0)]);
    const auto factor = py::cast<std::string>(pair[py::int_(1)]);
    change.changes.push_back(
        {.selector = or_value_error(profile::parse_sample_selector(selector), selector),
         .factor = or_value_error(profile::parse_scale_factor(factor), factor)});
  }
  std::expected<profile::WhatIfResult, profile::Error> result;
  {
    py::gil_scoped_release unlocked;
    result = profile::what_if(profile, change);
  }
  return result_object(or_value_error(std::move(result), "whatif"));
}

py::dict advise_columns(const LeanProfile& profile, std::string_view group_by,
                        std::string_view factor) {
  profile::AdviceOptions options;
  if (group_by == "kernel") {
    options.group_by = profile::AdviceGroupBy::Kernel;
  } else if (group_by == "operation") {
    options.group_by = profile::AdviceGroupBy::Operation;
  } else if (group_by == "kind") {
    options.group_by = profile::AdviceGroupBy::Kind;
  } else {
    throw py::value_error("group_by is kernel, operation or kind, not " + std::string(group_by));
  }
  options.factor = or_value_error(profile::parse_scale_factor(factor), factor);
  std::expected<profile::AdviceResult, profile::Error> result;
  {
    py::gil_scoped_release unlocked;
    result = profile::advise(profile, options);
  }
  return result_object(or_value_error(std::move(result), "advise"));
}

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
  if (!database) {
    throw CalibrationFailure(std::string(profile::error_message(database.error())));
  }
  return calibration_result(*database, std::move(document));
}

// Writes a document Python holds (a calibration database) to `path` as the program's -o
// does; a failure raises the OSError of its errno.
void write_document_file(const std::filesystem::path& path, const py::bytes& document) {
  char* data = nullptr;
  py::ssize_t size = 0;
  if (PyBytes_AsStringAndSize(document.ptr(), &data, &size) != 0) {
    throw py::error_already_set();
  }
  std::expected<void, io::Error> written;
  {
    // `document` is immutable and held by the caller for the whole call.
    py::gil_scoped_release unlocked;
    written = io::write_output_file(path, std::string_view(data, static_cast<std::size_t>(size)),
                                    io::RemovalOnSignal::Off);
  }
  if (!written) {
    raise_os_error(written.error().error_number, path);
  }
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
    throw CalibrationFailure(std::string(profile::error_message(profile::Error::ClockMismatch)));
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

// The field names of a result record, in the order its documents have them.
template <fields::DescribedRecord Record>
py::list field_names() {
  py::list names;
  fields::for_each_field<Record>(
      [&names](const auto& field) { names.append(py::str(std::string(field.name))); });
  return names;
}

}  // namespace
}  // namespace vorn::python

PYBIND11_MODULE(_vorn, module) {
  using namespace vorn::python;
  module.doc() = "The C++ core of the vorn package; use the package `vorn` instead.";
  // The program's version, which the package shares.
  module.attr("version") = VORN_VERSION;

  // The columns of the result frames come from the one list of each record's fields.
  py::dict record_fields;
  record_fields["group"] = field_names<vorn::profile::GroupSummary>();
  record_fields["sample_record"] = field_names<vorn::profile::SampleRecord>();
  record_fields["boundary"] = field_names<vorn::profile::ExchangeBoundary>();
  record_fields["measurement"] = field_names<vorn::profile::CalibrationMeasurement>();
  record_fields["key"] = field_names<vorn::profile::CalibrationKey>();
  record_fields["applied_change"] = field_names<vorn::profile::AppliedChange>();
  record_fields["barrier_move"] = field_names<vorn::profile::BarrierMove>();
  record_fields["opportunity"] = field_names<vorn::profile::Opportunity>();
  module.attr("record_fields") = record_fields;

  py::register_exception<LoadFailure>(module, "LoadError", PyExc_ValueError);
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
      .def_readonly("profile_count", &vorn::profile::CalibrationObservations::profile_count,
                    "The profiles observed.\n\n    >>> vorn.observe_calibration(profile)"
                    ".profile_count\n    1")
      .def_readonly("clock_hz", &vorn::profile::CalibrationObservations::clock_hz,
                    "The clock of the first profile observed, in Hz.")
      .def_readonly("clocks_differ", &vorn::profile::CalibrationObservations::clocks_differ,
                    "Whether the profiles observed had different clocks: finishing them "
                    "raises CalibrationError.")
      .def_property_readonly(
          "key_count",
          [](const vorn::profile::CalibrationObservations& observations) {
            return observations.cycles.size();
          },
          "The kernel keys observed: the measurements the database will have.")
      .def("__eq__",
           [](const vorn::profile::CalibrationObservations& left,
              const vorn::profile::CalibrationObservations& right) { return left == right; })
      .def(py::pickle(&observations_state, &observations_from_state));

  module.def("load", &load, py::arg("path"));
  module.def("load_bytes", &load_bytes, py::arg("bytes"), py::arg("source_name"));
  module.def("packed_bytes", &packed_bytes, py::arg("profile"));
  module.def("generate", &generate, py::arg("tiles"), py::arg("supersteps"), py::arg("seed"),
             py::arg("clock_hz"));
  module.def("profile_json", &profile_json, py::arg("profile"), py::arg("inline_steps"));
  module.def("write_profile_file", &write_profile_file, py::arg("profile"), py::arg("path"),
             py::arg("inline_steps"));
  module.def("sample_columns", &sample_columns, py::arg("profile"), py::arg("shared_clock"),
             py::arg("with_steps"));
  module.def("step_columns", &step_columns, py::arg("profile"));
  module.def(
      "check_query", [](std::string_view document) { static_cast<void>(parse_query(document)); },
      py::arg("document"));
  module.def("query_columns", &query_columns, py::arg("profile"), py::arg("document"));
  module.def("exchanges_columns", &exchanges_columns, py::arg("profile"));
  module.def("exchange_causes_columns", &exchange_causes_columns, py::arg("profile"));
  module.def("diff_columns", &diff_columns, py::arg("base"), py::arg("new"), py::arg("document"),
             py::arg("threshold"), py::arg("alpha"));
  module.def("whatif_columns", &whatif_columns, py::arg("profile"), py::arg("scales"),
             py::arg("balance"));
  module.def("advise_columns", &advise_columns, py::arg("profile"), py::arg("group_by"),
             py::arg("factor"));
  module.def("write_report", &write_report, py::arg("profile"), py::arg("path"), py::arg("kernels"),
             py::arg("title"));
  module.def("write_trace", &write_trace, py::arg("profile"), py::arg("path"), py::arg("tiles"),
             py::arg("phases"), py::arg("from_offset"), py::arg("to_offset"), py::arg("max_events"),
             py::arg("max_bytes"), py::arg("activities"), py::arg("tiles_per_process"),
             py::arg("counter_bins"), py::arg("process_name"));
  module.def("calibrate_database", &calibrate_database, py::arg("profiles"), py::arg("target"),
             py::arg("build_id"));
  module.def("observe_calibration", &observe, py::arg("profile"));
  module.def("merge_observations", &merge, py::arg("parts"));
  module.def("merge_into", &merge_into, py::arg("pooled"), py::arg("part"));
  module.def("finish_calibration", &finish, py::arg("observations"), py::arg("target"),
             py::arg("build_id"));
  module.def("write_document_file", &write_document_file, py::arg("path"), py::arg("document"));
}
