// Writers of the two answers that go beyond one profile's figures: the comparison of two
// profiles (`vorn-profile diff`) and the causes of the exchanges' arrival spreads
// (`vorn-profile exchanges --causes`).
//
// The documents follow the rules of write.hpp: one compact object, fields in declaration
// order under the records' names, absent values as null, doubles in their shortest
// round-trip form. An IntegerChange or RealChange is an object
// {"base_value", "new_value", "difference", "relative_change"}; a verdict is its word.
//
//   std::string out;
//   vorn::json::write_comparison(out, *vorn::profile::compare_profiles(base, changed, {}, {}));
//   out += '\n';
#pragma once

#include <string>

#include "vorn/profile/comparison.hpp"
#include "vorn/profile/exchange_causes.hpp"

namespace vorn::json {

void write_comparison(std::string& out, const profile::ProfileComparison& comparison);

// {"boundaries":[...],"ranking":[...],"arrival_spread_cycles":...,"remainder_cycles":...};
// a step is {"kind", "kernel", "operation"}.
void write_exchange_causes(std::string& out, const profile::ExchangeCauses& causes);

// The writers above on a new string.
[[nodiscard]] std::string comparison_json(const profile::ProfileComparison& comparison);
[[nodiscard]] std::string exchange_causes_json(const profile::ExchangeCauses& causes);

}  // namespace vorn::json
