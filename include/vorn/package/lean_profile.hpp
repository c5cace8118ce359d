// The lean form of a profile: every distinct step stored once, samples as small as they go.
//
// A captured run repeats a few thousand steps over millions of samples. `LeanProfile`
// keeps each step once in `steps` and makes a sample three integers: the id of its step
// (an index into `steps`) and its two counter readings, 12 bytes in all. The samples of
// all tiles lie in one array, tile after tile, and a tile names its range of it. Every
// analysis of vorn::profile runs on this form; per-step work (filters, group names,
// useful-work numbers, calibration keys, exchange role sweeps) is done once per step.
//
// `Profile` (profile.hpp) stays the form to build a profile field by field; `to_lean`
// turns it into this one, storing equal steps once, and `to_profile` turns it back.
//
//   vorn::package::LeanProfile profile = vorn::package::to_lean(owned);
//   for (const auto& tile : profile.tiles)
//     for (const auto& sample : vorn::package::samples_of(profile, tile))
//       if (const auto* step = vorn::package::step_of(profile, sample))
//         std::printf("%u %s\n", tile.physical_tile, step->kernel.c_str());
//
// A lean profile built by hand may hold a step id outside `steps` or a tile range outside
// `samples`. Nothing reads out of bounds: `samples_of` clips a range to the array, and a
// sample whose step id is out of range has no step (`step_of` gives nullptr). Such a
// sample still counts on the time line (origin, crop, span, sample counts), since those
// need only its readings, but every analysis that needs its step skips it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "vorn/package/profile.hpp"

namespace vorn::package {

// An index into `LeanProfile::steps`.
using StepId = std::uint32_t;

struct LeanSample {
  StepId step_id = 0;
  std::uint32_t start_cycle = 0;  // raw counter reading
  std::uint32_t end_cycle = 0;    // raw counter reading; below start_cycle after a wrap

  friend bool operator==(const LeanSample&, const LeanSample&) = default;
};
static_assert(sizeof(LeanSample) == 12, "a sample is three 32-bit integers");

// One tile: its samples are `samples[first_sample, first_sample + sample_count)`.
struct LeanTile {
  std::uint32_t physical_tile = 0;
  std::uint64_t first_sample = 0;
  std::uint64_t sample_count = 0;

  friend bool operator==(const LeanTile&, const LeanTile&) = default;
};

// The samples of a profile. The store usually owns them; a profile loaded from a packed
// file borrows them from the file's mapping instead, so that 10^9 samples cost a mapping and
// a pass that checks them, not 12 GB of fresh memory and a copy. The mapping lives as long
// as any store that borrows from it (copies of a store share it).
//
// Reading is the same either way. Every writer (`push_back`, `insert`, `reserve`, `owned`)
// first makes a borrowed store its own copy, so a write never reaches the mapping; there is
// deliberately no non-const `begin` or `operator[]`, so that a loop over a non-const profile
// cannot copy a borrowed store by accident.
class SampleStore {
 public:
  using value_type = LeanSample;
  using size_type = std::size_t;
  using const_iterator = const LeanSample*;
  using iterator = const_iterator;

  SampleStore() = default;
  // Implicit, so that a store is built or assigned like the vector it wraps.
  SampleStore(std::vector<LeanSample> samples) noexcept  // NOLINT(google-explicit-constructor)
      : owned_(std::move(samples)) {}
  SampleStore(std::initializer_list<LeanSample> samples) : owned_(samples) {}

  // A store that reads `samples` in place; `keeper` keeps their memory alive.
  [[nodiscard]] static SampleStore borrow(std::span<const LeanSample> samples,
                                          std::shared_ptr<const void> keeper) noexcept {
    SampleStore store;
    store.borrowed_ = samples;
    store.keeper_ = std::move(keeper);
    return store;
  }

  [[nodiscard]] bool is_borrowed() const noexcept { return keeper_ != nullptr; }
  [[nodiscard]] std::span<const LeanSample> view() const noexcept {
    return is_borrowed() ? borrowed_ : std::span<const LeanSample>(owned_);
  }
  [[nodiscard]] std::size_t size() const noexcept { return view().size(); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] const LeanSample* data() const noexcept { return view().data(); }
  [[nodiscard]] const_iterator begin() const noexcept { return data(); }
  [[nodiscard]] const_iterator end() const noexcept { return data() + size(); }
  [[nodiscard]] const LeanSample& operator[](std::size_t index) const noexcept {
    return data()[index];
  }
  // The bytes this store holds of its own: a borrowed store holds none.
  [[nodiscard]] std::size_t owned_capacity() const noexcept { return owned_.capacity(); }

  // The samples as a vector to change, copied out of the mapping first if borrowed.
  std::vector<LeanSample>& owned() {
    if (is_borrowed()) {
      owned_.assign(borrowed_.begin(), borrowed_.end());
      borrowed_ = {};
      keeper_.reset();
    }
    return owned_;
  }
  void reserve(std::size_t count) { owned().reserve(count); }
  void push_back(const LeanSample& sample) { owned().push_back(sample); }
  void insert(const_iterator position, const LeanSample& sample) {
    const auto index = position - begin();
    std::vector<LeanSample>& samples = owned();
    samples.insert(samples.begin() + index, sample);
  }
  template <typename Iterator>
  void insert(const_iterator position, Iterator first, Iterator last) {
    const auto index = position - begin();
    std::vector<LeanSample>& samples = owned();
    samples.insert(samples.begin() + index, first, last);
  }

  friend bool operator==(const SampleStore& left, const SampleStore& right) noexcept {
    return std::ranges::equal(left.view(), right.view());
  }

 private:
  std::vector<LeanSample> owned_;
  std::span<const LeanSample> borrowed_;
  std::shared_ptr<const void> keeper_;  // set exactly when the samples are borrowed
};

struct LeanProfile {
  std::uint64_t clock_hz = 0;  // 0 turns every millisecond conversion into 0.0
  std::vector<ProfileStep> steps;
  std::vector<LeanTile> tiles;  // in visiting order
  SampleStore samples;          // tile after tile, each tile's in execution order

  friend bool operator==(const LeanProfile&, const LeanProfile&) = default;
};

// The samples of one tile of `profile`, clipped to the sample array.
[[nodiscard]] inline std::span<const LeanSample> samples_of(const LeanProfile& profile,
                                                            const LeanTile& tile) noexcept {
  const std::uint64_t size = profile.samples.size();
  const std::uint64_t first = tile.first_sample < size ? tile.first_sample : size;
  const std::uint64_t count = tile.sample_count < size - first ? tile.sample_count : size - first;
  return profile.samples.view().subspan(static_cast<std::size_t>(first),
                                        static_cast<std::size_t>(count));
}

// The step of a sample, or nullptr when its id is outside `profile.steps`.
[[nodiscard]] inline const ProfileStep* step_of(const LeanProfile& profile,
                                                const LeanSample& sample) noexcept {
  return sample.step_id < profile.steps.size() ? &profile.steps[sample.step_id] : nullptr;
}

// The number of samples that the tiles name, each range clipped as `samples_of` clips it.
[[nodiscard]] std::uint64_t sample_count(const LeanProfile& profile) noexcept;

// Gives equal steps one id. Ids are handed out in the order steps are first offered, so
// the result never depends on hash order. The table hashes with a seed drawn per process,
// so that steps crafted to collide cannot make interning slow.
class StepInterner {
 public:
  // Interns into `steps`, which must outlive the interner; steps already in it are known.
  explicit StepInterner(std::vector<ProfileStep>& steps);
  ~StepInterner();
  StepInterner(const StepInterner&) = delete;
  StepInterner& operator=(const StepInterner&) = delete;

  // The id of an equal step, appending a copy (or the moved step) when there is none.
  [[nodiscard]] StepId intern(const ProfileStep& step);
  [[nodiscard]] StepId intern(ProfileStep&& step);

 private:
  struct Table;
  std::unique_ptr<Table> table_;
};

// The lean form of a profile: equal steps stored once, in order of first use.
[[nodiscard]] LeanProfile to_lean(const Profile& profile);

// The owning form: every sample gets its own copy of its step. A sample whose step id is
// out of range has no step to copy and is left out.
[[nodiscard]] Profile to_profile(const LeanProfile& profile);

// Whether two lean profiles describe the same profile: the same clock, tiles and readings,
// and equal steps behind every sample, whatever their ids.
[[nodiscard]] bool same_profile(const LeanProfile& left, const LeanProfile& right);

// Renumbers the steps in order of first use (tile after tile) and drops unused ones.
void number_steps_by_first_use(LeanProfile& profile);

}  // namespace vorn::package
