// A simulated file-system master; see fs_master_sim.h.
#include "tests/sim/fs_master_sim.h"

#include <chrono>
#include <thread>

#include "rpc/closure.h"
#include "tests/sim/knobs.h"

namespace quarn {
namespace tarn {
namespace sim {

namespace {

// Upper limit of the delay knob. Scripted sleeps that long inside the handler's call.
constexpr uint64_t kMaxDelayMs = 60000;

}  // namespace

namespace {

// Uses the steady clock so that a change of the wall clock neither ends nor prolongs a lease.
std::chrono::steady_clock::time_point LeaseEnd(uint32_t seconds) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

}  // namespace

// The RPC handlers, working on the simulator's script_ under its mu_. Each one calls Scripted
// before taking the lock: Scripted locks mu_ itself, and a std::mutex must not be locked twice by
// one thread.
class FsMasterSim::Service : public ::streamfs::ClientToFsMasterService {
 public:
  explicit Service(FsMasterSim* sim) : sim_(sim) {}

  void DealApplyClientIDRequest(google::protobuf::RpcController*, const ::streamfs::ApplyClientIDRequest* request,
                                ::streamfs::ApplyClientIDResponse* response, google::protobuf::Closure* done) override {
    // Completes the call on every return path. In each handler it is declared before the lock, so
    // the lock is released first and done runs without mu_ held.
    rpc::ClosureGuard guard(done);
    const int32_t r = sim_->Scripted("DealApplyClientIDRequest");
    response->set_r(r);
    // A scripted failure uses up no client id and creates no lease.
    if (r != 0) return;
    std::lock_guard<std::mutex> lock(sim_->mu_);
    const uint32_t id = sim_->script_.next_client_id++;
    sim_->script_.leases[id] = LeaseEnd(sim_->script_.lease_length);
    response->set_client_id(id);
    response->set_lease_length(sim_->script_.lease_length);
    response->set_wwn(request->wwn());
  }

  void DealClientHeartbeatRequest(google::protobuf::RpcController*, const ::streamfs::ClientHeartbeatRequest* request,
                                  ::streamfs::ClientHeartbeatResponse* response,
                                  google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    int32_t r = sim_->Scripted("DealClientHeartbeatRequest");
    std::lock_guard<std::mutex> lock(sim_->mu_);
    auto lease = sim_->script_.leases.find(request->client_id());
    // Expiry is noticed only when the client's next heartbeat comes in. The id is copied to
    // forgotten before the erase, which invalidates the iterator; resetting it to end() keeps the
    // code below from using it.
    if (lease != sim_->script_.leases.end() && lease->second < std::chrono::steady_clock::now()) {
      sim_->script_.forgotten.insert(lease->first);
      sim_->script_.leases.erase(lease);
      lease = sim_->script_.leases.end();
    }
    if (sim_->script_.forgotten.count(request->client_id()) != 0) {
      // A scripted code takes precedence over 12664.
      if (r == 0) r = 12664;  // the client id is no longer known
    } else if (lease != sim_->script_.leases.end() && r == 0) {
      lease->second = LeaseEnd(sim_->script_.lease_length);
    }
    response->set_r(r);
    // The versions are sent with failed heartbeats too.
    for (const ::streamfs::FsVersion& version : sim_->script_.versions) *response->add_fsversion_list() = version;
  }

  void DealGetFSMapRequest(google::protobuf::RpcController*, const ::streamfs::GetFsMapRequest* request,
                           ::streamfs::GetFsMapResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    int32_t r = sim_->Scripted("DealGetFSMapRequest");
    std::lock_guard<std::mutex> lock(sim_->mu_);
    if (r == 0) {
      // Assumed until the scan finds the id; a scan is needed because by_name is keyed by name.
      r = 12625;  // no such file system
      for (auto& [name, fs] : sim_->script_.by_name) {
        if (fs.info.fs_id() != request->fs_id()) continue;
        *response->mutable_fsmap_info() = fs.map;
        // The map is advanced after it was copied to the response. With map A and next_maps B, C,
        // successive fetches get A, B, C and then C again.
        if (!fs.next_maps.empty()) {
          fs.map = fs.next_maps.front();
          fs.next_maps.erase(fs.next_maps.begin());
        }
        // Scripted failures and unknown ids are not counted.
        ++sim_->script_.map_fetches;
        r = 0;
      }
    }
    response->set_r(r);
  }

  void DealGetFSInfoRequest(google::protobuf::RpcController*, const ::streamfs::GetFSInfoRequest* request,
                            ::streamfs::GetFSInfoResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    int32_t r = sim_->Scripted("DealGetFSInfoRequest");
    std::lock_guard<std::mutex> lock(sim_->mu_);
    const auto found = sim_->script_.by_name.find(request->fs_name());
    if (r == 0 && found == sim_->script_.by_name.end()) r = 12625;
    // found is dereferenced only when r is 0, which rules out end(). The assignment replaces the
    // whole response, so r has to be set after it.
    if (r == 0) *response = found->second.info;
    response->set_r(r);
  }

 private:
  FsMasterSim* sim_;
};

FsMasterSim::FsMasterSim(const std::string& address)
    : SimPeer("file-system master", address), service_(std::make_unique<Service>(this)) {
  // Registers a raw pointer; ownership stays with service_.
  AddService(service_.get());
}

// Stops the server here because service_ and script_, which running handlers use, are destroyed
// before the SimPeer base.
FsMasterSim::~FsMasterSim() { Stop(); }

void FsMasterSim::SetLeaseLength(uint32_t seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  // Holds for leases granted or renewed from now on; a running lease keeps its end until its next
  // successful heartbeat.
  script_.lease_length = seconds;
}

uint64_t FsMasterSim::map_fetches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return script_.map_fetches;
}

void FsMasterSim::AddFileSystem(FileSystem fs) {
  std::lock_guard<std::mutex> lock(mu_);
  // Copied first because fs is moved from on the next line. A file system with the same name is
  // replaced.
  const std::string name = fs.info.fs_name();
  script_.by_name[name] = std::move(fs);
}

void FsMasterSim::SetVersions(std::vector<::streamfs::FsVersion> versions) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.versions = std::move(versions);
}

// Reads the method's delay and code under mu_, then sleeps without it, so other calls and SetKnob
// are not held up. The code is picked before the sleep: a knob changed meanwhile affects only
// later calls.
int32_t FsMasterSim::Scripted(const std::string& method) {
  int64_t delay = 0;
  int32_t r = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = script_.delay_ms.find(method); it != script_.delay_ms.end()) delay = it->second;
    if (auto it = script_.r.find(method); it != script_.r.end()) r = it->second;
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return r;
}

// Handles r and delay itself and passes the rest to SimPeer. Method names are not checked, so a
// misspelt one is stored without effect.
common::Error FsMasterSim::SetKnob(const std::string& setting) {
  std::string name, value;
  SplitKnobSetting(setting, &name, &value);
  std::string method, number;
  // Does not return here: it falls through to SimPeer::SetKnob so that the common knobs are
  // cleared as well. Leases, file systems and versions stay.
  if (name == "clear") {
    std::lock_guard<std::mutex> lock(mu_);
    script_.r.clear();
    script_.delay_ms.clear();
  } else if (name == "r" || name == "delay") {
    if (!SplitKnobPair(value, &method, &number) || method.empty()) {
      return InvalidKnob(name + " takes <method>:<number>: " + value);
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (name == "r") {
      int32_t r = 0;
      if (!ParseKnobInt32(number, &r)) return InvalidKnob("r takes <method>:<int32>: " + value);
      // Zero removes the entry, so KnobsText no longer lists it.
      if (r == 0) {
        script_.r.erase(method);
      } else {
        script_.r[method] = r;
      }
    } else {
      uint64_t ms = 0;
      if (!ParseKnobUint(number, kMaxDelayMs, &ms)) return InvalidKnob("delay takes <method>:<ms up to 60000>");
      if (ms == 0) {
        script_.delay_ms.erase(method);
      } else {
        script_.delay_ms[method] = static_cast<int64_t>(ms);
      }
    }
    return common::Error();
  }
  return SimPeer::SetKnob(setting);
}

std::string FsMasterSim::KnobsText() const {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [method, r] : script_.r) text += (text.empty() ? "" : " ") + ("r=" + method + ":" + std::to_string(r));
    for (const auto& [method, ms] : script_.delay_ms) {
      text += (text.empty() ? "" : " ") + ("delay=" + method + ":" + std::to_string(ms));
    }
  }
  const std::string common_knobs = SimPeer::KnobsText();
  // The separating space is added only when both parts have text, so no knobs at all gives an
  // empty string.
  return text.empty() ? common_knobs : common_knobs.empty() ? text : text + " " + common_knobs;
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
