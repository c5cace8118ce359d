// Why an analysis could not give its result.
//
// The analyses have no failure path for odd data: it is skipped or defaulted. What fails is
// what the caller asked for (a comparison with a threshold or a level it cannot use, a
// what-if change it cannot read or hold) or profiles that cannot be taken together or at
// all (a calibration of none or of different clocks, advice on a profile too large to
// replay). Each case has a fixed sentence for people, and `is_usage_error` says which of the
// two it is; callers branch on the case.
//
//   // `error` came from calibrate_profiles, compare_profiles, what_if or advise.
//   const std::string_view why = vorn::profile::error_message(error);
//   std::fprintf(stderr, "%.*s\n", static_cast<int>(why.size()), why.data());
//   return vorn::profile::is_usage_error(error) ? 2 : 1;
#pragma once

#include <cstdint>
#include <string_view>

namespace vorn::profile {

enum class Error : std::uint8_t {
  // Calibration: no profile was given.
  NoProfiles = 0,
  // Calibration: the profiles were taken at different clock frequencies.
  ClockMismatch = 1,
  // Comparison: a threshold that is not a finite number of at least 0.
  InvalidThreshold = 2,
  // Comparison: an alpha that is not a number between 0 and 1, both excluded.
  InvalidAlpha = 3,
  // What-if: a factor that is not a non-negative decimal ("0.8", at most 9 digits after the
  // point) or fraction ("100/110") of at most 1000.
  BadFactor = 4,
  // What-if: a selector that is empty, names an unknown kind, or gives a step id that is not
  // a number.
  BadSelector = 5,
  // What-if: several changes pick one step and the product of their factors needs a
  // numerator or denominator beyond 2^32.
  FactorsTooFine = 6,
  // Advice: it holds the places of a replay in 32 bits, and a profile with 2^31 barrier
  // samples or more is beyond it.
  ProfileTooLarge = 7,
};

// The fixed sentence of each case, without a trailing full stop: "at least one profile is
// required", "profile clock frequencies differ", ...
[[nodiscard]] std::string_view error_message(Error error) noexcept;

// Whether the caller asked for something it cannot have (an option or argument to change:
// the program's usage status, Python's ValueError) rather than handed over data that an
// analysis cannot take as it is (profiles to change: a failure, Python's data errors). An
// empty calibration is the data's: a fleet whose listing found no profile.
[[nodiscard]] constexpr bool is_usage_error(Error error) noexcept {
  // No default: a case added without its answer fails the build.
  switch (error) {
    case Error::NoProfiles:
    case Error::ClockMismatch:
    case Error::ProfileTooLarge:
      return false;
    case Error::InvalidThreshold:
    case Error::InvalidAlpha:
    case Error::BadFactor:
    case Error::BadSelector:
    case Error::FactorsTooFine:
      return true;
  }
  return false;  // a value outside the enumeration, as a cast from a stored number makes it
}

}  // namespace vorn::profile
