// The commands of vorn-profile. Each adds itself to the program's command line and runs
// when chosen; a command binds its options, calls the library and prints.
#pragma once

#include <CLI/CLI.hpp>

namespace vorn::cli {

void add_query_command(CLI::App& program);
void add_exchanges_command(CLI::App& program);
void add_calibrate_command(CLI::App& program);
void add_generate_command(CLI::App& program);
void add_trace_command(CLI::App& program);
void add_report_command(CLI::App& program);

}  // namespace vorn::cli
