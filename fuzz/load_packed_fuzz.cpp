// Fuzz target: arbitrary bytes as a packed profile.
//
// The packed reader must never crash or read out of bounds, and must keep its promises on
// every input: an error is one line that starts with the source name and says the file is
// damaged or invalid; a profile it accepts writes back to exactly the bytes it was read
// from (the layout leaves no choice), and reads as the same profile from its JSON document.
//
// A mutated file almost never has right checksums, so each input is read twice: as it is,
// and with every checksum made right again where the header's section table allows, as a
// hostile writer would, so that the checks behind the checksums are fuzzed too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "packed/checksum.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/write.hpp"
#include "vorn/packed/packed_profile.hpp"

namespace {

// A broken promise is a crash, so that the fuzzer keeps the input that shows it.
void require(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

}  // namespace

namespace {

std::uint64_t read_u64(const std::string& file, std::size_t at) {
  std::uint64_t value = 0;
  std::memcpy(&value, file.data() + at, sizeof value);
  return value;
}

// Recomputes the checksums of docs/formats.md's layout wherever the section table names
// bytes inside the file; false when it cannot.
bool reseal(std::string& file) {
  constexpr std::size_t header_bytes = 136;
  if (file.size() < header_bytes) {
    return false;
  }
  const auto inside = [&](std::size_t table_at) {
    const std::uint64_t offset = read_u64(file, table_at);
    const std::uint64_t length = read_u64(file, table_at + 8);
    return offset <= file.size() && length <= file.size() - offset;
  };
  if (!inside(64) || !inside(80) || !inside(96) || !inside(112) || read_u64(file, 120) < 24) {
    return false;
  }
  const auto checksum_of = [&](std::size_t table_at) {
    return vorn::packed::detail::checksum64(
        std::string_view(file).substr(read_u64(file, table_at), read_u64(file, table_at + 8)));
  };
  const std::uint64_t sums[3] = {checksum_of(64), checksum_of(80), checksum_of(96)};
  std::memcpy(file.data() + read_u64(file, 112), sums, sizeof sums);
  const std::uint64_t header_sum =
      vorn::packed::detail::checksum64(std::string_view(file).substr(0, 128));
  std::memcpy(file.data() + 128, &header_sum, sizeof header_sum);
  return true;
}

void check(std::string_view input) {
  const auto profile = vorn::packed::load_packed_profile(input, "fuzz");
  if (!profile) {
    const auto& error = profile.error();
    require(error.message.starts_with("fuzz: "));
    require(error.message.find('\n') == std::string::npos);
    require(vorn::common::is_utf8(error.message));
    require(error.kind == vorn::io::ErrorKind::Malformed ||
            error.kind == vorn::io::ErrorKind::Invalid);
    return;
  }
  require(vorn::packed::packed_profile(*profile) == input);
  const auto from_json = vorn::json::load_profile(vorn::json::profile_json(*profile), "fuzz");
  require(from_json.has_value() && vorn::package::same_profile(*from_json, *profile));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader may assume nothing of the bytes' alignment, so the copy is made unaligned.
  std::string bytes(size + 1, '\0');
  bytes.replace(1, size, reinterpret_cast<const char*>(data), size);
  check(std::string_view(bytes).substr(1));

  std::string resealed(reinterpret_cast<const char*>(data), size);
  if (reseal(resealed)) {
    check(resealed);
  }
  return 0;
}
