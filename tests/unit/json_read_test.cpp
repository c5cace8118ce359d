/*
 * Checks the loaders that turn JSON text, files and streams into profiles and queries, for both
 * the values they produce and the errors they report. Small builders paste a fragment into an
 * otherwise valid document, so a failure has a known path such as tiles[0].samples[1]. Loaded
 * profiles are mostly expanded with to_profile and compared with a profile built by hand, while
 * queries are compared directly. Rejected input must give a line of the form source, path,
 * "expected", "got", and that wording is compared literally in many rows. The file tests work in a
 * temporary directory, and the stream test drives the windowed reader through descriptors.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/document_text.hpp"
#include "temp_dir.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/write.hpp"

namespace fs = std::filesystem;
using tests::TempDir;
namespace io = vorn::io;
namespace json = vorn::json;
namespace package = vorn::package;
namespace profile = vorn::profile;

namespace {

using package::ProfileExchangeActivityKind;
using package::ProfileStepKind;

// The document that formats.md shows, with every step field, both step forms and the
// steps table ahead of the tiles.
constexpr std::string_view full_document = R"({
  "clock_hz": 1000000000,
  "steps": [
    {"local_index": 4, "phase": 7, "epoch": 2, "operation": "layer1/matmul",
     "kind": "compute", "kernel": "gemm-f16",
     "metadata": [{"name": "block", "value": "7"}, {"name": "usefulCycles", "value": "512"},
                  {"name": "block", "value": "8"}]},
    {"phase": 8, "kind": "exchange", "exchange_event_cycles": 40,
     "exchange_activities": [
       {"kind": "send", "start_cycle": 0, "end_cycle": 10, "fanout": 65535, "paired": true},
       {"kind": "receive", "start_cycle": 2, "end_cycle": 12},
       {"kind": "partner_busy", "start_cycle": 5, "end_cycle": 30}]}
  ],
  "tiles": [
    {"physical_tile": 0, "samples": [
      {"step": 0, "start_cycle": 100, "end_cycle": 150},
      {"step": {"phase": 9, "kind": "idle"}, "start_cycle": 150, "end_cycle": 160},
      {"end_cycle": 4294967295, "start_cycle": 160, "step": 1}
    ]},
    {"samples": [], "physical_tile": 4294967295},
    {"physical_tile": 7, "samples": [
      {"step": {"kind": "synchronization", "operation": "caf\u00e9 \"sync\""}, "start_cycle": 4294967290,
       "end_cycle": 6}
    ]}
  ]
})";

package::ProfileStep matmul_step() {
  package::ProfileStep step;
  // These values mirror entry 0 of the steps table in full_document, so a change to either side
  // has to be made in both.
  step.local_index = 4;
  step.phase = 7;
  step.epoch = 2;
  step.operation = "layer1/matmul";
  step.kind = ProfileStepKind::Compute;
  step.kernel = "gemm-f16";
  // The name "block" appears twice on purpose: metadata is a list, so the loader has to keep
  // repeated names and their order rather than fold them as a map would.
  step.metadata = {{"block", "7"}, {"usefulCycles", "512"}, {"block", "8"}};
  return step;
}

package::ProfileStep exchange_step() {
  package::ProfileStep step;
  // local_index, epoch, operation, kernel and metadata stay unset because entry 1 of the table
  // leaves them out; the comparison therefore also covers their defaults.
  step.phase = 8;
  step.kind = ProfileStepKind::Exchange;
  step.exchange_event_cycles = 40;
  // The JSON gives fanout and paired for the send alone, so the 0 and false in the other two
  // entries are what the loader has to fill in. The fanout of 65535 is the largest 16-bit value;
  // the rejection test uses 65536, one more.
  step.exchange_activities = {
      {.fanout = 65535,
       .paired = true,
       .kind = ProfileExchangeActivityKind::Send,
       .start_cycle = 0,
       .end_cycle = 10},
      {.fanout = 0,
       .paired = false,
       .kind = ProfileExchangeActivityKind::Receive,
       .start_cycle = 2,
       .end_cycle = 12},
      {.fanout = 0,
       .paired = false,
       .kind = ProfileExchangeActivityKind::PartnerBusy,
       .start_cycle = 5,
       .end_cycle = 30},
  };
  return step;
}

// The profile that `full_document` describes, built field by field.
package::Profile full_profile() {
  package::ProfileStep idle;
  // This step and the next are written inline in the samples instead of in the steps table, so one
  // document mixes both forms.
  idle.phase = 9;
  idle.kind = ProfileStepKind::Idle;
  package::ProfileStep sync;
  sync.kind = ProfileStepKind::Synchronization;
  sync.operation = "caf\xC3\xA9 \"sync\"";

  package::Profile profile{.clock_hz = 1'000'000'000, .tiles = {}};
  // Steps are stored in full here, while the document refers to them by index: 0 stands for
  // matmul_step() and 1 for exchange_step(). The third sample ends at 4294967295, the largest
  // 32-bit value, and its JSON fields come in a different order from the others.
  profile.tiles.push_back(
      {.physical_tile = 0,
       .samples = {
           {matmul_step(), 100, 150}, {idle, 150, 160}, {exchange_step(), 160, 4294967295U}}});
  // A tile without samples is kept rather than dropped, and its number is the largest a 32-bit
  // field can hold.
  profile.tiles.push_back({.physical_tile = 4294967295U, .samples = {}});
  // The end lies below the start, as with a 32-bit counter that has wrapped: 6 - 4294967290 is 12
  // modulo 2^32. The loader must accept such a sample and leave both numbers as they are.
  profile.tiles.push_back({.physical_tile = 7, .samples = {{sync, 4294967290U, 6}}});
  return profile;
}

// A document whose first tile holds a valid sample and then `sample`, so that errors in
// it sit at tiles[0].samples[1].
std::string with_sample(std::string_view sample) {
  // The valid idle sample comes first so that the inserted one has index 1; a reader that lost
  // count and reported index 0 would then be noticed. The fragment is pasted in unescaped, so it
  // may be broken JSON.
  return R"({"clock_hz": 1000, "tiles": [{"physical_tile": 3, "samples": [)"
         R"({"step": {"kind": "idle"}, "start_cycle": 1, "end_cycle": 2}, )" +
         std::string(sample) + "]}]}";
}

// A document whose second sample carries `step` inline: errors sit at
// tiles[0].samples[1].step.
std::string with_step(std::string_view step) {
  // The cycles around the step are valid, so an error can only come from the step itself. The
  // argument need not be an object: with_step("0") puts a bare index into a document that has no
  // table.
  return with_sample(R"({"step": )" + std::string(step) + R"(, "start_cycle": 1, "end_cycle": 2})");
}

// A document with a one-step table and a sample that refers to `index`, with the table
// before or after the tiles.
std::string with_step_index(std::string_view index, bool table_first) {
  // With a single entry in the table, 0 is the only index in range and "1" is the first one
  // outside it.
  const std::string table = R"("steps": [{"kind": "idle"}])";
  const std::string tiles = R"("tiles": [{"physical_tile": 3, "samples": [)"
                            R"({"step": 0, "start_cycle": 1, "end_cycle": 2}, {"step": )" +
                            std::string(index) + R"(, "start_cycle": 1, "end_cycle": 2}]}])";
  // The same two members are joined in either order. With the tiles first, the index is met before
  // the size of the table is known, so its range can only be judged later.
  return R"({"clock_hz": 1000, )" + (table_first ? table + ", " + tiles : tiles + ", " + table) +
         "}";
}

// Sets one field and leaves the rest at their defaults. Comparing a loaded query with the result
// then also shows that reading the word touched no other field.
profile::Query grouped(profile::GroupBy group_by) {
  profile::Query query;
  query.group_by = group_by;
  return query;
}

// Counterpart of grouped for the sort order, again with the other fields left at their defaults.
profile::Query sorted(profile::SortBy sort_by) {
  profile::Query query;
  query.sort_by = sort_by;
  return query;
}

// Counterpart of grouped for the kind filter, which is optional in a query: a JSON null leaves it
// unset.
profile::Query of_kind(profile::StepKind kind) {
  profile::Query query;
  query.kind = kind;
  return query;
}

// A temporary directory, removed with everything in it.

}  // namespace

// Covers table references, inline steps, omitted fields, escapes and extreme numbers in one load.
// Because the expected profile is built by hand, a mistake shared by reader and writer can't hide
// here as it could in a round trip.
TEST_CASE("a profile document with every field loads into the profile it describes",
          "[json][read]") {
  // The second argument is just the name that errors begin with; the text comes from the first, so
  // no such file has to exist.
  const auto loaded = json::load_profile(full_document, "profile.json");
  REQUIRE(loaded.has_value());
  CHECK(package::to_profile(*loaded) == full_profile());
}

// A round trip through the writer, once for each form. A failure may lie in the writer or in the
// reader; the test above, which uses no writer, helps to tell them apart.
TEST_CASE("steps written inline or through the table load to the same profile", "[json][read]") {
  const package::Profile profile = full_profile();
  const struct {
    const char* name;
    std::string document;
  } forms[] = {
      {"table", json::profile_json(profile, json::StepForm::Table)},
      {"inline", json::profile_json(profile, json::StepForm::Inline)},
  };
  // CAPTURE adds the name of the form to a failure report, since both rows run through the same
  // assertions.
  for (const auto& form : forms) {
    CAPTURE(form.name);
    const auto loaded = json::load_profile(form.document, "profile.json");
    REQUIRE(loaded.has_value());
    CHECK(package::to_profile(*loaded) == profile);
  }
}

// JSON objects have no meaningful member order, so an index has to resolve whether or not the
// table has been seen yet.
TEST_CASE("the steps table may come before or after the tiles", "[json][read]") {
  const auto before = json::load_profile(with_step_index("0", true), "profile.json");
  const auto after = json::load_profile(with_step_index("0", false), "profile.json");
  REQUIRE(before.has_value());
  REQUIRE(after.has_value());
  // Compares the loaded forms themselves, before to_profile expands them, so a difference in how
  // the two orders are stored would show as well.
  CHECK(*before == *after);
  const package::Profile profile = package::to_profile(*before);
  // The size has to be settled before samples[1] is read below, because operator[] does no bounds
  // check. REQUIRE ends the test on failure, where CHECK would go on.
  REQUIRE(profile.tiles.at(0).samples.size() == 2);
  CHECK(profile.tiles[0].samples[1].step.kind == ProfileStepKind::Idle);
}

TEST_CASE("absent optional fields take their defaults", "[json][read]") {
  const auto loaded =
      json::load_profile(with_step(R"({"kind": "exchange", "exchange_activities": [)"
                                   R"({"kind": "receive", "start_cycle": 3, "end_cycle": 4}]})"),
                         "profile.json");
  REQUIRE(loaded.has_value());
  // The step is copied out, not bound by reference: the profile that to_profile returns is a
  // temporary and is gone at the end of this statement.
  const package::ProfileStep step = package::to_profile(*loaded).tiles.at(0).samples.at(1).step;
  package::ProfileStep expected;
  // Only what the JSON states is set here. The rest comes from the default ProfileStep, which ties
  // the defaults of the reader to those of the type.
  expected.kind = ProfileStepKind::Exchange;
  expected.exchange_activities = {{.fanout = 0,
                                   .paired = false,
                                   .kind = ProfileExchangeActivityKind::Receive,
                                   .start_cycle = 3,
                                   .end_cycle = 4}};
  CHECK(step == expected);
}

TEST_CASE("readers accept what JSON allows around the fields", "[json][read]") {
  const struct {
    const char* name;
    std::string document;
  } cases[] = {
      {"keys written with escapes",
       R"({"\u0063lock_hz": 5, "ti\u006Ces": [{"physical_tile": 1, "samples": []}]})"},
      {"a byte order mark",
       "\xEF\xBB\xBF{\"clock_hz\": 5, \"tiles\": [{\"physical_tile\": 1, "
       "\"samples\": []}]}"},
      {"whitespace everywhere",
       " \n\t{ \"clock_hz\" :5 ,\r\n\"tiles\":[ {\"physical_tile\":1,\"samples\":[ ]} ] }\n "},
  };
  const package::Profile expected{.clock_hz = 5, .tiles = {{.physical_tile = 1, .samples = {}}}};
  for (const auto& c : cases) {
    CAPTURE(c.name);
    const auto loaded = json::load_profile(c.document, "profile.json");
    // INFO is printed only if a later assertion fails, but its text is built at once, so the
    // condition asks for the error only when there is no value.
    INFO((loaded ? std::string() : loaded.error().message));
    REQUIRE(loaded.has_value());
    CHECK(package::to_profile(*loaded) == expected);
  }
}

// Each row breaks one thing in a small document. The numeric rows sit just past a limit, such as
// 4294967296 for 32 bits and 65536 for 16 bits, or use a form that isn't a plain integer: 1.0, -0
// and 1e3 are refused even though their values are whole.
TEST_CASE("a bad profile document is rejected with its source, path, expectation and finding",
          "[json][read]") {
  // Base text for the cut-off and trailing-text rows. Its last "start_cycle" belongs to the second
  // sample, so cutting three characters into that name leaves an open string at
  // tiles[0].samples[1]. Cutting off the final "]}" leaves the tile closed and the array open,
  // which is reported at tiles[0], the last element read.
  const std::string valid =
      with_sample(R"({"step": {"kind": "idle"}, "start_cycle": 1, "end_cycle": 2})");
  const struct {
    const char* name;
    std::string document;
    // The place without the source name. A missing, unknown or repeated field is reported at the
    // object that holds it, whereas a bad value is reported at the field itself. Problems of the
    // whole document use "top level".
    std::string path;
    std::string message;  // the whole line, where the case pins it down
  } cases[] = {
      {"32-bit integer out of range",
       with_sample(R"({"step": {"kind": "idle"}, "start_cycle": 4294967296, "end_cycle": 2})"),
       "tiles[0].samples[1].start_cycle",
       "profile.json: tiles[0].samples[1].start_cycle: expected an unsigned 32-bit integer, got "
       "4294967296"},
      {"negative integer",
       with_sample(R"({"step": {"kind": "idle"}, "start_cycle": -5, "end_cycle": 2})"),
       "tiles[0].samples[1].start_cycle",
       "profile.json: tiles[0].samples[1].start_cycle: expected an unsigned 32-bit integer, got "
       "-5"},
      {"fractional number",
       with_sample(R"({"step": {"kind": "idle"}, "start_cycle": 1, "end_cycle": 1.5})"),
       "tiles[0].samples[1].end_cycle",
       "profile.json: tiles[0].samples[1].end_cycle: expected an unsigned 32-bit integer, got 1.5"},
      {"integral value written as a fraction",
       with_sample(R"({"step": {"kind": "idle"}, "start_cycle": 1.0, "end_cycle": 1})"),
       "tiles[0].samples[1].start_cycle", ""},
      {"negative zero", with_step(R"({"kind": "idle", "epoch": -0})"),
       "tiles[0].samples[1].step.epoch", ""},
      {"integer with an exponent", with_step(R"({"kind": "idle", "phase": 1e3})"),
       "tiles[0].samples[1].step.phase", ""},
      {"16-bit integer out of range",
       with_step(R"({"kind": "exchange", "exchange_activities": [)"
                 R"({"kind": "send", "start_cycle": 0, "end_cycle": 1, "fanout": 65536}]})"),
       "tiles[0].samples[1].step.exchange_activities[0].fanout",
       "profile.json: tiles[0].samples[1].step.exchange_activities[0].fanout: expected an unsigned "
       "16-bit integer, got 65536"},
      {"64-bit integer out of range", R"({"clock_hz": 18446744073709551616, "tiles": []})",
       "clock_hz",
       "profile.json: clock_hz: expected an unsigned 64-bit integer, got 18446744073709551616"},
      {"number written as a string",
       with_sample(R"({"step": {"kind": "idle"}, "start_cycle": "5", "end_cycle": 2})"),
       "tiles[0].samples[1].start_cycle",
       "profile.json: tiles[0].samples[1].start_cycle: expected an unsigned 32-bit integer, got "
       "\"5\""},
      {"object where an array belongs", R"({"clock_hz": 1, "tiles": {}})", "tiles",
       "profile.json: tiles: expected an array, got an object"},
      {"array where an object belongs", R"({"clock_hz": 1, "tiles": [[]]})", "tiles[0]",
       "profile.json: tiles[0]: expected an object, got an array"},
      {"number where a boolean belongs",
       with_step(R"({"kind": "exchange", "exchange_activities": [)"
                 R"({"kind": "send", "start_cycle": 0, "end_cycle": 1, "paired": 1}]})"),
       "tiles[0].samples[1].step.exchange_activities[0].paired",
       "profile.json: tiles[0].samples[1].step.exchange_activities[0].paired: expected true or "
       "false, got 1"},
      {"null where a string belongs", with_step(R"({"kind": "idle", "kernel": null})"),
       "tiles[0].samples[1].step.kernel",
       "profile.json: tiles[0].samples[1].step.kernel: expected a string, got null"},
      {"long string shown cut short",
       with_step(R"({"kind": "idle", "phase": "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ"})"),
       "tiles[0].samples[1].step.phase",
       "profile.json: tiles[0].samples[1].step.phase: expected an unsigned 32-bit integer, got "
       "\"abcdefghijklmnopqrstuvwxyz012345678...\""},
      {"unknown step kind word", with_step(R"({"kind": "busy"})"), "tiles[0].samples[1].step.kind",
       "profile.json: tiles[0].samples[1].step.kind: expected one of \"exchange\", \"compute\", "
       "\"synchronization\", \"idle\", got \"busy\""},
      {"step kind in the wrong case", with_step(R"({"kind": "Idle"})"),
       "tiles[0].samples[1].step.kind", ""},
      {"unknown activity kind word",
       with_step(R"({"kind": "exchange", "exchange_activities": [)"
                 R"({"kind": "sent", "start_cycle": 0, "end_cycle": 1}]})"),
       "tiles[0].samples[1].step.exchange_activities[0].kind",
       "profile.json: tiles[0].samples[1].step.exchange_activities[0].kind: expected one of "
       "\"send\", \"receive\", \"partner_busy\", got \"sent\""},
      {"step index outside the table", with_step_index("1", true), "tiles[0].samples[1].step",
       "profile.json: tiles[0].samples[1].step: expected a step object or an index below 1 into "
       "the steps table, got 1"},
      {"step index outside a table that follows", with_step_index("1", false),
       "tiles[0].samples[1].step",
       "profile.json: tiles[0].samples[1].step: expected a step object or an index below 1 into "
       "the steps table, got 1"},
      {"step index without a table", with_step("0"), "tiles[0].samples[1].step",
       "profile.json: tiles[0].samples[1].step: expected a step object (the document has no steps "
       "table), got 0"},
      {"negative step index", with_step_index("-1", true), "tiles[0].samples[1].step", ""},
      {"step that is neither object nor index", with_step_index("\"0\"", true),
       "tiles[0].samples[1].step", ""},
      {"missing required sample field",
       with_sample(R"({"step": {"kind": "idle"}, "start_cycle": 1})"), "tiles[0].samples[1]",
       "profile.json: tiles[0].samples[1]: expected the required field \"end_cycle\", got an "
       "object without it"},
      {"missing step kind", with_step(R"({"phase": 3})"), "tiles[0].samples[1].step", ""},
      {"missing metadata value", with_step(R"({"kind": "idle", "metadata": [{"name": "a"}]})"),
       "tiles[0].samples[1].step.metadata[0]", ""},
      {"missing clock", R"({"tiles": []})", "top level",
       "profile.json: top level: expected the required field \"clock_hz\", got an object without "
       "it"},
      {"missing tiles", R"({"clock_hz": 1})", "top level", ""},
      {"unknown sample field",
       with_sample(R"({"step": {"kind": "idle"}, "start_cycle": 1, "end_cycle": 2, "colour": 1})"),
       "tiles[0].samples[1]",
       "profile.json: tiles[0].samples[1]: expected a field named step, start_cycle or end_cycle, "
       "got \"colour\""},
      {"unknown top-level field", R"({"clock_hz": 1, "tiles": [], "clock": 2})", "top level", ""},
      {"field name differing in case", with_step(R"({"Kind": "idle"})"), "tiles[0].samples[1].step",
       ""},
      {"repeated field",
       with_sample(R"({"step": {"kind": "idle"}, "start_cycle": 1, "start_cycle": 1, )"
                   R"("end_cycle": 2})"),
       "tiles[0].samples[1]",
       "profile.json: tiles[0].samples[1]: expected each field once, got a second "
       "\"start_cycle\""},
      {"repeated field, once written with an escape",
       with_sample(R"({"step": {"kind": "idle"}, "start_cycle": 1, "start\u005fcycle": 1, )"
                   R"("end_cycle": 2})"),
       "tiles[0].samples[1]", ""},
      {"repeated steps table", R"({"clock_hz": 1, "steps": [], "tiles": [], "steps": []})",
       "top level", ""},
      {"document cut off between samples",
       R"({"clock_hz": 1000, "tiles": [{"physical_tile": 3, "samples": [)"
       R"({"step": {"kind": "idle"}, "start_cycle": 1, "end_cycle": 2},)",
       "tiles[0].samples[1]",
       "profile.json: tiles[0].samples[1]: expected more JSON, got the end of the document"},
      {"document cut off inside a string", valid.substr(0, valid.rfind("start_cycle") + 3),
       "tiles[0].samples[1]", ""},
      {"document cut off after a value", valid.substr(0, valid.size() - 2), "tiles[0]", ""},
      {"invalid UTF-8", with_step("{\"kind\": \"idle\", \"operation\": \"ab\xFF\"}"),
       "tiles[0].samples[1].step.operation", ""},
      {"invalid UTF-8 right after a backslash", "{\"clock_hz\": 1, \"tiles\": [], \"a\\\xBF\": 1}",
       "top level", ""},
      {"UTF-8 surrogate", with_step("{\"kind\": \"idle\", \"kernel\": \"\xED\xA0\x80\"}"),
       "tiles[0].samples[1].step.kernel", ""},
      {"raw control character in a string",
       with_step("{\"kind\": \"idle\", \"operation\": \"a\nb\"}"),
       "tiles[0].samples[1].step.operation", ""},
      {"invalid escape", with_step(R"({"kind": "idle", "operation": "a\qb"})"),
       "tiles[0].samples[1].step.operation", ""},
      {"invalid escape in a field name", R"({"clock_hz": 1, "tiles": [], "\ud800x": 1})",
       "top level",
       "profile.json: top level: expected a field name with valid escapes, got \"\\ud800x\""},
      {"invalid literal", R"({"clock_hz": tru, "tiles": []})", "clock_hz",
       "profile.json: clock_hz: expected an unsigned 64-bit integer, got invalid JSON tru"},
      {"missing comma", R"({"clock_hz": 1, "tiles": [{"physical_tile": 0 "samples": []}]})",
       "tiles[0]", ""},
      {"trailing comma", R"({"clock_hz": 1, "tiles": [],})", "top level", ""},
      {"trailing garbage", valid + " x", "top level", ""},
      {"second document", valid + "{}", "top level", ""},
      {"extra closing brace", valid + "}", "top level", ""},
      {"empty document", "", "top level",
       "profile.json: top level: expected an object, got an empty document"},
      {"whitespace only", " \n ", "top level", ""},
      {"array at the top", "[]", "top level",
       "profile.json: top level: expected an object, got an array"},
      {"number at the top", "42", "top level", ""},
  };
  // Shows that the base text loads, so the rows derived from it fail because of their edit and not
  // because the base was already bad.
  REQUIRE(json::load_profile(valid, "profile.json").has_value());
  for (const auto& c : cases) {
    // The document is captured too, because many rows differ from one another by a few characters
    // only.
    CAPTURE(c.name, c.document);
    const auto loaded = json::load_profile(c.document, "profile.json");
    REQUIRE_FALSE(loaded.has_value());
    const std::string& message = loaded.error().message;
    CAPTURE(message);
    // Checks the place and the fixed start of the wording in each row, including those that leave
    // the full message empty.
    CHECK(message.starts_with("profile.json: " + c.path + ": expected "));
    CHECK(message.find(", got ") != std::string::npos);
    // An error has to stay on one line even when the document itself contains line breaks, as the
    // row with a raw control character does.
    CHECK(message.find('\n') == std::string::npos);
    if (!c.message.empty()) {
      CHECK(message == c.message);
    }
  }
}

// A bad byte and text after the end are reported with a byte offset in addition to a path, counted
// from zero at the start of the document.
TEST_CASE("problems found before the walk are located by byte offset", "[json][read]") {
  const std::string document = with_step("{\"kind\": \"idle\", \"operation\": \"ab\xFF\"}");
  const auto loaded = json::load_profile(document, "p");
  REQUIRE_FALSE(loaded.has_value());
  // The byte 0xFF occurs once in this document, so the first match is the one the message must
  // point at. Searching for it keeps the expected offset right if the text made by with_step
  // changes.
  const auto offset = document.find('\xFF');
  CHECK(loaded.error().message ==
        "p: tiles[0].samples[1].step.operation: expected valid UTF-8, got the byte 0xFF at byte "
        "offset " +
            std::to_string(offset));

  // The two spaces are whitespace that may follow a document, so the offset must point past them
  // to the "x". That is the last byte, hence size() - 1 in the expected text.
  const std::string trailing = with_step(R"({"kind": "idle"})") + "  x";
  const auto rejected = json::load_profile(trailing, "p");
  REQUIRE_FALSE(rejected.has_value());
  CHECK(rejected.error().message ==
        "p: top level: expected the end of the document, got more text at byte offset " +
            std::to_string(trailing.size() - 1));
}

// Follows one load from disk through its progress calls, then checks that an error in a file
// begins with the full path instead of a name given by the caller.
TEST_CASE("profile files are read whole, with progress, and named in errors", "[json][read]") {
  const TempDir directory;
  const std::string text = json::profile_json(full_profile());
  const fs::path file = directory.write("profile.json", text);

  // Keeps each progress call in the order it came, so that the sequence can be examined once the
  // load has finished.
  struct Call {
    io::LoadStage stage;
    // Both counts are in bytes of the file: done is compared with the text size at the end of each
    // stage, and total with it at each call.
    std::uint64_t done;
    std::uint64_t total;
  };
  std::vector<Call> calls;
  // The callback writes to calls by reference, so the vector is declared first and outlives the
  // load.
  const auto loaded = json::load_profile_file(
      file, [&calls](io::LoadStage stage, std::uint64_t done, std::uint64_t total) {
        calls.push_back({stage, done, total});
      });
  REQUIRE(loaded.has_value());
  CHECK(package::to_profile(*loaded) == full_profile());
  // Reading first, then parsing, each ending at the whole file and never going back.
  for (const auto stage : {io::LoadStage::Reading, io::LoadStage::Parsing}) {
    // Cast to an integer so that a failure report shows a plain number for the stage.
    CAPTURE(static_cast<int>(stage));
    std::vector<Call> of_stage;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(of_stage),
                 [stage](const Call& call) { return call.stage == stage; });
    // back() on an empty vector is undefined, so a stage that never reported has to end the test
    // here.
    REQUIRE_FALSE(of_stage.empty());
    CHECK(of_stage.back().done == text.size());
    // The total has to be the whole size from the first call on. Progress may stand still between
    // two calls but may not go down, and equal values pass.
    for (std::size_t i = 0; i < of_stage.size(); ++i) {
      CHECK(of_stage[i].total == text.size());
      // The extra parentheses hand Catch one finished bool, since it can't take apart an
      // expression with ||. The i == 0 test comes first so that of_stage[i - 1] never reaches
      // before the start.
      CHECK((i == 0 || of_stage[i - 1].done <= of_stage[i].done));
    }
  }
  // Guards front() and back() below, and asks for at least one call for each of the two stages.
  REQUIRE(calls.size() >= 2);
  CHECK(calls.front().stage == io::LoadStage::Reading);
  CHECK(calls.back().stage == io::LoadStage::Parsing);

  // Called without a callback, which shows that progress reporting is optional. The JSON is well
  // formed but has an array at the top, so the file is read without trouble and the error comes
  // from its content.
  const auto broken = json::load_profile_file(directory.write("broken.json", "[]"));
  REQUIRE_FALSE(broken.has_value());
  CHECK(broken.error().message == (directory.path() / "broken.json").string() +
                                      ": top level: expected an object, got an array");
}

// The same paths go through the profile loader and the query loader, which differ in how large a
// file they take. The expected texts include system messages such as "Is a directory", so they
// depend on the platform's wording.
TEST_CASE("unreadable profile files are errors that name the path and the reason", "[json][read]") {
  const TempDir directory;
  // Never created, so opening it fails. The directory in the table below can be opened and fails
  // at the read instead.
  const fs::path missing = directory.path() / "missing.json";
  const fs::path empty = directory.write("empty.json", "");
  // Sparse: 4 GiB of nothing that takes no room on disk.
  const fs::path huge = directory.write("huge.json", "");
  // The shift needs a 64-bit operand, since shifting a 32-bit value by 32 is undefined. The result
  // is 4294967296 bytes, one more than the 4294967295 the query loader accepts, while the profile
  // loader is still within its own limit and goes on to look at the content.
  fs::resize_file(huge, std::uint64_t{1} << 32U);
  const fs::path beyond = directory.write("beyond.json", "");
  // One byte past the default limit of 1000000000000. This file is all NUL bytes as well, yet the
  // profile loader reports its size and not binary data, so the size is judged first.
  fs::resize_file(beyond, io::default_maximum_document_bytes + 1);
  const struct {
    const char* name;
    fs::path path;
    // Has to stay declared ahead of query_message, whose default copies it: members are
    // initialized in order of declaration. A row with three values thus expects the same line from
    // both loaders, and a row with four expects different ones.
    std::string message;
    // A query document is held by the full reader alone, whose limit is 4 GiB less a byte.
    std::string query_message = message;
  } cases[] = {
      {"missing file", missing, missing.string() + ": cannot open: No such file or directory"},
      {"directory", directory.path(), directory.path().string() + ": cannot read: Is a directory"},
      {"empty file", empty,
       empty.string() + ": top level: expected an object, got an empty document"},
      // Past what the full reader holds, a binary file is still called one.
      {"4 GiB of NUL bytes", huge,
       huge.string() +
           ": top level: expected a JSON document, got binary data (a NUL byte at byte offset 0)",
       huge.string() +
           ": top level: expected a document of at most 4294967295 bytes, got 4294967296 bytes"},
      {"file beyond the limit", beyond,
       beyond.string() +
           ": top level: expected a document of at most 1000000000000 bytes, got 1000000000001 "
           "bytes",
       beyond.string() +
           ": top level: expected a document of at most 4294967295 bytes, got 1000000000001 "
           "bytes"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    const auto profile_result = json::load_profile_file(c.path);
    REQUIRE_FALSE(profile_result.has_value());
    CHECK(profile_result.error().message == c.message);
    // The query loader gets the same path, and its message is compared separately because its
    // limit applies to the two large files.
    const auto query_result = json::load_query_file(c.path);
    REQUIRE_FALSE(query_result.has_value());
    CHECK(query_result.error().message == c.query_message);
  }
}

// A stream has no size to look up beforehand, so its limit can only be enforced while reading. One
// section goes past the limit and the other ends well before it.
TEST_CASE("streams are read to their end, and no further than the limit", "[json][read]") {
  // 3 << 20 is 3145728, the number that the error text below has to show.
  constexpr std::uint64_t limit = std::uint64_t{3} << 20U;
  // One read asks for 1048576 bytes, so the limit is a whole number of reads and is passed only by
  // a fourth one.
  constexpr std::uint64_t one_read = std::uint64_t{1} << 20U;
  const io::detail::WindowOptions options = io::detail::window_options(limit);

  SECTION("an endless stream stops past the limit") {
    // /dev/zero never reports an end, so only the limit can stop the loop below.
    const int zeros = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    REQUIRE(zeros >= 0);
    auto opened = io::detail::open_stream(zeros, "standard input", options);
    REQUIRE(opened.has_value());
    io::detail::TextWindow& window = *opened->window;
    // Each call asks for one more read's worth from the current end of the window. The loop ends
    // when fill reports failure or the stream runs out; the second can't happen here, so a missing
    // limit would keep the test running.
    while (window.fill(window.end(), one_read) && !window.exhausted()) {
    }
    ::close(zeros);
    // The checks from here on look at what the window recorded, which needs no more reading, so
    // the descriptor may already be closed.
    REQUIRE(window.error().has_value());
    CHECK(window.error()->kind == io::ErrorKind::TooLarge);
    CHECK(window.error()->message.starts_with("standard input: top level: "));
    // The text says "more than" because the length of a stream isn't known. A file that is too
    // large is reported with its exact size instead.
    CHECK(window.error()->message.ends_with(", got more than 3145728 bytes"));
    // The window has to hold more than the limit, because a stream of exactly 3145728 bytes is
    // still allowed and only a further byte proves it too long.
    CHECK(window.size() > limit);
    // Bounds the overshoot to a single read: at most 3145728 + 1048576 = 4194304 bytes are held
    // when the reader gives up.
    CHECK(window.size() <= limit + one_read);
  }

  SECTION("a stream within the limit is read whole") {
    int ends[2] = {-1, -1};
    REQUIRE(::pipe(ends) == 0);
    const std::string_view document = R"({"clock_hz": 1, "tiles": []})";
    // The 28 bytes fit in the buffer of the pipe, so this write finishes without a reader on the
    // other side. The writing end is closed right after it, because a read at the other end would
    // otherwise wait for more data instead of seeing the end.
    REQUIRE(::write(ends[1], document.data(), document.size()) ==
            static_cast<ssize_t>(document.size()));
    ::close(ends[1]);
    auto opened = io::detail::open_stream(ends[0], "standard input", options);
    REQUIRE(opened.has_value());
    // Gathers the window into one text and applies the same limit, which a document this short
    // doesn't come near.
    const auto text = io::detail::whole_text(*opened->window, "standard input", limit);
    ::close(ends[0]);
    REQUIRE(text.has_value());
    CHECK(*text == document);
  }
}

// Gives each query field a value, so one comparison covers the mapping from JSON names to members,
// including at_offset, which lands in at_offset_cycles.
TEST_CASE("a query document with every field loads into the query it describes",
          "[json][read][query]") {
  const auto loaded = json::load_query(
      R"({"group_by": "metadata", "sort_by": "maximum_cycles", "kind": "exchange",
          "kernel": "gemm", "operation_contains": "matmul", "tiles": [5, 2, 5], "phases": [3],
          "metadata": [{"name": "block"}, {"name": "dtype", "value": "f16"},
                       {"name": "any", "value": null}],
          "metadata_key": "block", "at_offset": 18446744073709551615, "shared_clock": true,
          "limit": 10, "sample_limit": 5})",
      "query.json");
  REQUIRE(loaded.has_value());
  profile::Query expected;
  expected.group_by = profile::GroupBy::Metadata;
  expected.sort_by = profile::SortBy::MaximumCycles;
  expected.kind = profile::StepKind::Exchange;
  // emplace, not assignment: GCC 12 at -O2 warns falsely about assigning into an empty
  // optional<string> (maybe-uninitialized).
  expected.kernel.emplace("gemm");
  expected.operation_contains.emplace("matmul");
  // The document lists 5, 2, 5. The repeat is dropped and the order doesn't count, so 2, 5 is what
  // remains; phases are given with a single value.
  expected.tiles = {2, 5};
  expected.phases = {3};
  // A metadata entry without a value and one whose value is null both load as a name with no
  // value, which is distinct from an empty string.
  expected.metadata = {{"block", std::nullopt}, {"dtype", "f16"}, {"any", std::nullopt}};
  expected.metadata_key.emplace("block");
  // This is 2^64 - 1, the largest value the field can hold. A reader that went through a double
  // would round it to 2^64 and fail.
  expected.at_offset_cycles = 18446744073709551615ULL;
  expected.shared_clock = true;
  expected.limit = 10;
  expected.sample_limit = 5;
  CHECK(*loaded == expected);
}

// One row for each pair of field and word. The word "kind" is a choice of group_by and also the
// name of a field of its own, so the two uses are tested separately.
TEST_CASE("every word of the query document maps to its choice", "[json][read][query]") {
  const struct {
    const char* field;
    const char* word;
    profile::Query expected;
  } cases[] = {
      {"group_by", "kind", grouped(profile::GroupBy::Kind)},
      {"group_by", "kernel", grouped(profile::GroupBy::Kernel)},
      {"group_by", "operation", grouped(profile::GroupBy::Operation)},
      {"group_by", "phase", grouped(profile::GroupBy::Phase)},
      {"group_by", "tile", grouped(profile::GroupBy::Tile)},
      {"group_by", "metadata", grouped(profile::GroupBy::Metadata)},
      {"sort_by", "phase_cycles", sorted(profile::SortBy::PhaseCycles)},
      {"sort_by", "work_cycles", sorted(profile::SortBy::WorkCycles)},
      {"sort_by", "maximum_cycles", sorted(profile::SortBy::MaximumCycles)},
      {"sort_by", "samples", sorted(profile::SortBy::Samples)},
      {"sort_by", "name", sorted(profile::SortBy::Name)},
      {"kind", "exchange", of_kind(profile::StepKind::Exchange)},
      {"kind", "compute", of_kind(profile::StepKind::Compute)},
      {"kind", "synchronization", of_kind(profile::StepKind::Synchronization)},
      {"kind", "idle", of_kind(profile::StepKind::Idle)},
  };
  for (const auto& c : cases) {
    // Builds a document with a single member, for example {"group_by": "tile"}. The first literal
    // becomes a std::string because two character pointers can't be added.
    const std::string document = std::string("{\"") + c.field + "\": \"" + c.word + "\"}";
    CAPTURE(document);
    const auto loaded = json::load_query(document, "query.json");
    REQUIRE(loaded.has_value());
    // The whole query is compared, so a word that set the right field and disturbed another would
    // fail too.
    CHECK(*loaded == c.expected);
  }
}

// The second document sets fields to null or to an empty array, and both must equal leaving them
// out. Not every field takes null: group_by and sample_limit refuse it in the test below.
TEST_CASE("null and absent query fields keep the defaults", "[json][read][query]") {
  const std::string_view documents[] = {
      "{}",
      R"({"kind": null, "kernel": null, "operation_contains": null, "metadata_key": null,
          "at_offset": null, "limit": null, "tiles": [], "phases": [], "metadata": []})",
  };
  for (const auto document : documents) {
    CAPTURE(document);
    const auto loaded = json::load_query(document, "query.json");
    REQUIRE(loaded.has_value());
    CHECK(*loaded == profile::Query{});
  }
}

// Where null is allowed the expectation says "or null", as for kernel and at_offset, and where it
// isn't the phrase is missing, as for sample_limit. Those words in the table therefore record
// which fields are optional.
TEST_CASE("a bad query document is rejected with its path", "[json][read][query]") {
  const struct {
    const char* document;
    const char* path;
    // Left empty where only the path matters. The row cut off after {"limit": 1 is reported at
    // limit, the last value read, while extra text after a complete object is reported at the top
    // level.
    std::string message;
  } cases[] = {
      {R"({"group_by": "size"})", "group_by",
       "query.json: group_by: expected one of \"kind\", \"kernel\", \"operation\", \"phase\", "
       "\"tile\", \"metadata\", got \"size\""},
      {R"({"group_by": null})", "group_by", ""},
      {R"({"sort_by": 5})", "sort_by", ""},
      {R"({"kind": "busy"})", "kind",
       "query.json: kind: expected one of \"exchange\", \"compute\", \"synchronization\", "
       "\"idle\" or null, got \"busy\""},
      {R"({"kernel": 3})", "kernel", "query.json: kernel: expected a string or null, got 3"},
      {R"({"tiles": [1, -1]})", "tiles[1]",
       "query.json: tiles[1]: expected an unsigned 32-bit integer, got -1"},
      {R"({"phases": [4294967296]})", "phases[0]", ""},
      {R"({"tiles": 3})", "tiles", ""},
      {R"({"at_offset": -1})", "at_offset",
       "query.json: at_offset: expected an unsigned 64-bit integer or null, got -1"},
      {R"({"limit": 2.5})", "limit", ""},
      {R"({"sample_limit": null})", "sample_limit",
       "query.json: sample_limit: expected an unsigned 64-bit integer, got null"},
      {R"({"shared_clock": "yes"})", "shared_clock", ""},
      {R"({"metadata": [{"value": "x"}]})", "metadata[0]",
       "query.json: metadata[0]: expected the required field \"name\", got an object without it"},
      {R"({"metadata": [{"name": "a", "colour": 1}]})", "metadata[0]", ""},
      {R"({"metadata": [{"name": "a", "value": 1}]})", "metadata[0].value", ""},
      {R"({"metadata": ["block"]})", "metadata[0]", ""},
      {R"({"group": "kind"})", "top level", ""},
      {R"({"limit": 1, "limit": 2})", "top level", ""},
      {R"({"limit": 1)", "limit", ""},
      {R"({"limit": 1} {})", "top level", ""},
      {"", "top level", ""},
  };
  for (const auto& c : cases) {
    CAPTURE(c.document);
    const auto loaded = json::load_query(c.document, "query.json");
    REQUIRE_FALSE(loaded.has_value());
    const std::string& message = loaded.error().message;
    CAPTURE(message);
    // The path is turned into a std::string first, since the literal in front of it can't be added
    // to a character pointer.
    CHECK(message.starts_with("query.json: " + std::string(c.path) + ": expected "));
    if (!c.message.empty()) {
      CHECK(message == c.message);
    }
  }
}

// Covers the successful way from a file to a query; the failures of the file loader are tested
// above along with those for profiles.
TEST_CASE("query files are read like profile files", "[json][read][query]") {
  const TempDir directory;
  const auto loaded =
      json::load_query_file(directory.write("query.json", R"({"group_by": "tile", "limit": 3})"));
  REQUIRE(loaded.has_value());
  profile::Query expected = grouped(profile::GroupBy::Tile);
  expected.limit = 3;
  CHECK(*loaded == expected);
}

// Malformed stands for text that doesn't parse as one JSON document, Invalid for well-formed JSON
// that breaks the rules of the format, and Unreadable for a file that can't be opened or read.
// Callers can branch on the kind without looking at the message.
TEST_CASE("every load error carries the kind of failure beside its message", "[json][read]") {
  using Kind = io::ErrorKind;
  const struct {
    const char* name;
    // A view with its own length, because the binary row has a NUL in the middle. Built from a
    // plain character pointer it would end there and hold only "{", which is malformed for another
    // reason.
    std::string_view document;
    Kind expected;
  } profiles[] = {
      {"empty", "", Kind::Malformed},
      {"cut short", R"({"clock_hz": 1, "tiles": [)", Kind::Malformed},
      {"missing comma", R"({"clock_hz": 1 "tiles": []})", Kind::Malformed},
      {"text after the document", R"({"clock_hz": 1, "tiles": []} x)", Kind::Malformed},
      {"invalid UTF-8", "{\"clock_hz\": 1, \"tiles\": [], \"\xFF\": 1}", Kind::Malformed},
      {"binary", std::string_view("{\0}", 3), Kind::Malformed},
      {"not an object", "[]", Kind::Invalid},
      {"negative", R"({"clock_hz": -1, "tiles": []})", Kind::Invalid},
      {"missing field", R"({"clock_hz": 1})", Kind::Invalid},
      {"unknown field", R"({"clock_hz": 1, "tiles": [], "colour": 1})", Kind::Invalid},
      {"repeated field", R"({"clock_hz": 1, "clock_hz": 1, "tiles": []})", Kind::Invalid},
  };
  for (const auto& c : profiles) {
    CAPTURE(c.name);
    const auto loaded = json::load_profile(c.document, "profile.json");
    REQUIRE_FALSE(loaded.has_value());
    // Two close rows show where the line runs: a missing comma is Malformed, while a missing field
    // is Invalid because the text around it is correct JSON.
    CHECK(loaded.error().kind == c.expected);
    CHECK(loaded.error().message.starts_with("profile.json: "));
  }

  // A word outside the list is well-formed JSON, so the query loader reports it as Invalid too.
  const auto query = json::load_query(R"({"kind": "busy"})", "query.json");
  REQUIRE_FALSE(query.has_value());
  CHECK(query.error().kind == Kind::Invalid);

  const TempDir folder;
  // The first path doesn't exist and the second is the directory itself, so one load fails at
  // opening and the other at reading. Both count as Unreadable.
  for (const fs::path& path : {folder.path() / "missing.json", folder.path()}) {
    CAPTURE(path);
    const auto from_file = json::load_profile_file(path);
    REQUIRE_FALSE(from_file.has_value());
    CHECK(from_file.error().kind == Kind::Unreadable);
    CHECK(json::load_query_file(path).error().kind == Kind::Unreadable);
  }
}

// Messages quote parts of the document and spell out the path to the problem, so both need a bound
// of their own: deep nesting makes the path long, and a huge field name makes the quoted text
// long.
TEST_CASE("error messages stay short however deep or long the document", "[json][read]") {
  // Joins copies of a piece with nothing between them. Zero copies would give an empty string.
  const auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
      out += piece;
    }
    return out;
  };
  // In the first row the text before the brackets is 22 bytes long, so the first "[" is at offset
  // 22 and is level 2, inside the outer object. Level n is then at offset 20 + n, and level 1025,
  // the first one too deep, is at 1045. The third row reaches only level 1001, so it fails for its
  // missing end and not for its depth.
  const struct {
    const char* what;
    std::string document;
    std::string_view expected;  // a part of the message
  } cases[] = {
      {"a hundred thousand unclosed arrays", R"({"clock_hz":1,"tiles":)" + repeat("[", 100'000),
       "[0]: expected at most 1024 levels of nesting, got a deeper one at byte offset 1045"},
      {"objects nested past the parser's depth",
       R"({"clock_hz":1,"tiles":[)" + repeat(R"({"a":)", 1500),
       ".a: expected at most 1024 levels of nesting"},
      {"unclosed arrays within the depth", R"({"clock_hz":1,"tiles":)" + repeat("[", 1000),
       "[0]: expected more JSON, got the end of the document"},
      {"a field name of a megabyte", "{\"" + repeat("x", 1'000'000) + "\":1}",
       "top level: expected a field named clock_hz, tiles or steps, got \"xxxx"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    const auto loaded = json::load_profile(c.document, "p.json");
    REQUIRE_FALSE(loaded.has_value());
    const std::string& message = loaded.error().message;
    // Only the first 600 characters are captured, so that the report stays readable if the bound
    // below is ever broken by a message as long as the document.
    CAPTURE(message.substr(0, 600));
    CHECK(message.starts_with("p.json: "));
    // A ceiling rather than an exact length. The last row has a field name of a million
    // characters, which has to be cut for the message to pass.
    CHECK(message.size() < 400);
    CHECK(message.find(c.expected) != std::string::npos);
    // The rows that fail deep inside the document have a path that must be shortened, marked by
    // "[...]". The field name row is reported at the top level, where there is nothing to shorten.
    if (c.expected.find("nesting") != std::string_view::npos ||
        c.expected.find("more JSON") != std::string_view::npos) {
      CHECK(message.find("[...]") != std::string::npos);
    }
    // A long path keeps its start and its end.
    CHECK((message.find("p.json: tiles[0][0]") == 0 || message.find("p.json: tiles[0].a") == 0 ||
           message.find("p.json: top level") == 0));
  }
}

// The two loaders must agree on these texts word for word. A NUL byte makes the document binary
// data, even when a valid token such as 7 stands before it; other control characters are shown as
// \x escapes.
TEST_CASE("binary files and control characters are named, never shown raw", "[json][read]") {
  const struct {
    const char* what;
    // Rows with NUL bytes give their length explicitly, because the constructor from a character
    // pointer would stop at the first one. In the first row the literal is also split after \x7F:
    // the E that follows is a hex digit and would be taken into the escape.
    std::string document;
    std::string message;
  } cases[] = {
      {"a file with NUL bytes",
       std::string("\x7F"
                   "ELF\x02\x01\x01\x00\x00",
                   9),
       "p: top level: expected a JSON document, got binary data (a NUL byte at byte offset 7)"},
      {"a NUL after a number", std::string("7\x00\x01", 3),
       "p: top level: expected a JSON document, got binary data (a NUL byte at byte offset 1)"},
      {"control characters in a bad token", "PK\x03\x04zip",
       "p: top level: expected an object, got invalid JSON PK\\x03\\x04zip"},
      {"an escape character in a bad token", "\x1B[31mRED",
       "p: top level: expected an object, got invalid JSON \\x1b"},
  };
  // In the last row the quoted token ends before the "[", which is JSON punctuation, so the
  // message shows just \x1b and none of the text behind it.
  for (const auto& c : cases) {
    CAPTURE(c.what);
    const auto profile = json::load_profile(c.document, "p");
    REQUIRE_FALSE(profile.has_value());
    CHECK(profile.error().message == c.message);
    // The same name "p" is passed to both loaders so that one expected text serves for both.
    const auto query = json::load_query(c.document, "p");
    REQUIRE_FALSE(query.has_value());
    CHECK(query.error().message == c.message);
  }
}
