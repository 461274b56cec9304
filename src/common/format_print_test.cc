// Tests of the console result printers: the three forms, the tables, and command results.
#include "common/format_print.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace quarn {
namespace tarn {
namespace common {
namespace util {
namespace {

namespace json = boost::json;

// Checks the printers by exact text: a JSON literal becomes a Boost.JSON container, goes through a
// printer into a string stream, and the whole output is compared, so one changed space, border or
// newline fails a test. Obj and Arr build the inputs, and parsing throws on malformed text before
// anything is printed. Print drives FormatPrint with its default options, while tests of table
// layout, custom options or command results call PrintTable, FormatPrint or FormatPrintResult
// themselves.
json::object Obj(const char* text) { return json::parse(text).as_object(); }
json::array Arr(const char* text) { return json::parse(text).as_array(); }

// A template because objects, arrays and Error values all go through it. It passes no options, so
// doubles get the default format: 0.5 prints as 0.50.
template <class T>
std::string Print(std::string_view format, const T& value) {
  std::ostringstream os;
  FormatPrint(os, format, value);
  return os.str();
}

// Members keep their JSON order and are numbered from 1. In this form even the number 3 is
// left-aligned, unlike in an array table.
TEST(FormatPrintTest, ObjectTableExample) {
  std::ostringstream os;
  PrintTable(os, Obj(R"({"name": "pool1", "id": 3, "ratio": 0.5})"), FormatPrintOptions());
  EXPECT_EQ(os.str(),
            "+---+-------+-------+\n"
            "| # | FIELD | VALUE |\n"
            "+---+-------+-------+\n"
            "| 1 | name  | pool1 |\n"
            "| 2 | id    | 3     |\n"
            "| 3 | ratio | 0.50  |\n"
            "+---+-------+-------+\n");
}

// Keys become titles in upper case with '_' turned into a space. "SPACE ID" makes the column 8
// wide, so 1 is padded with seven spaces on the left; text stays left-aligned.
TEST(FormatPrintTest, ArrayTableExample) {
  std::ostringstream os;
  PrintTable(os, Arr(R"([{"space_id": 1, "name": "a"}, {"space_id": 12, "name": "bb"}])"),
             FormatPrintOptions());
  EXPECT_EQ(os.str(),
            "+---+----------+------+\n"
            "| # | SPACE ID | NAME |\n"
            "+---+----------+------+\n"
            "| 1 |        1 | a    |\n"
            "| 2 |       12 | bb   |\n"
            "+---+----------+------+\n");
}

// The word must match whole, whatever its case: "tables" is not "table" and gets the value line,
// as do unknown and empty words.
TEST(FormatPrintTest, FormatWordSelectsTheForm) {
  const json::object obj = Obj(R"({"a": "x", "b": 2, "c": 0.5})");
  struct Case {
    const char* format;
    const char* printed;
  };
  const Case cases[] = {
      {"json", R"({"a":"x","b":2,"c":5E-1})"},
      {"JSON", R"({"a":"x","b":2,"c":5E-1})"},
      {"tables", "\"x\", 2, 0.50\n"},
      {"text", "\"x\", 2, 0.50\n"},
      {"", "\"x\", 2, 0.50\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Print(c.format, obj), c.printed) << c.format;
  // 22 characters are the complete top border, 21 plus its newline.
  EXPECT_EQ(Print("Table", obj).substr(0, 22), "+---+-------+-------+\n");

  std::ostringstream os;
  FormatPrint(os, "", obj, FormatPrintOptions{""});
  EXPECT_EQ(os.str(), "\"x\", 2, 5E-1\n");  // no double format: the JSON serialiser's text
}

TEST(FormatPrintTest, ArrayValueLines) {
  // Traced: 1 prints "1", the nested object prints its own line "2\n" with no separator before it,
  // then 3 prints ", 3". No newline closes the array.
  EXPECT_EQ(Print("", Arr(R"([1, {"a": 2}, 3])")), "12\n, 3");
  EXPECT_EQ(Print("json", Arr("[1,2]")), "[1,2]");
}

TEST(FormatPrintTest, EmptyTables) {
  EXPECT_EQ(Print("table", json::array()), "");
  EXPECT_EQ(Print("table", json::object()),
            "+---+-------+-------+\n"
            "| # | FIELD | VALUE |\n"
            "+---+-------+-------+\n");
}

TEST(FormatPrintTest, LongTitleWidensColumnAndCellsSplitLines) {
  std::ostringstream os;
  // The raw string leaves \n for the JSON parser to decode, so the cell holds a real newline and
  // the row takes two lines, the second with a blank number.
  PrintTable(os, Arr(R"([{"long-title_x": 1, "n": "a\nb"}])"), FormatPrintOptions());
  EXPECT_EQ(os.str(),
            "+---+--------------+---+\n"
            "| # | LONG TITLE X | N |\n"
            "+---+--------------+---+\n"
            "| 1 |            1 | a |\n"
            "|   |              | b |\n"
            "+---+--------------+---+\n");
}

TEST(FormatPrintTest, ErrorsPrintAsObjects) {
  EXPECT_EQ(Print("", Error(13212)), "-13212, \"current tessaron is not leader\"\n");
  EXPECT_EQ(Print("json", Error()), R"({"err_code":0,"err_msg":""})");
}

// The value form flips a positive code's sign (13212 gives -13212) and keeps -5; JSON prints the
// code as given.
TEST(FormatPrintTest, Results) {
  auto result = [](const char* format, const char* text) {
    std::ostringstream os;
    FormatPrintResult(os, format, Obj(text), FormatPrintOptions());
    return os.str();
  };
  EXPECT_EQ(result("", R"({"err_code": 0, "result": {"a": 1}})"), "1\n");
  EXPECT_EQ(result("", R"({"err_code": 13212, "result": [{"a": 1}]})"), "-13212, \"\"\n1\n");
  EXPECT_EQ(result("", R"({"err_code": -5, "err_msg": "bad"})"), "-5, \"bad\"\n");
  // A missing err_code counts as success, and a result that is neither object nor array prints
  // nothing here.
  EXPECT_EQ(result("", R"({"result": 7})"), "");
  EXPECT_EQ(result("JSON", R"({"err_code": 1, "result": 7})"), R"({"err_code":1,"result":7})");
}

TEST(FormatPrintTest, WrongKindsThrow) {
  std::ostringstream os;
  EXPECT_THROW(FormatPrintResult(os, "", Obj(R"({"err_code": "x"})"), FormatPrintOptions()),
               std::invalid_argument);
  EXPECT_THROW(FormatPrintResult(os, "", Obj(R"({"err_code": 1, "err_msg": 2})"), FormatPrintOptions()),
               std::invalid_argument);
  // One non-object element is enough to reject a table, even after a valid first row.
  EXPECT_THROW(FormatPrint(os, "table", Arr(R"([{"a": 1}, 2])")), std::invalid_argument);
  EXPECT_THROW(FormatPrint(os, "", Obj(R"({"a": 1.5})"), FormatPrintOptions{"{:q}"}), fmt::format_error);
}

}  // namespace
}  // namespace util
}  // namespace common
}  // namespace tarn
}  // namespace quarn
