// Compressed copies of a text, made with the compressors' own libraries, for tests of the
// readers of compressed documents.
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <catch2/catch.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tests {

// One gzip member of `text`.
inline std::string gzip(std::string_view text) {
  z_stream stream{};
  // 16 on top of the window size: a gzip header rather than a zlib one.
  REQUIRE(deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  REQUIRE(deflate(&stream, Z_FINISH) == Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// One zstd frame of `text`.
inline std::string zstd(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  REQUIRE(ZSTD_isError(size) == 0);
  out.resize(size);
  return out;
}

// `text` in zstd frames of `frame_bytes` of text each (the last may hold less), each frame
// recording its size, as vorn-profile writes them.
inline std::string zstd_in_frames(std::string_view text, std::size_t frame_bytes) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += frame_bytes) {
    out += zstd(text.substr(at, frame_bytes));
  }
  return out;
}

// One zstd frame of `text` that does not record its size, as a compressor of a stream of
// unknown length writes it.
inline std::string zstd_without_size(std::string_view text) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  REQUIRE(context != nullptr);
  REQUIRE(ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0)) == 0);
  std::string out(ZSTD_compressBound(text.size()), '\0');
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  ZSTD_outBuffer written{out.data(), out.size(), 0};
  REQUIRE(ZSTD_compressStream2(context, &written, &in, ZSTD_e_end) == 0);
  ZSTD_freeCCtx(context);
  out.resize(written.pos);
  return out;
}

// A zstd frame (as `zstd` makes it) whose header records `text_bytes` as the size of its
// text, whatever it holds.
inline std::string with_recorded_size(std::string frame, std::uint64_t text_bytes) {
  REQUIRE(frame.size() > 6);
  const auto descriptor = static_cast<unsigned char>(frame[4]);
  const bool single_segment = (descriptor & 0x20U) != 0;
  const unsigned size_flag = descriptor >> 6U;
  const std::size_t dictionary_bytes[] = {0, 1, 2, 4};
  const std::size_t field_bytes[] = {single_segment ? 1U : 0U, 2, 4, 8};
  const std::size_t at = 5 + (single_segment ? 0 : 1) + dictionary_bytes[descriptor & 3U];
  const std::size_t bytes = field_bytes[size_flag];
  REQUIRE(bytes > 0);
  // A two-byte field holds the size less 256.
  const std::uint64_t value = bytes == 2 ? text_bytes - 256 : text_bytes;
  for (std::size_t byte = 0; byte < bytes; ++byte) {
    frame[at + byte] = static_cast<char>((value >> (8 * byte)) & 0xFFU);
  }
  return frame;
}

// A skippable zstd frame of `payload`: readers pass over it.
inline std::string zstd_skippable(std::string_view payload) {
  std::string frame("\x50\x2a\x4d\x18", 4);
  for (std::size_t byte = 0; byte < 4; ++byte) {
    frame += static_cast<char>((payload.size() >> (8 * byte)) & 0xFFU);
  }
  frame += payload;
  return frame;
}

// The text of gzip (or zlib) members, by zlib's own decoder.
inline std::string gunzip(std::string_view compressed) {
  z_stream stream{};
  REQUIRE(inflateInit2(&stream, 15 + 32) == Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string text;
  std::string piece(std::size_t{1} << 16U, '\0');
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(piece.data());
    stream.avail_out = static_cast<uInt>(piece.size());
    status = inflate(&stream, Z_NO_FLUSH);
    text.append(piece.data(), piece.size() - stream.avail_out);
  }
  inflateEnd(&stream);
  CHECK(status == Z_STREAM_END);
  return text;
}

// The text of every zstd frame, by libzstd's own stream decoder.
inline std::string unzstd(std::string_view compressed) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  REQUIRE(stream != nullptr);
  std::string text;
  std::string piece(std::size_t{1} << 16U, '\0');
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::size_t left = 1;
  while (in.pos < in.size || left != 0) {
    ZSTD_outBuffer out{piece.data(), piece.size(), 0};
    left = ZSTD_decompressStream(stream, &out, &in);
    REQUIRE(ZSTD_isError(left) == 0);
    text.append(piece.data(), out.pos);
    if (out.pos == 0 && in.pos == in.size) {
      break;  // a frame cut short: `left` says so below
    }
  }
  CHECK(left == 0);
  ZSTD_freeDStream(stream);
  return text;
}

}  // namespace tests
