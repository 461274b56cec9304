// The etcd lease object: the per-lease keep-alive state, the unary lease calls, Close, construction
// and destruction. The keep-alive streams and their schedule are in etcd_keepalive.cc.
#include "common/coordinator/etcd/etcd_lease.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "common/assertion.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "common/error.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {

namespace {

// Times in this file are nanoseconds and TTLs are seconds, as etcd gives them; the log texts
// divide by kNsPerMs.
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;

// Answers a call made after Close with code 1 through a future that is already complete, so
// nothing is sent and a caller waiting on it does not block. Result needs a default constructor
// and an error member.
template <typename Result>
future::Future<Result> Refused(const char* message) {
  Result result;
  result.error = Error(1, message);
  return future::MakeReadyFuture(std::move(result));
}

}  // namespace

// Reads the real clock directly, not the clock that was passed to an EtcdLease.
int64_t SteadyNowNs() { return Clock::Real()->NowNs(); }

// ---- timing ----

int64_t KeepAliveTiming::RenewInterval(int64_t ttl_s) {
  // A third of a TTL below 3 s: the local deadline (sent + TTL - margin) leaves less than a second
  // renewal's round trip at 1 s apart.
  return std::clamp<int64_t>(ttl_s * kNsPerSecond / 3, 100 * kNsPerMs, kNsPerSecond);
}

// A fifth of the TTL, held between 0.2 s and 1 s: TTL 1 gives 200 ms, TTL 3 gives 600 ms, and from
// TTL 5 on it stays at 1 s. LocalDeadline takes it off only for a TTL below 4 s; longer ones lose
// a flat 2 s there.
int64_t KeepAliveTiming::SafetyMargin(int64_t ttl_s) {
  return std::clamp<int64_t>(ttl_s * kNsPerSecond / 5, 200 * kNsPerMs, 1000 * kNsPerMs);
}

// A TTL of 0 or less counts as not known and gets the full 2 s. Below 4 s it is a third of the TTL
// with a floor: TTL 3 waits 1 s, while TTL 1 would give 333 ms and is raised to 500 ms.
int64_t KeepAliveTiming::ResponseTimeout(int64_t ttl_s) {
  if (ttl_s <= 0 || ttl_s >= 4) return 2000 * kNsPerMs;
  // Kept below 4 s: a 2 s wait would outlast the local deadline, so a silent stream would end the lease
  // instead of being replaced.
  return std::clamp<int64_t>(ttl_s * kNsPerSecond / 3, 500 * kNsPerMs, 2000 * kNsPerMs);
}

// Example for TTL 3, sent at 0: RenewInterval is 1 s, so an answer at 50 ms puts the next renewal
// at 1000 ms. An answer as late as 1200 ms makes it due at once, since max() keeps it from lying
// before the answer. With TTL 10 and an answer at 50 ms it is 1050 ms.
int64_t KeepAliveTiming::NextRenewal(int64_t sent_ns, int64_t answer_ns, int64_t ttl_s) {
  if (ttl_s >= 4) return answer_ns + kNsPerSecond;
  // Kept below 4 s: the deadline counts from the send, so the next renewal does too.
  return std::max(answer_ns, sent_ns + RenewInterval(ttl_s));
}

// Example: TTL 10 answered at 0.1 s gives 0.1 + 8 = 8.1 s. TTL 3 sent at 0 gives 3 - 0.6 = 2.4 s,
// however late the answer came. TTL 0 gives a time 0.2 s before the send, which has already
// passed.
int64_t KeepAliveTiming::LocalDeadline(int64_t sent_ns, int64_t answer_ns, int64_t ttl_s) {
  if (ttl_s >= 4) return answer_ns + (ttl_s - 2) * kNsPerSecond;
  // Kept below 4 s: answer + TTL can pass etcd's own expiry, and at 3 s answer + 1 s is when the next
  // renewal is written (up to a pass later), so the expiry check would end a healthy lease in most
  // renewal cycles.
  return sent_ns + ttl_s * kNsPerSecond - SafetyMargin(ttl_s);
}

// Builds the last result that the receivers of a lease hear. The TTL of 0 goes with the error, so
// a receiver that looks only at the TTL also sees that the lease is no longer kept.
LeaseKeepAliveResult EtcdLease::LossResult(int code, const char* message, int64_t lease_id) {
  LeaseKeepAliveResult result;
  result.error = Error(code, message);
  result.id = lease_id;
  result.ttl = 0;
  return result;
}

// ---- LeaseKeepAlive ----

EtcdLease::LeaseKeepAlive::LeaseKeepAlive(int64_t lease_id, int64_t deadline_ns, int64_t ttl_hint_s,
                                          int64_t now_ns)
    : lease_id_(lease_id), deadline_(deadline_ns), ttl_hint_(ttl_hint_s) {
  // The wait for a first answer counts from creation. Without this start value the state would
  // look overdue before a renewal had gone out.
  response_deadline_ = now_ns + KeepAliveTiming::ResponseTimeout(ttl_hint_s);
}

// False means that the final result has already been handed out and the receiver was not stored,
// so it will hear nothing from this state and the caller has to deal with that. While true is
// returned, the receiver is sure of a place in the next delivery.
bool EtcdLease::LeaseKeepAlive::AddReceiver(Receiver receiver) {
  std::lock_guard<std::mutex> lock(receivers_mutex_);
  if (!accepting_) return false;
  receivers_pending_.push_back(std::move(receiver));
  return true;
}

void EtcdLease::LeaseKeepAlive::CallReceiver(const LeaseKeepAliveResult& result) {
  {
    // Held only while the lists are joined, not during the calls below, so a receiver may itself
    // call AddReceiver without blocking on this mutex. Both callers hold delivery_mutex_, which
    // keeps two deliveries from working on receivers_read_ at once.
    std::lock_guard<std::mutex> lock(receivers_mutex_);
    for (Receiver& receiver : receivers_pending_) receivers_read_.push_back(std::move(receiver));
    receivers_pending_.clear();
    // Acceptance ends here, under the same lock that has just emptied the pending list, and not
    // when closed_ is set. A receiver added between those two moments is therefore still in this
    // last delivery, and a later one is refused; none is accepted and then forgotten.
    if (closed()) accepting_ = false;
  }
  // A state needs at least one receiver before its first result or its close; the caller that
  // creates it has to register one first.
  TARN_ASSERT(!receivers_read_.empty());
  // A receiver registered from inside a delivery lands in receivers_pending_ and hears the next one.
  const std::vector<Receiver> receivers = receivers_read_;
  // The loop runs over a copy because a receiver may close this lease from inside its call. That
  // enters CallReceiver again on the same thread and may append to receivers_read_, which would
  // invalidate the iterators of a loop over the member itself.
  for (const Receiver& receiver : receivers) receiver(result);
}

int64_t EtcdLease::LeaseKeepAlive::SetResult(const LeaseKeepAliveResult& result, int64_t sent_ns,
                                             int64_t now_ns) {
  // Held through the delivery, so results arrive one after another and no renewal result can
  // follow the loss result. It is recursive because a receiver may call back into this state on
  // the same thread.
  std::lock_guard<std::recursive_mutex> delivery(delivery_mutex_);
  // The return value is the time of the next renewal; 0 tells the caller that there is none,
  // because the lease was closed before this answer was handled.
  if (closed()) return 0;
  // Only logged: a small TTL is still applied below, and the deadline computed from it decides how
  // long the lease lasts.
  if (result.ttl <= 1) {
    TARN_LOG(coordinator_logger, warning)
        << "lease id:" << lease_id_ << ", result ttl:" << result.ttl << ", too small.";
  }
  int64_t next = 0;
  int64_t deadline = 0;
  {
    std::lock_guard<std::mutex> lock(time_mutex_);
    last_response_ttl_ = result.ttl;
    ttl_hint_ = result.ttl;
    last_response_time_ = now_ns;
    deadline_ = KeepAliveTiming::LocalDeadline(sent_ns, now_ns, result.ttl);
    next_keep_alive_ = KeepAliveTiming::NextRenewal(sent_ns, now_ns, result.ttl);
    // Copied out so that the log line and the receivers run without time_mutex_. That mutex is not
    // recursive, and a receiver that led to deadline() or TimesText() would otherwise lock up.
    next = next_keep_alive_;
    deadline = deadline_;
  }
  TARN_LOG(coordinator_logger, trace)
      << "lease id=" << lease_id_ << " result ttl=" << result.ttl << ", deadline=" << deadline / kNsPerMs
      << ", now=" << now_ns / kNsPerMs;
  CallReceiver(result);
  return next;
}

bool EtcdLease::LeaseKeepAlive::Close(const LeaseKeepAliveResult& result) {
  std::lock_guard<std::recursive_mutex> delivery(delivery_mutex_);
  // The first close wins. A later one is logged and dropped, so receivers hear one reason for the
  // loss, and the false return tells the caller that someone else ended the lease.
  if (closed()) {
    TARN_LOG(coordinator_logger, info)
        << "lease id=" << lease_id_ << " ttl=" << result.ttl << " err=" << result.error << ", repeat close.";
    return false;
  }
  // Must be set before CallReceiver, which reads it to decide that this delivery is the last and
  // that no more receivers are taken.
  closed_.store(true, std::memory_order_release);
  TARN_LOG(coordinator_logger, warning)
      << "lease id:" << lease_id_ << ", result err code:" << result.error.Code()
      << ", err msg:" << result.error.Message() << ", closed.";
  CallReceiver(result);
  return true;
}

int64_t EtcdLease::LeaseKeepAlive::deadline() const {
  std::lock_guard<std::mutex> lock(time_mutex_);
  return deadline_;
}

void EtcdLease::LeaseKeepAlive::set_deadline(int64_t deadline_ns) {
  std::lock_guard<std::mutex> lock(time_mutex_);
  deadline_ = deadline_ns;
}

// The response deadline has a mutex of its own, apart from the other times, so reading it does not
// wait for time_mutex_.
int64_t EtcdLease::LeaseKeepAlive::response_deadline() const {
  std::lock_guard<std::mutex> lock(response_mutex_);
  return response_deadline_;
}

void EtcdLease::LeaseKeepAlive::set_response_deadline(int64_t deadline_ns) {
  std::lock_guard<std::mutex> lock(response_mutex_);
  response_deadline_ = deadline_ns;
}

int64_t EtcdLease::LeaseKeepAlive::ttl_hint() const {
  std::lock_guard<std::mutex> lock(time_mutex_);
  return ttl_hint_;
}

void EtcdLease::LeaseKeepAlive::set_request_time(int64_t now_ns) {
  std::lock_guard<std::mutex> lock(time_mutex_);
  request_time_ = now_ns;
}

void EtcdLease::LeaseKeepAlive::set_enqueue_time(int64_t now_ns) {
  std::lock_guard<std::mutex> lock(time_mutex_);
  enqueue_time_ = now_ns;
}

std::string EtcdLease::LeaseKeepAlive::TimesText(int64_t now_ns) const {
  // One lock over the whole text, so the times printed belong together. A positive last figure
  // means the deadline has passed: now = 5000 ms and deadline = 4600 ms print 400 ms.
  std::lock_guard<std::mutex> lock(time_mutex_);
  std::ostringstream text;
  text << "now=" << now_ns / kNsPerMs << "ms, last response=" << last_response_time_ / kNsPerMs
       << "ms, response ttl=" << last_response_ttl_ << ", next=" << next_keep_alive_ / kNsPerMs
       << "ms, enqueue=" << enqueue_time_ / kNsPerMs << "ms, request=" << request_time_ / kNsPerMs
       << "ms, deadline=" << deadline_ / kNsPerMs
       << "ms, (now - deadline)=" << (now_ns - deadline_) / kNsPerMs << "ms";
  return text.str();
}

// ---- EtcdLease: construction, destruction, Close ----

EtcdLease::EtcdLease(std::unique_ptr<LeaseStub> stub, std::shared_ptr<AuthToken> token,
                     std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      call_window_(std::make_shared<LeaseWindow>(std::move(stub), clock_)),
      auth_token_(std::move(token)),
      streams_(std::make_shared<StreamSet>()) {
  TARN_LOG(coordinator_logger, info) << "this:" << static_cast<const void*>(this);
  // The three threads start in the body because they use the members of this object, which are in
  // place by then.
  completion_thread_ = std::thread([this] { call_window_->RunCompletionLoop(); });
  schedule_thread_ = std::thread(&EtcdLease::KeepaliveSchedule, this);
  expiry_thread_ = std::thread(&EtcdLease::KeepaliveCheckExpired, this);
}

EtcdLease::~EtcdLease() {
  bool expected = false;
  // Fails when Close ran earlier. That is only logged, since Close neither joins threads nor shuts
  // the window; the rest of the teardown is still needed.
  if (!is_stop_.compare_exchange_strong(expected, true)) {
    TARN_LOG(coordinator_logger, warning) << "this:" << static_cast<const void*>(this) << ", already stop.";
  }
  TARN_LOG(coordinator_logger, info) << "this:" << static_cast<const void*>(this);
  {
    // The flag is set before this lock is taken. A pass that checks the flag under stop_mutex_ has
    // therefore either seen it or is already waiting when the notify comes, so the wake-up cannot
    // fall between its check and its wait.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_cv_.notify_all();
  }
  // Both passes end before the final Close, so they no longer run beside it while it walks the
  // lease tables.
  if (schedule_thread_.joinable()) schedule_thread_.join();
  if (expiry_thread_.joinable()) expiry_thread_.join();
  // Receivers still registered hear 11903 when Close was never called.
  Close();
  streams_->CancelAll();
  // The window is closed before the join, which waits for the loop to end. The completion thread
  // goes last because the callbacks of the unary calls use this object's tables and methods.
  call_window_->Close();
  if (completion_thread_.joinable()) completion_thread_.join();
}

Error EtcdLease::Close() {
  bool expected = false;
  // A second Close does not stop here: it walks the tables again, and a lease that was closed
  // before is recognised by its state. From the first one on, new unary calls and retries are
  // refused.
  if (!is_stop_.compare_exchange_strong(expected, true)) {
    TARN_LOG(coordinator_logger, warning) << "this:" << static_cast<const void*>(this) << " already stopped.";
  }
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_cv_.notify_all();
  }
  // The entries are copied under the table lock and handled after it is released. Receivers run
  // during the closing, and one that looked into the same table would otherwise block on a lock
  // held by its own thread.
  std::map<int64_t, std::shared_ptr<Renewal>> inflight;
  {
    auto table = inflight_leases_.lock_table();
    for (const auto& entry : table) inflight.emplace(entry.first, entry.second);
  }
  for (const auto& entry : inflight) {
    TARN_LOG(coordinator_logger, info)
        << "this=" << static_cast<const void*>(this) << ", lease=" << entry.first;
    FinishRenewal(entry.second, LossResult(tarn::error::kCoordLeaseClosedByUser,
                                           "Inflight lease close by user.", entry.first));
  }
  // Taken after the renewals in flight have been finished, so it shows the map as they left it and
  // not as it was when Close began.
  std::map<int64_t, std::shared_ptr<LeaseKeepAlive>> kept;
  {
    auto table = keepalive_map_.lock_table();
    for (const auto& entry : table) kept.emplace(entry.first, entry.second);
  }
  for (const auto& entry : kept) {
    TARN_LOG(coordinator_logger, info)
        << "this:" << static_cast<const void*>(this) << ",lease:" << entry.first;
    CloseState(entry.second,
               LossResult(tarn::error::kCoordLeaseClosedByUser, "Lease close by user.", entry.first));
  }
  // The result is the same for a first and a repeated close; receivers learn the reason through
  // their own results.
  return Error();
}

size_t EtcdLease::KeepAliveCount() const { return keepalive_map_.size(); }

size_t EtcdLease::GrantedCount() const { return granted_.size(); }

// ---- unary calls ----

future::Future<LeaseGrantResult> EtcdLease::Grant(int64_t ttl) { return Grant(ttl, CallAttempt::First()); }

future::Future<LeaseGrantResult> EtcdLease::Grant(int64_t ttl, const CallAttempt& attempt) {
  // Retries come back through this method, so a retry that falls due after Close is refused too
  // and does not reach etcd.
  if (stopped()) return Refused<LeaseGrantResult>("Grant operation not permitted");
  auto request = std::make_shared<etcdserverpb::LeaseGrantRequest>();
  request->set_ttl(ttl);
  // The grant's local deadline counts from the moment the request left, which is no later than etcd
  // starts the lease's clock.
  const int64_t sent_ns = NowNs();
  auto on_done =
      [this, ttl, attempt, sent_ns](
          const std::shared_ptr<AsyncResponse<etcdserverpb::LeaseGrantResponse, LeaseGrantResult>>& response,
          uint64_t call_id) {
        LeaseGrantResult result = util::FromEtcd(response->status, response->response);
        const bool retry = util::IsWorthRetry(result.error);
        if (retry) {
          TARN_LOG_LIMIT(coordinator_logger, warning, kCallLogWindowS, kCallLogLines)
              << "call id:" << call_id << ",Grant retry.";
        } else {
          // Final failures take this branch as well, so err= tells whether a lease was granted.
          TARN_LOG_LIMIT(coordinator_logger, info, kCallLogWindowS, kCallLogLines)
              << "call id:" << call_id << ",Grant success. lease:" << result.id << " ttl:" << result.ttl
              << " err=" << result.error;
          // The grant is recorded before CompleteOrRetry completes the caller's future, so a
          // caller that goes on to use the new id finds its send time and TTL already in granted_.
          // A failed answer or an id of 0 leaves no entry.
          if (result.error.Ok() && result.id != 0) {
            granted_.insert_or_assign(result.id, GrantInfo{sent_ns, NowNs(), result.ttl});
            WakePasses();
          }
        }
        CompleteOrRetry<LeaseStub, etcdserverpb::LeaseGrantResponse, LeaseGrantResult>(
            call_window_, auth_token_, response, std::move(result), retry, attempt,
            [this, ttl](const CallAttempt& next) { return Grant(ttl, next); });
      };
  TARN_LOG_LIMIT(coordinator_logger, info, kCallLogWindowS, kCallLogLines) << "Grant ttl:" << ttl;
  return StartUnaryCall<LeaseStub, etcdserverpb::LeaseGrantResponse, LeaseGrantResult>(
      call_window_, auth_token_, attempt.deadline,
      [request](LeaseStub* stub, grpc::ClientContext* context, grpc::CompletionQueue* cq) {
        return stub->AsyncLeaseGrant(context, *request, cq);
      },
      std::move(on_done));
}

future::Future<LeaseRevokeResult> EtcdLease::Revoke(int64_t id) { return Revoke(id, CallAttempt::First()); }

future::Future<LeaseRevokeResult> EtcdLease::Revoke(int64_t id, const CallAttempt& attempt) {
  if (stopped()) return Refused<LeaseRevokeResult>("Revoke operation not permitted");
  auto request = std::make_shared<etcdserverpb::LeaseRevokeRequest>();
  request->set_id(id);
  // Renewals stop now; the receivers hear 11905 when etcd answers, whatever it answers.
  std::shared_ptr<LeaseKeepAlive> state;
  // The pointer is copied out inside find_fn, so the state stays alive for the rest of this method
  // even if the map drops its entry meanwhile.
  keepalive_map_.find_fn(id, [&state](const std::shared_ptr<LeaseKeepAlive>& found) { state = found; });
  if (state) state->set_revoking(true);
  granted_.erase(id);
  auto on_done =
      [this, id, attempt](
          const std::shared_ptr<AsyncResponse<etcdserverpb::LeaseRevokeResponse, LeaseRevokeResult>>&
              response,
          uint64_t call_id) {
        // Looked up again, since the entry may have changed while the call was out. The revoking()
        // test then spares a state registered under this id in the meantime, whose flag was not
        // set by this revoke.
        std::shared_ptr<LeaseKeepAlive> revoked;
        keepalive_map_.find_fn(id,
                               [&revoked](const std::shared_ptr<LeaseKeepAlive>& found) { revoked = found; });
        if (revoked && revoked->revoking()) {
          // Done before CompleteOrRetry, so the receivers hear the loss before the revoke's caller
          // gets an answer, and also when this answer leads to a retry.
          CloseState(revoked, LossResult(tarn::error::kCoordLeaseClosedByUserRevoke,
                                         "Lease close by user revoke.", id));
        }
        LeaseRevokeResult result = util::FromEtcd(response->status, response->response);
        const bool retry = util::IsWorthRetry(result.error);
        if (retry) {
          TARN_LOG_LIMIT(coordinator_logger, warning, kCallLogWindowS, kCallLogLines)
              << "call_id" << call_id << ",Revoke retry.";
        } else {
          TARN_LOG_LIMIT(coordinator_logger, info, kCallLogWindowS, kCallLogLines)
              << "call_id" << call_id << ",Revoke success. lease:" << id << " err=" << result.error;
        }
        CompleteOrRetry<LeaseStub, etcdserverpb::LeaseRevokeResponse, LeaseRevokeResult>(
            call_window_, auth_token_, response, std::move(result), retry, attempt,
            [this, id](const CallAttempt& next) { return Revoke(id, next); });
      };
  TARN_LOG_LIMIT(coordinator_logger, info, kCallLogWindowS, kCallLogLines) << "Revoke lease:" << id;
  // Tells whether the call went out, which the returned future cannot show without being waited
  // for.
  bool sent = false;
  future::Future<LeaseRevokeResult> future =
      StartUnaryCall<LeaseStub, etcdserverpb::LeaseRevokeResponse, LeaseRevokeResult>(
          call_window_, auth_token_, attempt.deadline,
          [request](LeaseStub* stub, grpc::ClientContext* context, grpc::CompletionQueue* cq) {
            return stub->AsyncLeaseRevoke(context, *request, cq);
          },
          std::move(on_done), &sent);
  // Limited to the first attempt: a later one exists only because etcd or the transport has
  // answered, and that answer has already closed the revoking state. A state closed by someone
  // else in the meantime is left alone as well.
  if (!sent && state && !state->closed() && attempt.number == 1) {
    // Nothing reached etcd: the lease goes on being kept alive.
    state->set_revoking(false);
    // The flag is cleared first, because renewals stay stopped while it is set. The time given is
    // now, so the pause caused by the failed revoke is not lengthened by another interval.
    ScheduleKeepAlive(id, NowNs(), state);
  }
  return future;
}

future::Future<LeaseTimeToLiveResult> EtcdLease::TimeToLive(int64_t id) {
  return TimeToLive(id, CallAttempt::First());
}

future::Future<LeaseTimeToLiveResult> EtcdLease::TimeToLive(int64_t id, const CallAttempt& attempt) {
  if (stopped()) return Refused<LeaseTimeToLiveResult>("TimeToLive operation not permitted");
  auto request = std::make_shared<etcdserverpb::LeaseTimeToLiveRequest>();
  request->set_id(id);
  auto on_done =
      [this, id, attempt](
          const std::shared_ptr<AsyncResponse<etcdserverpb::LeaseTimeToLiveResponse, LeaseTimeToLiveResult>>&
              response,
          uint64_t call_id) {
        LeaseTimeToLiveResult result = util::FromEtcd(response->status, response->response);
        // A query changes nothing in etcd or in the local lease tables, so repeating it needs no
        // further care.
        const bool retry = util::IsWorthRetry(result.error);
        if (retry) {
          TARN_LOG(coordinator_logger, warning) << "call_id:" << call_id << ",TimeToLive retry.";
        } else {
          TARN_LOG(coordinator_logger, info) << "call_id:" << call_id << "TimeToLive success.";
        }
        CompleteOrRetry<LeaseStub, etcdserverpb::LeaseTimeToLiveResponse, LeaseTimeToLiveResult>(
            call_window_, auth_token_, response, std::move(result), retry, attempt,
            [this, id](const CallAttempt& next) { return TimeToLive(id, next); });
      };
  return StartUnaryCall<LeaseStub, etcdserverpb::LeaseTimeToLiveResponse, LeaseTimeToLiveResult>(
      call_window_, auth_token_, attempt.deadline,
      [request](LeaseStub* stub, grpc::ClientContext* context, grpc::CompletionQueue* cq) {
        return stub->AsyncLeaseTimeToLive(context, *request, cq);
      },
      std::move(on_done));
}

future::Future<LeaseLeasesResult> EtcdLease::Leases() { return Leases(CallAttempt::First()); }

future::Future<LeaseLeasesResult> EtcdLease::Leases(const CallAttempt& attempt) {
  if (stopped()) return Refused<LeaseLeasesResult>("Leases operation not permitted");
  auto on_done =
      [this, attempt](
          const std::shared_ptr<AsyncResponse<etcdserverpb::LeaseLeasesResponse, LeaseLeasesResult>>&
              response,
          uint64_t call_id) {
        LeaseLeasesResult result = util::FromEtcd(response->status, response->response);
        const bool retry = util::IsWorthRetry(result.error);
        if (retry) {
          TARN_LOG(coordinator_logger, warning) << "call_id:" << call_id << ",Leases retry.";
        } else {
          TARN_LOG(coordinator_logger, debug) << "call_id:" << call_id << ",Leases success.";
        }
        CompleteOrRetry<LeaseStub, etcdserverpb::LeaseLeasesResponse, LeaseLeasesResult>(
            call_window_, auth_token_, response, std::move(result), retry, attempt,
            [this](const CallAttempt& next) { return Leases(next); });
      };
  return StartUnaryCall<LeaseStub, etcdserverpb::LeaseLeasesResponse, LeaseLeasesResult>(
      call_window_, auth_token_, attempt.deadline,
      [](LeaseStub* stub, grpc::ClientContext* context, grpc::CompletionQueue* cq) {
        // A temporary is enough for the empty request, because gRPC serializes the message while
        // the call is being started and does not refer to it later.
        return stub->AsyncLeaseLeases(context, etcdserverpb::LeaseLeasesRequest(), cq);
      },
      std::move(on_done));
}

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
