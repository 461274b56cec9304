// The region service of a simulated slot server; see region_service_sim.h.
#include "tests/sim/region_service_sim.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "rpc/closure.h"
#include "tests/sim/knobs.h"

namespace quarn {
namespace tarn {
namespace sim {

namespace {

// Answers the region RPCs of a simulated slot server from a script, without keeping any regions:
// what one request creates or deletes has no effect on the next. SetKnob fills script_, KnobsText
// prints it and Clear empties it, all under mu_. Every handler first calls Answer, which waits the
// scripted delay, puts a scripted code in the header and returns a copy of the script. Handlers
// that report on regions then fill their results from that copy, with Lookup supplying a default
// for what is not scripted.
constexpr int32_t kFinished = 3;

}  // namespace

// *mine is set before a value is parsed. False with EINVAL means that the name is not known here;
// true with an error means that the name is known but its value is bad.
common::Error SimRegionService::SetKnob(const std::string& setting, bool* mine) {
  std::string name, value;
  SplitKnobSetting(setting, &name, &value);
  *mine = name == "code" || name == "delay" || name == "status" || name == "capacity" || name == "report_as";
  if (!*mine) return common::Error(EINVAL);
  std::lock_guard<std::mutex> lock(mu_);
  // Hands out pointers into script_, so mu_ must already be held.
  if (name == "code" || name == "delay") return SetMethodScript(name, value, &script_.code, &script_.delay_ms);
  std::string a, b;
  if (!SplitKnobPair(value, &a, &b) || a.empty()) return InvalidKnob(name + " takes <key>:<value>, not '" + value + "'");
  int32_t sn32 = 0;
  const bool negative = !a.empty() && a[0] == '-';
  uint64_t sn = 0;
  // The sign is taken off first because the number is parsed as unsigned: "-5:1" parses 5 and
  // gives region -5. The INT64_MAX limit lets both signs fit in int64_t, though INT64_MIN itself
  // cannot be given.
  if (!ParseKnobUint(negative ? a.substr(1) : a, INT64_MAX, &sn)) return InvalidKnob(name + " takes <region_sn>:...");
  const int64_t region = negative ? -static_cast<int64_t>(sn) : static_cast<int64_t>(sn);
  if (name == "status") {
    if (!ParseKnobInt32(b, &sn32)) return InvalidKnob("status takes <region_sn>:<status>: " + value);
    // The number is not checked against a status enum; the handlers cast it as it is.
    script_.status[region] = sn32;
    return common::Error();
  }
  if (name == "report_as") {
    uint64_t reported = 0;
    // The reported number gets no sign handling, unlike the key.
    if (!ParseKnobUint(b, INT64_MAX, &reported)) return InvalidKnob("report_as takes <region_sn>:<region_sn>: " + value);
    script_.report_as[region] = static_cast<int64_t>(reported);
    return common::Error();
  }
  // Only capacity is left at this point. A name added to the *mine test needs its own branch
  // above, or its value would be stored as a capacity.
  uint64_t bytes = 0;
  if (!ParseKnobUint(b, INT64_MAX, &bytes)) return InvalidKnob("capacity takes <region_sn>:<bytes>: " + value);
  script_.capacity[region] = static_cast<int64_t>(bytes);
  return common::Error();
}

// Prints each entry as a setting that SetKnob takes, such as "status=7:3".
std::string SimRegionService::KnobsText() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string text;
  auto add = [&text](const std::string& item) { text += (text.empty() ? "" : " ") + item; };
  for (const auto& [method, code] : script_.code) add("code=" + method + ":" + std::to_string(code));
  for (const auto& [method, ms] : script_.delay_ms) add("delay=" + method + ":" + std::to_string(ms));
  for (const auto& [sn, status] : script_.status) add("status=" + std::to_string(sn) + ":" + std::to_string(status));
  for (const auto& [sn, bytes] : script_.capacity) add("capacity=" + std::to_string(sn) + ":" + std::to_string(bytes));
  for (const auto& [sn, as] : script_.report_as) add("report_as=" + std::to_string(sn) + ":" + std::to_string(as));
  return text;
}

void SimRegionService::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // Requests already past Answer's copy finish with the old script.
  script_ = Script();
}

// Runs first in each handler, since the delay has to pass and the code has to be set before
// results are built. The header stays without err when no code is scripted for the method.
SimRegionService::Script SimRegionService::Answer(const std::string& method, slotserverpb::ResponseHeader* header) {
  Script script;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A full copy gives the handler one consistent script, even when knobs change during its
    // delay.
    script = script_;
  }
  const auto delay = script.delay_ms.find(method);
  // The lock is released by now, so a delayed method holds up neither other requests nor SetKnob.
  if (delay != script.delay_ms.end()) std::this_thread::sleep_for(std::chrono::milliseconds(delay->second));
  const auto code = script.code.find(method);
  if (code != script.code.end()) {
    header->mutable_err()->set_code(code->second);
    header->mutable_err()->set_msg(method + " scripted to answer " + std::to_string(code->second));
  }
  return script;
}

namespace {

// The result type follows the fallback, not the map. Capacity lookups therefore pass int64_t{0}; a
// plain 0 would make the result an int and cut large values.
template <typename Map, typename Key, typename Value>
Value Lookup(const Map& map, const Key& key, Value fallback) {
  const auto it = map.find(key);
  return it == map.end() ? fallback : it->second;
}

}  // namespace

void SimRegionService::DeleteRegion(google::protobuf::RpcController*, const slotserverpb::DeleteRegionRequest*,
                                    slotserverpb::DeleteRegionResponse* response, google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  // The reply has nothing but its header, so only the code and delay knobs show here.
  Answer("DeleteRegion", response->mutable_header());
}

void SimRegionService::CreateSlotRegion(google::protobuf::RpcController*, const slotserverpb::CreateSlotRegionRequest*,
                                        slotserverpb::CreateSlotRegionResponse* response,
                                        google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  Answer("CreateSlotRegion", response->mutable_header());
}

void SimRegionService::DeleteSlotRegion(google::protobuf::RpcController*,
                                        const slotserverpb::DeleteSlotRegionRequest* request,
                                        slotserverpb::DeleteSlotRegionResponse* response,
                                        google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  Answer("DeleteSlotRegion", response->mutable_header());
  // An err that was never set reads as code 0. On success the requested numbers are echoed as
  // deleted, whether or not they were ever created; with a scripted code the list stays empty.
  if (response->header().err().code() == 0) {
    for (int64_t sn : request->region_sn()) response->add_deleted_region(sn);
  }
}

void SimRegionService::CopyRegionsVersion(google::protobuf::RpcController*,
                                          const slotserverpb::CopyRegionsVersionRequest* request,
                                          slotserverpb::CopyRegionsVersionResponse* response,
                                          google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  const Script script = Answer("CopyRegionsVersion", response->mutable_header());
  // One result per parameter, in request order, added even when the header carries a scripted
  // code.
  for (const auto& param : request->copy_paremeters()) {
    auto* result = response->add_results();
    result->set_slot_sn(request->slot_sn());
    // Only the number shown changes; the status is still looked up by the requested region. With
    // report_as=7:9 and status=7:2, a request for region 7 gets region 9 with status 2.
    result->set_region_sn(Lookup(script.report_as, param.region_sn(), param.region_sn()));
    result->set_status(static_cast<slotserverpb::CopyStatus>(Lookup(script.status, param.region_sn(), kFinished)));
  }
}

void SimRegionService::GetRegionsCapacity(google::protobuf::RpcController*,
                                          const slotserverpb::GetRegionsCapacityRequest* request,
                                          slotserverpb::GetRegionsCapacityResponse* response,
                                          google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  const Script script = Answer("GetRegionsCapacity", response->mutable_header());
  for (int64_t sn : request->region_sns()) {
    auto* result = response->add_results();
    result->set_slot_sn(request->slot_sn());
    // report_as does not apply to capacity replies; the requested number is returned.
    result->set_region_sn(sn);
    // A region without a capacity knob reports 0 bytes, not an error.
    result->set_capacity(Lookup(script.capacity, sn, int64_t{0}));
  }
}

void SimRegionService::RollbackRegionsVersion(google::protobuf::RpcController*,
                                              const slotserverpb::RollbackRegionsVersionRequest* request,
                                              slotserverpb::RollbackRegionsVersionResponse* response,
                                              google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  const Script script = Answer("RollbackRegionsVersion", response->mutable_header());
  for (const auto& param : request->rollback_paremeters()) {
    auto* result = response->add_results();
    result->set_slot_sn(request->slot_sn());
    result->set_region_sn(Lookup(script.report_as, param.region_sn(), param.region_sn()));
    // Copy, rollback and version capacity share one status table, so status=7:2 shows in all
    // three, each cast to its own enum. Regions not in the table report kFinished.
    result->set_status(
        static_cast<slotserverpb::RollbackStatus>(Lookup(script.status, param.region_sn(), kFinished)));
  }
}

void SimRegionService::GetRegionsVersionCapacity(google::protobuf::RpcController*,
                                                 const slotserverpb::GetRegionsVersionCapacityRequest* request,
                                                 slotserverpb::GetRegionsVersionCapacityResponse* response,
                                                 google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  const Script script = Answer("GetRegionsVersionCapacity", response->mutable_header());
  for (const auto& param : request->capacity_paremeters()) {
    auto* result = response->add_results();
    result->set_slot_sn(request->slot_sn());
    result->set_region_sn(param.region_sn());
    // Reads the same capacity table as GetRegionsCapacity, so one knob sets both replies.
    result->set_capacity(Lookup(script.capacity, param.region_sn(), int64_t{0}));
    result->set_status(
        static_cast<slotserverpb::CapacityStatus>(Lookup(script.status, param.region_sn(), kFinished)));
  }
}

void SimRegionService::StartScanRegionChunkAmount(google::protobuf::RpcController*,
                                                  const slotserverpb::StartScanRegionChunkAmountRequest*,
                                                  slotserverpb::StartScanRegionChunkAmountResponse* response,
                                                  google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  Answer("StartScanRegionChunkAmount", response->mutable_header());
  // Set even when a code is scripted. No scan is recorded: GetRegionChunkAmount reports a finished
  // one whether or not this was called.
  response->set_state(slotserverpb::SCAN_STATE_ARRANGED);
}

void SimRegionService::GetRegionChunkAmount(google::protobuf::RpcController*,
                                            const slotserverpb::GetResultOfRegionChunkAmountRequest*,
                                            slotserverpb::GetResultOfRegionChunkAmountResponse* response,
                                            google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  const Script script = Answer("GetRegionChunkAmount", response->mutable_header());
  response->set_state(slotserverpb::SCAN_STATE_FINISHED);
  // The request is not read: every region with a capacity knob is listed, and without such knobs
  // the list is empty. capacity=7:4096 gives region 7 an amount of 4096.
  for (const auto& [sn, bytes] : script.capacity) {
    auto* amount = response->add_amount();
    // The script holds no slot numbers, so each entry says slot 0.
    amount->set_slot_sn(0);
    amount->set_region_sn(sn);
    amount->set_chunk_amount(bytes);
  }
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
