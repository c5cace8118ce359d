// The grammar of the profile document as the scanner reads it: the document's object, the
// steps table, the tiles, their samples, steps and exchange activities, each field's name
// and whether it is required taken from profile_schema.hpp, read with the lexer's tokens
// (scanner_lexer.hpp) straight into the lean form.
//
// One grammar reads the whole document, or a part of it from a tile element on while
// another reads what comes before; the earlier part then takes on the later one
// (`absorb`) as if it had read it itself. profile_scanner.cpp decides which.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "object_schema.hpp"
#include "profile_scanner.hpp"
#include "profile_schema.hpp"
#include "scanner_lexer.hpp"
#include "vorn/package/lean_profile.hpp"

namespace vorn::json::detail {

class ProfileGrammar : public ScanLexer {
 public:
  ProfileGrammar(io::detail::TextWindow& window, package::LeanProfile& profile,
                 const ScanProgress& progress, std::uint64_t window_bytes);

  // Reads the whole document; true when the scanner accepts all of it, or when it read up
  // to `stop_at` and handed over there.
  [[nodiscard]] bool scan();

  // Scans from `start`, the first byte of an element of the tiles array, to the end of the
  // document (or to `stop_at_`). Whether `start` really is such an element only the scanner
  // of the text before it can tell, by stopping there.
  [[nodiscard]] bool scan_from_tile(const char* start);

  void stop_at(const char* position) noexcept { stop_at_ = position; }
  [[nodiscard]] bool handed_over() const noexcept { return handed_over_; }

  // Takes on what `next` read after this scanner handed over to it, as if this scanner had
  // read it itself; then, when `next` read to the end, the checks of the whole document.
  [[nodiscard]] bool absorb(ProfileGrammar& next);

  [[nodiscard]] ScanStop stop() const;

 private:
  static std::string indexed_name(std::string_view name, std::uint64_t index);

  // Walks the members of an object: `on_field(name)` reads each value. The callers mark the
  // names they meet with `first_time` and check the required ones after, so that a repeated
  // or missing field is caught.
  //
  // Between members and elements the window is refilled, so that every member and element
  // starts with half a window of text ahead.
  template <typename OnField>
  [[nodiscard]] bool object(OnField on_field) {
    if (!take('{') || !refill()) {
      return false;
    }
    if (take('}')) {
      return true;
    }
    do {
      std::string_view name;
      // A refill after the key too: a value then has half a window before the window's
      // end, so no number or word of a field outside the elements read whole is cut by it.
      if (!refill() || !key(name) || !refill() || !on_field(name)) {
        return false;
      }
      if (handed_over_) {
        return true;
      }
      if (!refill()) {
        return false;
      }
    } while (take(','));
    return take('}');
  }

  template <typename OnElement>
  [[nodiscard]] bool array(OnElement on_element) {
    if (!take('[') || !refill()) {
      return false;
    }
    if (take(']')) {
      return true;
    }
    do {
      if (!refill() || !on_element() || !refill()) {
        return false;
      }
    } while (take(','));
    return take(']');
  }

  // Marks a field as seen; false when it was seen before.
  [[nodiscard]] static bool first_time(std::uint32_t& seen, std::uint32_t bit) noexcept {
    if ((seen & bit) != 0) {
      return false;
    }
    seen |= bit;
    return true;
  }

  // Whether the fields seen include every one the object must have.
  template <typename Field, std::size_t N>
  [[nodiscard]] static bool has_required(const ObjectSchema<Field, N>& schema,
                                         std::uint32_t seen) noexcept {
    return (seen & schema.required_bits()) == schema.required_bits();
  }

  [[nodiscard]] bool root();
  [[nodiscard]] bool root_field(std::string_view name);
  [[nodiscard]] bool steps_table();
  [[nodiscard]] bool tiles();
  [[nodiscard]] bool tile_elements();
  [[nodiscard]] bool tile();
  void report_progress();
  [[nodiscard]] bool samples();
  [[nodiscard]] bool sample();
  [[nodiscard]] bool step_reference(package::LeanSample& sample);
  [[nodiscard]] bool step(package::ProfileStep& out);
  [[nodiscard]] bool activity(package::ProfileExchangeActivity& out);
  [[nodiscard]] bool finish();

  package::LeanProfile& profile_;
  const ScanProgress& progress_;
  const char* stop_at_ = nullptr;  // where another scanner reads on; null: nowhere
  bool handed_over_ = false;
  std::uint32_t root_seen_ = 0;  // the fields of the document's object met so far
  // Where the scanner is, for a message when it stops.
  bool in_steps_table_ = false;
  bool in_tile_ = false;
  bool in_samples_ = false;
  std::uint64_t tile_first_sample_ = 0;
  std::uint64_t last_progress_ = 0;
  bool has_table_ = false;
  std::uint64_t largest_index_ = 0;  // one past the largest table index met
  std::vector<package::ProfileStep> inline_steps_;
  package::StepInterner inline_interner_{inline_steps_};
  std::vector<std::size_t> inline_samples_;  // positions of samples with an inline step
};

}  // namespace vorn::json::detail
