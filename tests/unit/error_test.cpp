// The errors of the analyses and of reading and writing documents: each case of the analyses has
// its own sentence, as the program and the Python package print it, and every case of both says
// whether it is the caller's to fix (a usage error) or the data's.
#include "vorn/profile/error.hpp"

#include <catch2/catch.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/io/error.hpp"

namespace io = vorn::io;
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

// The class of each case decides the program's exit status and the Python exception. A case
// added to either enumeration without a class fails the build (the switches have no
// default), and one added to the analyses' without a row here fails the last check.
TEST_CASE("every error is either a usage error or a data problem", "[profile][json][error]") {
  SECTION("the analyses' errors") {
    struct Case {
      profile::Error error;
      bool usage;
    };
    const std::vector<Case> cases = {
        {profile::Error::NoProfiles, false},      {profile::Error::ClockMismatch, false},
        {profile::Error::InvalidThreshold, true}, {profile::Error::InvalidAlpha, true},
        {profile::Error::BadFactor, true},        {profile::Error::BadSelector, true},
        {profile::Error::FactorsTooFine, true},   {profile::Error::ProfileTooLarge, false},
    };
    std::set<int> listed;
    for (const auto& [error, usage] : cases) {
      CAPTURE(profile::error_message(error));
      CHECK(profile::is_usage_error(error) == usage);
      listed.insert(static_cast<int>(error));
    }
    // Every value the enumeration names has a row: the others are "unknown error".
    for (int value = 0; value <= 255; ++value) {
      const auto error = static_cast<profile::Error>(value);
      CAPTURE(value);
      CHECK((profile::error_message(error) != "unknown error") == listed.contains(value));
    }
  }
  SECTION("the JSON layer's errors") {
    struct Case {
      io::ErrorKind kind;
      bool usage;
    };
    const std::vector<Case> cases = {
        {io::ErrorKind::Unreadable, false},   {io::ErrorKind::TooLarge, false},
        {io::ErrorKind::OutOfMemory, false},  {io::ErrorKind::Malformed, false},
        {io::ErrorKind::Invalid, false},      {io::ErrorKind::Unwritable, false},
        {io::ErrorKind::TooManyEvents, true}, {io::ErrorKind::TooManyBytes, true},
        {io::ErrorKind::EmptyWindow, true},   {io::ErrorKind::WriterStopped, false},
    };
    std::set<int> listed;
    for (const auto& [kind, usage] : cases) {
      CAPTURE(static_cast<int>(kind));
      CHECK(io::is_usage_error(kind) == usage);
      listed.insert(static_cast<int>(kind));
    }
    // The kinds are numbered from 0 without a gap, so the rows name each of them once.
    CHECK(listed.size() == cases.size());
    CHECK(*listed.rbegin() == static_cast<int>(cases.size()) - 1);
  }
  SECTION("a value outside either enumeration is the data's") {
    CHECK_FALSE(profile::is_usage_error(static_cast<profile::Error>(200)));
    CHECK_FALSE(io::is_usage_error(static_cast<io::ErrorKind>(200)));
  }
}
