/*
 * Binds the query options of a command line to a QueryOptions and later builds a profile::Query
 * from them. add_query_options runs before the parse and stores the CLI::Option pointers next to
 * the values; build_query runs after it and asks those pointers which options were given. It
 * starts from the default query or the --query document and replaces a field only where its option
 * was given. A document that cannot be read ends build_query with a CommandFailure exception.
 */
#include "query_options.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common.hpp"
#include "vorn/json/read.hpp"

namespace vorn::cli {
namespace {

using profile::GroupBy;
using profile::SortBy;
using profile::StepKind;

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

// Null stands for an option the command did not offer, so build_query needs no QueryOptionSet.
// Presence is judged by the count and not by the value: --limit 0 is applied, while an absent
// --limit leaves the document's limit alone although the bound field is also 0.
bool given(const CLI::Option* option) {
  return option != nullptr && option->count() > 0;
}

}  // namespace

// The parser keeps references to the fields of `options`, so a copy made before the parse would
// not receive the values. Options left out through `offered` keep their null pointers.
void add_query_options(CLI::App& command, QueryOptions& options, QueryOptionSet offered) {
  // A missing file is rejected during the parse; a file that exists but cannot be loaded is
  // reported by build_query.
  options.query_option = command.add_option("--query", options.query_path, "Query document (JSON)")
                             ->check(CLI::ExistingFile);
  // The transform turns the typed word into the enumeration value before it is stored, so words
  // outside the map never reach the query.
  options.group_by_option =
      command.add_option("--group-by", options.group_by, "What groups are formed by")
          ->transform(word_choice(group_by_words));
  if (offered.sort_by) {
    options.sort_by_option =
        command.add_option("--sort-by", options.sort_by, "How groups are ordered")
            ->transform(word_choice(sort_by_words));
  }
  options.kind_option = command.add_option("--kind", options.kind, "Keep only steps of this kind")
                            ->transform(word_choice(kind_words));
  options.kernel_option =
      command.add_option("--kernel", options.kernel, "Keep only steps of exactly this kernel");
  options.operation_option =
      command.add_option("--operation-contains", options.operation_contains,
                         "Keep only steps whose operation contains this text");
  // Repeating the option appends to the vector, so --tile 1 --tile 4 leaves both numbers.
  options.tile_option = command
                            .add_option("--tile", options.tiles,
                                        "Keep only samples of this physical tile (repeatable)")
                            ->check(unsigned_number());
  options.phase_option =
      command.add_option("--phase", options.phases, "Keep only steps of this phase (repeatable)")
          ->check(unsigned_number());
  options.metadata_option = command.add_option(
      "--metadata", options.metadata,
      "Keep only steps with metadata NAME, or NAME=VALUE (repeatable; split at the first =)");
  options.metadata_key_option = command.add_option(
      "--metadata-key", options.metadata_key, "The metadata name that --group-by metadata uses");
  options.at_offset_option = command
                                 .add_option("--at-offset", options.at_offset,
                                             "Keep only samples covering this offset (cycles)")
                                 ->check(unsigned_number());
  options.shared_clock_option = command.add_flag("--shared-clock", options.shared_clock,
                                                 "Do not crop the initial entry span of the tiles");
  options.limit_option =
      command.add_option("--limit", options.limit, "List at most this many groups")
          ->check(unsigned_number());
  if (offered.sample_limit) {
    options.sample_limit_option = command
                                      .add_option("--sample-limit", options.sample_limit,
                                                  "List this many of the longest samples")
                                      ->check(unsigned_number());
  }
}

// The order matters: the document is loaded first because it replaces the whole query, and would
// wipe out fields already set from options.
profile::Query build_query(const QueryOptions& options) {
  profile::Query parameters;
  if (given(options.query_option)) {
    auto loaded = json::load_query_file(options.query_path);
    if (!loaded) {
      throw CommandFailure{loaded.error().message};
    }
    parameters = std::move(*loaded);
  }
  if (given(options.group_by_option)) {
    parameters.group_by = options.group_by;
  }
  if (given(options.sort_by_option)) {
    parameters.sort_by = options.sort_by;
  }
  if (given(options.kind_option)) {
    parameters.kind = options.kind;
  }
  if (given(options.kernel_option)) {
    parameters.kernel = options.kernel;
  }
  if (given(options.operation_option)) {
    parameters.operation_contains = options.operation_contains;
  }
  // The given tiles replace the document's tiles as a whole; the two lists are not merged. The
  // phases below work the same way.
  if (given(options.tile_option)) {
    parameters.tiles = {options.tiles.begin(), options.tiles.end()};
  }
  if (given(options.phase_option)) {
    parameters.phases = {options.phases.begin(), options.phases.end()};
  }
  if (given(options.metadata_option)) {
    // Without this, the filters of the document would stay in force beside those of the command
    // line.
    parameters.metadata.clear();
    for (const std::string& filter : options.metadata) {
      // "block=3" gives name "block" and value "3"; "a=b=c" gives "a" and "b=c", since only the
      // first = splits. "block" alone has no value, which differs from "block=", whose value is
      // the empty string.
      const auto equals = filter.find('=');
      if (equals == std::string::npos) {
        parameters.metadata.push_back({.name = filter, .value = std::nullopt});
      } else {
        parameters.metadata.push_back(
            {.name = filter.substr(0, equals), .value = filter.substr(equals + 1)});
      }
    }
  }
  if (given(options.metadata_key_option)) {
    parameters.metadata_key = options.metadata_key;
  }
  if (given(options.at_offset_option)) {
    parameters.at_offset = options.at_offset;
  }
  // The option can only switch the setting on: when it is absent, a true value from the document
  // stays.
  if (given(options.shared_clock_option)) {
    parameters.shared_clock = true;
  }
  if (given(options.limit_option)) {
    parameters.limit = options.limit;
  }
  if (given(options.sample_limit_option)) {
    parameters.sample_limit = options.sample_limit;
  }
  return parameters;
}

}  // namespace vorn::cli
