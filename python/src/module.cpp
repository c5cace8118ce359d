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
// This file names what Python sees; bindings.hpp says which unit holds each function.
// Errors that Python must see become exceptions in errors.cpp, and only there.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <string_view>

#include "analysis_options.hpp"
#include "bindings.hpp"
#include "columns.hpp"
#include "errors.hpp"
#include "vorn/profile/calibration.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/profile/whatif.hpp"

namespace py = pybind11;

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
  // The options of the analyses, which the package's methods take as keywords.
  module.attr("analysis_options") = analysis_options();

  add_error_types(module);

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
  module.def("check_options", &check_options, py::arg("analysis"), py::arg("document"));
  module.def("query_columns", &query_columns, py::arg("profile"), py::arg("document"),
             py::arg("threads"));
  module.def("exchanges_columns", &exchanges_columns, py::arg("profile"), py::arg("threads"));
  module.def("exchange_causes_columns", &exchange_causes_columns, py::arg("profile"));
  module.def("diff_columns", &diff_columns, py::arg("base"), py::arg("new"),
             py::arg("query_document"), py::arg("document"), py::arg("threads"));
  module.def("whatif_columns", &whatif_columns, py::arg("profile"), py::arg("scales"),
             py::arg("balance"), py::arg("threads"));
  module.def("advise_columns", &advise_columns, py::arg("profile"), py::arg("document"),
             py::arg("threads"));
  module.def("write_report", &write_report, py::arg("profile"), py::arg("path"), py::arg("kernels"),
             py::arg("title"), py::arg("threads"));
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
