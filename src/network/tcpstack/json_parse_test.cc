// The JSON reader: record layout, where parsing stops, what is invalid, incomplete or too deep, and how
// strings decode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/tcpstack/json.h"
#include "network/tcpstack/json_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::ParsedJson;
using testutil::ParseJson;
using testutil::Types;
using Strings = std::vector<std::string>;

// Records follow the order of the text. A begin record's len counts the records strictly inside
// it, nested ones included: the outer array holds num, {, name, true and }, hence 5. For scalars
// and end records len is a byte count, so true has 4 and the last bracket 1.
TEST(JsonParseTest, RecordLayout) {
  ParsedJson p = ParseJson("[1, {\"a\": true}]");
  ASSERT_EQ(p.rc, 7);
  EXPECT_EQ(Types(p.values), (Strings{"[", "num", "{", "name", "true", "}", "]"}));
  EXPECT_EQ(p.values[0].len, 5u);
  EXPECT_EQ(p.values[2].len, 2u);
  EXPECT_EQ(p.values[1].len, 1u);
  EXPECT_EQ(p.values[4].len, 4u);
  EXPECT_EQ(p.values[6].len, 1u);
  EXPECT_EQ(static_cast<char*>(p.values[0].start), p.buf.data());
  EXPECT_EQ(static_cast<char*>(p.values[6].start), p.buf.data() + p.buf.size() - 1);

  // White space inside gives no record, so an empty container is just its begin and end records.
  for (const char* empty : {"[]", "{}", " [ ] ", "{ }"}) {
    ParsedJson e = ParseJson(empty);
    ASSERT_EQ(e.rc, 2) << empty;
    EXPECT_EQ(e.values[0].len, 0u) << empty;
  }
}

// One call reads one value, so texts laid back to back can be read by calling again from the end
// position. The first object takes offsets 0 to 6, the space 7 and the newline 8, which puts end
// at 9.
TEST(JsonParseTest, StopsAfterTheFirstValueAndItsWhiteSpace) {
  ParsedJson p = ParseJson("{\"a\":1} \n{\"b\":2}");
  ASSERT_EQ(p.rc, 4);
  EXPECT_EQ(p.end, 9u) << "end points at the second brace";
  EXPECT_EQ(p.buf[p.end], '{');

  ParsedJson scalar = ParseJson("12 x");
  ASSERT_EQ(scalar.rc, 1);
  EXPECT_EQ(scalar.end, 3u);
  EXPECT_EQ(scalar.values[0].len, 2u);

  ParsedJson literal = ParseJson("truex");
  EXPECT_EQ(literal.rc, 1) << "the byte after a literal is not the literal's business";
  EXPECT_EQ(literal.end, 4u);
}

TEST(JsonParseTest, CountingWithoutRoomStillCounts) {
  std::string text = "[1,[2,3],4]";
  std::vector<char> buf(text.begin(), text.end());
  // A null array makes the capacity 0 whatever size is passed, so this only counts: four brackets
  // and four numbers.
  EXPECT_EQ(ustk_json_parse(buf.data(), buf.size(), nullptr, 100, nullptr, 0), 8);

  ustk_json_val vals[4] = {};
  vals[3].len = 77;
  // Room for three of the eight records. Both begin records fit, so their len is still filled in
  // when the brackets close, although the end records are dropped: 7 - 0 - 1 = 6 for the outer
  // array, 5 - 2 - 1 = 2 for the inner one.
  ssize_t rc = ustk_json_parse(buf.data(), buf.size(), vals, 3, nullptr, 0);
  EXPECT_EQ(rc, 8);
  EXPECT_EQ(vals[0].type, USTK_JSON_VAL_ARRAY_BEGIN);
  EXPECT_EQ(vals[0].len, 6u);
  EXPECT_EQ(vals[2].type, USTK_JSON_VAL_ARRAY_BEGIN);
  EXPECT_EQ(vals[2].len, 2u);
  EXPECT_EQ(vals[3].len, 77u) << "nothing is written past the room given";
  EXPECT_EQ(vals[3].type, USTK_JSON_VAL_INVALID);
}

// Incomplete means that more bytes could still make the text valid. "12" is a whole top-level
// value, while "[12" lacks its bracket and "1." lacks a digit.
TEST(JsonParseTest, ResultsTable) {
  struct Case {
    std::string text;
    ssize_t rc;
  } cases[] = {
      // structure
      {"[1,]", USTK_JSON_PARSE_INVALID},
      {"{\"a\":1,}", USTK_JSON_PARSE_INVALID},
      {"[1 2]", USTK_JSON_PARSE_INVALID},
      {"[1}", USTK_JSON_PARSE_INVALID},
      {"{\"a\":1]", USTK_JSON_PARSE_INVALID},
      {"{\"a\" 1}", USTK_JSON_PARSE_INVALID},
      {"{1:2}", USTK_JSON_PARSE_INVALID},
      {"[:1]", USTK_JSON_PARSE_INVALID},
      {"]", USTK_JSON_PARSE_INVALID},
      {"[,1]", USTK_JSON_PARSE_INVALID},
      {"{\"a\":}", USTK_JSON_PARSE_INVALID},
      {"", USTK_JSON_PARSE_INCOMPLETE},
      {" \t\r\n", USTK_JSON_PARSE_INCOMPLETE},
      {"[1,", USTK_JSON_PARSE_INCOMPLETE},
      {"{\"a\"", USTK_JSON_PARSE_INCOMPLETE},
      {"[12", USTK_JSON_PARSE_INCOMPLETE},
      // literals
      {"tru", USTK_JSON_PARSE_INCOMPLETE},
      {"trux", USTK_JSON_PARSE_INVALID},
      {"nul", USTK_JSON_PARSE_INCOMPLETE},
      {"fals", USTK_JSON_PARSE_INCOMPLETE},
      {"[truth]", USTK_JSON_PARSE_INVALID},
      {"True", USTK_JSON_PARSE_INVALID},
      {"null", 1},
      // numbers
      {"-", USTK_JSON_PARSE_INCOMPLETE},
      {"1.", USTK_JSON_PARSE_INCOMPLETE},
      {"1e", USTK_JSON_PARSE_INCOMPLETE},
      {"1e+", USTK_JSON_PARSE_INCOMPLETE},
      {"-x", USTK_JSON_PARSE_INVALID},
      {"1.x", USTK_JSON_PARSE_INVALID},
      {"1ex", USTK_JSON_PARSE_INVALID},
      {".5", USTK_JSON_PARSE_INVALID},
      {"+1", USTK_JSON_PARSE_INVALID},
      {"[01]", USTK_JSON_PARSE_INVALID},
      {"-0.5e-3", 1},
      {"12", 1},
      // strings
      {"\"abc", USTK_JSON_PARSE_INCOMPLETE},
      {"\"a\\", USTK_JSON_PARSE_INCOMPLETE},
      {"\"\\u12", USTK_JSON_PARSE_INCOMPLETE},
      {"\"\\u12x4\"", USTK_JSON_PARSE_INVALID},
      {"\"\\x\"", USTK_JSON_PARSE_INVALID},
      {"\"a\tb\"", USTK_JSON_PARSE_INVALID},
      {"\"\\uDE00\"", USTK_JSON_PARSE_INVALID},
      {"\"\\uD83D\"", USTK_JSON_PARSE_INVALID},
      {"\"\\uD83Dx\"", USTK_JSON_PARSE_INVALID},
      {"\"\\uD83D\\n\"", USTK_JSON_PARSE_INVALID},
      {"\"\\uD83D\\uD83D\"", USTK_JSON_PARSE_INVALID},
      {"\"\\uD83D", USTK_JSON_PARSE_INCOMPLETE},
      {"\"\\uD83D\\", USTK_JSON_PARSE_INCOMPLETE},
      {"\"\\uD83D\\uDE", USTK_JSON_PARSE_INCOMPLETE},
      {"\"\xC0\x80\"", USTK_JSON_PARSE_INVALID},                // overlong NUL
      {"\"\xED\xA0\x80\"", USTK_JSON_PARSE_INVALID},            // encoded surrogate
      {"\"\xE0\x9F\xBF\"", USTK_JSON_PARSE_INVALID},            // overlong U+07FF
      {"\"\xF0\x8F\xBF\xBF\"", USTK_JSON_PARSE_INVALID},        // overlong U+FFFF
      {"\"\xE0\xA0\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"", 1},  // U+0800, U+10000, U+10FFFF
      {"\"\xF4\x90\x80\x80\"", USTK_JSON_PARSE_INVALID},        // above U+10FFFF
      {"\"\xE2\x82\"", USTK_JSON_PARSE_INVALID},                // sequence cut by the quote
      {"\"\xE2\x82", USTK_JSON_PARSE_INCOMPLETE},               // sequence cut by the end
      {"\"\x80\"", USTK_JSON_PARSE_INVALID},
      {"\"\xE2\x82\xAC \\u00e9 \\/\\b\\f\\n\\r\\t\\\\\\\"\"", 1},
      // comments are not allowed without the flag
      {"/* c */ 1", USTK_JSON_PARSE_INVALID},
      {"[1 // c\n]", USTK_JSON_PARSE_INVALID},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseJson(c.text).rc, c.rc) << c.text;
  }
}

TEST(JsonParseTest, CommentsWhenAllowed) {
  // Passing flags replaces the helper's default, so in-place decoding has to be named again.
  const uint32_t flags = USTK_JSON_PARSE_DECODE_IN_PLACE | USTK_JSON_PARSE_ALLOW_COMMENTS;
  struct Case {
    std::string text;
    ssize_t rc;
  } cases[] = {
      {"/* c */ [1, // one\n 2 /* two */]", 4},   {"[1 /* open", USTK_JSON_PARSE_INCOMPLETE},
      {"[1 // open", USTK_JSON_PARSE_INCOMPLETE}, {"[1 /", USTK_JSON_PARSE_INCOMPLETE},
      {"[1 /x]", USTK_JSON_PARSE_INVALID},
  };
  // A lone slash at the end may yet open a comment, so it is incomplete; a slash followed by x
  // cannot.
  for (const Case& c : cases) {
    EXPECT_EQ(ParseJson(c.text, flags).rc, c.rc) << c.text;
  }
  ParsedJson trailing = ParseJson("1 /* after */ 2", flags);
  ASSERT_EQ(trailing.rc, 1);
  EXPECT_EQ(trailing.end, 14u);
  ParsedJson cut = ParseJson("1 /* cut", flags);
  ASSERT_EQ(cut.rc, 1) << "a comment cut off after a complete value does not undo the value";
  // The space is stepped over but the unfinished comment is not, which leaves end on its slash.
  EXPECT_EQ(cut.end, 2u);
}

// Arrays and objects share one depth limit; the 64 and 65 here must follow
// USTK_JSON_PARSE_MAX_DEPTH if it changes. The outer len is the 128 records less its own two.
TEST(JsonParseTest, NestingLimit) {
  std::string ok = std::string(64, '[') + std::string(64, ']');
  ParsedJson p = ParseJson(ok);
  ASSERT_EQ(p.rc, 128);
  EXPECT_EQ(p.values[0].len, 126u);

  std::string deep = std::string(65, '[') + std::string(65, ']');
  EXPECT_EQ(ParseJson(deep).rc, USTK_JSON_PARSE_TOO_DEEP);
  std::string deep_objects;
  // These objects are never closed, yet the result is not incomplete: the 65th brace is refused
  // before the text runs out.
  for (int i = 0; i < 65; i++) deep_objects += "{\"a\":";
  EXPECT_EQ(ParseJson(deep_objects).rc, USTK_JSON_PARSE_TOO_DEEP);
}

// Each pair joins to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, so twelve bytes of escape become
// four. The second string adds lower-case hex digits and an x that has to move up behind the
// decoded bytes.
TEST(JsonParseTest, SurrogatePairDecodesInPlace) {
  ParsedJson p = ParseJson("[\"\\uD83D\\uDE00\", \"\\ud83d\\ude00x\"]");
  ASSERT_EQ(p.rc, 4);
  EXPECT_EQ(p.values[1].len, 4u);
  EXPECT_EQ(std::string(static_cast<char*>(p.values[1].start), 4), "\xF0\x9F\x98\x80");
  EXPECT_EQ(p.values[2].len, 5u);
  EXPECT_EQ(std::string(static_cast<char*>(p.values[2].start), 5), "\xF0\x9F\x98\x80x");
}

TEST(JsonParseTest, StringsDecodeToTheirBytes) {
  ParsedJson p = ParseJson("{\"k\\n\": \"a\\u00e9\\u20AC\\u0000\\\"\\\\/\xE2\x82\xAC\"}");
  ASSERT_EQ(p.rc, 4);
  EXPECT_EQ(p.values[1].type, USTK_JSON_VAL_NAME);
  EXPECT_EQ(std::string(static_cast<char*>(p.values[1].start), p.values[1].len), "k\n");
  // The length is given because the zero escape puts a NUL in the middle, where a plain C string
  // would end.
  const std::string want("a\xC3\xA9\xE2\x82\xAC\0\"\\/\xE2\x82\xAC", 13);
  EXPECT_EQ(std::string(static_cast<char*>(p.values[2].start), p.values[2].len), want);
}

// The six bytes of the escape stay in the buffer while len says 2, so without the in-place flag
// len is not the length of the raw text.
TEST(JsonParseTest, WithoutInPlaceTheTextStaysAndLengthsAreDecoded) {
  std::string text = "[\"\\u00e9\"]";
  std::vector<char> buf(text.begin(), text.end());
  ustk_json_val vals[3];
  ASSERT_EQ(ustk_json_parse(buf.data(), buf.size(), vals, 3, nullptr, 0), 3);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), text);
  EXPECT_EQ(vals[1].len, 2u);
  EXPECT_EQ(static_cast<char*>(vals[1].start), buf.data() + 2);
}

// On this failure end marks the refused byte: after the 2 only a comma or the closing bracket
// fits, and x sits at offset 6.
TEST(JsonParseTest, EndPositionOnFailure) {
  ParsedJson p = ParseJson("[1, 2 x]");
  EXPECT_EQ(p.rc, USTK_JSON_PARSE_INVALID);
  EXPECT_EQ(p.end, 6u);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
