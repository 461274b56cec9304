// ChunkMasterSim: a simulated chunk master. It serves methods 5 to 10 of store.ChunkMasterService
// (chunk allocation, pool list, distribution maps, pool capacities, cluster information, the leader
// question) from pools given by id, PG count, protection levels and vdisk addresses, on its own
// address (port 9210 by default). Every request is recorded (SimPeer) together with its log id.
//
// Its own knobs, besides the common ones (see knobs.h):
//   leader=true|false             whether DealAskRequest answers success (default true)
//   fail=<index>:<r>              method <index> (5..10) answers with r; r 0 clears
//   delay=<ms>                    every answer waits that long first (0 clears; at most 60000)
//   map_version=<pool>:<v>        the pool's map version, in asks and maps (default 1)
//   malformed=<pool>:<kind>       the pool's map breaks one rule: pg_cnt (1000 PGs), groups (one group
//                                 short), index (a group index of 2000), shard (a shard index equal
//                                 to the shard count), nomap (the reply carries no map), none (clears)
//   alloc=<r>:<count>|off         chunk allocations answer r with at most count ids
//   clear                         every knob off, these included
// A stopped master is Stop(): its port refuses connections.
//
// Map layout: PG i of a pool holds one shard per position of its scheme (the product over the levels
// of data + parity), on vdisks taken round-robin from the pool's addresses (vdisk ids 1, 2, ...), all
// authoritative and ACTIVE.
//
// Thread safety: as SimPeer; the knob setters and requests() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chunk_master.pb.h"
#include "tests/sim/sim_peer.h"

namespace quarn {
namespace tarn {
namespace sim {

class ChunkMasterSim : public SimPeer {
 public:
  static constexpr int kDefaultPort = 9210;

  struct Pool {
    uint32_t id = 0;
    uint32_t pg_count = 1;                              // a power of two
    std::vector<std::pair<uint32_t, uint32_t>> levels;  // data and parity shards per level
    uint32_t stripe_unit = 0;                           // every level's stripe unit size
    uint32_t ec_type = 0;                               // every erasure-coded level's store::ECType
    std::vector<std::string> vdisks;                    // io addresses of vdisks 1, 2, ...
    std::string name;
    uint32_t chunk_size = 64u << 20;
    uint64_t available_capacity = 1ULL << 40;
    uint64_t total_capacity = 1ULL << 41;
  };

  struct Request {
    int method = 0;  // index in the service
    std::string text;
    uint64_t log_id = 0;
    bool has_log_id = false;
  };

  // `address`: "ip:port", or "ip" for kDefaultPort.
  ChunkMasterSim(const std::string& address, std::vector<Pool> pools);
  ~ChunkMasterSim() override;

  common::Error SetKnob(const std::string& setting) override;
  std::string KnobsText() const override;
  std::vector<Request> requests() const;

  // The map this master serves for `pool` at `version` (no knob applied).
  static ::store::ChunkDistributionMapResponse BuildMap(const Pool& pool, uint64_t version);
  static std::string FullAddress(const std::string& address);

 protected:
  common::Error OnStart() override;
  void OnStop() override;

 private:
  class Service;
  struct Settings {
    bool leader = true;
    std::map<int, int32_t> fail;       // method index -> r
    int64_t delay_ms = 0;
    std::map<uint32_t, uint64_t> map_version;
    std::map<uint32_t, std::string> malformed;
    int32_t alloc_r = 0;
    int64_t alloc_max = -1;  // -1: allocations are not scripted
  };

  // Records the request and waits out the delay; the r to answer with (0: serve normally).
  int32_t Enter(int method, google::protobuf::RpcController* controller, const google::protobuf::Message& request);
  Settings settings() const;
  const Pool* FindPool(uint32_t id) const;
  uint64_t MapVersion(const Settings& settings, uint32_t pool) const;

  const std::vector<Pool> pools_;
  std::unique_ptr<Service> service_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Settings settings_;              // guarded by mu_
  std::vector<Request> requests_;  // guarded by mu_
  uint64_t next_chunk_ = 1;        // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
};

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
