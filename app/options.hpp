// Option types and checks that commands share.
#pragma once

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

// A file name for -o: not empty ("-" is standard output).
[[nodiscard]] CLI::Validator output_file_name();

// Whether an -o value means standard output: none given, or "-".
[[nodiscard]] bool is_standard_output(const std::filesystem::path& path);

enum class OutputFormat { Table, Json, Csv };

// Adds `--format` (table, json or csv) to a command; `format` holds the default.
CLI::Option* add_format_option(CLI::App& command, OutputFormat& format);

}  // namespace vorn::cli
