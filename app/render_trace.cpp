#include <fmt/core.h>

#include <string>
#include <string_view>

#include "output.hpp"
#include "renderers.hpp"

namespace vorn::cli {

std::string trace_refusal_message(const json::TraceError& error) {
  std::string fits;
  if (!error.fitting_tiles.empty()) {
    fits = fmt::format("--tiles {} fits", error.fitting_tiles);
  }
  if (error.fits_without_activities) {
    fits += fits.empty() ? "--no-activities fits" : ", as does --no-activities";
  }
  fits += fits.empty() ? "cut it with" : "; or cut it with";
  if (error.code == json::TraceErrorCode::TooManyBytes) {
    return fmt::format(
        "the trace could take up to {} bytes, more than --max-bytes {}; {} --tiles, --phases or "
        "--from/--to, or raise --max-bytes",
        error.estimated_bytes, error.max_bytes, fits);
  }
  if (error.code == json::TraceErrorCode::TooManyEvents) {
    return fmt::format(
        "the trace would hold {} events, more than --max-events {}; {} --tiles, --phases or "
        "--from/--to, or raise --max-events",
        error.event_count, error.max_events, fits);
  }
  return json::error_message(error);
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
    if (!written) {
      // A refused piece is the destination's to report.
      return written.error().code == json::TraceErrorCode::WriteFailed
                 ? Outcome()
                 : std::unexpected(Failure{trace_refusal_message(written.error())});
    }
    totals.event_count = json::total_events(*written);
    static_cast<void>(counted("\n"));
    return {};
  });
  if (!delivered) {
    return std::unexpected(std::move(delivered.error()));
  }
  return totals;
}

}  // namespace vorn::cli
