// The reader of options documents: an analysis's options (vorn/fields/options.hpp) as one
// JSON object whose fields are the options' names, every one optional, as a query document
// holds a query's. The option list says which fields there are; each shape of value is read
// here once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "document_reader.hpp"
#include "vorn/fields/options.hpp"
#include "vorn/profile/query.hpp"
#include "vorn/profile/whatif.hpp"

namespace vorn::json::detail {

// A field of an options document, by its option's place in the list.
enum class OptionIndex : std::uint8_t {};

template <fields::DeclaredOptions Options>
consteval ObjectSchema<OptionIndex, fields::option_count<Options>> options_schema() {
  constexpr std::array names = fields::option_names<Options>();
  SchemaField<OptionIndex> listed[names.size()]{};
  for (std::size_t index = 0; index < names.size(); ++index) {
    listed[index] = {static_cast<OptionIndex>(index), names[index], Presence::Optional};
  }
  return ObjectSchema<OptionIndex, names.size()>(listed);
}

// Reads the value of each shape of option, with the document's words for what it expected.
class OptionValueReader : public DocumentReader {
 public:
  using DocumentReader::DocumentReader;

 protected:
  template <typename Option>
  [[nodiscard]] bool read_option(od::value& value, const Option& option,
                                 typename Option::value_type& out) {
    using fields::OptionShape;
    if constexpr (Option::shape == OptionShape::Word) {
      return read_word(value, option.words, out);
    } else if constexpr (Option::shape == OptionShape::OptionalWord) {
      if (is_null(value)) {
        out.reset();
        return true;
      }
      return read_word(value, option.words, out.emplace(), true);
    } else if constexpr (Option::shape == OptionShape::OptionalText) {
      return read_nullable_string(value, out);
    } else if constexpr (Option::shape == OptionShape::Number) {
      return read_number(value, option.largest, out);
    } else if constexpr (Option::shape == OptionShape::OptionalNumber) {
      if (is_null(value)) {
        out.reset();
        return true;
      }
      return read_number(value, option.largest, out.emplace(), true);
    } else if constexpr (Option::shape == OptionShape::NumberSet) {
      return read_number_set(value, out);
    } else if constexpr (Option::shape == OptionShape::Flag) {
      return read_bool(value, out);
    } else if constexpr (Option::shape == OptionShape::MetadataFilters) {
      return read_metadata_filters(value, out);
    } else if constexpr (Option::shape == OptionShape::Percent ||
                         Option::shape == OptionShape::Level) {
      return read_finite_number(value, out);
    } else {
      static_assert(Option::shape == OptionShape::Factor);
      return read_factor(value, out);
    }
  }

 private:
  [[nodiscard]] bool read_nullable_string(od::value& value, std::optional<std::string>& out);

  // An unsigned number up to `largest`; `or_null` tells the message that null is also taken.
  [[nodiscard]] bool read_number(od::value& value, std::uint64_t largest, std::uint64_t& out,
                                 bool or_null = false);

  [[nodiscard]] bool read_number_set(od::value& value, std::set<std::uint32_t>& out);

  [[nodiscard]] bool read_metadata_filters(od::value& value,
                                           std::vector<profile::MetadataFilter>& out);

  // Any finite number: its range is the analysis's to check, in its words.
  [[nodiscard]] bool read_finite_number(od::value& value, double& out);

  // A factor as the command line writes it, as text ("0.9", "10/11") or as a number, read
  // from its digits as written so that no binary rounding comes between.
  [[nodiscard]] bool read_factor(od::value& value, profile::ScaleFactor& out);
};

// Reads an options document of `Options` over the defaults it is given.
template <fields::DeclaredOptions Options>
class OptionsReader : public OptionValueReader {
 public:
  using OptionValueReader::OptionValueReader;

  [[nodiscard]] bool read(od::document& document, Options& options) {
    static constexpr auto schema = options_schema<Options>();
    return read_root(document, schema, [&](OptionIndex index, od::value& value) {
      bool read = false;
      fields::visit_option<Options>(static_cast<std::size_t>(index), [&](const auto& option) {
        read = read_option(value, option, option.of(options));
      });
      return read;
    });
  }
};

}  // namespace vorn::json::detail
