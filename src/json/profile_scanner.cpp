// The scanner's entry points: one grammar over the whole window, or several over parts of
// it at once, joined as if one had read them all. The scanner itself is three units: its
// hold on the window (scanner_window.hpp), its tokens (scanner_lexer.hpp) and the profile
// document's grammar (scanner_grammar.hpp, scanner_grammar.cpp).
#include "profile_scanner.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "io/document_text.hpp"
#include "profile_schema.hpp"
#include "scanner_grammar.hpp"

namespace vorn::json::detail {

using io::detail::fixed_text_window;

std::optional<ScanStop> scan_profile(TextWindow& window, package::LeanProfile& profile,
                                     const ScanProgress& progress, std::uint64_t window_bytes) {
  ProfileGrammar scanner(window, profile, progress, window_bytes);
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
  std::vector<std::unique_ptr<ProfileGrammar>> scanners;
  scanners.push_back(
      std::make_unique<ProfileGrammar>(window, profile, progress, part_window_bytes));
  for (std::size_t part = 0; part < starts.size(); ++part) {
    TextWindow& reads = whole ? window : *readers[part];
    scanners.push_back(std::make_unique<ProfileGrammar>(reads, later_profiles[part], no_progress,
                                                        part_window_bytes));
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
