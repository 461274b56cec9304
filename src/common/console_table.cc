// Layout and printing of ConsoleTable.
#include "common/console_table.h"

#include <algorithm>

namespace quarn {
namespace tarn {
namespace common {

// Indexing creates rows and cells in sparse maps and raises two counters in the table; those
// counters, not the map sizes, set the size of the printed grid. Printing takes two passes: the
// first measures the existing cells to get one width per column and one height per row, the second
// draws every grid position through lookups that create nothing, so gaps come out blank. Text is
// split at newlines when it is set, so printing works on ready-made lines. Widths are counted in
// bytes.
void ConsoleString::SetText(std::string_view text) {
  lines_.clear();
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines_.emplace_back(text.substr(start));
      return;
    }
    lines_.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

ConsoleString& ConsoleRow::operator[](size_t column) {
  auto& cell = cells_[column];
  if (!cell) cell = std::make_unique<ConsoleString>();
  // The count belongs to the table, so asking one row for column 4 makes every row print five
  // columns.
  table_->column_count_ = std::max(table_->column_count_, column + 1);
  return *cell;
}

const ConsoleString* ConsoleRow::Find(size_t column) const {
  auto it = cells_.find(column);
  return it == cells_.end() ? nullptr : it->second.get();
}

ConsoleTable::~ConsoleTable() {
  rows_.clear();
  row_count_ = 0;
  column_count_ = 0;
}

ConsoleRow& ConsoleTable::operator[](size_t row) {
  auto& r = rows_[row];
  if (!r) r = std::make_unique<ConsoleRow>(this);
  row_count_ = std::max(row_count_, row + 1);
  return *r;
}

const ConsoleRow* ConsoleTable::FindRow(size_t row) const {
  auto it = rows_.find(row);
  return it == rows_.end() ? nullptr : it->second.get();
}

std::string ConsoleTable::Border(char left, char joint, char right, const std::vector<size_t>& widths) const {
  std::string line(1, left);
  // Widths {2, 2} with padding 1 and 1 give two runs of four horizontals with a joint between
  // them. With no columns the result is the left corner alone.
  for (size_t c = 0; c < widths.size(); ++c) {
    line.append(widths[c] + left_padding_ + right_padding_, horizontal_);
    line.push_back(c + 1 == widths.size() ? right : joint);
  }
  return line;
}

namespace {

std::string Layout(const std::string& text, size_t width, Alignment alignment) {
  // The sizes are unsigned, so a plain subtraction would wrap to a huge count if the text were
  // longer than the width.
  size_t free = width > text.size() ? width - text.size() : 0;
  switch (alignment) {
    case Alignment::kRight:
      return std::string(free, ' ') + text;
    case Alignment::kCentre:
      // An odd blank goes to the right: one character in width 4 gets one blank before it and two
      // after.
      return std::string(free / 2, ' ') + text + std::string(free - free / 2, ' ');
    case Alignment::kLeft:
    default:
      return text + std::string(free, ' ');
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, ConsoleTable& table) {
  // Returning before the width is read leaves it pending for whatever the caller prints next.
  if (table.rows_.empty()) return os;
  std::streamsize pending = os.width();
  os.width(0);
  const std::string indent(pending > 0 ? static_cast<size_t>(pending) : 0, ' ');

  // Starting at 1 keeps a column of empty cells one blank wide and gives a row that was never
  // created one printed line.
  std::vector<size_t> widths(table.column_count_, 1);
  std::vector<size_t> heights(table.row_count_, 1);
  for (const auto& [r, row] : table.rows_) {
    for (size_t c = 0; c < table.column_count_; ++c) {
      const ConsoleString* cell = row->Find(c);
      if (cell == nullptr) continue;
      heights[r] = std::max(heights[r], cell->lines().size());
      for (const std::string& line : cell->lines()) widths[c] = std::max(widths[c], line.size());
    }
  }

  auto emit = [&os, &indent](const std::string& line) { os << indent << line << std::endl; };

  emit(table.Border(table.top_left_, table.top_joint_, table.top_right_, widths));
  const std::string left_pad(table.left_padding_, ' ');
  const std::string right_pad(table.right_padding_, ' ');
  for (size_t r = 0; r < table.row_count_; ++r) {
    const ConsoleRow* row = table.FindRow(r);
    for (size_t k = 0; k < heights[r]; ++k) {
      std::string line;
      for (size_t c = 0; c < table.column_count_; ++c) {
        line.push_back(table.vertical_);
        line += left_pad;
        const ConsoleString* cell = row == nullptr ? nullptr : row->Find(c);
        if (cell == nullptr || k >= cell->lines().size()) {
          line.append(widths[c], ' ');
        } else {
          // The cell's own alignment wins, then the row's, then the table's. The row cannot be
          // null here, because the cell was found through it.
          Alignment alignment = cell->alignment_set()                 ? cell->alignment()
                                : (row->alignment_set() ? row->alignment() : table.alignment_);
          line += Layout(cell->lines()[k], widths[c], alignment);
        }
        line += right_pad;
      }
      line.push_back(table.vertical_);
      emit(line);
    }
    // The last row is tested first, so a table with only header rows ends in one bottom border,
    // not a separator followed by a border.
    if (r + 1 == table.row_count_) {
      emit(table.Border(table.bottom_left_, table.bottom_joint_, table.bottom_right_, widths));
    } else if (r < table.header_rows_) {
      emit(table.Border(table.separator_left_, table.separator_joint_, table.separator_right_, widths));
    }
  }
  return os;
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
