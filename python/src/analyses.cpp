// Each analysis of one or two profiles, run without the GIL and returned as its record's
// columns: query, exchanges and their causes, diff, whatif and advise.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "columns.hpp"
#include "errors.hpp"
#include "vorn/fields/fields.hpp"
#include "vorn/json/read.hpp"
#include "vorn/profile/comparison.hpp"
#include "vorn/profile/exchange.hpp"
#include "vorn/profile/exchange_causes.hpp"
#include "vorn/profile/execution.hpp"
#include "vorn/profile/whatif.hpp"

namespace py = pybind11;

namespace vorn::python {
namespace {

// The listed samples of a query as the columns of its sample records, made from the steps:
// each step's words, numbers and metadata are looked up once, however many of its samples
// are listed, and the words come as categories.
py::dict listed_sample_columns(const LeanProfile& profile,
                               const std::vector<profile::ListedSample>& listed) {
  const std::size_t count = listed.size();
  auto physical_tile = numbers<std::int64_t>(count);
  auto offset = numbers<std::int64_t>(count);
  auto duration = numbers<std::int64_t>(count);
  auto phase = numbers<std::int64_t>(count);
  auto epoch = numbers<std::int64_t>(count);
  // kind, operation, kernel: codes by first appearance, as category_column makes them.
  constexpr std::size_t word_count = 3;
  // Three separate calls, because copying a `py::array_t` copies only the reference: filling the
  // array from one handle would leave all three columns writing to the same buffer.
  std::array<py::array_t<std::int32_t>, word_count> codes{
      numbers<std::int32_t>(count), numbers<std::int32_t>(count), numbers<std::int32_t>(count)};
  // The keys are views of the steps' own text, not copies, so the profile's steps must stay in
  // place until the function returns.
  std::array<std::unordered_map<std::string_view, std::int32_t>, word_count> code_of_word;
  std::array<py::list, word_count> categories;
  // Per step: its three codes, and its metadata list, made when its first sample is met.
  std::vector<std::array<std::int32_t, word_count>> codes_of_step(profile.steps.size(),
                                                                  {-1, -1, -1});
  // These start as null handles. A slot gets its list in the same branch that sets the step's
  // codes, so it is filled before the append at the end of the loop body reads it.
  std::vector<py::object> metadata_of_step(profile.steps.size());
  py::list metadata;
  for (std::size_t index = 0; index < count; ++index) {
    const profile::ListedSample& sample = listed[index];
    // `at` throws for a step id out of range, and this check also covers the unchecked indexing of
    // `codes_of_step` and `metadata_of_step`, which have one entry per step.
    const package::ProfileStep& step = profile.steps.at(sample.step_id);
    auto& step_codes = codes_of_step[sample.step_id];
    // One code speaks for all three: they are set together, and a set code is never negative, so
    // -1 means that the step has not been met yet.
    if (step_codes[0] < 0) {
      const std::array<std::string_view, word_count> words{package::step_kind_name(step.kind),
                                                           step.operation, step.kernel};
      for (std::size_t word = 0; word < word_count; ++word) {
        // The size is taken before the insertion, so a new word gets the next free code, while a
        // known word keeps the one it has. Operations "a", "b", "a" of three steps get codes 0, 1,
        // 0, with the categories "a", "b".
        const auto [entry, added] = code_of_word[word].try_emplace(
            words[word], static_cast<std::int32_t>(code_of_word[word].size()));
        // Appending only for a new word keeps each word at the list position equal to its code.
        if (added) {
          categories[word].append(py::str(std::string(words[word])));
        }
        step_codes[word] = entry->second;
      }
      py::list entries;
      for (const auto& entry : step.metadata) {
        py::dict item;
        item["name"] = py::str(entry.name);
        item["value"] = py::str(entry.value);
        entries.append(item);
      }
      metadata_of_step[sample.step_id] = entries;
    }
    const auto at = static_cast<py::ssize_t>(index);
    physical_tile.mutable_at(at) = sample.physical_tile;
    offset.mutable_at(at) = static_cast<std::int64_t>(sample.offset_cycles);
    duration.mutable_at(at) = sample.duration_cycles;
    phase.mutable_at(at) = step.phase;
    epoch.mutable_at(at) = step.epoch;
    for (std::size_t word = 0; word < word_count; ++word) {
      codes[word].mutable_at(at) = step_codes[word];
    }
    // The rows of one step hold the same list object, not copies of it, so a long listing of few
    // steps costs one reference per row.
    metadata.append(metadata_of_step[sample.step_id]);
  }
  py::dict columns;
  columns["physical_tile"] = physical_tile;
  columns["offset"] = offset;
  columns["duration"] = duration;
  columns["phase"] = phase;
  columns["epoch"] = epoch;
  // A word column is a tagged tuple: the mark "category", one code per row, and the words those
  // codes index. An empty listing gives empty codes and no words.
  columns["kind"] = py::make_tuple("category", codes[0], categories[0]);
  columns["operation"] = py::make_tuple("category", codes[1], categories[1]);
  columns["kernel"] = py::make_tuple("category", codes[2], categories[2]);
  columns["metadata"] = metadata;
  return columns;
}

}  // namespace

// The document is made of the caller's keyword arguments (vorn/core.py).
profile::Query parse_query(std::string_view document) {
  auto parsed = json::load_query(document, "query");
  if (!parsed) {
    // This call must not return, since the value is taken from `parsed` right after it; the other
    // option readers here rely on the same.
    raise_argument_error(parsed.error());
  }
  return std::move(*parsed);
}

// The document is parsed while the GIL is held, because a bad one raises a Python exception. Only
// the listing runs without it, and the inner block ends before any Python object is made from the
// listing, which is declared outside so that it outlives the block.
py::dict query_columns(const LeanProfile& profile, std::string_view document, unsigned threads) {
  const profile::Query parameters = parse_query(document);
  profile::QueryListing listing;
  {
    py::gil_scoped_release unlocked;
    listing = profile::query_listing(profile, parameters, {.threads = threads});
  }
  py::dict result = result_object(listing.result);
  result["samples"] = listed_sample_columns(profile, listing.samples);
  return result;
}

// There is no document to parse and no error to unpack here: the analysis hands back its record
// directly, and the thread count is its only setting.
py::dict exchanges_columns(const LeanProfile& profile, unsigned threads) {
  profile::ExchangeAnalysis analysis;
  {
    py::gil_scoped_release unlocked;
    analysis = profile::analyze_exchanges(profile, {.threads = threads});
  }
  return result_object(analysis);
}

py::dict exchange_causes_columns(const LeanProfile& profile) {
  profile::ExchangeCauses causes;
  {
    py::gil_scoped_release unlocked;
    causes = profile::exchange_causes(profile);
  }
  return result_object(causes);
}

// Both profiles under one query, as `vorn-profile diff` compares them.
py::dict diff_columns(const LeanProfile& base, const LeanProfile& changed,
                      std::string_view query_document, std::string_view document,
                      unsigned threads) {
  // Both documents are read before the comparison starts, so a bad argument costs no analysis;
  // when both are bad, the query's error is the one raised.
  const profile::Query parameters = parse_query(query_document);
  auto read = json::load_options<profile::ComparisonOptions>(document, "diff");
  if (!read) {
    raise_argument_error(read.error());
  }
  const profile::ComparisonOptions options = *read;
  // A default `std::expected` holds a default value, not an error, which lets it be declared here
  // and assigned inside the block.
  std::expected<profile::ProfileComparison, profile::Error> comparison;
  {
    py::gil_scoped_release unlocked;
    comparison =
        profile::compare_profiles(base, changed, parameters, options, {.threads = threads});
  }
  // An error is turned into an exception only here, after the block has taken the GIL back.
  return result_object(value_or_raise(std::move(comparison)));
}

// `scales` holds (selector, factor) pairs of text, as the program's --scale takes them.
py::dict whatif_columns(const LeanProfile& profile, const py::list& scales, bool balance,
                        unsigned threads) {
  profile::WhatIf change{.changes = {}, .balance = balance};
  // The pairs are Python objects, so they are all turned into C++ strings and parsed before the
  // GIL is released; `change` then holds no reference to them.
  for (const py::handle pair : scales) {
    const auto selector = py::cast<std::string>(pair[py::int_(0)]);
    const auto factor = py::cast<std::string>(pair[py::int_(1)]);
    // Braced initializers run in order, so a bad selector is reported before a bad factor of the
    // same pair. Each parser's error is raised together with the text that caused it.
    change.changes.push_back(
        {.selector = value_or_raise(profile::parse_sample_selector(selector), selector),
         .factor = value_or_raise(profile::parse_scale_factor(factor), factor)});
  }
  std::expected<profile::WhatIfResult, profile::Error> result;
  {
    py::gil_scoped_release unlocked;
    result = profile::what_if(profile, change, {.threads = threads});
  }
  return result_object(value_or_raise(std::move(result), "whatif"));
}

// The options stay inside their `std::expected` and are passed on from there, which is sound
// because an unreadable document has already raised by then.
py::dict advise_columns(const LeanProfile& profile, std::string_view document, unsigned threads) {
  auto options = json::load_options<profile::AdviceOptions>(document, "advise");
  if (!options) {
    raise_argument_error(options.error());
  }
  std::expected<profile::AdviceResult, profile::Error> result;
  {
    py::gil_scoped_release unlocked;
    result = profile::advise(profile, *options, {.threads = threads});
  }
  return result_object(value_or_raise(std::move(result), "advise"));
}

}  // namespace vorn::python
