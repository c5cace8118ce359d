#include <fmt/core.h>

#include <string>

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

}  // namespace vorn::cli
