/*
 * Turns an analysis of exchange causes into two text tables appended to the output string. The
 * first gives each exchange its leading causes, one line for the cycles of the causes not shown,
 * and the remainder; the second lists the steps over all exchanges with their share of the arrival
 * wait. Nothing is sorted here: rows keep the order of the analysis, so its ranking must arrive
 * with the steps that explain nothing last.
 */
#include <fmt/core.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "renderers/record_table.hpp"
#include "renderers/renderers.hpp"
#include "renderers/table.hpp"

namespace vorn::cli {
namespace {

constexpr std::string_view remainder_name = "(remainder)";

// A table pads every row to its widest cell, so one long name would widen every line of
// the table: past this, a name is cut. The JSON and CSV steps tables hold it whole.
constexpr std::size_t largest_shown_name_bytes = 256;

// `name` cut to `largest_shown_name_bytes` at a character boundary, "..." marking the cut.
std::string cut_name(std::string_view name) {
  if (name.size() <= largest_shown_name_bytes) {
    return std::string(name);
  }
  // Three bytes are kept for the dots, so a cut name is never longer than the limit itself.
  std::size_t cut = largest_shown_name_bytes - 3;
  // With a three-byte character at bytes 252 to 254, byte 253 is a continuation byte, so the cut
  // moves back to 252 and drops the whole character. Reading `name[cut]` is in range because the
  // name is longer than the limit.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0U) == 0x80U) {
    --cut;  // not inside a UTF-8 sequence
  }
  return std::string(name.substr(0, cut)) + "...";
}

// "gemm-f16 layer3/matmul", or the kind for a step without a kernel: "synchronization sync9".
std::string step_text(const profile::ExchangeCauses& result, std::uint64_t step_id) {
  const profile::StepIdentity& step = profile::step_of(result, step_id);
  const std::string first =
      step.kernel.empty() ? std::string(package::step_kind_name(step.kind)) : cut_name(step.kernel);
  // Each part is cut on its own, so a long kernel name cannot push the operation out of the text.
  return step.operation.empty() ? first : fmt::format("{} {}", first, cut_name(step.operation));
}

std::string share_text(std::uint64_t part, std::uint64_t whole) {
  // A whole of 0 has no share and gives "-". The product is taken in double, so it neither
  // overflows nor truncates: 1 of 8 gives "12.5%".
  return whole == 0 ? std::string("-")
                    : fmt::format("{:.1f}%",
                                  static_cast<double>(part) * 100.0 / static_cast<double>(whole));
}

}  // namespace

void render_exchange_causes_text(const profile::ExchangeCauses& result, std::uint64_t top_causes,
                                 std::string& out) {
  if (result.boundaries.empty()) {
    out += "no exchange steps\n";
    return;
  }
  using Boundary = profile::BoundaryCauses;
  using Cause = profile::ExchangeCause;
  Table boundaries({field_column<&Boundary::epoch>(),
                    field_column<&Boundary::phase>(),
                    field_column<&Boundary::last_arriving_tile>(),
                    field_column<&Boundary::arrival_spread_cycles>(),
                    {.title = "cause", .align = Align::Left},
                    field_column<&Cause::explained_cycles>(),
                    field_column<&Cause::excess_cycles>(),
                    field_column<&Cause::last_tile_cycles>(),
                    field_column<&Cause::median_cycles>()});
  for (const auto& boundary : result.boundaries) {
    // Later lines of one exchange leave its own columns blank.
    std::vector<std::string> head{fmt::format("{}", boundary.epoch),
                                  fmt::format("{}", boundary.phase),
                                  fmt::format("{}", boundary.last_arriving_tile),
                                  fmt::format("{}", boundary.arrival_spread_cycles)};
    // Joins the four cells of the exchange to the five in `rest`, which makes the nine the columns
    // need, so each call must pass exactly five. After the first call `head` holds four empty
    // strings: it keeps its length, so later rows still have nine cells.
    const auto add = [&](std::vector<std::string> rest) {
      std::vector<std::string> cells = head;
      cells.insert(cells.end(), rest.begin(), rest.end());
      boundaries.add_row(std::move(cells));
      head.assign(head.size(), std::string());
    };
    std::uint64_t shown = 0;
    std::uint64_t hidden_cycles = 0;
    for (const auto& cause : profile::causes_of(result, boundary)) {
      // With `top_causes` 2 and causes explaining 50, 30, 15 and 5 cycles, the first two are
      // printed and 20 cycles are hidden. The loop goes on after the limit so that this sum is
      // complete.
      if (shown == top_causes || cause.explained_cycles == 0) {
        hidden_cycles += cause.explained_cycles;
        continue;
      }
      ++shown;
      add({step_text(result, cause.step_id), fmt::format("{}", cause.explained_cycles),
           fmt::format("{}", cause.excess_cycles), fmt::format("{}", cause.last_tile_cycles),
           fmt::format("{}", cause.median_cycles)});
    }
    if (hidden_cycles > 0) {
      add({fmt::format("({} more)", boundary.cause_count - shown), fmt::format("{}", hidden_cycles),
           "", "", ""});
    }
    // When no cause was printed this line appears even at 0 cycles, so an exchange without causes
    // still has a row in the table.
    if (boundary.remainder_cycles > 0 || shown == 0) {
      add({std::string(remainder_name), fmt::format("{}", boundary.remainder_cycles), "", "", ""});
    }
  }
  boundaries.render_text(out);

  out += fmt::format("\nwhat the arrival wait of {} cycles went to, over all exchanges\n",
                     result.arrival_spread_cycles);
  using Total = profile::CauseTotal;
  // The column made from `step_id` is filled with the step's text, not its number, hence the left
  // alignment.
  Table ranking({field_column<&Total::step_id>(Align::Left),
                 field_column<&Total::explained_cycles>(),
                 {.title = "share"},
                 field_column<&Total::excess_cycles>(),
                 field_column<&Total::boundary_count>()});
  for (const auto& total : result.ranking) {
    if (total.explained_cycles == 0) {
      break;  // ranked last: excess only where nobody waited
    }
    ranking.add_row({step_text(result, total.step_id), fmt::format("{}", total.explained_cycles),
                     share_text(total.explained_cycles, result.arrival_spread_cycles),
                     fmt::format("{}", total.excess_cycles),
                     fmt::format("{}", total.boundary_count)});
  }
  // Unlike in the first table, the remainder is printed whatever its size. Its share is of the
  // same whole as the shares of the steps.
  ranking.add_row({std::string(remainder_name), fmt::format("{}", result.remainder_cycles),
                   share_text(result.remainder_cycles, result.arrival_spread_cycles), "", ""});
  ranking.render_text(out);
}

}  // namespace vorn::cli
