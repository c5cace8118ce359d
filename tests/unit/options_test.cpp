// The parsers and checks of the program's options: what each takes, what it makes of it, and
// the reason it gives for what it refuses.
#include "options.hpp"

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cli = vorn::cli;

namespace {

// What `validator` says of `text`: empty when it takes it.
std::string refusal(const CLI::Validator& validator, std::string text) {
  // The text is taken by value because a CLI11 validator may rewrite the string it is given, and
  // the caller's copy must stay as it was for the messages compared later.
  return validator(text);
}

}  // namespace

TEST_CASE("a percentage is a number of at least 0, with or without a percent sign",
          "[cli][options]") {
  struct Case {
    std::string text;
    std::optional<double> percent;
  };
  // Values above 100 are taken, since only the lower end is bounded. Infinity, nan and 1e400,
  // which is too large for a double, are refused although they look like numbers, and so are
  // spaces and a second percent sign.
  const std::vector<Case> cases = {
      {"5", 5.0},
      {"5%", 5.0},
      {"2.5%", 2.5},
      {"0", 0.0},
      {"0%", 0.0},
      {"1e2", 100.0},
      {"250", 250.0},
      {"-1", std::nullopt},
      {"-0.5%", std::nullopt},
      {"%", std::nullopt},
      {"", std::nullopt},
      {"five", std::nullopt},
      {"5%%", std::nullopt},
      {"5 %", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e400", std::nullopt},
      {" 5", std::nullopt},
  };
  for (const auto& [text, percent] : cases) {
    CAPTURE(text);
    CHECK(cli::parse_percent(text) == percent);
    const std::string said = refusal(cli::percentage(), text);
    // The parser and the validator must agree on every text. If the validator let something
    // through that the parser refuses, the program would go on without a number.
    CHECK(said.empty() == percent.has_value());
    if (!percent) {
      CHECK(said == "'" + text + "' is not a percentage of at least 0");
    }
  }
}

TEST_CASE("a test's level lies between 0 and 1, both excluded", "[cli][options]") {
  struct Case {
    std::string text;
    bool taken;
  };
  // A percent sign is not taken here, unlike for a percentage, so 0.01% is refused and not read as
  // 0.0001. A nan is refused too, though a check written as "below 0 or above 1" would let it
  // pass.
  const std::vector<Case> cases = {
      {"0.01", true}, {"0.5", true}, {"1e-300", true}, {"0.999999", true},
      {"0", false},   {"1", false},  {"1.5", false},   {"-0.1", false},
      {"x", false},   {"", false},   {"nan", false},   {"0.01%", false},
  };
  for (const auto& [text, taken] : cases) {
    CAPTURE(text);
    const std::string said = refusal(cli::open_unit_interval(), text);
    CHECK(said.empty() == taken);
    if (!taken) {
      CHECK(said == "'" + text + "' is not a number between 0 and 1, both excluded");
    }
  }
}

TEST_CASE("a number list names numbers and ranges of them, apart by commas", "[cli][options]") {
  using Numbers = std::set<std::uint32_t>;
  struct Case {
    std::string text;
    Numbers numbers;
  };
  // The result is a set, so order, repeats and overlapping ranges vanish: 1-3,2-4 gives 1, 2, 3,
  // 4. The last row's range ends at the largest 32-bit value, where a loop that counts up in 32
  // bits until it passes the end would never stop.
  const std::vector<Case> cases = {
      {"", {}},
      {"7", {7}},
      {"0-3,7", {0, 1, 2, 3, 7}},
      {"5-5", {5}},
      {"3,1,2,1", {1, 2, 3}},
      {"1,", {1}},  // the list ends at its last comma
      {"1-3,2-4", {1, 2, 3, 4}},
      {"4294967295", {4294967295U}},
      {"4294967294-4294967295", {4294967294U, 4294967295U}},
  };
  for (const auto& [text, numbers] : cases) {
    CAPTURE(text);
    const auto parsed = cli::parse_number_list(text);
    REQUIRE(parsed.has_value());
    CHECK(*parsed == numbers);
    CHECK(refusal(cli::number_list(), text).empty());
  }
  const std::size_t largest = cli::largest_number_list_size;
  // A range includes both ends, so 0 to largest - 1 names exactly the largest allowed number of
  // values and is still taken.
  CHECK(cli::parse_number_list("0-" + std::to_string(largest - 1)).value().size() == largest);
}

TEST_CASE("a number list that is none says why", "[cli][options]") {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The reason quotes the whole text, not just the part that went wrong. Only a value that is too
  // large is quoted alone.
  const auto not_a_list = [](const std::string& text) {
    return "'" + text + "' is not a list like 0-15,32 of unsigned numbers";
  };
  // A range that runs backwards counts as no list, rather than as an empty one. 0-99999999999
  // breaks two limits, and the value that does not fit is what gets reported. 0-1048576 names
  // 1048577 numbers, one more than allowed.
  const std::vector<Case> cases = {
      {"3-1", not_a_list("3-1")},
      {"1,,2", not_a_list("1,,2")},
      {",", not_a_list(",")},
      {"-1", not_a_list("-1")},
      {"1-", not_a_list("1-")},
      {"1-2-3", not_a_list("1-2-3")},
      {"a", not_a_list("a")},
      {"0x10", not_a_list("0x10")},
      {" 1", not_a_list(" 1")},
      {"4294967296", "'4294967296' is above the largest value, 4294967295"},
      {"0-99999999999", "'99999999999' is above the largest value, 4294967295"},
      {"0-1048576", "'0-1048576' names more than 1048576 numbers, the most a list may"},
      // Repeats count: the bound holds for what is named, not for what is kept.
      {"0-1048575,0", "'0-1048575,0' names more than 1048576 numbers, the most a list may"},
  };
  for (const auto& [text, reason] : cases) {
    CAPTURE(text);
    const auto parsed = cli::parse_number_list(text);
    REQUIRE_FALSE(parsed.has_value());
    CHECK(parsed.error() == reason);
    // The option's validator must pass on the parser's reason word for word, since that is what
    // the user gets to read.
    CHECK(refusal(cli::number_list(), text) == reason);
  }
}

TEST_CASE("a kernel slowdown is NAME=PERCENT, the percent whole and up to 1000", "[cli][options]") {
  struct Case {
    std::string text;
    std::optional<std::string> kernel;  // nothing: refused
    std::uint32_t percent = 0;
  };
  // 4294967296 is one more than 32 bits hold. Cut down to that width it would be 0, a percent that
  // is allowed, so it has to be refused before it is narrowed. The limit of 1000 is itself taken.
  const std::vector<Case> cases = {
      {"gelu=10", "gelu", 10},     {"gelu=0", "gelu", 0},
      {"gelu=1000", "gelu", 1000}, {"layer1/softmax=12", "layer1/softmax", 12},
      {"a=b=5", "a=b", 5},  // the name is all before the last '='
      {"gelu", std::nullopt},      {"=5", std::nullopt},
      {"gelu=", std::nullopt},     {"gelu=1001", std::nullopt},
      {"gelu=-5", std::nullopt},   {"gelu=2.5", std::nullopt},
      {"gelu=10%", std::nullopt},  {"gelu=4294967296", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, kernel, percent] : cases) {
    CAPTURE(text);
    const auto parsed = cli::parse_kernel_slowdown(text);
    // Stops the test on a disagreement, since the branch below reads the parsed value on the
    // strength of the expected one.
    REQUIRE(parsed.has_value() == kernel.has_value());
    const std::string said = refusal(cli::kernel_slowdown(), text);
    if (kernel) {
      CHECK(parsed->kernel == *kernel);
      CHECK(parsed->percent == percent);
      CHECK(said.empty());
    } else {
      CHECK(said == "'" + text + "' is not NAME=PERCENT with a whole percent up to 1000");
    }
  }
}

TEST_CASE("an unsigned number is decimal digits up to its largest value", "[cli][options]") {
  struct Case {
    std::string text;
    // The bound is inclusive: 10 is taken with a largest value of 10, and 11 is not.
    std::uint64_t largest;
    std::string reason;  // empty: taken
  };
  // The text 18446744073709551616 is one past 64 bits and is reported as too large, not as
  // malformed. -1 is malformed: the C library's conversion would accept it and wrap it round to
  // the largest value.
  const std::vector<Case> cases = {
      {"0", 10, ""},
      {"10", 10, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"11", 10, "'11' is above the largest value, 10"},
      {"18446744073709551616", UINT64_MAX,
       "'18446744073709551616' is above the largest value, 18446744073709551615"},
      {"-1", UINT64_MAX, "'-1' is not an unsigned decimal number"},
      {"+1", UINT64_MAX, "'+1' is not an unsigned decimal number"},
      {"1e3", UINT64_MAX, "'1e3' is not an unsigned decimal number"},
      {"", UINT64_MAX, "'' is not an unsigned decimal number"},
  };
  for (const auto& [text, largest, reason] : cases) {
    CAPTURE(text, largest);
    CHECK(refusal(cli::unsigned_number(largest), text) == reason);
  }
}

namespace {

// What `command` makes of `arguments`, or the error CLI11 gives for them.
std::string parse_error(CLI::App& command, std::vector<std::string> arguments) {
  std::reverse(arguments.begin(), arguments.end());  // CLI11 reads a reversed vector
  try {
    command.parse(arguments);
  } catch (const CLI::ParseError& error) {
    return error.what();
  }
  return {};
}

}  // namespace

TEST_CASE("a page format is a record's format or html, and stands for the record's format",
          "[cli][options]") {
  struct Case {
    std::string word;
    cli::PageFormat format;
    // Html has no counterpart among the record formats, so it stands for the table. The other
    // three map to the format of the same name.
    cli::OutputFormat record;
  };
  const std::vector<Case> cases = {
      {"table", cli::PageFormat::Table, cli::OutputFormat::Table},
      {"json", cli::PageFormat::Json, cli::OutputFormat::Json},
      {"csv", cli::PageFormat::Csv, cli::OutputFormat::Csv},
      {"html", cli::PageFormat::Html, cli::OutputFormat::Table},
  };
  for (const auto& [word, format, record] : cases) {
    CAPTURE(word);
    // A new command for each word, so that nothing parsed in one case can carry over into the
    // next.
    CLI::App command("diff");
    cli::OutputFormat shared = cli::OutputFormat::Table;
    cli::add_format_option(command, shared);
    cli::PageFormat parsed = cli::PageFormat::Table;
    // The command already has the shared format option when this one is added. The word must still
    // reach `parsed`, and html must be accepted.
    cli::add_page_format_option(command, parsed, "Output format");
    REQUIRE(parse_error(command, {"--format", word}).empty());
    CHECK(parsed == format);
    CHECK(cli::record_format(parsed) == record);
  }

  CLI::App command("diff");
  // The variable's value before parsing is the default. It is Json here, not Table as above, so a
  // default that was fixed in the option instead of read from the variable would show.
  cli::PageFormat parsed = cli::PageFormat::Json;
  cli::add_page_format_option(command, parsed, "Output format");
  CHECK(parse_error(command, {}).empty());
  CHECK(parsed == cli::PageFormat::Json);  // the default stays when none is given
  // The default is also recorded as text, by its word and not by a number, which is the form
  // CLI11's help prints.
  CHECK(command.get_option("--format")->get_default_str() == "json");
  CHECK_THAT(parse_error(command, {"--format", "xml"}),
             Catch::Contains("'xml' is not one of table, json, csv, html"));
}

TEST_CASE("the verdict of --fail-on is named by its word, and none is the default",
          "[cli][options]") {
  struct Case {
    std::vector<std::string> arguments;
    cli::FailOn fail_on;
    std::string error;  // part of CLI11's message; empty: taken
  };
  // A numeral is refused just like an unknown word, so the number behind an enumerator is not a
  // second way to name it. In the refused rows the verdict is not compared, only the message.
  const std::vector<Case> cases = {
      {{}, cli::FailOn::Never, ""},
      {{"--fail-on", "slower"}, cli::FailOn::Slower, ""},
      {{"--fail-on", "faster"}, cli::FailOn::Never, "'faster' is not one of slower"},
      {{"--fail-on", "1"}, cli::FailOn::Never, "'1' is not one of slower"},
  };
  for (const auto& [arguments, fail_on, error] : cases) {
    CAPTURE(arguments);
    CLI::App command("diff");
    cli::FailOn parsed = cli::FailOn::Never;
    cli::add_fail_on_option(command, parsed, "Exit with its own status");
    const std::string said = parse_error(command, arguments);
    if (error.empty()) {
      CHECK(said.empty());
      CHECK(parsed == fail_on);
    } else {
      CHECK_THAT(said, Catch::Contains(error));
    }
  }
}

TEST_CASE("a number list option and an optional number option hold what they were given",
          "[cli][options]") {
  struct Case {
    std::vector<std::string> arguments;
    std::set<std::uint32_t> tiles;
    std::optional<std::uint64_t> from;
    std::string error;  // part of CLI11's message; empty: taken
  };
  // Rows with an error compare the message alone, so the values given in them have no effect.
  const std::vector<Case> cases = {
      {{}, {9}, std::nullopt, ""},  // untouched unless given
      {{"--tiles", "0-2,5"}, {0, 1, 2, 5}, std::nullopt, ""},
      {{"--tiles", ""}, {}, std::nullopt, ""},  // the empty list keeps every tile
      {{"--from", "0"}, {9}, 0, ""},
      {{"--from", "18446744073709551615"}, {9}, UINT64_MAX, ""},
      {{"--tiles", "3-1"}, {}, std::nullopt, "'3-1' is not a list like 0-15,32"},
      {{"--from", "-1"}, {}, std::nullopt, "'-1' is not an unsigned decimal number"},
  };
  for (const auto& [arguments, tiles, from, error] : cases) {
    CAPTURE(arguments);
    CLI::App command("trace");
    // The set starts with 9 in it, so three outcomes can be told apart: an option that was not
    // given leaves 9, a list replaces it instead of adding to it, and an empty list clears it.
    std::set<std::uint32_t> parsed_tiles{9};
    // Being optional, this keeps "not given" apart from an explicit 0, which the row with --from 0
    // relies on.
    std::optional<std::uint64_t> parsed_from;
    cli::add_number_list_option(command, "--tiles", parsed_tiles, "tiles");
    cli::add_optional_number_option(command, "--from", parsed_from, "from");
    const std::string said = parse_error(command, arguments);
    if (error.empty()) {
      CHECK(said.empty());
      CHECK(parsed_tiles == tiles);
      CHECK(parsed_from == from);
    } else {
      CHECK_THAT(said, Catch::Contains(error));
    }
  }
}

TEST_CASE(
    "a window of offsets is empty when its end is not after its start, either end "
    "left at its default",
    "[cli][options]") {
  constexpr std::uint64_t largest = UINT64_MAX;
  struct Case {
    std::optional<std::uint64_t> from;
    std::optional<std::uint64_t> to;
    std::optional<std::string> reason;
  };
  // The message shows the window as it is after the defaults are filled in, 0 for the start and
  // the largest value for the end, so a missing end still appears as a number.
  const auto empty = [](std::uint64_t from, std::uint64_t to) {
    return "--to must be after --from: the window from " + std::to_string(from) + " to " +
           std::to_string(to) + " is empty";
  };
  // The end is excluded, so 0 to 1 holds one offset and 10 to 10 holds none. With only an end of
  // 0, the window is 0 to 0. With only a start at the largest value, both ends meet there, while
  // one below it still leaves one offset.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {0, 1, std::nullopt},
      {5, std::nullopt, std::nullopt},
      {std::nullopt, 1, std::nullopt},
      {largest - 1, std::nullopt, std::nullopt},
      {std::nullopt, 0, empty(0, 0)},
      {10, 10, empty(10, 10)},
      {10, 9, empty(10, 9)},
      {largest, std::nullopt, empty(largest, largest)},
  };
  for (const auto& [from, to, reason] : cases) {
    CAPTURE(from, to);
    CHECK(cli::empty_window_reason(from, to) == reason);
  }
}

TEST_CASE("the first tile asked for that a profile lacks is named", "[cli][options]") {
  vorn::package::LeanProfile profile;
  // The tiles are deliberately out of order, so a search that relied on the profile being sorted
  // by tile number would miss some of them.
  for (const std::uint32_t physical : {7U, 0U, 3U}) {
    profile.tiles.push_back({.physical_tile = physical, .first_sample = 0, .sample_count = 0});
  }
  struct Case {
    std::set<std::uint32_t> tiles;
    std::optional<std::uint32_t> missing;
  };
  // First means lowest, as the requested tiles are an ordered set: of 0, 2 and 5, both 2 and 5 are
  // missing and 2 is named. An empty request asks for nothing and so lacks nothing.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{0, 3, 7}, std::nullopt},
      {{7}, std::nullopt},
      {{1}, 1},
      {{0, 2, 5}, 2},
      {{3, 8}, 8},
      {{4294967295U}, 4294967295U},
  };
  for (const auto& [tiles, missing] : cases) {
    CAPTURE(tiles);
    CHECK(cli::first_missing_tile(profile, tiles) == missing);
  }
}

TEST_CASE(
    "generate refuses, before any work, a form the file cannot have or a size past "
    "the limit",
    "[cli][options]") {
  const vorn::synthetic::GeneratorOptions generator{.tiles = 4, .supersteps = 3};
  // The limits below are built from the library's own bounds, not from fixed numbers, so the cases
  // stay valid when the size of the format changes.
  const std::uint64_t table_bound = vorn::synthetic::document_bytes_bound(generator, false);
  const std::uint64_t inline_bound = vorn::synthetic::document_bytes_bound(generator, true);
  const std::uint64_t packed_bound = vorn::synthetic::packed_bytes_bound(generator);
  // The cases tell the two JSON forms apart by their bounds. If these were equal, using the wrong
  // one would go unnoticed.
  REQUIRE(inline_bound > table_bound);
  const std::string packed_over = "the packed profile could take up to " +
                                  std::to_string(packed_bound) + " bytes, over the limit of " +
                                  std::to_string(packed_bound - 1) + " bytes; pass --max-bytes " +
                                  std::to_string(packed_bound) + " to write it anyway";
  const std::string inline_packed =
      "--inline-steps is a form of the JSON document; a packed profile has one form";
  struct Case {
    std::string path;
    bool inline_steps;
    std::uint64_t max_bytes;
    std::optional<std::string> refusal;  // nothing: it may go ahead
  };
  // A limit equal to the bound is enough, and one byte less is refused. The path's ending decides
  // which bound and which rules apply: .vpack means packed, and an empty path counts as the JSON
  // document.
  const std::vector<Case> cases = {
      {"run.json", false, table_bound, std::nullopt},
      {"", false, table_bound, std::nullopt},  // standard output
      {"run.json.zst", true, inline_bound, std::nullopt},
      {"run.vpack", false, packed_bound, std::nullopt},
      {"run.vpack", false, packed_bound - 1, packed_over},
      {"run.vpack", true, UINT64_MAX, inline_packed},
      {"run.vpack", true, 0, inline_packed},  // the form is the first reason
  };
  for (const auto& [path, inline_steps, max_bytes, refusal] : cases) {
    CAPTURE(path, inline_steps, max_bytes);
    CHECK(cli::generate_refusal(generator, path, inline_steps, max_bytes) == refusal);
  }

  // A JSON document over the limit says the library's reason and the limit that would do.
  for (const bool inline_steps : {false, true}) {
    CAPTURE(inline_steps);
    const std::uint64_t bound = inline_steps ? inline_bound : table_bound;
    // The library's function gives the reason without naming an option. The command adds the
    // advice about --max-bytes, so the test takes the first part from the library and checks only
    // how it starts.
    const auto reason = vorn::synthetic::oversized_document(generator, inline_steps, bound - 1);
    REQUIRE(reason.has_value());
    CHECK_THAT(*reason, Catch::StartsWith("the document could take up to " + std::to_string(bound) +
                                          " bytes"));
    // The path ends in .gz, yet the limit it is held to is that of the document itself, so
    // compression earns no allowance.
    const auto refusal = cli::generate_refusal(generator, "run.json.gz", inline_steps, bound - 1);
    CHECK(refusal ==
          *reason + "; pass --max-bytes " + std::to_string(bound) + " to write it anyway");
  }
}

TEST_CASE("a scale is SELECTOR=FACTOR, split at the last '=', or says why it is none",
          "[cli][options]") {
  struct Case {
    std::string text;
    std::string selector;  // the selector's text when it is one
    // Factors are kept as fractions in lowest terms: 0.8 becomes 4/5, 100/110 becomes 10/11 and 0
    // becomes 0/1. Comparing whole numbers avoids any question of rounding.
    vorn::profile::ScaleFactor factor;
    std::string message;  // how a refusal starts
    int status = 0;       // of a refusal
  };
  // The split at the last equals sign leaves a=b inside the operation's name. A text that cannot
  // be understood has the usage status, while a query file that cannot be read has the failure
  // status, since there the option itself was well formed.
  const std::vector<Case> cases = {
      {"gemm=0.8", "gemm", {4, 5}, "", 0},
      {"kind:exchange=0", "kind:exchange", {0, 1}, "", 0},
      {"operation:a=b=100/110", "operation:a=b", {10, 11}, "", 0},
      {"gemm", "", {}, "--scale gemm: expected SELECTOR=FACTOR, such as gemm=0.8", cli::exit_usage},
      {"gemm=fast", "", {}, "--scale gemm=fast: ", cli::exit_usage},
      {"kind:bogus=0.5", "", {}, "--scale kind:bogus=0.5: ", cli::exit_usage},
      {"query:/nonexistent/query.json=0.9", "", {}, "/nonexistent/query.json", cli::exit_failure},
  };
  for (const Case& test : cases) {
    CAPTURE(test.text);
    const auto scale = cli::parse_scale_option(test.text);
    // Status 0 marks a row that must be taken, which works because the statuses of the refused
    // rows are not 0.
    if (test.status == 0) {
      REQUIRE(scale.has_value());
      CHECK(scale->selector.text == test.selector);
      CHECK(scale->factor.numerator == test.factor.numerator);
      CHECK(scale->factor.denominator == test.factor.denominator);
    } else {
      REQUIRE_FALSE(scale.has_value());
      CHECK(scale.error().status == test.status);
      // Only the start is compared, because some of these messages go on with detail that the rows
      // leave open.
      CHECK(scale.error().message.starts_with(test.message));
    }
  }
}
