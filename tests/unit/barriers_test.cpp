/*
 * Checks how the synchronizations and exchanges that tiles share become barriers, meetings and
 * supersteps, and that the replay, the trace and the HTML report agree on them. Small hand-written
 * profiles are made lean and walked tile by tile; each barrier sample's position on the common
 * time line goes into the meeting of its barrier. The finished meetings, with the entry span and
 * the end of the last sample, then give the supersteps. A second, generated profile feeds both the
 * trace and the report, whose supersteps are matched by number, offsets and phases. Offsets count
 * from the earliest reading unless a crop is named.
 */
#include "vorn/profile/barriers.hpp"

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "vorn/html/report.hpp"
#include "vorn/profile/overview.hpp"
#include "vorn/profile/timeline.hpp"
#include "vorn/profile/whatif.hpp"
#include "vorn/trace/trace.hpp"

namespace package = vorn::package;
namespace profile = vorn::profile;
using package::ProfileStepKind;

namespace {

package::CycleSample work(std::uint32_t start, std::uint32_t end) {
  // All work shares phase 9, which no barrier in these profiles uses, so a work sample is never
  // confused with a barrier by its phase.
  return tests::sample(9, ProfileStepKind::Compute, "gemm", start, end);
}

package::CycleSample sync(std::uint32_t phase, std::uint32_t start, std::uint32_t end) {
  // The phase is what tells one synchronization from the next: tiles that give the same phase meet
  // at the same barrier.
  return tests::sample(phase, ProfileStepKind::Synchronization, "", start, end);
}

package::CycleSample exchange(std::uint32_t phase, std::uint32_t start, std::uint32_t end) {
  return tests::sample(phase, ProfileStepKind::Exchange, "", start, end);
}

// The barriers of a profile as the header's example meets them.
struct Met {
  profile::BarrierTable table;
  // Indexed by the same barrier ids as `table.barriers`.
  std::vector<profile::BarrierMeeting> meetings;
  // How long after the first tile the last one enters.
  std::uint64_t entry_span_cycles = 0;
  // The latest end of any sample, barrier or not.
  std::uint64_t span_end_cycles = 0;
};

// Needs one pass over the samples, but the table must be complete before it, because it hands out
// the ids under which the meetings are filled.
Met meet_barriers(const package::LeanProfile& lean) {
  const profile::TimeLine line = profile::time_line(lean);
  // The entry span is measured from the time line's origin, so the line has to be made first.
  Met met{.table = profile::barrier_table(lean),
          .meetings = {},
          .entry_span_cycles = profile::initial_sample_entry_span(lean, line.origin_reading),
          .span_end_cycles = 0};
  // One empty meeting per barrier, in place before the walk indexes them by id.
  met.meetings.resize(met.table.barriers.size());
  // `listing` is the tile's place in the profile, not its physical number; a meeting is given
  // both, and the profiles below list tiles out of numeric order on purpose of the tie rule.
  for (std::size_t listing = 0; listing < lean.tiles.size(); ++listing) {
    // A walk follows a single tile's samples in their order, so every tile gets a new one.
    profile::TileWalk walk(line);
    for (const auto& sample : package::samples_of(lean, lean.tiles[listing])) {
      const profile::SamplePosition position = walk.next(sample);
      // Taken over all samples, so that work after the last barrier still moves the end of the
      // span.
      met.span_end_cycles = std::max(met.span_end_cycles, position.end_cycles);
      // Work samples have no barrier, and their id must not be used as an index.
      if (const auto id = met.table.barrier_of(sample); id != profile::no_barrier) {
        met.meetings[id].meet(listing, lean.tiles[listing].physical_tile, position);
      }
    }
  }
  return met;
}

struct ExpectedBarrier {
  profile::BarrierKey key;
  // Counts tiles, not samples: a tile that meets the barrier twice counts once.
  std::uint64_t participants;
  std::uint64_t latest_start;
  // The physical number of the tile that starts the barrier last; on a tie, the lowest such
  // number.
  std::uint32_t last_tile;
  std::uint64_t latest_end;
  // What the meeting alone can tell. A sample that ends before the last tile arrives is not a
  // break here, though the replay sets that barrier aside.
  profile::BarrierBreak meeting_break;
};

struct ExpectedSuperstep {
  std::uint64_t start;
  std::uint64_t end;
  // Empty for the stretch after the last closing barrier, which ends with the last sample instead.
  std::optional<profile::BarrierKey> closed_by;
};

// What the replay makes of the barriers: replayed, and taken for plain samples by reason.
struct ExpectedFit {
  // The four counts add up to the number of barriers in the profile, as each barrier is either
  // replayed or set aside for one reason.
  std::uint64_t replayed;
  std::uint64_t single_tile;
  std::uint64_t early_ending;
  std::uint64_t out_of_order;
};

// Three tiles, tile 2 entering 30 cycles late. Every superstep holds an exchange between
// two syncs, which once cut the trace's track into twice the report's supersteps.
package::LeanProfile syncs_around_exchanges() {
  package::Profile owned;
  owned.clock_hz = 0;  // the trace in cycles
  for (std::uint32_t tile = 0; tile < 3; ++tile) {
    const std::uint32_t late = tile == 2 ? 30 : 0;
    std::vector<package::CycleSample> samples;
    // The tile's current reading; each sample starts where the one before it ended, so there are
    // no gaps.
    std::uint32_t at = late;
    for (std::uint32_t superstep = 0; superstep < 3; ++superstep) {
      const std::uint32_t phase = 10 * superstep;
      // The amount of work rotates among the tiles, so a different tile is last in each superstep.
      // In the first one the late entry is taken off again: tile 2 works 120 - 30 = 90 cycles from
      // 30 and ends at 120, as if it had entered on time.
      const std::uint32_t busy = 100 + 10 * ((tile + superstep) % 3) - (superstep == 0 ? late : 0);
      samples.push_back(work(at, at + busy));
      at += busy;
      samples.push_back(exchange(phase + 1, at, at + 20));
      at += 20;
      samples.push_back(work(at, at + 30));
      at += 30;
      // The tile with the most work has used 120 + 20 + 30 = 170 of the 200 cycles, so at least 30
      // are left and the unsigned subtraction cannot wrap. The syncs end at 200, 400 and 600 on
      // all tiles.
      const std::uint32_t release = 200 * (superstep + 1) - at;  // the sync ends together
      samples.push_back(sync(phase + 2, at, at + release));
      at += release;
    }
    // A tail of 10, 11 or 12 cycles that no barrier closes.
    samples.push_back(work(at, at + 10 + tile));
    owned.tiles.push_back({.physical_tile = tile, .samples = samples});
  }
  return package::to_lean(owned);
}

// The numbers of a trace's superstep slices, in the order written.
std::vector<std::uint64_t> superstep_numbers(const package::LeanProfile& lean,
                                             const vorn::trace::TraceOptions& options) {
  std::string out;
  // A trace that could not be written ends the test case before its text is parsed.
  REQUIRE(vorn::trace::write_trace(out, lean, options).has_value());
  std::vector<std::uint64_t> numbers;
  const nlohmann::json document = nlohmann::json::parse(out);
  for (const auto& event : document.at("traceEvents")) {
    // `at` throws for a missing key, so every event has to carry a name, of whatever kind it is.
    if (event.at("name") == "superstep") {
      numbers.push_back(event.at("args").at("superstep").get<std::uint64_t>());
    }
  }
  return numbers;
}

constexpr auto synchronization = ProfileStepKind::Synchronization;
constexpr auto exchange_kind = ProfileStepKind::Exchange;

}  // namespace

TEST_CASE("barriers, their participants and latest starts, leads and supersteps", "[barriers]") {
  struct Case {
    const char* name;
    std::vector<package::TileProfile> tiles;
    // Ids follow the tiles as listed, not time: with two groups of tiles, phase 3 comes before
    // phase 2, because tile 0 reaches phase 3 before the walk gets to tile 2.
    std::vector<ExpectedBarrier> barriers;  // in the order of their first step
    std::vector<ExpectedSuperstep> supersteps;
    // One entry per barrier sample the tile meets, 0 where two barriers follow each other
    // directly.
    std::vector<std::size_t> first_tile_leads;  // samples in each lead of the first tile
    // Samples of the first tile after its last barrier.
    std::size_t first_tile_tail;
    ExpectedFit fit;
  };
  // In the case of the wrapping counter the origin is 4294967000, which is 296 short of 2^32, so
  // reading 300 is offset 596 and reading 400 is offset 696. The barrier at phase 1 ends at offset
  // 50, before tile 2 enters at 100, and the first superstep therefore runs from 0 to 696.
  const std::vector<Case> cases{
      {"skew: tile 2 arrives last at both barriers",
       {{.physical_tile = 4,
         .samples = {work(0, 10), sync(1, 10, 30), work(30, 40), sync(3, 40, 50)}},
        {.physical_tile = 2,
         .samples = {work(0, 25), sync(1, 25, 30), work(30, 45), sync(3, 45, 50)}}},
       {{{synchronization, 0, 1}, 2, 25, 2, 30, profile::BarrierBreak::None},
        {{synchronization, 0, 3}, 2, 45, 2, 50, profile::BarrierBreak::None}},
       {{0, 30, profile::BarrierKey{synchronization, 0, 1}},
        {30, 50, profile::BarrierKey{synchronization, 0, 3}}},
       {1, 1},
       0,
       {2, 0, 0, 0}},
      {"a tie at the latest start goes to the lower tile",
       {{.physical_tile = 7, .samples = {work(0, 20), sync(1, 20, 30)}},
        {.physical_tile = 3, .samples = {work(0, 20), sync(1, 20, 30), work(30, 35)}}},
       {{{synchronization, 0, 1}, 2, 20, 3, 30, profile::BarrierBreak::None}},
       {{0, 30, profile::BarrierKey{synchronization, 0, 1}}, {30, 35, std::nullopt}},
       {1},
       0,
       {1, 0, 0, 0}},
      {"a sync met by one tile closes no superstep, nor does an exchange",
       {{.physical_tile = 0, .samples = {work(0, 10), sync(1, 10, 20), exchange(2, 20, 30)}},
        {.physical_tile = 1, .samples = {work(0, 25), exchange(2, 25, 30), work(30, 40)}}},
       {{{synchronization, 0, 1}, 1, 10, 0, 20, profile::BarrierBreak::SingleTile},
        {{exchange_kind, 0, 2}, 2, 25, 1, 30, profile::BarrierBreak::None}},
       {},
       {1, 0},
       0,
       {1, 1, 0, 0}},
      {"a barrier met twice by one tile",
       {{.physical_tile = 0, .samples = {sync(1, 0, 10), work(10, 12), sync(1, 12, 20)}},
        {.physical_tile = 1, .samples = {work(0, 15), sync(1, 15, 20)}}},
       {{{synchronization, 0, 1}, 2, 15, 1, 20, profile::BarrierBreak::OutOfOrder}},
       {{0, 20, profile::BarrierKey{synchronization, 0, 1}}},
       {0, 1},
       0,
       {0, 0, 0, 1}},
      {"a sample that ends before the last tile arrives",
       {{.physical_tile = 0, .samples = {sync(1, 0, 5), work(5, 20)}},
        {.physical_tile = 1, .samples = {work(0, 10), sync(1, 10, 20)}}},
       {{{synchronization, 0, 1}, 2, 10, 1, 20, profile::BarrierBreak::None}},
       {{0, 20, profile::BarrierKey{synchronization, 0, 1}}},
       {0},
       1,
       {0, 0, 1, 0}},
      // The counter wraps inside the first samples; tile 2 enters 100 cycles after tile 0,
      // and the barrier that tiles 0 and 1 meet before that closes no superstep.
      {"the counter wraps, and a barrier inside the entry span",
       {{.physical_tile = 0,
         .samples = {sync(1, 4294967000U, 4294967050U), work(4294967050U, 200), sync(3, 200, 400)}},
        {.physical_tile = 1,
         .samples = {sync(1, 4294967040U, 4294967050U), work(4294967050U, 300), sync(3, 300, 400)}},
        {.physical_tile = 2, .samples = {work(4294967100U, 300), sync(3, 300, 400)}}},
       {{{synchronization, 0, 1}, 2, 40, 1, 50, profile::BarrierBreak::None},
        {{synchronization, 0, 3}, 3, 596, 1, 696, profile::BarrierBreak::None}},
       {{0, 696, profile::BarrierKey{synchronization, 0, 3}}},
       {0, 1},
       0,
       {2, 0, 0, 0}},
      // Tiles 0 and 1 meet at phase 1, tiles 2 and 3 at phase 2, and all four at phase 3:
      // the supersteps of the two groups follow one another by their ends.
      {"two groups of tiles",
       {{.physical_tile = 0,
         .samples = {work(0, 10), sync(1, 10, 20), work(20, 40), sync(3, 40, 50)}},
        {.physical_tile = 1,
         .samples = {work(0, 15), sync(1, 15, 20), work(20, 45), sync(3, 45, 50)}},
        {.physical_tile = 2,
         .samples = {work(0, 25), sync(2, 25, 30), work(30, 40), sync(3, 40, 50)}},
        {.physical_tile = 3,
         .samples = {work(0, 28), sync(2, 28, 30), work(30, 42), sync(3, 42, 50), work(50, 60)}}},
       {{{synchronization, 0, 1}, 2, 15, 1, 20, profile::BarrierBreak::None},
        {{synchronization, 0, 3}, 4, 45, 1, 50, profile::BarrierBreak::None},
        {{synchronization, 0, 2}, 2, 28, 3, 30, profile::BarrierBreak::None}},
       {{0, 20, profile::BarrierKey{synchronization, 0, 1}},
        {20, 30, profile::BarrierKey{synchronization, 0, 2}},
        {30, 50, profile::BarrierKey{synchronization, 0, 3}},
        {50, 60, std::nullopt}},
       {1, 1},
       0,
       {3, 0, 0, 0}},
      // The example of docs/methods.md.
      {"an exchange inside a superstep, and a tail after the last sync",
       {{.physical_tile = 0,
         .samples = {work(0, 40), sync(1, 40, 60), exchange(2, 60, 80), work(80, 100),
                     sync(3, 100, 130)}},
        {.physical_tile = 1,
         .samples = {work(0, 50), sync(1, 50, 60), exchange(2, 60, 90), work(90, 120),
                     sync(3, 120, 130), work(130, 140)}},
        {.physical_tile = 2,
         .samples = {work(10, 45), sync(1, 45, 60), exchange(2, 60, 75), work(75, 110),
                     sync(3, 110, 130)}}},
       {{{synchronization, 0, 1}, 3, 50, 1, 60, profile::BarrierBreak::None},
        {{exchange_kind, 0, 2}, 3, 60, 0, 90, profile::BarrierBreak::None},
        {{synchronization, 0, 3}, 3, 120, 1, 130, profile::BarrierBreak::None}},
       {{0, 60, profile::BarrierKey{synchronization, 0, 1}},
        {60, 130, profile::BarrierKey{synchronization, 0, 3}},
        {130, 140, std::nullopt}},
       {1, 0, 1},
       0,
       {3, 0, 0, 0}},
  };
  for (const Case& test : cases) {
    CAPTURE(test.name);
    package::Profile owned;
    owned.tiles = test.tiles;
    const package::LeanProfile lean = package::to_lean(owned);
    const Met met = meet_barriers(lean);

    // The sizes have to match before the loop uses one index for the table, the meetings and the
    // expected list.
    REQUIRE(met.table.barriers.size() == test.barriers.size());
    for (std::size_t id = 0; id < test.barriers.size(); ++id) {
      CAPTURE(id);
      const ExpectedBarrier& expected = test.barriers[id];
      const profile::BarrierMeeting& meeting = met.meetings[id];
      CHECK(met.table.barriers[id] == expected.key);
      CHECK(meeting.participant_count == expected.participants);
      CHECK(meeting.latest_start_cycles == expected.latest_start);
      CHECK(meeting.last_tile == expected.last_tile);
      CHECK(meeting.latest_end_cycles == expected.latest_end);
      CHECK(profile::meeting_break(meeting) == expected.meeting_break);
    }

    // The entry span lets barriers met before all tiles are in be passed over, and the span's end
    // bounds a last stretch that no barrier closes.
    const std::vector<profile::Superstep> steps =
        profile::supersteps(met.table, met.meetings, met.entry_span_cycles, met.span_end_cycles);
    REQUIRE(steps.size() == test.supersteps.size());
    for (std::size_t index = 0; index < steps.size(); ++index) {
      CAPTURE(index);
      const ExpectedSuperstep& expected = test.supersteps[index];
      // Numbers start at 1, one above the index.
      CHECK(steps[index].number == index + 1);
      CHECK(steps[index].start_cycles == expected.start);
      CHECK(steps[index].end_cycles == expected.end);
      if (expected.closed_by) {
        // The id is used as an index on the next line, so it must not be the marker for no
        // barrier.
        REQUIRE(steps[index].closing_barrier != profile::no_barrier);
        CHECK(met.table.barriers[steps[index].closing_barrier] == *expected.closed_by);
      } else {
        CHECK(steps[index].closing_barrier == profile::no_barrier);
      }
    }

    std::vector<std::size_t> leads;
    // The first callback says which samples are barriers; the second receives each barrier with
    // the samples since the one before. What follows the last barrier is handed to neither and
    // comes back as the return value. In the last case tile 0 has work, sync, exchange, work,
    // sync, which gives leads of 1, 0 and 1 and an empty tail.
    const auto tail = profile::for_each_lead(
        package::samples_of(lean, lean.tiles.front()),
        [&](const package::LeanSample& sample) {
          return met.table.barrier_of(sample) != profile::no_barrier;
        },
        [&](const package::LeanSample&, std::span<const package::LeanSample> lead) {
          leads.push_back(lead.size());
        });
    CHECK(leads == test.first_tile_leads);
    CHECK(tail.size() == test.first_tile_tail);

    // The replay breaks the barriers as the definitions say.
    const auto replayed = profile::what_if(lean, {});
    REQUIRE(replayed.has_value());
    // With default options nothing is changed in the replay, so these counts depend on the profile
    // alone. A sample that ends too early appears only here, not among the meeting breaks above.
    CHECK(replayed->barrier_count == test.fit.replayed);
    CHECK(replayed->single_tile_barrier_count == test.fit.single_tile);
    CHECK(replayed->early_ending_barrier_count == test.fit.early_ending);
    CHECK(replayed->out_of_order_barrier_count == test.fit.out_of_order);
  }
}

TEST_CASE("meetings merged run after run are those of one walk over every tile", "[barriers]") {
  // Tiles 5, 1, 3 in that order; 1 and 3 start the barrier at the same cycle.
  struct Arrival {
    std::uint32_t physical_tile;
    std::uint64_t start;
    std::uint64_t end;
  };
  // The tile that ends last, 3, is not the one named as last to start, so the two maxima must be
  // kept apart.
  const std::vector<Arrival> arrivals{{5, 10, 40}, {1, 30, 35}, {3, 30, 50}};
  profile::BarrierMeeting whole;
  for (std::size_t listing = 0; listing < arrivals.size(); ++listing) {
    whole.meet(listing, arrivals[listing].physical_tile, arrivals[listing].start,
               arrivals[listing].end);
  }
  CHECK(whole.participant_count == 3);
  CHECK(whole.latest_start_cycles == 30);
  // Tiles 1 and 3 both start at 30 and the lower number wins, although tile 5 is listed first and
  // started at 10.
  CHECK(whole.last_tile == 1);
  CHECK(whole.latest_end_cycles == 50);
  CHECK_FALSE(whole.met_twice);
  // Both ends are included, so that one of the two meetings is empty once on each side; merging an
  // empty meeting must change nothing.
  for (std::size_t split = 0; split <= arrivals.size(); ++split) {
    CAPTURE(split);
    profile::BarrierMeeting first;
    profile::BarrierMeeting second;
    for (std::size_t listing = 0; listing < arrivals.size(); ++listing) {
      (listing < split ? first : second)
          .meet(listing, arrivals[listing].physical_tile, arrivals[listing].start,
                arrivals[listing].end);
    }
    // The earlier run takes in the later one, which keeps the listings in ascending order as in a
    // single walk.
    first.merge(second);
    // Compares the whole record, so the tie between tiles 1 and 3 must come out alike even at
    // split 2, where they are in different halves.
    CHECK(first == whole);
  }
}

TEST_CASE("the trace's superstep track is the report's supersteps, numbered alike",
          "[barriers][trace][overview]") {
  const package::LeanProfile lean = syncs_around_exchanges();

  const profile::TimeBins bins = profile::superstep_activity(lean);
  // Bins and slices can be matched by index only if the bins are supersteps.
  REQUIRE(bins.by_superstep);
  // Tile 2 enters at 30, so the bins start 30 cycles later than the trace's offsets.
  REQUIRE(bins.crop_cycles == 30);
  REQUIRE(bins.bins.size() == 4);  // three closed by their syncs, and the tiles' tails

  // Offsets as the trace gives them, with the entry span still in.
  struct Slice {
    std::uint64_t number;
    std::uint64_t start;
    std::uint64_t end;
    std::uint32_t phase;
  };
  const auto slices_of = [&lean](const vorn::trace::TraceOptions& options) {
    std::string out;
    REQUIRE(vorn::trace::write_trace(out, lean, options).has_value());
    std::vector<Slice> slices;
    const nlohmann::json document = nlohmann::json::parse(out);
    for (const auto& event : document.at("traceEvents")) {
      if (event.at("name") == "superstep") {
        // The profile's clock rate of 0 keeps the times in whole cycles, so they can be read as
        // integers.
        const auto start = event.at("ts").get<std::uint64_t>();
        slices.push_back({event.at("args").at("superstep").get<std::uint64_t>(), start,
                          start + event.at("dur").get<std::uint64_t>(),
                          event.at("args").at("phase").get<std::uint32_t>()});
      }
    }
    return slices;
  };
  const std::vector<Slice> slices = slices_of({});
  // One fewer than the bins: the tails get a bin but no slice.
  REQUIRE(slices.size() == 3);
  const auto cropped = [&bins](std::uint64_t offset) {
    // Clamped because the first slice starts at 0, before the crop ends, and the unsigned
    // difference would wrap. Its end at 200 becomes 170.
    return offset > bins.crop_cycles ? offset - bins.crop_cycles : 0;
  };
  for (std::size_t index = 0; index < slices.size(); ++index) {
    CAPTURE(index);
    const profile::TimeBin& bin = bins.bins[index];
    CHECK(slices[index].number == index + 1);
    CHECK(cropped(slices[index].start) == bin.start_cycles);
    CHECK(cropped(slices[index].end) == bin.end_cycles);
    CHECK(slices[index].end == 200 * (index + 1));
    // The phase of the closing sync: 2, 12 and 22.
    CHECK(slices[index].phase == 10 * index + 2);
    // A bin's phases include those of its work and exchange as well, so the sync's phase lies
    // somewhere within the range.
    CHECK(bin.first_phase <= slices[index].phase);
    CHECK(bin.last_phase >= slices[index].phase);
  }

  // The window and phases of a bin, as the report's trace command gives them, cut that one
  // superstep out of the trace.
  for (std::size_t index = 0; index < slices.size(); ++index) {
    CAPTURE(index);
    const profile::TimeBin& bin = bins.bins[index];
    vorn::trace::TraceOptions options;
    for (std::uint32_t phase = bin.first_phase; phase <= bin.last_phase; ++phase) {
      options.phases.insert(phase);
    }
    // Puts the crop back, as the trace counts from the first tile's entry: the first bin, 0 to
    // 170, asks for 30 to 200. Phases alone would not do, since work has phase 9 in every
    // superstep.
    options.from_offset_cycles = bin.start_cycles + bins.crop_cycles;
    options.to_offset_cycles = bin.end_cycles + bins.crop_cycles;
    const std::vector<Slice> cut = slices_of(options);
    REQUIRE(cut.size() == 1);
    // The slice keeps its number from the full trace; a cut must not start counting from 1 again.
    CHECK(cut.front().number == index + 1);
  }
}

TEST_CASE("the report's trace command of a superstep opens that superstep in the trace",
          "[barriers][trace][html]") {
  const package::LeanProfile lean = syncs_around_exchanges();
  vorn::html::ReportOptions options;
  // The title is also the file name in the commands that are searched for below.
  options.title = "run.json";
  std::string page;
  vorn::html::render_report(page, vorn::html::gather_report(lean, options));
  const std::size_t table = page.find("<table id=\"superstep-table\">");
  REQUIRE(table != std::string::npos);
  // Limited to this table, so that rows of other tables are not taken for supersteps.
  const std::string rows = page.substr(table, page.find("</table>", table) - table);

  // Each row: the superstep's number, then its command in the last cell. (No <regex>: its
  // std::function members trip g++'s maybe-uninitialized warning in optimised builds.)
  const auto word_after = [](const std::string& command,
                             std::string_view flag) -> std::optional<std::string> {
    // The blank after the flag keeps it from matching a longer flag that begins with the same
    // letters.
    const std::size_t at = command.find(std::string(flag) + " ");
    if (at == std::string::npos) {
      return std::nullopt;
    }
    const std::size_t start = at + flag.size() + 1;
    // For the last word there is no blank to find; `npos` less the start still reaches past the
    // end, and `substr` stops at the end of the text.
    return command.substr(start, command.find(' ', start) - start);
  };
  // "A-B" or "A" as its first and last number.
  const auto range_of = [](const std::string& text) {
    const std::size_t dash = text.find('-');
    const std::uint64_t first = std::stoull(text.substr(0, dash));
    // A single number such as "7" has no dash and becomes the range from 7 to 7.
    return std::pair{first, dash == std::string::npos ? first : std::stoull(text.substr(dash + 1))};
  };
  constexpr std::string_view row_start = "<tr><td>";
  constexpr std::string_view command_start = "<code>vorn-profile trace run.json ";
  std::vector<std::uint64_t> listed;
  for (std::size_t at = rows.find(row_start); at != std::string::npos;
       at = rows.find(row_start, at + 1)) {
    const std::size_t number_start = at + row_start.size();
    // The search does not stop at the row's end, so the command found may belong to a later row.
    const std::size_t code = rows.find(command_start, number_start);
    // If another row starts before the command, this row has none. In the last row the search for
    // a next one gives `npos`, which is never below `code`.
    if (code == std::string::npos || rows.find(row_start, number_start) < code) {
      continue;  // a row without a command
    }
    const std::uint64_t number =
        std::stoull(rows.substr(number_start, rows.find("</td>", number_start) - number_start));
    const std::size_t command_begin = code + command_start.size();
    const std::string command =
        rows.substr(command_begin, rows.find("</code>", command_begin) - command_begin);
    CAPTURE(number, command);
    listed.push_back(number);
    // Phases and tiles stay at their defaults when the command leaves them out; the window is
    // required.
    vorn::trace::TraceOptions cut;
    if (const auto phases = word_after(command, "--phases")) {
      const auto [first, last] = range_of(*phases);
      // The last number of the range is included.
      for (std::uint64_t phase = first; phase <= last; ++phase) {
        cut.phases.insert(static_cast<std::uint32_t>(phase));
      }
    }
    if (const auto tiles = word_after(command, "--tiles")) {
      const auto [first, last] = range_of(*tiles);
      for (std::uint64_t tile = first; tile <= last; ++tile) {
        cut.tiles.insert(static_cast<std::uint32_t>(tile));
      }
    }
    const auto from = word_after(command, "--from");
    const auto to = word_after(command, "--to");
    REQUIRE(from.has_value());
    REQUIRE(to.has_value());
    cut.from_offset_cycles = std::stoull(*from);
    cut.to_offset_cycles = std::stoull(*to);
    // The stretch after the last sync, which no barrier closes, has no slice of its own.
    const std::vector<std::uint64_t> expected =
        number <= 3 ? std::vector<std::uint64_t>{number} : std::vector<std::uint64_t>{};
    // For the fourth row the cut must hold no superstep slice at all, not the neighbouring one.
    CHECK(superstep_numbers(lean, cut) == expected);
  }
  // The order of the rows is not part of this check, only that each superstep has exactly one
  // command.
  std::ranges::sort(listed);
  CHECK(listed == std::vector<std::uint64_t>{1, 2, 3, 4});
}
