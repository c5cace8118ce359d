/*
 * Turns profile comparisons and exchange-cause results into JSON text. The two write functions
 * append one object to a string the caller supplies, and the two functions returning a string
 * start from an empty one and call them. Small helpers each append one nested value to that same
 * string, so the output order is simply the order of the calls. A key must therefore be followed
 * by exactly one value before the enclosing object gets its next field. Nothing is computed or
 * sorted here: figures are copied from the structs as they stand.
 */
#include "vorn/json/comparison.hpp"

#include <string>
#include <string_view>

#include "object_writer.hpp"
#include "vorn/package/report.hpp"

namespace vorn::json {

namespace {

using detail::append_array;
using detail::ObjectWriter;

// A template because the statistics visitors hand over changes through a generic lambda; any type
// with these four members will do.
template <typename Change>
void append_change(std::string& out, const Change& change) {
  ObjectWriter{out}
      .field("base_value", change.base_value)
      .field("new_value", change.new_value)
      .field("difference", change.difference)
      .field("relative_change", change.relative_change);
}

void append_rank_test(std::string& out, const profile::RankTest& test) {
  ObjectWriter{out}
      .field("base_count", test.base_count)
      .field("new_count", test.new_count)
      .field("new_larger_pairs", test.new_larger_pairs)
      .field("z_score", test.z_score)
      .field("p_value", test.p_value);
}

void append_group(std::string& out, const profile::GroupComparison& group) {
  ObjectWriter object{out};
  object.field("name", group.name).field("verdict", profile::verdict_name(group.verdict));
  // The visitor supplies both key and value, so the names of the statistics are not spelled out
  // here.
  profile::for_each_statistic(group, [&](std::string_view name, const auto& change) {
    append_change(object.key(name), change);
  });
  // The key is written before the test is looked at, so both branches below must append a value. A
  // group without a rank test still has the member, as null, and readers can rely on finding it.
  std::string& test_out = object.key("rank_test");
  if (group.rank_test) {
    append_rank_test(test_out, *group.rank_test);
  } else {
    test_out += "null";
  }
}

void append_step(std::string& out, const profile::StepIdentity& step) {
  ObjectWriter{out}
      .field("kind", package::step_kind_name(step.kind))
      .field("kernel", step.kernel)
      .field("operation", step.operation);
}

void append_cause(std::string& out, const profile::ExchangeCause& cause) {
  ObjectWriter object{out};
  // The step becomes a nested object, finished inside the call before the outer object goes on.
  append_step(object.key("step"), cause.step);
  object.field("last_tile_cycles", cause.last_tile_cycles)
      .field("median_cycles", cause.median_cycles)
      .field("compared_tile_count", cause.compared_tile_count)
      .field("excess_cycles", cause.excess_cycles)
      .field("explained_cycles", cause.explained_cycles);
}

void append_boundary_causes(std::string& out, const profile::BoundaryCauses& boundary) {
  ObjectWriter object{out};
  object.field("epoch", boundary.epoch)
      .field("phase", boundary.phase)
      .field("last_arriving_tile", boundary.last_arriving_tile)
      .field("arrival_spread_cycles", boundary.arrival_spread_cycles);
  append_array(object.key("causes"), boundary.causes, append_cause);
  object.field("remainder_cycles", boundary.remainder_cycles);
}

void append_cause_total(std::string& out, const profile::CauseTotal& total) {
  ObjectWriter object{out};
  append_step(object.key("step"), total.step);
  object.field("explained_cycles", total.explained_cycles)
      .field("excess_cycles", total.excess_cycles)
      .field("boundary_count", total.boundary_count);
}

}  // namespace

void write_comparison(std::string& out, const profile::ProfileComparison& comparison) {
  ObjectWriter object{out};
  // This nested writer is a temporary: it is gone at the end of the statement, before the outer
  // object takes its next key.
  ObjectWriter{object.key("options")}
      .field("threshold", comparison.options.threshold)
      .field("alpha", comparison.options.alpha);
  profile::for_each_profile_statistic(comparison, [&](std::string_view name, const auto& change) {
    append_change(object.key(name), change);
  });
  // These counts come from the comparison itself, not from walking the groups written below, so
  // they agree only if the caller's struct does.
  object.field("slower_group_count", comparison.slower_group_count)
      .field("faster_group_count", comparison.faster_group_count)
      .field("unchanged_group_count", comparison.unchanged_group_count)
      .field("added_group_count", comparison.added_group_count)
      .field("removed_group_count", comparison.removed_group_count);
  append_array(object.key("groups"), comparison.groups, append_group);
}

// Appends without clearing, so the object can be placed inside a larger document.
void write_exchange_causes(std::string& out, const profile::ExchangeCauses& causes) {
  ObjectWriter object{out};
  append_array(object.key("boundaries"), causes.boundaries, append_boundary_causes);
  append_array(object.key("ranking"), causes.ranking, append_cause_total);
  object.field("arrival_spread_cycles", causes.arrival_spread_cycles)
      .field("remainder_cycles", causes.remainder_cycles);
}

std::string comparison_json(const profile::ProfileComparison& comparison) {
  std::string out;
  write_comparison(out, comparison);
  return out;
}

// The writer lives inside the call, so it is finished with the string before the return.
std::string exchange_causes_json(const profile::ExchangeCauses& causes) {
  std::string out;
  write_exchange_causes(out, causes);
  return out;
}

}  // namespace vorn::json
