#include "profile_scanner.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/utf8.hpp"
#include "io/document_text.hpp"
#include "profile_schema.hpp"

namespace vorn::json::detail {

namespace {

using io::detail::fixed_text_window;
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
  constexpr std::size_t chunk_samples = (std::size_t{64} << 20U) / sizeof(package::LeanSample);
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  for (std::size_t first = 0; first < from.size(); first += chunk_samples) {
    const std::size_t last = std::min(from.size(), first + chunk_samples);
    into.insert(into.end(), from.begin() + static_cast<std::ptrdiff_t>(first),
                from.begin() + static_cast<std::ptrdiff_t>(last));
    // The whole pages inside what was copied; nothing reads them again before `from` goes.
    const auto begin = reinterpret_cast<std::uintptr_t>(from.data() + first);
    const auto end = reinterpret_cast<std::uintptr_t>(from.data() + last);
    const std::uintptr_t page_begin = (begin + page - 1) / page * page;
    const std::uintptr_t page_end = end / page * page;
    if (page_end > page_begin) {
      madvise(reinterpret_cast<void*>(page_begin), page_end - page_begin, MADV_DONTNEED);
    }
  }
  from = {};
}

// Text behind the scanner is given back to the window after this many bytes.
constexpr std::uint64_t release_interval_bytes = std::uint64_t{64} << 20U;

// A failure this close to the end of the window may be the window's end rather than a fault
// of the text: the longest token the scanner gives up on short of its end is a 6-byte
// escape, a 4-byte UTF-8 sequence or the word "false".
constexpr std::ptrdiff_t window_end_margin = 8;

class Scanner {
 public:
  Scanner(TextWindow& window, package::LeanProfile& profile, const ScanProgress& progress,
          std::uint64_t window_bytes)
      : window_(window),
        begin_(window.begin()),
        at_(window.begin()),
        end_(window.end()),
        profile_(profile),
        progress_(progress),
        window_bytes_(std::max<std::uint64_t>(window_bytes, 64)) {}

  [[nodiscard]] bool scan() {
    profile_ = {};
    // A file's size is known, or a stream's that records it: reserve for it. Other streams
    // grow their array as they go.
    if (const std::uint64_t expected = window_.expected_size(); expected > 0) {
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
    if (handed_over_) {
      return true;
    }
    if (!refill() || (skip_space(), at_ != end_)) {
      return false;
    }
    return finish();
  }

  // Scans from `start`, the first byte of an element of the tiles array, to the end of the
  // document (or to `stop_at_`). Whether `start` really is such an element only the scanner
  // of the text before it can tell, by stopping there.
  [[nodiscard]] bool scan_from_tile(const char* start) {
    profile_ = {};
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
      if (!refill() || !key(name) || !root_field(name) || !refill()) {
        return false;
      }
    }
    if (!take('}') || !refill() || (skip_space(), at_ != end_)) {
      return false;
    }
    return true;
  }

  void stop_at(const char* position) noexcept { stop_at_ = position; }
  [[nodiscard]] bool handed_over() const noexcept { return handed_over_; }

  // Takes on what `next` read after this scanner handed over to it, as if this scanner had
  // read it itself; then, when `next` read to the end, the checks of the whole document.
  [[nodiscard]] bool absorb(Scanner& next) {
    package::LeanProfile& part = next.profile_;
    if ((root_seen_ & next.root_seen_) != 0) {
      return false;  // a field of the document's object written twice
    }
    root_seen_ |= next.root_seen_;
    if ((next.root_seen_ & profile_schema::root.bit(RootField::clock_hz)) != 0) {
      profile_.clock_hz = part.clock_hz;
    }
    if (next.has_table_) {
      profile_.steps = std::move(part.steps);
    }
    has_table_ = has_table_ || next.has_table_;
    largest_index_ = std::max(largest_index_, next.largest_index_);
    // Inline steps keep their order of first use: the next part's in its own order, after
    // this part's, each step that this part has already met under its id here.
    std::vector<package::StepId> id_here(next.inline_steps_.size());
    for (std::size_t id = 0; id < next.inline_steps_.size(); ++id) {
      id_here[id] = inline_interner_.intern(std::move(next.inline_steps_[id]));
    }
    const std::size_t sample_base = profile_.samples.size();
    std::vector<package::LeanSample>& part_samples = part.samples.owned();
    for (const std::size_t at : next.inline_samples_) {
      part_samples[at].step_id = id_here[part_samples[at].step_id];
      inline_samples_.push_back(sample_base + at);
    }
    append_giving_back(profile_.samples.owned(), part_samples);
    for (package::LeanTile tile : part.tiles) {
      tile.first_sample += sample_base;
      profile_.tiles.push_back(tile);
    }
    handed_over_ = next.handed_over_;
    at_ = next.at_;
    return handed_over_ || (has_required(profile_schema::root, root_seen_) && finish());
  }

  [[nodiscard]] ScanStop stop() const {
    ScanStop stopped;
    stopped.source_failed = source_failed_;
    stopped.byte_offset = static_cast<std::uint64_t>(at_ - begin_);
    stopped.at_window_end = !window_.exhausted() && end_ - at_ <= window_end_margin;
    if (in_steps_table_) {
      stopped.path = indexed_name("steps", profile_.steps.empty() ? 0 : profile_.steps.size() - 1);
    } else if (in_tile_) {
      stopped.path = indexed_name("tiles", profile_.tiles.size());
      if (in_samples_) {
        stopped.path += '.';
        stopped.path += indexed_name("samples", profile_.samples.size() - tile_first_sample_);
      }
    } else {
      stopped.path = "top level";
    }
    return stopped;
  }

 private:
  static std::string indexed_name(std::string_view name, std::uint64_t index) {
    std::string text(name);
    text += '[';
    text += std::to_string(index);
    text += ']';
    return text;
  }

  // Makes the window hold at least half a window of text after the cursor, or the rest of
  // the document. The window's text never moves, so nothing read so far is invalidated.
  [[nodiscard]] bool refill() {
    if (window_.exhausted() || static_cast<std::uint64_t>(end_ - at_) >= window_bytes_ / 2) {
      return true;
    }
    const bool filled = window_.fill(at_, window_bytes_);
    end_ = window_.end();
    source_failed_ = source_failed_ || !filled;
    return filled;
  }

  // Reads one element with `read`; when it fails at the end of a window that holds less than
  // the whole document, `undo` takes back what it did, the window grows and the element is
  // read again. A failure anywhere else is the text's.
  template <typename Read, typename Undo>
  [[nodiscard]] bool whole_element(Read read, Undo undo) {
    const char* const start = at_;
    while (true) {
      if (read()) {
        return true;
      }
      if (source_failed_ || window_.exhausted() || end_ - at_ > window_end_margin) {
        return false;
      }
      undo();
      at_ = start;
      window_bytes_ = window_bytes_ > std::numeric_limits<std::uint64_t>::max() / 4
                          ? std::numeric_limits<std::uint64_t>::max()
                          : window_bytes_ * 4;
      const bool filled = window_.fill(at_, window_bytes_);
      end_ = window_.end();
      if (!filled) {
        source_failed_ = true;
        return false;
      }
    }
  }

  // Gives the text before the cursor back to the window now and then.
  void release() {
    if (static_cast<std::uint64_t>(at_ - released_at_) >= release_interval_bytes) {
      window_.release(released_at_, at_);
      released_at_ = at_;
    }
  }

  // The byte at the cursor, or NUL at the end. A NUL inside the text is never valid where
  // the grammar looks at a byte, so the two need no telling apart.
  [[nodiscard]] char peek() const noexcept { return at_ < end_ ? *at_ : '\0'; }

  void skip_space() noexcept {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) {
      ++at_;
    }
  }

  [[nodiscard]] bool take(char expected) noexcept {
    skip_space();
    if (peek() != expected) {
      return false;
    }
    ++at_;
    return true;
  }

  // A field name without escapes; the cursor is on its opening quote. Names with escapes
  // are left to the full reader.
  [[nodiscard]] bool key(std::string_view& name) noexcept {
    skip_space();
    if (peek() != '"') {
      return false;
    }
    const char* const start = ++at_;
    while (at_ < end_ && *at_ != '"') {
      const auto byte = static_cast<unsigned char>(*at_);
      if (byte == '\\' || byte < 0x20U || byte >= 0x80U) {
        return false;
      }
      ++at_;
    }
    if (at_ == end_) {
      return false;
    }
    name = std::string_view(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    return take(':');
  }

  // Walks the members of an object: `on_field(name)` reads each value. The callers mark the
  // names they meet with `first_time` and check the required ones after, so that a repeated
  // or missing field is caught.
  //
  // Between members and elements the window is refilled, so that every member and element
  // starts with half a window of text ahead.
  template <typename OnField>
  [[nodiscard]] bool object(OnField on_field) {
    if (!take('{') || !refill()) {
      return false;
    }
    if (take('}')) {
      return true;
    }
    do {
      std::string_view name;
      // A refill after the key too: a value then has half a window before the window's
      // end, so no number or word of a field outside the elements read whole is cut by it.
      if (!refill() || !key(name) || !refill() || !on_field(name)) {
        return false;
      }
      if (handed_over_) {
        return true;
      }
      if (!refill()) {
        return false;
      }
    } while (take(','));
    return take('}');
  }

  template <typename OnElement>
  [[nodiscard]] bool array(OnElement on_element) {
    if (!take('[') || !refill()) {
      return false;
    }
    if (take(']')) {
      return true;
    }
    do {
      if (!refill() || !on_element() || !refill()) {
        return false;
      }
    } while (take(','));
    return take(']');
  }

  // Marks a field as seen; false when it was seen before.
  [[nodiscard]] static bool first_time(std::uint32_t& seen, std::uint32_t bit) noexcept {
    if ((seen & bit) != 0) {
      return false;
    }
    seen |= bit;
    return true;
  }

  // Whether the fields seen include every one the object must have.
  template <typename Field, std::size_t N>
  [[nodiscard]] static bool has_required(const ObjectSchema<Field, N>& schema,
                                         std::uint32_t seen) noexcept {
    return (seen & schema.required_bits()) == schema.required_bits();
  }

  // A JSON number that is a plain whole number (no sign, fraction or exponent) no larger
  // than `maximum`.
  template <typename T>
  [[nodiscard]] bool whole_number(T& out) noexcept {
    skip_space();
    const char* const start = at_;
    std::uint64_t value = 0;
    while (at_ < end_ && *at_ >= '0' && *at_ <= '9') {
      const auto digit = static_cast<std::uint64_t>(*at_ - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        return false;
      }
      value = value * 10 + digit;
      ++at_;
    }
    // A number that runs to the end of the window may go on beyond it: not read here, so
    // that the element is read again whole.
    if (at_ == end_ && !window_.exhausted()) {
      return false;
    }
    const auto digits = static_cast<std::size_t>(at_ - start);
    if (digits == 0 || (digits > 1 && *start == '0') || value > std::numeric_limits<T>::max()) {
      return false;
    }
    // A fraction, an exponent or anything glued on is not a whole number here.
    const char next = peek();
    if (next == '.' || next == 'e' || next == 'E' || next == '-' || next == '+') {
      return false;
    }
    out = static_cast<T>(value);
    return true;
  }

  [[nodiscard]] bool literal(std::string_view word) noexcept {
    if (static_cast<std::size_t>(end_ - at_) < word.size() ||
        std::memcmp(at_, word.data(), word.size()) != 0) {
      return false;
    }
    at_ += word.size();
    if (at_ == end_ && !window_.exhausted()) {
      return false;  // "true" may go on as "trueish" beyond the window
    }
    const char next = peek();
    return !((next >= 'a' && next <= 'z') || (next >= '0' && next <= '9'));
  }

  [[nodiscard]] bool boolean(bool& out) noexcept {
    skip_space();
    if (literal("true")) {
      out = true;
      return true;
    }
    if (literal("false")) {
      out = false;
      return true;
    }
    return false;
  }

  static void append_code_point(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80U) {
      out += static_cast<char>(code_point);
    } else if (code_point < 0x800U) {
      out += static_cast<char>(0xC0U | (code_point >> 6U));
      out += static_cast<char>(0x80U | (code_point & 0x3FU));
    } else if (code_point < 0x10000U) {
      out += static_cast<char>(0xE0U | (code_point >> 12U));
      out += static_cast<char>(0x80U | ((code_point >> 6U) & 0x3FU));
      out += static_cast<char>(0x80U | (code_point & 0x3FU));
    } else {
      out += static_cast<char>(0xF0U | (code_point >> 18U));
      out += static_cast<char>(0x80U | ((code_point >> 12U) & 0x3FU));
      out += static_cast<char>(0x80U | ((code_point >> 6U) & 0x3FU));
      out += static_cast<char>(0x80U | (code_point & 0x3FU));
    }
  }

  [[nodiscard]] bool hex4(std::uint32_t& out) noexcept {
    if (end_ - at_ < 4) {
      return false;
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *at_++;
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out << 4U | digit;
    }
    return true;
  }

  // A string value, unescaped, with its text checked to be UTF-8. A lone surrogate escape
  // is left to the full reader.
  [[nodiscard]] bool string(std::string& out) {
    skip_space();
    if (peek() != '"') {
      return false;
    }
    ++at_;
    out.clear();
    const std::string_view whole(begin_, static_cast<std::size_t>(end_ - begin_));
    while (true) {
      const char* const run = at_;
      while (at_ < end_) {
        const auto byte = static_cast<unsigned char>(*at_);
        if (byte == '"' || byte == '\\' || byte < 0x20U) {
          break;
        }
        if (byte < 0x80U) {
          ++at_;
          continue;
        }
        const std::size_t length =
            common::utf8_sequence_length(whole, static_cast<std::size_t>(at_ - begin_));
        if (length == 0) {
          return false;
        }
        at_ += length;
      }
      out.append(run, static_cast<std::size_t>(at_ - run));
      if (at_ == end_ || static_cast<unsigned char>(*at_) < 0x20U) {
        return false;
      }
      if (*at_ == '"') {
        ++at_;
        return true;
      }
      ++at_;  // the backslash
      if (at_ == end_) {
        return false;
      }
      const char escape = *at_++;
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out += escape;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t code_point = 0;
          if (!hex4(code_point)) {
            return false;
          }
          if (code_point >= 0xD800U && code_point <= 0xDBFFU) {
            std::uint32_t low = 0;
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') {
              return false;
            }
            at_ += 2;
            if (!hex4(low) || low < 0xDC00U || low > 0xDFFFU) {
              return false;
            }
            code_point = 0x10000U + ((code_point - 0xD800U) << 10U) + (low - 0xDC00U);
          } else if (code_point >= 0xDC00U && code_point <= 0xDFFFU) {
            return false;
          }
          append_code_point(out, code_point);
          break;
        }
        default:
          return false;
      }
    }
  }

  template <typename Enum, std::size_t N>
  [[nodiscard]] bool word(const std::array<std::pair<std::string_view, Enum>, N>& words,
                          Enum& out) {
    if (!string(scratch_)) {
      return false;
    }
    for (const auto& [text, meaning] : words) {
      if (text == scratch_) {
        out = meaning;
        return true;
      }
    }
    return false;
  }

  [[nodiscard]] bool root() {
    const bool read = object([&](std::string_view name) { return root_field(name); });
    return read && (handed_over_ || has_required(profile_schema::root, root_seen_));
  }

  [[nodiscard]] bool root_field(std::string_view name) {
    constexpr const auto& schema = profile_schema::root;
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

  [[nodiscard]] bool steps_table() {
    has_table_ = true;
    in_steps_table_ = true;
    const bool read = array([&] {
      return whole_element([&] { return step(profile_.steps.emplace_back()); },
                           [&] { profile_.steps.pop_back(); });
    });
    in_steps_table_ = !read;  // a failure leaves the path pointing into the table
    return read;
  }

  [[nodiscard]] bool tiles() {
    if (!take('[') || !refill()) {
      return false;
    }
    return take(']') || tile_elements();
  }

  // Tile after tile to the closing bracket of the array, or to `stop_at_`, where another
  // scanner has read on: then the scan is handed over.
  [[nodiscard]] bool tile_elements() {
    do {
      if (!refill()) {
        return false;
      }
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

  [[nodiscard]] bool tile() {
    constexpr const auto& schema = profile_schema::tile;
    static_assert(schema.size() == 2, "each field of a tile is read here");
    {
      package::LeanTile tile;
      tile.first_sample = profile_.samples.size();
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
          in_samples_ = !samples_read;
          return samples_read;
        }
        return false;
      });
      if (!read || !has_required(schema, seen)) {
        return false;
      }
      tile.sample_count = profile_.samples.size() - tile.first_sample;
      profile_.tiles.push_back(tile);
      in_tile_ = false;
      report_progress();
      return true;
    }
  }

  void report_progress() {
    const auto done = static_cast<std::uint64_t>(at_ - begin_);
    if (progress_ && done - last_progress_ >= progress_interval_bytes) {
      last_progress_ = done;
      progress_(done);
    }
  }

  [[nodiscard]] bool samples() {
    return array([&] {
      const std::size_t inline_samples = inline_samples_.size();
      const bool read =
          whole_element([&] { return sample(); }, [&] { inline_samples_.resize(inline_samples); });
      if (read) {
        release();
        report_progress();
      }
      return read;
    });
  }

  [[nodiscard]] bool sample() {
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
        return first_time(seen, schema.bit(SampleField::end_cycle)) &&
               whole_number(sample.end_cycle);
      }
      if (name == schema.name(SampleField::step)) {
        return first_time(seen, schema.bit(SampleField::step)) && step_reference(sample);
      }
      return false;
    });
    if (!read || !has_required(schema, seen)) {
      return false;
    }
    profile_.samples.push_back(sample);
    return true;
  }

  // An index into the steps table, checked once the whole document is read, or a step
  // object interned among the document's inline steps.
  [[nodiscard]] bool step_reference(package::LeanSample& sample) {
    skip_space();
    if (peek() == '{') {
      package::ProfileStep inline_step;
      if (!step(inline_step)) {
        return false;
      }
      sample.step_id = inline_interner_.intern(std::move(inline_step));
      inline_samples_.push_back(profile_.samples.size());
      return true;
    }
    std::uint32_t index = 0;
    if (!whole_number(index)) {
      return false;
    }
    sample.step_id = index;
    largest_index_ = std::max<std::uint64_t>(largest_index_, std::uint64_t{index} + 1);
    return true;
  }

  [[nodiscard]] bool step(package::ProfileStep& out) {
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
        return first_time(seen, schema.bit(StepField::exchange_activities)) &&
               array([&] { return activity(out.exchange_activities.emplace_back()); });
      }
      if (name == schema.name(StepField::exchange_event_cycles)) {
        return first_time(seen, schema.bit(StepField::exchange_event_cycles)) &&
               whole_number(out.exchange_event_cycles);
      }
      if (name == schema.name(StepField::local_index)) {
        return first_time(seen, schema.bit(StepField::local_index)) &&
               whole_number(out.local_index);
      }
      return false;
    });
    return read && has_required(schema, seen);
  }

  [[nodiscard]] bool activity(package::ProfileExchangeActivity& out) {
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
        return first_time(seen, schema.bit(ActivityField::end_cycle)) &&
               whole_number(out.end_cycle);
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
  [[nodiscard]] bool finish() {
    const std::size_t table_size = profile_.steps.size();
    if (largest_index_ > 0 && (!has_table_ || largest_index_ > table_size)) {
      return false;
    }
    if (table_size > std::numeric_limits<package::StepId>::max() - inline_steps_.size()) {
      return false;
    }
    std::vector<package::LeanSample>& samples = profile_.samples.owned();
    for (const std::size_t at : inline_samples_) {
      samples[at].step_id += static_cast<package::StepId>(table_size);
    }
    profile_.steps.insert(profile_.steps.end(), std::make_move_iterator(inline_steps_.begin()),
                          std::make_move_iterator(inline_steps_.end()));
    if (progress_) {
      progress_(static_cast<std::uint64_t>(end_ - begin_));
    }
    return true;
  }

  TextWindow& window_;
  const char* begin_;
  const char* at_;
  const char* end_;
  package::LeanProfile& profile_;
  const ScanProgress& progress_;
  std::uint64_t window_bytes_;
  const char* released_at_ = begin_;
  bool source_failed_ = false;
  const char* stop_at_ = nullptr;  // where another scanner reads on; null: nowhere
  bool handed_over_ = false;
  std::uint32_t root_seen_ = 0;  // the fields of the document's object met so far
  // Where the scanner is, for a message when it stops.
  bool in_steps_table_ = false;
  bool in_tile_ = false;
  bool in_samples_ = false;
  std::uint64_t tile_first_sample_ = 0;
  std::uint64_t last_progress_ = 0;
  bool has_table_ = false;
  std::uint64_t largest_index_ = 0;  // one past the largest table index met
  std::vector<package::ProfileStep> inline_steps_;
  package::StepInterner inline_interner_{inline_steps_};
  std::vector<std::size_t> inline_samples_;  // positions of samples with an inline step
  std::string scratch_;
};

}  // namespace

std::optional<ScanStop> scan_profile(TextWindow& window, package::LeanProfile& profile,
                                     const ScanProgress& progress, std::uint64_t window_bytes) {
  Scanner scanner(window, profile, progress, window_bytes);
  if (scanner.scan()) {
    return std::nullopt;
  }
  return scanner.stop();
}

namespace {

// The first byte of a tile element at or after `from`, found by its look: a `{` that follows
// a comma and opens with the field a tile is written with first ("physical_tile"). Only a
// guess: the text may be inside a string. Null when there is none before `end`.
const char* tile_element_after(const char* from, const char* end) {
  const std::string name = '"' + std::string(profile_schema::tile.names().front()) + '"';
  const std::string_view text(from, static_cast<std::size_t>(end - from));
  for (std::size_t found = text.find(name); found != std::string_view::npos;
       found = text.find(name, found + 1)) {
    const char* at = from + found;
    const auto back_over_space = [&](const char* position) {
      while (position > from && (position[-1] == ' ' || position[-1] == '\n' ||
                                 position[-1] == '\r' || position[-1] == '\t')) {
        --position;
      }
      return position;
    };
    const char* brace = back_over_space(at);
    if (brace <= from || brace[-1] != '{') {
      continue;
    }
    const char* element = brace - 1;
    const char* before = back_over_space(element);
    if (before > from && before[-1] == ',') {
      return element;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<ScanStop> scan_profile_in_parts(TextWindow& window, package::LeanProfile& profile,
                                              const ScanProgress& progress, unsigned parts,
                                              std::uint64_t window_bytes,
                                              std::uint64_t smallest_part_bytes,
                                              unsigned* parts_joined) {
  if (parts_joined != nullptr) {
    *parts_joined = 1;
  }
  // A window that holds the whole text is read by every part as it is; one whose text comes
  // as it is read gives each part a reader of its own.
  const bool whole = window.exhausted();
  const std::uint64_t size = whole ? window.size() : window.expected_size();
  const std::uint64_t part_window_bytes = whole ? size : window_bytes;
  smallest_part_bytes = std::max<std::uint64_t>(smallest_part_bytes, 1);
  if (parts < 2 || size < 2 * smallest_part_bytes) {
    return scan_profile(window, profile, progress, part_window_bytes);
  }
  parts = static_cast<unsigned>(std::min<std::uint64_t>(parts, size / smallest_part_bytes));
  // Where each later part starts, and the window it reads through.
  std::vector<const char*> starts;
  std::vector<std::unique_ptr<TextWindow>> readers;
  for (unsigned part = 1; part < parts; ++part) {
    const char* near = window.begin() + size * part / parts;
    std::unique_ptr<TextWindow> reader;
    if (!whole) {
      reader = window.reader_at(near);
      // The look for a tile needs text at hand: a tile or two's worth.
      if (reader == nullptr || !reader->fill(near, window_bytes)) {
        break;
      }
    }
    const char* guess = tile_element_after(near, whole ? window.end() : reader->end());
    if (guess != nullptr && (starts.empty() || guess > starts.back())) {
      starts.push_back(guess);
      readers.push_back(std::move(reader));
    }
  }
  if (starts.empty()) {
    return scan_profile(window, profile, progress, part_window_bytes);
  }
  std::vector<package::LeanProfile> later_profiles(starts.size());
  const ScanProgress no_progress;
  std::vector<std::unique_ptr<Scanner>> scanners;
  scanners.push_back(std::make_unique<Scanner>(window, profile, progress, part_window_bytes));
  for (std::size_t part = 0; part < starts.size(); ++part) {
    TextWindow& reads = whole ? window : *readers[part];
    scanners.push_back(
        std::make_unique<Scanner>(reads, later_profiles[part], no_progress, part_window_bytes));
    scanners[part]->stop_at(starts[part]);
  }
  std::vector<std::uint8_t> read(scanners.size(), 0);
  {
    std::vector<std::jthread> threads;
    for (std::size_t part = 1; part < scanners.size(); ++part) {
      threads.emplace_back(
          [&, part] { read[part] = scanners[part]->scan_from_tile(starts[part - 1]) ? 1 : 0; });
    }
    read[0] = scanners[0]->scan() ? 1 : 0;
  }
  // Each part that handed over passes on to the next; the first that did not read to the
  // end. Any failure on the way is explained by one scan from the start.
  bool joined = read[0] != 0;
  std::size_t part = 1;
  for (; joined && scanners[0]->handed_over(); ++part) {
    joined = read[part] != 0 && scanners[0]->absorb(*scanners[part]);
  }
  if (joined) {
    if (parts_joined != nullptr) {
      *parts_joined = static_cast<unsigned>(part);
    }
    return std::nullopt;
  }
  scanners.clear();
  readers.clear();
  window.restart();
  return scan_profile(window, profile, progress, part_window_bytes);
}

bool scan_profile(std::string_view text, package::LeanProfile& profile,
                  const ScanProgress& progress) {
  const std::unique_ptr<TextWindow> window = fixed_text_window(text);
  return !scan_profile(*window, profile, progress, text.size());
}

}  // namespace vorn::json::detail
