#include "step_text.hpp"

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/json/detail/write_value.hpp"
#include "vorn/json/write.hpp"

namespace vorn::trace::detail {

using json::append_string;
using json::detail::append_value;
using package::ProfileStep;
using package::ProfileStepKind;

namespace {

std::string role_name(const profile::ExchangeRoleSegment& segment) {
  std::string name;
  const auto add = [&name](bool active, package::ProfileExchangeActivityKind kind) {
    if (active) {
      name += name.empty() ? "" : "+";
      name += package::exchange_activity_kind_name(kind);
    }
  };
  add(segment.send, package::ProfileExchangeActivityKind::Send);
  add(segment.receive, package::ProfileExchangeActivityKind::Receive);
  add(segment.partner_busy, package::ProfileExchangeActivityKind::PartnerBusy);
  return name;
}

// Texts past these sizes would be repeated in every sample of their step: a 1 MiB
// metadata value on a step of 2000 samples made a 2 GB trace.
constexpr std::size_t largest_event_name_bytes = 256;
constexpr std::size_t largest_repeated_text_bytes = 512;

// `name` cut to `largest_event_name_bytes` at a character boundary, "..." marking the cut.
std::string_view event_name(std::string_view name, std::string& buffer) {
  if (name.size() <= largest_event_name_bytes) {
    return name;
  }
  std::size_t cut = largest_event_name_bytes - 3;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0U) == 0x80U) {
    --cut;  // not inside a UTF-8 sequence
  }
  buffer.assign(name.substr(0, cut));
  buffer += "...";
  return buffer;
}

}  // namespace

StepText step_text(const ProfileStep& step, std::uint64_t step_id, bool activities) {
  StepText text;
  const std::string_view kind = package::step_kind_name(step.kind);
  const std::string_view category = kind.empty() ? std::string_view("unknown") : kind;
  // A viewer colours and totals slices by name: the kernel, or else the kind, keeps one name
  // for what is one thing (every sync, every exchange) where the operation would give each
  // phase a name of its own. The operation, phase and epoch are in `args`.
  const std::string_view name = !step.kernel.empty() ? std::string_view(step.kernel) : category;
  std::string cut_name;
  text.head = "{\"name\":";
  append_string(text.head, event_name(name, cut_name));
  text.head += ",\"cat\":";
  append_string(text.head, category);
  text.head += ",\"ph\":\"X\",\"ts\":";

  text.args = ",\"args\":{\"phase\":";
  append_value(text.args, step.phase);
  text.args += ",\"epoch\":";
  append_value(text.args, step.epoch);
  const std::size_t described_from = text.args.size();
  text.args += ",\"operation\":";
  append_string(text.args, step.operation);
  text.args += ",\"kernel\":";
  append_string(text.args, step.kernel);
  text.args += ",\"metadata\":{";
  // Viewers show args as an object, whose names must differ: a name given again gets "#2",
  // "#3", ..., skipping any such name the step holds or has already been given, so none
  // is lost.
  std::set<std::string_view> taken;
  for (const auto& entry : step.metadata) {
    taken.insert(entry.name);
  }
  std::set<std::string_view> written;
  std::map<std::string_view, std::uint64_t> last_suffix;
  std::vector<std::string> renamed;  // owns the names made here; `taken` views them
  renamed.reserve(step.metadata.size());
  for (std::size_t index = 0; index < step.metadata.size(); ++index) {
    const auto& entry = step.metadata[index];
    std::string_view key = entry.name;
    if (!written.insert(key).second) {
      std::uint64_t& suffix = last_suffix.try_emplace(key, 1).first->second;
      std::string candidate;
      do {
        candidate = entry.name + "#" + std::to_string(++suffix);
      } while (taken.contains(candidate));
      key = renamed.emplace_back(std::move(candidate));
      taken.insert(key);
    }
    if (index > 0) {
      text.args += ',';
    }
    append_string(text.args, key);
    text.args += ':';
    append_string(text.args, entry.value);
  }
  text.args += '}';
  if (text.args.size() - described_from > largest_repeated_text_bytes) {
    text.shared = '{' + text.args.substr(described_from + 1) + '}';
    text.args.resize(described_from);
    text.args += ",\"step\":";
    append_value(text.args, step_id);
  }
  text.args += ",\"cycles\":";

  if (activities && step.kind == ProfileStepKind::Exchange) {
    text.segments =
        profile::exchange_role_segments(step.exchange_activities, step.exchange_event_cycles);
    for (const auto& segment : text.segments) {
      std::string head = "{\"name\":";
      append_string(head, role_name(segment));
      head += ",\"cat\":\"exchange_activity\",\"ph\":\"X\",\"ts\":";
      text.segment_heads.push_back(std::move(head));
    }
  }
  return text;
}

}  // namespace vorn::trace::detail
