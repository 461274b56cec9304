// GCServerServiceImpl: the master's slotmasterpb.GCServerService, through which GC servers register,
// keep alive and unregister, and the registry of GC servers that the leader keeps for them: the
// registration key "/tarn/qz/register/gcs/<ip:port>" ("normal", "fault" or "out"), the server's state in
// its space (SpaceMgr), and two in-memory tables, the heartbeat table (monotonic second of the last
// registration or keep-alive) and the fault table (servers judged faulty or that unregistered).
//
// Every handler acts only on the leader (others answer 13212 naming the leader), only for the address
// the request came from (a `host` whose IPv4 address is not the caller's is refused with 13203 and
// changes nothing, unless qz_check_peer_address is off), and only for a GC server that an operator
// added to a space (13262 otherwise). ReportGcTaskStatus goes through the same guards and updates only
// a task that the task table holds for the reporter. GetRegionStatus and GetSnapShotVersionList go
// through the same guards too and answer from the region's entity records ("/tarn/qz/region_sn/<sn>"
// gives the region id "<a>_<entity>_<b>"): a deleted region is -13201, a region id not of three fields
// -13203, and so is a stored status word or version list that cannot be read (naming it) rather than a
// made-up answer.
//
// Register and UnRegister write the key only when it changes: not when this leader knows the key
// holds the word the call would write (from its own last write or its restore's listing, with no write
// of it under way) and the tables say the same (Register: not in the fault table; UnRegister: "out"
// there and no heartbeat entry); such a call only refreshes the tables in memory. Those that write
// are bounded per address, both methods together: KnownRecords::kWritesPerWindow in
// KnownRecords::kWindowS seconds, past which a call is answered 2004 (ELIMIT) and changes nothing.
// An UnRegister that comes while the same server's departure is under way writes nothing and is
// answered with that departure's outcome once it is known (see Departures).
//
// Heartbeats: a thread scans the heartbeat table once per check period while this master leads. A
// server silent for qz_gc_keepalive_ttl_ms is warned about; one silent for qz_keepalive_ttl_ms plus the
// fault grace (10000 ms) is recorded as faulty: key "fault", fault table, space state fault, and its GC
// task records dropped. Its next keep-alive writes "normal" back and only then leaves the fault table,
// so a failed write is retried by the next keep-alive.
//
// Ownership and lifetime: one instance, owned by the process object, registered on the RPC server
// without ownership and reachable as Tessaron::gcs_rg_service_. The process object stops and joins the
// heartbeat thread before destroying it; the destructor does the same as a last resort.
//
// Thread safety: handlers run on RPC worker threads, any number at once; the checker on its own thread;
// the restore on the thread that becomes leader, before the leader flag is raised. Each table is a
// sharded map; no shard lock is held across a coordinator call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/configs.h"
#include "common/coordinator/client.h"
#include "common/error.h"
#include "common/sharded_map.h"
#include "kv/tessaron/departures.h"
#include "kv/tessaron/known_records.h"
#include "kv/tessaron/pause_guard.h"
#include "kv/tessaron/periodic_check.h"
#include "kv/tessaron/space/server_address.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class GCServerServiceImpl : public slotmasterpb::GCServerService {
 public:
  static constexpr int64_t kDefaultKeepaliveTtlMs = 15000;
  static constexpr int64_t kDefaultFaultGraceMs = 10000;
  static constexpr std::chrono::milliseconds kDefaultCheckPeriod{1000};

  // Empty tables, no thread.
  GCServerServiceImpl();
  // Stops and joins the heartbeat thread when it still runs.
  ~GCServerServiceImpl() override;
  GCServerServiceImpl(const GCServerServiceImpl&) = delete;
  GCServerServiceImpl& operator=(const GCServerServiceImpl&) = delete;

  // ---- set-up (before the RPC server starts) ----
  // The live source of both thresholds, read under MasterConfig's lock at every comparison. Null:
  // keepalive_ttl_ms_ and the keys' defaults are used.
  void set_configs(common::Configs* configs) { configs_ = configs; }
  void set_keepalive_ttl_ms(int64_t ttl_ms) { keepalive_ttl_ms_ = ttl_ms; }
  void set_coordinator_client(std::shared_ptr<common::coordinator::Client> client) {
    coordinator_client_ = std::move(client);
  }
  // Tests shorten the time between passes (read at HeartBeatCheckStart) and the grace past the slot
  // servers' keep-alive TTL.
  void set_check_period(std::chrono::milliseconds period) { check_period_ = period; }
  void set_fault_grace_ms(int64_t grace_ms) { fault_grace_ms_ = grace_ms; }

  // ---- RPC handlers ----
  void Register(google::protobuf::RpcController* controller, const slotmasterpb::GCServerRegisterRequest* request,
                slotmasterpb::GCServerRegisterResponse* response, google::protobuf::Closure* done) override;
  void KeepAlive(google::protobuf::RpcController* controller, const slotmasterpb::GCServerKeepAliveRequest* request,
                 slotmasterpb::GCServerKeepAliveResponse* response, google::protobuf::Closure* done) override;
  void UnRegister(google::protobuf::RpcController* controller, const slotmasterpb::UnRegisterRequest* request,
                  slotmasterpb::UnRegisterResponse* response, google::protobuf::Closure* done) override;
  void GetSnapShotVersionList(google::protobuf::RpcController* controller,
                              const slotmasterpb::SnapShotVersionListRequest* request,
                              slotmasterpb::SnapShotVersionListResponse* response,
                              google::protobuf::Closure* done) override;
  void GetRegionStatus(google::protobuf::RpcController* controller, const slotmasterpb::GetRegionStatusRequest* request,
                       slotmasterpb::GetRegionStatusResponse* response, google::protobuf::Closure* done) override;
  void ReportGcTaskStatus(google::protobuf::RpcController* controller,
                          const slotmasterpb::ReportGcTaskStatusRequest* request,
                          slotmasterpb::ReportGcTaskStatusResponse* response, google::protobuf::Closure* done) override;

  // ---- region lookups ----
  // One key's value into `value`, left as passed when the key is absent; the coordinator's error, or
  // 13207 when the read throws.
  common::Error GetKeyValueFromCoordinator(const std::string& key, std::string& value);
  // The entity id of a region serial number: -13201 "region is not exist." for a deleted region,
  // -13203 "region_id is invalid parameter." for a region id not of three fields.
  common::Error GetEntityId(int64_t region_sn, std::string& entity_id);
  // The entity's snapshot versions in stored order (none without the key); -13203 naming the key when
  // the stored list does not decode.
  common::Error GetSnapshotVersionsListFromCoordinator(const std::string& entity_id, std::vector<int64_t>& versions);

  // ---- heartbeats ----
  void HeartBeatCheckStart();
  // Asks the thread to end: its pause ends at once, a running pass is finished; does not wait.
  void HeartBeatCheckStop();
  // Stop, then waits for the thread (at once when it never started).
  void HeartBeatCheckJoin();
  // One pass of the thread at monotonic second `now` (once per period while leading): after a pause
  // of the pass (see PauseGuard) no fault decision, and the clocks restart once leadership is
  // confirmed; otherwise the clocks move on by the time the RPC loops could not read, then
  // CheckHeartBeatsOnce.
  void HeartBeatPass(int64_t now);
  // The fault decisions of one pass at monotonic second `now`.
  void CheckHeartBeatsOnce(int64_t now);
  PauseGuard& heartbeat_pause_guard() { return heartbeat_pause_guard_; }
  // Rebuilds both tables and the space states from the registration keys; the servers restored as
  // "normal" get heartbeat time `now`. False when the read fails (tables unchanged) or throws.
  bool RestoreGCServerHeartBeatInfo(int64_t now);

  // ---- table views (console, tests) ----
  std::optional<int64_t> HeartbeatTime(const std::string& gc_server) const {
    return heartbeat_records_.Find(gc_server);
  }
  std::optional<std::string> FaultRecord(const std::string& gc_server) const {
    return fault_gcservers_.Find(gc_server);
  }
  size_t heartbeat_record_count() const { return heartbeat_records_.Size(); }
  size_t fault_record_count() const { return fault_gcservers_.Size(); }

  int64_t KeepaliveTtlMs() const;
  int64_t FaultThresholdMs() const;

 private:
  // One key's value into *value (left empty when the key is absent); the coordinator's error, or 13207
  // when the read throws. `reader` heads the error lines.
  common::Error ReadOneKey(const std::string& key, const char* reader, std::optional<std::string>* value);
  // The departure UnRegister begun for `gc_server`: "out" written unless it was already (within the
  // write bound), then the tables, the space state and the tasks; its outcome in `header`.
  void Depart(const ServerAddress& addr, const std::string& gc_server, slotmasterpb::ResponseHeader* header);
  // Writes "fault" and, once written, enters the fault table, the space state and drops the tasks.
  void RecordFault(const std::string& gc_server, int64_t silence_s);
  // The registration key's write, waited for; a thrown exception passes through.
  common::coordinator::PutResult WriteRegistration(const std::string& gc_server, const char* value);
  // Takes one of the writes `gc_server`'s calls may make in the window; past the bound, false with
  // the refusal in `header` (`verb`: what the call does, for its text).
  bool TakeCallWrite(const std::string& gc_server, const char* verb, slotmasterpb::ResponseHeader* header);

  // Set before the RPC server starts, read afterwards.
  common::Configs* configs_ = nullptr;
  int64_t keepalive_ttl_ms_ = kDefaultKeepaliveTtlMs;
  std::shared_ptr<common::coordinator::Client> coordinator_client_;
  std::chrono::milliseconds check_period_{kDefaultCheckPeriod};
  int64_t fault_grace_ms_ = kDefaultFaultGraceMs;

  // Each under its own shard locks.
  common::ShardedMap<std::string, int64_t> heartbeat_records_;
  common::ShardedMap<std::string, std::string> fault_gcservers_;
  // The registration keys as this leader wrote or listed them, and the calls' writes per address.
  KnownRecords records_;
  // The departures under way, and the UnRegisters waiting for them (a leaf lock of its own).
  Departures departures_;

  PeriodicCheck heartbeat_check_;
  PauseGuard heartbeat_pause_guard_{"GC server heartbeat pass"};
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
