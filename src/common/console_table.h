// ConsoleTable: boxed text tables for console output. Rows and cells are addressed by index and
// created on first use; each cell holds one or more lines; columns and rows are sized to their
// content, a separator is drawn under the header rows, and text is aligned left, right or centred.
//
//   ConsoleTable table;
//   table[0][0] = "ab";
//   table[1][1].SetAlignment(ConsoleTable::Alignment::kRight) = "12\n3";
//   std::cout << table;
//
// Thread safety: none; a table is built and printed by one thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {
namespace tarn {
namespace common {

class ConsoleTable;

enum class Alignment : int { kLeft = 0, kCentre = 1, kRight = 2 };

// One cell: its lines of text and an optional alignment of its own.
class ConsoleString {
 public:
  ConsoleString() : lines_(1) {}

  // Replaces the lines: every "\n" ends a line and the text after the last one is the last line, so
  // "" is one empty line and "a\n" is "a" and an empty line.
  ConsoleString& operator=(std::string_view text) {
    SetText(text);
    return *this;
  }
  void SetText(std::string_view text);
  ConsoleString& SetAlignment(Alignment alignment) {
    alignment_ = alignment;
    alignment_set_ = true;
    return *this;
  }

  const std::vector<std::string>& lines() const { return lines_; }
  bool alignment_set() const { return alignment_set_; }
  Alignment alignment() const { return alignment_; }

 private:
  std::vector<std::string> lines_;
  Alignment alignment_ = Alignment::kLeft;
  bool alignment_set_ = false;
};

// One row: cells by column index, and an optional alignment for its cells. Owned by its table.
class ConsoleRow {
 public:
  explicit ConsoleRow(ConsoleTable* table) : table_(table) {}
  ConsoleRow(const ConsoleRow&) = delete;
  ConsoleRow& operator=(const ConsoleRow&) = delete;

  // The cell at `column`, created empty when missing; widens the table's column count.
  ConsoleString& operator[](size_t column);
  ConsoleRow& SetAlignment(Alignment alignment) {
    alignment_ = alignment;
    alignment_set_ = true;
    return *this;
  }

  // The cell at `column`, or null when it was never requested.
  const ConsoleString* Find(size_t column) const;
  bool alignment_set() const { return alignment_set_; }
  Alignment alignment() const { return alignment_; }

 private:
  ConsoleTable* const table_;
  std::map<size_t, std::unique_ptr<ConsoleString>> cells_;
  Alignment alignment_ = Alignment::kLeft;
  bool alignment_set_ = false;
};

// The table owns its rows and cells; references returned by operator[] stay valid while it lives.
class ConsoleTable {
 public:
  using Alignment = common::Alignment;

  ConsoleTable() = default;
  ConsoleTable(const ConsoleTable&) = delete;
  ConsoleTable& operator=(const ConsoleTable&) = delete;
  ~ConsoleTable();

  // The row at `row`, created when missing; raises row_count() to row + 1.
  ConsoleRow& operator[](size_t row);

  void SetAlignment(Alignment alignment) { alignment_ = alignment; }
  void SetHeaderRows(size_t header_rows) { header_rows_ = header_rows; }
  void SetPadding(size_t left, size_t right) {
    left_padding_ = left;
    right_padding_ = right;
  }

  size_t row_count() const { return row_count_; }
  size_t column_count() const { return column_count_; }

  // Prints nothing for a table without rows. The stream's pending field width indents every line and
  // is consumed; every line ends with a newline and a flush.
  friend std::ostream& operator<<(std::ostream& os, ConsoleTable& table);

 private:
  friend class ConsoleRow;

  std::string Border(char left, char joint, char right, const std::vector<size_t>& widths) const;
  const ConsoleRow* FindRow(size_t row) const;

  // Border characters.
  char top_right_ = '+';
  char top_left_ = '+';
  char bottom_right_ = '+';
  char bottom_left_ = '+';
  char horizontal_ = '-';
  char top_joint_ = '+';
  char bottom_joint_ = '+';
  char vertical_ = '|';
  char separator_left_ = '+';
  char separator_right_ = '+';
  char separator_joint_ = '+';

  // A separator line follows each row whose index is below this (the last row gets the bottom border).
  size_t header_rows_ = 1;
  std::map<size_t, std::unique_ptr<ConsoleRow>> rows_;
  Alignment alignment_ = Alignment::kLeft;
  size_t left_padding_ = 1;
  size_t right_padding_ = 1;
  // One more than the highest row and column index ever requested.
  size_t row_count_ = 0;
  size_t column_count_ = 0;
};

}  // namespace common
}  // namespace tarn
}  // namespace quarn
