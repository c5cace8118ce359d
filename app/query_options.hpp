// The query options of the command line (filters, grouping, the --query document), bound
// and turned into a `profile::Query`; shared by the commands that run queries.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vorn/profile/query.hpp"

namespace vorn::cli {

// What the command line says; an option counts only when it was given.
struct QueryOptions {
  std::filesystem::path query_path;
  profile::GroupBy group_by = profile::GroupBy::Kernel;
  profile::SortBy sort_by = profile::SortBy::PhaseCycles;
  profile::StepKind kind = profile::StepKind::Compute;
  std::string kernel;
  std::string operation_contains;
  std::vector<std::uint32_t> tiles;
  std::vector<std::uint32_t> phases;
  std::vector<std::string> metadata;
  std::string metadata_key;
  std::uint64_t at_offset = 0;
  std::uint64_t limit = 0;
  std::uint64_t sample_limit = 0;
  bool shared_clock = false;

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

// Which of the ordering and listing options a command offers; the filters, grouping and
// --query are always there.
struct QueryOptionSet {
  bool sort_by = true;
  bool sample_limit = true;
};

// Adds the options to `command`, bound to `options`, which must outlive the parse.
void add_query_options(CLI::App& command, QueryOptions& options, QueryOptionSet offered);

// The query document first (a document that cannot be read ends the command), then every
// option given on the command line over it.
[[nodiscard]] profile::Query build_query(const QueryOptions& options);

}  // namespace vorn::cli
