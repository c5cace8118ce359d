#include "profile/internal/key_set.hpp"

#include <catch2/catch.hpp>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace detail = vorn::profile::detail;

namespace {

constexpr std::uint64_t largest_offset_cycles = std::numeric_limits<std::uint64_t>::max();

// Keys shaped as a query's (phase, epoch) pairs: the phase in the high half.
constexpr std::uint64_t phase_epoch_key(std::uint32_t phase, std::uint32_t epoch) {
  return std::uint64_t{phase} << 32U | epoch;
}

}  // namespace

TEST_CASE("KeySet holds each key once, as a tree set would", "[internal][key_set]") {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> keys;  // inserted in this order
  };
  std::vector<Case> cases = {
      {"nothing", {}},
      {"one key twice", {7, 7}},
      {"zero", {0, 0, 1}},
      {"the largest key, which free slots are marked with",
       {largest_offset_cycles, 3, largest_offset_cycles, 0}},
      {"phase keys differing in the phase alone",
       {phase_epoch_key(1, 0), phase_epoch_key(2, 0), phase_epoch_key(1, 0)}},
      {"phase keys differing in the epoch alone",
       {phase_epoch_key(4, 1), phase_epoch_key(4, 2), phase_epoch_key(4, 1)}},
  };
  // Enough keys to grow the table several times, each seen again after the others.
  Case many{"thousands of phases and epochs, each seen three times", {}};
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t phase = 0; phase < 70; ++phase) {
      for (std::uint32_t epoch = 0; epoch < 40; ++epoch) {
        many.keys.push_back(phase_epoch_key(phase, epoch));
      }
    }
  }
  cases.push_back(many);
  Case spread{"random keys and their neighbours", {}};
  std::mt19937_64 generator(3);
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t key = generator();
    spread.keys.insert(spread.keys.end(), {key, key + 1, key - 1, key});
  }
  cases.push_back(spread);
  // Small keys are held as bits until a key comes that they cannot hold.
  Case tiles{"tile numbers in rising order, met again, then a key beyond the bits", {}};
  for (int round = 0; round < 2; ++round) {
    for (std::uint64_t tile = 0; tile < 1500; ++tile) {
      tiles.keys.push_back(tile);
    }
  }
  tiles.keys.insert(tiles.keys.end(),
                    {std::uint64_t{1} << 40U, 7, 1499, 1500, largest_offset_cycles, 3});
  cases.push_back(tiles);
  cases.push_back({"small keys far apart", {5, 100'000, 5, 63, 64, 100'000}});
  cases.push_back({"the last key the first bits hold, and the next", {4095, 4096, 4095, 0}});
  Case descending{"small keys in falling order", {}};
  for (std::uint64_t key = 5000; key-- > 0;) {
    descending.keys.push_back(key);
  }
  cases.push_back(descending);

  for (const auto& c : cases) {
    CAPTURE(c.what);
    detail::KeySet keys;
    std::set<std::uint64_t> reference;
    for (const std::uint64_t key : c.keys) {
      CAPTURE(key);
      CHECK(keys.insert(key) == reference.insert(key).second);
    }
    CHECK(keys.size() == reference.size());
    for (const std::uint64_t key : c.keys) {
      CHECK(keys.contains(key));
      CHECK(keys.contains(key ^ 0x5555) == reference.contains(key ^ 0x5555));
    }
    CHECK(keys.contains(0) == reference.contains(0));
    CHECK(keys.contains(largest_offset_cycles) == reference.contains(largest_offset_cycles));
    CHECK(keys.contains(4096) == reference.contains(4096));
    // The union with another set, whichever way each holds its keys.
    for (const auto& other : cases) {
      detail::KeySet joined = keys;
      std::set<std::uint64_t> joined_reference = reference;
      detail::KeySet more;
      for (const std::uint64_t key : other.keys) {
        more.insert(key);
        joined_reference.insert(key);
      }
      joined.insert_all(more);
      CHECK(joined.size() == joined_reference.size());
      bool all_there = true;
      for (const std::uint64_t key : joined_reference) {
        all_there = all_there && joined.contains(key);
      }
      CHECK(all_there);
    }
  }
}

TEST_CASE("keys chosen to collide under a fixed multiplier still spread out",
          "[internal][key_set]") {
  // (phase, epoch) keys whose products by the golden-ratio multiplier are 0, 1, 2, ...: a
  // table that placed keys by the product's high bits alone would put them all in one run
  // of slots, and every insertion would walk it.
  constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15ULL;
  std::uint64_t inverse = multiplier;  // Newton's iteration for the inverse modulo 2^64
  for (int step = 0; step < 6; ++step) {
    inverse *= 2 - multiplier * inverse;
  }
  REQUIRE(inverse * multiplier == 1);
  detail::KeySet keys;
  constexpr std::uint64_t count = 100'000;
  for (std::uint64_t i = 0; i < count; ++i) {
    keys.insert(i * inverse);
  }
  CHECK(keys.size() == count);
  CHECK(keys.longest_run() < 1000);
}
