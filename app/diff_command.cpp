#include <fmt/core.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "commands.hpp"
#include "common.hpp"
#include "query_options.hpp"
#include "table.hpp"
#include "vorn/json/comparison.hpp"
#include "vorn/profile/comparison.hpp"

namespace vorn::cli {
namespace {

enum class FailOn { Never, Slower };

struct DiffOptions {
  std::filesystem::path base_path;
  std::filesystem::path new_path;
  QueryOptions query;
  std::string threshold_percent = "5";
  double alpha = 0.01;
  FailOn fail_on = FailOn::Never;
  OutputFormat format = OutputFormat::Table;
  bool statistics = false;
};

// A percentage: a decimal number, optionally followed by '%'.
std::optional<double> parse_percent(std::string_view text) {
  if (!text.empty() && text.back() == '%') {
    text.remove_suffix(1);
  }
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
      value < 0.0) {
    return std::nullopt;
  }
  return value;
}

CLI::Validator percent_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return parse_percent(text) ? std::string()
                                   : "'" + text + "' is not a percentage of at least 0";
      },
      "PERCENT");
}

CLI::Validator open_unit_interval() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0.0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size() || !(value > 0.0) ||
            !(value < 1.0)) {
          return "'" + text + "' is not a number between 0 and 1, both excluded";
        }
        return {};
      },
      "NUMBER");
}

std::string signed_text(std::int64_t value) {
  return fmt::format("{:+}", value);
}

std::string percent_text(const std::optional<double>& relative_change) {
  return relative_change ? fmt::format("{:+.1f}%", *relative_change * 100.0) : std::string("-");
}

std::string value_text(const std::optional<double>& value) {
  return value ? fmt::format("{:.6g}", *value) : std::string("-");
}

std::string p_value_text(const std::optional<profile::RankTest>& test) {
  return test ? fmt::format("{:.2g}", test->p_value) : std::string("-");
}

// A cell of the CSV form: integers as they are, doubles in their shortest form, an
// absent value empty.
template <typename Value>
std::string csv_value(const Value& value) {
  if constexpr (std::is_same_v<Value, std::optional<double>>) {
    return value ? fmt::format("{}", *value) : std::string();
  } else {
    return fmt::format("{}", value);
  }
}

void render_csv(const profile::ProfileComparison& comparison, std::string& out) {
  std::vector<Column> columns{{"name"}, {"verdict"}};
  // The names do not depend on the group, so an empty list still gets its header.
  profile::for_each_statistic(profile::GroupComparison{}, [&](std::string_view name, const auto&) {
    for (const char* part : {"base_value", "new_value", "difference", "relative_change"}) {
      columns.push_back({fmt::format("{}_{}", name, part)});
    }
  });
  for (const char* name : {"new_larger_pairs", "z_score", "p_value"}) {
    columns.push_back({name});
  }
  Table table(std::move(columns));
  for (const auto& group : comparison.groups) {
    std::vector<std::string> cells{group.name, std::string(profile::verdict_name(group.verdict))};
    profile::for_each_statistic(group, [&](std::string_view, const auto& change) {
      cells.push_back(csv_value(change.base_value));
      cells.push_back(csv_value(change.new_value));
      cells.push_back(csv_value(change.difference));
      cells.push_back(csv_value(change.relative_change));
    });
    if (group.rank_test) {
      cells.push_back(fmt::format("{}", group.rank_test->new_larger_pairs));
      cells.push_back(fmt::format("{}", group.rank_test->z_score));
      cells.push_back(fmt::format("{}", group.rank_test->p_value));
    } else {
      cells.insert(cells.end(), 3, std::string());
    }
    table.add_row(std::move(cells));
  }
  table.render_csv(out);
}

void render_table(const profile::ProfileComparison& comparison, std::string& out) {
  Table totals({{"", Align::Left}, {"base"}, {"new"}, {"difference"}, {"change"}});
  const std::map<std::string_view, std::string_view> labels{
      {"tile_count", "tiles"},
      {"sample_count", "samples"},
      {"matched_sample_count", "matched samples"},
      {"profile_span_cycles", "span cycles"},
      {"profile_span_ms", "span ms"},
      {"arrival_wait_cycles", "arrival wait cycles"},
      {"phase_boundary_cycles", "phase boundary cycles"}};
  profile::for_each_profile_statistic(comparison, [&](std::string_view name, const auto& change) {
    using Change = std::decay_t<decltype(change)>;
    if constexpr (std::is_same_v<Change, profile::IntegerChange>) {
      totals.add_row({std::string(labels.at(name)), fmt::format("{}", change.base_value),
                      fmt::format("{}", change.new_value), signed_text(change.difference),
                      percent_text(change.relative_change)});
    } else {
      totals.add_row({std::string(labels.at(name)), value_text(change.base_value),
                      value_text(change.new_value),
                      change.difference ? fmt::format("{:+.6g}", *change.difference) : "-",
                      percent_text(change.relative_change)});
    }
  });
  totals.render_text(out);

  out += fmt::format(
      "\n{} slower, {} faster, {} unchanged, {} added, {} removed "
      "(threshold {}% of the median per-sample cycles, alpha {})\n\n",
      comparison.slower_group_count, comparison.faster_group_count,
      comparison.unchanged_group_count, comparison.added_group_count,
      comparison.removed_group_count, comparison.options.threshold * 100.0,
      comparison.options.alpha);

  if (comparison.groups.empty()) {
    out += "no sample matched\n";
    return;
  }
  Table groups({{"group", Align::Left},
                {"verdict", Align::Left},
                {"samples base"},
                {"samples new"},
                {"phase cycles base"},
                {"phase cycles new"},
                {"change"},
                {"p50 base"},
                {"p50 new"},
                {"change"},
                {"p95"},
                {"max"},
                {"mean"},
                {"work cycles"},
                {"useful"},
                {"p-value"}});
  for (const auto& group : comparison.groups) {
    groups.add_row({group.name, std::string(profile::verdict_name(group.verdict)),
                    fmt::format("{}", group.sample_count.base_value),
                    fmt::format("{}", group.sample_count.new_value),
                    fmt::format("{}", group.phase_cycles.base_value),
                    fmt::format("{}", group.phase_cycles.new_value),
                    percent_text(group.phase_cycles.relative_change),
                    fmt::format("{}", group.p50_cycles.base_value),
                    fmt::format("{}", group.p50_cycles.new_value),
                    percent_text(group.p50_cycles.relative_change),
                    percent_text(group.p95_cycles.relative_change),
                    percent_text(group.maximum_cycles.relative_change),
                    percent_text(group.mean_cycles.relative_change),
                    percent_text(group.work_cycles.relative_change),
                    percent_text(group.useful_utilization.relative_change),
                    p_value_text(group.rank_test)});
  }
  groups.render_text(out);
}

void run_diff(const DiffOptions& options) {
  const profile::Query parameters = build_query(options.query);
  const profile::ComparisonOptions comparison_options{
      .threshold = *parse_percent(options.threshold_percent) / 100.0, .alpha = options.alpha};
  RunStatistics statistics;
  const package::LeanProfile base = load_profile_or_fail(options.base_path, statistics);
  const package::LeanProfile changed = load_profile_or_fail(options.new_path, statistics);

  const auto started = std::chrono::steady_clock::now();
  const auto comparison = profile::compare_profiles(base, changed, parameters, comparison_options);
  statistics.analysis_time = std::chrono::steady_clock::now() - started;
  if (!comparison) {
    throw CommandFailure{std::string(profile::error_message(comparison.error())), exit_usage};
  }

  std::string out;
  switch (options.format) {
    case OutputFormat::Json:
      json::write_comparison(out, *comparison);
      out += '\n';
      break;
    case OutputFormat::Csv:
      render_csv(*comparison, out);
      break;
    case OutputFormat::Table:
      render_table(*comparison, out);
      break;
  }
  write_standard_output(out);
  if (options.statistics) {
    print_statistics(statistics);
  }

  if (options.fail_on == FailOn::Slower && comparison->slower_group_count > 0) {
    std::string names;
    for (const auto& group : comparison->groups) {
      if (group.verdict == profile::Verdict::Slower) {
        names += names.empty() ? "" : ", ";
        names += group.name;
      }
    }
    const std::uint64_t count = comparison->slower_group_count;
    throw CommandFailure{
        fmt::format("{} group{} slower than the base{}{}", count, count == 1 ? " is" : "s are",
                    names.empty() ? "" : ": ", names),
        exit_slower};
  }
}

}  // namespace

void add_diff_command(CLI::App& program) {
  auto options = std::make_shared<DiffOptions>();
  CLI::App* command = program.add_subcommand(
      "diff", "Compare two profiles group by group, with a verdict that knows noise");
  command->footer(R"(Both profiles get the same query; groups are matched by name and sorted by the
size of their change in phase cycles. A group is slower (or faster) only when its median
per-sample cycles moved by at least --threshold AND a Mann-Whitney U test finds its
per-sample durations differ at level --alpha; groups of one side only are added or removed.
--sort-by and --sample-limit of 'query' have no meaning here; --limit bounds the listed
groups, not the verdict counts.

Exit status: 0 done, 1 a document could not be read, 2 the command line was wrong,
3 --fail-on slower was given and some group is slower.

Examples:
  vorn-profile diff base.json new.json
  vorn-profile diff base.json new.json --kind compute --threshold 2 --alpha 0.001
  vorn-profile diff base.json new.json --group-by operation --fail-on slower --format json)");
  command->add_option("base", options->base_path, "Profile document of the base run (JSON)")
      ->required();
  command->add_option("new", options->new_path, "Profile document of the new run (JSON)")
      ->required();
  add_query_options(*command, options->query, {.sort_by = false, .sample_limit = false});
  command
      ->add_option("--threshold", options->threshold_percent,
                   "Least change of a group's median per-sample cycles that can count, in "
                   "percent (5 or 5%)")
      ->check(percent_validator())
      ->capture_default_str();
  command
      ->add_option("--alpha", options->alpha,
                   "Level of the rank test: a change counts only with a p-value below it")
      ->check(open_unit_interval())
      ->capture_default_str();
  static const std::map<std::string, FailOn> fail_on_words{{"slower", FailOn::Slower}};
  command
      ->add_option("--fail-on", options->fail_on,
                   "Exit with status 3 when some group has this verdict")
      ->transform(word_choice(fail_on_words));
  add_format_option(*command, options->format, true);
  command->add_flag("--stats", options->statistics,
                    "Print load and analysis times, throughput and peak memory on standard error");
  command->callback([options] { run_diff(*options); });
}

}  // namespace vorn::cli
