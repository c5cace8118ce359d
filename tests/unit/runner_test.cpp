#include "runner.hpp"

#include <catch2/catch.hpp>
#include <chrono>
#include <vector>

using std::chrono::milliseconds;

TEST_CASE("progress lines are drawn at most once an interval", "[program][progress]") {
  vorn::cli::ProgressPacer pacer;
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // Reports every 10 ms for two seconds, as a fast load of many small tiles makes them.
  int drawn = 0;
  for (int report = 0; report < 200; ++report) {
    drawn += pacer.due(start + milliseconds(10 * report)) ? 1 : 0;
  }
  CHECK(drawn == 20);  // at 0, 100, ..., 1900 ms

  SECTION("the first report is always drawn, and one a full interval later") {
    vorn::cli::ProgressPacer fresh;
    CHECK(fresh.due(start));
    CHECK_FALSE(fresh.due(start + milliseconds(99)));
    CHECK(fresh.due(start + milliseconds(100)));
    CHECK_FALSE(fresh.due(start + milliseconds(150)));
  }
}
