// One run of simulated peers; see sim.h.
#include "tests/sim/sim.h"

#include <utility>

#include "tests/sim/fs_master_sim.h"
#include "tests/sim/gc_server_sim.h"
#include "tests/sim/index_member_sim.h"
#include "tests/sim/slot_server_sim.h"

namespace quarn {
namespace tarn {
namespace sim {

namespace {

// Equals EINVAL; used both as a command's exit code and as the error code when Start refuses a
// knob.
constexpr int kInvalid = 22;

}  // namespace

Sim::Sim(SimOptions options) : options_(std::move(options)) {}

// Stops here, while peers_ is still whole, because the receiver's handlers capture this and look
// peers up.
Sim::~Sim() { Stop(); }

// The pointer stays owned by peers_ and is good for as long as the peer is kept there.
SimPeer* Sim::Find(const std::string& name) const {
  for (const std::unique_ptr<SimPeer>& peer : peers_) {
    if (peer->name() == name) return peer.get();
  }
  return nullptr;
}

int Sim::Knob(const std::string& words, std::string* output) {
  // Only the first blank splits: "p k=v" gives the name "p" and the setting "k=v". Without a
  // blank, substr takes the whole text as the name and the knobs are only shown.
  const size_t blank = words.find(' ');
  const std::string name = words.substr(0, blank);
  SimPeer* peer = Find(name);
  if (peer == nullptr) {
    std::string names;
    for (const std::unique_ptr<SimPeer>& p : peers_) names += " " + p->name();
    *output = "no peer '" + name + "'; peers:" + names;
    return kInvalid;
  }
  if (blank != std::string::npos) {
    const common::Error set = peer->SetKnob(words.substr(blank + 1));
    if (!set.Ok()) {
      *output = set.Message();
      return kInvalid;
    }
  }
  *output = peer->name() + " knobs: " + peer->KnobsText();
  return 0;
}

int Sim::Unregister(const std::string& name, std::string* output) {
  SimPeer* found = Find(name);
  int32_t rpc_code = 0;
  int32_t code = 0;
  // dynamic_cast of a null pointer gives null, so an unknown name and a peer of another kind, such
  // as a file-system master, both reach the last branch.
  if (auto* slot_server = dynamic_cast<SlotServerSim*>(found)) {
    slotmasterpb::UnregisterResponse response;
    rpc_code = slot_server->Unregister(&response);
    code = response.header().err().code();
    *output = found->name() + " Unregister: rpc " + std::to_string(rpc_code) + ", " + response.ShortDebugString();
  } else if (auto* gc_server = dynamic_cast<GcServerSim*>(found)) {
    // A different message type from UnregisterResponse, told apart only by the capital R, hence
    // the separate branches.
    slotmasterpb::UnRegisterResponse response;
    rpc_code = gc_server->Unregister(&response);
    code = response.header().err().code();
    *output = found->name() + " UnRegister: rpc " + std::to_string(rpc_code) + ", " + response.ShortDebugString();
  } else if (auto* index_server = dynamic_cast<IndexMemberSim*>(found)) {
    slotmasterpb::UnregisterResponse response;
    rpc_code = index_server->Unregister(&response);
    code = response.header().err().code();
    *output = found->name() + " Unregister: rpc " + std::to_string(rpc_code) + ", " + response.ShortDebugString();
  } else {
    *output = "no slot, gc or index server '" + name + "'";
    return kInvalid;
  }
  // Both must be zero: the call can get through and still carry the master's refusal in its
  // header.
  return rpc_code == 0 && code == 0 ? 0 : 1;
}

common::Error Sim::Start() {
  for (const std::string& address : options_.slot_servers) {
    peers_.push_back(std::make_unique<SlotServerSim>(address, options_.masters));
  }
  for (const std::string& address : options_.gc_servers) {
    peers_.push_back(std::make_unique<GcServerSim>(address, options_.masters));
  }
  for (const std::string& address : options_.fs_masters) {
    auto fs_master = std::make_unique<FsMasterSim>(address);
    FsMasterSim::FileSystem fs1;
    // The info and the map describe the same file system, so name, id and versions are set alike
    // in both; change them together.
    fs1.info.set_fs_name("fs1");
    fs1.info.set_fs_id(1);
    fs1.info.set_data_pool_id(1);
    fs1.info.set_meta_pool_id(2);
    fs1.info.set_fs_version(1);
    fs1.info.set_map_version(1);
    fs1.map.set_fs_name("fs1");
    fs1.map.set_fs_id(1);
    fs1.map.set_fs_version(1);
    fs1.map.set_map_version(1);
    fs_master->AddFileSystem(fs1);
    peers_.push_back(std::move(fs_master));
  }
  for (const std::string& address : options_.index_servers) {
    IndexMemberSim::Options index_options;
    index_options.keepalive_period = options_.index_keepalive_period;
    peers_.push_back(std::make_unique<IndexMemberSim>(address, options_.masters, index_options));
  }
  // Runs once all peers exist, so a knob may name any of them, and before any starts, so their
  // first calls already follow the script.
  for (const std::string& knob : options_.knobs) {
    std::string output;
    if (Knob(knob, &output) != 0) {
      // No peer has been started yet, so dropping them is enough.
      peers_.clear();
      return common::Error(kInvalid, ("knob '" + knob + "': " + output).c_str());
    }
  }
  for (const std::unique_ptr<SimPeer>& peer : peers_) {
    const common::Error started = peer->Start();
    if (!started.Ok()) {
      // Also reaches peers that were never started, and the destructor calls Stop again, so a
      // peer's Stop must allow both.
      Stop();
      return started;
    }
  }
  // Started last, so that an operator's command finds every peer running.
  if (!options_.cli_module.empty()) {
    receiver_ = std::make_unique<common::cli::LocalCliReceiver>(options_.cli_module);
    receiver_->SetWordHandler("knob", [this](::cli::Command&& command, std::string* output) {
      const std::string& cmd = command.cmd();
      // The command text begins with its own word: "knob p k=v" is cut to "p k=v", the form Knob
      // expects.
      const size_t blank = cmd.find(' ');
      if (blank == std::string::npos) {
        *output = "usage: knob <peer> [<k>=<v>]";
        return kInvalid;
      }
      return Knob(cmd.substr(blank + 1), output);
    });
    receiver_->SetWordHandler("unregister", [this](::cli::Command&& command, std::string* output) {
      const std::string& cmd = command.cmd();
      const size_t blank = cmd.find(' ');
      // The comma expression writes the usage text and then yields kInvalid, giving both branches
      // an int.
      return blank == std::string::npos ? (*output = "usage: unregister <peer>", kInvalid)
                                        : Unregister(cmd.substr(blank + 1), output);
    });
    const common::Error started = receiver_->Start();
    if (!started.Ok()) {
      Stop();
      return started;
    }
  }
  return common::Error();
}

void Sim::Stop() {
  // The receiver goes first and is joined, so no command is still using a peer while the peers
  // stop. The reset lets a second Stop skip this part.
  if (receiver_) {
    receiver_->Stop();
    receiver_->Join();
    receiver_.reset();
  }
  // Peers are stopped but kept, so Find and peers() still reach them afterwards.
  for (const std::unique_ptr<SimPeer>& peer : peers_) peer->Stop();
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
