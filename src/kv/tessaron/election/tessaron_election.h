// TessaronElection: this master's part in the leader election among the masters, over the
// coordinator's leases and elections (the etcd backend).
//
// A master is named by its listen address ("ip:port"). It grants one lease, the election lease
// (TTL `qz_keep_lease_for_election` seconds), writes its name under "/tarn/qz/status/leader/<lease id>"
// with that lease (the list of running masters), observes the election "/tarn/qz/leader" (every
// observed leader goes to Tessaron::tessaron_election_observe_callback), keeps the lease alive, and
// campaigns with its name from a thread of its own until it wins; the winner's thread then arms the
// registry's write fence (LeaderFence, closed to writes since the campaign began) with the won key,
// runs Tessaron::BecomeLeader and ends. A master never hands leadership back: a lost lease, a failed
// restore or a foreign leader seen by the leader end the process through Tessaron::StopOnFault
// (SIGTERM), as does a campaign that the coordinator refuses because it no longer knows the lease
// (code 11904: repeating it could never win), and a master that stopped itself never leads again,
// even when a campaign still running wins with its old lease. Three failed starts of the keep-alive
// raise nothing: the lease runs out on the coordinator, with the status key and the candidacy.
//
// Shut-down (KeepLeaderLeaseJoin, then LeaderElectionJoin) closes the client's leases and watches, and
// releases the election object: the backend's campaign completes only on a win, so releasing it is
// what ends a standby's wait (its future completes with an error), within one campaign attempt.
//
// Thread safety: LeaderObserve, the Start, Stop and Join operations and SetElection run on the
// process's start-up or shut-down thread. GetLeader may run on any thread at any time: the election
// object is published under mu_, so it sees either none or the whole object. The keep-alive callback
// runs on the coordinator's threads; the campaign and BecomeLeader run on the election thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/coordinator/client.h"
#include "common/coordinator/result.h"
#include "common/error.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class TessaronElection {
 public:
  // Keep-alive starts tried before the keep-alive thread gives up; the lease then expires.
  static constexpr int kKeepAliveStartAttempts = 3;
  // Pause after a campaign attempt that did not win.
  static constexpr std::chrono::seconds kCampaignPause{1};

  TessaronElection() = default;
  // Stops and joins what still runs.
  ~TessaronElection();
  TessaronElection(const TessaronElection&) = delete;
  TessaronElection& operator=(const TessaronElection&) = delete;

  // The master's coordinator client, used by the keep-alive operations; LeaderObserve sets it too.
  void set_coordinator_client(std::shared_ptr<common::coordinator::Client> client);

  // Grants the election lease (`ttl` seconds), creates the election object on "/tarn/qz/leader" into
  // `election`, writes the status key with `name` under the lease and registers the observer.
  // Failures: the grant's, the put's or the observation's error (code and message); -1 for a backend
  // without elections or an exception while waiting.
  common::Error LeaderObserve(std::shared_ptr<common::coordinator::Client>& client,
                              std::shared_ptr<common::coordinator::Election>& election, int64_t ttl,
                              const std::string& name);
  // Starts the keep-alive thread; 13211 when it was started before.
  common::Error KeepLeaderLeaseStart();
  // Stops the keep-alive of every lease and every watch of the client (failures are only logged).
  void KeepLeaderLeaseStop();
  // KeepLeaderLeaseStop, then waits for the keep-alive thread.
  void KeepLeaderLeaseJoin();

  // The election object and this master's name, before LeaderElectionStart.
  void SetElection(std::shared_ptr<common::coordinator::Election> election, const std::string& name);
  // Starts the campaign thread; 13210 when it was started before.
  common::Error LeaderElectionStart();
  // Releases the election object (ending a campaign in progress) and waits for the campaign thread.
  void LeaderElectionJoin();

  // The leading master's name. 13212 "tessaron not finish init, please wait.." before SetElection;
  // the query's error; 13207 "get tessaron leader, coordinator throws an exception" when waiting
  // throws. `leader` changes only on success.
  common::Error GetLeader(std::string& leader);

  // The election lease (0 before LeaderObserve granted it).
  int64_t lease_id() const { return lease_id_.load(); }
  // Its granted TTL in seconds (0 before the grant); for threads started after LeaderObserve.
  int64_t lease_ttl() const { return lease_ttl_; }

 private:
  // Bodies of the two threads.
  void KeepLeaderLeaseRun();
  bool LeaderElectionRun();
  // One keep-alive start; true when the coordinator keeps the lease alive.
  bool KeepLeaderLease();
  // One campaign attempt; true when the campaign is over: this master won (BecomeLeader has run
  // then), or its lease is gone and it stopped itself.
  bool LeaderElection();
  // Waits `pause` or until shut-down began; false once it has.
  bool PauseUnlessStopping(std::chrono::milliseconds pause);
  std::shared_ptr<common::coordinator::Election> election() const;

  // Written on the start-up thread before the threads start, read by them.
  std::shared_ptr<common::coordinator::Client> coordinator_client_;
  int64_t lease_ttl_ = 0;
  // Tessaron::stop_count() when the campaign thread started.
  uint64_t stops_at_start_ = 0;
  std::atomic<int64_t> lease_id_{0};

  mutable std::mutex mu_;
  std::shared_ptr<common::coordinator::Election> election_;  // guarded by mu_
  std::string name_;                                         // guarded by mu_

  // Shut-down: set once, wakes the pauses of both threads.
  std::atomic<bool> stopping_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;

  // Touched by the start-up and shut-down thread only.
  std::thread keep_lease_thread_;
  std::thread election_thread_;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
