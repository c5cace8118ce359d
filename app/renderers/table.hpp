// Plain-text tables and CSV for people and spreadsheets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::cli {

enum class Align { Left, Right };

struct Column {
  std::string title;
  Align align = Align::Right;  // numbers read best right-aligned
};

class Table {
 public:
  explicit Table(std::vector<Column> columns);

  // One cell per column.
  void add_row(std::vector<std::string> cells);

  [[nodiscard]] bool empty() const { return rows_.empty(); }

  // Aligned columns under a header, two spaces apart.
  void render_text(std::string& out) const;

  // CSV: a header line, then one line per row; cells quoted as RFC 4180 says.
  void render_csv(std::string& out) const;

 private:
  std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
};

// A CSV cell, quoted when it holds a comma, a quote or a line break.
[[nodiscard]] std::string csv_cell(std::string_view text);

}  // namespace vorn::cli
