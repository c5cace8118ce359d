/*
 * Writes a profile's trace through write_produced while counting its bytes and events. The counter
 * wraps the destination's writer, and the totals reach the caller only if the delivery succeeded.
 * A refusal by the size limits is worded as advice on which options would make the trace fit.
 */
#include <fmt/core.h>

#include <string>
#include <string_view>

#include "output.hpp"
#include "renderers.hpp"

namespace vorn::cli {

std::string trace_refusal_message(const json::Error& error) {
  // Errors without limits keep their own message.
  if (!error.trace_limits) {
    return error.message;
  }
  const json::TraceLimits& limits = *error.trace_limits;
  std::string fits;
  if (!limits.fitting_tiles.empty()) {
    fits = fmt::format("--tiles {} fits", limits.fitting_tiles);
  }
  if (limits.fits_without_activities) {
    fits += fits.empty() ? "--no-activities fits" : ", as does --no-activities";
  }
  // With only fits_without_activities set this yields `--no-activities fits; or cut it with
  // --tiles, ...`; with no hint at all, `cut it with --tiles, ...`.
  fits += fits.empty() ? "cut it with" : "; or cut it with";
  if (error.kind == json::ErrorKind::TooManyBytes) {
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

std::expected<TraceWritten, Failure> deliver_trace(const std::filesystem::path& output_path,
                                                   const package::LeanProfile& profile,
                                                   const json::TraceOptions& cut) {
  TraceWritten totals;
  Outcome delivered = write_produced(output_path, [&](const json::PieceWriter& write) -> Outcome {
    const auto counted = [&](std::string_view piece) {
      totals.written_bytes += piece.size();
      return write(piece);
    };
    const auto written = json::write_trace(counted, profile, cut);
    // The success returned for WriterStopped hides nothing: write_produced remembers the refused
    // piece, and the destination's failure is what comes back.
    if (!written) {
      // A refused piece is the destination's to report.
      return written.error().kind == json::ErrorKind::WriterStopped
                 ? Outcome()
                 : std::unexpected(Failure{trace_refusal_message(written.error())});
    }
    totals.event_count = json::total_events(*written);
    // The result can be dropped, since the writer from write_produced remembers a refusal and the
    // delivery then fails.
    static_cast<void>(counted("\n"));
    return {};
  });
  if (!delivered) {
    return std::unexpected(std::move(delivered.error()));
  }
  return totals;
}

}  // namespace vorn::cli
