// The trace's clock: offsets in cycles as the document's time unit, nanoseconds at the
// profile's clock or plain cycles when it has none. Inline, as it runs for every event.
#pragma once

#include <cstdint>
#include <string>

#include "common/wide_integer.hpp"
#include "vorn/json/detail/write_value.hpp"

namespace vorn::trace::detail {

using common::Uint128;
using json::detail::append_value;

// Converts offsets in cycles to the document's time unit. Start and end of every event
// are rounded on their own and the duration is their difference, so rounding never makes
// a nested event stick out of its parent or overlap its neighbour.
class TimeScale {
 public:
  explicit TimeScale(std::uint64_t clock_hz) : clock_hz_(clock_hz) {}

  // Whole nanoseconds at the clock, or cycles when the clock is unknown.
  [[nodiscard]] std::uint64_t ticks(std::uint64_t cycles) const noexcept {
    if (clock_hz_ == 0) {
      return cycles;
    }
    // Offsets stay below 2^34, so even at 1 Hz the result fits in 64 bits.
    const Uint128 scaled = Uint128{cycles} * 1'000'000'000U + clock_hz_ / 2;
    return static_cast<std::uint64_t>(scaled / clock_hz_);
  }

  // Ticks as the document writes them: microseconds with three decimals (nanoseconds),
  // or plain cycles.
  void append(std::string& out, std::uint64_t ticks) const {
    if (clock_hz_ == 0) {
      append_value(out, ticks);
      return;
    }
    append_value(out, ticks / 1000);
    const auto fraction = static_cast<unsigned>(ticks % 1000);
    out += '.';
    out += static_cast<char>('0' + fraction / 100);
    out += static_cast<char>('0' + fraction / 10 % 10);
    out += static_cast<char>('0' + fraction % 10);
  }

 private:
  std::uint64_t clock_hz_;
};

}  // namespace vorn::trace::detail
