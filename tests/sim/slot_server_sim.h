// SlotServerSim: a simulated slot server. It listens on its own address (port 9050 by default) with
// the slot server's region service as far as the master calls it (SimRegionService, scripted by the
// knobs code=, delay=, status= and capacity=). On start it joins the
// cluster as a slot server does, through the leading master (following 13212 refusals):
//   1. it asks for the configuration of its space (GetSpaceConfig, role slot_server) until it gets it;
//   2. it registers (Register, listing its slot states), retrying after a pause until the master
//      accepts;
//   3. it keeps alive (KeepAlive, listing its slot states) at a third of the ttl_ms the master answers,
//      and registers again when a keep-alive answers ttl_ms 0;
//   4. on Unregister it stops 2 and 3 and unregisters.
// Every reply is recorded. The knob pause_keepalive holds the keep-alives; claim_host makes every
// request name that address instead of the peer's own. With Options::join false the peer only serves,
// and the test drives the calls (CallRegister, CallKeepAlive, CallUnregister).
//
// Thread safety: as SimPeer; the accessors and the Call* methods may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "slotmasterrpc.pb.h"
#include "slotserverrpc.pb.h"
#include "tests/sim/master_finder.h"
#include "tests/sim/region_service_sim.h"
#include "tests/sim/sim_peer.h"

namespace quarn {
namespace tarn {
namespace sim {

class SlotServerSim : public SimPeer {
 public:
  static constexpr int kDefaultPort = 9050;

  struct Options {
    std::chrono::milliseconds ask_pause{200};
    // Past the master's one-second filter of repeated registrations.
    std::chrono::milliseconds register_pause{1100};
    int32_t call_timeout_ms = 2000;
    bool join = true;
  };

  // `address`: "ip:port", or "ip" for kDefaultPort; `masters`: "ip:port" of every master.
  SlotServerSim(const std::string& address, std::vector<std::string> masters, Options options);
  SlotServerSim(const std::string& address, std::vector<std::string> masters)
      : SlotServerSim(address, std::move(masters), Options()) {}
  ~SlotServerSim() override;

  // The space configuration once a master gave it; false before.
  bool space_config(slotmasterpb::SpaceConfig* config) const;
  // The "ip:port" a bare address stands for.
  static std::string FullAddress(const std::string& address);

  // The slot states listed in Register and KeepAlive.
  void SetSlotStates(std::vector<slotmasterpb::SlotStatus> states);
  std::vector<slotmasterpb::SlotStatus> slot_states() const;
  // Whether the last Register was accepted and no keep-alive has answered ttl_ms 0 since.
  bool registered() const { return registered_.load(); }

  // One call each to the leader, recorded; the RPC outcome (0: the reply arrived).
  int32_t CallRegister(slotmasterpb::RegisterResponse* response);
  int32_t CallKeepAlive(slotmasterpb::KeepAliveResponse* response);
  int32_t CallUnregister(slotmasterpb::UnregisterResponse* response);
  // The region service's own knobs first, then the common ones.
  common::Error SetKnob(const std::string& setting) override;
  std::string KnobsText() const override;
  SimRegionService& region_service() { return region_service_; }

  // Leaves the cluster: no more registrations or keep-alives, then one Unregister.
  int32_t Unregister(slotmasterpb::UnregisterResponse* response);

 protected:
  common::Error OnStart() override;
  void OnStop() override;

 private:
  void Run();
  bool AskSpaceConfig();
  // Waits `pause` or until the peer stops or leaves; false when it should end.
  bool Pause(std::chrono::milliseconds pause);
  slotmasterpb::Host ClaimedHost();
  // `request` named as this slot server (or the claimed host), sent to the leader, the reply recorded.
  template <typename Request, typename Response>
  int32_t CallAsSlotServer(void (slotmasterpb::RegisterService_Stub::*method)(google::protobuf::RpcController*,
                                                                             const Request*, Response*,
                                                                             google::protobuf::Closure*),
                           const char* name, Request* request, Response* response);

  const Options options_;
  SimRegionService region_service_;
  std::unique_ptr<MasterFinder> finder_;

  std::thread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  bool left_ = false;  // guarded by mu_
  std::atomic<bool> registered_{false};
  mutable std::mutex config_mu_;
  std::unique_ptr<slotmasterpb::SpaceConfig> config_;  // guarded by config_mu_
  std::vector<slotmasterpb::SlotStatus> slot_states_;  // guarded by config_mu_
};

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
