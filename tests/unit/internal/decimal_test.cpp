/*
 * Checks how cycle counts are read from decimal text, first through read_cycles itself and then
 * through useful_work, which takes both of its counts from a step's metadata. One table drives all
 * three readings, so a text must be accepted or refused alike whether it stands alone, as the
 * useful count or as the physical count.
 */
#include "profile/internal/decimal.hpp"

#include <catch2/catch.hpp>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "profile/query_internal.hpp"
#include "vorn/package/profile.hpp"

namespace detail = vorn::profile::detail;
using vorn::package::ProfileMetadata;
using vorn::package::ProfileStep;

namespace {

ProfileStep step_with(std::vector<ProfileMetadata> metadata) {
  ProfileStep step;
  step.metadata = std::move(metadata);
  return step;
}

// Both counts stay text, as metadata holds them, so that useful_work has to do the parsing.
std::vector<ProfileMetadata> useful(std::string useful_cycles, std::string physical_cycles) {
  return {{.name = "usefulCycles", .value = std::move(useful_cycles)},
          {.name = "physicalWorkCycles", .value = std::move(physical_cycles)}};
}

}  // namespace

TEST_CASE("read_cycles reads whole decimal numbers that are finite and not negative",
          "[internal][decimal]") {
  struct Case {
    std::string text;
    // Empty where the text must be refused; that is distinct from a zero, which "1e-400" gives by
    // underflow.
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"5", 5.0},
      {"+5", 5.0},
      {"1e3", 1000.0},
      {"1E3", 1000.0},
      {"1e+3", 1000.0},
      {"25e-1", 2.5},
      {"5.", 5.0},
      {".5", 0.5},
      {"0.125", 0.125},
      {"007", 7.0},
      // Whole numbers on both sides of 15 digits and of 2^53, and past 2^64, round as
      // decimal text does.
      {"999999999999999", 999999999999999.0},
      {"1234567890123456", 1234567890123456.0},
      {"9007199254740993", 9007199254740992.0},
      {"9999999999999999", 1e16},
      {"18446744073709551617", 18446744073709551616.0},
      {"0000000000000000000042", 42.0},
      {"-0", 0.0},
      {"0", 0.0},
      {"1e-400", 0.0},
      {"-1e-400", 0.0},
      {"-1", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"infinity", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"e3", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1.2.3", std::nullopt},
      {"++5", std::nullopt},
      {"5f", std::nullopt},
      {"1e400", std::nullopt},
      {"0.0001e400", std::nullopt},
      {"1e99999999999999999999", std::nullopt},
      {"1e-99999999999999999999", 0.0},
      {"0e999", 0.0},
  };
  for (const auto& c : cases) {
    CAPTURE(c.text);
    const auto value = detail::read_cycles(c.text);
    // REQUIRE rather than CHECK: it ends the test on a mismatch, so the dereference below never
    // meets an empty optional.
    REQUIRE(value.has_value() == c.expected.has_value());
    if (c.expected) {
      // Compared without tolerance, because the rounding is under test: 9007199254740993 lies
      // halfway between two doubles and must give 9007199254740992.
      CHECK(*value == *c.expected);
      CHECK(!std::signbit(*value));  // minus zero reads as zero
    }
    // A step's useful count, under a physical count large enough for any of them.
    const auto as_useful = detail::useful_work(step_with(useful(c.text, "1e300")));
    REQUIRE(as_useful.has_value() == c.expected.has_value());
    if (c.expected) {
      CHECK(as_useful->useful_cycles == *c.expected);
      CHECK(as_useful->physical_work_cycles == 1e300);
    }
    // The physical count follows the same rule.
    const auto as_physical = detail::useful_work(step_with(useful("0", c.text)));
    REQUIRE(as_physical.has_value() == c.expected.has_value());
    if (c.expected) {
      CHECK(as_physical->physical_work_cycles == *c.expected);
    }
  }
}
