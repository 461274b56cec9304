// RunningCalls, the bound on calls under way in all and per caller address: what a call's entry counts
// and when it is refused, as a table of cases, and the reserve kept for light callers.
#include "rpc/concurrency_limiter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

using Past = RunningCalls::Past;

uint32_t Ip(const char* dotted) { return inet_addr(dotted); }

TEST(RunningCallsTest, ACallPastEitherBoundIsNotCounted) {
  const uint32_t a = Ip("10.0.0.1");
  const uint32_t b = Ip("10.0.0.2");
  const uint32_t other = Ip("10.0.0.3");
  struct Case {
    const char* name;
    int total;
    int per_address;
    std::vector<uint32_t> running;  // calls under way before, by address
    uint32_t from;
    Past past;
    int total_after;  // running calls after, in all and from `from`
    int from_after;
  };
  const Case cases[] = {
      {"no bounds", 0, 0, {a, a, b}, a, Past::kNone, 4, 3},
      {"one under the total", 3, 0, {a, b}, a, Past::kNone, 3, 2},
      {"at the total", 2, 0, {a, b}, a, Past::kTotal, 2, 1},
      {"at the total, an address with none running takes the reserve", 4, 0, {a, a, a, a}, b, Past::kNone, 5, 1},
      {"at the total and its reserve", 4, 0, {a, a, a, a, other}, b, Past::kTotal, 5, 0},
      {"one under the address's bound", 0, 2, {a, b, b}, a, Past::kNone, 4, 2},
      {"at the address's bound", 0, 2, {a, a}, a, Past::kPerAddress, 2, 2},
      {"another address beside one at its bound", 0, 2, {a, a}, b, Past::kNone, 3, 1},
      {"past both: the total is named", 3, 2, {a, a, b}, a, Past::kTotal, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningCalls calls;
    for (uint32_t address : c.running) ASSERT_EQ(calls.Enter(address, 0, 0), Past::kNone);
    EXPECT_EQ(calls.Enter(c.from, c.total, c.per_address), c.past);
    EXPECT_EQ(calls.running(), c.total_after);
    EXPECT_EQ(calls.running_from(c.from), c.from_after);
  }
}

// The reserve past the total is for light callers: an address refused within the last second is one
// of the heavy ones, however few calls it has running when it asks again; one refused only because
// the reserve was full is not.
TEST(RunningCallsTest, AnAddressRefusedLatelyDoesNotTakeTheReserve) {
  const uint32_t heavy = Ip("10.0.0.1");
  const uint32_t light = Ip("10.0.0.2");
  const uint32_t filler = Ip("10.0.0.3");
  int64_t now_ms = 0;
  RunningCalls calls([&now_ms] { return now_ms; });
  for (int i = 0; i < 4; ++i) ASSERT_EQ(calls.Enter(filler, 4, 0), Past::kNone);
  ASSERT_EQ(calls.Enter(heavy, 4, 0), Past::kNone);  // the reserve's one call
  EXPECT_EQ(calls.Enter(light, 4, 0), Past::kTotal);  // the reserve is full
  ASSERT_EQ(calls.Enter(heavy, 4, 0), Past::kTotal);
  calls.Leave(heavy);
  // None running now, but refused a moment ago.
  now_ms += RunningCalls::kRefusalMemoryMs - 1;
  EXPECT_EQ(calls.Enter(heavy, 4, 0), Past::kTotal);
  EXPECT_EQ(calls.Enter(light, 4, 0), Past::kNone);
  calls.Leave(light);
  // Its last refusal (just now) is remembered from then on; once that is old, it is light again.
  now_ms += RunningCalls::kRefusalMemoryMs;
  EXPECT_EQ(calls.Enter(heavy, 4, 0), Past::kNone);
  EXPECT_EQ(calls.running_from(heavy), 1);
}

TEST(RunningCallsTest, ACallThatLeavesMakesRoomForTheNext) {
  const uint32_t a = Ip("10.0.0.1");
  RunningCalls calls;
  ASSERT_EQ(calls.Enter(a, 1, 1), Past::kNone);
  EXPECT_EQ(calls.Enter(a, 1, 1), Past::kTotal);
  calls.Leave(a);
  EXPECT_EQ(calls.running_from(a), 0);
  EXPECT_EQ(calls.Enter(a, 1, 1), Past::kNone);
  calls.Leave(a);
  EXPECT_EQ(calls.running(), 0);
}

}  // namespace
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
