/*
 * Collects rows of text cells under fixed columns and writes them as aligned text or as CSV. The
 * text form needs every row before it writes the first line, since a column is as wide as its
 * widest cell. Both forms append to the caller's string and leave the table unchanged. Only the
 * text form escapes control characters; the CSV form writes the cells as stored, quoted where
 * needed.
 */
#include "renderers/table.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cassert>

#include "common/control_characters.hpp"

namespace vorn::cli {
namespace {

using common::bidirectional_control_length;

// Display width of UTF-8 text: one per code point, which is right for the names that
// profiles hold (no double-width scripts are expected in kernel names).
std::size_t display_width(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char byte) {
    // Continuation bytes have the form 10xxxxxx and are not counted, so a two-byte letter adds 1
    // to the width.
    return (static_cast<unsigned char>(byte) & 0xC0U) != 0x80U;
  }));
}

void pad(std::string& out, std::size_t count) {
  out.append(count, ' ');
}

}  // namespace

Table::Table(std::vector<Column> columns) : columns_(std::move(columns)) {}

void Table::add_row(std::vector<std::string> cells) {
  // Every row needs one cell per column, because render_text indexes each row by column number.
  assert(cells.size() == columns_.size());
  rows_.push_back(std::move(cells));
}

void Table::render_text(std::string& out) const {
  // Names come from the documents: a kernel named with a line break or an escape sequence
  // must not break the table or colour the terminal.
  std::vector<std::string> titles;
  std::vector<std::vector<std::string>> escaped_rows;
  // The escaped copies are made only when some title or cell needs them; otherwise the stored
  // strings are used directly.
  const bool escape =
      std::any_of(columns_.begin(), columns_.end(),
                  [](const Column& c) { return common::contains_control_characters(c.title); }) ||
      std::any_of(rows_.begin(), rows_.end(), [](const auto& row) {
        return std::any_of(row.begin(), row.end(), [](const std::string& cell) {
          return common::contains_control_characters(cell);
        });
      });
  if (escape) {
    for (const auto& column : columns_) {
      titles.push_back(common::escape_control_characters(column.title));
    }
    for (const auto& row : rows_) {
      auto& escaped = escaped_rows.emplace_back();
      for (const auto& cell : row) {
        escaped.push_back(common::escape_control_characters(cell));
      }
    }
  }
  const auto title_of = [&](std::size_t column) -> std::string_view {
    return escape ? titles[column] : columns_[column].title;
  };
  // Both choices are existing vectors, so the reference binds to one of them without copying the
  // rows.
  const std::vector<std::vector<std::string>>& rows = escape ? escaped_rows : rows_;
  std::vector<std::size_t> widths(columns_.size());
  for (std::size_t column = 0; column < columns_.size(); ++column) {
    // Widths are measured on the escaped text, the same text that is printed; an escape can be
    // longer than the character it replaces.
    widths[column] = display_width(title_of(column));
    for (const auto& row : rows) {
      widths[column] = std::max(widths[column], display_width(row[column]));
    }
  }
  const auto render_line = [&](auto cell_of) {
    std::string line;
    for (std::size_t column = 0; column < columns_.size(); ++column) {
      const std::string_view cell = cell_of(column);
      // Cannot wrap below zero, since the column's width is the maximum over these same cells.
      const std::size_t padding = widths[column] - display_width(cell);
      if (column > 0) {
        line += "  ";
      }
      if (columns_[column].align == Align::Right) {
        pad(line, padding);
        line += cell;
      } else {
        line += cell;
        pad(line, padding);
      }
    }
    // Padding of a left-aligned last column and blank cells at the end would otherwise leave
    // trailing spaces.
    while (!line.empty() && line.back() == ' ') {
      line.pop_back();
    }
    out += line;
    out += '\n';
  };
  render_line(title_of);
  for (const auto& row : rows) {
    render_line([&](std::size_t column) -> std::string_view { return row[column]; });
  }
}

void Table::render_csv(std::string& out) const {
  const auto render_line = [&out](auto cell_of, std::size_t count) {
    for (std::size_t column = 0; column < count; ++column) {
      if (column > 0) {
        out += ',';
      }
      out += csv_cell(cell_of(column));
    }
    out += '\n';
  };
  render_line([&](std::size_t column) -> std::string_view { return columns_[column].title; },
              columns_.size());
  for (const auto& row : rows_) {
    render_line([&](std::size_t column) -> std::string_view { return row[column]; }, row.size());
  }
}

std::string csv_cell(std::string_view text) {
  // Only a comma, a quote or a line break forces quoting; other text, the empty cell included,
  // passes unchanged.
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    return std::string(text);
  }
  std::string quoted = "\"";
  for (const char character : text) {
    // A quote inside the cell is doubled, so the cell a"b becomes "a""b".
    if (character == '"') {
      quoted += '"';
    }
    quoted += character;
  }
  quoted += '"';
  return quoted;
}

}  // namespace vorn::cli
