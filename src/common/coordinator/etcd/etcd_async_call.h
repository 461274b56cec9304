// The call machinery shared by every object of the etcd backend: the call window (stub, completion
// queue, call ids, registry of calls in flight), the call record, the per-call outcome, the token
// step, and the standard way to start a unary call and to retry it after a pause.
//
// Threading contract:
// - Each backend object owns one window and one thread running RunCompletionLoop(); every callback of
//   the window (completion handlers, retry pauses, and the Then() continuations of futures they
//   complete) runs there, one at a time. A callback must never wait for a future of the same window.
// - ReserveCallId, RegisterCall, StartIfOpen, ScheduleAfter and the unary helpers may be called from
//   any thread. A call is registered only once its handlers are set: the completion thread may run
//   them from the moment it finds the call, and the registry's locks are what hands the handlers over
//   to it (the queue's own hand-over is not one a race checker can see).
// - Close() (the owner's destructor) refuses new calls and pauses, cancels the calls in flight and
//   the pending pauses, and shuts the queue down; the completion thread still runs their callbacks
//   (with a cancelled status) and then ends.
//
// Lifetime rule for anything started on a call's context: a unary reader or a stream object lives in
// call memory owned by the context, so it must be destroyed before the context. AsyncCall keeps a
// unary reader in `operation`, which is destroyed before `context`; stream users keep the stream
// beside its context in that same order.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <libcuckoo/cuckoohash_map.hh>

#include "common/assertion.h"
#include "common/clock.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "common/coordinator/future.h"
#include "common/coordinator/result.h"
#include "common/perf_clock.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {

// Deadline of every key-value, transaction, lease and election call (the campaign has its own).
constexpr std::chrono::milliseconds kUnaryCallTimeout{15000};

// The answer of an operation refused because its object is shutting down.
inline Error ClosedError() { return Error(1, "etcd client object is shutting down"); }

// One registered call. Held by the window from registration until the completion thread takes it
// out, by the issuing code while it starts the call, and by the completion thread while a callback
// runs.
struct AsyncCall {
  AsyncCall() = default;
  AsyncCall(const AsyncCall&) = delete;
  AsyncCall& operator=(const AsyncCall&) = delete;

  // Declared first, destroyed last: everything below may live in memory this context owns.
  grpc::ClientContext context;
  // Run when the queue reports the call's event with ok set (every unary call sets it).
  std::function<void()> on_success;
  // Run when the event comes with ok cleared (streams, cancelled pauses).
  std::function<void()> on_failure;
  // The started unary operation (its reader); released with the call, before the context.
  std::shared_ptr<void> operation;
  // Set when the call is a pause (ScheduleAfter) rather than an RPC.
  std::unique_ptr<grpc::Alarm> alarm;
  // For a pause on a clock that keeps its own timers: whether the alarm has been set.
  std::atomic<bool> alarm_set{false};
};

// Per backend object: the owned stub, the completion queue, the call-id counter and the calls in
// flight. Call ids are unique within one window; the id is also the completion tag. Shared by its
// owner (and, for key-value, by every transaction the owner made).
template <typename Stub>
class AsyncCallWindow {
 public:
  // Pauses are measured on `clock`; RPC deadlines are always gRPC's real ones.
  explicit AsyncCallWindow(std::unique_ptr<Stub> stub, std::shared_ptr<Clock> clock = Clock::Real())
      : stub_(std::move(stub)),
        clock_(std::move(clock)),
        lifeline_(std::make_shared<Lifeline>(this)),
        calls_(kInitialCalls) {}
  AsyncCallWindow(const AsyncCallWindow&) = delete;
  AsyncCallWindow& operator=(const AsyncCallWindow&) = delete;

  // An owner normally closes and drains the window itself; a window that is still open here has no
  // completion thread any more, so it drains its own queue.
  ~AsyncCallWindow() {
    if (!closed()) {
      Close();
      void* tag = nullptr;
      bool ok = false;
      while (cq_.Next(&tag, &ok)) {
      }
    }
    calls_.clear();
  }

  Stub* stub() const { return stub_.get(); }
  grpc::CompletionQueue* cq() { return &cq_; }
  static void* Tag(uint64_t call_id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(call_id)); }

  // Takes the next id (the first is 1) without registering anything under it: RegisterCall does that
  // later, once the call's handlers are set.
  uint64_t ReserveCallId() { return next_call_id_.fetch_add(1); }

  // Registers `call` under an id that ReserveCallId gave. Once registered, the completion thread may
  // run its handlers: what is set before is what that thread sees, through the registry's locks.
  void RegisterCall(uint64_t call_id, std::shared_ptr<AsyncCall> call) {
    if (!calls_.insert(call_id, std::move(call))) {
      TARN_LOG(coordinator_logger, error) << "call is:" << call_id << ",already exist.";
    }
  }

  // Takes the call out of the registry; false (and *call untouched) when the id is not registered.
  bool RemoveCall(uint64_t call_id, std::shared_ptr<AsyncCall>* call) {
    return calls_.erase_fn(call_id, [call](std::shared_ptr<AsyncCall>& registered) {
      *call = registered;
      return true;
    });
  }

  // Runs start() under the start gate, so that no call is started on a queue that is shut down.
  // False, without running start(), once the window is closed.
  template <typename Start>
  bool StartIfOpen(Start&& start) {
    std::shared_lock<std::shared_mutex> gate(gate_);
    if (closed_) return false;
    start();
    return true;
  }

  // Runs fire on the completion thread after delay. When the window closes first, runs cancelled
  // there instead. False when the window is closed already; then neither runs.
  bool ScheduleAfter(std::chrono::milliseconds delay, std::function<void()> fire,
                     std::function<void()> cancelled) {
    std::shared_lock<std::shared_mutex> gate(gate_);
    if (closed_) return false;
    const uint64_t call_id = ReserveCallId();
    auto call = std::make_shared<AsyncCall>();
    call->on_success = std::move(fire);
    call->on_failure = std::move(cancelled);
    call->alarm = std::make_unique<grpc::Alarm>();
    // Before the alarm can be set, from here or from the clock's thread (SetPauseAlarm looks it up).
    RegisterCall(call_id, call);
    const int64_t delay_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
    // A clock with timers of its own (a test's fake clock) sets the alarm for "now" when the pause
    // is over on it; Close cancels a pause whose alarm is not set yet.
    auto fire_on_clock = [lifeline = lifeline_, call_id] {
      std::lock_guard<std::mutex> lock(lifeline->mu);
      if (lifeline->window != nullptr) lifeline->window->SetPauseAlarm(call_id);
    };
    if (!clock_->CallAfter(delay_ns, std::move(fire_on_clock))) {
      call->alarm_set.store(true);
      call->alarm->Set(&cq_, std::chrono::system_clock::now() + delay, Tag(call_id));
    }
    return true;
  }

  // Refuses new calls and pauses, cancels the calls in flight (their handlers see a cancelled
  // status) and the pending pauses, and shuts the queue down. Later calls do nothing.
  void Close() {
    {
      // Pauses that end on the clock later find the window gone.
      std::lock_guard<std::mutex> lock(lifeline_->mu);
      lifeline_->window = nullptr;
    }
    std::unique_lock<std::shared_mutex> gate(gate_);
    if (closed_) return;
    closed_ = true;
    std::vector<std::pair<uint64_t, std::shared_ptr<AsyncCall>>> in_flight;
    {
      auto table = calls_.lock_table();
      for (const auto& entry : table) in_flight.emplace_back(entry.first, entry.second);
    }
    for (const auto& [call_id, call] : in_flight) {
      if (!call) continue;
      if (call->alarm) {
        // An alarm that was never set reports nothing when cancelled; set far ahead, it reports the
        // cancellation like any other.
        if (!call->alarm_set.exchange(true)) {
          call->alarm->Set(&cq_, std::chrono::system_clock::now() + std::chrono::hours(24), Tag(call_id));
        }
        call->alarm->Cancel();
      } else {
        call->context.TryCancel();
      }
    }
    cq_.Shutdown();
  }

  bool closed() const {
    std::shared_lock<std::shared_mutex> gate(gate_);
    return closed_;
  }

  // The completion loop of the window's owner: takes each event off the queue, finds its call and
  // runs on_success (ok set) or on_failure (ok cleared). Returns once the queue is shut down and
  // drained. Events whose tag is not a registered call are ignored.
  void RunCompletionLoop() {
    AuthToken::MarkMustNotWait();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
      const uint64_t call_id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tag));
      TARN_LOG(coordinator_logger, trace) << "cq received. call_id:" << call_id << ",ok:" << ok;
      std::shared_ptr<AsyncCall> call;
      if (!RemoveCall(call_id, &call) || !call) continue;
      const std::function<void()>& callback = ok ? call->on_success : call->on_failure;
      if (!callback) {
        TARN_LOG(coordinator_logger, error) << ",ok:" << ok << "call_id:" << call_id << ",no callback.";
        TARN_ASSERT(!"no callback");
      }
      callback();
    }
  }

 private:
  static constexpr size_t kInitialCalls = 256;  // the registry grows as needed

  // What a pause on the clock holds instead of the window, which may be gone when the pause ends.
  struct Lifeline {
    explicit Lifeline(AsyncCallWindow* w) : window(w) {}
    std::mutex mu;
    AsyncCallWindow* window;  // protected by mu; null once the window closes
  };

  // The pause registered under call_id is over on the clock: its alarm fires at once.
  void SetPauseAlarm(uint64_t call_id) {
    std::shared_lock<std::shared_mutex> gate(gate_);
    if (closed_) return;
    std::shared_ptr<AsyncCall> call;
    if (!calls_.find_fn(call_id, [&call](const std::shared_ptr<AsyncCall>& found) { call = found; })) return;
    if (!call || !call->alarm || call->alarm_set.exchange(true)) return;
    call->alarm->Set(&cq_, std::chrono::system_clock::now(), Tag(call_id));
  }

  // Constant after construction.
  const std::unique_ptr<Stub> stub_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<Lifeline> lifeline_;
  grpc::CompletionQueue cq_;

  std::atomic<uint64_t> next_call_id_{1};
  libcuckoo::cuckoohash_map<uint64_t, std::shared_ptr<AsyncCall>> calls_;

  // Shared while a call or pause is being started, exclusive while closing.
  mutable std::shared_mutex gate_;
  bool closed_ = false;  // protected by gate_
};

// The outcome of one call attempt; the operation's future belongs to `promise`. When the last
// reference goes while the promise holds no result, its future reports "Broken promise".
template <typename Resp, typename Result>
struct AsyncResponse {
  grpc::Status status;
  Resp response;
  future::Promise<Result> promise;
};

// ---- results built from an error alone ----

template <typename Result>
Result MakeErrorResult(const Error& error) {
  Result result;
  result.error = error;
  return result;
}

template <>
inline OpResult MakeErrorResult<OpResult>(const Error& error) {
  auto* txn = new TxnResult();
  txn->error = error;
  return OpResult(txn);
}

template <typename Result>
const Error& ErrorOf(const Result& result) {
  return result.error;
}

template <>
inline const Error& ErrorOf<OpResult>(const OpResult& result) {
  return result.GetTxnResult().error;
}

// The result of a completed future; a broken or misused future becomes an error result, so that
// retry chains always deliver something and never let an exception escape a continuation.
template <typename Result>
Result GetOrError(const future::Future<Result>& future) {
  try {
    return future.Get();
  } catch (const std::exception& e) {
    return MakeErrorResult<Result>(Error(-1, e.what()));
  }
}

// ---- token step ----

// Obtains the token and attaches it to context as the metadata entry "token" (nothing when
// authentication is not in use). A failure worth a retry is tried again at once, at most kRetries
// times; the error of the last attempt is returned. Nothing is logged on failure.
template <int kRetries>
Error AddTokenToContextRetry(const std::shared_ptr<AuthToken>& token, grpc::ClientContext* context) {
  const uint64_t start_ns = PerfClock::FioNow();
  int retry = 0;
  while (true) {
    std::string value;
    Error error = token->GetTokenRenewed(&value);
    if (error.Ok()) {
      if (!value.empty() && context != nullptr) context->AddMetadata("token", value);
      const uint64_t elapsed_ms = PerfClock::FioNow() / 1000000 - start_ns / 1000000;
      if (elapsed_ms > 20) {
        TARN_LOG(coordinator_logger, warning) << "slow op: " << elapsed_ms << "ms retry=" << retry;
      }
      return error;
    }
    if (!util::IsWorthRetry(error)) return error;
    if (++retry == kRetries + 1) return error;
  }
}

// The token step of an operation answering Future<T>: true when the token is attached; false when it
// failed, and then *future already holds a result carrying the token error.
template <typename T>
bool AddTokenToContext(const std::shared_ptr<AuthToken>& token, grpc::ClientContext* context,
                       future::Future<T>* future) {
  Error error = AddTokenToContextRetry<3>(token, context);
  if (error.Ok()) return true;
  *future = future::MakeReadyFuture(MakeErrorResult<T>(error));
  return false;
}

// ---- attempts and pauses ----

// Bounds of the repetitions of one operation.
struct RetryPolicy {
  int max_attempts;                           // the first attempt included
  std::chrono::milliseconds initial_backoff;  // pause before the second attempt
  std::chrono::milliseconds max_backoff;      // pauses double up to this
};

// Attempts without a count, with pauses of 0.1, 0.2, 0.4, 0.8 and then 1 s, for as long as the first
// attempt's deadline allows: that rides out an etcd leader election (a few seconds). Kept bounded by
// that deadline where the caller would wait without end: a task on a watched pool that waits longer
// than its watchdog's timeout ends the master, and an unpaused repetition hammers a failing etcd.
constexpr RetryPolicy kDefaultRetryPolicy{std::numeric_limits<int>::max(), std::chrono::milliseconds(100),
                                          std::chrono::milliseconds(1000)};

// Where one operation stands across its attempts: every attempt shares the deadline that the first
// one set, so the caller hears back within that deadline however often the call is repeated.
struct CallAttempt {
  int number = 1;
  std::chrono::system_clock::time_point deadline;

  static CallAttempt First(std::chrono::milliseconds timeout = kUnaryCallTimeout) {
    return CallAttempt{1, std::chrono::system_clock::now() + timeout};
  }
  CallAttempt Next() const { return CallAttempt{number + 1, deadline}; }
  // The pause before the next attempt.
  std::chrono::milliseconds Backoff(const RetryPolicy& policy) const {
    std::chrono::milliseconds pause = policy.initial_backoff;
    for (int i = 1; i < number && pause < policy.max_backoff; ++i) pause *= 2;
    return std::min(pause, policy.max_backoff);
  }
  // Attempts are left and the pause ends before the deadline.
  bool MayRetry(const RetryPolicy& policy) const {
    return number < policy.max_attempts && std::chrono::system_clock::now() + Backoff(policy) < deadline;
  }
};

// The end of a completion handler: completes the operation with `result`, or, when `worth_retry`
// and attempts are left, starts it again after a pause. `reissue` starts the next attempt and
// returns its future, whose result then completes this attempt's promise. An invalid-token error
// resets the shared token first, so the next attempt authenticates again. When the window closes
// during the pause, or is closed already, the operation completes with `result`.
template <typename Stub, typename Resp, typename Result>
void CompleteOrRetry(const std::shared_ptr<AsyncCallWindow<Stub>>& window,
                     const std::shared_ptr<AuthToken>& token,
                     const std::shared_ptr<AsyncResponse<Resp, Result>>& response, Result result,
                     bool worth_retry, const CallAttempt& attempt,
                     std::function<future::Future<Result>(const CallAttempt&)> reissue,
                     const RetryPolicy& policy = kDefaultRetryPolicy) {
  if (!worth_retry) {
    response->promise.SetResult(std::move(result));
    return;
  }
  if (!attempt.MayRetry(policy)) {
    TARN_LOG(coordinator_logger, warning) << "giving up after attempt " << attempt.number
                                          << ", err=" << ErrorOf(result);
    response->promise.SetResult(std::move(result));
    return;
  }
  if (util::IsAuthTokenError(ErrorOf(result))) token->Reset();
  const CallAttempt next = attempt.Next();
  auto last = std::make_shared<Result>(std::move(result));
  const bool scheduled = window->ScheduleAfter(
      attempt.Backoff(policy),
      [response, next, reissue = std::move(reissue)] {
        reissue(next).Then(
            [response](future::Future<Result> done) { response->promise.SetResult(GetOrError(done)); });
      },
      [response, last] { response->promise.SetResult(*last); });
  if (!scheduled) response->promise.SetResult(*last);
}

// What an operation logs around the start of one of its unary calls. Each runs with the call's id,
// on the thread that starts the call; any may be empty.
struct UnaryCallHooks {
  // The call has its id (not registered yet); its token step comes next.
  std::function<void(uint64_t call_id)> reserved;
  // The token step failed: nothing is registered or sent.
  std::function<void(uint64_t call_id, const Error& error)> token_failed;
  // The token is attached and the handler set; the call is registered and its RPC started next.
  std::function<void(uint64_t call_id)> before_send;
  // The RPC has been started.
  std::function<void(uint64_t call_id)> after_send;
};

// Registers `call`, whose handlers are set, under call_id (ReserveCallId) and starts its RPC with
// start(stub, context, cq); the answer lands in *response and *status. Under the window's start gate:
// false, with nothing registered or started, once the window is closed.
template <typename Stub, typename Resp, typename Start>
bool RegisterAndStartUnary(AsyncCallWindow<Stub>* window, uint64_t call_id, const std::shared_ptr<AsyncCall>& call,
                           Start&& start, Resp* response, grpc::Status* status) {
  return window->StartIfOpen([&] {
    window->RegisterCall(call_id, call);
    auto reader = start(window->stub(), &call->context, window->cq());
    auto* raw = reader.get();
    call->operation = std::shared_ptr<void>(std::move(reader));
    raw->Finish(response, status, AsyncCallWindow<Stub>::Tag(call_id));
  });
}

// Starts one unary call on the window: takes its id, runs the token step, sets the deadline and the
// handler that runs on_done(response, call_id) on the completion thread, and only then registers the
// call and starts the RPC with start(stub, context, cq). A failed token step or a closed window
// answers at once without sending; *sent (when given) tells whether the call was started. On a thread
// that must not wait for etcd (AuthToken::MustNotWait) with a token that needs renewing, the call is
// started from the token's renewal thread once the token is fresh, and *sent is set: the call goes out
// unless the renewal fails or the window closes first, which the future then reports. `hooks` run as
// UnaryCallHooks says.
template <typename Stub, typename Resp, typename Result, typename Start>
future::Future<Result> StartUnaryCall(
    const std::shared_ptr<AsyncCallWindow<Stub>>& window, const std::shared_ptr<AuthToken>& token,
    std::chrono::system_clock::time_point deadline, Start start,
    std::function<void(const std::shared_ptr<AsyncResponse<Resp, Result>>&, uint64_t)> on_done,
    bool* sent = nullptr, UnaryCallHooks hooks = {}) {
  if (AuthToken::MustNotWait() && !token->Fresh()) {
    if (sent != nullptr) *sent = true;
    auto deferred = std::make_shared<future::Promise<Result>>();
    future::Future<Result> future = deferred->GetFuture();
    std::weak_ptr<AuthToken> weak_token = token;
    token->RenewThen([window, weak_token, deadline, start, on_done, hooks, deferred](const Error& error) {
      std::shared_ptr<AuthToken> token = weak_token.lock();
      if (!token) {
        deferred->SetResult(MakeErrorResult<Result>(ClosedError()));
        return;
      }
      if (error) {
        // The renewal was this call's token step: it uses up an id like a token step that fails here.
        const uint64_t call_id = window->ReserveCallId();
        if (hooks.reserved) hooks.reserved(call_id);
        if (hooks.token_failed) hooks.token_failed(call_id, error);
        deferred->SetResult(MakeErrorResult<Result>(error));
        return;
      }
      StartUnaryCall<Stub, Resp, Result, Start>(window, token, deadline, start, on_done, nullptr, hooks)
          .Then([deferred](future::Future<Result> done) { deferred->SetResult(GetOrError(done)); });
    });
    return future;
  }
  if (sent != nullptr) *sent = false;
  const uint64_t call_id = window->ReserveCallId();
  auto call = std::make_shared<AsyncCall>();
  if (hooks.reserved) hooks.reserved(call_id);
  const Error token_error = AddTokenToContextRetry<3>(token, &call->context);
  if (token_error) {
    if (hooks.token_failed) hooks.token_failed(call_id, token_error);
    return future::MakeReadyFuture(MakeErrorResult<Result>(token_error));
  }
  auto response = std::make_shared<AsyncResponse<Resp, Result>>();
  future::Future<Result> future = response->promise.GetFuture();
  call->on_success = [response, on_done = std::move(on_done), call_id] { on_done(response, call_id); };
  call->context.set_deadline(deadline);
  if (hooks.before_send) hooks.before_send(call_id);
  const bool started =
      RegisterAndStartUnary(window.get(), call_id, call, start, &response->response, &response->status);
  if (!started) {
    response->promise.SetResult(MakeErrorResult<Result>(ClosedError()));
  } else {
    if (sent != nullptr) *sent = true;
    if (hooks.after_send) hooks.after_send(call_id);
  }
  return future;
}

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
