// Result records as Python columns, walked from the one list of each record's fields
// (vorn/fields/fields.hpp) that the program's writers walk too.
//
// A list of records becomes a dict of column name to column, a field of a nested record
// (a comparison's `phase_cycles` change, a cause's step) spread into columns named as the
// program's CSV names them. A column is a numpy array where its values are numbers: every
// integer as int64, so that differences never wrap; a real as float64, absent as NaN. An
// optional integer comes as ("Int64", values, mask) for pandas' nullable integers, text
// that repeats along a long list as ("category", codes, categories), and anything else as
// a list of Python objects.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "vorn/fields/fields.hpp"
#include "vorn/profile/query.hpp"

namespace vorn::python {

namespace py = pybind11;

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// A constraint's conjunction stops at its first false part, where `&&` in an expression
// would still need `T::value_type`.
template <typename T>
concept OptionalReal = fields::is_optional<T> && std::floating_point<typename T::value_type>;
template <typename T>
concept OptionalInteger = fields::is_optional<T> && Integer<typename T::value_type>;

template <typename T>
py::object python_value(const T& value);

template <fields::DescribedRecord Record>
py::dict record_dict(const Record& record) {
  py::dict values;
  fields::for_each_field<Record>([&](const auto& field) {
    values[py::str(std::string(field.name))] = python_value(field.of(record));
  });
  return values;
}

template <typename T>
py::object python_value(const T& value) {
  if constexpr (std::same_as<T, bool>) {
    return py::bool_(value);
  } else if constexpr (Integer<T> || std::floating_point<T>) {
    return py::cast(value);
  } else if constexpr (fields::is_optional<T>) {
    return value ? python_value(*value) : py::none();
  } else if constexpr (std::same_as<T, std::string>) {
    return py::str(value);
  } else if constexpr (fields::WordedEnumeration<T>) {
    return py::str(std::string(fields::EnumerationWords<T>::word(value)));
  } else if constexpr (fields::is_text_map<T>) {
    py::dict entries;
    for (const auto& [name, text] : value) {
      entries[py::str(name)] = py::str(text);
    }
    return entries;
  } else if constexpr (fields::is_vector<T>) {
    py::list items;
    for (const auto& item : value) {
      items.append(python_value(item));
    }
    return items;
  } else {
    static_assert(fields::DescribedRecord<T>, "a field of a shape the columns do not know");
    return record_dict(value);
  }
}

template <typename Number>
py::array_t<Number> numbers(std::size_t count) {
  return py::array_t<Number>(static_cast<py::ssize_t>(count));
}

// How a column of text is handed over: as categories where the same words repeat along
// many rows (the kind, kernel and operation of listed samples), as Python strings where they
// do not.
enum class TextColumns : bool { Strings, Categories };

// The codes and categories of a text column, categories in order of first appearance.
template <typename Row, typename Get>
py::tuple category_column(std::span<const Row> rows, const Get& value_of) {
  std::unordered_map<std::string_view, std::int32_t> codes_of;
  std::vector<std::string_view> categories;
  auto codes = numbers<std::int32_t>(rows.size());
  std::int32_t* code = codes.mutable_data();
  for (const Row& row : rows) {
    std::string_view text;
    if constexpr (std::same_as<std::remove_cvref_t<decltype(value_of(row))>, std::string>) {
      text = value_of(row);
    } else {
      text = fields::EnumerationWords<std::remove_cvref_t<decltype(value_of(row))>>::word(
          value_of(row));
    }
    const auto [entry, added] =
        codes_of.try_emplace(text, static_cast<std::int32_t>(categories.size()));
    if (added) {
      categories.push_back(text);
    }
    *code++ = entry->second;
  }
  py::list names;
  for (const std::string_view text : categories) {
    names.append(py::str(std::string(text)));
  }
  return py::make_tuple("category", codes, names);
}

template <typename Value, typename Row, typename Get>
py::object column_of(std::span<const Row> rows, const Get& value_of, TextColumns text) {
  const std::size_t count = rows.size();
  if constexpr (std::same_as<Value, bool>) {
    auto column = numbers<bool>(count);
    std::ranges::transform(rows, column.mutable_data(), value_of);
    return column;
  } else if constexpr (Integer<Value>) {
    auto column = numbers<std::int64_t>(count);
    std::ranges::transform(rows, column.mutable_data(), [&](const Row& row) {
      return static_cast<std::int64_t>(value_of(row));
    });
    return column;
  } else if constexpr (std::floating_point<Value>) {
    auto column = numbers<double>(count);
    std::ranges::transform(rows, column.mutable_data(),
                           [&](const Row& row) { return static_cast<double>(value_of(row)); });
    return column;
  } else if constexpr (OptionalReal<Value>) {
    auto column = numbers<double>(count);
    std::ranges::transform(rows, column.mutable_data(), [&](const Row& row) {
      const Value& value = value_of(row);
      return value ? static_cast<double>(*value) : std::nan("");
    });
    return column;
  } else if constexpr (OptionalInteger<Value>) {
    auto values = numbers<std::int64_t>(count);
    auto missing = numbers<bool>(count);
    std::int64_t* value = values.mutable_data();
    bool* absent = missing.mutable_data();
    for (const Row& row : rows) {
      const Value& item = value_of(row);
      *value++ = item ? static_cast<std::int64_t>(*item) : 0;
      *absent++ = !item;
    }
    return py::make_tuple("Int64", values, missing);
  } else if constexpr ((std::same_as<Value, std::string> || fields::WordedEnumeration<Value>)) {
    if (text == TextColumns::Categories) {
      return category_column(rows, value_of);
    }
    py::list column;
    for (const Row& row : rows) {
      column.append(python_value(value_of(row)));
    }
    return column;
  } else if constexpr (std::same_as<Value, std::vector<profile::MetadataEntry>>) {
    // The metadata of listed samples repeats with their steps: each distinct list becomes
    // one Python object that its rows share.
    std::unordered_map<std::string, py::object> made;
    std::string key;
    py::list column;
    for (const Row& row : rows) {
      const Value& entries = value_of(row);
      // Each text led by its length, so that no two lists share a key.
      key.clear();
      for (const auto& entry : entries) {
        for (const std::string* part : {&entry.name, &entry.value}) {
          key += std::to_string(part->size());
          key += ':';
          key += *part;
        }
      }
      auto found = made.find(key);
      if (found == made.end()) {
        found = made.emplace(key, python_value(entries)).first;
      }
      column.append(found->second);
    }
    return column;
  } else {
    py::list column;
    for (const Row& row : rows) {
      column.append(python_value(value_of(row)));
    }
    return column;
  }
}

template <fields::DescribedRecord Record, typename Row, typename Get>
void add_columns(py::dict& columns, const std::string& prefix, std::span<const Row> rows,
                 const Get& record_of, TextColumns text) {
  fields::for_each_field<Record>([&](const auto& field) {
    using Value = typename std::remove_cvref_t<decltype(field)>::value_type;
    const auto value_of = [&](const Row& row) -> const Value& { return field.of(record_of(row)); };
    const std::string name = prefix + std::string(field.name);
    if constexpr (fields::DescribedRecord<Value>) {
      add_columns<Value>(columns, field.prefix_columns ? name + "_" : prefix, rows, value_of, text);
    } else {
      columns[py::str(name)] = column_of<Value>(rows, value_of, text);
    }
  });
}

template <fields::DescribedRecord Record>
py::dict record_columns(std::span<const Record> rows, TextColumns text) {
  py::dict columns;
  add_columns<Record>(
      columns, "", rows, [](const Record& row) -> const Record& { return row; }, text);
  return columns;
}

// The listed samples of a query are many, and their words repeat.
template <fields::DescribedRecord Record>
constexpr TextColumns text_columns_of() {
  return std::same_as<Record, profile::SampleRecord> ? TextColumns::Categories
                                                     : TextColumns::Strings;
}

// A whole result: its lists of records as column dicts, nested records as dicts, every
// other field as a Python value.
template <fields::DescribedRecord Result>
py::dict result_object(const Result& result) {
  py::dict values;
  fields::for_each_field<Result>([&](const auto& field) {
    using Value = typename std::remove_cvref_t<decltype(field)>::value_type;
    const py::str name(std::string(field.name));
    if constexpr (fields::is_record_list<Value>) {
      using Record = typename Value::value_type;
      values[name] = record_columns<Record>(std::span<const Record>(field.of(result)),
                                            text_columns_of<Record>());
    } else if constexpr (fields::DescribedRecord<Value>) {
      values[name] = result_object(field.of(result));
    } else {
      values[name] = python_value(field.of(result));
    }
  });
  return values;
}

// The field names of a result record, in the order its documents have them.
template <fields::DescribedRecord Record>
py::list field_names() {
  py::list names;
  fields::for_each_field<Record>(
      [&names](const auto& field) { names.append(py::str(std::string(field.name))); });
  return names;
}

}  // namespace vorn::python
