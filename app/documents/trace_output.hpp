// The trace of a profile written as it is made, piece by piece, so that a trace of millions
// of events is never whole in memory; and the words for a trace the limits refuse.
#pragma once

#include <string>

#include "command.hpp"
#include "runner.hpp"
#include "vorn/io/error.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/trace/trace.hpp"

namespace vorn::cli {

// Why a trace past its limits was refused, the cuts that would fit first (they can be
// pasted as they stand), then the options that cut or raise the limit.
[[nodiscard]] std::string trace_refusal_message(const io::Error& error);

// Writes the trace of `profile` under `cut` to the file of -o or to standard output piece by
// piece as it is made, then with --stats prints the statistics and the events and megabytes
// written. It counts its events before it hands on a piece, so a trace past its limits
// writes nothing, and nor does a cut to a tile the profile lacks.
[[nodiscard]] Outcome deliver_trace(const AnalysisOptions& options,
                                    const package::LeanProfile& profile,
                                    const trace::TraceOptions& cut, RunStatistics& statistics);

}  // namespace vorn::cli
