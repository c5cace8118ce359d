// Option types and checks that commands share.
#pragma once

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "vorn/synthetic/generate.hpp"

namespace vorn::cli {

// Turns a word into its enumeration value; `words` is a lasting range of (word, value)
// pairs. The help lists the words alone: CLI11 would print the one-byte values as
// characters.
template <typename Words>
CLI::Validator word_choice(const Words& words) {
  std::string listing;
  for (const auto& [word, value] : words) {
    listing += listing.empty() ? "" : "|";
    listing += word;
  }
  return CLI::Validator(
      [&words](std::string& text) {
        for (const auto& [word, value] : words) {
          if (text == word) {
            text = std::to_string(static_cast<int>(value));
            return std::string();
          }
        }
        std::string known;
        for (const auto& [word, value] : words) {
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

// NAME=PERCENT ("gelu=10"): a kernel made this many percent slower, a whole number up to
// 1000; NAME is all before the last '=' and not empty.
[[nodiscard]] std::optional<synthetic::KernelSlowdown> parse_kernel_slowdown(std::string_view text);

// Takes what `parse_kernel_slowdown` takes.
[[nodiscard]] CLI::Validator kernel_slowdown();

// A file name for -o: not empty ("-" is standard output).
[[nodiscard]] CLI::Validator output_file_name();

// Whether an -o value means standard output: none given, or "-".
[[nodiscard]] bool is_standard_output(const std::filesystem::path& path);

enum class OutputFormat { Table, Json, Csv };

// Adds `--format` (table, json or csv) to a command; `format` holds the default.
CLI::Option* add_format_option(CLI::App& command, OutputFormat& format);

}  // namespace vorn::cli
