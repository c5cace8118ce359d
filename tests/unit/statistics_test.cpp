/*
 * Checks that profile::percentile returns one of the sorted input's own values without
 * interpolating, and 0 when the input is empty.
 */
#include <catch2/catch.hpp>
#include <cstdint>
#include <numeric>
#include <vector>

#include "vorn/profile/query.hpp"

namespace profile = vorn::profile;

TEST_CASE("percentile picks the lower nearest rank of sorted values", "[statistics]") {
  std::vector<std::uint32_t> one_to_twenty(20);
  std::iota(one_to_twenty.begin(), one_to_twenty.end(), 1U);
  struct Case {
    std::vector<std::uint32_t> values;
    std::uint64_t percent;
    std::uint32_t expected;
  };
  // The expected values fit the index percent * (n - 1) / 100 rounded down: for four values, 95
  // gives 285 / 100 = 2, so 30 and not 40.
  const std::vector<Case> cases = {
      {{}, 50, 0},
      {{}, 95, 0},
      {{10, 20, 30, 40}, 50, 20},
      {{10, 20, 30, 40}, 95, 30},
      {{10, 20, 30, 40}, 0, 10},
      {{10, 20, 30, 40}, 100, 40},
      {{20, 30}, 50, 20},
      {{7}, 0, 7},
      {{7}, 95, 7},
      {{7}, 100, 7},
      {one_to_twenty, 95, 19},  // not the largest
      {one_to_twenty, 50, 10},
      {{10, 20, 30, 40}, 250, 40},  // held at the largest value, never past the end
  };
  for (const auto& c : cases) {
    CAPTURE(c.values, c.percent);
    CHECK(profile::percentile(c.values, c.percent) == c.expected);
  }
}
