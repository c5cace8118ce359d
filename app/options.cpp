/*
 * Turns the text of command-line options into values and gives a reason for what it refuses. A
 * validator accepts a text by returning an empty string; where a parser stands beside it, it runs
 * that parser for the verdict alone, and the value is parsed again when it is stored, so check and
 * conversion follow one rule. The functions that add options bind them by reference to the
 * caller's variables, which must outlive the parse. Checks that span several options, or need a
 * profile, take values already parsed and so belong after it.
 */
#include "options.hpp"

#include <fmt/core.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "vorn/json/profile_output.hpp"
#include "vorn/json/read.hpp"
#include "vorn/profile/comparison.hpp"

namespace vorn::cli {
namespace {

// An array keeps this order in the help, table|json|csv|html, where a std::map would sort the
// words.
constexpr std::array<std::pair<std::string_view, PageFormat>, 4> page_format_words{{
    {"table", PageFormat::Table},
    {"json", PageFormat::Json},
    {"csv", PageFormat::Csv},
    {"html", PageFormat::Html},
}};

// Named by the verdict's own word.
constexpr std::array<std::pair<std::string_view, FailOn>, 1> fail_on_words{{
    {profile::verdict_name(profile::Verdict::Slower), FailOn::Slower},
}};

}  // namespace

CLI::Validator unsigned_number(std::uint64_t largest) {
  return CLI::Validator(
      [largest](std::string& text) -> std::string {
        // With signs, spaces and letters refused here, the conversion below can fail only by
        // overflow, so `end` needs no check.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
          return "'" + text + "' is not an unsigned decimal number";
        }
        // CLI11 would clamp a larger number to the largest value without a word.
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Both tests are needed: on overflow from_chars leaves `value` at 0, so
        // 18446744073709551616 would pass the comparison with `largest` alone.
        if (error == std::errc::result_out_of_range || value > largest) {
          return "'" + text + "' is above the largest value, " + std::to_string(largest);
        }
        return {};
      },
      "");
}

std::optional<double> parse_percent(std::string_view text) {
  // One '%' at most is dropped: "2.5%" gives 2.5, "5%%" still ends in '%' and is refused, and "%"
  // alone becomes empty, which parse_number refuses.
  if (!text.empty() && text.back() == '%') {
    text.remove_suffix(1);
  }
  const auto value = parse_number<double>(text);
  // from_chars also reads "inf" and "nan"; NaN is not below 0, so the sign test alone would let it
  // through.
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
        // Stated as the negation of being inside the interval, so that NaN, for which both
        // comparisons are false, is refused too.
        if (!value || !(*value > 0.0 && *value < 1.0)) {
          return "'" + text + "' is not a number between 0 and 1, both excluded";
        }
        return {};
      },
      "NUMBER");
}

std::expected<std::set<std::uint32_t>, std::string> parse_number_list(std::string_view text) {
  std::set<std::uint32_t> numbers;
  // The loop eats `text` from the front; the messages quote the list as it was given.
  const std::string whole(text);
  std::uint64_t named = 0;  // counting repeats, so that the set never needs to grow past it
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t dash = item.find('-');
    // Without a dash both ends are the item itself, so "7" is the range 7 to 7. Only the first
    // dash splits: "1-2-3" leaves "2-3" as the last number, which does not parse.
    const std::string_view first_text = item.substr(0, dash);
    const std::string_view last_text =
        dash == std::string_view::npos ? first_text : item.substr(dash + 1);
    for (const std::string_view number : {first_text, last_text}) {
      // Digits that still do not parse can only be too large, so 4294967296 gets its own message,
      // while "4x" or an empty end falls through to the general one below.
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
    // Widened to 64 bits before the sum, since 0-4294967295 names 4294967296 numbers, which 32
    // bits would wrap to 0. Repeats count: "0-3,2-5" names 8 numbers though the set would hold 6.
    // The limit is tested before the range is inserted, so a huge range costs no memory.
    named += std::uint64_t{*last} - *first + 1;
    if (named > largest_number_list_size) {
      return std::unexpected(fmt::format("'{}' names more than {} numbers, the most a list may",
                                         whole, largest_number_list_size));
    }
    // The counter is wider than the numbers: a 32-bit one would wrap after 4294967295 and never
    // get past a range that ends there.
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

CLI::Option* add_number_list_option(CLI::App& command, const std::string& name,
                                    std::set<std::uint32_t>& numbers,
                                    const std::string& description) {
  return command
      .add_option_function<std::string>(
          name,
          [&numbers](const std::string& text) {
            // A given list replaces the default instead of adding to it. The validator has already
            // accepted the text, so the fallback to the old contents is not expected to be used.
            numbers = parse_number_list(text).value_or(numbers);
          },
          description)
      ->check(number_list());
}

CLI::Option* add_optional_number_option(CLI::App& command, const std::string& name,
                                        std::optional<std::uint64_t>& number,
                                        const std::string& description) {
  return command
      .add_option_function<std::uint64_t>(
          name, [&number](const std::uint64_t& value) { number = value; }, description)
      ->check(unsigned_number());
}

std::optional<std::string> empty_window_reason(std::optional<std::uint64_t> from,
                                               std::optional<std::uint64_t> to) {
  const std::uint64_t first = from.value_or(0);
  const std::uint64_t end = to.value_or(std::numeric_limits<std::uint64_t>::max());
  // Equal ends are empty too: --from 10 --to 10 is refused, --from 10 --to 11 passes.
  if (end > first) {
    return std::nullopt;
  }
  return fmt::format("--to must be after --from: the window from {} to {} is empty", first, end);
}

std::optional<std::uint32_t> first_missing_tile(const package::LeanProfile& profile,
                                                const std::set<std::uint32_t>& tiles) {
  // Gathered once, so that each wanted tile is a set lookup and not a scan of the profile. `tiles`
  // is sorted, so the answer is the lowest missing number.
  std::set<std::uint32_t> present;
  for (const auto& tile : profile.tiles) {
    present.insert(tile.physical_tile);
  }
  for (const std::uint32_t tile : tiles) {
    if (!present.contains(tile)) {
      return tile;
    }
  }
  return std::nullopt;
}

std::optional<synthetic::KernelSlowdown> parse_kernel_slowdown(std::string_view text) {
  // The last '=' splits, so "a=b=10" is the kernel "a=b" at 10 percent; an '=' at the very start
  // would leave no name.
  const auto equals = text.rfind('=');
  if (equals == std::string_view::npos || equals == 0) {
    return std::nullopt;
  }
  const auto percent = parse_number<std::uint32_t>(text.substr(equals + 1));
  // The whole-number parse refuses "gelu=", "gelu=2.5" and "gelu=-1"; 1000 itself is accepted.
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

std::optional<std::string> generate_refusal(const synthetic::GeneratorOptions& generator,
                                            const std::filesystem::path& path, bool inline_steps,
                                            std::uint64_t max_bytes) {
  // The path alone decides the form. For an unpacked one, `inline_steps` goes into both the size
  // test and the suggested limit, so the two describe the same document.
  if (json::profile_form_for(path) != json::ProfileForm::Packed) {
    const auto oversized = synthetic::oversized_document(generator, inline_steps, max_bytes);
    if (!oversized) {
      return std::nullopt;
    }
    return fmt::format("{}; pass --max-bytes {} to write it anyway", *oversized,
                       synthetic::document_bytes_bound(generator, inline_steps));
  }
  if (inline_steps) {
    return "--inline-steps is a form of the JSON document; a packed profile has one form";
  }
  // The limit is inclusive, so passing the suggested --max-bytes, which is the bound itself, gets
  // through this test.
  if (const std::uint64_t bound = synthetic::packed_bytes_bound(generator); bound > max_bytes) {
    return fmt::format(
        "the packed profile could take up to {} bytes, over the limit of {} bytes; pass "
        "--max-bytes {} to write it anyway",
        bound, max_bytes, bound);
  }
  return std::nullopt;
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
  // The help needs the default as a word, so it is looked up from the value `format` holds now;
  // the caller must set that before this call.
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

CLI::Option* add_page_format_option(CLI::App& command, PageFormat& format,
                                    const std::string& description) {
  // CLI11 throws when a name is added twice, so the earlier option has to go first. Removal
  // destroys it: a pointer kept from add_format_option dangles afterwards.
  if (CLI::Option* shared = command.get_option_no_throw("--format")) {
    command.remove_option(shared);
  }
  std::string default_word;
  for (const auto& [word, value] : page_format_words) {
    if (value == format) {
      default_word = word;
    }
  }
  return command.add_option("--format", format, description)
      ->transform(word_choice(page_format_words))
      ->default_str(default_word);
}

OutputFormat record_format(PageFormat format) {
  switch (format) {
    case PageFormat::Json:
      return OutputFormat::Json;
    case PageFormat::Csv:
      return OutputFormat::Csv;
    // Named instead of left to a default label, so that a compiler that checks switches over
    // enumerations can point here when a format is added.
    case PageFormat::Table:
    case PageFormat::Html:
      break;
  }
  return OutputFormat::Table;
}

CLI::Option* add_fail_on_option(CLI::App& command, FailOn& fail_on,
                                const std::string& description) {
  // FailOn::Never has no word, so it cannot be asked for; leaving the flag out keeps whatever
  // `fail_on` held.
  return command.add_option("--fail-on", fail_on, description)
      ->transform(word_choice(fail_on_words));
}

namespace {

constexpr std::string_view scale_query_prefix = "query:";

}  // namespace

std::optional<std::filesystem::path> scale_query_document(std::string_view text) {
  const auto equals = text.rfind('=');
  if (equals == std::string_view::npos || !text.starts_with(scale_query_prefix)) {
    return std::nullopt;
  }
  // The prefix holds no '=', so `equals` is at least its length and the subtraction cannot wrap.
  // "query:a=b.json=0.8" gives the path "a=b.json".
  return std::filesystem::path(
      text.substr(scale_query_prefix.size(), equals - scale_query_prefix.size()));
}

std::expected<profile::ScaleChange, Failure> parse_scale_option(std::string_view text) {
  const auto equals = text.rfind('=');
  if (equals == std::string_view::npos) {
    return std::unexpected(Failure{
        fmt::format("--scale {}: expected SELECTOR=FACTOR, such as gemm=0.8", text), exit_usage});
  }
  const std::string_view selector_text = text.substr(0, equals);
  const std::string_view factor_text = text.substr(equals + 1);
  // The factor is read before the selector, so a bad one is reported without opening a query
  // document.
  const auto factor = profile::parse_scale_factor(factor_text);
  if (!factor) {
    return std::unexpected(failure_of(factor.error(), fmt::format("--scale {}", text)));
  }
  // Tried before the general selector syntax, so a text starting with "query:" is taken as a file
  // name and does not reach parse_sample_selector.
  if (const auto query_document = scale_query_document(text)) {
    const auto filters = json::load_query_file(*query_document);
    if (!filters) {
      return std::unexpected(failure_of(filters.error()));
    }
    // The selector is given its text as typed, prefix included, beside the filters read from the
    // file.
    return profile::ScaleChange{
        .selector = profile::query_selector(*filters, std::string(selector_text)),
        .factor = *factor};
  }
  const auto selector = profile::parse_sample_selector(selector_text);
  if (!selector) {
    return std::unexpected(failure_of(selector.error(), fmt::format("--scale {}", text)));
  }
  return profile::ScaleChange{.selector = *selector, .factor = *factor};
}

}  // namespace vorn::cli
