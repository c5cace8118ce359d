// Writers of the program's JSON documents: results of the analyses, and profiles.
//
// Each writer appends one compact JSON object (no spaces, no trailing newline) to a
// string, so that a caller can reuse one buffer. A result record is written by the one
// definition of its fields, its `RecordFields` list beside it in its header (the machinery
// in vorn/fields/fields.hpp): fields appear in the declaration order of the records and
// under their C++ names; absent optional values are written as null; ordered maps become
// objects with keys in ascending byte order; metadata lists become arrays of
// {"name", "value"} objects. A double is written in the shortest form that
// reads back to the same value, with ".0" added when that form is a bare integer (2.0 is
// "2.0", 50.0 / 30.0 is "1.6666666666666667"), and as null when it is not finite.
//
//   std::string out;
//   vorn::json::write_query_result(out, vorn::profile::query(owned, parameters));
//   out += '\n';
//   std::fwrite(out.data(), 1, out.size(), stdout);
//
// `write_record` writes any record that has a field list; the named writers below are it,
// under the names callers know.
//
// `write_profile` writes a profile in the form that `load_profile` reads, by default with
// identical steps gathered into a "steps" table that samples refer to by index.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/fields/fields.hpp"
#include "vorn/json/detail/write_value.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/package/profile.hpp"
#include "vorn/profile/calibration.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/query.hpp"

namespace vorn::json {

// Appends `text` as a quoted JSON string: '"' and '\' escaped, control characters below
// 0x20 as \b \f \n \r \t or \u00XX, valid UTF-8 unchanged, and each byte that is not part
// of valid UTF-8 replaced by \ufffd, so that the output is always valid JSON.
void append_string(std::string& out, std::string_view text);

// Appends a double as described above: shortest round-trip form, ".0" after a bare
// integer, null for NaN and infinities.
void append_double(std::string& out, double value);

// Appends the record as one JSON object, its fields as its field list gives them.
template <fields::DescribedRecord Record>
void write_record(std::string& out, const Record& record) {
  detail::append_value(out, record);
}

void write_query_result(std::string& out, const profile::QueryResult& result);

// {"boundaries":[...],"summary":{...}}
void write_exchanges(std::string& out, const profile::ExchangeAnalysis& exchanges);
void write_exchanges(std::string& out, const std::vector<profile::ExchangeBoundary>& boundaries,
                     const profile::ExchangeActivitySummary& summary);

void write_calibration(std::string& out, const profile::CalibrationDatabase& database);

// How `write_profile` writes the step of each sample.
enum class StepForm : std::uint8_t {
  Table = 0,   // distinct steps once in "steps", in order of first use; samples by index
  Inline = 1,  // every sample carries its step object
};

// Step and exchange activity fields that hold their default value are left out; the
// reader restores them. The table form writes the lean profile's steps as they stand and
// each sample's step id as its index; a sample whose step id is out of range is left out.
void write_profile(std::string& out, const package::LeanProfile& profile,
                   StepForm form = StepForm::Table);

// A profile built by fields: its equal steps stored once, in order of first use.
void write_profile(std::string& out, const package::Profile& profile,
                   StepForm form = StepForm::Table);

// Writes the document of `write_profile` in pieces, for a profile whose samples come tile
// after tile and are never all held: `begin` appends everything before the first tile,
// `append_tile` one tile, `end` the rest. The pieces joined are the bytes `write_profile`
// writes of the same profile. `steps` must outlive the writer.
class ProfileDocumentWriter {
 public:
  ProfileDocumentWriter(std::span<const package::ProfileStep> steps, StepForm form);

  void begin(std::string& out, std::uint64_t clock_hz);
  void append_tile(std::string& out, std::uint32_t physical_tile,
                   std::span<const package::LeanSample> samples);
  void end(std::string& out);

 private:
  std::span<const package::ProfileStep> steps_;
  StepForm form_;
  bool first_tile_ = true;
};

// The writers above on a new string.
[[nodiscard]] std::string query_result_json(const profile::QueryResult& result);
[[nodiscard]] std::string exchanges_json(const profile::ExchangeAnalysis& exchanges);
[[nodiscard]] std::string exchanges_json(const std::vector<profile::ExchangeBoundary>& boundaries,
                                         const profile::ExchangeActivitySummary& summary);
[[nodiscard]] std::string calibration_json(const profile::CalibrationDatabase& database);
[[nodiscard]] std::string profile_json(const package::LeanProfile& profile,
                                       StepForm form = StepForm::Table);
[[nodiscard]] std::string profile_json(const package::Profile& profile,
                                       StepForm form = StepForm::Table);

}  // namespace vorn::json
