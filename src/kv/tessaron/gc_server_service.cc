// GC-server registration, keep-alive, unregistration, heartbeat check and restore; see
// gc_server_service.h.
#include "kv/tessaron/gc_server_service.h"

#include <exception>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "common/assertion.h"
#include "common/error.h"
#include "errno.pb.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/gc_task_mgr.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/region_handlers.h"
#include "kv/tessaron/space/server_address.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_common.h"
#include "kv/tessaron/tessaron_conf.h"
#include "kv/tessaron/write_outcome.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/endpoint.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;

namespace {

constexpr char kNotInSpaceMsg[] = "this gcserver not found in any space.";
constexpr char kCoordinatorExceptionMsg[] = "coodinator exception.";

// The cast is unchecked: the handlers must be called with an rpc::Controller, from which they take
// the log id, the remote side and the attachment.
const rpc::Controller* AsRpc(const google::protobuf::RpcController* controller) {
  return static_cast<const rpc::Controller*>(controller);
}

// The space guard: true when an operator added the GC server to a space.
bool CheckGcServerSpace(const ServerAddress& addr, const std::string& text, slotmasterpb::ResponseHeader* header) {
  // A master without a space manager answers like one that does not find the server: the call is
  // refused, not admitted by default.
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  uint32_t space_id = 0;
  if (space_mgr != nullptr && space_mgr->GetGcServerSpace(addr, &space_id)) return true;
  proto::SetError(error::kQzGcserverNotInSpace, kNotInSpaceMsg, header);
  TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
      << "gcserver " << text << " is Not added to any space.";
  return false;
}

// Leader, then the caller's address, then its space; false after the refusal is in the header.
bool AdmitGcServer(google::protobuf::RpcController* controller, const slotmasterpb::Host& host, const char* method,
                   const ServerAddress& addr, const std::string& text, slotmasterpb::ResponseHeader* header) {
  // The order decides which refusal the caller sees: a master that is not the leader answers so
  // before it looks at the address or at its own space model.
  if (!CheckTessaronIfLeader(controller, header, method, text)) return false;
  if (!CheckPeerAddress(controller, host, method, header)) return false;
  return CheckGcServerSpace(addr, text, header);
}

void UpdateSpaceState(const ServerAddress& addr, ServerState state) {
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  // Its error is logged by the space model; the registration stands either way.
  if (space_mgr != nullptr) space_mgr->UpdateGcServerStatus(addr, state);
}

void ForgetTasks(const std::string& text) {
  // The shared pointer keeps the task manager alive for the length of the call, even if the master
  // lets go of it meanwhile.
  std::shared_ptr<GcTaskMgr> tasks = Tessaron::GetInstance()->gc_task_mgr_shared();
  if (tasks) tasks->CleanGcServerTaskInfo(text);
}

}  // namespace

// The records take their time from the same clock that stamps the heartbeats.
GCServerServiceImpl::GCServerServiceImpl() : records_([] { return MonotonicSeconds(); }) {}

// The periodic check calls into this object through a captured `this`, so its thread must have
// ended before the members go.
GCServerServiceImpl::~GCServerServiceImpl() { HeartBeatCheckJoin(); }

// Puts `value` under the server's registration key and brackets the put with WriteStarts and
// WriteEnds, which is how records_ learns what the key holds. A failure reaches the caller in two
// ways: an error the coordinator answered is in the result, while a missing client or a throwing
// wait comes out as an exception. Each caller therefore needs both an error branch and a catch.
coord::PutResult GCServerServiceImpl::WriteRegistration(const std::string& gc_server, const char* value) {
  // Thrown before WriteStarts, so no write is left open in records_.
  if (!coordinator_client_) throw std::runtime_error("no coordinator client");
  const std::string key = keys::kRegisterGcServer + gc_server;
  const std::string word = value;
  records_.WriteStarts(gc_server);
  coord::PutResult put;
  try {
    // Get() blocks the calling thread until the coordinator has answered, so callers must not hold
    // a lock that a keep-alive needs.
    put = coordinator_client_->kv()->Put(ToBytes(key), coord::Slice<unsigned char>(value), {}).Get();
    // The registration word is put whole: what the key holds now decides an answer of unknown outcome.
    put.error = SettlePutAnswer(coordinator_client_->kv(), key, value, put.error);
  } catch (...) {
    // Each WriteStarts needs its WriteEnds, also on this path; the null word says that this write
    // gives no knowledge of what the key holds.
    records_.WriteEnds(gc_server, nullptr, 0);
    throw;
  }
  // The word is passed on only when the settled answer is a success. Holds() builds on it when
  // Register and Depart decide to skip a write, so a word not known to be stored must not be
  // reported here.
  records_.WriteEnds(gc_server, put.error.Ok() ? &word : nullptr, put.revision);
  return put;
}

// Asks records_ for one of the writes the server may cause per window. On false the refusal is in
// the header as rpc::ELIMIT and the caller must return without writing. KeepAlive asks records_
// directly, because there a refusal only postpones the restore and is no error for the server;
// RecordFault, which the master starts itself, does not ask.
bool GCServerServiceImpl::TakeCallWrite(const std::string& gc_server, const char* verb,
                                        slotmasterpb::ResponseHeader* header) {
  // Every write is a revision etcd keeps until its compaction; a real server registers at start and
  // after a fault, and leaves once.
  if (records_.TakeWrite(gc_server)) return true;
  proto::SetError(rpc::ELIMIT,
                  "GC server " + gc_server + " " + verb + " more than " +
                      std::to_string(KnownRecords::kWritesPerWindow) + " times in " +
                      std::to_string(KnownRecords::kWindowS) + " seconds",
                  header);
  TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
      << "gcserver: " << gc_server << " refused, it " << verb << " " << KnownRecords::kWritesPerWindow
      << " times in " << KnownRecords::kWindowS << " seconds";
  return false;
}

// The configured value is read anew on each call under the configuration's shared lock, so a
// changed TTL counts from the next check on. Without a configuration object the member's value
// applies.
int64_t GCServerServiceImpl::KeepaliveTtlMs() const {
  if (configs_ == nullptr) return keepalive_ttl_ms_;
  std::shared_lock<std::shared_mutex> guard(MasterConfig::GetInstance()->lock());
  return configs_->qz_gc_keepalive_ttl_ms;
}

// The silence after which a server is recorded as "fault": the TTL plus the grace. With a TTL of
// 30000 ms and a grace of 10000 ms, for example, it is 40000 ms. It is built from another setting
// than KeepaliveTtlMs, so the two limits move independently.
int64_t GCServerServiceImpl::FaultThresholdMs() const {
  // The slot servers' keep-alive TTL, as GC servers have always been judged by it.
  int64_t slot_server_ttl_ms = common::Configs("tessaron").qz_keepalive_ttl_ms;
  if (configs_ != nullptr) {
    std::shared_lock<std::shared_mutex> guard(MasterConfig::GetInstance()->lock());
    slot_server_ttl_ms = configs_->qz_keepalive_ttl_ms;
  }
  return slot_server_ttl_ms + fault_grace_ms_;
}

// ---- RPC handlers ----

void GCServerServiceImpl::Register(google::protobuf::RpcController* controller,
                                   const slotmasterpb::GCServerRegisterRequest* request,
                                   slotmasterpb::GCServerRegisterResponse* response, google::protobuf::Closure* done) {
  // The guard runs `done`, which sends the reply, on every way out of the handler; the response
  // must therefore be complete before any return.
  rpc::ClosureGuard guard(done);
  const rpc::Controller* cntl = AsRpc(controller);
  const ServerAddress addr = HostAddress(request->host());
  // This text is the server's key in the heartbeat table, the fault table and records_, and the
  // tail of its coordinator key. A different spelling in one place would split the server into
  // two.
  const std::string text = addr.as_str();
  TARN_LOG(qz_logger, debug) << "Received gcserver Register request[log_id=" << cntl->log_id() << "] from "
                             << rpc::endpoint2str(cntl->remote_side()) << ", gcserver(ip:port):" << text
                             << " (attached=" << AttachmentForLog(cntl->request_attachment()) << ")";
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  // Creates the error field up front, so the reply carries one whichever path is taken.
  header->mutable_err();
  if (!AdmitGcServer(controller, request->host(), "Register", addr, text, header)) return;

  // Both conditions are needed: a server still in the fault table has to go through the full path,
  // because that is where its entry is erased.
  const bool unchanged = records_.Holds(text, "normal") && !fault_gcservers_.Contains(text);
  // Asked before the heartbeat table is touched, so a refused registration does not count as a
  // sign of life.
  if (!unchanged && !TakeCallWrite(text, "registers", header)) return;
  const int64_t now = MonotonicSeconds();
  // The server is watched from here on, before its "normal" is written. If that write fails and
  // the server then stays silent, the heartbeat check still finds it.
  if (!heartbeat_records_.TryEmplace(text, now)) {
    // Another thread may have erased the entry since TryEmplace found it; the log line then shows
    // 0.
    const int64_t last = heartbeat_records_.Find(text).value_or(0);
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "Received gcserver " << text << " REGISTER request again"
        << ", last ping time is " << last;
    heartbeat_records_.InsertOrAssign(text, now);
  }
  if (unchanged) {
    // The key says "normal" already, as this leader wrote or listed it: writing it again would only
    // add a revision per call.
    header->mutable_err()->set_code(0);
    UpdateSpaceState(addr, kServerState_Normal);
    TARN_LOG(qz_logger, debug) << "gcserver: " << text << " registered again, its record unchanged";
    return;
  }
  try {
    const coord::PutResult put = WriteRegistration(text, "normal");
    if (!put.error.Ok()) {
      proto::SetError(put.error.Code(), put.error.Message(), header);
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "gcserver: " << text << " register it to tessaron failed, Error: code=" << put.error.Code()
          << ", msg=" << put.error.Message();
      return;
    }
    header->mutable_err()->set_code(0);
    // Erased only after "normal" is stored. When the put fails, a server that was "fault" or "out"
    // stays in the table and its next keep-alive tries the write again.
    fault_gcservers_.Erase(text);
    TARN_LOG(qz_logger, debug) << "gcserver: " << text << " register it to tessaron success, Result: revision="
                               << put.revision << ", prev_kv=" << put.prev_kv.value.string();
    UpdateSpaceState(addr, kServerState_Normal);
  } catch (const std::exception& e) {
    // A failed wait gets a code of its own here, whereas an error answered by the coordinator is
    // passed on above with its code and message.
    proto::SetError(error::kQzTessaronGetWriteDataFromCoodinatorException, kCoordinatorExceptionMsg, header);
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Register gcserver " << text
        << " to coordinator(ie. write gcserver's status normal to coordinator) failed: " << e.what();
  }
}

// Does three things in order: stamps the heartbeat, writes "normal" back for a server in the fault
// table, and tells the server the configuration version of its space. A failed write does not undo
// the stamp, and the version is still sent.
void GCServerServiceImpl::KeepAlive(google::protobuf::RpcController* controller,
                                    const slotmasterpb::GCServerKeepAliveRequest* request,
                                    slotmasterpb::GCServerKeepAliveResponse* response,
                                    google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  // Taken on entry, so the time spent in the admission checks or waiting for the coordinator does
  // not make the server look more recent than its call was.
  const int64_t now = MonotonicSeconds();
  const rpc::Controller* cntl = AsRpc(controller);
  const ServerAddress addr = HostAddress(request->host());
  const std::string text = addr.as_str();
  TARN_LOG(qz_logger, trace) << "Recived gcserver:" << text << " heartbeat."
                             << " (attached=" << AttachmentForLog(cntl->request_attachment()) << ")";
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  header->mutable_err();
  if (!AdmitGcServer(controller, request->host(), "KeepAlive", addr, text, header)) return;
  // Success is the default, and only a failed restore replaces it below. A restore held back by
  // the write bound thus still answers 0 while the server stays in the fault table.
  header->mutable_err()->set_code(0);

  // Modify touches an existing entry only. The entry is missing for a server this leader has not
  // yet heard from, and for one that unregistered and yet keeps alive; the latter is also in the
  // fault table as "out", so the restore below brings it back to "normal".
  if (!heartbeat_records_.Modify(text, [now](int64_t& time) { time = now; })) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Recived gcserver:" << text << " heartbeat, but its record not exist in mem, maybe tessaron restarted, "
        << " so update its heartbeat record in mem."
        << " (attached=" << AttachmentForLog(cntl->request_attachment()) << ")";
    // Another call may have added the entry since Modify missed it; the second step then
    // overwrites that entry's time.
    if (!heartbeat_records_.TryEmplace(text, now)) heartbeat_records_.InsertOrAssign(text, now);
  }

  // TakeWrite is reached only for a server in the fault table, so ordinary heartbeats use up none
  // of the bound. The table is asked again in the next branch: if another call restored the server
  // in between, nothing is written.
  if (fault_gcservers_.Contains(text) && !records_.TakeWrite(text)) {
    // Bounded with Register's and UnRegister's writes, so that leaving and keeping alive in a loop
    // adds no revision per call; a later keep-alive restores it.
    TARN_LOG(qz_logger, debug) << "gcserver KeepAlive restore " << text << " held back: its writes are at the bound";
  } else if (fault_gcservers_.Contains(text)) {
    // The server leaves the fault table only once "normal" is written; a failed write is retried by
    // its next keep-alive instead of leaving a live server "fault" for good.
    try {
      const coord::PutResult put = WriteRegistration(text, "normal");
      if (!put.error.Ok()) {
        proto::SetError(put.error.Code(), put.error.Message(), header);
        TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
            << "gcserver KeepAlive restore " << text << " Error: code=" << put.error.Code()
            << ", msg=" << put.error.Message();
      } else {
        header->mutable_err()->set_code(0);
        TARN_LOG(qz_logger, debug) << "gcserver KeepAlive Result: revision=" << put.revision
                                   << ", prev_kv=" << put.prev_kv.value.string();
        UpdateSpaceState(addr, kServerState_Normal);
        // Last step of the restore: while the entry stands, the heartbeat check passes over this
        // server and a repeated keep-alive would try the write again.
        fault_gcservers_.Erase(text);
        TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
            << "fault gcserver: " << text << " restore heartbeat, become normal";
      }
    } catch (const std::exception& e) {
      proto::SetError(error::kQzTessaronGetWriteDataFromCoodinatorException, kCoordinatorExceptionMsg, header);
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "gcserver KeepAlive restore " << text << " failed: " << e.what();
    }
  }

  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  // Admission has already found the server through the space manager, so a null pointer here would
  // mean that the master is being taken apart under a running call.
  TARN_ASSERT(space_mgr != nullptr);
  uint32_t space_id = 0;
  if (space_mgr->GetGcServerSpace(addr, &space_id)) {
    const int64_t version = space_mgr->GetSpaceConfigVersion(space_id);
    // The field stays unset when no positive version is known, so the server cannot take 0 or a
    // negative number for a version.
    if (version > 0) response->set_space_config_version(version);
  }
}

void GCServerServiceImpl::UnRegister(google::protobuf::RpcController* controller,
                                     const slotmasterpb::UnRegisterRequest* request,
                                     slotmasterpb::UnRegisterResponse* response, google::protobuf::Closure* done) {
  // Shared, unlike in the other handlers, because the reply may have to outlive this call: a
  // repeated call leaves its guard and header with departures_, and `done` runs when the last
  // reference to the guard goes.
  auto reply = std::make_shared<rpc::ClosureGuard>(done);
  const rpc::Controller* cntl = AsRpc(controller);
  const ServerAddress addr = HostAddress(request->host());
  const std::string text = addr.as_str();
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received gcserver UnRegister request[log_id=" << cntl->log_id() << "] from "
      << rpc::endpoint2str(cntl->remote_side()) << " message, gcserver(ip:port):" << text
      << " (attached=" << AttachmentForLog(cntl->request_attachment()) << ")";
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  header->mutable_err();
  // Refused callers return before Begin, so they neither open a departure nor learn the outcome of
  // one.
  if (!AdmitGcServer(controller, request->host(), "UnRegister", addr, text, header)) return;
  // Kept divergence: a call while the same server's departure is under way is that departure: it is
  // answered with its outcome and writes nothing, so a host that repeats it adds no revision per call
  // and is never told the server left before it is known whether it did.
  if (!departures_.Begin(text, reply, header)) {
    TARN_LOG(qz_logger, debug) << "gcserver: " << text
                               << " unregistered again while its departure is written: answered with it";
    return;
  }
  // A Begin that returned true must be followed by End, or later calls for this server would wait
  // on a departure that never finishes. Depart helps by turning exceptions of the write into a
  // header code.
  Depart(addr, text, header);
  // The finished header is what the calls that joined in the meantime are answered with, so it
  // must not be changed after this.
  departures_.End(text, *header);
}

// Writes "out" first and changes the tables only once it is stored, leaving the outcome in
// `header` for UnRegister to hand to the waiting calls. On a refusal or failure the tables stay as
// they were, so the server can simply call again.
void GCServerServiceImpl::Depart(const ServerAddress& addr, const std::string& text,
                                 slotmasterpb::ResponseHeader* header) {
  // The table's word is compared, not just its presence: a server listed as "fault" has not left
  // yet and needs its "out" written.
  if (records_.Holds(text, "out") && fault_gcservers_.Find(text) == std::optional<std::string>("out")) {
    // Left already, as this leader wrote or listed it: nothing to write; a keep-alive since, whose
    // restore the write bound held back, is forgotten again.
    header->mutable_err()->set_code(0);
    // The first departure already dropped the tasks, so they are dropped again only if a
    // keep-alive has added a heartbeat entry since.
    if (heartbeat_records_.Erase(text)) ForgetTasks(text);
    UpdateSpaceState(addr, kServerState_Out);
    TARN_LOG(qz_logger, debug) << "gcserver: " << text << " unregistered again, its record unchanged";
    return;
  }
  if (!TakeCallWrite(text, "unregisters", header)) return;
  try {
    const coord::PutResult put = WriteRegistration(text, "out");
    if (!put.error.Ok()) {
      // The server stays watched: its heartbeat entry goes only with a written "out".
      proto::SetError(put.error.Code(), put.error.Message(), header);
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "gcserver UnRegister Error: code=" << put.error.Code() << ", msg=" << put.error.Message();
      return;
    }
    header->mutable_err()->set_code(0);
    TARN_LOG(qz_logger, debug) << "gcserver UnRegister Result: revision=" << put.revision
                               << ", prev_kv=" << put.prev_kv.value.string();
    // Without this entry the heartbeat check no longer looks at the server, so its silence is not
    // turned into "fault". The "out" entry set next makes a later keep-alive write "normal" again.
    heartbeat_records_.Erase(text);
    fault_gcservers_.InsertOrAssign(text, std::string("out"));
    UpdateSpaceState(addr, kServerState_Out);
    ForgetTasks(text);
  } catch (const std::exception& e) {
    proto::SetError(error::kQzTessaronGetWriteDataFromCoodinatorException, kCoordinatorExceptionMsg, header);
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "gcserver UnRegister" << text
        << " to coordinator(write gcserver's status out to coordinator) failed: " << e.what();
  }
}

void GCServerServiceImpl::ReportGcTaskStatus(google::protobuf::RpcController* controller,
                                             const slotmasterpb::ReportGcTaskStatusRequest* request,
                                             slotmasterpb::ReportGcTaskStatusResponse* response,
                                             google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  const rpc::Controller* cntl = AsRpc(controller);
  const ServerAddress addr = HostAddress(request->host());
  const std::string text = addr.as_str();
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received gcserver ReportGcTaskStatus request[log_id=" << cntl->log_id() << "] from "
      << rpc::endpoint2str(cntl->remote_side()) << " message, gcserver(ip:port):" << text
      << ", gc task id:" << request->task_id() << ", region_sn:" << request->region_sn()
      << ", task status:" << static_cast<int>(request->status())
      << ", gc_level:" << static_cast<int>(request->gc_level())
      << ", version:" << request->version();
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  header->mutable_err();
  if (!AdmitGcServer(controller, request->host(), "ReportGcTaskStatus", addr, text, header)) return;
  // Once the server is admitted the report is acknowledged; what the task manager does with it is
  // not part of the answer.
  header->mutable_err()->set_code(0);
  GcTaskMgr* tasks = Tessaron::GetInstance()->gc_task_mgr();
  if (tasks != nullptr) {
    // The task manager is given the same address text that ForgetTasks later uses to drop this
    // server's tasks.
    tasks->UpdateTaskInfo(request->region_sn(), text, request->task_id(), request->status(),
                          static_cast<int>(request->gc_level()), request->version());
  }
}

// ---- region lookups ----

common::Error GCServerServiceImpl::GetKeyValueFromCoordinator(const std::string& key, std::string& value) {
  // A missing key is a success that leaves `value` untouched. Callers should pass an empty string
  // and test it afterwards, as GetEntityId does; a missing key and a stored empty value then look
  // alike. Use ReadOneKey where the difference matters.
  std::optional<std::string> read;
  const common::Error err = ReadOneKey(key, "GetKeyValueFromCoordinator", &read);
  if (!err.Ok()) return err;
  if (!read) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "GetKeyValueFromCoordinator key:" << key << " not exist.";
    return common::Error();
  }
  value = *read;
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "GetKeyValueFromCoordinator key :" << key << " from coordinator, value:" << BytesForLog(value);
  return common::Error();
}

// Reads one key and keeps three outcomes apart: an error, success with `value` set, and success
// with `value` left unset because the key does not exist. `reader` only names the caller in the
// log lines.
common::Error GCServerServiceImpl::ReadOneKey(const std::string& key, const char* reader,
                                              std::optional<std::string>* value) {
  try {
    // Thrown inside the try, so a missing client is logged and answered like a failed wait.
    if (!coordinator_client_) throw std::runtime_error("no coordinator client");
    const coord::RangeResult read = coordinator_client_->kv()->Get(ToBytes(key), {}).Get();
    if (!read.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << reader << " key:" << key << ",err code:" << read.error.Code() << ",err msg:" << read.error.Message();
      return common::Error(read.error.Code(), read.error.Message().c_str());
    }
    // A one-key read returns at most one pair.
    if (!read.kvs.empty()) *value = read.kvs.front().value.string();
    return common::Error();
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << reader << " key: " << key << " exception:" << e.what();
    return common::Error(error::kQzTessaronGetWriteDataFromCoodinatorException, e.what());
  }
}

// Goes from the region's number to its entity in one read: for region_sn 42 it reads the key
// ending in "42", whose value is the full region id, and takes the middle one of that id's three
// fields. `entity_id` changes only on success.
common::Error GCServerServiceImpl::GetEntityId(int64_t region_sn, std::string& entity_id) {
  const std::string key = std::string(keys::kRegionSn) + std::to_string(region_sn);
  std::string region_id;
  const common::Error read = GetKeyValueFromCoordinator(key, region_id);
  if (!read.Ok()) return read;
  const std::string line = "Get region_id from coordinator, key:" + key + ", region id:" + BytesForLog(region_id);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines) << line;
  // Covers both a missing key and an empty value, and is checked before the split so that a
  // deleted region is not reported as an invalid id.
  if (region_id.empty()) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << line << ", this region is not exist, may be deleted.";
    return common::Error(error::kQzRegionNotExists, "region is not exist.");
  }
  const std::vector<std::string> fields = region_rpc::SplitRegionId(region_id);
  // The number of fields must be exactly 3: fields[1] is used as part of the next key, and an id
  // of another shape would lead the lookup to the wrong entity.
  if (fields.size() != 3) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines) << line << ", region id is invalid.";
    return common::Error(error::kQzInvalidParameters, region_rpc::kInvalidRegionIdMsg);
  }
  entity_id = fields[1];
  return common::Error();
}

// On success `versions` holds the stored list in its stored order, and it is empty when the key
// does not exist. On every error it is empty as well, so the caller must look at the error before
// it takes an empty list for "no snapshots".
common::Error GCServerServiceImpl::GetSnapshotVersionsListFromCoordinator(const std::string& entity_id,
                                                                          std::vector<int64_t>& versions) {
  // Cleared before the read, so nothing from an earlier use survives an early return.
  versions.clear();
  const std::string key = std::string(keys::kSnapshotVersionsList) + entity_id;
  std::optional<std::string> value;
  const common::Error read = ReadOneKey(key, "GetSnapshotVersionsListFromCoordinator", &value);
  if (!read.Ok()) return read;
  if (!value) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "GetSnapshotVersionsListFromCoordinator key:" << key << " not exist.";
    return common::Error();
  }
  // An empty value is the empty list.
  slotmasterpb::SnapshotVersionsListPb list;
  if (!list.ParseFromString(*value)) {
    // Half a list would let the GC server collect data that a snapshot still needs.
    const std::string message = "snapshot versions list of key " + key + " can not be parsed.";
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines) << message;
    return common::Error(error::kQzInvalidParameters, message.c_str());
  }
  std::string shown;
  for (int64_t version : list.snapshot_versions()) {
    versions.push_back(version);
    shown += std::to_string(version) + ", ";
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Check GetSnapshotVersionsListFromCoordinator key: " << key << ", versions list:" << shown;
  return common::Error();
}

// Resolves the status in two reads: the region's number gives the entity id, and the entity's
// status key gives a word that is mapped to the enum. The reads are separate requests, not one
// transaction, so the region may change between them.
void GCServerServiceImpl::GetRegionStatus(google::protobuf::RpcController* controller,
                                          const slotmasterpb::GetRegionStatusRequest* request,
                                          slotmasterpb::GetRegionStatusResponse* response,
                                          google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  const rpc::Controller* cntl = AsRpc(controller);
  const std::string text = RequesterText(request->host());
  const int64_t region_sn = request->region_sn();
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received gcserver Get Region Status request[log_id=" << cntl->log_id() << "] from "
      << rpc::endpoint2str(cntl->remote_side()) << " message, gcserver(ip:port):" << text
      << " (attached=" << AttachmentForLog(cntl->request_attachment())
      << "), region_sn:" << region_sn;
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  header->mutable_err();
  // Only a GC server of a space may learn which regions exist and what state their entities are in.
  if (!AdmitGcServer(controller, request->host(), "GetRegionStatus", HostAddress(request->host()), text, header)) {
    return;
  }
  std::string entity_id;
  common::Error err = GetEntityId(region_sn, entity_id);
  if (!err.Ok()) return proto::PassOnError(err, header);
  std::string status;
  // A missing status key is no error at this point: `status` stays empty, and the empty text has
  // to pass the same enum check as any other word.
  err = GetKeyValueFromCoordinator(std::string(keys::kEntityStatus) + entity_id, status);
  if (!err.Ok()) return proto::PassOnError(err, header);
  const int value = get_entity_status_from_value(status);
  // The cast below is valid only for values the enum knows, so this check has to come before it.
  if (!slotmasterpb::EntityStatus_IsValid(value)) {
    // An unknown word answered as "some status" would let GC run on an entity in an unknown state.
    const std::string message = "entity " + entity_id + " status " + BytesForLog(status) + " is invalid.";
    return proto::SetError(-error::kQzInvalidParameters, message, header);
  }
  response->set_region_status(static_cast<slotmasterpb::EntityStatus>(value));
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "GCserver get region status success, region_sn:" << region_sn << ", region status:" << status;
}

// Works like GetRegionStatus up to the entity id and then returns that entity's snapshot versions.
// A success without versions means an empty or missing list; a read or parse failure is answered
// as an error, so the two cannot be confused.
void GCServerServiceImpl::GetSnapShotVersionList(google::protobuf::RpcController* controller,
                                                 const slotmasterpb::SnapShotVersionListRequest* request,
                                                 slotmasterpb::SnapShotVersionListResponse* response,
                                                 google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  header->mutable_err();
  const int64_t region_sn = request->region_sn();
  // Checked before admission, so 0 and negative numbers get this answer from any master, leader or
  // not; 1 is the lowest number that goes on.
  if (region_sn < 1) return proto::SetError(error::kQzInvalidParameters, "region_sn <= 0, invalid parameter.", header);
  const rpc::Controller* cntl = AsRpc(controller);
  const std::string text = RequesterText(request->host());
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received gc server GetSnapShotVersionList request[log_id=" << cntl->log_id()
      << "] from " << rpc::endpoint2str(cntl->remote_side())
      << " message, gcserver(ip:port):" << text << ", pool_id" << request->pool()
      << ", region sn:" << region_sn
      << " (attached=" << AttachmentForLog(cntl->request_attachment()) << ")";
  // Only a GC server of a space may learn which regions exist and their entities' snapshots.
  if (!AdmitGcServer(controller, request->host(), "GetSnapShotVersionList", HostAddress(request->host()), text,
                     header)) {
    return;
  }
  std::string entity_id;
  common::Error err = GetEntityId(region_sn, entity_id);
  if (!err.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Get entity id failed, region sn:" << region_sn << ", error code:" << err.Code()
        << ", error msg:" << err.Message();
    return proto::PassOnError(err, header);
  }
  std::vector<int64_t> versions;
  err = GetSnapshotVersionsListFromCoordinator(entity_id, versions);
  if (!err.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Get snapshot version list failed, region sn :" << region_sn
        << ", lun id(entity_id):" << BytesForLog(entity_id) << " error code:" << err.Code()
        << ", error msg:" << err.Message();
    return proto::PassOnError(err, header);
  }
  std::string shown;
  // The versions are copied only after both lookups succeeded, so an error reply carries no part
  // of a list.
  for (int64_t version : versions) {
    response->add_version(version);
    shown += std::to_string(version) + ", ";
  }
  header->mutable_err()->set_code(0);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "GC server:" << text << " get snapshot version list success, region sn :" << region_sn
      << ", lun id(entity_id):" << BytesForLog(entity_id) << ", snapshot version list:" << shown;
}

// ---- heartbeats ----

void GCServerServiceImpl::HeartBeatCheckStart() {
  TARN_LOG(qz_logger, debug) << "Enter handle GC server heartbeat timeout, GC server conf keepalive_ttl_ms: "
                             << KeepaliveTtlMs() << "(" << keepalive_ttl_ms_ << ")" << " milliseconds.";
  // Leadership is asked on every tick, not once at the start: the thread also runs on a standby,
  // where it does nothing, and begins to judge servers on the first tick after this master leads.
  heartbeat_check_.Start(check_period_, [this] {
    if (Tessaron::GetInstance()->IsLeader()) HeartBeatPass(MonotonicSeconds());
  });
}

// Asks the pause guard before any server is judged. The guard may shift the stored heartbeat times
// through the move it passes to the callback, and the check then runs on the shifted times, or not
// at all when the guard does not admit this pass.
void GCServerServiceImpl::HeartBeatPass(int64_t now) {
  const bool decide = heartbeat_pause_guard_.Admit(now, [this](const PauseGuard::Move& move) {
    heartbeat_records_.ForEachMutable([&move](const std::string&, int64_t& last) { last = move(last); });
  });
  if (decide) CheckHeartBeatsOnce(now);
}

// Only asks the periodic check to stop; a pass in progress may still be running on return. Use
// HeartBeatCheckJoin before anything the pass uses is taken down.
void GCServerServiceImpl::HeartBeatCheckStop() {
  heartbeat_check_.Stop();
  TARN_LOG(qz_logger, debug) << "tessaron stop gc servers heartbeat check";
}

// Stops first and then waits, so calling this alone is enough.
void GCServerServiceImpl::HeartBeatCheckJoin() {
  HeartBeatCheckStop();
  heartbeat_check_.Join();
}

// Judges each watched server by its silence at `now`, which must come from the clock that stamped
// the heartbeats. Silence up to the keep-alive TTL is normal, beyond it the server is logged as
// suspect, and from the fault threshold on it is recorded as "fault".
void GCServerServiceImpl::CheckHeartBeatsOnce(int64_t now) {
  std::vector<std::pair<std::string, int64_t>> records;
  // Works on a copy, because RecordFault waits for the coordinator and must not do so while the
  // table is being walked.
  heartbeat_records_.ForEach(
      [&records](const std::string& server, int64_t time) { records.emplace_back(server, time); });
  for (const auto& [server, time] : records) {
    const int64_t ttl_ms = KeepaliveTtlMs();
    TARN_LOG(qz_logger, trace) << "Check GC server heartbeat, current GC server:" << server << ", now time:" << now
                               << ", last heartbeat time:" << time << ", heartbeat timeout:" << ttl_ms;
    const int64_t silence = now - time;
    // Times are in seconds and limits in milliseconds, hence the factor. With a TTL of 10000 ms
    // and a threshold of 40000 ms, 9 s of silence is skipped here, 15 s gets the warning only, and
    // exactly 40 s is recorded. Servers already in the fault table are skipped, so a fault is not
    // written again on each pass.
    if (silence * 1000 < ttl_ms || fault_gcservers_.Contains(server)) continue;
    TARN_LOG(qz_logger, warning) << "gc server " << server << " lose heartbeat:" << silence
                                 << " seconds, may be fault...";
    if (silence * 1000 < FaultThresholdMs()) continue;
    RecordFault(server, silence);
  }
}

// Writes "fault" and updates memory only after the write succeeded. When it fails the server stays
// out of the fault table, so the next pass judges it again and repeats the write.
void GCServerServiceImpl::RecordFault(const std::string& gc_server, int64_t silence_s) {
  try {
    const coord::PutResult put = WriteRegistration(gc_server, "fault");
    if (!put.error.Ok()) {
      TARN_LOG(qz_logger, error) << "Record gc server fault Error: code=" << put.error.Code()
                                 << ", msg=" << put.error.Message();
      return;
    }
    TARN_LOG(qz_logger, error) << "GC server " << gc_server << " lose heartbeat:" << silence_s * 1000
                               << " ms, judged to be fault.";
    // The heartbeat entry is kept on purpose of the next contact: a returning server's keep-alive
    // renews it, and this fault entry is what makes that keep-alive write "normal".
    fault_gcservers_.InsertOrAssign(gc_server, std::string("fault"));
    UpdateSpaceState(ServerAddress(gc_server), kServerState_Fault);
    // A faulty server's tasks are dropped just as those of a server that unregistered.
    ForgetTasks(gc_server);
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << "update GC server " << gc_server << " fault status to coordinator failed: "
                               << e.what();
  }
}

// Rebuilds the heartbeat and fault tables and the space model's server states from the
// registration keys when this master takes over. It returns false when the keys could not be read.
// `now` becomes the last heartbeat of every "normal" server, so it must come from the clock the
// check uses.
bool GCServerServiceImpl::RestoreGCServerHeartBeatInfo(int64_t now) {
  // What this leader knew of the keys may be older than what another leader wrote since; the listing
  // and its own writes from now on tell it again.
  records_.ForgetWords();
  try {
    if (!coordinator_client_) throw std::runtime_error("no coordinator client");
    const coord::RangeResult read =
        coordinator_client_->kv()->Get(ToBytes(keys::kRegisterGcServer), {coord::OpOption::WithPrefix()}).Get();
    if (!read.error.Ok()) {
      TARN_LOG(qz_logger, error) << "Get GC server info Error: code=" << read.error.Code()
                                 << ", msg=" << read.error.Message();
      return false;
    }
    if (read.kvs.empty()) {
      TARN_LOG(qz_logger, info) << "No gcserver record in coordinator";
      return true;
    }
    // Cleared only after the listing succeeded, so a failed read does not throw away what is in
    // memory.
    heartbeat_records_.Clear();
    fault_gcservers_.Clear();
    for (const coord::KeyValue& kv : read.kvs) {
      const std::string text = get_gcserver_ip_port_from_key(kv.key.string()).value_or("");
      const ServerAddress addr(text);
      const std::string value = kv.value.string();
      // The pair's mod_revision goes along with the word, as the put's revision does in
      // WriteRegistration, so words from both sources come with comparable revisions.
      records_.Listed(text, value, kv.mod_revision);
      // Matches any value that contains "fault", unlike the exact comparisons below. Such a server
      // gets no heartbeat entry and is not judged again until it registers or keeps alive.
      if (value.find("fault") != std::string::npos) {
        TARN_LOG(qz_logger, info) << "GCserver:" << text << " was already fault, add it to fault GCservers list.";
        fault_gcservers_.InsertOrAssign(text, std::string("fault"));
        UpdateSpaceState(addr, kServerState_Fault);
      } else if (value == "normal") {
        TARN_LOG(qz_logger, info) << "GC server:" << text << " was normal, add it to normal gcserver list";
        // The former leader's heartbeat times are not stored in the keys, so silence counts from
        // the takeover: with `now` at 5000, a server last heard at 4000 has a silence of 0, and it
        // gets the full threshold to reach the new leader.
        heartbeat_records_.InsertOrAssign(text, now);
        UpdateSpaceState(addr, kServerState_Normal);
      } else if (value == "in") {
        // Goes into neither table: a server that has not started cannot fall silent, and it is
        // watched from its first registration or keep-alive.
        TARN_LOG(qz_logger, info) << "Gc server:" << text << " not started, please start it.";
        UpdateSpaceState(addr, kServerState_In);
      } else {
        TARN_LOG(qz_logger, info) << "GCserver:" << text << " status:" << value << ", maybe out.";
        // Every remaining word is treated as "out". The entry lets a later keep-alive write
        // "normal", and where the key's word is exactly "out" it also lets a repeated UnRegister
        // finish without a write.
        fault_gcservers_.InsertOrAssign(text, std::string("out"));
        UpdateSpaceState(addr, kServerState_Out);
      }
    }
    TARN_LOG(qz_logger, info) << "Current tessaron become leader, and update " << read.kvs.size()
                              << " gcservers heartbeat time in mem.";
    return true;
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << "update gcserver fault status to coordinator failed: " << e.what();
    return false;
  }
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
