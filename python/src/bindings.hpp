// The functions that vorn._vorn binds (module.cpp), by the unit that holds them: the
// profile object and its loading (profiles.cpp), its samples and steps as columns
// (samples.cpp), each analysis (analyses.cpp, calibration.cpp) and writing files
// (writing.cpp). Errors become exceptions in errors.cpp alone; every call that reads or
// analyses a profile lets go of the GIL while the C++ code runs.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vorn/package/lean_profile.hpp"
#include "vorn/profile/calibration.hpp"
#include "vorn/profile/query.hpp"

namespace vorn::python {

namespace py = pybind11;

using package::LeanProfile;
using package::LeanSample;
using profile::CalibrationObservations;

// Profiles are shared between Python objects and the numpy views of their samples. Python
// gets no way to change a profile, so the views can be handed out read-only and kept.
using SharedProfile = std::shared_ptr<package::LeanProfile>;

// profiles.cpp
SharedProfile load(const std::filesystem::path& path);
SharedProfile load_bytes(const py::bytes& bytes, const std::string& source_name);
py::bytes packed_bytes(const package::LeanProfile& profile);
SharedProfile generate(const py::handle& tiles, const py::handle& supersteps,
                       const py::handle& seed, const py::handle& clock_hz);

// samples.cpp
py::dict sample_columns(const py::object& owner, bool shared_clock, bool with_steps);
py::dict step_columns(const package::LeanProfile& profile);

// analyses.cpp
profile::Query parse_query(std::string_view document);
// Each analysis takes the `threads=` of the Python call, as the program's --threads.
py::dict query_columns(const package::LeanProfile& profile, std::string_view document,
                       unsigned threads);
py::dict exchanges_columns(const package::LeanProfile& profile, unsigned threads);
py::dict exchange_causes_columns(const package::LeanProfile& profile);
py::dict diff_columns(const package::LeanProfile& base, const package::LeanProfile& changed,
                      std::string_view query_document, std::string_view document, unsigned threads);
py::dict whatif_columns(const package::LeanProfile& profile, const py::list& scales, bool balance,
                        unsigned threads);
py::dict advise_columns(const package::LeanProfile& profile, std::string_view document,
                        unsigned threads);

// calibration.cpp
py::dict calibrate_database(const py::sequence& profile_objects, std::string_view target,
                            std::string_view build_id);
py::dict finish(const profile::CalibrationObservations& observations, std::string_view target,
                std::string_view build_id);
profile::CalibrationObservations observe(const package::LeanProfile& profile);
profile::CalibrationObservations merge(const py::sequence& part_objects);
void merge_into(profile::CalibrationObservations& pooled, profile::CalibrationObservations& part);
py::tuple observations_state(const profile::CalibrationObservations& observations);
profile::CalibrationObservations observations_from_state(const py::tuple& state);

// writing.cpp
py::bytes profile_json(const package::LeanProfile& profile, bool inline_steps);
void write_profile_file(const package::LeanProfile& profile, const std::filesystem::path& path,
                        bool inline_steps);
void write_report(const package::LeanProfile& profile, const std::filesystem::path& path,
                  std::uint64_t kernels, const std::string& title, unsigned threads);
py::dict write_trace(const package::LeanProfile& profile, const std::filesystem::path& path,
                     const std::set<std::uint32_t>& tiles, const std::set<std::uint32_t>& phases,
                     std::optional<std::uint64_t> from_offset,
                     std::optional<std::uint64_t> to_offset, std::uint64_t max_events,
                     std::uint64_t max_bytes, bool activities, std::uint32_t tiles_per_process,
                     std::uint32_t counter_bins, const std::string& process_name);
void write_document_file(const std::filesystem::path& path, const py::bytes& document);

}  // namespace vorn::python
