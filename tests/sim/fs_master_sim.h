// FsMasterSim: a simulated file-system master of the stream file system (streamfs.ClientToFsMasterService)
// on its own loopback address. It grants client ids from 1 with a set lease length, answers heartbeats
// with a scripted version list, looks file systems up in its table and serves each one's scripted map.
// A granted id lives while its heartbeats come within the lease; once a heartbeat finds its lease lapsed
// the id is forgotten and its heartbeats are answered with 12664. Ids it never granted are answered as
// usual (tests send heartbeats of their own).
// Every request is recorded and passes the peer's knobs (fail=<method>:<code>, silent=<method>); on top:
//   r=<method>:<code>      the reply's r (0 clears it)
//   delay=<method>:<ms>    the reply waits (at most 60000 ms; 0 clears it)
// A stopped sim is a closed port.
//
// Thread safety: handlers run on RPC worker threads; the script is guarded by one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "master_client.pb.h"
#include "tests/sim/sim_peer.h"

namespace quarn {
namespace tarn {
namespace sim {

class FsMasterSim : public SimPeer {
 public:
  struct FileSystem {
    ::streamfs::GetFSInfoResponse info;  // r is ignored
    ::streamfs::FsMapInfo map;
    // Maps served by the next fetches, in order: each fetch after the first moves the next one in.
    std::vector<::streamfs::FsMapInfo> next_maps;
  };

  explicit FsMasterSim(const std::string& address);
  ~FsMasterSim() override;

  void SetLeaseLength(uint32_t seconds);
  // Map fetches served so far.
  uint64_t map_fetches() const;
  void AddFileSystem(FileSystem fs);
  // The heartbeat's answer list, as sent (duplicates kept).
  void SetVersions(std::vector<::streamfs::FsVersion> versions);

  common::Error SetKnob(const std::string& setting) override;
  std::string KnobsText() const override;

 private:
  class Service;

  struct Script {
    uint32_t lease_length = 10;
    uint32_t next_client_id = 1;
    std::map<std::string, FileSystem> by_name;
    std::vector<::streamfs::FsVersion> versions;
    // Granted ids and when each lease ends.
    std::map<uint32_t, std::chrono::steady_clock::time_point> leases;
    std::set<uint32_t> forgotten;
    uint64_t map_fetches = 0;
    std::map<std::string, int32_t> r;
    std::map<std::string, int64_t> delay_ms;
  };
  // Waits the method's delay; its scripted r, or 0.
  int32_t Scripted(const std::string& method);

  std::unique_ptr<Service> service_;
  mutable std::mutex mu_;
  Script script_;  // guarded by mu_
};

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
