// The master's leader election; see tessaron_election.h.
#include "kv/tessaron/election/tessaron_election.h"

#include <exception>
#include <utility>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/election/leader_fence.h"
#include "kv/tessaron/tessaron.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;

namespace {

// The fields of a campaign result, after the log's fixed part.
std::string CampaignText(const coord::CampaignResult& result) {
  return "Campaign ret leader key:" + result.leader.key +
         ", Campaign ret leader lease:" + std::to_string(result.leader.lease) +
         ", Campaign ret leader name:" + result.leader.name +
         ", Campaign ret leader rev:" + std::to_string(result.leader.revision);
}

// Closing at shut-down reports nothing; its outcome is only logged.
void LogClose(const char* what, const coord::Error& closed) {
  if (!closed.Ok()) {
    TARN_LOG(qz_logger, warning) << "tessaron close " << what << " failed: code=" << closed.Code()
                                 << ", msg=" << closed.Message();
  } else {
    TARN_LOG(qz_logger, info) << "tessaron close " << what << " success";
  }
}

}  // namespace

TessaronElection::~TessaronElection() {
  KeepLeaderLeaseJoin();
  LeaderElectionJoin();
}

void TessaronElection::set_coordinator_client(std::shared_ptr<coord::Client> client) {
  coordinator_client_ = std::move(client);
}

std::shared_ptr<coord::Election> TessaronElection::election() const {
  std::lock_guard<std::mutex> lock(mu_);
  return election_;
}

bool TessaronElection::PauseUnlessStopping(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(stop_mu_);
  return !stop_cv_.wait_for(lock, pause, [this] { return stopping_.load(); });
}

common::Error TessaronElection::LeaderObserve(std::shared_ptr<coord::Client>& client,
                                              std::shared_ptr<coord::Election>& election, int64_t ttl,
                                              const std::string& name) {
  coordinator_client_ = client;
  try {
    const coord::LeaseGrantResult grant = client->Grant(ttl).Get();
    if (!grant.error.Ok()) {
      TARN_LOG(qz_logger, error) << "tessaron lease grant FAILED, err:" << grant.error.Code()
                                 << ", err msg:" << grant.error.Message();
      return common::Error(grant.error.Code(), grant.error.Message().c_str());
    }
    lease_ttl_ = grant.ttl;
    lease_id_.store(grant.id);

    election = client->NewElection(keys::kLeader, grant.id);
    if (!election) {
      TARN_LOG(qz_logger, error) << "tessaron election: the coordinator backend offers no elections";
      return common::Error(-1, "the coordinator backend offers no elections");
    }

    // Written before the campaign begins, which the write fence lets pass: the master's own key,
    // bound to its lease, and no leader's state.
    const std::string status_key = keys::kLeaderStatus + std::to_string(grant.id);
    const coord::PutResult put =
        client->kv()->Put(ToBytes(status_key), ToBytes(name), {coord::OpOption::WithLease(grant.id)}).Get();
    if (!put.error.Ok()) {
      TARN_LOG(qz_logger, warning) << "Write key: " << status_key << ", value:" << name
                                   << " with lease:" << grant.id
                                   << " to etcd failed, err code:" << put.error.Code()
                                   << ", mgs:" << put.error.Message();
      return common::Error(put.error.Code(), put.error.Message().c_str());
    }

    const coord::Error observed = election->Observe(keys::kLeader, [name](coord::LeaderResult result) {
      Tessaron::GetInstance()->tessaron_election_observe_callback(std::move(result), name);
    });
    if (!observed.Ok()) {
      TARN_LOG(qz_logger, warning) << "tessaron Observe the election of the leader FAILED:"
                                   << observed.Message() << ", lease id" << grant.id;
      return common::Error(observed.Code(), observed.Message().c_str());
    }
    TARN_LOG(qz_logger, debug) << "tessaron observes the election, lease id:" << grant.id
                               << ", status key:" << status_key;
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, warning) << "tessaron election set-up exception: " << e.what();
    return common::Error(-1, e.what());
  }
  return common::Error();
}

// ---- lease keep-alive ----

common::Error TessaronElection::KeepLeaderLeaseStart() {
  if (keep_lease_thread_.joinable()) {
    TARN_LOG(qz_logger, error) << "tessaron keep leader lease already started.";
    return common::Error(error::kQzTessaronKeepElectionLeaseInitRepeated);
  }
  TARN_LOG(qz_logger, debug) << "tessaron keep leader lease start.....";
  keep_lease_thread_ = std::thread([this] { KeepLeaderLeaseRun(); });
  return common::Error();
}

void TessaronElection::KeepLeaderLeaseRun() {
  TARN_LOG(qz_logger, debug) << "tessaron keep leader lease Run.....";
  for (int attempt = 0;; ++attempt) {
    if (stopping_.load()) return;
    if (attempt == kKeepAliveStartAttempts) {
      // No signal: the lease runs out on the coordinator, which takes this master's status key and
      // candidacy with it; a leader then sees another master named leader and stops.
      TARN_LOG(qz_logger, fatal) << "tessaron keep leader lease failed, reach max retry counts:"
                                 << kKeepAliveStartAttempts;
      return;
    }
    if (KeepLeaderLease()) return;
    TARN_LOG(qz_logger, warning) << "tessaron keep leader lease failed, wait for retry.....";
    if (lease_ttl_ > 1 && !PauseUnlessStopping(std::chrono::seconds(lease_ttl_ / 2))) return;
  }
}

bool TessaronElection::KeepLeaderLease() {
  const int64_t lease_id = lease_id_.load();
  TARN_LOG(qz_logger, debug) << "tessaron begin to keep leader lease alive, lease id:" << lease_id
                             << ", ttl:" << lease_ttl_;
  const coord::Error started =
      coordinator_client_->KeepAlive(lease_id, [](const coord::LeaseKeepAliveResult& result) {
        if (result.error.Ok()) {
          TARN_LOG(qz_logger, trace) << "tessaron keep leader lease success, lease id:" << result.id
                                     << ", result.ttl:" << result.ttl
                                     << ", result.header.revision:" << result.revision;
          return;
        }
        if (result.error.Code() == error::kCoordLeaseClosedByUser) {
          TARN_LOG(qz_logger, info) << "User exit tessaron, code=" << result.error.Code()
                                    << ", msg=" << result.error.Message();
          return;
        }
        Tessaron::GetInstance()->StopOnFault(
            "tessaron keep leader lease Error: code=" + std::to_string(result.error.Code()) +
                ", msg=" + result.error.Message() + ", need exit and restart to choose leader",
            boost::log::trivial::warning);
      });
  if (!started.Ok()) {
    TARN_LOG(qz_logger, error) << "tessaron keep leader lease failed:" << started.Code()
                               << ", error msg:" << started.Message();
    return false;
  }
  return true;
}

void TessaronElection::KeepLeaderLeaseStop() {
  stopping_.store(true);
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stop_cv_.notify_all();
  }
  if (!coordinator_client_) return;
  TARN_LOG(qz_logger, debug) << "tessaron ready to revoke lease";
  LogClose("lease", coordinator_client_->CloseLease());
  LogClose("watch", coordinator_client_->CloseWatch());
}

void TessaronElection::KeepLeaderLeaseJoin() {
  KeepLeaderLeaseStop();
  TARN_LOG(qz_logger, debug) << "tessaron lease join";
  if (keep_lease_thread_.joinable()) keep_lease_thread_.join();
  TARN_LOG(qz_logger, debug) << "tessaron lease join success";
}

// ---- campaign ----

void TessaronElection::SetElection(std::shared_ptr<coord::Election> election, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  election_ = std::move(election);
  name_ = name;
}

common::Error TessaronElection::LeaderElectionStart() {
  if (election_thread_.joinable()) return common::Error(error::kQzTessaronElectionInitRepeated);
  stops_at_start_ = Tessaron::GetInstance()->stop_count();
  // From the first campaign on, a write needs the won election key: a standby writes nothing.
  if (std::shared_ptr<LeaderFence> fence = Tessaron::GetInstance()->leader_fence()) fence->BeginCampaign();
  election_thread_ = std::thread([this] { LeaderElectionRun(); });
  return common::Error();
}

bool TessaronElection::LeaderElectionRun() {
  while (!stopping_.load()) {
    if (LeaderElection()) return true;
    if (!PauseUnlessStopping(kCampaignPause)) break;
  }
  return false;
}

bool TessaronElection::LeaderElection() {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mu_);
    name = name_;
  }
  TARN_LOG(qz_logger, info) << "--------------tessaron: " << name
                            << " participate in the election of the leader---";
  try {
    coord::future::Future<coord::CampaignResult> campaign;
    {
      // No reference is kept while waiting: releasing the object is what ends the wait at shut-down.
      std::shared_ptr<coord::Election> election = this->election();
      if (!election) {
        TARN_LOG(qz_logger, warning) << "Tessaron not finish init, please wait..";
        return false;
      }
      campaign = election->Campaign(name);
    }
    const coord::CampaignResult result = campaign.Get();
    if (!result.error.Ok()) {
      TARN_LOG(qz_logger, warning) << "tessaron leader election FAILED. " << CampaignText(result);
      if (result.error.Code() == error::kCoordLeaseExpiredClosed) {
        // The lease expired or was revoked while the keep-alive could not tell (an etcd outage, say):
        // every later attempt would be refused the same way, so this master stops as a lost lease
        // stops it, and its next run campaigns with a new lease.
        Tessaron::GetInstance()->StopOnFault(
            "tessaron leader election Error: code=" + std::to_string(result.error.Code()) +
                ", msg=" + result.error.Message() + ", need exit and restart to choose leader",
            boost::log::trivial::warning);
        return true;
      }
      return false;
    }
    if (stopping_.load()) {
      TARN_LOG(qz_logger, info) << "tessaron won the election while stopping; it does not lead";
      return true;
    }
    TARN_LOG(qz_logger, info) << "tessaron leader election SUCCESS. " << CampaignText(result);
    // The restore's writes already go under the won key. A fence deposed before the win belongs to
    // a master that stopped itself: it does not lead.
    const std::shared_ptr<LeaderFence> fence = Tessaron::GetInstance()->leader_fence();
    if (fence != nullptr && !fence->Lead(result.leader, name)) {
      TARN_LOG(qz_logger, warning) << "tessaron won the election after it stopped itself; it does not lead";
      return true;
    }
    // A master that stopped itself since its campaign began (its lease ran out while etcd did not
    // answer, say) may still win with that lease once etcd answers again: it must not lead then.
    Tessaron::GetInstance()->BecomeLeader(name, stops_at_start_);
    return true;
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, warning) << "tessaron participate in the election of the leader exception: "
                                 << e.what();
    return false;
  }
}

void TessaronElection::LeaderElectionJoin() {
  stopping_.store(true);
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stop_cv_.notify_all();
  }
  std::shared_ptr<coord::Election> released;
  {
    std::lock_guard<std::mutex> lock(mu_);
    released.swap(election_);
  }
  // The last reference: destroying the object completes a pending campaign with an error.
  released.reset();
  if (election_thread_.joinable()) election_thread_.join();
}

// ---- leader query ----

common::Error TessaronElection::GetLeader(std::string& leader) {
  std::shared_ptr<coord::Election> election = this->election();
  if (!election) {
    TARN_LOG(qz_logger, warning) << "Tessaron not finish init, please wait..";
    return common::Error(error::kQzCurrentTessaronIsNotLeader, "tessaron not finish init, please wait..");
  }
  try {
    const coord::LeaderResult result = election->Leader(keys::kLeader).Get();
    if (!result.error.Ok()) {
      TARN_LOG(qz_logger, warning) << "Get tessaron leader failed, err code:" << result.error.Code()
                                   << ", message:" << result.error.Message();
      return common::Error(result.error.Code(), result.error.Message().c_str());
    }
    const std::string value = result.kv.value.string();
    TARN_LOG(qz_logger, debug) << "Get tessaron leader success leader, leader key:" << result.kv.key.string()
                               << "Leader leader value:" << value << ", lease:" << result.kv.lease;
    leader = value;
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, warning) << "Get tessaron leader, coordinator throws an exception:" << e.what();
    return common::Error(error::kQzTessaronGetWriteDataFromCoodinatorException,
                         "get tessaron leader, coordinator throws an exception");
  }
  return common::Error();
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
