/*
 * Turns a kind's number into its word and back, and sums the tiles' cycles per kind, the kind's
 * number serving as array index throughout.
 */
#include "kinds.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn/package/profile.hpp"

namespace vorn::html::detail {

std::string_view kind_word(std::size_t index) {
  return package::step_kind_name(static_cast<package::ProfileStepKind>(index));
}

// Compares against kind_word itself, so both directions agree; an unknown word gives nullopt.
std::optional<std::size_t> kind_of_word(std::string_view word) {
  for (std::size_t index = 0; index < kind_count; ++index) {
    if (kind_word(index) == word) {
      return index;
    }
  }
  return std::nullopt;
}

profile::KindCycles tile_time_by_kind(const std::vector<profile::TileActivity>& tiles) {
  profile::KindCycles totals{};
  for (const auto& tile : tiles) {
    for (std::size_t kind = 0; kind < kind_count; ++kind) {
      totals[kind] += tile.kind_cycles[kind];
    }
  }
  return totals;
}

}  // namespace vorn::html::detail
