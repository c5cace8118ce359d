#include "vorn/json/write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "utf8.hpp"

namespace vorn::json {

namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";

// Whether the byte can be copied into a JSON string as it is; bytes of 0x80 and above
// are copied only as part of a well-formed UTF-8 sequence.
constexpr bool plain_ascii(unsigned char byte) noexcept {
  return byte >= 0x20U && byte < 0x80U && byte != '"' && byte != '\\';
}

void append_escape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += hex_digits[byte >> 4U];
      out += hex_digits[byte & 0xFU];
      return;
  }
}

template <typename T>
requires std::unsigned_integral<T> &&
    (!std::same_as<T, bool>)void append_value(std::string& out, T value) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

void append_value(std::string& out, bool value) {
  out += value ? "true" : "false";
}

void append_value(std::string& out, double value) {
  append_double(out, value);
}

void append_value(std::string& out, const std::string& value) {
  append_string(out, value);
}

template <typename T>
void append_value(std::string& out, const std::optional<T>& value) {
  if (value) {
    append_value(out, *value);
  } else {
    out += "null";
  }
}

// Keys in the map's own order, which for std::string is ascending byte order.
void append_value(std::string& out, const std::map<std::string, std::string>& values) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : values) {
    if (!first) {
      out += ',';
    }
    first = false;
    append_string(out, name);
    out += ':';
    append_string(out, value);
  }
  out += '}';
}

template <typename Range, typename WriteElement>
void append_array(std::string& out, const Range& elements, WriteElement write_element) {
  out += '[';
  bool first = true;
  for (const auto& element : elements) {
    if (!first) {
      out += ',';
    }
    first = false;
    write_element(out, element);
  }
  out += ']';
}

// Writes one object: the braces, the commas and the quoted field names. Field names are
// the records' own identifiers, which need no escaping.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  ~ObjectWriter() { out_ += '}'; }

  // Starts a field whose value the caller appends next.
  std::string& key(std::string_view name) {
    out_ += first_ ? "\"" : ",\"";
    first_ = false;
    out_ += name;
    out_ += "\":";
    return out_;
  }

  template <typename T>
  ObjectWriter& field(std::string_view name, const T& value) {
    append_value(key(name), value);
    return *this;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

template <typename Metadata>
void append_metadata(std::string& out, const std::vector<Metadata>& entries) {
  append_array(out, entries, [](std::string& o, const Metadata& entry) {
    ObjectWriter{o}.field("name", entry.name).field("value", entry.value);
  });
}

void append_group(std::string& out, const profile::GroupSummary& group) {
  ObjectWriter{out}
      .field("name", group.name)
      .field("dimensions", group.dimensions)
      .field("sample_count", group.sample_count)
      .field("tile_count", group.tile_count)
      .field("phase_count", group.phase_count)
      .field("phase_cycles", group.phase_cycles)
      .field("phase_ms", group.phase_ms)
      .field("work_cycles", group.work_cycles)
      .field("average_active_tiles", group.average_active_tiles)
      .field("useful_cycles", group.useful_cycles)
      .field("estimated_work_cycles", group.estimated_work_cycles)
      .field("useful_utilization", group.useful_utilization)
      .field("work_lane_occupancy", group.work_lane_occupancy)
      .field("device_useful_utilization", group.device_useful_utilization)
      .field("mean_cycles", group.mean_cycles)
      .field("p50_cycles", group.p50_cycles)
      .field("p95_cycles", group.p95_cycles)
      .field("maximum_cycles", group.maximum_cycles)
      .field("first_offset", group.first_offset)
      .field("last_offset", group.last_offset);
}

void append_sample_record(std::string& out, const profile::SampleRecord& sample) {
  ObjectWriter object{out};
  object.field("physical_tile", sample.physical_tile)
      .field("offset", sample.offset)
      .field("duration", sample.duration)
      .field("phase", sample.phase)
      .field("epoch", sample.epoch)
      .field("kind", sample.kind)
      .field("operation", sample.operation)
      .field("kernel", sample.kernel);
  append_metadata(object.key("metadata"), sample.metadata);
}

void append_boundary(std::string& out, const profile::ExchangeBoundary& boundary) {
  ObjectWriter{out}
      .field("epoch", boundary.epoch)
      .field("phase", boundary.phase)
      .field("first_entry", boundary.first_entry)
      .field("last_entry", boundary.last_entry)
      .field("last_exit", boundary.last_exit)
      .field("last_arriving_tile", boundary.last_arriving_tile)
      .field("arrival_spread_cycles", boundary.arrival_spread_cycles)
      .field("after_last_arrival_cycles", boundary.after_last_arrival_cycles)
      .field("scheduled_event_cycles", boundary.scheduled_event_cycles);
}

void append_summary(std::string& out, const profile::ExchangeActivitySummary& summary) {
  ObjectWriter{out}
      .field("exchange_samples", summary.exchange_samples)
      .field("described_samples", summary.described_samples)
      .field("send_intervals", summary.send_intervals)
      .field("receive_intervals", summary.receive_intervals)
      .field("partner_busy_intervals", summary.partner_busy_intervals)
      .field("estimated_send_work_cycles", summary.estimated_send_work_cycles)
      .field("estimated_receive_work_cycles", summary.estimated_receive_work_cycles)
      .field("estimated_simultaneous_work_cycles", summary.estimated_simultaneous_work_cycles)
      .field("estimated_partner_busy_work_cycles", summary.estimated_partner_busy_work_cycles)
      .field("estimated_idle_work_cycles", summary.estimated_idle_work_cycles)
      .field("measured_phase_cycles", summary.measured_phase_cycles)
      .field("scheduled_event_cycles", summary.scheduled_event_cycles)
      .field("arrival_wait_cycles", summary.arrival_wait_cycles)
      .field("phase_boundary_cycles", summary.phase_boundary_cycles);
}

void append_measurement(std::string& out, const profile::CalibrationMeasurement& measurement) {
  ObjectWriter object{out};
  ObjectWriter{object.key("key")}
      .field("kernel", measurement.key.kernel)
      .field("dimensions", measurement.key.dimensions);
  object.field("samples", measurement.samples)
      .field("minimum_cycles", measurement.minimum_cycles)
      .field("median_cycles", measurement.median_cycles)
      .field("p95_cycles", measurement.p95_cycles)
      .field("maximum_cycles", measurement.maximum_cycles);
}

void append_activity(std::string& out, const package::ProfileExchangeActivity& activity) {
  ObjectWriter object{out};
  append_string(object.key("kind"), package::exchange_activity_kind_name(activity.kind));
  object.field("start_cycle", activity.start_cycle).field("end_cycle", activity.end_cycle);
  if (activity.fanout != 0) {
    object.field("fanout", activity.fanout);
  }
  if (activity.paired) {
    object.field("paired", activity.paired);
  }
}

// Fields at their default are left out: the documents are large and the reader fills
// the defaults back in.
void append_step(std::string& out, const package::ProfileStep& step) {
  ObjectWriter object{out};
  if (step.local_index != 0) {
    object.field("local_index", step.local_index);
  }
  if (step.phase != 0) {
    object.field("phase", step.phase);
  }
  if (step.epoch != 0) {
    object.field("epoch", step.epoch);
  }
  if (!step.operation.empty()) {
    object.field("operation", step.operation);
  }
  append_string(object.key("kind"), package::step_kind_name(step.kind));
  if (!step.kernel.empty()) {
    object.field("kernel", step.kernel);
  }
  if (!step.metadata.empty()) {
    append_metadata(object.key("metadata"), step.metadata);
  }
  if (!step.exchange_activities.empty()) {
    append_array(object.key("exchange_activities"), step.exchange_activities, append_activity);
  }
  if (step.exchange_event_cycles != 0) {
    object.field("exchange_event_cycles", step.exchange_event_cycles);
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run_start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (plain_ascii(byte)) {
      ++at;
      continue;
    }
    if (byte >= 0x80U) {
      if (const std::size_t length = detail::utf8_sequence_length(text, at); length != 0) {
        at += length;
        continue;
      }
    }
    out.append(text.substr(run_start, at - run_start));
    if (byte >= 0x80U) {
      out += "\\ufffd";
    } else {
      append_escape(out, byte);
    }
    ++at;
    run_start = at;
  }
  out.append(text.substr(run_start));
  out += '"';
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::array<char, 32> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  const std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  out += text;
  // A bare integer such as "2" would read back as an integer in many languages; the
  // ".0" keeps the field a floating-point number for them.
  if (text.find_first_of(".e") == std::string_view::npos) {
    out += ".0";
  }
}

void write_query_report(std::string& out, const profile::QueryReport& report) {
  ObjectWriter object{out};
  object.field("clock_hz", report.clock_hz)
      .field("tile_count", report.tile_count)
      .field("sample_count", report.sample_count)
      .field("matched_sample_count", report.matched_sample_count)
      .field("profile_span_cycles", report.profile_span_cycles)
      .field("profile_span_ms", report.profile_span_ms)
      .field("at_offset", report.at_offset);
  append_array(object.key("groups"), report.groups, append_group);
  append_array(object.key("samples"), report.samples, append_sample_record);
}

void write_exchanges(std::string& out, const std::vector<profile::ExchangeBoundary>& boundaries,
                     const profile::ExchangeActivitySummary& summary) {
  ObjectWriter object{out};
  append_array(object.key("boundaries"), boundaries, append_boundary);
  append_summary(object.key("summary"), summary);
}

void write_calibration(std::string& out, const profile::CalibrationDatabase& database) {
  ObjectWriter object{out};
  object.field("schema_version", database.schema_version)
      .field("target", database.target)
      .field("build_id", database.build_id)
      .field("clock_hz", database.clock_hz);
  append_array(object.key("measurements"), database.measurements, append_measurement);
}

void write_profile(std::string& out, const package::LeanProfile& profile, StepForm form) {
  ObjectWriter object{out};
  object.field("clock_hz", profile.clock_hz);
  if (form == StepForm::Table) {
    append_array(object.key("steps"), profile.steps, append_step);
  }
  append_array(object.key("tiles"), profile.tiles,
               [&](std::string& tile_out, const package::LeanTile& tile) {
                 ObjectWriter tile_object{tile_out};
                 tile_object.field("physical_tile", tile.physical_tile);
                 std::string& samples_out = tile_object.key("samples");
                 samples_out += '[';
                 bool first = true;
                 for (const auto& sample : package::samples_of(profile, tile)) {
                   const package::ProfileStep* step = package::step_of(profile, sample);
                   if (step == nullptr) {
                     continue;  // no step to write: the document could not say what ran
                   }
                   if (!first) {
                     samples_out += ',';
                   }
                   first = false;
                   ObjectWriter sample_object{samples_out};
                   std::string& step_out = sample_object.key("step");
                   if (form == StepForm::Table) {
                     append_value(step_out, sample.step_id);
                   } else {
                     append_step(step_out, *step);
                   }
                   sample_object.field("start_cycle", sample.start_cycle)
                       .field("end_cycle", sample.end_cycle);
                 }
                 samples_out += ']';
               });
}

void write_profile(std::string& out, const package::ProfileReport& report, StepForm form) {
  write_profile(out, package::to_lean(report), form);
}

std::string query_report_json(const profile::QueryReport& report) {
  std::string out;
  write_query_report(out, report);
  return out;
}

std::string exchanges_json(const std::vector<profile::ExchangeBoundary>& boundaries,
                           const profile::ExchangeActivitySummary& summary) {
  std::string out;
  write_exchanges(out, boundaries, summary);
  return out;
}

std::string calibration_json(const profile::CalibrationDatabase& database) {
  std::string out;
  write_calibration(out, database);
  return out;
}

std::string profile_json(const package::LeanProfile& profile, StepForm form) {
  std::string out;
  write_profile(out, profile, form);
  return out;
}

std::string profile_json(const package::ProfileReport& report, StepForm form) {
  std::string out;
  write_profile(out, report, form);
  return out;
}

}  // namespace vorn::json
