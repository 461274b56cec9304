// Sim: one run of simulated peers, as the program tarn_sim runs them and tests use them: the slot
// servers, GC servers, index servers and file-system masters (each on its own address), their knobs, and
// the local command receiver through which an
// operator turns knobs on a running simulation:
//
//   tarn <cli_module> knob <peer> <k>=<v>     sets a knob of the peer named by its address
//   tarn <cli_module> knob <peer>             shows the peer's knobs
//   tarn <cli_module> unregister <peer>       the slot, GC or index server leaves the cluster
//
// Thread safety: Start and Stop from the owner's thread; Knob and Find from any thread once started
// (the set of peers does not change while running).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/cli/localcli_receiver.h"
#include "common/error.h"
#include "tests/sim/sim_peer.h"

namespace quarn {
namespace tarn {
namespace sim {

struct SimOptions {
  std::vector<std::string> masters;       // "ip:port" of every master
  std::vector<std::string> slot_servers;  // "ip" or "ip:port" of each simulated slot server
  std::vector<std::string> gc_servers;    // "ip" or "ip:port" of each simulated GC server
  // "ip:port" of each simulated file-system master; each serves the file system "fs1" (id 1, data pool
  // 1, metadata pool 2).
  std::vector<std::string> fs_masters;
  std::vector<std::string> index_servers;  // "ip" or "ip:port" of each simulated index server
  // Pause between an index server's heartbeats; zero: a third of the TTL the leader answers.
  std::chrono::milliseconds index_keepalive_period{300};
  // Knobs set before the peers start: "<peer> <k>=<v>" each.
  std::vector<std::string> knobs;
  // Module name of the local command receiver; empty: none.
  std::string cli_module = "tarn_sim";
};

class Sim {
 public:
  explicit Sim(SimOptions options);
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // Makes the peers, sets the initial knobs, starts the peers and the receiver. The first failure
  // (a knob that does not parse, an address that cannot be bound, a receiver queue that cannot be
  // made) stops what started.
  common::Error Start();
  void Stop();

  // The peer of that name ("ip:port"); null when there is none.
  SimPeer* Find(const std::string& name) const;
  const std::vector<std::unique_ptr<SimPeer>>& peers() const { return peers_; }
  // "<peer> <k>=<v>" or "<peer>": sets the knob (if given) and answers the peer's knobs; 22 with the
  // reason for an unknown peer or knob.
  int Knob(const std::string& words, std::string* output);
  // The named slot, GC or index server stops keeping alive and unregisters; 0, 22 for an unknown peer, 1 when the
  // master refused (the reply in *output).
  int Unregister(const std::string& name, std::string* output);

 private:
  const SimOptions options_;
  std::vector<std::unique_ptr<SimPeer>> peers_;
  std::unique_ptr<common::cli::LocalCliReceiver> receiver_;
};

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
