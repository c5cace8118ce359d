/*
 * Reads a profile document by recursive descent: one method per kind of object or array, each
 * returning false at the first thing it does not accept, so that a refusal travels straight up to
 * the caller. Samples of all tiles go into one array, and a tile only records its run in it. Step
 * ids stay provisional while the text is read, because the steps table may come after the samples
 * that use it; finish() checks and renumbers them. A document read in two parts takes the same
 * path: scan() stops at the agreed tile, scan_from_tile() reads from there, and absorb() joins the
 * results before finish() runs once.
 */
#include "scanner_grammar.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::json::detail {

namespace {

using profile_schema::ActivityField;
using profile_schema::MetadataField;
using profile_schema::RootField;
using profile_schema::SampleField;
using profile_schema::StepField;
using profile_schema::TileField;

// Bytes of text between two progress calls: often enough for a smooth display, rarely
// enough to cost nothing.
constexpr std::uint64_t progress_interval_bytes = std::uint64_t{4} << 20U;

// A document has at least this many bytes per sample ({"step":0,"start_cycle":0,
// "end_cycle":0} and a comma), so reserving for text size / this many samples never
// reserves less than the samples need; the pages it does not fill are never touched.
constexpr std::size_t minimum_sample_bytes = 41;

// Appends `from` to `into`, whose capacity is reserved, and gives the pages of `from` back to
// the system as they are copied: the later part of a document read in two holds half of
// the samples, and keeping both copies whole would raise the load's peak by as much.
// `from` is left empty.
void append_giving_back(std::vector<package::LeanSample>& into,
                        std::vector<package::LeanSample>& from) {
  // Samples are copied 64 MiB at a time, so that about one chunk at most is held twice before its
  // pages are given back.
  constexpr std::size_t chunk_samples = (std::size_t{64} << 20U) / sizeof(package::LeanSample);
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  for (std::size_t first = 0; first < from.size(); first += chunk_samples) {
    const std::size_t last = std::min(from.size(), first + chunk_samples);
    into.insert(into.end(), from.begin() + static_cast<std::ptrdiff_t>(first),
                from.begin() + static_cast<std::ptrdiff_t>(last));
    // The whole pages inside what was copied; nothing reads them again before `from` goes.
    const auto begin = reinterpret_cast<std::uintptr_t>(from.data() + first);
    const auto end = reinterpret_cast<std::uintptr_t>(from.data() + last);
    // The start is rounded up and the end down, since a page at either edge may also hold samples
    // of the next chunk, not yet copied. With 4096-byte pages, a chunk from address 5000 to 20000
    // gives back 8192 to 16384.
    const std::uintptr_t page_begin = (begin + page - 1) / page * page;
    const std::uintptr_t page_end = end / page * page;
    if (page_end > page_begin) {
      // The copy must come first: after MADV_DONTNEED, private anonymous memory reads as zeros.
      madvise(reinterpret_cast<void*>(page_begin), page_end - page_begin, MADV_DONTNEED);
    }
  }
  from = {};
}

}  // namespace

// The profile and the progress callback are kept by reference, so both must outlive this object.
ProfileGrammar::ProfileGrammar(io::detail::TextWindow& window, package::LeanProfile& profile,
                               const ScanProgress& progress, std::uint64_t window_bytes)
    : ScanLexer(window, window_bytes), profile_(profile), progress_(progress) {}

// True means one of two things, which handed_over() tells apart: the whole document was read and
// checked, or this part was read and its step ids and required fields still wait for absorb(). On
// false the profile may hold a partial result.
bool ProfileGrammar::scan() {
  // Only the profile is reset. The fields seen, the inline steps and the flags are not, so one
  // grammar object serves one scan.
  profile_ = {};
  // A file's size is known, or a stream's that records it: reserve for it. Other streams
  // grow their array as they go.
  if (const std::uint64_t expected = window_.expected_size(); expected > 0) {
    // The division rounds down, hence the one more: 4100 expected bytes reserve room for 101
    // samples.
    profile_.samples.reserve(static_cast<std::size_t>(expected / minimum_sample_bytes + 1));
  }
  if (!refill()) {
    return false;
  }
  // RFC 8259 lets a reader ignore a byte order mark.
  if (end_ - at_ >= 3 && std::memcmp(at_, "\xEF\xBB\xBF", 3) == 0) {
    at_ += 3;
  }
  if (!root()) {
    return false;
  }
  // After a hand-over the document's brackets are still open and the text ahead belongs to the
  // other scanner, so neither the end of the text nor finish() applies yet.
  if (handed_over_) {
    return true;
  }
  // The comma operator skips trailing whitespace before the comparison; anything else after the
  // document refuses it.
  if (!refill() || (skip_space(), at_ != end_)) {
    return false;
  }
  return finish();
}

// The array that holds `start` was opened in the earlier part, so `tiles` is not marked in this
// scanner's root_seen_. If the text ahead has a second `tiles` field, that one sets the bit, and
// absorb() then finds it in both parts.
bool ProfileGrammar::scan_from_tile(const char* start) {
  profile_ = {};
  // When the window has no expected size, the text up to end_ is what the reservation counts on.
  const char* const text_end = std::max(end_, begin_ + window_.expected_size());
  profile_.samples.reserve(static_cast<std::size_t>(text_end - start) / minimum_sample_bytes + 1);
  at_ = start;
  released_at_ = start;
  if (!tile_elements()) {
    return false;
  }
  if (handed_over_) {
    return true;
  }
  // The rest of the document's object.
  while (take(',')) {
    std::string_view name;
    // These are the fields that follow the tiles array, such as a steps table written last. They
    // are marked in root_seen_, which absorb() merges.
    if (!refill() || !key(name) || !root_field(name) || !refill()) {
      return false;
    }
  }
  if (!take('}') || !refill() || (skip_space(), at_ != end_)) {
    return false;
  }
  // finish() is left to absorb(): an index read here may point into a table that the earlier part
  // holds, and required fields may be there too.
  return true;
}

// Consumes `next`: its steps and samples are moved out, so it must not be used for reading
// afterwards. Both scanners must work on the same text, since at_ is taken over as it stands.
bool ProfileGrammar::absorb(ProfileGrammar& next) {
  package::LeanProfile& part = next.profile_;
  if ((root_seen_ & next.root_seen_) != 0) {
    return false;  // a field of the document's object written twice
  }
  root_seen_ |= next.root_seen_;
  // Copied only if the later part read it; otherwise its default would overwrite the value this
  // part has read.
  if ((next.root_seen_ & profile_schema::root.bit(RootField::clock_hz)) != 0) {
    profile_.clock_hz = part.clock_hz;
  }
  // The test is for a table met, not for a filled one, so an empty table still counts as present
  // in finish().
  if (next.has_table_) {
    profile_.steps = std::move(part.steps);
  }
  has_table_ = has_table_ || next.has_table_;
  largest_index_ = std::max(largest_index_, next.largest_index_);
  // Inline steps keep their order of first use: the next part's in its own order, after
  // this part's, each step that this part has already met under its id here.
  std::vector<package::StepId> id_here(next.inline_steps_.size());
  for (std::size_t id = 0; id < next.inline_steps_.size(); ++id) {
    // If this part holds inline steps A, B and the next holds B, C, then id_here becomes 1, 2: B
    // keeps its id and C is added.
    id_here[id] = inline_interner_.intern(std::move(next.inline_steps_[id]));
  }
  const std::size_t sample_base = profile_.samples.size();
  std::vector<package::LeanSample>& part_samples = part.samples.owned();
  // Only samples with inline steps are renumbered; a table index means the same in both parts.
  // This must run before the samples are appended, which empties part_samples. With 1000 samples
  // here, position 5 of the next part becomes 1005.
  for (const std::size_t at : next.inline_samples_) {
    part_samples[at].step_id = id_here[part_samples[at].step_id];
    inline_samples_.push_back(sample_base + at);
  }
  append_giving_back(profile_.samples.owned(), part_samples);
  // Tiles count their first sample within their own part, so each moves by the number of samples
  // that stood before it.
  for (package::LeanTile tile : part.tiles) {
    tile.first_sample += sample_base;
    profile_.tiles.push_back(tile);
  }
  // The later part may itself have stopped at a further tile. Its state then becomes this
  // scanner's, another absorb() can follow, and the checks wait for the last part.
  handed_over_ = next.handed_over_;
  at_ = next.at_;
  return handed_over_ || (has_required(profile_schema::root, root_seen_) && finish());
}

// Builds the path from flags that a failing method leaves set and a successful one clears, so it
// is meaningful after a scan has returned false. After scan_from_tile() the tile index counts from
// that scan's first tile.
ScanStop ProfileGrammar::stop() const {
  ScanStop stopped;
  stopped.source_failed = source_failed_;
  stopped.byte_offset = static_cast<std::uint64_t>(at_ - begin_);
  stopped.at_window_end = near_window_end();
  if (in_steps_table_) {
    // A table step is appended before it is read, hence the minus one; the test for an empty table
    // keeps the subtraction from wrapping.
    stopped.path = indexed_name("steps", profile_.steps.empty() ? 0 : profile_.steps.size() - 1);
  } else if (in_tile_) {
    stopped.path = indexed_name("tiles", profile_.tiles.size());
    if (in_samples_) {
      stopped.path += '.';
      // Tiles and samples are stored only once complete, so the counts themselves are the indices
      // of the ones being read. With two tiles stored, a third that began at sample 1000 and 1007
      // samples stored, the path is tiles[2].samples[7].
      stopped.path += indexed_name("samples", profile_.samples.size() - tile_first_sample_);
    }
  } else {
    stopped.path = "top level";
  }
  return stopped;
}

std::string ProfileGrammar::indexed_name(std::string_view name, std::uint64_t index) {
  std::string text(name);
  text += '[';
  text += std::to_string(index);
  text += ']';
  return text;
}

bool ProfileGrammar::root() {
  const bool read = object([&](std::string_view name) { return root_field(name); });
  // After a hand-over, required fields may still follow in the later part, so absorb() checks them
  // over both.
  return read && (handed_over_ || has_required(profile_schema::root, root_seen_));
}

// The members may come in any order. An unknown name refuses the document, and a repeated one is
// refused before its value is read, because first_time() stands first in each condition.
bool ProfileGrammar::root_field(std::string_view name) {
  constexpr const auto& schema = profile_schema::root;
  // A field added to the schema stops the build here until it gets a branch below; the other
  // objects have the same guard.
  static_assert(schema.size() == 3, "each field of the document's object is read here");
  if (name == schema.name(RootField::clock_hz)) {
    return first_time(root_seen_, schema.bit(RootField::clock_hz)) &&
           whole_number(profile_.clock_hz);
  }
  if (name == schema.name(RootField::tiles)) {
    return first_time(root_seen_, schema.bit(RootField::tiles)) && tiles();
  }
  if (name == schema.name(RootField::steps)) {
    return first_time(root_seen_, schema.bit(RootField::steps)) && steps_table();
  }
  return false;
}

bool ProfileGrammar::steps_table() {
  has_table_ = true;
  in_steps_table_ = true;
  const bool read = array([&] {
    // The second callback undoes the first, so an attempt that is given up does not leave a
    // half-read step in the table and shift the indices of those after it.
    return whole_element([&] { return step(profile_.steps.emplace_back()); },
                         [&] { profile_.steps.pop_back(); });
  });
  in_steps_table_ = !read;  // a failure leaves the path pointing into the table
  return read;
}

bool ProfileGrammar::tiles() {
  if (!take('[') || !refill()) {
    return false;
  }
  // An empty array has to be recognised here, since tile_elements() expects a tile first and so
  // also refuses a bracket after a comma.
  return take(']') || tile_elements();
}

// Tile after tile to the closing bracket of the array, or to `stop_at_`, where another
// scanner has read on: then the scan is handed over.
bool ProfileGrammar::tile_elements() {
  do {
    if (!refill()) {
      return false;
    }
    // Whitespace goes first so that at_ is on the first byte of the element, the form in which
    // stop_at_ is given. A stop_at_ that is not the start of an element never matches, and the
    // scan reads on past it without handing over.
    skip_space();
    if (at_ == stop_at_) {
      handed_over_ = true;
      return true;
    }
    if (!tile() || !refill()) {
      return false;
    }
  } while (take(','));
  return take(']');
}

bool ProfileGrammar::tile() {
  constexpr const auto& schema = profile_schema::tile;
  static_assert(schema.size() == 2, "each field of a tile is read here");
  {
    package::LeanTile tile;
    tile.first_sample = profile_.samples.size();
    // Cleared only on success, so that stop() can name the tile in which reading failed.
    in_tile_ = true;
    tile_first_sample_ = tile.first_sample;
    std::uint32_t seen = 0;
    const bool read = object([&](std::string_view name) {
      if (name == schema.name(TileField::physical_tile)) {
        return first_time(seen, schema.bit(TileField::physical_tile)) &&
               whole_number(tile.physical_tile);
      }
      if (name == schema.name(TileField::samples)) {
        tile.first_sample = profile_.samples.size();
        tile_first_sample_ = tile.first_sample;
        in_samples_ = true;
        const bool samples_read = first_time(seen, schema.bit(TileField::samples)) && samples();
        // Left set after a failure, for the path that stop() builds.
        in_samples_ = !samples_read;
        return samples_read;
      }
      return false;
    });
    if (!read || !has_required(schema, seen)) {
      return false;
    }
    // A tile's samples lie next to each other: if 1000 were stored before the tile and 1250 are
    // now, it owns 250 from position 1000.
    tile.sample_count = profile_.samples.size() - tile.first_sample;
    profile_.tiles.push_back(tile);
    in_tile_ = false;
    report_progress();
    return true;
  }
}

// Leaves at least 4 MiB between two calls: after one at byte 5,000,000 the next comes at 9,194,304
// or later. Positions count from the start of the window's text, also in a scan that began at a
// later tile.
void ProfileGrammar::report_progress() {
  const auto done = static_cast<std::uint64_t>(at_ - begin_);
  if (progress_ && done - last_progress_ >= progress_interval_bytes) {
    last_progress_ = done;
    progress_(done);
  }
}

bool ProfileGrammar::samples() {
  return array([&] {
    const std::size_t inline_samples = inline_samples_.size();
    // sample() notes the position of an inline step before it stores the sample. If an attempt is
    // given up in between, the note must go too: a position noted twice would have its step id
    // shifted twice in finish().
    const bool read =
        whole_element([&] { return sample(); }, [&] { inline_samples_.resize(inline_samples); });
    if (read) {
      release();
      report_progress();
    }
    return read;
  });
}

bool ProfileGrammar::sample() {
  constexpr const auto& schema = profile_schema::sample;
  static_assert(schema.size() == 3, "each field of a sample is read here");
  package::LeanSample sample;
  std::uint32_t seen = 0;
  const bool read = object([&](std::string_view name) {
    if (name == schema.name(SampleField::start_cycle)) {
      return first_time(seen, schema.bit(SampleField::start_cycle)) &&
             whole_number(sample.start_cycle);
    }
    if (name == schema.name(SampleField::end_cycle)) {
      return first_time(seen, schema.bit(SampleField::end_cycle)) && whole_number(sample.end_cycle);
    }
    if (name == schema.name(SampleField::step)) {
      return first_time(seen, schema.bit(SampleField::step)) && step_reference(sample);
    }
    return false;
  });
  if (!read || !has_required(schema, seen)) {
    return false;
  }
  // Stored only when complete, so a failed attempt leaves no sample behind. The sample lands at
  // the position that step_reference() noted, because nothing else is stored in the meantime.
  profile_.samples.push_back(sample);
  return true;
}

// An index into the steps table, checked once the whole document is read, or a step
// object interned among the document's inline steps.
bool ProfileGrammar::step_reference(package::LeanSample& sample) {
  skip_space();
  if (peek() == '{') {
    package::ProfileStep inline_step;
    if (!step(inline_step)) {
      return false;
    }
    // For now the id is a position among the inline steps; finish() moves it behind the table,
    // whose size may not be known yet.
    sample.step_id = inline_interner_.intern(std::move(inline_step));
    inline_samples_.push_back(profile_.samples.size());
    return true;
  }
  std::uint32_t index = 0;
  if (!whole_number(index)) {
    return false;
  }
  sample.step_id = index;
  // Kept as one past the index so that zero can mean that no index was met. The 64-bit sum matters
  // for index 4294967295, which would wrap to zero in 32 bits.
  largest_index_ = std::max<std::uint64_t>(largest_index_, std::uint64_t{index} + 1);
  return true;
}

// Serves both the table and inline steps and fills `out` as it goes, so after a failure `out` is
// partly written and must be dropped.
bool ProfileGrammar::step(package::ProfileStep& out) {
  constexpr const auto& schema = profile_schema::step;
  static_assert(schema.size() == 9, "each field of a step is read here");
  constexpr const auto& entry_schema = profile_schema::metadata;
  static_assert(entry_schema.size() == 2, "each field of a metadata entry is read here");
  std::uint32_t seen = 0;
  const bool read = object([&](std::string_view name) {
    if (name == schema.name(StepField::kind)) {
      return first_time(seen, schema.bit(StepField::kind)) &&
             word(package::step_kind_words, out.kind);
    }
    if (name == schema.name(StepField::phase)) {
      return first_time(seen, schema.bit(StepField::phase)) && whole_number(out.phase);
    }
    if (name == schema.name(StepField::epoch)) {
      return first_time(seen, schema.bit(StepField::epoch)) && whole_number(out.epoch);
    }
    if (name == schema.name(StepField::operation)) {
      return first_time(seen, schema.bit(StepField::operation)) && string(out.operation);
    }
    if (name == schema.name(StepField::kernel)) {
      return first_time(seen, schema.bit(StepField::kernel)) && string(out.kernel);
    }
    if (name == schema.name(StepField::metadata)) {
      // Each entry has its own set of seen fields, so a repeated name within one entry is refused,
      // while two entries with equal names are both kept in order. The reference to the entry
      // stays valid because the next one is appended only after this one is finished.
      return first_time(seen, schema.bit(StepField::metadata)) && array([&] {
               package::ProfileMetadata& entry = out.metadata.emplace_back();
               std::uint32_t entry_seen = 0;
               return object([&](std::string_view field) {
                        if (field == entry_schema.name(MetadataField::name)) {
                          return first_time(entry_seen, entry_schema.bit(MetadataField::name)) &&
                                 string(entry.name);
                        }
                        if (field == entry_schema.name(MetadataField::value)) {
                          return first_time(entry_seen, entry_schema.bit(MetadataField::value)) &&
                                 string(entry.value);
                        }
                        return false;
                      }) &&
                      has_required(entry_schema, entry_seen);
             });
    }
    if (name == schema.name(StepField::exchange_activities)) {
      // The activity is read in place at the end of the step's list; if it fails, the whole step
      // fails with it.
      return first_time(seen, schema.bit(StepField::exchange_activities)) &&
             array([&] { return activity(out.exchange_activities.emplace_back()); });
    }
    if (name == schema.name(StepField::exchange_event_cycles)) {
      return first_time(seen, schema.bit(StepField::exchange_event_cycles)) &&
             whole_number(out.exchange_event_cycles);
    }
    if (name == schema.name(StepField::local_index)) {
      return first_time(seen, schema.bit(StepField::local_index)) && whole_number(out.local_index);
    }
    return false;
  });
  return read && has_required(schema, seen);
}

// The paired field is a JSON boolean and the kind must be one of the listed words; as in the other
// objects, the required bits are checked only after the closing brace.
bool ProfileGrammar::activity(package::ProfileExchangeActivity& out) {
  constexpr const auto& schema = profile_schema::activity;
  static_assert(schema.size() == 5, "each field of an activity is read here");
  std::uint32_t seen = 0;
  const bool read = object([&](std::string_view name) {
    if (name == schema.name(ActivityField::kind)) {
      return first_time(seen, schema.bit(ActivityField::kind)) &&
             word(package::exchange_activity_kind_words, out.kind);
    }
    if (name == schema.name(ActivityField::start_cycle)) {
      return first_time(seen, schema.bit(ActivityField::start_cycle)) &&
             whole_number(out.start_cycle);
    }
    if (name == schema.name(ActivityField::end_cycle)) {
      return first_time(seen, schema.bit(ActivityField::end_cycle)) && whole_number(out.end_cycle);
    }
    if (name == schema.name(ActivityField::fanout)) {
      return first_time(seen, schema.bit(ActivityField::fanout)) && whole_number(out.fanout);
    }
    if (name == schema.name(ActivityField::paired)) {
      return first_time(seen, schema.bit(ActivityField::paired)) && boolean(out.paired);
    }
    return false;
  });
  return read && has_required(schema, seen);
}

// Table indices must fall inside the table; inline steps follow the table's, as the full
// reader numbers them.
bool ProfileGrammar::finish() {
  const std::size_t table_size = profile_.steps.size();
  // With a table of 3 steps, index 2 gives largest_index_ 3 and passes, while index 3 gives 4 and
  // is refused. Any index without a table is refused too.
  if (largest_index_ > 0 && (!has_table_ || largest_index_ > table_size)) {
    return false;
  }
  // Table and inline steps together must be countable in a StepId, or the additions below could
  // overflow.
  if (table_size > std::numeric_limits<package::StepId>::max() - inline_steps_.size()) {
    return false;
  }
  std::vector<package::LeanSample>& samples = profile_.samples.owned();
  for (const std::size_t at : inline_samples_) {
    // With a table of 3, inline step 1 becomes id 4, the place it gets when the inline steps are
    // appended below. Doing this twice would shift the ids again, so finish() must run once per
    // document.
    samples[at].step_id += static_cast<package::StepId>(table_size);
  }
  profile_.steps.insert(profile_.steps.end(), std::make_move_iterator(inline_steps_.begin()),
                        std::make_move_iterator(inline_steps_.end()));
  // The last call comes whatever the interval, so that the display reaches the full length.
  if (progress_) {
    progress_(static_cast<std::uint64_t>(end_ - begin_));
  }
  return true;
}

}  // namespace vorn::json::detail
