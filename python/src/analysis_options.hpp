// The analyses' option lists (vorn/fields/options.hpp) as Python sees them, so that the
// package's methods take their keywords, defaults and words from the one declaration.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace vorn::python {

// `_vorn.analysis_options`: for each analysis by name, its options in order, each a dict of
// "name", "flag", "help", "shape" (the word of its `OptionShape`), "role" ("filter" or
// "result", the word of its `OptionRole`), "words" (for words, in
// the enumeration's order) and "default" (the value the options record starts with, as the
// keyword takes it).
[[nodiscard]] pybind11::dict analysis_options();

// `_vorn.check_options`: raises ValueError with the reader's message when `document` is no
// options document of `analysis` (its name, such as "query"), or no analysis has that name.
void check_options(std::string_view analysis, std::string_view document);

}  // namespace vorn::python
