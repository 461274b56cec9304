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
// Thread safety: every member may be called from any thread. space_id_mutex_ guards the space ids
// handed out; pool_mutex_ serialises the pool additions of all spaces from their check of the other
// spaces' pools to their table update. Neither is held while the other or a table lock is taken.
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
  // another space holds ("pool: [..] already exists in other spaces") or a stored topo_limit below 1;
  // 13247 too many topologies (with limit and count); else the write's error. Pools already all in
  // the space: success with 0, 0, nothing written.
  void AddSpacePool(SpaceID space_id, const std::set<int>& pools, int requested_limit,
                    const PoolCallback& callback);
  // Enters absent slots as DOWN; present ones keep their state. Nothing is persisted. Runs on the
  // caller's thread, which is the space's queue.
  void AddSpaceSlots(SpaceID space_id, const std::set<int>& slots);
  // Adds the space's slot numbers to *slots (not cleared); false without a view.
  bool GetSpaceSlots(SpaceID space_id, std::set<int>* slots) const;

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
  // Adds the space's slot states to *states (present slots keep theirs); false without a view.
  bool GetSpaceSlotStates(SpaceID space_id, std::map<int, AdaptiveSlotState>* states) const;
  // Every space's servers with their slots, space after space; the highest view version; the number
  // of slots held.
  void GetAllSlotServerSlots(std::vector<SlotServerSlots>* servers, int64_t* view_version, int* slot_count);
  // 13259 for space 0 (outputs untouched).
  common::Error ListSlotServer(SpaceID space_id, std::vector<ServerStatus>* servers,
                               int64_t* view_version) const;
  bool GetSlotServerSpace(const ServerAddress& addr, SpaceID* space_id) const;
  int64_t GetViewVersion(SpaceID space_id) const;
  common::Error ListServerSlots(SpaceID space_id, const ServerAddress& addr, std::vector<int>* slots,
                                int64_t* view_version) const;
  common::Error ListSlotServersSlots(SpaceID space_id, std::vector<SlotServerSlots>* servers,
                                     int64_t* view_version) const;
  // The slot reserved for index servers; set at start-up before any slot server is added.
  void SetIndexserverSlot(int slot) { indexserver_slot_.store(slot); }
  int indexserver_slot() const { return indexserver_slot_.load(); }

  // ---- leadership ----
  // Rebuilds every space from the coordinator: configurations, slot views, region maps, GC servers.
  // Runs on the thread that becomes leader, before any change is queued.
  common::Error Load();

 private:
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

  std::tuple<uint32_t, common::Error> CreateSpaceInternal(SpaceConfig& config);
  common::Error ModifySpaceInternal(SpaceID space_id, const std::map<std::string, std::string>& attributes);
  std::tuple<common::Error, uint32_t, uint32_t> AddSpacePoolInternal(SpaceID space_id,
                                                                     const std::set<int>& pools,
                                                                     int requested_limit);
  void RestoreRegionMap(std::vector<RegionSlotInfo>& records, LoadSkips* skips);
  common::Error RestoreGcServerMap(LoadSkips* skips);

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

  // Held by a pool addition from its look at the other spaces' pools to its table update.
  std::mutex pool_mutex_;

  // Written at start-up, before any slot server is added.
  std::atomic<int> indexserver_slot_{0};
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
