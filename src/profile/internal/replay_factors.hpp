// The arithmetic of the what-if replays: exact factors, the rounding of scaled and shared
// durations, and the factor of every step that a list of changes gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/wide_integer.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/profile/error.hpp"
#include "vorn/profile/timeline.hpp"
#include "vorn/profile/whatif.hpp"

namespace vorn::profile::detail {

// Scaled durations need more than 64 bits on the way: a duration times a numerator.
using Wide = common::Uint128;
using SignedWide = common::Int128;

// Positions of the replay are signed so that a gap (which overlapping samples make
// negative) adds up without care; no position of a profile comes near 2^63.
using Position = std::int64_t;

inline constexpr std::uint64_t factor_limit = std::uint64_t{1} << 32U;
inline constexpr std::uint64_t largest_factor = 1000;

// A number of at most `most_digits` decimal digits and nothing else.
[[nodiscard]] std::optional<std::uint64_t> parse_digits(std::string_view text,
                                                        std::size_t most_digits);

inline ScaleFactor reduced(std::uint64_t numerator, std::uint64_t denominator) {
  const std::uint64_t divisor = std::gcd(numerator, denominator);
  return divisor == 0
             ? ScaleFactor{.numerator = 0, .denominator = 1}
             : ScaleFactor{.numerator = numerator / divisor, .denominator = denominator / divisor};
}

inline std::expected<ScaleFactor, Error> checked_factor(ScaleFactor factor) {
  if (factor.denominator == 0 || factor.numerator >= factor_limit ||
      factor.denominator >= factor_limit ||
      factor.numerator > largest_factor * factor.denominator) {
    return std::unexpected(Error::BadFactor);
  }
  return factor;
}

inline bool is_one(ScaleFactor factor) noexcept {
  return factor.numerator == factor.denominator;
}

inline double factor_value(ScaleFactor factor) noexcept {
  return static_cast<double>(factor.numerator) / static_cast<double>(factor.denominator);
}

// Floor division for a signed numerator and a positive denominator.
inline Position floor_divide(SignedWide numerator, SignedWide denominator) {
  SignedWide quotient = numerator / denominator;
  if (numerator % denominator != 0 && numerator < 0) {
    --quotient;
  }
  return static_cast<Position>(quotient);
}

// numerator / denominator to the nearest integer, halves up.
inline Position round_half_up(SignedWide numerator, SignedWide denominator) {
  return floor_divide(2 * numerator + denominator, 2 * denominator);
}

inline double percent_of(std::int64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

inline double signed_ms(std::int64_t cycles, std::uint64_t clock_hz) {
  const double magnitude = cycles_to_ms(static_cast<std::uint64_t>(std::llabs(cycles)), clock_hz);
  return cycles < 0 ? -magnitude : magnitude;
}

// The factor of every step: the product of those of the changes that pick it.
[[nodiscard]] std::expected<std::vector<ScaleFactor>, Error> step_factors(
    const package::LeanProfile& profile, std::span<const ScaleChange> changes);

}  // namespace vorn::profile::detail
