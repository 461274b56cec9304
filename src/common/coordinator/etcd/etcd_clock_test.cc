// The lease and election timing on a fake clock against in-process fake etcd services: a lease whose
// renewals go unanswered is lost exactly once, just past its local deadline; campaign attempts that
// time out are repeated exactly one pause later. Each runs in milliseconds of real time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "common/clock.h"
#include "common/coordinator/etcd/etcd_election.h"
#include "common/coordinator/etcd/etcd_fake_server_testutil.h"
#include "common/coordinator/etcd/etcd_lease.h"
#include "common/error.h"
#include "common/sync_point.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace {

using testutil::Eventually;
using testutil::FakeEtcdServer;
using namespace std::chrono_literals;

constexpr int64_t kSecond = 1000000000LL;

// One pass of the expiry thread and one of the schedule thread per step: the step ends once the
// passes that saw the new time are over. (A schedule thread left behind would see an overdue renewal
// only at the deadline, and the stream it then replaces would wait for a later pass.)
void LeasePassStep(SyncPoint* sync, FakeClock* clock) {
  const int expiry_passes = sync->Count("EtcdLease::ExpiryPass");
  const int schedule_passes = sync->Count("EtcdLease::SchedulePass");
  clock->Advance(EtcdLease::kPassInterval);
  ASSERT_TRUE(sync->WaitForCount("EtcdLease::ExpiryPass", expiry_passes + 1));
  ASSERT_TRUE(sync->WaitForCount("EtcdLease::SchedulePass", schedule_passes + 1));
}

void WaitFirstLeasePasses(SyncPoint* sync) {
  ASSERT_TRUE(sync->WaitForCount("EtcdLease::ExpiryPass", 1));
  ASSERT_TRUE(sync->WaitForCount("EtcdLease::SchedulePass", 1));
}

TEST(EtcdLeaseFakeClockTest, UnansweredLeaseIsLostOnceJustPastItsDeadline) {
  if (!SyncPoint::Compiled()) GTEST_SKIP() << "built without TARN_SYNC_POINTS";
  testutil::SilentLeaseService service;
  FakeEtcdServer server({&service});
  auto clock = std::make_shared<FakeClock>();
  SyncPoint* sync = SyncPoint::Get();
  SyncPointScope scope;

  std::mutex mu;
  std::vector<LeaseKeepAliveResult> heard;
  {
    EtcdLease lease(etcdserverpb::Lease::NewStub(server.channel()), server.NoAuth(), clock);
    auto step = [&] { LeasePassStep(sync, clock.get()); };
    WaitFirstLeasePasses(sync);
    const int64_t deadline = clock->NowNs() + 3 * kSecond;
    ASSERT_TRUE(lease
                    .KeepAlive(42,
                               [&](const LeaseKeepAliveResult& result) {
                                 std::lock_guard<std::mutex> lock(mu);
                                 heard.push_back(result);
                               },
                               deadline)
                    .Ok());
    // The first renewal goes out at the schedule thread's first pass after the stream is open.
    ASSERT_TRUE(sync->WaitForCount("EtcdLease::StreamOpened", 1));
    step();
    ASSERT_TRUE(Eventually([&] { return service.renewals() >= 1; }));
    // Up to the deadline itself: the renewal's answer is overdue after 2 s and the stream is replaced,
    // which the receiver does not hear about.
    while (clock->NowNs() < deadline) step();
    ASSERT_EQ(clock->NowNs(), deadline);
    {
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_TRUE(heard.empty());
    }
    EXPECT_TRUE(Eventually([&] { return service.streams() >= 2; }));
    step();
    // Past it: the loss comes (from the expiry pass or the keep-alive pass, whichever sees it first).
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(mu);
      return !heard.empty();
    }));
    step();
    {
      std::lock_guard<std::mutex> lock(mu);
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0].error.Code(), tarn::error::kCoordLeaseExpiredClosed);
      EXPECT_EQ(heard[0].id, 42);
      EXPECT_EQ(heard[0].ttl, 0);
    }
    EXPECT_EQ(lease.KeepAliveCount(), 0u);
  }
  // Nothing more, not even at destruction.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(heard.size(), 1u);
}

// The master registers its keep-alive after its grant, its candidate key and its observation: a start
// that takes most of the TTL must hear the renewal's answer, not a loss.
TEST(EtcdLeaseFakeClockTest, KeepAliveRegisteredLateAfterTheGrantIsRenewedNotLost) {
  if (!SyncPoint::Compiled()) GTEST_SKIP() << "built without TARN_SYNC_POINTS";
  testutil::AnsweringLeaseService service(6);
  FakeEtcdServer server({&service});
  auto clock = std::make_shared<FakeClock>();
  SyncPoint* sync = SyncPoint::Get();
  SyncPointScope scope;

  std::mutex mu;
  std::vector<LeaseKeepAliveResult> heard;
  EtcdLease lease(etcdserverpb::Lease::NewStub(server.channel()), server.NoAuth(), clock);
  auto step = [&] { LeasePassStep(sync, clock.get()); };
  WaitFirstLeasePasses(sync);
  const LeaseGrantResult grant = lease.Grant(6).Get();
  ASSERT_TRUE(grant.error.Ok()) << grant.error;
  // 5.5 s after the grant: past its local deadline (sent + 6 s - 1 s), inside etcd's TTL.
  for (int i = 0; i < 55; ++i) step();
  ASSERT_TRUE(lease
                  .KeepAlive(grant.id,
                             [&](const LeaseKeepAliveResult& result) {
                               std::lock_guard<std::mutex> lock(mu);
                               heard.push_back(result);
                             })
                  .Ok());
  ASSERT_TRUE(sync->WaitForCount("EtcdLease::StreamOpened", 1));
  for (int i = 0; i < 15; ++i) {
    step();
    std::lock_guard<std::mutex> lock(mu);
    if (!heard.empty()) break;
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return !heard.empty();
  }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(heard[0].error.Ok()) << heard[0].error;
  EXPECT_EQ(heard[0].id, grant.id);
  EXPECT_EQ(heard[0].ttl, 6);
  EXPECT_EQ(lease.KeepAliveCount(), 1u);
}

TEST(EtcdElectionFakeClockTest, TimedOutCampaignAttemptsAreRepeatedOnePauseLater) {
  testutil::TimingOutElectionService service(2);
  FakeEtcdServer server({&service});
  auto clock = std::make_shared<FakeClock>();
  EtcdElection election(v3electionpb::Election::NewStub(server.channel()), server.NoAuth(), "/tarn/test/leader",
                        77, clock);
  std::mutex mu;
  std::vector<CampaignResult> won;
  election.Campaign("me").Then([&](future::Future<CampaignResult> f) {
    std::lock_guard<std::mutex> lock(mu);
    won.push_back(f.Get());
  });
  auto finished = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return !won.empty();
  };

  for (int attempt = 1; attempt <= 2; ++attempt) {
    // The attempt timed out at etcd; the next one waits for the pause on the clock.
    ASSERT_TRUE(Eventually([&] { return service.campaigns() == attempt && clock->PendingTimers() == 1; }));
    clock->Advance(EtcdElection::kCampaignPause - 1ms);
    EXPECT_EQ(clock->PendingTimers(), 1u);
    EXPECT_EQ(service.campaigns(), attempt);
    clock->Advance(1ms);
  }
  ASSERT_TRUE(Eventually(finished));
  EXPECT_EQ(service.campaigns(), 3);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(won[0].error.Ok()) << won[0].error.Message();
  EXPECT_EQ(won[0].leader.name, "/tarn/test/leader");
  EXPECT_EQ(won[0].leader.lease, 77);
}

TEST(EtcdElectionFakeClockTest, DestroyingTheElectionDuringAPauseEndsTheCampaign) {
  testutil::TimingOutElectionService service(1000);
  FakeEtcdServer server({&service});
  auto clock = std::make_shared<FakeClock>();
  std::mutex mu;
  std::vector<CampaignResult> ended;
  {
    EtcdElection election(v3electionpb::Election::NewStub(server.channel()), server.NoAuth(), "/tarn/test/leader",
                          78, clock);
    election.Campaign("me").Then([&](future::Future<CampaignResult> f) {
      std::lock_guard<std::mutex> lock(mu);
      ended.push_back(f.Get());
    });
    ASSERT_TRUE(Eventually([&] { return clock->PendingTimers() == 1; }));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_FALSE(ended[0].error.Ok());
  }
  // The pause ends after the election is gone: nothing runs.
  clock->Advance(EtcdElection::kCampaignPause);
  EXPECT_EQ(service.campaigns(), 1);
}

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
