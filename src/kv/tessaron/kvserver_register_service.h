// SlotServerRegisterService: the master's slotmasterpb.RegisterService, through which slot servers
// register, keep alive, unregister and report, and the in-memory state of slot-server registration:
// the servers registered to this leader and those it awaits, their heartbeat clocks, their fault and
// out records, the per-slot down and UP times, the query-first flags, the slot states each server
// listed when it registered, and the pool version handed out with every keep-alive.
//
// Every handler acts only on the leader (others answer 13212 naming the leader) and only for the
// address the request came from (a `host` that is not the caller's is refused with 13203 and changes
// nothing). Index-server callers (role index_server, or another role with port 9070) are handed, after
// those checks, to the index-server registry (idxs_rg_service_), and so are the DOWN reports on their
// streams; without a registry they fail as an unimplemented method.
//
// Ownership and lifetime: one instance, owned by the process object, registered on the RPC server
// without ownership and handed to the registry (Tessaron::ss_rg_service_, and as the space model's
// fault recorder). The heartbeat checker, the down-slot repair worker and the slot-state writer are
// threads of this object; the process object stops and joins them (HeartBeatCheckJoin,
// FixDownSlotsThreadStop, StopSlotStateWriter) before destroying it, and the destructor does the same
// as a last resort.
//
// Durable slot states: UpdateSlotState changes the space model's memory at once and hands the
// coordinator write to one background writer, which keeps only the newest state per slot and retries
// with back-off while this master leads; no handler or queue thread waits for the coordinator there.
//
// Thread safety: the RPC handlers run on RPC worker threads, any number at once; the checker on its
// own thread; fault handling on the space's queue of the registry's pool; becoming leader on the
// election thread; the stream handlers on the RPC runtime's stream threads; the down-slot repair
// worker on its own thread. Each table has its own lock (listed with the members); none is held
// across a coordinator call. Held across other work, always in this order: report_slot_status_mtx_
// (shared, by the registration view check, which sends close orders and marks slots down) before
// slot_map_mtx_; slot_map_mtx_ (shared, by the down-slot queries) before the space model's own locks.
// The repair pass and the long-UP check work on copies of the slot records taken under a brief
// shared hold, never pausing or writing to a stream under it. Stream commands are
// written and not awaited: StreamWrite never blocks, and a peer that does not read only makes its own
// writes fail.
//
// Slot-exchange streams: each accepted stream has a handler owned by hub_ until the stream closes; a
// close leaves the server's stream-table entry and registration as they are (stream_register_mtx_
// orders a new stream's entry and registration with another new stream of the same server). The
// destructor detaches the hub, so a handler whose stream outlives the service acts on nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "common/configs.h"
#include "common/coordinator/client.h"
#include "common/error.h"
#include "common/sharded_map.h"
#include "kv/tessaron/departures.h"
#include "kv/tessaron/perf_stat_info.h"
#include "kv/tessaron/pause_guard.h"
#include "kv/tessaron/periodic_check.h"
#include "kv/tessaron/slot_state_writer.h"
#include "kv/tessaron/space/server_address.h"
#include "kv/tessaron/space/slot_view_data.h"
#include "kv/tessaron/space/space_types.h"
#include "kv/tessaron/tessaron.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/iobuf.h"
#include "rpc/stream.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// Per slot server: when it last failed or left, when it last came back, and how often it failed or
// left. Guarded by the table that holds it.
struct SlotserverFaultOrOutInfo {
  std::chrono::steady_clock::time_point fault_or_out_time{};
  std::chrono::steady_clock::time_point restore_time{};
  int32_t count = 0;
};

class SlotServerRegisterService;
class IndexServerRegisterService;
struct StreamHandlerHub;

// The receiving side of one slot-exchange stream: decodes each message on its own, answers stream
// keep-alives and hands slot reports to the service. Reports on a stream that is not its server's
// current one, and messages that do not decode, are dropped with a log line. Owned by the service's
// hub from ExchangeSlots until the stream closes; on_closed frees the handler and nothing else.
class ExchangeSlotStreamHandler : public rpc::StreamInputHandler {
 public:
  explicit ExchangeSlotStreamHandler(std::shared_ptr<StreamHandlerHub> hub) : hub_(std::move(hub)) {}
  int on_received_messages(rpc::StreamId id, rpc::IOBuf* const messages[], size_t size) override;
  void on_idle_timeout(rpc::StreamId id) override;
  void on_closed(rpc::StreamId id) override;

  rpc::StreamId stream_id_ = rpc::INVALID_STREAM_ID;

 private:
  std::shared_ptr<StreamHandlerHub> hub_;
};

// What the handlers share with the service: the service while it lives and the handlers it owns.
// mtx is held only for table edits and pin counts, never while a report is handled: a report's
// handler may pause for seconds (a migration step's resends), and one server's slow report must not
// hold up another server's ExchangeSlots or a stream close. A handler pins the service for the
// length of its batch; the destructor clears `service` and waits until no pin is left, so no
// handler acts on a destroyed service.
struct StreamHandlerHub {
  std::mutex mtx;
  std::condition_variable unpinned;  // signalled when pins drops to 0
  SlotServerRegisterService* service = nullptr;  // guarded by mtx
  int pins = 0;                                  // guarded by mtx: batches inside the service
  std::unordered_map<const ExchangeSlotStreamHandler*, std::unique_ptr<ExchangeSlotStreamHandler>>
      handlers;  // guarded by mtx
};

class SlotServerRegisterService : public slotmasterpb::RegisterService, public SlotServerFaultRecorder {
 public:
  using SteadyClock = std::chrono::steady_clock;
  using SteadyNow = std::function<SteadyClock::time_point()>;

  // A slot server is handled this long after its lease ran out.
  static constexpr int64_t kFaultGraceMs = 3000;
  // The heartbeat checker's pause between passes.
  static constexpr std::chrono::milliseconds kHeartbeatCheckPeriod{1000};
  // The port by which a caller without a slot-server or index-server role is taken for an index server.
  static constexpr int32_t kIndexServerPort = 9070;
  // Calls of one server within this window after the last one let through are refused.
  static constexpr std::chrono::nanoseconds kRepeatWindow{1000000000};
  // Keep-alives slower than this are logged.
  static constexpr uint64_t kSlowKeepAliveUs = 500000;

  // Empty tables, no thread; touches no coordinator key.
  SlotServerRegisterService();
  // Stops and joins the threads that still run.
  ~SlotServerRegisterService() override;
  SlotServerRegisterService(const SlotServerRegisterService&) = delete;
  SlotServerRegisterService& operator=(const SlotServerRegisterService&) = delete;

  // ---- start-up (before the RPC server starts) ----
  // The live source of the lease (qz_keepalive_ttl_ms, read under MasterConfig's lock on every use);
  // also copies it into keepalive_ttl_ms_. Null: the copy is used.
  void set_configs(common::Configs* configs);
  // The master's shared client: slot-state writes, the registration and data-pool reads.
  void set_coordinator(std::shared_ptr<common::coordinator::Client> client);
  // Tests replace the steady clock of the repeat filters and of the event records.
  void set_steady_now(SteadyNow now) { steady_now_ = std::move(now); }
  // Tests replace the leadership test of the slot-state writer (Tessaron::IsLeader by default).
  void set_leading(std::function<bool()> leading);
  // The index-server registry that index servers' requests go to (shared with the process object).
  void set_idxs_rg_service(std::shared_ptr<IndexServerRegisterService> service) {
    idxs_rg_service_ = std::move(service);
  }
  IndexServerRegisterService* idxs_rg_service() const { return idxs_rg_service_.get(); }
  // The process's performance store, where the reports of slot servers and clients go (none kept
  // without one).
  void set_perf_stat(std::shared_ptr<PerfStat> perf_stat) { perf_stat_ = std::move(perf_stat); }
  PerfStat* perf_stat() const { return perf_stat_.get(); }
  static uint32_t all_slots_num_;
  static uint32_t init_total_slotserver_num_;

  // ---- RPC handlers ----
  void Register(google::protobuf::RpcController* controller, const slotmasterpb::RegisterRequest* request,
                slotmasterpb::RegisterResponse* response, google::protobuf::Closure* done) override;
  void KeepAlive(google::protobuf::RpcController* controller, const slotmasterpb::KeepAliveRequest* request,
                 slotmasterpb::KeepAliveResponse* response, google::protobuf::Closure* done) override;
  // Answers once the space model has taken the server offline (from the space's queue).
  void Unregister(google::protobuf::RpcController* controller, const slotmasterpb::UnregisterRequest* request,
                  slotmasterpb::UnregisterResponse* response, google::protobuf::Closure* done) override;
  // Opens the caller's slot-exchange stream: records it, counts the server registered and gives it
  // its slots. Refusals (no stream accepted): 13212, 13203 (no slot_status, another server's host, a
  // repeat within one second), 13248 (no space).
  void ExchangeSlots(google::protobuf::RpcController* controller, const slotmasterpb::ExchangeSlotsRequest* request,
                     slotmasterpb::ExchangeSlotsResponse* response, google::protobuf::Closure* done) override;
  // Stored in the performance store (the leader only) and answered with the report interval.
  void ReportPerformance(google::protobuf::RpcController* controller,
                         const slotmasterpb::ReportPerformanceRequest* request,
                         slotmasterpb::ReportPerformanceResponse* response,
                         google::protobuf::Closure* done) override;
  void ReportConnections(google::protobuf::RpcController* controller,
                         const slotmasterpb::ReportConnectionsRequest* request,
                         slotmasterpb::ReportConnectionsResponse* response,
                         google::protobuf::Closure* done) override;
  // The client reports of the discovery service, handed to the performance store unchanged.
  void UpdateBlockPerfData(const std::string& unique_key, int64_t timestamp, const std::string& perf_data);
  void UpdateKvClientPerfData(const std::string& unique_key, int64_t timestamp, const std::string& perf_data);

  // ---- registration sets ----
  uint32_t GetRegisteredSlotserverSize() const;
  uint32_t GetNeedCheckSlotserverSize() const;
  // False (logged at info) when the server has not opened its stream to this leader.
  bool CheckSlotserverIfRegistered(const std::string& address) const;
  void AddSlotserverToRegisteredSet(const std::string& address);
  void SetSlotserverNotRegistered(const std::string& address);
  void ClearRegisteredSet();
  // Every registered address followed by ", ", in no particular order.
  std::string GetRegisteredSlotserverString() const;
  void AddSlotserverToCheckSet(const std::string& address);
  void RemoveSlotserverFromCheckSet(const std::string& address);
  void ClearCheckSlotserversSet();
  // How many of the space's slot servers are in the set; 0 (with a warning) when the space cannot be
  // listed.
  uint32_t GetSpaceRegisteredSlotserverSize(SpaceID space_id) const;
  uint32_t GetSpaceNeedCheckSlotserverSize(SpaceID space_id) const;
  // True when the last call let through came at most one second ago (the stored time then stays);
  // otherwise stores now and returns false. Times older than the window are dropped as calls come.
  bool IfSlotserverRegisterRecent(const std::string& address);
  bool IfSlotserverExchangedRecent(const std::string& address);
  // Takes back the time the last call let through stored for `address`, for a caller refused after
  // the filter: a claimed address that no space holds leaves nothing behind.
  void ForgetSlotserverRegisterRecent(const std::string& address);
  void ForgetSlotserverExchangedRecent(const std::string& address);
  // Addresses both filters hold (tests).
  size_t recent_call_entries() const;
  // Entries of the per-server and per-slot tables by member name, for tests that compare them before
  // and after.
  std::map<std::string, size_t> table_sizes() const;

  // ---- leadership ----
  void SetStartTimePoint();
  SteadyClock::time_point leader_start_time() const;
  // Sets every record's event time to now and its count to 0; restore times stay.
  void ResetEntireSlotserverFaultOrOutInfo();
  // Seconds before the server may be balanced again: the lease in seconds without events, else 60 per
  // event up to 300; 0 for a lease below one second.
  int GetDelayTime(const std::string& address);
  // Reads the data pools (largest modification revision) and watches them while this master leads.
  // 0, or -1 when the read fails or finds no data pool (the version then stays).
  int InitPoolVersion(const std::string& name);
  int64_t pool_version() const { return pool_version_.load(); }
  // Re-reads the pool version when the watch saw a change; run by the checker on the leader. The
  // version never goes back: after a deletion it takes the revision of the deleting change.
  void RefreshPoolVersionIfChanged();
  bool all_slotservers_registered() const { return all_slotservers_registered_.load(); }

  // ---- heartbeats ----
  void HeartBeatCheckStart();
  void HeartBeatCheckStop();
  void HeartBeatCheckJoin();
  // One pass of the checker thread at monotonic second `now`: after a pause of the pass (see
  // PauseGuard) no fault decision, and the clocks restart once leadership is confirmed; otherwise the
  // clocks move on by the time the RPC loops could not read, then CheckHeartBeatsOnce.
  void HeartBeatPass(int64_t now, const std::string& time_text);
  // The fault decisions of one pass at monotonic second `now`, with the pass's time text.
  void CheckHeartBeatsOnce(int64_t now, const std::string& time_text);
  PauseGuard& heartbeat_pause_guard() { return heartbeat_pause_guard_; }
  // Whether the server has a heartbeat clock (warning when not).
  bool CheckSlotServerHeartBeatValid(const std::string& address) const;
  // Refreshes the clock when the lease has not run out (ttl_ms = the lease), else ttl_ms = 0.
  void UpdateSlotServerHeartBeatTimeTick(const std::string& address, int64_t now,
                                         slotmasterpb::KeepAliveResponse* response);
  // Seeds the clocks and the fault table from the registration records when this master becomes
  // leader. False when the read fails (tables unchanged).
  bool UpdateSlotServerHeartBeatTimeInMem(int64_t now);
  std::optional<int64_t> HeartbeatTime(const std::string& address) const;
  bool InFaultOrOut(const std::string& address) const;

  // ---- faults ----
  // Records one silence of a server of a known space, once: the "fault@<time>" record, the event and
  // the down slots; every call then compares the space's registered and awaited counts. Success only
  // when every awaited server of the space has registered (the server is then entered in the fault
  // table and the space model excludes it); otherwise 13205, and the view stays.
  common::Error HandleSpaceFaultSlotServer(uint32_t space_id, const std::string& address,
                                           const std::string& time_text, int64_t now,
                                           int64_t elapsed) override;
  void IncreaseSlotserverFaultOrOutInfo(const std::string& address, const std::string& event_type);
  // Whether the server's departure is done: no slots of its own (`slots`, as listed), no heartbeat
  // entry, offline in `space`, and its record `key` says "out".
  bool LeftAlready(SpaceID space, const ServerAddress& addr, const std::string& key, const std::vector<int>& slots);

  void RecoredSlotserverRestoreTime(const std::string& address);
  std::optional<SlotserverFaultOrOutInfo> GetFaultOrOutInfo(const std::string& address) const;

  // ---- slot states and maps ----
  void UpdateSlotState(int slot, AdaptiveSlotState state);
  void UpdateSlotStatus(int slot, const std::string& name);
  void UpdateSlotsStatus(const std::vector<int>& slots, const std::string& name);
  // Waits until the slot-state writer has nothing left (tests; false after `timeout`).
  bool FlushSlotStates(std::chrono::milliseconds timeout);
  void StopSlotStateWriter();
  void AddDownSlotToMap(int slot);
  void AddHeatbeatDownSlotToMap(int slot);
  void AddUpSlotToMap(int slot);
  void DeleteDownSlotFromMap(int slot);
  void DeleteUpSlotFromMap(int slot);
  bool ExistDownSlot() const;
  std::optional<SteadyClock::time_point> DownSince(int slot) const;
  std::optional<SteadyClock::time_point> UpSince(int slot) const;
  void SetNeedQuerySlotStatus(int slot);
  void SetNoNeedQuerySlotStatus(int slot);
  bool NoNeedQuerySlotStatus(int slot) const;
  void ClearSlotServerReportSlotStatus();
  void AddSlotServerReportSlotStatus(const std::string& server, const std::vector<slotmasterpb::SlotStatus>& list);
  std::vector<slotmasterpb::SlotStatus> GetSlotServerReportSlotsStatus(const std::string& server) const;

  // ---- space slot queries ----
  // "ip:port" of the server the view gives the slot; "" (warning) when none.
  std::string QuerySlotBelongsToWhichSlotServer(int slot, bool log) const;
  bool SpaceExistUndefineSlot(SpaceID space_id) const;
  bool SpaceExistDownSlot(SpaceID space_id) const;
  bool GetSpaceDownSlots(SpaceID space_id, std::vector<int>* slots) const;
  void CheckSlotServerReportReadyIfOK(int slot, const std::string& server) const;

  // ---- slot migration ----
  // Set by a smooth-migration run for as long as it is in its per-slot phase; while set, every slot
  // report of a stream is handed to the registry's migration service.
  void SetMigrating(bool migrating) { migrating_.store(migrating); }
  bool CheckSlotIfInMigrateTask() const { return migrating_.load(); }
  // `call_id` is that of the stream message that carried `status` (it tells a step's answer from an
  // unload's).
  void CheckSlotIfMigrating(const std::string& server, int slot, const slotmasterpb::SlotStatus& status,
                            uint64_t call_id);
  // Tells the running move (if any) that `server` is faulty or leaving.
  void CheckFaultServerIfMigrateServer(const std::string& server);
  // Whether the running move is moving `slot` (the keep-alive check and the repair leave it alone).
  bool SlotIsMigrating(int slot) const;
  std::shared_ptr<common::coordinator::Client> coordinator() const { return coordinator_; }

  // ---- automatic slot balance (kvserver_auto_balance.cc) ----
  // Whether "/tarn/qz/auto_balance_switch" asks for the balance (absent: yes; a failed read: no).
  bool IfStartAutoSlotBalance();
  // Writes the switch "true" and starts the thread; a running thread only logs. Start, stop and exit
  // are serialised, so two enables start one thread. -1 "write DB(etcd) failed" starts nothing.
  common::Error AutoSlotsBalanceStart();
  // Stops the thread (waiting for the cycle in progress, with its moves, to end), then writes the
  // switch "false".
  common::Error AutoSlotsBalanceStopByCMD();
  // Reads a flag; never waits for a stop.
  std::string QueryAutoSlotBalanceStatus() const;
  // Stops the thread at shut-down, as the command does; the switch stays.
  void AutoSlotsBalanceExit();
  // One pass over one space (the thread's work per space; tests call it directly).
  common::Error DoAutoBalanceSlotsInSlotservers(SpaceID space);
  bool CheckSlotsIfBalace(SpaceID space, const std::vector<SlotServerSlots>& servers, uint32_t total);
  bool UseSlotserverReplySlots(const std::vector<SlotServerSlots>& servers, uint32_t total);
  // Drops from balanced_out_slots_[first..] the slots `server` does not hold and the repeats (warning).
  void KeepSlotsOfferedByTheirHolder(const SlotServerSlots& server, size_t first);
  // Asks the server for `n` slots it would give up and waits for its answer (kBalanceReplyWait).
  common::Error QueryBalanceOutSlot(const std::string& address, int n);
  // An answer read on `address`'s stream; it counts only while that server's query waits.
  void HandleQueryBalanceOutSlotRsp(const std::string& address, slotmasterpb::ReplyBalancedSlotOut reply,
                                    rpc::StreamId stream_id);
  common::Error AutoBalanceSlotBySlotserverReply(std::vector<SlotServerSlots> servers, uint32_t total,
                                                 SpaceID space);
  common::Error AutoBalanceSlotNoQuerySlotserver(std::vector<SlotServerSlots> servers, uint32_t total,
                                                 SpaceID space);
  bool IfCanDoSlotBalance(const std::string& address);
  static constexpr std::chrono::milliseconds kBalanceReplyWait{1000};
  // The server whose balance query waits for its answer now; "" when none does.
  std::string balance_query_waiting() const;
  // Tests replace the clock of the balance (the thread's pauses, of which a stop cuts short only the
  // wait to lead, and the query's reply wait; the real clock by default) and the writer of the balance
  // query (default: the server's slot-exchange stream).
  void set_balance_clock(std::shared_ptr<common::Clock> clock) { balance_clock_ = std::move(clock); }
  void set_balance_query_writer(std::function<int(const std::string&, const slotmasterpb::ExchangeSlotsResponse&)> w) {
    balance_query_writer_ = std::move(w);
  }

  // ---- slot reports in keep-alives ----
  // `addr` and `address` name the same server (its text form is the one of the logs).
  void CheckHeartBeatReportSlot(const ServerAddress& addr, const std::string& address, int slot, int state);
  void HandleHeartBeatReportLessSlots(const std::string& address, const std::vector<int>& reported,
                                      const std::vector<int>& view);

  // ---- stream commands (written, not awaited; the write's result is only logged) ----
  // Load order (call 0) when the view gives `slot` to `server`; nothing otherwise.
  void NotifySlotServerLoadSlot(const std::string& server, int slot);
  // Close order (call 1, no host); `caller` leads the log line.
  void NotifySlotServerUnloadSlot(const std::string& caller, const std::string& server, int slot);
  // Slot-status query with the next call id.
  void QuerySlotStatus(const std::string& server, int slot);
  void DownSlotReschedule(const std::string& server, int slot);

  // Accepts the call's slot-exchange stream with a handler owned by the hub and records it as the
  // server's current stream (and, with `count_registered`, the server as registered, in one step with
  // the record). False when the stream could not be accepted (the handler is freed at once).
  bool AcceptExchangeStream(rpc::Controller* cntl, const std::string& address, bool count_registered,
                            rpc::StreamId* stream);

  // ---- stream reports (the handler's work, on a known stream of this leader) ----
  // One decoded message from `address` on `stream`.
  void HandleStreamMessage(rpc::StreamId stream, const std::string& address,
                           const slotmasterpb::ExchangeSlotsRequest& message);
  uint64_t query_call_id() const { return query_call_id_.load(); }
  int querying_slot() const { return querying_slot_.load(); }
  bool query_returned() const { return query_returned_.load(); }
  uint64_t reschedule_cycle_count() const { return reschedule_cycle_count_.load(); }
  // Open streams whose handler the service still owns.
  size_t stream_handler_count() const;

  // ---- slot allocation ----
  // After a server opened its stream (its id) or was declared faulty (rpc::INVALID_STREAM_ID).
  void HandleAllocSlotsAccordingView(const std::string& address, rpc::StreamId stream_id);
  bool AllSlotserverReportNoSlots(SpaceID space_id) const;
  void AllocSlotsToAllSlotservers(SpaceID space_id);
  void AllocateSlotsToSlotServer(SpaceID space_id, const std::string& address);
  // Set again on every change to leader: the first fully registered space then gets the whole view.
  void SetFirstAllocPending() { first_alloc_pending_.store(true); }
  bool first_alloc_pending() const { return first_alloc_pending_.load(); }

  // ---- down-slot repair ----
  void FixDownSlotsThreadStart();
  void FixDownSlotsThreadStop();
  void RescheduleDownSlots();
  void CheckAndFixLongTimeUpSlots();
  void CheckReportSlotStatusAndHandle(SpaceID space_id);
  // Tests replace the pauses of the repair worker (the 100 ms before a pass, the 500 ms after direct
  // notices).
  void set_repair_sleep(std::function<void(std::chrono::milliseconds)> sleep) { repair_sleep_ = std::move(sleep); }

  // ---- region deletion worker (kvserver_delete_regions.cc) ----
  // On the leader, once a second, asks the owning slot servers to delete the regions queued under
  // "/tarn/qz/need_delete/region/<sn>" (value: the slot) through the registry's region service, and
  // removes an entry once its slot server confirmed. An entry whose key or value does not start with a
  // decimal number is passed over with an error log naming it (it stays for an operator); a failed
  // deletion keeps its entry for the next pass after a pause of kDeleteRetryPause.
  static constexpr std::chrono::milliseconds kDeleteRetryPause{1000};
  // A second start only logs.
  void DeleteRegionsThreadStart();
  // Stops and joins the worker; a pass in progress ends at its next entry.
  void DeleteRegionsThreadStop();
  // One pass over the queue (the worker's body; tests call it directly).
  void GetNeedDeleteRegionsAndDoRealDel();
  // Tests shorten the pauses of the worker (between passes and after a failed entry).
  void set_delete_pause(std::chrono::milliseconds pause) { delete_pause_ = pause; }
  // One key written through the master's client, outcome logged; false when the write failed.
  bool WriteDB(const std::string& key, const std::string& value);

 private:
  // The filter of one kind of call: address -> time of the last call let through.
  struct RecentFilter {
    mutable std::mutex mtx;
    std::unordered_map<std::string, SteadyClock::time_point> times;  // guarded by mtx
    SteadyClock::time_point swept;                                   // guarded by mtx: last drop of old times
  };

  bool IfRecent(RecentFilter* filter, const std::string& address, const char* call_text);
  static void ForgetRecent(RecentFilter* filter, const std::string& address);
  // Whether `server` listed `slot` at registration; the caller holds report_slot_status_mtx_.
  bool CheckIfSlotserverReportSlot(const std::string& server, int slot) const;
  int64_t LeaseMs() const;
  // Reads the data pools into pool_version_; 0 or -1 (logged with `name`).
  int ReadPoolVersion(const std::string& name);
  void WatchDataPools();
  uint32_t CountInSpace(SpaceID space_id, const std::unordered_set<std::string>& set,
                        std::shared_mutex* mtx, const char* what) const;

  // ---- constant after start-up ----
  std::shared_ptr<IndexServerRegisterService> idxs_rg_service_;
  std::shared_ptr<PerfStat> perf_stat_;
  common::Configs* configs_ = nullptr;
  int64_t keepalive_ttl_ms_ = 0;
  std::shared_ptr<common::coordinator::Client> coordinator_;
  SteadyNow steady_now_;

  std::atomic<bool> migrating_{false};

  // ---- automatic slot balance ----
  void AutoBalanceSlotsInSlotservers();
  // One second of the wait to lead, cut short by a stop; true when stopped.
  bool BalanceLeaderPoll();
  // A pause of the cycle, which the console's stop does not shorten and the exit ends.
  void BalanceSleep(std::chrono::milliseconds pause);
  void StopBalanceThread();
  std::mutex balance_mtx_;  // serialises start, stop and exit
  std::thread auto_balance_thread_;  // guarded by balance_mtx_
  std::atomic<bool> stop_auto_balance_{false};
  // Set with the stop by the exit at shut-down until the thread is joined: the cycle's pauses end and
  // no further pass starts.
  std::atomic<bool> exit_auto_balance_{false};
  std::atomic<bool> balance_running_{false};
  std::mutex balance_stop_mtx_;
  // With balance_stop_mtx_: wakes the wait to lead on a stop, and the cycle's pauses on the exit.
  std::condition_variable balance_stop_cv_;
  std::shared_ptr<common::Clock> balance_clock_ = common::Clock::Real();
  std::function<int(const std::string&, const slotmasterpb::ExchangeSlotsResponse&)> balance_query_writer_;
  mutable std::mutex balance_reply_mtx_;
  std::condition_variable balance_reply_cv_;  // with balance_reply_mtx_
  bool balance_reply_ready_ = false;          // guarded by balance_reply_mtx_
  std::vector<int> balanced_out_slots_;       // guarded by balance_reply_mtx_
  std::string balance_query_server_;          // guarded by balance_reply_mtx_: whose query waits ("" none)

  // ---- registration sets ----
  mutable std::shared_mutex registered_mtx_;
  std::unordered_set<std::string> registered_slotservers_;  // guarded by registered_mtx_
  mutable std::shared_mutex check_mtx_;
  std::unordered_set<std::string> check_slotservers_;  // guarded by check_mtx_
  RecentFilter register_times_;
  RecentFilter exchange_times_;

  // The departures being written (see Departures): an Unregister that comes while its server's
  // departure is written is answered with it (its outcome and view version) and writes nothing.
  // Shared with the departure's completion, which may run on another thread after the service went.
  const std::shared_ptr<Departures> departures_ = std::make_shared<Departures>();

  // ---- heartbeat and fault records (each shard locks itself) ----
  common::ShardedMap<std::string, int64_t> heartbeat_times_;
  common::ShardedMap<std::string, int64_t> fault_or_out_times_;
  // Servers whose current silence has been recorded (fault@ written, counted, slots down); cleared
  // when the server registers again and when this master becomes leader.
  common::ShardedMap<std::string, bool> fault_recorded_;
  mutable std::mutex fault_or_out_infos_mtx_;
  std::unordered_map<std::string, SlotserverFaultOrOutInfo> fault_or_out_infos_;  // guarded by it
  std::atomic<int64_t> leader_start_ns_{0};
  std::atomic<bool> all_slotservers_registered_{false};

  // ---- slot maps ----
  mutable std::shared_mutex slot_map_mtx_;
  std::unordered_map<int, SteadyClock::time_point> down_slot_map_;  // guarded by slot_map_mtx_
  std::unordered_map<int, SteadyClock::time_point> up_slot_map_;    // guarded by slot_map_mtx_
  mutable std::mutex no_need_query_mtx_;
  std::unordered_map<int, bool> no_need_query_map_;  // guarded by no_need_query_mtx_
  mutable std::shared_mutex report_slot_status_mtx_;
  // Guarded by report_slot_status_mtx_.
  std::unordered_map<std::string, std::vector<slotmasterpb::SlotStatus>> report_slot_status_map_;
  SlotStateWriter slot_state_writer_;

  // ---- pool version ----
  std::atomic<int64_t> pool_version_{0};
  std::atomic<bool> pool_changed_{false};
  // The newest revision a data-pool watch event carried.
  std::atomic<int64_t> pool_event_revision_{0};
  std::mutex pool_watch_mtx_;
  int64_t pool_watch_id_ = -1;  // guarded by pool_watch_mtx_
  std::string leader_name_;     // guarded by pool_watch_mtx_

  // ---- slot-exchange streams ----
  std::shared_ptr<StreamHandlerHub> hub_ = std::make_shared<StreamHandlerHub>();
  // Orders the stream table and the registered set between an opening stream and a closing one.
  std::mutex stream_register_mtx_;
  std::atomic<bool> first_alloc_pending_{true};

  // ---- down-slot repair ----
  void FixDownSlotsThread();
  std::atomic<bool> stop_fix_down_slots_{false};
  std::thread fix_down_slots_thread_;
  std::mutex fix_down_slots_stop_mtx_;
  std::condition_variable fix_down_slots_stop_cv_;  // with fix_down_slots_stop_mtx_, ends the worker's idle wait
  std::atomic<uint64_t> query_call_id_{3};
  std::atomic<bool> query_returned_{false};
  std::atomic<uint64_t> reschedule_cycle_count_{0};
  std::atomic<int> querying_slot_{-1};
  std::function<void(std::chrono::milliseconds)> repair_sleep_;
  std::mutex repair_rng_mtx_;
  std::mt19937 repair_rng_;  // guarded by repair_rng_mtx_

  // ---- region deletion worker ----
  void DeleteRegionsThread();
  // Waits `pause` or until a stop; true when stopped.
  bool DeletePause(std::chrono::milliseconds pause);
  std::atomic<bool> stop_delete_regions_{false};
  std::thread delete_regions_thread_;
  std::chrono::milliseconds delete_pause_ = kDeleteRetryPause;
  std::mutex delete_stop_mtx_;
  std::condition_variable delete_stop_cv_;  // with delete_stop_mtx_, wakes the worker's pauses on a stop

  // ---- heartbeat checker thread ----
  PeriodicCheck heartbeat_check_;
  PauseGuard heartbeat_pause_guard_{"slot server heartbeat pass"};
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
