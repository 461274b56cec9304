// The lease and election timing on a fake clock against in-process fake etcd services: a lease whose
// renewals go unanswered is lost exactly once, just past its local deadline; campaign attempts that
// time out are repeated exactly one pause later. Each runs in milliseconds of real time, and waits for
// what the threads it drives have done (sync points, the clock's waiters and timers), never for time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/coordinator/etcd/etcd_election.h"
#include "common/coordinator/etcd/etcd_fake_server_testutil.h"
#include "common/coordinator/etcd/etcd_lease.h"
#include "common/error.h"
#include "common/log/log_capture_testutil.h"
#include "common/sync_point.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace {

using testutil::Eventually;
using testutil::FakeEtcdServer;
using common::testutil::LogCapture;
using namespace std::chrono_literals;

constexpr int64_t kSecond = 1000000000LL;

// One pass of the expiry thread and one of the schedule thread per step: the step ends once the
// passes that saw the new time are over. (A schedule thread left behind would see an overdue renewal
// only at the deadline, and the stream it then replaces would wait for a later pass.) It starts once
// both threads wait for a pass still ahead, past their sleep before the first lease: a thread still in
// that sleep, or still in a pass that an earlier move started, would not answer this move with exactly
// one pass. And once every renewal write is done: a stream takes one write at a time, and the next
// renewal may fall in this step, while a write's completion can come after its answer.
void LeasePassStep(SyncPoint* sync, FakeClock* clock) {
  auto waiting = [&] {
    const std::optional<int64_t> earliest = clock->EarliestWaitNs();
    return sync->Count("EtcdLease::ExpiryWaits") > 0 && sync->Count("EtcdLease::ScheduleWaits") > 0 &&
           clock->Waiters() == 2 && earliest && *earliest > clock->NowNs();
  };
  ASSERT_TRUE(Eventually(waiting)) << "the pass threads do not both wait for their next pass";
  ASSERT_TRUE(Eventually([&] {
    return sync->Count("EtcdLease::RenewalWriteDone") == sync->Count("EtcdLease::RenewalWrite");
  })) << "a renewal write is still outstanding";
  const int expiry_passes = sync->Count("EtcdLease::ExpiryPass");
  const int schedule_passes = sync->Count("EtcdLease::SchedulePass");
  clock->Advance(EtcdLease::kPassInterval);
  ASSERT_TRUE(sync->WaitForCount("EtcdLease::ExpiryPass", expiry_passes + 1));
  ASSERT_TRUE(sync->WaitForCount("EtcdLease::SchedulePass", schedule_passes + 1));
}

// A fake etcd serving one lease service, a lease over it on the fake clock, and the keep-alive results
// its receiver heard. The lease goes first, then the sync points, the server and the results.
class EtcdLeaseFakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SyncPoint::Compiled()) GTEST_SKIP() << "built without TARN_SYNC_POINTS";
  }

  // Serves a Service made of `args`, opens the lease and waits for its first passes.
  template <typename Service, typename... Args>
  Service* Start(Args&&... args) {
    auto service = std::make_unique<Service>(std::forward<Args>(args)...);
    Service* raw = service.get();
    service_ = std::move(service);
    server_ = std::make_unique<FakeEtcdServer>(std::vector<grpc::Service*>{raw});
    lease_ = std::make_unique<EtcdLease>(etcdserverpb::Lease::NewStub(server_->channel()), server_->NoAuth(), clock_);
    EXPECT_TRUE(sync_->WaitForCount("EtcdLease::ExpiryPass", 1));
    EXPECT_TRUE(sync_->WaitForCount("EtcdLease::SchedulePass", 1));
    return raw;
  }

  // A lease over a channel to no etcd at all: every stream it opens fails to open.
  void StartWithoutServer() {
    auto channel = testutil::DeadChannel();
    lease_ = std::make_unique<EtcdLease>(etcdserverpb::Lease::NewStub(channel), testutil::NoAuth(channel), clock_);
    EXPECT_TRUE(sync_->WaitForCount("EtcdLease::ExpiryPass", 1));
    EXPECT_TRUE(sync_->WaitForCount("EtcdLease::SchedulePass", 1));
  }

  void Step() { LeasePassStep(sync_, clock_.get()); }

  // Once an open has failed: the next attempt waits `pause` on the clock, no less. The pause's timer
  // fires inside Advance, and the attempt then runs on the completion thread, whose failure may take
  // the next pause's timer at once: the attempt itself is what shows the pause over.
  void ExpectReopenAfter(std::chrono::milliseconds pause) {
    const int reopens = sync_->Count("EtcdLease::ReopenDue");
    ASSERT_TRUE(Eventually([&] { return clock_->PendingTimers() == 1; })) << "no reopen waits";
    clock_->Advance(pause - 1ms);
    EXPECT_EQ(clock_->PendingTimers(), 1u) << "reopened before " << pause.count() << " ms";
    clock_->Advance(1ms);
    EXPECT_TRUE(sync_->WaitForCount("EtcdLease::ReopenDue", reopens + 1))
        << "not reopened at " << pause.count() << " ms";
  }

  std::function<void(const LeaseKeepAliveResult&)> Receiver() {
    return [this](const LeaseKeepAliveResult& result) {
      std::lock_guard<std::mutex> lock(mu_);
      heard_.push_back(result);
    };
  }

  std::vector<LeaseKeepAliveResult> Heard() {
    std::lock_guard<std::mutex> lock(mu_);
    return heard_;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  SyncPoint* sync_ = SyncPoint::Get();
  std::mutex mu_;
  std::vector<LeaseKeepAliveResult> heard_;  // guarded by mu_; outlives the lease, whose end may deliver
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<FakeEtcdServer> server_;
  SyncPointScope scope_;
  std::unique_ptr<EtcdLease> lease_;
};

TEST_F(EtcdLeaseFakeClockTest, UnansweredLeaseIsLostOnceJustPastItsDeadline) {
  testutil::SilentLeaseService* service = Start<testutil::SilentLeaseService>();
  const int64_t deadline = clock_->NowNs() + 3 * kSecond;
  ASSERT_TRUE(lease_->KeepAlive(42, Receiver(), deadline).Ok());
  // The first renewal goes out at the schedule thread's first pass after the stream is open.
  ASSERT_TRUE(sync_->WaitForCount("EtcdLease::StreamOpened", 1));
  Step();
  ASSERT_TRUE(Eventually([&] { return service->renewals() >= 1; }));
  // Up to the deadline itself: the renewal's answer is overdue after 2 s and the stream is replaced,
  // which the receiver does not hear about.
  while (clock_->NowNs() < deadline) Step();
  ASSERT_EQ(clock_->NowNs(), deadline);
  EXPECT_TRUE(Heard().empty());
  EXPECT_TRUE(Eventually([&] { return service->streams() >= 2; }));
  Step();
  // Past it: the loss comes (from the expiry pass or the keep-alive pass, whichever sees it first).
  ASSERT_TRUE(Eventually([&] { return !Heard().empty(); }));
  Step();
  const std::vector<LeaseKeepAliveResult> heard = Heard();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].error.Code(), tarn::error::kCoordLeaseExpiredClosed);
  EXPECT_EQ(heard[0].id, 42);
  EXPECT_EQ(heard[0].ttl, 0);
  EXPECT_EQ(lease_->KeepAliveCount(), 0u);
  // Nothing more, not even at destruction.
  lease_.reset();
  EXPECT_EQ(Heard().size(), 1u);
}

// The master registers its keep-alive after its grant, its candidate key and its observation: a start
// that takes most of the TTL must hear the renewal's answer, not a loss.
TEST_F(EtcdLeaseFakeClockTest, KeepAliveRegisteredLateAfterTheGrantIsRenewedNotLost) {
  Start<testutil::AnsweringLeaseService>(6);
  const LeaseGrantResult grant = lease_->Grant(6).Get();
  ASSERT_TRUE(grant.error.Ok()) << grant.error;
  // 5.5 s after the grant: past its local deadline (sent + 6 s - 1 s), inside etcd's TTL.
  const int64_t registered_at = clock_->NowNs() + 5500 * kSecond / 1000;
  while (clock_->NowNs() < registered_at) Step();
  ASSERT_TRUE(lease_->KeepAlive(grant.id, Receiver()).Ok());
  ASSERT_TRUE(sync_->WaitForCount("EtcdLease::StreamOpened", 1));
  // Within the 2 s provisional deadline of a keep-alive that has no answer yet.
  while (clock_->NowNs() < registered_at + 1500 * kSecond / 1000 && Heard().empty()) Step();
  ASSERT_TRUE(Eventually([&] { return !Heard().empty(); }));
  const std::vector<LeaseKeepAliveResult> heard = Heard();
  EXPECT_TRUE(heard[0].error.Ok()) << heard[0].error;
  EXPECT_EQ(heard[0].id, grant.id);
  EXPECT_EQ(heard[0].ttl, 6);
  EXPECT_EQ(lease_->KeepAliveCount(), 1u);
}

// A member that goes away ends the stream it was answering; the keep-alive goes on on a new stream at
// once, not a pass later, and the receiver hears only answers.
TEST_F(EtcdLeaseFakeClockTest, AnAnsweredStreamThatBreaksIsReplacedAtOnce) {
  testutil::AnsweringLeaseService* service = Start<testutil::AnsweringLeaseService>(6);
  service->EndFirstStreamAfter(1);
  const LeaseGrantResult grant = lease_->Grant(6).Get();
  ASSERT_TRUE(grant.error.Ok()) << grant.error;
  ASSERT_TRUE(lease_->KeepAlive(grant.id, Receiver()).Ok());
  ASSERT_TRUE(sync_->WaitForCount("EtcdLease::StreamOpened", 1));
  Step();
  ASSERT_TRUE(sync_->WaitForCount("EtcdLease::RenewalScheduled", 1));
  // The second renewal is due a second after the first was sent; the stream ends under it.
  Step();
  Step();
  ASSERT_TRUE(Eventually([&] { return service->renewals() == 2; }));
  // No pass runs from here on (the clock stands still): only the failure itself may open the stream.
  EXPECT_TRUE(Eventually([&] { return service->streams() == 2; }));
  ASSERT_TRUE(sync_->WaitForCount("EtcdLease::StreamOpened", 2));
  Step();
  ASSERT_TRUE(Eventually([&] { return Heard().size() == 2; }));
  for (const LeaseKeepAliveResult& result : Heard()) EXPECT_TRUE(result.error.Ok()) << result.error;
  EXPECT_EQ(lease_->KeepAliveCount(), 1u);
}

// After a member went away the channel fails opens until it has reconnected to another member: the
// keep-alive opens its stream again after pauses that double from 100 ms, goes on once one opens, and
// the receiver hears only answers.
TEST_F(EtcdLeaseFakeClockTest, AStreamThatFailsToOpenIsOpenedAgainAndTheLeaseStays) {
  Start<testutil::AnsweringLeaseService>(6);
  constexpr int kRefused = 3;
  std::atomic<int> opens{0};
  sync_->SetCallback("EtcdLease::StreamOpen", [&opens](void* refused) {
    if (opens.fetch_add(1) < kRefused) *static_cast<bool*>(refused) = true;
  });
  const LeaseGrantResult grant = lease_->Grant(6).Get();
  ASSERT_TRUE(grant.error.Ok()) << grant.error;
  ASSERT_TRUE(lease_->KeepAlive(grant.id, Receiver()).Ok());
  const std::chrono::milliseconds pauses[kRefused] = {100ms, 200ms, 400ms};
  for (int failure = 1; failure <= kRefused; ++failure) {
    ASSERT_TRUE(sync_->WaitForCount("EtcdLease::StreamOpenFailed", failure));
    ExpectReopenAfter(pauses[failure - 1]);
  }
  ASSERT_TRUE(sync_->WaitForCount("EtcdLease::StreamOpened", 1));
  Step();
  ASSERT_TRUE(sync_->WaitForCount("EtcdLease::RenewalScheduled", 1));
  Step();
  Step();
  ASSERT_TRUE(Eventually([&] { return Heard().size() == 2; }));
  for (const LeaseKeepAliveResult& result : Heard()) EXPECT_TRUE(result.error.Ok()) << result.error;
  EXPECT_EQ(lease_->KeepAliveCount(), 1u);
  EXPECT_EQ(opens.load(), kRefused + 1);
  EXPECT_EQ(sync_->Count("EtcdLease::StreamOpenFailed"), kRefused);
}

// While no stream can be opened the lease lasts until its local deadline, with the pauses between the
// attempts growing to 1 s and the last one just past the deadline; then it is lost once, for the
// failed open.
TEST_F(EtcdLeaseFakeClockTest, ALeaseWhoseStreamNeverOpensIsLostOnceAtItsDeadline) {
  StartWithoutServer();
  const int64_t deadline = clock_->NowNs() + 3 * kSecond;
  ASSERT_TRUE(lease_->KeepAlive(42, Receiver(), deadline).Ok());
  // Attempts at 0, 0.1, 0.3, 0.7, 1.5 and 2.5 s; the next would be at 3.5 s, past the deadline.
  const std::chrono::milliseconds pauses[] = {100ms, 200ms, 400ms, 800ms, 1000ms, 501ms};
  int failures = 0;
  for (const std::chrono::milliseconds pause : pauses) {
    ASSERT_TRUE(sync_->WaitForCount("EtcdLease::StreamOpenFailed", ++failures));
    EXPECT_TRUE(Heard().empty()) << "lost " << (deadline - clock_->NowNs()) / 1000000 << " ms before the deadline";
    ExpectReopenAfter(pause);
  }
  ASSERT_TRUE(Eventually([&] { return !Heard().empty(); }));
  EXPECT_GT(clock_->NowNs(), deadline);
  Step();
  Step();
  const std::vector<LeaseKeepAliveResult> heard = Heard();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].error.Code(), tarn::error::kCoordLeaseExpiredClosed);
  EXPECT_EQ(heard[0].error.Message(), "AsyncLeaseKeepAlive failure.");
  EXPECT_EQ(heard[0].id, 42);
  EXPECT_EQ(lease_->KeepAliveCount(), 0u);
  EXPECT_EQ(sync_->Count("EtcdLease::StreamOpenFailed"), failures);
  lease_.reset();
  EXPECT_EQ(Heard().size(), 1u);
}

// A lease object that never holds a lease (a client that only reads and writes) has nothing to pass
// over: its two threads sleep however far the clock moves, and its first grant puts them back on
// their grid, in time for the renewals of the lease it then keeps alive.
TEST_F(EtcdLeaseFakeClockTest, PassesSleepUntilTheFirstLeaseAndKeepTheirGridAfter) {
  Start<testutil::AnsweringLeaseService>(6);
  const int expiry_passes = sync_->Count("EtcdLease::ExpiryPass");
  const int schedule_passes = sync_->Count("EtcdLease::SchedulePass");
  // Both pass threads wait on the clock, far longer than any pass interval.
  auto asleep = [&] {
    const std::optional<int64_t> earliest = clock_->EarliestWaitNs();
    return clock_->Waiters() == 2 && earliest && *earliest - clock_->NowNs() > 100 * kSecond;
  };
  ASSERT_TRUE(Eventually(asleep));
  for (int i = 0; i < 5; ++i) clock_->Advance(EtcdLease::kPassInterval);
  EXPECT_TRUE(asleep());
  EXPECT_EQ(sync_->Count("EtcdLease::ExpiryPass"), expiry_passes);
  EXPECT_EQ(sync_->Count("EtcdLease::SchedulePass"), schedule_passes);
  const LeaseGrantResult grant = lease_->Grant(6).Get();
  ASSERT_TRUE(grant.error.Ok()) << grant.error;
  ASSERT_TRUE(lease_->KeepAlive(grant.id, Receiver()).Ok());
  ASSERT_TRUE(sync_->WaitForCount("EtcdLease::StreamOpened", 1));
  Step();
  Step();
  Step();
  ASSERT_TRUE(Eventually([&] { return !Heard().empty(); }));
  for (const LeaseKeepAliveResult& result : Heard()) EXPECT_TRUE(result.error.Ok()) << result.error;
}

TEST(EtcdElectionFakeClockTest, TimedOutCampaignAttemptsAreRepeatedOnePauseLater) {
  LogCapture logs;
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
    ASSERT_TRUE(Eventually([&] { return service.campaigns() == attempt && clock->Waiters() == 1; }));
    clock->Advance(EtcdElection::kCampaignPause - 1ms);
    EXPECT_EQ(clock->Waiters(), 1u);
    EXPECT_EQ(service.campaigns(), attempt);
    clock->Advance(1ms);
  }
  ASSERT_TRUE(Eventually(finished));
  EXPECT_EQ(service.campaigns(), 3);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(won[0].error.Ok()) << won[0].error.Message();
  EXPECT_EQ(won[0].leader.name, "/tarn/test/leader");
  EXPECT_EQ(won[0].leader.lease, 77);
  // The first attempt's call id names the campaign: each repetition is logged with the failure before it
  // and its own new call id, and the success with that first id.
  std::vector<std::string> requests;
  std::set<std::string> retry_ids;
  std::vector<std::string> successes;
  const std::regex issued("info\\|Campaign request: call_id=([0-9]+) lease_id=77");
  const std::regex repeated(
      "debug\\|Campaign failed: err=\\{code: 4, msg: \"Deadline Exceeded\"\\} campaign retry call_id=([0-9]+) "
      "trigger_func_key=([0-9]+) election_name=/tarn/test/leader lease_id=77");
  const std::regex won_line("info\\|Campaign success: trigger_func_key=\"([0-9]+)\"");
  std::vector<std::string> trigger_keys;
  for (const std::string& record : logs.Records()) {
    std::smatch match;
    if (std::regex_match(record, match, issued)) requests.push_back(match[1]);
    if (std::regex_match(record, match, repeated)) {
      retry_ids.insert(match[1]);
      trigger_keys.push_back(match[2]);
    }
    if (std::regex_match(record, match, won_line)) successes.push_back(match[1]);
  }
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(retry_ids.size(), 2u);
  EXPECT_EQ(retry_ids.count(requests[0]), 0u);
  EXPECT_EQ(trigger_keys, std::vector<std::string>(2, requests[0]));
  EXPECT_EQ(successes, std::vector<std::string>{requests[0]});
}

// A repetition whose token step fails ends the campaign with the token error, logged with the id the
// repetition was given.
TEST(EtcdElectionFakeClockTest, ARepetitionWithoutATokenEndsTheCampaign) {
  LogCapture logs;
  testutil::TimingOutElectionService service(1);
  testutil::RefusingAuthService auth(0, grpc::Status(grpc::StatusCode::UNKNOWN, "etcdserver: authentication failed"));
  FakeEtcdServer server({&service, &auth});
  auto token = std::make_shared<AuthToken>(server.channel(), AuthToken::Options{});
  ASSERT_TRUE(token->EnableAuth().Ok());
  auto clock = std::make_shared<FakeClock>();
  EtcdElection election(v3electionpb::Election::NewStub(server.channel()), token, "/tarn/test/leader", 80, clock);
  std::mutex mu;
  std::vector<CampaignResult> ended;
  election.Campaign("me").Then([&](future::Future<CampaignResult> f) {
    std::lock_guard<std::mutex> lock(mu);
    ended.push_back(f.Get());
  });
  ASSERT_TRUE(Eventually([&] { return service.campaigns() == 1 && clock->Waiters() == 1; }));
  auth.Refuse(1000);
  token->Reset();
  clock->Advance(EtcdElection::kCampaignPause);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return !ended.empty();
  }));
  EXPECT_EQ(service.campaigns(), 1);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(ended[0].error.Message(), "etcdserver: authentication failed");
    EXPECT_TRUE(ended[0].leader.key.empty());
  }
  std::string retry_id;
  std::string refused_id;
  const std::regex repeated("debug\\|Campaign failed: err=.* campaign retry call_id=([0-9]+) trigger_func_key=1 .*");
  const std::regex refused("error\\|auth token failed: retry call id=([0-9]+)");
  for (const std::string& record : logs.Records()) {
    std::smatch match;
    if (std::regex_match(record, match, repeated)) retry_id = match[1];
    if (std::regex_match(record, match, refused)) refused_id = match[1];
  }
  EXPECT_FALSE(retry_id.empty());
  EXPECT_EQ(refused_id, retry_id);
}

// A campaign with a lease etcd no longer knows can never win: it ends at the first such refusal with
// the lease's loss (11904) instead of being repeated every pause for ever. Other refusals are repeated.
TEST(EtcdElectionFakeClockTest, ACampaignWhoseLeaseEtcdDoesNotKnowEndsAtOnce) {
  struct Case {
    grpc::StatusCode code;
    const char* message;
    bool ends;  // the first refusal ends the campaign
  };
  const Case cases[] = {
      {grpc::StatusCode::NOT_FOUND, "etcdserver: requested lease not found", true},
      {grpc::StatusCode::UNKNOWN, "etcdserver: requested lease not found", true},
      {grpc::StatusCode::NOT_FOUND, "etcdserver: Requested Lease Not Found", true},
      {grpc::StatusCode::NOT_FOUND, "etcdserver: key not found", false},
      {grpc::StatusCode::UNAVAILABLE, "etcdserver: no leader", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testutil::TimingOutElectionService service(1, grpc::Status(c.code, c.message));
    FakeEtcdServer server({&service});
    auto clock = std::make_shared<FakeClock>();
    EtcdElection election(v3electionpb::Election::NewStub(server.channel()), server.NoAuth(),
                          "/tarn/test/leader", 79, clock);
    std::mutex mu;
    std::vector<CampaignResult> ended;
    election.Campaign("me").Then([&](future::Future<CampaignResult> f) {
      std::lock_guard<std::mutex> lock(mu);
      ended.push_back(f.Get());
    });
    auto finished = [&] {
      std::lock_guard<std::mutex> lock(mu);
      return !ended.empty();
    };
    if (c.ends) {
      ASSERT_TRUE(Eventually(finished));
      EXPECT_EQ(clock->PendingTimers(), 0u);
      EXPECT_EQ(clock->Waiters(), 0u);
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_EQ(ended[0].error.Code(), tarn::error::kCoordLeaseExpiredClosed);
      EXPECT_EQ(ended[0].error.Message(), c.message);
    } else {
      // Refused once, repeated one pause later (the refusal logged with the repetition's id), and then won.
      LogCapture logs;
      ASSERT_TRUE(Eventually([&] { return clock->Waiters() == 1; }));
      EXPECT_FALSE(finished());
      clock->Advance(EtcdElection::kCampaignPause);
      ASSERT_TRUE(Eventually(finished));
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_TRUE(ended[0].error.Ok()) << ended[0].error;
      const std::string refusal = "warning|Campaign failed, error code:" + std::to_string(static_cast<int>(c.code)) +
                                  ",error msg:" + c.message + ",campaign retry call_id:";
      const std::string rest = ",trigger_func_key:1,election_name:/tarn/test/leader,lease_id:79";
      int logged = 0;
      for (const std::string& record : logs.Records()) {
        if (record.rfind(refusal, 0) == 0 && record.size() > rest.size() &&
            record.compare(record.size() - rest.size(), rest.size(), rest) == 0) {
          ++logged;
        }
      }
      EXPECT_EQ(logged, 1);
    }
    EXPECT_EQ(service.campaigns(), c.ends ? 1 : 2);
  }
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
    ASSERT_TRUE(Eventually([&] { return clock->Waiters() == 1; }));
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
