#include "options.hpp"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <utility>

namespace vorn::cli {

CLI::Validator unsigned_number(std::uint64_t largest) {
  return CLI::Validator(
      [largest](std::string& text) -> std::string {
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
          return "'" + text + "' is not an unsigned decimal number";
        }
        // CLI11 would clamp a larger number to the largest value without a word.
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc::result_out_of_range || value > largest) {
          return "'" + text + "' is above the largest value, " + std::to_string(largest);
        }
        return {};
      },
      "");
}

std::optional<double> parse_percent(std::string_view text) {
  if (!text.empty() && text.back() == '%') {
    text.remove_suffix(1);
  }
  const auto value = parse_number<double>(text);
  if (!value || !std::isfinite(*value) || *value < 0.0) {
    return std::nullopt;
  }
  return value;
}

CLI::Validator percentage() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return parse_percent(text) ? std::string()
                                   : "'" + text + "' is not a percentage of at least 0";
      },
      "PERCENT");
}

CLI::Validator open_unit_interval() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const auto value = parse_number<double>(text);
        if (!value || !(*value > 0.0 && *value < 1.0)) {
          return "'" + text + "' is not a number between 0 and 1, both excluded";
        }
        return {};
      },
      "NUMBER");
}

std::expected<std::set<std::uint32_t>, std::string> parse_number_list(std::string_view text) {
  std::set<std::uint32_t> numbers;
  const std::string whole(text);
  std::uint64_t named = 0;  // counting repeats, so that the set never needs to grow past it
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t dash = item.find('-');
    const std::string_view first_text = item.substr(0, dash);
    const std::string_view last_text =
        dash == std::string_view::npos ? first_text : item.substr(dash + 1);
    for (const std::string_view number : {first_text, last_text}) {
      if (!number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos &&
          !parse_number<std::uint32_t>(number)) {
        return std::unexpected(fmt::format("'{}' is above the largest value, 4294967295", number));
      }
    }
    const auto first = parse_number<std::uint32_t>(first_text);
    const auto last = parse_number<std::uint32_t>(last_text);
    if (!first || !last || *last < *first) {
      return std::unexpected("'" + whole + "' is not a list like 0-15,32 of unsigned numbers");
    }
    named += std::uint64_t{*last} - *first + 1;
    if (named > largest_number_list_size) {
      return std::unexpected(fmt::format("'{}' names more than {} numbers, the most a list may",
                                         whole, largest_number_list_size));
    }
    for (std::uint64_t value = *first; value <= *last; ++value) {
      numbers.insert(static_cast<std::uint32_t>(value));
    }
  }
  return numbers;
}

CLI::Validator number_list() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto numbers = parse_number_list(text);
        return numbers ? std::string() : std::move(numbers.error());
      },
      "LIST");
}

std::optional<synthetic::KernelSlowdown> parse_kernel_slowdown(std::string_view text) {
  const auto equals = text.rfind('=');
  if (equals == std::string_view::npos || equals == 0) {
    return std::nullopt;
  }
  const auto percent = parse_number<std::uint32_t>(text.substr(equals + 1));
  if (!percent || *percent > 1000) {
    return std::nullopt;
  }
  return synthetic::KernelSlowdown{.kernel = std::string(text.substr(0, equals)),
                                   .percent = *percent};
}

CLI::Validator kernel_slowdown() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return parse_kernel_slowdown(text)
                   ? std::string()
                   : "'" + text + "' is not NAME=PERCENT with a whole percent up to 1000";
      },
      "NAME=PERCENT");
}

CLI::Validator output_file_name() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return text.empty() ? "an empty file name; - is standard output" : std::string();
      },
      "FILE");
}

bool is_standard_output(const std::filesystem::path& path) {
  return path.empty() || path == "-";
}

CLI::Option* add_format_option(CLI::App& command, OutputFormat& format) {
  static const std::map<std::string, OutputFormat> words{
      {"table", OutputFormat::Table}, {"json", OutputFormat::Json}, {"csv", OutputFormat::Csv}};
  std::string default_word;
  for (const auto& [word, value] : words) {
    if (value == format) {
      default_word = word;
    }
  }
  return command.add_option("--format", format, "Output format")
      ->transform(word_choice(words))
      ->default_str(default_word);
}

}  // namespace vorn::cli
