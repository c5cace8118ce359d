// Text and CSV tables of result records, built from the one definition of their fields
// (vorn/fields/fields.hpp).
//
// A text table shows the fields that have a column title, formatted for people by their
// unit (milliseconds by size, ratios and averages to fixed digits, "-" for an absent
// value). A CSV table shows every field under its JSON name, numbers in full precision
// and an absent value as an empty cell. A field holding a record spreads into that
// record's columns; a map or a list of name/value records becomes one cell of
// "name=value" words.
//
//   record_table(std::span(result.groups), TableForm::Text).render_text(out);
//   render_csv_table(result, "samples", out);  // the listed samples of a query's result
#pragma once

#include <fmt/core.h>

#include <concepts>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/format_ms.hpp"
#include "renderers/table.hpp"
#include "vorn/fields/fields.hpp"

namespace vorn::cli {

// CSV guards its text cells against spreadsheets that read them as formulas (a cell that
// begins with = + - @, a tab or a carriage return gets a leading '); CsvRaw keeps them as
// they are.
enum class TableForm : std::uint8_t { Text, Csv, CsvRaw };

[[nodiscard]] constexpr bool is_csv(TableForm form) noexcept {
  return form != TableForm::Text;
}

// `text` with a leading ' when a spreadsheet would take it for a formula.
[[nodiscard]] std::string formula_guarded(std::string text);

// A column of a table laid out by hand, titled as the field holding `Member` is.
template <auto Member>
[[nodiscard]] Column field_column(Align align = Align::Right) {
  return {.title = std::string(fields::field_title<Member>()), .align = align};
}

// The CSV table of a result's own values (those that are not records or lists of them).
inline constexpr std::string_view header_table = "header";

namespace detail {

template <typename Field>
using value_of = typename std::remove_cvref_t<Field>::value_type;

template <typename Value>
struct without_optional {
  using type = Value;
};
template <typename Value>
struct without_optional<std::optional<Value>> {
  using type = Value;
};

// Numbers read best right-aligned, words left-aligned.
template <typename Value>
constexpr Align alignment() {
  using Plain = typename without_optional<Value>::type;
  return std::is_arithmetic_v<Plain> ? Align::Right : Align::Left;
}

// One value as the text of a cell.
template <typename Value>
std::string cell(const Value& value, fields::Unit unit, int decimals, TableForm form);

// A text cell: guarded in CSV (`TableForm`).
inline std::string text_cell(std::string text, TableForm form) {
  return form == TableForm::Csv ? formula_guarded(std::move(text)) : text;
}

template <typename Value>
std::string cell(const Value& value, fields::Unit unit, int decimals, TableForm form) {
  if constexpr (fields::is_optional<Value>) {
    if (!value) {
      return form == TableForm::Text ? "-" : "";
    }
    return cell(*value, unit, decimals, form);
  } else if constexpr (fields::is_text_map<Value>) {
    std::string text;
    for (const auto& [name, entry] : value) {
      text += (text.empty() ? "" : " ") + name + '=' + entry;
    }
    return text_cell(std::move(text), form);
  } else if constexpr (fields::is_record_list<Value>) {
    // Each element's fields joined by '=', the elements by spaces: "block=3 note=x".
    std::string text;
    for (const auto& element : value) {
      text += text.empty() ? "" : " ";
      bool first = true;
      fields::for_each_field<typename Value::value_type>([&](const auto& field) {
        text += first ? "" : "=";
        first = false;
        // Guarded once, as a whole cell.
        text += cell(field.of(element), field.unit, field.decimals,
                     is_csv(form) ? TableForm::CsvRaw : form);
      });
    }
    return text_cell(std::move(text), form);
  } else if constexpr (std::is_convertible_v<const Value&, std::string_view>) {
    return text_cell(std::string(value), form);
  } else if constexpr (std::is_same_v<Value, double>) {
    if (is_csv(form)) {
      return fmt::format("{}", value);
    }
    return unit == fields::Unit::Milliseconds ? common::format_ms(value)
                                              : fmt::format("{:.{}f}", value, decimals);
  } else if constexpr (fields::WordedEnumeration<Value>) {
    return std::string(fields::EnumerationWords<Value>::word(value));
  } else {
    static_assert(std::integral<Value>, "no cell form for this field type");
    return fmt::format("{}", value);
  }
}

// One column as the walk below hands it out: the field's name and title with those of the
// fields it is nested in put before them where they ask for it (`Field::prefix_columns`).
template <typename Value>
struct ColumnField {
  using value_type = Value;
  std::string name;
  std::string title;  // empty: not in text tables
  fields::Unit unit = fields::Unit::None;
  int decimals = 0;
};

inline std::string joined(std::string_view prefix, std::string_view name, char separator) {
  if (prefix.empty() || name.empty()) {
    return std::string(prefix.empty() ? name : prefix);
  }
  std::string text(prefix);
  text += separator;
  text += name;
  return text;
}

// Calls `visit(column, get)` for every column of the record, where `column` is a
// `ColumnField` and `get(record)` gives the column's value: a field holding a record gives
// that record's columns instead, named after the field when it asks for it.
template <fields::DescribedRecord Record, typename Visit, typename Get = std::identity>
void for_each_column(Visit&& visit, Get get = {}, std::string_view name_prefix = {},
                     std::string_view title_prefix = {}) {
  fields::for_each_field<Record>([&](const auto& field) {
    using Value = value_of<decltype(field)>;
    const auto get_value = [get, &field](const auto& root) -> const Value& {
      return field.of(get(root));
    };
    if constexpr (fields::DescribedRecord<Value>) {
      if (field.prefix_columns) {
        for_each_column<Value>(visit, get_value, joined(name_prefix, field.name, '_'),
                               joined(title_prefix, field.title, ' '));
      } else {
        for_each_column<Value>(visit, get_value, name_prefix, title_prefix);
      }
    } else {
      visit(
          ColumnField<Value>{
              .name = joined(name_prefix, field.name, '_'),
              .title = field.title.empty() ? std::string() : joined(title_prefix, field.title, ' '),
              .unit = field.unit,
              .decimals = field.decimals},
          get_value);
    }
  });
}

template <typename Field>
bool shown(const Field& field, TableForm form) {
  return is_csv(form) || !field.title.empty();
}

}  // namespace detail

// One row per record.
template <fields::DescribedRecord Record>
[[nodiscard]] Table record_table(std::span<const Record> records, TableForm form) {
  std::vector<Column> columns;
  detail::for_each_column<Record>([&](const auto& field, const auto&) {
    if (detail::shown(field, form)) {
      columns.push_back({.title = std::string(is_csv(form) ? field.name : field.title),
                         .align = detail::alignment<detail::value_of<decltype(field)>>()});
    }
  });
  Table table(std::move(columns));
  for (const Record& record : records) {
    std::vector<std::string> cells;
    detail::for_each_column<Record>([&](const auto& field, const auto& get) {
      if (detail::shown(field, form)) {
        cells.push_back(detail::cell(get(record), field.unit, field.decimals, form));
      }
    });
    table.add_row(std::move(cells));
  }
  return table;
}

// One record read down the page: a row of title and value per titled field.
template <fields::DescribedRecord Record>
[[nodiscard]] Table record_rows(const Record& record, Column titles, Column values) {
  Table table({std::move(titles), std::move(values)});
  detail::for_each_column<Record>([&](const auto& field, const auto& get) {
    if (!field.title.empty()) {
      table.add_row({std::string(field.title),
                     detail::cell(get(record), field.unit, field.decimals, TableForm::Text)});
    }
  });
  return table;
}

// The CSV tables of a result, the default first: one per field that holds records, then
// `header_table` when the result has values of its own.
template <fields::DescribedRecord Result>
[[nodiscard]] std::vector<std::string> csv_table_names() {
  std::vector<std::string> names;
  bool own_values = false;
  fields::for_each_field<Result>([&](const auto& field) {
    using Value = detail::value_of<decltype(field)>;
    if constexpr (fields::DescribedRecord<Value> || fields::is_record_list<Value>) {
      names.emplace_back(field.name);
    } else {
      own_values = true;
    }
  });
  if (own_values) {
    names.emplace_back(header_table);
  }
  return names;
}

// Appends the named CSV table of the result (one of `csv_table_names`): a header line of
// field names, then one line per record; `form` is Csv or CsvRaw.
template <fields::DescribedRecord Result>
void render_csv_table(const Result& result, std::string_view name, std::string& out,
                      TableForm form = TableForm::Csv) {
  if (name == header_table) {
    std::vector<Column> columns;
    std::vector<std::string> cells;
    fields::for_each_field<Result>([&](const auto& field) {
      using Value = detail::value_of<decltype(field)>;
      if constexpr (!fields::DescribedRecord<Value> && !fields::is_record_list<Value>) {
        columns.push_back({.title = std::string(field.name)});
        cells.push_back(detail::cell(field.of(result), field.unit, field.decimals, form));
      }
    });
    Table table(std::move(columns));
    table.add_row(std::move(cells));
    table.render_csv(out);
    return;
  }
  fields::for_each_field<Result>([&](const auto& field) {
    using Value = detail::value_of<decltype(field)>;
    if (field.name != name) {
      return;
    }
    if constexpr (fields::is_record_list<Value>) {
      record_table(std::span(field.of(result)), form).render_csv(out);
    } else if constexpr (fields::DescribedRecord<Value>) {
      record_table(std::span(&field.of(result), 1), form).render_csv(out);
    }
  });
}

}  // namespace vorn::cli
