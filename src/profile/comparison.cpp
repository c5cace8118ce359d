#include "vorn/profile/comparison.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "common/wide_integer.hpp"
#include "profile/internal/order_statistics.hpp"
#include "vorn/profile/exchange.hpp"

namespace vorn::profile {

namespace {

// Sums of cubes of tie counts outgrow 64 bits from a tie of about 2.6 million samples.
using common::Uint128;

std::int64_t saturated_difference(std::uint64_t base_value, std::uint64_t new_value) noexcept {
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (new_value >= base_value) {
    const std::uint64_t up = new_value - base_value;
    return up > largest ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(up);
  }
  const std::uint64_t down = base_value - new_value;
  return down > largest ? std::numeric_limits<std::int64_t>::min()
                        : -static_cast<std::int64_t>(down);
}

// The group's durations, moved out: each is needed once.
std::vector<std::uint32_t> take_durations(
    std::map<GroupName, std::vector<std::uint32_t>>& durations, const GroupName& name) {
  const auto found = durations.find(name);
  return found == durations.end() ? std::vector<std::uint32_t>{} : std::move(found->second);
}

// What the comparison needs of one profile.
struct Side {
  QueryResult result;
  std::map<GroupName, std::vector<std::uint32_t>> durations;
  ExchangeActivitySummary exchanges;
};

Side analyze_side(const package::LeanProfile& profile, const Query& parameters,
                  const Execution& execution) {
  QueryWithDurations grouped = query_with_durations(profile, parameters, execution);
  return {.result = std::move(grouped.result),
          .durations = std::move(grouped.durations),
          .exchanges = analyze_exchanges(profile, execution).summary};
}

// `threshold` is a fraction of the base's median, as the relative changes are.
Verdict verdict_of(const GroupComparison& group, double threshold, double alpha) {
  if (group.sample_count.base_value == 0) {
    return Verdict::Added;
  }
  if (group.sample_count.new_value == 0) {
    return Verdict::Removed;
  }
  const std::optional<double> median_change = group.p50_cycles.relative_change;
  if (!median_change || !(group.rank_test.p_value < alpha)) {
    return Verdict::Unchanged;
  }
  // Both halves of the rule must point the same way: a median that rose while the ranks
  // say the new values are mostly smaller is no evidence of either.
  if (*median_change >= threshold && group.rank_test.z_score > 0.0) {
    return Verdict::Slower;
  }
  if (-*median_change >= threshold && group.rank_test.z_score < 0.0) {
    return Verdict::Faster;
  }
  return Verdict::Unchanged;
}

std::uint64_t absolute(std::int64_t value) noexcept {
  return value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                   : static_cast<std::uint64_t>(value);
}

}  // namespace

RankTest rank_test(std::vector<std::uint32_t> base_cycles, std::vector<std::uint32_t> new_cycles) {
  RankTest result;
  result.base_sample_count = base_cycles.size();
  result.new_sample_count = new_cycles.size();
  detail::sort_durations(base_cycles);
  detail::sort_durations(new_cycles);

  // One merge over the distinct values: a value held by a base and b new samples adds
  // a * (new samples below it) + a * b / 2 pairs in which the base value is larger or tied,
  // and its tie of a + b samples adds (a + b)^3 - (a + b) to the tie correction. Twice the
  // pair count is an integer, so the count is exact.
  std::uint64_t twice_base_larger_pairs = 0;
  Uint128 tie_term = 0;
  std::uint64_t new_below = 0;
  std::size_t base_at = 0;
  std::size_t new_at = 0;
  while (base_at < base_cycles.size() || new_at < new_cycles.size()) {
    std::uint32_t value = 0;
    if (base_at == base_cycles.size()) {
      value = new_cycles[new_at];
    } else if (new_at == new_cycles.size()) {
      value = base_cycles[base_at];
    } else {
      value = std::min(base_cycles[base_at], new_cycles[new_at]);
    }
    std::uint64_t base_tied = 0;
    while (base_at < base_cycles.size() && base_cycles[base_at] == value) {
      ++base_tied;
      ++base_at;
    }
    std::uint64_t new_tied = 0;
    while (new_at < new_cycles.size() && new_cycles[new_at] == value) {
      ++new_tied;
      ++new_at;
    }
    twice_base_larger_pairs += base_tied * (2 * new_below + new_tied);
    const Uint128 tied = base_tied + new_tied;
    tie_term += tied * tied * tied - tied;
    new_below += new_tied;
  }

  const std::uint64_t pairs = result.base_sample_count * result.new_sample_count;
  const std::uint64_t twice_new_larger_pairs = 2 * pairs - twice_base_larger_pairs;
  result.new_larger_pair_count = static_cast<double>(twice_new_larger_pairs) / 2.0;

  const auto base_count = static_cast<double>(result.base_sample_count);
  const auto new_count = static_cast<double>(result.new_sample_count);
  const double total = base_count + new_count;
  if (result.base_sample_count == 0 || result.new_sample_count == 0) {
    return result;
  }
  const double tie_share =
      total > 1.0 ? static_cast<double>(tie_term) / (total * (total - 1.0)) : 0.0;
  const double variance = base_count * new_count / 12.0 * ((total + 1.0) - tie_share);
  if (!(variance > 0.0)) {
    return result;  // every value equal: nothing to rank
  }
  // In half pairs, so the continuity correction of 1/2 pair is exact too.
  const std::int64_t twice_deviation =
      saturated_difference(pairs, twice_new_larger_pairs);  // 2U - n1 n2
  const double corrected =
      std::max(0.0, static_cast<double>(absolute(twice_deviation)) / 2.0 - 0.5);
  const double magnitude = corrected / std::sqrt(variance);
  result.z_score = twice_deviation < 0 ? -magnitude : magnitude;
  result.p_value = std::min(1.0, std::erfc(magnitude / std::sqrt(2.0)));
  return result;
}

IntegerChange integer_change(std::uint64_t base_value, std::uint64_t new_value) noexcept {
  IntegerChange change;
  change.base_value = base_value;
  change.new_value = new_value;
  change.difference = saturated_difference(base_value, new_value);
  if (base_value != 0) {
    // The exact difference, not the saturated one, over the base.
    const double difference = new_value >= base_value
                                  ? static_cast<double>(new_value - base_value)
                                  : -static_cast<double>(base_value - new_value);
    change.relative_change = difference / static_cast<double>(base_value);
  }
  return change;
}

RealChange real_change(std::optional<double> base_value, std::optional<double> new_value) noexcept {
  RealChange change;
  change.base_value = base_value;
  change.new_value = new_value;
  if (base_value && new_value) {
    change.difference = *new_value - *base_value;
    if (*base_value != 0.0) {
      change.relative_change = *change.difference / *base_value;
    }
  }
  return change;
}

std::expected<ProfileComparison, Error> compare_profiles(const package::LeanProfile& base,
                                                         const package::LeanProfile& changed,
                                                         const Query& parameters,
                                                         const ComparisonOptions& options,
                                                         const Execution& execution) {
  if (!std::isfinite(options.threshold_percent) || options.threshold_percent < 0.0) {
    return std::unexpected(Error::InvalidThreshold);
  }
  if (!(options.alpha > 0.0 && options.alpha < 1.0)) {
    return std::unexpected(Error::InvalidAlpha);
  }

  // Every group of both sides: the limit applies to the comparison's own order.
  Query every_group = parameters;
  every_group.limit.reset();
  every_group.sample_limit = 0;
  every_group.sort_by = SortBy::Name;

  // The two sides share nothing, so the new one is analysed on a second thread while this
  // one does the base: the comparison then takes about the time of one side, not two.
  std::optional<std::future<Side>> new_future;
  try {
    new_future = std::async(std::launch::async, analyze_side, std::cref(changed),
                            std::cref(every_group), std::cref(execution));
  } catch (const std::system_error&) {
    // No thread to be had: the new side waits for the base.
  }
  Side base_side = analyze_side(base, every_group, execution);
  Side new_side = new_future ? new_future->get() : analyze_side(changed, every_group, execution);
  const QueryResult& base_result = base_side.result;
  const QueryResult& new_result = new_side.result;
  auto& base_durations = base_side.durations;
  auto& new_durations = new_side.durations;
  const ExchangeActivitySummary& base_exchanges = base_side.exchanges;
  const ExchangeActivitySummary& new_exchanges = new_side.exchanges;

  ProfileComparison comparison;
  comparison.threshold = options.threshold_percent / 100.0;
  comparison.alpha = options.alpha;
  const auto total = [&comparison](std::string name, std::uint64_t base_value,
                                   std::uint64_t new_value) {
    comparison.totals.push_back(
        {.name = std::move(name), .change = integer_change(base_value, new_value)});
  };
  total("tile_count", base_result.tile_count, new_result.tile_count);
  total("sample_count", base_result.sample_count, new_result.sample_count);
  total("matched_sample_count", base_result.matched_sample_count, new_result.matched_sample_count);
  total("profile_span_cycles", base_result.profile_span_cycles, new_result.profile_span_cycles);
  total("arrival_wait_cycles", base_exchanges.arrival_wait_cycles,
        new_exchanges.arrival_wait_cycles);
  total("phase_boundary_cycles", base_exchanges.phase_boundary_cycles,
        new_exchanges.phase_boundary_cycles);

  // Both results are sorted by name, a real group before the placeholder spelt the same, so
  // one merge pairs the groups.
  const GroupSummary empty;
  const auto order = [](const GroupSummary& summary) {
    return std::tie(summary.name, summary.placeholder);
  };
  auto base_group = base_result.groups.begin();
  auto new_group = new_result.groups.begin();
  while (base_group != base_result.groups.end() || new_group != new_result.groups.end()) {
    const bool take_base =
        new_group == new_result.groups.end() ||
        (base_group != base_result.groups.end() && order(*base_group) <= order(*new_group));
    const bool take_new =
        base_group == base_result.groups.end() ||
        (new_group != new_result.groups.end() && order(*new_group) <= order(*base_group));
    const GroupSummary& left = take_base ? *base_group : empty;
    const GroupSummary& right = take_new ? *new_group : empty;

    GroupComparison group;
    group.name = take_base ? left.name : right.name;
    group.placeholder = take_base ? left.placeholder : right.placeholder;
    group.sample_count = integer_change(left.sample_count, right.sample_count);
    group.phase_cycles = integer_change(left.phase_cycles, right.phase_cycles);
    group.work_cycles = integer_change(left.work_cycles, right.work_cycles);
    const auto mean = [](bool present, const GroupSummary& summary) {
      return present ? std::optional<double>(summary.mean_cycles) : std::nullopt;
    };
    group.mean_cycles = real_change(mean(take_base, left), mean(take_new, right));
    group.p50_cycles = integer_change(left.p50_cycles, right.p50_cycles);
    group.p95_cycles = integer_change(left.p95_cycles, right.p95_cycles);
    group.maximum_cycles = integer_change(left.maximum_cycles, right.maximum_cycles);
    group.useful_utilization = real_change(left.useful_utilization, right.useful_utilization);
    group.work_lane_occupancy = real_change(left.work_lane_occupancy, right.work_lane_occupancy);
    group.device_useful_utilization =
        real_change(left.device_useful_utilization, right.device_useful_utilization);
    const GroupName key{.name = group.name, .placeholder = group.placeholder};
    group.rank_test =
        rank_test(take_durations(base_durations, key), take_durations(new_durations, key));
    group.verdict = verdict_of(group, comparison.threshold, comparison.alpha);
    switch (group.verdict) {
      case Verdict::Unchanged:
        ++comparison.unchanged_group_count;
        break;
      case Verdict::Slower:
        ++comparison.slower_group_count;
        break;
      case Verdict::Faster:
        ++comparison.faster_group_count;
        break;
      case Verdict::Added:
        ++comparison.added_group_count;
        break;
      case Verdict::Removed:
        ++comparison.removed_group_count;
        break;
    }
    comparison.groups.push_back(std::move(group));
    if (take_base) {
      ++base_group;
    }
    if (take_new) {
      ++new_group;
    }
  }

  // A name and its placeholder flag are unique, so the order is total.
  std::ranges::sort(
      comparison.groups, [](const GroupComparison& left, const GroupComparison& right) {
        const std::uint64_t left_size = absolute(left.phase_cycles.difference);
        const std::uint64_t right_size = absolute(right.phase_cycles.difference);
        if (left_size != right_size) {
          return left_size > right_size;
        }
        return std::tie(left.name, left.placeholder) < std::tie(right.name, right.placeholder);
      });
  if (parameters.limit && comparison.groups.size() > *parameters.limit) {
    comparison.groups.resize(static_cast<std::size_t>(*parameters.limit));
  }
  return comparison;
}

}  // namespace vorn::profile
