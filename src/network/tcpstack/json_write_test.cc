// The JSON writer: separators and indentation byte for byte, escaping, chunked output, failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/tcpstack/json.h"
#include "network/tcpstack/json_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::AppendToString;
using testutil::ParsedJson;
using testutil::ParseJson;

// Writes {"a":1,"b":[]} through the named and plain calls.
std::string SmallObject(uint32_t flags) {
  // The callback appends to this string through its address. Output this short stays in the
  // writer's buffer until the end call, so the string is complete only after that.
  std::string out;
  ustk_json_write_ctx* w = ustk_json_write_begin(AppendToString, &out, flags);
  // An EXPECT and not an ASSERT, because gtest's fatal checks return without a value and this
  // function has to return a string.
  EXPECT_NE(w, nullptr);
  EXPECT_EQ(ustk_json_write_object_begin(w), 0);
  EXPECT_EQ(ustk_json_write_named_int32(w, "a", 1), 0);
  EXPECT_EQ(ustk_json_write_named_array_begin(w, "b"), 0);
  EXPECT_EQ(ustk_json_write_array_end(w), 0);
  EXPECT_EQ(ustk_json_write_object_end(w), 0);
  EXPECT_EQ(ustk_json_write_end(w), 0);
  return out;
}

TEST(JsonWriteTest, UnformattedAndFormattedBytes) {
  EXPECT_EQ(SmallObject(0), "{\"a\":1,\"b\":[]}");
  // Formatting adds line breaks, two spaces per level and a space after the colon, but the empty
  // array stays on one line.
  EXPECT_EQ(SmallObject(USTK_JSON_WRITE_FORMATTED), "{\n  \"a\": 1,\n  \"b\": []\n}");
}

// Covers two levels of indentation, a sibling after a closed container, and an empty object
// between other elements.
TEST(JsonWriteTest, NestedFormattedDocument) {
  std::string out;
  ustk_json_write_ctx* w = ustk_json_write_begin(AppendToString, &out, USTK_JSON_WRITE_FORMATTED);
  // Single results are ignored from here on; a failure in any of these calls would show up in the
  // end call.
  ustk_json_write_array_begin(w);
  ustk_json_write_object_begin(w);
  ustk_json_write_named_bool(w, "t", true);
  ustk_json_write_named_null(w, "z");
  ustk_json_write_object_end(w);
  // The comma and line break before this object come from its place in the array. Nothing is
  // written inside, so it comes out as {}.
  ustk_json_write_object_begin(w);
  ustk_json_write_object_end(w);
  ustk_json_write_uint64(w, 18446744073709551615u);
  ustk_json_write_array_end(w);
  ASSERT_EQ(ustk_json_write_end(w), 0);
  EXPECT_EQ(out, "[\n  {\n    \"t\": true,\n    \"z\": null\n  },\n  {},\n  18446744073709551615\n]");
}

TEST(JsonWriteTest, ValuesAndEscapes) {
  std::string out;
  ustk_json_write_ctx* w = ustk_json_write_begin(AppendToString, &out, 0);
  ustk_json_write_array_begin(w);
  ustk_json_write_int32(w, INT32_MIN);
  ustk_json_write_uint32(w, UINT32_MAX);
  ustk_json_write_int64(w, INT64_MIN);
  ustk_json_write_bool(w, false);
  ustk_json_write_string(w, "\xC3\xA9");          // U+00E9
  ustk_json_write_string(w, "\xF0\x9F\x98\x80");  // U+1F600
  ustk_json_write_string(w, "t\tq\"b\\/s\x01\x7f\n\r\b\f");
  // The explicit length carries the NUL along; the plain call would measure the text with strlen
  // and stop after the a.
  ustk_json_write_string_raw(w, "a\0b", 3);
  ustk_json_write_string_fmt(w, "%s:%d", "port", 80);
  // Raw bytes go out without quotes, so this is an empty object in the array and not a string.
  ustk_json_write_val_raw(w, "{}", 2);
  ustk_json_write_array_end(w);
  ASSERT_EQ(ustk_json_write_end(w), 0);
  EXPECT_EQ(out,
            "[-2147483648,4294967295,-9223372036854775808,false,\"\\u00E9\",\"\\uD83D\\uDE00\","
            "\"t\\tq\\\"b\\\\/s\\u0001\\u007F\\n\\r\\b\\f\",\"a\\u0000b\",\"port:80\",{}]");
}

TEST(JsonWriteTest, Utf16Strings) {
  std::string out;
  ustk_json_write_ctx* w = ustk_json_write_begin(AppendToString, &out, 0);
  // The final 0 ends the text and is not written. The surrogate pair comes out as the same two
  // units.
  const uint16_t text[] = {'h', 0x00E9, 0xD83D, 0xDE00, '"', 0};
  ustk_json_write_array_begin(w);
  EXPECT_EQ(ustk_json_write_string_utf16le(w, text), 0);
  ustk_json_write_array_end(w);
  ASSERT_EQ(ustk_json_write_end(w), 0);
  EXPECT_EQ(out, "[\"h\\u00E9\\uD83D\\uDE00\\\"\"]");

  // A low half alone, a high half at the end, a high half before an ordinary character, and two
  // high halves in a row.
  const std::vector<std::vector<uint16_t>> bad = {{0xDE00}, {0xD83D}, {0xD83D, 'x'}, {0xD83D, 0xD83D}};
  for (const auto& units : bad) {
    std::string sink;
    // Failure is sticky, so each bad input needs its own writer. The end call below also frees it.
    ustk_json_write_ctx* b = ustk_json_write_begin(AppendToString, &sink, 0);
    EXPECT_EQ(ustk_json_write_string_utf16le_raw(b, units.data(), units.size()), -1) << units[0];
    EXPECT_EQ(ustk_json_write_end(b), -1);
  }
}

TEST(JsonWriteTest, InvalidUtf8FailsTheDocument) {
  // In order: an overlong form of NUL, an encoded surrogate, a three-byte sequence cut short, a
  // byte that never occurs in UTF-8, and a code point just above U+10FFFF.
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xE2\x82", "\xFF", "\xF4\x90\x80\x80"}) {
    std::string out;
    ustk_json_write_ctx* w = ustk_json_write_begin(AppendToString, &out, 0);
    EXPECT_EQ(ustk_json_write_string(w, bad), -1) << bad;
    EXPECT_EQ(ustk_json_write_null(w), 0) << "later calls still write";
    EXPECT_EQ(ustk_json_write_end(w), -1) << "but the document is failed";
  }
  std::string out;
  ustk_json_write_ctx* w = ustk_json_write_begin(AppendToString, &out, 0);
  ustk_json_write_object_begin(w);
  // Here the name is the bad part, and its failure becomes the result of the whole call.
  EXPECT_EQ(ustk_json_write_named_string(w, "\xC0", "x"), -1);
  EXPECT_EQ(ustk_json_write_end(w), -1);
}

TEST(JsonWriteTest, ChunksOf4096ThenTheRemainder) {
  std::vector<size_t> chunks;
  std::string out;
  // A lambda converts to a plain function pointer only without captures, so the callback reaches
  // both containers through this struct.
  struct Sink {
    std::vector<size_t>* chunks;
    std::string* out;
  } sink = {&chunks, &out};
  auto cb = [](void* ctx, const void* data, size_t size) -> int {
    auto* s = static_cast<Sink*>(ctx);
    s->chunks->push_back(size);
    s->out->append(static_cast<const char*>(data), size);
    return 0;
  };
  ustk_json_write_ctx* w = ustk_json_write_begin(cb, &sink, 0);
  // The first 4096 bytes leave during the write, when the next byte finds the buffer full. The
  // other 904 wait for the end call.
  std::string text(4998, 'x');  // with its quotes, 5000 bytes
  ASSERT_EQ(ustk_json_write_string(w, text.c_str()), 0);
  EXPECT_EQ(chunks, std::vector<size_t>{4096});
  ASSERT_EQ(ustk_json_write_end(w), 0);
  EXPECT_EQ(chunks, (std::vector<size_t>{4096, 904}));
  EXPECT_EQ(out, "\"" + text + "\"");

  chunks.clear();
  out.clear();
  w = ustk_json_write_begin(cb, &sink, 0);
  // With its two quotes this text fills the buffer exactly, so nothing is sent until the end call
  // passes on all 4096 bytes.
  ASSERT_EQ(ustk_json_write_string(w, std::string(4094, 'y').c_str()), 0);
  EXPECT_TRUE(chunks.empty()) << "a full buffer waits for the next byte";
  ASSERT_EQ(ustk_json_write_end(w), 0);
  EXPECT_EQ(chunks, std::vector<size_t>{4096});

  chunks.clear();
  w = ustk_json_write_begin(cb, &sink, 0);
  ASSERT_EQ(ustk_json_write_end(w), 0);
  EXPECT_EQ(chunks, std::vector<size_t>{0}) << "the end call passes the buffer even when empty";
  EXPECT_EQ(ustk_json_write_end(nullptr), 0);
}

TEST(JsonWriteTest, FailingCallbackFailsTheWriteAndTheEnd) {
  int calls = 0;
  auto refuse = [](void* ctx, const void*, size_t) -> int {
    ++*static_cast<int*>(ctx);
    return -1;
  };
  ustk_json_write_ctx* w = ustk_json_write_begin(refuse, &calls, 0);
  // More than one buffer of text is needed to reach the callback inside a write. The refusal stops
  // the string at once, so the callback has run a single time by then.
  EXPECT_EQ(ustk_json_write_string(w, std::string(5000, 'z').c_str()), -1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ustk_json_write_end(w), -1);
  // The end call still invokes the callback, although the document had already failed.
  EXPECT_EQ(calls, 2);
}

TEST(JsonWriteTest, ContainerEndWithoutBeginFails) {
  std::string out;
  ustk_json_write_ctx* w = ustk_json_write_begin(AppendToString, &out, 0);
  // No container is open, so there is no depth to go back to.
  EXPECT_EQ(ustk_json_write_object_end(w), -1);
  EXPECT_EQ(ustk_json_write_end(w), -1);

  w = ustk_json_write_begin(AppendToString, &out, 0);
  ustk_json_write_array_begin(w);
  ustk_json_write_array_end(w);
  // The depth returned to zero with the first end, so a second one is refused as well.
  EXPECT_EQ(ustk_json_write_array_end(w), -1);
  EXPECT_EQ(ustk_json_write_end(w), -1);
}

TEST(JsonWriteTest, ParsedValuesAreWrittenBack) {
  const std::string text = "{\"id\":[1,-2.5e3,\"\\u00e9\\n\",{\"k\":null}],\"ok\":true,\"no\":false}";
  ParsedJson p = ParseJson(text);
  ASSERT_GT(p.rc, 0);
  std::string out;
  ustk_json_write_ctx* w = ustk_json_write_begin(AppendToString, &out, 0);
  ASSERT_EQ(ustk_json_write_val(w, p.values.data()), 0);
  ASSERT_EQ(ustk_json_write_end(w), 0);
  EXPECT_EQ(out, "{\"id\":[1,-2.5e3,\"\\u00E9\\n\",{\"k\":null}],\"ok\":true,\"no\":false}");

  // The request id echo: one member's value alone.
  ustk_json_val* id = nullptr;
  ASSERT_EQ(ustk_json_find(p.values.data(), "id", nullptr, &id, 0), 0);
  std::string echo;
  w = ustk_json_write_begin(AppendToString, &echo, 0);
  // id points at the opening bracket of the array, so id + 1 is its first element and just that
  // number is written.
  ustk_json_write_val(w, id + 1);
  ASSERT_EQ(ustk_json_write_end(w), 0);
  EXPECT_EQ(echo, "1");

  // A record without a valid type has no JSON form, so both the write and the document fail.
  ustk_json_val invalid = {nullptr, 0, USTK_JSON_VAL_INVALID};
  w = ustk_json_write_begin(AppendToString, &echo, 0);
  EXPECT_EQ(ustk_json_write_val(w, &invalid), -1);
  EXPECT_EQ(ustk_json_write_end(w), -1);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
