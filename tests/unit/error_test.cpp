// The errors of the analyses: each case has its own sentence, as the program and the Python
// package print it.
#include "vorn/profile/error.hpp"

#include <catch2/catch.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace profile = vorn::profile;

TEST_CASE("every error of the analyses has its own fixed sentence", "[profile][error]") {
  struct Case {
    profile::Error error;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {profile::Error::NoProfiles, "at least one profile is required"},
      {profile::Error::ClockMismatch, "profile clock frequencies differ"},
      {profile::Error::InvalidThreshold, "the threshold must be a finite number of at least 0"},
      {profile::Error::InvalidAlpha, "alpha must be a number between 0 and 1, both excluded"},
      {profile::Error::BadFactor,
       "a factor is a number from 0 to 1000 such as 0.8, 1.1 or 100/110, with at most 9 digits "
       "after the point"},
      {profile::Error::BadSelector,
       "a selector is a kernel name, kind:WORD (exchange, compute, synchronization, idle), "
       "operation:TEXT or step:ID"},
      {profile::Error::FactorsTooFine,
       "the factors of the changes that pick one step multiply to a fraction too fine to hold "
       "exactly"},
      {profile::Error::ProfileTooLarge,
       "the profile has too many barrier samples to advise on (2^31 or more)"},
  };
  std::set<std::string_view> seen;
  for (const auto& [error, message] : cases) {
    CAPTURE(static_cast<int>(error));
    CHECK(profile::error_message(error) == message);
    seen.insert(profile::error_message(error));
  }
  CHECK(seen.size() == cases.size());
  // A value outside the enumeration, as a cast from a stored number could make it.
  CHECK(profile::error_message(static_cast<profile::Error>(200)) == "unknown error");
}
