// 128-bit integers, for the products and sums of 64-bit quantities that can pass 64 bits
// (cycles times a weight, the sum of many long spans). GCC and Clang have them as an
// extension, which is why they are spelled here once.
#pragma once

namespace vorn::common {

__extension__ using Uint128 = unsigned __int128;
__extension__ using Int128 = __int128;

}  // namespace vorn::common
