// An exact set of 64-bit keys for the analyses' running totals: the distinct tiles and
// (phase, epoch) pairs that a group meets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vorn::profile::detail {

// Kept in one array with open addressing. A group meets the same few tiles and phases over
// and over: finding a key that is already there costs a multiply and a probe or two and
// never allocates, where a tree set walks a dozen nodes and allocates one for every new
// key. The keys come from documents, so the probe position is mixed with a secret of the
// process (common/seeded_hash.hpp): no document can line its keys up in one run of slots.
//
// Small keys are held as bits instead, for as long as the bits take no more memory than a
// table would: tile numbers are small and dense, and a group of one phase of one superstep
// meets each of a thousand tiles once, one sample after another group's. Its set is then
// 184 bytes touched where the key falls, not a table of 16 KiB touched at random, and the
// thousands of such groups of a run fit in the caches.
class KeySet {
 public:
  // Adds the key; false when it was there already.
  bool insert(std::uint64_t key);
  [[nodiscard]] bool contains(std::uint64_t key) const noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // Adds every key of `other`.
  void insert_all(const KeySet& other);

  // The most slots in a row that hold keys: what a lookup may have to walk at worst. With
  // keys spread evenly it stays small however many keys there are; keys held as bits are
  // found at once (0).
  [[nodiscard]] std::size_t longest_run() const noexcept;

 private:
  // Bits are kept for keys below 64 times this many words, or twice as many words as there
  // are keys, whichever allows more: at most 16 bytes a key, beside the table's 10 to 21.
  static constexpr std::size_t smallest_bit_words = 64;

  [[nodiscard]] bool fits_in_bits(std::uint64_t key) const noexcept;
  // From bits to the table, for good: a key came that the bits cannot hold.
  void leave_bits();

  // Free slots hold this value, so the key of the same value is recorded apart.
  static constexpr std::uint64_t free_key = std::numeric_limits<std::uint64_t>::max();

  // The slot that holds the key, or the free one where it belongs; the table is not empty.
  [[nodiscard]] std::size_t position(std::uint64_t key) const noexcept;
  void grow();

  // Empty, or a power of two long and at most three quarters full: fuller tables probe
  // longer, emptier ones cost a group that meets thousands of keys more memory than its
  // samples take.
  std::vector<std::uint64_t> slots_;
  std::size_t size_ = 0;
  bool holds_free_key_ = false;
  // While `in_bits_`, key k is bit k % 64 of word k / 64, and `slots_` is empty.
  bool in_bits_ = true;
  std::vector<std::uint64_t> bits_;
};

}  // namespace vorn::profile::detail
