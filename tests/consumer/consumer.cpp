// Uses each installed library once: reads a profile, queries it, analyses its exchanges,
// writes a result, packs the profile and reads it back, and writes its trace, then prints a
// line that the package test checks.
#include <cstdio>
#include <string>

#include "vorn/io/error.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/write.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/packed/packed_profile.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/trace/trace.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: consumer PROFILE\n", stderr);
    return 2;
  }
  const auto profile = vorn::json::load_profile_file(argv[1]);
  if (!profile) {
    std::fprintf(stderr, "%s\n", profile.error().message.c_str());
    return 1;
  }
  vorn::profile::Query parameters;
  parameters.limit = 1;
  const auto result = vorn::profile::query(*profile, parameters);
  const auto exchanges = vorn::profile::analyze_exchanges(*profile);
  const std::string summary = vorn::json::exchanges_json(exchanges);
  const auto unpacked =
      vorn::packed::load_packed_profile(vorn::packed::packed_profile(*profile), "packed");
  std::string trace;
  const auto events = vorn::trace::write_trace(trace, *profile);
  const auto refused = [](const vorn::io::Error& error) {
    std::fprintf(stderr, "%s\n", error.message.c_str());
    return 1;
  };
  if (!unpacked) {
    return refused(unpacked.error());
  }
  if (!events) {
    return refused(events.error());
  }
  std::printf(
      "%zu tiles, %llu samples, %zu exchanges, %zu bytes of JSON, %zu samples packed, "
      "%llu trace events\n",
      profile->tiles.size(), static_cast<unsigned long long>(result.sample_count),
      exchanges.boundaries.size(), summary.size(), unpacked->samples.size(),
      static_cast<unsigned long long>(vorn::trace::total_events(*events)));
  return 0;
}
