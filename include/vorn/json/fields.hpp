// The fields of the result records under the names the JSON writer has always used.
//
// The machinery lives in vorn/fields/fields.hpp, in `vorn::fields`, and each record's list
// beside the record, since the tables, the Python records and the printers walk them as much
// as the writer does; this header brings their names into `vorn::json`, so code written
// against this one keeps compiling:
//
//   vorn::json::for_each_field<vorn::profile::GroupSummary>([&](const auto& field) {
//     std::string_view column = field.name;  // name, dimensions, placeholder ...
//   });
//
// A new record is listed by specialising `vorn::fields::RecordFields`: a specialisation
// cannot be declared through a using-declaration's name.
#pragma once

#include "vorn/fields/fields.hpp"

namespace vorn::json {

using fields::DescribedRecord;
using fields::EnumerationWords;
using fields::Field;
using fields::field_title;
using fields::for_each_field;
using fields::is_optional;
using fields::is_record_list;
using fields::is_text_map;
using fields::is_vector;
using fields::lists_every_member;
using fields::RecordFields;
using fields::Unit;
using fields::WordedEnumeration;

}  // namespace vorn::json
