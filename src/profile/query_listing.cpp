/*
 * Cuts the gathered samples down to the listing's limit, sorts the survivors once at the end, and
 * turns a candidate into a record for output.
 */
#include "query_listing.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vorn::profile::detail {

using package::ProfileStep;

void keep_first(Listing& listing, std::uint64_t limit) {
  if (listing.kept.size() <= limit) {
    return;
  }
  // Needs a limit of at least 1. With a limit of 3 this is index 2: nth_element puts the third
  // sample there and the better ones before it, unsorted, so back() is the bar after the resize.
  const auto last = listing.kept.begin() + static_cast<std::ptrdiff_t>(limit - 1);
  std::nth_element(listing.kept.begin(), last, listing.kept.end(), listed_before);
  listing.kept.resize(static_cast<std::size_t>(limit));
  listing.bar = listing.kept.back();
}

std::vector<Listed> listed_in_order(Listing listing, std::uint64_t limit) {
  // Up to twice the limit, less one, may still be waiting, so cutting first keeps the sort short.
  keep_first(listing, limit);
  std::sort(listing.kept.begin(), listing.kept.end(), listed_before);
  return std::move(listing.kept);
}

SampleRecord sample_record(const Candidate& candidate) {
  const ProfileStep& step = *candidate.step;
  SampleRecord record{
      .physical_tile = candidate.tile,
      .offset_cycles = candidate.offset_cycles,
      .duration_cycles = candidate.duration_cycles,
      .phase = step.phase,
      .epoch = step.epoch,
      .kind = std::string(package::step_kind_name(step.kind)),
      .operation = step.operation,
      .kernel = step.kernel,
      .metadata = {},
  };
  record.metadata.reserve(step.metadata.size());
  for (const auto& entry : step.metadata) {
    record.metadata.push_back({.name = entry.name, .value = entry.value});
  }
  return record;
}

}  // namespace vorn::profile::detail
