// GcServerSim: a simulated GC server. It listens on its own address (port 9060 by default) with the GC
// server's service as far as the master calls it (gcservicepb.GCService: StopGCTasks, ListGCJobs,
// StopAllGCTasks) and, on start, joins the cluster as a GC server does, through the leading master
// (following 13212 refusals):
//   1. it registers (GCServerService.Register), retrying after a pause until the master accepts;
//   2. it keeps alive (KeepAlive) once per keep-alive period;
//   3. on Unregister it stops 1 and 2 and unregisters (UnRegister).
// Every call it serves and every reply it receives is recorded (SimPeer). ListGCJobs lists the
// scripted tasks (SetTasks, or the knob task=); a StopGCTasks or StopAllGCTasks forgets nothing, since
// what a GC server stops is its own business. Knobs of its own, on top of SimPeer's (fail, silent,
// pause_keepalive, claim_host):
//   code=<method>:<code>             the reply header carries error_code <code> (0 clears it)
//   delay=<method>:<ms>              the reply waits <ms> (at most 60000; 0 clears it)
//   task=<task_id>:<region_sn>       ListGCJobs lists this task as doing (kept until "clear")
// With Options::join false the peer only serves, and the test drives the calls (CallRegister,
// CallKeepAlive, CallUnRegister).
//
// Thread safety: as SimPeer; the accessors and the Call* methods may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gcservicerpc.pb.h"
#include "slotmasterrpc.pb.h"
#include "tests/sim/master_finder.h"
#include "tests/sim/sim_peer.h"

namespace quarn {
namespace tarn {
namespace sim {

// The GC service of a simulated GC server.
class SimGcService : public gcservicepb::GCService {
 public:
  // One of the settings above; EINVAL for anything else (the caller then tries the common knobs).
  common::Error SetKnob(const std::string& setting, bool* mine);
  std::string KnobsText() const;
  void Clear();
  void SetTasks(int32_t space_id, std::vector<gcservicepb::GcTaskInfo> tasks);

  void StopGCTasks(google::protobuf::RpcController* cntl, const gcservicepb::StopGCTasksRequest* request,
                   gcservicepb::StopGCTasksResponse* response, google::protobuf::Closure* done) override;
  void ListGCJobs(google::protobuf::RpcController* cntl, const gcservicepb::ListGCJobsRequest* request,
                  gcservicepb::ListGCJobsResponse* response, google::protobuf::Closure* done) override;
  void StopAllGCTasks(google::protobuf::RpcController* cntl, const gcservicepb::StopAllGCTasksRequest* request,
                      gcservicepb::StopAllGCTasksResponse* response, google::protobuf::Closure* done) override;

 private:
  struct Script {
    std::map<std::string, int32_t> code;
    std::map<std::string, int64_t> delay_ms;
    int32_t space_id = 0;
    std::vector<gcservicepb::GcTaskInfo> tasks;
  };

  // Waits the method's delay; returns the script as it is then.
  Script Answer(const std::string& method);

  mutable std::mutex mu_;
  Script script_;  // guarded by mu_
};

class GcServerSim : public SimPeer {
 public:
  static constexpr int kDefaultPort = 9060;

  struct Options {
    std::chrono::milliseconds register_pause{500};
    std::chrono::milliseconds keepalive_period{1000};
    int32_t call_timeout_ms = 2000;
    bool join = true;
  };

  // `address`: "ip:port", or "ip" for kDefaultPort; `masters`: "ip:port" of every master.
  GcServerSim(const std::string& address, std::vector<std::string> masters, Options options);
  GcServerSim(const std::string& address, std::vector<std::string> masters)
      : GcServerSim(address, std::move(masters), Options()) {}
  ~GcServerSim() override;

  static std::string FullAddress(const std::string& address);
  // Whether the last Register was accepted.
  bool registered() const { return registered_.load(); }

  // One call each to the leader, recorded; the RPC outcome (0: the reply arrived).
  int32_t CallRegister(slotmasterpb::GCServerRegisterResponse* response);
  int32_t CallKeepAlive(slotmasterpb::GCServerKeepAliveResponse* response);
  int32_t CallUnRegister(slotmasterpb::UnRegisterResponse* response);
  // Leaves the cluster: no more registrations or keep-alives, then one UnRegister.
  int32_t Unregister(slotmasterpb::UnRegisterResponse* response);

  common::Error SetKnob(const std::string& setting) override;
  std::string KnobsText() const override;
  SimGcService& gc_service() { return gc_service_; }

 protected:
  common::Error OnStart() override;
  void OnStop() override;

 private:
  void Run();
  bool Pause(std::chrono::milliseconds pause);
  slotmasterpb::Host ClaimedHost();
  template <typename Request, typename Response>
  int32_t CallAsGcServer(void (slotmasterpb::GCServerService_Stub::*method)(google::protobuf::RpcController*,
                                                                           const Request*, Response*,
                                                                           google::protobuf::Closure*),
                         const char* name, Request* request, Response* response);

  const Options options_;
  SimGcService gc_service_;
  std::unique_ptr<MasterFinder> finder_;

  std::thread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  bool left_ = false;  // guarded by mu_
  std::atomic<bool> registered_{false};
};

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
