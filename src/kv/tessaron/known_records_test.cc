// What a leader knows of the records it writes: the word of a write's known outcome is held once no
// write of the record is under way; a failed or unknown write, a write under way, a newer word of a
// lower revision, and a new leadership each leave it unknown or unchanged. The writes per address are
// bounded per window and come back once it is over.
#include "kv/tessaron/known_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

constexpr char kAddress[] = "127.0.0.5:9060";

struct Op {
  enum Kind { kStart, kEnd, kFailed, kListed, kForget } kind;
  const char* word = "";
  int64_t revision = 0;
};

TEST(KnownRecordsTest, AWordIsHeldOnlyWhenEveryWriteOfItsRecordEndedKnown) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    const char* held;  // the word Holds answers true for; nullptr: none
  };
  const Case cases[] = {
      {"a write ends stored", {{Op::kStart}, {Op::kEnd, "normal", 5}}, "normal"},
      {"a write under way", {{Op::kStart}, {Op::kEnd, "normal", 5}, {Op::kStart}}, nullptr},
      {"a write failed", {{Op::kStart}, {Op::kEnd, "normal", 5}, {Op::kStart}, {Op::kFailed}}, nullptr},
      {"a failed write beside a stored one",
       {{Op::kStart}, {Op::kStart}, {Op::kFailed}, {Op::kEnd, "out", 9}},
       nullptr},
      {"once the failed ones are over, a write tells again",
       {{Op::kStart}, {Op::kStart}, {Op::kFailed}, {Op::kEnd, "out", 9}, {Op::kStart}, {Op::kEnd, "out", 10}},
       "out"},
      {"the higher revision stands whatever the order the writes end in",
       {{Op::kStart}, {Op::kStart}, {Op::kEnd, "out", 9}, {Op::kEnd, "normal", 8}},
       "out"},
      {"a listing older than the own write", {{Op::kStart}, {Op::kEnd, "normal", 9}, {Op::kListed, "fault", 7}},
       "normal"},
      {"a listing newer than the own write", {{Op::kStart}, {Op::kEnd, "normal", 9}, {Op::kListed, "fault", 12}},
       "fault"},
      {"a new leadership forgets", {{Op::kStart}, {Op::kEnd, "normal", 9}, {Op::kForget}}, nullptr},
      {"a new leadership's listing tells again",
       {{Op::kStart}, {Op::kEnd, "normal", 9}, {Op::kForget}, {Op::kListed, "normal", 9}},
       "normal"},
      {"an empty word is no word", {{Op::kListed, "", 3}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KnownRecords records([] { return int64_t{100}; });
    for (const Op& op : c.ops) {
      const std::string word = op.word;
      switch (op.kind) {
        case Op::kStart:
          records.WriteStarts(kAddress);
          break;
        case Op::kEnd:
          records.WriteEnds(kAddress, &word, op.revision);
          break;
        case Op::kFailed:
          records.WriteEnds(kAddress, nullptr, 0);
          break;
        case Op::kListed:
          records.Listed(kAddress, word, op.revision);
          break;
        case Op::kForget:
          records.ForgetWords();
          break;
      }
    }
    for (const char* word : {"normal", "out", "fault", ""}) {
      EXPECT_EQ(records.Holds(kAddress, word), c.held != nullptr && std::string(c.held) == word) << word;
    }
    EXPECT_FALSE(records.Holds("127.0.0.6:9060", c.held ? c.held : "normal"));
  }
}

TEST(KnownRecordsTest, WritesPerAddressAreBoundedPerWindow) {
  int64_t now = 1000;
  KnownRecords records([&now] { return now; });
  for (uint32_t i = 0; i < KnownRecords::kWritesPerWindow; ++i) EXPECT_TRUE(records.TakeWrite(kAddress)) << i;
  EXPECT_FALSE(records.TakeWrite(kAddress));
  // Another address has a window of its own.
  EXPECT_TRUE(records.TakeWrite("127.0.0.6:9060"));
  now += KnownRecords::kWindowS - 1;
  EXPECT_FALSE(records.TakeWrite(kAddress));
  now += 1;
  EXPECT_TRUE(records.TakeWrite(kAddress));
}

// Entries that tell nothing any more go, so that a flood of addresses leaves no table behind it; those
// that hold a word stay.
TEST(KnownRecordsTest, EntriesThatTellNothingAreDropped) {
  int64_t now = 1000;
  KnownRecords records([&now] { return now; });
  const std::string kept = "127.0.0.9:9060";
  const std::string word = "normal";
  records.WriteStarts(kept);
  records.WriteEnds(kept, &word, 4);
  for (int i = 0; i < 1000; ++i) records.TakeWrite("10.0.0." + std::to_string(i % 250) + ":" + std::to_string(i));
  now += KnownRecords::kWindowS;
  for (int i = 0; i < 1000; ++i) records.TakeWrite("10.1.0." + std::to_string(i % 250) + ":" + std::to_string(i));
  EXPECT_LT(records.size(), 1500u);
  EXPECT_TRUE(records.Holds(kept, word));
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
