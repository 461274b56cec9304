// The slot-server registration service; see kvserver_register_service.h.
#include "kv/tessaron/kvserver_register_service.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "common/assertion.h"
#include "common/perf_clock.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/indexserver_register_service.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/migrate_slots_service.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/pool_ids.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/stream_table.h"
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

// Runs the master's side of slot-server membership: registration, keep-alives, departures, reports
// and slot-exchange streams. Register starts a heartbeat clock, ExchangeSlots attaches the stream
// that counts the server as registered, and KeepAlive renews the clock; a periodic check on the
// leader turns a clock that grew too old into a fault. Stream and keep-alive reports feed the up
// and down slot maps, and the repair thread works through those with load, close and query
// commands sent back over the streams. The shared tables are guarded by several separate locks,
// and the space manager holds the slot view.
uint32_t SlotServerRegisterService::all_slots_num_ = 0;
// ExchangeSlots compares the number of registered servers with this total before it sets
// all_slotservers_registered_. While the total is 0, the first accepted stream already satisfies
// the comparison.
uint32_t SlotServerRegisterService::init_total_slotserver_num_ = 0;

namespace {

// Sent with kQzServerIndeterminateSpace by Register, Unregister and ExchangeSlots when the space
// manager finds no space for the caller's address.
constexpr char kNotInSpaceMsg[] = "this slotserver not found in any space.";

// An unchecked downcast: the handlers must be called with the rpc runtime's own controller, since
// the log lines read its remote side, latency and attachment.
const rpc::Controller* AsRpc(const google::protobuf::RpcController* controller) {
  return static_cast<const rpc::Controller*>(controller);
}

// An explicit role wins. For another role value the port decides, so a caller that names neither
// role is still sorted to one side.
bool IsIndexServer(slotmasterpb::RequestRole role, const slotmasterpb::Host& host) {
  if (role == slotmasterpb::slot_server) return false;
  if (role == slotmasterpb::index_server) return true;
  return static_cast<uint16_t>(host.port()) == SlotServerRegisterService::kIndexServerPort;
}

// Used for durations in log lines and for the slow keep-alive test. Heartbeats run on
// MonotonicSeconds instead, and the repeat windows and down times on steady_now_.
uint64_t NowUs() { return common::PerfClock::FioNow() / 1000; }

}  // namespace

// Repeat windows and down times are read through steady_now_, a function object, so they all
// follow whatever clock it holds. The random engine picks the down slot that RescheduleDownSlots
// asks about.
SlotServerRegisterService::SlotServerRegisterService()
    : steady_now_([] { return SteadyClock::now(); }), repair_rng_(std::random_device{}()) {
  // Stream handlers reach the service through the hub and not by a pointer of their own, which
  // lets the destructor cut them all off by clearing this one field.
  hub_->service = this;
  slot_state_writer_.set_leading([] { return Tessaron::GetInstance()->IsLeader(); });
}

// The order matters. The worker threads end first; then the hub is cut from the service and
// batches already inside it are waited for; the heartbeat check is joined next. Those batches
// write slot states through slot_state_writer_, so the writer is stopped after them. The pool
// watch goes last; its callback uses this object and must not outlive it.
SlotServerRegisterService::~SlotServerRegisterService() {
  AutoSlotsBalanceExit();
  FixDownSlotsThreadStop();
  DeleteRegionsThreadStop();
  {
    // Streams still open keep their handlers; from now on they act on nothing. A batch that is
    // inside the service finishes first.
    std::unique_lock<std::mutex> lock(hub_->mtx);
    hub_->service = nullptr;
    // No new pin can be taken once service is null, because ServicePin reads it under the same
    // mutex, so the count can only fall. The wait releases the mutex, which the pins need in order
    // to count themselves down.
    hub_->unpinned.wait(lock, [this] { return hub_->pins == 0; });
  }
  HeartBeatCheckJoin();
  StopSlotStateWriter();
  std::lock_guard<std::mutex> lock(pool_watch_mtx_);
  if (pool_watch_id_ >= 0 && coordinator_ && coordinator_->watcher() != nullptr) {
    coordinator_->watcher()->Close(pool_watch_id_);
  }
}

// The lease is copied once into keepalive_ttl_ms_. LeaseMs reads the live setting while a
// configuration is present; GetDelayTime works with this copy.
void SlotServerRegisterService::set_configs(common::Configs* configs) {
  configs_ = configs;
  if (configs != nullptr) keepalive_ttl_ms_ = configs->qz_keepalive_ttl_ms;
}

void SlotServerRegisterService::set_coordinator(std::shared_ptr<coord::Client> client) {
  // The member is assigned before the move. The reverse order would leave coordinator_ with an
  // emptied pointer.
  coordinator_ = client;
  slot_state_writer_.set_client(std::move(client));
}

void SlotServerRegisterService::set_leading(std::function<bool()> leading) {
  slot_state_writer_.set_leading(std::move(leading));
}

// Takes the configuration lock shared, so it must not be called by a thread that holds that lock
// exclusively. Without a configuration the stored value answers.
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
  // The closure runs when guard goes out of scope, so an early return below sends the reply as it
  // stands at that point. First come the checks: leadership, role, peer address, repeat filter and
  // space. After them the heartbeat clock and the reported slots are set in memory, the record is
  // written, and the server's status and fault marks follow.
  rpc::ClosureGuard guard(done);
  const rpc::Controller* cntl = AsRpc(controller);
  const ServerAddress addr = HostAddress(request->host());
  const std::string text = addr.as_str();
  const uint64_t start_us = NowUs();
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  if (!CheckTessaronIfLeader(controller, header, "Register", text)) return;
  if (IsIndexServer(request->role(), request->host())) {
    if (!idxs_rg_service_) {
      // Without an index-server registry: answered as the generated base does.
      response->clear_header();
      // The generated base takes over the closure. guard.release() gives it away first; otherwise
      // it would be run a second time when guard is destroyed.
      slotmasterpb::RegisterService::Register(controller, request, response, guard.release());
      return;
    }
    if (!CheckPeerAddress(controller, request->host(), "Register", header)) return;
    // Index servers may call at any rate: a few lines per window tell enough.
    TARN_LOG_LIMIT(qz_logger, info, 10, 5) << "Received Register index server request from "
                                           << rpc::endpoint2str(cntl->remote_side())
                                           << ", indexserver(ip:port):" << text;
    idxs_rg_service_->Register(response, text);
    return;
  }
  if (!CheckPeerAddress(controller, request->host(), "Register", header)) return;
  // Placed after the peer check, so that a call refused there is not timed under this address and
  // does not make the server's own call look like a repeat.
  if (IfSlotserverRegisterRecent(text)) {
    // The call handled within the last second stands for this one: an empty reply, nothing changes.
    response->Clear();
    return;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received Register KV server request[log_id=" << cntl->log_id() << "] from "
      << rpc::endpoint2str(cntl->remote_side())
      << " message slotserver ip: " << addr.get_ip_str() << " slotserver port: " << addr.port
      << ", slotserver(ip:port):" << text
      << ", report slot count:" << request->server_slot_status_size()
      << " (attached=" << AttachmentForLog(cntl->request_attachment())
      << "), latency:" << cntl->latency_us() << " us, start_tick" << start_us;

  const std::string key = keys::kRegisterSlotServer + text;
  header->mutable_err()->set_code(0);
  // The field says off where the switch says on, hence the negation.
  response->set_io_switch_off(!Tessaron::GetInstance()->GetServerIoSwitch());
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  SpaceID space = 0;
  if (space_mgr == nullptr || !space_mgr->GetSlotServerSpace(addr, &space)) {
    // Not remembered: every claimed port of a caller would otherwise stay in the filter.
    ForgetSlotserverRegisterRecent(text);
    proto::SetError(error::kQzServerIndeterminateSpace, kNotInSpaceMsg, header);
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "slotsever " << text << " is Not added to any space.";
    return;
  }

  const int64_t now = MonotonicSeconds();
  // Both outcomes leave the clock at now. Trying the insert first tells a new address from one
  // that registers again, which gets a line with its previous heartbeat time.
  if (!heartbeat_times_.TryEmplace(text, now)) {
    const int64_t last = heartbeat_times_.Find(text).value_or(0);
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "Received slotserver " << text << " in space:" << space
        << " REGISTER request again, last ping time is " << last;
    heartbeat_times_.InsertOrAssign(text, now);
  }
  std::vector<slotmasterpb::SlotStatus> listed;
  listed.reserve(request->server_slot_status_size());
  for (const slotmasterpb::SlotStatus& status : request->server_slot_status()) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "slotserver:" << text << " Register, report slot:" << status.slot_sn()
        << ", status:" << static_cast<int>(status.state());
    listed.push_back(status);
  }
  // Stored before the server opens its stream: HandleAllocSlotsAccordingView compares this list
  // with the view when ExchangeSlots arrives.
  AddSlotServerReportSlotStatus(text, listed);

  // The durable record comes before the in-memory status. If the write fails, the status and the
  // fault marks keep their values and the caller gets the error; the heartbeat time and the
  // reported list set above stay.
  const common::Error written = Tessaron::GetInstance()->master_db()->Put(key, "normal");
  if (!written.Ok()) {
    proto::PassOnError(written, header);
    return;
  }
  space_mgr->UpdateSlotServerStatus(space, addr, kServerState_Normal);
  // Clearing both marks makes a later silence a new event: CheckHeartBeatsOnce looks at the
  // address again, and HandleSpaceFaultSlotServer writes and counts the fault again.
  fault_or_out_times_.Erase(text);
  fault_recorded_.Erase(text);
  RecoredSlotserverRestoreTime(text);
  const int64_t version = space_mgr->GetViewVersion(space);
  header->mutable_view_version()->set_view_version(version);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "slotserver(ip:port):" << text << " finish Register space:" << space << ", time_cost:" << NowUs() - start_us
      << " us, version:" << version;
}

void SlotServerRegisterService::KeepAlive(google::protobuf::RpcController* controller,
                                          const slotmasterpb::KeepAliveRequest* request,
                                          slotmasterpb::KeepAliveResponse* response,
                                          google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  // Read once at the start and in whole seconds. The same value renews the clock further down, so
  // the time spent in this handler is not added to the server's lease.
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
    if (!idxs_rg_service_) {
      response->clear_header();
      slotmasterpb::RegisterService::KeepAlive(controller, request, response, guard.release());
      return;
    }
    if (!CheckPeerAddress(controller, request->host(), "KeepAlive", header)) return;
    // The registry's own clock: the heartbeat table and its check run on it.
    idxs_rg_service_->KeepAlive(request, response, text, idxs_rg_service_->NowSeconds(), LeaseMs());
    return;
  }
  if (!CheckPeerAddress(controller, request->host(), "KeepAlive", header)) return;
  header->mutable_err()->set_code(0);
  // An address without a heartbeat clock has not registered with this master or has left. It gets
  // code 0 with a ttl of 0 and nothing of what follows, so its slot reports are not applied.
  if (!CheckSlotServerHeartBeatValid(text)) {
    response->set_ttl_ms(0);
    return;
  }
  // fault_recorded_ is left as it is; Register clears it. A server whose lease ran out does not
  // get its clock moved further down, so the next heartbeat pass judges it again.
  fault_or_out_times_.Erase(text);
  Tessaron* tessaron = Tessaron::GetInstance();
  response->set_pool_version(pool_version_.load());
  // Registered means an accepted exchange stream, not a past Register call. A server whose stream
  // failed on a write is taken out of the set and learns of it through this field.
  const bool registered = CheckSlotserverIfRegistered(text);
  response->set_registered(registered);
  response->set_io_switch_off(!tessaron->GetServerIoSwitch());
  SpaceMgr* space_mgr = tessaron->space_mgr();
  TARN_ASSERT(space_mgr != nullptr);
  // Stays 0 for a server in no space, and the status update below is skipped for that value.
  SpaceID space = 0;
  if (space_mgr->GetSlotServerSpace(addr, &space)) {
    const int64_t config_version = space_mgr->GetSpaceConfigVersion(space);
    if (config_version > 0) response->set_space_config_version(config_version);
    // The version a slot server compares with its own, as in the registration reply.
    header->mutable_view_version()->set_view_version(space_mgr->GetViewVersion(space));
  }
  if (registered && space != 0) space_mgr->UpdateSlotServerStatus(space, addr, kServerState_Normal);
  UpdateSlotServerHeartBeatTimeTick(text, now, response);
  std::vector<int> reported;
  reported.reserve(request->server_slot_status_size());
  for (const slotmasterpb::SlotStatus& status : request->server_slot_status()) {
    TARN_LOG(qz_logger, debug) << "slotserver:" << text << " Keepalive, report slot:" << status.slot_sn()
                               << ", status:" << static_cast<int>(status.state());
    CheckHeartBeatReportSlot(addr, text, static_cast<int>(status.slot_sn()), static_cast<int>(status.state()));
    reported.push_back(static_cast<int>(status.slot_sn()));
  }
  std::vector<int> assigned;
  int64_t view_version = 0;
  const common::Error listed = space_mgr->ListServerSlots(space, addr, &assigned, &view_version);
  if (!listed.Ok()) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "slotsever " << text << " get takeover slots failed, err code:" << listed.Code()
        << ", msg:" << listed.Message() << ", version:" << view_version << ".";
    return;
  }
  // The lists are compared by length. A different length leads to the search for assigned slots
  // that the server did not name.
  if (reported.size() != assigned.size()) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "slotsever " << text << " report " << reported.size() << " slots:" << NumbersForLog(reported)
        << ", according view version " << view_version << " should take over these " << assigned.size()
        << " slots:" << NumbersForLog(assigned);
    HandleHeartBeatReportLessSlots(text, reported, assigned);
  }
  const uint64_t elapsed = NowUs() - start_us;
  if (elapsed >= kSlowKeepAliveUs) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "slotserver(ip:port):" << text << " finish keep alive over 500ms , time_cost:" << elapsed << " us.";
  }
}

void SlotServerRegisterService::Unregister(google::protobuf::RpcController* controller,
                                           const slotmasterpb::UnregisterRequest* request,
                                           slotmasterpb::UnregisterResponse* response,
                                           google::protobuf::Closure* done) {
  // The reply goes when the last holder lets go: at once on every refusal, else from the completion.
  auto holder = std::make_shared<rpc::ClosureGuard>(done);
  // A departure runs in this order: check the caller, list its slots while the view still gives
  // them to it, mark them DOWN, drop its heartbeat clock, write the "out" record, and then have
  // the space manager take it out of the view. The last step may complete later, and the reply
  // waits for it through holder.
  const rpc::Controller* cntl = AsRpc(controller);
  const ServerAddress addr = HostAddress(request->host());
  const std::string text = addr.as_str();
  const uint64_t start_us = NowUs();
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received UnRegister KV server request[log_id=" << cntl->log_id() << "] from "
      << rpc::endpoint2str(cntl->remote_side())
      << " message slotserver ip: " << addr.get_ip_str() << " slotserver port: " << addr.port
      << ", slotserver(ip:port):" << text
      << " (attached=" << AttachmentForLog(cntl->request_attachment())
      << "), latency:" << cntl->latency_us() << " us, start_tick" << start_us;
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  if (!CheckTessaronIfLeader(controller, header, "Unregister", text)) return;
  if (IsIndexServer(request->role(), request->host())) {
    if (!idxs_rg_service_) {
      response->clear_header();
      slotmasterpb::RegisterService::Unregister(controller, request, response, holder->release());
      return;
    }
    if (!CheckPeerAddress(controller, request->host(), "Unregister", header)) return;
    idxs_rg_service_->Unregister(response, text, holder);
    return;
  }
  if (!CheckPeerAddress(controller, request->host(), "Unregister", header)) return;
  // A move that uses this server learns that it is gone, also when the server is in no space.
  CheckFaultServerIfMigrateServer(text);
  const std::string key = keys::kRegisterSlotServer + text;
  header->mutable_err()->set_code(0);
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  SpaceID space = 0;
  if (space_mgr == nullptr || !space_mgr->GetSlotServerSpace(addr, &space)) {
    proto::SetError(error::kQzServerIndeterminateSpace, kNotInSpaceMsg, header);
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "slotsever " << text << " is Not in any space, no need to Unregister.";
    return;
  }
  std::vector<int> slots;
  int64_t version = 0;
  const common::Error listed = space_mgr->ListServerSlots(space, addr, &slots, &version);
  if (!listed.Ok()) {
    proto::PassOnError(listed, header);
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "slotsever " << text << " Unregister failed, err code:" << listed.Code() << ", msg:" << listed.Message()
        << ", version:" << version << ".";
    return;
  }
  if (LeftAlready(space, addr, key, slots)) {
    // Its departure is done: writing "out" and taking it out of the view again would add revisions
    // and lines per call and change nothing.
    header->mutable_view_version()->set_view_version(space_mgr->GetViewVersion(space));
    TARN_LOG(qz_logger, debug) << "slotserver(ip:port):" << text << " unregistered again, it left already";
    return;
  }
  // Begin returns false when a departure of this address is already being written, and this call
  // is then answered together with it. After a true answer each path has to reach End with the
  // final header, as the failed write and the completion below do, or the joined calls would stay
  // without their answer.
  if (!departures_->Begin(text, holder, header)) {
    TARN_LOG(qz_logger, debug) << "slotserver(ip:port):" << text
                               << " unregistered again while its departure is written: answered with it";
    return;
  }
  for (int slot : slots) UpdateSlotState(slot, slotmasterpb::SlotStatus_State_DOWN);
  // The slots go to the repair thread as slots to be asked about first, since no server has yet
  // reported what became of them. AddDownSlotToMap restarts their down time, so repair counts its
  // three seconds from here.
  for (int slot : slots) {
    SetNeedQuerySlotStatus(slot);
    AddDownSlotToMap(slot);
  }
  // Without its clock a late keep-alive gets a ttl of 0, and CheckHeartBeatsOnce no longer sees
  // the address, so the departure is not followed by a fault. Once out of the check set, the
  // server is no longer awaited by its space either.
  heartbeat_times_.Erase(text);
  RemoveSlotserverFromCheckSet(text);
  const common::Error written = Tessaron::GetInstance()->master_db()->Put(key, "out");
  if (!written.Ok()) {
    proto::PassOnError(written, header);
    departures_->End(text, *header);
    return;
  }
  fault_or_out_times_.InsertOrAssign(text, MonotonicSeconds());
  IncreaseSlotserverFaultOrOutInfo(text, "out");
  // The completion can run after this call has returned, so it captures no pointer to the service;
  // departures is captured on its own for that reason. The raw header pointer stays valid because
  // the closure has not run while holder keeps it.
  space_mgr->OfflineSlotServer(space, addr, [holder, header, space, text, start_us,
                                             departures = departures_](common::Error err) {
    if (err.Ok()) {
      header->mutable_err()->set_code(0);
    } else {
      proto::PassOnError(err, header);
    }
    // Looked up again when the completion runs and tested for null; without a space manager the
    // reply carries version 0.
    SpaceMgr* spaces = Tessaron::GetInstance()->space_mgr();
    header->mutable_view_version()->set_view_version(spaces != nullptr ? spaces->GetViewVersion(space) : 0);
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "slotserver(ip:port):" << text << " finish Unregister err code:" << err.Code()
        << ", err msg:" << err.Message() << ", time_cost:" << NowUs() - start_us << " us.";
    // End takes the header, so it comes before the reset. Resetting lets the closure run, after
    // which the response behind header may be gone.
    departures->End(text, *header);
    holder->reset(nullptr);
  });
}

// True only when all signs agree: no assigned slots, no heartbeat clock, status Offline and a
// stored record that is exactly "out". A failed query or a record not found gives false, so in
// doubt the departure is carried out again. The record is read last, after the other tests have
// passed. The caller must already have found the space manager, as it is not tested here.
bool SlotServerRegisterService::LeftAlready(SpaceID space, const ServerAddress& addr, const std::string& key,
                                            const std::vector<int>& slots) {
  if (!slots.empty() || heartbeat_times_.Contains(addr.as_str())) return false;
  ServerState state = kServerState_Undefined;
  if (!Tessaron::GetInstance()->space_mgr()->QuerySlotServerStatus(space, addr, &state).Ok() ||
      state != kServerState_Offline) {
    return false;
  }
  // The record decides: another writer (a scale task, a new registration of unknown outcome) may
  // have written it since the departure.
  std::string word;
  bool found = false;
  return Tessaron::GetInstance()->master_db()->Get(key, &word, &found).Ok() && found && word == "out";
}

void SlotServerRegisterService::ReportPerformance(google::protobuf::RpcController* controller,
                                                  const slotmasterpb::ReportPerformanceRequest* request,
                                                  slotmasterpb::ReportPerformanceResponse* response,
                                                  google::protobuf::Closure* done) {
  // Without perf_stat_ the report is accepted and dropped. A report that the statistics refuse
  // gets kQzInvalidParameters, yet the reply still carries the report interval.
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
  if (perf_stat_) {
    const common::Error kept = perf_stat_->UpdatePerfStatInfo(RequesterText(request->host()), *request);
    if (!kept.Ok()) proto::SetError(error::kQzInvalidParameters, kept.Message(), header);
  }
  const int interval = Tessaron::GetInstance()->GetReportInterval();
  response->set_interval_sec(static_cast<uint32_t>(interval));
  TARN_LOG(qz_logger, debug) << "slotserver(ip:port):" << text << " finish ReportPerformance, report_interval:"
                             << interval << ", time_cost:" << NowUs() - start_us << " us.";
}

void SlotServerRegisterService::ReportConnections(google::protobuf::RpcController* controller,
                                                  const slotmasterpb::ReportConnectionsRequest* request,
                                                  slotmasterpb::ReportConnectionsResponse* response,
                                                  google::protobuf::Closure* done) {
  // An empty list names no local address, so the peer check has nothing to compare and is skipped.
  // The remote side of the connection serves for the log lines and the leader check.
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
  // The list is kept under the local address of its first connection: the reporter's own, so it must
  // be the caller's, as every other report is checked against the host it names.
  if (request->connections_size() > 0 &&
      !CheckPeerAddress(controller, request->connections(0).local(), "ReportConnections", header)) {
    return;
  }
  header->mutable_err()->set_code(0);
  if (perf_stat_) {
    const common::Error kept = perf_stat_->UpdateServerNetConnectionInfo(*request);
    if (!kept.Ok()) proto::SetError(error::kQzInvalidParameters, kept.Message(), header);
  }
  const int interval = Tessaron::GetInstance()->GetReportInterval();
  response->set_interval_sec(static_cast<uint32_t>(interval));
  TARN_LOG(qz_logger, debug) << "slotserver(ip:port):" << text << " finish ReportConnections, report_interval:"
                             << interval << ", time_cost:" << NowUs() - start_us << " us.";
}

// Passed on to the statistics object, or dropped when there is none; the same holds for the next
// method.
void SlotServerRegisterService::UpdateBlockPerfData(const std::string& unique_key, int64_t timestamp,
                                                    const std::string& perf_data) {
  if (perf_stat_) perf_stat_->UpdateBlockPerfStatInfo(unique_key, timestamp, perf_data);
}

void SlotServerRegisterService::UpdateKvClientPerfData(const std::string& unique_key, int64_t timestamp,
                                                       const std::string& perf_data) {
  if (perf_stat_) perf_stat_->UpdateKvClientPerfStatInfo(unique_key, timestamp, perf_data);
}

// ---- registration sets ----

uint32_t SlotServerRegisterService::GetRegisteredSlotserverSize() const {
  // The count is a snapshot and can be out of date once the lock is released. The callers here
  // compare it and act without holding the lock.
  std::shared_lock<std::shared_mutex> lock(registered_mtx_);
  return static_cast<uint32_t>(registered_slotservers_.size());
}

uint32_t SlotServerRegisterService::GetNeedCheckSlotserverSize() const {
  std::shared_lock<std::shared_mutex> lock(check_mtx_);
  return static_cast<uint32_t>(check_slotservers_.size());
}

// The block ends the lock before the log line. In this file the set is filled by
// AcceptExchangeStream, so a server that called Register but opened no stream is not in it.
bool SlotServerRegisterService::CheckSlotserverIfRegistered(const std::string& address) const {
  {
    std::shared_lock<std::shared_mutex> lock(registered_mtx_);
    if (registered_slotservers_.count(address) != 0) return true;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Slotserver:" << address << " not registered to this tessaron.";
  return false;
}

void SlotServerRegisterService::AddSlotserverToRegisteredSet(const std::string& address) {
  std::unique_lock<std::shared_mutex> lock(registered_mtx_);
  registered_slotservers_.insert(address);
}

// Used when a write to the server's stream fails. The stream table keeps its entry; the next
// keep-alive reply then says that the server is not registered, and a new ExchangeSlots call adds
// the address again.
void SlotServerRegisterService::SetSlotserverNotRegistered(const std::string& address) {
  std::unique_lock<std::shared_mutex> lock(registered_mtx_);
  registered_slotservers_.erase(address);
}

void SlotServerRegisterService::ClearRegisteredSet() {
  std::unique_lock<std::shared_mutex> lock(registered_mtx_);
  registered_slotservers_.clear();
}

// The order is that of the hash set, and the text ends in a separator: two servers give "a:1, b:2,
// ". An empty set gives an empty text.
std::string SlotServerRegisterService::GetRegisteredSlotserverString() const {
  std::shared_lock<std::shared_mutex> lock(registered_mtx_);
  std::string text;
  for (const std::string& address : registered_slotservers_) text += address + ", ";
  return text;
}

// The check set holds the servers whose streams a space waits for.
// UpdateSlotServerHeartBeatTimeInMem adds those recorded as normal; a fault or a departure takes
// one out, so that a dead server does not hold up the others.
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

// Counts the space's servers that are in the given set. With servers A, B and C in the space and
// A, C and D in the set, the result is 2. The set arrives by reference and must be read under mtx
// alone. The space manager is asked before that lock is taken, so it is not called with the set
// locked.
uint32_t SlotServerRegisterService::CountInSpace(SpaceID space_id, const std::unordered_set<std::string>& set,
                                                 std::shared_mutex* mtx, const char* what) const {
  std::vector<ServerStatus> servers;
  int64_t version = 0;
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  const common::Error listed = space_mgr != nullptr ? space_mgr->ListSlotServer(space_id, &servers, &version)
                                                    : common::Error(error::kQzSpaceNotFound);
  if (!listed.Ok()) {
    // Counted 0, not asserted: a space removed after its caller listed it would otherwise stop the master.
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "space:" << space_id << " slot servers cannot be listed (" << listed << "), counted 0 " << what;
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

// Returns true for a call within kRepeatWindow of the last accepted one. A refused call does not
// move the stored time, so repeats do not extend the window: with a window of one second and a
// call accepted at 0 ms, calls at 400 and 900 ms are refused, and one at 1100 ms is accepted and
// starts the next window.
bool SlotServerRegisterService::IfRecent(RecentFilter* filter, const std::string& address,
                                         const char* call_text) {
  std::lock_guard<std::mutex> lock(filter->mtx);
  const SteadyClock::time_point now = steady_now_();
  // The sweep runs at most once per window, so a call does not have to walk the whole map each
  // time.
  if (now - filter->swept > kRepeatWindow) {
    // A time older than the window filters nothing: dropping it keeps the map to the callers of the
    // last second or two, however many addresses are claimed.
    for (auto it = filter->times.begin(); it != filter->times.end();) {
      // erase returns the element after the removed one; incrementing an erased iterator would be
      // undefined.
      it = now - it->second > kRepeatWindow ? filter->times.erase(it) : std::next(it);
    }
    filter->swept = now;
  }
  // try_emplace keeps the time of an address already present, and the age is measured from that
  // time.
  auto [it, inserted] = filter->times.try_emplace(address, now);
  if (inserted) return false;
  const auto since = now - it->second;
  if (since <= kRepeatWindow) {
    const double ms = std::chrono::duration<double, std::milli>(since).count();
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "slotserver:" << address << call_text << ms << "ms(not over 1 seconds).";
    return true;
  }
  it->second = now;
  return false;
}

// Lets the next call of this address be judged afresh instead of being answered with an empty
// reply. The handlers use it after refusing a server that is in no space.
void SlotServerRegisterService::ForgetRecent(RecentFilter* filter, const std::string& address) {
  std::lock_guard<std::mutex> lock(filter->mtx);
  filter->times.erase(address);
}

bool SlotServerRegisterService::IfSlotserverRegisterRecent(const std::string& address) {
  return IfRecent(&register_times_, address, " call Register just past");
}

bool SlotServerRegisterService::IfSlotserverExchangedRecent(const std::string& address) {
  return IfRecent(&exchange_times_, address, " call ExchangeSlots just past");
}

void SlotServerRegisterService::ForgetSlotserverRegisterRecent(const std::string& address) {
  ForgetRecent(&register_times_, address);
}

void SlotServerRegisterService::ForgetSlotserverExchangedRecent(const std::string& address) {
  ForgetRecent(&exchange_times_, address);
}

// Holds both filter locks at once to add up the two maps; the other methods in this file take a
// single filter's lock.
size_t SlotServerRegisterService::recent_call_entries() const {
  std::lock_guard<std::mutex> register_lock(register_times_.mtx);
  std::lock_guard<std::mutex> exchange_lock(exchange_times_.mtx);
  return register_times_.times.size() + exchange_times_.times.size();
}

// Each size is read under its own table's lock, one after another, so the numbers can belong to
// slightly different moments. The helper is generic in the mutex because some tables use a shared
// one and others a plain one; lock_guard takes either exclusively.
std::map<std::string, size_t> SlotServerRegisterService::table_sizes() const {
  const auto locked = [](auto& mtx, const auto& table) {
    std::lock_guard lock(mtx);
    return table.size();
  };
  return {
      {"heartbeat_times_", heartbeat_times_.Size()},
      {"fault_or_out_times_", fault_or_out_times_.Size()},
      {"fault_or_out_infos_", locked(fault_or_out_infos_mtx_, fault_or_out_infos_)},
      {"report_slot_status_map_", locked(report_slot_status_mtx_, report_slot_status_map_)},
      {"up_slot_map_", locked(slot_map_mtx_, up_slot_map_)},
      {"down_slot_map_", locked(slot_map_mtx_, down_slot_map_)},
      {"no_need_query_map_", locked(no_need_query_mtx_, no_need_query_map_)},
      {"balanced_out_slots_", locked(balance_reply_mtx_, balanced_out_slots_)},
      {"registered_slotservers_", locked(registered_mtx_, registered_slotservers_)},
  };
}

// ---- leadership ----

void SlotServerRegisterService::SetStartTimePoint() {
  // Kept as a bare tick count; leader_start_time rebuilds the time point from it, so both sides
  // have to use SteadyClock's own duration.
  leader_start_ns_.store(steady_now_().time_since_epoch().count());
}

SlotServerRegisterService::SteadyClock::time_point SlotServerRegisterService::leader_start_time() const {
  return SteadyClock::time_point(SteadyClock::duration(leader_start_ns_.load()));
}

// Starts the counting afresh. The entries stay, but their count goes to 0, so GetDelayTime falls
// back to the base delay. One reading of the clock serves the leader start and all entries, which
// makes these times equal.
void SlotServerRegisterService::ResetEntireSlotserverFaultOrOutInfo() {
  std::lock_guard<std::mutex> lock(fault_or_out_infos_mtx_);
  const SteadyClock::time_point now = steady_now_();
  leader_start_ns_.store(now.time_since_epoch().count());
  for (auto& [address, info] : fault_or_out_infos_) {
    info.fault_or_out_time = now;
    info.count = 0;
  }
}

// Returns the lease in seconds for an address without events, otherwise a minute per event up to
// five minutes. With a lease of 10000 ms a count of 0 gives 10, 1 gives 60, 3 gives 180, and 5 or
// 7 give 300. A lease under 1000 ms makes base 0, and then the result is 0 whatever the count.
int SlotServerRegisterService::GetDelayTime(const std::string& address) {
  const int base = static_cast<int>(keepalive_ttl_ms_ / 1000);
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(fault_or_out_infos_mtx_);
    // operator[] adds an entry for an address not seen before, so this read changes the map and
    // needs the lock as a write does.
    count = fault_or_out_infos_[address].count;
  }
  if (static_cast<int64_t>(base) * count <= 0) return base;
  return std::min(count * 60, 300);
}

// ---- pool version ----

int SlotServerRegisterService::ReadPoolVersion(const std::string& name) {
  // pool_version_ is written on success alone. The three failures, no coordinator, no data pool
  // and a failed read, return -1 and leave the last good version in place.
  if (!coordinator_) {
    TARN_LOG(qz_logger, error) << "tessaron:" << name << " get pool id failed, no coordinator";
    return -1;
  }
  std::vector<int32_t> pools;
  int64_t version = 0;
  const PoolRead read = ReadDataPools(coordinator_->kv(), &pools, &version);
  // Tested before ok() so that the absence of data pools gets a message of its own.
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

// A non-negative id means that the watch already runs, so a repeated call does nothing. A failed
// attempt leaves the id negative, and the next InitPoolVersion tries again.
void SlotServerRegisterService::WatchDataPools() {
  std::lock_guard<std::mutex> lock(pool_watch_mtx_);
  coord::Watcher* watcher = coordinator_ ? coordinator_->watcher() : nullptr;
  if (watcher == nullptr || pool_watch_id_ >= 0) return;
  // The callback runs on the watcher's thread, which must not wait for the coordinator: it only marks
  // the version stale, and the checker re-reads it.
  pool_watch_id_ = watcher->Watch(
      ToBytes(keys::kDataPools),
      [this](coord::WatchResult result) {
        // A result with neither events nor a compaction carries no change and causes no read. A
        // compaction does cause one, because changes may have been skipped by it.
        if (result.events.empty() && result.compact_revision == 0) return;
        int64_t revision = result.revision;
        for (const coord::WatchEvent& event : result.events) revision = std::max(revision, event.kv.mod_revision);
        int64_t seen = pool_event_revision_.load();
        // Raises the stored revision and does not lower it. With 12 stored, revision 15 is
        // written; a result with 13 that comes later sees 15 and ends the loop. A failed exchange
        // reloads seen, so the comparison is repeated with the newer value.
        while (revision > seen && !pool_event_revision_.compare_exchange_weak(seen, revision)) {
        }
        // Set after the revision, so that a checker that sees the mark also finds a revision at
        // least as new as the change behind it.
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
    // This block has to end before WatchDataPools, which locks the same mutex; a std::mutex cannot
    // be taken twice by one thread.
    std::lock_guard<std::mutex> lock(pool_watch_mtx_);
    leader_name_ = name;
  }
  // The watch starts before the read, so that no change between the two is missed.
  WatchDataPools();
  // Cleared between the start of the watch and the read. A change noted before this line is
  // covered by the read, and one noted after it sets the mark again for the checker.
  pool_changed_.store(false);
  try {
    return ReadPoolVersion(name);
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << "tessaron:" << name << " get pool info from coordinator exception: " << e.what();
    return -1;
  }
}

// Called from the heartbeat check on the leader. exchange takes the mark and clears it in one
// step, so a change that arrives during the read sets it anew and is picked up by the next pass.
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
  // Example: the version is 20, the newest pool is deleted at revision 25, and the read finds 14
  // for the pools left. The version then becomes 25, the larger of 20 and 25, instead of falling
  // back to 14.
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
  TARN_LOG(qz_logger, info) << "Enter handle kv server heartbeat timeout, tessaron conf keepalive_ttl_ms: "
                            << LeaseMs() << "(input para:" << keepalive_ttl_ms_ << ") milliseconds.";
  // On a standby the pass ends at once, so clocks left over from an earlier term condemn nobody.
  // On the leader the pool version is refreshed before the heartbeats are checked.
  heartbeat_check_.Start(kHeartbeatCheckPeriod, [this] {
    if (!Tessaron::GetInstance()->IsLeader()) return;
    RefreshPoolVersionIfChanged();
    HeartBeatPass(MonotonicSeconds(), getCurrentTime());
  });
}

// The guard is given the time of the pass and says whether this one may judge. When it calls back
// with a move, the move is applied to the stored heartbeat times; on a false answer no server is
// declared faulty in this pass.
void SlotServerRegisterService::HeartBeatPass(int64_t now, const std::string& time_text) {
  const bool decide = heartbeat_pause_guard_.Admit(now, [this](const PauseGuard::Move& move) {
    heartbeat_times_.ForEachMutable([&move](const std::string&, int64_t& last) { last = move(last); });
  });
  if (decide) CheckHeartBeatsOnce(now, time_text);
}

void SlotServerRegisterService::HeartBeatCheckStop() {
  heartbeat_check_.Stop();
  TARN_LOG(qz_logger, debug) << "tessaron stop slot servers heartbeat check";
}

// Asks the check to stop and then waits for it, so that a pass in progress does not go on using
// this object. The destructor relies on this.
void SlotServerRegisterService::HeartBeatCheckJoin() {
  HeartBeatCheckStop();
  heartbeat_check_.Join();
}

// A silent server crosses two limits. With a lease of 10000 ms, 9 seconds of silence are ignored
// and from 10 seconds on a warning is logged; the fault is handled once the silence also covers
// kFaultGraceMs. Times are whole seconds, so the limits are crossed at full seconds.
void SlotServerRegisterService::CheckHeartBeatsOnce(int64_t now, const std::string& time_text) {
  const int64_t lease = LeaseMs();
  // A copy of the clocks, so that the space manager and the allocation are not called from inside
  // a walk over the table.
  std::vector<std::pair<std::string, int64_t>> clocks;
  heartbeat_times_.ForEach([&clocks](const std::string& address, int64_t last) { clocks.emplace_back(address, last); });
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  for (const auto& [address, last] : clocks) {
    TARN_LOG(qz_logger, trace) << "Check slotserver heartbeat, current slotserver:" << address
                               << ", now time:" << now << ", last heartbeat time:" << last << ", timout:" << lease;
    const int64_t elapsed = now - last;
    if (elapsed * 1000 < lease) continue;
    // An address in this table has been dealt with: HandleSpaceFaultSlotServer entered it when it
    // allowed the view to change, the server unregistered, or the fault was already on record when
    // the tables were rebuilt.
    if (fault_or_out_times_.Contains(address)) continue;
    TARN_LOG(qz_logger, warning) << "slot server " << address << " lose heartbeat:" << elapsed
                                 << " seconds, judged to be fault.";
    if (elapsed * 1000 < lease + kFaultGraceMs) continue;
    // Taken out before the fault is handled. HandleSpaceFaultSlotServer compares the registered
    // servers with the awaited ones, and a silent server that is still awaited could keep the view
    // from changing.
    RemoveSlotserverFromCheckSet(address);
    SpaceID space = 0;
    if (space_mgr == nullptr || !space_mgr->GetSlotServerSpace(ServerAddress(address), &space)) {
      TARN_LOG(qz_logger, warning) << "slotsever " << address << " is Not in any space, no need to handle.";
      continue;
    }
    // The address is copied into the callback by name: it is a structured binding into clocks,
    // which may be gone when the callback runs.
    space_mgr->HandleSlotServerFault(space, address, time_text, now, elapsed,
                                     [space, address = address](common::Error err) {
                                       TARN_LOG(qz_logger, info)
                                           << "HandleSlotServerFault space:" << space << " slotserver:" << address
                                           << " fault result:" << err.Code() << ", msg:" << err.Message();
                                     });
    // The invalid stream id marks a fault: no slots are sent to the silent server itself. Its
    // leaving the awaited set may be what completes the space, and then this call starts the first
    // allocation.
    HandleAllocSlotsAccordingView(address, rpc::INVALID_STREAM_ID);
  }
}

bool SlotServerRegisterService::CheckSlotServerHeartBeatValid(const std::string& address) const {
  if (heartbeat_times_.Contains(address)) return true;
  TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
      << "The slotserver:" << address << " was not registered or already out, so the heartbeat is invalid.";
  return false;
}

// Renews an existing clock while its lease lasts. With a lease of 10000 ms and a last heartbeat at
// second 100, one at 109 moves the clock to 109 and gets the full ttl; one at 110 leaves it at 100
// and gets 0, so an expired lease is not revived by heartbeats. The lease is read before Modify,
// which keeps the configuration lock out of the callback.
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
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Should not go here, recived slotserver:" << address
        << " heartbeat, but its record not exist in mem, maybe tessaron restarted, "
        << " so update its heartbeat record in mem.";
    // KeepAlive has tested for the entry before, so this is reached when the entry went away
    // between that test and the update.
    heartbeat_times_.InsertOrAssign(address, now);
    return;
  }
  response->set_ttl_ms(in_time ? lease : 0);
}

// Rebuilds the heartbeat and fault tables from the stored registration records and sets the
// servers' states in their spaces. It returns false without a coordinator, on a failed read and on
// an exception. An empty registry gives true and leaves the tables as they were.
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
    // Cleared after the read has succeeded, so a failed read leaves the tables untouched.
    heartbeat_times_.Clear();
    fault_or_out_times_.Clear();
    fault_recorded_.Clear();
    // Starts as true and is turned back by a record "in", which belongs to a server that has not
    // been started yet.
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
      // This file writes the records as "normal", "out" and "fault@" plus a time, hence the search
      // for the word fault in place of an equality test. "out" has no branch of its own and ends
      // in the last one as Offline.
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
        // The clock starts at now, not at the server's last heartbeat, which is not stored; a
        // normal server thus has a full lease to report here. In the check set it is also awaited:
        // while its stream is not open, the space can count as incomplete, and a fault then does
        // not change the view.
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
  // Once per silence: a pass a second while the space awaits registrations would count an event each time.
  if (!fault_recorded_.Contains(address)) {
    // The migration is told before the record is written. If the write or the listing below fails,
    // this block runs again on a later pass, so the migration may be told more than once for one
    // silence.
    CheckFaultServerIfMigrateServer(address);
    const common::Error written = Tessaron::GetInstance()->master_db()->Put(keys::kRegisterSlotServer + address,
                                                                            "fault@" + time_text);
    if (!written.Ok()) return written;
    TARN_LOG(qz_logger, warning) << "slot server " << address << " lose heartbeat:" << elapsed
                                 << " seconds, already fault, alloc slots to another kvservers.";
    std::vector<int> slots;
    int64_t version = 0;
    const common::Error listed =
        Tessaron::GetInstance()->space_mgr()->ListServerSlots(space_id, ServerAddress(address), &slots, &version);
    if (!listed.Ok()) {
      // Not recorded yet: the next pass writes the fault again and lists the slots again.
      TARN_LOG(qz_logger, warning) << "handle slotsever " << address << " lose heart failed, err code:"
                                   << listed.Code() << ", msg:" << listed.Message() << ", version:" << version << ".";
      return listed;
    }
    // The event is counted and the mark set after both steps that can fail, so one silence adds
    // one to the count however many passes it takes.
    IncreaseSlotserverFaultOrOutInfo(address, "fault");
    fault_recorded_.InsertOrAssign(address, true);
    // The state travels as text and UpdateSlotStatus turns it back; the effect is the DOWN update
    // that Unregister makes directly.
    UpdateSlotsStatus(slots, std::string(SlotStateToString(slotmasterpb::SlotStatus_State_DOWN)));
    for (int slot : slots) {
      SetNeedQuerySlotStatus(slot);
      AddDownSlotToMap(slot);
    }
  }
  const uint32_t registered = GetSpaceRegisteredSlotserverSize(space_id);
  const uint32_t awaited = GetSpaceNeedCheckSlotserverSize(space_id);
  // The silent server has left the check set by now. With 3 servers awaited and 2 registered, the
  // error keeps the view as it is. fault_or_out_times_ is not set then, so the next pass comes
  // here again and compares anew.
  if (registered < awaited) {
    TARN_LOG(qz_logger, warning) << "Now space:" << space_id << " slotserver:" << address
                                 << " fault, but NOT all slotserver had finished register, DO NOT update "
                                    "slot-slotserver view!";
    return common::Error(error::kQzNotAllKvserverRegisterItselfToTessaron,
                         "not all slot servers of the space registered, slot view unchanged");
  }
  // 0 registered and 0 awaited pass the test above, but then there is nobody to take the slots
  // over.
  if (registered == 0) {
    TARN_LOG(qz_logger, warning) << "Now space:" << space_id << " slotserver:" << address
                                 << " fault, no slotserver finished register, DO NOT update slot-slotserver view!";
    return common::Error(error::kQzNotAllKvserverRegisterItselfToTessaron,
                         "no slot server of the space registered, slot view unchanged");
  }
  // From here CheckHeartBeatsOnce skips the address until Register or a keep-alive removes it. The
  // success returned below tells the caller that the view may change.
  fault_or_out_times_.InsertOrAssign(address, now);
  TARN_LOG(qz_logger, info) << "Now slotserver:" << address
                            << " fault, and all slotserver finished registered, need to change slot-slotserver view!";
  return common::Error();
}

// The first event of an address gives a count of 1. An entry made earlier by a registration has
// count 0 and goes to 1 as well; a second event gives 2.
void SlotServerRegisterService::IncreaseSlotserverFaultOrOutInfo(const std::string& address,
                                                                 const std::string& event_type) {
  std::lock_guard<std::mutex> lock(fault_or_out_infos_mtx_);
  const SteadyClock::time_point now = steady_now_();
  auto [it, inserted] = fault_or_out_infos_.try_emplace(address);
  it->second.fault_or_out_time = now;
  it->second.count = inserted ? 1 : it->second.count + 1;
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Now slotserver:" << address << ", event type:" << event_type << ", event count:" << it->second.count;
}

// A known address keeps its count, so a server that fails again and again goes on building up the
// delay of GetDelayTime. An unknown one starts with count 0, which gives the base delay.
void SlotServerRegisterService::RecoredSlotserverRestoreTime(const std::string& address) {
  std::lock_guard<std::mutex> lock(fault_or_out_infos_mtx_);
  const SteadyClock::time_point now = steady_now_();
  auto it = fault_or_out_infos_.find(address);
  if (it != fault_or_out_infos_.end()) {
    it->second.restore_time = now;
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Now slotserver:" << address << " restore normal";
    return;
  }
  fault_or_out_infos_.emplace(address, SlotserverFaultOrOutInfo{now, now, 0});
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Now slotserver:" << address << " become normal";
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
  // The state goes to the space manager at once, and the writer is given the same state as text
  // for the durable copy. READY reports in keep-alives bypass this method and leave the durable
  // copy alone.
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

// A fresh event: the down time is overwritten, so the repair thread counts its three seconds from
// here, and the slot leaves the up map.
void SlotServerRegisterService::AddDownSlotToMap(int slot) {
  std::unique_lock<std::shared_mutex> lock(slot_map_mtx_);
  down_slot_map_[slot] = steady_now_();
  up_slot_map_.erase(slot);
}

// Keeps the first down time. Keep-alives repeat the finding, and an overwrite each time could keep
// the slot from ever reaching the three seconds that repair waits for.
void SlotServerRegisterService::AddHeatbeatDownSlotToMap(int slot) {
  std::unique_lock<std::shared_mutex> lock(slot_map_mtx_);
  down_slot_map_.try_emplace(slot, steady_now_());
}

// The first UP time is kept in the same way, as CheckAndFixLongTimeUpSlots measures from it. The
// down entry stays: in this file a slot leaves the down map when READY is reported.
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

// false means that RescheduleDownSlots has to ask the server about the slot before it acts.
void SlotServerRegisterService::SetNeedQuerySlotStatus(int slot) {
  std::lock_guard<std::mutex> lock(no_need_query_mtx_);
  no_need_query_map_[slot] = false;
}

// true means that the server itself reported the slot DOWN over its stream, so a load can be sent
// without asking.
void SlotServerRegisterService::SetNoNeedQuerySlotStatus(int slot) {
  std::lock_guard<std::mutex> lock(no_need_query_mtx_);
  no_need_query_map_[slot] = true;
}

// A slot without an entry has to be asked about, the same as one marked false.
bool SlotServerRegisterService::NoNeedQuerySlotStatus(int slot) const {
  std::lock_guard<std::mutex> lock(no_need_query_mtx_);
  auto it = no_need_query_map_.find(slot);
  return it != no_need_query_map_.end() && it->second;
}

void SlotServerRegisterService::ClearSlotServerReportSlotStatus() {
  std::unique_lock<std::shared_mutex> lock(report_slot_status_mtx_);
  report_slot_status_map_.clear();
}

// Replaces the server's whole list. An empty list is stored too, and AllSlotserverReportNoSlots
// treats it like no list at all.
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
  // The empty string stands for no owner; callers test for it or compare it with an address. log
  // set to false silences the line for an owner that was found, while the warning for a slot
  // without one is written either way.
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  ServerAddress owner;
  if (space_mgr != nullptr && space_mgr->QuerySlot(slot, &owner)) {
    if (log) {
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "Query slot:" << slot << " belongs to slotserver:" << owner.as_str() << "'s management according view.";
    }
    return owner.as_str();
  }
  TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
      << "Query slot:" << slot << " belongs to no slotserver's management, maybe new slot for expanding slots.";
  return "";
}

bool SlotServerRegisterService::SpaceExistUndefineSlot(SpaceID space_id) const {
  // A space that is unknown or has no slot states gives false: the answer is true only when a slot
  // was found in the UNDEFINED state.
  std::map<int, AdaptiveSlotState> states;
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  if (space_mgr == nullptr || !space_mgr->GetSpaceSlotStates(space_id, &states)) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines) << "space:" << space_id << " no slots.";
    return false;
  }
  for (const auto& [slot, state] : states) {
    if (state.state() == slotmasterpb::SlotStatus_State_UNDEFINED) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "space:" << space_id << " slot:" << slot << " is UNDEFINED, the slotserver not report the slot status.";
      return true;
    }
  }
  return false;
}

bool SlotServerRegisterService::SpaceExistDownSlot(SpaceID space_id) const {
  // The slot map lock is held while the space manager is asked, so the order is slot map first,
  // space manager second. Code that the space manager runs under a lock of its own must not wait
  // for slot_map_mtx_, or the two could block each other.
  std::shared_lock<std::shared_mutex> lock(slot_map_mtx_);
  std::set<int> slots;
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  if (space_mgr == nullptr || !space_mgr->GetSpaceSlots(space_id, &slots)) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines) << "space:" << space_id << " no slots.";
    return false;
  }
  for (const auto& [slot, since] : down_slot_map_) {
    if (slots.count(slot) != 0) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "space:" << space_id << " slot:" << slot << " is down.";
      return true;
    }
  }
  return false;
}

// False means that the space's slots cannot be had; true with an empty list means that none of
// them is down. KeepSpaceSlots filters the candidates in place: with slots 3, 9 and 40 down and a
// space holding 0 to 15, the list ends as 3 and 9. On false the candidates are removed again, so
// the caller does not see slots of other spaces.
bool SlotServerRegisterService::GetSpaceDownSlots(SpaceID space_id, std::vector<int>* slots) const {
  slots->clear();
  std::shared_lock<std::shared_mutex> lock(slot_map_mtx_);
  // Every creation asks: each down slot (usually none) is looked up in the space, rather than the
  // space's every slot (16384 at the default size) copied out of the slot states that each keep-alive
  // updates.
  for (const auto& [slot, since] : down_slot_map_) slots->push_back(slot);
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  if (space_mgr == nullptr || !space_mgr->KeepSpaceSlots(space_id, slots)) {
    slots->clear();
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines) << "space:" << space_id << " no slots.";
    return false;
  }
  for (const int slot : *slots) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "space:" << space_id << " slot:" << slot << " is down.";
  }
  return true;
}

// Reports through the log alone; the view and the slot state stay as they are, whoever owns the
// slot.
void SlotServerRegisterService::CheckSlotServerReportReadyIfOK(int slot, const std::string& server) const {
  const std::string owner = QuerySlotBelongsToWhichSlotServer(slot, true);
  if (owner == server) return;
  if (owner.empty()) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "slotserver:" << server << " report slot:" << slot << " READY, add this slot to view.";
    return;
  }
  TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
      << "This slotserver:" << server << " should Not takeover slot:" << slot
      << ", should belong to slotserver:" << owner << " according to view.";
}

// ---- slot-exchange streams ----

namespace {

constexpr char kNoSlotStatusMsg[] = "ExchangeSlots request has no slot_status";
// Call ids with a meaning of their own; query ids start above them.
constexpr uint64_t kReopenCallId = 1;
// The id tells HandleStreamMessage what an answer is for: a DOWN answer to id 1 makes it load the
// slot again, and a DOWN answer to id 2 is skipped.
constexpr uint64_t kMigrateCloseCallId = 2;
// 3000000000 ns are 3 seconds. The comparison is strict, so a slot down for exactly that long
// waits for a later pass.
constexpr std::chrono::nanoseconds kDownBeforeRepair{3000000000LL};
// The pass that sends a query sets the count to 1, and 29 passes without an answer bring it to 30.
// As a pass starts with a pause of 100 ms, another slot gets its turn after about 3 seconds.
constexpr uint64_t kQueryGiveUpPasses = 30;

// "n1, n2, " as the repair logs list slots.
template <typename Container>
std::string SlotsText(const Container& slots) {
  std::string text;
  for (int slot : slots) text += std::to_string(slot) + ", ";
  return text;
}

int WriteCommand(rpc::StreamId stream, const slotmasterpb::ExchangeSlotsResponse& command) {
  return WriteExchangeCommand(stream, command);
}

StreamTable* Streams() { return Tessaron::GetInstance()->stream_table(); }

rpc::StreamId StreamOf(const std::string& server) {
  StreamTable* table = Streams();
  return table == nullptr ? rpc::INVALID_STREAM_ID : table->GetStreamId(server);
}

// The state is handled as a plain number and can lie outside the enumeration. The test is a range,
// so it depends on the states being numbered without gaps from UNDEFINED to STOPPED.
bool KnownState(int state) {
  return state >= slotmasterpb::SlotStatus_State_UNDEFINED && state <= slotmasterpb::SlotStatus_State_STOPPED;
}

}  // namespace

namespace {

// Keeps the hub's service alive for one batch without holding the hub's lock across it.
class ServicePin {
 public:
  // A service that is already gone is not counted, and the destructor then leaves the counter
  // alone. The user of the pin has to test service() for null.
  explicit ServicePin(StreamHandlerHub* hub) : hub_(hub) {
    std::lock_guard<std::mutex> lock(hub_->mtx);
    service_ = hub_->service;
    if (service_ != nullptr) ++hub_->pins;
  }
  ~ServicePin() {
    if (service_ == nullptr) return;
    std::lock_guard<std::mutex> lock(hub_->mtx);
    // The counter reaches zero under the mutex that the service's destructor waits with, so its
    // wake-up cannot be missed.
    if (--hub_->pins == 0) hub_->unpinned.notify_all();
  }
  // A copy would count down twice for a single count up.
  ServicePin(const ServicePin&) = delete;
  ServicePin& operator=(const ServicePin&) = delete;
  SlotServerRegisterService* service() const { return service_; }

 private:
  StreamHandlerHub* hub_;
  SlotServerRegisterService* service_ = nullptr;
};

}  // namespace

// Returns 0 on each path, so a dropped message is not passed to the stream runtime as an error.
// The pin is held until the batch is done, and the service's destructor waits for that.
int ExchangeSlotStreamHandler::on_received_messages(rpc::StreamId id, rpc::IOBuf* const messages[], size_t size) {
  const ServicePin pin(hub_.get());
  SlotServerRegisterService* service = pin.service();
  if (service == nullptr) return 0;
  StreamTable* table = Streams();
  // Looked up once for the batch, by the stream and not by anything the messages claim. The name
  // found here is the server for which the reports are applied.
  const std::string address = table == nullptr ? std::string() : table->GetSlotserverAddress(id);
  if (!Tessaron::GetInstance()->IsLeader()) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << " request from stream:" << id << ", slotserver:" << address << ", this tessaron is not leader.";
    return 0;
  }
  if (address.empty()) {
    // A stream that is not its server's current one speaks for nobody: its reports are not applied.
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "stream:" << id << " is no slot server's current stream, dropped " << size << " messages.";
    return 0;
  }
  for (size_t i = 0; i < size; ++i) {
    slotmasterpb::ExchangeSlotsRequest message;
    const std::string bytes = messages[i]->to_string();
    if (!message.ParseFromString(bytes)) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "stream:" << id << " from slotserver:" << address << " sent a message of " << bytes.size()
          << " bytes that does not decode, dropped.";
      // One message that does not decode does not cost the rest of the batch.
      continue;
    }
    service->HandleStreamMessage(id, address, message);
  }
  return 0;
}

void ExchangeSlotStreamHandler::on_idle_timeout(rpc::StreamId /*id*/) {}

// A close changes nothing of the server's registration or of its stream-table entry, which stays until
// the server opens a new stream: commands written to the closed stream fail and their senders handle
// that. Only the handler goes (a server that reopens often must not grow the handlers without end).
void ExchangeSlotStreamHandler::on_closed(rpc::StreamId /*id*/) {
  // The handler is moved out of the map and freed when self goes out of scope, after the lock is
  // released. Erasing it in place would destroy the handler, and its hub_ with it, while the hub's
  // mutex is held.
  std::unique_ptr<ExchangeSlotStreamHandler> self;
  std::shared_ptr<StreamHandlerHub> hub = hub_;
  {
    std::lock_guard<std::mutex> lock(hub->mtx);
    auto it = hub->handlers.find(this);
    if (it != hub->handlers.end()) {
      self = std::move(it->second);
      hub->handlers.erase(it);
    }
  }
  // The runtime never touches a handler after its on_closed: the last act is freeing it.
}

size_t SlotServerRegisterService::stream_handler_count() const {
  std::lock_guard<std::mutex> lock(hub_->mtx);
  return hub_->handlers.size();
}

void SlotServerRegisterService::ExchangeSlots(google::protobuf::RpcController* controller,
                                              const slotmasterpb::ExchangeSlotsRequest* request,
                                              slotmasterpb::ExchangeSlotsResponse* response,
                                              google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  rpc::Controller* cntl = static_cast<rpc::Controller*>(controller);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  // The first slot status names the caller. Without one, a default host gives a text for the
  // leader check, and the request is refused right after it.
  const slotmasterpb::Host host =
      request->slot_status_size() > 0 ? request->slot_status(0).host() : slotmasterpb::Host();
  const std::string text = HostAddress(host).as_str();
  if (!CheckTessaronIfLeader(controller, header, "ExchangeSlots", text)) return;
  if (request->slot_status_size() == 0) {
    // Without a slot status the request names no server: nothing to attach a stream to.
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "ExchangeSlots from " << rpc::endpoint2str(cntl->remote_side()) << " has no slot_status, refused.";
    proto::SetError(error::kQzInvalidParameters, kNoSlotStatusMsg, header);
    return;
  }
  // Index servers are handed over before the one-a-second filter, as their answers have it; the
  // registry bounds their openings instead (one pending allocation per server, no unchanged write).
  if (IsIndexServer(request->role(), host)) {
    if (!idxs_rg_service_) {
      response->clear_header();
      slotmasterpb::RegisterService::ExchangeSlots(controller, request, response, guard.release());
      return;
    }
    if (!CheckPeerAddress(controller, host, "ExchangeSlots", header)) return;
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Received ExchangeSlot request from " << rpc::endpoint2str(cntl->remote_side())
        << ", indexserver ip_port: " << text;
    idxs_rg_service_->ExchangeSlots(cntl, response, text);
    return;
  }
  if (!CheckPeerAddress(controller, host, "ExchangeSlots", header)) return;
  if (IfSlotserverExchangedRecent(text)) {
    // As for Register: an empty reply, and no stream is accepted.
    response->Clear();
    return;
  }
  const uint64_t start_us = NowUs();
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received ExchangeSlot request[log_id=" << cntl->log_id() << "] from "
      << rpc::endpoint2str(cntl->remote_side()) << ", slotserver ip_port: " << text
      << " (attached=" << AttachmentForLog(cntl->request_attachment())
      << "), latency:" << cntl->latency_us() << " us, start_tick" << start_us;
  header->mutable_err()->set_code(0);
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  SpaceID space = 0;
  if (space_mgr == nullptr || !space_mgr->GetSlotServerSpace(ServerAddress(text), &space)) {
    // Not remembered: every claimed port of a caller would otherwise stay in the filter.
    ForgetSlotserverExchangedRecent(text);
    proto::SetError(error::kQzServerIndeterminateSpace, kNotInSpaceMsg, header);
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "slotsever " << text << " is Not added to any space.";
    return;
  }
  rpc::StreamId stream = rpc::INVALID_STREAM_ID;
  // A stream has to be accepted while the call is still unanswered, so this happens before guard
  // sends the reply. A failure is set on the controller, and the caller then sees a failed call
  // and not a reply with an error code.
  if (!AcceptExchangeStream(cntl, text, true, &stream)) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "slotserver(ip:port)" << text << " failed to accept stream: " << stream;
    cntl->SetFailed("Fail to accept stream");
    return;
  }
  TARN_LOG(qz_logger, debug) << "slotserver(ip:port)" << text << ", its brpc::streamId is:" << stream;
  // Counted after the stream was accepted, so the number includes this server.
  const uint32_t registered = GetRegisteredSlotserverSize();
  // At least, not exactly: servers added since start-up would otherwise keep the region service shut.
  if (registered >= init_total_slotserver_num_) {
    all_slotservers_registered_.store(true);
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "KVSERVER INIT maybe finished, current cluster slotservers register " << registered << " of "
        << init_total_slotserver_num_ << ".";
  }
  // Comes last because it compares registered with awaited servers, and this one must already be
  // counted. The commands it causes also need the stream table entry made above.
  HandleAllocSlotsAccordingView(text, stream);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "slotserver(ip:port):" << text << " finish ExchangeSlots , time_cost:" << NowUs() - start_us << " us.";
}

// Creates the handler, accepts the stream and makes it the server's current one. With
// count_registered false, the stream is attached without entering the address among the registered
// slot servers. When the accept fails, the result is false, the handler is freed and no table has
// changed.
bool SlotServerRegisterService::AcceptExchangeStream(rpc::Controller* cntl, const std::string& address,
                                                     bool count_registered, rpc::StreamId* stream) {
  auto handler = std::make_unique<ExchangeSlotStreamHandler>(hub_);
  rpc::StreamOptions options;
  // The buffer limits are 1 MiB and 2 MiB. Up to 128 messages reach on_received_messages in one
  // batch, and that whole batch runs under a single ServicePin.
  options.min_buf_size = 1024 * 1024;
  options.max_buf_size = 2 * 1024 * 1024;
  // -1 asks for no idle timeout, so a quiet stream stays open and on_idle_timeout has no work.
  options.idle_timeout_ms = -1;
  options.messages_in_batch = 128;
  options.handler = handler.get();
  {
    // Owned by the hub before the stream can call it; freed at once when no stream was accepted.
    std::lock_guard<std::mutex> lock(hub_->mtx);
    // Accepted under the hub's lock: a batch or a close that arrives at once waits, in ServicePin
    // or on_closed, until the handler is in the map.
    if (rpc::StreamAccept(stream, *cntl, &options) != 0) return false;
    handler->stream_id_ = *stream;
    // The handler's address is the key by which on_closed finds its own entry.
    const ExchangeSlotStreamHandler* key = handler.get();
    hub_->handlers.emplace(key, std::move(handler));
  }
  // One lock over both steps keeps the stream table and the registered set in step when two
  // streams are attached at the same time.
  std::lock_guard<std::mutex> lock(stream_register_mtx_);
  Streams()->AddStreamId(address, *stream);
  if (count_registered) AddSlotserverToRegisteredSet(address);
  return true;
}

void SlotServerRegisterService::CheckSlotIfMigrating(const std::string& server, int slot,
                                                     const slotmasterpb::SlotStatus& status, uint64_t call_id) {
  // There is no scale mode in this master, so only the run's flag decides.
  if (!migrating_.load()) return;
  MigrateSlotsService* migration = Tessaron::GetInstance()->migrate_slots_service();
  if (migration != nullptr) migration->CheckSlotMigratingAndChangeTaskState(server, slot, status, call_id);
}

void SlotServerRegisterService::CheckFaultServerIfMigrateServer(const std::string& server) {
  MigrateSlotsService* migration = Tessaron::GetInstance()->migrate_slots_service();
  if (migration != nullptr) migration->CheckFaultServerIfMigrateServer(server);
}

// The kinds of message are tested in this order: a keep-alive, a balance-out answer, a message
// without slot statuses, and a list of statuses; the first three return at once. The sender is the
// address that belongs to the stream.
void SlotServerRegisterService::HandleStreamMessage(rpc::StreamId stream, const std::string& address,
                                                    const slotmasterpb::ExchangeSlotsRequest& message) {
  const uint64_t call_id = message.call_id();
  if (message.has_keepalive()) {
    slotmasterpb::ExchangeSlotsResponse answer;
    answer.set_call_id(0);
    answer.mutable_keepalive()->set_ttl_ms(static_cast<int32_t>(LeaseMs()));
    const int written = WriteCommand(stream, answer);
    if (written != 0) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "write stream:" << stream << "(from:" << address << ") status:" << written
          << ", buf_len:" << answer.ByteSizeLong() << ", need slotserver create a new stream.";
      // The stream table keeps its entry, but the server's next keep-alive reply says that it is
      // not registered, from which it can tell that a new stream is needed.
      SetSlotserverNotRegistered(address);
    }
    return;
  }
  if (message.has_balanced_slot_out()) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Slotserver:" << address << " response BalanceOutSlots request by stream:" << stream;
    HandleQueryBalanceOutSlotRsp(address, message.balanced_slot_out(), stream);
    return;
  }
  if (message.slot_status_size() == 0) {
    if (call_id == 0) {
      TARN_LOG(qz_logger, debug) << "Received slotserver report slot status change info size is 0, Stream: "
                                 << stream << ", from slotserver:" << address;
      return;
    }
    // An empty answer names no slot, so the slot comes from querying_slot_, which
    // RescheduleDownSlots sets before it sends the query.
    const int slot = querying_slot_.load();
    if (call_id <= kMigrateCloseCallId) return;
    const uint64_t current = query_call_id_.load();
    // With 57 as the current query, an empty answer to 57 says that the server does not have the
    // slot, and it is told to load it. An answer to 56 is late: querying_slot_ may hold another
    // slot by now, so it is only logged.
    if (call_id == current) {
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "Received slotserver report slot status change info size is 0 Stream: "
          << stream << ", from slotserver:" << address << ", call id:" << current
          << ", handle slot:" << slot << ", input slot:" << slot;
      NotifySlotServerLoadSlot(address, slot);
      query_returned_.store(true);
    } else {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "Query slot status from slotserver Returned, stream id:" << stream << ", from slotserver:" << address
          << ", slot: " << slot << " do not have this slot, call id:" << call_id << " but cur_call_id is:" << current
          << ", maybe kvserver handle request very very slowly.";
    }
    return;
  }
  TARN_LOG(qz_logger, debug) << "Received slotserver report slot status change info size is "
                             << message.slot_status_size() << ", Stream: " << stream << ", from slotserver:"
                             << address;
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  for (const slotmasterpb::SlotStatus& status : message.slot_status()) {
    const int slot = static_cast<int>(status.slot_sn());
    const int state = static_cast<int>(status.state());
    const int code = status.code();
    if (IsIndexServer(message.role(), status.host())) {
      // An index server's slots are in no space: its registry decides (a slot the stream's server does
      // not hold in the index-server view changes nothing). Named by the stream's server, not by the
      // status's host: a report speaks only for the server that sent it.
      if (state == slotmasterpb::SlotStatus_State_DOWN && idxs_rg_service_) {
        TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
            << "indexserver:" << address << " reported slot:" << slot << " DOWN by stream:" << stream
            << ", call id:" << call_id;
        idxs_rg_service_->HandleDownSlot(address, slot);
      } else {
        TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
            << "indexserver:" << address << " reported slot:" << slot << " state=" << state << " by stream:" << stream
            << ", nothing to do.";
      }
      continue;
    }
    SpaceID slot_space = 0;
    if (space_mgr == nullptr || !space_mgr->QuerySlotSpace(slot, &slot_space)) {
      // A slot no space holds has no record to change; keeping it would let a peer grow the tables.
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "slotserver:" << address << " reported slot:" << slot << " state=" << state << " by stream:" << stream
          << ", no space holds this slot, ignored.";
      continue;
    }
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "report slot " << slot << " state=" << state;
    std::string description;
    // Compared anew for each status, since the repair thread may send another query while the
    // message is worked through.
    const bool current_query = call_id == query_call_id_.load();
    // An UP or READY answer to the current query: the slot is being served, nothing to repair.
    auto answered = [&](const char* state_name) {
      if (!current_query) return;
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "Query slot status from slotserver Stream: " << stream << ", from slotserver:" << address
          << ", slot: " << slot << ", status " << state_name << ", call id : " << call_id
          << ", show slotserver is loading slot, NO need to reschedule.";
      query_returned_.store(true);
    };
    switch (state) {
      case slotmasterpb::SlotStatus_State_UNDEFINED:
      case slotmasterpb::SlotStatus_State_DOWN: {
        if (state == slotmasterpb::SlotStatus_State_UNDEFINED) {
          // UNDEFINED matters as the answer to a close sent with kReopenCallId; there it is
          // handled like DOWN, and the load follows. With another id the slot's records stay as
          // they are.
          if (call_id != kReopenCallId) break;
          TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
              << "Received from Stream:" << stream << ", from slotserver:" << address
              << ", slot: " << slot << ", status info error:" << code
              << ", status code: " << state
              << " tessaron close slot return UNDEFINED, call id:" << call_id;
        }
        description = "slotserver load slot status DOWN";
        // Whichever id follows, the slot is no longer UP, so the long-UP repair must stop timing
        // it.
        DeleteUpSlotFromMap(slot);
        if (call_id == kMigrateCloseCallId) {
          TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
              << "Received slotserver report slot status change info, Stream id:" << stream
              << " notify slotserver:" << address << " close slot: " << slot
              << " return DOWN, err code:" << code << ", call id:" << call_id
              << ", skip it...";
          break;
        }
        if (call_id == kReopenCallId) {
          // Second half of a reopen: NotifySlotServerUnloadSlot sent the close with id 1, and its
          // answer brings the load. If the view has given the slot to another server meanwhile,
          // NotifySlotServerLoadSlot sends nothing.
          NotifySlotServerLoadSlot(address, slot);
          break;
        }
        if (call_id > kMigrateCloseCallId) {
          if (current_query) {
            TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
                << "Query slot status from slotserver Returned, stream id:" << stream << ", from slotserver:" << address
                << ", slot: " << slot << ", status DOWN, err code:" << code << ", call id:" << call_id
                << ", need reschedule...";
            // The server confirmed that the slot is down, so it is told to close it first; the
            // answer to that close then brings the load.
            DownSlotReschedule(address, slot);
            query_returned_.store(true);
          } else {
            TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
                << "Query slot status from slotserver Returned, stream id:" << stream << ", from slotserver:" << address
                << ", slot: " << slot << ", status DOWN or do not have this slot, err code:" << code
                << ", call id:" << call_id << " but cur_call_id is:" << query_call_id_.load()
                << ", maybe kvserver handle request very very slowly.";
          }
        }
        // Reached for a report sent unasked with id 0 and for answers to queries, late ones
        // included. SetNoNeedQuerySlotStatus lets the repair thread send a load directly once the
        // slot has been down for more than three seconds.
        UpdateSlotState(slot, slotmasterpb::SlotStatus_State_DOWN);
        AddDownSlotToMap(slot);
        SetNoNeedQuerySlotStatus(slot);
        break;
      }
      case slotmasterpb::SlotStatus_State_UP:
        description = "slotserver load slot status UP";
        // UP starts the timer of the long-UP repair. The slot state is not changed, and a down
        // entry stays until READY is reported.
        AddUpSlotToMap(slot);
        answered("UP");
        break;
      case slotmasterpb::SlotStatus_State_READY:
        description = "slotserver load slot status READY";
        // READY ends the repair of a slot: the state is passed on for storing, and both timers are
        // removed.
        UpdateSlotState(slot, slotmasterpb::SlotStatus_State_READY);
        DeleteDownSlotFromMap(slot);
        DeleteUpSlotFromMap(slot);
        CheckSlotServerReportReadyIfOK(slot, address);
        answered("READY");
        break;
      case slotmasterpb::SlotStatus_State_READ_ONLY_DB:
        // This state and the next two are merely named for the log; a running migration can act on
        // them through CheckSlotIfMigrating below.
        description = "slotserver load slot status READ_ONLY_DB(for migrate out)";
        break;
      case slotmasterpb::SlotStatus_State_PRE_READY:
        description = "slotserver load slot status PRE_READY(for migrate in)";
        break;
      case slotmasterpb::SlotStatus_State_CLOSING:
        description = "slotserver close slot return CLOSING";
        break;
      case slotmasterpb::SlotStatus_State_REPAIRING:
        description = "slotserver slot return REPAIRING";
        // Recorded as the slot's state, while the up and down maps stay as they are; the same goes
        // for STOPPED.
        UpdateSlotState(slot, slotmasterpb::SlotStatus_State_REPAIRING);
        break;
      case slotmasterpb::SlotStatus_State_STOPPED:
        description = "slotserver repotr slot db stopped";
        UpdateSlotState(slot, slotmasterpb::SlotStatus_State_STOPPED);
        break;
      default:
        TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
            << "Received from Stream:" << stream << ", from slotserver:" << address
            << ", slot: " << slot << ", status info error:" << code
            << ", status code: " << state << ", maybe migrate stop io finished";
        break;
    }
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Received slotserver report slot status change info from slotserver Stream: "
        << stream << ", from slotserver:" << address << ", slot: " << slot
        << ", status code: " << state << ", status: " << description
        << ", err code:" << code << ", call id:" << call_id;
    // Runs for each status whose slot belongs to a space, also for states that changed nothing
    // above, since a migration may be waiting for just those.
    CheckSlotIfMigrating(address, slot, status, call_id);
  }
}

// ---- notices ----

void SlotServerRegisterService::NotifySlotServerLoadSlot(const std::string& server, int slot) {
  // The view is asked again because the slot may have moved since the caller decided on the load.
  // A load sent to a server that is not the owner could open the slot on two servers.
  const std::string owner = QuerySlotBelongsToWhichSlotServer(slot, true);
  if (owner != server) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "DownSlotReschedule should STOP, slot_server:" << server
        << " Can not takeover the slot, because the slot:" << slot << "already be takeover by slotserver:" << owner;
    return;
  }
  slotmasterpb::ExchangeSlotsResponse command;
  // Id 0 matches no query and no close, so the server's later report is handled as one sent
  // unasked.
  command.set_call_id(0);
  slotmasterpb::MigrateSlot* load = command.mutable_migrate_slot();
  // A migrate_slot that names to_server is a load. NotifySlotServerUnloadSlot leaves the field
  // out, and its command is a close.
  proto::HostFromText(server, load->mutable_to_server());
  load->add_slot_sn(slot);
  const rpc::StreamId stream = StreamOf(server);
  // EINVAL stands for a server without a stream, so both failures share one log line. Nothing is
  // retried here; a slot in the down map comes up again in a later repair pass.
  const int written = stream == rpc::INVALID_STREAM_ID ? EINVAL : WriteCommand(stream, command);
  if (written == 0) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "DownSlotReschedule notify slotserver:" << server << " load slot:" << slot << " by stream id:" << stream
        << ", write stream status:" << 0;
  } else {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "DownSlotReschedule notify slotserver:" << server << " load slot:" << slot << " by stream id:" << stream
        << ", failed, write stream status:" << written;
  }
}

// Sends a close and returns without waiting. Because of kReopenCallId, a DOWN or UNDEFINED answer
// makes HandleStreamMessage call NotifySlotServerLoadSlot, so for the slot's owner the close
// becomes a reopen, and for another server it stays a close. caller is text for the log.
void SlotServerRegisterService::NotifySlotServerUnloadSlot(const std::string& caller, const std::string& server,
                                                           int slot) {
  slotmasterpb::ExchangeSlotsResponse command;
  command.set_call_id(kReopenCallId);
  command.mutable_migrate_slot()->add_slot_sn(slot);
  const rpc::StreamId stream = StreamOf(server);
  const int written = stream == rpc::INVALID_STREAM_ID ? EINVAL : WriteCommand(stream, command);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << caller << " notify slotserver:" << server << " unload(close) slot: " << slot
      << " first, by stream id:" << stream << ", write stream status:" << written;
}

void SlotServerRegisterService::QuerySlotStatus(const std::string& server, int slot) {
  // The id is taken before the stream is looked up and becomes the current one, so answers to
  // earlier queries count as late from now on. fetch_add returns the old value: with 57 stored,
  // this query goes out as 58.
  const uint64_t call_id = query_call_id_.fetch_add(1) + 1;
  slotmasterpb::ExchangeSlotsResponse command;
  command.set_call_id(call_id);
  command.mutable_get_slot_status()->add_slot_sn(slot);
  const rpc::StreamId stream = StreamOf(server);
  // No answer can come in this case. RescheduleDownSlots notices that by counting passes and gives
  // up at kQueryGiveUpPasses.
  if (stream == rpc::INVALID_STREAM_ID) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "QuerySlotStatus call id:" << call_id << " to slotserver:" << server << " query slot:" << slot
        << " status by stream id:" << stream << " is invalid, may slotserver not registerd";
    return;
  }
  const int written = WriteCommand(stream, command);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "QuerySlotStatus call id:" << call_id << " to slotserver:" << server << " query slot:" << slot
      << " status by stream id:" << stream << ", write stream status:" << written;
}

void SlotServerRegisterService::DownSlotReschedule(const std::string& server, int slot) {
  NotifySlotServerUnloadSlot("DownSlotReschedule", server, slot);
}

// ---- slot reports in keep-alives ----

void SlotServerRegisterService::CheckHeartBeatReportSlot(const ServerAddress& addr, const std::string& address,
                                                         int slot, int state) {
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  SpaceID slot_space = 0;
  ServerAddress holder;
  // One search for the slot's space and holder: a keep-alive reports every slot of its server. A slot
  // that no server manages has the empty owner, which the reporter never is.
  const bool held = space_mgr != nullptr && space_mgr->QuerySlotOwner(slot, &slot_space, &holder);
  const bool own = held && holder == addr;
  const std::string owner = held ? holder.as_str() : std::string();
  // A number outside the enumeration is treated as UNDEFINED and so lands in the default branch,
  // together with READ_ONLY_DB and PRE_READY.
  switch (KnownState(state) ? state : slotmasterpb::SlotStatus_State_UNDEFINED) {
    case slotmasterpb::SlotStatus_State_READY:
      if (own) {
        // Memory only: every keep-alive repeats the READY of every slot its server holds, and a
        // write per report would put the whole cluster's slot count to the coordinator each period.
        // The durable state follows the stream's reports, which change it.
        space_mgr->UpdateSlotState(slot_space, slot, AdaptiveSlotState(slotmasterpb::SlotStatus_State_READY));
        DeleteDownSlotFromMap(slot);
        DeleteUpSlotFromMap(slot);
      } else if (!SlotIsMigrating(slot)) {
        TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
            << "slotserver:" << address << " Keepalive, report slot:" << slot << ", status:" << 3
            << ", should be takeover by:" << owner;
        // The close carries kReopenCallId, but no load follows for this server: its answer reaches
        // NotifySlotServerLoadSlot, which finds another owner and stops.
        NotifySlotServerUnloadSlot("Heatbeat view check,", address, slot);
      }
      break;
    case slotmasterpb::SlotStatus_State_DOWN:
      // Logged and otherwise left to the stream's reports, whose call id decides between a load, a
      // close and a new down entry.
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "slotserver:" << address << " Keepalive, report slot:" << slot << ", down status:" << 1;
      break;
    case slotmasterpb::SlotStatus_State_UP:
      // Only a slot some server manages: the up map of slots of no view would grow with every report.
      if (held) AddUpSlotToMap(slot);
      break;
    case slotmasterpb::SlotStatus_State_CLOSING:
    case slotmasterpb::SlotStatus_State_REPAIRING:
    case slotmasterpb::SlotStatus_State_STOPPED:
      break;
    default:
      // A slot in a migration's own states is left to the migration while it runs.
      if (own && !SlotIsMigrating(slot)) {
        TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
            << "slotserver:" << address << " Keepalive, report slot:" << slot << ", NOT Expected status:" << state;
        // The owner holds the slot in a state that is not expected outside a migration, so it is
        // told to close it and, through its answer, to load it again.
        NotifySlotServerUnloadSlot("Heatbeat view check", address, slot);
      }
      break;
  }
}

// Without a migration service no slot counts as migrating.
bool SlotServerRegisterService::SlotIsMigrating(int slot) const {
  MigrateSlotsService* migration = Tessaron::GetInstance()->migrate_slots_service();
  return migration != nullptr && migration->CheckSlotIfDoingMigrate(slot);
}

// With slots 4, 5 and 6 in the view and a report of 4 and 6, slot 5 is entered as down and marked
// to be asked about. The down time of a slot already in the map is kept. A report longer than the
// view marks nothing as long as the view's slots are all in it.
void SlotServerRegisterService::HandleHeartBeatReportLessSlots(const std::string& address,
                                                               const std::vector<int>& reported,
                                                               const std::vector<int>& view) {
  // A set rather than a scan per slot: a keep-alive may list many slots.
  const std::unordered_set<int> listed(reported.begin(), reported.end());
  for (int slot : view) {
    if (listed.count(slot) != 0) continue;
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "slotserver:" << address << " do not report slot:" << slot;
    SetNeedQuerySlotStatus(slot);
    AddHeatbeatDownSlotToMap(slot);
  }
}

// ---- slot allocation ----

void SlotServerRegisterService::HandleAllocSlotsAccordingView(const std::string& address,
                                                              rpc::StreamId stream_id) {
  // Called with a stream from ExchangeSlots and with INVALID_STREAM_ID from CheckHeartBeatsOnce. A
  // call that finds the space complete while the first allocation is pending handles the whole
  // space; otherwise slots are sent to the one server whose stream was opened.
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  const ServerAddress addr(address);
  SpaceID space = 0;
  if (space_mgr == nullptr || !space_mgr->GetSlotServerSpace(addr, &space)) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "slotsever " << address << " belongs to no space any more, no slots to allocate.";
    return;
  }
  std::vector<int> slots;
  int64_t version = 0;
  const common::Error listed = space_mgr->ListServerSlots(space, addr, &slots, &version);
  if (!listed.Ok()) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "slotsever " << address << " get takeover slots failed, err code:" << listed.Code()
        << ", msg:" << listed.Message() << ", version:" << version << ".";
    return;
  }
  const uint32_t registered = GetSpaceRegisteredSlotserverSize(space);
  const uint32_t need = GetSpaceNeedCheckSlotserverSize(space);
  if (registered >= need) {
    bool pending = true;
    // The exchange succeeds for a single caller however many servers arrive at once, so the first
    // allocation is not run twice for one setting of the flag.
    if (first_alloc_pending_.compare_exchange_strong(pending, false)) {
      // Without reported slots there is nothing to reconcile, and the view can be sent out as it
      // is. Otherwise the reports are compared with the view first.
      if (AllSlotserverReportNoSlots(space)) {
        AllocSlotsToAllSlotservers(space);
      } else {
        CheckReportSlotStatusAndHandle(space);
      }
      return;
    }
  }
  if (!first_alloc_pending_.load() && stream_id != rpc::INVALID_STREAM_ID &&
      GetSlotServerReportSlotsStatus(address).size() != slots.size()) {
    AllocateSlotsToSlotServer(space, address);
    return;
  }
  if (stream_id != rpc::INVALID_STREAM_ID) {
    // Also taken while the first allocation is still pending, or when the reported count equals
    // the view's: a server with a fresh stream is told its slots at once.
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "slotsever:" << address << " register(include exchangeslots), stream id:" << stream_id
        << " alloc slots this moment.";
    AllocateSlotsToSlotServer(space, address);
    return;
  }
  TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
      << "slotsever:" << address << " faulted, normal fault, already alloc slots to another slotservers.";
}

// A server without a stored report counts like one with an empty report. One reported slot is
// enough for false, which sends the first allocation through CheckReportSlotStatusAndHandle.
bool SlotServerRegisterService::AllSlotserverReportNoSlots(SpaceID space_id) const {
  std::vector<ServerStatus> servers;
  int64_t version = 0;
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  if (space_mgr != nullptr) space_mgr->ListSlotServer(space_id, &servers, &version);
  std::shared_lock<std::shared_mutex> lock(report_slot_status_mtx_);
  for (const ServerStatus& server : servers) {
    auto it = report_slot_status_map_.find(server.addr.as_str());
    if (it != report_slot_status_map_.end() && !it->second.empty()) return false;
  }
  return true;
}

void SlotServerRegisterService::AllocSlotsToAllSlotservers(SpaceID space_id) {
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  if (space_mgr == nullptr) return;
  std::vector<ServerStatus> servers;
  int64_t version = 0;
  space_mgr->ListSlotServer(space_id, &servers, &version);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Current space:" << space_id
      << " all kvservers is first finished to register(include exchangeslots) to tessaron "
         "or all "
      << servers.size()
      << " kvserver restarted, need to alloc slots to all kvserver according to view version:" << version << ".";
  // The outcome arrives in the callback, which captures nothing and just logs, so it does not
  // depend on this object still being there.
  space_mgr->NoticeSpaceSlotServersLoadSlots(space_id, [](common::Error err) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "AllocSlotsToAllSlotservers  notice slotservers load slots result:" << err.Code()
        << ", msg:" << err.Message();
  });
}

void SlotServerRegisterService::AllocateSlotsToSlotServer(SpaceID space_id, const std::string& address) {
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  if (space_mgr == nullptr) return;
  const uint64_t start_us = NowUs();
  // The callback may outlive this call, so it holds copies of the address and the start time and
  // no pointer to the service.
  space_mgr->SlotServerExchangeSlots(space_id, ServerAddress(address), [start_us, address](common::Error err) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "finish AllocateSlotsToSlotServer  notice slotserver:" << address << " load slots result:" << err.Code()
        << ", msg:" << err.Message() << ", time cost:" << NowUs() - start_us << " us.";
  });
}

// ---- down-slot repair ----

void SlotServerRegisterService::FixDownSlotsThreadStart() {
  if (fix_down_slots_thread_.joinable()) {
    TARN_LOG(qz_logger, info) << "fix down slots thread already start...";
    return;
  }
  // Cleared before the thread is created; a flag left from an earlier stop would end the new loop
  // at its first test.
  stop_fix_down_slots_.store(false);
  fix_down_slots_thread_ = std::thread([this] { FixDownSlotsThread(); });
}

void SlotServerRegisterService::FixDownSlotsThreadStop() {
  TARN_LOG(qz_logger, info) << "Recived CMD:stop fix down slots thread..";
  {
    // Set under the mutex of the idle wait, so that the stop cannot slip in between the test of
    // the flag and the wait.
    std::lock_guard<std::mutex> lock(fix_down_slots_stop_mtx_);
    stop_fix_down_slots_.store(true);
  }
  fix_down_slots_stop_cv_.notify_all();
  if (fix_down_slots_thread_.joinable()) fix_down_slots_thread_.join();
  TARN_LOG(qz_logger, info) << "tessaron alread stop fix down slots thread.";
}

void SlotServerRegisterService::FixDownSlotsThread() {
  TARN_LOG(qz_logger, info) << "Enter tessaron fix spaces down slots thread";
  // One second, ended early by a stop (a wait, not steps of sleep: a standby wakes once a second).
  auto idle = [this] {
    std::unique_lock<std::mutex> lock(fix_down_slots_stop_mtx_);
    fix_down_slots_stop_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_fix_down_slots_.load(); });
  };
  while (true) {
    if (stop_fix_down_slots_.load()) {
      TARN_LOG(qz_logger, info) << "tessaron fix down slots thread exit.";
      return;
    }
    if (!Tessaron::GetInstance()->IsLeader()) {
      idle();
      continue;
    }
    // No idle wait follows here: RescheduleDownSlots begins with a pause of its own, which keeps
    // this loop from spinning while slots are down. Long-UP slots get their turn when nothing is
    // down.
    if (ExistDownSlot()) {
      RescheduleDownSlots();
      continue;
    }
    CheckAndFixLongTimeUpSlots();
    idle();
  }
}

// One pass of the repair. Slots that are down for more than three seconds and not migrating are
// split in two: those whose server reported DOWN get a load, and if there were such slots the pass
// ends there. Otherwise one random slot is asked about. HandleStreamMessage acts on the answer and
// sets query_returned_, which together with reschedule_cycle_count_ carries the progress from one
// pass to the next.
void SlotServerRegisterService::RescheduleDownSlots() {
  auto sleep = [this](std::chrono::milliseconds pause) {
    // repair_sleep_ takes the place of the real sleep when it is set; both pauses of the pass go
    // through it.
    if (repair_sleep_) {
      repair_sleep_(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  };
  sleep(std::chrono::milliseconds(100));
  // A copy, taken briefly: the pass pauses and writes to streams, and holding the lock meanwhile
  // (even shared, the pass repeating at once) starves the keep-alives and reports that change the
  // records, until their servers miss heartbeats.
  std::map<int, SteadyClock::time_point> down;
  {
    std::shared_lock<std::shared_mutex> lock(slot_map_mtx_);
    down.insert(down_slot_map_.begin(), down_slot_map_.end());
  }
  const uint64_t id = query_call_id_.load();
  if (down.empty()) {
    TARN_LOG(qz_logger, info) << "Nice! No down status slot, RescheduleDownSlots this cycle_count:"
                              << reschedule_cycle_count_.load()
                              << " and slotserver already return the query slot status request, call id:" << id;
    // Nothing is down any more, so a query still in flight is forgotten. Otherwise the next slot
    // to go down would first have to wait for that old answer.
    reschedule_cycle_count_.store(0);
    query_returned_.store(false);
    return;
  }
  const size_t n = down.size();
  std::vector<int> all;
  for (const auto& entry : down) all.push_back(entry.first);
  const std::string list = SlotsText(all);
  const SteadyClock::time_point now = steady_now_();
  std::vector<int> long_down;
  for (const auto& [slot, since] : down) {
    if (SlotIsMigrating(slot)) {
      TARN_LOG(qz_logger, info) << "slot:" << slot << " is doing migrating, skip temporarily...";
      continue;
    }
    if (now - since > kDownBeforeRepair) long_down.push_back(slot);
  }
  if (long_down.empty()) {
    TARN_LOG(qz_logger, info) << "RescheduleDownSlots total down slots size:" << n << ", these slots:" << list
                              << ", no slot down over 3 seconds, no need reschedule.";
    return;
  }
  std::vector<int> direct;
  std::vector<int> query;
  for (int slot : long_down) {
    if (NoNeedQuerySlotStatus(slot)) {
      direct.push_back(slot);
      // Turned back to asking, so a direct load is tried once; if the slot is still down on a
      // later pass, its server is queried.
      SetNeedQuerySlotStatus(slot);
      TARN_LOG(qz_logger, info) << "RescheduleDownSlots total down slots size:" << n << ", these slots:" << list
                                << ", now direct notify slotserver load slot:" << slot << ".";
      NotifySlotServerLoadSlot(QuerySlotBelongsToWhichSlotServer(slot, true), slot);
    } else {
      query.push_back(slot);
    }
  }
  if (!direct.empty()) {
    // The loads get half a second to take effect, and slots that need a query are left to a later
    // pass.
    sleep(std::chrono::milliseconds(500));
    return;
  }
  const uint64_t cycles = reschedule_cycle_count_.load();
  // A count other than 0 without an answer means that a query is in flight, so no second one is
  // sent. The pass adds one to the count; at kQueryGiveUpPasses the count returns to 0, and the
  // next pass can pick a slot again.
  if (cycles != 0 && !query_returned_.load()) {
    TARN_LOG(qz_logger, info) << "RescheduleDownSlots this cycle_count:" << cycles
                              << ", do not return the query slot status request ,call id:" << id
                              << ", total down slots size:" << n << ", these slots:" << list;
    const uint64_t next = cycles + 1;
    reschedule_cycle_count_.store(next);
    if (next >= kQueryGiveUpPasses) {
      TARN_LOG(qz_logger, info) << "RescheduleDownSlots this cycle_count:" << next
                                << ", do not return the query slot status request ,call id:" << id
                                << ", total down slots size:" << n << ", these slots:" << list
                                << ", maybe slotserver handle slot very slowly, try anthoer slot";
      reschedule_cycle_count_.store(0);
    }
    return;
  }
  if (query_returned_.load()) {
    TARN_LOG(qz_logger, info) << "RescheduleDownSlots this cycle_count:" << cycles
                              << " and slotserver already return the query slot status request, call id:" << id;
    // Both are reset together: the count is raised again by the new query below, and the cleared
    // flag makes later passes wait for that query's answer instead of taking the old one for it.
    reschedule_cycle_count_.store(0);
    query_returned_.store(false);
  }
  int slot = query.front();
  {
    std::lock_guard<std::mutex> rng_lock(repair_rng_mtx_);
    // The distribution includes both ends, hence size() - 1. query is not empty here, since
    // long_down was not and direct is. The random choice keeps one slot whose server does not
    // answer from blocking the others. The mutex guards the engine, which changes with each draw.
    slot = query[std::uniform_int_distribution<size_t>(0, query.size() - 1)(repair_rng_)];
  }
  // Stored before the query goes out, because an empty answer has to find its slot here.
  querying_slot_.store(slot);
  const std::string owner = QuerySlotBelongsToWhichSlotServer(slot, true);
  // The count is still 0 at this point, so no query counts as in flight and the next pass chooses
  // again.
  if (owner.empty()) {
    TARN_LOG(qz_logger, error) << "RescheduleDownSlots no slotserver takeover slot:" << slot << ".";
    return;
  }
  const uint64_t count = reschedule_cycle_count_.fetch_add(1) + 1;
  TARN_LOG(qz_logger, info) << "RescheduleDownSlots this turn found:" << slot << " down, belongs to:" << owner
                            << ", total down slots size:" << n << ", these slots:" << list
                            << ", cycle_count:" << count << ", call id:" << id;
  QuerySlotStatus(owner, slot);
}

void SlotServerRegisterService::CheckAndFixLongTimeUpSlots() {
  std::map<int, SteadyClock::time_point> up;
  {
    std::shared_lock<std::shared_mutex> lock(slot_map_mtx_);
    up.insert(up_slot_map_.begin(), up_slot_map_.end());
  }
  if (up.empty()) {
    TARN_LOG(qz_logger, debug) << "Nice, current no UP state slots";
    return;
  }
  // 50 seconds apply without a configuration. The configuration lock is released before the loop,
  // which writes to streams.
  int64_t timeout_s = 50;
  if (configs_ != nullptr) {
    std::shared_lock<std::shared_mutex> guard(MasterConfig::GetInstance()->lock());
    timeout_s = configs_->long_time_no_ready_slot_timeout;
  }
  const SteadyClock::time_point now = steady_now_();
  for (const auto& [slot, since] : up) {
    if (SlotIsMigrating(slot)) {
      TARN_LOG(qz_logger, info) << "slot:" << slot << " is doing migrating, skip temporarily...";
      continue;
    }
    // With a timeout of 50, a slot that has been UP for exactly 50 seconds is left alone; past
    // that it is closed.
    if (now - since <= std::chrono::seconds(timeout_s)) continue;
    TARN_LOG(qz_logger, info) << "slot:" << slot << " is UP status for " << timeout_s << "s.";
    // The close starts a reopen on the owner. The up entry stays until a report removes it, so the
    // notice is repeated on later passes while the server does not answer.
    NotifySlotServerUnloadSlot("CheckAndFixLongTimeUpSlots", QuerySlotBelongsToWhichSlotServer(slot, true), slot);
  }
}

// Takes no lock itself, because locking a shared mutex again in the thread that already holds it
// is undefined. In the view check the result decides about a warning, not about the commands sent.
bool SlotServerRegisterService::CheckIfSlotserverReportSlot(const std::string& server, int slot) const {
  // Called with report_slot_status_mtx_ held shared by the view check.
  auto it = report_slot_status_map_.find(server);
  if (it == report_slot_status_map_.end()) return false;
  for (const slotmasterpb::SlotStatus& status : it->second) {
    if (static_cast<int>(status.slot_sn()) == slot) {
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "View check slotserver:" << server << " report slot:" << slot
          << " status:" << static_cast<int>(status.state());
      return true;
    }
  }
  return false;
}

// Compares the slots reported at registration with the view and then has the space's servers load
// theirs. The shared lock is held throughout, so a registration that wants to store its report
// waits until this is done.
void SlotServerRegisterService::CheckReportSlotStatusAndHandle(SpaceID space_id) {
  std::shared_lock<std::shared_mutex> lock(report_slot_status_mtx_);
  std::vector<ServerStatus> servers;
  int64_t version = 0;
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  if (space_mgr != nullptr) space_mgr->ListSlotServer(space_id, &servers, &version);
  std::unordered_set<std::string> listed;
  for (const ServerStatus& server : servers) listed.insert(server.addr.as_str());
  for (const auto& [server, records] : report_slot_status_map_) {
    // The reports of servers from all spaces share one map; those outside this space are passed
    // over.
    if (listed.count(server) == 0) continue;
    for (const slotmasterpb::SlotStatus& record : records) {
      const int slot = static_cast<int>(record.slot_sn());
      const int state = static_cast<int>(record.state());
      const std::string owner = QuerySlotBelongsToWhichSlotServer(slot, true);
      const bool ready = state == slotmasterpb::SlotStatus_State_READY;
      if (owner != server) {
        if (ready) {
          TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
              << "View check, query view show:" << owner << " mange slot:" << slot << ", but slotserver:" << server
              << " report this slot Ready(status:" << 3 << ").";
          if (!CheckIfSlotserverReportSlot(owner, slot)) {
            TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
                << "View check, query view show:" << owner << " mange slot:" << slot << ",slotserver:" << server
                << " report this slot Ready(status:" << 3 << "), but in this case slotserver" << owner
                << " not report slot...";
          }
          // Example: the view gives slot 7 to A, and B reports it READY. Both are told to close
          // it. A's answer brings a load, since A is the owner, and B's answer does not, so the
          // slot ends up open on A alone.
          NotifySlotServerUnloadSlot("View check,", owner, slot);
          NotifySlotServerUnloadSlot("View check,", server, slot);
          // In the down map the slot is followed by the repair thread, in case an answer to the
          // close does not come.
          AddDownSlotToMap(slot);
        } else if (state == slotmasterpb::SlotStatus_State_UP) {
          // Neither closed nor marked as down here. If this server later reports the slot READY in
          // a keep-alive while another one owns it, CheckHeartBeatReportSlot sends the close.
          TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
              << "View check, query view show:" << owner << " mange slot:" << slot << ", lotserver:" << server
              << " report this slot status(UP):" << 2 << ", no need handle, skip...";
        } else {
          TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
              << "View check, query view show:" << owner << " mange slot:" << slot << ", but slotserver:" << server
              << " report this slot status:" << state << ", notify this slotserrver close this slot.";
          NotifySlotServerUnloadSlot("View check,", server, slot);
          AddDownSlotToMap(slot);
        }
      } else if (ready) {
        TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
            << "View check, query view show:" << owner << " mange slot:" << slot << ", slotserver:" << server
            << " report this slot status:" << state << " is correct.";
      } else {
        TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
            << "View check, query view show:" << owner << " mange slot:" << slot << ", slotserver:" << server
            << " report this slot status:" << state
            << ", maybe the migrate from slotserver, notify this slotserrver close this "
               "slot.";
        // The right server has the slot, but not READY. The close and the load that follows its
        // answer open the slot anew.
        NotifySlotServerUnloadSlot("View check,", server, slot);
        AddDownSlotToMap(slot);
      }
    }
  }
  // Sent after the closes, so that by the time the loads go out, the servers have already been
  // told to give up the slots that conflict with the view.
  AllocSlotsToAllSlotservers(space_id);
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
