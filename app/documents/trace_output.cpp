/*
 * Streams a profile's trace to its destination while counting bytes and events, and words the
 * message for a trace that exceeds its limits. Errors come from two sides: the trace writer's own
 * are turned into a failure inside the producing callback, while a refused piece is left to the
 * output layer around it.
 */
#include "documents/trace_output.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "options.hpp"
#include "output.hpp"
#include "runner.hpp"

namespace vorn::cli {

std::string trace_refusal_message(const io::Error& error) {
  if (!error.trace_limits) {
    return error.message;
  }
  const io::TraceLimits& limits = *error.trace_limits;
  // Built up in three steps. With fitting tiles 0-63 and activities that could be dropped it reads
  // "--tiles 0-63 fits, as does --no-activities; or cut it with"; with neither it is just "cut it
  // with".
  std::string fits;
  if (!limits.fitting_tiles.empty()) {
    fits = fmt::format("--tiles {} fits", limits.fitting_tiles);
  }
  if (limits.fits_without_activities) {
    fits += fits.empty() ? "--no-activities fits" : ", as does --no-activities";
  }
  fits += fits.empty() ? "cut it with" : "; or cut it with";
  // Any other error that carries limits gets the wording about events.
  if (error.kind == io::ErrorKind::TooManyBytes) {
    return fmt::format(
        "the trace could take up to {} bytes, more than --max-bytes {}; {} --tiles, --phases or "
        "--from/--to, or raise --max-bytes",
        limits.estimated_bytes, limits.max_bytes, fits);
  }
  return fmt::format(
      "the trace would hold {} events, more than --max-events {}; {} --tiles, --phases or "
      "--from/--to, or raise --max-events",
      limits.event_count, limits.max_events, fits);
}

Outcome deliver_trace(const AnalysisOptions& options, const package::LeanProfile& profile,
                      const trace::TraceOptions& cut, RunStatistics& statistics) {
  const std::filesystem::path& profile_path = options.profile_paths.front();
  // Checked before write_produced is called, so a wrong tile number does not touch the output.
  if (const auto missing = first_missing_tile(profile, cut.tiles)) {
    return std::unexpected(Failure{
        fmt::format("{}: no tile {} in the profile (--tiles)", profile_path.string(), *missing)});
  }
  std::uint64_t event_count = 0;
  std::uint64_t written_bytes = 0;
  const auto started = std::chrono::steady_clock::now();
  Outcome delivered =
      write_produced(options.output_path, [&](const io::PieceWriter& write) -> Outcome {
        // Wraps the destination to add up sizes. A piece is counted before it is known to be
        // accepted, which does no harm because the total is printed only after a successful
        // delivery.
        const auto counted = [&](std::string_view piece) {
          written_bytes += piece.size();
          return write(piece);
        };
        const auto written = trace::write_trace(counted, profile, cut);
        if (!written) {
          // A refused piece is the destination's to report.
          return written.error().kind == io::ErrorKind::WriterStopped
                     ? Outcome()
                     : std::unexpected(
                           failure_of(written.error(), trace_refusal_message(written.error())));
        }
        event_count = trace::total_events(*written);
        // The closing newline goes through the same counter; a refusal here is again for
        // write_produced to report.
        static_cast<void>(counted("\n"));
        return {};
      });
  // Covers generating and writing together, since the two are interleaved.
  statistics.analysis_time = std::chrono::steady_clock::now() - started;
  if (!delivered || !options.statistics) {
    return delivered;
  }
  if (!print_statistics(statistics)) {
    return std::unexpected(Failure{"cannot write the statistics to standard error"});
  }
  // Goes to standard error so that it cannot mix with a trace on standard output; 2500000 bytes
  // print as 2.5 MB.
  fmt::print(stderr, "output:   {} events, {:.1f} MB\n", event_count,
             static_cast<double>(written_bytes) / 1e6);
  return {};
}

}  // namespace vorn::cli
