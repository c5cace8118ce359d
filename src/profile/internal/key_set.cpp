/*
 * Stores 64-bit keys in one of two forms, a bitmap first and an open-addressed table later, and
 * moves from the first to the second once. Inserting decides the form: a key beyond the bitmap's
 * limit has the stored bits inserted again as table keys before it goes in itself. Lookups,
 * inserts and rehashing in the table share one probe, which relies on a free slot being present.
 */
#include "profile/internal/key_set.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "common/seeded_hash.hpp"

namespace vorn::profile::detail {

// The limit rises with the number of keys: up to 31 keys it is 64 words, so keys below 4096 fit;
// with 100 keys it is 202 words, so keys below 12928 do.
bool KeySet::fits_in_bits(std::uint64_t key) const noexcept {
  return key / 64 < std::max<std::uint64_t>(smallest_bit_words, 2 * (std::uint64_t{size_} + 1));
}

void KeySet::leave_bits() {
  // Cleared before the loop, so that each insert below goes to the table; size_ restarts at zero
  // because those inserts count the keys again.
  in_bits_ = false;
  const std::vector<std::uint64_t> bits = std::move(bits_);
  bits_ = {};
  size_ = 0;
  for (std::size_t word = 0; word < bits.size(); ++word) {
    for (std::uint64_t left = bits[word]; left != 0; left &= left - 1) {
      insert(64 * std::uint64_t{word} + static_cast<std::uint64_t>(std::countr_zero(left)));
    }
  }
}

bool KeySet::insert(std::uint64_t key) {
  if (in_bits_) {
    if (fits_in_bits(key)) {
      const auto word = static_cast<std::size_t>(key / 64);
      if (word >= bits_.size()) {
        // Doubling, so that keys met in rising order do not resize at every word.
        bits_.resize(std::max(
            word + 1, std::min(2 * bits_.size(), std::max(smallest_bit_words, 2 * (size_ + 1)))));
      }
      const std::uint64_t bit = std::uint64_t{1} << (key % 64);
      if ((bits_[word] & bit) != 0) {
        return false;
      }
      bits_[word] |= bit;
      ++size_;
      return true;
    }
    leave_bits();
  }
  if (key == free_key) {
    const bool added = !holds_free_key_;
    holds_free_key_ = true;
    size_ += added ? 1 : 0;
    return added;
  }
  if (!slots_.empty() && slots_[position(key)] == key) {
    return false;
  }
  // Tested only for a key known to be new, so duplicates never grow the table. An empty table
  // grows at once, and one of 16 slots grows at the 13th key, since 4 * 13 > 48.
  if (4 * (size_ + 1) > 3 * slots_.size()) {
    grow();
  }
  // Probed afresh, since growing may have moved every slot.
  slots_[position(key)] = key;
  ++size_;
  return true;
}

bool KeySet::contains(std::uint64_t key) const noexcept {
  if (in_bits_) {
    const std::uint64_t word = key / 64;
    // The bitmap is only as long as inserts have needed, so a key past its end is absent.
    return word < bits_.size() && (bits_[static_cast<std::size_t>(word)] >> (key % 64) & 1U) != 0;
  }
  if (key == free_key) {
    return holds_free_key_;
  }
  return !slots_.empty() && slots_[position(key)] == key;
}

std::size_t KeySet::position(std::uint64_t key) const noexcept {
  // The secret mix spreads keys that differ in any bits, and no document can know which
  // keys would share a slot.
  const std::size_t mask = slots_.size() - 1;
  auto at = static_cast<std::size_t>(vorn::detail::hash_integer(key)) & mask;
  // Ends because a quarter of the slots stay free. Keys are never removed, so the first free slot
  // proves the key absent.
  while (slots_[at] != key && slots_[at] != free_key) {
    at = (at + 1) & mask;
  }
  return at;
}

std::size_t KeySet::longest_run() const noexcept {
  std::size_t longest = 0;
  std::size_t run = 0;
  // Twice round, so that a run that wraps past the end of the array is counted whole.
  for (std::size_t at = 0; at < 2 * slots_.size(); ++at) {
    run = slots_[at % slots_.size()] != free_key ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::min(longest, slots_.size());
}

void KeySet::insert_all(const KeySet& other) {
  if (in_bits_ && other.in_bits_ &&
      (other.bits_.empty() || fits_in_bits(64 * std::uint64_t{other.bits_.size()} - 1))) {
    // Word by word: the parts of a pass meet the same tiles' groups by the thousand.
    if (bits_.size() < other.bits_.size()) {
      bits_.resize(other.bits_.size());
    }
    std::size_t count = 0;
    for (std::size_t word = 0; word < bits_.size(); ++word) {
      if (word < other.bits_.size()) {
        bits_[word] |= other.bits_[word];
      }
      // Recounted, as keys in both sets must count once.
      count += static_cast<std::size_t>(std::popcount(bits_[word]));
    }
    size_ = count;
    return;
  }
  for (std::size_t word = 0; word < other.bits_.size(); ++word) {
    for (std::uint64_t left = other.bits_[word]; left != 0; left &= left - 1) {
      insert(64 * std::uint64_t{word} + static_cast<std::uint64_t>(std::countr_zero(left)));
    }
  }
  if (other.holds_free_key_) {
    insert(free_key);
  }
  for (const std::uint64_t key : other.slots_) {
    if (key != free_key) {
      insert(key);
    }
  }
}

void KeySet::grow() {
  std::vector<std::uint64_t> old(std::max<std::size_t>(16, 2 * slots_.size()), free_key);
  // After the swap `old` holds the former slots and slots_ the larger, free ones.
  old.swap(slots_);
  for (const std::uint64_t key : old) {
    if (key != free_key) {
      slots_[position(key)] = key;
    }
  }
}

}  // namespace vorn::profile::detail
