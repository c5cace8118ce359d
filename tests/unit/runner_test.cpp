/*
 * Checks two rules of the command line program: how often progress is drawn, and which message and
 * exit status an error ends with. The pacer is handed its time points, so the test runs without
 * waiting. Errors of the profile and io libraries both pass through failure_of, which yields one
 * Failure with a message and a status.
 */
#include "runner.hpp"

#include <catch2/catch.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "command.hpp"

using std::chrono::milliseconds;

TEST_CASE("progress lines are drawn at most once an interval", "[program][progress]") {
  vorn::cli::ProgressPacer pacer;
  // An hour past the clock's epoch keeps the first report away from a default time point.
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
    // 50 ms after the line drawn at 100, though 150 ms after the first: the interval restarts with
    // each drawn line. The refusal at 99 did not restart it, or 100 would have been refused too.
    CHECK_FALSE(fresh.due(start + milliseconds(150)));
  }
}

TEST_CASE("a library's error ends the program with the status of its class", "[program][errors]") {
  namespace cli = vorn::cli;
  namespace io = vorn::io;
  namespace profile = vorn::profile;
  struct Case {
    cli::Failure failure;
    std::string message;
    int status;
  };
  const io::Error unreadable{io::ErrorKind::Unreadable, "run.json: cannot open: gone"};
  const io::Error too_many{io::ErrorKind::TooManyEvents, "the trace would hold 9 events"};
  // The second argument acts differently by library: for a profile error it goes before the
  // message with a colon, for an io error it replaces the message.
  const std::vector<Case> cases = {
      {cli::failure_of(profile::Error::BadFactor, "--factor x"),
       "--factor x: " + std::string(profile::error_message(profile::Error::BadFactor)),
       cli::exit_usage},
      {cli::failure_of(profile::Error::ClockMismatch), "profile clock frequencies differ",
       cli::exit_failure},
      {cli::failure_of(profile::Error::ProfileTooLarge),
       std::string(profile::error_message(profile::Error::ProfileTooLarge)), cli::exit_failure},
      {cli::failure_of(unreadable), "run.json: cannot open: gone", cli::exit_failure},
      {cli::failure_of(too_many, "in the program's words"), "in the program's words",
       cli::exit_usage},
  };
  for (const auto& [failure, message, status] : cases) {
    CAPTURE(message);
    CHECK(failure.message == message);
    CHECK(failure.status == status);
  }
}
