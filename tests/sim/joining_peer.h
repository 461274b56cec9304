// JoiningPeer: what the simulated servers that join the cluster through the leading master share (the
// slot servers and the index servers): the master finder with calls from the peer's own address, the
// address they claim (their own, or the claim_host knob's), the calls to the leader's registration
// service recorded as replies, and the thread that runs their joining loop with its pauses, ended by
// Stop or by leaving (Leave).
//
// Thread safety: as SimPeer; Pause is for the runner, the calls may come from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "slotmasterrpc.pb.h"
#include "tests/sim/master_finder.h"
#include "tests/sim/sim_peer.h"

namespace quarn {
namespace tarn {
namespace sim {

// A slot state knob value: a state's name ("READY") or its number.
bool ParseKnobSlotState(const std::string& text, slotmasterpb::SlotStatus_State* state);

class JoiningPeer : public SimPeer {
 protected:
  // `join`: Start runs Run() on the runner thread; otherwise the peer only serves. The loop's pauses
  // are measured on `clock` (null: the process's steady clock).
  JoiningPeer(std::string kind, std::string address, std::vector<std::string> masters, int32_t call_timeout_ms,
              bool join, std::shared_ptr<common::Clock> clock = nullptr);

  // The joining loop; returns when Pause says to end.
  virtual void Run() = 0;
  // Starts the runner (with `join`).
  common::Error OnStart() override;
  // Ends the runner; a subclass that overrides OnStop calls it first.
  void OnStop() override;
  // Ends the runner for good before the peer leaves the cluster.
  void Leave();
  // Waits `pause` or until the peer stops or leaves; false when the loop should end.
  bool Pause(std::chrono::milliseconds pause);

  MasterFinder& finder() { return *finder_; }
  slotmasterpb::Host ClaimedHost();
  // `request` named as this peer in `role`, sent to the leader, the reply recorded as `name`.
  template <typename Request, typename Response>
  int32_t CallAs(void (slotmasterpb::RegisterService_Stub::*method)(google::protobuf::RpcController*,
                                                                    const Request*, Response*,
                                                                    google::protobuf::Closure*),
                 slotmasterpb::RequestRole role, const char* name, Request* request, Response* response) {
    *request->mutable_host() = ClaimedHost();
    request->set_role(role);
    int32_t rpc_code = 0;
    finder_->CallLeader(method, *request, response, &rpc_code);
    RecordReply(name, rpc_code, response);
    return rpc_code;
  }

 private:
  void StopRunner(bool leave);

  const bool join_;
  const std::shared_ptr<common::Clock> clock_;
  std::unique_ptr<MasterFinder> finder_;
  std::thread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  bool left_ = false;  // guarded by mu_
};

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
