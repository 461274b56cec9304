// The coordinator client base, its forwarders, the default key-value operations and the builder with
// its backend registry.
#include "common/coordinator/client.h"

#include <exception>
#include <map>

#include "common/configs.h"
#include "common/coordinator/etcd/etcd_client.h"
#include "common/coordinator/tarn_client/tarn_client.h"
#include "common/perf_clock.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {

namespace {

Error NotSupported() { return Error(-1, "Not Support"); }

template <typename Result>
future::Future<Result> NotSupportedFuture() {
  Result result;
  result.error = NotSupported();
  return future::MakeReadyFuture(std::move(result));
}

using Factory = std::shared_ptr<Client> (*)(const ClientConf&);

const std::map<std::string, Factory>& Registry() {
  static const std::map<std::string, Factory> kRegistry = {
      {"etcd", &etcd::NewClient},
      {"tarn", &tarnclient::NewClient},
  };
  return kRegistry;
}

}  // namespace

// ---- KV defaults ----

future::Future<BatchPutResult> KV::BatchPut(const std::vector<KeyValue>& /*kvs*/,
                                            std::initializer_list<OpOption> /*options*/) {
  BatchPutResult result;
  result.error = Error(11834);
  return future::MakeReadyFuture(std::move(result));
}

future::Future<BatchGetResult> KV::BatchGet(const std::vector<Slice<unsigned char>>& /*keys*/,
                                            std::initializer_list<OpOption> /*options*/) {
  BatchGetResult result;
  result.error = Error(11834);
  return future::MakeReadyFuture(std::move(result));
}

// ---- Client ----

Client::~Client() {
  lock_.reset();
  lease_.reset();
  watcher_.reset();
  kv_.reset();
}

int Client::Completion(int /*n*/) { return 0; }

std::unique_ptr<Txn> Client::BeginTxn() { return kv_ ? kv_->BeginTxn() : nullptr; }

future::Future<OpResult> Client::Do(const Op& op) {
  if (!kv_) {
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
  return watcher_ ? watcher_->WatchKey(key, watcher_id, callback, context) : NotSupported();
}

Error Client::CancelWatch(const std::string& key, const std::string& watcher_id) {
  return watcher_ ? watcher_->CancelWatch(key, watcher_id) : NotSupported();
}

Error Client::ListWatch(const std::string& key, std::vector<std::string>* watcher_ids) {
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
  return lease_ ? lease_->KeepAlive(id, std::move(callback)) : NotSupported();
}

Error Client::CloseLease() { return lease_ ? lease_->Close() : NotSupported(); }

future::Future<LockResult> Client::AcquireLock(const Slice<unsigned char>& key, int64_t ttl,
                                               std::function<void(const std::string&, int)> callback) {
  return lock_ ? lock_->AcquireLock(key, ttl, std::move(callback)) : NotSupportedFuture<LockResult>();
}

future::Future<UnlockResult> Client::Unlock(const Slice<unsigned char>& lock_key) {
  return lock_ ? lock_->Unlock(lock_key) : NotSupportedFuture<UnlockResult>();
}

// ---- Builder ----

Builder::Builder(std::string type, std::string endpoints) : type_(std::move(type)) {
  conf_.endpoints = std::move(endpoints);
  conf_.token_ttl = 300;
  conf_.load_balancer.clear();
  Configs configs("coordinator");
  const std::string path = ProcessConfigPath();
  try {
    configs.ReadConfFile(path);
  } catch (const std::exception& e) {
    // Only a file that was named explicitly can fail here; the default path may be absent.
    config_error_ = Error(-1, "cannot read configuration file " + path + ": " + e.what());
    TARN_LOG(coordinator_logger, error) << "coordinator settings: " << config_error_.Message();
  }
  conf_.enable_auth = configs.coordinator_enable_auth;
  conf_.user = configs.coordinator_user;
  conf_.password = configs.coordinator_password;
}

Builder& Builder::UserAuth(std::string user, std::string password) {
  conf_.user = std::move(user);
  conf_.password = std::move(password);
  return *this;
}

Builder& Builder::AuthTokenTTL(int seconds) {
  conf_.token_ttl = seconds;
  return *this;
}

Builder& Builder::LoadBalancer(std::string policy) {
  conf_.load_balancer = std::move(policy);
  return *this;
}

bool Builder::HasBackend(const std::string& type) { return Registry().count(type) > 0; }

std::shared_ptr<Client> Builder::NewClient() {
  const auto found = Registry().find(type_);
  if (found == Registry().end()) return nullptr;
  if (config_error_) {
    TARN_LOG(coordinator_logger, error) << "no coordinator client: " << config_error_.Message();
    return nullptr;
  }
  PerfClock::Init();
  return found->second(conf_);
}

}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
