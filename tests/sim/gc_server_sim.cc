// A simulated GC server; see gc_server_sim.h.
#include "tests/sim/gc_server_sim.h"

#include <cerrno>
#include <thread>
#include <utility>

#include "kv/tessaron/proto/master_reply.h"
#include "rpc/closure.h"
#include "tests/sim/knobs.h"

namespace quarn {
namespace tarn {
namespace sim {

// ---- the GC service ----

common::Error SimGcService::SetKnob(const std::string& setting, bool* mine) {
  std::string name, value;
  SplitKnobSetting(setting, &name, &value);
  *mine = name == "code" || name == "delay" || name == "task";
  // With mine false the error is only a placeholder: GcServerSim::SetKnob drops it and passes the
  // setting to the common knobs.
  if (!*mine) return common::Error(EINVAL);
  std::lock_guard<std::mutex> lock(mu_);
  if (name == "code" || name == "delay") return SetMethodScript(name, value, &script_.code, &script_.delay_ms);
  std::string a, b;
  if (!SplitKnobPair(value, &a, &b) || a.empty()) return InvalidKnob(name + " takes <key>:<value>, not '" + value + "'");
  uint64_t task_id = 0;
  uint64_t region_sn = 0;
  // The limit is INT64_MAX although the parser yields unsigned numbers, so the casts below cannot
  // turn a large id negative.
  if (!ParseKnobUint(a, INT64_MAX, &task_id) || !ParseKnobUint(b, INT64_MAX, &region_sn)) {
    return InvalidKnob("task takes <task_id>:<region_sn>: " + value);
  }
  gcservicepb::GcTaskInfo task;
  task.set_task_id(static_cast<int64_t>(task_id));
  task.set_region_sn(static_cast<int64_t>(region_sn));
  task.set_status(gcservicepb::GcTaskInfo::kStatusDoing);
  // Tasks are appended without a check for duplicates: giving task=3:77 twice lists it twice.
  // SetTasks replaces the list, and Clear empties it.
  script_.tasks.push_back(task);
  return common::Error();
}

// Codes and delays come out in method order, since they sit in maps, and tasks in the order they
// were added. Tasks given through SetTasks are shown too, in the same form as the knob.
std::string SimGcService::KnobsText() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string text;
  auto add = [&text](const std::string& item) { text += (text.empty() ? "" : " ") + item; };
  for (const auto& [method, code] : script_.code) add("code=" + method + ":" + std::to_string(code));
  for (const auto& [method, ms] : script_.delay_ms) add("delay=" + method + ":" + std::to_string(ms));
  for (const auto& task : script_.tasks) {
    add("task=" + std::to_string(task.task_id()) + ":" + std::to_string(task.region_sn()));
  }
  return text;
}

void SimGcService::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = Script();
}

// Replaces the whole list, including tasks added by the knob. The space id is only what ListGCJobs
// puts in its reply; the space a request asks for is not looked at.
void SimGcService::SetTasks(int32_t space_id, std::vector<gcservicepb::GcTaskInfo> tasks) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.space_id = space_id;
  script_.tasks = std::move(tasks);
}

// Copies the script under the lock and sleeps without it, so knobs can be changed while a reply
// waits. The waiting reply still uses the copy: tasks set during its delay show up from the next
// call on.
SimGcService::Script SimGcService::Answer(const std::string& method) {
  Script script;
  {
    std::lock_guard<std::mutex> lock(mu_);
    script = script_;
  }
  const auto delay = script.delay_ms.find(method);
  if (delay != script.delay_ms.end()) std::this_thread::sleep_for(std::chrono::milliseconds(delay->second));
  return script;
}

namespace {

int32_t ScriptedCode(const std::map<std::string, int32_t>& codes, const std::string& method) {
  const auto it = codes.find(method);
  return it == codes.end() ? 0 : it->second;
}

}  // namespace

void SimGcService::StopGCTasks(google::protobuf::RpcController*, const gcservicepb::StopGCTasksRequest*,
                               gcservicepb::StopGCTasksResponse* response, google::protobuf::Closure* done) {
  // Runs done when the method returns, so the reply leaves only after the delay has passed and the
  // fields are filled.
  rpc::ClosureGuard guard(done);
  const Script script = Answer("StopGCTasks");
  response->mutable_header()->set_error_code(ScriptedCode(script.code, "StopGCTasks"));
  // Set even when an error code is scripted, so the header alone tells the master about the
  // failure.
  response->set_stop_gc_finished(true);
}

void SimGcService::ListGCJobs(google::protobuf::RpcController*, const gcservicepb::ListGCJobsRequest*,
                              gcservicepb::ListGCJobsResponse* response, google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  const Script script = Answer("ListGCJobs");
  response->set_space_id(script.space_id);
  for (const gcservicepb::GcTaskInfo& task : script.tasks) *response->add_task_infos() = task;
}

void SimGcService::StopAllGCTasks(google::protobuf::RpcController*, const gcservicepb::StopAllGCTasksRequest*,
                                  gcservicepb::StopAllGCTasksResponse* response, google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  const Script script = Answer("StopAllGCTasks");
  response->mutable_header()->set_error_code(ScriptedCode(script.code, "StopAllGCTasks"));
  response->set_stop_gc_finished(true);
}

// ---- the peer ----

std::string GcServerSim::FullAddress(const std::string& address) {
  return address.find(':') == std::string::npos ? address + ":" + std::to_string(kDefaultPort) : address;
}

GcServerSim::GcServerSim(const std::string& address, std::vector<std::string> masters, Options options)
    : SimPeer("gc server", FullAddress(address)), options_(options) {
  AddService(&gc_service_);
  // Built even when the peer does not join, because tests may drive the Call* methods themselves.
  finder_ =
      std::make_unique<MasterFinder>(std::move(masters), ChannelOptionsFromHere(options_.call_timeout_ms));
}

// Has to stop here, not in the base destructor: by then the OnStop override no longer applies and
// runner_ is gone, and destroying a thread that is still joinable ends the process.
GcServerSim::~GcServerSim() { Stop(); }

slotmasterpb::Host GcServerSim::ClaimedHost() {
  slotmasterpb::Host host;
  const std::string claimed = knobs().claim_host();
  kv::proto::HostFromText(claimed.empty() ? name() : claimed, &host);
  return host;
}

common::Error GcServerSim::OnStart() {
  {
    // Both flags are reset before the thread starts; otherwise the first Pause after a restart
    // would end Run at once.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = false;
    left_ = false;
  }
  if (options_.join) runner_ = std::thread([this] { Run(); });
  return common::Error();
}

void GcServerSim::OnStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined without mu_, which Run needs in Pause to see the flag. A call in progress is waited
  // for.
  if (runner_.joinable()) runner_.join();
}

bool GcServerSim::Pause(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(mu_);
  // The flags are tested before waiting too, so a stop that came during a call is not slept
  // through.
  cv_.wait_for(lock, pause, [this] { return stop_ || left_; });
  return !stop_ && !left_;
}

// Fills in the host anew for each call, so a changed claim_host knob counts from the next one. The
// reply is recorded whether or not the RPC succeeded, and the returned code says nothing about an
// error in the reply's header.
template <typename Request, typename Response>
int32_t GcServerSim::CallAsGcServer(
    void (slotmasterpb::GCServerService_Stub::*method)(google::protobuf::RpcController*, const Request*, Response*,
                                                       google::protobuf::Closure*),
    const char* name, Request* request, Response* response) {
  *request->mutable_host() = ClaimedHost();
  int32_t rpc_code = 0;
  finder_->CallLeader(method, *request, response, &rpc_code);
  RecordReply(name, rpc_code, response);
  return rpc_code;
}

int32_t GcServerSim::CallRegister(slotmasterpb::GCServerRegisterResponse* response) {
  slotmasterpb::GCServerRegisterRequest request;
  return CallAsGcServer(&slotmasterpb::GCServerService_Stub::Register, "Register", &request, response);
}

int32_t GcServerSim::CallKeepAlive(slotmasterpb::GCServerKeepAliveResponse* response) {
  slotmasterpb::GCServerKeepAliveRequest request;
  return CallAsGcServer(&slotmasterpb::GCServerService_Stub::KeepAlive, "KeepAlive", &request, response);
}

int32_t GcServerSim::CallUnRegister(slotmasterpb::UnRegisterResponse* response) {
  slotmasterpb::UnRegisterRequest request;
  return CallAsGcServer(&slotmasterpb::GCServerService_Stub::UnRegister, "UnRegister", &request, response);
}

// The loop is joined before the call goes out, so no late Register or KeepAlive can follow the
// UnRegister. registered_ is cleared after the join because Run could still set it until then.
int32_t GcServerSim::Unregister(slotmasterpb::UnRegisterResponse* response) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    left_ = true;
  }
  cv_.notify_all();
  if (runner_.joinable()) runner_.join();
  registered_.store(false);
  return CallUnRegister(response);
}

void GcServerSim::Run() {
  while (true) {
    if (!registered_.load()) {
      slotmasterpb::GCServerRegisterResponse response;
      if (CallRegister(&response) == 0 && response.header().err().code() == 0) {
        registered_.store(true);
        // Skips the pause, so the first keep-alive follows the registration directly.
        continue;
      }
      if (!Pause(options_.register_pause)) return;
      continue;
    }
    // A paused keep-alive still waits out the period, so sending resumes by itself once the knob
    // is lifted.
    if (!knobs().pause_keepalive()) {
      slotmasterpb::GCServerKeepAliveResponse response;
      CallKeepAlive(&response);
    }
    if (!Pause(options_.keepalive_period)) return;
  }
}

common::Error GcServerSim::SetKnob(const std::string& setting) {
  // "clear" concerns both sets of knobs: the service does not claim the name, so the setting goes
  // on to SimPeer below.
  if (setting == "clear") gc_service_.Clear();
  bool mine = false;
  const common::Error err = gc_service_.SetKnob(setting, &mine);
  return mine ? err : SimPeer::SetKnob(setting);
}

std::string GcServerSim::KnobsText() const {
  const std::string own = gc_service_.KnobsText();
  const std::string common_knobs = SimPeer::KnobsText();
  return own.empty() ? common_knobs : common_knobs.empty() ? own : own + " " + common_knobs;
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
