/*
 * Builds a profile sample whose index, operation and metadata all derive from one phase number, so
 * phase 3 gives "operation 3" and block "3".
 */
#include "fixtures.hpp"

#include <string>

namespace tests {

vorn::package::CycleSample sample(std::uint32_t phase, vorn::package::ProfileStepKind kind,
                                  std::string_view kernel, std::uint32_t start, std::uint32_t end) {
  const std::string phase_text = std::to_string(phase);
  vorn::package::CycleSample result;
  result.step.local_index = phase;
  result.step.phase = phase;
  result.step.epoch = 0;
  result.step.operation = "operation " + phase_text;
  result.step.kind = kind;
  result.step.kernel = std::string(kernel);
  result.step.metadata = {{.name = "block", .value = phase_text}};
  result.step.exchange_event_cycles = 0;
  // Readings are stored unchecked: an end below the start stands for a wrapped counter.
  result.start_cycle = start;
  result.end_cycle = end;
  return result;
}

}  // namespace tests
