// The reader of documents that come as streams: pipes, standard input, devices.
//
// A stream tells its size only at its end, and some never end (`/dev/zero`), so the reader
// stops as soon as it holds more than the limit, whatever the stream would still give.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vorn/json/read.hpp"

namespace vorn::json::detail {

// Appends the bytes of `descriptor` to `out` up to its end. Beyond `maximum_bytes` it stops
// with a `TooLarge` error that names `source`, holding at most one read (1 MiB) more.
[[nodiscard]] std::expected<void, LoadError> read_stream(int descriptor, std::string_view source,
                                                         std::string& out,
                                                         std::uint64_t maximum_bytes);

}  // namespace vorn::json::detail
