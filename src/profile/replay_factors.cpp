// Exact factors: parsing, scaling a duration, and the factor of every step.
#include "profile/internal/replay_factors.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/profile/whatif.hpp"

namespace vorn::profile {

namespace detail {

// The whole text must be digits: from_chars takes no sign or space for an unsigned value, and the
// check on `end` refuses "12a", where it stops early. `most_digits` bounds the value before
// parsing.
std::optional<std::uint64_t> parse_digits(std::string_view text, std::size_t most_digits) {
  if (text.empty() || text.size() > most_digits) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Changes that select the same step multiply: 1/2 and then 3/4 give 3/8. Steps that no change
// selects keep the default factor. The first error ends the work and no factors are returned.
std::expected<std::vector<ScaleFactor>, Error> step_factors(const package::LeanProfile& profile,
                                                            std::span<const ScaleChange> changes) {
  std::vector<ScaleFactor> factors(profile.steps.size());
  for (const ScaleChange& change : changes) {
    // Checked before the steps are searched, so a bad factor is an error even if its selector
    // picks no step.
    if (auto checked = checked_factor(change.factor); !checked) {
      return std::unexpected(checked.error());
    }
    for (std::size_t id = 0; id < profile.steps.size(); ++id) {
      if (!selects(change.selector, static_cast<package::StepId>(id), profile.steps[id])) {
        continue;
      }
      ScaleFactor& factor = factors[id];
      factor = reduced(factor.numerator * change.factor.numerator,
                       factor.denominator * change.factor.denominator);
      // Tested after each change, so a product that passes the limit is refused even if a later
      // change would bring it back below.
      if (factor.numerator >= factor_limit || factor.denominator >= factor_limit) {
        return std::unexpected(Error::FactorsTooFine);
      }
    }
  }
  return factors;
}

}  // namespace detail

using detail::checked_factor;
using detail::factor_limit;
using detail::parse_digits;
using detail::reduced;
using detail::Wide;

// Takes a fraction such as "3/4" or a decimal such as "1.25", which becomes 125/100 before it is
// reduced. Both forms end in checked_factor.
std::expected<ScaleFactor, Error> parse_scale_factor(std::string_view text) {
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    const auto numerator = parse_digits(text.substr(0, slash), 10);
    const auto denominator = parse_digits(text.substr(slash + 1), 10);
    // Ten digits can still exceed the limit, so the values are tested too, and a zero denominator
    // is turned away before `reduced` sees it.
    if (!numerator || !denominator || *denominator == 0 || *numerator >= factor_limit ||
        *denominator >= factor_limit) {
      return std::unexpected(Error::BadFactor);
    }
    return checked_factor(reduced(*numerator, *denominator));
  }
  const auto point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  if (whole.empty() && fraction.empty()) {
    return std::unexpected(Error::BadFactor);
  }
  // One side of the point may be empty and counts as 0, so ".5" and "2." are read; "." alone was
  // refused above.
  const auto whole_value = whole.empty() ? std::optional<std::uint64_t>{0} : parse_digits(whole, 4);
  const auto fraction_value =
      fraction.empty() ? std::optional<std::uint64_t>{0} : parse_digits(fraction, 9);
  if (!whole_value || !fraction_value ||
      (point != std::string_view::npos && fraction.empty() && whole.empty())) {
    return std::unexpected(Error::BadFactor);
  }
  // The power of ten comes from the length of the text, because the parsed number loses leading
  // zeros: "1.05" gives 5 over 100, hence 105/100. With at most 4 and 9 digits the sum stays below
  // 10^13.
  std::uint64_t denominator = 1;
  for (std::size_t digit = 0; digit < fraction.size(); ++digit) {
    denominator *= 10;
  }
  return checked_factor(reduced(*whole_value * denominator + *fraction_value, denominator));
}

// Looks for the fewest decimal digits, up to 9, that hold the factor exactly: for 3/4, 4 divides
// neither 1 nor 10 but does divide 100, so 75 of 100 gives "0.75". 1/3 never fits and is written
// as "1/3".
std::string scale_factor_text(ScaleFactor factor) {
  std::uint64_t power = 1;
  for (int digits = 0; digits <= 9; ++digits, power *= 10) {
    if (factor.denominator == 0 || power % factor.denominator != 0) {
      continue;
    }
    const std::uint64_t multiple = power / factor.denominator;
    if (factor.numerator > std::numeric_limits<std::uint64_t>::max() / multiple) {
      break;  // no decimal of these digits holds it
    }
    const std::uint64_t scaled = factor.numerator * multiple;
    std::string text = std::to_string(scaled / power);
    if (digits > 0) {
      std::string fraction = std::to_string(scaled % power);
      // Puts back the leading zeros: 1/20 leaves 5 of 100, padded to "05" for "0.05".
      fraction.insert(0, static_cast<std::size_t>(digits) - fraction.size(), '0');
      text += "." + fraction;
    }
    return text;
  }
  return std::to_string(factor.numerator) + "/" + std::to_string(factor.denominator);
}

// Rounds to the nearest cycle, halves up, by doubling both sides: 5 cycles at 1/2 give (5 * 1 * 2
// + 2) / 4 = 3.
std::uint64_t scale_cycles(std::uint64_t cycles, ScaleFactor factor) noexcept {
  if (factor.denominator == 0) {
    return cycles;
  }
  // The cap leaves room to add or subtract a few results in signed 64 bits.
  constexpr std::uint64_t most = std::numeric_limits<std::int64_t>::max() / 4;
  // A factor of one, which every unchanged step of a replay has, needs no division.
  if (factor.numerator == factor.denominator) {
    return std::min(cycles, most);
  }
  // A sample's cycles and a factor's terms are below 2^32, so the sum nearly always fits in
  // 64 bits, where dividing costs a fraction of the 128-bit division; the result is the same.
  constexpr std::uint64_t small = std::uint64_t{1} << 31U;
  // With all three below 2^31, the doubled product is below 2^63 and adding the denominator cannot
  // wrap.
  if (cycles < small && factor.numerator < small && factor.denominator < small) {
    const std::uint64_t doubled = cycles * factor.numerator * 2 + factor.denominator;
    return std::min(doubled / (factor.denominator * 2), most);
  }
  // The first operand is widened before the multiplication, and the result is compared with the
  // cap before it is narrowed, so no high bits are lost.
  const Wide doubled = Wide{cycles} * factor.numerator * 2 + factor.denominator;
  const Wide scaled = doubled / (Wide{factor.denominator} * 2);
  return scaled > most ? most : static_cast<std::uint64_t>(scaled);
}

}  // namespace vorn::profile
