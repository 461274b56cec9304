// The GC service of a simulated slot server; see slot_gc_service_sim.h.
#include "tests/sim/slot_gc_service_sim.h"

#include <chrono>
#include <thread>

#include "rpc/closure.h"
#include "tests/sim/knobs.h"

namespace quarn {
namespace tarn {
namespace sim {

// Compares the method with its colon, so a longer name that merely begins like one of the three
// does not match. For "delay=NewGc:50" the rest is "NewGc:50", which matches. The value after the
// colon is not looked at here.
bool SimSlotGcService::NamesMine(const std::string& setting) {
  for (const char* prefix : {"code=", "delay="}) {
    if (setting.rfind(prefix, 0) != 0) continue;
    const std::string rest = setting.substr(std::string(prefix).size());
    for (const char* method : {"NewGc:", "StartFullGc:", "GetGcInfo:"}) {
      if (rest.rfind(method, 0) == 0) return true;
    }
  }
  return false;
}

common::Error SimSlotGcService::SetKnob(const std::string& setting) {
  const size_t eq = setting.find('=');
  // Passing this check proves that the setting contains '=', so eq is a real position in the
  // substr calls below.
  if (!NamesMine(setting)) return InvalidKnob("not a GC service knob: " + setting);
  std::lock_guard<std::mutex> lock(mu_);
  return SetMethodScript(setting.substr(0, eq), setting.substr(eq + 1), &code_, &delay_ms_);
}

// Writes each entry in the form SetKnob takes, codes before delays, such as "code=NewGc:5
// delay=NewGc:50". Scripted GC information is not part of the text.
std::string SimSlotGcService::KnobsText() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string text;
  auto add = [&text](const std::string& item) { text += (text.empty() ? "" : " ") + item; };
  for (const auto& [method, code] : code_) add("code=" + method + ":" + std::to_string(code));
  for (const auto& [method, ms] : delay_ms_) add("delay=" + method + ":" + std::to_string(ms));
  return text;
}

// Drops the scripted GC information too, although KnobsText does not show it.
void SimSlotGcService::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  code_.clear();
  delay_ms_.clear();
  info_.clear();
}

void SimSlotGcService::SetGcInfo(int64_t region_sn, const slotserverpb::GetGcInfoResponse& info) {
  std::lock_guard<std::mutex> lock(mu_);
  info_[region_sn] = info;
}

// Copies the script under the lock and sleeps without it, so a long delay holds up neither other
// handlers nor a knob change. A knob turned during the sleep takes effect from the next call on.
void SimSlotGcService::Answer(const std::string& method, slotserverpb::ResponseHeader* header) {
  int64_t delay = 0;
  int32_t code = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto d = delay_ms_.find(method);
    if (d != delay_ms_.end()) delay = d->second;
    const auto c = code_.find(method);
    if (c != code_.end()) code = c->second;
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  header->mutable_err()->set_code(code);
  if (code != 0) header->mutable_err()->set_msg(method + " scripted to answer " + std::to_string(code));
}

void SimSlotGcService::NewGc(google::protobuf::RpcController*, const slotserverpb::NewGcRequest*,
                             slotserverpb::NewGcResponse* response, google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  Answer("NewGc", response->mutable_header());
}

void SimSlotGcService::StartFullGc(google::protobuf::RpcController*, const slotserverpb::StartFullGcRequest*,
                                   slotserverpb::StartFullGcResponse* response, google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  Answer("StartFullGc", response->mutable_header());
}

void SimSlotGcService::GetGcInfo(google::protobuf::RpcController*, const slotserverpb::GetGcInfoRequest* request,
                                 slotserverpb::GetGcInfoResponse* response, google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  {
    // Scoped so that mu_ is free again before Answer, which locks it.
    std::lock_guard<std::mutex> lock(mu_);
    const auto found = info_.find(request->region_sn());
    // The assignment overwrites the whole response with its header, so it has to come before
    // Answer; the other way round, the scripted code would be lost.
    if (found != info_.end()) *response = found->second;
  }
  Answer("GetGcInfo", response->mutable_header());
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
