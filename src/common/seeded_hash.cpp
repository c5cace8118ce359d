#include "common/seeded_hash.hpp"

#include <cstdint>
#include <random>

namespace vorn::detail {

namespace {

HashSecrets draw_secrets() noexcept {
  HashSecrets secrets;
  try {
    std::random_device source;
    const auto draw = [&] { return std::uint64_t{source()} << 32U | std::uint64_t{source()}; };
    // An odd factor keeps every bit of the other one in the low half of the product.
    secrets.first = draw() | 1U;
    secrets.second = draw() | 1U;
    secrets.third = draw();
  } catch (...) {
    // No random source: fixed secrets still hash well, only without the per-process guard.
    secrets = {0x9E3779B97F4A7C15ULL, 0xBF58476D1CE4E5B9ULL, 0x94D049BB133111EBULL};
  }
  return secrets;
}

}  // namespace

const HashSecrets& hash_secrets() noexcept {
  static const HashSecrets secrets = draw_secrets();
  return secrets;
}

}  // namespace vorn::detail
