// The coordinator client base, its forwarders and the default key-value operations.
#include "common/coordinator/client.h"

#include <utility>

#include "common/error.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {

namespace {

// Client passes each call on to the service object it owns and, when that object is null, answers
// for it with this error. Direct calls return the error, asynchronous ones return a future that is
// already complete and carries it, and BeginTxn returns null instead. The service pointers are
// tested and used without a lock, so they have to be in place before the client is shared between
// threads.
Error NotSupported() { return Error(-1, "Not Support"); }

template <typename Result>
future::Future<Result> NotSupportedFuture() {
  // Works for any result type that can be default-constructed and has an error member; the other
  // fields keep their defaults.
  Result result;
  result.error = NotSupported();
  return future::MakeReadyFuture(std::move(result));
}

}  // namespace

// ---- KV defaults ----

future::Future<BatchPutResult> KV::BatchPut(const std::vector<KeyValue>& /*kvs*/,
                                            std::initializer_list<OpOption> /*options*/) {
  // Reached when a KV class does not override the batch call. Nothing is written, so the caller
  // has to fall back to single puts itself.
  BatchPutResult result;
  result.error = Error(error::kNetFuncIsNotImplementedInServer);
  return future::MakeReadyFuture(std::move(result));
}

future::Future<BatchGetResult> KV::BatchGet(const std::vector<Slice<unsigned char>>& /*keys*/,
                                            std::initializer_list<OpOption> /*options*/) {
  BatchGetResult result;
  result.error = Error(error::kNetFuncIsNotImplementedInServer);
  return future::MakeReadyFuture(std::move(result));
}

// ---- Client ----

Client::~Client() {
  // The explicit resets keep this order even if the member declarations are rearranged. They run
  // after a derived client's own members are gone, so the destructors of the service objects must
  // not use those members.
  lock_.reset();
  lease_.reset();
  watcher_.reset();
  kv_.reset();
}

int Client::Completion(int /*n*/) { return 0; }

void Client::WrapKV(const std::function<std::unique_ptr<KV>(std::unique_ptr<KV>)>& wrap) {
  // kv_ is empty while wrap runs, and wrap receives null if there was no key-value object.
  // Whatever it returns is installed, so returning null turns the key-value service off.
  kv_ = wrap(std::move(kv_));
}

// Null can mean a missing key-value object or one without transactions, so callers test the
// pointer before using it.
std::unique_ptr<Txn> Client::BeginTxn() { return kv_ ? kv_->BeginTxn() : nullptr; }

future::Future<OpResult> Client::Do(const Op& op) {
  if (!kv_) {
    // The error travels inside the transaction result from which the OpResult is built, so that is
    // where a caller finds it.
    auto* txn = new TxnResult();
    txn->error = NotSupported();
    return future::MakeReadyFuture(OpResult(txn));
  }
  return kv_->Do(op);
}

Error Client::CloseWatch(int64_t watch_id) { return watcher_ ? watcher_->Close(watch_id) : NotSupported(); }

Error Client::CloseWatch() { return watcher_ ? watcher_->Close() : NotSupported(); }

Error Client::WatchKey(const std::string& key, const std::string& watcher_id, WatchKeyCallback callback,
                       void* context) {
  // Without a watcher the callback is not called and context is not touched, so the caller still
  // has to release what context points to.
  return watcher_ ? watcher_->WatchKey(key, watcher_id, callback, context) : NotSupported();
}

Error Client::CancelWatch(const std::string& key, const std::string& watcher_id) {
  return watcher_ ? watcher_->CancelWatch(key, watcher_id) : NotSupported();
}

Error Client::ListWatch(const std::string& key, std::vector<std::string>* watcher_ids) {
  // Without a watcher the output vector keeps its old contents, so check the error before reading
  // it.
  return watcher_ ? watcher_->ListWatch(key, watcher_ids) : NotSupported();
}

Error Client::NotifyKeyWatcher(const std::string& key, const void* data, int length,
                               WatchEvent::EventType type, NotifyKeyWatcherCallback callback, void* context) {
  return watcher_ ? watcher_->NotifyKeyWatcher(key, data, length, type, callback, context) : NotSupported();
}

future::Future<LeaseGrantResult> Client::Grant(int64_t ttl) {
  return lease_ ? lease_->Grant(ttl) : NotSupportedFuture<LeaseGrantResult>();
}

future::Future<LeaseRevokeResult> Client::Revoke(int64_t id) {
  return lease_ ? lease_->Revoke(id) : NotSupportedFuture<LeaseRevokeResult>();
}

future::Future<LeaseTimeToLiveResult> Client::TimeToLive(int64_t id) {
  return lease_ ? lease_->TimeToLive(id) : NotSupportedFuture<LeaseTimeToLiveResult>();
}

future::Future<LeaseLeasesResult> Client::Leases() {
  return lease_ ? lease_->Leases() : NotSupportedFuture<LeaseLeasesResult>();
}

Error Client::KeepAlive(int64_t id, std::function<void(const LeaseKeepAliveResult&)> callback) {
  // Without a lease service the callback is dropped uncalled, and the returned error is the only
  // sign that nothing keeps the lease alive.
  return lease_ ? lease_->KeepAlive(id, std::move(callback)) : NotSupported();
}

Error Client::CloseLease() { return lease_ ? lease_->Close() : NotSupported(); }

future::Future<LockResult> Client::AcquireLock(const Slice<unsigned char>& key, int64_t ttl,
                                               std::function<void(const std::string&, int)> callback) {
  // Without a lock service the callback is likewise never called; the failure shows only in the
  // future.
  return lock_ ? lock_->AcquireLock(key, ttl, std::move(callback)) : NotSupportedFuture<LockResult>();
}

future::Future<UnlockResult> Client::Unlock(const Slice<unsigned char>& lock_key) {
  return lock_ ? lock_->Unlock(lock_key) : NotSupportedFuture<UnlockResult>();
}

}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
