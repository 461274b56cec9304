// A simulated slot server; see slot_server_sim.h.
#include "tests/sim/slot_server_sim.h"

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

common::Error SlotServerSim::OnStart() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = false;
  }
  asker_ = std::thread([this] { AskSpaceConfig(); });
  return common::Error();
}

void SlotServerSim::OnStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (asker_.joinable()) asker_.join();
}

void SlotServerSim::AskSpaceConfig() {
  slotmasterpb::GetSpaceConfigRequest request;
  kv::proto::HostFromText(name(), request.mutable_host());
  request.set_role(slotmasterpb::slot_server);
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
    }
    if (knobs().Silent("GetSpaceConfig")) {
      // The peer keeps quiet: it asks nothing while the knob is on.
    } else {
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
      if (got) return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, options_.ask_pause, [this] { return stop_; });
  }
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
