// EtcdLock: the lock interface of the etcd backend (service v3lockpb.Lock).
//
// Every lock is bound to a lease of its own, granted, kept alive and revoked through the owning
// Client. AcquireLock grants a lease of ttl seconds, keeps it alive and asks etcd for the lock with a
// deadline of ttl seconds; the future yields etcd's lock key (which differs from the lock name) or an
// error: 11906 "The lock was not obtained within the ttl time, please try again." when the lock stayed
// held elsewhere. Every attempt that fails after its lease was granted revokes that lease before the
// future completes. Unlock(lock key) revokes the lock's lease and waits for the revocation's answer (at
// most the lease call's bound), then asks etcd to release the key; it refuses a key this object does
// not hold, without contacting etcd. A held lock whose lease is lost
// (any code but 11903, closed by the client's user, and 11905, revoked) is reported once to the
// AcquireLock callback with the lock key and that code, after it has been forgotten. A lease lost
// while its lock is still being acquired (before etcd's answer is recorded) fails the acquisition
// with the loss's code: the lock is never reported held once its lease is gone.
//
// Threading contract: every operation may be called from any thread and, but for Unlock's wait for the
// revocation, returns without waiting for etcd; Unlock must not be called on the lease object's threads,
// which complete that revocation. Lock futures complete on the lock's completion thread or on the lease object's threads; the
// callback runs on the lease object's threads. The Client must outlive this object (it deletes its lock
// before its lease). Destruction cancels the lock calls in flight (their leases are revoked and their
// futures complete with the cancellation), waits for a callback that is running, and guarantees that
// no later grant completion or keep-alive report reaches this object.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <libcuckoo/cuckoohash_map.hh>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_async_call.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "etcd_v3lock.grpc.pb.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {

class EtcdLock : public Lock {
 public:
  using LockStub = v3lockpb::Lock::Stub;
  using LockWindow = AsyncCallWindow<LockStub>;
  using AcquireLockErrorReport = std::function<void(const std::string&, int)>;

  // client: the owner, through which leases are granted, kept alive and revoked; not owned.
  EtcdLock(std::unique_ptr<LockStub> stub, std::shared_ptr<AuthToken> token, Client* client);
  EtcdLock(const EtcdLock&) = delete;
  EtcdLock& operator=(const EtcdLock&) = delete;
  ~EtcdLock() override;

  future::Future<LockResult> AcquireLock(const Slice<unsigned char>& key, int64_t ttl,
                                         AcquireLockErrorReport callback) override;
  future::Future<UnlockResult> Unlock(const Slice<unsigned char>& lock_key) override;

  // Locks held by this object (for tests and diagnostics).
  size_t HeldCount() const { return key_to_lease_.size(); }

 private:
  using LockResponse = AsyncResponse<v3lockpb::LockResponse, LockResult>;

  // What outlives the object for the callbacks that run on the lease object's threads: whether the
  // lock is still there, and how many of them are inside it right now.
  class LifeGuard {
   public:
    explicit LifeGuard(EtcdLock* owner) : owner_(owner) {}
    // The owner while it lives (the caller then must call Exit); null once it is going away.
    EtcdLock* Enter();
    void Exit();
    // Refuses later Enter calls and waits for the current ones to Exit.
    void Retire();

   private:
    EtcdLock* const owner_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool alive_ = true;  // protected by mutex_
    int active_ = 0;     // protected by mutex_
  };

  void SendLockRequest(const std::shared_ptr<LockResponse>& response, const std::string& key, int64_t ttl,
                       const LeaseGrantResult& grant, const AcquireLockErrorReport& callback);
  void OnLockDone(const std::shared_ptr<LockResponse>& response, int64_t lease_id, uint64_t call_id);
  // Revokes the attempt's lease, then completes the lock future with result.
  void RevokeThenComplete(int64_t lease_id, const std::shared_ptr<LockResponse>& response, LockResult result);
  // Ends the acquiring state of a lease; returns the code of a loss seen meanwhile (0 for none).
  int EndAcquiring(int64_t lease_id);
  // The receiver of the keep-alive results of one lock's lease.
  void OnKeepAliveResult(int64_t lease_id, const LeaseKeepAliveResult& result,
                         const AcquireLockErrorReport& callback);

  // Constant after construction.
  const std::shared_ptr<LockWindow> call_window_;
  const std::shared_ptr<AuthToken> auth_token_;
  Client* const client_;
  const std::shared_ptr<LifeGuard> guard_;

  // Concurrent maps, one pair per held lock: lock key <-> lease id. They start small and grow.
  static constexpr size_t kInitialLocks = 64;
  libcuckoo::cuckoohash_map<std::string, int64_t> key_to_lease_{kInitialLocks};
  libcuckoo::cuckoohash_map<int64_t, std::string> lease_to_key_{kInitialLocks};

  // Orders the recording of a granted lock against the report of its lease's loss.
  std::mutex record_mutex_;
  // Leases of lock attempts that are kept alive but whose lock is not recorded yet, with the code of
  // the lease's loss once it is lost (0 until then). Protected by record_mutex_.
  std::unordered_map<int64_t, int> acquiring_;

  std::thread completion_thread_;
};

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
