// The keep-alive of the etcd lease object: registration, one LeaseKeepAlive stream per lease, the
// renewal schedule, answers, overdue answers, stream replacement and expiry.
//
// One renewal is outstanding per lease at most (inflight_leases_); it ends exactly once, by whichever
// comes first of its answer, a stream failure, its response timeout, the lease's deadline or Close.
// Every stream keeps one read posted from the moment it opens until it fails; a stream that fails or
// stays silent is cancelled and replaced, and one that cannot be opened is opened again after a
// growing pause, while the lease's deadline, which only good answers extend, decides when the lease
// counts as lost.
#include <algorithm>
#include <utility>

#include "common/coordinator/etcd/etcd_lease.h"
#include "common/error.h"
#include "common/perf_clock.h"
#include "common/sync_point.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr uint64_t kSlowStepMs = 100;

uint64_t NowMs() { return PerfClock::FioNow() / 1000000; }

}  // namespace

// One LeaseKeepAlive stream. The stream object lives in call memory owned by the context (in the
// base), so it is declared here and destroyed first.
struct EtcdLease::LeaseKeepAlive::KeepAliveStream : public EtcdStream {
  std::unique_ptr<grpc::ClientAsyncReaderWriter<etcdserverpb::LeaseKeepAliveRequest,
                                                etcdserverpb::LeaseKeepAliveResponse>>
      rw;
  etcdserverpb::LeaseKeepAliveResponse answer;  // the one posted read fills it
  grpc::Status status;                          // filled by Finish
  std::atomic<bool> open{false};
  std::atomic<bool> answered{false};  // etcd answered at least one renewal on it
  std::atomic<bool> failed{false};
  std::atomic<bool> finish_posted{false};
};

// The renewal outstanding for one lease.
struct EtcdLease::Renewal {
  Renewal(std::shared_ptr<LeaseKeepAlive> s, std::shared_ptr<KeepAliveStream> st, int64_t sent)
      : state(std::move(s)), stream(std::move(st)), sent_ns(sent) {}

  const std::shared_ptr<LeaseKeepAlive> state;
  const std::shared_ptr<KeepAliveStream> stream;  // the stream the request went out on
  const int64_t sent_ns;
  std::atomic<bool> done{false};
};

// ---- stream of a state ----

std::shared_ptr<EtcdLease::KeepAliveStream> EtcdLease::LeaseKeepAlive::stream() const {
  std::lock_guard<std::mutex> lock(stream_mutex_);
  return stream_;
}

void EtcdLease::LeaseKeepAlive::set_stream(std::shared_ptr<KeepAliveStream> stream) {
  std::lock_guard<std::mutex> lock(stream_mutex_);
  stream_ = std::move(stream);
}

bool EtcdLease::LeaseKeepAlive::DetachStream(const std::shared_ptr<KeepAliveStream>& stream) {
  std::lock_guard<std::mutex> lock(stream_mutex_);
  if (stream_ != stream) return false;
  stream_.reset();
  return true;
}

std::shared_ptr<EtcdLease::KeepAliveStream> EtcdLease::LeaseKeepAlive::TakeStream() {
  std::lock_guard<std::mutex> lock(stream_mutex_);
  return std::move(stream_);
}

// Prepared before the opening's call is registered and started after it (PostStreamOp's prepare): the
// handlers that post the stream's later operations read the reader-writer on the completion thread.
void EtcdLease::PrepareKeepAliveCall(KeepAliveStream* stream) {
  stream->rw = call_window_->stub()->PrepareAsyncLeaseKeepAlive(stream->context(), call_window_->cq());
}

// ---- registration ----

Error EtcdLease::KeepAlive(int64_t id, Receiver receiver) {
  GrantInfo grant;
  const bool known = granted_.find_fn(id, [&grant](const GrantInfo& found) { grant = found; });
  const int64_t provisional =
      NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(kProvisionalDeadline).count();
  if (!known) return KeepAlive(id, std::move(receiver), provisional);
  // A keep-alive registered late, close to or past the grant's local deadline, is not lost for that:
  // etcd may still hold the lease, and the first renewal's answer tells (TTL 0 when it is gone).
  return KeepAlive(id, std::move(receiver),
                   std::max(KeepAliveTiming::LocalDeadline(grant.sent_ns, grant.answer_ns, grant.ttl_s), provisional));
}

Error EtcdLease::KeepAlive(int64_t id, Receiver receiver, int64_t deadline_ns) {
  if (stopped()) return Error(1);
  // Join a keep-alive that runs already.
  bool joined = false;
  keepalive_map_.find_fn(
      id, [&](const std::shared_ptr<LeaseKeepAlive>& existing) { joined = existing->AddReceiver(receiver); });
  if (joined) return Error();

  // The token step may wait for a renewal of the token, so it runs before the state is published: a
  // failure leaves nothing behind and nobody but this caller has to hear of it. A thread that must
  // not wait (a completion thread, which delivers the answers of every kept lease) leaves the renewal
  // and the stream to the token's thread and the schedule thread.
  std::shared_ptr<KeepAliveStream> stream;
  if (!AuthToken::MustNotWait() || auth_token_->Fresh()) {
    stream = std::make_shared<KeepAliveStream>();
    streams_->Add(stream.get());
    Error error = AddTokenToContextRetry<3>(auth_token_, stream->context());
    if (error) {
      TARN_LOG(coordinator_logger, error) << "lease id:" << id << ", keepalive token failed, err=" << error;
      return error;
    }
  }
  GrantInfo grant;
  granted_.find_fn(id, [&grant](const GrantInfo& found) { grant = found; });
  auto fresh = std::make_shared<LeaseKeepAlive>(id, deadline_ns, grant.ttl_s, NowNs());
  fresh->AddReceiver(receiver);
  if (stream) fresh->set_stream(stream);
  while (true) {
    bool stale = false;
    const bool inserted = keepalive_map_.uprase_fn(
        id,
        [&](std::shared_ptr<LeaseKeepAlive>& existing) {
          if (existing->AddReceiver(receiver)) {
            joined = true;
            return false;
          }
          // A closed state that has not left the map yet: replace it.
          stale = true;
          return true;
        },
        fresh);
    if (inserted) break;
    if (joined) return Error();
    TARN_ASSERT(stale);
  }
  WakePasses();
  if (stopped()) {
    // Close ran between the check above and the insert, and may have missed this state.
    CloseState(fresh, LossResult(tarn::error::kCoordLeaseClosedByUser, "Lease close by user.", id));
    return Error(1);
  }
  if (!stream) {
    TARN_LOG(coordinator_logger, info) << "lease id:" << id << ", stream opens once the token is renewed.";
    auth_token_->RenewThen([](const Error&) {});
    std::lock_guard<std::mutex> lock(reconnect_mutex_);
    reconnects_.push_back(id);
    return Error();
  }
  uint64_t call_id = 0;
  const bool started = PostStreamOp(
      call_window_.get(), [this, fresh, stream] { OnStreamOpened(fresh, stream); },
      [this, fresh, stream] { OnStreamOpenFailed(fresh, stream); },
      [&](void* tag) {
        call_id = reinterpret_cast<uintptr_t>(tag);
        stream->rw->StartCall(tag);
      },
      [&] { PrepareKeepAliveCall(stream.get()); });
  TARN_LOG(coordinator_logger, info) << "call_id:" << call_id << ",lease id:" << id
                                     << ",ka:" << static_cast<const void*>(fresh.get())
                                     << ",stream:" << static_cast<const void*>(stream.get())
                                     << ",create stream.";
  if (!started)
    CloseState(fresh, LossResult(tarn::error::kCoordLeaseClosedByUser, "Lease close by user.", id));
  return Error();
}

Error EtcdLease::OpenKeepAliveStream(const std::shared_ptr<LeaseKeepAlive>& state) {
  auto stream = std::make_shared<KeepAliveStream>();
  streams_->Add(stream.get());
  Error error = AddTokenToContextRetry<3>(auth_token_, stream->context());
  if (error) return error;
  {
    std::lock_guard<std::mutex> lock(state->stream_mutex_);
    // Only a state without a stream gets a new one; a concurrent restart may have been first.
    if (state->stream_) return Error();
    state->stream_ = stream;
  }
  const bool started = PostStreamOp(
      call_window_.get(), [this, state, stream] { OnStreamOpened(state, stream); },
      [this, state, stream] { OnStreamOpenFailed(state, stream); },
      [&](void* tag) { stream->rw->StartCall(tag); }, [&] { PrepareKeepAliveCall(stream.get()); });
  TARN_LOG(coordinator_logger, info) << "lease id:" << state->lease_id()
                                     << ",ka:" << static_cast<const void*>(state.get())
                                     << ",stream:" << static_cast<const void*>(stream.get())
                                     << ",create stream. started:" << started;
  return Error();
}

void EtcdLease::OnStreamOpened(const std::shared_ptr<LeaseKeepAlive>& state,
                               const std::shared_ptr<KeepAliveStream>& stream) {
  TARN_LOG(coordinator_logger, info) << "lease id:" << state->lease_id()
                                     << ",ka:" << static_cast<const void*>(state.get())
                                     << ",stream:" << static_cast<const void*>(stream.get())
                                     << ",create stream success.";
#if defined(TARN_SYNC_POINTS)
  // Tests make an open fail here, as one fails while the channel reconnects to another member.
  bool refused = false;
  TARN_SYNC_POINT_ARG("EtcdLease::StreamOpen", &refused);
  if (refused) {
    OnStreamOpenFailed(state, stream);
    return;
  }
#endif
  if (state->closed() || state->stream() != stream) {
    stream->context()->TryCancel();
    return;
  }
  state->open_failures_.store(0, std::memory_order_release);
  stream->open.store(true, std::memory_order_release);
  PostReadKeepAlive(state, stream);
  ScheduleKeepAlive(state->lease_id(), NowNs(), state);
  TARN_SYNC_POINT("EtcdLease::StreamOpened");
}

void EtcdLease::OnStreamOpenFailed(const std::shared_ptr<LeaseKeepAlive>& state,
                                   const std::shared_ptr<KeepAliveStream>& stream) {
  TARN_LOG(coordinator_logger, warning)
      << "lease id:" << state->lease_id() << ",ka:" << static_cast<const void*>(state.get())
      << ",stream:" << static_cast<const void*>(stream.get()) << ",create stream failed.";
  TARN_SYNC_POINT("EtcdLease::StreamOpenFailed");
  if (!state->DetachStream(stream)) return;
  stream->context()->TryCancel();
  if (state->closed() || state->revoking() || stopped()) return;
  // Kept divergence: opened again until the deadline, not lost at once, as the channel fails opens
  // until it has reconnected to another member while the lease has seconds left (LeaseIsExpired).
  const int failures = state->open_failures_.fetch_add(1, std::memory_order_acq_rel) + 1;
  const int64_t now = NowNs();
  if (LeaseIsExpired(state, now)) return;
  // The last attempt comes just past the deadline, which then ends the lease without waiting for a
  // pass of the expiry thread.
  const std::chrono::milliseconds pause =
      std::min(ReplacementPause(failures, kReopenFirstPause, kReopenMaxPause),
               std::chrono::milliseconds((state->deadline() - now) / kNsPerMs + 1));
  TARN_LOG(coordinator_logger, warning) << "lease id:" << state->lease_id() << ", reopen in " << pause.count()
                                        << "ms, failures:" << failures;
  // A window that is closed refuses the pause: the lease object is closing, which ends the lease.
  call_window_->ScheduleAfter(
      pause,
      [this, state] {
        TARN_SYNC_POINT("EtcdLease::ReopenDue");
        if (state->closed() || state->revoking() || stopped() || state->stream()) return;
        OpenNowOrAtNextPass(state);
      },
      [] {});
}

void EtcdLease::OpenNowOrAtNextPass(const std::shared_ptr<LeaseKeepAlive>& state) {
  if (auth_token_->Fresh() && !LeaseIsExpired(state, NowNs()) && OpenKeepAliveStream(state).Ok()) return;
  if (state->closed()) return;
  std::lock_guard<std::mutex> lock(reconnect_mutex_);
  reconnects_.push_back(state->lease_id());
}

// ---- stream operations ----

void EtcdLease::PostReadKeepAlive(const std::shared_ptr<LeaseKeepAlive>& state,
                                  const std::shared_ptr<KeepAliveStream>& stream) {
  PostStreamOp(
      call_window_.get(), [this, state, stream] { OnKeepAliveAnswer(state, stream); },
      [this, state, stream] { OnStreamFailed(state, stream, "read"); },
      [&](void* tag) { stream->rw->Read(&stream->answer, tag); });
}

bool EtcdLease::PostWriteKeepAlive(const std::shared_ptr<LeaseKeepAlive>& state,
                                   const std::shared_ptr<Renewal>& renewal) {
  const std::shared_ptr<KeepAliveStream>& stream = renewal->stream;
  const int64_t lease_id = state->lease_id();
  etcdserverpb::LeaseKeepAliveRequest request;
  request.set_id(lease_id);
  TARN_LOG(coordinator_logger, debug)
      << "stream:" << static_cast<const void*>(stream.get()) << ",lease_id:" << lease_id << ",write";
  const uint64_t start_ms = NowMs();
  const bool posted = PostStreamOp(
      call_window_.get(),
      [stream, lease_id] {
        TARN_LOG(coordinator_logger, debug)
            << "lease_id:" << lease_id << ",stream:" << static_cast<const void*>(stream.get())
            << ",write success.";
        TARN_SYNC_POINT("EtcdLease::RenewalWriteDone");
      },
      [this, state, stream] {
        TARN_SYNC_POINT("EtcdLease::RenewalWriteDone");
        OnStreamFailed(state, stream, "write");
      },
      [&](void* tag) { stream->rw->Write(request, tag); });
  // Tests on a fake clock move it to the next renewal only once this write is done: a stream takes
  // one write at a time.
  if (posted) TARN_SYNC_POINT("EtcdLease::RenewalWrite");
  const uint64_t elapsed_ms = NowMs() - start_ms;
  if (elapsed_ms > kSlowStepMs) {
    TARN_LOG(coordinator_logger, warning)
        << "keepalive write send time too long: " << elapsed_ms
        << "ms, stream=" << static_cast<const void*>(stream.get()) << ", lease=" << lease_id;
  }
  return posted;
}

void EtcdLease::PostFinish(const std::shared_ptr<KeepAliveStream>& stream) {
  if (stream->finish_posted.exchange(true)) return;
  auto done = [stream] {
    TARN_LOG(coordinator_logger, debug) << "stream:" << static_cast<const void*>(stream.get())
                                        << ",finish code:" << static_cast<int>(stream->status.error_code())
                                        << ",msg:" << stream->status.error_message();
  };
  PostStreamOp(call_window_.get(), done, done, [&](void* tag) { stream->rw->Finish(&stream->status, tag); });
}

void EtcdLease::OnKeepAliveAnswer(const std::shared_ptr<LeaseKeepAlive>& state,
                                  const std::shared_ptr<KeepAliveStream>& stream) {
  const etcdserverpb::LeaseKeepAliveResponse& answer = stream->answer;
  LeaseKeepAliveResult result;
  result.revision = answer.has_header() ? answer.header().revision() : 0;
  result.id = answer.id() != 0 ? answer.id() : state->lease_id();
  result.ttl = answer.ttl();
  TARN_LOG(coordinator_logger, debug)
      << "lease_id:" << state->lease_id() << ",stream:" << static_cast<const void*>(stream.get())
      << ",ttl:" << answer.ttl() << ",read success.";
  if (answer.ttl() <= 0) {
    TARN_LOG(coordinator_logger, info)
        << "lease_id:" << state->lease_id() << ",stream:" << static_cast<const void*>(stream.get())
        << ",ttl:" << answer.ttl() << ",read success.";
    result.error = Error(tarn::error::kCoordLeaseExpiredClosed,
                         "Lease close expired because the lease was not renewed.");
  }
  std::shared_ptr<Renewal> renewal;
  inflight_leases_.find_fn(state->lease_id(), [&](const std::shared_ptr<Renewal>& found) {
    if (found->stream == stream) renewal = found;
  });
  stream->answer.Clear();
  stream->answered.store(true, std::memory_order_release);
  if (renewal) {
    FinishRenewal(renewal, result);
  } else {
    TARN_LOG(coordinator_logger, warning)
        << "lease id:" << state->lease_id() << ", answer without renewal, ttl:" << result.ttl;
  }
  PostReadKeepAlive(state, stream);
}

void EtcdLease::OnStreamFailed(const std::shared_ptr<LeaseKeepAlive>& state,
                               const std::shared_ptr<KeepAliveStream>& stream, const char* what) {
  // The read fails last (a failed write cancels the stream); then the status can be collected.
  if (what[0] == 'r') PostFinish(stream);
  if (stream->failed.exchange(true)) return;
  TARN_LOG(coordinator_logger, warning)
      << "lease_id:" << state->lease_id() << ",stream:" << static_cast<const void*>(stream.get()) << ","
      << what << " failed.";
  stream->context()->TryCancel();
  if (state->closed() || state->stream() != stream) return;
  std::shared_ptr<Renewal> renewal;
  inflight_leases_.find_fn(state->lease_id(), [&](const std::shared_ptr<Renewal>& found) {
    if (found->stream == stream) renewal = found;
  });
  if (renewal) {
    TARN_LOG(coordinator_logger, warning) << "keepalive failed: lease_id:" << state->lease_id();
    FinishRenewal(renewal, LossResult(tarn::error::kCoordLeaseKeepaliveFail,
                                      "Keepalive fails to connect to the cluster", state->lease_id()));
  } else {
    RestartKeepAlive(state, stream);
  }
}

// ---- results ----

void EtcdLease::FinishRenewal(const std::shared_ptr<Renewal>& renewal, const LeaseKeepAliveResult& result) {
  if (renewal->done.exchange(true)) return;
  const int64_t lease_id = renewal->state->lease_id();
  inflight_leases_.erase_fn(lease_id,
                            [&renewal](const std::shared_ptr<Renewal>& found) { return found == renewal; });
  OnKeepAliveResult(renewal, result);
}

void EtcdLease::OnKeepAliveResult(const std::shared_ptr<Renewal>& renewal,
                                  const LeaseKeepAliveResult& result) {
  const std::shared_ptr<LeaseKeepAlive>& state = renewal->state;
  TARN_LOG(coordinator_logger, trace)
      << "keepalive response lease id:" << state->lease_id() << ", err=" << result.error;
  if (result.error.Ok() && result.ttl > 0) {
    const int64_t now = NowNs();
    const int64_t next = state->SetResult(result, renewal->sent_ns, now);
    if (next != 0) {
      TARN_LOG(coordinator_logger, trace)
          << "keepalive response next_keep_alive:" << next / kNsPerMs << ", now:" << now / kNsPerMs;
      ScheduleKeepAlive(state->lease_id(), next, state);
      TARN_SYNC_POINT("EtcdLease::RenewalScheduled");
    }
    return;
  }
  TARN_LOG(coordinator_logger, warning) << "lease id:" << state->lease_id() << ", err=" << result.error;
  if (result.error.Code() == tarn::error::kCoordLeaseKeepaliveFail) {
    RestartKeepAlive(state, renewal->stream);
    return;
  }
  CloseState(state, result);
}

void EtcdLease::RestartKeepAlive(const std::shared_ptr<LeaseKeepAlive>& state,
                                 const std::shared_ptr<KeepAliveStream>& stream) {
  if (state->closed() || state->revoking() || stopped()) return;
  if (!state->DetachStream(stream)) return;
  stream->context()->TryCancel();
  TARN_LOG(coordinator_logger, warning) << "lease id: " << state->lease_id() << ", retry keepalive.";
  // A stream that etcd was answering broke (its member went away): the new stream opens now, as the
  // time left to the deadline is what a leader election of etcd has to fit in. A stream that never
  // answered is replaced at the next pass instead, so that an etcd refusing every stream is not
  // hammered from the completion thread until the deadline.
  if (stream->answered.load(std::memory_order_acquire)) {
    OpenNowOrAtNextPass(state);
    return;
  }
  std::lock_guard<std::mutex> lock(reconnect_mutex_);
  reconnects_.push_back(state->lease_id());
}

void EtcdLease::CloseState(const std::shared_ptr<LeaseKeepAlive>& state, const LeaseKeepAliveResult& result) {
  const int64_t lease_id = state->lease_id();
  keepalive_map_.erase_fn(lease_id,
                          [&state](const std::shared_ptr<LeaseKeepAlive>& found) { return found == state; });
  inflight_leases_.erase_fn(lease_id, [&state](const std::shared_ptr<Renewal>& found) {
    if (found->state != state) return false;
    found->done.store(true);
    return true;
  });
  if (std::shared_ptr<KeepAliveStream> stream = state->TakeStream()) stream->context()->TryCancel();
  state->Close(result);
}

bool EtcdLease::LeaseIsExpired(const std::shared_ptr<LeaseKeepAlive>& state, int64_t now_ns) {
  if (state->closed()) return true;
  if (now_ns <= state->deadline()) return false;
  TARN_LOG(coordinator_logger, error)
      << "lease id:" << state->lease_id() << ", " << state->TimesText(now_ns) << ",Lease close expired.";
  // A lease whose last stream could not be opened is lost for that: the loss says so.
  const bool unopened = state->open_failures_.load(std::memory_order_acquire) > 0;
  CloseState(state, LossResult(tarn::error::kCoordLeaseExpiredClosed,
                               unopened ? "AsyncLeaseKeepAlive failure." : "Lease close expired.", state->lease_id()));
  return true;
}

// ---- schedule ----

void EtcdLease::ScheduleKeepAlive(int64_t lease_id, int64_t when_ns,
                                  const std::shared_ptr<LeaseKeepAlive>& state) {
  state->set_enqueue_time(NowNs());
  {
    std::lock_guard<std::mutex> lock(schedule_mutex_);
    schedule_.emplace(when_ns, lease_id);
  }
  TARN_LOG(coordinator_logger, debug)
      << "lease id:" << lease_id << ", ka:" << static_cast<const void*>(state.get())
      << ", next_renew:" << when_ns / kNsPerMs;
}

void EtcdLease::GetDueKeepAliveLeases(std::set<int64_t>* leases) {
  std::lock_guard<std::mutex> lock(schedule_mutex_);
  const int64_t now = NowNs();
  while (!schedule_.empty() && schedule_.begin()->first <= now) {
    leases->insert(schedule_.begin()->second);
    schedule_.erase(schedule_.begin());
  }
}

void EtcdLease::GetInflightKeepAliveLeases(std::vector<std::shared_ptr<Renewal>>* renewals) {
  auto table = inflight_leases_.lock_table();
  for (const auto& entry : table) renewals->push_back(entry.second);
}

void EtcdLease::ReconnectLeases() {
  std::deque<int64_t> pending;
  {
    std::lock_guard<std::mutex> lock(reconnect_mutex_);
    if (reconnects_.empty()) return;
    // Renewing the token here would hold up every lease's renewals: it is renewed on the token's
    // thread, and the leases wait for a later pass (their deadlines decide how long).
    if (!auth_token_->Fresh()) {
      auth_token_->RenewThen([](const Error&) {});
      return;
    }
    pending.swap(reconnects_);
  }
  std::deque<int64_t> again;
  for (const int64_t lease_id : pending) {
    std::shared_ptr<LeaseKeepAlive> state;
    keepalive_map_.find_fn(lease_id,
                           [&state](const std::shared_ptr<LeaseKeepAlive>& found) { state = found; });
    if (!state || state->closed() || state->revoking() || state->stream()) continue;
    if (LeaseIsExpired(state, NowNs())) continue;
    Error error = OpenKeepAliveStream(state);
    if (error) {
      // The deadline decides how long this goes on.
      TARN_LOG(coordinator_logger, warning) << "lease id:" << lease_id << ", reopen failed, err=" << error;
      again.push_back(lease_id);
    }
  }
  if (!again.empty()) {
    std::lock_guard<std::mutex> lock(reconnect_mutex_);
    reconnects_.insert(reconnects_.end(), again.begin(), again.end());
  }
}

void EtcdLease::KeepAliveLeases() {
  const uint64_t start_ms = NowMs();
  auto slow = [start_ms] { return NowMs() - start_ms > kSlowStepMs; };

  std::vector<std::shared_ptr<Renewal>> inflight;
  GetInflightKeepAliveLeases(&inflight);
  if (slow()) {
    TARN_LOG(coordinator_logger, warning)
        << "GetInflightKeepAliveLeases time too long: " << NowMs() - start_ms
        << "ms, this:" << static_cast<const void*>(this) << ", inflight_leases size:" << inflight.size();
  }
  for (const std::shared_ptr<Renewal>& renewal : inflight) {
    const std::shared_ptr<LeaseKeepAlive>& state = renewal->state;
    const int64_t lease_id = state->lease_id();
    const int64_t now = NowNs();
    if (state->closed()) {
      // Closed meanwhile; its renewal no longer matters.
      renewal->done.store(true);
      inflight_leases_.erase_fn(
          lease_id, [&renewal](const std::shared_ptr<Renewal>& found) { return found == renewal; });
      continue;
    }
    const int64_t deadline = state->deadline();
    if (now <= deadline && now <= state->response_deadline()) continue;
    if (now > deadline) {
      TARN_LOG(coordinator_logger, error) << "lease id=" << lease_id << ", " << state->TimesText(now)
                                          << ", Lease close expired because no response was received.";
      FinishRenewal(renewal, LossResult(tarn::error::kCoordLeaseExpiredClosed,
                                        "Lease close expired because no response was received.", lease_id));
    } else {
      TARN_LOG(coordinator_logger, warning)
          << "lease id:" << lease_id << ", stream:" << static_cast<const void*>(renewal->stream.get())
          << ", no response for more than 2 second, retry.";
      FinishRenewal(renewal, LossResult(tarn::error::kCoordLeaseKeepaliveFail,
                                        "no response for more than 2 second, retry.", lease_id));
    }
  }

  ReconnectLeases();

  std::set<int64_t> due;
  GetDueKeepAliveLeases(&due);
  if (slow()) {
    TARN_LOG(coordinator_logger, warning)
        << "GetDueKeepAliveLeases time too long: " << NowMs() - start_ms
        << "ms, this:" << static_cast<const void*>(this) << ", leases size: " << due.size();
  }
  for (const int64_t lease_id : due) {
    std::shared_ptr<LeaseKeepAlive> state;
    keepalive_map_.find_fn(lease_id,
                           [&state](const std::shared_ptr<LeaseKeepAlive>& found) { state = found; });
    if (!state) {
      TARN_LOG(coordinator_logger, debug) << "lease id:" << lease_id << ", not found.";
      continue;
    }
    if (inflight_leases_.contains(lease_id)) {
      TARN_LOG(coordinator_logger, debug) << "lease id:" << lease_id << ",is inflight.";
      continue;
    }
    const int64_t now = NowNs();
    if (LeaseIsExpired(state, now)) continue;
    if (state->revoking()) continue;
    std::shared_ptr<KeepAliveStream> stream = state->stream();
    // A stream that is still opening schedules its first renewal itself.
    if (!stream || !stream->open.load(std::memory_order_acquire)) continue;
    auto renewal = std::make_shared<Renewal>(state, stream, now);
    state->set_response_deadline(now + KeepAliveTiming::ResponseTimeout(state->ttl_hint()));
    state->set_request_time(now);
    inflight_leases_.insert_or_assign(lease_id, renewal);
    if (!PostWriteKeepAlive(state, renewal)) {
      inflight_leases_.erase_fn(
          lease_id, [&renewal](const std::shared_ptr<Renewal>& found) { return found == renewal; });
    }
  }
  if (slow()) {
    TARN_LOG(coordinator_logger, warning)
        << "leases time too long: " << NowMs() - start_ms << "ms, this:" << static_cast<const void*>(this);
  }
}

bool EtcdLease::Idle() const { return !used_.load(std::memory_order_acquire); }

void EtcdLease::WakePasses() {
  if (used_.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard<std::mutex> lock(stop_mutex_);
  stop_cv_.notify_all();
}

bool EtcdLease::WaitNextPass(const char* sync_point, const char* waiting_point) {
  const int64_t interval = std::chrono::duration_cast<std::chrono::nanoseconds>(kPassInterval).count();
  int64_t next = NowNs() + interval;
  // A test that drives a fake clock moves it once the pass is over and the next one is set.
  TARN_SYNC_POINT(sync_point);
  std::unique_lock<std::mutex> lock(stop_mutex_);
  // Kept divergence: until the object's first grant or keep-alive (WakePasses) a pass has nothing to
  // renew, expire or prune, so the thread sleeps until then and the passes go on on their 500 ms grid
  // (the next grid point at or after the wake); a client that never holds a lease (one that only
  // reads and writes) then never wakes.
  if (Idle()) {
    // An hour at a time: a deadline at the end of time would overflow the clocks' arithmetic.
    constexpr int64_t kIdleWaitNs = 3600LL * 1000000000LL;
    while (Idle() && !stopped()) {
      clock_->WaitUntil(lock, stop_cv_, NowNs() + kIdleWaitNs, [this] { return stopped() || !Idle(); });
    }
    const int64_t now = NowNs();
    if (now > next) next += (now - next + interval - 1) / interval * interval;
  }
  // And once the thread waits for that pass, past the sleep: from here on a move of a fake clock by one
  // interval starts exactly one pass.
  TARN_SYNC_POINT(waiting_point);
  clock_->WaitUntil(lock, stop_cv_, next, [this] { return stopped(); });
  return !stopped();
}

void EtcdLease::KeepaliveSchedule() {
  AuthToken::MarkMustNotWait();
  while (!stopped()) {
    const uint64_t start_ms = NowMs();
    KeepAliveLeases();
    const uint64_t elapsed_ms = NowMs() - start_ms;
    if (elapsed_ms > kSlowStepMs) {
      TARN_LOG(coordinator_logger, warning)
          << "ka time too long: " << elapsed_ms << "ms, this:" << static_cast<const void*>(this);
    }
    if (!WaitNextPass("EtcdLease::SchedulePass", "EtcdLease::ScheduleWaits")) break;
  }
  TARN_LOG(coordinator_logger, info) << "stop keepalive schedule.";
}

void EtcdLease::PruneGrants(int64_t now_ns) {
  std::vector<int64_t> lapsed;
  {
    auto table = granted_.lock_table();
    for (const auto& entry : table) {
      if (entry.second.sent_ns + entry.second.ttl_s * 1000000000LL < now_ns) lapsed.push_back(entry.first);
    }
  }
  for (const int64_t lease_id : lapsed) granted_.erase(lease_id);
}

void EtcdLease::KeepaliveCheckExpired() {
  while (!stopped()) {
    const uint64_t start_ms = NowMs();
    std::vector<std::shared_ptr<LeaseKeepAlive>> states;
    {
      auto table = keepalive_map_.lock_table();
      for (const auto& entry : table) states.push_back(entry.second);
    }
    const int64_t now = NowNs();
    for (const std::shared_ptr<LeaseKeepAlive>& state : states) LeaseIsExpired(state, now);
    PruneGrants(now);
    const uint64_t elapsed_ms = NowMs() - start_ms;
    if (elapsed_ms > kSlowStepMs) {
      TARN_LOG(coordinator_logger, warning)
          << "ka check expired time too long: " << elapsed_ms << "ms, this:" << static_cast<const void*>(this)
          << ", lease cnd:" << states.size();
    }
    if (!WaitNextPass("EtcdLease::ExpiryPass", "EtcdLease::ExpiryWaits")) break;
  }
  TARN_LOG(coordinator_logger, info) << "stop keepalive check expired.";
}

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
