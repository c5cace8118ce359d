/*
 * Packs raw RGB pixels into a complete PNG held in a string, and separately turns bytes into
 * base64 text. The encoder filters the rows, compresses them in one call and appends the result as
 * checksummed chunks to one growing string. Bad dimensions or a failed compression give an empty
 * string.
 */
#include "png.hpp"

#include <zlib.h>

#include <array>
#include <cstddef>
#include <vector>

namespace vorn::html::detail {

namespace {

void append_big_endian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> static_cast<unsigned>(shift)) & 0xFFU);
  }
}

// The length field counts only the data, not the type or checksum. Neither view may point into
// out, since appending can move its buffer.
void append_chunk(std::string& out, std::string_view type, std::string_view data) {
  append_big_endian(out, static_cast<std::uint32_t>(data.size()));
  // An offset stays valid when the appends below reallocate the string.
  const std::size_t type_at = out.size();
  out += type;
  out += data;
  // The checksum covers the type and the data.
  const std::string_view covered = std::string_view(out).substr(type_at);
  const uLong checksum = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(covered.data()),
                               static_cast<uInt>(covered.size()));
  append_big_endian(out, static_cast<std::uint32_t>(checksum));
}

}  // namespace

std::string encode_png_rgb(std::uint32_t width, std::uint32_t height,
                           std::span<const std::uint8_t> rgb) {
  const std::size_t row_bytes = std::size_t{width} * 3;
  // Rows are tightly packed: a 2 by 2 image needs exactly 12 bytes.
  if (width == 0 || height == 0 || rgb.size() != row_bytes * height) {
    return {};
  }
  // Every row starts with its filter type; 1 ("Sub") stores each byte as its difference
  // to the pixel on its left, so that runs of one colour become runs of zeros.
  std::vector<std::uint8_t> filtered;
  filtered.reserve((row_bytes + 1) * height);
  for (std::size_t row = 0; row < height; ++row) {
    const std::uint8_t* line = rgb.data() + row * row_bytes;
    filtered.push_back(1);
    for (std::size_t at = 0; at < row_bytes; ++at) {
      // The first pixel has no left neighbour, so 0 stands in. Differences wrap modulo 256: 10
      // after 250 is stored as 16, and 250 + 16 wraps back to 10.
      const std::uint8_t left = at >= 3 ? line[at - 3] : 0;
      filtered.push_back(static_cast<std::uint8_t>(line[at] - left));
    }
  }
  // Starts as the worst-case capacity; compress2 overwrites it with the real length, so only that
  // many bytes of the buffer go into IDAT.
  uLongf compressed_size = compressBound(static_cast<uLong>(filtered.size()));
  std::vector<Bytef> compressed(compressed_size);
  if (compress2(compressed.data(), &compressed_size, filtered.data(),
                static_cast<uLong>(filtered.size()), 9) != Z_OK) {
    return {};
  }

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  append_big_endian(header, width);
  append_big_endian(header, height);
  header += '\x08';  // bits per channel
  header += '\x02';  // truecolour
  header += '\x00';  // deflate
  header += '\x00';  // adaptive filtering, one filter type per row
  header += '\x00';  // not interlaced
  append_chunk(png, "IHDR", header);
  append_chunk(png, "IDAT",
               std::string_view(reinterpret_cast<const char*>(compressed.data()),
                                static_cast<std::size_t>(compressed_size)));
  append_chunk(png, "IEND", {});
  return png;
}

void append_base64(std::string& out, std::string_view bytes) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t at = 0;
  const auto byte = [&bytes](std::size_t index) {
    // Plain char may be signed; without this step a byte such as 0xFF would sign-extend over its
    // neighbours in the group.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index]));
  };
  for (; at + 3 <= bytes.size(); at += 3) {
    const std::uint32_t group = byte(at) << 16U | byte(at + 1) << 8U | byte(at + 2);
    out += alphabet[group >> 18U];
    out += alphabet[(group >> 12U) & 0x3FU];
    out += alphabet[(group >> 6U) & 0x3FU];
    out += alphabet[group & 0x3FU];
  }
  const std::size_t left = bytes.size() - at;
  // Missing bytes count as zero bits and '=' fills the group to four characters: "M" becomes
  // "TQ==".
  if (left == 1) {
    const std::uint32_t group = byte(at) << 16U;
    out += alphabet[group >> 18U];
    out += alphabet[(group >> 12U) & 0x3FU];
    out += "==";
  } else if (left == 2) {
    const std::uint32_t group = byte(at) << 16U | byte(at + 1) << 8U;
    out += alphabet[group >> 18U];
    out += alphabet[(group >> 12U) & 0x3FU];
    out += alphabet[(group >> 6U) & 0x3FU];
    out += '=';
  }
}

}  // namespace vorn::html::detail
