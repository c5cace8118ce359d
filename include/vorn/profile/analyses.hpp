// The analyses that the front ends offer by walking their declarations: each one's options
// record, whose option list (vorn/fields/options.hpp) names the analysis and its options.
//
//   vorn::profile::for_each_analysis([](auto options) {
//     using Options = typename decltype(options)::type;
//     std::string_view name = vorn::fields::OptionList<Options>::name;  // "query"
//   });
#pragma once

#include <tuple>
#include <type_traits>

#include "vorn/profile/comparison.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/profile/whatif.hpp"

namespace vorn::profile {

// Every analysis's options record, in the order front ends list them.
using AnalysisOptionRecords = std::tuple<Query, ComparisonOptions, AdviceOptions>;

// Calls `visit(std::type_identity<Options>{})` for each analysis's options record.
template <typename Visit>
constexpr void for_each_analysis(Visit&& visit) {
  [&]<typename... Options>(std::type_identity<std::tuple<Options...>>) {
    (visit(std::type_identity<Options>{}), ...);
  }(std::type_identity<AnalysisOptionRecords>{});
}

}  // namespace vorn::profile
