// SpaceMgr: the one entry point of the space model. Every other part of the master reads and changes
// spaces only through it.
//
// Reads (lookups, listings, state updates, region placement, capacity queries) run on the caller's
// thread and go straight to the space table (space_table.h), whose locks make each single read
// consistent. Changes run as tasks on the registry's worker pool, on the queue numbered space id modulo
// the registry's thread count (space creation, which has no id yet, on queue 0), so the changes of one
// space never overlap and run in submission order. A change writes what it persists through MasterDB
// first and changes the table only when the write succeeded; it reports through its callback, on the
// pool thread. A change whose arguments fail the front end's checks, or that the pool refuses (12135
// "enqueue failed, queue maybe full"), reports at once on the caller's thread, with zeros for the
// further results.
//
// Stored data is not trusted: Load fails with 13203 naming the key of a record it cannot use, and
// skips (with a warning, counted in its closing record) what it cannot place; nothing here ends the
// process on stored data or on a caller's argument.
//
// Servers in spaces: slot servers join a space with fresh slot numbers and leave it with the slots
// they joined with; a slot moves between two servers of a space; a slot server that stopped serving is
// marked fault or offline and its slots go to the least loaded normal servers (the takeover), as do
// the slots that fault servers still hold when a server comes back; every server that gains slots is
// sent its whole slot list. GC servers join and leave spaces by one coordinator key each; their states
// live in memory only. A change that moves slots writes the whole view, version + 1, before memory
// changes; it never writes a server's state into memory that another thread set meanwhile, except the
// state of the server it takes out.
//
// Thread safety: every member may be called from any thread. space_id_mutex_ guards the space ids
// handed out. An item that only one space may hold (a data pool, a slot-server or GC-server address)
// is claimed in memory by the addition that checks it against the other spaces, under its claim set's
// lock; the lock is let go for the coordinator write, and the claim goes once the table holds the
// item or the addition failed, so a concurrent addition of that item to another space is refused
// without waiting on a slow coordinator. A claim set's lock is taken with no other lock held, and
// only the table's own short locks are taken under it.
// Callbacks run while the next change of the space (and of every space sharing the queue) waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/error.h"
#include "kv/tessaron/space/region_map.h"
#include "kv/tessaron/space/server_address.h"
#include "kv/tessaron/space/slot_view_data.h"
#include "kv/tessaron/space/space_cap.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/space/space_status.h"
#include "kv/tessaron/space/space_table.h"
#include "kv/tessaron/space/space_types.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class MasterDB;
class StreamTable;
namespace chunk {
class ChunkMgr;
}  // namespace chunk
namespace fs {
class FsMgr;
}  // namespace fs

class SpaceMgr {
 public:
  using DoneCallback = std::function<void(common::Error)>;
  using CreateCallback = std::function<void(uint32_t space_id, common::Error)>;
  using PoolCallback = std::function<void(common::Error, uint32_t topology_limit, uint32_t topology_count)>;
  using CapCallback = std::function<void(const SpaceCap&, common::Error)>;
  using UsageCallback = std::function<void(const std::vector<SpaceUsage>&, common::Error)>;
  using SelectCallback = std::function<void(uint32_t space_id, common::Error)>;

  // The four components are shared with the registry and must outlive every queued change.
  SpaceMgr(std::shared_ptr<MasterDB>& master_db, std::shared_ptr<StreamTable>& stream_table,
           std::shared_ptr<chunk::ChunkMgr>& chunk_mgr, std::shared_ptr<fs::FsMgr>& fs_mgr);
  ~SpaceMgr();
  SpaceMgr(const SpaceMgr&) = delete;
  SpaceMgr& operator=(const SpaceMgr&) = delete;

  // ---- reads ----
  std::vector<std::pair<uint32_t, std::string>> ListSpace() const;
  std::vector<SpaceConfig> ListSpaceConfig() const;
  // Case-insensitive.
  bool GetSpaceID(const std::string& name, uint32_t* space_id) const;
  bool GetSpaceName(SpaceID space_id, std::string* name) const;
  // 13259 for space 0, 13242 for an unknown space.
  common::Error GetSpaceConfig(SpaceID space_id, SpaceConfig* config) const;
  int64_t GetSpaceConfigVersion(SpaceID space_id) const;
  // The slot view with slot states; 13242 when the id has neither configuration nor view.
  common::Error GetSpaceView(SpaceID space_id, SlotViewData* data) const;
  common::Error GetSpaceStatus(SpaceID space_id, SpaceStatus* status) const;
  // The pool queue of the space's changes: the id modulo the registry's thread count, read each call.
  uint64_t GetSpaceIndex(SpaceID space_id) const;

  // ---- region and slot lookups (caller's thread) ----
  // 13259 for space 0.
  common::Error ListSpaceRegions(SpaceID space_id, std::set<int64_t>* regions) const;
  bool QuerySlot(int slot, ServerAddress* owner) const;
  bool QuerySlotSpace(int slot, SpaceID* space_id) const;
  // The space whose view holds the slot and the slot's holder there, in one search.
  bool QuerySlotOwner(int slot, SpaceID* space_id, ServerAddress* owner) const;
  bool QueryRegionSlot(int64_t region_sn, int* slot) const;
  bool QueryRegionSlot(int64_t region_sn, int* slot, SpaceID* space_id) const;
  // Creates the space's view when it has none.
  void AddRegionMapSlots(SpaceID space_id, int first, int last);
  // In every space whose region map holds the list's first sn.
  void DeleteRegions(const std::vector<int64_t>& region_sns);
  // Places the batch in the space's region map; without a view: success without placing when the
  // space is configured, else 13242.
  common::Error AssginSlotToRegion(SpaceID space_id, const std::vector<int32_t>& down_slots,
                                   std::vector<RegionInfo>* region_infos);

  // ---- spaces, configuration changes and pools ----
  // A fresh id (never 0, never one handed out or loaded before), version 1, the metadata pool of the
  // named metadata file system. Queue 0. 13240 empty name (at once), 13266 unknown metadata file
  // system, 13241 a space of that name (case ignored), else the write's error.
  void CreateSpace(const SpaceConfig& config, const CreateCallback& callback);
  // Sets the named attributes (or their aliases), version + 1. 13259 space 0, 13245 empty map (at
  // once); 13242 unknown space; 13245 an unknown attribute or bad value, an empty name, or topo_limit
  // or ss_worker_slot below 1; 13241 a name another space has (case ignored); else the write's error.
  void ModifySpaceConfig(SpaceID space_id, const std::map<std::string, std::string>& attributes,
                         const DoneCallback& callback);
  // Adds data pools after refreshing the chunk manager's pool cache. The topologies of all the space's
  // pools may number at most max(stored topo_limit, requested_limit); the stored limit never changes.
  // 13259 space 0, 13245 empty set (at once); the refresh's code; 13242 unknown space; 13245 a pool
  // another space holds ("pool: [..] already exists in other spaces") or an applied limit below 1;
  // 13247 too many topologies (with limit and count); else the write's error. Pools already all in
  // the space: success with 0, 0, nothing written.
  void AddSpacePool(SpaceID space_id, const std::set<int>& pools, int requested_limit,
                    const PoolCallback& callback);
  // Enters absent slots as DOWN; present ones keep their state. Nothing is persisted. Runs on the
  // caller's thread, which is the space's queue.
  void AddSpaceSlots(SpaceID space_id, const std::set<int>& slots);
  // Adds the space's slot numbers to *slots (not cleared); false without a view.
  bool GetSpaceSlots(SpaceID space_id, std::set<int>* slots) const;
  // Keeps in *slots (order kept) only the space's slots, each looked up on its own; false without a view.
  bool KeepSpaceSlots(SpaceID space_id, std::vector<int>* slots) const;

  // ---- capacity and usage (not queued) ----
  // The capacity of the space's data pools: at once for an unknown space (13242) or one without pools
  // (zeros, success), else when the chunk manager answers.
  void GetSpaceCap(SpaceID space_id, const CapCallback& callback) const;
  void GetClusterCap(const CapCallback& callback) const;
  common::Error CountSpaceRegionUsage(SpaceID space_id, uint32_t* total_region_count,
                                      int64_t* total_region_size) const;
  // One usage per space that answered with success, once all have answered; when every space failed,
  // the error of the lowest failed space id. 13243 at once when there is no space.
  void ListSpaceUsage(const UsageCallback& callback) const;
  // The space for a batch of new regions (strategy.h); the callback gets 0 and the failure otherwise.
  void SelectSpaceForNewRegions(SelectCallback callback) const;

  // ---- slot-server status and slot states (caller's thread, memory only) ----
  // 13242 when the space has neither configuration nor view, 13250 when the view lacks the server.
  common::Error QuerySlotServerStatus(SpaceID space_id, const ServerAddress& server, ServerState* state);
  // Changes only the server's state; the view version stays.
  common::Error UpdateSlotServerStatus(SpaceID space_id, const ServerAddress& server, ServerState state);
  // In the first listed space whose slot view holds the slot; otherwise only logged.
  void UpdateSlotState(int slot, const AdaptiveSlotState& state);
  // The same in a space already found (QuerySlotOwner).
  void UpdateSlotState(SpaceID space_id, int slot, const AdaptiveSlotState& state);
  // The slot's in-memory state in the space whose view holds it; UNDEFINED when no space holds it or
  // nothing has set it since the spaces were loaded.
  AdaptiveSlotState GetSlotState(int slot) const;
  // Adds the space's slot states to *states (present slots keep theirs); false without a view.
  bool GetSpaceSlotStates(SpaceID space_id, std::map<int, AdaptiveSlotState>* states) const;
  // Every space's servers with their slots, space after space; the highest view version; the number
  // of slots held.
  void GetAllSlotServerSlots(std::vector<SlotServerSlots>* servers, int64_t* view_version, int* slot_count);
  // 13259 for space 0 (outputs untouched).
  common::Error ListSlotServer(SpaceID space_id, std::vector<ServerStatus>* servers,
                               int64_t* view_version) const;
  bool GetSlotServerSpace(const ServerAddress& addr, SpaceID* space_id) const;
  // Whether a slot server or GC server of the table has IPv4 address `ip` (host byte order); memory
  // only (SpaceTable::HasServerOnHost).
  bool HasServerOnHost(uint32_t ip) const;
  int64_t GetViewVersion(SpaceID space_id) const;
  common::Error ListServerSlots(SpaceID space_id, const ServerAddress& addr, std::vector<int>* slots,
                                int64_t* view_version) const;
  common::Error ListSlotServersSlots(SpaceID space_id, std::vector<SlotServerSlots>* servers,
                                     int64_t* view_version) const;
  // The slot reserved for index servers; set at start-up before any slot server is added.
  void SetIndexserverSlot(int slot) { indexserver_slot_.store(slot); }
  int indexserver_slot() const { return indexserver_slot_.load(); }

  // ---- slot-server membership (queued on the space's queue) ----
  // Gives each new server ss_worker_slot fresh slot numbers, in list order (a repeated address counts
  // once), version + 1. 13242 unknown space; 13203 an address with ip 0 or port 0, 9001, 9060 or 9070;
  // 13245 ss_worker_slot below 1; 13249 an address in the view of a space, or being added to another;
  // else the slot application's or the view write's code. The slots enter the slot states (DOWN) and
  // the region map only once the view is stored. An empty list succeeds and writes nothing.
  void AddSlotServerList(SpaceID space_id, const std::vector<ServerAddress>& servers,
                         const DoneCallback& callback);
  common::Error AddSlotServerInternal(SpaceID space_id, const std::vector<ServerAddress>& servers);
  // Removes the server from its space, version + 1; its slots leave the region map and the slot
  // states, their numbers never return. 13250 (at once) when no space knows the server.
  void CmdRemoveSlotServer(const ServerAddress& server, const DoneCallback& callback);
  // 13250 when the view lacks the server; -1 when it holds slots that are not exactly
  // kRemovableServerSlots consecutive ones (whatever the space's ss_worker_slot), or one of them holds
  // a region; else the view write's code.
  common::Error RemoveSlotServer(SpaceID space_id, const ServerAddress& server);
  static constexpr size_t kRemovableServerSlots = 24;
  // Whether the server is in the slot view of any space (warning naming that space).
  bool CheckSlotServerInSpaces(ServerAddress server);

  // ---- slot moves (queued) ----
  // Moves one slot between two servers of the space, version + 1; no server state changes. 13250 a
  // server not in the view, 13254 a server offline or fault, 13255 a slot the source lacks, else the
  // view write's code.
  void MigrateSlotChangeView(SpaceID space_id, int slot, const ServerAddress& from, const ServerAddress& to,
                             const DoneCallback& callback);
  common::Error MoveSlot(SpaceID space_id, int slot, const ServerAddress& from, const ServerAddress& to);

  // ---- slot-server faults (queued) ----
  void FaultSlotServer(SpaceID space_id, const ServerAddress& server, const DoneCallback& callback);
  void OfflineSlotServer(SpaceID space_id, const ServerAddress& server, const DoneCallback& callback);
  // The registration service records the fault first (the registry's SlotServerFaultRecorder); its
  // failure is the result and nothing else is done.
  void HandleSlotServerFault(SpaceID space_id, const std::string& address, const std::string& fault_text,
                             int64_t value1, int64_t value2, const DoneCallback& callback);
  common::Error FaultSlotServerInternal(SpaceID space_id, const ServerAddress& server);
  common::Error OfflineSlotServerInternal(SpaceID space_id, const ServerAddress& server);
  common::Error HandleSlotServerFaultInternal(SpaceID space_id, const std::string& address,
                                              const std::string& fault_text, int64_t value1, int64_t value2);
  // Takes the server out as `state` (fault or offline) and hands its slots to the normal servers.
  // 13242 unknown space; 13250 not in the view; 13205 some server of the space in state in, or another
  // one undefined (not registered since the load); success with nothing changed when it is offline or
  // fault already; 13252 when more servers than normal ones would be left not normal (the state is
  // set, the slots stay); 13264 when every normal server holds ss_slot_limit slots (nothing changes);
  // else the view write's code.
  common::Error ExcludeSlotServer(SpaceID space_id, const ServerAddress& server, ServerState state);

  // ---- slot exchange and notices (queued) ----
  // A server that registered and opened its stream: set normal, sent its slots, and when every server
  // of the space is normal or fault and the normal ones are at least as many, the fault servers' slots
  // go to the normal ones (13264 when all are at ss_slot_limit).
  void SlotServerExchangeSlots(SpaceID space_id, const ServerAddress& server, const DoneCallback& callback);
  common::Error SlotServerExchangeSlotsrInternal(SpaceID space_id, const ServerAddress& server);
  // Sends every server of the space its slots under the current version; failed sends are only
  // logged. 13242 unknown space.
  void NoticeSpaceSlotServersLoadSlots(SpaceID space_id, const DoneCallback& callback);
  common::Error NoticeSpaceSlotServersLoadSlotsInternal(SpaceID space_id);
  // Sends each listed server its whole slot set under `view_version`; results are dropped.
  void NoticeSlotServersLoadSlots(const std::vector<ServerSlots*>& servers, int64_t view_version,
                                  const SpaceConfig& config);

  // ---- GC servers in spaces ----
  // Writes "/tarn/qz/space/gcs/<space>/<ip:port>" = "in" per address (a repeated one once), then adds
  // them to the table. Queued. 13242 unknown space; 13203 ip 0 or port 0; 13249 "gcserver already in
  // space." for an address of any space or being added to another; else the first failed write's code.
  // A failed addition deletes the keys it wrote (a failed delete is logged) and leaves the table as
  // it was.
  void AddGcServerList(SpaceID space_id, const std::vector<ServerAddress>& servers,
                       const DoneCallback& callback);
  common::Error AddGcServerInternal(SpaceID space_id, const std::vector<ServerAddress>& servers);
  // Deletes the key, then the table entry. 13250 at once when no space has the server.
  void CmdRemoveGcServer(const ServerAddress& server, const DoneCallback& callback);
  common::Error RemoveGcServer(SpaceID space_id, const ServerAddress& server);
  bool CheckGcServerInSpaces(ServerAddress server);
  // Memory only; changes an existing entry, never re-inserts a removed server. 13242 when no space has
  // the server.
  common::Error UpdateGcServerStatus(const ServerAddress& server, ServerState state);
  bool GetGcServerSpace(const ServerAddress& server, uint32_t* space_id) const;
  // 13259 for space 0 (list untouched).
  common::Error ListGcServer(SpaceID space_id, std::vector<ServerStatus>* servers) const;

  // ---- leadership ----
  // Rebuilds every space from the coordinator: configurations, slot views, region maps, GC servers.
  // Runs on the thread that becomes leader, before any change is queued.
  common::Error Load();

 private:
  // Items that one space at a time may hold, claimed by the addition in flight; see the file comment.
  template <typename T>
  class ClaimSet {
   public:
    // Under the lock: the items that `taken` reports or that another addition claimed, in list
    // order; when there are none, every item is claimed.
    template <typename Taken>
    std::vector<T> Claim(const std::vector<T>& items, Taken&& taken) {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<T> refused;
      for (const T& item : items) {
        if (claimed_.count(item) != 0 || taken(item)) refused.push_back(item);
      }
      if (refused.empty()) claimed_.insert(items.begin(), items.end());
      return refused;
    }
    void Release(const std::vector<T>& items) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const T& item : items) claimed_.erase(item);
    }

   private:
    std::mutex mutex_;
    std::set<T> claimed_;  // protected by mutex_
  };

  // Releases a successful claim when the addition ends, after its table update.
  template <typename T>
  class ClaimGuard {
   public:
    explicit ClaimGuard(ClaimSet<T>* set) : set_(set) {}
    ~ClaimGuard() {
      if (held_) set_->Release(items_);
    }
    ClaimGuard(const ClaimGuard&) = delete;
    ClaimGuard& operator=(const ClaimGuard&) = delete;
    // As ClaimSet::Claim; a successful claim is held until the guard goes.
    template <typename Taken>
    std::vector<T> Claim(const std::vector<T>& items, Taken&& taken) {
      std::vector<T> refused = set_->Claim(items, std::forward<Taken>(taken));
      if (refused.empty()) {
        items_ = items;
        held_ = true;
      }
      return refused;
    }

   private:
    ClaimSet<T>* const set_;
    std::vector<T> items_;
    bool held_ = false;
  };

  // One slot takeover: the donors' slots go to the candidates among the normal servers (those below
  // ss_slot_limit), least loaded first, in turn.
  struct Takeover {
    std::vector<ServerSlots*> normal;  // into the view copy, view order
    size_t slot_count = 0;             // the donors' slots together
    // Into the view copy, with the state each donor's entry carries (undefined keeps its state).
    std::vector<std::pair<ServerSlots*, ServerState>> donors;
    std::string no_candidate_text;  // logged at warning before 13264
    bool log_candidates = false;    // each sorted candidate at info
  };

  // Writes the view copy with the donors' slots handed over, version + 1, then applies the same change
  // to memory and sends each kept candidate its slots. 13264 without a candidate.
  common::Error TakeOverSlots(SpaceID space_id, SlotViewData* view, const SpaceConfig& config,
                              const Takeover& takeover);
  // The configuration, or the defaults for a space without one.
  SpaceConfig ConfigOrDefaults(SpaceID space_id) const;
  // The view write of a change that raised the version to view.version; the failure keeps its code.
  common::Error WriteView(SpaceID space_id, const SlotViewData& view);

  // What Load left out, for its closing record.
  struct LoadSkips {
    int regions_without_space = 0;     // non-zero slot that no space's view holds
    int slotless_regions = 0;          // slot 0 that could not be given a slot of space 1
    int malformed_gc_server_keys = 0;  // tail not "<space id>/<ip:port>"
  };

  // The server's state and the view version as the space's view holds them; 13242 or 13250 (logged).
  common::Error ReadServerState(SpaceID space_id, const ServerAddress& server, ServerState* state,
                                int64_t* view_version) const;
  // Queues `job` on pool queue `index`; false (job dropped, error logged) when the pool refuses it.
  static bool Submit(uint64_t index, std::function<void()> job);
  // Queues `change` on the space's queue and hands its result to the callback; a refused change
  // reports at once.
  void QueueChange(SpaceID space_id, std::function<common::Error()> change, const DoneCallback& callback);

  std::tuple<uint32_t, common::Error> CreateSpaceInternal(SpaceConfig& config);
  common::Error ModifySpaceInternal(SpaceID space_id, const std::map<std::string, std::string>& attributes);
  std::tuple<common::Error, uint32_t, uint32_t> AddSpacePoolInternal(SpaceID space_id,
                                                                     const std::set<int>& pools,
                                                                     int requested_limit);
  // Distributes the records over the spaces' region maps; `records` is emptied (released) on the way.
  void RestoreRegionMap(std::vector<RegionSlotInfo>& records, LoadSkips* skips);
  common::Error RestoreGcServerMap(LoadSkips* skips);
  // Deletes the GC-server keys of the entries; failures are logged.
  void DeleteGcServerRecords(SpaceID space_id, const std::vector<ServerStatus>& entries);

  SpaceTable space_table_;

  // Constant after construction.
  const std::shared_ptr<MasterDB> master_db_;
  const std::shared_ptr<StreamTable> stream_table_;
  const std::shared_ptr<chunk::ChunkMgr> chunk_mgr_;
  const std::shared_ptr<fs::FsMgr> fs_mgr_;

  std::mutex space_id_mutex_;
  // Protected by space_id_mutex_.
  SpaceID last_space_id_ = 0;
  std::set<SpaceID> allocated_space_ids_;

  ClaimSet<int> pool_claims_;
  ClaimSet<ServerAddress> slot_server_claims_;
  ClaimSet<ServerAddress> gc_server_claims_;

  // Written at start-up, before any slot server is added.
  std::atomic<int> indexserver_slot_{0};
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
