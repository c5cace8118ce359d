// Option types and checks that commands share.
#pragma once

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "command.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/profile/whatif.hpp"
#include "vorn/synthetic/generate.hpp"

namespace vorn::cli {

// Turns a word into its enumeration value; `words` is a range of (word, value) pairs, in
// the order the help lists them. The help lists the words alone: CLI11 would print the
// one-byte values as characters.
template <typename Words>
CLI::Validator word_choice(const Words& listed) {
  using Value = std::remove_cvref_t<decltype(std::get<1>(*std::begin(listed)))>;
  auto words = std::make_shared<std::vector<std::pair<std::string, Value>>>();
  std::string listing;
  for (const auto& [word, value] : listed) {
    words->emplace_back(word, value);
    listing += listing.empty() ? "" : "|";
    listing += word;
  }
  return CLI::Validator(
      [words](std::string& text) {
        for (const auto& [word, value] : *words) {
          if (text == word) {
            text = std::to_string(static_cast<int>(value));
            return std::string();
          }
        }
        std::string known;
        for (const auto& [word, value] : *words) {
          known += known.empty() ? "" : ", ";
          known += word;
        }
        return "'" + text + "' is not one of " + known;
      },
      listing);
}

// The whole of `text` as a number; nothing when it is empty or any of it is not the number.
template <typename Number>
[[nodiscard]] std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Only decimal digits, up to `largest`: CLI11 would read "-1" into an unsigned option as its
// largest value, and say only that it could not convert a number too large for its type.
[[nodiscard]] CLI::Validator unsigned_number(
    std::uint64_t largest = std::numeric_limits<std::uint64_t>::max());

// A percentage: a decimal number of at least 0, optionally followed by '%' ("5", "2.5%").
[[nodiscard]] std::optional<double> parse_percent(std::string_view text);

// Takes what `parse_percent` takes.
[[nodiscard]] CLI::Validator percentage();

// A decimal number between 0 and 1, both excluded (a test's level).
[[nodiscard]] CLI::Validator open_unit_interval();

// The most numbers a list may name, all its ranges together: each becomes an entry of a
// set, so the bound is one of memory.
inline constexpr std::uint64_t largest_number_list_size = std::uint64_t{1} << 20U;

// "0-3,7" is {0, 1, 2, 3, 7}: unsigned 32-bit numbers and ranges of them, first to last,
// apart by commas; "" is the empty set. Else why the text is not such a list.
[[nodiscard]] std::expected<std::set<std::uint32_t>, std::string> parse_number_list(
    std::string_view text);

// Takes what `parse_number_list` takes, and says why not.
[[nodiscard]] CLI::Validator number_list();

// Adds an option whose value is a number list into `numbers` (checked by `number_list`).
CLI::Option* add_number_list_option(CLI::App& command, const std::string& name,
                                    std::set<std::uint32_t>& numbers,
                                    const std::string& description);

// Adds an option of an unsigned number that is absent unless given.
CLI::Option* add_optional_number_option(CLI::App& command, const std::string& name,
                                        std::optional<std::uint64_t>& number,
                                        const std::string& description);

// Why `--from` and `--to` make an empty window of offsets, given both ends or one against
// the other's default (`--to 0`; `--from` at the largest offset); nothing when they do not.
[[nodiscard]] std::optional<std::string> empty_window_reason(std::optional<std::uint64_t> from,
                                                             std::optional<std::uint64_t> to);

// The first of `tiles` (physical numbers) that `profile` has no tile of, if any.
[[nodiscard]] std::optional<std::uint32_t> first_missing_tile(const package::LeanProfile& profile,
                                                              const std::set<std::uint32_t>& tiles);

// NAME=PERCENT ("gelu=10"): a kernel made this many percent slower, a whole number up to
// 1000; NAME is all before the last '=' and not empty.
[[nodiscard]] std::optional<synthetic::KernelSlowdown> parse_kernel_slowdown(std::string_view text);

// Takes what `parse_kernel_slowdown` takes.
[[nodiscard]] CLI::Validator kernel_slowdown();

// Why `generate` refuses, before any work, to write the profile of `generator` to `path`:
// inline steps asked of a packed profile, or an output that could be larger than
// `max_bytes` (measured before compression, from an upper estimate), with the --max-bytes
// that would let it through. Nothing when it may go ahead.
[[nodiscard]] std::optional<std::string> generate_refusal(
    const synthetic::GeneratorOptions& generator, const std::filesystem::path& path,
    bool inline_steps, std::uint64_t max_bytes);

// A file name for -o: not empty ("-" is standard output).
[[nodiscard]] CLI::Validator output_file_name();

// Whether an -o value means standard output: none given, or "-".
[[nodiscard]] bool is_standard_output(const std::filesystem::path& path);

enum class OutputFormat { Table, Json, Csv };

// Adds `--format` (table, json or csv) to a command; `format` holds the default.
CLI::Option* add_format_option(CLI::App& command, OutputFormat& format);

// The formats of a command that also writes a page: those of every analysis, and html.
enum class PageFormat : std::uint8_t { Table, Json, Csv, Html };

// Replaces the `--format` of `command`, if it has one, by one that also takes "html";
// `format` holds the default.
CLI::Option* add_page_format_option(CLI::App& command, PageFormat& format,
                                    const std::string& description);

// The format of the result record that `format` writes; a page writes none and gives
// the table.
[[nodiscard]] OutputFormat record_format(PageFormat format);

// The verdict that `--fail-on` names: the program exits with its own status when some
// group has it.
enum class FailOn : std::uint8_t { Never, Slower };

// Adds `--fail-on` (slower).
CLI::Option* add_fail_on_option(CLI::App& command, FailOn& fail_on, const std::string& description);

// The query document a `--scale` of the form "query:FILE=FACTOR" reads, if it is one.
[[nodiscard]] std::optional<std::filesystem::path> scale_query_document(std::string_view text);

// A `--scale` of whatif: "SELECTOR=FACTOR", split at the last '=' so that a selector may
// hold one; "query:FILE=FACTOR" takes the step filters of a query document, which a
// failure to read makes a failure of the run rather than of the command line.
[[nodiscard]] std::expected<profile::ScaleChange, Failure> parse_scale_option(
    std::string_view text);

}  // namespace vorn::cli
