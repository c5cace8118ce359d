/*
 * Checks the JSON fragments and time texts that make up a trace, without writing a whole trace.
 * Cycle counts go through a time scale built from a clock rate, and profile steps become a head,
 * args and, for large steps, a shared text. Heads and args are unfinished JSON, so small helpers
 * close them and hand them to the parser, which throws on a malformed fragment. The cases then
 * look up members in the parsed objects and pin the limits where names are cut, texts move out of
 * line and activities split into segments.
 */
#include <catch2/catch.hpp>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "trace/step_text.hpp"
#include "trace/time_scale.hpp"
#include "vorn/package/profile.hpp"

namespace detail = vorn::trace::detail;
namespace package = vorn::package;
using package::ProfileStepKind;
using Role = package::ProfileExchangeActivityKind;
using Json = nlohmann::json;

namespace {

std::string ticks_text(const detail::TimeScale& scale, std::uint64_t cycles) {
  std::string out;
  scale.append(out, scale.ticks(cycles));
  return out;
}

// An event head ends at "ts":; a number closes it into an object.
Json head_object(const std::string& head) {
  // The 0 becomes the value of "ts", so this parses as long as the head stops right after that
  // colon.
  return Json::parse(head + "0}");
}

// The args run from ,"args":{ to "cycles":; an outer object and a count close them.
Json args_object(const std::string& args) {
  // The args text starts with a comma, so the dummy "x" member must come before it. The 5 becomes
  // the value of "cycles", the first brace closes args and the second the outer object.
  return Json::parse("{\"x\":0" + args + "5}}");
}

package::ProfileStep step_with_kernel(std::string kernel) {
  package::ProfileStep step;
  step.kind = ProfileStepKind::Compute;
  // The byte count in the 512-byte case below includes this two-character operation; a longer one
  // would shift that limit.
  step.operation = "op";
  step.kernel = std::move(kernel);
  return step;
}

}  // namespace

TEST_CASE("trace times round each offset to the nearest nanosecond and write microseconds",
          "[trace][time_scale]") {
  struct Case {
    std::uint64_t clock_hz;
    std::uint64_t cycles;
    std::string text;
  };
  // Two cycles at 3 GHz are 0.667 ns, which rounds to 1 ns and is written 0.001. At 1 Hz a cycle
  // is a second, so the last case is 17179869183 * 10^9 ns: that still fits in 64 unsigned bits,
  // but twice that does not.
  const std::vector<Case> cases{
      {0, 1234, "1234"},            // no clock: plain cycles
      {1'000'000'000, 1, "0.001"},  // a cycle is a nanosecond
      {1'000'000'000, 1234567, "1234.567"},
      {3'000'000'000, 1, "0.000"},  // a third of a nanosecond rounds down
      {3'000'000'000, 2, "0.001"},  // two thirds round up
      {2'000'000'000, 1, "0.001"},  // a half rounds up
      {1, (std::uint64_t{1} << 34U) - 1, "17179869183000000.000"},  // past 64 bits before dividing
  };
  for (const Case& entry : cases) {
    INFO("clock " << entry.clock_hz << " Hz, " << entry.cycles << " cycles");
    CHECK(ticks_text(detail::TimeScale(entry.clock_hz), entry.cycles) == entry.text);
  }
}

TEST_CASE("a long step name is cut at a character boundary with a mark", "[trace][step_text]") {
  const std::string e_acute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string kernel;
    std::string name;
  };
  // The limit counts bytes, mark included: 257 bytes become 253 plus 3 for the dots. A character
  // across byte 253 shortens the result further, so 252 k's and a split two-byte character give
  // 255 bytes.
  const std::vector<Case> cases{
      {std::string(256, 'k'), std::string(256, 'k')},  // at the limit: whole
      {std::string(257, 'k'), std::string(253, 'k') + "..."},
      // The cut falls on the second byte of a two-byte character, which goes whole.
      {std::string(252, 'k') + e_acute + "kkk", std::string(252, 'k') + "..."},
      // ... or on the third of a three-byte one.
      {std::string(251, 'k') + euro + "kkkk", std::string(251, 'k') + "..."},
      // A character that starts at the cut is dropped whole, the one before it kept.
      {std::string(251, 'k') + e_acute + e_acute + "kk", std::string(251, 'k') + e_acute + "..."},
  };
  for (const Case& entry : cases) {
    INFO("kernel of " << entry.kernel.size() << " bytes");
    const detail::StepText text = detail::step_text(step_with_kernel(entry.kernel), 0, true);
    // The parser rejects invalid UTF-8, so a name cut inside a character would throw here before
    // the comparison.
    CHECK(head_object(text.head).at("name") == entry.name);
  }
  SECTION("a step without a kernel is named by its kind") {
    package::ProfileStep step = step_with_kernel("");
    step.kind = ProfileStepKind::Synchronization;
    const Json head = head_object(detail::step_text(step, 0, true).head);
    CHECK(head.at("name") == std::string(package::step_kind_name(step.kind)));
    CHECK(head.at("cat") == head.at("name"));
  }
}

TEST_CASE("a step's texts past 512 bytes move to the shared table, referred to by id",
          "[trace][step_text]") {
  // ,"operation":"op","kernel":"k","metadata":{"m":"..."} is 50 bytes beside the value.
  for (const std::size_t value_bytes : {std::size_t{462}, std::size_t{463}}) {
    INFO(value_bytes << " bytes of value");
    package::ProfileStep step = step_with_kernel("k");
    step.phase = 3;
    step.metadata = {{.name = "m", .value = std::string(value_bytes, 'v')}};
    const detail::StepText text = detail::step_text(step, 7, true);
    const Json args = args_object(text.args).at("args");
    CHECK(args.at("phase") == 3);
    CHECK(args.at("cycles") == 5);
    // With 462 bytes of value the texts take 50 + 462 = 512 bytes and stay in the args; one byte
    // more moves them out.
    if (value_bytes == 462) {
      CHECK(text.shared.empty());
      CHECK(args.at("metadata").at("m").get<std::string>().size() == value_bytes);
      CHECK_FALSE(args.contains("step"));
    } else {
      // The 7 is the id passed to step_text, which ties the args to their entry in the shared
      // table.
      CHECK(args.at("step") == 7);
      CHECK_FALSE(args.contains("metadata"));
      // Unlike a head or args, the shared text is parsed as it stands, so it must be a complete
      // object.
      const Json shared = Json::parse(text.shared);
      CHECK(shared.at("operation") == "op");
      CHECK(shared.at("kernel") == "k");
      CHECK(shared.at("metadata").at("m").get<std::string>().size() == value_bytes);
    }
  }
}

TEST_CASE("an exchange step's activities get a head per role segment when asked for",
          "[trace][step_text]") {
  package::ProfileStep step = step_with_kernel("");
  step.kind = ProfileStepKind::Exchange;
  step.exchange_event_cycles = 20;
  // The activities overlap from 5 to 10, giving segments 0-5 send, 5-10 both and 10-15 receive.
  // The cycles from 15 to 20 have no activity and add no name.
  step.exchange_activities = {
      {.fanout = 1, .paired = false, .kind = Role::Send, .start_cycle = 0, .end_cycle = 10},
      {.fanout = 1, .paired = false, .kind = Role::Receive, .start_cycle = 5, .end_cycle = 15}};
  SECTION("asked for") {
    const detail::StepText text = detail::step_text(step, 0, true);
    REQUIRE(text.segment_heads.size() == text.segments.size());
    std::vector<std::string> names;
    for (const std::string& head : text.segment_heads) {
      const Json object = head_object(head);
      CHECK(object.at("cat") == "exchange_activity");
      names.push_back(object.at("name").get<std::string>());
    }
    CHECK(names == std::vector<std::string>{"send", "send+receive", "receive"});
  }
  SECTION("left out, or on a step that is no exchange") {
    CHECK(detail::step_text(step, 0, false).segment_heads.empty());
    // The activities stay on the step, so it is the changed kind that leaves the heads out.
    step.kind = ProfileStepKind::Compute;
    CHECK(detail::step_text(step, 0, true).segment_heads.empty());
  }
}
