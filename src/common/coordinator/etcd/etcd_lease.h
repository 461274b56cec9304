// EtcdLease: the lease interface of the etcd backend (service etcdserverpb.Lease): grant, revoke,
// time-to-live and listing as unary calls, and the background keep-alive of leases over one
// LeaseKeepAlive stream per lease, which tells every receiver of a lease exactly once when the lease is
// lost.
//
// Keep-alive timing (KeepAliveTiming). For a TTL of 4 s or more, a good answer sets the lease's local
// deadline to its arrival plus TTL - 2 s and the next renewal a second after it, and each renewal's
// answer is awaited 2 s. Below 4 s the local deadline is the time the answered renewal was sent plus the
// TTL less a safety margin, and the renewal interval and the wait are a third of the TTL (kept: at
// these TTLs times counted from the answer can pass etcd's own expiry, which counts from the send, and
// a 2 s wait would outlast the deadline). Before the first answer the deadline is the time the grant
// was sent plus the granted TTL (for a lease this object granted), otherwise a short provisional
// deadline; a keep-alive registered so late that little or none of the grant's time is left gets that
// provisional deadline too, so that etcd's first answer decides whether it is lost. At most one
// renewal is outstanding per lease; an answer that does not come within the response timeout, or a
// broken stream, makes the keep-alive continue on a fresh stream with the same receivers and the same
// deadline, without telling the receivers; a stream that etcd had answered is replaced at once, others
// at the next pass. A stream that cannot be opened (the channel is still reconnecting to another
// member) is opened again after a pause that grows from kReopenFirstPause to kReopenMaxPause, until the
// deadline, so that the loss of one etcd member does not cost the lease.
//
// What a receiver hears: every good answer (code 0, etcd's TTL), then at most one loss, after which
// the lease is no longer renewed: 11904 (local deadline passed, "AsyncLeaseKeepAlive failure." when it
// passed while no stream could be opened; or etcd no longer knows the lease), 11905 (revoked through
// this object) or 11903 (this object closed).
// Deliveries of one lease are serialised and come in registration order of the receivers.
//
// Threading contract: every operation may be called from any thread. Receivers run on the object's
// completion thread (answers, revokes), its keep-alive schedule thread (overdue answers), its expiry
// thread (deadlines) or the thread that calls Close (11903); a receiver must not block for long and
// must not wait for a future of this object. Unary futures complete on the completion thread.
// Destruction closes every lease (receivers hear 11903), cancels the streams, joins the threads and
// returns without waiting for etcd.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <libcuckoo/cuckoohash_map.hh>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_async_call.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_stream.h"
#include "etcd_rpc.grpc.pb.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {

// The timing rules of the keep-alive, all in nanoseconds of the steady clock, from a TTL in seconds.
struct KeepAliveTiming {
  // A third of the TTL, between 100 ms and 1 s: a lease of 3 s or more is renewed every second.
  static int64_t RenewInterval(int64_t ttl_s);
  // When the renewal after an answer received at answer_ns (to a request sent at sent_ns) is due: a
  // second after the answer for a TTL of 4 s or more; below, RenewInterval after the send, and at once
  // when the answer came later than that.
  static int64_t NextRenewal(int64_t sent_ns, int64_t answer_ns, int64_t ttl_s);
  // What the local deadline of a TTL below 4 s keeps back from etcd's: a fifth of the TTL, between 200 ms
  // and 1 s. It covers the expiry check's pass (100 ms) and clock rate differences.
  static int64_t SafetyMargin(int64_t ttl_s);
  // How long an answer may take before the stream is replaced: 2 s for a TTL of 4 s or more, and for a
  // TTL of 0 (not known yet); below, a third of the TTL, at least 500 ms.
  static int64_t ResponseTimeout(int64_t ttl_s);
  // Of an answer to a request sent at sent_ns, received at answer_ns: answer + (TTL - 2) s for a TTL of 4 s
  // or more; sent + TTL - margin below.
  static int64_t LocalDeadline(int64_t sent_ns, int64_t answer_ns, int64_t ttl_s);
};

// Nanoseconds of the real steady clock (Clock::Real()).
int64_t SteadyNowNs();

class EtcdLease : public Lease {
 public:
  using Receiver = std::function<void(const LeaseKeepAliveResult&)>;
  using LeaseStub = etcdserverpb::Lease::Stub;
  using LeaseWindow = AsyncCallWindow<LeaseStub>;

  // Pause of the schedule and expiry threads between passes: a renewal goes out at most this late,
  // which leaves the shortest TTL (2 s, renewed every third of it) most of its time.
  static constexpr std::chrono::milliseconds kPassInterval{500};
  // Local deadline of a lease this object did not grant, until its first answer tells the TTL.
  static constexpr std::chrono::milliseconds kProvisionalDeadline{2000};
  // Pauses before a stream that failed to open is opened again: from the first to the cap, doubling.
  // The cap keeps several attempts inside the few seconds a lease has left when its stream breaks.
  static constexpr std::chrono::milliseconds kReopenFirstPause{100};
  static constexpr std::chrono::milliseconds kReopenMaxPause{1000};
  // The budget of each line that every grant or revoke writes: at most kCallLogLines per
  // kCallLogWindowS at each call site, the master's limit of every line a peer's or a client's call
  // writes (a client's call may grant and revoke an entity lock's lease).
  static constexpr int64_t kCallLogWindowS = 1;
  static constexpr uint64_t kCallLogLines = 100;

  // One kept-alive lease: its receivers, its times, its current stream. Shared by the lease maps and
  // by the handlers of its stream. Thread-safe.
  class LeaseKeepAlive {
   public:
    // `now_ns` starts the response timeout; on the lease object's clock.
    LeaseKeepAlive(int64_t lease_id, int64_t deadline_ns, int64_t ttl_hint_s, int64_t now_ns = SteadyNowNs());
    LeaseKeepAlive(const LeaseKeepAlive&) = delete;
    LeaseKeepAlive& operator=(const LeaseKeepAlive&) = delete;

    int64_t lease_id() const { return lease_id_; }

    // Adds a receiver that hears every later result; false (receiver not added) once the state is
    // closed.
    bool AddReceiver(Receiver receiver);
    // Records a good answer to the renewal sent at sent_ns, received at now_ns: the deadline becomes
    // KeepAliveTiming::LocalDeadline(sent_ns, now_ns, TTL), every receiver hears the result. Returns when the
    // next renewal is due (KeepAliveTiming::NextRenewal), or 0 when the state is closed (nobody is told
    // anything then).
    int64_t SetResult(const LeaseKeepAliveResult& result, int64_t sent_ns, int64_t now_ns);
    // Ends the keep-alive: the first call tells every receiver result and returns true; later calls
    // only log. Never called while a delivery of this state runs on another thread.
    bool Close(const LeaseKeepAliveResult& result);
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    int64_t deadline() const;
    void set_deadline(int64_t deadline_ns);
    int64_t response_deadline() const;
    void set_response_deadline(int64_t deadline_ns);
    // TTL of the last good answer, else the granted TTL, else 0.
    int64_t ttl_hint() const;
    void set_request_time(int64_t now_ns);
    void set_enqueue_time(int64_t now_ns);
    // A record of the state's times for log lines.
    std::string TimesText(int64_t now_ns) const;

    // A revoke is on its way: no renewals, no new streams.
    bool revoking() const { return revoking_.load(std::memory_order_acquire); }
    void set_revoking(bool revoking) { revoking_.store(revoking, std::memory_order_release); }

   private:
    friend class EtcdLease;
    struct KeepAliveStream;

    // Calls every receiver; delivery_mutex_ is held.
    void CallReceiver(const LeaseKeepAliveResult& result);

    std::shared_ptr<KeepAliveStream> stream() const;
    void set_stream(std::shared_ptr<KeepAliveStream> stream);
    // Detaches stream when it is the current one; false otherwise.
    bool DetachStream(const std::shared_ptr<KeepAliveStream>& stream);
    std::shared_ptr<KeepAliveStream> TakeStream();

    const int64_t lease_id_;

    // Serialises deliveries (good answers and the loss); recursive so that a receiver may close the
    // lease object or revoke its own lease from inside a delivery.
    mutable std::recursive_mutex delivery_mutex_;
    std::vector<Receiver> receivers_read_;  // protected by delivery_mutex_
    std::atomic<bool> closed_{false};       // written under delivery_mutex_

    mutable std::mutex receivers_mutex_;
    std::vector<Receiver> receivers_pending_;  // protected by receivers_mutex_
    bool accepting_ = true;                    // protected by receivers_mutex_

    mutable std::mutex time_mutex_;
    // Protected by time_mutex_; steady-clock nanoseconds, 0 = unset.
    int64_t deadline_ = 0;
    int64_t last_response_time_ = 0;
    int64_t next_keep_alive_ = 0;
    int64_t last_response_ttl_ = 0;
    int64_t ttl_hint_ = 0;
    int64_t enqueue_time_ = 0;
    int64_t request_time_ = 0;

    mutable std::mutex response_mutex_;
    int64_t response_deadline_ = 0;  // protected by response_mutex_

    mutable std::mutex stream_mutex_;
    std::shared_ptr<KeepAliveStream> stream_;  // protected by stream_mutex_

    std::atomic<bool> revoking_{false};
    // Opens that failed in a row since the last stream that opened: the pause before the next one,
    // and what the loss says when the deadline passes meanwhile.
    std::atomic<int> open_failures_{0};
  };

  // Every local time (deadlines, renewal schedule, response timeouts, the passes of the schedule and
  // expiry threads) is measured on `clock`; tests pass a FakeClock. RPC deadlines stay gRPC's real ones.
  EtcdLease(std::unique_ptr<LeaseStub> stub, std::shared_ptr<AuthToken> token,
            std::shared_ptr<Clock> clock = Clock::Real());
  EtcdLease(const EtcdLease&) = delete;
  EtcdLease& operator=(const EtcdLease&) = delete;
  ~EtcdLease() override;

  // A lease of ttl seconds; etcd picks the id.
  future::Future<LeaseGrantResult> Grant(int64_t ttl) override;
  // Revokes the lease. Its keep-alive stops at once; its receivers hear 11905 when etcd answers.
  future::Future<LeaseRevokeResult> Revoke(int64_t id) override;
  future::Future<LeaseTimeToLiveResult> TimeToLive(int64_t id) override;
  future::Future<LeaseLeasesResult> Leases() override;
  // Registers receiver for the lease and keeps the lease alive. A second registration joins the
  // first. Code 1 once the object is closed; the token error when no token could be attached to a new
  // stream (the receiver is then not registered).
  Error KeepAlive(int64_t id, Receiver receiver) override;
  // The same with an explicit first local deadline (nanoseconds of the object's clock) for a new
  // keep-alive.
  Error KeepAlive(int64_t id, Receiver receiver, int64_t deadline_ns);
  // Stops everything: renewals in flight and kept leases end with 11903, later operations are refused
  // with code 1. Always code 0.
  Error Close() override;

  // Leases currently kept alive (for tests and diagnostics).
  size_t KeepAliveCount() const;
  // Grants whose times this object keeps for a later keep-alive (for tests and diagnostics): an entry
  // goes when its lease is revoked through this object or once its TTL has passed, so the table holds
  // no more than the grants of one TTL that are not revoked.
  size_t GrantedCount() const;

 private:
  using KeepAliveStream = LeaseKeepAlive::KeepAliveStream;
  struct Renewal;
  struct GrantInfo {
    int64_t sent_ns = 0;
    int64_t answer_ns = 0;
    int64_t ttl_s = 0;
  };

  future::Future<LeaseGrantResult> Grant(int64_t ttl, const CallAttempt& attempt);
  future::Future<LeaseRevokeResult> Revoke(int64_t id, const CallAttempt& attempt);
  future::Future<LeaseTimeToLiveResult> TimeToLive(int64_t id, const CallAttempt& attempt);
  future::Future<LeaseLeasesResult> Leases(const CallAttempt& attempt);

  // Keep-alive machinery.
  void PrepareKeepAliveCall(KeepAliveStream* stream);
  Error OpenKeepAliveStream(const std::shared_ptr<LeaseKeepAlive>& state);
  void OnStreamOpened(const std::shared_ptr<LeaseKeepAlive>& state,
                      const std::shared_ptr<KeepAliveStream>& stream);
  void OnStreamOpenFailed(const std::shared_ptr<LeaseKeepAlive>& state,
                          const std::shared_ptr<KeepAliveStream>& stream);
  // Opens a stream for a state that has none: at once from this thread when the token is fresh, else
  // at the schedule thread's next pass.
  void OpenNowOrAtNextPass(const std::shared_ptr<LeaseKeepAlive>& state);
  void PostReadKeepAlive(const std::shared_ptr<LeaseKeepAlive>& state,
                         const std::shared_ptr<KeepAliveStream>& stream);
  void OnKeepAliveAnswer(const std::shared_ptr<LeaseKeepAlive>& state,
                         const std::shared_ptr<KeepAliveStream>& stream);
  void OnStreamFailed(const std::shared_ptr<LeaseKeepAlive>& state,
                      const std::shared_ptr<KeepAliveStream>& stream, const char* what);
  void PostFinish(const std::shared_ptr<KeepAliveStream>& stream);
  bool PostWriteKeepAlive(const std::shared_ptr<LeaseKeepAlive>& state,
                          const std::shared_ptr<Renewal>& renewal);
  // Completes a renewal once (answer, failure, timeout or close) and acts on its result.
  void FinishRenewal(const std::shared_ptr<Renewal>& renewal, const LeaseKeepAliveResult& result);
  void OnKeepAliveResult(const std::shared_ptr<Renewal>& renewal, const LeaseKeepAliveResult& result);
  // Continues the keep-alive on a fresh stream (the receivers are not told).
  void RestartKeepAlive(const std::shared_ptr<LeaseKeepAlive>& state,
                        const std::shared_ptr<KeepAliveStream>& stream);
  // The result that tells the receivers of lease_id that it is lost (TTL 0).
  static LeaseKeepAliveResult LossResult(int code, const char* message, int64_t lease_id);
  // Ends a keep-alive with a loss: out of the maps, stream cancelled, receivers told once.
  void CloseState(const std::shared_ptr<LeaseKeepAlive>& state, const LeaseKeepAliveResult& result);
  bool LeaseIsExpired(const std::shared_ptr<LeaseKeepAlive>& state, int64_t now_ns);

  void ScheduleKeepAlive(int64_t lease_id, int64_t when_ns, const std::shared_ptr<LeaseKeepAlive>& state);
  void GetDueKeepAliveLeases(std::set<int64_t>* leases);
  void GetInflightKeepAliveLeases(std::vector<std::shared_ptr<Renewal>>* renewals);
  void KeepAliveLeases();
  void ReconnectLeases();
  void KeepaliveSchedule();
  void KeepaliveCheckExpired();
  void PruneGrants(int64_t now_ns);
  // Sleeps one pass interval or until the object stops; false once stopped. Passes `sync_point` (a
  // test's cue that the pass is over) before it sleeps, and `waiting_point` once it sleeps until the
  // next pass. While the object is Idle it sleeps until it is not, then to the next point of its grid.
  bool WaitNextPass(const char* sync_point, const char* waiting_point);
  // No lease was ever granted or kept alive through this object: no pass has anything to do.
  bool Idle() const;
  // Marks the object used and wakes the pass threads out of their idle sleep (at its first grant or
  // keep-alive).
  void WakePasses();
  bool stopped() const { return is_stop_.load(std::memory_order_acquire); }
  int64_t NowNs() const { return clock_->NowNs(); }

  // Constant after construction.
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<LeaseWindow> call_window_;
  const std::shared_ptr<AuthToken> auth_token_;
  const std::shared_ptr<StreamSet> streams_;

  // Concurrent maps; each operation is atomic. They start small (they grow as needed), since the
  // pass threads snapshot two of them under their table locks every pass.
  static constexpr size_t kInitialLeases = 64;
  libcuckoo::cuckoohash_map<int64_t, std::shared_ptr<LeaseKeepAlive>> keepalive_map_{kInitialLeases};
  libcuckoo::cuckoohash_map<int64_t, std::shared_ptr<Renewal>> inflight_leases_{kInitialLeases};
  libcuckoo::cuckoohash_map<int64_t, GrantInfo> granted_{kInitialLeases};

  std::mutex schedule_mutex_;
  std::multimap<int64_t, int64_t> schedule_;  // due time (ns) -> lease id; protected by schedule_mutex_

  std::mutex reconnect_mutex_;
  std::deque<int64_t> reconnects_;  // leases waiting for a fresh stream; protected by reconnect_mutex_

  std::atomic<bool> is_stop_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;  // wakes the two pass threads at stop
  std::atomic<bool> used_{false};    // a grant or a keep-alive came (see Idle)

  std::thread completion_thread_;
  std::thread schedule_thread_;
  std::thread expiry_thread_;
};

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
