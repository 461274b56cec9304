// In-process stand-ins for etcd services, for unit tests that need an etcd behaving in one chosen way:
// a lease service that accepts keep-alive streams and never answers, an election service that lets
// the first campaigns time out and then grants, a watch service that acknowledges every request, an
// Auth service that refuses tokens when told, and a server that hosts them on a loopback port; and a
// channel to no etcd at all, for what an object refuses without a server.
//
// Threading: the services run on gRPC's server threads; their counters may be read from any thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/coordinator/etcd/etcd_auth_token.h"
#include "etcd_rpc.grpc.pb.h"
#include "etcd_v3election.grpc.pb.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace testutil {

// Accepts every keep-alive stream and reads its renewals until the client goes, answering none.
class SilentLeaseService : public etcdserverpb::Lease::Service {
 public:
  grpc::Status LeaseKeepAlive(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<etcdserverpb::LeaseKeepAliveResponse, etcdserverpb::LeaseKeepAliveRequest>* stream)
      override;

  int streams() const { return streams_.load(); }
  int renewals() const { return renewals_.load(); }

 private:
  std::atomic<int> streams_{0};
  std::atomic<int> renewals_{0};
};

// Grants every lease (ids from 7 up, the asked TTL) and answers every renewal with that lease's id
// and the TTL it was granted with (`ttl_s` for a lease it did not grant).
class AnsweringLeaseService : public etcdserverpb::Lease::Service {
 public:
  explicit AnsweringLeaseService(int64_t ttl_s) : ttl_s_(ttl_s) {}
  grpc::Status LeaseGrant(grpc::ServerContext* context, const etcdserverpb::LeaseGrantRequest* request,
                          etcdserverpb::LeaseGrantResponse* response) override;
  grpc::Status LeaseKeepAlive(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<etcdserverpb::LeaseKeepAliveResponse, etcdserverpb::LeaseKeepAliveRequest>* stream)
      override;

  int renewals() const { return renewals_.load(); }
  int streams() const { return streams_.load(); }
  // The first stream ends with UNAVAILABLE at the renewal that follows its `answers`-th answer,
  // leaving that renewal unanswered: a member that goes away under a running keep-alive. Later
  // streams answer as usual.
  void EndFirstStreamAfter(int answers) { end_first_after_.store(answers); }

 private:
  const int64_t ttl_s_;
  std::atomic<int64_t> next_id_{7};
  std::atomic<int> renewals_{0};
  std::atomic<int> streams_{0};
  std::atomic<int> end_first_after_{-1};
};

// Answers every Put with success at revision 5 and every Range with the one key-value (key, `stored`)
// at revision 9, whatever was written: a store that another writer changes right after each put.
class FixedValueKVService : public etcdserverpb::KV::Service {
 public:
  explicit FixedValueKVService(std::string stored) : stored_(std::move(stored)) {}
  grpc::Status Put(grpc::ServerContext* context, const etcdserverpb::PutRequest* request,
                   etcdserverpb::PutResponse* response) override;
  grpc::Status Range(grpc::ServerContext* context, const etcdserverpb::RangeRequest* request,
                     etcdserverpb::RangeResponse* response) override;

  int puts() const { return puts_.load(); }
  int ranges() const { return ranges_.load(); }

 private:
  const std::string stored_;
  std::atomic<int> puts_{0};
  std::atomic<int> ranges_{0};
};

// The first `timeouts` campaigns end with `refusal`, by default DEADLINE_EXCEEDED (an attempt that ran
// out of time while another lease led); later ones win at once.
class TimingOutElectionService : public v3electionpb::Election::Service {
 public:
  explicit TimingOutElectionService(int timeouts,
                                    grpc::Status refusal = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                                                        "Deadline Exceeded"))
      : timeouts_(timeouts), refusal_(std::move(refusal)) {}
  grpc::Status Campaign(grpc::ServerContext* context, const v3electionpb::CampaignRequest* request,
                        v3electionpb::CampaignResponse* response) override;

  int campaigns() const { return campaigns_.load(); }

 private:
  const int timeouts_;
  const grpc::Status refusal_;
  std::atomic<int> campaigns_{0};
};

// Answers every create request of a Watch stream with its "created" acknowledgement (header revision
// 1) and every cancel with its "canceled" one, and records the watch ids the creates carried.
class AckingWatchService : public etcdserverpb::Watch::Service {
 public:
  grpc::Status Watch(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<etcdserverpb::WatchResponse, etcdserverpb::WatchRequest>* stream) override;

  std::vector<int64_t> created_ids() const;

 private:
  mutable std::mutex mutex_;
  std::vector<int64_t> created_ids_;  // protected by mutex_
};

// A cluster with authentication on (the probe, an AuthDisable without a token, is refused for want of
// a user) whose next `failures` Authenticate calls end with `refusal`; the others hand out a token.
class RefusingAuthService : public etcdserverpb::Auth::Service {
 public:
  RefusingAuthService(int failures, grpc::Status refusal) : failures_(failures), refusal_(std::move(refusal)) {}
  // The next `failures` Authenticate calls are refused.
  void Refuse(int failures) { failures_.store(failures); }
  grpc::Status AuthDisable(grpc::ServerContext* context, const etcdserverpb::AuthDisableRequest* request,
                           etcdserverpb::AuthDisableResponse* response) override;
  grpc::Status Authenticate(grpc::ServerContext* context, const etcdserverpb::AuthenticateRequest* request,
                            etcdserverpb::AuthenticateResponse* response) override;

  int authenticates() const { return authenticates_.load(); }

 private:
  std::atomic<int> failures_;
  const grpc::Status refusal_;
  std::atomic<int> authenticates_{0};
};

// Hosts `services` (not owned; they outlive the server) on 127.0.0.1 at a free port.
class FakeEtcdServer {
 public:
  explicit FakeEtcdServer(const std::vector<grpc::Service*>& services);
  ~FakeEtcdServer();
  FakeEtcdServer(const FakeEtcdServer&) = delete;
  FakeEtcdServer& operator=(const FakeEtcdServer&) = delete;

  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  // "127.0.0.1:<port>", for a client that makes its own channel.
  const std::string& endpoint() const { return endpoint_; }
  // A token source without authentication, over the same channel.
  std::shared_ptr<AuthToken> NoAuth() const;

 private:
  std::unique_ptr<grpc::Server> server_;
  std::string endpoint_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Polls `done` until it holds; false after `timeout` of real time (a safety net, never a pace).
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A channel to a port nothing listens on: what an object refuses, it refuses without a server.
inline std::shared_ptr<grpc::Channel> DeadChannel() {
  return grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
}

// A token with the default options: no user, authentication left as the cluster has it.
inline std::shared_ptr<AuthToken> NoAuth(const std::shared_ptr<grpc::Channel>& channel) {
  return std::make_shared<AuthToken>(channel, AuthToken::Options{});
}

}  // namespace testutil
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
