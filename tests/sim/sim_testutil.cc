// Helpers of the simulator's tests; see sim_testutil.h.
#include "tests/sim/sim_testutil.h"

#include "tests/sim/sim_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kv/tessaron/proto/master_reply.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "tests/sim/sim_peer.h"

namespace quarn {
namespace tarn {
namespace sim {
namespace testutil {

int FreePort(const std::string& ip) { return FreeLoopbackPort(ip); }

// Replaces what is left of an earlier script. After ScriptTtl({0, 900}, 600) the keep-alives are
// answered 0, 900 and then 600 each time; a 0 makes a simulated slot server register again.
void FakeRegistrar::ScriptTtl(std::vector<int64_t> ttls, int64_t default_ttl_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  ttls_.assign(ttls.begin(), ttls.end());
  default_ttl_ms_ = default_ttl_ms;
}

std::vector<FakeRegistrar::Call> FakeRegistrar::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

// Locks mu_ itself, so a handler must call it before taking the lock: the mutex is not recursive.
void FakeRegistrar::Note(const char* method, const slotmasterpb::Host& host) {
  std::lock_guard<std::mutex> lock(mu_);
  // The steady clock lets a test measure the gaps between calls without wall clock changes
  // disturbing them.
  calls_.push_back(Call{method, kv::proto::HostToText(host), std::chrono::steady_clock::now()});
}

void FakeRegistrar::Register(google::protobuf::RpcController* /*controller*/,
                             const slotmasterpb::RegisterRequest* request, slotmasterpb::RegisterResponse* response,
                             google::protobuf::Closure* done) {
  // Runs done when the handler returns, on whichever path, so the response has to be complete by
  // then.
  rpc::ClosureGuard guard(done);
  Note("Register", request->host());
  response->mutable_header()->mutable_err()->set_code(0);
}

void FakeRegistrar::KeepAlive(google::protobuf::RpcController* /*controller*/,
                              const slotmasterpb::KeepAliveRequest* request,
                              slotmasterpb::KeepAliveResponse* response, google::protobuf::Closure* done) {
  // Declared before the lock below and thus destroyed after it: mu_ is already free when done
  // runs.
  rpc::ClosureGuard guard(done);
  Note("KeepAlive", request->host());
  response->mutable_header()->mutable_err()->set_code(0);
  std::lock_guard<std::mutex> lock(mu_);
  if (ttls_.empty()) {
    response->set_ttl_ms(default_ttl_ms_);
    return;
  }
  response->set_ttl_ms(ttls_.front());
  ttls_.pop_front();
}

void FakeRegistrar::Unregister(google::protobuf::RpcController* /*controller*/,
                               const slotmasterpb::UnregisterRequest* request,
                               slotmasterpb::UnregisterResponse* response, google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  Note("Unregister", request->host());
  response->mutable_header()->mutable_err()->set_code(0);
}

// Port 0 lets the system pick a free port, so several fake masters can run side by side; address()
// tells which one it became.
FakeMaster::FakeMaster() {
  // Both services are part of this object, so the server must not delete them.
  server_.AddService(this, rpc::SERVER_DOESNT_OWN_SERVICE);
  server_.AddService(&registrar_, rpc::SERVER_DOESNT_OWN_SERVICE);
  server_.Start("127.0.0.1:0", nullptr);
}

// Stops and joins in the destructor's body, while the mutex, the script and the record that
// running handlers use still exist.
FakeMaster::~FakeMaster() {
  server_.Stop();
  server_.Join();
}

void FakeMaster::set_leader(const std::string& leader) {
  std::lock_guard<std::mutex> lock(mu_);
  leader_ = leader;
}

void FakeMaster::set_refuse_naming(const std::string& leader) {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_naming_ = leader;
}

void FakeMaster::set_space(const slotmasterpb::SpaceConfig& config) {
  std::lock_guard<std::mutex> lock(mu_);
  space_ = config;
}

// Asks the server for the address it really listens on, because the one given to Start has port 0.
std::string FakeMaster::address() const { return rpc::endpoint2str(server_.listen_address()); }

std::vector<std::string> FakeMaster::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

// Keeps the caller's ip without its port, so a test can tell peers apart by their loopback
// addresses. The cast relies on the server passing its own controller type. Locks mu_, so it goes
// before the handler's own lock.
void FakeMaster::Note(const char* method, google::protobuf::RpcController* controller) {
  const std::string from = rpc::ip2str(static_cast<rpc::Controller*>(controller)->remote_side().ip);
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(std::string(method) + " from " + from);
}

void FakeMaster::QueryLeader(google::protobuf::RpcController* controller,
                             const slotmasterpb::QueryLeaderRequest* /*request*/,
                             slotmasterpb::QueryLeaderResponse* response, google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  Note("QueryLeader", controller);
  std::lock_guard<std::mutex> lock(mu_);
  // The refusal travels in the reply header while the RPC itself succeeds, so a caller has to look
  // at both codes.
  if (leader_.empty()) {
    kv::proto::SetError(error::kQzGetTessaronLeaderFailed, "no leader", response->mutable_header());
    return;
  }
  kv::proto::HostFromText(leader_, response->mutable_qz_leader());
}

void FakeMaster::GetSpaceConfig(google::protobuf::RpcController* controller,
                                const slotmasterpb::GetSpaceConfigRequest* /*request*/,
                                slotmasterpb::GetSpaceConfigResponse* response,
                                google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  Note("GetSpaceConfig", controller);
  std::lock_guard<std::mutex> lock(mu_);
  // A scripted refusal wins over the configuration, even when one is set; an empty name brings the
  // configuration back.
  if (!refuse_naming_.empty()) {
    kv::proto::RefuseNotLeader(refuse_naming_, response->mutable_header());
    return;
  }
  response->mutable_header()->mutable_err()->set_code(0);
  *response->mutable_space_conf() = space_;
}

}  // namespace testutil
}  // namespace sim
}  // namespace tarn
}  // namespace quarn
