// MasterSim: a simulated master as the native coordinator backend sees it. It answers
// QZClusterService.QueryLeader with the leader it is told (or a scripted refusal) and
// DiscoveryService.GetIndexServerSlotsView with the scripted index-server slot view: a version, a slot
// count and, per index server, its slots. Header codes are scripted per method (a queue of one-shot
// codes, then a standing code), on top of the SimPeer knobs (RPC errors, silence).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "slotmasterrpc.pb.h"
#include "tests/sim/sim_peer.h"

namespace quarn {
namespace tarn {
namespace sim {

// Header codes a simulated service answers, per method: one-shot codes first, then the standing code.
class ScriptedCodes {
 public:
  void Push(const std::string& method, int32_t code, int times = 1);
  void SetStanding(const std::string& method, int32_t code);
  // The code of the next call of `method` (0 when nothing is scripted).
  int32_t Next(const std::string& method);

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<int32_t>> once_;  // guarded by mu_
  std::map<std::string, int32_t> standing_;          // guarded by mu_
};

class MasterSim : public SimPeer {
 public:
  struct IndexServerSlots {
    std::string address;  // "ip:port"
    std::vector<int32_t> slots;
  };

  explicit MasterSim(const std::string& address);
  ~MasterSim() override;

  // The leader this master names ("ip:port"); itself by default.
  void set_leader(const std::string& leader);
  void SetView(int64_t version, int32_t all_slots, std::vector<IndexServerSlots> servers);
  ScriptedCodes& codes() { return codes_; }
  int query_leader_calls() const;
  int view_calls() const;

 protected:
  common::Error OnStart() override;

 private:
  class Cluster;
  class Discovery;

  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<Discovery> discovery_;
  ScriptedCodes codes_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::string leader_;        // its own name until set_leader
  bool leader_named_ = false;  // set_leader was called
  slotmasterpb::GetIndexServerSlotsViewResponse view_;
  int query_leader_calls_ = 0;
  int view_calls_ = 0;
};

// "ip:port" as the masters' Host record.
slotmasterpb::Host HostOf(const std::string& address);

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
