/*
 * Writes the causes of late arrival at exchanges to the caller's string as JSON, CSV or text
 * tables. Text output has one table of causes per exchange, then a ranking over the whole profile,
 * and both end their lists with the cycles no step accounts for. The text form reads causes and
 * ranking in the order they come and stops at the first entry that explains zero cycles, so it
 * relies on such entries coming last. CSV and JSON take no notice of the limit on causes per
 * exchange.
 */
#include "exchange_causes_output.hpp"

#include <fmt/core.h>

#include <string>
#include <vector>

#include "table.hpp"
#include "vorn/json/comparison.hpp"
#include "vorn/package/report.hpp"

namespace vorn::cli {
namespace {

// Label of the unexplained cycles in both text tables. The CSV rows use the bare word "remainder"
// in their cause column instead.
constexpr std::string_view remainder_name = "(remainder)";

// "gemm-f16 layer3/matmul", or the kind for a step without a kernel: "synchronization sync9".
std::string step_text(const profile::StepIdentity& step) {
  const std::string_view first =
      step.kernel.empty() ? package::step_kind_name(step.kind) : std::string_view(step.kernel);
  // A step without an operation gets the first word alone, with no trailing space.
  return step.operation.empty() ? std::string(first) : fmt::format("{} {}", first, step.operation);
}

// A zero whole gives "-" rather than a division by zero. The product is taken in double, so a
// large part cannot overflow: 1 of 3 gives "33.3%".
std::string share_text(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? std::string("-")
                    : fmt::format("{:.1f}%",
                                  static_cast<double>(part) * 100.0 / static_cast<double>(whole));
}

// Every row has 13 cells: the four that identify the exchange, then nine for the cause. Causes
// that explain zero cycles are written too, unlike in the text table.
void render_csv(const profile::ExchangeCauses& causes, std::string& out) {
  Table table({{"epoch"},
               {"phase"},
               {"last_arriving_tile"},
               {"arrival_spread_cycles"},
               {"cause"},
               {"kind"},
               {"kernel"},
               {"operation"},
               {"last_tile_cycles"},
               {"median_cycles"},
               {"compared_tile_count"},
               {"excess_cycles"},
               {"explained_cycles"}});
  for (const auto& boundary : causes.boundaries) {
    // Repeated in full on each row, so a row can be filtered or sorted without its neighbours;
    // each row copies it because later rows need it again.
    const std::vector<std::string> head{fmt::format("{}", boundary.epoch),
                                        fmt::format("{}", boundary.phase),
                                        fmt::format("{}", boundary.last_arriving_tile),
                                        fmt::format("{}", boundary.arrival_spread_cycles)};
    for (const auto& cause : boundary.causes) {
      std::vector<std::string> cells = head;
      cells.insert(
          cells.end(),
          {"step", std::string(package::step_kind_name(cause.step.kind)), cause.step.kernel,
           cause.step.operation, fmt::format("{}", cause.last_tile_cycles),
           fmt::format("{}", cause.median_cycles), fmt::format("{}", cause.compared_tile_count),
           fmt::format("{}", cause.excess_cycles), fmt::format("{}", cause.explained_cycles)});
      table.add_row(std::move(cells));
    }
    std::vector<std::string> cells = head;
    // The seven blanks fill kind to excess_cycles, which puts the remainder under
    // explained_cycles. Summing that column over one exchange therefore counts the causes and the
    // remainder together.
    cells.insert(cells.end(), {"remainder", "", "", "", "", "", "", "",
                               fmt::format("{}", boundary.remainder_cycles)});
    table.add_row(std::move(cells));
  }
  table.render_csv(out);
}

void render_table(const profile::ExchangeCauses& causes, std::uint64_t top_causes,
                  std::string& out) {
  // Without exchanges neither table is printed, only this line.
  if (causes.boundaries.empty()) {
    out += "no exchange steps\n";
    return;
  }
  Table boundaries({{"epoch"},
                    {"phase"},
                    {"last tile"},
                    {"arrival spread"},
                    {"cause", Align::Left},
                    {"explained"},
                    {"excess"},
                    {"last tile cycles"},
                    {"median"}});
  for (const auto& boundary : causes.boundaries) {
    std::vector<std::string> head{fmt::format("{}", boundary.epoch),
                                  fmt::format("{}", boundary.phase),
                                  fmt::format("{}", boundary.last_arriving_tile),
                                  fmt::format("{}", boundary.arrival_spread_cycles)};
    // Hands out the identifying cells once and blanks after that. The assign is needed because a
    // moved-from vector has no dependable content. Call it only when a row is sure to follow, or
    // the exchange loses its identifying cells.
    const auto next_head = [&head] {
      std::vector<std::string> cells = std::move(head);
      head.assign(4, std::string());  // later lines of one exchange leave these blank
      return cells;
    };
    std::uint64_t shown = 0;
    for (const auto& cause : boundary.causes) {
      // A limit of 0 lists no cause at all, and the cycles then go to the "more" row below.
      if (shown == top_causes || cause.explained_cycles == 0) {
        break;
      }
      // Also the index of the first cause not listed, where the sum below starts.
      ++shown;
      std::vector<std::string> cells = next_head();
      cells.insert(cells.end(), {step_text(cause.step), fmt::format("{}", cause.explained_cycles),
                                 fmt::format("{}", cause.excess_cycles),
                                 fmt::format("{}", cause.last_tile_cycles),
                                 fmt::format("{}", cause.median_cycles)});
      boundaries.add_row(std::move(cells));
    }
    std::uint64_t hidden = 0;
    // With a limit of 3 and causes explaining 50, 30, 10, 5 and 2 cycles, shown is 3 and hidden is
    // 5 + 2 = 7, which gives the row "(2 more)" with 7.
    for (std::size_t index = shown; index < boundary.causes.size(); ++index) {
      hidden += boundary.causes[index].explained_cycles;
    }
    // Causes left out that explain nothing get no row, even if they have excess.
    if (hidden > 0) {
      std::vector<std::string> cells = next_head();
      cells.insert(cells.end(), {fmt::format("({} more)", boundary.causes.size() - shown),
                                 fmt::format("{}", hidden), "", "", ""});
      boundaries.add_row(std::move(cells));
    }
    // A zero remainder is printed when no cause was listed, so each exchange has at least one row.
    if (boundary.remainder_cycles > 0 || shown == 0) {
      std::vector<std::string> cells = next_head();
      cells.insert(cells.end(), {std::string(remainder_name),
                                 fmt::format("{}", boundary.remainder_cycles), "", "", ""});
      boundaries.add_row(std::move(cells));
    }
  }
  boundaries.render_text(out);

  out += fmt::format("\nwhat the arrival wait of {} cycles went to, over all exchanges\n",
                     causes.arrival_spread_cycles);
  // The limit on causes per exchange does not shorten this ranking.
  Table ranking({{"step", Align::Left}, {"explained"}, {"share"}, {"excess"}, {"exchanges"}});
  for (const auto& total : causes.ranking) {
    if (total.explained_cycles == 0) {
      break;  // ranked last; only excess where nobody waited
    }
    ranking.add_row({step_text(total.step), fmt::format("{}", total.explained_cycles),
                     share_text(total.explained_cycles, causes.arrival_spread_cycles),
                     fmt::format("{}", total.excess_cycles),
                     fmt::format("{}", total.boundary_count)});
  }
  // Added even when it is zero. Its share has the same whole as the steps' shares, the total
  // arrival spread, so the column can be read as one division of the wait.
  ranking.add_row({std::string(remainder_name), fmt::format("{}", causes.remainder_cycles),
                   share_text(causes.remainder_cycles, causes.arrival_spread_cycles), "", ""});
  ranking.render_text(out);
}

}  // namespace

void render_exchange_causes(const profile::ExchangeCauses& causes, OutputFormat format,
                            std::uint64_t top_causes, std::string& out) {
  // The limit goes to the text table alone. The JSON branch adds the final newline itself, after
  // the record.
  switch (format) {
    case OutputFormat::Json:
      json::write_exchange_causes(out, causes);
      out += '\n';
      break;
    case OutputFormat::Csv:
      render_csv(causes, out);
      break;
    case OutputFormat::Table:
      render_table(causes, top_causes, out);
      break;
  }
}

}  // namespace vorn::cli
