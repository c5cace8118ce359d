// Pictures embedded in a page: PNG images and the base64 text of a data URI.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn::html::detail {

// A PNG file of an 8-bit RGB image, `rgb` holding width × height × 3 bytes row after row.
// Empty when the sizes do not match or the image is empty.
[[nodiscard]] std::string encode_png_rgb(std::uint32_t width, std::uint32_t height,
                                         std::span<const std::uint8_t> rgb);

// Appends `bytes` in base64 (RFC 4648, with padding, no line breaks).
void append_base64(std::string& out, std::string_view bytes);

}  // namespace vorn::html::detail
