/*
 * Implements the `query` subcommand: it loads a profile, runs one query over it and prints the
 * result as a table, CSV or JSON. add_query_command binds the options to a shared QueryOptions and
 * registers a callback, which CLI11 runs once the subcommand has been parsed. run_query then has
 * build_query merge the query document with the options given, loads the profile, times the
 * analysis and renders into one string that is written at the end. The CLI::Option pointers kept
 * beside the values tell a given option from a default, so they must be set before the callback
 * runs.
 */
#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "common.hpp"
#include "table.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/write.hpp"
#include "vorn/profile/query.hpp"

namespace vorn::cli {
namespace {

using profile::GroupBy;
using profile::SortBy;
using profile::StepKind;

// What the command line says; an option counts only when it was given.
struct QueryOptions {
  std::filesystem::path profile_path;
  std::filesystem::path query_path;
  OutputFormat format = OutputFormat::Table;
  bool statistics = false;

  // These initial values reach a query only if the option was given; otherwise the document's
  // field or the default of profile::Query holds, so changing them here does not change the
  // command's defaults.
  GroupBy group_by = GroupBy::Kernel;
  SortBy sort_by = SortBy::PhaseCycles;
  StepKind kind = StepKind::Compute;
  std::string kernel;
  std::string operation_contains;
  std::vector<std::uint32_t> tiles;
  std::vector<std::uint32_t> phases;
  std::vector<std::string> metadata;
  std::string metadata_key;
  // 0 is an offset a user can ask for, so the value alone cannot mean "not set"; at_offset_option
  // decides.
  std::uint64_t at_offset = 0;
  std::uint64_t limit = 0;
  std::uint64_t sample_limit = 0;
  bool shared_clock = false;

  // Owned by the CLI::App and valid only as long as it lives. add_query_command fills them in, and
  // a null one counts as not given.
  CLI::Option* query_option = nullptr;
  CLI::Option* group_by_option = nullptr;
  CLI::Option* sort_by_option = nullptr;
  CLI::Option* kind_option = nullptr;
  CLI::Option* kernel_option = nullptr;
  CLI::Option* operation_option = nullptr;
  CLI::Option* tile_option = nullptr;
  CLI::Option* phase_option = nullptr;
  CLI::Option* metadata_option = nullptr;
  CLI::Option* metadata_key_option = nullptr;
  CLI::Option* at_offset_option = nullptr;
  CLI::Option* shared_clock_option = nullptr;
  CLI::Option* limit_option = nullptr;
  CLI::Option* sample_limit_option = nullptr;
};

// The words accepted on the command line and their values. word_choice gets these maps for
// --group-by, --sort-by and --kind, so a new enumerator needs a word here before it can be chosen
// there.
const std::map<std::string, GroupBy> group_by_words{
    {"kind", GroupBy::Kind},   {"kernel", GroupBy::Kernel}, {"operation", GroupBy::Operation},
    {"phase", GroupBy::Phase}, {"tile", GroupBy::Tile},     {"metadata", GroupBy::Metadata}};
const std::map<std::string, SortBy> sort_by_words{{"phase_cycles", SortBy::PhaseCycles},
                                                  {"work_cycles", SortBy::WorkCycles},
                                                  {"maximum_cycles", SortBy::MaximumCycles},
                                                  {"samples", SortBy::Samples},
                                                  {"name", SortBy::Name}};
const std::map<std::string, StepKind> kind_words{{"exchange", StepKind::Exchange},
                                                 {"compute", StepKind::Compute},
                                                 {"synchronization", StepKind::Synchronization},
                                                 {"idle", StepKind::Idle}};

// Counts occurrences, not values: `--limit 0` is given, although 0 is also the field's initial
// value.
bool given(const CLI::Option* option) {
  return option != nullptr && option->count() > 0;
}

// The query document first, then every option given on the command line over it.
profile::Query build_query(const QueryOptions& options) {
  profile::Query parameters;
  if (given(options.query_option)) {
    auto loaded = json::load_query_file(options.query_path);
    if (!loaded) {
      throw CommandFailure{loaded.error().message};
    }
    parameters = std::move(*loaded);
  }
  // From here each field is replaced only when its option was given. These steps must follow the
  // loading of the document: the other way round, the document would overwrite the command line.
  if (given(options.group_by_option))
    parameters.group_by = options.group_by;
  if (given(options.sort_by_option))
    parameters.sort_by = options.sort_by;
  if (given(options.kind_option))
    parameters.kind = options.kind;
  if (given(options.kernel_option))
    parameters.kernel = options.kernel;
  if (given(options.operation_option))
    parameters.operation_contains = options.operation_contains;
  if (given(options.tile_option)) {
    // Replaces the document's list instead of adding to it: tiles 1 and 2 there with `--tile 5`
    // here leave only 5.
    parameters.tiles = {options.tiles.begin(), options.tiles.end()};
  }
  if (given(options.phase_option)) {
    parameters.phases = {options.phases.begin(), options.phases.end()};
  }
  if (given(options.metadata_option)) {
    // Without the clear, the document's filters would stay beside those of the command line.
    parameters.metadata.clear();
    for (const std::string& filter : options.metadata) {
      // Only the first = splits: `block=a=b` gives name block and value a=b, while `block=` gives
      // an empty value, which differs from the absent value of plain `block`.
      const auto equals = filter.find('=');
      if (equals == std::string::npos) {
        parameters.metadata.push_back({.name = filter, .value = std::nullopt});
      } else {
        parameters.metadata.push_back(
            {.name = filter.substr(0, equals), .value = filter.substr(equals + 1)});
      }
    }
  }
  if (given(options.metadata_key_option))
    parameters.metadata_key = options.metadata_key;
  if (given(options.at_offset_option))
    parameters.at_offset = options.at_offset;
  if (given(options.shared_clock_option))
    parameters.shared_clock = true;
  if (given(options.limit_option))
    parameters.limit = options.limit;
  if (given(options.sample_limit_option))
    parameters.sample_limit = options.sample_limit;
  return parameters;
}

// Joins the pairs in iteration order as name=value words, such as `block=3 note=x`; no pairs give
// an empty string.
std::string dimensions_text(const profile::Dimensions& dimensions) {
  std::string text;
  for (const auto& [name, value] : dimensions) {
    if (!text.empty()) {
      text += ' ';
    }
    text += name + '=' + value;
  }
  return text;
}

// Appends to `out`. CSV gets the groups alone, with unrounded numbers; otherwise there is a line
// of totals, a table with rounded figures and, if there are any, the listed samples. run_query
// writes JSON itself, so that format does not arrive here.
void render_groups(const profile::QueryReport& result, OutputFormat format, std::string& out) {
  if (format == OutputFormat::Csv) {
    // Titles and the cells passed to add_row are matched by position alone, so a column added,
    // removed or moved here needs the same change in the row below.
    Table table({{"name"},
                 {"dimensions"},
                 {"sample_count"},
                 {"tile_count"},
                 {"phase_count"},
                 {"phase_cycles"},
                 {"phase_ms"},
                 {"work_cycles"},
                 {"average_active_tiles"},
                 {"useful_cycles"},
                 {"estimated_work_cycles"},
                 {"useful_utilization"},
                 {"work_lane_occupancy"},
                 {"device_useful_utilization"},
                 {"mean_cycles"},
                 {"p50_cycles"},
                 {"p95_cycles"},
                 {"maximum_cycles"},
                 {"first_offset"},
                 {"last_offset"}});
    // An absent ratio becomes an empty cell, which keeps it apart from a measured 0.
    const auto optional_text = [](const std::optional<double>& value) {
      return value ? fmt::format("{}", *value) : std::string();
    };
    for (const auto& group : result.groups) {
      table.add_row({group.name,
                     dimensions_text(group.dimensions),
                     fmt::format("{}", group.sample_count),
                     fmt::format("{}", group.tile_count),
                     fmt::format("{}", group.phase_count),
                     fmt::format("{}", group.phase_cycles),
                     fmt::format("{}", group.phase_ms),
                     fmt::format("{}", group.work_cycles),
                     fmt::format("{}", group.average_active_tiles),
                     fmt::format("{}", group.useful_cycles),
                     fmt::format("{}", group.estimated_work_cycles),
                     optional_text(group.useful_utilization),
                     optional_text(group.work_lane_occupancy),
                     optional_text(group.device_useful_utilization),
                     fmt::format("{}", group.mean_cycles),
                     fmt::format("{}", group.p50_cycles),
                     fmt::format("{}", group.p95_cycles),
                     fmt::format("{}", group.maximum_cycles),
                     fmt::format("{}", group.first_offset),
                     fmt::format("{}", group.last_offset)});
    }
    // Returning after this keeps the totals line and the listed samples out of the CSV, where they
    // would be rows of a different shape.
    table.render_csv(out);
    return;
  }

  out += fmt::format("{} tiles, {} samples, {} matched, span {} cycles ({} ms)", result.tile_count,
                     result.sample_count, result.matched_sample_count, result.profile_span_cycles,
                     format_ms(result.profile_span_ms));
  // Tests for presence, not value, so an offset of 0 is still printed.
  if (result.at_offset) {
    out += fmt::format(", at offset {}", *result.at_offset);
  }
  out += "\n\n";
  Table table({{"group", Align::Left},
               {"samples"},
               {"tiles"},
               {"phases"},
               {"phase cycles"},
               {"phase ms"},
               {"work cycles"},
               {"active tiles"},
               {"mean"},
               {"p50"},
               {"p95"},
               {"max"},
               {"useful"},
               {"lanes"},
               {"device"},
               {"first offset"}});
  for (const auto& group : result.groups) {
    // Rounded for reading: an average_active_tiles of 3.14159 shows as 3.14 and a mean_cycles of
    // 12.34 as 12.3, while the CSV branch prints both in full.
    table.add_row(
        {group.name, fmt::format("{}", group.sample_count), fmt::format("{}", group.tile_count),
         fmt::format("{}", group.phase_count), fmt::format("{}", group.phase_cycles),
         format_ms(group.phase_ms), fmt::format("{}", group.work_cycles),
         fmt::format("{:.2f}", group.average_active_tiles),
         fmt::format("{:.1f}", group.mean_cycles), fmt::format("{}", group.p50_cycles),
         fmt::format("{}", group.p95_cycles), fmt::format("{}", group.maximum_cycles),
         format_ratio(group.useful_utilization), format_ratio(group.work_lane_occupancy),
         format_ratio(group.device_useful_utilization), fmt::format("{}", group.first_offset)});
  }
  // With no rows, a sentence stands in for a table of bare headings.
  if (table.empty()) {
    out += "no sample matched\n";
  } else {
    table.render_text(out);
  }
  if (!result.samples.empty()) {
    out += "\nlongest samples\n";
    Table samples({{"tile"},
                   {"offset"},
                   {"cycles"},
                   {"phase"},
                   {"epoch"},
                   {"kind", Align::Left},
                   {"kernel", Align::Left},
                   {"operation", Align::Left},
                   {"metadata", Align::Left}});
    for (const auto& sample : result.samples) {
      // Built anew for each sample, so that entries do not run over into the next row; a sample
      // without metadata leaves it empty.
      std::string metadata;
      for (const auto& entry : sample.metadata) {
        if (!metadata.empty()) {
          metadata += ' ';
        }
        metadata += entry.name + '=' + entry.value;
      }
      samples.add_row({fmt::format("{}", sample.physical_tile), fmt::format("{}", sample.offset),
                       fmt::format("{}", sample.duration), fmt::format("{}", sample.phase),
                       fmt::format("{}", sample.epoch), sample.kind, sample.kernel,
                       sample.operation, metadata});
    }
    samples.render_text(out);
  }
}

// Runs after parsing. The query is built before the profile is loaded, so an unreadable query
// document is reported without reading the profile first.
void run_query(const QueryOptions& options) {
  const profile::Query parameters = build_query(options);
  RunStatistics statistics;
  const package::LeanProfile profile = load_profile_or_fail(options.profile_path, statistics);

  // steady_clock never goes backwards, so a change of system time cannot distort the difference.
  // Only profile::query lies between the two readings; loading and rendering are not counted.
  const auto started = std::chrono::steady_clock::now();
  const profile::QueryReport result = profile::query(profile, parameters);
  statistics.analysis_time = std::chrono::steady_clock::now() - started;

  // The whole output is gathered first and written by a single call, so an exception while
  // rendering leaves standard output untouched.
  std::string out;
  if (options.format == OutputFormat::Json) {
    json::write_query_report(out, result);
    out += '\n';
  } else {
    render_groups(result, options.format, out);
  }
  write_standard_output(out);
  // Statistics go to standard error, so they do not mix with JSON or CSV on standard output.
  if (options.statistics) {
    print_statistics(statistics);
  }
}

}  // namespace

void add_query_command(CLI::App& program) {
  // Shared ownership is needed because this function returns before the program parses, and CLI11
  // writes into these fields only then, through the references bound below.
  auto options = std::make_shared<QueryOptions>();
  CLI::App* command =
      program.add_subcommand("query", "Filter, group, summarise and rank the samples of a profile");
  command->footer(R"(Options given on the command line override the fields of the --query document.

Examples:
  vorn-profile query run.json
  vorn-profile query run.json --kind compute --group-by tile --sort-by work_cycles --limit 10
  vorn-profile query run.json --metadata block=3 --at-offset 12000 --sample-limit 5
  vorn-profile query run.json --query examples/query.json --format json)");

  command->add_option("profile", options->profile_path, "Profile document (JSON)")->required();
  // ExistingFile is checked while parsing, so a missing document is a usage error before the
  // profile is touched; its content is judged later by build_query.
  options->query_option =
      command->add_option("--query", options->query_path, "Query document (JSON)")
          ->check(CLI::ExistingFile);
  options->group_by_option =
      command->add_option("--group-by", options->group_by, "What groups are formed by")
          ->transform(word_choice(group_by_words));
  options->sort_by_option =
      command->add_option("--sort-by", options->sort_by, "How groups are ordered")
          ->transform(word_choice(sort_by_words));
  options->kind_option =
      command->add_option("--kind", options->kind, "Keep only steps of this kind")
          ->transform(word_choice(kind_words));
  options->kernel_option =
      command->add_option("--kernel", options->kernel, "Keep only steps of exactly this kernel");
  options->operation_option =
      command->add_option("--operation-contains", options->operation_contains,
                          "Keep only steps whose operation contains this text");
  // Bound to a vector, so repeated options add up: `--tile 3 --tile 7` gives {3, 7}. The check
  // sees the text before it is converted to a number.
  options->tile_option = command
                             ->add_option("--tile", options->tiles,
                                          "Keep only samples of this physical tile (repeatable)")
                             ->check(unsigned_number());
  options->phase_option =
      command->add_option("--phase", options->phases, "Keep only steps of this phase (repeatable)")
          ->check(unsigned_number());
  options->metadata_option = command->add_option(
      "--metadata", options->metadata,
      "Keep only steps with metadata NAME, or NAME=VALUE (repeatable; split at the first =)");
  options->metadata_key_option = command->add_option(
      "--metadata-key", options->metadata_key, "The metadata name that --group-by metadata uses");
  options->at_offset_option = command
                                  ->add_option("--at-offset", options->at_offset,
                                               "Keep only samples covering this offset (cycles)")
                                  ->check(unsigned_number());
  options->shared_clock_option = command->add_flag(
      "--shared-clock", options->shared_clock, "Do not crop the initial entry span of the tiles");
  options->limit_option =
      command->add_option("--limit", options->limit, "List at most this many groups")
          ->check(unsigned_number());
  options->sample_limit_option = command
                                     ->add_option("--sample-limit", options->sample_limit,
                                                  "List this many of the longest samples")
                                     ->check(unsigned_number());
  add_format_option(*command, options->format, true);
  command->add_flag("--stats", options->statistics,
                    "Print load and analysis times, throughput and peak memory on standard error");
  // Copying the pointer keeps the options alive until the parse; a reference to the local would
  // dangle once this function has returned.
  command->callback([options] { run_query(*options); });
}

}  // namespace vorn::cli
