/*
 * Writes one text through a CompressedWriter in pieces of several sizes, gathers what the writer's
 * sink receives in a string and decodes that again. Both gzip and zstd output must give the text
 * back, whatever the piece size. For zstd, zstd_frames must also find frame edges that depend on
 * the amount of text alone, not on how it was handed over.
 */
#include "io/compressed_output.hpp"

#include <zstd.h>

#include <catch2/catch.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "compression.hpp"
#include "io/zstd_frames.hpp"

namespace detail = vorn::io::detail;

namespace {

// `text` through a writer of `compression`, handed over in pieces of `piece_bytes`.
std::string compressed(detail::Compression compression, std::string_view text,
                       std::size_t piece_bytes, std::size_t frame_text_bytes) {
  std::string out;
  detail::CompressedWriter writer(
      compression,
      [&](std::string_view piece) {
        out += piece;
        return true;
      },
      frame_text_bytes);
  // Empty text makes no call to write, so finish() alone has to produce the empty frame checked at
  // the end.
  for (std::size_t at = 0; at < text.size(); at += piece_bytes) {
    REQUIRE(writer.write(text.substr(at, piece_bytes)));
  }
  REQUIRE(writer.finish().has_value());
  return out;
}

}  // namespace

TEST_CASE(
    "compressed output holds the text it was given, zstd's in frames that record their "
    "sizes",
    "[json][compression]") {
  std::string text;
  for (int line = 0; text.size() < 10'500; ++line) {
    text += "{\"line\":" + std::to_string(line * 7919) + "}\n";
  }
  // The loop overshoots by part of a line; the exact length fixes the frame counts.
  text.resize(10'500);
  const struct {
    std::size_t piece_bytes;
    std::size_t frame_text_bytes;
  } cases[] = {{1, 1000},      {333, 1000},   {1000, 1000},  {4096, 1000},
               {20'000, 1000}, {333, 10'500}, {333, 1 << 20}};
  for (const auto& c : cases) {
    CAPTURE(c.piece_bytes, c.frame_text_bytes);
    const std::string zstd =
        compressed(detail::Compression::Zstd, text, c.piece_bytes, c.frame_text_bytes);
    CHECK(tests::unzstd(zstd) == text);
    const auto frames = vorn::io::detail::zstd_frames(zstd, text.size());
    // Rounded up, as the last frame may be short: 10,500 bytes at 1,000 a frame give (10,500 +
    // 999) / 1,000 = 11 frames, the last of 500 bytes.
    const std::size_t frame_count = (text.size() + c.frame_text_bytes - 1) / c.frame_text_bytes;
    if (frame_count == 1) {
      CHECK_FALSE(frames.has_value());  // one frame is read as a stream
      CHECK(ZSTD_getFrameContentSize(zstd.data(), zstd.size()) == text.size());
    } else {
      REQUIRE(frames.has_value());
      REQUIRE(frames->size() == frame_count);
      for (std::size_t frame = 0; frame < frame_count; ++frame) {
        CHECK((*frames)[frame].text_offset == frame * c.frame_text_bytes);
      }
      CHECK(frames->back().text_offset + frames->back().text_bytes == text.size());
    }
    CHECK(tests::gunzip(compressed(detail::Compression::Gzip, text, c.piece_bytes,
                                   c.frame_text_bytes)) == text);
  }
  // An empty document is one empty frame, as zstd itself writes it.
  const std::string empty = compressed(detail::Compression::Zstd, "", 1, 1000);
  CHECK(ZSTD_findFrameCompressedSize(empty.data(), empty.size()) == empty.size());
  CHECK(ZSTD_getFrameContentSize(empty.data(), empty.size()) == 0);
}
