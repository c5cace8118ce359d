// An exact multiset of 32-bit cycle counts, in memory that stops growing with the samples.
//
// A group of a query or a calibration key of a long run meets hundreds of millions of
// durations, and its statistics need values at ranks of their sorted order: the median, the
// 95th percentile, the largest. Keeping every duration costs 4 bytes a sample, 4 GB at 10^9
// samples; but the durations of one group mostly lie in a narrow range and repeat. So values
// are kept by their high 16 bits in blocks, each a list of its values' low 16 bits (2 bytes a
// value) until it holds more values than a counter per low value would take, and from then on
// those 65,536 counters. No value is ever approximated: every rank reads as over the sorted
// list of all values added.
//
//   vorn::profile::CycleCounts counts;
//   for (const std::uint32_t cycles : {40U, 10U, 30U, 20U}) counts.add(cycles);
//   // 20, the lower nearest rank: index (4 - 1) * 50 / 100 = 1; and 40.
//   std::printf("median %u, longest %u\n", counts.percentile(50), counts.maximum());
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vorn::profile {

class CycleCounts {
 public:
  // A value and how many times it was added.
  struct Run {
    std::uint32_t value = 0;
    std::uint64_t count = 0;

    friend bool operator==(const Run&, const Run&) = default;
  };

  CycleCounts() = default;
  // The values of a list, in any order.
  explicit CycleCounts(std::span<const std::uint32_t> values);

  void add(std::uint32_t value) {
    const std::uint32_t high = value >> low_bits;
    if (last_block_ >= blocks_.size() || blocks_[last_block_].high != high) {
      last_block_ = block_for(high);
    }
    add_to(blocks_[last_block_], static_cast<std::uint16_t>(value));
    ++size_;
  }

  // Adds `value` `count` times.
  void add(std::uint32_t value, std::uint64_t count);

  // Adds every value of `other`, which is left empty.
  void merge(CycleCounts&& other);

  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  // The value at `rank` of the values in ascending order (0 the smallest); `rank` is below
  // `size()`. Not const: a block still holding a list is sorted on the way, once.
  [[nodiscard]] std::uint32_t at_rank(std::uint64_t rank);

  // The lower nearest-rank percentile: the value at rank (size - 1) * percent / 100,
  // truncating, with percents above 100 read as 100; 0 when empty.
  [[nodiscard]] std::uint32_t percentile(std::uint64_t percent);

  // The smallest and the largest value; 0 when empty.
  [[nodiscard]] std::uint32_t minimum() const noexcept;
  [[nodiscard]] std::uint32_t maximum() const noexcept;

  // Every distinct value in ascending order with its count.
  [[nodiscard]] std::vector<Run> runs() const;

  // Equal when they hold the same values as often, however they were added.
  friend bool operator==(const CycleCounts& left, const CycleCounts& right) {
    return left.size_ == right.size_ && left.runs() == right.runs();
  }

 private:
  static constexpr unsigned low_bits = 16;
  static constexpr std::size_t low_values = std::size_t{1} << low_bits;
  // A block's list becomes counters when it would take as much memory as they do.
  static constexpr std::size_t count_from =
      low_values * sizeof(std::uint64_t) / sizeof(std::uint16_t);

  struct Block {
    std::uint32_t high = 0;
    std::uint64_t size = 0;
    std::vector<std::uint16_t> lows;    // the low bits of each value, while not counted
    std::vector<std::uint64_t> counts;  // per low value, once counted (then `lows` is empty)
    std::uint16_t smallest_low = 0xFFFF;
    std::uint16_t largest_low = 0;
    // The list is in order when it still holds as many entries as it did when sorted: it
    // only ever grows, and a block is swapped whole.
    std::size_t sorted_size = 0;
  };

  static void add_to(Block& block, std::uint16_t low) {
    ++block.size;
    block.smallest_low = std::min(block.smallest_low, low);
    block.largest_low = std::max(block.largest_low, low);
    if (!block.counts.empty()) {
      ++block.counts[low];
      return;
    }
    block.lows.push_back(low);
    if (block.lows.size() >= count_from) {
      count_values(block);
    }
  }

  // Turns a block's list into counters.
  static void count_values(Block& block);

  // Puts a block's list in order, unless it is.
  static void sort_values(Block& block);

  // The index of the block of `high`, made where it belongs in order when there is none.
  std::size_t block_for(std::uint32_t high);

  std::vector<Block> blocks_;  // in order of `high`
  std::size_t last_block_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace vorn::profile
