// Fuzz target: arbitrary bytes as a profile document and as a query document.
//
// The readers must never crash, and must keep their promises on every input: an error is
// one line that starts with the source name, a profile they accept is written back by
// `write_profile`, in either step form, to a document that reads back the same, and the
// scanner reads the same through a small window of a stream, and in parts from zstd frames,
// as through the whole text.
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "io/document_text.hpp"
#include "json/profile_scanner.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/write.hpp"

namespace {

// A broken promise is a crash, so that the fuzzer keeps the input that shows it.
void require(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

void check_error(const vorn::io::Error& error) {
  require(error.message.starts_with("fuzz: "));
  require(error.message.find('\n') == std::string::npos);
  require(vorn::common::is_utf8(error.message));
  // Text held in memory can only be malformed or not fit the format.
  require(error.kind == vorn::io::ErrorKind::Malformed ||
          error.kind == vorn::io::ErrorKind::Invalid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The fast scanner answers first; whatever it accepts, the full reader must accept alike.
  const auto loaded = vorn::json::load_profile(text, "fuzz");
  const auto fully = vorn::json::detail::read_profile_fully(text, "fuzz");
  require(loaded.has_value() == fully.has_value());
  if (loaded) {
    require(*loaded == *fully);
  } else {
    require(loaded.error() == fully.error());
  }
  if (loaded) {
    for (const auto form : {vorn::json::StepForm::Table, vorn::json::StepForm::Inline}) {
      const auto again = vorn::json::load_profile(vorn::json::profile_json(*loaded, form), "fuzz");
      // Interning may give the steps other ids, so the two compare by meaning.
      require(again.has_value() && vorn::package::same_profile(*again, *loaded));
    }
  } else {
    check_error(loaded.error());
  }

  // Through a window of 64 bytes, given 7 bytes at a time: refills, and elements read whole
  // by asking for more, change nothing.
  vorn::package::LeanProfile whole;
  const auto whole_window = vorn::io::detail::fixed_text_window(text);
  const auto whole_stop = vorn::json::detail::scan_profile(*whole_window, whole, {}, size);
  vorn::package::LeanProfile windowed;
  const auto window = vorn::io::detail::piecewise_text_window(text, 7);
  require(window != nullptr);
  const auto windowed_stop = vorn::json::detail::scan_profile(*window, windowed, {}, 64);
  require(whole_stop.has_value() == windowed_stop.has_value());
  if (whole_stop) {
    // A token longer than the window outside any sample or step stops the windowed scan
    // at the window's end, and says so.
    require(windowed_stop->at_window_end ||
            (whole_stop->byte_offset == windowed_stop->byte_offset &&
             whole_stop->path == windowed_stop->path));
  } else {
    require(whole == windowed);
  }

  // Compressed in three zstd frames that record their sizes and read in three parts at once,
  // each part's reader decoding its own frames: the same again.
  if (size >= 3) {
    std::string frames;
    const std::size_t frame_bytes = size / 3 + 1;
    for (std::size_t at = 0; at < size; at += frame_bytes) {
      const std::string_view piece = text.substr(at, frame_bytes);
      std::string frame(ZSTD_compressBound(piece.size()), '\0');
      const std::size_t made =
          ZSTD_compress(frame.data(), frame.size(), piece.data(), piece.size(), 1);
      require(ZSTD_isError(made) == 0);
      frame.resize(made);
      frames += frame;
    }
    auto opened = vorn::io::detail::open_bytes(std::move(frames), "fuzz", {});
    require(opened.has_value());
    vorn::package::LeanProfile in_parts;
    const auto parts_stop =
        vorn::json::detail::scan_profile_in_parts(*opened->window, in_parts, {}, 3, 64, 1);
    require(whole_stop.has_value() == parts_stop.has_value());
    if (whole_stop) {
      require(parts_stop->at_window_end || (whole_stop->byte_offset == parts_stop->byte_offset &&
                                            whole_stop->path == parts_stop->path));
    } else {
      require(whole == in_parts);
    }
  }

  if (const auto query = vorn::json::load_query(text, "fuzz"); !query) {
    check_error(query.error());
  }
  return 0;
}
