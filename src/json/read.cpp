// The entry points of reading: a document's text is got (document_text.hpp), scanned by the
// fast reader (profile_scanner.hpp) and, on anything the scanner does not take, read again by
// the full reader (profile_reader.hpp, options_reader.hpp), which gives the exact error.
#include "vorn/json/read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "io/document_text.hpp"
#include "options_reader.hpp"
#include "profile_reader.hpp"
#include "profile_scanner.hpp"
#include "read_errors.hpp"
#include "simdjson_on_demand.hpp"
#include "vorn/packed/packed_profile.hpp"
#include "vorn/profile/analyses.hpp"

namespace vorn::json {

namespace {

namespace od = simdjson::ondemand;
using detail::binary_data_error;
using detail::binary_sniff_bytes;
using detail::ProfileReader;
using QueryReader = detail::OptionsReader<profile::Query>;
using simdjson::error_code;

// RFC 8259 lets a reader ignore a byte order mark; blanking it keeps byte offsets true.
void blank_byte_order_mark(char* text, std::size_t size) {
  if (size >= 3 && std::string_view(text, 3) == "\xEF\xBB\xBF") {
    std::fill_n(text, 3, ' ');
  }
}

// Whether the text begins, after a byte order mark and white space, with what may start a
// JSON value, or with too little to tell. Text that does not (`yes` prints y after y) is
// explained from its first bytes: the fault is there, whatever follows.
bool starts_like_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first == std::string_view::npos ||
         std::string_view("{[\"-0123456789tfn").find(text[first]) != std::string_view::npos;
}

template <typename Record, typename DocumentReader>
std::expected<Record, io::Error> parse(simdjson::padded_string_view text,
                                       std::string_view source_name,
                                       const io::LoadProgress* progress = nullptr) {
  if (auto binary = binary_data_error(std::string_view(text), source_name)) {
    return std::unexpected(std::move(*binary));
  }
  DocumentReader reader(source_name, std::string_view(text), progress);
  // One parser per thread, kept between loads: its buffers grow to the largest document
  // read so far, and mapping fresh memory for them costs more than parsing a large
  // document does. Loads never nest, so one parser per thread is enough.
  thread_local od::parser parser;
  od::document document;
  if (const error_code code = parser.iterate(text).get(document)) {
    return std::unexpected(std::move(reader).parse_error(code));
  }
  Record record;
  if (!reader.read(document, record)) {
    return std::unexpected(std::move(reader).take_error());
  }
  if (progress != nullptr && *progress) {
    (*progress)(io::LoadStage::Parsing, text.size(), text.size());
  }
  return record;
}

// The full reader's limit: its index of the text counts in 32 bits.
constexpr std::uint64_t full_reader_maximum_bytes = simdjson::SIMDJSON_MAXSIZE_BYTES;

// The full reader over a padded copy of the text: it reports the exact error, or reads
// what the scanner chose not to handle.
template <typename Record, typename DocumentReader>
std::expected<Record, io::Error> parse_copy(std::string_view text, std::string_view source,
                                            const io::LoadProgress* progress = nullptr) {
  simdjson::padded_string padded(text);
  if (padded.data() == nullptr && !text.empty()) {
    return std::unexpected(
        io::Error{io::ErrorKind::OutOfMemory, fmt::format("{}: out of memory", source)});
  }
  blank_byte_order_mark(padded.data(), padded.size());
  return parse<Record, DocumentReader>(padded, source, progress);
}

// What the scanner could not read, explained by the full reader, which reads the document
// again from its start (or reads it, when it is valid in a way the scanner leaves to it).
std::expected<package::LeanProfile, io::Error> read_fully(io::detail::TextWindow& window,
                                                          const detail::ScanStop& stopped,
                                                          std::string_view source,
                                                          const std::filesystem::path* path,
                                                          const io::LoadOptions& options) {
  if (stopped.source_failed) {
    return std::unexpected(*window.error());
  }
  // A binary file, or text that is no JSON from its first byte, is told from what is at
  // hand, without reading an endless stream to its end first. (Text already given back is
  // not at hand; the scanner read past it, so it was neither.)
  if (window.keeps_text()) {
    const std::string_view at_hand(window.begin(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                                       window.size(), binary_sniff_bytes)));
    if (auto binary = binary_data_error(at_hand, source)) {
      return std::unexpected(std::move(*binary));
    }
    if (!starts_like_json(at_hand) && !window.exhausted()) {
      return parse_copy<package::LeanProfile, ProfileReader>(at_hand, source);
    }
  }
  const auto beyond_the_full_reader = [&] {
    // The full reader cannot hold such a document: say where the scanner stopped.
    return std::unexpected(io::Error{
        io::ErrorKind::Invalid,
        fmt::format("{}: {}: expected a profile document as the format describes, got text the "
                    "reader does not take {} byte offset {} (a document of 4 GiB or more is read "
                    "by the fast reader alone, which says no more)",
                    source, stopped.path, stopped.at_window_end ? "after" : "at",
                    stopped.byte_offset)});
  };
  // The rest of a window's text read and handed to the full reader.
  const auto explain_whole =
      [&](io::detail::TextWindow& whole) -> std::expected<package::LeanProfile, io::Error> {
    auto text = io::detail::whole_text(
        whole, source, std::min(full_reader_maximum_bytes, options.maximum_document_bytes));
    if (!text) {
      if (text.error().kind == io::ErrorKind::TooLarge) {
        return beyond_the_full_reader();
      }
      return std::unexpected(std::move(text.error()));
    }
    return parse_copy<package::LeanProfile, ProfileReader>(*text, source);
  };
  if (window.keeps_text()) {
    if (window.exhausted()) {
      if (window.size() > full_reader_maximum_bytes) {
        return beyond_the_full_reader();
      }
      return parse_copy<package::LeanProfile, ProfileReader>(
          std::string_view(window.begin(), static_cast<std::size_t>(window.size())), source);
    }
    return explain_whole(window);
  }
  if (path != nullptr && window.can_reopen()) {
    auto again = io::detail::open_document(
        *path, io::detail::window_options(options.maximum_document_bytes));
    if (!again) {
      return std::unexpected(std::move(again.error()));
    }
    return explain_whole(*again->window);
  }
  return beyond_the_full_reader();
}

std::expected<package::LeanProfile, io::Error> read_profile(io::detail::TextWindow& window,
                                                            std::string_view source,
                                                            const std::filesystem::path* path,
                                                            const io::LoadOptions& options) {
  package::LeanProfile profile;
  detail::ScanProgress scan_progress;
  if (options.progress && window.exhausted()) {
    scan_progress = [&](std::uint64_t done) {
      options.progress(io::LoadStage::Parsing, done, window.size());
    };
  }
  const unsigned threads = options.threads == 0 ? io::available_cores() : options.threads;
  const auto stopped =
      threads > 1 ? detail::scan_profile_in_parts(window, profile, scan_progress, threads,
                                                  options.window_bytes)
                  : detail::scan_profile(window, profile, scan_progress, options.window_bytes);
  if (!stopped) {
    return profile;
  }
  return read_fully(window, *stopped, source, path, options);
}

}  // namespace

namespace detail {

std::expected<package::LeanProfile, io::Error> read_profile_fully(std::string_view text,
                                                                  std::string_view source_name) {
  return parse_copy<package::LeanProfile, ProfileReader>(text, source_name);
}

}  // namespace detail

std::expected<package::LeanProfile, io::Error> load_profile(std::string_view json,
                                                            std::string_view source_name) {
  const std::unique_ptr<io::detail::TextWindow> window = io::detail::fixed_text_window(json);
  return read_profile(*window, source_name, nullptr, {});
}

std::expected<package::LeanProfile, io::Error> load_profile_bytes(std::string_view bytes,
                                                                  std::string_view source_name,
                                                                  const io::LoadOptions& options) {
  if (packed::is_packed_profile(bytes)) {
    return packed::load_packed_profile(bytes, source_name);
  }
  const io::detail::Encoding encoding = io::detail::encoding_of(bytes);
  if (encoding != io::detail::Encoding::Gzip && encoding != io::detail::Encoding::Zstd) {
    const std::unique_ptr<io::detail::TextWindow> window = io::detail::fixed_text_window(bytes);
    return read_profile(*window, source_name, nullptr, options);
  }
  auto document =
      io::detail::open_bytes(std::string(bytes), std::string(source_name),
                             io::detail::window_options(options.maximum_document_bytes));
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  return read_profile(*document->window, document->source_name, nullptr, options);
}

std::expected<package::LeanProfile, io::Error> load_profile_file(const std::filesystem::path& path,
                                                                 const io::LoadOptions& options) {
  if (packed::is_packed_profile_file(path)) {
    return packed::load_packed_profile_file(path, options.progress);
  }
  io::detail::WindowOptions window_options =
      io::detail::window_options(options.maximum_document_bytes);
  const unsigned threads = options.threads == 0 ? io::available_cores() : options.threads;
  if (threads > 1) {
    window_options.read_ahead_bytes = 4 * options.window_bytes;
  }
  if (options.progress) {
    window_options.progress = [&](std::uint64_t done, std::uint64_t total) {
      // A stream's size is known only at its end: until then the total grows with it.
      options.progress(io::LoadStage::Reading, done, std::max(done, total));
    };
  }
  auto document = io::detail::open_document(path, window_options);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  return read_profile(*document->window, document->source_name, &path, options);
}

std::expected<package::LeanProfile, io::Error> load_profile_file(const std::filesystem::path& path,
                                                                 const io::LoadProgress& progress) {
  return load_profile_file(path, io::LoadOptions{.progress = progress});
}

template <fields::DeclaredOptions Options>
std::expected<Options, io::Error> load_options(std::string_view json,
                                               std::string_view source_name) {
  return parse_copy<Options, detail::OptionsReader<Options>>(json, source_name);
}

namespace detail {

// The reader of every analysis's options is made here, where the readers are: the table's
// external linkage keeps each one in the library for the front ends that name it.
template <typename... Options>
constexpr auto options_loaders_of(std::type_identity<std::tuple<Options...>> /*unused*/) {
  return std::tuple{&load_options<Options>...};
}
using OptionsLoaders =
    decltype(options_loaders_of(std::type_identity<profile::AnalysisOptionRecords>{}));
extern const OptionsLoaders options_loaders;
const OptionsLoaders options_loaders =
    options_loaders_of(std::type_identity<profile::AnalysisOptionRecords>{});

}  // namespace detail

std::expected<profile::Query, io::Error> load_query(std::string_view json,
                                                    std::string_view source_name) {
  return load_options<profile::Query>(json, source_name);
}

std::expected<profile::Query, io::Error> load_query_file(const std::filesystem::path& path) {
  auto document =
      io::detail::open_document(path, io::detail::window_options(full_reader_maximum_bytes));
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  auto text =
      io::detail::whole_text(*document->window, document->source_name, full_reader_maximum_bytes);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return parse_copy<profile::Query, QueryReader>(*text, document->source_name);
}

}  // namespace vorn::json
