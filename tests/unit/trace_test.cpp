/*
 * Checks the JSON that write_trace makes from a profile: its events and their times, the limits
 * that refuse it, and how it reaches its writer. Many tests use small_profile, whose four samples
 * are few enough to work out by hand; trace_of writes and parses it, and rows picks the events of
 * one phase letter. Some checks address events by index, so they rest on the order in which the
 * trace is written: metadata first, then each tile's samples with their activities, and the last
 * arrival at the end. Generated profiles check what must hold for a whole trace, such as nesting,
 * counts and size.
 */
#include "vorn/trace/trace.hpp"

#include <algorithm>
#include <catch2/catch.hpp>
#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.hpp"
#include "vorn/synthetic/generate.hpp"

namespace trace = vorn::trace;
namespace package = vorn::package;
using package::ProfileStepKind;
using Role = package::ProfileExchangeActivityKind;
using Json = nlohmann::json;

namespace {

// Options that differ from the default in the fields that `change` sets.
template <typename Change>
trace::TraceOptions options_where(Change change) {
  trace::TraceOptions options;
  change(options);
  return options;
}

package::ProfileExchangeActivity activity(Role role, std::uint32_t start, std::uint32_t end) {
  return {.fanout = 2, .paired = false, .kind = role, .start_cycle = start, .end_cycle = end};
}

// Two tiles, listed out of order, at 1 GHz so that a cycle is a nanosecond. Tile 2
// enters first, 1296 cycles before tile 5, and its counter wraps inside its first sample:
//
//   offset     0 ..  496  tile 2  sync
//            496 ..  996  tile 2  exchange phase 2 (send, receive, partner busy)
//           1296 .. 1896  tile 5  gemm, phase 1
//           1896 .. 2296  tile 5  exchange phase 2, the last arrival
package::Profile small_profile() {
  // Tile 2 begins at 4294967000, 296 cycles before the wrap, and this sample at 1000, so it lies
  // at 296 + 1000 = 1296 on the time line.
  auto gemm = tests::sample(1, ProfileStepKind::Compute, "gemm", 1000, 1600);
  gemm.step.epoch = 3;
  gemm.step.operation = "layer1/matmul";
  // The name m appears twice on purpose: a JSON object needs distinct keys, so the second has to
  // be renamed.
  gemm.step.metadata = {{.name = "m", .value = "64"},
                        {.name = "usefulCycles", .value = "300"},
                        {.name = "m", .value = "128"}};
  auto exchange = tests::sample(2, ProfileStepKind::Exchange, "", 1600, 2000);
  exchange.step.operation = "exchange2";
  // The exchange is scheduled for 500 cycles, but this sample lasts 400, so an activity that runs
  // up to 500 is cut on tile 5.
  exchange.step.exchange_event_cycles = 500;
  // Activity times count from the start of the exchange sample; they are not counter readings.
  exchange.step.exchange_activities = {activity(Role::Send, 0, 100),
                                       activity(Role::Receive, 50, 150),
                                       activity(Role::PartnerBusy, 300, 500)};
  auto sync = tests::sample(0, ProfileStepKind::Synchronization, "", 4294967000U, 200);
  sync.step.operation = "";
  // The same step with other readings, so both tiles take part in one exchange. This one lasts the
  // full 500 cycles, and its activities are not cut.
  auto early_exchange = exchange;
  early_exchange.start_cycle = 200;
  early_exchange.end_cycle = 700;

  package::Profile profile;
  profile.clock_hz = 1'000'000'000;
  profile.tiles = {{.physical_tile = 5, .samples = {gemm, exchange}},
                   {.physical_tile = 2, .samples = {sync, early_exchange}}};
  return profile;
}

Json trace_of(const package::LeanProfile& profile, const trace::TraceOptions& options = {}) {
  std::string out;
  const auto written = trace::write_trace(out, profile, options);
  REQUIRE(written.has_value());
  // Throws, and so fails the test, on anything but valid JSON in valid UTF-8.
  Json document = Json::parse(out);
  // The counts that write_trace returns must add up to the events really written. Every test that
  // goes through here checks this too.
  CHECK(document.at("traceEvents").size() == trace::total_events(*written));
  return document;
}

// The events of one phase letter ("X", "i", "M"), as (tid, name, ts, dur) rows.
struct Row {
  std::uint64_t tid;
  std::string name;
  double ts;
  double dur;
  // The doubles are compared exactly. That works because the literal in a test and the number in
  // the trace are the same short decimal, read to the same nearest double.
  friend bool operator==(const Row&, const Row&) = default;
};

std::vector<Row> rows(const Json& document, std::string_view phase) {
  std::vector<Row> result;
  for (const auto& event : document.at("traceEvents")) {
    if (event.at("ph") == phase) {
      // A missing time becomes -1, which no written time here can be. A last arrival, for example,
      // has a ts but no dur.
      result.push_back({event.at("tid").get<std::uint64_t>(), event.at("name").get<std::string>(),
                        event.value("ts", -1.0), event.value("dur", -1.0)});
    }
  }
  return result;
}

// Whether the complete events of every thread nest: each one lies wholly inside the one
// it starts in, or after it. Times are compared in whole ticks, as written.
bool complete_events_nest(const Json& document) {
  std::map<std::uint64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> by_thread;
  for (const auto& event : document.at("traceEvents")) {
    if (event.at("ph") == "X") {
      // Three decimals times 1000 are whole ticks. Adding the doubles instead could put the end of
      // a piece a hair past the end of the sample that holds it.
      const auto start = std::llround(event.at("ts").get<double>() * 1000);
      const auto length = std::llround(event.at("dur").get<double>() * 1000);
      by_thread[event.at("tid").get<std::uint64_t>()].emplace_back(start, start + length);
    }
  }
  for (auto& [thread, spans] : by_thread) {
    // Of two events with the same start the longer comes first, so an exchange stands before the
    // send that begins with it and is taken as the outer one.
    std::ranges::sort(spans, [](const auto& left, const auto& right) {
      return left.first != right.first ? left.first < right.first : left.second > right.second;
    });
    std::vector<std::int64_t> open_ends;
    for (const auto& [start, end] : spans) {
      // Events that end at or before this start are over, so one that begins exactly where another
      // ends counts as coming after it.
      while (!open_ends.empty() && open_ends.back() <= start) {
        open_ends.pop_back();
      }
      // The innermost open event has the smallest end, so only that one needs checking. With 0 to
      // 10, 2 to 5 and 4 to 7, the last starts inside 2 to 5 but ends after it: not nested.
      if (!open_ends.empty() && end > open_ends.back()) {
        return false;
      }
      open_ends.push_back(end);
    }
  }
  return true;
}

}  // namespace

TEST_CASE("a trace names one thread per tile and places every sample on the time line",
          "[json][trace]") {
  // Four bins cut the 2296 cycles into equal parts of 574, which the counter values below rely on.
  const Json document = trace_of(package::to_lean(small_profile()),
                                 options_where([](auto& o) { o.counter_bins = 4; }));
  CHECK(document.at("displayTimeUnit") == "ns");
  CHECK(document.at("otherData").at("time_unit") == "microseconds");
  CHECK(document.at("otherData").at("clock_hz") == 1'000'000'000);
  CHECK(document.at("otherData").at("origin_cycle") == 4294967000U);

  // The profile's own process with its superstep track, then one process for the tiles of
  // 0-63, named by the tiles it holds; tile threads are their number plus one, the
  // superstep track the next id after them.
  const auto& events = document.at("traceEvents");
  // Tile 5 comes before tile 2 because the threads are written in the order of the profile. The
  // sort indexes carry the tile numbers, so a display that follows them can still put tile 2
  // first.
  const std::vector<Json> metadata{
      R"({"name":"process_name","ph":"M","pid":1,"tid":0,"args":{"name":"profile"}})"_json,
      R"({"name":"process_sort_index","ph":"M","pid":1,"tid":0,"args":{"sort_index":1}})"_json,
      R"({"name":"thread_name","ph":"M","pid":1,"tid":7,"args":{"name":"supersteps"}})"_json,
      R"({"name":"thread_sort_index","ph":"M","pid":1,"tid":7,"args":{"sort_index":0}})"_json,
      R"({"name":"process_name","ph":"M","pid":2,"tid":0,"args":{"name":"tiles 2-5"}})"_json,
      R"({"name":"process_sort_index","ph":"M","pid":2,"tid":0,"args":{"sort_index":2}})"_json,
      R"({"name":"thread_name","ph":"M","pid":2,"tid":6,"args":{"name":"tile 5"}})"_json,
      R"({"name":"thread_sort_index","ph":"M","pid":2,"tid":6,"args":{"sort_index":5}})"_json,
      R"({"name":"thread_name","ph":"M","pid":2,"tid":3,"args":{"name":"tile 2"}})"_json,
      R"({"name":"thread_sort_index","ph":"M","pid":2,"tid":3,"args":{"sort_index":2}})"_json,
  };
  for (std::size_t index = 0; index < metadata.size(); ++index) {
    CAPTURE(index);
    CHECK(events[index] == metadata[index]);
  }

  // No superstep: the one sync is tile 2's alone, and an exchange closes none. The samples:
  // kernel, else the kind word names a sample; a sample's activities follow it, named by the
  // roles active at once and cut where the sample ends.
  CHECK(rows(document, "X") == std::vector<Row>{
                                   {6, "gemm", 1.296, 0.6},
                                   {6, "exchange", 1.896, 0.4},
                                   {6, "send", 1.896, 0.05},
                                   {6, "send+receive", 1.946, 0.05},
                                   {6, "receive", 1.996, 0.05},
                                   {6, "partner_busy", 2.196, 0.1},
                                   {3, "synchronization", 0.0, 0.496},
                                   {3, "exchange", 0.496, 0.5},
                                   {3, "send", 0.496, 0.05},
                                   {3, "send+receive", 0.546, 0.05},
                                   {3, "receive", 0.596, 0.05},
                                   {3, "partner_busy", 0.796, 0.2},
                               });
  CHECK(complete_events_nest(document));

  // The ten metadata events take the indexes 0 to 9, so this is the first sample.
  const Json& gemm = events[10];
  CHECK(gemm.at("cat") == "compute");
  CHECK(gemm.at("pid") == 2);
  CHECK(gemm.at("args") == Json::parse(R"({"phase":1,"epoch":3,"operation":"layer1/matmul",
      "kernel":"gemm","metadata":{"m":"64","usefulCycles":"300","m#2":"128"},
      "cycles":600,"start_cycle":1000,"end_cycle":1600})"));
  const Json& exchange = events[11];
  CHECK(exchange.at("cat") == "exchange");
  CHECK(exchange.at("args").at("operation") == "exchange2");
  CHECK(exchange.at("args").at("phase") == 2);
  // Tile 5 takes 10 to 15 with two samples and four activity pieces, so tile 2 begins at 16.
  const Json& wrapped = events[16];
  CHECK(wrapped.at("cat") == "synchronization");
  // The length is counted across the wrap, 296 + 200, while the two readings stay as the counter
  // gave them, with the end below the start.
  CHECK(wrapped.at("args").at("cycles") == 496);
  CHECK(wrapped.at("args").at("start_cycle") == 4294967000U);
  CHECK(wrapped.at("args").at("end_cycle") == 200);
  // The last of tile 5's activity pieces, partner busy. Its args count from the start of the
  // exchange and hold the cut end, 400.
  const Json& clipped = events[15];
  CHECK(clipped.at("cat") == "exchange_activity");
  CHECK(clipped.at("args") == Json::parse(R"({"exchange_start_cycle":300,
                                               "exchange_end_cycle":400})"));

  // Four bins of 574 cycles over [0, 2296): the mean number of tiles busy with each kind,
  // to three decimals, then zeros where the samples end.
  std::vector<Json> counters;
  for (const auto& event : events) {
    if (event.at("ph") == "C") {
      CHECK(event.at("name") == "active tiles");
      CHECK(event.at("pid") == 1);
      counters.push_back({event.at("ts"), event.at("args")});
    }
  }
  // In the first bin the sync takes 496 of 574 cycles, 0.864, and tile 2's exchange the other 78,
  // 0.136. In the last, gemm runs from 1722 to 1896, which is 174 cycles or 0.303, and tile 5's
  // exchange fills the remaining 400, 0.697. Four bins need five readings, since the fifth closes
  // the last bin.
  CHECK(counters ==
        std::vector<Json>{
            R"([0.0,{"exchange":0.136,"compute":0.0,"synchronization":0.864,"idle":0.0}])"_json,
            R"([0.574,{"exchange":0.735,"compute":0.0,"synchronization":0.0,"idle":0.0}])"_json,
            R"([1.148,{"exchange":0.0,"compute":0.742,"synchronization":0.0,"idle":0.0}])"_json,
            R"([1.722,{"exchange":0.697,"compute":0.303,"synchronization":0.0,"idle":0.0}])"_json,
            R"([2.296,{"exchange":0.0,"compute":0.0,"synchronization":0.0,"idle":0.0}])"_json,
        });

  // The exchange of phase 2 waits for tile 5, which enters 1400 cycles after tile 2.
  const Json& last = events.back();
  // The tiles enter at 496 and 1896, hence the spread of 1400. The exchange ends at 2296, 400
  // after the last arrival, while 500 cycles were scheduled.
  CHECK(last == Json::parse(R"({"name":"last arrival","cat":"exchange","ph":"i","s":"t",
      "ts":1.896,"pid":2,"tid":6,"args":{"epoch":0,"phase":2,"arrival_spread_cycles":1400,
      "after_last_arrival_cycles":400,"scheduled_event_cycles":500}})"));
  // 10 metadata events, 4 samples, 8 activities, 5 counter readings and 1 last arrival.
  CHECK(document.at("otherData").at("events") == 28);
  CHECK(document.at("otherData").at("sample_events") == 4);
  CHECK(document.at("otherData").at("activity_events") == 8);
  CHECK(document.at("otherData").at("superstep_events") == 0);
  CHECK(document.at("otherData").at("counter_events") == 5);
  CHECK(document.at("otherData").at("last_arrival_events") == 1);
}

TEST_CASE("times are written as microseconds with three decimals, or cycles without a clock",
          "[json][trace]") {
  package::Profile profile = small_profile();
  std::string out;
  REQUIRE(trace::write_trace(out, package::to_lean(profile)).has_value());
  // Looked for in the text, because parsing would turn 0.600 into 0.6 and hide how many decimals
  // were written.
  CHECK(out.find(R"("ts":1.296,"dur":0.600,)") != std::string::npos);
  CHECK(out.find(R"("ts":0.000,"dur":0.496,)") != std::string::npos);

  // At 3 GHz a cycle is a third of a nanosecond: start and end are rounded on their own.
  profile.clock_hz = 3'000'000'000;
  const Json fast = trace_of(package::to_lean(profile));
  // Offset 1296 is 432 ns at 3 GHz, and the 600 cycles of the sample are 200 ns.
  CHECK(rows(fast, "X")[0] == Row{6, "gemm", 0.432, 0.2});
  // Most times no longer fall on a whole nanosecond here: offset 496 is 165.33 ns. The end of the
  // sync and the start of the exchange must still round to the same tick, or the two would
  // overlap.
  CHECK(complete_events_nest(fast));

  profile.clock_hz = 0;
  const Json cycles = trace_of(package::to_lean(profile));
  CHECK(cycles.at("otherData").at("time_unit") == "cycles");
  const auto events = rows(cycles, "X");
  // With a clock of 0 there is no way to turn cycles into time, so the offsets are written as they
  // are: 1296 cycles, not 1.296 microseconds.
  CHECK(events[0] == Row{6, "gemm", 1296, 600});
  CHECK(events[5] == Row{6, "partner_busy", 2196, 100});
  CHECK(events[6] == Row{3, "synchronization", 0, 496});
  CHECK(rows(cycles, "i") == std::vector<Row>{{6, "last arrival", 1896, -1}});
}

TEST_CASE("a trace can be cut to tiles, phases and a window of time", "[json][trace]") {
  const package::LeanProfile profile = package::to_lean(small_profile());
  const auto names = [](const Json& document, std::string_view phase) {
    std::vector<std::string> result;
    for (const auto& row : rows(document, phase)) {
      result.push_back(std::to_string(row.tid) + " " + row.name);
    }
    return result;
  };
  using Names = std::vector<std::string>;

  SECTION("tiles") {
    // The profile has no tile 77. It causes no error and adds no thread, but otherData repeats the
    // list as it was given. The superstep track keeps thread 7, the number it has with tile 5
    // present.
    const Json document = trace_of(profile, options_where([](auto& o) { o.tiles = {2, 77}; }));
    CHECK(names(document, "M") ==
          Names{"0 process_name", "0 process_sort_index", "7 thread_name", "7 thread_sort_index",
                "0 process_name", "0 process_sort_index", "3 thread_name", "3 thread_sort_index"});
    CHECK(names(document, "X") == Names{"3 synchronization", "3 exchange", "3 send",
                                        "3 send+receive", "3 receive", "3 partner_busy"});
    // The last arrival is found among all the tiles and then dropped with its tile; tile 2 does
    // not become the last one because it is alone in the cut.
    CHECK(names(document, "i").empty());  // tile 5 arrived last
    CHECK(document.at("otherData").at("tiles") == Json::parse("[2,77]"));
  }
  SECTION("phases") {
    // Phase 1 holds only gemm, and phase 0 only tile 2's sync. The one exchange is in phase 2, so
    // its last arrival shows up only with that phase.
    const Json document = trace_of(profile, options_where([](auto& o) { o.phases = {1}; }));
    CHECK(names(document, "X") == Names{"6 gemm"});
    CHECK(names(trace_of(profile, options_where([](auto& o) { o.phases = {0}; })), "X") ==
          Names{"3 synchronization"});
    CHECK(names(document, "i").empty());
    CHECK(names(trace_of(profile, options_where([](auto& o) { o.phases = {2}; })), "i") ==
          Names{"6 last arrival"});
  }
  SECTION("a window keeps whole the samples that overlap it") {
    // Tile 5's exchange begins at 1896, one cycle before the window ends, and still appears with
    // all its pieces up to 2296. Tile 2's exchange ended at 996 and is left out.
    const Json document = trace_of(profile, options_where([](auto& o) {
                                     o.from_offset_cycles = 1000;
                                     o.to_offset_cycles = 1897;
                                   }));
    CHECK(names(document, "X") ==
          Names{"6 gemm", "6 exchange", "6 send", "6 send+receive", "6 receive", "6 partner_busy"});
    CHECK(names(document, "i") == Names{"6 last arrival"});
    CHECK(document.at("otherData").at("from_offset") == 1000);
    CHECK(document.at("otherData").at("to_offset") == 1897);
    // The end of the window is exclusive: the exchange that starts at 496 is not part of it.
    CHECK(names(trace_of(profile, options_where([](auto& o) { o.to_offset_cycles = 496; })), "X") ==
          Names{"3 synchronization"});
    // A sample that ends where the window begins does not overlap it. The trace then has no
    // samples, but it is still written; only a window whose end is not after its start is refused.
    CHECK(names(trace_of(profile, options_where([](auto& o) { o.from_offset_cycles = 2296; })), "X")
              .empty());
  }
}

TEST_CASE("a trace that would hold too many events is refused whole", "[json][trace]") {
  const package::LeanProfile profile = package::to_lean(small_profile());
  // Without counters: 10 metadata events, 4 samples, 8 activities and a last arrival.
  std::string out = "kept";
  // The limit is inclusive: exactly 23 events fit under a limit of 23.
  const auto fits = trace::write_trace(out, profile, options_where([](auto& o) {
                                         o.counter_bins = 0;
                                         o.max_events = 23;
                                       }));
  REQUIRE(fits.has_value());
  CHECK(trace::total_events(*fits) == 23);

  out = "kept";
  const auto refused = trace::write_trace(out, profile, options_where([](auto& o) {
                                            o.counter_bins = 0;
                                            o.max_events = 22;
                                          }));
  REQUIRE_FALSE(refused.has_value());
  CHECK(refused.error().kind == trace::ErrorKind::TooManyEvents);
  REQUIRE(refused.error().trace_limits.has_value());
  CHECK(refused.error().trace_limits->event_count == 23);
  CHECK(refused.error().trace_limits->max_events == 22);
  // A refusal must leave the caller's string as it was, with no partial trace in it.
  CHECK(out == "kept");
  // Tile 2 alone makes 14 events, and the whole trace without its 8 activities makes 15, so both
  // cuts fit under 22.
  CHECK(refused.error().message ==
        "the trace would hold 23 events, more than the limit of 22: keep fewer tiles or "
        "phases, a shorter window of time, or raise the limit; it fits with tiles 2, or "
        "without the exchange activities");

  const auto empty = trace::write_trace(out, profile, options_where([](auto& o) {
                                          o.from_offset_cycles = 10;
                                          o.to_offset_cycles = 10;
                                        }));
  REQUIRE_FALSE(empty.has_value());
  CHECK(empty.error().kind == trace::ErrorKind::EmptyWindow);
  CHECK(empty.error().message == "the window of time is empty: its end is not after its start");
  // No count is involved in an empty window, so there are no limits to report.
  CHECK_FALSE(empty.error().trace_limits.has_value());
  CHECK(out == "kept");
}

TEST_CASE("a refused trace names the cuts that fit", "[json][trace]") {
  const package::LeanProfile profile = package::to_lean(small_profile());
  // Every cut holds 4 events (the profile's process and the superstep track, which has no
  // slice); tile 2 adds its process of tiles and 8 events, tile 5 9 events, of which 4 are
  // activities on each.
  struct Case {
    std::uint64_t max_events;
    std::set<std::uint32_t> tiles;
    std::string fitting_tiles;
    bool fits_without_activities;
  };
  // Tile 2 alone makes 4 + 2 + 8 = 14 events, and both tiles without activities 23 - 8 = 15. A
  // limit of 14 therefore fits tile 2 but not the trace without activities, and 13 fits neither.
  // With only tile 5 asked for, the suggestions stay within that choice: tile 2 is not offered.
  const std::vector<Case> cases{
      {22, {}, "2", true}, {14, {}, "2", false}, {13, {}, "", false},
      {8, {5}, "", false}, {14, {5}, "", true},  // tile 5 alone is 15 events, 11 without its
                                                 // activities
  };
  for (const Case& c : cases) {
    CAPTURE(c.max_events, c.tiles);
    std::string unused;
    const auto refused = trace::write_trace(unused, profile, options_where([&c](auto& o) {
                                              o.counter_bins = 0;
                                              o.max_events = c.max_events;
                                              o.tiles = c.tiles;
                                            }));
    REQUIRE_FALSE(refused.has_value());
    REQUIRE(refused.error().trace_limits.has_value());
    CHECK(refused.error().trace_limits->fitting_tiles == c.fitting_tiles);
    CHECK(refused.error().trace_limits->fits_without_activities == c.fits_without_activities);
  }

  SECTION("a cut to the tiles named never needs more events than it was counted with") {
    // Tile 0 runs many short samples, tiles 1 to 3 one long one each: a cut to the busy
    // tile must not refine the counters past what the whole was counted with.
    package::Profile uneven{.clock_hz = 1'000'000'000, .tiles = {}};
    for (std::uint32_t tile = 0; tile < 4; ++tile) {
      auto& samples = uneven.tiles.emplace_back(package::TileProfile{tile, {}}).samples;
      // Tile 0 gets 60 samples of 100 cycles and the others one of 6000, so all tiles cover the
      // same time with very different numbers of events.
      const std::uint32_t count = tile == 0 ? 60 : 1;
      for (std::uint32_t index = 0; index < count; ++index) {
        samples.push_back(tests::sample(1, ProfileStepKind::Compute, "k", index * 6000 / count,
                                        (index + 1) * 6000 / count));
      }
    }
    const package::LeanProfile lean = package::to_lean(uneven);
    std::string whole;
    const auto all = trace::write_trace(whole, lean);
    REQUIRE(all.has_value());
    std::uint64_t named_cuts = 0;
    // Starts one below the full count, so every limit tried must be refused, and goes down by one
    // to reach each point at which the named cut changes.
    for (std::uint64_t limit = trace::total_events(*all) - 1; limit > 0; --limit) {
      std::string unused;
      const auto refused = trace::write_trace(
          unused, lean, options_where([limit](auto& o) { o.max_events = limit; }));
      REQUIRE_FALSE(refused.has_value());
      REQUIRE(refused.error().trace_limits.has_value());
      const std::string& named = refused.error().trace_limits->fitting_tiles;
      // Below some limit no tile fits and the error names none, so there is no cut to try.
      if (named.empty()) {
        continue;
      }
      ++named_cuts;
      CAPTURE(limit, named);
      // The text is a single number or a range. From "0-2" the part after the dash gives 2, and
      // from "0" the whole text gives 0.
      const std::size_t dash = named.find('-');
      const auto last = static_cast<std::uint32_t>(
          std::stoul(dash == std::string::npos ? named : named.substr(dash + 1)));
      std::string part;
      // The cut that was named is made under the same limit and must be accepted, or the message
      // would send its reader into a second refusal.
      CHECK(trace::write_trace(part, lean, options_where([&](auto& o) {
                                 o.max_events = limit;
                                 for (std::uint32_t tile = 0; tile <= last; ++tile) {
                                   o.tiles.insert(tile);
                                 }
                               }))
                .has_value());
    }
    // Shows that the loop did try some cuts; if none were ever named it would pass without
    // checking anything.
    CHECK(named_cuts > 0);
  }
  SECTION("the tiles named fit, and one more would not") {
    const package::LeanProfile generated =
        vorn::synthetic::generate_profile({.tiles = 6, .supersteps = 30, .seed = 5});
    std::string whole;
    const auto all = trace::write_trace(whole, generated);
    REQUIRE(all.has_value());
    // Two limits below the full count, so that the cut that fits is likely to differ between them.
    for (const std::uint64_t limit :
         {trace::total_events(*all) / 2, trace::total_events(*all) * 4 / 5}) {
      CAPTURE(limit);
      std::string unused;
      const auto refused = trace::write_trace(
          unused, generated, options_where([limit](auto& o) { o.max_events = limit; }));
      REQUIRE_FALSE(refused.has_value());
      // Finds the answer the slow way, by really writing the trace for tiles 0 to last_tile,
      // independently of what the error says.
      const auto fits_with = [&](std::uint32_t last_tile) {
        std::string part;
        return trace::write_trace(part, generated, options_where([&](auto& o) {
                                    o.max_events = limit;
                                    for (std::uint32_t tile = 0; tile <= last_tile; ++tile) {
                                      o.tiles.insert(tile);
                                    }
                                  }))
            .has_value();
      };
      std::uint32_t last = 0;
      // Stops at the first tile that no longer fits, and at 5, the last of the six tiles.
      while (last + 1 < 6 && fits_with(last + 1)) {
        ++last;
      }
      // The loop asks only about two or more tiles, so a result of 0 would otherwise mean either
      // that tile 0 fits or that nothing does.
      REQUIRE(fits_with(0));
      REQUIRE(refused.error().trace_limits.has_value());
      CHECK(refused.error().trace_limits->fitting_tiles ==
            (last == 0 ? "0" : "0-" + std::to_string(last)));
    }
  }
}

TEST_CASE("hostile names and samples without a step leave a valid trace", "[json][trace]") {
  package::Profile owned = small_profile();
  auto& step = owned.tiles[0].samples[0].step;
  // Holds quotes, a backslash, control characters and bytes that are not valid UTF-8. The first
  // three need escapes in JSON, and the last would make the document unreadable to the parser.
  step.kernel = "</script>\"quoted\" \\ \x01\x1f tab\t \xff\xc3(";
  step.operation = "<img src=x onerror=alert(1)>";
  // The length is given because the value begins with a zero byte, at which a plain C string would
  // end.
  step.metadata = {{.name = "\"name\"", .value = std::string("\x00\xe2\x82", 3)}};
  package::LeanProfile profile = package::to_lean(owned);
  // Added to the lean form, where a sample refers to its step by number and can name one that does
  // not exist. Being last in the list, it lies directly after the last tile's samples, so raising
  // that tile's count takes it in.
  profile.samples.push_back({.step_id = 42, .start_cycle = 2000, .end_cycle = 2100});
  ++profile.tiles.back().sample_count;
  std::string out;
  const auto written = trace::write_trace(
      out, profile, options_where([](auto& o) { o.process_name = "run \"7\"\n"; }));
  REQUIRE(written.has_value());
  // The sample is left out and counted, and does not make the whole trace fail.
  CHECK(written->skipped_sample_count == 1);

  const Json document = Json::parse(out);
  const Json& events = document.at("traceEvents");
  CHECK(events[0].at("args").at("name") == "run \"7\"\n");
  const Json& hostile = events[10];
  // Each invalid byte becomes one replacement character of its own, and the valid bracket after
  // the last of them survives.
  CHECK(hostile.at("name") == "</script>\"quoted\" \\ \x01\x1f tab\t \xEF\xBF\xBD\xEF\xBF\xBD(");
  CHECK(hostile.at("args").at("operation") == "<img src=x onerror=alert(1)>");
  CHECK(hostile.at("args").at("metadata") == Json::parse(R"({"\"name\"":"\u0000\ufffd\ufffd"})"));
  CHECK(document.at("otherData").at("skipped_samples") == 1);
}

TEST_CASE("a tile listed twice gets a second thread after the others", "[json][trace]") {
  package::Profile profile = small_profile();
  profile.tiles.push_back(profile.tiles[0]);  // tile 5 again
  const Json document = trace_of(package::to_lean(profile));
  std::vector<std::pair<std::uint64_t, std::string>> threads;
  for (const auto& event : document.at("traceEvents")) {
    if (event.at("name") == "thread_name") {
      threads.emplace_back(event.at("tid"), event.at("args").at("name"));
    }
  }
  // The repeat takes 7, the first id after the highest tile thread, 6, and the superstep track
  // moves on from 7 to 8. Both threads keep the name of the tile.
  CHECK(threads == std::vector<std::pair<std::uint64_t, std::string>>{
                       {8, "supersteps"}, {6, "tile 5"}, {3, "tile 2"}, {7, "tile 5"}});
  // Both listings of tile 5 arrive at the same moment, but there is one last arrival, on the
  // thread listed first.
  CHECK(rows(document, "i") == std::vector<Row>{{6, "last arrival", 1.896, -1}});
}

TEST_CASE("the trace of a generated profile nests and counts every event", "[json][trace]") {
  const package::LeanProfile profile =
      vorn::synthetic::generate_profile({.tiles = 6, .supersteps = 30, .seed = 5});
  std::string out;
  const auto written = trace::write_trace(out, profile);
  REQUIRE(written.has_value());
  const Json document = Json::parse(out);
  CHECK(document.at("traceEvents").size() == trace::total_events(*written));
  // Two processes, each named and sorted, and a name and a sort index for the superstep
  // track and for each tile.
  CHECK(written->metadata_count == 2 * 2 + 2 + 2 * 6);
  // Each generated superstep ends at its sync; its exchange lies inside it.
  CHECK(written->superstep_count == 30);
  CHECK(written->sample_count == package::sample_count(profile));
  // One last arrival for each of the 30 supersteps, since each has one exchange.
  CHECK(written->last_arrival_count == 30);
  CHECK(written->activity_count > written->sample_count / 3);
  CHECK(complete_events_nest(document));
}

TEST_CASE("repeated metadata names get numbered names that no real name takes", "[json][trace]") {
  using Entries = std::vector<package::ProfileMetadata>;
  struct Case {
    Entries metadata;
    Json expected;  // the first of each name keeps it; a repeat takes the next free "#n"
  };
  // In the third case the second m cannot be m#2, which is taken, nor m#3, which comes only later
  // in the list, so it becomes m#4 and the next one m#5. All the real names have to be known
  // before the first repeat is numbered. In the last case the repeated name is a#2 itself, and it
  // gets a#2#2.
  const std::vector<Case> cases{
      {{{"m", "1"}, {"m", "2"}, {"m#2", "3"}}, R"({"m":"1","m#2":"3","m#3":"2"})"_json},
      {{{"m#2", "1"}, {"m", "2"}, {"m", "3"}}, R"({"m#2":"1","m":"2","m#3":"3"})"_json},
      {{{"m", "1"}, {"m#2", "2"}, {"m", "3"}, {"m#3", "4"}, {"m", "5"}},
       R"({"m":"1","m#2":"2","m#3":"4","m#4":"3","m#5":"5"})"_json},
      {{{"a#2", "1"}, {"a", "2"}, {"a", "3"}, {"a#2", "4"}},
       R"({"a#2":"1","a":"2","a#3":"3","a#2#2":"4"})"_json},
  };
  for (const Case& c : cases) {
    package::Profile profile = small_profile();
    profile.tiles[0].samples[0].step.metadata = c.metadata;
    std::string out;
    REQUIRE(trace::write_trace(out, package::to_lean(profile)).has_value());
    const Json document = Json::parse(out);
    // The first sample, after the ten metadata events: the one whose metadata was replaced above.
    const Json& metadata = document.at("traceEvents")[10].at("args").at("metadata");
    CAPTURE(c.expected.dump());
    CHECK(metadata == c.expected);
    // A repeated key collapses into one member when parsed: none may be lost.
    CHECK(metadata.size() == c.metadata.size());
  }
}

TEST_CASE("a step's long texts are written once, and the size is bounded before writing",
          "[json][trace]") {
  // One step with a long metadata value and a long kernel name, shared by many samples.
  const std::string long_value(8192, 'v');
  // The two-byte character at the end makes the name 302 bytes long.
  const std::string long_kernel = std::string(300, 'k') + "\xc3\xa9";
  package::Profile owned{.clock_hz = 1'000'000'000, .tiles = {}};
  auto& tile = owned.tiles.emplace_back();
  for (std::uint32_t index = 0; index < 100; ++index) {
    auto sample =
        tests::sample(1, ProfileStepKind::Compute, long_kernel, 10 * index, 10 * index + 10);
    sample.step.metadata = {{.name = "note", .value = long_value}};
    tile.samples.push_back(sample);
  }
  const package::LeanProfile profile = package::to_lean(owned);
  // The hundred equal steps must have become one, or there would be nothing to share.
  REQUIRE(profile.steps.size() == 1);

  std::string out;
  const auto written = trace::write_trace(out, profile);
  REQUIRE(written.has_value());
  // Repeated in every sample, the value alone would take 100 * 8192 bytes.
  CHECK(out.size() < 2 * long_value.size() + 100 * 1024);
  const Json document = Json::parse(out);
  // The long texts are kept under the step's number, which is a string here because it is a JSON
  // key. A sample refers to it by the number in its args.
  const Json& shared = document.at("otherData").at("steps").at("0");
  CHECK(shared.at("kernel") == long_kernel);
  CHECK(shared.at("metadata").at("note") == long_value);
  std::size_t samples = 0;
  for (const auto& event : document.at("traceEvents")) {
    // Superstep slices are complete events too, but they stand for no sample.
    if (event.at("ph") == "X" && event.at("cat") != "superstep") {
      ++samples;
      CHECK(event.at("args").at("step") == 0);
      CHECK_FALSE(event.at("args").contains("metadata"));
      // Cut to 256 bytes at a character boundary, the cut marked.
      CHECK(event.at("name") == std::string(253, 'k') + "...");
    }
  }
  CHECK(samples == 100);

  out = "kept";
  // The refusal rests on an estimate made before anything is written, which is why the string
  // stays as it was.
  const auto refused =
      trace::write_trace(out, profile, options_where([](auto& o) { o.max_bytes = 1000; }));
  REQUIRE_FALSE(refused.has_value());
  CHECK(refused.error().kind == trace::ErrorKind::TooManyBytes);
  CHECK(out == "kept");
  REQUIRE(refused.error().trace_limits.has_value());
  const trace::TraceLimits& limits = *refused.error().trace_limits;
  CHECK(limits.max_bytes == 1000);
  std::string whole;
  REQUIRE(trace::write_trace(whole, profile).has_value());
  // The estimate is an upper bound of what gets written.
  CHECK(limits.estimated_bytes >= whole.size());
  CHECK(refused.error().message == "the trace could take up to " +
                                       std::to_string(limits.estimated_bytes) +
                                       " bytes, more than the limit of 1000: keep fewer tiles or "
                                       "phases, a shorter window of time, or raise the limit");

  SECTION("short texts stay in every event") {
    std::string plain;
    REQUIRE(trace::write_trace(plain, package::to_lean(small_profile())).has_value());
    // The table of shared texts appears only when some step has long ones; short ones are simply
    // repeated.
    CHECK_FALSE(Json::parse(plain).at("otherData").contains("steps"));
  }
}

TEST_CASE("a trace goes to its writer in pieces of about a megabyte, as it is made",
          "[json][trace]") {
  const package::LeanProfile profile =
      vorn::synthetic::generate_profile({.tiles = 64, .supersteps = 200, .seed = 3});
  std::string whole;
  const auto expected = trace::write_trace(whole, profile);
  REQUIRE(expected.has_value());
  // Above three megabytes there must be several pieces, so the checks on their number and size
  // mean something.
  REQUIRE(whole.size() > 3 * (std::size_t{1} << 20U));

  std::vector<std::string> pieces;
  const auto written = trace::write_trace(
      [&pieces](std::string_view piece) {
        // Copied into a string, because a view does not own its bytes and the pieces are read
        // after the writer has returned.
        pieces.emplace_back(piece);
        // True asks for the next piece; false ends the writing.
        return true;
      },
      profile);
  // Both ways of writing must report the same counts, not only give the same bytes.
  CHECK(written == expected);
  std::string joined;
  std::size_t largest = 0;
  for (const auto& piece : pieces) {
    joined += piece;
    largest = std::max(largest, piece.size());
  }
  CHECK(joined == whole);
  CHECK(pieces.size() > 2);
  // A megabyte and the event that passed it.
  CHECK(largest < (std::size_t{1} << 20U) + 4096);

  SECTION("a writer that refuses a piece stops the writing") {
    std::size_t offered = 0;
    const auto refused = trace::write_trace(
        [&offered](std::string_view) {
          ++offered;
          return false;
        },
        profile);
    REQUIRE_FALSE(refused.has_value());
    CHECK(refused.error().kind == trace::ErrorKind::WriterStopped);
    // The writer ended this, not a limit, so no smaller cut is suggested.
    CHECK_FALSE(refused.error().trace_limits.has_value());
    // After the first refusal the writer is not called again.
    CHECK(offered == 1);
  }
  SECTION("a trace past its limits hands on nothing") {
    std::size_t offered = 0;
    const auto refused = trace::write_trace(
        [&offered](std::string_view) {
          ++offered;
          return true;
        },
        profile, options_where([](auto& o) { o.max_events = 10; }));
    REQUIRE_FALSE(refused.has_value());
    // The limits are checked before the first piece, so a writer that sends its pieces on has not
    // sent half a trace.
    CHECK(offered == 0);
  }
}

TEST_CASE("tiles go to processes by their number, and their activities can be left out",
          "[json][trace]") {
  const package::LeanProfile profile = package::to_lean(small_profile());
  struct Case {
    std::uint32_t tiles_per_process;
    std::set<std::uint32_t> tiles;
    std::vector<std::string> process_names;  // in document order, after the profile's
    std::map<std::uint64_t, std::uint64_t> process_of_thread;  // tile threads only
  };
  // With 4 tiles to a process, tile 2 falls in 0 to 3 and tile 5 in 4 to 7. With 1 to a process,
  // tile 5 still gets process 3 and not a number made from 5: only ranges that hold a tile of the
  // profile are numbered, from 2 up. A size of 0 gives the same result as 64. In the last case
  // tile 5 keeps process 3 although the range before it is cut away.
  const std::vector<Case> cases{
      {64, {}, {"tiles 2-5"}, {{6, 2}, {3, 2}}},
      {4, {}, {"tiles 2", "tiles 5"}, {{6, 3}, {3, 2}}},
      {1, {}, {"tiles 2", "tiles 5"}, {{6, 3}, {3, 2}}},
      {0, {}, {"tiles 2-5"}, {{6, 2}, {3, 2}}},
      // Only the processes of the cut's tiles appear, under the ids they have uncut.
      {4, {5}, {"tiles 5"}, {{6, 3}}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.tiles_per_process, c.tiles);
    const Json document = trace_of(profile, options_where([&c](auto& o) {
                                     o.tiles_per_process = c.tiles_per_process;
                                     o.tiles = c.tiles;
                                   }));
    std::vector<std::string> names;
    std::map<std::uint64_t, std::uint64_t> process_of_thread;
    for (const auto& event : document.at("traceEvents")) {
      // Process 1 belongs to the profile itself and holds no tiles.
      if (event.at("name") == "process_name" && event.at("pid") != 1) {
        names.push_back(event.at("args").at("name"));
      }
      if (event.at("ph") == "X" && event.at("cat") != "superstep") {
        process_of_thread[event.at("tid")] = event.at("pid");
      }
      if (event.at("ph") == "i") {
        // A last arrival must lie in the same process as its tile's samples. The map is already
        // filled, since samples are written before the arrivals, and at() throws if the thread is
        // unknown.
        CHECK(event.at("pid") == process_of_thread.at(event.at("tid")));
      }
    }
    CHECK(names == c.process_names);
    CHECK(process_of_thread == c.process_of_thread);
  }

  SECTION("without activities every sample stays and no role piece is written") {
    const Json document = trace_of(profile, options_where([](auto& o) { o.activities = false; }));
    CHECK(document.at("otherData").at("activities") == false);
    CHECK(document.at("otherData").at("activity_events") == 0);
    CHECK(document.at("otherData").at("sample_events") == 4);
    for (const auto& event : document.at("traceEvents")) {
      // Metadata events have no category, so a default is needed here where at() would throw.
      CHECK(event.value("cat", "") != "exchange_activity");
    }
    CHECK(complete_events_nest(document));
  }
}

TEST_CASE("the busy-tiles counters add up to the cycles of the samples", "[json][trace]") {
  const package::LeanProfile profile =
      vorn::synthetic::generate_profile({.tiles = 6, .supersteps = 30, .seed = 5});
  const trace::TraceOptions options =
      options_where([](auto& o) { o.phases = {3, 4, 5, 6, 7, 8, 9, 10}; });
  // In cycles, so that a counter times its bin's width is cycles too.
  package::LeanProfile in_cycles = profile;
  // Without a clock the trace is written in cycles, which makes the samples' lengths whole numbers
  // to compare with.
  in_cycles.clock_hz = 0;
  const Json document = trace_of(in_cycles, options);
  std::map<std::string, double> busy;    // by kind: the sum over the bins
  std::map<std::string, double> sample;  // by kind: the samples' own cycles
  std::optional<std::pair<double, Json>> previous;
  std::uint64_t readings = 0;
  for (const auto& event : document.at("traceEvents")) {
    // Supersteps and activity pieces cover the same time as the samples, so counting them as well
    // would add cycles twice.
    if (event.at("ph") == "X" && event.at("cat") != "superstep" &&
        event.at("cat") != "exchange_activity") {
      sample[event.at("cat")] += event.at("dur").get<double>();
    }
    if (event.at("ph") == "C") {
      ++readings;
      const double at = event.at("ts").get<double>();
      // A reading holds until the next one, so its share can be added only when the next is seen:
      // a mean of 0.5 over a bin of 200 cycles stands for 100 busy cycles. The last reading adds
      // nothing, as no bin follows it.
      if (previous) {
        for (const auto& [kind, mean] : previous->second.items()) {
          busy[kind] += mean.get<double>() * (at - previous->first);
        }
      }
      previous = {at, event.at("args")};
    }
  }
  REQUIRE(readings == document.at("otherData").at("counter_events"));
  REQUIRE(readings > 30);
  for (const auto& [kind, cycles] : sample) {
    CAPTURE(kind);
    // Each reading is rounded to a thousandth of a tile over its bin.
    CHECK(std::abs(busy[kind] - cycles) <= 0.0005 * previous->first + 1);
  }
  // The last reading closes the final bin with zeros. Without it, the last mean would have no end.
  CHECK(previous->second ==
        R"({"exchange":0.0,"compute":0.0,"synchronization":0.0,"idle":0.0})"_json);
}
