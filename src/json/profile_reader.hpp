// The full reader of profile documents: what the fast scanner (profile_scanner.hpp) leaves
// to it, and the exact message for every document the scanner refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "document_reader.hpp"
#include "vorn/package/lean_profile.hpp"

namespace vorn::json::detail {

// Reads a profile document into the lean form: the steps table as it stands, inline steps
// interned after it, indices met before the table checked once it has been read.
class ProfileReader : public DocumentReader {
 public:
  using DocumentReader::DocumentReader;

  [[nodiscard]] bool read(od::document& document, package::LeanProfile& profile);

 private:
  // A sample whose step index was met before the steps table.
  struct Pending {
    std::size_t tile = 0;
    std::size_t sample = 0;  // within its tile
    std::uint64_t step = 0;
  };

  [[nodiscard]] bool read_steps_table(od::value& value);

  [[nodiscard]] bool read_tiles(od::value& value);

  [[nodiscard]] bool read_samples(od::value& value, std::size_t tile_index);

  // A step object, interned among the document's inline steps, or an index into the steps
  // table: checked now when the table has been read, or after the whole document when the
  // table comes later.
  [[nodiscard]] bool read_step_reference(od::value& value, package::LeanSample& sample,
                                         std::size_t tile_index, std::size_t sample_index);

  [[nodiscard]] std::string index_expected() const;

  [[nodiscard]] bool resolve_pending();

  // Inline steps follow the table's, so that table indices keep their meaning.
  [[nodiscard]] bool append_inline_steps();

  [[nodiscard]] bool read_step(od::value& value, package::ProfileStep& step);

  [[nodiscard]] bool read_activity(od::value& value, package::ProfileExchangeActivity& activity);

  package::LeanProfile* profile_ = nullptr;
  bool has_steps_ = false;
  std::vector<Pending> pending_;
  std::vector<package::ProfileStep> inline_steps_;
  package::StepInterner inline_interner_{inline_steps_};
  std::vector<std::uint64_t> inline_samples_;  // positions of samples with an inline step
};

}  // namespace vorn::json::detail
