// The fast reader of profile documents.
//
// A profile document is mostly a few million small sample objects. The scanner reads the
// text once, front to back, straight into the lean form: no index of the document, no
// per-sample allocation, nothing but the samples array and the steps growing in memory.
// It is strict, but it does not explain: on anything it does not accept (malformed or
// unusual JSON, a value out of range, an unknown or repeated field, an index beyond the
// steps table) it gives up, and the full reader (read.cpp) reads the document again and
// says exactly what is wrong, or accepts what the scanner chose not to handle. So every
// document gives the full reader's result; the scanner only makes valid documents fast.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "vorn/json/read.hpp"
#include "vorn/package/lean_profile.hpp"

namespace vorn::json::detail {

// Called now and then with the number of bytes of `text` scanned so far.
using ScanProgress = std::function<void(std::uint64_t bytes_done)>;

// Fills `profile` and returns true when the whole of `text` is a profile document that the
// scanner accepts; false otherwise, with `profile` in an unspecified state.
[[nodiscard]] bool scan_profile(std::string_view text, package::LeanProfile& profile,
                                const ScanProgress& progress = {});

// The full reader alone, without the scanner in front of it: what the scanner must agree
// with on every document it accepts. Defined in read.cpp.
[[nodiscard]] std::expected<package::LeanProfile, LoadError> read_profile_fully(
    std::string_view text, std::string_view source_name);

}  // namespace vorn::json::detail
