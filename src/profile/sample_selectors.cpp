// Which steps a change picks.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "profile/internal/replay_factors.hpp"
#include "profile/query_internal.hpp"
#include "vorn/profile/whatif.hpp"

namespace vorn::profile {

using detail::parse_digits;
using package::StepId;

// Only the text before the first colon is tried as a prefix, and the matching branch sets one
// filter or the step id, leaving the others unset. The full text is kept because what_if reports
// it with each change.
std::expected<SampleSelector, Error> parse_sample_selector(std::string_view text) {
  SampleSelector selector;
  selector.text = std::string(text);
  // Without this check an empty text would reach the last branch and become an empty kernel name.
  if (text.empty()) {
    return std::unexpected(Error::BadSelector);
  }
  const auto colon = text.find(':');
  const std::string_view prefix = colon == std::string_view::npos ? "" : text.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  if (prefix == "kind") {
    const auto word =
        std::ranges::find(kind_words, rest, &std::pair<std::string_view, StepKind>::first);
    if (word == kind_words.end()) {
      return std::unexpected(Error::BadSelector);
    }
    selector.filters.kind = word->second;
  } else if (prefix == "operation") {
    if (rest.empty()) {
      return std::unexpected(Error::BadSelector);
    }
    selector.filters.operation_contains = std::string(rest);
  } else if (prefix == "step") {
    const auto id = parse_digits(rest, 10);
    // The range check must precede the cast, which would otherwise wrap a large number onto some
    // other step's id.
    if (!id || *id > std::numeric_limits<StepId>::max()) {
      return std::unexpected(Error::BadSelector);
    }
    selector.step_id = static_cast<StepId>(*id);
  } else if (prefix == "kernel") {
    // The explicit prefix reaches kernels whose own name looks like another selector:
    // "kernel:step:4" means the kernel "step:4", while "step:4" means step id 4.
    selector.filters.kernel = std::string(rest);
  } else {
    // A kernel name, also one with a colon in it that no prefix above claims.
    selector.filters.kernel = std::string(text);
  }
  return selector;
}

SampleSelector query_selector(const Query& filters, std::string text) {
  return {.text = std::move(text), .filters = filters, .step_id = std::nullopt};
}

// An unset step id lets every id through, so the filters alone decide.
bool selects(const SampleSelector& selector, package::StepId id,
             const package::ProfileStep& step) noexcept {
  return (!selector.step_id || *selector.step_id == id) &&
         detail::matches_step(selector.filters, step);
}

}  // namespace vorn::profile
