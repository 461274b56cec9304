// The slot-server registration service; see kvserver_register_service.h.
#include "kv/tessaron/kvserver_register_service.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include "common/assertion.h"
#include "common/perf_clock.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/pool_ids.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron_common.h"
#include "kv/tessaron/tessaron_conf.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;

uint32_t SlotServerRegisterService::all_slots_num_ = 0;
uint32_t SlotServerRegisterService::init_total_slotserver_num_ = 0;

namespace {

constexpr char kNotInSpaceMsg[] = "this slotserver not found in any space.";
constexpr char kRepeatedMsg[] = "Register repeated within 1 second, retry later";

const rpc::Controller* AsRpc(const google::protobuf::RpcController* controller) {
  return static_cast<const rpc::Controller*>(controller);
}

bool IsIndexServer(slotmasterpb::RequestRole role, const slotmasterpb::Host& host) {
  if (role == slotmasterpb::slot_server) return false;
  if (role == slotmasterpb::index_server) return true;
  return static_cast<uint16_t>(host.port()) == SlotServerRegisterService::kIndexServerPort;
}

uint64_t NowUs() { return common::PerfClock::FioNow() / 1000; }

}  // namespace

SlotServerRegisterService::SlotServerRegisterService() : steady_now_([] { return SteadyClock::now(); }) {
  slot_state_writer_.set_leading([] { return Tessaron::GetInstance()->IsLeader(); });
}

SlotServerRegisterService::~SlotServerRegisterService() {
  HeartBeatCheckJoin();
  StopSlotStateWriter();
  std::lock_guard<std::mutex> lock(pool_watch_mtx_);
  if (pool_watch_id_ >= 0 && coordinator_ && coordinator_->watcher() != nullptr) {
    coordinator_->watcher()->Close(pool_watch_id_);
  }
}

void SlotServerRegisterService::set_configs(common::Configs* configs) {
  configs_ = configs;
  if (configs != nullptr) keepalive_ttl_ms_ = configs->qz_keepalive_ttl_ms;
}

void SlotServerRegisterService::set_coordinator(std::shared_ptr<coord::Client> client) {
  coordinator_ = client;
  slot_state_writer_.set_client(std::move(client));
}

void SlotServerRegisterService::set_leading(std::function<bool()> leading) {
  slot_state_writer_.set_leading(std::move(leading));
}

int64_t SlotServerRegisterService::LeaseMs() const {
  if (configs_ == nullptr) return keepalive_ttl_ms_;
  std::shared_lock<std::shared_mutex> guard(MasterConfig::GetInstance()->lock());
  return configs_->qz_keepalive_ttl_ms;
}

// ---- RPC handlers ----

void SlotServerRegisterService::Register(google::protobuf::RpcController* controller,
                                         const slotmasterpb::RegisterRequest* request,
                                         slotmasterpb::RegisterResponse* response,
                                         google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  const rpc::Controller* cntl = AsRpc(controller);
  const ServerAddress addr = HostAddress(request->host());
  const std::string text = addr.as_str();
  const uint64_t start_us = NowUs();
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  if (!CheckTessaronIfLeader(controller, header, "Register", text)) return;
  if (IsIndexServer(request->role(), request->host())) {
    // The index-server registration is not part of this build: answered as its generated base does.
    response->clear_header();
    slotmasterpb::RegisterService::Register(controller, request, response, guard.release());
    return;
  }
  if (!CheckPeerAddress(controller, request->host(), "Register", header)) return;
  if (IfSlotserverRegisterRecent(text)) {
    // An empty reply would read as success; the caller must know that nothing happened.
    proto::SetError(error::kQzInvalidParameters, kRepeatedMsg, header);
    return;
  }
  TARN_LOG(qz_logger, info) << "Received Register KV server request[log_id=" << cntl->log_id() << "] from "
                            << rpc::endpoint2str(cntl->remote_side())
                            << " message slotserver ip: " << addr.get_ip_str() << " slotserver port: " << addr.port
                            << ", slotserver(ip:port):" << text
                            << ", report slot count:" << request->server_slot_status_size()
                            << " (attached=" << AttachmentForLog(cntl->request_attachment())
                            << "), latency:" << cntl->latency_us() << " us, start_tick" << start_us;

  const std::string key = keys::kRegisterSlotServer + text;
  header->mutable_err()->set_code(0);
  response->set_io_switch_off(!Tessaron::GetInstance()->GetServerIoSwitch());
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  SpaceID space = 0;
  if (space_mgr == nullptr || !space_mgr->GetSlotServerSpace(addr, &space)) {
    proto::SetError(error::kQzServerIndeterminateSpace, kNotInSpaceMsg, header);
    TARN_LOG(qz_logger, warning) << "slotsever " << text << " is Not added to any space.";
    return;
  }

  const int64_t now = MonotonicSeconds();
  if (!heartbeat_times_.TryEmplace(text, now)) {
    const int64_t last = heartbeat_times_.Find(text).value_or(0);
    TARN_LOG(qz_logger, warning) << "Received slotserver " << text << " in space:" << space
                                 << " REGISTER request again, last ping time is " << last;
    heartbeat_times_.InsertOrAssign(text, now);
  }
  std::vector<slotmasterpb::SlotStatus> listed;
  listed.reserve(request->server_slot_status_size());
  for (const slotmasterpb::SlotStatus& status : request->server_slot_status()) {
    TARN_LOG(qz_logger, info) << "slotserver:" << text << " Register, report slot:" << status.slot_sn()
                              << ", status:" << static_cast<int>(status.state());
    listed.push_back(status);
  }
  AddSlotServerReportSlotStatus(text, listed);

  const common::Error written = Tessaron::GetInstance()->master_db()->Put(key, "normal");
  if (!written.Ok()) {
    proto::PassOnError(written, header);
    return;
  }
  space_mgr->UpdateSlotServerStatus(space, addr, kServerState_Normal);
  fault_or_out_times_.Erase(text);
  fault_recorded_.Erase(text);
  RecoredSlotserverRestoreTime(text);
  const int64_t version = space_mgr->GetViewVersion(space);
  header->mutable_view_version()->set_view_version(version);
  TARN_LOG(qz_logger, info) << "slotserver(ip:port):" << text << " finish Register space:" << space
                            << ", time_cost:" << NowUs() - start_us << " us, version:" << version;
}

void SlotServerRegisterService::KeepAlive(google::protobuf::RpcController* controller,
                                          const slotmasterpb::KeepAliveRequest* request,
                                          slotmasterpb::KeepAliveResponse* response,
                                          google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  const int64_t now = MonotonicSeconds();
  const rpc::Controller* cntl = AsRpc(controller);
  const uint64_t start_us = NowUs();
  const ServerAddress addr = HostAddress(request->host());
  const std::string text = addr.as_str();
  TARN_LOG(qz_logger, trace) << "Recived slotserver:" << text << " heartbeat."
                             << " (attached=" << AttachmentForLog(cntl->request_attachment())
                             << "), latency:" << cntl->latency_us() << " us, start_tick" << start_us;
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  if (!CheckTessaronIfLeader(controller, header, "KeepAlive", text)) return;
  if (IsIndexServer(request->role(), request->host())) {
    response->clear_header();
    slotmasterpb::RegisterService::KeepAlive(controller, request, response, guard.release());
    return;
  }
  if (!CheckPeerAddress(controller, request->host(), "KeepAlive", header)) return;
  header->mutable_err()->set_code(0);
  if (!CheckSlotServerHeartBeatValid(text)) {
    response->set_ttl_ms(0);
    return;
  }
  fault_or_out_times_.Erase(text);
  Tessaron* tessaron = Tessaron::GetInstance();
  response->set_pool_version(pool_version_.load());
  const bool registered = CheckSlotserverIfRegistered(text);
  response->set_registered(registered);
  response->set_io_switch_off(!tessaron->GetServerIoSwitch());
  SpaceMgr* space_mgr = tessaron->space_mgr();
  TARN_ASSERT(space_mgr != nullptr);
  SpaceID space = 0;
  if (space_mgr->GetSlotServerSpace(addr, &space)) {
    const int64_t config_version = space_mgr->GetSpaceConfigVersion(space);
    if (config_version > 0) response->set_space_config_version(config_version);
    // The version a slot server compares with its own, as in the registration reply.
    header->mutable_view_version()->set_view_version(space_mgr->GetViewVersion(space));
  }
  if (registered && space != 0) space_mgr->UpdateSlotServerStatus(space, addr, kServerState_Normal);
  UpdateSlotServerHeartBeatTimeTick(text, now, response);
  for (const slotmasterpb::SlotStatus& status : request->server_slot_status()) {
    TARN_LOG(qz_logger, debug) << "slotserver:" << text << " Keepalive, report slot:" << status.slot_sn()
                               << ", status:" << static_cast<int>(status.state());
  }
  const uint64_t elapsed = NowUs() - start_us;
  if (elapsed >= kSlowKeepAliveUs) {
    TARN_LOG(qz_logger, info) << "slotserver(ip:port):" << text
                              << " finish keep alive over 500ms , time_cost:" << elapsed << " us.";
  }
}

void SlotServerRegisterService::Unregister(google::protobuf::RpcController* controller,
                                           const slotmasterpb::UnregisterRequest* request,
                                           slotmasterpb::UnregisterResponse* response,
                                           google::protobuf::Closure* done) {
  // The reply goes when the last holder lets go: at once on every refusal, else from the completion.
  auto holder = std::make_shared<rpc::ClosureGuard>(done);
  const rpc::Controller* cntl = AsRpc(controller);
  const ServerAddress addr = HostAddress(request->host());
  const std::string text = addr.as_str();
  const uint64_t start_us = NowUs();
  TARN_LOG(qz_logger, info) << "Received UnRegister KV server request[log_id=" << cntl->log_id() << "] from "
                            << rpc::endpoint2str(cntl->remote_side())
                            << " message slotserver ip: " << addr.get_ip_str() << " slotserver port: " << addr.port
                            << ", slotserver(ip:port):" << text
                            << " (attached=" << AttachmentForLog(cntl->request_attachment())
                            << "), latency:" << cntl->latency_us() << " us, start_tick" << start_us;
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  if (!CheckTessaronIfLeader(controller, header, "Unregister", text)) return;
  if (IsIndexServer(request->role(), request->host())) {
    response->clear_header();
    slotmasterpb::RegisterService::Unregister(controller, request, response, holder->release());
    return;
  }
  if (!CheckPeerAddress(controller, request->host(), "Unregister", header)) return;
  const std::string key = keys::kRegisterSlotServer + text;
  header->mutable_err()->set_code(0);
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  SpaceID space = 0;
  if (space_mgr == nullptr || !space_mgr->GetSlotServerSpace(addr, &space)) {
    proto::SetError(error::kQzServerIndeterminateSpace, kNotInSpaceMsg, header);
    TARN_LOG(qz_logger, warning) << "slotsever " << text << " is Not in any space, no need to Unregister.";
    return;
  }
  std::vector<int> slots;
  int64_t version = 0;
  const common::Error listed = space_mgr->ListServerSlots(space, addr, &slots, &version);
  if (!listed.Ok()) {
    proto::PassOnError(listed, header);
    TARN_LOG(qz_logger, warning) << "slotsever " << text << " Unregister failed, err code:" << listed.Code()
                                 << ", msg:" << listed.Message() << ", version:" << version << ".";
    return;
  }
  for (int slot : slots) UpdateSlotState(slot, slotmasterpb::SlotStatus_State_DOWN);
  for (int slot : slots) {
    SetNeedQuerySlotStatus(slot);
    AddDownSlotToMap(slot);
  }
  heartbeat_times_.Erase(text);
  RemoveSlotserverFromCheckSet(text);
  const common::Error written = Tessaron::GetInstance()->master_db()->Put(key, "out");
  if (!written.Ok()) {
    proto::PassOnError(written, header);
    return;
  }
  fault_or_out_times_.InsertOrAssign(text, MonotonicSeconds());
  IncreaseSlotserverFaultOrOutInfo(text, "out");
  space_mgr->OfflineSlotServer(space, addr, [holder, header, space, text, start_us](common::Error err) {
    if (err.Ok()) {
      header->mutable_err()->set_code(0);
    } else {
      proto::PassOnError(err, header);
    }
    SpaceMgr* spaces = Tessaron::GetInstance()->space_mgr();
    header->mutable_view_version()->set_view_version(spaces != nullptr ? spaces->GetViewVersion(space) : 0);
    TARN_LOG(qz_logger, info) << "slotserver(ip:port):" << text << " finish Unregister err code:" << err.Code()
                              << ", err msg:" << err.Message() << ", time_cost:" << NowUs() - start_us
                              << " us.";
    holder->reset(nullptr);
  });
}

void SlotServerRegisterService::ReportPerformance(google::protobuf::RpcController* controller,
                                                  const slotmasterpb::ReportPerformanceRequest* request,
                                                  slotmasterpb::ReportPerformanceResponse* response,
                                                  google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  const uint64_t start_us = NowUs();
  const rpc::Controller* cntl = AsRpc(controller);
  const std::string text = HostAddress(request->host()).as_str();
  TARN_LOG(qz_logger, debug) << "Received ReportPerformance request[log_id=" << cntl->log_id() << "] from "
                             << rpc::endpoint2str(cntl->remote_side()) << ", slotserver ip_port: " << text
                             << " (attached=" << AttachmentForLog(cntl->request_attachment())
                             << "), latency:" << cntl->latency_us() << " us, start_tick" << start_us;
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  if (!CheckTessaronIfLeader(controller, header, "ReportPerformance", text)) return;
  if (!CheckPeerAddress(controller, request->host(), "ReportPerformance", header)) return;
  header->mutable_err()->set_code(0);
  const int interval = Tessaron::GetInstance()->GetReportInterval();
  response->set_interval_sec(static_cast<uint32_t>(interval));
  TARN_LOG(qz_logger, debug) << "slotserver(ip:port):" << text << " finish ReportPerformance, report_interval:"
                             << interval << ", time_cost:" << NowUs() - start_us << " us.";
}

void SlotServerRegisterService::ReportConnections(google::protobuf::RpcController* controller,
                                                  const slotmasterpb::ReportConnectionsRequest* /*request*/,
                                                  slotmasterpb::ReportConnectionsResponse* response,
                                                  google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  const uint64_t start_us = NowUs();
  const rpc::Controller* cntl = AsRpc(controller);
  // Attributed to the connection it came on, whatever its list says.
  const std::string text = rpc::endpoint2str(cntl->remote_side());
  TARN_LOG(qz_logger, debug) << "Received ReportConnections request[log_id=" << cntl->log_id() << "] from "
                             << text << ", slotserver ip_port: " << text
                             << " (attached=" << AttachmentForLog(cntl->request_attachment())
                             << "), latency:" << cntl->latency_us() << " us, start_tick" << start_us;
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  if (!CheckTessaronIfLeader(controller, header, "ReportConnections", text)) return;
  header->mutable_err()->set_code(0);
  const int interval = Tessaron::GetInstance()->GetReportInterval();
  response->set_interval_sec(static_cast<uint32_t>(interval));
  TARN_LOG(qz_logger, debug) << "slotserver(ip:port):" << text << " finish ReportConnections, report_interval:"
                             << interval << ", time_cost:" << NowUs() - start_us << " us.";
}

// ---- registration sets ----

uint32_t SlotServerRegisterService::GetRegisteredSlotserverSize() const {
  std::shared_lock<std::shared_mutex> lock(registered_mtx_);
  return static_cast<uint32_t>(registered_slotservers_.size());
}

uint32_t SlotServerRegisterService::GetNeedCheckSlotserverSize() const {
  std::shared_lock<std::shared_mutex> lock(check_mtx_);
  return static_cast<uint32_t>(check_slotservers_.size());
}

bool SlotServerRegisterService::CheckSlotserverIfRegistered(const std::string& address) const {
  {
    std::shared_lock<std::shared_mutex> lock(registered_mtx_);
    if (registered_slotservers_.count(address) != 0) return true;
  }
  TARN_LOG(qz_logger, info) << "Slotserver:" << address << " not registered to this tessaron.";
  return false;
}

void SlotServerRegisterService::AddSlotserverToRegisteredSet(const std::string& address) {
  std::unique_lock<std::shared_mutex> lock(registered_mtx_);
  registered_slotservers_.insert(address);
}

void SlotServerRegisterService::SetSlotserverNotRegistered(const std::string& address) {
  std::unique_lock<std::shared_mutex> lock(registered_mtx_);
  registered_slotservers_.erase(address);
}

void SlotServerRegisterService::ClearRegisteredSet() {
  std::unique_lock<std::shared_mutex> lock(registered_mtx_);
  registered_slotservers_.clear();
}

std::string SlotServerRegisterService::GetRegisteredSlotserverString() const {
  std::shared_lock<std::shared_mutex> lock(registered_mtx_);
  std::string text;
  for (const std::string& address : registered_slotservers_) text += address + ", ";
  return text;
}

void SlotServerRegisterService::AddSlotserverToCheckSet(const std::string& address) {
  std::unique_lock<std::shared_mutex> lock(check_mtx_);
  check_slotservers_.insert(address);
}

void SlotServerRegisterService::RemoveSlotserverFromCheckSet(const std::string& address) {
  std::unique_lock<std::shared_mutex> lock(check_mtx_);
  check_slotservers_.erase(address);
}

void SlotServerRegisterService::ClearCheckSlotserversSet() {
  std::unique_lock<std::shared_mutex> lock(check_mtx_);
  check_slotservers_.clear();
}

uint32_t SlotServerRegisterService::CountInSpace(SpaceID space_id, const std::unordered_set<std::string>& set,
                                                 std::shared_mutex* mtx, const char* what) const {
  std::vector<ServerStatus> servers;
  int64_t version = 0;
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  const common::Error listed = space_mgr != nullptr ? space_mgr->ListSlotServer(space_id, &servers, &version)
                                                    : common::Error(error::kQzSpaceNotFound);
  if (!listed.Ok()) {
    TARN_LOG(qz_logger, warning) << "space:" << space_id << " slot servers cannot be listed (" << listed
                                 << "), counted 0 " << what;
    return 0;
  }
  std::shared_lock<std::shared_mutex> lock(*mtx);
  uint32_t count = 0;
  for (const ServerStatus& server : servers) {
    if (set.count(server.addr.as_str()) != 0) ++count;
  }
  return count;
}

uint32_t SlotServerRegisterService::GetSpaceRegisteredSlotserverSize(SpaceID space_id) const {
  return CountInSpace(space_id, registered_slotservers_, &registered_mtx_, "registered");
}

uint32_t SlotServerRegisterService::GetSpaceNeedCheckSlotserverSize(SpaceID space_id) const {
  return CountInSpace(space_id, check_slotservers_, &check_mtx_, "awaited");
}

bool SlotServerRegisterService::IfRecent(RecentFilter* filter, const std::string& address,
                                         const char* call_text) {
  std::lock_guard<std::mutex> lock(filter->mtx);
  const SteadyClock::time_point now = steady_now_();
  auto [it, inserted] = filter->times.try_emplace(address, now);
  if (inserted) return false;
  const auto since = now - it->second;
  if (since <= kRepeatWindow) {
    const double ms = std::chrono::duration<double, std::milli>(since).count();
    TARN_LOG(qz_logger, warning) << "slotserver:" << address << call_text << ms << "ms(not over 1 seconds).";
    return true;
  }
  it->second = now;
  return false;
}

bool SlotServerRegisterService::IfSlotserverRegisterRecent(const std::string& address) {
  return IfRecent(&register_times_, address, " call Register just past");
}

bool SlotServerRegisterService::IfSlotserverExchangedRecent(const std::string& address) {
  return IfRecent(&exchange_times_, address, " call ExchangeSlots just past");
}

// ---- leadership ----

void SlotServerRegisterService::SetStartTimePoint() {
  leader_start_ns_.store(steady_now_().time_since_epoch().count());
}

SlotServerRegisterService::SteadyClock::time_point SlotServerRegisterService::leader_start_time() const {
  return SteadyClock::time_point(SteadyClock::duration(leader_start_ns_.load()));
}

void SlotServerRegisterService::ResetEntireSlotserverFaultOrOutInfo() {
  std::lock_guard<std::mutex> lock(fault_or_out_infos_mtx_);
  const SteadyClock::time_point now = steady_now_();
  leader_start_ns_.store(now.time_since_epoch().count());
  for (auto& [address, info] : fault_or_out_infos_) {
    info.fault_or_out_time = now;
    info.count = 0;
  }
}

int SlotServerRegisterService::GetDelayTime(const std::string& address) {
  const int base = static_cast<int>(keepalive_ttl_ms_ / 1000);
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(fault_or_out_infos_mtx_);
    count = fault_or_out_infos_[address].count;
  }
  if (static_cast<int64_t>(base) * count <= 0) return base;
  return std::min(count * 60, 300);
}

// ---- pool version ----

int SlotServerRegisterService::ReadPoolVersion(const std::string& name) {
  if (!coordinator_) {
    TARN_LOG(qz_logger, error) << "tessaron:" << name << " get pool id failed, no coordinator";
    return -1;
  }
  std::vector<int32_t> pools;
  int64_t version = 0;
  const PoolRead read = ReadDataPools(coordinator_->kv(), &pools, &version);
  if (read.failure == PoolRead::Failure::kAbsent) {
    TARN_LOG(qz_logger, error) << "tessaron:" << name
                               << " get pool info, but no DATA pool info in coordnator, maybe be deleted by someone.";
    return -1;
  }
  if (!read.ok()) {
    TARN_LOG(qz_logger, error) << "tessaron:" << name << " get pool id failed, Error: code=" << read.code
                               << ", msg=" << read.message;
    return -1;
  }
  pool_version_.store(version);
  TARN_LOG(qz_logger, info) << "tessaron:" << name << " get current pool version is:" << version << ".";
  return 0;
}

void SlotServerRegisterService::WatchDataPools() {
  std::lock_guard<std::mutex> lock(pool_watch_mtx_);
  coord::Watcher* watcher = coordinator_ ? coordinator_->watcher() : nullptr;
  if (watcher == nullptr || pool_watch_id_ >= 0) return;
  // The callback runs on the watcher's thread, which must not wait for the coordinator: it only marks
  // the version stale, and the checker re-reads it.
  pool_watch_id_ = watcher->Watch(
      ToBytes(keys::kDataPools),
      [this](coord::WatchResult result) {
        if (result.events.empty() && result.compact_revision == 0) return;
        int64_t revision = result.revision;
        for (const coord::WatchEvent& event : result.events) revision = std::max(revision, event.kv.mod_revision);
        int64_t seen = pool_event_revision_.load();
        while (revision > seen && !pool_event_revision_.compare_exchange_weak(seen, revision)) {
        }
        pool_changed_.store(true);
      },
      {coord::OpOption::WithPrefix()});
  if (pool_watch_id_ < 0) {
    TARN_LOG(qz_logger, error) << "tessaron:" << leader_name_ << " cannot watch " << keys::kDataPools
                               << ", the pool version follows pool changes only at the next change to leader";
  }
}

int SlotServerRegisterService::InitPoolVersion(const std::string& name) {
  TARN_LOG(qz_logger, info) << "tessaron:" << name << " become leader, now init pool version and watch pool changes";
  {
    std::lock_guard<std::mutex> lock(pool_watch_mtx_);
    leader_name_ = name;
  }
  // The watch starts before the read, so that no change between the two is missed.
  WatchDataPools();
  pool_changed_.store(false);
  try {
    return ReadPoolVersion(name);
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << "tessaron:" << name << " get pool info from coordinator exception: " << e.what();
    return -1;
  }
}

void SlotServerRegisterService::RefreshPoolVersionIfChanged() {
  if (!pool_changed_.exchange(false)) return;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(pool_watch_mtx_);
    name = leader_name_;
  }
  const int64_t before = pool_version_.load();
  // On failure (no data pool left) the version keeps its value; the read logged why.
  if (ReadPoolVersion(name) != 0) return;
  if (pool_version_.load() <= before) {
    // A deleted pool leaves only older records behind; the version still has to move on, so that
    // slot servers see the change.
    pool_version_.store(std::max(before, pool_event_revision_.load()));
  }
  if (pool_version_.load() != before) {
    TARN_LOG(qz_logger, info) << "tessaron:" << name << " data pools changed, pool version " << before << " -> "
                              << pool_version_.load();
  }
}

// ---- heartbeats ----

void SlotServerRegisterService::HeartBeatCheckStart() {
  stop_heartbeat_check_.store(false);
  heartbeat_check_thread_ = std::thread([this] { HandleSlotServerHeartBeatTimeout(); });
}

void SlotServerRegisterService::HeartBeatCheckStop() {
  stop_heartbeat_check_.store(true);
  TARN_LOG(qz_logger, debug) << "tessaron stop slot servers heartbeat check";
}

void SlotServerRegisterService::HeartBeatCheckJoin() {
  HeartBeatCheckStop();
  if (heartbeat_check_thread_.joinable()) heartbeat_check_thread_.join();
}

void SlotServerRegisterService::HandleSlotServerHeartBeatTimeout() {
  TARN_LOG(qz_logger, info) << "Enter handle kv server heartbeat timeout, tessaron conf keepalive_ttl_ms: "
                            << LeaseMs() << "(input para:" << keepalive_ttl_ms_ << ") milliseconds.";
  // Sleeps in short steps so that a stop is seen soon.
  auto pause = [this] {
    for (int i = 0; i < 10 && !stop_heartbeat_check_.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  while (!stop_heartbeat_check_.load()) {
    if (!Tessaron::GetInstance()->IsLeader()) {
      pause();
      continue;
    }
    RefreshPoolVersionIfChanged();
    CheckHeartBeatsOnce(MonotonicSeconds(), getCurrentTime());
    pause();
  }
}

void SlotServerRegisterService::CheckHeartBeatsOnce(int64_t now, const std::string& time_text) {
  const int64_t lease = LeaseMs();
  std::vector<std::pair<std::string, int64_t>> clocks;
  heartbeat_times_.ForEach([&clocks](const std::string& address, int64_t last) { clocks.emplace_back(address, last); });
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  for (const auto& [address, last] : clocks) {
    TARN_LOG(qz_logger, trace) << "Check slotserver heartbeat, current slotserver:" << address
                               << ", now time:" << now << ", last heartbeat time:" << last << ", timout:" << lease;
    const int64_t elapsed = now - last;
    if (elapsed * 1000 < lease) continue;
    if (fault_or_out_times_.Contains(address)) continue;
    TARN_LOG(qz_logger, warning) << "slot server " << address << " lose heartbeat:" << elapsed
                                 << " seconds, judged to be fault.";
    if (elapsed * 1000 < lease + kFaultGraceMs) continue;
    RemoveSlotserverFromCheckSet(address);
    SpaceID space = 0;
    if (space_mgr == nullptr || !space_mgr->GetSlotServerSpace(ServerAddress(address), &space)) {
      TARN_LOG(qz_logger, warning) << "slotsever " << address << " is Not in any space, no need to handle.";
      continue;
    }
    space_mgr->HandleSlotServerFault(space, address, time_text, now, elapsed,
                                     [space, address = address](common::Error err) {
                                       TARN_LOG(qz_logger, info)
                                           << "HandleSlotServerFault space:" << space << " slotserver:" << address
                                           << " fault result:" << err.Code() << ", msg:" << err.Message();
                                     });
    // The allocation according to the view follows here once slot allocation is built.
  }
}

bool SlotServerRegisterService::CheckSlotServerHeartBeatValid(const std::string& address) const {
  if (heartbeat_times_.Contains(address)) return true;
  TARN_LOG(qz_logger, warning) << "The slotserver:" << address
                               << " was not registered or already out, so the heartbeat is invalid.";
  return false;
}

void SlotServerRegisterService::UpdateSlotServerHeartBeatTimeTick(const std::string& address, int64_t now,
                                                                  slotmasterpb::KeepAliveResponse* response) {
  const int64_t lease = LeaseMs();
  bool in_time = false;
  const bool found = heartbeat_times_.Modify(address, [&](int64_t& last) {
    if ((now - last) * 1000 < lease) {
      last = now;
      in_time = true;
    }
  });
  if (!found) {
    TARN_LOG(qz_logger, error) << "Should not go here, recived slotserver:" << address
                               << " heartbeat, but its record not exist in mem, maybe tessaron restarted, "
                               << " so update its heartbeat record in mem.";
    heartbeat_times_.InsertOrAssign(address, now);
    return;
  }
  response->set_ttl_ms(in_time ? lease : 0);
}

bool SlotServerRegisterService::UpdateSlotServerHeartBeatTimeInMem(int64_t now) {
  if (!coordinator_) {
    TARN_LOG(qz_logger, error) << "Error: code=-1, msg=no coordinator";
    return false;
  }
  try {
    const coord::RangeResult read =
        coordinator_->kv()->Get(ToBytes(keys::kRegisterSlotServer), {coord::OpOption::WithPrefix()}).Get();
    if (!read.error.Ok()) {
      TARN_LOG(qz_logger, error) << "Error: code=" << read.error.Code() << ", msg=" << read.error.Message();
      return false;
    }
    if (read.kvs.empty()) {
      TARN_LOG(qz_logger, warning) << "No slotserver record in coordinator, please check coordinator";
      return true;
    }
    heartbeat_times_.Clear();
    fault_or_out_times_.Clear();
    fault_recorded_.Clear();
    all_slotservers_registered_.store(true);
    SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
    for (const coord::KeyValue& kv : read.kvs) {
      const std::optional<std::string> tail = get_ip_port_from_key(kv.key.string());
      const std::string address = tail.value_or("");
      const ServerAddress addr(address);
      SpaceID space = 0;
      if (space_mgr == nullptr || !space_mgr->GetSlotServerSpace(addr, &space)) {
        TARN_LOG(qz_logger, warning) << "slotserver:" << address << " not in space";
        continue;
      }
      const std::string value = kv.value.string();
      if (value == "in") {
        all_slotservers_registered_.store(false);
        space_mgr->UpdateSlotServerStatus(space, addr, kServerState_In);
        TARN_LOG(qz_logger, info) << "Slotserver:" << address << " not started, please start it.";
      } else if (value.find("fault") != std::string::npos) {
        TARN_LOG(qz_logger, info) << "Slotserver:" << address << " was already fault, add it to fault slotservers list.";
        space_mgr->UpdateSlotServerStatus(space, addr, kServerState_Fault);
        fault_or_out_times_.InsertOrAssign(address, now);
      } else if (value == "normal") {
        TARN_LOG(qz_logger, info) << "Slotserver:" << address
                                  << " was normal, add it to normal slotservers list, now time:" << now << ".";
        heartbeat_times_.InsertOrAssign(address, now);
        space_mgr->UpdateSlotServerStatus(space, addr, kServerState_Normal);
        AddSlotserverToCheckSet(address);
      } else {
        space_mgr->UpdateSlotServerStatus(space, addr, kServerState_Offline);
        TARN_LOG(qz_logger, info) << "Slotserver:" << address << " status:" << value
                                  << ", maybe be kicked out of the cluster or already shrinked";
      }
    }
    TARN_LOG(qz_logger, info) << "Current tessaron become leader, and update " << read.kvs.size()
                              << " slotservers heartbeat time in mem.";
    return true;
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << "update slotserver fault status to coordinator failed: " << e.what();
    return false;
  }
}

std::optional<int64_t> SlotServerRegisterService::HeartbeatTime(const std::string& address) const {
  return heartbeat_times_.Find(address);
}

bool SlotServerRegisterService::InFaultOrOut(const std::string& address) const {
  return fault_or_out_times_.Contains(address);
}

// ---- faults ----

common::Error SlotServerRegisterService::HandleSpaceFaultSlotServer(uint32_t space_id, const std::string& address,
                                                                    const std::string& time_text, int64_t now,
                                                                    int64_t elapsed) {
  // The migration of a slot from or to this server learns of the fault here once migration is built.
  if (!fault_recorded_.Contains(address)) {
    const common::Error written = Tessaron::GetInstance()->master_db()->Put(keys::kRegisterSlotServer + address,
                                                                            "fault@" + time_text);
    if (!written.Ok()) return written;
    TARN_LOG(qz_logger, warning) << "slot server " << address << " lose heartbeat:" << elapsed
                                 << " seconds, already fault, alloc slots to another kvservers.";
    IncreaseSlotserverFaultOrOutInfo(address, "fault");
    fault_recorded_.InsertOrAssign(address, true);
    std::vector<int> slots;
    int64_t version = 0;
    const common::Error listed =
        Tessaron::GetInstance()->space_mgr()->ListServerSlots(space_id, ServerAddress(address), &slots, &version);
    if (!listed.Ok()) {
      TARN_LOG(qz_logger, warning) << "handle slotsever " << address << " lose heart failed, err code:"
                                   << listed.Code() << ", msg:" << listed.Message() << ", version:" << version << ".";
      return listed;
    }
    UpdateSlotsStatus(slots, std::string(SlotStateToString(slotmasterpb::SlotStatus_State_DOWN)));
    for (int slot : slots) {
      SetNeedQuerySlotStatus(slot);
      AddDownSlotToMap(slot);
    }
  }
  const uint32_t registered = GetSpaceRegisteredSlotserverSize(space_id);
  const uint32_t awaited = GetSpaceNeedCheckSlotserverSize(space_id);
  if (registered < awaited) {
    TARN_LOG(qz_logger, warning) << "Now space:" << space_id << " slotserver:" << address
                                 << " fault, but NOT all slotserver had finished register, DO NOT update "
                                    "slot-slotserver view!";
    return common::Error(error::kQzNotAllKvserverRegisterItselfToTessaron,
                         "not all slot servers of the space registered, slot view unchanged");
  }
  if (registered == 0) {
    TARN_LOG(qz_logger, warning) << "Now space:" << space_id << " slotserver:" << address
                                 << " fault, no slotserver finished register, DO NOT update slot-slotserver view!";
    return common::Error(error::kQzNotAllKvserverRegisterItselfToTessaron,
                         "no slot server of the space registered, slot view unchanged");
  }
  fault_or_out_times_.InsertOrAssign(address, now);
  TARN_LOG(qz_logger, info) << "Now slotserver:" << address
                            << " fault, and all slotserver finished registered, need to change slot-slotserver view!";
  return common::Error();
}

void SlotServerRegisterService::IncreaseSlotserverFaultOrOutInfo(const std::string& address,
                                                                 const std::string& event_type) {
  std::lock_guard<std::mutex> lock(fault_or_out_infos_mtx_);
  const SteadyClock::time_point now = steady_now_();
  auto [it, inserted] = fault_or_out_infos_.try_emplace(address);
  it->second.fault_or_out_time = now;
  it->second.count = inserted ? 1 : it->second.count + 1;
  TARN_LOG(qz_logger, info) << "Now slotserver:" << address << ", event type:" << event_type
                            << ", event count:" << it->second.count;
}

void SlotServerRegisterService::RecoredSlotserverRestoreTime(const std::string& address) {
  std::lock_guard<std::mutex> lock(fault_or_out_infos_mtx_);
  const SteadyClock::time_point now = steady_now_();
  auto it = fault_or_out_infos_.find(address);
  if (it != fault_or_out_infos_.end()) {
    it->second.restore_time = now;
    TARN_LOG(qz_logger, info) << "Now slotserver:" << address << " restore normal";
    return;
  }
  fault_or_out_infos_.emplace(address, SlotserverFaultOrOutInfo{now, now, 0});
  TARN_LOG(qz_logger, info) << "Now slotserver:" << address << " become normal";
}

std::optional<SlotserverFaultOrOutInfo> SlotServerRegisterService::GetFaultOrOutInfo(
    const std::string& address) const {
  std::lock_guard<std::mutex> lock(fault_or_out_infos_mtx_);
  auto it = fault_or_out_infos_.find(address);
  if (it == fault_or_out_infos_.end()) return std::nullopt;
  return it->second;
}

// ---- slot states and maps ----

void SlotServerRegisterService::UpdateSlotState(int slot, AdaptiveSlotState state) {
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  if (space_mgr != nullptr) space_mgr->UpdateSlotState(slot, state);
  slot_state_writer_.Write(slot, std::string(SlotStateToString(state.state())));
}

void SlotServerRegisterService::UpdateSlotStatus(int slot, const std::string& name) {
  UpdateSlotState(slot, AdaptiveSlotState(StringToSlotState(name)));
}

void SlotServerRegisterService::UpdateSlotsStatus(const std::vector<int>& slots, const std::string& name) {
  for (int slot : slots) UpdateSlotStatus(slot, name);
}

bool SlotServerRegisterService::FlushSlotStates(std::chrono::milliseconds timeout) {
  return slot_state_writer_.Flush(timeout);
}

void SlotServerRegisterService::StopSlotStateWriter() { slot_state_writer_.Stop(); }

void SlotServerRegisterService::AddDownSlotToMap(int slot) {
  std::unique_lock<std::shared_mutex> lock(slot_map_mtx_);
  down_slot_map_[slot] = steady_now_();
  up_slot_map_.erase(slot);
}

void SlotServerRegisterService::AddHeatbeatDownSlotToMap(int slot) {
  std::unique_lock<std::shared_mutex> lock(slot_map_mtx_);
  down_slot_map_.try_emplace(slot, steady_now_());
}

void SlotServerRegisterService::AddUpSlotToMap(int slot) {
  std::unique_lock<std::shared_mutex> lock(slot_map_mtx_);
  up_slot_map_.try_emplace(slot, steady_now_());
}

void SlotServerRegisterService::DeleteDownSlotFromMap(int slot) {
  std::unique_lock<std::shared_mutex> lock(slot_map_mtx_);
  down_slot_map_.erase(slot);
}

void SlotServerRegisterService::DeleteUpSlotFromMap(int slot) {
  std::unique_lock<std::shared_mutex> lock(slot_map_mtx_);
  up_slot_map_.erase(slot);
}

bool SlotServerRegisterService::ExistDownSlot() const {
  std::shared_lock<std::shared_mutex> lock(slot_map_mtx_);
  return !down_slot_map_.empty();
}

std::optional<SlotServerRegisterService::SteadyClock::time_point> SlotServerRegisterService::DownSince(
    int slot) const {
  std::shared_lock<std::shared_mutex> lock(slot_map_mtx_);
  auto it = down_slot_map_.find(slot);
  if (it == down_slot_map_.end()) return std::nullopt;
  return it->second;
}

std::optional<SlotServerRegisterService::SteadyClock::time_point> SlotServerRegisterService::UpSince(
    int slot) const {
  std::shared_lock<std::shared_mutex> lock(slot_map_mtx_);
  auto it = up_slot_map_.find(slot);
  if (it == up_slot_map_.end()) return std::nullopt;
  return it->second;
}

void SlotServerRegisterService::SetNeedQuerySlotStatus(int slot) {
  std::lock_guard<std::mutex> lock(no_need_query_mtx_);
  no_need_query_map_[slot] = false;
}

void SlotServerRegisterService::SetNoNeedQuerySlotStatus(int slot) {
  std::lock_guard<std::mutex> lock(no_need_query_mtx_);
  no_need_query_map_[slot] = true;
}

bool SlotServerRegisterService::NoNeedQuerySlotStatus(int slot) const {
  std::lock_guard<std::mutex> lock(no_need_query_mtx_);
  auto it = no_need_query_map_.find(slot);
  return it != no_need_query_map_.end() && it->second;
}

void SlotServerRegisterService::ClearSlotServerReportSlotStatus() {
  std::unique_lock<std::shared_mutex> lock(report_slot_status_mtx_);
  report_slot_status_map_.clear();
}

void SlotServerRegisterService::AddSlotServerReportSlotStatus(const std::string& server,
                                                              const std::vector<slotmasterpb::SlotStatus>& list) {
  std::unique_lock<std::shared_mutex> lock(report_slot_status_mtx_);
  report_slot_status_map_[server] = list;
}

std::vector<slotmasterpb::SlotStatus> SlotServerRegisterService::GetSlotServerReportSlotsStatus(
    const std::string& server) const {
  std::shared_lock<std::shared_mutex> lock(report_slot_status_mtx_);
  auto it = report_slot_status_map_.find(server);
  if (it == report_slot_status_map_.end()) return {};
  return it->second;
}

// ---- space slot queries ----

std::string SlotServerRegisterService::QuerySlotBelongsToWhichSlotServer(int slot, bool log) const {
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  ServerAddress owner;
  if (space_mgr != nullptr && space_mgr->QuerySlot(slot, &owner)) {
    if (log) {
      TARN_LOG(qz_logger, info) << "Query slot:" << slot << " belongs to slotserver:" << owner.as_str()
                                << "'s management according view.";
    }
    return owner.as_str();
  }
  TARN_LOG(qz_logger, warning) << "Query slot:" << slot
                               << " belongs to no slotserver's management, maybe new slot for expanding slots.";
  return "";
}

bool SlotServerRegisterService::SpaceExistUndefineSlot(SpaceID space_id) const {
  std::map<int, AdaptiveSlotState> states;
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  if (space_mgr == nullptr || !space_mgr->GetSpaceSlotStates(space_id, &states)) {
    TARN_LOG(qz_logger, warning) << "space:" << space_id << " no slots.";
    return false;
  }
  for (const auto& [slot, state] : states) {
    if (state.state() == slotmasterpb::SlotStatus_State_UNDEFINED) {
      TARN_LOG(qz_logger, warning) << "space:" << space_id << " slot:" << slot
                                   << " is UNDEFINED, the slotserver not report the slot status.";
      return true;
    }
  }
  return false;
}

bool SlotServerRegisterService::SpaceExistDownSlot(SpaceID space_id) const {
  std::shared_lock<std::shared_mutex> lock(slot_map_mtx_);
  std::set<int> slots;
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  if (space_mgr == nullptr || !space_mgr->GetSpaceSlots(space_id, &slots)) {
    TARN_LOG(qz_logger, warning) << "space:" << space_id << " no slots.";
    return false;
  }
  for (const auto& [slot, since] : down_slot_map_) {
    if (slots.count(slot) != 0) {
      TARN_LOG(qz_logger, warning) << "space:" << space_id << " slot:" << slot << " is down.";
      return true;
    }
  }
  return false;
}

bool SlotServerRegisterService::GetSpaceDownSlots(SpaceID space_id, std::vector<int>* slots) const {
  slots->clear();
  std::shared_lock<std::shared_mutex> lock(slot_map_mtx_);
  std::set<int> space_slots;
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  if (space_mgr == nullptr || !space_mgr->GetSpaceSlots(space_id, &space_slots)) {
    TARN_LOG(qz_logger, warning) << "space:" << space_id << " no slots.";
    return false;
  }
  for (const auto& [slot, since] : down_slot_map_) {
    if (space_slots.count(slot) == 0) continue;
    slots->push_back(slot);
    TARN_LOG(qz_logger, warning) << "space:" << space_id << " slot:" << slot << " is down.";
  }
  return true;
}

void SlotServerRegisterService::CheckSlotServerReportReadyIfOK(int slot, const std::string& server) const {
  const std::string owner = QuerySlotBelongsToWhichSlotServer(slot, true);
  if (owner == server) return;
  if (owner.empty()) {
    TARN_LOG(qz_logger, warning) << "slotserver:" << server << " report slot:" << slot
                                 << " READY, add this slot to view.";
    return;
  }
  TARN_LOG(qz_logger, warning) << "This slotserver:" << server << " should Not takeover slot:" << slot
                               << ", should belong to slotserver:" << owner << " according to view.";
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
