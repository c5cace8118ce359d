// The figures of a page as people read them: digits grouped in thousands, shares as
// percentages, tick labels short enough for a narrow axis. Every section writes its
// numbers through these, so one figure reads the same wherever the page shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::html::detail {

// 1234567 as "1,234,567".
[[nodiscard]] std::string grouped(std::uint64_t value);

// The same with a minus sign (U+2212) before a negative value.
[[nodiscard]] std::string grouped_signed(std::int64_t value);

// Three decimals, or a dash where there is no ratio.
[[nodiscard]] std::string ratio(const std::optional<double>& value);

// `part` of `whole` as "12.5%", one decimal; a dash when the whole is nothing.
[[nodiscard]] std::string percent(std::uint64_t part, std::uint64_t whole);

// `part` over `whole`, 0 when the whole is nothing.
[[nodiscard]] double share_of(std::uint64_t part, std::uint64_t whole);

// 12000 as "12k", 3500000 as "3.5M": tick labels short enough for a narrow axis.
[[nodiscard]] std::string short_number(std::uint64_t value);

// A percentage as the advice gives it, two decimals: "-1.25%".
[[nodiscard]] std::string signed_percent(double value);

// A relative change as "+12.5%", or a dash where there is none (a group on one side only).
[[nodiscard]] std::string relative_words(const std::optional<double>& relative);

}  // namespace vorn::html::detail
