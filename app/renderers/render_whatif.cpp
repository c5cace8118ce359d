/*
 * Writes the text forms of a what-if replay and of the advice drawn from replays. Both print a
 * summary line and a column of figures, and both end their figures with the same note on how well
 * the replay fits, which takes the result itself as a ReplayFit. The what-if form puts its tables
 * after the note, the advice form puts its table before the figures.
 */
#include <fmt/core.h>

#include <span>
#include <string>

#include "renderers/record_table.hpp"
#include "renderers/renderers.hpp"

namespace vorn::cli {
namespace {

// A line that says when the replay without a change is not the observed run, or when some
// barriers were replayed as plain samples.
void render_fit_note(const profile::ReplayFit& fit, std::string& out) {
  // The two notes are independent: a result may get both, one or neither.
  if (!fit.fit_exact) {
    out += fmt::format(
        "note: the fit is not exact: without a change the replay spans {} cycles against {} "
        "observed, and moves {} samples; predictions carry that error\n",
        fit.replayed_span_cycles, fit.observed_span_cycles, fit.moved_sample_count);
  }
  // Any one of the three counts is enough for the note: 2 of one tile, 1 ending early and 0 out of
  // order give "3 barriers".
  const std::uint64_t plain = fit.single_tile_barrier_count + fit.early_ending_barrier_count +
                              fit.out_of_order_barrier_count;
  if (plain != 0) {
    out += fmt::format(
        "note: {} barriers do not fit the model ({} of one tile, {} ending before their last "
        "tile started, {} out of order) and were replayed as plain samples\n",
        plain, fit.single_tile_barrier_count, fit.early_ending_barrier_count,
        fit.out_of_order_barrier_count);
  }
}

}  // namespace

void render_whatif_text(const profile::WhatIfResult& result, std::string& out) {
  out += fmt::format("{} tiles, {} samples, {} barriers replayed\n\n", result.tile_count,
                     result.sample_count, result.barrier_count);
  record_rows(result, {.title = "figure", .align = Align::Left}, {.title = "value"})
      .render_text(out);
  render_fit_note(result, out);
  if (!result.changes.empty()) {
    out += "\nchanges\n";
    record_table(std::span(result.changes), TableForm::Text).render_text(out);
  }
  if (!result.barriers.empty()) {
    out += "\nbarriers whose end moved most\n";
    record_table(std::span(result.barriers), TableForm::Text).render_text(out);
  }
}

void render_advice_text(const profile::AdviceResult& result, std::string& out) {
  out += fmt::format(
      "{} tiles, {} samples, span {} cycles ({} ms); saving per {} at factor {} and removed, "
      "largest first\n\n",
      result.tile_count, result.sample_count, result.replayed_span_cycles,
      common::format_ms(result.replayed_span_ms), result.group_by, result.factor);
  // Without opportunities the figures and the fit note are still printed below.
  if (result.opportunities.empty()) {
    out += "no samples\n";
  } else {
    record_table(std::span(result.opportunities), TableForm::Text).render_text(out);
  }
  out += '\n';
  record_rows(result, {.title = "figure", .align = Align::Left}, {.title = "value"})
      .render_text(out);
  render_fit_note(result, out);
}

}  // namespace vorn::cli
