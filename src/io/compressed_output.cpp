#include "compressed_output.hpp"

#include <fmt/core.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vorn::io::detail {
namespace {

// zlib's fastest level: a generated document of gigabytes is compressed at well over
// 100 MB/s, and JSON this repetitive still shrinks about tenfold.
constexpr int gzip_level = 1;
// zstd's default level, fast at both ends.
constexpr int zstd_level = 3;
constexpr std::size_t output_piece_bytes = std::size_t{1} << 20U;

}  // namespace

struct CompressedWriter::State {
  Compression compression = Compression::None;
  PieceWriter output;
  std::vector<char> buffer = std::vector<char>(output_piece_bytes);
  z_stream gzip{};
  ZSTD_CCtx* zstd = nullptr;
  std::size_t frame_text_bytes = zstd_frame_text_bytes;
  std::string frame_text;  // the text of the zstd frame to come
  bool output_failed = false;
  std::string failure;  // the compressor's own, empty while it works

  bool emit(std::size_t bytes) {
    if (bytes != 0 && !output_failed) {
      output_failed = !output(std::string_view(buffer.data(), bytes));
    }
    return !output_failed;
  }

  // Feeds `piece` through the compressor; `last` ends the stream.
  bool compress(std::string_view piece, bool last) {
    if (!failure.empty() || output_failed) {
      return false;
    }
    if (compression == Compression::Gzip) {
      gzip.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      gzip.avail_in = static_cast<uInt>(piece.size());
      for (;;) {
        gzip.next_out = reinterpret_cast<Bytef*>(buffer.data());
        gzip.avail_out = static_cast<uInt>(buffer.size());
        const int status = deflate(&gzip, last ? Z_FINISH : Z_NO_FLUSH);
        if (status == Z_STREAM_ERROR) {
          failure = "cannot compress (zlib)";
          return false;
        }
        if (!emit(buffer.size() - gzip.avail_out)) {
          return false;
        }
        if (last ? status == Z_STREAM_END : gzip.avail_in == 0 && gzip.avail_out != 0) {
          return true;
        }
      }
    }
    while (!piece.empty()) {
      const std::size_t taken = std::min(piece.size(), frame_text_bytes - frame_text.size());
      frame_text.append(piece.substr(0, taken));
      piece.remove_prefix(taken);
      if (frame_text.size() == frame_text_bytes && !compress_frame()) {
        return false;
      }
    }
    if (!last || (frame_text.empty() && wrote_frame)) {
      return true;
    }
    // The rest; an empty document is one empty frame, as zstd itself writes it.
    return compress_frame();
  }

  bool compress_frame() {
    buffer.resize(ZSTD_compressBound(frame_text.size()));
    const std::size_t size =
        ZSTD_compress2(zstd, buffer.data(), buffer.size(), frame_text.data(), frame_text.size());
    if (ZSTD_isError(size) != 0) {
      failure = fmt::format("cannot compress (zstd): {}", ZSTD_getErrorName(size));
      return false;
    }
    frame_text.clear();
    wrote_frame = true;
    return emit(size);
  }

  bool wrote_frame = false;
};

CompressedWriter::CompressedWriter(Compression compression, const PieceWriter& output,
                                   std::size_t frame_text_bytes)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.compression = compression;
  state.frame_text_bytes = std::max<std::size_t>(frame_text_bytes, 1);
  state.output = output;
  if (compression == Compression::Gzip) {
    // 15 + 16: the largest window, with a gzip header and trailer rather than zlib's.
    if (deflateInit2(&state.gzip, gzip_level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      state.failure = "cannot start compressing (zlib)";
    }
  } else if (compression == Compression::Zstd) {
    state.zstd = ZSTD_createCCtx();
    if (state.zstd == nullptr || ZSTD_isError(ZSTD_CCtx_setParameter(
                                     state.zstd, ZSTD_c_compressionLevel, zstd_level)) != 0) {
      state.failure = "cannot start compressing (zstd)";
    }
  }
}

CompressedWriter::~CompressedWriter() {
  if (state_->compression == Compression::Gzip) {
    deflateEnd(&state_->gzip);
  }
  ZSTD_freeCCtx(state_->zstd);
}

bool CompressedWriter::write(std::string_view piece) {
  if (state_->compression == Compression::None) {
    return state_->output(piece);
  }
  return state_->compress(piece, false);
}

std::expected<void, Error> CompressedWriter::finish() {
  if (state_->compression != Compression::None) {
    state_->compress({}, true);
  }
  if (!state_->failure.empty()) {
    return std::unexpected(Error{ErrorKind::Unwritable, state_->failure});
  }
  return {};
}

}  // namespace vorn::io::detail
