// A simulated slot server; see slot_server_sim.h.
#include "tests/sim/slot_server_sim.h"

#include <algorithm>
#include <utility>

#include "kv/tessaron/proto/master_reply.h"

namespace quarn {
namespace tarn {
namespace sim {

std::string SlotServerSim::FullAddress(const std::string& address) {
  return address.find(':') == std::string::npos ? address + ":" + std::to_string(kDefaultPort) : address;
}

SlotServerSim::SlotServerSim(const std::string& address, std::vector<std::string> masters, Options options)
    : SimPeer("slot server", FullAddress(address)), options_(options) {
  AddService(&region_service_);
  finder_ =
      std::make_unique<MasterFinder>(std::move(masters), ChannelOptionsFromHere(options_.call_timeout_ms));
}

SlotServerSim::~SlotServerSim() { Stop(); }

bool SlotServerSim::space_config(slotmasterpb::SpaceConfig* config) const {
  std::lock_guard<std::mutex> lock(config_mu_);
  if (!config_) return false;
  *config = *config_;
  return true;
}

void SlotServerSim::SetSlotStates(std::vector<slotmasterpb::SlotStatus> states) {
  std::lock_guard<std::mutex> lock(config_mu_);
  slot_states_ = std::move(states);
}

std::vector<slotmasterpb::SlotStatus> SlotServerSim::slot_states() const {
  std::lock_guard<std::mutex> lock(config_mu_);
  return slot_states_;
}

slotmasterpb::Host SlotServerSim::ClaimedHost() {
  slotmasterpb::Host host;
  const std::string claimed = knobs().claim_host();
  kv::proto::HostFromText(claimed.empty() ? name() : claimed, &host);
  return host;
}

common::Error SlotServerSim::OnStart() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = false;
    left_ = false;
  }
  if (options_.join) runner_ = std::thread([this] { Run(); });
  return common::Error();
}

void SlotServerSim::OnStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (runner_.joinable()) runner_.join();
}

bool SlotServerSim::Pause(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, pause, [this] { return stop_ || left_; });
  return !stop_ && !left_;
}

template <typename Request, typename Response>
int32_t SlotServerSim::CallAsSlotServer(
    void (slotmasterpb::RegisterService_Stub::*method)(google::protobuf::RpcController*, const Request*,
                                                       Response*, google::protobuf::Closure*),
    const char* name, Request* request, Response* response) {
  *request->mutable_host() = ClaimedHost();
  request->set_role(slotmasterpb::slot_server);
  int32_t rpc_code = 0;
  finder_->CallLeader(method, *request, response, &rpc_code);
  RecordReply(name, rpc_code, response);
  return rpc_code;
}

int32_t SlotServerSim::CallRegister(slotmasterpb::RegisterResponse* response) {
  slotmasterpb::RegisterRequest request;
  for (const slotmasterpb::SlotStatus& state : slot_states()) *request.add_server_slot_status() = state;
  return CallAsSlotServer(&slotmasterpb::RegisterService_Stub::Register, "Register", &request, response);
}

int32_t SlotServerSim::CallKeepAlive(slotmasterpb::KeepAliveResponse* response) {
  slotmasterpb::KeepAliveRequest request;
  for (const slotmasterpb::SlotStatus& state : slot_states()) *request.add_server_slot_status() = state;
  return CallAsSlotServer(&slotmasterpb::RegisterService_Stub::KeepAlive, "KeepAlive", &request, response);
}

int32_t SlotServerSim::CallUnregister(slotmasterpb::UnregisterResponse* response) {
  slotmasterpb::UnregisterRequest request;
  return CallAsSlotServer(&slotmasterpb::RegisterService_Stub::Unregister, "Unregister", &request, response);
}

int32_t SlotServerSim::Unregister(slotmasterpb::UnregisterResponse* response) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    left_ = true;
  }
  cv_.notify_all();
  if (runner_.joinable()) runner_.join();
  registered_.store(false);
  return CallUnregister(response);
}

bool SlotServerSim::AskSpaceConfig() {
  slotmasterpb::GetSpaceConfigRequest request;
  request.set_role(slotmasterpb::slot_server);
  while (true) {
    if (knobs().Silent("GetSpaceConfig")) {
      // The peer keeps quiet: it asks nothing while the knob is on.
    } else {
      *request.mutable_host() = ClaimedHost();
      slotmasterpb::GetSpaceConfigResponse response;
      int32_t rpc_code = 0;
      finder_->CallLeader(&slotmasterpb::QZClusterService_Stub::GetSpaceConfig, request, &response,
                          &rpc_code);
      const bool got = rpc_code == 0 && response.header().err().code() == 0 && response.has_space_conf();
      if (got) {
        // Kept before the reply is recorded: a waiter on the record then finds the configuration.
        std::lock_guard<std::mutex> lock(config_mu_);
        config_ = std::make_unique<slotmasterpb::SpaceConfig>(response.space_conf());
      }
      RecordReply("GetSpaceConfig", rpc_code, &response);
      if (got) return true;
    }
    if (!Pause(options_.ask_pause)) return false;
  }
}

void SlotServerSim::Run() {
  if (!AskSpaceConfig()) return;
  std::chrono::milliseconds keepalive_pause = options_.ask_pause;
  while (true) {
    if (!registered_.load()) {
      slotmasterpb::RegisterResponse response;
      if (CallRegister(&response) == 0 && response.header().err().code() == 0) {
        registered_.store(true);
        // Straight on to the first keep-alive: it tells the lease.
        continue;
      }
      if (!Pause(options_.register_pause)) return;
      continue;
    }
    if (!knobs().pause_keepalive()) {
      slotmasterpb::KeepAliveResponse response;
      if (CallKeepAlive(&response) == 0 && response.header().err().code() == 0) {
        if (response.ttl_ms() == 0) {
          // Not (or no longer) known to the leader: join again.
          registered_.store(false);
          continue;
        }
        keepalive_pause = std::chrono::milliseconds(std::max<int64_t>(response.ttl_ms() / 3, 1));
      }
    }
    if (!Pause(keepalive_pause)) return;
  }
}

common::Error SlotServerSim::SetKnob(const std::string& setting) {
  if (setting == "clear") region_service_.Clear();
  bool mine = false;
  const common::Error err = region_service_.SetKnob(setting, &mine);
  return mine ? err : SimPeer::SetKnob(setting);
}

std::string SlotServerSim::KnobsText() const {
  const std::string own = region_service_.KnobsText();
  const std::string common_knobs = SimPeer::KnobsText();
  return own.empty() ? common_knobs : common_knobs.empty() ? own : own + " " + common_knobs;
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
