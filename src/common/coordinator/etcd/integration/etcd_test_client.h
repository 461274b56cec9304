// Test helpers for the etcd lease, lock, election and watch objects against a real etcd: a client
// that owns those objects on one channel of its own, and a recorder of results with waits.
//
// The client is built directly (not through the backend factory), so these tests exercise the
// objects themselves; the recorders must outlive the clients whose objects call them.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_election.h"
#include "common/coordinator/etcd/etcd_lease.h"
#include "common/coordinator/etcd/etcd_lock.h"
#include "common/coordinator/etcd/etcd_watch.h"
#include "etcd_rpc.grpc.pb.h"
#include "etcd_v3election.grpc.pb.h"
#include "etcd_v3lock.grpc.pb.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace testing {

class ObjectsClient : public Client {
 public:
  explicit ObjectsClient(const std::string& endpoint) {
    grpc::ChannelArguments args;
    // Reconnect quickly after a restart of etcd, as the production channel does.
    args.SetInt("grpc.initial_reconnect_backoff_ms", 100);
    args.SetInt("grpc.min_reconnect_backoff_ms", 100);
    args.SetInt("grpc.max_reconnect_backoff_ms", 200);
    channel_ = grpc::CreateCustomChannel(endpoint, grpc::InsecureChannelCredentials(), args);
    token_ = std::make_shared<AuthToken>(channel_, AuthToken::Options{});
    lease_ = std::make_unique<EtcdLease>(etcdserverpb::Lease::NewStub(channel_), token_);
    watcher_ = std::make_unique<EtcdWatcher>(etcdserverpb::Watch::NewStub(channel_), token_);
    lock_ = std::make_unique<EtcdLock>(v3lockpb::Lock::NewStub(channel_), token_, this);
  }

  std::shared_ptr<Election> NewElection(const std::string& name, int64_t lease) override {
    return std::make_shared<EtcdElection>(v3electionpb::Election::NewStub(channel_), token_, name, lease);
  }

  EtcdLease* etcd_lease() const { return static_cast<EtcdLease*>(lease()); }
  EtcdLock* etcd_lock() const { return static_cast<EtcdLock*>(lock()); }
  EtcdWatcher* etcd_watcher() const { return static_cast<EtcdWatcher*>(watcher()); }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<AuthToken> token_;
};

// Collects values handed to callbacks on other threads, with the time each arrived.
template <typename T>
class Recorder {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    T value;
    Clock::time_point at;
  };

  std::function<void(const T&)> Callback() {
    return [this](const T& value) { Add(value); };
  }

  void Add(const T& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(Entry{value, Clock::now()});
    cv_.notify_all();
  }

  // Waits until pred(entries) holds or timeout passes; returns whether it holds.
  bool WaitFor(const std::function<bool(const std::vector<Entry>&)>& pred,
               std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(entries_); });
  }

  bool WaitForCount(size_t count, std::chrono::milliseconds timeout) {
    return WaitFor([count](const std::vector<Entry>& entries) { return entries.size() >= count; }, timeout);
  }

  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

// Records the result of a future when it completes (a future keeps one continuation, so track it
// once and wait on the recorder as often as needed).
template <typename T>
std::shared_ptr<Recorder<T>> Track(const future::Future<T>& future) {
  auto done = std::make_shared<Recorder<T>>();
  future.Then([done](future::Future<T> ready) { done->Add(GetOrError(ready)); });
  return done;
}

// Waits for a future without blocking past timeout: true with *out filled when it completed.
template <typename T>
bool GetWithin(const future::Future<T>& future, std::chrono::milliseconds timeout, T* out) {
  std::shared_ptr<Recorder<T>> done = Track(future);
  if (!done->WaitForCount(1, timeout)) return false;
  *out = done->entries().front().value;
  return true;
}

}  // namespace testing
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
