/*
 * Turns library errors into Python exceptions thrown through C++ as `py::error_already_set`. The
 * overloads of `raise_error` choose an exception class; text messages then go through
 * `raise_text`, errno values through `raise_os_error`. `add_error_types` must run first, because
 * the class pointers these functions share are null until then. Raising touches Python objects, so
 * the caller must hold the GIL.
 */
#include "errors.hpp"

#include <cstring>
#include <string>

namespace py = pybind11;

namespace vorn::python {
namespace {

// Made once, when the module is imported, and kept for the interpreter's life.
PyObject* load_error_type = nullptr;
PyObject* profile_error_type = nullptr;
PyObject* calibration_error_type = nullptr;

// Messages quote file names, which need not be UTF-8: the bytes that are not become \xNN
// escapes rather than a UnicodeDecodeError in place of the error.
[[noreturn]] void raise_text(PyObject* type, std::string_view message) {
  const auto text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
      message.data(), static_cast<py::ssize_t>(message.size()), "backslashreplace"));
  if (!text) {
    throw py::error_already_set();
  }
  // `error_already_set` takes over the interpreter's pending error when constructed, so the error
  // must be set before the throw.
  PyErr_SetObject(type, text.ptr());
  throw py::error_already_set();
}

PyObject* new_type(const char* name, const char* doc, PyObject* base) {
  PyObject* type = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  if (type == nullptr) {
    throw py::error_already_set();
  }
  return type;
}

}  // namespace

void add_error_types(py::module_& module) {
  load_error_type = new_type("vorn._vorn.LoadError",
                             "A document that cannot be read, with the program's one-line message.",
                             PyExc_ValueError);
  profile_error_type =
      new_type("vorn._vorn.ProfileError",
               "A profile that an analysis cannot take as it is, with the library's sentence.",
               PyExc_Exception);
  // Takes `profile_error_type` as its base, so it must be made after it: with a null base Python
  // would derive the class from Exception, and `except ProfileError` would miss it.
  calibration_error_type =
      new_type("vorn._vorn.CalibrationError",
               "Profiles that cannot be calibrated together: none, or different clocks.",
               profile_error_type);
  // `add_object` takes a reference of its own, so the static pointers stay valid even if Python
  // code deletes the module's attribute.
  module.add_object("LoadError", py::handle(load_error_type));
  module.add_object("ProfileError", py::handle(profile_error_type));
  module.add_object("CalibrationError", py::handle(calibration_error_type));
}

void raise_error(profile::Error error, std::string_view context) {
  std::string message(context);
  message += context.empty() ? "" : ": ";
  message += profile::error_message(error);
  // Usage errors are settled first. With context "whatif" the text reads "whatif: " and then the
  // library's sentence.
  if (profile::is_usage_error(error)) {
    raise_text(PyExc_ValueError, message);
  }
  const bool calibration =
      error == profile::Error::NoProfiles || error == profile::Error::ClockMismatch;
  raise_text(calibration ? calibration_error_type : profile_error_type, message);
}

void raise_error(const io::Error& error, const std::filesystem::path& file,
                 std::string_view message) {
  if (io::is_usage_error(error.kind)) {
    raise_text(PyExc_ValueError, message);
  }
  // A nonzero errno wins over `message`, which is then dropped: Python gets the system's text and
  // the path.
  if (error.error_number != 0) {
    raise_os_error(error.error_number, file);
  }
  // A compressor that failed: the file's error, without an errno.
  raise_text(error.kind == io::ErrorKind::Unwritable ? PyExc_OSError : load_error_type, message);
}

void raise_error(const io::Error& error, const std::filesystem::path& file) {
  raise_error(error, file, error.message);
}

void raise_argument_error(const io::Error& error) {
  raise_text(PyExc_ValueError, error.message);
}

void raise_os_error(int error_number, const std::filesystem::path& path) {
  const py::object error =
      py::module_::import("builtins")
          .attr("OSError")(error_number, std::strerror(error_number),
                           py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
                               path.c_str(), static_cast<py::ssize_t>(path.native().size()))));
  // Calling OSError with an errno may return a subclass, ENOENT giving FileNotFoundError, so the
  // type is read from the object made.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

}  // namespace vorn::python
