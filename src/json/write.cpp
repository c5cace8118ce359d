/*
 * Turns profiles and analysis results into JSON text, appended to a string the caller owns. Query
 * results, exchange analyses and calibration data go through the generic record writer, while
 * profile documents are built piece by piece: `begin` opens the object, `append_tile` adds one
 * tile per call and `end` closes what `begin` left open. These calls must come in that order on
 * the same string, because the writer itself keeps only the steps, the chosen step form and
 * whether a comma is due. The functions that return a string wrap the appending ones.
 */
#include "vorn/json/write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>

#include "common/utf8.hpp"
#include "profile_schema.hpp"

namespace vorn::json {

namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";

// Whether the byte can be copied into a JSON string as it is; bytes of 0x80 and above
// are copied only as part of a well-formed UTF-8 sequence.
constexpr bool plain_ascii(unsigned char byte) noexcept {
  // DEL (0x7F) counts as plain: JSON demands escapes only below 0x20 and for the quote and the
  // backslash.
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

using detail::append_array;
using detail::append_value;
using detail::ObjectWriter;

namespace schema = detail::profile_schema;
using schema::ActivityField;
using schema::MetadataField;
using schema::RootField;
using schema::SampleField;
using schema::StepField;
using schema::TileField;

// The profile document's objects are written with their fields in the order of their schema;
// fields at their default are left out: the documents are large and the readers fill the
// defaults back in.

void append_activity(std::string& out, const package::ProfileExchangeActivity& activity) {
  // The assertion compares only the number of fields, so a new schema field stops the build here,
  // but a changed order has to be carried over by hand.
  static_assert(schema::activity.size() == 5,
                "each field of an activity is written here, in the schema's order");
  ObjectWriter object{out};
  append_string(object.key(schema::activity.name(ActivityField::kind)),
                package::exchange_activity_kind_name(activity.kind));
  // Both cycles are written even when 0, unlike the fields below, where a missing key stands for 0
  // or false.
  object.field(schema::activity.name(ActivityField::start_cycle), activity.start_cycle)
      .field(schema::activity.name(ActivityField::end_cycle), activity.end_cycle);
  if (activity.fanout != 0) {
    object.field(schema::activity.name(ActivityField::fanout), activity.fanout);
  }
  if (activity.paired) {
    object.field(schema::activity.name(ActivityField::paired), activity.paired);
  }
}

void append_metadata_entry(std::string& out, const package::ProfileMetadata& entry) {
  static_assert(schema::metadata.size() == 2,
                "each field of a metadata entry is written here, in the schema's order");
  // No call closes the object, which leaves that to the end of the temporary writer's life, at the
  // end of this statement.
  ObjectWriter{out}
      .field(schema::metadata.name(MetadataField::name), entry.name)
      .field(schema::metadata.name(MetadataField::value), entry.value);
}

void append_step(std::string& out, const package::ProfileStep& step) {
  static_assert(schema::step.size() == 9,
                "each field of a step is written here, in the schema's order");
  ObjectWriter object{out};
  if (step.local_index != 0) {
    object.field(schema::step.name(StepField::local_index), step.local_index);
  }
  if (step.phase != 0) {
    object.field(schema::step.name(StepField::phase), step.phase);
  }
  if (step.epoch != 0) {
    object.field(schema::step.name(StepField::epoch), step.epoch);
  }
  if (!step.operation.empty()) {
    object.field(schema::step.name(StepField::operation), step.operation);
  }
  // The kind has no default to fall back on, so it is written for every step; a step with all else
  // at its default still names its kind.
  append_string(object.key(schema::step.name(StepField::kind)), package::step_kind_name(step.kind));
  if (!step.kernel.empty()) {
    object.field(schema::step.name(StepField::kernel), step.kernel);
  }
  if (!step.metadata.empty()) {
    append_array(object.key(schema::step.name(StepField::metadata)), step.metadata,
                 append_metadata_entry);
  }
  if (!step.exchange_activities.empty()) {
    append_array(object.key(schema::step.name(StepField::exchange_activities)),
                 step.exchange_activities, append_activity);
  }
  if (step.exchange_event_cycles != 0) {
    object.field(schema::step.name(StepField::exchange_event_cycles), step.exchange_event_cycles);
  }
}

// A field name of the document's object, written by hand since that object stays open
// across calls: `"name":` after `separator`.
void append_root_key(std::string& out, char separator, RootField field) {
  // The separator is `{` for the first field, which opens the object, and `,` for later ones. The
  // name goes out unescaped, so schema names must not contain characters that JSON escapes.
  out += separator;
  out += '"';
  out += schema::root.name(field);
  out += "\":";
}

}  // namespace

// Copies unbroken runs of acceptable bytes at once and stops only where something must be
// replaced. For `a`, newline, `b`, the run `a` is flushed at index 1, the escape follows,
// `run_start` becomes 2 and the final append adds `b`.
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
      // A length of 0 means no well-formed sequence starts here; otherwise the whole sequence
      // joins the current run, so its continuation bytes are never examined alone.
      if (const std::size_t length = common::utf8_sequence_length(text, at); length != 0) {
        at += length;
        continue;
      }
    }
    out.append(text.substr(run_start, at - run_start));
    // Each offending byte becomes one U+FFFD and only that byte is skipped, so decoding resumes at
    // the very next one and the output stays valid UTF-8.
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
  // JSON has no spelling for NaN or the infinities, so a reader must accept null where it expects
  // a number.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest round-trip form of a double takes at most 24 characters, so `to_chars` cannot run
  // out of room and its error code needs no check.
  std::array<char, 32> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  const std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  out += text;
  // A bare integer such as "2" would read back as an integer in many languages; the
  // ".0" keeps the field a floating-point number for them.
  if (text.find_first_of(".e") == std::string_view::npos) {
    // 2.0 arrives as `2` and becomes `2.0`, while `1e+22` already has an exponent and is left
    // alone.
    out += ".0";
  }
}

void write_query_result(std::string& out, const profile::QueryResult& result) {
  write_record(out, result);
}

void write_exchanges(std::string& out, const profile::ExchangeAnalysis& exchanges) {
  write_record(out, exchanges);
}

// The same object from the two parts held apart, under the names of `ExchangeAnalysis`.
void write_exchanges(std::string& out, const std::vector<profile::ExchangeBoundary>& boundaries,
                     const profile::ExchangeActivitySummary& summary) {
  // The binding compiles only while the record lists exactly two fields, and it relies on the
  // boundaries being listed before the summary.
  const auto& [boundaries_field, summary_field] =
      fields::RecordFields<profile::ExchangeAnalysis>::list;
  ObjectWriter{out}.field(boundaries_field.name, boundaries).field(summary_field.name, summary);
}

void write_calibration(std::string& out, const profile::CalibrationDatabase& database) {
  write_record(out, database);
}

// The steps are viewed, not copied: they must stay alive and unchanged until the last
// `append_tile`.
ProfileDocumentWriter::ProfileDocumentWriter(std::span<const package::ProfileStep> steps,
                                             StepForm form)
    : steps_(steps), form_(form) {}

// Leaves the tiles array and the outer object open. In the table form all steps are written in
// their original order, so a sample's `step_id` is already its index in the table.
void ProfileDocumentWriter::begin(std::string& out, std::uint64_t clock_hz) {
  static_assert(schema::root.size() == 3, "each field of the document's object is written here");
  // The steps table comes before the tiles, so that a reader meets it before the indices
  // into it.
  append_root_key(out, '{', RootField::clock_hz);
  append_value(out, clock_hz);
  if (form_ == StepForm::Table) {
    append_root_key(out, ',', RootField::steps);
    append_array(out, steps_, append_step);
  }
  append_root_key(out, ',', RootField::tiles);
  out += '[';
  // Resetting the flag here lets the same writer start another document after `end`.
  first_tile_ = true;
}

void ProfileDocumentWriter::append_tile(std::string& out, std::uint32_t physical_tile,
                                        std::span<const package::LeanSample> samples) {
  if (!first_tile_) {
    out += ',';
  }
  first_tile_ = false;
  static_assert(schema::tile.size() == 2 && schema::sample.size() == 3,
                "each field of a tile and of a sample is written here, in the schema's order");
  ObjectWriter tile_object{out};
  tile_object.field(schema::tile.name(TileField::physical_tile), physical_tile);
  std::string& samples_out = tile_object.key(schema::tile.name(TileField::samples));
  samples_out += '[';
  // A flag rather than the loop index decides on the comma, since leading samples may be skipped.
  // With 2 steps and step ids 9 and 1, the first is dropped and the second is written without a
  // comma before it.
  bool first = true;
  for (const auto& sample : samples) {
    if (sample.step_id >= steps_.size()) {
      continue;  // no step to write: the document could not say what ran
    }
    if (!first) {
      samples_out += ',';
    }
    first = false;
    // Declared inside the loop so that each sample's object is finished before the next comma or
    // the closing bracket is appended.
    ObjectWriter sample_object{samples_out};
    std::string& step_out = sample_object.key(schema::sample.name(SampleField::step));
    if (form_ == StepForm::Table) {
      append_value(step_out, sample.step_id);
    } else {
      append_step(step_out, steps_[sample.step_id]);
    }
    sample_object.field(schema::sample.name(SampleField::start_cycle), sample.start_cycle)
        .field(schema::sample.name(SampleField::end_cycle), sample.end_cycle);
  }
  // The array has to be closed before `tile_object` goes out of scope and finishes the tile around
  // it.
  samples_out += ']';
}

void ProfileDocumentWriter::end(std::string& out) {
  // Closes the tiles array, then the outer object; with no tiles added, the array is simply empty.
  out += "]}";
}

void write_profile(std::string& out, const package::LeanProfile& profile, StepForm form) {
  ProfileDocumentWriter writer(profile.steps, form);
  writer.begin(out, profile.clock_hz);
  for (const auto& tile : profile.tiles) {
    writer.append_tile(out, tile.physical_tile, package::samples_of(profile, tile));
  }
  writer.end(out);
}

void write_profile(std::string& out, const package::Profile& profile, StepForm form) {
  // The temporary lean profile lives until the call returns, so the view of its steps held by the
  // writer remains valid throughout.
  write_profile(out, package::to_lean(profile), form);
}

std::string query_result_json(const profile::QueryResult& result) {
  // Starts empty because the writers only append and never clear what they are given.
  std::string out;
  write_query_result(out, result);
  return out;
}

std::string exchanges_json(const profile::ExchangeAnalysis& exchanges) {
  std::string out;
  write_exchanges(out, exchanges);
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

std::string profile_json(const package::Profile& profile, StepForm form) {
  std::string out;
  write_profile(out, profile, form);
  return out;
}

}  // namespace vorn::json
