// The table and CSV forms of the exchange causes (`vorn-profile exchanges --causes`).
#pragma once

#include <cstdint>
#include <string>

#include "common.hpp"
#include "vorn/profile/exchange_causes.hpp"

namespace vorn::cli {

// Table: every exchange with its last tile and at most `top_causes` causes, then the
// ranking over the whole profile. CSV: one row per cause of every exchange and one for its
// remainder. JSON: the whole record.
void render_exchange_causes(const profile::ExchangeCauses& causes, OutputFormat format,
                            std::uint64_t top_causes, std::string& out);

}  // namespace vorn::cli
