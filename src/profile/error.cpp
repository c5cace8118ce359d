/*
 * Turns an error code into a fixed English message, returned as a view of a string literal, so it
 * stays valid for the whole run and needs no allocation.
 */
#include "vorn/profile/error.hpp"

#include <string_view>

namespace vorn::profile {

std::string_view error_message(Error error) noexcept {
  switch (error) {
    case Error::NoProfiles:
      return "at least one profile is required";
    case Error::ClockMismatch:
      return "profile clock frequencies differ";
    case Error::InvalidThreshold:
      return "the threshold must be a finite number of at least 0";
    case Error::InvalidAlpha:
      return "alpha must be a number between 0 and 1, both excluded";
    case Error::BadFactor:
      return "a factor is a number from 0 to 1000 such as 0.8, 1.1 or 100/110, with at most 9 "
             "digits after the point";
    case Error::BadSelector:
      return "a selector is a kernel name, kind:WORD (exchange, compute, synchronization, "
             "idle), operation:TEXT or step:ID";
    case Error::FactorsTooFine:
      return "the factors of the changes that pick one step multiply to a fraction too fine "
             "to hold exactly";
    case Error::ProfileTooLarge:
      return "the profile has too many barrier samples to advise on (2^31 or more)";
  }
  // Reached by a value that no case names, such as one cast from an integer. Without a `default`
  // label, compilers can warn when a new enumerator has no message.
  return "unknown error";
}

}  // namespace vorn::profile
