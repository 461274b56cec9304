// EtcdElection: the election interface of the etcd backend (service v3electionpb.Election) for one
// election name and one lease: Campaign, Proclaim, Resign, Leader, and the observation of who leads any
// name.
//
// Campaign repeats its attempt (each with a deadline of kcampaign_timeout seconds, 500 ms apart) until
// this lease wins; its future completes then, or with the token error when no token can be had, or
// with 11904 and etcd's text when etcd answers "etcdserver: requested lease not found" (the lease
// expired or was revoked: every further attempt would be refused the same way, for ever).
// Proclaim, Resign and Leader are unary calls with the backend's bounded retry.
//
// Observe keeps one Observe stream open per observed name and hands every announcement (the current
// leader first, then each change, in etcd's order, one at a time) to all receivers of the name. A
// broken or failed stream is replaced after a pause that grows from 100 ms to 2 s while the failures
// go on (kept: an immediate replacement would hammer an etcd that is down); receivers never get an
// error result, the failures are logged. After a replacement the first delivery is the current
// leader again.
//
// Threading contract: operations may be called from any thread and never wait for etcd, except that
// the first Observe of a name waits until its stream has started. One completion thread drains the
// queue and hands every completion to a dynamic executor of 2 to 4 threads, which runs completion
// handlers, retries and receivers; the pause between two campaign attempts holds one of those threads.
// Receivers must not block for long and must not destroy the election. Destruction ends a pause at
// once, cancels the streams and the calls in flight, drains the queue and joins the threads; futures
// still pending complete with an error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <libcuckoo/cuckoohash_map.hh>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_async_call.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_stream.h"
#include "common/executor.h"
#include "etcd_v3election.grpc.pb.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {

// Deadline in seconds of one campaign attempt; read at each attempt.
extern std::atomic<uint64_t> kcampaign_timeout;

class EtcdElection : public Election {
 public:
  using ElectionStub = v3electionpb::Election::Stub;
  using ElectionWindow = AsyncCallWindow<ElectionStub>;
  using Receiver = std::function<void(LeaderResult)>;

  // Pause between two campaign attempts.
  static constexpr std::chrono::milliseconds kCampaignPause{500};
  // Pauses before a replacement observation stream: from the first to the cap, doubling.
  static constexpr std::chrono::milliseconds kObserveFirstPause{100};
  static constexpr std::chrono::milliseconds kObserveMaxPause{2000};
  // The budget of the record each Leader call writes: at most kLeaderLogLines per kLeaderLogWindowS,
  // the master's limit of every line a peer's call writes.
  static constexpr int64_t kLeaderLogWindowS = 1;
  static constexpr uint64_t kLeaderLogLines = 100;

  // Pauses (between campaign attempts, before a replacement observation stream) are measured on
  // `clock`; tests pass a FakeClock.
  EtcdElection(std::unique_ptr<ElectionStub> stub, std::shared_ptr<AuthToken> token, std::string name,
               int64_t lease_id, std::shared_ptr<Clock> clock = Clock::Real());
  EtcdElection(const EtcdElection&) = delete;
  EtcdElection& operator=(const EtcdElection&) = delete;
  ~EtcdElection() override;

  future::Future<CampaignResult> Campaign(const std::string& value) override;
  future::Future<ProclaimResult> Proclaim(const LeaderKey& leader, const std::string& value) override;
  future::Future<ResignResult> Resign(const LeaderKey& leader) override;
  future::Future<LeaderResult> Leader(const std::string& name) override;
  // Registers receiver for name. For a new name: waits until the stream has started and returns its
  // outcome (on failure the observation goes on in the background and the receivers are served once
  // a later stream starts). For an observed name: adds the receiver, which hears from the next
  // announcement on. Code -1 "Observe already stop." while the election is being destroyed.
  Error Observe(const std::string& name, const Receiver& receiver) override;
  Error Observe(const std::string& name, const std::vector<Receiver>& receivers);

  const std::string& name() const { return election_name_; }
  int64_t lease_id() const { return lease_id_; }

 private:
  struct ObserveStream;
  class ElectionObserve;

  future::Future<ProclaimResult> Proclaim(const LeaderKey& leader, const std::string& value,
                                          const CallAttempt& attempt);
  future::Future<ResignResult> Resign(const LeaderKey& leader, const CallAttempt& attempt);
  future::Future<LeaderResult> Leader(const std::string& name, const CallAttempt& attempt);
  // One campaign across its attempts: one future, one trigger key, one attempt after the other.
  struct CampaignRun {
    future::Promise<CampaignResult> outcome;
    std::string value;
    std::atomic<uint64_t> trigger_key{0};  // the call id of the first attempt
  };
  // Starts an attempt; `failed` is the previous attempt's error (null for the first attempt).
  void CampaignAttempt(const std::shared_ptr<CampaignRun>& campaign, const Error* failed);
  void OnCampaignDone(const std::shared_ptr<CampaignRun>& campaign, CampaignResult result, uint64_t call_id);
  void LogCampaignFailure(const Error& error, uint64_t retry_call_id, uint64_t trigger_key) const;

  // Observation.
  using StartPromise = std::shared_ptr<future::Promise<Error>>;
  void StartObserveStream(const std::shared_ptr<ElectionObserve>& observe, const StartPromise& started);
  void OnObserveStarted(const std::shared_ptr<ElectionObserve>& observe,
                        const std::shared_ptr<ObserveStream>& stream, const StartPromise& started);
  void OnObserveStartFailed(const std::shared_ptr<ElectionObserve>& observe,
                            const std::shared_ptr<ObserveStream>& stream, const StartPromise& started);
  void PostObserveRead(const std::shared_ptr<ElectionObserve>& observe,
                       const std::shared_ptr<ObserveStream>& stream);
  void OnObserveRead(const std::shared_ptr<ElectionObserve>& observe,
                     const std::shared_ptr<ObserveStream>& stream);
  void PostObserveFinish(const std::shared_ptr<ElectionObserve>& observe,
                         const std::shared_ptr<ObserveStream>& stream, bool retry_after);
  // Counts a failure, tells the receivers when it is time, and schedules the next stream.
  void ObserveRetry(const std::shared_ptr<ElectionObserve>& observe, const Error& error);

  // Runs task on the executor (or here, once the executor no longer takes tasks).
  void Dispatch(std::function<void()> task);
  // Waits the pause between two campaign attempts on the calling worker; false when the election is
  // being destroyed (at once, or as soon as the destructor starts).
  bool CampaignPause();
  bool OnCompletionThread() const { return std::this_thread::get_id() == completion_thread_.get_id(); }

  // Constant after construction.
  const std::shared_ptr<AuthToken> auth_token_;
  const std::string election_name_;
  const int64_t lease_id_;
  const std::shared_ptr<ElectionWindow> call_window_;
  const std::shared_ptr<StreamSet> streams_;
  const std::shared_ptr<Clock> clock_;

  std::atomic<bool> stop_{false};
  // The campaign pause waits on pause_cv_; the destructor notifies it under pause_mu_ once stop_ is set.
  std::mutex pause_mu_;
  std::condition_variable pause_cv_;
  // Observed names; entries live as long as the election.
  libcuckoo::cuckoohash_map<std::string, std::shared_ptr<ElectionObserve>> observes_{16};

  std::unique_ptr<Executor> executor_;
  std::thread completion_thread_;
};

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
