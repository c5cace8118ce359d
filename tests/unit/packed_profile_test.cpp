/*
 * Checks the packed profile format in both directions: profiles written to it load back equal, and
 * damaged or edited bytes are refused with an error kind and a message. The tests pack a generated
 * or hand-built profile into a string and load it directly or through a file in a TempDir. JSON
 * serves as a second opinion, since the same profile written and read that way has to agree. The
 * refusal test edits a good file by header offset, and must renew the checksums after an edit
 * whenever the check it aims at lies behind them.
 */
#include "vorn/packed/packed_profile.hpp"

#include <unistd.h>

#include <catch2/catch.hpp>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "packed/checksum.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/write.hpp"
#include "vorn/synthetic/generate.hpp"

namespace fs = std::filesystem;
namespace io = vorn::io;
namespace json = vorn::json;
namespace package = vorn::package;
namespace packed = vorn::packed;

namespace {

// Offsets of the header fields, as docs/formats.md gives them: the tests edit files by hand.
constexpr std::size_t version_at = 8;
constexpr std::size_t byte_order_at = 16;
constexpr std::size_t file_bytes_at = 24;
constexpr std::size_t clock_at = 32;
constexpr std::size_t step_count_at = 40;
constexpr std::size_t tile_count_at = 48;
constexpr std::size_t sample_count_at = 56;
// A section is described by two 64-bit words, its offset and, 8 bytes later, its size. The four
// pairs therefore stand 16 bytes apart and fill bytes 64 to 127.
constexpr std::size_t steps_section_at = 64;
constexpr std::size_t tiles_section_at = 80;
constexpr std::size_t samples_section_at = 96;
constexpr std::size_t checksums_section_at = 112;
// The header's last word: it covers the 128 bytes before it, and the header ends at byte 136.
constexpr std::size_t header_checksum_at = 128;

// Reads in the byte order of the machine that runs the test. The memcpy allows an unaligned
// offset; the caller has to keep at + 8 within the file.
std::uint64_t read_u64(const std::string& file, std::size_t at) {
  std::uint64_t value = 0;
  std::memcpy(&value, file.data() + at, sizeof value);
  return value;
}

void write_u64(std::string& file, std::size_t at, std::uint64_t value) {
  std::memcpy(file.data() + at, &value, sizeof value);
}

// For the fields four bytes wide. Their offsets may be unaligned too, as with the metadata count
// at steps_at + 33 in the last refusal case.
void write_u32(std::string& file, std::size_t at, std::uint32_t value) {
  std::memcpy(file.data() + at, &value, sizeof value);
}

// Takes the header offset of a section's offset and size pair. The view points into the file
// string, so it holds only until that string is resized or destroyed. An offset past the end makes
// substr throw, while a size that runs over the end is shortened.
std::string_view section(const std::string& file, std::size_t table_at) {
  return std::string_view(file).substr(read_u64(file, table_at), read_u64(file, table_at + 8));
}

// Makes every checksum agree with the file again, as a hostile writer would: what is left
// to refuse then is only what the values say.
void reseal(std::string& file) {
  using packed::detail::checksum64;
  // The place of the checksums comes from the header, so the section table must be intact when
  // this runs. They stand in the order steps, tiles, samples, 8 bytes each.
  const std::uint64_t checksums = read_u64(file, checksums_section_at);
  write_u64(file, checksums, checksum64(section(file, steps_section_at)));
  write_u64(file, checksums + 8, checksum64(section(file, tiles_section_at)));
  write_u64(file, checksums + 16, checksum64(section(file, samples_section_at)));
  write_u64(file, header_checksum_at, checksum64(std::string_view(file).substr(0, 128)));
}

// Enough after an edit within the first 128 bytes, because the section checksums cover only the
// sections' contents. It does not follow the section table, so it also works when the edit has
// spoilt an offset there.
void reseal_header(std::string& file) {
  write_u64(file, header_checksum_at,
            packed::detail::checksum64(std::string_view(file).substr(0, 128)));
}

package::LeanProfile small_profile() {
  // The refusal cases count on these numbers: there are 3 tiles and 27 samples, so 4 and 28 are
  // each one too many.
  return vorn::synthetic::generate_profile({.tiles = 3, .supersteps = 9, .seed = 4});
}

// A directory of its own for one test, removed with everything in it when the object goes out of
// scope.
class TempDir {
 public:
  // The process id keeps test programs that run at the same time apart, and the counter keeps
  // several directories of one process apart.
  TempDir()
      : path_(fs::temp_directory_path() /
              ("vorn-packed-test-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {
    fs::create_directories(path_);
  }
  // A copy would have the same path, and the first of the two destroyed would delete the other's
  // files.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // With an error code, a failed removal is ignored instead of thrown; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  [[nodiscard]] fs::path write(const std::string& name, std::string_view content) const {
    const fs::path file = path_ / name;
    // The temporary stream closes at the end of this statement, so the content has been handed to
    // the system before the caller gets the path. Binary mode keeps the bytes as they are.
    std::ofstream(file, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
  }

 private:
  static inline int next_ = 0;
  fs::path path_;
};

}  // namespace

TEST_CASE("the checksum is XXH64 and does not depend on how the bytes are split", "[packed]") {
  using packed::detail::checksum64;
  // The published values of XXH64 with seed 0.
  CHECK(checksum64("") == 0xEF46DB3751D8E999ULL);
  CHECK(checksum64("abc") == 0x44BC2CF5AD770999ULL);
  std::string text;
  for (int index = 0; index < 200; ++index) {
    text += static_cast<char>('a' + index * 7 % 26);
  }
  const std::uint64_t whole = checksum64(text);
  // XXH64 works on blocks of 32 bytes, and 200 bytes are six blocks and a tail of 8. Splits at 0,
  // 13, 26 and on to 195 put the borders at different places within a block. The first split also
  // adds an empty first piece, and the last an empty third one.
  for (std::size_t split = 0; split <= text.size(); split += 13) {
    packed::detail::Checksum64 pieces;
    pieces.add(std::string_view(text).substr(0, split));
    pieces.add(std::string_view(text).substr(split, 5));
    // The start is capped because substr throws past the end. At split 195 it is exactly 200,
    // which gives an empty piece.
    pieces.add(std::string_view(text).substr(std::min(split + 5, text.size())));
    CHECK(pieces.value() == whole);
  }
  // One bit is enough: byte 100 is 'y', since 700 % 26 is 24, and becomes 'x'.
  text[100] ^= 1;
  CHECK(checksum64(text) != whole);
}

TEST_CASE("a packed profile loads back equal to the profile it was written from", "[packed]") {
  const auto example = json::load_profile_file(fs::path(VORN_EXAMPLES_DIR) / "profile.json");
  REQUIRE(example.has_value());
  package::LeanProfile empty;
  empty.clock_hz = 5;
  package::LeanProfile no_samples = empty;
  // The tile ids are out of order on purpose: a round trip that sorted the tiles would not compare
  // equal.
  no_samples.tiles = {{.physical_tile = 3}, {.physical_tile = 1}};
  const struct {
    const char* name;
    package::LeanProfile profile;
  } cases[] = {
      {"the example", *example},
      {"a generated profile", small_profile()},
      {"a generated profile with a slow kernel and another run",
       vorn::synthetic::generate_profile(
           {.tiles = 7,
            .supersteps = 40,
            .seed = 9,
            .run_seed = 3,
            .slowdown = vorn::synthetic::KernelSlowdown{"gelu", 50}})},
      {"no tiles", empty},
      {"tiles without samples", no_samples},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    const std::string packed = packed::packed_profile(c.profile);
    REQUIRE(packed::is_packed_profile(packed));
    const auto loaded = packed::load_packed_profile(packed, "run.vpack");
    REQUIRE(loaded.has_value());
    CHECK(*loaded == c.profile);
    // And as the JSON document of the same profile loads.
    const auto from_json = json::load_profile(json::profile_json(c.profile), "run.json");
    REQUIRE(from_json.has_value());
    CHECK(package::same_profile(*loaded, *from_json));
  }
}

TEST_CASE("samples without a step are left out as the JSON writer leaves them out", "[packed]") {
  package::LeanProfile profile = small_profile();
  // An id far beyond the step table of so small a profile, so this sample refers to no step.
  profile.samples.owned()[1].step_id = 100000;
  profile.tiles.back().sample_count += 50;  // past the sample array: clipped
  const auto loaded = packed::load_packed_profile(packed::packed_profile(profile), "run.vpack");
  const auto from_json = json::load_profile(json::profile_json(profile), "run.json");
  REQUIRE(loaded.has_value());
  REQUIRE(from_json.has_value());
  CHECK(*loaded == *from_json);
  // Only the sample without a step is gone, 26 of 27; the raised count of the last tile adds none.
  CHECK(loaded->samples.size() == profile.samples.size() - 1);
}

TEST_CASE("profile files are read as packed by their first bytes, whatever their name",
          "[packed]") {
  const TempDir directory;
  const package::LeanProfile profile = small_profile();
  const fs::path file = directory.write("looks-like.json", packed::packed_profile(profile));
  CHECK(packed::is_packed_profile_file(file));
  std::vector<std::uint64_t> reported;
  const auto loaded = json::load_profile_file(
      file, [&](io::LoadStage stage, std::uint64_t done, std::uint64_t total) {
        CHECK(stage == io::LoadStage::Reading);
        // Progress is counted in bytes of the file, and the last report has to reach its full
        // size.
        CHECK(total == fs::file_size(file));
        reported.push_back(done);
      });
  REQUIRE(loaded.has_value());
  CHECK(*loaded == profile);
  REQUIRE_FALSE(reported.empty());
  CHECK(reported.back() == fs::file_size(file));

  const fs::path text = directory.write("run.vpack", json::profile_json(profile));
  CHECK_FALSE(packed::is_packed_profile_file(text));
  CHECK(json::load_profile_file(text).has_value());

  // The path leads through "x", which is an ordinary file and not a directory, so opening it has
  // to fail.
  const auto missing = packed::load_packed_profile_file(directory.write("x", "") / "nothing");
  REQUIRE_FALSE(missing.has_value());
  CHECK(missing.error().kind == io::ErrorKind::Unreadable);
}

TEST_CASE("a packed file's samples are read in place and outlive the file's name", "[packed]") {
  const TempDir directory;
  const package::LeanProfile profile = small_profile();
  const std::string bytes = packed::packed_profile(profile);
  const fs::path file = directory.write("run.vpack", bytes);
  auto loaded = packed::load_packed_profile_file(file);
  REQUIRE(loaded.has_value());
  // Borrowed samples point into the mapped file, and a capacity of 0 shows that no copy was set
  // aside as well.
  CHECK(loaded->samples.is_borrowed());
  CHECK(loaded->samples.owned_capacity() == 0);
  // Bytes handed in by a caller may go away: those are copied.
  const auto from_bytes = packed::load_packed_profile(bytes, "bytes");
  REQUIRE(from_bytes.has_value());
  CHECK_FALSE(from_bytes->samples.is_borrowed());
  CHECK(*from_bytes == profile);

  // The mapping stays while any copy of the profile lives, whatever happens to the name.
  fs::remove(file);
  package::LeanProfile copy = *loaded;
  *loaded = package::LeanProfile{};
  CHECK(copy == profile);

  SECTION("a change goes to a copy of the samples, never to the file") {
    // A second file is needed here, because the first one's name has been removed above.
    const fs::path again = directory.write("again.vpack", bytes);
    auto mapped = packed::load_packed_profile_file(again);
    REQUIRE(mapped.has_value());
    package::LeanProfile changed = *mapped;
    // Calling owned() is what replaces the borrowed samples with a private copy, before the write.
    // The profile it was copied from goes on reading the mapping.
    changed.samples.owned()[0].end_cycle += 1;
    CHECK_FALSE(changed.samples.is_borrowed());
    CHECK(mapped->samples.is_borrowed());
    CHECK(*mapped == profile);
    std::ifstream stream(again, std::ios::binary);
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration.
    const std::string on_disk((std::istreambuf_iterator<char>(stream)),
                              std::istreambuf_iterator<char>());
    CHECK(on_disk == bytes);
  }
}

TEST_CASE("damaged and hostile packed profiles are refused with what is wrong", "[packed]") {
  const std::string good = packed::packed_profile(small_profile());
  // If the unedited file did not load, the refusals below would prove nothing about the edits.
  REQUIRE(packed::load_packed_profile(good, "run.vpack").has_value());
  const std::uint64_t steps_at = read_u64(good, steps_section_at);
  const std::uint64_t tiles_at = read_u64(good, tiles_section_at);
  const std::uint64_t samples_at = read_u64(good, samples_section_at);
  const std::uint64_t checksums_at = read_u64(good, checksums_section_at);
  const std::uint64_t step_bytes = read_u64(good, steps_section_at + 8);
  using Edit = std::function<void(std::string&)>;
  // Changes one bit and leaves the checksums alone, so a flip inside covered bytes has to be found
  // by its checksum.
  const auto flip = [](std::uint64_t at) { return Edit([at](std::string& f) { f[at] ^= 0x10; }); };
  const auto cut = [](std::uint64_t size) {
    return Edit([size](std::string& f) { f.resize(size); });
  };
  // Resealing lets the edited value past the header checksum, so that the refusal must come from
  // what the value says.
  const auto header_field = [](std::size_t at, std::uint64_t value) {
    return Edit([at, value](std::string& f) {
      write_u64(f, at, value);
      reseal_header(f);
    });
  };
  // The edit has to run first, since the checksums must cover the edited bytes.
  const auto resealed = [](Edit edit) {
    return Edit([edit](std::string& f) {
      edit(f);
      reseal(f);
    });
  };
  using Kind = io::ErrorKind;
  // A sample takes 12 bytes and begins with its step id, so samples_at + 12 * 4 is the step of
  // sample 4. For 2^62 samples the size is 3 * 2^64, which would wrap to 0 in 64 bits, so the
  // count itself must be refused. In the first step byte 16 is the kind, byte 20 the operation's
  // length and byte 24 its text. The sum 20 + 4 + 5 + 4 passes that length, the five letters of
  // "sync0" and four more bytes to reach the metadata count.
  const struct {
    const char* name;
    Edit edit;
    Kind kind;
    const char* says;
  } cases[] = {
      {"empty", cut(0), Kind::Malformed, "run.vpack: not a packed profile"},
      {"cut inside the magic", cut(5), Kind::Malformed, "run.vpack: not a packed profile"},
      {"cut inside the header", cut(100), Kind::Malformed, "less than the 136-byte header"},
      {"cut after the header", cut(136), Kind::Malformed, "the header says"},
      {"cut inside the steps", cut(steps_at + step_bytes / 2), Kind::Malformed, "the header says"},
      {"cut inside the samples", cut(samples_at + 30), Kind::Malformed, "the header says"},
      {"cut before the last byte", cut(good.size() - 1), Kind::Malformed, "the header says"},
      {"longer than it says", [](std::string& f) { f += '\0'; }, Kind::Malformed,
       "the header says"},
      {"wrong magic", flip(1), Kind::Malformed, "run.vpack: not a packed profile"},
      {"a flipped byte in the header", flip(clock_at + 2), Kind::Malformed,
       "the header's checksum does not match"},
      {"a flipped byte in the steps", flip(steps_at + step_bytes / 2), Kind::Malformed,
       "the steps section's checksum does not match"},
      {"a flipped byte in the tiles", flip(tiles_at + 9), Kind::Malformed,
       "the tiles section's checksum does not match"},
      {"a flipped byte in the samples", flip(samples_at + 40), Kind::Malformed,
       "the samples section's checksum does not match"},
      {"a flipped byte in the checksums", flip(checksums_at + 17), Kind::Malformed,
       "the samples section's checksum does not match"},
      {"a flipped byte in the padding", resealed(flip(136 + 3)), Kind::Malformed,
       "padding before byte 192 is not zero"},
      {"another format version", header_field(version_at, 2), Kind::Invalid,
       "format version 2, this program reads version 1"},
      {"the other byte order", header_field(byte_order_at, 0x0807060504030201ULL), Kind::Invalid,
       "another byte order"},
      {"a file size that lies", header_field(file_bytes_at, good.size() + 64), Kind::Malformed,
       "the header says"},
      {"one sample more than there are", header_field(sample_count_at, 28), Kind::Invalid,
       "is not where the counts put it"},
      {"one tile more than there are", header_field(tile_count_at, 4), Kind::Invalid,
       "is not where the counts put it"},
      {"an absurd count of samples", header_field(sample_count_at, std::uint64_t{1} << 62U),
       Kind::Invalid, "do not fit in"},
      {"an absurd count of steps", header_field(step_count_at, std::uint64_t{1} << 40U),
       Kind::Invalid, "do not fit in"},
      {"one step more than there are",
       header_field(step_count_at, 2 + read_u64(good, step_count_at)), Kind::Invalid, "cut short"},
      {"one step fewer than there are",
       header_field(step_count_at, read_u64(good, step_count_at) - 1), Kind::Invalid,
       "bytes after the last of"},
      {"a section past the end", header_field(steps_section_at, good.size() + 4096), Kind::Invalid,
       "the steps section at"},
      {"sections that overlap", header_field(samples_section_at, tiles_at), Kind::Invalid,
       "the samples section at"},
      {"a step id out of range",
       resealed([&](std::string& f) { write_u32(f, samples_at + 12 * 4, 5000); }), Kind::Invalid,
       "tiles[0].samples[4]: step 5000 is out of range"},
      {"tiles that skip samples", resealed([&](std::string& f) {
         // A tile takes 24 bytes, so this is the word at byte 8 of tile 1, where its samples
         // begin. One more leaves a sample between tile 0 and tile 1 that belongs to neither.
         write_u64(f, tiles_at + 24 + 8, 1 + read_u64(f, tiles_at + 24 + 8));
       }),
       Kind::Invalid, "tiles[1]: samples from"},
      {"a step kind that is none", resealed([&](std::string& f) { f[steps_at + 16] = 9; }),
       Kind::Invalid, "steps[0]: kind 9 is not a step kind"},
      {"a string that is not UTF-8", resealed([&](std::string& f) {
         // The first step's operation, after its length, is "sync0".
         f[steps_at + 24] = '\xff';
       }),
       Kind::Invalid, "steps[0]: its operation is not UTF-8"},
      {"a string longer than the section",
       resealed([&](std::string& f) { write_u32(f, steps_at + 20, 0xFFFFFFF0U); }), Kind::Invalid,
       "steps[0]: its operation is cut short"},
      {"a count of metadata that lies",
       resealed([&](std::string& f) { write_u32(f, steps_at + 20 + 4 + 5 + 4, 0x7FFFFFFFU); }),
       Kind::Invalid, "metadata entries do not fit"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    // Each edit gets a fresh copy, so no case sees the damage of the one before.
    std::string file = good;
    c.edit(file);
    const auto loaded = packed::load_packed_profile(file, "run.vpack");
    REQUIRE_FALSE(loaded.has_value());
    CHECK(loaded.error().kind == c.kind);
    // The name handed to the loader has to lead the message, so that a user can tell which file
    // was refused.
    CHECK(loaded.error().message.starts_with("run.vpack: "));
    CHECK_THAT(loaded.error().message, Catch::Contains(c.says));
  }
}
