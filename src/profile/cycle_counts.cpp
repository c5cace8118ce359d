/*
 * Holds a multiset of 32-bit values, split by their high part into blocks kept in ascending order.
 * A block stores the low parts of its values as a plain list until the list would reach
 * `count_from` entries, then as one counter per low value. Rank queries skip whole blocks by size
 * and look inside just one. Lists are sorted only when a rank is asked for, so `at_rank` and
 * `percentile` change the object, while `minimum`, `maximum` and `runs` leave it as it is.
 */
#include "vorn/profile/cycle_counts.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "profile/internal/order_statistics.hpp"

namespace vorn::profile {

CycleCounts::CycleCounts(std::span<const std::uint32_t> values) {
  for (const std::uint32_t value : values) {
    add(value);
  }
}

// Non-empty `counts` marks a block as counted from here on. The size and the low bounds stay
// untouched, as they describe the same values in either form.
void CycleCounts::count_values(Block& block) {
  block.counts.assign(low_values, 0);
  for (const std::uint16_t low : block.lows) {
    ++block.counts[low];
  }
  block.lows = {};
}

void CycleCounts::sort_values(Block& block) {
  std::vector<std::uint16_t>& lows = block.lows;
  // Lists only grow at the end, so an equal length means nothing was added since the last sort.
  if (block.sorted_size == lows.size()) {
    return;
  }
  // A percentile asks twice or more, and a list that a comparison sort or a selection would
  // visit many times over is sorted in two passes of a byte, where no branch is guessed.
  constexpr std::size_t radix_from = 512;
  if (lows.size() < radix_from) {
    std::ranges::sort(lows);
  } else {
    std::vector<std::uint16_t> scratch;
    detail::radix_sort<8, 16>(lows, scratch, [](std::uint16_t low) { return low; });
  }
  block.sorted_size = lows.size();
}

std::size_t CycleCounts::block_for(std::uint32_t high) {
  const auto place = std::ranges::lower_bound(blocks_, high, {}, &Block::high);
  // Taken before the insertion, which invalidates `place`. An insertion also moves later blocks,
  // so references to blocks must be fetched again after this call.
  const auto index = static_cast<std::size_t>(place - blocks_.begin());
  if (place == blocks_.end() || place->high != high) {
    Block block;
    block.high = high;
    blocks_.insert(place, std::move(block));
  }
  return index;
}

void CycleCounts::add(std::uint32_t value, std::uint64_t count) {
  if (count == 0) {
    return;
  }
  Block& block = blocks_[block_for(value >> low_bits)];
  last_block_ = 0;
  const auto low = static_cast<std::uint16_t>(value);
  // Decided before the list grows, so a huge `count` goes straight to a counter instead of being
  // written out as that many entries.
  if (block.counts.empty() && block.lows.size() + count >= count_from) {
    count_values(block);
  }
  block.size += count;
  block.smallest_low = std::min(block.smallest_low, low);
  block.largest_low = std::max(block.largest_low, low);
  if (block.counts.empty()) {
    block.lows.insert(block.lows.end(), static_cast<std::size_t>(count), low);
  } else {
    block.counts[low] += count;
  }
  size_ += count;
}

void CycleCounts::merge(CycleCounts&& other) {
  if (other.size_ == 0) {
    return;
  }
  if (size_ == 0) {
    *this = std::move(other);
    other = CycleCounts();
    return;
  }
  for (Block& from : other.blocks_) {
    Block& into = blocks_[block_for(from.high)];
    // The one with the longer list or with counters takes the other in.
    if (!from.counts.empty() || from.lows.size() > into.lows.size()) {
      // Both blocks share the same high part, so they can trade places whole. A counted `into` is
      // kept when `from` is only a list.
      if (into.counts.empty() || !from.counts.empty()) {
        std::swap(into, from);
      }
    }
    into.size += from.size;
    // An empty block has no real low bounds to contribute.
    if (from.size != 0) {
      into.smallest_low = std::min(into.smallest_low, from.smallest_low);
      into.largest_low = std::max(into.largest_low, from.largest_low);
    }
    if (!into.counts.empty()) {
      if (!from.counts.empty()) {
        for (std::size_t low = 0; low < low_values; ++low) {
          into.counts[low] += from.counts[low];
        }
      }
      for (const std::uint16_t low : from.lows) {
        ++into.counts[low];
      }
    } else {
      into.lows.insert(into.lows.end(), from.lows.begin(), from.lows.end());
      if (into.lows.size() >= count_from) {
        count_values(into);
      }
    }
  }
  size_ += other.size_;
  other = CycleCounts();
  last_block_ = 0;
}

// Ranks start at 0. With block sizes 3 and 5, rank 4 skips the first block and becomes rank 1 in
// the second. A rank past the last value gives 0.
std::uint32_t CycleCounts::at_rank(std::uint64_t rank) {
  for (Block& block : blocks_) {
    if (rank >= block.size) {
      rank -= block.size;
      continue;
    }
    const std::uint32_t base = block.high << low_bits;
    if (block.counts.empty()) {
      sort_values(block);
      return base | block.lows[static_cast<std::size_t>(rank)];
    }
    // Needs no upper bound: `rank` is below the block's size, which is the sum of its counters.
    for (std::size_t low = block.smallest_low;; ++low) {
      if (rank < block.counts[low]) {
        return base | static_cast<std::uint32_t>(low);
      }
      rank -= block.counts[low];
    }
  }
  return 0;
}

std::uint32_t CycleCounts::percentile(std::uint64_t percent) {
  if (size_ == 0) {
    return 0;
  }
  // Rounds down to an existing value: for 10 values, percent 50 gives 9 * 50 / 100 = rank 4, the
  // fifth smallest.
  return at_rank((size_ - 1) * std::min<std::uint64_t>(percent, 100) / 100);
}

std::uint32_t CycleCounts::minimum() const noexcept {
  for (const Block& block : blocks_) {
    if (block.size != 0) {
      return block.high << low_bits | block.smallest_low;
    }
  }
  return 0;
}

std::uint32_t CycleCounts::maximum() const noexcept {
  for (auto block = blocks_.rbegin(); block != blocks_.rend(); ++block) {
    if (block->size != 0) {
      return block->high << low_bits | block->largest_low;
    }
  }
  return 0;
}

std::vector<CycleCounts::Run> CycleCounts::runs() const {
  std::vector<Run> result;
  for (const Block& block : blocks_) {
    const std::uint32_t base = block.high << low_bits;
    if (!block.counts.empty()) {
      for (std::size_t low = block.smallest_low; low <= block.largest_low; ++low) {
        if (block.counts[low] != 0) {
          result.push_back(
              {.value = base | static_cast<std::uint32_t>(low), .count = block.counts[low]});
        }
      }
      continue;
    }
    // Sorted as a copy, because this method is const.
    std::vector<std::uint16_t> lows = block.lows;
    std::ranges::sort(lows);
    for (const std::uint16_t low : lows) {
      const std::uint32_t value = base | low;
      if (!result.empty() && result.back().value == value) {
        ++result.back().count;
      } else {
        result.push_back({.value = value, .count = 1});
      }
    }
  }
  return result;
}

}  // namespace vorn::profile
