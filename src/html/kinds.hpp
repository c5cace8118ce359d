// The four kinds of step as the page shows them: one colour each, the order the page lists
// them in, their words, and the tile time of each.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "page.hpp"
#include "vorn/profile/overview.hpp"

namespace vorn::html::detail {

inline constexpr std::size_t kind_count = std::tuple_size_v<profile::KindCycles>;

// One colour per kind, in the order of the kinds' numbers: exchange, compute,
// synchronization, idle. Blue, orange, a near-black plum and a light grey differ in
// lightness as much as in hue, so every pair stays at least 40 CIELAB units apart under
// simulated protanopia, deuteranopia and tritanopia (the browser test checks it); the
// previous pink and mid grey merged under deuteranopia.
inline constexpr std::array<Colour, kind_count> kind_colours{{
    {230, 159, 0},
    {0, 114, 178},
    {59, 26, 48},
    {212, 212, 212},
}};
// Text drawn on each kind's colour: white on the dark ones.
inline constexpr std::array<std::string_view, kind_count> kind_text_colours{"#1d1d1f", "#ffffff",
                                                                            "#ffffff", "#1d1d1f"};

// Kinds in the order the page lists them: the work first, the waiting last.
inline constexpr std::array<std::size_t, kind_count> listed_kinds{1, 0, 2, 3};

// The word of the kind numbered `index`, as queries name its group.
[[nodiscard]] std::string_view kind_word(std::size_t index);

// The number of the kind that `word` names, if any.
[[nodiscard]] std::optional<std::size_t> kind_of_word(std::string_view word);

// Every tile's cycles of each kind added up: the tile time, by kind.
[[nodiscard]] profile::KindCycles tile_time_by_kind(
    const std::vector<profile::TileActivity>& tiles);

}  // namespace vorn::html::detail
