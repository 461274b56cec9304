// Locks of the etcd client against a real etcd: a second locker waits and gives up after its TTL
// without leaving its lease behind, unlock refuses keys it does not hold, and a lost lease is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/coordinator/etcd/etcd_fixture_testutil.h"
#include "common/coordinator/etcd/integration/etcd_cut_proxy.h"
#include "common/coordinator/etcd/integration/etcd_test_client.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::EtcdServer;
using testing::ObjectsClient;
using testing::Track;
using LossRecorder = testing::Recorder<std::pair<std::string, int>>;

std::set<int64_t> LeaseIds(ObjectsClient* client) {
  const LeaseLeasesResult leases = client->Leases().Get();
  EXPECT_TRUE(leases.error.Ok()) << leases.error;
  std::set<int64_t> ids;
  for (const LeaseStatus& lease : leases.leases) ids.insert(lease.id);
  return ids;
}

// etcd's lock key is the lock name, "/" and the holder's lease id in hexadecimal.
int64_t LeaseOfLockKey(const std::string& key) {
  return static_cast<int64_t>(std::stoull(key.substr(key.rfind('/') + 1), nullptr, 16));
}

class EtcdLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.last_error();
    first_ = std::make_unique<ObjectsClient>(server_.endpoint());
    second_ = std::make_unique<ObjectsClient>(server_.endpoint());
  }

  LossRecorder losses_;
  EtcdServer server_;
  std::unique_ptr<ObjectsClient> first_;
  std::unique_ptr<ObjectsClient> second_;
};

TEST_F(EtcdLockTest, SecondLockerWaitsThenGivesUpAfterItsTtlAndItsLeaseIsGone) {
  const LockResult held = first_->AcquireLock("/locks/a", 10, nullptr).Get();
  ASSERT_TRUE(held.error.Ok()) << held.error;
  const std::string key = held.key.string();
  EXPECT_EQ(key.rfind("/locks/a/", 0), 0u) << key;
  EXPECT_EQ(first_->etcd_lock()->HeldCount(), 1u);
  const std::set<int64_t> before = LeaseIds(first_.get());

  const auto asked_at = std::chrono::steady_clock::now();
  auto waiting = Track(second_->AcquireLock("/locks/a", 2, nullptr));
  EXPECT_FALSE(waiting->WaitForCount(1, milliseconds(1500)));
  ASSERT_TRUE(waiting->WaitForCount(1, seconds(5)));
  const LockResult refused = waiting->entries().front().value;
  EXPECT_GE(std::chrono::steady_clock::now() - asked_at, seconds(2));
  EXPECT_EQ(refused.error.Code(), 11906);
  EXPECT_EQ(refused.error.Message(), "The lock was not obtained within the ttl time, please try again.");
  EXPECT_TRUE(refused.key.empty());
  // The attempt's lease was revoked before the future completed.
  EXPECT_EQ(LeaseIds(first_.get()), before);
  EXPECT_EQ(second_->etcd_lease()->KeepAliveCount(), 0u);

  // Once released, the lock goes to the next caller, and the holder's lease is gone.
  ASSERT_TRUE(first_->Unlock(held.key).Get().error.Ok());
  EXPECT_EQ(first_->etcd_lock()->HeldCount(), 0u);
  EXPECT_EQ(LeaseIds(first_.get()).count(LeaseOfLockKey(key)), 0u);
  const LockResult next = second_->AcquireLock("/locks/a", 5, nullptr).Get();
  ASSERT_TRUE(next.error.Ok()) << next.error;
  ASSERT_TRUE(second_->Unlock(next.key).Get().error.Ok());
}

TEST_F(EtcdLockTest, UnlockRefusesKeysThisObjectDoesNotHold) {
  const LockResult held = first_->AcquireLock("/locks/b", 10, nullptr).Get();
  ASSERT_TRUE(held.error.Ok()) << held.error;
  // The lock name is not the lock key; another object's key is not this object's.
  for (const std::string& wrong : {std::string("/locks/b"), std::string("/locks/b/1234")}) {
    const UnlockResult refused =
        second_->Unlock(Slice<unsigned char>(wrong.data(), static_cast<int>(wrong.size()))).Get();
    EXPECT_EQ(refused.error.Code(), -1);
    EXPECT_EQ(refused.error.Message(), "Unlock non existent lockKey:" + wrong);
  }
  EXPECT_TRUE(second_->Unlock(held.key).Get().error.HasError());
  // The lock is still held: its lease lives.
  EXPECT_EQ(LeaseIds(first_.get()).count(LeaseOfLockKey(held.key.string())), 1u);
  ASSERT_TRUE(first_->Unlock(held.key).Get().error.Ok());
  // A second unlock of the same key is refused as well.
  EXPECT_EQ(first_->Unlock(held.key).Get().error.Code(), -1);
}

TEST_F(EtcdLockTest, LostLeaseIsReportedOnceWithTheLockKey) {
  const LockResult held = first_
                              ->AcquireLock("/locks/c", 10,
                                            [this](const std::string& key, int code) {
                                              losses_.Add({key, code});
                                            })
                              .Get();
  ASSERT_TRUE(held.error.Ok()) << held.error;
  const std::string key = held.key.string();
  // Revoked behind the lock's back: etcd answers the next renewal with TTL 0.
  ASSERT_TRUE(second_->Revoke(LeaseOfLockKey(key)).Get().error.Ok());
  ASSERT_TRUE(losses_.WaitForCount(1, seconds(6)));
  std::this_thread::sleep_for(milliseconds(500));
  const auto reports = losses_.entries();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].value.first, key);
  EXPECT_EQ(reports[0].value.second, 11904);
  EXPECT_EQ(first_->etcd_lock()->HeldCount(), 0u);
  EXPECT_EQ(first_->Unlock(held.key).Get().error.Code(), -1);
}

// etcd grants a lock, and its lease is lost before the lock object has recorded the grant (the
// window is held open here by a continuation that occupies the lock's completion thread): the lock is
// not held, so the acquisition must fail with the loss, never succeed without a lease.
TEST_F(EtcdLockTest, LeaseLostBeforeTheGrantIsRecordedFailsTheAcquisition) {
  const LockResult other = second_->AcquireLock("/locks/f1", 10, nullptr).Get();
  ASSERT_TRUE(other.error.Ok()) << other.error;
  // It waits in etcd for the other holder, so its completion and continuation run on the lock's
  // completion thread.
  future::Future<LockResult> waiting = first_->AcquireLock("/locks/f1", 10, nullptr);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool is_released = false;
  auto release_thread = [&release, &is_released] {
    if (!is_released) release.set_value();
    is_released = true;
  };
  // A failed assertion must not leave the completion thread blocked (the client could not go).
  std::shared_ptr<void> releaser(nullptr, [&release_thread](void*) { release_thread(); });
  waiting.Then([&entered, released](future::Future<LockResult>) {
    entered.set_value();
    released.wait();
  });
  ASSERT_TRUE(second_->Unlock(other.key).Get().error.Ok());
  ASSERT_EQ(entered.get_future().wait_for(seconds(5)), std::future_status::ready);

  const std::set<int64_t> before = LeaseIds(first_.get());
  auto attempt = Track(first_->AcquireLock("/locks/f2", 5, [this](const std::string& key, int code) {
    losses_.Add({key, code});
  }));
  // etcd grants the free lock at once; its answer waits behind the continuation.
  auto stub = etcdserverpb::KV::NewStub(first_->channel());
  auto granted_key = [&stub]() {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + seconds(2));
    etcdserverpb::RangeRequest request;
    request.set_key("/locks/f2/");
    request.set_range_end("/locks/f20");
    etcdserverpb::RangeResponse response;
    return stub->Range(&context, request, &response).ok() && response.kvs_size() == 1;
  };
  int64_t lease = 0;
  for (int i = 0; i < 100 && (lease == 0 || !granted_key()); ++i) {
    for (const int64_t id : LeaseIds(first_.get())) {
      if (before.count(id) == 0) lease = id;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_NE(lease, 0);
  ASSERT_TRUE(granted_key());
  // Revoked behind the lock's back; the keep-alive hears of it on the lease object's threads.
  ASSERT_TRUE(second_->Revoke(lease).Get().error.Ok());
  for (int i = 0; i < 100 && first_->etcd_lease()->KeepAliveCount() > 1; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_EQ(first_->etcd_lease()->KeepAliveCount(), 1u);

  release_thread();
  ASSERT_TRUE(attempt->WaitForCount(1, seconds(5)));
  const LockResult result = attempt->entries().front().value;
  EXPECT_EQ(result.error.Code(), 11904) << result.error;
  EXPECT_EQ(first_->etcd_lock()->HeldCount(), 1u);  // /locks/f1 only
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(losses_.entries().empty());
}

TEST_F(EtcdLockTest, ClosingTheLeasesReportsNothingAndUnlockStillReleases) {
  const LockResult held = first_
                              ->AcquireLock("/locks/d", 10,
                                            [this](const std::string& key, int code) {
                                              losses_.Add({key, code});
                                            })
                              .Get();
  ASSERT_TRUE(held.error.Ok()) << held.error;
  ASSERT_TRUE(first_->CloseLease().Ok());
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(losses_.entries().empty());
  EXPECT_EQ(first_->etcd_lock()->HeldCount(), 1u);
  // The lease object refuses the revoke now; the unlock call still deletes the key.
  ASSERT_TRUE(first_->Unlock(held.key).Get().error.Ok());
  EXPECT_EQ(first_->etcd_lock()->HeldCount(), 0u);
  const LockResult next = second_->AcquireLock("/locks/d", 5, nullptr).Get();
  EXPECT_TRUE(next.error.Ok()) << next.error;
}

// Unlock returns once the revocation of the lock's lease has been answered: with etcd's answers held
// back on the way, the lease's keep-alive has ended by the time Unlock returns.
TEST_F(EtcdLockTest, UnlockReturnsAfterTheRevocationWasAnswered) {
  testing::CutProxy proxy(server_.client_port());
  ASSERT_TRUE(proxy.Start());
  ObjectsClient held_through_proxy(proxy.endpoint());
  const LockResult held = held_through_proxy.AcquireLock("/locks/r", 10, nullptr).Get();
  ASSERT_TRUE(held.error.Ok()) << held.error;
  ASSERT_EQ(held_through_proxy.etcd_lease()->KeepAliveCount(), 1u);
  proxy.Stall(milliseconds(1000));
  future::Future<UnlockResult> unlocked = held_through_proxy.Unlock(held.key);
  EXPECT_EQ(held_through_proxy.etcd_lease()->KeepAliveCount(), 0u);
  EXPECT_EQ(held_through_proxy.etcd_lock()->HeldCount(), 0u);
  EXPECT_TRUE(unlocked.Get().error.Ok());
  EXPECT_EQ(LeaseIds(first_.get()).count(LeaseOfLockKey(held.key.string())), 0u);
}

TEST_F(EtcdLockTest, DestroyingALockWithAPendingAttemptReturnsAtOnce) {
  ASSERT_TRUE(first_->AcquireLock("/locks/e", 10, nullptr).Get().error.Ok());
  auto waiting = Track(second_->AcquireLock("/locks/e", 20, nullptr));
  std::this_thread::sleep_for(milliseconds(300));
  // The first holder keeps its lock: nothing but the destruction ends the attempt, and the bounds are
  // safety nets.
  const auto start = std::chrono::steady_clock::now();
  second_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  ASSERT_TRUE(waiting->WaitForCount(1, seconds(10)));
  EXPECT_TRUE(waiting->entries().front().value.error.HasError());
}

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
