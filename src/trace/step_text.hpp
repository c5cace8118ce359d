// Each step's constant text, made once per step and copied into every sample of it: the
// event's head and arguments, its exchange activities' heads, and the long texts that go
// once into `otherData.steps` instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/package/lean_profile.hpp"
#include "vorn/profile/exchange.hpp"

namespace vorn::trace::detail {

// What every sample of one step shares, written once per step rather than per sample.
struct StepText {
  std::string head;  // {"name":...,"cat":...,"ph":"X","ts":
  std::string args;  // ,"args":{"phase":...,"metadata":{...},"cycles":
  std::vector<profile::ExchangeRoleSegment> segments;
  std::vector<std::string> segment_heads;  // {"name":"send+receive",...,"ts":
  // {"operation":...,"kernel":...,"metadata":{...}} when these are too long to repeat in
  // every event: written once in otherData.steps, and `args` refers to the step by id.
  std::string shared;
};

// The texts of `step`, whose id is `step_id`; with its exchange activities' heads when
// `activities` asks for them.
StepText step_text(const package::ProfileStep& step, std::uint64_t step_id, bool activities);

}  // namespace vorn::trace::detail
