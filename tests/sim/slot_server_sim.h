// SlotServerSim: a simulated slot server. It listens on its own address (port 9050 by default) with
// the slot server's region service (every method unimplemented for now), and on start it asks the
// leading master for the configuration of its space (GetSpaceConfig, role slot_server, host = its own
// address) until it gets it, pausing between attempts; every reply is recorded. Registration, the
// slot exchange and the keep-alives join it later.
//
// Thread safety: as SimPeer; space_config() may be read from any thread.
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
#include "tests/sim/sim_peer.h"

namespace quarn {
namespace tarn {
namespace sim {

class SlotServerSim : public SimPeer {
 public:
  static constexpr int kDefaultPort = 9050;

  struct Options {
    std::chrono::milliseconds ask_pause{200};
    int32_t call_timeout_ms = 2000;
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

 protected:
  common::Error OnStart() override;
  void OnStop() override;

 private:
  class RegionService : public slotserverpb::RegionService {};

  void AskSpaceConfig();

  const Options options_;
  RegionService region_service_;
  std::unique_ptr<MasterFinder> finder_;

  std::thread asker_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  mutable std::mutex config_mu_;
  std::unique_ptr<slotmasterpb::SpaceConfig> config_;  // guarded by config_mu_
};

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
