// ClientCall: attempts, retries, time-out and completion of one call.
#include "rpc/client_call.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <unordered_map>

#include "errno.pb.h"
#include "rpc/body_codec.h"
#include "rpc/clock.h"
#include "rpc/futex.h"
#include "rpc/log.h"
#include "rpc/protocol.h"
#include "rpc/runtime.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace internal {
namespace {

std::atomic<uint64_t> g_next_cid{1};

// The calls that can be cancelled, by call id, until their completions have run. Sharded: issuing
// and completing such calls from many threads must not meet on one lock.
class CallTable {
 public:
  // Never destroyed: calls may still complete while the process exits.
  static CallTable& Get() {
    static CallTable* table = new CallTable;
    return *table;
  }

  // A controller reused from inside the completion of its previous call issues the next one before
  // the previous one has left: the new call takes the entry over.
  void Add(uint64_t id, const std::shared_ptr<ClientCall>& call) {
    Shard& shard = ShardOf(id);
    std::lock_guard<std::mutex> lock(shard.mu);
    Entry& entry = shard.calls[id];
    entry.call = call.get();
    entry.ref = call;
  }

  void Remove(uint64_t id, const ClientCall* call) {
    Shard& shard = ShardOf(id);
    std::lock_guard<std::mutex> lock(shard.mu);
    auto it = shard.calls.find(id);
    if (it != shard.calls.end() && it->second.call == call) shard.calls.erase(it);
  }

  std::shared_ptr<ClientCall> Find(uint64_t id) {
    Shard& shard = ShardOf(id);
    std::lock_guard<std::mutex> lock(shard.mu);
    auto it = shard.calls.find(id);
    return it == shard.calls.end() ? nullptr : it->second.ref.lock();
  }

 private:
  struct Entry {
    const ClientCall* call = nullptr;
    std::weak_ptr<ClientCall> ref;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<uint64_t, Entry> calls;
  };
  static constexpr size_t kShards = 16;
  Shard& ShardOf(uint64_t id) { return shards_[id % kShards]; }
  Shard shards_[kShards];
};

// The call whose completion this thread is running (calls with a call id only).
thread_local const ClientCall* t_completing = nullptr;

}  // namespace

bool ClientCall::Cancel(uint64_t call_id) {
  if (call_id == 0) return false;
  std::shared_ptr<ClientCall> call = CallTable::Get().Find(call_id);
  // Its own completion cancelling it: that completion is this very thread, already running.
  if (!call || call.get() == t_completing) return false;
  std::unique_lock<std::mutex> lock(call->mu_);
  if (!call->done_) {
    // The response of the current attempt, if it still comes, finds no call registered for it.
    if (call->socket_) call->socket_->handler()->Take(call->attempt_cid_);
    call->CompleteLocked(&lock, ECANCELED, "Call " + std::to_string(call_id) + " was cancelled", false, true);
    // An asynchronous call has completed on this thread; a synchronous caller finishes on its own.
    call->WaitCompleted();
    return true;
  }
  lock.unlock();
  call->WaitCompleted();
  return false;
}

void ClientCall::Completed() {
  if (call_id_ == 0) return;
  CallTable::Get().Remove(call_id_, this);
  // Paired with WaitCompleted: either the canceller sees the flag, or this side sees the canceller.
  completed_.store(1, std::memory_order_seq_cst);
  if (cancel_waiters_.load(std::memory_order_seq_cst) != 0) FutexWake(&completed_, INT_MAX);
}

void ClientCall::WaitCompleted() {
  if (completed_.load(std::memory_order_acquire) != 0) return;
  cancel_waiters_.fetch_add(1, std::memory_order_seq_cst);
  if (completed_.load(std::memory_order_seq_cst) == 0) {
    // The completion may be queued behind the task this thread runs for an event loop.
    Runtime::AboutToBlock();
    while (completed_.load(std::memory_order_seq_cst) == 0) FutexWait(&completed_, 0);
  }
  cancel_waiters_.fetch_sub(1, std::memory_order_seq_cst);
}

ClientCall::ClientCall(std::shared_ptr<ChannelCore> core, Controller* cntl,
                       google::protobuf::Message* response, google::protobuf::Closure* done)
    : core_(std::move(core)), cntl_(cntl), response_(response), done_closure_(done) {}

void ClientCall::Start(std::shared_ptr<ChannelCore> core, const google::protobuf::MethodDescriptor* method,
                       Controller* cntl, const google::protobuf::Message* request,
                       google::protobuf::Message* response, google::protobuf::Closure* done) {
  cntl->error_code_ = 0;
  cntl->error_text_.clear();
  cntl->response_attachment_.clear();
  cntl->begin_us_ = MonotonicUs();
  cntl->end_us_ = 0;
  cntl->remote_side_ = core->server;
  cntl->local_side_ = EndPoint();

  auto call = std::make_shared<ClientCall>(core, cntl, response, done);
  const ChannelOptions& options = core->options;
  call->timeout_ms_ = cntl->has_timeout_ ? cntl->timeout_ms_ : options.timeout_ms;
  call->retries_left_ = cntl->has_max_retry_ ? cntl->max_retry_ : options.max_retry;
  if (call->retries_left_ < 0) call->retries_left_ = 0;
  call->call_id_ = cntl->call_id_;
  if (call->call_id_ != 0) CallTable::Get().Add(call->call_id_, call);

  RpcRequestMeta* req = call->meta_.mutable_request();
  req->set_service_name(method->service()->full_name());
  req->set_method_name(method->name());
  if (cntl->has_log_id_) req->set_log_id(static_cast<int64_t>(cntl->log_id_));
  if (call->timeout_ms_ > 0) req->set_timeout_ms(static_cast<int32_t>(call->timeout_ms_));
  if (cntl->request_stream_ != INVALID_STREAM_ID) {
    call->stream_ = StreamRegistry::Get().Find(cntl->request_stream_);
    if (call->stream_ && !call->stream_->ClaimForCall()) call->stream_.reset();
    if (call->stream_) call->stream_->FillSettings(call->meta_.mutable_stream_settings());
  }

  std::unique_lock<std::mutex> lock(call->mu_);
  if (request == nullptr || !SerializeToIOBuf(*request, &call->message_)) {
    std::string text = request == nullptr ? "Request is null"
                                          : "Missing required fields in request: " +
                                                request->InitializationErrorString();
    call->CompleteLocked(&lock, EREQUEST, text);
  } else if (done == nullptr && Runtime::InEventLoop()) {
    call->CompleteLocked(&lock, EINTERNAL, "Synchronous call from an event-loop thread");
  } else {
    call->attachment_ = cntl->request_attachment_;
    if (call->timeout_ms_ > 0) {
      call->has_deadline_ = true;
      call->deadline_ = Clock::now() + std::chrono::milliseconds(call->timeout_ms_);
      call->timer_id_ = Runtime::Get().timer().Schedule([call] { call->OnTimeout(); }, call->deadline_);
    }
    call->IssueLocked(&lock);
  }
  if (lock.owns_lock()) lock.unlock();

  if (done == nullptr) {
    if (call->finished_.load(std::memory_order_acquire) == 0) {
      // Called from a task an event loop runs itself: let the loop go on without this thread.
      Runtime::AboutToBlock();
      while (call->finished_.load(std::memory_order_acquire) == 0) FutexWait(&call->finished_, 0);
    }
    call->Finish();
    call->Completed();
  }
}

std::shared_ptr<ClientSocket> ClientCall::GetSocket() {
  switch (core_->options.connection_type) {
    case CONNECTION_TYPE_POOLED:
      return core_->group->TakePooled(core_->options.connect_timeout_ms);
    case CONNECTION_TYPE_SHORT:
      return ClientSocket::Connect(core_->server, core_->options.connect_timeout_ms,
                                   core_->options.local_side);
    default:
      return core_->group->Single(core_->options.connect_timeout_ms);
  }
}

void ClientCall::IssueLocked(std::unique_lock<std::mutex>* lock) {
  std::shared_ptr<ClientSocket> socket = GetSocket();
  uint64_t cid = g_next_cid.fetch_add(1, std::memory_order_relaxed);
  attempt_cid_ = cid;
  socket_ = socket;
  if (stream_) stream_->BindForCall(socket->conn_ptr(), socket);
  if (!socket->handler()->Register(cid, shared_from_this())) {
    RetryOrFailLocked(lock, socket->conn()->close_error(), socket->conn()->close_reason());
    return;
  }
  meta_.set_correlation_id(static_cast<int64_t>(cid));
  IOBuf frame;
  PackRpcFrame(&meta_, message_, attachment_, &frame);
  int rc = socket->conn()->Write(&frame);
  if (rc == 0) return;
  socket->handler()->Take(cid);
  if (rc == EOVERCROWDED) {
    CompleteLocked(lock, EOVERCROWDED,
                   "Too many unwritten bytes on the connection to " + endpoint2str(core_->server));
    return;
  }
  std::string reason = socket->conn()->close_reason();
  RetryOrFailLocked(lock, socket->conn()->close_error() != 0 ? socket->conn()->close_error() : rc,
                    reason.empty() ? "Connection to " + endpoint2str(core_->server) + " failed" : reason);
}

void ClientCall::RetryOrFailLocked(std::unique_lock<std::mutex>* lock, int error, const std::string& reason) {
  if (error == 0) error = EFAILEDSOCKET;
  if (retries_left_ > 0 && (!has_deadline_ || Clock::now() < deadline_)) {
    --retries_left_;
    IssueLocked(lock);
    return;
  }
  CompleteLocked(lock, error, reason);
}

void ClientCall::OnResponse(uint64_t cid, Connection* conn, RpcMeta* meta, IOBuf* payload) {
  std::unique_lock<std::mutex> lock(mu_);
  if (done_ || cid != attempt_cid_) return;
  remote_side_ = conn->remote_side();
  local_side_ = conn->local_side();
  got_response_ = true;
  int code = meta->has_response() ? meta->response().error_code() : 0;
  if (code != 0) {
    CompleteLocked(&lock, code, meta->response().error_text());
    return;
  }
  if (!SplitRpcPayload(*meta, payload, &response_attachment_)) {
    CompleteLocked(&lock, ERESPONSE,
                   "Bad attachment_size in response from " + endpoint2str(conn->remote_side()));
    return;
  }
  std::string bad_body;
  if (int code = OpenReceivedBody(*meta, payload, response_attachment_, &bad_body)) {
    CompleteLocked(&lock, code == EREQUEST ? ERESPONSE : code,
                   "Fail to parse response from " + endpoint2str(conn->remote_side()) + ", " + bad_body);
    return;
  }
  response_payload_.swap(*payload);
  CompleteLocked(&lock, 0, std::string());
}

void ClientCall::OnConnectionFailed(uint64_t cid, int error, const std::string& reason) {
  std::unique_lock<std::mutex> lock(mu_);
  if (done_ || cid != attempt_cid_) return;
  RetryOrFailLocked(&lock, error, reason);
}

void ClientCall::OnTimeout() {
  std::unique_lock<std::mutex> lock(mu_);
  if (done_) return;
  timer_id_ = 0;
  if (socket_) socket_->handler()->Take(attempt_cid_);
  CompleteLocked(&lock,
                 ERPCTIMEDOUT,
                 "Reached timeout=" + std::to_string(timeout_ms_) + "ms @" + endpoint2str(core_->server),
                 true);
}

void ClientCall::CompleteLocked(std::unique_lock<std::mutex>* lock, int error, const std::string& text,
                                bool from_timer, bool here) {
  done_ = true;
  error_code_ = error;
  error_text_ = text;
  TimerThread::TaskId timer = from_timer ? 0 : timer_id_;
  timer_id_ = 0;
  std::shared_ptr<ClientSocket> socket = std::move(socket_);
  bool reusable = got_response_;
  bool async = done_closure_ != nullptr;
  pending_timer_ = timer;
  lock->unlock();

  std::shared_ptr<ClientCall> self = shared_from_this();
  if (socket && core_->options.connection_type == CONNECTION_TYPE_POOLED && reusable) {
    core_->group->ReturnPooled(std::move(socket));
  }
  socket.reset();
  if (async && here) {
    Finish();
    Completed();
  } else if (async) {
    finish_task_.call_ = std::move(self);
    Runtime::Get().Dispatch(&finish_task_);
  } else {
    // The waiter holds its own reference, so the call outlives this wake-up.
    finished_.store(1, std::memory_order_release);
    FutexWake(&finished_, 1);
  }
}

void ClientCall::Finish() {
  // The timer's function holds a reference to this call; drop it now rather than at the deadline.
  // Done here, off the event loop, which must not wait for the timers' lock.
  if (pending_timer_ != 0) Runtime::Get().timer().Unschedule(pending_timer_);
  int code = error_code_;
  std::string text = std::move(error_text_);
  if (code == 0 && response_ != nullptr && !ParseFromIOBuf(response_, response_payload_)) {
    code = ERESPONSE;
    text = "Fail to parse response from " + endpoint2str(remote_side_);
  }
  cntl_->end_us_ = MonotonicUs();
  cntl_->error_code_ = code;
  cntl_->error_text_ = std::move(text);
  if (remote_side_.port != 0) cntl_->remote_side_ = remote_side_;
  cntl_->local_side_ = local_side_;
  if (code == 0) cntl_->response_attachment_.swap(response_attachment_);
  response_payload_.clear();
  // Before done: a stream this call did not open is closed (its on_closed runs) by then.
  if (stream_) stream_->OnCallFinished(code == 0);
  if (done_closure_ == nullptr) return;
  if (call_id_ == 0) {
    done_closure_->Run();
    return;
  }
  const ClientCall* outer = t_completing;
  t_completing = this;
  done_closure_->Run();
  t_completing = outer;
}

}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
