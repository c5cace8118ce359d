// The parsers and checks of the program's options: what each takes, what it makes of it, and
// the reason it gives for what it refuses.
#include "options.hpp"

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
  return validator(text);
}

}  // namespace

TEST_CASE("a percentage is a number of at least 0, with or without a percent sign",
          "[cli][options]") {
  struct Case {
    std::string text;
    std::optional<double> percent;
  };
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
  CHECK(cli::parse_number_list("0-" + std::to_string(largest - 1)).value().size() == largest);
}

TEST_CASE("a number list that is none says why", "[cli][options]") {
  struct Case {
    std::string text;
    std::string reason;
  };
  const auto not_a_list = [](const std::string& text) {
    return "'" + text + "' is not a list like 0-15,32 of unsigned numbers";
  };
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
    CHECK(refusal(cli::number_list(), text) == reason);
  }
}

TEST_CASE("a kernel slowdown is NAME=PERCENT, the percent whole and up to 1000", "[cli][options]") {
  struct Case {
    std::string text;
    std::optional<std::string> kernel;  // nothing: refused
    std::uint32_t percent = 0;
  };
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
    std::uint64_t largest;
    std::string reason;  // empty: taken
  };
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
