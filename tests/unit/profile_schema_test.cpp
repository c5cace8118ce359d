/*
 * These tests hold the field tables of the profile schema, the JSON writer and the two readers to
 * one another. One path starts from a filled profile, writes it, compares the keys of each object
 * with the tables and reads the text back. The other starts from the tables, generates a document
 * and spoils one kind of object by leaving a field out, doubling it or adding an unlisted one.
 * Each generated text goes to the scanner and to the full reader, which must accept or refuse it
 * together. Since the names come from the tables, a field added there without a value here fails
 * the test.
 */
#include "json/profile_schema.hpp"

#include <algorithm>
#include <catch2/catch.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/profile_scanner.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/write.hpp"

namespace io = vorn::io;
namespace json = vorn::json;
namespace package = vorn::package;
namespace schema = vorn::json::detail::profile_schema;
using schema::RootField;

namespace {

// A profile in which every field of the document holds something other than its default, so
// that the writer leaves none of them out.
package::LeanProfile every_field_profile() {
  package::ProfileStep compute;
  compute.local_index = 3;
  compute.phase = 4;
  compute.epoch = 5;
  compute.operation = "matmul/fwd";
  compute.kind = package::ProfileStepKind::Compute;
  compute.kernel = "gemm";
  compute.metadata = {{"block", "7"}, {"dtype", "f16"}};
  package::ProfileStep exchange;
  // This step leaves local index, epoch, operation, kernel and metadata unset, while the first
  // sets no exchange data. Only the two together reach every step field, which the union check in
  // the writer test relies on.
  exchange.kind = package::ProfileStepKind::Exchange;
  exchange.phase = 6;
  exchange.exchange_event_cycles = 90;
  // Only the first activity has its keys compared with the schema. The second sends a zero fanout
  // and a false flag through the round trip.
  exchange.exchange_activities = {
      {.fanout = 2,
       .paired = true,
       .kind = package::ProfileExchangeActivityKind::Receive,
       .start_cycle = 10,
       .end_cycle = 20},
      {.fanout = 0,
       .paired = false,
       .kind = package::ProfileExchangeActivityKind::PartnerBusy,
       .start_cycle = 21,
       .end_cycle = 25},
  };
  package::LeanProfile profile;
  profile.clock_hz = 1'000'000;
  profile.steps = {compute, exchange};
  profile.samples = std::vector<package::LeanSample>{{0, 100, 200}, {1, 200, 290}, {1, 7, 9}};
  // Tiles own no samples but point at a range of the flat list above: tile 9 takes entries 0 and
  // 1, tile 11 takes entry 2. The ranges must stay in step with that list.
  profile.tiles = {{.physical_tile = 9, .first_sample = 0, .sample_count = 2},
                   {.physical_tile = 11, .first_sample = 2, .sample_count = 1}};
  return profile;
}

// The names of an object's fields as a schema lists them.
std::vector<std::string> schema_names(const auto& object_schema) {
  // The two ends come from separate calls, so names() has to expose the same storage each time. A
  // container returned by value would give iterators into two different temporaries.
  return {object_schema.names().begin(), object_schema.names().end()};
}

// The names of an object's fields as a document has them, in its order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  // ordered_json keeps the fields as they were inserted, whereas plain nlohmann::json sorts them
  // by name, which would make every order check here meaningless.
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

// What the scanner and the full reader each make of a document.
struct Both {
  bool scanned = false;
  package::LeanProfile scan;
  // Holds either a profile or an error, so the tests check which one it is before reading error()
  // or dereferencing it.
  std::expected<package::LeanProfile, io::Error> full;
};

Both read_both(std::string_view document) {
  Both both;
  both.scanned = json::detail::scan_profile(document, both.scan);
  // The same "p" is passed to load_profile further down, so that the two error messages can be
  // compared word for word.
  both.full = json::detail::read_profile_fully(document, "p");
  return both;
}

// A change to one object of a document built from the schema.
enum class Change { Omit, Repeat, AddUnknown };

struct Alteration {
  std::string_view object;  // the schema's object: "root", "tile", ...
  std::string_view field;   // empty for AddUnknown
  // Omit is the default, so an alteration given as just an object and a field means leaving that
  // field out.
  Change change = Change::Omit;
};

// Builds a profile document from the schema: every field of every object, with a value of
// its own from `values`, the one alteration applied wherever its object occurs. Steps occur
// twice, in the table and inline in a sample.
class SchemaDocument {
 public:
  // Without an alteration the document is whole. The alteration holds views, so the names in it
  // must live until text() has returned.
  explicit SchemaDocument(std::optional<Alteration> alteration = std::nullopt)
      : alteration_(alteration) {}

  // Works from the inside out: each helper returns finished JSON text that becomes a value in the
  // object around it. All of them go through object(), which is why an alteration of "step"
  // reaches the table and the inline step alike.
  [[nodiscard]] std::string text() const {
    return object(
        "root", schema::root,
        {{"clock_hz", "1000"}, {"tiles", "[" + tile() + "]"}, {"steps", "[" + step() + "]"}});
  }

 private:
  [[nodiscard]] std::string metadata() const {
    return object("metadata", schema::metadata, {{"name", "\"block\""}, {"value", "\"7\""}});
  }

  [[nodiscard]] std::string activity() const {
    return object("activity", schema::activity,
                  {{"kind", "\"receive\""},
                   {"start_cycle", "10"},
                   {"end_cycle", "20"},
                   {"fanout", "2"},
                   {"paired", "true"}});
  }

  [[nodiscard]] std::string step() const {
    return object("step", schema::step,
                  {{"local_index", "1"},
                   {"phase", "2"},
                   {"epoch", "3"},
                   {"operation", "\"op\""},
                   {"kind", "\"exchange\""},
                   {"kernel", "\"k\""},
                   {"metadata", "[" + metadata() + "]"},
                   {"exchange_activities", "[" + activity() + "]"},
                   {"exchange_event_cycles", "4"}});
  }

  [[nodiscard]] std::string tile() const {
    // Index 0 is the only entry that text() puts into the steps table. When the root's "steps" is
    // left out this index points at nothing, though the inline step of the second sample still
    // stands.
    const std::string by_index =
        object("sample", schema::sample, {{"step", "0"}, {"start_cycle", "5"}, {"end_cycle", "9"}});
    const std::string inline_step = object(
        "sample", schema::sample, {{"step", step()}, {"start_cycle", "9"}, {"end_cycle", "12"}});
    return object("tile", schema::tile,
                  {{"physical_tile", "8"}, {"samples", "[" + by_index + "," + inline_step + "]"}});
  }

  // Walks the schema's names and looks each one up in `values`, so the schema alone sets the order
  // of the fields and the map's sorting plays no part. Values are pasted in as raw JSON: a string
  // must bring its own quotes, as "\"7\"" does, while a number or a nested object goes in as it
  // is.
  [[nodiscard]] std::string object(std::string_view name, const auto& object_schema,
                                   const std::map<std::string_view, std::string>& values) const {
    const bool altered = alteration_ && alteration_->object == name;
    std::string out = "{";
    const auto add = [&out](std::string_view field, const std::string& value) {
      // A size of 1 means that only the opening brace is there, so the first field gets no comma.
      if (out.size() > 1) {
        out += ',';
      }
      out += '"';
      out += field;
      out += "\":";
      out += value;
    };
    for (const std::string_view field : object_schema.names()) {
      const auto value = values.find(field);
      INFO("the test gives no value to " << std::string(name) << "." << std::string(field));
      // Looked up before the alteration is applied, so a field without a test value is noticed
      // even when it is the one to be left out.
      REQUIRE(value != values.end());
      const bool here = altered && alteration_->field == field;
      if (here && alteration_->change == Change::Omit) {
        continue;
      }
      add(field, value->second);
      // The second copy has the same value and follows at once, as in {"step":0,"step":0}, so
      // nothing but the repetition can make a reader refuse it.
      if (here && alteration_->change == Change::Repeat) {
        add(field, value->second);
      }
    }
    // Each schema name was found above, so equal sizes mean that `values` holds no name the schema
    // lacks.
    REQUIRE(values.size() == object_schema.size());
    // An AddUnknown alteration has an empty field, which matches no listed name, so the object is
    // complete and has one field too many at its end.
    if (altered && alteration_->change == Change::AddUnknown) {
      add("unlisted", "0");
    }
    return out + "}";
  }

  std::optional<Alteration> alteration_;
};

// Every field of every object of the schema, with whether it is required.
struct ListedField {
  std::string_view object;
  std::string_view field;
  bool required = false;
};

std::vector<ListedField> every_listed_field() {
  std::vector<ListedField> fields;
  const auto add = [&](std::string_view object, const auto& object_schema) {
    for (const auto field : object_schema.fields()) {
      fields.push_back({object, object_schema.name(field), object_schema.is_required(field)});
    }
  };
  // These object names must be spelt as SchemaDocument passes them to object(). A name that
  // differs would alter nothing, and the tests would read a whole document while expecting a
  // spoilt one.
  add("root", schema::root);
  add("tile", schema::tile);
  add("sample", schema::sample);
  add("step", schema::step);
  add("metadata", schema::metadata);
  add("activity", schema::activity);
  return fields;
}

}  // namespace

TEST_CASE("the writer writes each object with the schema's fields in the schema's order",
          "[json][schema]") {
  const package::LeanProfile profile = every_field_profile();
  const auto document = nlohmann::ordered_json::parse(json::profile_json(profile));
  // The document's own object: the steps table before the tiles, so that a reader meets the
  // table before the indices into it.
  std::vector<std::string> root_keys = keys_of(document);
  CHECK(root_keys == std::vector<std::string>{std::string(schema::root.name(RootField::clock_hz)),
                                              std::string(schema::root.name(RootField::steps)),
                                              std::string(schema::root.name(RootField::tiles))});
  // The written order was checked on its own above. Sorting both lists now checks only that the
  // root has the same set of fields as the schema.
  std::ranges::sort(root_keys);
  std::vector<std::string> root_names = schema_names(schema::root);
  std::ranges::sort(root_names);
  CHECK(root_keys == root_names);

  const auto& tile = document.at("tiles").at(0);
  CHECK(keys_of(tile) == schema_names(schema::tile));
  CHECK(keys_of(tile.at("samples").at(0)) == schema_names(schema::sample));
  // Depends on the order in every_field_profile: step 0 is the one with metadata, step 1 the one
  // with exchange activities.
  CHECK(keys_of(document.at("steps").at(0).at("metadata").at(0)) == schema_names(schema::metadata));
  CHECK(keys_of(document.at("steps").at(1).at("exchange_activities").at(0)) ==
        schema_names(schema::activity));
  // A step leaves out the fields at their default: between them the two steps hold every
  // field, each step its own in the schema's order.
  std::set<std::string> step_keys;
  for (const auto& step : document.at("steps")) {
    // Filtering the schema's list by what the step contains gives the order its keys must have. A
    // key unknown to the schema never enters `expected`, so it fails the comparison too.
    std::vector<std::string> expected;
    for (const std::string& name : schema_names(schema::step)) {
      if (step.contains(name)) {
        expected.push_back(name);
        step_keys.insert(name);
      }
    }
    CHECK(keys_of(step) == expected);
  }
  const std::vector<std::string> step_names = schema_names(schema::step);
  CHECK(step_keys == std::set<std::string>(step_names.begin(), step_names.end()));
}

TEST_CASE("a document written from every field reads back whole in both readers",
          "[json][schema]") {
  const package::LeanProfile profile = every_field_profile();
  for (const json::StepForm form : {json::StepForm::Table, json::StepForm::Inline}) {
    INFO((form == json::StepForm::Table ? "steps table" : "inline steps"));
    const Both both = read_both(json::profile_json(profile, form));
    INFO((both.full ? std::string() : both.full.error().message));
    REQUIRE(both.full.has_value());
    // One expected profile serves both forms, so whether a step was written in the table or inside
    // a sample must not show in what is read.
    CHECK(*both.full == profile);
    CHECK(both.scanned);
    CHECK(both.scan == profile);
  }
}

TEST_CASE("both readers agree on each field of the schema: required, repeated, unknown",
          "[json][schema]") {
  {
    // The unaltered document has to be accepted first. Otherwise the refusals below could come
    // from a faulty generator and not from the alteration.
    const Both whole = read_both(SchemaDocument().text());
    INFO((whole.full ? std::string() : whole.full.error().message));
    REQUIRE(whole.full.has_value());
    REQUIRE(whole.scanned);
    REQUIRE(whole.scan == *whole.full);
  }
  for (const ListedField& listed : every_listed_field()) {
    INFO(std::string(listed.object) + "." + std::string(listed.field));
    {
      INFO("without the field");
      const std::string document = SchemaDocument({{listed.object, listed.field}}).text();
      const Both both = read_both(document);
      if (listed.required) {
        REQUIRE_FALSE(both.full.has_value());
        CHECK(both.full.error().kind == io::ErrorKind::Invalid);
        CHECK_THAT(both.full.error().message,
                   Catch::Contains("expected the required field \"" + std::string(listed.field) +
                                   "\", got an object without it"));
        CHECK_FALSE(both.scanned);
      } else if (both.full) {
        // An optional field may be absent, but then both readers must fill in the same value for
        // it.
        CHECK(both.scanned);
        CHECK(both.scan == *both.full);
      } else {
        // Without the steps table the sample's index has nothing to point into.
        CHECK_FALSE(both.scanned);
      }
      const auto loaded = json::load_profile(document, "p");
      // load_profile must end as the full reader does, down to the text of the message. This is a
      // REQUIRE because the lines below read both errors once `loaded` has failed.
      REQUIRE(loaded.has_value() == both.full.has_value());
      if (!loaded) {
        CHECK(loaded.error().kind == both.full.error().kind);
        CHECK(loaded.error().message == both.full.error().message);
      }
    }
    {
      INFO("with the field twice");
      const std::string document =
          SchemaDocument({{listed.object, listed.field, Change::Repeat}}).text();
      const Both both = read_both(document);
      // Repetition is refused for optional and required fields alike, so this block does not look
      // at `required`.
      REQUIRE_FALSE(both.full.has_value());
      CHECK(both.full.error().kind == io::ErrorKind::Invalid);
      CHECK_THAT(both.full.error().message,
                 Catch::Contains("expected each field once, got a second \"" +
                                 std::string(listed.field) + "\""));
      CHECK_FALSE(both.scanned);
    }
  }
  // This list is kept by hand and has to grow with every_listed_field when the schema gains an
  // object.
  for (const std::string_view object : {"root", "tile", "sample", "step", "metadata", "activity"}) {
    INFO("an unlisted field in " + std::string(object));
    const Both both = read_both(SchemaDocument({{object, {}, Change::AddUnknown}}).text());
    REQUIRE_FALSE(both.full.has_value());
    CHECK(both.full.error().kind == io::ErrorKind::Invalid);
    // Both fragments must occur in the message. The names offered between them are left unchecked,
    // so a new schema field does not break this.
    CHECK_THAT(both.full.error().message,
               Catch::Contains("expected a field named ") && Catch::Contains("got \"unlisted\""));
    CHECK_FALSE(both.scanned);
  }
}
