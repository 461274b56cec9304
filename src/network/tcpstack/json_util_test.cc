// Walking parsed JSON and decoding it: integer conversions, decoder tables, member lookup.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstddef>
#include <string>
#include <vector>

#include "network/tcpstack/json.h"
#include "network/tcpstack/json_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::ParsedJson;
using testutil::ParseJson;

// Checks how parsed JSON is read back out of a flat array of records, one per scalar, name and
// bracket. Most tests parse a text with ParseJson and pass a pointer into the resulting values to
// the function under test, so that pointer holds only while the parse result lives and its vector
// does not grow. Number conversion is tested on hand-built records, object and array decoding on
// top of it through tables of offsets and decoder functions. Lookup and walking are tested by
// record position, which is why the tests first assert the exact record count.
ustk_json_val Number(const char* text) {
  // The record's start pointer is not const, hence the cast. The text is borrowed, so it must
  // outlive the record; the string literals used here do.
  return ustk_json_val{const_cast<char*>(text), static_cast<uint32_t>(strlen(text)), USTK_JSON_VAL_NUMBER};
}

// Each row runs one text through three integer widths. What counts is the value after the exponent
// is applied and whether any fraction digits are left: 2500E-2 is 25 and passes, 250e-2 is 2.5 and
// fails. The unsigned conversions refuse a minus sign even on -0, which int32 takes as 0. The last
// two rows sit on either side of the uint64 limit: ...161e1 ends in 1610 and fits below ...1615,
// ...162e1 ends in 1620 and does not.
TEST(JsonNumberTest, ConversionsTable) {
  constexpr int kNo = 1;  // not compared: the conversion fails
  struct Case {
    const char* text;
    int rc16;
    uint16_t u16;
    int rc32;
    int32_t i32;
    int rcu64;
    uint64_t u64;
  } cases[] = {
      {"1e2", 0, 100, 0, 100, 0, 100},
      {"70000", -ERANGE, kNo, 0, 70000, 0, 70000},
      {"65535", 0, 65535, 0, 65535, 0, 65535},
      {"65536", -ERANGE, kNo, 0, 65536, 0, 65536},
      {"12.5", -ERANGE, kNo, -ERANGE, kNo, -ERANGE, kNo},
      {"1.50", -ERANGE, kNo, -ERANGE, kNo, -ERANGE, kNo},
      {"2.0", 0, 2, 0, 2, 0, 2},
      {"1.5e1", 0, 15, 0, 15, 0, 15},
      {"250e-2", -ERANGE, kNo, -ERANGE, kNo, -ERANGE, kNo},
      {"2500E-2", 0, 25, 0, 25, 0, 25},
      {"0", 0, 0, 0, 0, 0, 0},
      {"0.0", -ERANGE, kNo, -ERANGE, kNo, -ERANGE, kNo},
      {"0e-1", -ERANGE, kNo, -ERANGE, kNo, -ERANGE, kNo},
      {"0e9223372036854775807", 0, 0, 0, 0, 0, 0},
      {"1e9223372036854775808", -ERANGE, kNo, -ERANGE, kNo, -ERANGE, kNo},
      {"1e-9223372036854775808", -ERANGE, kNo, -ERANGE, kNo, -ERANGE, kNo},
      {"1e-9223372036854775809", -ERANGE, kNo, -ERANGE, kNo, -ERANGE, kNo},
      {"-1", -ERANGE, kNo, 0, -1, -ERANGE, kNo},
      {"-0", -ERANGE, kNo, 0, 0, -ERANGE, kNo},
      {"-2147483648", -ERANGE, kNo, 0, INT32_MIN, -ERANGE, kNo},
      {"-2147483649", -ERANGE, kNo, -ERANGE, kNo, -ERANGE, kNo},
      {"2147483647", -ERANGE, kNo, 0, INT32_MAX, 0, 2147483647},
      {"2147483648", -ERANGE, kNo, -ERANGE, kNo, 0, 2147483648u},
      {"18446744073709551615", -ERANGE, kNo, -ERANGE, kNo, 0, UINT64_MAX},
      {"18446744073709551616", -ERANGE, kNo, -ERANGE, kNo, -ERANGE, kNo},
      {"1844674407370955161e1", -ERANGE, kNo, -ERANGE, kNo, 0, 18446744073709551610u},
      {"1844674407370955162e1", -ERANGE, kNo, -ERANGE, kNo, -ERANGE, kNo},
  };
  for (const Case& c : cases) {
    ustk_json_val v = Number(c.text);
    // No row expects 7, so finding it afterwards proves that a failed conversion left the output
    // untouched.
    uint16_t u16 = 7;
    int32_t i32 = 7;
    uint64_t u64 = 7;
    EXPECT_EQ(ustk_json_number_to_uint16(&v, &u16), c.rc16) << c.text;
    EXPECT_EQ(u16, c.rc16 == 0 ? c.u16 : 7) << c.text;
    EXPECT_EQ(ustk_json_number_to_int32(&v, &i32), c.rc32) << c.text;
    EXPECT_EQ(i32, c.rc32 == 0 ? c.i32 : 7) << c.text;
    EXPECT_EQ(ustk_json_number_to_uint64(&v, &u64), c.rcu64) << c.text;
    EXPECT_EQ(u64, c.rcu64 == 0 ? c.u64 : 7) << c.text;
  }
  // The uint32 limits get their own checks: 4294967295 fits, one more is out of range, and so is a
  // negative number.
  uint32_t u32 = 0;
  ustk_json_val big = Number("4294967295");
  EXPECT_EQ(ustk_json_number_to_uint32(&big, &u32), 0);
  EXPECT_EQ(u32, 4294967295u);
  ustk_json_val over = Number("4294967296");
  EXPECT_EQ(ustk_json_number_to_uint32(&over, &u32), -ERANGE);
  ustk_json_val neg = Number("-1");
  EXPECT_EQ(ustk_json_number_to_uint32(&neg, &u32), -ERANGE);

  // A wrong kind of record, an empty text or a null record gives -EINVAL, while a well-formed
  // number that does not fit gives -ERANGE. The digits here would convert if the record were a
  // number.
  ustk_json_val str = {const_cast<char*>("12"), 2, USTK_JSON_VAL_STRING};
  ustk_json_val empty = {const_cast<char*>(""), 0, USTK_JSON_VAL_NUMBER};
  EXPECT_EQ(ustk_json_number_to_uint32(&str, &u32), -EINVAL);
  EXPECT_EQ(ustk_json_number_to_uint32(&empty, &u32), -EINVAL);
  EXPECT_EQ(ustk_json_number_to_uint32(nullptr, &u32), -EINVAL);
}

// Target of the decoder tables below, which reach the fields by byte offset. The string decoder
// frees whatever name held before, so name has to start as null, and the destructor releases the
// last string. A copy would share that pointer and free it twice, so tests pass the struct by
// address.
struct Params {
  char* name = nullptr;
  uint16_t port = 0;
  int32_t delta = 0;
  uint64_t size = 0;
  bool verbose = false;
  ~Params() { free(name); }
};

// The decoder function must match the type of the field at its offset, since it writes through an
// untyped address. The last column marks the member as optional.
const ustk_json_object_decoder kOptionalDecoders[] = {
    {"name", offsetof(Params, name), ustk_json_decode_string, true},
    {"port", offsetof(Params, port), ustk_json_decode_uint16, true},
    {"delta", offsetof(Params, delta), ustk_json_decode_int32, true},
    {"size", offsetof(Params, size), ustk_json_decode_uint64, true},
    {"verbose", offsetof(Params, verbose), ustk_json_decode_bool, true},
};

// Returns -100 when the text does not parse, so a row expecting -1 can pass only if parsing worked
// and decoding refused. The records die on return, so whatever lands in out must not point into
// them.
int DecodeObject(const std::string& text, const ustk_json_object_decoder* decoders, size_t n, Params* out) {
  ParsedJson p = ParseJson(text);
  if (p.rc <= 0) return -100;
  return ustk_json_decode_object(p.values.data(), decoders, n, out);
}

TEST(JsonDecodeTest, ObjectTable) {
  Params all;
  ASSERT_EQ(DecodeObject("{\"name\":\"eth0\",\"port\":80,\"delta\":-3,\"size\":1e3,\"verbose\":true}",
                         kOptionalDecoders, 5, &all),
            0);
  EXPECT_STREQ(all.name, "eth0");
  EXPECT_EQ(all.port, 80);
  EXPECT_EQ(all.delta, -3);
  EXPECT_EQ(all.size, 1000u);
  EXPECT_TRUE(all.verbose);

  // With every decoder optional, an empty object is fine. An unknown member, a repeated one, a
  // number too big for its field, a wrong type, a string with a NUL inside and a non-object all
  // end in the same -1.
  struct Case {
    const char* text;
    int rc;
  } cases[] = {
      {"{}", 0},
      {"{\"other\":1}", -1},
      {"{\"port\":1,\"port\":2}", -1},
      {"{\"port\":70000}", -1},
      {"{\"verbose\":1}", -1},
      {"{\"name\":5}", -1},
      {"{\"name\":\"a\\u0000b\"}", -1},
      {"[]", -1},
  };
  for (const Case& c : cases) {
    // A fresh target for each row, so a string decoded by one row is freed before the next.
    Params p;
    EXPECT_EQ(DecodeObject(c.text, kOptionalDecoders, 5, &p), c.rc) << c.text;
  }

  // Port is required and listed first, yet the missing port does not stop name from being decoded.
  // A caller must therefore still release the fields after a failure.
  const ustk_json_object_decoder required[] = {
      {"port", offsetof(Params, port), ustk_json_decode_uint16, false},
      {"name", offsetof(Params, name), ustk_json_decode_string, true},
  };
  Params missing;
  EXPECT_EQ(DecodeObject("{\"name\":\"x\"}", required, 2, &missing), -1);
  EXPECT_STREQ(missing.name, "x") << "fields decoded before the failure stay written";
  Params present;
  EXPECT_EQ(DecodeObject("{\"port\":8}", required, 2, &present), 0);
  EXPECT_EQ(present.port, 8);
  EXPECT_EQ(ustk_json_decode_object(nullptr, required, 2, &present), -1);
}

TEST(JsonDecodeTest, StringDecoderReplacesTheOldString) {
  ParsedJson p = ParseJson("[\"first\", \"second\"]");
  // Four records: array begin, two strings, array end. The strings are at indexes 1 and 2.
  ASSERT_EQ(p.rc, 4);
  char* s = nullptr;
  ASSERT_EQ(ustk_json_decode_string(&p.values[1], &s), 0);
  EXPECT_STREQ(s, "first");
  ASSERT_EQ(ustk_json_decode_string(&p.values[2], &s), 0);  // frees "first" (LeakSanitizer would tell)
  EXPECT_STREQ(s, "second");
  free(s);
}

TEST(JsonDecodeTest, ArrayWithStrideAndLimit) {
  ParsedJson p = ParseJson("[1, 2, 3]");
  ASSERT_EQ(p.rc, 5);
  // The padding makes the stride 8 bytes while a value takes 4. Element i goes to the address of
  // slots[0].v plus 8 * i, and pad must stay zero.
  struct Slot {
    uint32_t v;
    uint32_t pad;
  } slots[3] = {};
  size_t n = 99;
  ASSERT_EQ(
      ustk_json_decode_array(p.values.data(), ustk_json_decode_uint32, &slots[0].v, 3, &n, sizeof(Slot)), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(slots[0].v, 1u);
  EXPECT_EQ(slots[1].v, 2u);
  EXPECT_EQ(slots[2].v, 3u);
  EXPECT_EQ(slots[1].pad, 0u);

  // Three elements do not fit a limit of two, which is an error and not a silent cut.
  uint32_t two[2];
  EXPECT_EQ(ustk_json_decode_array(p.values.data(), ustk_json_decode_uint32, two, 2, &n, sizeof(uint32_t)),
            -1);
  ParsedJson mixed = ParseJson("[1, \"x\"]");
  EXPECT_EQ(
      ustk_json_decode_array(mixed.values.data(), ustk_json_decode_uint32, two, 2, &n, sizeof(uint32_t)), -1);
  // The count is set on failure too: one element was decoded before the string stopped it.
  EXPECT_EQ(n, 1u);
  ParsedJson object = ParseJson("{}");
  EXPECT_EQ(ustk_json_decode_array(object.values.data(), ustk_json_decode_uint32, two, 2, &n, 4), -1);
}

// Lookup tells its failures apart: -ENOENT for no such member, -EDOM for a member of another type,
// -EINVAL for a duplicate name or a scalar in place of a container.
TEST(JsonFindTest, MembersByName) {
  ParsedJson p = ParseJson("{\"a\":{\"x\":1},\"b\":\"s\",\"c\":[1,2],\"n\":7}");
  ASSERT_GT(p.rc, 0);
  ustk_json_val* obj = p.values.data();
  ustk_json_val* key = nullptr;
  ustk_json_val* val = nullptr;

  ASSERT_EQ(ustk_json_find_string(obj, "b", &key, &val), 0);
  EXPECT_TRUE(ustk_json_strequal(key, "b"));
  EXPECT_TRUE(ustk_json_strequal(val, "s"));
  ASSERT_EQ(ustk_json_find_array(obj, "c", &key, &val), 0);
  EXPECT_EQ(val->type, USTK_JSON_VAL_ARRAY_BEGIN);
  EXPECT_EQ(ustk_json_find_string(obj, "n", &key, &val), -EDOM);
  EXPECT_EQ(ustk_json_find(obj, "x", &key, &val, 0), -ENOENT) << "only top-level members are searched";
  // Both pointers still held results of earlier calls, so null here shows that a failed lookup
  // clears them.
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(val, nullptr);
  EXPECT_EQ(ustk_json_find(obj, "a", &key, &val, 0), 0);
  EXPECT_EQ(val->type, USTK_JSON_VAL_OBJECT_BEGIN);

  ParsedJson twice = ParseJson("{\"id\":1,\"id\":2}");
  EXPECT_EQ(ustk_json_find(twice.values.data(), "id", &key, &val, 0), -EINVAL);
  // The text matches, but it is a string element and not a member name, so nothing is found.
  ParsedJson array = ParseJson("[\"id\"]");
  EXPECT_EQ(ustk_json_find(array.values.data(), "id", &key, &val, 0), -ENOENT);
  ParsedJson scalar = ParseJson("1");
  EXPECT_EQ(ustk_json_find(scalar.values.data(), "id", &key, &val, 0), -EINVAL);
}

TEST(JsonWalkTest, FirstNextAndLengths) {
  // One extra record after the value, so that next() of the top-level value has something to read.
  ParsedJson p = ParseJson("{\"a\":[1,{}],\"b\":true}");
  // Indexes: 0 {, 1 name a, 2 [, 3 number, 4 {, 5 }, 6 ], 7 name b, 8 true, 9 }.
  ASSERT_EQ(p.rc, 10);
  p.values.push_back(ustk_json_val{nullptr, 0, USTK_JSON_VAL_INVALID});
  // Taken after the push_back, which may move the vector's storage and leave older pointers
  // dangling.
  ustk_json_val* obj = p.values.data();

  // The length counts both brackets and everything between them, but not the extra record at index
  // 10.
  EXPECT_EQ(ustk_json_val_len(obj), 10u);
  EXPECT_EQ(ustk_json_val_len(nullptr), 0u);
  EXPECT_EQ(ustk_json_next(obj), nullptr) << "the record after the value is invalid";

  ustk_json_val* a = ustk_json_object_first(obj);
  ASSERT_TRUE(ustk_json_strequal(a, "a"));
  // Stepping from a name skips its whole value too, here from index 1 over the array to index 7.
  ustk_json_val* b = ustk_json_next(a);
  ASSERT_TRUE(ustk_json_strequal(b, "b"));
  EXPECT_EQ(ustk_json_next(b), nullptr) << "the object ends after b's value";

  // A member's value is the record right after its name.
  ustk_json_val* arr = a + 1;
  ustk_json_val* one = ustk_json_array_first(arr);
  ASSERT_EQ(one->type, USTK_JSON_VAL_NUMBER);
  ustk_json_val* inner = ustk_json_next(one);
  ASSERT_EQ(inner->type, USTK_JSON_VAL_OBJECT_BEGIN);
  EXPECT_EQ(ustk_json_object_first(inner), nullptr) << "empty object";
  EXPECT_EQ(ustk_json_next(inner), nullptr) << "the array ends after the inner object";
  EXPECT_EQ(ustk_json_array_first(obj), nullptr) << "not an array";
  EXPECT_EQ(ustk_json_next(&p.values[9]), nullptr) << "an end record";
}

TEST(JsonStringTest, EqualAndDuplicate) {
  ParsedJson p = ParseJson("[\"abc\", \"a\\u0000c\", 1]");
  ASSERT_EQ(p.rc, 5);
  EXPECT_TRUE(ustk_json_strequal(&p.values[1], "abc"));
  // The comparison covers the full length, so neither a prefix nor a longer text matches.
  EXPECT_FALSE(ustk_json_strequal(&p.values[1], "ab"));
  EXPECT_FALSE(ustk_json_strequal(&p.values[1], "abcd"));
  EXPECT_FALSE(ustk_json_strequal(&p.values[3], "1"));

  char* s = ustk_json_strdup(&p.values[1]);
  EXPECT_STREQ(s, "abc");
  free(s);
  // A C string would end at the NUL and lose the rest, so no copy is made.
  EXPECT_EQ(ustk_json_strdup(&p.values[2]), nullptr) << "a NUL inside";
  EXPECT_EQ(ustk_json_strdup(&p.values[3]), nullptr) << "not a string";
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
