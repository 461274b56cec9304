// Tests of Error values, their texts and printing, and the error code table.
#include "common/error.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace tarn {
namespace common {
namespace {

std::string Print(const Error& e) {
  std::ostringstream os;
  os << e;
  return os.str();
}

TEST(ErrorTest, PrintsCodeAndMessage) {
  struct Case {
    Error error;
    const char* printed;
  };
  const Case cases[] = {
      {Error(13212), "{code: -13212, message: \"current tessaron is not leader\"}"},
      {Error(-13212), "{code: -13212, message: \"current tessaron is not leader\"}"},
      {Error(error::kQzCurrentTessaronIsNotLeader),
       "{code: -13212, message: \"current tessaron is not leader\"}"},
      {Error(), "{code: 0}"},
      {Error(nullptr), "{code: 0}"},
      {Error(0, "text"), "{code: 0}"},                 // success never shows a text
      {Error(12109), "{code: -12109}"},                // own code with an empty table text
      {Error(13212, nullptr), "{code: -13212}"},       // an explicit empty text wins over the table
      {Error(13212, ""), "{code: -13212}"},
      {Error(5, "disk on fire"), "{code: -5, message: \"disk on fire\"}"},
      {Error(1008), "{code: -1008, message: \"ERPCTIMEDOUT\"}"},
      {Error::WithMessage(-22, "bad"), "{code: -22, message: \"bad\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Print(c.error), c.printed);
}

TEST(ErrorTest, CodeIsAlwaysNegative) {
  EXPECT_EQ(Error(13212).Code(), -13212);
  EXPECT_EQ(Error(-13212).Code(), -13212);
  EXPECT_EQ(Error::NewError(22).Code(), -22);
  EXPECT_EQ(Error::NewError(error::kUnimplemented).Code(), -11004);
  EXPECT_EQ(Error(INT_MIN).Code(), INT_MIN);
  EXPECT_TRUE(Error::NoError().Ok());
  EXPECT_TRUE(Error(error::kErrorOK).Ok());
  EXPECT_FALSE(Error(1).Ok());
}

TEST(ErrorTest, MessageSources) {
  EXPECT_STREQ(Error(1008).Message(), "ERPCTIMEDOUT");
  EXPECT_STREQ(Error(2001).Message(), "EINTERNAL");
  EXPECT_STREQ(Error(2).Message(), strerror(2));
  // Inside the program's range but not one of its codes, and not an RPC number: the C library's text.
  // The C library builds an unknown number's text in a buffer that its next call frees, so copy it.
  EXPECT_EQ(std::string(Error(11814).Message()), std::string(strerror(11814)));
  EXPECT_STREQ(Error(INT_MIN).Message(), std::generic_category().message(INT_MIN).c_str());
}

TEST(ErrorTest, MessageIsStoredOnce) {
  Error e(13212);
  const char* first = e.Message();
  EXPECT_EQ(e.Message(), first);
  Error errno_text(2);
  EXPECT_EQ(errno_text.Message(), errno_text.Message());
}

TEST(ErrorTest, CopiesShareTextAndClearEmptiesItForThemAll) {
  Error with_text(13212, "explicit");
  Error copy(with_text);
  EXPECT_EQ(copy.Message(), with_text.Message());  // shared, not copied
  with_text.Clear();
  EXPECT_TRUE(with_text.Ok());
  EXPECT_STREQ(with_text.Message(), "");
  EXPECT_EQ(copy.Code(), -13212);
  EXPECT_STREQ(copy.Message(), "");  // the shared text is empty now, and an existing text wins over the table

  Error lazy(13212);
  lazy.Message();  // fills the shared text from the table
  Error lazy_copy = lazy;
  lazy.Clear();
  EXPECT_EQ(lazy_copy.Code(), -13212);
  EXPECT_STREQ(lazy_copy.Message(), "");

  // Without a holder nothing is shared: a copy made before keeps the table's text.
  Error bare(13212);
  Error bare_copy = bare;
  bare.Clear();
  EXPECT_TRUE(bare.Ok());
  EXPECT_STREQ(bare_copy.Message(), "current tessaron is not leader");
  // A cleared value that is given a code again reads its text (not the emptied one) only once assigned.
  Error reused(13212, "first");
  reused.Clear();
  reused = Error(13242);
  EXPECT_STREQ(reused.Message(), "space not found");
}

TEST(ErrorTest, CopyAssignmentCases) {
  Error target(1, "old");
  Error source(2, "new");
  target = source;  // both have texts
  EXPECT_EQ(target.Code(), -2);
  EXPECT_EQ(target.Message(), source.Message());

  Error bare(13212);
  target = bare;  // source without text: target drops its own
  EXPECT_STREQ(target.Message(), "current tessaron is not leader");
  EXPECT_STREQ(bare.Message(), "current tessaron is not leader");

  Error empty_target;
  empty_target = source;  // only the source has a text
  EXPECT_EQ(empty_target.Message(), source.Message());

  Error& self = source;
  source = self;
  EXPECT_STREQ(source.Message(), "new");
}

TEST(ErrorTest, MoveLeavesSuccess) {
  Error source(13212, "moving");
  Error moved(std::move(source));
  EXPECT_STREQ(moved.Message(), "moving");
  EXPECT_TRUE(source.Ok());  // NOLINT(bugprone-use-after-move)
  EXPECT_STREQ(source.Message(), "");

  Error assigned(7, "old");
  assigned = std::move(moved);
  EXPECT_EQ(assigned.Code(), -13212);
  EXPECT_STREQ(assigned.Message(), "moving");
  EXPECT_TRUE(moved.Ok());  // NOLINT(bugprone-use-after-move)
}

TEST(ErrorTest, FormatsWithFmt) {
  EXPECT_EQ(fmt::format("{}", Error(13242)), "{code: -13242, message: \"space not found\"}");
}

TEST(ErrorTableTest, Lookups) {
  EXPECT_STREQ(error::GetErrorMessage(error::kQzCurrentTessaronIsNotLeader),
               "current tessaron is not leader");
  EXPECT_STREQ(error::GetErrorMessage(static_cast<error::ErrorCode>(-13212)), "");
  EXPECT_STREQ(error::GetErrorMessage(static_cast<error::ErrorCode>(13403)), "");
  EXPECT_STREQ(error::GetErrorMessage(0), "");
  EXPECT_STREQ(error::GetErrorMessage(-13212), "current tessaron is not leader");
  EXPECT_STREQ(ErrorMessage(-1008), "ERPCTIMEDOUT");

  struct Case {
    int code;
    bool own;
  };
  const Case cases[] = {{13212, true},  {-13212, true}, {12109, true},  {12123, true},  {11001, true},
                        {13604, true},  {10999, false}, {14000, false}, {11814, false}, {12309, false},
                        {13303, false}, {13403, false}, {1008, false},  {0, false},     {INT_MIN, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(error::IsTarnError(c.code), c.own) << c.code;
    EXPECT_EQ(::IsTarnError(c.code), c.own) << c.code;
  }
}

TEST(ErrorTableTest, EveryCodeHasItsText) {
  struct Entry {
    error::ErrorCode code;
    const char* text;
  };
  const Entry entries[] = {
#define TARN_ERROR_CODE(name, number, text) {error::name, text},
#include "common/error_codes.inc"
#undef TARN_ERROR_CODE
  };
  EXPECT_EQ(std::size(entries), 447u);
  int empty = 0;
  for (const Entry& e : entries) {
    EXPECT_STREQ(error::GetErrorMessage(e.code), e.text) << e.code;
    EXPECT_STREQ(error::GetErrorMessage(static_cast<int>(e.code)), e.text) << e.code;
    EXPECT_TRUE(error::IsTarnError(e.code)) << e.code;
    if (*e.text == '\0') ++empty;
  }
  EXPECT_EQ(empty, 5);
  // A few texts spelled out independently of the list, misspellings included.
  EXPECT_STREQ(error::GetErrorMessage(11817), "failed to set recieve callback function");
  EXPECT_STREQ(error::GetErrorMessage(12132), "Chunk is already sealed");
  EXPECT_STREQ(error::GetErrorMessage(12115), "chunk is already sealed");
  EXPECT_STREQ(error::GetErrorMessage(13207), "tessaron get/write data from coodinator exception");
  EXPECT_STREQ(error::GetErrorMessage(13500), "TSO Not Leader");
  EXPECT_STREQ(error::GetErrorMessage(12211), "alloc chunk count greater than config, default:512.");
}

TEST(ErrorTableTest, ErrnoTextsAreStableAcrossThreads) {
  constexpr int kThreads = 8;
  std::vector<std::vector<const char*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      for (int n = 1; n < 200; ++n) seen[t].push_back(error::GetErrorMessage(n));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  EXPECT_STREQ(seen[0][1], strerror(2));
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
