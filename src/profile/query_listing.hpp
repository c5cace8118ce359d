// The longest samples of a query: the first of the matched samples in the listing order,
// kept while the pass runs at a cost of about one comparison a sample.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "query_internal.hpp"

namespace vorn::profile::detail {

// A matched sample offered to the listing, with its place in the visiting order.
struct Listed {
  Candidate candidate;
  std::uint64_t visit = 0;
};

// The listing order: the longest first, then by tile and offset, and samples equal in all
// three in the order visited. No two samples are equal in it.
[[nodiscard]] inline bool listed_before(const Listed& left, const Listed& right) noexcept {
  const Candidate& a = left.candidate;
  const Candidate& b = right.candidate;
  if (a.duration_cycles != b.duration_cycles) {
    return a.duration_cycles > b.duration_cycles;
  }
  if (a.tile != b.tile) {
    return a.tile < b.tile;
  }
  if (a.offset_cycles != b.offset_cycles) {
    return a.offset_cycles < b.offset_cycles;
  }
  return left.visit < right.visit;
}

// The first `limit` of the samples offered, in listing order. Offered samples gather in
// `kept` up to twice the limit; then the first `limit` of them are selected and the rest
// dropped, and the last one kept becomes the bar that a later sample must pass. A sample
// that would not make the listing costs one comparison and no memory, and each sample
// costs amortised constant time: a heap of a listing of 2·10^5 samples cost a logarithm of
// it for each of millions of samples.
struct Listing {
  std::vector<Listed> kept;
  std::optional<Listed> bar;
};

// Drops all but the first `limit` of the samples kept, and makes the last of them the bar.
void keep_first(Listing& listing, std::uint64_t limit);

// Offers one matched sample; inline, as the pass calls it for every sample it matches.
inline void offer(Listing& listing, std::uint64_t limit, const Listed& sample) {
  if (listing.bar && !listed_before(sample, *listing.bar)) {
    return;
  }
  listing.kept.push_back(sample);
  if (listing.kept.size() > limit && listing.kept.size() - limit >= limit) {
    keep_first(listing, limit);
  }
}

// The listing in its order.
[[nodiscard]] std::vector<Listed> listed_in_order(Listing listing, std::uint64_t limit);

}  // namespace vorn::profile::detail
