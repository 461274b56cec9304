// IndexServerRegisterService: the leader's registry of index servers. Index servers reach it through
// slotmasterpb.RegisterService (SlotServerRegisterService hands over every request whose role is
// index_server, or whose role is not slot_server and whose port is 9070, after its leader check and
// its check of the claimed host). The registry keeps:
//
// - the registration record "/tarn/qz/register/idxs/<ip:port>": "normal" (Register), "out"
//   (Unregister), "fault" (the heartbeat check); deleted once an unregistered server's slots have moved;
//   at most qz_max_index_servers_per_host addresses per host IP are registered at a time;
// - the heartbeat table (monotonic second of the last accepted heartbeat) and the fault table;
// - the slot-to-index-server view, one for the cluster, stored as slotmasterpb::SlotSlotServerViewPb
//   at "/tarn/qz/view/index_server" with its version; every edit in memory raises the version by 1;
// - the slot-state records "/tarn/qz/state/slots/<n>" of the slots index servers report, and the
//   in-memory table of slots an index server should hold but does not report or know.
//
// Unregister of an address with no record, no table entry and no view entry writes and queues nothing.
// One that comes while the same server's "out" is being written writes nothing and is answered with
// that write's outcome once it is known (see Departures); one after it was written is answered 0.
// Register writes the record only when it changes something: it does not when this leader knows the
// record says "normal" (from its own last write or its restore's listing, with no write of it under
// way) and the server is not in the fault table; the call then only refreshes the heartbeat time. A
// Register that writes is bounded per address: kRegisterWritesPerWindow writes in kRegisterWindowS
// seconds, past which it is answered 2004 (ELIMIT) and changes nothing.
// A leader's restore of the tables leaves the entries of servers whose record this leader wrote since
// the records were listed as they are: those records are newer than the listing.
//
// Work: requests run on RPC threads and only answer and queue. Every follow-up (stream allocation,
// unregister and fault handling, down slots, view renewal, heartbeat-table restore, slot reports,
// missing slots, the slot load check) is a task on the registry's one-thread worker, which runs
// tasks one at a time in queue order; so the view's read-compute-edit sequences never interleave and
// the missing-slot table needs no lock. A server's stream openings share one queued allocation: while
// one waits, a newer opening only replaces the stream it will serve. An allocation that leaves the
// view as stored writes nothing. Unregisters of a server share one queued handling the same way, and
// its keep-alives one queued slot report, the newest they sent. The heartbeat thread passes once a
// period on the leader only: it queues the fault handling of servers silent for the TTL plus the
// grace, then one load check.
// Index servers are told their slots over their slot-exchange streams (migrate_slot, `to_server`
// the server itself); the master never waits for a stream write.
//
// Locks: index_view_mtx_ (shared: queries and the write-back, whose coordinator write runs under it;
// exclusive: edits) before hb_mtx_ (a leaf: one table operation or copy at a time). Neither is held
// while queuing work; only the write-back holds one during a coordinator call. pending_mtx_ is a leaf
// of its own (the pending allocations, unregister handlings and slot reports), and so is departures_'s.
//
// Ownership and lifetime: made with std::make_shared (the load check's completions hold it weakly)
// by the process object and held by SlotServerRegisterService; the coordinator client and the
// registration service are set once before the RPC server starts. The process object stops and joins
// the heartbeat thread before the service goes; the destructor does the same as a last resort, then
// the worker finishes its queue and stops.
//
// Testability: the pass period, the grace before fault, the missing-slot window, the load check's
// time-outs and the pause between slot-state write attempts are options; heartbeat times come from an
// injectable clock of whole monotonic seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/configs.h"
#include "common/coordinator/client.h"
#include "common/error.h"
#include "common/thread_pool/single_thread_worker.h"
#include "indexserverrpc.pb.h"
#include "kv/tessaron/departures.h"
#include "kv/tessaron/known_records.h"
#include "kv/tessaron/pause_guard.h"
#include "kv/tessaron/periodic_check.h"
#include "kv/tessaron/space/server_address.h"
#include "kv/tessaron/space/slot_view_data.h"
#include "rpc/closure.h"
#include "rpc/stream.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace rpc {
class Controller;
}  // namespace rpc
namespace kv {
namespace qz {

class SlotServerRegisterService;

// A slot that an index server should hold but did not report or did not know: on whose account it
// was first missed, and when (whole monotonic seconds). Never changed after it is recorded.
struct SlotNotFoundInfo {
  std::string ip_port;
  int64_t first_seen_s = 0;
};

class IndexServerRegisterService : public std::enable_shared_from_this<IndexServerRegisterService> {
 public:
  // Whole seconds of CLOCK_MONOTONIC (the default ends the process when the clock cannot be read).
  using SecondsClock = std::function<int64_t()>;

  struct Options {
    // One heartbeat pass, then this pause; also the pause between leadership tests.
    std::chrono::milliseconds pass_period{1000};
    // A server silent for the TTL plus this is declared fault.
    int64_t fault_grace_ms = 3000;
    // A slot missing at an observation more than this many seconds after its first goes down.
    int64_t not_found_window_s = 10;
    // The slot load check's calls to index servers.
    int32_t load_check_connect_timeout_ms = 200;
    int32_t load_check_timeout_ms = 500;
    // Between two attempts of a slot-state write.
    std::chrono::milliseconds state_retry_pause{1000};
    SecondsClock clock;
  };

  static constexpr char kFaultWord[] = "fault";
  static constexpr char kNormalWord[] = "normal";
  static constexpr char kOutWord[] = "out";
  // A Register that writes the record, per address: at most this many in a window of this many
  // seconds of the service's clock.
  static constexpr uint32_t kRegisterWritesPerWindow = KnownRecords::kWritesPerWindow;
  static constexpr int64_t kRegisterWindowS = KnownRecords::kWindowS;

  // Empty tables, view version 1; starts the worker (see worker_ready()).
  IndexServerRegisterService(common::Configs* configs, Options options);
  explicit IndexServerRegisterService(common::Configs* configs)
      : IndexServerRegisterService(configs, Options()) {}
  ~IndexServerRegisterService();
  IndexServerRegisterService(const IndexServerRegisterService&) = delete;
  IndexServerRegisterService& operator=(const IndexServerRegisterService&) = delete;

  // ---- set-up (before the RPC server starts) ----
  void set_client(std::shared_ptr<common::coordinator::Client> client) { client_ = std::move(client); }
  void set_ss_rg_service(SlotServerRegisterService* service) { ss_rg_service_ = service; }
  // Tests replace the leadership test (Tessaron::IsLeader by default).
  void set_leading(std::function<bool()> leading) { leading_ = std::move(leading); }
  // False when the worker could not start: its tasks would be dropped, so start-up must fail.
  bool worker_ready() const { return worker_ready_; }
  // The service's clock: whole monotonic seconds.
  int64_t NowSeconds() const { return clock_(); }
  // qz_keepalive_ttl_ms as configured now (12000 without a configuration).
  int64_t KeepaliveTtlMs() const;
  // qz_max_index_servers_per_host as configured now (4 without a configuration).
  uint64_t MaxServersPerHost() const;

  // ---- requests (RPC threads; each answers through the reply's header.err) ----
  void Register(slotmasterpb::RegisterResponse* response, const std::string& address);
  void KeepAlive(const slotmasterpb::KeepAliveRequest* request, slotmasterpb::KeepAliveResponse* response,
                 const std::string& address, int64_t now, int64_t ttl_ms);
  // The reply is sent when the last holder of `reply` lets it go: the caller's, once this returns,
  // unless the call joined a departure under way (see Departures), which keeps it until it ends.
  void Unregister(slotmasterpb::UnregisterResponse* response, const std::string& address,
                  const std::shared_ptr<rpc::ClosureGuard>& reply);
  // Accepts the call's stream through the registration service, records it and queues the allocation
  // (unless one of the same server is pending, which then serves this stream). Only for a registered
  // server (in the heartbeat table) or one the view holds; any other address gets 13208 and no stream.
  void ExchangeSlots(rpc::Controller* cntl, slotmasterpb::ExchangeSlotsResponse* response,
                     const std::string& address);
  // Whether a heartbeat of `address` is accepted: it is in the heartbeat table, or its record exists
  // and is neither "out" nor "in". A refusal leaves code 0 in `err` unless the read failed. May throw
  // what the coordinator throws.
  bool CheckIndexServerHeartBeatValid(const std::string& address, slotmasterpb::Error* err);

  // ---- leadership ----
  // Reads the stored view and queues its loading: 0, or -1 when it is absent or unreadable (the view
  // in memory stays). Bytes that do not parse are logged and loaded as far as they parse.
  int RenewEntireIndexServerViewFromCoordinator();
  // Lists the registration records and queues the rebuilding of both tables; false when the list
  // failed (the tables stay).
  bool RestoreIndexServerHeartBeatInfo(int64_t now);

  // ---- the view ----
  // The same renewal, loading at once (on the worker); the bytes loaded go to `stored` when given.
  int RenewEntireIndexServerViewFromCoordinatorInternal(std::string* stored = nullptr);
  // Replaces the view with what the stored bytes parse into (logged at error when they do not parse
  // whole); true.
  bool RenewEntireIndexServerViewInMem(const std::string& value);
  // Appends a copy of every entry, in view order.
  void GetAllIndexServersView(std::vector<SlotServerSlots>& servers) const;
  // The view's version now.
  int64_t GetIndexViewVersion() const;
  // A copy of the view (replacing *servers) and its version, both read under one hold of the lock.
  int64_t GetIndexServerViewAndVersion(std::vector<SlotServerSlots>* servers) const;
  // The slots of the first entry of `address`; `slots` unchanged when there is none.
  void GetSlotsBelongsToSomeOneIndexServer(const std::string& address, std::vector<int>& slots) const;
  bool ServerHasSlot(const std::string& address, int slot) const;
  void AddIndexServerToEntireView(const std::string& address);
  void UpdateIndexServerViewInMem(const std::string& fault_address, std::vector<SlotServerSlots> new_slots);
  void UpdateIndexServerView(const std::string& fault_address, const std::vector<SlotServerSlots>& new_slots);
  void MoveSlotInIndexServerViewInMem(const std::string& from_address, int slot,
                                      std::vector<SlotServerSlots> new_slots);
  void UpdateIndexServerViewToDB();
  bool WriteDB(const std::string& key, const std::string& value);

  // ---- slot states and missing slots (worker) ----
  void UpdateSlotState(int slot, AdaptiveSlotState state);
  common::Error GetSlotStatus(int slot, std::string& state);
  common::Error GetSlotsStatus(std::unordered_map<int, std::string>& states);
  // The states of the given slots only (one read per slot, issued together); a slot without a
  // record is left out. The first failed read is the result.
  common::Error GetSlotsStatusOf(const std::vector<int>& slots, std::unordered_map<int, std::string>& states);
  void RemoveSlotNotFound(int slot);
  // Whether the slot has a missing-slot record, asked on the worker after what is queued (tests; never
  // from the worker itself).
  bool HasSlotNotFound(int slot);

  // ---- allocation (worker, except HandleDownSlot) ----
  void HandleExchangeSlots(rpc::StreamId stream, const std::string& address);
  void AllocateSlotsToIndexServer(rpc::StreamId stream, const std::string& address);
  void HandleUnregister(const std::string& address);
  void ReAllocSlotToIndexSlotServerAndUpdateView(const std::string& address, const std::vector<int>& slots);
  // From the stream handler: queues HandleDownSlotInternal and returns.
  void HandleDownSlot(const std::string& address, int slot);
  void HandleDownSlotInternal(const std::string& address, int slot);

  // ---- heartbeats ----
  void HeartBeatCheckStart();
  void HeartBeatCheckStop();
  void HeartBeatCheckJoin();
  // At process stop: joins the heartbeat thread, and every coordinator wait of the registry (under way
  // or later) gives up at once as a failed call, so that the worker's queue ends without waiting for a
  // coordinator that does not answer.
  void Shutdown();
  // One pass of the thread at `now` (on the leader): after a pause of the pass (see PauseGuard) no
  // fault decision, and the clocks restart once leadership is confirmed; otherwise the clocks move on
  // by the time the RPC loops could not read, then CheckHeartBeatsOnce.
  void HeartBeatPass(int64_t now);
  // The decisions of one pass at `now`: queues the fault handling of expired servers, then one load
  // check.
  void CheckHeartBeatsOnce(int64_t now);
  PauseGuard& heartbeat_pause_guard() { return heartbeat_pause_guard_; }
  void HandleFaultIndexServer(const std::string& address);
  // Table queries for tests and the status report.
  bool HeartbeatTime(const std::string& address, int64_t* time) const;
  bool InFaultTable(const std::string& address) const;
  // Entries of the heartbeat table and of the fault table.
  size_t heartbeat_table_size() const;
  size_t fault_table_size() const;
  // Entries of the other tables callers can make the registry keep, by member name, for tests that
  // compare them before and after; the worker's own tables are read on the worker, after what is queued.
  std::map<std::string, size_t> table_sizes() const;
  std::map<std::string, size_t> worker_table_sizes();

  // ---- slot reports and the load check (worker) ----
  void HandleTimedReportSlotStatus(const std::string& ip_port, const std::vector<slotmasterpb::SlotStatus>& statuses);
  void HandleSlotNotFound(int slot, const std::string& ip_port);
  void CheckSlotsLoaded();
  // The entries of a heartbeat's slot report that the worker is to handle: those of the slots the view
  // gives `address` now, each slot once with the state of its last entry, in the order of first mention
  // (RPC thread; takes the view's shared lock).
  std::vector<slotmasterpb::SlotStatus> OwnSlotReport(
      const std::string& address,
      const google::protobuf::RepeatedPtrField<slotmasterpb::SlotStatus>& reported) const;

  // Runs `task` on the worker after everything queued before it; false when the worker refused it.
  bool Queue(std::function<void()> task);
  // Waits until every task queued before this call has run (tests); false after `timeout`.
  bool Drain(std::chrono::milliseconds timeout);
  // Tasks queued and not yet finished (tests).
  int64_t QueuedTasks() const { return queued_tasks_.load(); }

 private:
  void FaultIndexServersErase(const std::string& address);
  // A queued erase of the fault entry of `address` ran or was never queued (takes hb_mtx_; the Locked
  // one with hb_mtx_ held).
  void FaultEraseDropped(const std::string& address);
  void FaultEraseDoneLocked(const std::string& address);
  // Whether `address` is in the heartbeat table or has an entry of the view (takes both locks in order).
  bool RegisteredOrInView(const std::string& address) const;
  // Whether `address` may register: it is known already, or its host has fewer than `max_per_host`
  // servers in the heartbeat and fault tables. Called with hb_mtx_ held.
  bool HostHasRoomLocked(const std::string& address, uint64_t max_per_host) const;
  // A write of a departure (see departing_) ended (takes hb_mtx_).
  void DepartureWritten(const std::string& address);
  // Deletes the record of a server that unregistered, while it still says "out" (worker).
  void RemoveLeftRecord(const std::string& address);
  // The departure Unregister begun for `address`: "out" written unless it was already, and the
  // handling queued; with `by_record`, only while the record still exists. May throw what the
  // coordinator throws.
  void Depart(const std::string& address, bool by_record, slotmasterpb::Error* err);
  // Whether Unregister of `address` has anything to undo: it is in a table or the view, or has a record
  // (then `by_record`). False with code 0 in `err` when it has none, with the coordinator's error when
  // the read failed. May throw what the coordinator throws.
  bool KnownToUnregister(const std::string& address, bool* by_record, slotmasterpb::Error* err);
  // Commits `txn`, a write of the record of `address`, as a write of it under way (records_): the caller
  // ends it with what it stored; a throw ends it with nothing known and goes on.
  common::coordinator::TxnResult CommitRecordTxn(const std::string& address, common::coordinator::Txn* txn);
  // Writes "out" to the record of `address` if it still exists: false when it does not (code 0 in
  // `err`) or the write failed (its error in `err`).
  bool PutOutWhileRecorded(const std::string& address, int64_t* revision, slotmasterpb::Error* err);
  // After this leader wrote the record of `address`: a restore whose listing is pending keeps what
  // the tables say of it (hb_mtx_ held).
  void NoteRecordWrittenLocked(const std::string& address);
  // A pending restore has run or will not run (hb_mtx_ held).
  void EndRestoreLocked();
  // Records the opening's stream and queues the allocation unless one is pending for `address`.
  void QueueExchange(rpc::StreamId stream, const std::string& address);
  // The pending allocation of `address`, for its newest stream (worker).
  void RunPendingExchange(const std::string& address);
  // Records the keep-alive's report and queues its handling unless one is pending for `address`.
  void QueueSlotReport(const std::string& address, std::vector<slotmasterpb::SlotStatus> statuses);
  // The pending report of `address`, the newest it sent (worker).
  void RunPendingSlotReport(const std::string& address);
  // Queues the unregister handling of `address` unless one is pending.
  void QueueUnregister(const std::string& address);
  // The pending unregister handling of `address` (worker).
  void RunPendingUnregister(const std::string& address);
  // Stores the view unless `stored` holds its bytes already (null: always).
  void StoreView(const std::string* stored);
  // The stored view's bytes: 0, or -1 (logged) when absent or unreadable.
  int ReadStoredView(std::string* value);
  void RestoreIndexServerHeartBeatInfoInternal(int64_t now, common::coordinator::RangeResult result);
  // Sends one assignment entry over its receiver's stream from the stream table.
  void SendAssignment(const SlotServerSlots& entry);
  bool IsLeading() const;
  // The call's result; throws std::runtime_error once Shutdown has been called.
  template <typename T>
  T Await(const common::coordinator::future::Future<T>& future);
  // A put through Await; an answer of unknown outcome (11907) is settled by reading the key back. A put
  // of a registration record keeps records_ up to date.
  common::coordinator::PutResult PutSettled(const std::string& key, const std::string& value);
  // Whether a Register of `address` would write nothing: see the file's comment (hb_mtx_ held).
  bool RegisteredUnchangedLocked(const std::string& address) const;

  // ---- constant after set-up ----
  SlotServerRegisterService* ss_rg_service_ = nullptr;
  std::shared_ptr<common::coordinator::Client> client_;
  common::Configs* const configs_;
  const Options options_;
  SecondsClock clock_;
  std::function<bool()> leading_;

  // ---- heartbeat and fault tables ----
  mutable std::mutex hb_mtx_;
  std::unordered_map<std::string, int64_t> indexservers_hb_time_;      // guarded by hb_mtx_
  std::unordered_map<std::string, std::string> fault_indexservers_;  // guarded by hb_mtx_
  // Restores whose listing was taken and whose table rebuild has not run yet.
  int restores_pending_ = 0;  // guarded by hb_mtx_
  // Addresses whose record this leader wrote while a restore was pending; emptied when none is.
  std::unordered_set<std::string> recorded_during_restore_;  // guarded by hb_mtx_
  // Per address, the erases of its fault entry that Registers queued and that have not run; no entry
  // at none.
  std::unordered_map<std::string, int> fault_erases_queued_;  // guarded by hb_mtx_
  // Addresses whose departed record's removal is being written, with how many writes: another
  // Unregister meanwhile is that departure, written already.
  std::unordered_map<std::string, int> departing_;  // guarded by hb_mtx_

  // ---- the departures whose "out" is being written, and the calls waiting for them (a leaf lock) ----
  Departures departures_;

  // ---- the registration records as this leader wrote or listed them (a lock of its own, a leaf) ----
  KnownRecords records_;

  // ---- pending per-server tasks: one of each kind per server at most ----
  mutable std::mutex pending_mtx_;
  // The allocations, each with the newest stream its server opened.
  std::unordered_map<std::string, rpc::StreamId> pending_exchanges_;  // guarded by pending_mtx_
  std::unordered_set<std::string> pending_unregisters_;               // guarded by pending_mtx_
  // The slot reports, each the newest its server sent (guarded by pending_mtx_).
  std::unordered_map<std::string, std::vector<slotmasterpb::SlotStatus>> pending_reports_;

  // ---- the view ----
  mutable std::shared_mutex index_view_mtx_;
  int64_t index_view_version_ = 1;            // guarded by index_view_mtx_
  std::vector<SlotServerSlots> index_view_;  // guarded by index_view_mtx_

  // ---- heartbeat thread ----
  PeriodicCheck heartbeat_check_;
  PauseGuard heartbeat_pause_guard_{"index server heartbeat pass"};
  std::atomic<bool> stopping_{false};
  // A heartbeat pass's task is queued and has not finished: the next pass queues nothing.
  std::atomic<bool> pass_queued_{false};
  std::atomic<int64_t> queued_tasks_{0};

  // ---- touched only on the worker ----
  std::shared_ptr<indexserverpb::ShardDiscoveryService_Stub> shard_discovery_stub_;
  std::unordered_map<int, SlotNotFoundInfo> slots_not_found_;
  // Slots of the view whose missing state the load check has reported; reported again only after a
  // state was seen.
  std::unordered_set<int> stateless_reported_;

  // Declared last: destroyed first, so the queue drains while every member above still lives.
  std::shared_ptr<common::threadpool::SingleThreadWorker> worker_;
  bool worker_ready_ = false;
};

// The completion of one load-check call to `ip_port`, asked about `slots`: on success, every asked slot
// the answer leaves out is queued to `service`'s missing-slot handling (nothing when `service` is
// gone); a failed call or a non-zero header code is logged and marks nothing.
void HandleShardStatusCallBack(rpc::Controller* cntl, indexserverpb::ShardStatusResponse* response,
                               IndexServerRegisterService* service, std::unordered_set<int> slots,
                               std::string ip_port);

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
