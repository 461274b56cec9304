// Helpers of the simulator's own tests: free ports on loopback addresses, and a fake master that
// answers the cluster queries as a test scripts them and records who asked.
//
// Thread safety: the fake master's script and record are guarded by its mutex; handlers run on the
// RPC worker threads.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/server.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace sim {
namespace testutil {

// A port on `ip` that nobody listens on right now.
int FreePort(const std::string& ip);

// The registration service of a fake master: accepts every Register and Unregister, answers each
// KeepAlive with the next scripted ttl_ms (then `default_ttl_ms`), and records every call with the
// host it named and when it came.
class FakeRegistrar : public slotmasterpb::RegisterService {
 public:
  struct Call {
    std::string method;
    std::string host;
    std::chrono::steady_clock::time_point at;
  };

  void ScriptTtl(std::vector<int64_t> ttls, int64_t default_ttl_ms);
  std::vector<Call> calls() const;

  void Register(google::protobuf::RpcController* controller, const slotmasterpb::RegisterRequest* request,
                slotmasterpb::RegisterResponse* response, google::protobuf::Closure* done) override;
  void KeepAlive(google::protobuf::RpcController* controller, const slotmasterpb::KeepAliveRequest* request,
                 slotmasterpb::KeepAliveResponse* response, google::protobuf::Closure* done) override;
  void Unregister(google::protobuf::RpcController* controller, const slotmasterpb::UnregisterRequest* request,
                  slotmasterpb::UnregisterResponse* response, google::protobuf::Closure* done) override;

 private:
  void Note(const char* method, const slotmasterpb::Host& host);

  mutable std::mutex mu_;
  std::deque<int64_t> ttls_;      // guarded by mu_
  int64_t default_ttl_ms_ = 600;  // guarded by mu_
  std::vector<Call> calls_;       // guarded by mu_
};

// A master of the cluster query service and of the registration service served on 127.0.0.1 (any
// port).
class FakeMaster : public slotmasterpb::QZClusterService {
 public:
  FakeMaster();
  ~FakeMaster() override;

  // The leader QueryLeader names (empty: it answers 13213).
  void set_leader(const std::string& leader);
  // GetSpaceConfig: when `refuse_naming` is set, 13212 naming it; else the configuration.
  void set_refuse_naming(const std::string& leader);
  void set_space(const slotmasterpb::SpaceConfig& config);

  std::string address() const;
  FakeRegistrar& registrar() { return registrar_; }
  // "<method> from <caller ip>" per call, in order.
  std::vector<std::string> calls() const;

  void QueryLeader(google::protobuf::RpcController* controller,
                   const slotmasterpb::QueryLeaderRequest* request,
                   slotmasterpb::QueryLeaderResponse* response, google::protobuf::Closure* done) override;
  void GetSpaceConfig(google::protobuf::RpcController* controller,
                      const slotmasterpb::GetSpaceConfigRequest* request,
                      slotmasterpb::GetSpaceConfigResponse* response,
                      google::protobuf::Closure* done) override;

 private:
  void Note(const char* method, google::protobuf::RpcController* controller);

  FakeRegistrar registrar_;
  rpc::Server server_;
  mutable std::mutex mu_;
  std::string leader_;               // guarded by mu_
  std::string refuse_naming_;        // guarded by mu_
  slotmasterpb::SpaceConfig space_;  // guarded by mu_
  std::vector<std::string> calls_;   // guarded by mu_
};

}  // namespace testutil
}  // namespace sim
}  // namespace tarn
}  // namespace quarn
