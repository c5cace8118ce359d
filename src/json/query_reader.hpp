// The reader of query documents (the filters, grouping and ordering of `profile::query`).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "document_reader.hpp"
#include "vorn/profile/query.hpp"

namespace vorn::json::detail {

// Reads a query document: every field may be left out, and takes its default then.
class QueryReader : public DocumentReader {
 public:
  using DocumentReader::DocumentReader;

  [[nodiscard]] bool read(od::document& document, profile::Query& query);

 private:
  [[nodiscard]] bool read_nullable_kind(od::value& value, std::optional<profile::StepKind>& out);

  [[nodiscard]] bool read_nullable_string(od::value& value, std::optional<std::string>& out);

  [[nodiscard]] bool read_nullable_unsigned(od::value& value, std::optional<std::uint64_t>& out);

  [[nodiscard]] bool read_set(od::value& value, std::set<std::uint32_t>& out);
};

}  // namespace vorn::json::detail
