#include "profile/internal/key_set.hpp"

#include <algorithm>

#include "common/seeded_hash.hpp"

namespace vorn::profile::detail {

bool KeySet::insert(std::uint64_t key) {
  if (key == kFree) {
    const bool added = !holds_free_key_;
    holds_free_key_ = true;
    size_ += added ? 1 : 0;
    return added;
  }
  if (!slots_.empty() && slots_[position(key)] == key) {
    return false;
  }
  if (4 * (size_ + 1) > 3 * slots_.size()) {
    grow();
  }
  slots_[position(key)] = key;
  ++size_;
  return true;
}

bool KeySet::contains(std::uint64_t key) const noexcept {
  if (key == kFree) {
    return holds_free_key_;
  }
  return !slots_.empty() && slots_[position(key)] == key;
}

std::size_t KeySet::position(std::uint64_t key) const noexcept {
  // The secret mix spreads keys that differ in any bits, and no document can know which
  // keys would share a slot.
  const std::size_t mask = slots_.size() - 1;
  auto at = static_cast<std::size_t>(vorn::detail::hash_integer(key)) & mask;
  while (slots_[at] != key && slots_[at] != kFree) {
    at = (at + 1) & mask;
  }
  return at;
}

std::size_t KeySet::longest_run() const noexcept {
  std::size_t longest = 0;
  std::size_t run = 0;
  // Twice round, so that a run that wraps past the end of the array is counted whole.
  for (std::size_t at = 0; at < 2 * slots_.size(); ++at) {
    run = slots_[at % slots_.size()] != kFree ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::min(longest, slots_.size());
}

void KeySet::insert_all(const KeySet& other) {
  if (other.holds_free_key_) {
    insert(kFree);
  }
  for (const std::uint64_t key : other.slots_) {
    if (key != kFree) {
      insert(key);
    }
  }
}

void KeySet::grow() {
  std::vector<std::uint64_t> old(std::max<std::size_t>(16, 2 * slots_.size()), kFree);
  old.swap(slots_);
  for (const std::uint64_t key : old) {
    if (key != kFree) {
      slots_[position(key)] = key;
    }
  }
}

}  // namespace vorn::profile::detail
