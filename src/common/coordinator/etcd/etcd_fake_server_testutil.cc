// Fake etcd services for unit tests (see etcd_fake_server_testutil.h).
#include "common/coordinator/etcd/etcd_fake_server_testutil.h"

#include <string>
#include <thread>

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace testutil {

// Scripted etcd answers served over a real loopback gRPC connection, so client code runs its
// normal network path. Handlers run on gRPC's server threads and share state with the test only
// through atomic counters and, for watch ids, a mutex. Stream handlers loop on Read, which turns
// false once the client finishes writing or the call is cancelled; this lets the server's
// destructor end them. Services have to be constructed before the server that registers them and
// destroyed after it.
grpc::Status SilentLeaseService::LeaseKeepAlive(
    grpc::ServerContext* /*context*/,
    grpc::ServerReaderWriter<etcdserverpb::LeaseKeepAliveResponse, etcdserverpb::LeaseKeepAliveRequest>* stream) {
  streams_.fetch_add(1);
  etcdserverpb::LeaseKeepAliveRequest request;
  while (stream->Read(&request)) renewals_.fetch_add(1);
  return grpc::Status::OK;
}

grpc::Status AnsweringLeaseService::LeaseGrant(grpc::ServerContext* /*context*/,
                                               const etcdserverpb::LeaseGrantRequest* request,
                                               etcdserverpb::LeaseGrantResponse* response) {
  // fetch_add returns the value before the addition, so the first lease gets 7 and the next 8,
  // with no duplicates under concurrent grants.
  response->set_id(next_id_.fetch_add(1));
  response->set_ttl(request->ttl());
  return grpc::Status::OK;
}

grpc::Status AnsweringLeaseService::LeaseKeepAlive(
    grpc::ServerContext* /*context*/,
    grpc::ServerReaderWriter<etcdserverpb::LeaseKeepAliveResponse, etcdserverpb::LeaseKeepAliveRequest>* stream) {
  // Exactly one stream sees the old count 0, even when several open together. The limit is read
  // once here, so it has to be set before the first stream opens.
  const bool first = streams_.fetch_add(1) == 0;
  const int end_after = first ? end_first_after_.load() : -1;
  int answered = 0;
  etcdserverpb::LeaseKeepAliveRequest request;
  while (stream->Read(&request)) {
    renewals_.fetch_add(1);
    // Tested before the answer is counted: with a limit of 2, renewals one and two are answered
    // and the third, already counted in renewals_, ends the stream. The limit -1 never matches,
    // because answered starts at 0 and only grows.
    if (answered == end_after) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "member gone");
    ++answered;
    etcdserverpb::LeaseKeepAliveResponse response;
    response.set_id(request.id());
    response.set_ttl(ttl_s_);
    if (!stream->Write(response)) break;
  }
  return grpc::Status::OK;
}

grpc::Status FixedValueKVService::Put(grpc::ServerContext* /*context*/,
                                      const etcdserverpb::PutRequest* /*request*/,
                                      etcdserverpb::PutResponse* response) {
  puts_.fetch_add(1);
  response->mutable_header()->set_revision(5);
  return grpc::Status::OK;
}

grpc::Status FixedValueKVService::Range(grpc::ServerContext* /*context*/, const etcdserverpb::RangeRequest* request,
                                        etcdserverpb::RangeResponse* response) {
  ranges_.fetch_add(1);
  response->mutable_header()->set_revision(9);
  mvccpb::KeyValue* kv = response->add_kvs();
  // The requested key is echoed and any range end is ignored, so a prefix query also gets a single
  // pair, keyed by the prefix itself.
  kv->set_key(request->key());
  kv->set_value(stored_);
  response->set_count(1);
  return grpc::Status::OK;
}

grpc::Status TimingOutElectionService::Campaign(grpc::ServerContext* /*context*/,
                                                const v3electionpb::CampaignRequest* request,
                                                v3electionpb::CampaignResponse* response) {
  // The old count decides: with timeouts_ at 2, calls 0 and 1 are refused and the third wins.
  // Refused calls count in campaigns_ too, and the refusal comes back at once without waiting for
  // a deadline.
  if (campaigns_.fetch_add(1) < timeouts_) return refusal_;
  v3electionpb::LeaderKey* leader = response->mutable_leader();
  leader->set_name(request->name());
  leader->set_key(request->name() + "/" + std::to_string(request->lease()));
  leader->set_lease(request->lease());
  leader->set_rev(1);
  return grpc::Status::OK;
}

grpc::Status AckingWatchService::Watch(
    grpc::ServerContext* /*context*/,
    grpc::ServerReaderWriter<etcdserverpb::WatchResponse, etcdserverpb::WatchRequest>* stream) {
  etcdserverpb::WatchRequest request;
  while (stream->Read(&request)) {
    etcdserverpb::WatchResponse response;
    response.mutable_header()->set_revision(1);
    if (request.has_create_request()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the acknowledgement is written, so a client that has seen it will find
        // its id in created_ids(). The lock is released before Write, which may block.
        created_ids_.push_back(request.create_request().watch_id());
      }
      response.set_watch_id(request.create_request().watch_id());
      response.set_created(true);
    } else if (request.has_cancel_request()) {
      response.set_watch_id(request.cancel_request().watch_id());
      response.set_canceled(true);
    } else {
      // Other request kinds, such as progress requests, get no response and the stream stays open.
      continue;
    }
    if (!stream->Write(response)) break;
  }
  return grpc::Status::OK;
}

std::vector<int64_t> AckingWatchService::created_ids() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return created_ids_;
}

grpc::Status RefusingAuthService::AuthDisable(grpc::ServerContext* /*context*/,
                                             const etcdserverpb::AuthDisableRequest* /*request*/,
                                             etcdserverpb::AuthDisableResponse* /*response*/) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "etcdserver: user name is empty");
}

grpc::Status RefusingAuthService::Authenticate(grpc::ServerContext* /*context*/,
                                              const etcdserverpb::AuthenticateRequest* /*request*/,
                                              etcdserverpb::AuthenticateResponse* response) {
  authenticates_.fetch_add(1);
  // The count before the subtraction decides: 2 refuses two calls, then 0 and the negative values
  // after it grant tokens until Refuse stores a new count.
  if (failures_.fetch_sub(1) > 0) return refusal_;
  response->set_token("fake-token");
  return grpc::Status::OK;
}

FakeEtcdServer::FakeEtcdServer(const std::vector<grpc::Service*>& services) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  for (grpc::Service* service : services) builder.RegisterService(service);
  // The chosen port is written to port only here, so the endpoint and channel have to be built
  // afterwards.
  server_ = builder.BuildAndStart();
  endpoint_ = "127.0.0.1:" + std::to_string(port);
  channel_ = grpc::CreateChannel(endpoint_, grpc::InsecureChannelCredentials());
}

FakeEtcdServer::~FakeEtcdServer() {
  // Streams a client left open are cancelled at once.
  server_->Shutdown(std::chrono::system_clock::now());
  // Returns once the running handlers have finished, so none touches a service after the
  // destructor ends.
  server_->Wait();
}

std::shared_ptr<AuthToken> FakeEtcdServer::NoAuth() const {
  return std::make_shared<AuthToken>(channel_, AuthToken::Options{});
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // The clock is checked only after done() has failed, so even a zero timeout tests the
    // condition once, and a change during the last sleep still counts.
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testutil
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
