// The simulated master of the native coordinator backend's tests.
#include "tests/sim/master_sim.h"

#include <arpa/inet.h>

#include "rpc/closure.h"
#include "rpc/endpoint.h"

namespace quarn {
namespace tarn {
namespace sim {

// Serves the scripted leader and slot view of a simulated master over two RPC services. Tests
// write that state through MasterSim. Each handler counts its call and copies what it needs under
// mu_, then draws one code from ScriptedCodes, which has a mutex of its own; a nonzero code turns
// the reply into a refusal. The constructor registers the services, OnStart fills in the default
// leader, and the destructor stops the peer before that state goes away.
void ScriptedCodes::Push(const std::string& method, int32_t code, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < times; ++i) once_[method].push_back(code);
}

void ScriptedCodes::SetStanding(const std::string& method, int32_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  standing_[method] = code;
}

// Uses up a code, so a handler calls it once per request. Push(m, 5, 2) with SetStanding(m, 7)
// yields 5, 5, 7, 7 and so on.
int32_t ScriptedCodes::Next(const std::string& method) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& queue = once_[method];
  if (!queue.empty()) {
    const int32_t code = queue.front();
    queue.pop_front();
    return code;
  }
  auto found = standing_.find(method);
  return found == standing_.end() ? 0 : found->second;
}

// An address that does not parse gives a Host with neither field set.
slotmasterpb::Host HostOf(const std::string& address) {
  slotmasterpb::Host host;
  rpc::EndPoint ep;
  if (rpc::str2endpoint(address.c_str(), &ep) == 0) {
    host.set_addr(inet_addr(rpc::ip2str(ep.ip).c_str()));
    host.set_port(ep.port);
  }
  return host;
}

class MasterSim::Cluster : public slotmasterpb::QZClusterService {
 public:
  explicit Cluster(MasterSim* master) : master_(master) {}
  void QueryLeader(google::protobuf::RpcController* /*cntl*/, const slotmasterpb::QueryLeaderRequest* /*request*/,
                   slotmasterpb::QueryLeaderResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    std::string leader;
    {
      std::lock_guard<std::mutex> lock(master_->mu_);
      // Counted before a code is drawn, so refused calls count too.
      ++master_->query_leader_calls_;
      leader = master_->leader_;
    }
    if (const int32_t code = master_->codes_.Next("QueryLeader"); code != 0) {
      response->mutable_header()->mutable_err()->set_code(code);
      response->mutable_header()->mutable_err()->set_msg("simulated refusal");
      return;
    }
    *response->mutable_qz_leader() = HostOf(leader);
  }

 private:
  MasterSim* const master_;
};

class MasterSim::Discovery : public slotmasterpb::DiscoveryService {
 public:
  explicit Discovery(MasterSim* master) : master_(master) {}
  void GetIndexServerSlotsView(google::protobuf::RpcController* /*cntl*/,
                               const slotmasterpb::GetIndexServerSlotsViewRequest* /*request*/,
                               slotmasterpb::GetIndexServerSlotsViewResponse* response,
                               google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    {
      std::lock_guard<std::mutex> lock(master_->mu_);
      ++master_->view_calls_;
      *response = master_->view_;
    }
    if (const int32_t code = master_->codes_.Next("GetIndexServerSlotsView"); code != 0) {
      // The view was already copied in; clearing it keeps a refusal from carrying slots.
      response->Clear();
      response->mutable_header()->mutable_err()->set_code(code);
      response->mutable_header()->mutable_err()->set_msg(code == 13212 ? "current tessaron is not leader"
                                                                       : "simulated refusal");
    }
  }

 private:
  MasterSim* const master_;
};

MasterSim::MasterSim(const std::string& address)
    : SimPeer("master", address),
      cluster_(std::make_unique<Cluster>(this)),
      discovery_(std::make_unique<Discovery>(this)) {
  AddService(cluster_.get());
  AddService(discovery_.get());
}

// Stop has to run here: the services and the state their handlers read are members of this class,
// already destroyed when the base destructor runs.
MasterSim::~MasterSim() { Stop(); }

void MasterSim::set_leader(const std::string& leader) {
  std::lock_guard<std::mutex> lock(mu_);
  leader_ = leader;
  // A flag of its own, so that even an empty leader set by a test survives OnStart.
  leader_named_ = true;
}

common::Error MasterSim::OnStart() {
  // Its own name is whole only now: a port 0 became the bound one. Handlers read it here, under mu_.
  std::lock_guard<std::mutex> lock(mu_);
  if (!leader_named_) leader_ = name();
  return common::Error();
}

void MasterSim::SetView(int64_t version, int32_t all_slots, std::vector<IndexServerSlots> servers) {
  slotmasterpb::GetIndexServerSlotsViewResponse view;
  view.set_view_version(version);
  view.set_all_slots_num(all_slots);
  for (const IndexServerSlots& server : servers) {
    auto* entry = view.add_indexservers_slots();
    *entry->mutable_host() = HostOf(server.address);
    for (int32_t slot : server.slots) entry->add_slot_sn(slot);
  }
  // The view is built before locking and swapped in whole, so a handler copies either the old view
  // or the new one, never a mix.
  std::lock_guard<std::mutex> lock(mu_);
  view_ = std::move(view);
}

int MasterSim::query_leader_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return query_leader_calls_;
}

int MasterSim::view_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return view_calls_;
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
