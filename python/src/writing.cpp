// Files that Python writes as the program's -o does, by the same code: a profile in the
// form its name asks for, the report page, the trace and the calibration database.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bindings.hpp"
#include "errors.hpp"
#include "vorn/html/report.hpp"
#include "vorn/io/output_file.hpp"
#include "vorn/json/profile_output.hpp"
#include "vorn/json/write.hpp"
#include "vorn/trace/trace.hpp"

namespace py = pybind11;

namespace vorn::python {
namespace {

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
    raise_error(written.error(), path);
  }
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

}  // namespace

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

// Writes the profile to `path` in the form its name asks for, as the program's generate -o
// does (vorn/json/profile_output.hpp); a failure raises the OSError of its errno, as
// Python's own file functions do.
void write_profile_file(const LeanProfile& profile, const std::filesystem::path& path,
                        bool inline_steps) {
  if (inline_steps && json::profile_form_for(path) == json::ProfileForm::Packed) {
    throw py::value_error(
        "inline_steps is a form of the JSON document; a packed profile has one form");
  }
  std::expected<void, io::Error> written;
  {
    py::gil_scoped_release unlocked;
    // The interpreter keeps its own signal handlers.
    written = json::write_profile_file(
        path, profile, inline_steps ? json::StepForm::Inline : json::StepForm::Table,
        io::RemovalOnSignal::Off);
  }
  if (!written) {
    raise_error(written.error(), path);
  }
}

void write_report(const LeanProfile& profile, const std::filesystem::path& path,
                  std::uint64_t kernels, const std::string& title, unsigned threads) {
  html::ReportOptions options;
  options.title = title;
  options.kernel_limit = kernels;
  write_document(path, [&](std::string& out) {
    html::render_report(out, html::gather_report(profile, options, {.threads = threads}));
  });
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
    raise_error(counts.error(), path, trace_refusal(counts.error()));
  }
  if (!written) {
    raise_error(written.error(), path);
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
    raise_error(written.error(), path);
  }
}

}  // namespace vorn::python
