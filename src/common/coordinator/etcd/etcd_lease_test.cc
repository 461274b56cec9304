// The keep-alive timing rules, the per-lease keep-alive state (deliveries, the one loss), what the
// lease object refuses or reports without an etcd, and what a flood of grants leaves in it and in the
// log.
#include "common/coordinator/etcd/etcd_lease.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/coordinator/etcd/etcd_fake_server_testutil.h"
#include "common/log/log_capture_testutil.h"
#include "common/log/log_limit.h"
#include "common/sync_point.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace {

using testutil::DeadChannel;
using testutil::FakeEtcdServer;
using testutil::NoAuth;

constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = 1000 * kMs;

using State = EtcdLease::LeaseKeepAlive;

LeaseKeepAliveResult Good(int64_t id, int64_t ttl) {
  LeaseKeepAliveResult result;
  result.id = id;
  result.ttl = ttl;
  return result;
}

LeaseKeepAliveResult Loss(int64_t id, int code) {
  LeaseKeepAliveResult result;
  result.error = Error(code, "loss");
  result.id = id;
  return result;
}

TEST(KeepAliveTimingTest, DeadlineStaysBeforeEtcdsExpiryAndRenewalsComeASecondApart) {
  struct Case {
    int64_t ttl_s;
    int64_t next_ms;  // after the send, of an answer 20 ms after it
    int64_t margin_ms;
    int64_t response_timeout_ms;
    int64_t deadline_ms;  // after the send, of an answer 20 ms after it
  };
  // From 4 s on every time counts from the answer: the next renewal a second after it, the deadline
  // TTL - 2 s after it, and each renewal's answer awaited 2 s.
  const Case cases[] = {
      {1, 333, 200, 500, 800},       {2, 666, 400, 666, 1600},       {3, 1000, 600, 1000, 2400},
      {4, 1020, 800, 2000, 2020},    {5, 1020, 1000, 2000, 3020},    {6, 1020, 1000, 2000, 4020},
      {10, 1020, 1000, 2000, 8020},  {60, 1020, 1000, 2000, 58020},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl_s);
    const int64_t sent = 1000 * kSecond;
    const int64_t answer = sent + 20 * kMs;
    const int64_t next = KeepAliveTiming::NextRenewal(sent, answer, c.ttl_s);
    EXPECT_EQ((next - sent) / kMs, c.next_ms);
    EXPECT_EQ(KeepAliveTiming::SafetyMargin(c.ttl_s) / kMs, c.margin_ms);
    EXPECT_EQ(KeepAliveTiming::ResponseTimeout(c.ttl_s) / kMs, c.response_timeout_ms);
    const int64_t deadline = KeepAliveTiming::LocalDeadline(sent, answer, c.ttl_s);
    EXPECT_EQ((deadline - sent) / kMs, c.deadline_ms);
    EXPECT_LT(deadline, sent + c.ttl_s * kSecond);
    // A renewal, its answer and the next renewal fit before the deadline: the lease survives.
    EXPECT_LE(next + KeepAliveTiming::ResponseTimeout(c.ttl_s) / 2, deadline);
  }
  EXPECT_EQ(KeepAliveTiming::ResponseTimeout(0), 2 * kSecond);
}

TEST(LeaseKeepAliveTest, GoodAnswerExtendsTheDeadlineFromTheSendTimeAndReachesEveryReceiver) {
  State state(7, 5 * kSecond, 0);
  std::vector<std::string> calls;
  ASSERT_TRUE(state.AddReceiver(
      [&calls](const LeaseKeepAliveResult& r) { calls.push_back("a" + std::to_string(r.ttl)); }));
  ASSERT_TRUE(state.AddReceiver(
      [&calls](const LeaseKeepAliveResult& r) { calls.push_back("b" + std::to_string(r.ttl)); }));

  const int64_t sent = 100 * kSecond;
  const int64_t received = sent + 20 * kMs;
  const int64_t next = state.SetResult(Good(7, 3), sent, received);
  EXPECT_EQ(next, sent + 1 * kSecond);
  EXPECT_EQ(state.deadline(), KeepAliveTiming::LocalDeadline(sent, received, 3));
  EXPECT_EQ(state.ttl_hint(), 3);
  EXPECT_EQ(calls, (std::vector<std::string>{"a3", "b3"}));
  // A TTL of 4 s or more asks for the next renewal a second after the answer.
  EXPECT_EQ(state.SetResult(Good(7, 30), sent, received), received + 1 * kSecond);
  EXPECT_EQ(state.deadline(), received + 28 * kSecond);  // the answer's time + TTL - 2 s

  // An answer that arrives after its renewal interval asks for the next renewal at once.
  EXPECT_EQ(state.SetResult(Good(7, 3), sent, sent + 2 * kSecond), sent + 2 * kSecond);
}

TEST(LeaseKeepAliveTest, TheLossIsDeliveredOnceAndNothingFollowsIt) {
  State state(7, 5 * kSecond, 3);
  std::vector<int> codes;
  ASSERT_TRUE(
      state.AddReceiver([&codes](const LeaseKeepAliveResult& r) { codes.push_back(r.error.Code()); }));
  state.SetResult(Good(7, 3), kSecond, kSecond);

  EXPECT_TRUE(state.Close(Loss(7, 11904)));
  EXPECT_TRUE(state.closed());
  EXPECT_FALSE(state.Close(Loss(7, 11903)));
  EXPECT_EQ(state.SetResult(Good(7, 3), 2 * kSecond, 2 * kSecond), 0);
  EXPECT_FALSE(state.AddReceiver([&codes](const LeaseKeepAliveResult&) { codes.push_back(-1); }));
  EXPECT_EQ(codes, (std::vector<int>{0, 11904}));
}

TEST(LeaseKeepAliveTest, ReceiverAddedDuringADeliveryHearsTheNextOne) {
  State state(7, 5 * kSecond, 3);
  std::vector<std::string> calls;
  bool added = false;
  ASSERT_TRUE(state.AddReceiver([&](const LeaseKeepAliveResult& r) {
    calls.push_back("first:" + std::to_string(r.error.Code()));
    if (!added) {
      added = true;
      state.AddReceiver([&calls](const LeaseKeepAliveResult& later) {
        calls.push_back("late:" + std::to_string(later.error.Code()));
      });
    }
  }));
  state.SetResult(Good(7, 3), kSecond, kSecond);
  state.Close(Loss(7, 11905));
  EXPECT_EQ(calls, (std::vector<std::string>{"first:0", "first:11905", "late:11905"}));
}

TEST(LeaseKeepAliveTest, ConcurrentClosesDeliverOneLoss) {
  for (int round = 0; round < 50; ++round) {
    State state(7, 5 * kSecond, 3);
    std::atomic<int> losses{0};
    ASSERT_TRUE(state.AddReceiver([&losses](const LeaseKeepAliveResult& r) {
      if (r.error) losses.fetch_add(1);
    }));
    std::atomic<int> closers{0};
    std::vector<std::thread> threads;
    for (int code : {11903, 11904, 11905, 11904}) {
      threads.emplace_back([&state, &closers, code] {
        if (state.Close(Loss(7, code))) closers.fetch_add(1);
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(losses.load(), 1);
    EXPECT_EQ(closers.load(), 1);
  }
}

// The objects below are built on a dead channel: what they refuse, they refuse without a server.
TEST(EtcdLeaseRefusalTest, ClosedLeaseObjectRefusesEveryOperation) {
  auto channel = DeadChannel();
  EtcdLease lease(etcdserverpb::Lease::NewStub(channel), NoAuth(channel));
  ASSERT_TRUE(lease.Close().Ok());
  EXPECT_EQ(lease.Grant(5).Get().error.Message(), "Grant operation not permitted");
  EXPECT_EQ(lease.Revoke(1).Get().error.Message(), "Revoke operation not permitted");
  EXPECT_EQ(lease.TimeToLive(1).Get().error.Message(), "TimeToLive operation not permitted");
  EXPECT_EQ(lease.Leases().Get().error.Message(), "Leases operation not permitted");
  EXPECT_EQ(lease.Leases().Get().error.Code(), 1);
  EXPECT_EQ(lease.KeepAlive(1, [](const LeaseKeepAliveResult&) {}).Code(), 1);
  EXPECT_TRUE(lease.Close().Ok());
}

TEST(EtcdLeaseRefusalTest, KeepAliveWithoutServerEndsInOneLoss) {
  auto channel = DeadChannel();
  std::atomic<int> losses{0};
  {
    EtcdLease lease(etcdserverpb::Lease::NewStub(channel), NoAuth(channel));
    ASSERT_TRUE(lease
                    .KeepAlive(42,
                               [&losses](const LeaseKeepAliveResult& r) {
                                 if (r.error) losses.fetch_add(1);
                               })
                    .Ok());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (losses.load() == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(losses.load(), 1);
}

// Every call of a client may grant and revoke a lease (an entity lock's): what the lease object keeps of
// a grant for a later keep-alive goes with the revoke, or once the TTL has passed when nobody revokes
// it, so a flood leaves the table as small as the grants of one TTL that are still unrevoked.
TEST(EtcdLeaseGrantTableTest, RevokedAndLapsedGrantsLeaveTheTable) {
  if (!SyncPoint::Compiled()) GTEST_SKIP() << "built without TARN_SYNC_POINTS";
  testutil::AnsweringLeaseService service(20);
  FakeEtcdServer server({&service});
  auto clock = std::make_shared<FakeClock>();
  SyncPointScope scope;
  EtcdLease lease(etcdserverpb::Lease::NewStub(server.channel()), server.NoAuth(), clock);
  constexpr int kGrants = 300;
  for (int i = 0; i < kGrants; ++i) {
    const LeaseGrantResult granted = lease.Grant(20).Get();
    ASSERT_TRUE(granted.error.Ok()) << granted.error;
    lease.Revoke(granted.id).Get();  // the fake answers no revoke: the table forgets the grant all the same
  }
  EXPECT_EQ(lease.GrantedCount(), 0u);

  for (int i = 0; i < kGrants; ++i) ASSERT_TRUE(lease.Grant(20).Get().error.Ok());
  EXPECT_EQ(lease.GrantedCount(), static_cast<size_t>(kGrants));
  // An expiry pass that sees the TTL over drops them.
  const int passes = SyncPoint::Get()->Count("EtcdLease::ExpiryPass");
  clock->Advance(std::chrono::seconds(21));
  ASSERT_TRUE(SyncPoint::Get()->WaitForCount("EtcdLease::ExpiryPass", passes + 1));
  EXPECT_EQ(lease.GrantedCount(), 0u);
}

// The lines each grant and each revoke writes stay within their call site's limit, whatever the flood.
TEST(EtcdLeaseGrantTableTest, GrantAndRevokeLinesAreRateLimited) {
  testutil::AnsweringLeaseService service(20);
  FakeEtcdServer server({&service});
  EtcdLease lease(etcdserverpb::Lease::NewStub(server.channel()), server.NoAuth());
  // A window an earlier call opened at these sites ends first: this flood's lines start one of their own.
  const int64_t earlier_s = LogLimitRecorder::GetTimeS();
  while (LogLimitRecorder::GetTimeS() - earlier_s < EtcdLease::kCallLogWindowS) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  common::testutil::LogCapture logs;
  const int64_t first_s = LogLimitRecorder::GetTimeS();
  for (uint64_t i = 0; i < 3 * EtcdLease::kCallLogLines; ++i) {
    const LeaseGrantResult granted = lease.Grant(20).Get();
    ASSERT_TRUE(granted.error.Ok()) << granted.error;
    lease.Revoke(granted.id).Get();
  }
  const uint64_t windows =
      static_cast<uint64_t>((LogLimitRecorder::GetTimeS() - first_s) / EtcdLease::kCallLogWindowS + 1);
  const std::string marker =
      "[" + std::to_string(EtcdLease::kCallLogLines) + "/" + std::to_string(EtcdLease::kCallLogWindowS) + ":";
  for (const char* line : {"Grant ttl:", "Grant success. lease:", "Revoke lease:", "Revoke success. lease:"}) {
    SCOPED_TRACE(line);
    uint64_t count = 0;
    uint64_t unmarked = 0;  // records the limiter did not count
    for (const std::string& record : logs.FullRecords()) {
      if (record.find(line) == std::string::npos) continue;
      ++count;
      unmarked += record.find(marker) == std::string::npos;
    }
    EXPECT_GT(count, 0u);
    EXPECT_EQ(unmarked, 0u);
    EXPECT_LE(count, EtcdLease::kCallLogLines * windows);
  }
}

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
