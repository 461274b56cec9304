// The etcd lock object: lease per lock, the Lock and Unlock calls, loss reports.
#include "common/coordinator/etcd/etcd_lock.h"

#include <chrono>
#include <utility>

#include "common/coordinator/etcd/etcd_util.h"
#include "common/error.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {

namespace {

Error LockGoneError() { return Error(1, "lock object is shutting down"); }

}  // namespace

// ---- LifeGuard ----

EtcdLock* EtcdLock::LifeGuard::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!alive_) return nullptr;
  ++active_;
  return owner_;
}

void EtcdLock::LifeGuard::Exit() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--active_ == 0) cv_.notify_all();
}

void EtcdLock::LifeGuard::Retire() {
  std::unique_lock<std::mutex> lock(mutex_);
  alive_ = false;
  cv_.wait(lock, [this] { return active_ == 0; });
}

// ---- construction ----

EtcdLock::EtcdLock(std::unique_ptr<LockStub> stub, std::shared_ptr<AuthToken> token, Client* client)
    : call_window_(std::make_shared<LockWindow>(std::move(stub))),
      auth_token_(std::move(token)),
      client_(client),
      guard_(std::make_shared<LifeGuard>(this)) {
  TARN_LOG(coordinator_logger, info) << "this:" << static_cast<const void*>(this);
  completion_thread_ = std::thread([this] { call_window_->RunCompletionLoop(); });
}

EtcdLock::~EtcdLock() {
  // From here no grant completion and no keep-alive report reaches this object.
  guard_->Retire();
  key_to_lease_.clear();
  lease_to_key_.clear();
  // Lock calls in flight end as cancelled; their handlers revoke their leases on the way out.
  call_window_->Close();
  if (completion_thread_.joinable()) completion_thread_.join();
}

// ---- AcquireLock ----

future::Future<LockResult> EtcdLock::AcquireLock(const Slice<unsigned char>& key, int64_t ttl,
                                                 AcquireLockErrorReport callback) {
  TARN_LOG(coordinator_logger, debug)
      << "key:" << key.string() << ", ttl:" << ttl << ", callback:" << (callback ? "ptr" : "null");
  auto response = std::make_shared<LockResponse>();
  future::Future<LockResult> future = response->promise.GetFuture();
  std::weak_ptr<LifeGuard> weak_guard = guard_;
  std::string name = key.string();
  client_->Grant(ttl).Then(
      [weak_guard, response, name, ttl, callback](future::Future<LeaseGrantResult> grant) {
        const LeaseGrantResult granted = GetOrError(grant);
        std::shared_ptr<LifeGuard> guard = weak_guard.lock();
        EtcdLock* self = guard ? guard->Enter() : nullptr;
        if (self == nullptr) {
          // The lease is not kept alive, so etcd lets it lapse after its TTL.
          TARN_LOG(coordinator_logger, warning)
              << "lock of " << name << " given up: lock object gone, lease:" << granted.id;
          response->promise.SetResult(MakeErrorResult<LockResult>(LockGoneError()));
          return;
        }
        self->SendLockRequest(response, name, ttl, granted, callback);
        guard->Exit();
      });
  return future;
}

void EtcdLock::SendLockRequest(const std::shared_ptr<LockResponse>& response, const std::string& key,
                               int64_t ttl, const LeaseGrantResult& grant,
                               const AcquireLockErrorReport& callback) {
  if (grant.error) {
    TARN_LOG(coordinator_logger, error) << "key:" << key << ",grant failed,error code:" << grant.error.Code()
                                        << ",error msg:" << grant.error.Message();
    response->promise.SetResult(MakeErrorResult<LockResult>(grant.error));
    return;
  }
  const int64_t lease_id = grant.id;
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    acquiring_[lease_id] = 0;
  }
  std::weak_ptr<LifeGuard> weak_guard = guard_;
  Error error =
      client_->KeepAlive(lease_id, [weak_guard, lease_id, callback](const LeaseKeepAliveResult& result) {
        std::shared_ptr<LifeGuard> guard = weak_guard.lock();
        EtcdLock* self = guard ? guard->Enter() : nullptr;
        if (self == nullptr) return;
        self->OnKeepAliveResult(lease_id, result, callback);
        guard->Exit();
      });
  if (error) {
    TARN_LOG(coordinator_logger, error)
        << "lease id:" << lease_id << ",keepalive failed,error code:" << error.Code()
        << ",error msg:" << error.Message();
    RevokeThenComplete(lease_id, response, MakeErrorResult<LockResult>(error));
    return;
  }

  auto request = std::make_shared<v3lockpb::LockRequest>();
  request->set_name(key);
  request->set_lease(lease_id);
  TARN_LOG(coordinator_logger, debug) << "key:" << key << ",lease id:" << lease_id << ",send lock";
  // This may run on the lease object's completion thread (a grant's continuation), which must not
  // wait for a token renewal: StartUnaryCall then sends the lock from the token's thread.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  future::Future<LockResult> attempt = StartUnaryCall<LockStub, v3lockpb::LockResponse, LockResult>(
      call_window_, auth_token_, std::chrono::system_clock::now() + std::chrono::seconds(ttl),
      [request](LockStub* stub, grpc::ClientContext* context, grpc::CompletionQueue* cq) {
        return stub->AsyncLock(context, *request, cq);
      },
      [this, lease_id, sent](const std::shared_ptr<LockResponse>& answer, uint64_t call_id) {
        sent->store(true);
        OnLockDone(answer, lease_id, call_id);
      });
  attempt.Then([response, sent, weak_guard, lease_id](future::Future<LockResult> done) {
    LockResult result = GetOrError(done);
    if (sent->load()) {
      response->promise.SetResult(std::move(result));
      return;
    }
    // Never sent (no token, or the object is closing): the lease kept alive for it must go.
    TARN_LOG(coordinator_logger, error) << "lease id:" << lease_id << ", lock not sent, err=" << result.error;
    std::shared_ptr<LifeGuard> guard = weak_guard.lock();
    EtcdLock* self = guard ? guard->Enter() : nullptr;
    if (self == nullptr) {
      response->promise.SetResult(std::move(result));
      return;
    }
    self->RevokeThenComplete(lease_id, response, std::move(result));
    guard->Exit();
  });
}

void EtcdLock::OnLockDone(const std::shared_ptr<LockResponse>& response, int64_t lease_id, uint64_t call_id) {
  LockResult result = util::FromEtcd(response->status, response->response);
  if (!response->status.ok()) {
    TARN_LOG(coordinator_logger, error)
        << "call_id:" << call_id << ",lease id:" << lease_id
        << ",lock failed,error code:" << static_cast<int>(response->status.error_code())
        << ", error msg:" << response->status.error_message()
        << ", error details:" << response->status.error_details() << ", lock failed.";
    RevokeThenComplete(lease_id, response, std::move(result));
    return;
  }
  const std::string lock_key = result.key.string();
  TARN_LOG(coordinator_logger, debug) << "lease id:" << lease_id << ", lock key:" << lock_key;
  int lost = 0;
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    auto acquiring = acquiring_.find(lease_id);
    if (acquiring != acquiring_.end()) {
      lost = acquiring->second;
      acquiring_.erase(acquiring);
    }
    if (lost == 0) {
      // etcd hands out one key per lease, so a repeat means a confused server: log it and keep the
      // newer pairing rather than end the process.
      if (!key_to_lease_.insert(lock_key, lease_id)) {
        TARN_LOG(coordinator_logger, error) << "lock key:" << lock_key << " already held, lease id:" << lease_id;
        key_to_lease_.insert_or_assign(lock_key, lease_id);
      }
      if (!lease_to_key_.insert(lease_id, lock_key)) {
        TARN_LOG(coordinator_logger, error)
            << "lease id:" << lease_id << " already holds a lock, key:" << lock_key;
        lease_to_key_.insert_or_assign(lease_id, lock_key);
      }
    }
  }
  if (lost != 0) {
    // etcd granted the lock, but its lease is gone (or no longer renewed): the key is or will be
    // deleted, so the lock is not held. The revoke ends a lease etcd may still keep.
    TARN_LOG(coordinator_logger, error) << "lease id:" << lease_id << ", lock key:" << lock_key
                                        << ", lease lost before the lock was recorded, code:" << lost;
    RevokeThenComplete(lease_id, response,
                       MakeErrorResult<LockResult>(
                           Error(lost, "the lock's lease was lost before the lock was held, key:" + lock_key)));
    return;
  }
  response->promise.SetResult(std::move(result));
}

int EtcdLock::EndAcquiring(int64_t lease_id) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  auto acquiring = acquiring_.find(lease_id);
  if (acquiring == acquiring_.end()) return 0;
  const int lost = acquiring->second;
  acquiring_.erase(acquiring);
  return lost;
}

void EtcdLock::RevokeThenComplete(int64_t lease_id, const std::shared_ptr<LockResponse>& response,
                                  LockResult result) {
  EndAcquiring(lease_id);
  auto outcome = std::make_shared<LockResult>(std::move(result));
  client_->Revoke(lease_id).Then([lease_id, response, outcome](future::Future<LeaseRevokeResult> revoked) {
    const LeaseRevokeResult revoke = GetOrError(revoked);
    if (revoke.error) {
      TARN_LOG(coordinator_logger, error)
          << "lease id:" << lease_id << ", revoke failed, err=" << revoke.error;
    } else {
      TARN_LOG(coordinator_logger, debug) << "lease id:" << lease_id << ", revoke ok.";
    }
    response->promise.SetResult(*outcome);
  });
}

void EtcdLock::OnKeepAliveResult(int64_t lease_id, const LeaseKeepAliveResult& result,
                                 const AcquireLockErrorReport& callback) {
  if (result.error.Ok()) {
    TARN_LOG(coordinator_logger, debug) << "lease id:" << lease_id << ", keep alive is ok.";
    return;
  }
  TARN_LOG(coordinator_logger, error)
      << "lease id:" << lease_id << ", keep alive failed, err=" << result.error;
  const int code = result.error.Code();
  std::string lock_key;
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    auto acquiring = acquiring_.find(lease_id);
    if (acquiring != acquiring_.end()) {
      // The lock is not recorded yet: its acquisition fails with this code when etcd answers.
      if (acquiring->second == 0) acquiring->second = code;
      TARN_LOG(coordinator_logger, warning) << "lease id:" << lease_id << ", lost while acquiring, code:" << code;
      return;
    }
    // Revoked through the client: this object revoked it (unlock, failed attempt) or its user did.
    if (code == tarn::error::kCoordLeaseClosedByUserRevoke) return;
    // Closed by the client's user: the locks stay recorded, nothing is reported.
    if (code != tarn::error::kCoordLeaseClosedByUser) {
      if (lease_to_key_.erase_fn(lease_id, [&lock_key](std::string& key) {
            lock_key = key;
            return true;
          })) {
        key_to_lease_.erase(lock_key);
      } else {
        TARN_LOG(coordinator_logger, warning) << "lease id:" << lease_id << ", lock_key empty";
      }
    }
  }
  TARN_LOG(coordinator_logger, debug) << "lease id:" << lease_id << ", lock_key:" << lock_key;
  if (callback && !lock_key.empty()) callback(lock_key, code);
}

// ---- Unlock ----

future::Future<UnlockResult> EtcdLock::Unlock(const Slice<unsigned char>& lock_key) {
  const std::string key = lock_key.string();
  const uint64_t call_id = call_window_->ReserveCallId();
  auto call = std::make_shared<AsyncCall>();
  future::Future<UnlockResult> future;
  if (!AddTokenToContext<UnlockResult>(auth_token_, &call->context, &future)) return future;
  TARN_LOG(coordinator_logger, debug) << "call_id:" << call_id << ",lock_key:" << key;
  int64_t lease_id = 0;
  if (!key_to_lease_.erase_fn(key, [&lease_id](int64_t& found) {
        lease_id = found;
        return true;
      })) {
    TARN_LOG(coordinator_logger, error) << "Unlock non existent lockKey:" << key;
    return future::MakeReadyFuture(
        MakeErrorResult<UnlockResult>(Error(-1, "Unlock non existent lockKey:" + key)));
  }
  // Revoking the lease releases the lock key as well; the unlock call then confirms it.
  const LeaseRevokeResult revoke = GetOrError(client_->Revoke(lease_id));
  if (revoke.error) {
    TARN_LOG(coordinator_logger, error) << "Revoke failed,lease_id:" << lease_id << ",error code:"
                                        << revoke.error.Code() << ",errror msg:" << revoke.error.Message();
  }
  lease_to_key_.erase(lease_id);

  auto response = std::make_shared<AsyncResponse<v3lockpb::UnlockResponse, UnlockResult>>();
  future = response->promise.GetFuture();
  call->on_success = [response] {
    response->promise.SetResult(util::FromEtcd(response->status, response->response));
  };
  // Kept: a deadline. Without one a silent etcd would hold the call, and with it this object's
  // destruction (which waits for the calls in flight), for good.
  call->context.set_deadline(std::chrono::system_clock::now() + kUnaryCallTimeout);
  v3lockpb::UnlockRequest request;
  request.set_key(key);
  const bool started = RegisterAndStartUnary(
      call_window_.get(), call_id, call,
      [&request](LockStub* stub, grpc::ClientContext* context, grpc::CompletionQueue* cq) {
        return stub->AsyncUnlock(context, request, cq);
      },
      &response->response, &response->status);
  if (!started) response->promise.SetResult(MakeErrorResult<UnlockResult>(ClosedError()));
  return future;
}

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
