// The libraries' errors as Python sees them: the one place that picks each one's exception.
//
// The class of an error comes from the library (`is_usage_error` beside `profile::Error` and
// `io::ErrorKind`): what the caller asked for and cannot have is ValueError, as Python's
// own functions answer a bad argument. A data problem is the exception of what cannot be
// had: the OSError of a file's errno (FileNotFoundError, PermissionError, ...), as open()
// raises it; LoadError (a ValueError) for a document that cannot be read; CalibrationError
// for profiles that cannot be calibrated together; ProfileError, its base, for a profile
// another analysis cannot take as it is.
#pragma once

#include <pybind11/pybind11.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "vorn/io/error.hpp"
#include "vorn/profile/error.hpp"

namespace vorn::python {

// Adds LoadError, ProfileError and CalibrationError to the module.
void add_error_types(pybind11::module_& module);

// `context` (the argument or analysis, "whatif") leads the library's sentence when given.
[[noreturn]] void raise_error(profile::Error error, std::string_view context = {});

// `file` is the file behind an errno; `message` says the error in the package's words where
// the library's name the program's options.
[[noreturn]] void raise_error(const io::Error& error, const std::filesystem::path& file,
                              std::string_view message);
[[noreturn]] void raise_error(const io::Error& error, const std::filesystem::path& file = {});

// What the query reader refuses in a document made of the caller's keyword arguments: the
// caller's to change (ValueError), whatever its kind says of a document read from a file.
[[noreturn]] void raise_argument_error(const io::Error& error);

// The OSError of `error_number` for `path`; Python picks its subclass from the number.
[[noreturn]] void raise_os_error(int error_number, const std::filesystem::path& path);

template <typename Value>
Value value_or_raise(std::expected<Value, profile::Error> result, std::string_view context = {}) {
  if (!result) {
    raise_error(result.error(), context);
  }
  return std::move(*result);
}

template <typename Value>
Value value_or_raise(std::expected<Value, io::Error> result,
                     const std::filesystem::path& file = {}) {
  if (!result) {
    raise_error(result.error(), file);
  }
  return std::move(*result);
}

}  // namespace vorn::python
