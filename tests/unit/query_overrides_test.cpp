// The options of `query` that override fields of a query document.
#include "query_overrides.hpp"

#include <catch2/catch.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/json/read.hpp"

namespace cli = vorn::cli;
namespace profile = vorn::profile;

namespace {

// The query that `base` becomes under the command line `arguments`.
profile::Query overridden(const profile::Query& base, std::vector<std::string> arguments) {
  // The parser and the overrides are new on each call, so no option given in one call can carry
  // over into the next.
  CLI::App command("query");
  cli::QueryOverrides overrides;
  // The options must be registered before the parse, and the overrides are applied to the query
  // only after it.
  cli::add_option_overrides(command, overrides);
  std::reverse(arguments.begin(), arguments.end());  // CLI11 reads a reversed vector
  // A refused word or number leaves this function here as a CLI::ParseError, which the refusal
  // test below expects.
  command.parse(arguments);
  // Works on a copy, so callers can still compare the result with the base they passed in.
  profile::Query query = base;
  REQUIRE(cli::apply_overrides(overrides, query).has_value());
  return query;
}

}  // namespace

TEST_CASE("options override only the fields they name", "[cli][query]") {
  // Several fields get values of their own first, so an override that reset an unnamed field would
  // show up in the comparisons.
  profile::Query base;
  base.kernel = "from the document";
  base.limit = 9;
  base.tiles = {1};
  base.metadata = {{.name = "kept", .value = std::nullopt}};

  // With no options given, the document comes through unchanged.
  CHECK(overridden(base, {}) == base);

  profile::Query expected = base;
  expected.group_by = profile::GroupBy::Tile;
  expected.sort_by = profile::SortBy::Name;
  expected.kind = profile::StepKind::Synchronization;
  expected.limit = 2;
  // The tiles on the command line replace the document's tile 1 instead of joining it. They are
  // given as 5 and then 3 and must compare equal to {3, 5}.
  expected.tiles = {3, 5};
  expected.phases = {0};
  // An argument without an equals sign asks for the name alone. Otherwise the first equals sign
  // splits it, so "shape=m=4" gives the value "m=4", and "empty=" gives an empty value, which
  // differs from no value.
  expected.metadata = {{.name = "block", .value = std::nullopt},
                       {.name = "shape", .value = "m=4"},
                       {.name = "empty", .value = ""}};
  expected.at_offset_cycles = 12;
  expected.shared_clock = true;
  expected.sample_limit = 4;
  CHECK(overridden(
            base,
            {"--group-by", "tile",   "--sort-by",   "name",  "--kind",         "synchronization",
             "--limit",    "2",      "--tile",      "5",     "--tile",         "3",
             "--phase",    "0",      "--metadata",  "block", "--metadata",     "shape=m=4",
             "--metadata", "empty=", "--at-offset", "12",    "--shared-clock", "--sample-limit",
             "4"}) == expected);

  // Starts from the base again, so limit 9, tile 1 and the metadata entry "kept" must survive
  // these three options.
  expected = base;
  expected.kernel = "gemm";
  expected.operation_contains = "mat";
  expected.metadata_key = "block";
  CHECK(overridden(base, {"--kernel", "gemm", "--operation-contains", "mat", "--metadata-key",
                          "block"}) == expected);
}

TEST_CASE("override options refuse words and numbers they do not know", "[cli][query]") {
  // Besides unknown words, these are a negative count, 4294967296 (one more than 32 unsigned bits
  // hold), a number with trailing text and an option without its value.
  const std::vector<std::vector<std::string>> cases = {
      {"--group-by", "colour"}, {"--kind", "busy"},     {"--limit", "-1"},
      {"--tile", "4294967296"}, {"--at-offset", "12x"}, {"--sort-by"},
  };
  for (const auto& arguments : cases) {
    CAPTURE(arguments);
    CHECK_THROWS_AS(overridden({}, arguments), CLI::ParseError);
  }
}

TEST_CASE("the options take the words of a query document for the same values", "[cli][query]") {
  // Pastes the field and word into a small JSON document without escaping them, so neither may
  // contain a quote or a backslash.
  const auto from_document = [](const std::string& field, std::string_view word) {
    auto query =
        vorn::json::load_query("{\"" + field + "\": \"" + std::string(word) + "\"}", "query");
    REQUIRE(query.has_value());
    return *query;
  };
  // Walking the word table itself means that a word added to it is checked in both readers without
  // a change here.
  for (const auto& [word, value] : profile::group_by_words) {
    CAPTURE(word);
    const profile::Query query = overridden({}, {"--group-by", std::string(word)});
    CHECK(query.group_by == value);
    CHECK(from_document("group_by", word).group_by == value);
  }
  for (const auto& [word, value] : profile::sort_by_words) {
    CAPTURE(word);
    const profile::Query query = overridden({}, {"--sort-by", std::string(word)});
    CHECK(query.sort_by == value);
    CHECK(from_document("sort_by", word).sort_by == value);
  }
  for (const auto& [word, value] : profile::kind_words) {
    CAPTURE(word);
    CHECK(overridden({}, {"--kind", std::string(word)}).kind == value);
    CHECK(from_document("kind", word).kind == value);
  }
}
