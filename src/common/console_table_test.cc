// Tests of ConsoleTable's layout: sizing, borders, separators, alignment, indentation.
#include "common/console_table.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

namespace quarn {
namespace tarn {
namespace common {
namespace {

// Tables are built by indexing, printed into a string stream and compared with the exact expected
// text, while line splitting is checked on a lone cell without printing. This helper uses a fresh
// stream with no pending width, so its output is not indented; the tests about field width write
// to a stream of their own.
std::string Print(ConsoleTable& table) {
  std::ostringstream os;
  os << table;
  return os.str();
}

TEST(ConsoleTableTest, ExampleWithAlignmentsAndTwoLineCell) {
  ConsoleTable table;
  table[0].SetAlignment(Alignment::kCentre);
  table[0][0] = "ab";
  table[0][1] = "c";
  table[1][0] = "x";
  // SetAlignment returns the cell, so the assignment sets its text. The two lines make the row two
  // high, and "3" is pushed right within width 2.
  table[1][1].SetAlignment(Alignment::kRight) = "12\n3";
  EXPECT_EQ(Print(table),
            "+----+----+\n"
            "| ab | c  |\n"
            "+----+----+\n"
            "| x  | 12 |\n"
            "|    |  3 |\n"
            "+----+----+\n");
}

TEST(ConsoleTableTest, EmptyTablePrintsNothingAndKeepsTheWidth) {
  ConsoleTable table;
  std::ostringstream os;
  // The empty table leaves the width of 4 alone, so it pads "x" with three blanks.
  os << std::setw(4) << table << "x";
  EXPECT_EQ(os.str(), "   x");  // the pending width was not consumed
}

TEST(ConsoleTableTest, SeparatorOnlyUnderHeaderRows) {
  ConsoleTable one;
  one[0][0] = "a";
  // The single row is both a header and the last row, and gets only the bottom border.
  EXPECT_EQ(Print(one), "+---+\n| a |\n+---+\n");

  ConsoleTable three;
  three[0][0] = "h";
  three[1][0] = "b";
  three[2][0] = "c";
  EXPECT_EQ(Print(three), "+---+\n| h |\n+---+\n| b |\n| c |\n+---+\n");
}

TEST(ConsoleTableTest, NeverRequestedCellsPrintBlank) {
  ConsoleTable table;
  // Indexing alone creates the cell and raises both counters. Each column is then one blank plus
  // two of padding, hence three characters between the bars.
  table[5][7];
  EXPECT_EQ(table.row_count(), 6u);
  EXPECT_EQ(table.column_count(), 8u);
  std::string blank_row = "|";
  for (int c = 0; c < 8; ++c) blank_row += "   |";
  std::string border = "+";
  for (int c = 0; c < 8; ++c) border += "---+";
  // Row 0 is a header by default, so a second border follows it.
  std::string expected = border + "\n" + blank_row + "\n" + border + "\n";
  for (int r = 1; r < 6; ++r) expected += blank_row + "\n";
  expected += border + "\n";
  EXPECT_EQ(Print(table), expected);
}

TEST(ConsoleTableTest, LineSplitting) {
  ConsoleString cell;
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {{"", {""}}, {"a\nb", {"a", "b"}}, {"a\n", {"a", ""}}, {"\n\n", {"", "", ""}}};
  for (const Case& c : cases) {
    // The same cell is reused, so each assignment must also drop the lines of the case before.
    cell = c.text;
    EXPECT_EQ(cell.lines(), c.lines) << c.text;
  }
}

TEST(ConsoleTableTest, WidthIndentsEveryLineAndIsConsumed) {
  ConsoleTable table;
  table[0][0] = "a";
  table[0][1] = "bb";
  std::ostringstream os;
  // The 5 would come out padded if the width were still pending after the table.
  os << std::setw(2) << table << "|" << 5;
  EXPECT_EQ(os.str(),
            "  +---+----+\n"
            "  | a | bb |\n"
            "  +---+----+\n"
            "|5");
}

TEST(ConsoleTableTest, CellAlignmentBeatsRowBeatsTable) {
  ConsoleTable table;
  table.SetAlignment(Alignment::kRight);
  // Four characters fix the column width, leaving three blanks to place around each single letter
  // below.
  table[0][0] = "wide";
  table[1][0] = "t";                                      // table: right
  table[2].SetAlignment(Alignment::kLeft);
  table[2][0] = "r";                                      // row: left
  table[3].SetAlignment(Alignment::kLeft);
  table[3][0].SetAlignment(Alignment::kCentre) = "c";     // cell: centre, odd blank right
  EXPECT_EQ(Print(table),
            "+------+\n"
            "| wide |\n"
            "+------+\n"
            "|    t |\n"
            "| r    |\n"
            "|  c   |\n"
            "+------+\n");
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
