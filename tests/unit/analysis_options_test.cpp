// An analysis's options, declared once, read the same from every front end: the command
// line's flags, an options document and the document written back from the record.
#include <catch2/catch.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "option_overrides.hpp"
#include "vorn/fields/options.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/write_options.hpp"
#include "vorn/profile/analyses.hpp"
#include "vorn/profile/query.hpp"

namespace cli = vorn::cli;
namespace fields = vorn::fields;
namespace profile = vorn::profile;

namespace {

// The words of the command line that set every option of `options` that differs from the
// defaults, made from the option list alone.
template <typename Options>
std::vector<std::string> command_line_of(const Options& options) {
  using fields::OptionShape;
  const Options defaults{};
  std::vector<std::string> words;
  fields::for_each_option<Options>([&](const auto& option) {
    using Option = std::remove_cvref_t<decltype(option)>;
    const auto& value = option.of(options);
    if (value == option.of(defaults)) {
      return;
    }
    const std::string flag(option.flag);
    const auto word_of = [&](auto meaning) {
      for (const auto& [word, stands_for] : option.words) {
        if (stands_for == meaning) {
          return std::string(word);
        }
      }
      FAIL("a value without a word");
      return std::string();
    };
    if constexpr (Option::shape == OptionShape::Word) {
      words.insert(words.end(), {flag, word_of(value)});
    } else if constexpr (Option::shape == OptionShape::OptionalWord) {
      words.insert(words.end(), {flag, word_of(*value)});
    } else if constexpr (Option::shape == OptionShape::OptionalText) {
      words.insert(words.end(), {flag, *value});
    } else if constexpr (Option::shape == OptionShape::Number) {
      words.insert(words.end(), {flag, std::to_string(value)});
    } else if constexpr (Option::shape == OptionShape::OptionalNumber) {
      words.insert(words.end(), {flag, std::to_string(*value)});
    } else if constexpr (Option::shape == OptionShape::NumberSet) {
      for (const std::uint32_t number : value) {
        words.insert(words.end(), {flag, std::to_string(number)});
      }
    } else if constexpr (Option::shape == OptionShape::Flag) {
      words.push_back(flag);
    } else {
      for (const profile::MetadataFilter& filter : value) {
        words.insert(words.end(),
                     {flag, filter.value ? filter.name + "=" + *filter.value : filter.name});
      }
    }
  });
  return words;
}

template <typename Options>
Options parsed_from(std::vector<std::string> arguments) {
  CLI::App command("analysis");
  cli::OptionOverrides<Options> overrides;
  cli::add_option_overrides(command, overrides);
  std::reverse(arguments.begin(), arguments.end());  // CLI11 reads a reversed vector
  command.parse(arguments);
  Options options;
  cli::apply_overrides(overrides, options);
  return options;
}

std::vector<profile::Query> queries() {
  std::vector<profile::Query> cases(4);
  cases[1].group_by = profile::GroupBy::Metadata;
  cases[1].metadata_key = "block";
  cases[1].sort_by = profile::SortBy::Name;
  cases[1].kind = profile::StepKind::Synchronization;
  cases[1].limit = 0;
  cases[1].sample_limit = std::numeric_limits<std::uint64_t>::max();
  cases[2].kernel = "gemm \"f16\"\n";
  cases[2].operation_contains = "";
  cases[2].tiles = {0, 7, std::numeric_limits<std::uint32_t>::max()};
  cases[2].phases = {3};
  cases[2].at_offset_cycles = 0;
  cases[2].shared_clock = true;
  cases[3].metadata = {{.name = "m", .value = "4=5"},
                       {.name = "block", .value = std::nullopt},
                       {.name = "k", .value = ""}};
  cases[3].group_by = profile::GroupBy::Tile;
  return cases;
}

}  // namespace

TEST_CASE("an options record goes through the command line and a document unchanged",
          "[options][query]") {
  for (const profile::Query& query : queries()) {
    const std::vector<std::string> arguments = command_line_of(query);
    CAPTURE(arguments);
    CHECK(parsed_from<profile::Query>(arguments) == query);

    std::string document;
    vorn::json::write_options(document, query);
    CAPTURE(document);
    const auto read = vorn::json::load_options<profile::Query>(document, "query");
    REQUIRE(read.has_value());
    CHECK(*read == query);
    CHECK(vorn::json::load_query(document, "query").value() == query);
  }
}

TEST_CASE("every analysis's options are listed with a name, a flag and help of their own",
          "[options]") {
  profile::for_each_analysis([](auto record) {
    using Options = typename decltype(record)::type;
    std::vector<std::string_view> names;
    fields::for_each_option<Options>([&](const auto& option) {
      CAPTURE(option.name);
      CHECK_FALSE(option.help.empty());
      CHECK(option.flag.starts_with("--"));
      if constexpr (requires { option.words.size(); }) {
        CHECK_FALSE(option.words.empty());
      }
      names.push_back(option.name);
    });
    // The document's field names follow the same rule, so Python can take them as keywords.
    for (const std::string_view name : names) {
      CAPTURE(name);
      CHECK(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string_view::npos);
    }
    CHECK(names.size() == fields::option_count<Options>);
  });
}

TEST_CASE("an options document names its fields and values as the reader says", "[options]") {
  struct Case {
    std::string document;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"colour":"red"})",
       "query: top level: expected a field named group_by, sort_by, kind, kernel, "
       "operation_contains, tiles, phases, metadata, metadata_key, at_offset, shared_clock, "
       "limit or sample_limit, got \"colour\""},
      {R"({"kind":"busy"})",
       "query: kind: expected one of \"exchange\", \"compute\", \"synchronization\", \"idle\" "
       "or null, got \"busy\""},
      {R"({"at_offset":-1})",
       "query: at_offset: expected an unsigned 64-bit integer or null, got -1"},
      {R"({"sample_limit":null})",
       "query: sample_limit: expected an unsigned 64-bit integer, got null"},
      {R"({"tiles":[4294967296]})",
       "query: tiles[0]: expected an unsigned 32-bit integer, got 4294967296"},
      {R"({"metadata":[{"value":"3"}]})",
       "query: metadata[0]: expected the required field \"name\", got an object without it"},
  };
  for (const auto& [document, message] : cases) {
    CAPTURE(document);
    const auto read = vorn::json::load_options<profile::Query>(document, "query");
    REQUIRE_FALSE(read.has_value());
    CHECK(read.error().message == message);
  }
}
