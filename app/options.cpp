/*
 * Checks and conversions applied to option words before CLI11 stores them. A validator here
 * accepts a word by returning an empty string and refuses it by returning the message to show.
 */
#include "options.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace vorn::cli {

CLI::Validator unsigned_number(std::uint64_t largest) {
  return CLI::Validator(
      [largest](std::string& text) -> std::string {
        // Refuses signs, spaces and "0x" up front, so from_chars below always reads to the end of
        // the text.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
          return "'" + text + "' is not an unsigned decimal number";
        }
        // CLI11 would clamp a larger number to the largest value without a word.
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Both tests are needed: on overflow from_chars leaves `value` at 0, which the comparison
        // alone would accept.
        if (error == std::errc::result_out_of_range || value > largest) {
          return "'" + text + "' is above the largest value, " + std::to_string(largest);
        }
        return {};
      },
      "");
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
  // Static because word_choice keeps a reference to the map, which the validator uses during
  // parsing, after this function has returned.
  static const std::map<std::string, OutputFormat> words{
      {"table", OutputFormat::Table}, {"json", OutputFormat::Json}, {"csv", OutputFormat::Csv}};
  std::string default_word;
  for (const auto& [word, value] : words) {
    if (value == format) {
      default_word = word;
    }
  }
  // The default is given as a word, looked up above, so the help does not show the enumeration's
  // number.
  return command.add_option("--format", format, "Output format")
      ->transform(word_choice(words))
      ->default_str(default_word);
}

}  // namespace vorn::cli
