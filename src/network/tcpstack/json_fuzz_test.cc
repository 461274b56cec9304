// Random and cut-off inputs for the JSON reader (run under AddressSanitizer too: every text lives in a heap
// buffer of exactly its size, so a read past the end is reported). A fixed seed keeps failures repeatable.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "network/tcpstack/json.h"
#include "network/tcpstack/json_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::AppendToString;
using testutil::ParsedJson;
using testutil::ParseJson;
using testutil::Types;

// Generates random JSON documents and drives the reader with them whole, cut off, written back,
// and damaged, next to texts of random bytes. JsonGen builds text by mutual recursion of Container
// and Value, and draws every choice from one random engine, so adding or removing a single draw
// changes all later documents of that test. Valid documents must parse completely and survive a
// round trip through the writer. Arbitrary texts go through CheckArbitrary, which accepts any
// defined parse result and, after a success, checks the nesting and walks the records.
class JsonGen {
 public:
  explicit JsonGen(uint32_t seed) : rng_(seed) {}

  // A document whose top level is a container, so that every strict prefix of it is incomplete.
  std::string Document() {
    // Whitespace may come before the top-level container but never after it: the closing bracket
    // has to be the last byte, or a prefix lacking only trailing blanks would already be complete.
    std::string out = Space();
    Container(&out, 0);
    return out;
  }

  // Returns 0 to n - 1, both included. n must be at least 1, since n - 1 would wrap around for 0.
  uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  std::mt19937& rng() { return rng_; }

 private:
  std::string Space() {
    static const char* const kSpace[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
    return kSpace[Below(7)];
  }

  void Container(std::string* out, int depth) {
    bool object = Below(2) == 0;
    *out += object ? "{" : "[";
    // Containers at depth 6 stay empty, which ends the recursion: at most 7 are open at once, far
    // below USTK_JSON_PARSE_MAX_DEPTH.
    uint32_t n = depth > 5 ? 0 : Below(5);
    for (uint32_t i = 0; i < n; i++) {
      if (i > 0) *out += ",";
      *out += Space();
      if (object) {
        String(out);
        *out += Space() + ":" + Space();
      }
      Value(out, depth + 1);
      *out += Space();
    }
    *out += object ? "}" : "]";
  }

  void Value(std::string* out, int depth) {
    // Case 0 and the default both yield a container, so two draws in seven nest further.
    switch (Below(7)) {
      case 0:
        Container(out, depth);
        break;
      case 1:
        String(out);
        break;
      case 2:
        Number(out);
        break;
      case 3:
        *out += "true";
        break;
      case 4:
        *out += "false";
        break;
      case 5:
        *out += "null";
        break;
      default:
        Container(out, depth);
        break;
    }
  }

  void Number(std::string* out) {
    // The list holds the largest uint64 value and one far beyond it: the parser must accept both,
    // because a number record refers to text and range matters only on conversion. The bound
    // passed to Below must follow the length of the list.
    static const char* const kNumbers[] = {"0",
                                           "-0",
                                           "7",
                                           "-12",
                                           "3.25",
                                           "1e2",
                                           "2E-3",
                                           "-4.5e+6",
                                           "18446744073709551615",
                                           "123456789012345678901234567890",
                                           "0.000"};
    *out += kNumbers[Below(11)];
  }

  void String(std::string* out) {
    // Each piece is complete in itself, such as an escape, a surrogate pair or a whole UTF-8
    // sequence, so any order of pieces gives a valid string. The doubled backslashes put JSON
    // escapes, not the characters they stand for, into the text.
    static const char* const kPieces[] = {"a",
                                          "Z0",
                                          " ",
                                          "\\n",
                                          "\\\"",
                                          "\\\\",
                                          "\\/",
                                          "\\t\\b\\f\\r",
                                          "\\u00e9",
                                          "\\u20AC",
                                          "\\uD83D\\uDE00",
                                          "\\u0000",
                                          "\xC3\xA9",
                                          "\xE2\x82\xAC",
                                          "\xF0\x9F\x98\x80",
                                          "'"};
    *out += "\"";
    uint32_t n = Below(5);
    for (uint32_t i = 0; i < n; i++) *out += kPieces[Below(16)];
    *out += "\"";
  }

  std::mt19937 rng_;
};

bool IsParseResult(ssize_t rc) {
  // Zero is not accepted: a successful parse yields at least one record.
  return rc > 0 || rc == USTK_JSON_PARSE_INVALID || rc == USTK_JSON_PARSE_INCOMPLETE ||
         rc == USTK_JSON_PARSE_TOO_DEEP;
}

// Every container's len matches where its end record sits, and the records nest properly.
void ExpectWellFormed(const std::vector<ustk_json_val>& values, const std::string& what) {
  // Indices of the begin records still waiting for their end, innermost last.
  std::vector<size_t> open;
  for (size_t i = 0; i < values.size(); i++) {
    uint32_t t = values[i].type;
    if (t == USTK_JSON_VAL_ARRAY_BEGIN || t == USTK_JSON_VAL_OBJECT_BEGIN) {
      open.push_back(i);
    } else if (t == USTK_JSON_VAL_ARRAY_END || t == USTK_JSON_VAL_OBJECT_END) {
      ASSERT_FALSE(open.empty()) << what;
      size_t b = open.back();
      open.pop_back();
      // For [1,2] the records are begin 0, numbers 1 and 2, end 3, so the begin record's len must
      // be 3 - 0 - 1 = 2.
      EXPECT_EQ(values[b].len, i - b - 1) << what;
      EXPECT_EQ(values[b].type == USTK_JSON_VAL_ARRAY_BEGIN, t == USTK_JSON_VAL_ARRAY_END) << what;
    }
  }
  EXPECT_TRUE(open.empty()) << what;
  // The first record must span the whole array: len 2 plus begin and end makes 4 for [1,2]. This
  // needs a non-empty vector, so callers check rc first.
  EXPECT_EQ(ustk_json_val_len(values.data()), values.size()) << what;
}

TEST(JsonFuzzTest, ValidDocumentsParseAndEveryPrefixIsIncomplete) {
  JsonGen gen(20240611);
  for (int doc = 0; doc < 400; doc++) {
    std::string text = gen.Document();
    ParsedJson p = ParseJson(text);
    ASSERT_GT(p.rc, 0) << text;
    EXPECT_EQ(p.end, text.size()) << text;
    ExpectWellFormed(p.values, text);
    // Starts with the empty text and stops one byte short of the full document.
    for (size_t cut = 0; cut < text.size(); cut++) {
      ParsedJson prefix = ParseJson(text.substr(0, cut));
      ASSERT_EQ(prefix.rc, USTK_JSON_PARSE_INCOMPLETE) << "prefix " << cut << " of " << text;
      ASSERT_LE(prefix.end, cut);
    }
  }
}

TEST(JsonFuzzTest, WrittenBackDocumentsParseToTheSameRecords) {
  JsonGen gen(777);
  for (int doc = 0; doc < 400; doc++) {
    std::string text = gen.Document();
    ParsedJson p = ParseJson(text);
    ASSERT_GT(p.rc, 0) << text;
    for (uint32_t flags : {0u, static_cast<uint32_t>(USTK_JSON_WRITE_FORMATTED)}) {
      std::string out;
      ustk_json_write_ctx* w = ustk_json_write_begin(AppendToString, &out, flags);
      ASSERT_EQ(ustk_json_write_val(w, p.values.data()), 0) << text;
      // The writer buffers its output, so out is complete only after this call.
      ASSERT_EQ(ustk_json_write_end(w), 0) << text;
      ParsedJson again = ParseJson(out);
      ASSERT_EQ(again.rc, p.rc) << text << " -> " << out;
      EXPECT_EQ(Types(again.values), Types(p.values)) << out;
      for (size_t i = 0; i < p.values.size(); i++) {
        const ustk_json_val& a = p.values[i];
        const ustk_json_val& b = again.values[i];
        // Literals are settled by their type, and container lengths follow from the equal type
        // sequences; only these kinds carry text of their own. Numbers must come back character
        // for character, so 1e2 may not turn into 100.
        if (a.type == USTK_JSON_VAL_STRING || a.type == USTK_JSON_VAL_NAME ||
            a.type == USTK_JSON_VAL_NUMBER) {
          EXPECT_EQ(std::string(static_cast<char*>(a.start), a.len),
                    std::string(static_cast<char*>(b.start), b.len))
              << out;
        }
      }
    }
  }
}

// Exercises every reader entry point on whatever a parse produced; only memory safety is judged here.
void Walk(std::vector<ustk_json_val>* values) {
  for (ustk_json_val& v : *values) {
    uint64_t u64;
    int32_t i32;
    (void)ustk_json_number_to_uint64(&v, &u64);
    (void)ustk_json_number_to_int32(&v, &i32);
    // The copy is null for records that are neither string nor name, and free accepts that.
    free(ustk_json_strdup(&v));
    (void)ustk_json_strequal(&v, "a");
    if (v.type == USTK_JSON_VAL_OBJECT_BEGIN || v.type == USTK_JSON_VAL_ARRAY_BEGIN) {
      ustk_json_val* key;
      ustk_json_val* val;
      (void)ustk_json_find(&v, "a", &key, &val, USTK_JSON_VAL_STRING);
      // The bound is the container's end record: for [1,2] ustk_json_val_len is 4, so the walk
      // stops at &v + 3. An empty container gives null and skips the loop.
      for (ustk_json_val* it = v.type == USTK_JSON_VAL_OBJECT_BEGIN ? ustk_json_object_first(&v)
                                                                    : ustk_json_array_first(&v);
           it != nullptr && it < &v + ustk_json_val_len(&v) - 1; it = ustk_json_next(it)) {
      }
    }
  }
}

void CheckArbitrary(const std::string& text, uint32_t flags) {
  ParsedJson p = ParseJson(text, flags);
  ASSERT_TRUE(IsParseResult(p.rc)) << p.rc;
  ASSERT_LE(p.end, text.size());
  if (p.rc > 0) {
    ExpectWellFormed(p.values, text);
    Walk(&p.values);
    // Too little room: still the same count, nothing written past the room given.
    std::vector<char> buf(text.begin(), text.end());
    // Half the needed records plus one guard: with rc 4 there are 3 records and room for 2, with
    // rc 1 only the guard and room for 0.
    std::vector<ustk_json_val> few(static_cast<size_t>(p.rc) / 2 + 1);
    few.back().len = 12345;
    size_t room = few.size() - 1;
    // The comment flag is kept, since a text containing comments parses only with it. Decoding is
    // switched off, as the count must not depend on it.
    EXPECT_EQ(ustk_json_parse(buf.data(), buf.size(), few.data(), room, nullptr,
                              flags & ~USTK_JSON_PARSE_DECODE_IN_PLACE),
              p.rc);
    EXPECT_EQ(few.back().len, 12345u);
  }
}

TEST(JsonFuzzTest, RandomBytesStayInBounds) {
  JsonGen gen(99);
  static const char kAlphabet[] =
      "{}[]\",:\\/*u0123456789abcdefABCDEF-+.eEtrunlsf \n\t\x80\xC3\xA9\xED\xF0\x9F\x00";
  for (int i = 0; i < 20000; i++) {
    std::string text;
    uint32_t len = gen.Below(48);
    for (uint32_t j = 0; j < len; j++) {
      // One byte in four is arbitrary; the rest come from characters that matter to JSON, so more
      // texts get past the first byte. The sizeof - 1 drops only the implicit terminator and keeps
      // the NUL written at the end of the alphabet.
      text +=
          gen.Below(4) == 0 ? static_cast<char>(gen.Below(256)) : kAlphabet[gen.Below(sizeof(kAlphabet) - 1)];
    }
    uint32_t flags = gen.Below(4);  // decode in place and comments in every combination
    CheckArbitrary(text, flags);
  }
}

TEST(JsonFuzzTest, MutatedDocumentsStayInBounds) {
  JsonGen gen(4242);
  for (int i = 0; i < 5000; i++) {
    std::string text = gen.Document();
    uint32_t edits = 1 + gen.Below(3);
    // Erasing can use up a short document such as {}, and Below must not be called with 0, hence
    // the check for empty text before each edit.
    for (uint32_t e = 0; e < edits && !text.empty(); e++) {
      size_t at = gen.Below(static_cast<uint32_t>(text.size()));
      switch (gen.Below(3)) {
        case 0:
          text[at] = static_cast<char>(gen.Below(256));
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          // Inserts structural characters, which upset nesting and string boundaries more often
          // than random bytes do.
          text.insert(at, 1, "{[\",:\\}]"[gen.Below(8)]);
          break;
      }
    }
    CheckArbitrary(text, gen.Below(4));
  }
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
