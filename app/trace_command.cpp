#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "command.hpp"
#include "options.hpp"
#include "runner.hpp"
#include "vorn/json/trace.hpp"

namespace vorn::cli {
namespace {

struct TraceCommandOptions {
  AnalysisOptions analysis;  // the profile, -o and --stats; a trace has one format
  std::string tiles;
  std::string phases;
  std::uint64_t from_offset = 0;
  std::uint64_t to_offset = 0;
  std::uint64_t max_events = json::TraceOptions{}.max_events;

  CLI::Option* from_option = nullptr;
  CLI::Option* to_option = nullptr;
};

// "0-3,7" is {0, 1, 2, 3, 7}; nothing when the text is not such a list.
std::optional<std::set<std::uint32_t>> number_list(std::string_view text) {
  std::set<std::uint32_t> numbers;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t dash = item.find('-');
    const auto first = parse_number<std::uint32_t>(item.substr(0, dash));
    const auto last =
        dash == std::string_view::npos ? first : parse_number<std::uint32_t>(item.substr(dash + 1));
    if (!first || !last || *last < *first || *last - *first >= 1U << 20U) {
      return std::nullopt;
    }
    for (std::uint64_t value = *first; value <= *last; ++value) {
      numbers.insert(static_cast<std::uint32_t>(value));
    }
  }
  return numbers;
}

CLI::Validator list_of_numbers() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return number_list(text) ? std::string()
                                 : "'" + text + "' is not a list like 0-15,32 of unsigned numbers";
      },
      "LIST");
}

Outcome run_trace(const TraceCommandOptions& options) {
  const std::filesystem::path& profile_path = options.analysis.profile_paths.front();
  json::TraceOptions cut;
  cut.tiles = number_list(options.tiles).value_or(std::set<std::uint32_t>{});
  cut.phases = number_list(options.phases).value_or(std::set<std::uint32_t>{});
  if (options.from_option->count() > 0) {
    cut.from_offset = options.from_offset;
  }
  if (options.to_option->count() > 0) {
    cut.to_offset = options.to_offset;
  }
  if (cut.from_offset && cut.to_offset && *cut.to_offset <= *cut.from_offset) {
    return std::unexpected(Failure{"--to must be after --from", exit_usage});
  }
  cut.max_events = options.max_events;
  cut.process_name = profile_display_name(profile_path);

  RunStatistics statistics;
  auto profiles =
      load_profiles(options.analysis.profile_paths, options.analysis.reading, statistics);
  if (!profiles) {
    return std::unexpected(std::move(profiles.error()));
  }
  const package::LeanProfile& profile = profiles->front();
  std::set<std::uint32_t> present;
  for (const auto& tile : profile.tiles) {
    present.insert(tile.physical_tile);
  }
  for (const std::uint32_t tile : cut.tiles) {
    if (!present.contains(tile)) {
      return std::unexpected(Failure{
          fmt::format("{}: no tile {} in the profile (--tiles)", profile_path.string(), tile)});
    }
  }

  const auto started = std::chrono::steady_clock::now();
  std::string out;
  const auto written = json::write_trace(out, profile, cut);
  statistics.analysis_time = std::chrono::steady_clock::now() - started;
  if (!written) {
    const json::TraceError& error = written.error();
    if (error.code == json::TraceErrorCode::TooManyEvents) {
      return std::unexpected(Failure{fmt::format(
          "the trace would hold {} events, more than --max-events {}; cut it with --tiles, "
          "--phases or --from/--to, or raise --max-events",
          error.event_count, error.max_events)});
    }
    return std::unexpected(Failure{json::error_message(error)});
  }
  out += '\n';
  if (auto delivered = deliver(options.analysis, out, statistics); !delivered) {
    return delivered;
  }
  if (options.analysis.statistics) {
    fmt::print(stderr, "output:   {} events, {:.1f} MB\n", json::total_events(*written),
               static_cast<double>(out.size()) / 1e6);
  }
  return {};
}

}  // namespace

Command add_trace_command(CLI::App& program) {
  auto options = std::make_shared<TraceCommandOptions>();
  CLI::App* command = program.add_subcommand(
      "trace", "Write the profile as a trace for a trace viewer (Perfetto UI, chrome://tracing)");
  command->footer(R"(One thread per tile, one event per sample, the roles of each exchange nested
inside its step, and the last tile to arrive at each exchange marked. Times are microseconds
at the profile's clock (cycles when the clock is 0); --from and --to are cycles from the
profile's first entry, as the exchanges command counts them. Open the file at
ui.perfetto.dev (Open trace file); it stays on your machine.

Examples:
  vorn-profile trace run.json -o run.trace.json
  vorn-profile trace large.json --tiles 0-63 --phases 10-20 -o part.trace.json
  vorn-profile trace large.json --from 2000000 --to 3000000 -o window.trace.json)");
  add_document_options(*command, options->analysis, "trace");
  command->add_option("--tiles", options->tiles, "Keep only these physical tiles, e.g. 0-15,32")
      ->check(list_of_numbers());
  command->add_option("--phases", options->phases, "Keep only steps of these phases, e.g. 3,5-9")
      ->check(list_of_numbers());
  options->from_option = command
                             ->add_option("--from", options->from_offset,
                                          "Keep only samples that end after this offset (cycles)")
                             ->check(unsigned_number());
  options->to_option = command
                           ->add_option("--to", options->to_offset,
                                        "Keep only samples that start before this offset (cycles)")
                           ->check(unsigned_number());
  command
      ->add_option("--max-events", options->max_events,
                   "Refuse to write a trace of more events than this")
      ->check(unsigned_number())
      ->capture_default_str();
  return {command, [options] { return run_trace(*options); }};
}

}  // namespace vorn::cli
