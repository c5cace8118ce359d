// The profile object's making: loaded from a file or from bytes, packed for pickling, or
// generated.
#include <fcntl.h>
#include <pybind11/pybind11.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "bindings.hpp"
#include "errors.hpp"
#include "vorn/json/read.hpp"
#include "vorn/packed/packed_profile.hpp"
#include "vorn/synthetic/generate.hpp"

namespace py = pybind11;

namespace vorn::python {
namespace {

// The generator's own limits, as the program's `generate` command enforces them.
constexpr std::uint32_t largest_generator_count = synthetic::largest_tiles_or_supersteps;

SharedProfile loaded_or_raise(std::expected<LeanProfile, io::Error> loaded) {
  return std::make_shared<LeanProfile>(value_or_raise(std::move(loaded)));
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

}  // namespace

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

}  // namespace vorn::python
