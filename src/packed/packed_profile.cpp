#include "vorn/packed/packed_profile.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "checksum.hpp"
#include "common/utf8.hpp"

namespace vorn::packed {
namespace {

using package::LeanProfile;
using package::LeanSample;
using package::LeanTile;
using package::ProfileStep;

// Written as it lies in memory; a reader on a machine of the other byte order sees it turned.
constexpr std::uint64_t byte_order_mark = 0x0102030405060708ULL;

// Every section starts on a cache line, so the samples can be read straight from a mapping.
constexpr std::uint64_t section_alignment_bytes = 64;

// A section's place in the file.
struct Section {
  std::uint64_t offset_bytes = 0;
  std::uint64_t length_bytes = 0;

  [[nodiscard]] std::uint64_t end_bytes() const noexcept { return offset_bytes + length_bytes; }
};

// The fixed header at the start of the file, as it is written. All fields are little-endian
// on the machines that write and read it; `byte_order` tells others apart.
struct Header {
  std::array<char, 8> magic = packed_magic;
  std::uint32_t format_version = packed_format_version;
  std::uint32_t reserved = 0;
  std::uint64_t byte_order = byte_order_mark;
  std::uint64_t file_bytes = 0;
  std::uint64_t clock_hz = 0;
  std::uint64_t step_count = 0;
  std::uint64_t tile_count = 0;
  std::uint64_t sample_count = 0;
  Section steps;
  Section tiles;
  Section samples;
  Section checksums;
  std::uint64_t header_checksum = 0;  // of every byte before it
};
constexpr std::uint64_t header_bytes = 136;
static_assert(sizeof(Header) == header_bytes && offsetof(Header, header_checksum) == 128);

// A tile as it is written: the lean tile with its padding made explicit.
struct PackedTile {
  std::uint32_t physical_tile = 0;
  std::uint32_t reserved = 0;
  std::uint64_t first_sample = 0;
  std::uint64_t sample_count = 0;
};
constexpr std::uint64_t packed_tile_bytes = 24;
static_assert(sizeof(PackedTile) == packed_tile_bytes);

// The checksums of the three data sections, after them at the end of the file.
struct Checksums {
  std::uint64_t steps = 0;
  std::uint64_t tiles = 0;
  std::uint64_t samples = 0;
};
constexpr std::uint64_t checksums_bytes = 24;
static_assert(sizeof(Checksums) == checksums_bytes);

constexpr std::uint64_t sample_bytes = sizeof(LeanSample);

// The smallest step record: four numbers, the kind and three zero bytes, two empty strings
// and two empty lists.
constexpr std::uint64_t smallest_step_bytes = 16 + 4 + 4 + 4 + 4 + 4;

constexpr std::uint64_t aligned(std::uint64_t offset) noexcept {
  return (offset + section_alignment_bytes - 1) / section_alignment_bytes * section_alignment_bytes;
}

// Where the sections go for these lengths: each on the next cache line after the one before.
Header layout_for(std::uint64_t steps_bytes, std::uint64_t tile_count,
                  std::uint64_t sample_count) noexcept {
  Header header;
  header.step_count = 0;
  header.tile_count = tile_count;
  header.sample_count = sample_count;
  header.steps = {aligned(header_bytes), steps_bytes};
  header.tiles = {aligned(header.steps.end_bytes()), tile_count * packed_tile_bytes};
  header.samples = {aligned(header.tiles.end_bytes()), sample_count * sample_bytes};
  header.checksums = {aligned(header.samples.end_bytes()), checksums_bytes};
  header.file_bytes = header.checksums.end_bytes();
  return header;
}

std::string_view bytes_of(const auto& value) noexcept {
  return {reinterpret_cast<const char*>(&value), sizeof value};
}

// ---- steps ----------------------------------------------------------------------------

void append_u32(std::string& out, std::uint32_t value) {
  out.append(bytes_of(value));
}

void append_text(std::string& out, std::string_view text) {
  append_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

void append_step(std::string& out, const ProfileStep& step) {
  append_u32(out, step.local_index);
  append_u32(out, step.phase);
  append_u32(out, step.epoch);
  append_u32(out, step.exchange_event_cycles);
  append_u32(out, static_cast<std::uint32_t>(step.kind));
  append_text(out, step.operation);
  append_text(out, step.kernel);
  append_u32(out, static_cast<std::uint32_t>(step.metadata.size()));
  for (const auto& entry : step.metadata) {
    append_text(out, entry.name);
    append_text(out, entry.value);
  }
  append_u32(out, static_cast<std::uint32_t>(step.exchange_activities.size()));
  for (const auto& activity : step.exchange_activities) {
    append_u32(out, activity.start_cycle);
    append_u32(out, activity.end_cycle);
    append_u32(out, std::uint32_t{activity.fanout} | std::uint32_t{activity.paired} << 16U |
                        static_cast<std::uint32_t>(activity.kind) << 24U);
  }
}

std::string steps_section(std::span<const ProfileStep> steps) {
  std::string out;
  for (const auto& step : steps) {
    append_step(out, step);
  }
  return out;
}

// Reads step records from the steps section, refusing anything that does not fit.
class StepReader {
 public:
  explicit StepReader(std::string_view bytes) : bytes_(bytes) {}

  // The step, or the reason it cannot be read.
  std::expected<ProfileStep, std::string> read() {
    ProfileStep step;
    std::uint32_t kind = 0;
    if (!read_u32(step.local_index) || !read_u32(step.phase) || !read_u32(step.epoch) ||
        !read_u32(step.exchange_event_cycles) || !read_u32(kind)) {
      return std::unexpected("cut short");
    }
    if (kind >= package::step_kind_words.size()) {
      return std::unexpected(fmt::format("kind {} is not a step kind", kind));
    }
    step.kind = static_cast<package::ProfileStepKind>(kind);
    if (auto error = read_text(step.operation, "operation")) {
      return std::unexpected(std::move(*error));
    }
    if (auto error = read_text(step.kernel, "kernel")) {
      return std::unexpected(std::move(*error));
    }
    std::uint32_t metadata_count = 0;
    if (!read_u32(metadata_count)) {
      return std::unexpected("cut short");
    }
    // Each entry takes at least its two lengths, so a count that lies is caught before any
    // memory is set aside for it.
    if (metadata_count > left() / 8) {
      return std::unexpected(
          fmt::format("{} metadata entries do not fit in the section", metadata_count));
    }
    step.metadata.resize(metadata_count);
    for (auto& entry : step.metadata) {
      if (auto error = read_text(entry.name, "metadata name")) {
        return std::unexpected(std::move(*error));
      }
      if (auto error = read_text(entry.value, "metadata value")) {
        return std::unexpected(std::move(*error));
      }
    }
    std::uint32_t activity_count = 0;
    if (!read_u32(activity_count)) {
      return std::unexpected("cut short");
    }
    if (activity_count > left() / 12) {
      return std::unexpected(
          fmt::format("{} exchange activities do not fit in the section", activity_count));
    }
    step.exchange_activities.resize(activity_count);
    for (auto& activity : step.exchange_activities) {
      std::uint32_t packed = 0;
      if (!read_u32(activity.start_cycle) || !read_u32(activity.end_cycle) || !read_u32(packed)) {
        return std::unexpected("cut short");
      }
      const std::uint32_t paired = packed >> 16U & 0xFFU;
      const std::uint32_t activity_kind = packed >> 24U;
      if (paired > 1 || activity_kind >= package::exchange_activity_kind_words.size()) {
        return std::unexpected(
            fmt::format("an exchange activity's flags {:#010x} are not valid", packed));
      }
      activity.fanout = static_cast<std::uint16_t>(packed & 0xFFFFU);
      activity.paired = paired == 1;
      activity.kind = static_cast<package::ProfileExchangeActivityKind>(activity_kind);
    }
    return step;
  }

  [[nodiscard]] std::uint64_t left() const noexcept { return bytes_.size() - at_; }

 private:
  bool read_u32(std::uint32_t& value) noexcept {
    if (left() < 4) {
      return false;
    }
    std::memcpy(&value, bytes_.data() + at_, 4);
    at_ += 4;
    return true;
  }

  std::optional<std::string> read_text(std::string& text, std::string_view what) {
    std::uint32_t length = 0;
    if (!read_u32(length) || length > left()) {
      return fmt::format("its {} is cut short", what);
    }
    const std::string_view view = bytes_.substr(at_, length);
    if (!common::is_utf8(view)) {
      return fmt::format("its {} is not UTF-8", what);
    }
    text.assign(view);
    at_ += length;
    return std::nullopt;
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

// ---- reading ----------------------------------------------------------------------------

// Asks the kernel to back the whole pages inside [start, start + length) with huge pages,
// which it may ignore; nothing depends on it but the time taken.
void ask_for_huge_pages(void* start, std::uint64_t length) {
  constexpr std::uintptr_t huge_page_bytes = std::uintptr_t{1} << 21U;
  const auto begin = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t first = (begin + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
  const std::uintptr_t last =
      (begin + static_cast<std::uintptr_t>(length)) & ~(huge_page_bytes - 1);
  if (last > first) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

std::unexpected<io::Error> refuse(io::ErrorKind kind, std::string_view source,
                                  std::string_view what) {
  return std::unexpected(io::Error{kind, fmt::format("{}: {}", source, what)});
}

std::unexpected<io::Error> damaged(std::string_view source, std::string_view what) {
  return refuse(io::ErrorKind::Malformed, source, fmt::format("damaged packed profile: {}", what));
}

std::unexpected<io::Error> invalid(std::string_view source, std::string_view what) {
  return refuse(io::ErrorKind::Invalid, source, fmt::format("invalid packed profile: {}", what));
}

// Checks the header against the file's size; every offset and length it names then lies
// inside the file, in order, without overlap.
std::expected<Header, io::Error> read_header(std::string_view bytes, std::string_view source) {
  if (bytes.size() < header_bytes) {
    if (!is_packed_profile(bytes)) {
      return refuse(io::ErrorKind::Malformed, source, "not a packed profile");
    }
    return damaged(source, fmt::format("cut short: {} bytes, less than the {}-byte header",
                                       bytes.size(), header_bytes));
  }
  Header header;
  std::memcpy(&header, bytes.data(), header_bytes);
  if (header.magic != packed_magic) {
    return refuse(io::ErrorKind::Malformed, source, "not a packed profile");
  }
  if (header.byte_order != byte_order_mark) {
    return invalid(source, "written on a machine of another byte order");
  }
  if (header.format_version != packed_format_version) {
    return invalid(source, fmt::format("format version {}, this program reads version {}",
                                       header.format_version, packed_format_version));
  }
  if (header.header_checksum != detail::checksum64(bytes.substr(0, 128))) {
    return damaged(source, "the header's checksum does not match");
  }
  if (header.reserved != 0) {
    return invalid(source, "the header's reserved field is not 0");
  }
  if (header.file_bytes != bytes.size()) {
    return damaged(source, fmt::format("the header says {} bytes, the file has {}",
                                       header.file_bytes, bytes.size()));
  }
  // Counts are checked against the file's size before any multiplication, so none overflows.
  if (header.tile_count > bytes.size() / packed_tile_bytes ||
      header.sample_count > bytes.size() / sample_bytes ||
      header.step_count > bytes.size() / smallest_step_bytes ||
      header.steps.length_bytes > bytes.size()) {
    return invalid(source, fmt::format("{} steps, {} tiles and {} samples do not fit in {} bytes",
                                       header.step_count, header.tile_count, header.sample_count,
                                       bytes.size()));
  }
  Header expected = layout_for(header.steps.length_bytes, header.tile_count, header.sample_count);
  const std::array<std::pair<const char*, std::pair<Section, Section>>, 4> sections{{
      {"steps", {header.steps, expected.steps}},
      {"tiles", {header.tiles, expected.tiles}},
      {"samples", {header.samples, expected.samples}},
      {"checksums", {header.checksums, expected.checksums}},
  }};
  for (const auto& [name, places] : sections) {
    const auto& [found, wanted] = places;
    if (found.offset_bytes != wanted.offset_bytes || found.length_bytes != wanted.length_bytes) {
      return invalid(source, fmt::format("the {} section at {} ({} bytes) is not where the "
                                         "counts put it, at {} ({} bytes)",
                                         name, found.offset_bytes, found.length_bytes,
                                         wanted.offset_bytes, wanted.length_bytes));
    }
  }
  if (expected.file_bytes != header.file_bytes) {
    return invalid(source, fmt::format("the sections end at {}, the file at {}",
                                       expected.file_bytes, header.file_bytes));
  }
  // The gaps between sections hold zeros, so that no byte of the file goes unchecked.
  std::uint64_t gap_start = header_bytes;
  for (const Section& section : {header.steps, header.tiles, header.samples, header.checksums}) {
    const std::string_view gap = bytes.substr(gap_start, section.offset_bytes - gap_start);
    if (std::ranges::any_of(gap, [](char byte) { return byte != 0; })) {
      return damaged(source,
                     fmt::format("padding before byte {} is not zero", section.offset_bytes));
    }
    gap_start = section.end_bytes();
  }
  return header;
}

std::string_view section_bytes(std::string_view bytes, const Section& section) noexcept {
  return bytes.substr(section.offset_bytes, section.length_bytes);
}

// `mapping`: when set, it keeps `bytes` alive (a read-only mapping of the file), and the
// samples are read in place.
std::expected<LeanProfile, io::Error> read_packed(std::string_view bytes, std::string_view source,
                                                  const io::LoadProgress* progress,
                                                  const std::shared_ptr<const void>& mapping) {
  auto header = read_header(bytes, source);
  if (!header) {
    return std::unexpected(std::move(header.error()));
  }
  Checksums checksums;
  std::memcpy(&checksums, bytes.data() + header->checksums.offset_bytes, checksums_bytes);
  const std::string_view steps_bytes = section_bytes(bytes, header->steps);
  const std::string_view tiles_bytes = section_bytes(bytes, header->tiles);
  if (detail::checksum64(steps_bytes) != checksums.steps) {
    return damaged(source, "the steps section's checksum does not match");
  }
  if (detail::checksum64(tiles_bytes) != checksums.tiles) {
    return damaged(source, "the tiles section's checksum does not match");
  }

  LeanProfile profile;
  profile.clock_hz = header->clock_hz;
  profile.steps.reserve(static_cast<std::size_t>(header->step_count));
  StepReader steps(steps_bytes);
  for (std::uint64_t index = 0; index < header->step_count; ++index) {
    auto step = steps.read();
    if (!step) {
      return invalid(source, fmt::format("steps[{}]: {}", index, step.error()));
    }
    profile.steps.push_back(std::move(*step));
  }
  if (steps.left() != 0) {
    return invalid(source, fmt::format("{} bytes after the last of {} steps", steps.left(),
                                       header->step_count));
  }

  profile.tiles.reserve(static_cast<std::size_t>(header->tile_count));
  std::uint64_t next_sample = 0;
  for (std::uint64_t index = 0; index < header->tile_count; ++index) {
    PackedTile tile;
    std::memcpy(&tile, tiles_bytes.data() + index * packed_tile_bytes, packed_tile_bytes);
    if (tile.reserved != 0 || tile.first_sample != next_sample ||
        tile.sample_count > header->sample_count - next_sample) {
      return invalid(source, fmt::format("tiles[{}]: samples from {}, {} of them, where the "
                                         "tiles before end at {} of {}",
                                         index, tile.first_sample, tile.sample_count, next_sample,
                                         header->sample_count));
    }
    next_sample += tile.sample_count;
    profile.tiles.push_back({.physical_tile = tile.physical_tile,
                             .first_sample = tile.first_sample,
                             .sample_count = tile.sample_count});
  }
  if (next_sample != header->sample_count) {
    return invalid(source, fmt::format("the tiles hold {} samples, the header says {}", next_sample,
                                       header->sample_count));
  }

  // One pass over the samples, a piece at a time, checksummed and their step ids checked
  // while the piece is in cache. From a mapped file the samples are then read in place:
  // loading costs this pass and the mapping, not a copy. Bytes handed in by a caller may
  // not outlive the profile, so those are copied, into an array that is reserved and never
  // zeroed and that asks for huge pages: on a virtual machine the faults of 4 KiB pages cost
  // more than the copy itself.
  const std::string_view samples_bytes = section_bytes(bytes, header->samples);
  const std::span<const LeanSample> mapped_samples(
      reinterpret_cast<const LeanSample*>(samples_bytes.data()),
      static_cast<std::size_t>(header->sample_count));
  std::vector<LeanSample> copied;
  if (mapping == nullptr) {
    copied.reserve(static_cast<std::size_t>(header->sample_count));
    ask_for_huge_pages(copied.data(), header->sample_count * sample_bytes);
  }
  constexpr std::size_t piece_samples = (std::size_t{1} << 16U) / sample_bytes;
  detail::Checksum64 samples_checksum;
  std::optional<std::uint64_t> first_bad_sample;
  const std::uint64_t step_count = header->step_count;
  for (std::uint64_t first = 0; first < header->sample_count; first += piece_samples) {
    const auto count = static_cast<std::size_t>(
        std::min<std::uint64_t>(piece_samples, header->sample_count - first));
    const std::string_view piece_bytes =
        samples_bytes.substr(first * sample_bytes, count * sample_bytes);
    samples_checksum.add(piece_bytes);
    std::span<const LeanSample> piece = mapped_samples.subspan(first, count);
    if (mapping == nullptr) {
      // The bytes may lie at any address: they are copied before they are read as samples.
      const std::size_t at = copied.size();
      copied.resize(at + count);
      std::memcpy(static_cast<void*>(copied.data() + at), piece_bytes.data(), piece_bytes.size());
      piece = std::span<const LeanSample>(copied).subspan(at);
    }
    if (!first_bad_sample) {
      const auto bad = std::ranges::find_if(
          piece, [step_count](const LeanSample& sample) { return sample.step_id >= step_count; });
      if (bad != piece.end()) {
        first_bad_sample = first + static_cast<std::uint64_t>(bad - piece.begin());
      }
    }
    if (progress != nullptr && *progress && (first / piece_samples) % 256 == 0) {
      (*progress)(io::LoadStage::Reading,
                  header->samples.offset_bytes + (first + count) * sample_bytes, bytes.size());
    }
  }
  profile.samples = mapping == nullptr ? package::SampleStore(std::move(copied))
                                       : package::SampleStore::borrow(mapped_samples, mapping);
  if (samples_checksum.value() != checksums.samples) {
    return damaged(source, "the samples section's checksum does not match");
  }
  if (first_bad_sample) {
    const auto tile =
        std::ranges::upper_bound(profile.tiles, *first_bad_sample, {}, &LeanTile::first_sample) - 1;
    const LeanSample& sample = profile.samples[static_cast<std::size_t>(*first_bad_sample)];
    return invalid(source,
                   fmt::format("tiles[{}].samples[{}]: step {} is out of range ({} steps)",
                               tile - profile.tiles.begin(), *first_bad_sample - tile->first_sample,
                               sample.step_id, step_count));
  }
  if (progress != nullptr && *progress) {
    (*progress)(io::LoadStage::Reading, bytes.size(), bytes.size());
  }
  return profile;
}

// The tiles as a reader sees them: each range clipped, samples without a step left out.
std::vector<LeanTile> written_tiles(const LeanProfile& profile) {
  std::vector<LeanTile> tiles;
  tiles.reserve(profile.tiles.size());
  for (const auto& tile : profile.tiles) {
    const auto samples = package::samples_of(profile, tile);
    const auto count = std::ranges::count_if(
        samples, [&](const LeanSample& sample) { return sample.step_id < profile.steps.size(); });
    tiles.push_back({.physical_tile = tile.physical_tile,
                     .first_sample = 0,
                     .sample_count = static_cast<std::uint64_t>(count)});
  }
  return tiles;
}

}  // namespace

// ---- the writer ---------------------------------------------------------------------------

struct PackedProfileWriter::State {
  explicit State(ByteSink to) : sink(std::move(to)) {}

  ByteSink sink;
  bool healthy = true;
  std::uint64_t step_count = 0;
  std::uint64_t samples_left = 0;
  std::uint64_t samples_end_bytes = 0;
  std::uint64_t written_bytes = 0;
  Checksums checksums;
  detail::Checksum64 samples_checksum;

  bool put(std::string_view bytes) {
    healthy = healthy && sink(bytes);
    written_bytes += bytes.size();
    return healthy;
  }

  bool pad_to(std::uint64_t offset_bytes) {
    static constexpr std::array<char, section_alignment_bytes> zeros{};
    return put(std::string_view(zeros.data(), offset_bytes - written_bytes));
  }
};

PackedProfileWriter::PackedProfileWriter(const ByteSink& sink, std::uint64_t clock_hz,
                                         std::span<const ProfileStep> steps,
                                         std::span<const LeanTile> tiles)
    : state_(std::make_unique<State>(sink)) {
  const std::string steps_text = steps_section(steps);
  std::string tiles_text;
  tiles_text.reserve(tiles.size() * packed_tile_bytes);
  std::uint64_t sample_count = 0;
  for (const auto& tile : tiles) {
    const PackedTile packed{.physical_tile = tile.physical_tile,
                            .reserved = 0,
                            .first_sample = sample_count,
                            .sample_count = tile.sample_count};
    tiles_text.append(bytes_of(packed));
    sample_count += tile.sample_count;
  }
  Header header = layout_for(steps_text.size(), tiles.size(), sample_count);
  header.clock_hz = clock_hz;
  header.step_count = steps.size();
  header.header_checksum =
      detail::checksum64(bytes_of(header).substr(0, offsetof(Header, header_checksum)));
  state_->step_count = steps.size();
  state_->samples_left = sample_count;
  state_->samples_end_bytes = header.samples.end_bytes();
  state_->checksums.steps = detail::checksum64(steps_text);
  state_->checksums.tiles = detail::checksum64(tiles_text);
  state_->put(bytes_of(header));
  state_->pad_to(header.steps.offset_bytes);
  state_->put(steps_text);
  state_->pad_to(header.tiles.offset_bytes);
  state_->put(tiles_text);
  state_->pad_to(header.samples.offset_bytes);
}

PackedProfileWriter::~PackedProfileWriter() = default;

bool PackedProfileWriter::add_samples(std::span<const LeanSample> samples) {
  State& state = *state_;
  const bool fits = samples.size() <= state.samples_left &&
                    std::ranges::all_of(
                        samples, [&](const LeanSample& s) { return s.step_id < state.step_count; });
  state.healthy = state.healthy && fits;
  if (!state.healthy) {
    return false;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(samples.data()), samples.size_bytes());
  state.samples_checksum.add(bytes);
  state.samples_left -= samples.size();
  return state.put(bytes);
}

bool PackedProfileWriter::finish() {
  State& state = *state_;
  state.healthy = state.healthy && state.samples_left == 0;
  if (!state.healthy) {
    return false;
  }
  state.checksums.samples = state.samples_checksum.value();
  state.pad_to(aligned(state.samples_end_bytes));
  return state.put(bytes_of(state.checksums));
}

bool is_packed_profile(std::string_view first_bytes) noexcept {
  return first_bytes.size() >= packed_magic.size() &&
         std::ranges::equal(first_bytes.substr(0, packed_magic.size()), packed_magic);
}

bool is_packed_profile_file(const std::filesystem::path& path) noexcept {
  // "-" is standard input to the loader, and anything but a regular file is left unopened:
  // opening a FIFO, even only to look, would take its data from the reader that follows.
  struct stat status {};
  if (path == "-" || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (descriptor < 0) {
    return false;
  }
  std::array<char, packed_magic.size()> first{};
  const bool packed =
      ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
      ::pread(descriptor, first.data(), first.size(), 0) == static_cast<ssize_t>(first.size()) &&
      first == packed_magic;
  ::close(descriptor);
  return packed;
}

std::expected<LeanProfile, io::Error> load_packed_profile(std::string_view bytes,
                                                          std::string_view source_name) {
  return read_packed(bytes, source_name, nullptr, nullptr);
}

std::expected<LeanProfile, io::Error> load_packed_profile_file(const std::filesystem::path& path,
                                                               const io::LoadProgress& progress) {
  const std::string source = path.string();
  const auto unreadable = [&](std::string_view action) {
    return refuse(io::ErrorKind::Unreadable, source,
                  fmt::format("cannot {}: {}", action, std::strerror(errno)));
  };
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (descriptor < 0) {
    return unreadable("open");
  }
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    auto error = unreadable("read");
    ::close(descriptor);
    return error;
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  if (size < header_bytes) {
    // Too small to map usefully; the header check names what is wrong.
    std::string small(size, '\0');
    const ssize_t got = ::pread(descriptor, small.data(), size, 0);
    ::close(descriptor);
    if (got < 0) {
      return unreadable("read");
    }
    small.resize(static_cast<std::size_t>(got));
    return read_packed(small, source, &progress, nullptr);
  }
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
  ::close(descriptor);
  if (mapping == MAP_FAILED) {
    return unreadable("map");
  }
  // The profile reads its samples from the mapping for as long as it lives: the last copy of
  // the profile to go unmaps it. A file cut short by another program while it is mapped ends
  // the process (SIGBUS), as with any mapped file; a file changed in place can at worst give
  // samples whose step is out of range, which every analysis skips.
  const std::shared_ptr<const void> keeper(
      mapping, [size](const void* start) { ::munmap(const_cast<void*>(start), size); });
  return read_packed(std::string_view(static_cast<const char*>(mapping), size), source, &progress,
                     keeper);
}

bool write_packed_profile(const LeanProfile& profile, const ByteSink& sink) {
  const std::vector<LeanTile> tiles = written_tiles(profile);
  PackedProfileWriter writer(sink, profile.clock_hz, profile.steps, tiles);
  std::vector<LeanSample> kept;
  for (const auto& tile : profile.tiles) {
    const auto samples = package::samples_of(profile, tile);
    const auto has_step = [&](const LeanSample& s) { return s.step_id < profile.steps.size(); };
    if (std::ranges::all_of(samples, has_step)) {
      if (!writer.add_samples(samples)) {
        return false;
      }
      continue;
    }
    kept.clear();
    std::ranges::copy_if(samples, std::back_inserter(kept), has_step);
    if (!writer.add_samples(kept)) {
      return false;
    }
  }
  return writer.finish();
}

std::string packed_profile(const LeanProfile& profile) {
  std::string out;
  const bool written = write_packed_profile(profile, [&out](std::string_view bytes) {
    out.append(bytes);
    return true;
  });
  return written ? out : std::string();
}

}  // namespace vorn::packed
