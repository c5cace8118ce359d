// The fast reader of profile documents.
//
// A profile document is mostly a few million small sample objects. The scanner reads the
// text once, front to back, straight into the lean form: no index of the document, no
// per-sample allocation, nothing but the samples array and the steps growing in memory.
// It is strict, but it does not explain: on anything it does not accept (malformed or
// unusual JSON, a value out of range, an unknown or repeated field, an index beyond the
// steps table) it gives up, and the full reader (profile_reader.hpp) reads the document
// again and says exactly what is wrong, or accepts what the scanner chose not to handle. So
// every document gives the full reader's result; the scanner only makes valid documents
// fast. Both take the document's field names from profile_schema.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/io/error.hpp"
#include "vorn/package/lean_profile.hpp"

namespace vorn::io::detail {
class TextWindow;
}  // namespace vorn::io::detail

namespace vorn::json::detail {

// The scanner reads through the text window of the document (src/io/document_text.hpp).
using io::detail::TextWindow;

// Called now and then with the number of bytes of text scanned so far.
using ScanProgress = std::function<void(std::uint64_t bytes_done)>;

// Where and why a scan stopped short of a whole document.
struct ScanStop {
  bool source_failed = false;     // the window could not be filled: its `error()` says why
  std::uint64_t byte_offset = 0;  // where the scanner stopped
  std::string path;               // the JSON path of what it was reading there
  // It stopped at the end of its window, inside something longer than the window that only
  // samples and steps are read whole for: the fault may lie further on.
  bool at_window_end = false;
};

// Fills `profile` from the document in `window`, asking the window for `window_bytes` of
// text at a time and giving back the text behind it; an element longer than that is read
// whole by asking for more. Returns nothing when the whole document is one the scanner
// accepts; otherwise where it stopped, with `profile` in an unspecified state.
[[nodiscard]] std::optional<ScanStop> scan_profile(TextWindow& window,
                                                   package::LeanProfile& profile,
                                                   const ScanProgress& progress,
                                                   std::uint64_t window_bytes);

// The same on up to `parts` threads, for a window that holds the whole document or whose
// text readers of different parts may read at once (`TextWindow::reader_at`): each thread
// reads from a tile element found by its look to the next, and the parts are joined as if
// one scanner had read them all (step ids, order and errors alike). Where the guesses do
// not line up, or anything fails, one scan from the start decides. Any other window is read
// by one scan, `window_bytes` at a time, as are the parts of a window read through readers.
// Parts are at least `smallest_part_bytes` long: below some megabytes a thread costs more
// than it saves. `parts_joined`, when given, is set to the number of parts whose reading
// made the profile (1 when one scan did).
[[nodiscard]] std::optional<ScanStop> scan_profile_in_parts(
    TextWindow& window, package::LeanProfile& profile, const ScanProgress& progress, unsigned parts,
    std::uint64_t window_bytes, std::uint64_t smallest_part_bytes = std::uint64_t{32} << 20U,
    unsigned* parts_joined = nullptr);

// The same over text in memory: true when the whole of `text` is a profile document that
// the scanner accepts.
[[nodiscard]] bool scan_profile(std::string_view text, package::LeanProfile& profile,
                                const ScanProgress& progress = {});

// The full reader alone, without the scanner in front of it: what the scanner must agree
// with on every document it accepts. Defined in read.cpp.
[[nodiscard]] std::expected<package::LeanProfile, io::Error> read_profile_fully(
    std::string_view text, std::string_view source_name);

}  // namespace vorn::json::detail
