// The etcd election object: construction, destruction, Campaign, Proclaim, Resign and Leader. The
// observation of leaders is in etcd_election_observe.cc.
#include "common/coordinator/etcd/etcd_election.h"

#include <strings.h>

#include <chrono>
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

std::atomic<uint64_t> kcampaign_timeout{3};

namespace {

// The hooks of a Proclaim, Resign or Leader call: `issued` logs the call as it goes out; a call that
// gets no token is logged with its id.
UnaryCallHooks IssueHooks(std::function<void(uint64_t)> issued) {
  UnaryCallHooks hooks;
  hooks.token_failed = [](uint64_t call_id, const Error&) {
    TARN_LOG(coordinator_logger, error) << "auto token failed: call id=" << call_id;
  };
  hooks.before_send = std::move(issued);
  return hooks;
}

}  // namespace

EtcdElection::EtcdElection(std::unique_ptr<ElectionStub> stub, std::shared_ptr<AuthToken> token,
                           std::string name, int64_t lease_id, std::shared_ptr<Clock> clock)
    : auth_token_(std::move(token)),
      election_name_(std::move(name)),
      lease_id_(lease_id),
      call_window_(std::make_shared<ElectionWindow>(std::move(stub), clock)),
      streams_(std::make_shared<StreamSet>()),
      clock_(std::move(clock)),
      executor_(NewDynamicExecutor(2, 4)) {
  const int status = executor_->Start();
  TARN_ASSERT(0 == status);
  TARN_LOG(coordinator_logger, info) << "election_name:" << election_name_ << ",lease_id:" << lease_id_
                                     << ",this:" << static_cast<const void*>(this);
  completion_thread_ = std::thread([this] { call_window_->RunCompletionLoop(); });
}

EtcdElection::~EtcdElection() {
  stop_.store(true);
  {
    std::lock_guard<std::mutex> lock(pause_mu_);
    pause_cv_.notify_all();
  }
  TARN_LOG(coordinator_logger, info) << "stop:" << stop_.load() << ",this:" << static_cast<const void*>(this);
  // Observation streams and calls in flight end as cancelled; their handlers still run, find the
  // election stopping and end their work.
  streams_->CancelAll();
  call_window_->Close();
  if (completion_thread_.joinable()) completion_thread_.join();
  executor_->Join();
}

void EtcdElection::Dispatch(std::function<void()> task) {
  if (!executor_->DoExecute(__FILE__, __LINE__, std::move(task))) {
    // The executor has stopped (destruction): the handler still completes its future here.
    task();
  }
}

// ---- Campaign ----

bool EtcdElection::CampaignPause() {
  const int64_t until = clock_->NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(kCampaignPause).count();
  std::unique_lock<std::mutex> lock(pause_mu_);
  return !clock_->WaitUntil(lock, pause_cv_, until, [this] { return stop_.load(); });
}

future::Future<CampaignResult> EtcdElection::Campaign(const std::string& value) {
  auto campaign = std::make_shared<CampaignRun>();
  campaign->value = value;
  future::Future<CampaignResult> future = campaign->outcome.GetFuture();
  CampaignAttempt(campaign, nullptr);
  return future;
}

void EtcdElection::CampaignAttempt(const std::shared_ptr<CampaignRun>& campaign, const Error* failed) {
  auto request = std::make_shared<v3electionpb::CampaignRequest>();
  request->set_name(election_name_);
  request->set_lease(lease_id_);
  request->set_value(campaign->value);
  const auto deadline =
      std::chrono::system_clock::now() + std::chrono::seconds(static_cast<int64_t>(kcampaign_timeout.load()));
  const int64_t lease_id = lease_id_;
  UnaryCallHooks hooks;
  if (failed == nullptr) {
    // The first attempt's call id names the campaign in every later record.
    hooks.reserved = [campaign](uint64_t call_id) { campaign->trigger_key.store(call_id); };
    hooks.token_failed = [](uint64_t call_id, const Error&) {
      TARN_LOG(coordinator_logger, error) << "auth token failed: call id=" << call_id;
    };
    hooks.before_send = [lease_id](uint64_t call_id) {
      TARN_LOG(coordinator_logger, info) << "Campaign request: call_id=" << call_id << " lease_id=" << lease_id;
    };
  } else {
    hooks.reserved = [this, campaign, error = *failed](uint64_t call_id) {
      LogCampaignFailure(error, call_id, campaign->trigger_key.load());
    };
    hooks.token_failed = [](uint64_t call_id, const Error&) {
      TARN_LOG(coordinator_logger, error) << "auth token failed: retry call id=" << call_id;
    };
  }
  bool sent = false;
  future::Future<CampaignResult> attempt =
      StartUnaryCall<ElectionStub, v3electionpb::CampaignResponse, CampaignResult>(
          call_window_, auth_token_, deadline,
          [request](ElectionStub* stub, grpc::ClientContext* context, grpc::CompletionQueue* cq) {
            return stub->AsyncCampaign(context, *request, cq);
          },
          [this, campaign](
              const std::shared_ptr<AsyncResponse<v3electionpb::CampaignResponse, CampaignResult>>& response,
              uint64_t call_id) {
            Dispatch([this, campaign, response, call_id] {
              OnCampaignDone(campaign, util::FromEtcd(response->status, response->response), call_id);
            });
          },
          &sent, std::move(hooks));
  // No token (or the election is going away): the campaign ends with that error.
  if (!sent) campaign->outcome.SetResult(GetOrError(attempt));
}

void EtcdElection::LogCampaignFailure(const Error& error, uint64_t retry_call_id, uint64_t trigger_key) const {
  // A deadline is the normal end of an attempt while another lease leads.
  if (strcasecmp(error.Message().c_str(), "Deadline Exceeded") == 0) {
    TARN_LOG(coordinator_logger, debug)
        << "Campaign failed: err=" << error << " campaign retry call_id=" << retry_call_id
        << " trigger_func_key=" << trigger_key << " election_name=" << election_name_ << " lease_id=" << lease_id_;
  } else {
    TARN_LOG(coordinator_logger, warning)
        << "Campaign failed, error code:" << error.Code() << ",error msg:" << error.Message()
        << ",campaign retry call_id:" << retry_call_id << ",trigger_func_key:" << trigger_key
        << ",election_name:" << election_name_ << ",lease_id:" << lease_id_;
  }
}

void EtcdElection::OnCampaignDone(const std::shared_ptr<CampaignRun>& campaign, CampaignResult result,
                                  uint64_t call_id) {
  const uint64_t trigger_key = campaign->trigger_key.load();
  if (result.error.Ok()) {
    TARN_LOG(coordinator_logger, info) << "Campaign success: trigger_func_key=\"" << trigger_key << "\"";
    campaign->outcome.SetResult(std::move(result));
    return;
  }
  if (util::IsLeaseNotFound(result.error)) {
    // Kept apart from the other refusals, which are repeated: etcd will never again know this lease,
    // so the campaign ends and its owner learns that its lease is gone, as a keep-alive would tell it.
    TARN_LOG(coordinator_logger, warning)
        << "Campaign failed, the lease is gone, error code:" << result.error.Code()
        << ",error msg:" << result.error.Message() << ",call_id:" << call_id << ",trigger_func_key:" << trigger_key
        << ",election_name:" << election_name_ << ",lease_id:" << lease_id_;
    result.error = Error(tarn::error::kCoordLeaseExpiredClosed, result.error.Message());
    campaign->outcome.SetResult(std::move(result));
    return;
  }
  // The pause holds this worker (the executor has others for the observation and the other calls);
  // a wait of our own rather than a gRPC alarm keeps gRPC's timer list, and its two threads, out of
  // the loop a standby runs for as long as another master leads.
  if (!CampaignPause()) {
    campaign->outcome.SetResult(std::move(result));
    return;
  }
  // The next attempt's registration logs this failure with its own call id.
  CampaignAttempt(campaign, &result.error);
}

// ---- Proclaim, Resign, Leader ----

future::Future<ProclaimResult> EtcdElection::Proclaim(const LeaderKey& leader, const std::string& value) {
  return Proclaim(leader, value, CallAttempt::First());
}

future::Future<ProclaimResult> EtcdElection::Proclaim(const LeaderKey& leader, const std::string& value,
                                                      const CallAttempt& attempt) {
  auto request = std::make_shared<v3electionpb::ProclaimRequest>();
  v3electionpb::LeaderKey* key = request->mutable_leader();
  key->set_name(leader.name);
  key->set_key(leader.key);
  key->set_rev(leader.revision);
  key->set_lease(leader.lease);
  request->set_value(value);
  return StartUnaryCall<ElectionStub, v3electionpb::ProclaimResponse, ProclaimResult>(
      call_window_, auth_token_, attempt.deadline,
      [request](ElectionStub* stub, grpc::ClientContext* context, grpc::CompletionQueue* cq) {
        return stub->AsyncProclaim(context, *request, cq);
      },
      [this, leader, value, attempt](
          const std::shared_ptr<AsyncResponse<v3electionpb::ProclaimResponse, ProclaimResult>>& response, uint64_t) {
        Dispatch([this, leader, value, attempt, response] {
          ProclaimResult result = util::FromEtcd(response->status, response->response);
          const bool retry = util::IsWorthRetry(result.error);
          if (retry) {
            TARN_LOG(coordinator_logger, warning) << "Proclaim retry.";
          } else if (result.error.Ok()) {
            TARN_LOG(coordinator_logger, info) << "Proclaim success.";
          } else {
            TARN_LOG(coordinator_logger, warning) << "Proclaim err=" << result.error;
          }
          CompleteOrRetry<ElectionStub, v3electionpb::ProclaimResponse, ProclaimResult>(
              call_window_, auth_token_, response, std::move(result), retry, attempt,
              [this, leader, value](const CallAttempt& next) { return Proclaim(leader, value, next); });
        });
      },
      nullptr, IssueHooks([](uint64_t call_id) { TARN_LOG(coordinator_logger, info) << "call_id=" << call_id; }));
}

future::Future<ResignResult> EtcdElection::Resign(const LeaderKey& leader) {
  return Resign(leader, CallAttempt::First());
}

future::Future<ResignResult> EtcdElection::Resign(const LeaderKey& leader, const CallAttempt& attempt) {
  auto request = std::make_shared<v3electionpb::ResignRequest>();
  v3electionpb::LeaderKey* key = request->mutable_leader();
  key->set_name(leader.name);
  key->set_key(leader.key);
  key->set_rev(leader.revision);
  key->set_lease(leader.lease);
  return StartUnaryCall<ElectionStub, v3electionpb::ResignResponse, ResignResult>(
      call_window_, auth_token_, attempt.deadline,
      [request](ElectionStub* stub, grpc::ClientContext* context, grpc::CompletionQueue* cq) {
        return stub->AsyncResign(context, *request, cq);
      },
      [this, leader, attempt](
          const std::shared_ptr<AsyncResponse<v3electionpb::ResignResponse, ResignResult>>& response, uint64_t) {
        Dispatch([this, leader, attempt, response] {
          ResignResult result = util::FromEtcd(response->status, response->response);
          const bool retry = util::IsWorthRetry(result.error);
          if (retry) TARN_LOG(coordinator_logger, warning) << "Resign retry.";
          CompleteOrRetry<ElectionStub, v3electionpb::ResignResponse, ResignResult>(
              call_window_, auth_token_, response, std::move(result), retry, attempt,
              [this, leader](const CallAttempt& next) { return Resign(leader, next); });
        });
      },
      nullptr, IssueHooks([leader](uint64_t call_id) {
        TARN_LOG(coordinator_logger, info) << "call_id=" << call_id << ", name=" << leader.name
                                           << ", key=" << leader.key << ", lease=" << leader.lease;
      }));
}

future::Future<LeaderResult> EtcdElection::Leader(const std::string& name) {
  return Leader(name, CallAttempt::First());
}

future::Future<LeaderResult> EtcdElection::Leader(const std::string& name, const CallAttempt& attempt) {
  auto request = std::make_shared<v3electionpb::LeaderRequest>();
  request->set_name(name);
  return StartUnaryCall<ElectionStub, v3electionpb::LeaderResponse, LeaderResult>(
      call_window_, auth_token_, attempt.deadline,
      [request](ElectionStub* stub, grpc::ClientContext* context, grpc::CompletionQueue* cq) {
        return stub->AsyncLeader(context, *request, cq);
      },
      [this, name, attempt](const std::shared_ptr<AsyncResponse<v3electionpb::LeaderResponse, LeaderResult>>& response,
                            uint64_t) {
        Dispatch([this, name, attempt, response] {
          LeaderResult result = util::FromEtcd(response->status, response->response);
          const bool retry = util::IsWorthRetry(result.error);
          if (retry) TARN_LOG(coordinator_logger, warning) << "Leader retry.";
          CompleteOrRetry<ElectionStub, v3electionpb::LeaderResponse, LeaderResult>(
              call_window_, auth_token_, response, std::move(result), retry, attempt,
              [this, name](const CallAttempt& next) { return Leader(name, next); });
        });
      },
      nullptr, IssueHooks([name](uint64_t call_id) {
        // Limited, unlike the election's other records: peers ask who leads many times a second, and each
        // question is one call here.
        TARN_LOG_LIMIT(coordinator_logger, info, EtcdElection::kLeaderLogWindowS, EtcdElection::kLeaderLogLines)
            << "call_id=" << call_id << " name=" << name;
      }));
}

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
