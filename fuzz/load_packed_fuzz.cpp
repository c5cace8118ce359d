// Fuzz target: arbitrary bytes as a packed profile.
//
// The packed reader must never crash or read out of bounds, and must keep its promises on
// every input: an error is one line that starts with the source name and says the file is
// damaged or invalid; a profile it accepts writes back to exactly the bytes it was read
// from (the layout leaves no choice), and reads as the same profile from its JSON document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utf8.hpp"
#include "vorn/json/packed.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/write.hpp"

namespace {

// A broken promise is a crash, so that the fuzzer keeps the input that shows it.
void require(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader may assume nothing of the bytes' alignment, so the copy is made unaligned.
  std::string bytes(size + 1, '\0');
  std::string_view input(bytes.data() + 1, size);
  bytes.replace(1, size, reinterpret_cast<const char*>(data), size);

  const auto profile = vorn::json::load_packed_profile(input, "fuzz");
  if (!profile) {
    const auto& error = profile.error();
    require(error.message.starts_with("fuzz: "));
    require(error.message.find('\n') == std::string::npos);
    require(vorn::json::detail::is_utf8(error.message));
    require(error.kind == vorn::json::LoadErrorKind::Malformed ||
            error.kind == vorn::json::LoadErrorKind::Invalid);
    return 0;
  }
  require(vorn::json::packed_profile(*profile) == input);
  const auto from_json = vorn::json::load_profile(vorn::json::profile_json(*profile), "fuzz");
  require(from_json.has_value() && vorn::package::same_report(*from_json, *profile));
  return 0;
}
