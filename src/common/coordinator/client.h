// The backend-neutral coordinator client: the interfaces KV, Lease, Lock, Election and Watcher (Txn
// is in op.h), the Client that owns one object of each, the configuration a backend receives
// (ClientConf). The Builder that turns a backend name into a client is in builder.h; this file names no
// backend.
//
// Thread safety: every operation of every interface may be called from any thread at once; the
// backends serialise internally. Operations answer through futures (future.h) completed on the
// backend's own threads, or through the Error they return; they never throw, except the build-time
// misuse exceptions of op.h and the future misuse exceptions of future.h.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/coordinator/future.h"
#include "common/coordinator/op.h"
#include "common/coordinator/result.h"
#include "common/coordinator/slice.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {

// Option of KV::Compact; nothing applies it.
using CompactOption = std::function<void(int64_t&)>;

// A lease request and its option; nothing applies them.
struct LeaseOp {
  int64_t id = 0;
  bool attached_keys = false;
};
class LeaseOption : public std::function<void(LeaseOp&)> {
 public:
  using std::function<void(LeaseOp&)>::function;
  static LeaseOption WithAttachedKeys() {
    return [](LeaseOp& op) { op.attached_keys = true; };
  }
};

// Key-value operations. Keys and values are shared, not copied, so the caller's bytes stay alive for
// as long as an operation may be repeated.
class KV {
 public:
  virtual ~KV() = default;
  virtual future::Future<PutResult> Put(const Slice<unsigned char>& key, const Slice<unsigned char>& value,
                                        std::initializer_list<OpOption> options) = 0;
  // The base version answers error 11834 at once.
  virtual future::Future<BatchPutResult> BatchPut(const std::vector<KeyValue>& kvs,
                                                  std::initializer_list<OpOption> options);
  virtual future::Future<RangeResult> Get(const Slice<unsigned char>& key,
                                          std::initializer_list<OpOption> options) = 0;
  // The versions of one key, newest first, at most count of them. May block the calling thread.
  virtual future::Future<RangeResult> GetKeyRevisions(const Slice<unsigned char>& key, int count,
                                                      std::initializer_list<OpOption> options) = 0;
  // The base version answers error 11834 at once.
  virtual future::Future<BatchGetResult> BatchGet(const std::vector<Slice<unsigned char>>& keys,
                                                  std::initializer_list<OpOption> options);
  virtual future::Future<DeleteRangeResult> Delete(const Slice<unsigned char>& key,
                                                   std::initializer_list<OpOption> options) = 0;
  virtual future::Future<CompactResult> Compact(int revision,
                                                std::initializer_list<CompactOption> options) = 0;
  // Runs one transaction operation (Op::OpTxn).
  virtual future::Future<OpResult> Do(const Op& op) = 0;
  // Empty when the backend has no transactions.
  virtual std::unique_ptr<Txn> BeginTxn() = 0;
};

class Lease {
 public:
  virtual ~Lease() = default;
  virtual future::Future<LeaseGrantResult> Grant(int64_t ttl) = 0;
  virtual future::Future<LeaseRevokeResult> Revoke(int64_t id) = 0;
  virtual future::Future<LeaseTimeToLiveResult> TimeToLive(int64_t id) = 0;
  virtual future::Future<LeaseLeasesResult> Leases() = 0;
  // The callback receives every keep-alive answer and the loss of the lease.
  virtual Error KeepAlive(int64_t id, std::function<void(const LeaseKeepAliveResult&)> callback) = 0;
  // Ends the keep-alive of every lease.
  virtual Error Close() = 0;
};

class Lock {
 public:
  virtual ~Lock() = default;
  // ttl: seconds of the lease the lock object grants for this lock; the callback receives the lock
  // key and a code.
  virtual future::Future<LockResult> AcquireLock(const Slice<unsigned char>& key, int64_t ttl,
                                                 std::function<void(const std::string&, int)> callback) = 0;
  virtual future::Future<UnlockResult> Unlock(const Slice<unsigned char>& lock_key) = 0;
};

// One election; its name and lease are fixed when it is made (Client::NewElection).
class Election {
 public:
  virtual ~Election() = default;
  // Completes when this client has become leader, or with an error; code 11904 (lease expired) when
  // the coordinator no longer knows the election's lease, so that no campaign can ever win with it.
  virtual future::Future<CampaignResult> Campaign(const std::string& value) = 0;
  virtual future::Future<ProclaimResult> Proclaim(const LeaderKey& leader, const std::string& value) = 0;
  virtual future::Future<ResignResult> Resign(const LeaderKey& leader) = 0;
  virtual future::Future<LeaderResult> Leader(const std::string& name) = 0;
  // The callback receives every leader change.
  virtual Error Observe(const std::string& name, const std::function<void(LeaderResult)>& callback) = 0;
};

// Callbacks of the native backend's key-watch operations.
using WatchKeyCallback = void (*)(void* context, int, std::string, std::string, const WatchEvent&, int*);
using NotifyKeyWatcherCallback = void (*)(void* context, int, std::vector<NotifyResult>, int);

// Watches. The first three operations are the etcd backend's, the last four the native backend's;
// each backend answers the other group with a failure.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Returns the watch id.
  virtual int64_t Watch(const Slice<unsigned char>& key, std::function<void(WatchResult)> callback,
                        std::vector<OpOption> options) = 0;
  virtual Error Close(int64_t watch_id) = 0;
  virtual Error Close() = 0;
  virtual Error WatchKey(const std::string& key, const std::string& watcher_id, WatchKeyCallback callback,
                         void* context) = 0;
  virtual Error CancelWatch(const std::string& key, const std::string& watcher_id) = 0;
  virtual Error ListWatch(const std::string& key, std::vector<std::string>* watcher_ids) = 0;
  virtual Error NotifyKeyWatcher(const std::string& key, const void* data, int length,
                                 WatchEvent::EventType type, NotifyKeyWatcherCallback callback,
                                 void* context) = 0;
};

// The configuration a backend factory receives.
struct ClientConf {
  std::string endpoints;      // the backend's address list as the caller gave it
  std::string load_balancer;  // gRPC load-balancing policy name; empty = gRPC's default
  std::string user;           // coordinator account (settings coordinator_user, coordinator_password)
  std::string password;       // a secret: never logged
  int32_t token_ttl = 300;    // seconds
  bool enable_auth = false;   // enable and use authentication
};

// A coordinator client: owns one key-value, watcher, lease and lock object (a null object when the
// backend does not offer that service). Destruction deletes them in the order lock, lease, watcher,
// key-value, so that the lock (which uses the lease operations) goes first. Shared through
// std::shared_ptr by many threads.
class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  virtual ~Client();

  // A new election object (empty when the backend has no elections).
  virtual std::shared_ptr<Election> NewElection(const std::string& name, int64_t lease) = 0;
  // Drives a backend's transport; the etcd client does nothing and returns 0.
  virtual int Completion(int n);

  KV* kv() const { return kv_.get(); }
  // Replaces the key-value object by what `wrap` makes of it (a decorator that takes it over), so
  // that every caller of kv(), BeginTxn() and Do() goes through the decorator. Only while the client
  // is not shared yet: the pointer is read without a lock.
  void WrapKV(const std::function<std::unique_ptr<KV>(std::unique_ptr<KV>)>& wrap);
  Watcher* watcher() const { return watcher_.get(); }
  Lease* lease() const { return lease_.get(); }
  Lock* lock() const { return lock_.get(); }

  // Forwarders to the owned objects. Those of a service the backend lacks answer code -1
  // "Not Support".
  std::unique_ptr<Txn> BeginTxn();
  future::Future<OpResult> Do(const Op& op);
  Error CloseWatch(int64_t watch_id);
  Error CloseWatch();
  Error WatchKey(const std::string& key, const std::string& watcher_id, WatchKeyCallback callback,
                 void* context);
  Error CancelWatch(const std::string& key, const std::string& watcher_id);
  Error ListWatch(const std::string& key, std::vector<std::string>* watcher_ids);
  Error NotifyKeyWatcher(const std::string& key, const void* data, int length, WatchEvent::EventType type,
                         NotifyKeyWatcherCallback callback, void* context);
  future::Future<LeaseGrantResult> Grant(int64_t ttl);
  future::Future<LeaseRevokeResult> Revoke(int64_t id);
  future::Future<LeaseTimeToLiveResult> TimeToLive(int64_t id);
  future::Future<LeaseLeasesResult> Leases();
  Error KeepAlive(int64_t id, std::function<void(const LeaseKeepAliveResult&)> callback);
  Error CloseLease();
  future::Future<LockResult> AcquireLock(const Slice<unsigned char>& key, int64_t ttl,
                                         std::function<void(const std::string&, int)> callback);
  future::Future<UnlockResult> Unlock(const Slice<unsigned char>& lock_key);

 protected:
  std::unique_ptr<KV> kv_;
  std::unique_ptr<Watcher> watcher_;
  std::unique_ptr<Lease> lease_;
  std::unique_ptr<Lock> lock_;
};

}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
