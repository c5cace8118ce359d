/*
 * Loads the same profiles as plain text, gzip, zstd and packed bytes, and checks that neither the
 * result nor the wording of a fault depends on the form, the window size or the number of threads.
 * The later tests go below the JSON reader: they open a document and drive its TextWindow by hand,
 * filling a stretch, comparing it and releasing it before moving on. zstd_frames decides which way
 * a zstd document is read: with a list of frames its parts can be decoded each on its own, and
 * without one it is read as a single stream.
 */
#include "io/document_text.hpp"

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "compression.hpp"
#include "io/zstd_frames.hpp"
#include "temp_dir.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/write.hpp"
#include "vorn/packed/packed_profile.hpp"
#include "vorn/synthetic/generate.hpp"

namespace io = vorn::io;
namespace json = vorn::json;
namespace package = vorn::package;
namespace packed = vorn::packed;
using tests::gzip;
using tests::TempDir;
using tests::zstd;
using tests::zstd_in_frames;

namespace {

// A profile whose steps are written inline, one of them with a metadata value far longer
// than a small window, so that a sample must be read whole by asking for more.
std::string document_with_a_long_step() {
  package::LeanProfile profile =
      vorn::synthetic::generate_profile({.tiles = 6, .supersteps = 40, .seed = 3});
  // At 100,000 bytes this one value is far longer than the 64 and 4096 byte windows it is read
  // through.
  profile.steps.front().metadata.push_back({"note", std::string(100'000, 'x')});
  std::string text;
  json::write_profile(text, profile, json::StepForm::Inline);
  return text;
}

std::string generated_document() {
  std::string text;
  json::write_profile(text, vorn::synthetic::generate_profile({.tiles = 8, .supersteps = 60}));
  return text;
}

// A window of `bytes`; with two threads a compressed document is decoded on a thread of its
// own while the reader reads.
io::LoadOptions window_of(std::uint64_t bytes, unsigned threads = 2) {
  io::LoadOptions options;
  options.window_bytes = bytes;
  options.threads = threads;
  return options;
}

}  // namespace

TEST_CASE("gzip and zstd documents load as their text does, whatever the window",
          "[json][read][window]") {
  const TempDir directory;
  for (const std::string& text : {generated_document(), document_with_a_long_step()}) {
    const auto plain = json::load_profile(text, "text");
    REQUIRE(plain.has_value());
    // Half the text in each of two members or frames: concatenated files are one document.
    const std::string_view first_half = std::string_view(text).substr(0, text.size() / 2);
    // The cut falls at a byte count, possibly inside a number or a string, so the reader has to
    // join the two parts without a seam.
    const std::string_view second_half = std::string_view(text).substr(text.size() / 2);
    // Dividing by 7 and adding 1 covers the text in at most seven frames; without the 1, a
    // remainder would spill into an eighth.
    const struct {
      const char* name;
      std::string bytes;
    } files[] = {
        {"plain.json", text},
        {"one.json.gz", gzip(text)},
        {"two.gz", gzip(first_half) + gzip(second_half)},
        {"one.json.zst", zstd(text)},
        {"two.zst", zstd(first_half) + zstd(second_half)},
        {"frames.zst", zstd_in_frames(text, text.size() / 7 + 1)},
        // Told by the first bytes, not by the name.
        {"misnamed.json", zstd(text)},
    };
    for (const auto& file : files) {
      const auto path = directory.write(file.name, file.bytes);
      for (const unsigned threads : {1U, 2U}) {
        // The smallest window makes the reader ask for more again and again, while the largest has
        // room for the whole text.
        for (const std::uint64_t window : {std::uint64_t{64}, std::uint64_t{4096}, text.size()}) {
          CAPTURE(file.name, window, threads);
          const auto loaded = json::load_profile_file(path, window_of(window, threads));
          REQUIRE(loaded.has_value());
          CHECK(*loaded == *plain);
        }
      }
    }
  }
}

TEST_CASE("a profile held in memory loads as its file does, plain, compressed or packed",
          "[json][read][window]") {
  const std::string text = generated_document();
  const auto plain = json::load_profile(text, "text");
  REQUIRE(plain.has_value());
  const std::string_view first_half = std::string_view(text).substr(0, text.size() / 2);
  const std::string_view second_half = std::string_view(text).substr(text.size() / 2);
  const struct {
    const char* form;
    std::string bytes;
  } forms[] = {
      {"plain", text},
      {"gzip", gzip(first_half) + gzip(second_half)},
      {"zstd", zstd(first_half) + zstd(second_half)},
      {"zstd in frames", zstd_in_frames(text, 1000)},
      {"packed", packed::packed_profile(*plain)},
  };
  for (const auto& form : forms) {
    CAPTURE(form.form);
    const auto loaded = json::load_profile_bytes(form.bytes, "bytes");
    REQUIRE(loaded.has_value());
    CHECK(*loaded == *plain);
  }
  // A fault is named as in a file, with the name given.
  const std::string cut = gzip(text).substr(0, 200);
  // The first 200 bytes still hold gzip's opening bytes, so the input is taken for gzip and fails
  // as a stream cut short, not as bad JSON.
  const auto refused = json::load_profile_bytes(cut, "upload");
  REQUIRE_FALSE(refused.has_value());
  CHECK(refused.error().message ==
        "upload: top level: expected a complete gzip stream, got a stream cut short");
}

TEST_CASE("faults read through a window are explained as in the whole text",
          "[json][read][window]") {
  const TempDir directory;
  const std::string valid = generated_document();
  // Searching from the halfway point puts the fault deep in the document, far beyond the 256 byte
  // window used below.
  const std::size_t middle = valid.find("\"start_cycle\"", valid.size() / 2);
  REQUIRE(middle != std::string::npos);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"cut short", valid.substr(0, valid.size() - 100)},
      {"a negative reading deep inside",
       valid.substr(0, middle) + "\"start_cycle\":-5" + valid.substr(valid.find(',', middle))},
      {"an unknown field deep inside",
       valid.substr(0, middle) + "\"colour\":1," + valid.substr(middle)},
      {"more text after the document", valid + " {}"},
      {"not an object", "[" + valid + "]"},
  };
  for (const auto& c : cases) {
    const auto path = directory.write("broken.json", c.text);
    // Parsed from memory under the plain file's path, so that its message begins with that path.
    // Swapping this prefix for the compressed file's path gives the message expected below; the
    // rest, including the place of the fault, must match to the letter.
    const auto whole = json::load_profile(c.text, path.string());
    REQUIRE_FALSE(whole.has_value());
    for (const auto& [name, bytes] :
         {std::pair{"broken.json.gz", gzip(c.text)}, std::pair{"broken.json.zst", zstd(c.text)}}) {
      CAPTURE(c.name, name);
      const auto compressed = directory.write(name, bytes);
      for (const unsigned threads : {1U, 2U}) {
        CAPTURE(threads);
        const auto loaded = json::load_profile_file(compressed, window_of(256, threads));
        REQUIRE_FALSE(loaded.has_value());
        // The same words at the same place: only the file's name differs.
        std::string expected = whole.error().message;
        expected.replace(0, path.string().size(), compressed.string());
        CHECK(loaded.error().message == expected);
        CHECK(loaded.error().kind == whole.error().kind);
      }
    }
  }
}

TEST_CASE("damaged compressed documents are refused with the fault named", "[json][read][window]") {
  const TempDir directory;
  const std::string text = generated_document();
  const std::string gzipped = gzip(text);
  std::string flipped = zstd(text);
  // XOR with a value other than zero changes the byte whatever it was. Damage in the middle leaves
  // the opening bytes alone, so the file is still recognised as zstd.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  // Frames that record their sizes are decoded each on its own; the fault lies in the third.
  const std::size_t frame_bytes = text.size() / 4 + 1;
  // Four pieces cover the text, the last one shorter: 1,000 bytes would be cut into 251, 251, 251
  // and 247, with substr stopping at the end of the text.
  const auto frame = [&](std::size_t index) {
    return zstd(std::string_view(text).substr(index * frame_bytes, frame_bytes));
  };
  std::string third = frame(2);
  third[third.size() / 2] = static_cast<char>(third[third.size() / 2] ^ 0x55);
  const std::string frame_flipped = frame(0) + frame(1) + third + frame(3);
  // The third piece holds exactly frame_bytes, so a record of 10 more or 10 fewer is false while
  // the compressed data stays intact. Such a record matters because the place of each later frame
  // in the text follows from the sizes before it.
  const std::string says_more =
      frame(0) + frame(1) + tests::with_recorded_size(frame(2), frame_bytes + 10) + frame(3);
  const std::string says_less =
      frame(0) + frame(1) + tests::with_recorded_size(frame(2), frame_bytes - 10) + frame(3);
  // Where the expected words end in "got ", the rest is left open, as it depends on how the
  // decoder meets the damage.
  const struct {
    const char* name;
    std::string bytes;
    std::string_view words;
  } cases[] = {
      {"gzip cut short", gzipped.substr(0, gzipped.size() / 2),
       "expected a complete gzip stream, got a stream cut short"},
      {"gzip followed by other bytes", gzipped + "not gzip",
       "expected a complete gzip stream, got incorrect header check"},
      {"zstd cut short", zstd(text).substr(0, 100),
       "expected a complete zstd stream, got a stream cut short"},
      {"zstd with a flipped byte", flipped, "expected a complete zstd stream, got "},
      {"zstd frames, a byte flipped in one", frame_flipped,
       "expected a complete zstd stream, got "},
      {"a zstd frame that says it holds more than it does", says_more,
       "expected a complete zstd stream, got "},
      {"a zstd frame that says it holds less than it does", says_less,
       "expected a complete zstd stream, got "},
  };
  for (const auto& c : cases) {
    const auto path = directory.write("damaged", c.bytes);
    for (const unsigned threads : {1U, 2U}) {
      CAPTURE(c.name, threads);
      const auto loaded = json::load_profile_file(path, window_of(4096, threads));
      REQUIRE_FALSE(loaded.has_value());
      CHECK(loaded.error().kind == io::ErrorKind::Malformed);
      // A fault of the encoding is reported at the top level, not at the field that the JSON
      // reader had reached.
      CHECK(loaded.error().message.starts_with(path.string() + ": top level: "));
      CHECK(loaded.error().message.find(c.words) != std::string::npos);
    }
  }
}

TEST_CASE("the encoding of a document is told by its first bytes", "[json][read][window]") {
  using io::detail::Encoding;
  // A lone 0x1f is only half of gzip's two-byte mark and counts as text, as an empty document
  // does. The explicit length of 5 keeps the final zero byte, at which a string_view made from the
  // bare literal would stop.
  const struct {
    std::string_view bytes;
    Encoding encoding;
  } cases[] = {
      {"{\"clock_hz\"", Encoding::Text},
      {"", Encoding::Text},
      {"\x1f\x8b\x08", Encoding::Gzip},
      {"\x1f", Encoding::Text},
      {std::string_view("\x28\xb5\x2f\xfd\x00", 5), Encoding::Zstd},
      {io::detail::packed_magic, Encoding::Packed},
  };
  for (const auto& c : cases) {
    CAPTURE(c.bytes);
    CHECK(io::detail::encoding_of(c.bytes) == c.encoding);
  }
}

TEST_CASE("decompressed text read past released text is the stream's text", "[json][window]") {
  // Text behind the reader is released as it goes, and its pages may be moved ahead of the
  // decoder to hold the text still to come: every byte must read as the stream wrote it,
  // with the decoder on the reader's thread and on a thread of its own.
  std::string text;
  // The product wraps modulo 2^32. The multiplier is odd, so different lines get different
  // numbers, and a stretch of text that turns up in the wrong place shows as a mismatch.
  for (std::uint32_t line = 0; text.size() < (std::size_t{40} << 20U); ++line) {
    text += "line " + std::to_string(line * 2654435761U) + "\n";
  }
  const TempDir directory;
  const struct {
    const char* name;
    std::string bytes;
  } encodings[] = {{"gzip", gzip(text)},
                   {"zstd", zstd(text)},
                   {"zstd in frames", zstd_in_frames(text, (std::size_t{1} << 20U) + 123)}};
  for (const auto& encoding : encodings) {
    for (const std::uint64_t read_ahead : {std::uint64_t{0}, std::uint64_t{8} << 20U}) {
      CAPTURE(encoding.name, read_ahead);
      const auto path = directory.write("text", encoding.bytes);
      io::detail::WindowOptions options;
      // With nothing kept, the window really gives up what is released, which the check of
      // keeps_text() at the end confirms.
      options.kept_stream_bytes = 0;
      options.read_ahead_bytes = read_ahead;
      auto opened = io::detail::open_document(path, options);
      REQUIRE(opened.has_value());
      io::detail::TextWindow& window = *opened->window;
      constexpr std::uint64_t step = std::uint64_t{3} << 20U;  // not a multiple of a page
      std::uint64_t offset = 0;
      std::uint64_t mismatched = 0;
      // The stream may end while decoded text is still unread, so the loop goes on both while more
      // can come and while offset is short of size().
      while (!window.exhausted() || offset < window.size()) {
        // Offsets count from the start of the document: releasing text does not move begin(), so
        // earlier offsets keep their meaning.
        const char* at = window.begin() + offset;
        REQUIRE(window.fill(at, step));
        // The last stretch is short. The text is a few bytes over 40 MiB at most, so 13 steps of 3
        // MiB reach 39 MiB and the fourteenth stops at size(), about 1 MiB on; fill must succeed
        // there too.
        const std::uint64_t until = std::min<std::uint64_t>(window.size(), offset + step);
        const std::string_view read(at, static_cast<std::size_t>(until - offset));
        mismatched += read == std::string_view(text).substr(offset, read.size()) ? 0 : 1;
        // The range starts at begin() each time, so it names text that was released before, and
        // release() has to accept that.
        window.release(window.begin(), window.begin() + until);
        offset = until;
        if (window.exhausted() && offset == window.size()) {
          break;
        }
      }
      // Without this check a stream that ended early would pass, as the stretches it did deliver
      // could all match.
      CHECK(offset == text.size());
      CHECK(mismatched == 0);
      CHECK_FALSE(window.keeps_text());
    }
  }
}

TEST_CASE("the frames of a zstd document are found from their headers", "[json][window]") {
  const std::string text = generated_document();
  // Rounded up so that three pieces suffice: 1,000 bytes would give 334, 334 and 332.
  const std::size_t third = text.size() / 3 + 1;
  const std::string_view whole(text);
  const std::string first = zstd(whole.substr(0, third));
  const std::string second = zstd(whole.substr(third, third));
  const std::string last = zstd(whole.substr(2 * third));
  const std::string three = first + second + last;
  const io::detail::ZstdFrame expected[] = {
      {.compressed_offset = 0,
       .compressed_bytes = first.size(),
       .text_offset = 0,
       .text_bytes = third},
      {.compressed_offset = first.size(),
       .compressed_bytes = second.size(),
       .text_offset = third,
       .text_bytes = third},
      {.compressed_offset = first.size() + second.size(),
       .compressed_bytes = last.size(),
       .text_offset = 2 * third,
       .text_bytes = text.size() - 2 * third},
  };
  // The second argument is the most text the frames may hold. Exactly that much is accepted; one
  // byte less is among the refused cases below.
  const auto frames = io::detail::zstd_frames(three, text.size());
  REQUIRE(frames.has_value());
  CHECK(std::vector(std::begin(expected), std::end(expected)) == *frames);
  // A skippable frame holds no text: it is passed over, as a stream's decoder passes it.
  const auto skipping =
      io::detail::zstd_frames(first + tests::zstd_skippable("notes") + second, text.size());
  REQUIRE(skipping.has_value());
  REQUIRE(skipping->size() == 2);
  // A skippable frame is 4 bytes of magic number, 4 of length and then its content, so "notes"
  // takes 4 + 4 + 5 = 13 bytes. They shift the compressed offset but not the text offset.
  CHECK((*skipping)[1].compressed_offset == first.size() + 13);
  CHECK((*skipping)[1].text_offset == third);

  // Everything else is read as a stream, which says what is wrong with it.
  const struct {
    const char* what;
    std::string bytes;
    // The limit is the ground for refusal only where it is one byte short. It is raised to 2^40
    // for the overstated frame, so that the frame is refused for what its own bytes can hold and
    // not for passing the limit.
    std::uint64_t maximum_text_bytes;
  } streams[] = {
      {"one frame", zstd(text), text.size()},
      {"a frame that does not record its size",
       first + tests::zstd_without_size(whole.substr(third)), text.size()},
      {"bytes after the last frame", three + "{}", text.size()},
      {"the last frame cut short", three.substr(0, three.size() - 3), text.size()},
      {"more text than the limit", three, text.size() - 1},
      {"a frame that records more text than its bytes can hold",
       first + tests::with_recorded_size(second, second.size() * 32768 + 1), 1ULL << 40U},
      {"thousands of small frames", zstd_in_frames(whole.substr(0, 20'000), 16), text.size()},
  };
  for (const auto& c : streams) {
    CAPTURE(c.what);
    // No value does not mean a damaged document: a single sound frame is among these cases.
    CHECK_FALSE(io::detail::zstd_frames(c.bytes, c.maximum_text_bytes).has_value());
  }

  // A file of one frame is read as a stream, whose reader may reserve memory for the text
  // that the frame records, when that can be true.
  const TempDir directory;
  const struct {
    const char* what;
    std::string bytes;
    // Zero means that no size is known or believed. The last frame claims one byte more than
    // 32,768 for each of its compressed bytes: at 100 bytes that would be 3,276,801.
    std::uint64_t expected_size;
  } one_frame[] = {
      {"a frame that records its size", zstd(text), text.size()},
      {"a frame that does not", tests::zstd_without_size(text), 0},
      {"a frame that records more than its bytes can hold",
       tests::with_recorded_size(second, second.size() * 32768 + 1), 0},
  };
  for (const auto& c : one_frame) {
    CAPTURE(c.what);
    const auto opened = io::detail::open_document(directory.write("one.zst", c.bytes), {});
    REQUIRE(opened.has_value());
    CHECK(opened->window->expected_size() == c.expected_size);
  }
}

TEST_CASE(
    "readers of a document in zstd frames read their parts at once, and read released "
    "text again",
    "[json][window]") {
  std::string text;
  for (std::uint32_t line = 0; text.size() < (std::size_t{6} << 20U); ++line) {
    text += "line " + std::to_string(line * 2654435761U) + "\n";
  }
  const TempDir directory;
  // Frames of 262,144 + 77 bytes cut the 6 MiB into 24, and no edge between them falls on a page
  // boundary.
  const auto path =
      directory.write("frames.zst", zstd_in_frames(text, (std::size_t{1} << 18U) + 77));
  io::detail::WindowOptions options;
  options.kept_stream_bytes = 0;
  // The readers report what all of them have decoded, one call at a time.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  // The vector has no lock, so this relies on calls that never overlap, although two threads read
  // below. It is declared before the document is opened and so outlives the window that reports to
  // it.
  options.progress = [&](std::uint64_t done, std::uint64_t total) {
    progress.emplace_back(done, total);
  };
  auto opened = io::detail::open_document(path, options);
  REQUIRE(opened.has_value());
  io::detail::TextWindow& window = *opened->window;
  // The size is known before anything is filled, as each frame records its own.
  REQUIRE(window.expected_size() == text.size());

  // Reads [from, until) through `reader` in steps, releasing behind itself: whether every
  // byte was the document's.
  const auto read_through = [&](io::detail::TextWindow& reader, std::uint64_t from,
                                std::uint64_t until) {
    constexpr std::uint64_t step = 100'003;
    // The outcome is returned as a bool and checked by the caller, since this also runs on a
    // second thread and Catch2's assertion macros are not thread-safe.
    bool same = true;
    for (std::uint64_t at = from; at < until; at += step) {
      const std::uint64_t count = std::min(step, until - at);
      // After a failed fill the bytes at this place may not be there, so they must not be
      // compared.
      if (!reader.fill(reader.begin() + at, count)) {
        return false;
      }
      same = same && std::string_view(reader.begin() + at, count) ==
                         std::string_view(text).substr(at, count);
      // Releasing starts at from, not at begin(), so a reader gives up only text of its own part.
      reader.release(reader.begin() + from, reader.begin() + at + count);
    }
    return same;
  };
  // The split lies inside a frame: about 3,145,735 is some 900 bytes before the twelfth frame ends
  // at 12 * 262,221 = 3,146,652. Both readers therefore need that frame, one for its start and one
  // for its end.
  const std::uint64_t middle = text.size() / 2 + 5;
  auto second = window.reader_at(window.begin() + middle);
  REQUIRE(second != nullptr);
  bool second_read = false;
  {
    // The jthread joins at the closing brace, so second_read is looked at only after the other
    // reader has finished writing it.
    std::jthread other([&] { second_read = read_through(*second, middle, text.size()); });
    CHECK(read_through(window, 0, middle));
  }
  CHECK(second_read);
  CHECK(second->exhausted());
  CHECK_FALSE(window.keeps_text());
  REQUIRE_FALSE(progress.empty());
  // Progress is measured against source_bytes() and has to end at the full amount. Pairs compare
  // by their first member first, so a sorted list means that the amount done never went back,
  // whichever reader reported it.
  CHECK(progress.back() == std::pair{window.source_bytes(), window.source_bytes()});
  CHECK(std::ranges::is_sorted(progress));
  // Released frames are decoded again for a reader that starts over.
  window.restart();
  // One reader now crosses the whole text, including the half that only second had read.
  CHECK(read_through(window, 0, text.size()));
  CHECK(window.exhausted());
}
