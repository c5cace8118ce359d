/*
 * Turns a source's bytes into document text piece by piece, undoing gzip or zstd where needed.
 * `decoder_for` picks the decoder for an encoding already told and passes on the bytes that told
 * it, so that what `first_bytes_of` took off a pipe is not lost. Both decompressors work alike:
 * `input_at_hand` refills `input_` when it is used up, the library takes some of it, `input_at_`
 * moves on by that much, and the loop ends once there is text. So 0 from `decode` means the end,
 * and an end inside a member or frame is an error.
 */
#include "decoders.hpp"

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

namespace vorn::io::detail {

// Only a read that a signal interrupted is tried again. A short count is passed on as it is, so a
// caller that needs more must loop, as `first_bytes_of` does.
std::expected<std::size_t, int> read_some(int descriptor, char* out, std::size_t capacity) {
  while (true) {
    const ssize_t got = ::read(descriptor, out, capacity);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
}

namespace {

class GzipDecoder final : public Decoder {
 public:
  GzipDecoder(FileDescriptor file, std::string first_bytes)
      : Decoder(std::move(file), std::move(first_bytes)) {
    // 32 on top of the window size: a gzip or zlib header, whichever it is.
    initialised_ = inflateInit2(&stream_, 15 + 32) == Z_OK;
  }
  ~GzipDecoder() override {
    if (initialised_) {
      inflateEnd(&stream_);
    }
  }

  std::expected<std::size_t, Error> decode(char* out, std::size_t capacity,
                                           std::string_view source) override {
    if (!initialised_) {
      return std::unexpected(
          Error{ErrorKind::OutOfMemory, fmt::format("{}: out of memory", source)});
    }
    std::size_t produced = 0;
    // A header or an empty member uses up input without giving text, and returning 0 then would
    // tell the caller that the document had ended.
    while (produced == 0) {
      const auto more = input_at_hand(source);
      if (!more) {
        return std::unexpected(std::move(more.error()));
      }
      if (!*more) {
        // The end of the file: whole only when the last member ended there.
        if (in_member_) {
          return std::unexpected(damaged_stream(source, "gzip", "a stream cut short"));
        }
        return 0;
      }
      // zlib counts in `uInt`, which is narrower than `size_t` on 64-bit platforms: with 32 bits,
      // 4 GiB would be cast to 0. Input beyond the cap stays in `input_` for a later round.
      const auto input_given = static_cast<uInt>(std::min<std::size_t>(input_left(), 1U << 30U));
      const auto output_given = static_cast<uInt>(std::min<std::size_t>(capacity, 1U << 30U));
      stream_.next_in = reinterpret_cast<Bytef*>(input_.data() + input_at_);
      stream_.avail_in = input_given;
      stream_.next_out = reinterpret_cast<Bytef*>(out);
      stream_.avail_out = output_given;
      // Set before any byte is decoded, so that a file ending inside the header already counts as
      // cut short; only `Z_STREAM_END` takes it back.
      in_member_ = true;
      // `Z_BUF_ERROR` says only that this input and room allowed no progress, so it is no damage
      // here.
      const int status = inflate(&stream_, Z_NO_FLUSH);
      // What zlib left is offered again: 1000 bytes given with 200 left moves `input_at_` on by
      // 800.
      input_at_ += input_given - stream_.avail_in;
      produced = output_given - stream_.avail_out;
      if (status == Z_STREAM_END) {
        // Another member may follow, as `cat a.gz b.gz` makes.
        in_member_ = false;
        // Without the reset, `inflate` would keep answering `Z_STREAM_END` and the next member
        // would never be decoded.
        inflateReset(&stream_);
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        return std::unexpected(damaged_stream(
            source, "gzip", stream_.msg != nullptr ? std::string_view(stream_.msg) : "bad data"));
      }
    }
    return produced;
  }

 private:
  z_stream stream_{};
  bool initialised_ = false;
  bool in_member_ = false;
};

class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder(FileDescriptor file, std::string first_bytes)
      : Decoder(std::move(file), std::move(first_bytes)), stream_(ZSTD_createDStream()) {}
  // `ZSTD_freeDStream` accepts null, so a failed creation needs no flag like the gzip decoder's.
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

  std::expected<std::size_t, Error> decode(char* out, std::size_t capacity,
                                           std::string_view source) override {
    if (stream_ == nullptr) {
      return std::unexpected(
          Error{ErrorKind::OutOfMemory, fmt::format("{}: out of memory", source)});
    }
    ZSTD_outBuffer output{out, capacity, 0};
    while (output.pos == 0) {
      const auto more = input_at_hand(source);
      if (!more) {
        return std::unexpected(std::move(more.error()));
      }
      if (!*more) {
        if (frame_unfinished_) {
          return std::unexpected(damaged_stream(source, "zstd", "a stream cut short"));
        }
        return 0;
      }
      ZSTD_inBuffer input{input_.data() + input_at_, input_left(), 0};
      // The result is either an error code or a hint of the input still wanted, so it must pass
      // `ZSTD_isError` before it is compared with 0.
      const std::size_t hint = ZSTD_decompressStream(stream_, &output, &input);
      input_at_ += input.pos;
      if (ZSTD_isError(hint) != 0) {
        return std::unexpected(damaged_stream(source, "zstd", ZSTD_getErrorName(hint)));
      }
      // 0: a frame ended here, and the next bytes (if any) start another.
      frame_unfinished_ = hint != 0;
    }
    return output.pos;
  }

 private:
  ZSTD_DStream* stream_;
  bool frame_unfinished_ = false;
};

}  // namespace

std::unique_ptr<Decoder> decoder_for(Encoding encoding, FileDescriptor file, std::string first) {
  switch (encoding) {
    case Encoding::Gzip:
      return std::make_unique<GzipDecoder>(std::move(file), std::move(first));
    case Encoding::Zstd:
      return std::make_unique<ZstdDecoder>(std::move(file), std::move(first));
    case Encoding::Text:
    case Encoding::Packed:
      break;
  }
  return std::make_unique<PlainDecoder>(std::move(file), std::move(first));
}

std::expected<std::string, Error> first_bytes_of(int descriptor, std::string_view source) {
  // Cut to `have` below: a document shorter than this must not gain zero bytes, since these bytes
  // are decoded as its beginning.
  std::string bytes(8, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const auto got = read_some(descriptor, bytes.data() + have, bytes.size() - have);
    if (!got) {
      return std::unexpected(file_error(source, "cannot read", got.error()));
    }
    if (*got == 0) {
      break;
    }
    have += *got;
  }
  bytes.resize(have);
  return bytes;
}

}  // namespace vorn::io::detail
