// An analysis's options, declared once, read the same from every front end: the command
// line's flags, an options document and the document written back from the record.
#include <fmt/core.h>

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
#include "vorn/profile/comparison.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/profile/whatif.hpp"

namespace cli = vorn::cli;
namespace fields = vorn::fields;
namespace profile = vorn::profile;

namespace {

// The words of the command line that set every option of `options` that differs from the
// defaults, made from the option list alone.
template <typename Options>
std::vector<std::string> command_line_of(const Options& options) {
  using fields::OptionShape;
  // A default record is the yardstick for what needs a word.
  const Options defaults{};
  std::vector<std::string> words;
  fields::for_each_option<Options>([&](const auto& option) {
    using Option = std::remove_cvref_t<decltype(option)>;
    const auto& value = option.of(options);
    // An option left at its default gives no words. This also guards the optional branches below:
    // with an empty default, a value that differs from it can be dereferenced.
    if (value == option.of(defaults)) {
      return;
    }
    const std::string flag(option.flag);
    // Looks the value up in the option's own word list, so a value missing from that list fails
    // the test here instead of reaching the parser.
    const auto word_of = [&](auto meaning) {
      for (const auto& [word, stands_for] : option.words) {
        if (stands_for == meaning) {
          return std::string(word);
        }
      }
      FAIL("a value without a word");
      // FAIL throws, so this is not reached; it gives the lambda a return on every path.
      return std::string();
    };
    if constexpr (Option::shape == OptionShape::Word) {
      words.insert(words.end(), {flag, word_of(value)});
    } else if constexpr (Option::shape == OptionShape::OptionalWord) {
      words.insert(words.end(), {flag, word_of(*value)});
    } else if constexpr (Option::shape == OptionShape::OptionalText) {
      // The text is one element of the vector and passes no shell, so quotes, line breaks and an
      // empty text need no escaping.
      words.insert(words.end(), {flag, *value});
    } else if constexpr (Option::shape == OptionShape::Number) {
      words.insert(words.end(), {flag, std::to_string(value)});
    } else if constexpr (Option::shape == OptionShape::OptionalNumber) {
      words.insert(words.end(), {flag, std::to_string(*value)});
    } else if constexpr (Option::shape == OptionShape::NumberSet) {
      // A set becomes the flag repeated before each number: {3, 5} gives flag, 3, flag, 5.
      for (const std::uint32_t number : value) {
        words.insert(words.end(), {flag, std::to_string(number)});
      }
    } else if constexpr (Option::shape == OptionShape::Flag) {
      // A flag stands alone, without a value: its presence is what changes the default.
      words.push_back(flag);
    } else if constexpr (Option::shape == OptionShape::Factor) {
      words.insert(words.end(), {flag, profile::scale_factor_text(value)});
    } else if constexpr (Option::shape == OptionShape::Percent ||
                         Option::shape == OptionShape::Level) {
      // fmt writes the shortest decimal that reads back as the same double, so the round trip can
      // be compared exactly.
      words.insert(words.end(), {flag, fmt::format("{}", value)});
    } else {
      // The remaining shape is the list of metadata filters. A filter without a value is its bare
      // name, and one with an empty value ends in "=". As a value may hold "=" itself, "m=4=5" has
      // to be split at the first one to give back "4=5".
      for (const profile::MetadataFilter& filter : value) {
        words.insert(words.end(),
                     {flag, filter.value ? filter.name + "=" + *filter.value : filter.name});
      }
    }
  });
  return words;
}

// Takes the same path as a front end: the flags are read into overrides, which are then laid over
// a default record. An unknown flag or a malformed word makes `parse` throw, which fails the test
// case. The arguments are taken by value because they are reversed in place.
template <typename Options>
Options parsed_from(std::vector<std::string> arguments) {
  CLI::App command("analysis");
  cli::OptionOverrides<Options> overrides;
  cli::add_option_overrides(command, overrides);
  std::reverse(arguments.begin(), arguments.end());  // CLI11 reads a reversed vector
  command.parse(arguments);
  // Starts from the defaults, which is what makes it right for `command_line_of` to leave
  // unchanged options out.
  Options options;
  REQUIRE(cli::apply_overrides(overrides, options).has_value());
  return options;
}

// The first record stays at the defaults and so gives an empty command line. The others set values
// that are easily lost on the way: the ends of the integer ranges, quotes and a line break, a set
// but empty text, and a zero offset that must not turn into no offset.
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
  // The last number is the largest a tile may have; one more is refused in the document test
  // below.
  cases[2].tiles = {0, 7, std::numeric_limits<std::uint32_t>::max()};
  cases[2].phases = {3};
  cases[2].at_offset_cycles = 0;
  cases[2].shared_clock = true;
  // Three filters that differ in form: a value with "=" in it, no value at all, and an empty
  // value. The last two must stay distinct.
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
    // The result is dereferenced next, so a failed read has to end the test case here.
    REQUIRE(read.has_value());
    CHECK(*read == query);
    // The query's own loader must agree with the general one on the same document.
    CHECK(vorn::json::load_query(document, "query").value() == query);
  }
}

TEST_CASE("advise's options go through the command line and a document unchanged",
          "[options][advise]") {
  using profile::AdviceGroupBy;
  using profile::ScaleFactor;
  // The factors cover a fraction with no finite decimal, both whole numbers 0 and 1000, and one
  // with nine decimals.
  const std::vector<profile::AdviceOptions> cases = {
      {},
      {.group_by = AdviceGroupBy::Kind, .factor = ScaleFactor{1, 3}},
      {.group_by = AdviceGroupBy::Operation, .factor = ScaleFactor{0, 1}},
      {.group_by = AdviceGroupBy::Kernel, .factor = ScaleFactor{1000, 1}},
      {.group_by = AdviceGroupBy::Kernel, .factor = ScaleFactor{123456789, 1000000000}},
  };
  for (const profile::AdviceOptions& advice : cases) {
    const std::vector<std::string> arguments = command_line_of(advice);
    CAPTURE(arguments);
    const profile::AdviceOptions parsed = parsed_from<profile::AdviceOptions>(arguments);
    CHECK(parsed.group_by == advice.group_by);
    CHECK(parsed.factor == advice.factor);

    std::string document;
    vorn::json::write_options(document, advice);
    CAPTURE(document);
    const auto read = vorn::json::load_options<profile::AdviceOptions>(document, "advise");
    REQUIRE(read.has_value());
    CHECK(read->group_by == advice.group_by);
    CHECK(read->factor == advice.factor);
  }
  SECTION("a document may give the factor as a number, read from its digits") {
    const auto read =
        vorn::json::load_options<profile::AdviceOptions>(R"({"factor": 0.1 })", "advise");
    REQUIRE(read.has_value());
    // No double is exactly 0.1, so an exact 1/10 shows that the number did not pass through one.
    CHECK(read->factor == ScaleFactor{1, 10});
    // The refused forms are a boolean, a list, a factor above the 1000 accepted earlier, and an
    // exponent, although 1e-1 is valid JSON for the same tenth.
    for (const std::string_view document : {R"({"factor":true})", R"({"factor":[0.9]})",
                                            R"({"factor":"2000"})", R"({"factor":1e-1})"}) {
      CAPTURE(document);
      const auto refused = vorn::json::load_options<profile::AdviceOptions>(document, "advise");
      REQUIRE_FALSE(refused.has_value());
      // Only the start is compared, as the end of the message depends on the document.
      CHECK(refused.error().message.starts_with("advise: factor: expected a factor such as 0.9"));
    }
  }
}

TEST_CASE("diff's options go through the command line and a document unchanged",
          "[options][diff]") {
  // The doubles are compared with ==, so a digit lost in either direction would show, 1e-6
  // included.
  const std::vector<profile::ComparisonOptions> cases = {
      {}, {.threshold_percent = 0.0, .alpha = 0.5}, {.threshold_percent = 12.5, .alpha = 1e-6}};
  for (const profile::ComparisonOptions& comparison : cases) {
    const std::vector<std::string> arguments = command_line_of(comparison);
    CAPTURE(arguments);
    CHECK(parsed_from<profile::ComparisonOptions>(arguments) == comparison);
    std::string document;
    vorn::json::write_options(document, comparison);
    CAPTURE(document);
    CHECK(vorn::json::load_options<profile::ComparisonOptions>(document, "diff").value() ==
          comparison);
  }
  SECTION("the command line also takes a percentage with its sign") {
    CHECK(parsed_from<profile::ComparisonOptions>({"--threshold", "2.5%"}).threshold_percent ==
          2.5);
  }
  SECTION("a document's number may be out of range: the comparison says so in its words") {
    // Reading succeeds with -1 kept as it is; the loader checks the type, not the range. A value
    // of the wrong type is refused, as "low" is below.
    CHECK(vorn::json::load_options<profile::ComparisonOptions>(R"({"threshold":-1})", "diff")
              .value()
              .threshold_percent == -1.0);
    const auto refused =
        vorn::json::load_options<profile::ComparisonOptions>(R"({"alpha":"low"})", "diff");
    REQUIRE_FALSE(refused.has_value());
    CHECK(refused.error().message == "diff: alpha: expected a number, got \"low\"");
  }
}

TEST_CASE("a factor's text reads back as the same factor", "[options][whatif]") {
  using profile::ScaleFactor;
  struct Case {
    ScaleFactor factor;
    std::string text;
  };
  // The text is a decimal when that is exact within nine places and a fraction otherwise: 1/512 is
  // 0.001953125, with nine, while 1/1024 would need ten and stays "1/1024". Thirds and elevenths
  // never end.
  const std::vector<Case> cases = {
      {{9, 10}, "0.9"},          {{3, 1}, "3"},       {{0, 1}, "0"},
      {{1, 3}, "1/3"},           {{4, 5}, "0.8"},     {{1, 1024}, "1/1024"},
      {{1, 512}, "0.001953125"}, {{10, 11}, "10/11"}, {{1000, 1}, "1000"},
  };
  for (const auto& [factor, text] : cases) {
    CAPTURE(text);
    CHECK(profile::scale_factor_text(factor) == text);
    CHECK(profile::parse_scale_factor(text).value() == factor);
  }
}

TEST_CASE("every analysis's options are listed with a name, a flag and help of their own",
          "[options]") {
  profile::for_each_analysis([](auto record) {
    using Options = typename decltype(record)::type;
    // The views are read after the visit is over, so the options' names must outlive it.
    std::vector<std::string_view> names;
    fields::for_each_option<Options>([&](const auto& option) {
      CAPTURE(option.name);
      CHECK_FALSE(option.help.empty());
      CHECK(option.flag.starts_with("--"));
      // Only options that have a word list are asked for its size; the others skip this check at
      // compile time.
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
    // The constant and the visit must count the same options.
    CHECK(names.size() == fields::option_count<Options>);
  });
}

TEST_CASE("an options document names its fields and values as the reader says", "[options]") {
  struct Case {
    std::string document;
    std::string message;
  };
  // Each document breaks one rule: an unknown field, an unknown word, a negative number, null
  // where none is allowed, 2^32 where 32 bits are the limit, and a filter without its name. The
  // message gives the path to the spot, down to the index in a list.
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
    // The whole message is compared, so adding a field to the query or rewording the reader
    // changes the expected texts above.
    CHECK(read.error().message == message);
  }
}
