/*
 * Keeps profiles in a compact form in which each distinct step is stored once and samples refer to
 * it by index. A hash table over the step vector finds equal steps while an owned profile is
 * converted; the way back copies the step into each sample again. Comparison and renumbering work
 * on the compact form, where ids are only positions and may differ between profiles that mean the
 * same.
 */
#include "vorn/package/lean_profile.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "common/seeded_hash.hpp"

namespace vorn::package {

namespace {

// Equal steps must hash equally, so only values that take part in step equality belong here.
// Collisions are harmless, as `find` compares the steps themselves.
std::uint64_t hash_step(const ProfileStep& step) noexcept {
  using detail::hash_bytes;
  using detail::hash_combine;
  // Two 32-bit numbers share one word without overlap: local index 1 and phase 2 give 0x100000002.
  std::uint64_t hash = detail::hash_integer(std::uint64_t{step.local_index} << 32U | step.phase);
  hash = hash_combine(hash, std::uint64_t{step.epoch} << 32U | step.exchange_event_cycles);
  hash = hash_combine(hash, static_cast<std::uint64_t>(step.kind));
  hash = hash_combine(hash, hash_bytes(step.operation));
  hash = hash_combine(hash, hash_bytes(step.kernel));
  for (const auto& entry : step.metadata) {
    hash = hash_combine(hash, hash_bytes(entry.name));
    hash = hash_combine(hash, hash_bytes(entry.value));
  }
  for (const auto& activity : step.exchange_activities) {
    hash = hash_combine(hash, std::uint64_t{activity.start_cycle} << 32U | activity.end_cycle);
    // The kind sits in the low byte, the paired flag at bit 8 and the fanout from bit 16: fanout
    // 3, paired, kind 1 gives 0x30101.
    hash = hash_combine(hash, std::uint64_t{activity.fanout} << 16U |
                                  std::uint64_t{activity.paired} << 8U |
                                  static_cast<std::uint64_t>(activity.kind));
  }
  return hash;
}

}  // namespace

// Open addressing over (hash, id) slots, at most half full.
struct StepInterner::Table {
  struct Slot {
    // Kept so that growing the table need not hash the steps again and most unequal steps are told
    // apart without a full comparison.
    std::uint64_t hash = 0;
    // The largest id marks an empty slot and therefore can never name a step.
    StepId id = std::numeric_limits<StepId>::max();  // free
  };

  explicit Table(std::vector<ProfileStep>& known) : steps(known) {
    // The slot count must be a power of two, since probing wraps with a mask; doubling preserves
    // that.
    slots.resize(64);
    for (std::size_t id = 0; id < steps.size(); ++id) {
      // Steps already in the vector keep their positions as ids; `place` does not look for equals,
      // so existing duplicates are not merged.
      place(hash_step(steps[id]), static_cast<StepId>(id));
    }
  }

  [[nodiscard]] bool is_free(const Slot& slot) const noexcept {
    return slot.id == std::numeric_limits<StepId>::max();
  }

  void place(std::uint64_t hash, StepId id) {
    // Growth happens before the insert: with 64 slots the 33rd entry gives 66 > 64 and doubles the
    // table to 128. The nested calls refill at most half of the old count, so they do not grow it
    // again.
    if (2 * (used + 1) > slots.size()) {
      std::vector<Slot> old(2 * slots.size());
      old.swap(slots);
      used = 0;
      for (const Slot& slot : old) {
        if (!is_free(slot)) {
          place(slot.hash, slot.id);
        }
      }
    }
    const std::size_t mask = slots.size() - 1;
    std::size_t at = static_cast<std::size_t>(hash) & mask;
    // Ends because at least half of the slots are free. Entries are never removed, so a free slot
    // also proves that the probe chain is over.
    while (!is_free(slots[at])) {
      at = (at + 1) & mask;
    }
    slots[at] = {hash, id};
    ++used;
  }

  // The slot of an equal step, or the free slot where it would go.
  [[nodiscard]] Slot* find(const ProfileStep& step, std::uint64_t hash) {
    const std::size_t mask = slots.size() - 1;
    std::size_t at = static_cast<std::size_t>(hash) & mask;
    // The order of the tests matters: a free slot's id is no valid index into `steps`, and the
    // costly step comparison runs only when the hashes match.
    while (!is_free(slots[at]) && (slots[at].hash != hash || steps[slots[at].id] != step)) {
      at = (at + 1) & mask;
    }
    return &slots[at];
  }

  template <typename Step>
  StepId intern(Step&& step) {
    // Hashed before the step may be moved from. When an equal step is found, the argument is left
    // untouched.
    const std::uint64_t hash = hash_step(step);
    if (const Slot* slot = find(step, hash); !is_free(*slot)) {
      return slot->id;
    }
    const auto id = static_cast<StepId>(steps.size());
    steps.push_back(std::forward<Step>(step));
    // Probes afresh instead of using the slot from `find`, because growing replaces the slot
    // array.
    place(hash, id);
    return id;
  }

  // Refers to the caller's vector, which must outlive the table; reordering or removing steps
  // meanwhile would make the stored ids wrong.
  std::vector<ProfileStep>& steps;
  std::vector<Slot> slots;
  std::size_t used = 0;
};

StepInterner::StepInterner(std::vector<ProfileStep>& steps)
    : table_(std::make_unique<Table>(steps)) {}

// Defined here, where `Table` is complete, as deleting it through the smart pointer requires.
StepInterner::~StepInterner() = default;

StepId StepInterner::intern(const ProfileStep& step) {
  return table_->intern(step);
}

StepId StepInterner::intern(ProfileStep&& step) {
  return table_->intern(std::move(step));
}

std::uint64_t sample_count(const LeanProfile& profile) noexcept {
  std::uint64_t count = 0;
  for (const auto& tile : profile.tiles) {
    // Counts through the tiles' ranges, so stored samples that no tile covers are left out.
    count += samples_of(profile, tile).size();
  }
  return count;
}

LeanProfile to_lean(const Profile& owned) {
  LeanProfile profile;
  profile.clock_hz = owned.clock_hz;
  std::size_t total = 0;
  for (const auto& tile : owned.tiles) {
    total += tile.samples.size();
  }
  profile.samples.reserve(total);
  profile.tiles.reserve(owned.tiles.size());
  StepInterner interner(profile.steps);
  for (const auto& tile : owned.tiles) {
    // The start is taken before the tile's samples are appended: tiles of 3 and 2 samples start at
    // 0 and 3.
    profile.tiles.push_back({.physical_tile = tile.physical_tile,
                             .first_sample = profile.samples.size(),
                             .sample_count = tile.samples.size()});
    for (const auto& sample : tile.samples) {
      profile.samples.push_back({.step_id = interner.intern(sample.step),
                                 .start_cycle = sample.start_cycle,
                                 .end_cycle = sample.end_cycle});
    }
  }
  return profile;
}

Profile to_profile(const LeanProfile& profile) {
  Profile result;
  result.clock_hz = profile.clock_hz;
  result.tiles.reserve(profile.tiles.size());
  for (const auto& tile : profile.tiles) {
    TileProfile& owned = result.tiles.emplace_back();
    owned.physical_tile = tile.physical_tile;
    const auto samples = samples_of(profile, tile);
    owned.samples.reserve(samples.size());
    for (const auto& sample : samples) {
      // A sample whose step cannot be found is dropped, so the result may hold fewer samples than
      // the input.
      if (const ProfileStep* step = step_of(profile, sample)) {
        owned.samples.push_back(
            {.step = *step, .start_cycle = sample.start_cycle, .end_cycle = sample.end_cycle});
      }
    }
  }
  return result;
}

// Compares the steps behind the ids, not the ids: step 0 on the left matches step 3 on the right
// if their contents are equal.
bool same_profile(const LeanProfile& left, const LeanProfile& right) {
  if (left.clock_hz != right.clock_hz || left.tiles.size() != right.tiles.size()) {
    return false;
  }
  for (std::size_t t = 0; t < left.tiles.size(); ++t) {
    const auto left_samples = samples_of(left, left.tiles[t]);
    const auto right_samples = samples_of(right, right.tiles[t]);
    if (left.tiles[t].physical_tile != right.tiles[t].physical_tile ||
        left_samples.size() != right_samples.size()) {
      return false;
    }
    for (std::size_t s = 0; s < left_samples.size(); ++s) {
      const LeanSample& a = left_samples[s];
      const LeanSample& b = right_samples[s];
      if (a.start_cycle != b.start_cycle || a.end_cycle != b.end_cycle) {
        return false;
      }
      const ProfileStep* step_a = step_of(left, a);
      const ProfileStep* step_b = step_of(right, b);
      // Two samples that both lack a step count as equal, whatever their ids; one lacking it alone
      // is a difference.
      if ((step_a == nullptr) != (step_b == nullptr) || (step_a != nullptr && *step_a != *step_b)) {
        return false;
      }
    }
  }
  return true;
}

// Drops unused steps and orders the rest by first appearance. With 3 steps and samples using 2, 0,
// 2, old step 2 becomes 0 and old step 0 becomes 1, step 1 disappears, and the samples read 0, 1,
// 0.
void number_steps_by_first_use(LeanProfile& profile) {
  constexpr StepId unused = std::numeric_limits<StepId>::max();
  std::vector<StepId> new_id(profile.steps.size(), unused);
  StepId next = 0;
  for (const auto& tile : profile.tiles) {
    const auto samples = samples_of(profile, tile);
    for (const auto& sample : samples) {
      if (sample.step_id < new_id.size() && new_id[sample.step_id] == unused) {
        new_id[sample.step_id] = next++;
      }
    }
  }
  std::vector<ProfileStep> steps(next);
  for (std::size_t old = 0; old < new_id.size(); ++old) {
    if (new_id[old] != unused) {
      steps[new_id[old]] = std::move(profile.steps[old]);
    }
  }
  // Samples outside every tile's range are renumbered too when their step survives; an id
  // out of range stays out of range.
  for (auto& sample : profile.samples.owned()) {
    if (sample.step_id < new_id.size() && new_id[sample.step_id] != unused) {
      sample.step_id = new_id[sample.step_id];
    } else {
      // A dropped step's old id could now point at a different step, so it is replaced by one that
      // is out of range.
      sample.step_id = unused;
    }
  }
  profile.steps = std::move(steps);
}

}  // namespace vorn::package
