// Uses each installed library once: reads a profile, queries it, analyses its exchanges
// and writes a result, then prints a line that the package test checks.
#include <cstdio>

#include "vorn/json/read.hpp"
#include "vorn/json/write.hpp"
#include "vorn/package/lean_profile.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/query.hpp"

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
  std::printf("%zu tiles, %llu samples, %zu exchanges, %zu bytes of JSON\n", profile->tiles.size(),
              static_cast<unsigned long long>(result.sample_count), exchanges.boundaries.size(),
              summary.size());
  return 0;
}
