// The fixture builder of the scenarios and unit tests.
#pragma once

#include <cstdint>
#include <string_view>

#include "vorn/package/profile.hpp"

namespace tests {

// A sample of the given phase, kind, kernel and counter readings, with epoch 0, the
// operation "operation <phase>", the one metadata entry "block" = "<phase>", no exchange
// activities and no scheduled exchange length.
[[nodiscard]] vorn::package::CycleSample sample(std::uint32_t phase,
                                                vorn::package::ProfileStepKind kind,
                                                std::string_view kernel, std::uint32_t start,
                                                std::uint32_t end);

}  // namespace tests
