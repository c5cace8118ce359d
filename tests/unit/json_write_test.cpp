/*
 * Pins down, byte for byte, the JSON text that the writers in `json` produce, and then how a
 * failed write of an output file is reported. The helpers collect one appended value in a fresh
 * string, and the larger cases fill in a result, database or profile and compare the whole
 * document with a handwritten literal. Where a literal alone could be wrong in the same way as the
 * writer, the text also goes through nlohmann's parser or back through `load_profile`. Key order,
 * spacing and number form are all part of what is compared, so a change to any of these in a
 * writer has to be made here too.
 */
#include <bit>
#include <catch2/catch.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.hpp"
#include "vorn/io/output_file.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/write.hpp"

namespace io = vorn::io;
namespace json = vorn::json;
namespace package = vorn::package;
namespace profile = vorn::profile;

namespace {

// Stands in for the largest cycle counts and clocks. A double cannot hold it exactly, since the
// nearest one is 18446744073709551616, so a writer that went through floating point would show a
// wrong last digit.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// The writer appends to the string it is given, so starting from an empty one leaves just the
// finished literal, with its surrounding quotes.
std::string escaped(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// Collects the text of one number in the same way, with nothing around it, so the result can be
// given to a number parser as it stands.
std::string double_text(double value) {
  std::string out;
  json::append_double(out, value);
  return out;
}

// An independent parser's view of the text; throws, and so fails the test, on invalid JSON.
nlohmann::json parsed(const std::string& text) {
  return nlohmann::json::parse(text);
}

package::CycleSample sample_of(package::ProfileStep step, std::uint32_t start, std::uint32_t end) {
  // The step comes in by value and is moved into the sample, so a caller can pass one step to
  // several samples and still use it afterwards.
  return package::CycleSample{.step = std::move(step), .start_cycle = start, .end_cycle = end};
}

}  // namespace

TEST_CASE("strings are escaped where JSON requires it and passed through elsewhere",
          "[json][write]") {
  const struct {
    const char* name;
    // A view can carry its own length. The case with control characters needs that: it starts with
    // a zero byte, and a view built from the literal alone would end there and be empty instead of
    // three bytes long.
    std::string_view text;
    // The raw literals hold the escapes as they must appear in the output: \n there is a backslash
    // and an n. The UTF-8 rows use ordinary literals instead, because those bytes must come
    // through unchanged between the quotes.
    std::string_view expected;
  } cases[] = {
      {"plain", "layer1/matmul", R"("layer1/matmul")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control characters", std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete is not a control character in JSON", "\x7f", "\"\x7f\""},
      {"two-byte UTF-8", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"three-byte UTF-8", "\xE2\x82\xAC 5", "\"\xE2\x82\xAC 5\""},
      {"four-byte UTF-8", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"line separator", "\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    const std::string out = escaped(c.text);
    CHECK(out == c.expected);
    // Reading the text back proves that the escapes mean the original bytes, the zero byte
    // included, and not just that they match what was typed above.
    CHECK(parsed(out).get<std::string>() == c.text);
  }
}

TEST_CASE("bytes that are not UTF-8 become replacement characters", "[json][write]") {
  const struct {
    const char* name;
    // The stray byte's literal is split in two because a hex escape takes in every hex digit that
    // follows it. Written as one piece, the b would become part of the escape.
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"stray byte",
       "a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"lone continuation byte", "\x80", R"("\ufffd")"},
      {"sequence cut short at the end", "a\xC3", R"("a\ufffd")"},
      {"sequence cut short before ASCII", "\xE2\x82z", R"("\ufffd\ufffdz")"},
      {"overlong form", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"overlong three-byte form", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    const std::string out = escaped(c.text);
    CHECK(out == c.expected);
    // The original bytes are lost once they are replaced, so there is no text to compare with
    // after parsing. What is left to check is that the result is JSON that a strict parser takes.
    CHECK_NOTHROW(parsed(out));
  }
}

TEST_CASE("doubles are written in the shortest form that reads back the same", "[json][write]") {
  const struct {
    double value;
    // A whole number keeps a fraction, as in 2.0 and 123456789.0, so that it still reads as a
    // floating-point value. With an exponent, as in 1e+20, no fraction is added, because the
    // exponent already marks it as one.
    std::string_view expected;
  } cases[] = {
      {50.0 / 30.0, "1.6666666666666667"},
      {0.1, "0.1"},
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-3.5, "-3.5"},
      {1e20, "1e+20"},
      {123456789.0, "123456789.0"},
      {6e-05, "6e-05"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.value);
    const std::string out = double_text(c.value);
    CHECK(out == c.expected);
    double back = 0.0;
    const auto result = std::from_chars(out.data(), out.data() + out.size(), back);
    // Stops here if the text is no number, since `back` would then still hold its initial 0.0 and
    // the comparison below would mean nothing.
    REQUIRE(result.ec == std::errc{});
    // The bits are compared because == calls 0.0 and -0.0 equal, and a lost minus sign would go
    // unnoticed.
    CHECK(std::bit_cast<std::uint64_t>(back) == std::bit_cast<std::uint64_t>(c.value));
    // nlohmann reads digits without a fraction or exponent as an integer, so this fails if 2.0 is
    // ever shortened to 2.
    CHECK(parsed(out).is_number_float());
  }
}

TEST_CASE("doubles that JSON cannot hold are written as null", "[json][write]") {
  // JSON's number grammar has no spelling for these three. Writing their usual names would make
  // the whole document unreadable, so null takes their place.
  const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (const double value : values) {
    CAPTURE(value);
    CHECK(double_text(value) == "null");
  }
}

TEST_CASE("a query's result is written field by field in declaration order", "[json][write]") {
  // Fields that are not set here are checked as well: `at_offset_cycles` and the group's
  // `work_lane_occupancy` are left alone and must come out as null, with their keys still present.
  profile::QueryResult result;
  result.clock_hz = 1'000'000'000;
  result.tile_count = 2;
  result.sample_count = 3;
  result.matched_sample_count = 2;
  result.profile_span_cycles = 60;
  result.profile_span_ms = 6e-05;
  profile::GroupSummary group;
  group.name = "gemm";
  // Given as b, then a, but expected as a, then b: dimensions come out in the order of their
  // names, as one object. The sample's metadata below is expected as an array of name and value
  // pairs instead, in the order given.
  group.dimensions = {{"b", "2"}, {"a", "1"}};
  group.sample_count = 2;
  group.tile_count = 1;
  group.phase_count = 2;
  group.phase_cycles = 60;
  group.phase_ms = 6e-05;
  group.work_cycles = 80;
  group.average_active_tiles = 50.0 / 30.0;
  group.useful_cycles = 512.0;
  group.estimated_work_cycles = 60;
  group.useful_utilization = 0.1;
  group.device_useful_utilization = 2.0;
  group.mean_cycles = 40.0;
  group.p50_cycles = 20;
  group.p95_cycles = 40;
  group.maximum_cycles = 40;
  // An offset of zero is a value and must be written as 0, unlike an unset optional. The unit is
  // also dropped from some keys: `first_offset_cycles` becomes first_offset, and `duration_cycles`
  // becomes duration.
  group.first_offset_cycles = 0;
  group.last_offset_cycles = 60;
  result.groups.push_back(group);
  result.samples.push_back({.physical_tile = 1,
                            .offset_cycles = 10,
                            .duration_cycles = 40,
                            .phase = 7,
                            .epoch = 0,
                            .kind = "compute",
                            .operation = "layer1/matmul",
                            .kernel = "gemm",
                            .metadata = {{"block", "7"}, {"note", "a\"b"}}});

  const std::string expected =
      R"({"clock_hz":1000000000,"tile_count":2,"sample_count":3,"matched_sample_count":2,)"
      R"("profile_span_cycles":60,"profile_span_ms":6e-05,"at_offset":null,)"
      R"("groups":[{"name":"gemm","dimensions":{"a":"1","b":"2"},"placeholder":false,)"
      R"("sample_count":2,)"
      R"("tile_count":1,"phase_count":2,"phase_cycles":60,"phase_ms":6e-05,"work_cycles":80,)"
      R"("average_active_tiles":1.6666666666666667,"useful_cycles":512.0,)"
      R"("estimated_work_cycles":60,"useful_utilization":0.1,"work_lane_occupancy":null,)"
      R"("device_useful_utilization":2.0,"mean_cycles":40.0,"p50_cycles":20,"p95_cycles":40,)"
      R"("maximum_cycles":40,"first_offset":0,"last_offset":60}],)"
      R"("samples":[{"physical_tile":1,"offset":10,"duration":40,"phase":7,"epoch":0,)"
      R"("kind":"compute","operation":"layer1/matmul","kernel":"gemm",)"
      R"("metadata":[{"name":"block","value":"7"},{"name":"note","value":"a\"b"}]}]})";
  CHECK(json::query_result_json(result) == expected);
  // Guards the handwritten literal itself. A missing brace or comma between its pieces is reported
  // as invalid JSON, not just as a difference in a long string.
  CHECK_NOTHROW(parsed(expected));

  // A result with nothing in it still has every key, with empty arrays for its lists. The offset
  // that was null above is now set, to the largest value, and must be written with all 20 digits.
  profile::QueryResult empty;
  empty.at_offset_cycles = u64_max;
  CHECK(json::query_result_json(empty) ==
        R"({"clock_hz":0,"tile_count":0,"sample_count":0,"matched_sample_count":0,)"
        R"("profile_span_cycles":0,"profile_span_ms":0.0,"at_offset":18446744073709551615,)"
        R"("groups":[],"samples":[]})");
}

TEST_CASE("writers append to what the string already holds", "[json][write]") {
  std::string out = "prefix ";
  // The write_ form adds to the caller's string and must not clear it first. An empty database
  // also shows the smallest document: the schema version is there although nothing set it.
  json::write_calibration(out, profile::CalibrationDatabase{});
  CHECK(out ==
        R"(prefix {"schema_version":1,"target":"","build_id":"","clock_hz":0,"measurements":[]})");
}

TEST_CASE("exchanges are written as boundaries and summary", "[json][write]") {
  // The boundary of epoch 1 comes before that of epoch 0, and the text keeps them so: the writer
  // follows the order of the list and does not sort. The second entry holds the largest value of
  // both integer widths, and the two differ in whether the scheduled cycles are set.
  const std::vector<profile::ExchangeBoundary> boundaries = {
      {.epoch = 1,
       .phase = 8,
       .first_entry_cycles = 100,
       .last_entry_cycles = 130,
       .last_exit_cycles = 200,
       .last_arriving_tile = 5,
       .arrival_spread_cycles = 30,
       .after_last_arrival_cycles = 70,
       .scheduled_event_cycles = std::nullopt},
      {.epoch = 0,
       .phase = 2,
       .first_entry_cycles = 0,
       .last_entry_cycles = 0,
       .last_exit_cycles = u64_max,
       .last_arriving_tile = 4294967295U,
       .arrival_spread_cycles = 0,
       .after_last_arrival_cycles = u64_max,
       .scheduled_event_cycles = 40},
  };
  // Each field has its own number, 1 to 14 in order, so two fields written under each other's
  // keys, or one left out, cannot give the expected text.
  const profile::ExchangeActivitySummary summary{.exchange_sample_count = 1,
                                                 .described_sample_count = 2,
                                                 .send_interval_count = 3,
                                                 .receive_interval_count = 4,
                                                 .partner_busy_interval_count = 5,
                                                 .estimated_send_work_cycles = 6,
                                                 .estimated_receive_work_cycles = 7,
                                                 .estimated_simultaneous_work_cycles = 8,
                                                 .estimated_partner_busy_work_cycles = 9,
                                                 .estimated_idle_work_cycles = 10,
                                                 .measured_phase_cycles = 11,
                                                 .scheduled_event_cycles = 12,
                                                 .arrival_wait_cycles = 13,
                                                 .phase_boundary_cycles = 14};
  const std::string expected =
      R"({"boundaries":[)"
      R"({"epoch":1,"phase":8,"first_entry":100,"last_entry":130,"last_exit":200,)"
      R"("last_arriving_tile":5,"arrival_spread_cycles":30,"after_last_arrival_cycles":70,)"
      R"("scheduled_event_cycles":null},)"
      R"({"epoch":0,"phase":2,"first_entry":0,"last_entry":0,)"
      R"("last_exit":18446744073709551615,"last_arriving_tile":4294967295,)"
      R"("arrival_spread_cycles":0,"after_last_arrival_cycles":18446744073709551615,)"
      R"("scheduled_event_cycles":40}],)"
      R"("summary":{"exchange_samples":1,"described_samples":2,"send_intervals":3,)"
      R"("receive_intervals":4,"partner_busy_intervals":5,"estimated_send_work_cycles":6,)"
      R"("estimated_receive_work_cycles":7,"estimated_simultaneous_work_cycles":8,)"
      R"("estimated_partner_busy_work_cycles":9,"estimated_idle_work_cycles":10,)"
      R"("measured_phase_cycles":11,"scheduled_event_cycles":12,"arrival_wait_cycles":13,)"
      R"("phase_boundary_cycles":14}})";
  CHECK(json::exchanges_json(boundaries, summary) == expected);
  // The overload that takes a whole analysis must give the same text as the one that takes its two
  // parts, so callers can use whichever they hold.
  CHECK(json::exchanges_json(profile::ExchangeAnalysis{boundaries, summary}) == expected);
  // The parser keeps integers of this size exactly, so this shows that the digits can be read back
  // without loss.
  CHECK(parsed(expected)["boundaries"][1]["last_exit"].get<std::uint64_t>() == u64_max);
}

TEST_CASE("a calibration database is written with its keys as objects", "[json][write]") {
  profile::CalibrationDatabase database;
  database.target = "vorn21";
  // The quotes inside the build id must be escaped, which shows that the database's strings go
  // through the same escaping as other text.
  database.build_id = "build \"42\"";
  database.clock_hz = u64_max;
  database.measurements.push_back(
      {.key = {.kernel = "gemm", .dimensions = {{"m", "64"}, {"k", "32"}}},
       .sample_count = 3,
       .minimum_cycles = 10,
       .median_cycles = 12,
       .p95_cycles = 15,
       .maximum_cycles = 4294967295U});
  // A kernel without dimensions still writes the key, with an empty object, so a reader need not
  // handle its absence.
  database.measurements.push_back({.key = {.kernel = "relu", .dimensions = {}},
                                   .sample_count = 1,
                                   .minimum_cycles = 1,
                                   .median_cycles = 1,
                                   .p95_cycles = 1,
                                   .maximum_cycles = 1});
  CHECK(json::calibration_json(database) ==
        R"({"schema_version":1,"target":"vorn21","build_id":"build \"42\"",)"
        R"("clock_hz":18446744073709551615,"measurements":[)"
        R"({"key":{"kernel":"gemm","dimensions":{"k":"32","m":"64"}},"samples":3,)"
        R"("minimum_cycles":10,"median_cycles":12,"p95_cycles":15,"maximum_cycles":4294967295},)"
        R"({"key":{"kernel":"relu","dimensions":{}},"samples":1,"minimum_cycles":1,)"
        R"("median_cycles":1,"p95_cycles":1,"maximum_cycles":1}]})");
}

TEST_CASE("a profile is written with shared steps in a table, or inline", "[json][write]") {
  package::ProfileStep idle;
  // The idle step has a phase and the compute step has none. An unset field of a step is left out
  // altogether, not written as null as in a query result.
  idle.phase = 1;
  idle.kind = package::ProfileStepKind::Idle;
  package::ProfileStep compute;
  compute.kind = package::ProfileStepKind::Compute;
  compute.kernel = "k";
  compute.metadata = {{"a", "b"}};
  package::Profile profile{.clock_hz = 5, .tiles = {}};
  // The idle step is used by both tiles and the compute step by one, so a table shared by the
  // whole profile has two entries, and tile 1's sample refers back to step 0.
  profile.tiles.push_back(
      {.physical_tile = 0, .samples = {sample_of(idle, 1, 2), sample_of(compute, 2, 3)}});
  profile.tiles.push_back({.physical_tile = 1, .samples = {sample_of(idle, 7, 9)}});

  CHECK(json::profile_json(profile) ==
        R"({"clock_hz":5,"steps":[{"phase":1,"kind":"idle"},)"
        R"({"kind":"compute","kernel":"k","metadata":[{"name":"a","value":"b"}]}],)"
        R"("tiles":[{"physical_tile":0,"samples":[{"step":0,"start_cycle":1,"end_cycle":2},)"
        R"({"step":1,"start_cycle":2,"end_cycle":3}]},)"
        R"({"physical_tile":1,"samples":[{"step":0,"start_cycle":7,"end_cycle":9}]}]})");
  // The inline form has no steps array. Each sample carries its full step, so the idle step is
  // written twice, while the samples, their order and their cycles stay the same.
  CHECK(json::profile_json(profile, json::StepForm::Inline) ==
        R"({"clock_hz":5,"tiles":[{"physical_tile":0,"samples":[)"
        R"({"step":{"phase":1,"kind":"idle"},"start_cycle":1,"end_cycle":2},)"
        R"({"step":{"kind":"compute","kernel":"k","metadata":[{"name":"a","value":"b"}]},)"
        R"("start_cycle":2,"end_cycle":3}]},)"
        R"({"physical_tile":1,"samples":[)"
        R"({"step":{"phase":1,"kind":"idle"},"start_cycle":7,"end_cycle":9}]}]})");
}

TEST_CASE("steps that differ in any one field stay apart in the table", "[json][write]") {
  package::ProfileStep base;
  // The base step has one activity and one metadata entry because the changes below edit element 0
  // of both lists in place. With either list empty, those edits would go out of bounds.
  base.kind = package::ProfileStepKind::Exchange;
  base.exchange_activities = {{.fanout = 1,
                               .paired = false,
                               .kind = package::ProfileExchangeActivityKind::Send,
                               .start_cycle = 0,
                               .end_cycle = 4}};
  base.metadata = {{"a", "1"}};
  const struct {
    const char* field;
    // Each change touches one aspect of the step. A new field in `ProfileStep` needs a row here,
    // or nothing would notice if the table treated two steps that differ only in it as equal.
    std::function<void(package::ProfileStep&)> change;
  } cases[] = {
      // Strings are moved in: GCC 12 at -O3 warns falsely (restrict) on assigning a literal.
      {"local_index", [](package::ProfileStep& s) { s.local_index = 1; }},
      {"phase", [](package::ProfileStep& s) { s.phase = 1; }},
      {"epoch", [](package::ProfileStep& s) { s.epoch = 1; }},
      {"operation", [](package::ProfileStep& s) { s.operation = std::string("x"); }},
      {"kind", [](package::ProfileStep& s) { s.kind = package::ProfileStepKind::Idle; }},
      {"kernel", [](package::ProfileStep& s) { s.kernel = std::string("x"); }},
      {"metadata name", [](package::ProfileStep& s) { s.metadata[0].name = std::string("b"); }},
      {"metadata value", [](package::ProfileStep& s) { s.metadata[0].value = std::string("2"); }},
      {"metadata order",
       [](package::ProfileStep& s) {
         s.metadata.insert(s.metadata.begin(), {"z", "0"});
       }},
      {"activity fanout", [](package::ProfileStep& s) { s.exchange_activities[0].fanout = 2; }},
      {"activity paired", [](package::ProfileStep& s) { s.exchange_activities[0].paired = true; }},
      {"activity kind",
       [](package::ProfileStep& s) {
         s.exchange_activities[0].kind = package::ProfileExchangeActivityKind::PartnerBusy;
       }},
      {"activity start", [](package::ProfileStep& s) { s.exchange_activities[0].start_cycle = 1; }},
      {"activity end", [](package::ProfileStep& s) { s.exchange_activities[0].end_cycle = 5; }},
      {"exchange_event_cycles", [](package::ProfileStep& s) { s.exchange_event_cycles = 9; }},
  };
  for (const auto& c : cases) {
    CAPTURE(c.field);
    package::ProfileStep changed = base;
    c.change(changed);
    package::Profile profile{.clock_hz = 1, .tiles = {}};
    // The base step stands on both sides of the changed one. Two table entries then prove two
    // things: the changed step was kept apart, and the third sample found the first one's entry
    // again. One entry would mean a merge, and three would mean no sharing.
    profile.tiles.push_back(
        {.physical_tile = 0,
         .samples = {sample_of(base, 0, 1), sample_of(changed, 1, 2), sample_of(base, 2, 3)}});
    const std::string text = json::profile_json(profile);
    CHECK(parsed(text)["steps"].size() == 2);
    const auto loaded = json::load_profile(text, "written");
    REQUIRE(loaded.has_value());
    // A field that counts when steps are told apart but is never written would still give two
    // entries. Loading the text and comparing the full profile catches that, because the field
    // would come back unset.
    CHECK(package::to_profile(*loaded) == profile);
  }
}

TEST_CASE("an output file that cannot be written fails as unwritable, with its errno and path",
          "[json][write]") {
  const tests::TempDir folder;
  // An ordinary file, used below as if it were a folder. A path that goes through it fails with
  // ENOTDIR, while a path through a folder that does not exist fails with ENOENT.
  const std::filesystem::path plain = folder.write("plain.txt", "kept");
  struct Case {
    std::filesystem::path path;
    int error_number;
  };
  const std::vector<Case> cases = {
      {folder.path() / "missing" / "out.json", ENOENT},
      {plain / "out.json", ENOTDIR},
  };
  for (const auto& [path, error_number] : cases) {
    CAPTURE(path.string());
    // Both ways of writing, the whole text at once and piece by piece through a callback, must
    // report the same failure.
    for (const bool in_pieces : {false, true}) {
      CAPTURE(in_pieces);
      const auto written = in_pieces
                               ? io::write_output_file(
                                     path, [](const io::PieceWriter& write) { return write("{}"); })
                               : io::write_output_file(path, std::string_view("{}"));
      // The error may be read only when there is no value, so this has to stop the test before the
      // checks below.
      REQUIRE_FALSE(written.has_value());
      CHECK(written.error().kind == io::ErrorKind::Unwritable);
      CHECK(written.error().error_number == error_number);
      // The message begins with the path and ends with the system's own text for the error number.
      // The words between are left open, so they may differ from one failing step to another.
      CHECK_THAT(written.error().message, Catch::StartsWith(path.string() + ": cannot ") &&
                                              Catch::EndsWith(std::strerror(error_number)));
    }
  }
  // A failed write must not create the missing parent folder on its way.
  CHECK_FALSE(std::filesystem::exists(folder.path() / "missing"));
}
