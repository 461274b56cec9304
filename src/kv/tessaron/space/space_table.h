// SpaceTable: the in-memory table of every space the master knows: each space's configuration, its
// SpaceView (slot view, slot states, region map, GC servers) and an index from a slot server's address
// to its space. SpaceMgr owns the one table; it writes the coordinator first and then applies the
// change here. The table never touches the coordinator, never calls a peer and never waits on anything
// but its own short locks and those of the slot views and region maps it forwards to.
//
// Lookups by slot, region serial number or GC-server address search the spaces one after the other in
// the listing order of the configurations; the first space that answers wins. A view that has no
// configuration is never searched.
//
// Entries leave the table only through ClearTable. Views are handed out as shared pointers: a holder
// keeps working on its view after ClearTable, on a view the table no longer lists.
//
// Thread safety: every member may be called from any thread. Each map is a common::ShardedMap (16
// shards under a SharedSpinLock each); an operation holds at most one shard lock at a time and never
// holds one while it calls into a slot view or a region map, so no lock order arises. Single-key
// operations are atomic for that key; compound ones (ClearTable, AddView, GetStatus, GetViewData, the
// listings and the searches) may see another thread's change half done.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/sharded_map.h"
#include "kv/tessaron/space/region_map.h"
#include "kv/tessaron/space/server_address.h"
#include "kv/tessaron/space/slot_view.h"
#include "kv/tessaron/space/slot_view_data.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/space/space_status.h"
#include "kv/tessaron/space/space_types.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// One space's in-memory state, shared by pointer between the table and whoever works on it. Every
// member does its own locking.
struct SpaceView {
  explicit SpaceView(SpaceID space_id) : region_map(space_id) { slot_view.set_space_id(space_id); }
  SpaceView(const SpaceView&) = delete;
  SpaceView& operator=(const SpaceView&) = delete;

  SlotView slot_view;
  // Slot number -> in-memory state; entries are added or overwritten, and leave only with the slot
  // server that held them.
  common::ShardedMap<int32_t, AdaptiveSlotState> slot_states;
  RegionMap region_map;
  common::ShardedMap<ServerAddress, ServerStatus, ServerAddressHash> gc_servers;
};

class SpaceTable {
 public:
  SpaceTable() = default;
  SpaceTable(const SpaceTable&) = delete;
  SpaceTable& operator=(const SpaceTable&) = delete;

  // ---- configurations and names ----
  bool ContainsSpace(SpaceID space_id) const;
  // Keeps the first configuration of an id (a repeated one is only logged). Space id 0 or an empty
  // name is a programming error.
  void AddSpace(const SpaceConfig& config);
  // Inserts or replaces; an empty name is a programming error.
  void ModifySpaceConfig(const SpaceConfig& config);
  // `name` and `config` may be null; false (outputs untouched) for an unknown space.
  bool GetSpaceName(SpaceID space_id, std::string* name) const;
  bool GetSpaceConfig(SpaceID space_id, SpaceConfig* config) const;
  // 0 for an unknown space.
  int64_t GetSpaceConfigVersion(SpaceID space_id) const;
  // (id, name) of every configuration; an empty table warns "no spaces exists." at most once per
  // 10 seconds per thread.
  std::vector<std::pair<uint32_t, std::string>> ListSpace() const;
  std::vector<SpaceConfig> ListSpaceConfig() const;
  // The first listed space whose name equals `name` ignoring case; `space_id` may be null.
  bool GetSpaceID(const std::string& name, uint32_t* space_id) const;
  std::set<int> GetSpacesPoolList(SpaceID space_id) const;
  // The data pools of every configuration but this one's.
  std::set<int> GetOtherSpacesPools(SpaceID space_id) const;

  // ---- views ----
  // Never creates; *view is untouched on a miss.
  bool FindSpaceView(SpaceID space_id, std::shared_ptr<SpaceView>* view) const;
  // Creates an empty view for an id that has none (the id needs no configuration).
  std::shared_ptr<SpaceView> GetSpaceView(SpaceID space_id);
  // 0 without a view.
  int64_t GetViewVersion(SpaceID space_id) const;
  // The view with its slot states; success with `data` untouched for a configuration without a view;
  // 13242 for neither.
  common::Error GetViewData(SpaceID space_id, SlotViewData* data) const;
  // Slot view first, then the slot-server index (every server of `data` now points here), then the
  // slot states of `data` for slots that have none yet.
  void AddView(SpaceID space_id, const SlotViewData& data);
  void ResetViewVersion(SpaceID space_id);
  void ModifyView(SpaceID space_id, const ModifiableSlotViewData& data);
  bool MoveSlot(SpaceID space_id, int slot, const ServerAddress& from, const ServerAddress& to);
  // The slot-server index keeps the server's entry.
  void RemoveSlotserverInView(SpaceID space_id, const ServerAddress& addr, int64_t view_version);
  void UpdateSlotState(SpaceID space_id, int32_t slot, const AdaptiveSlotState& state);
  // Drops the slots' states; a space without a view is left alone.
  void RemoveSlotStates(SpaceID space_id, const std::set<int>& slots);

  // The list operations clear their output first. Without a view: 13250 for the slot lists, success
  // with an empty output for the server, GC-server and region lists; an unknown space gives 13242
  // "space \"<id>\" not found".
  common::Error ListAllSlots(SpaceID space_id, std::vector<int>* slots, int64_t* view_version) const;
  // 13250 also when the view does not hold the server.
  common::Error ListServerSlots(SpaceID space_id, const ServerAddress& addr, std::vector<int>* slots,
                                int64_t* view_version) const;
  common::Error ListSlotServersSlots(SpaceID space_id, std::vector<SlotServerSlots>* servers,
                                     int64_t* view_version) const;
  common::Error ListSlotServer(SpaceID space_id, std::vector<ServerStatus>* servers,
                               int64_t* view_version) const;
  common::Error ListSpaceRegions(SpaceID space_id, std::set<int64_t>* regions) const;
  // Id and name, then (with a view) the view data with slot states and the GC servers; 13242 without
  // a configuration.
  common::Error GetStatus(SpaceID space_id, SpaceStatus* status) const;

  // ---- servers and searches ----
  bool GetSlotServerSpace(const ServerAddress& addr, uint32_t* space_id) const;
  // Whether the slot-server index (removed servers included, until ClearTable) or the GC servers of any
  // view hold an address with IPv4 address `ip` (host byte order), whatever its port. A scan of every
  // entry: there is no index by host.
  bool HasServerOnHost(uint32_t ip) const;
  // Inserts or replaces each server; always succeeds.
  common::Error AddGcServer(SpaceID space_id, const std::vector<ServerStatus>& servers);
  void RemoveGcServerInView(SpaceID space_id, const ServerAddress& addr);
  // Changes the state of a GC server the space holds; false (nothing inserted) when it holds none.
  bool UpdateGcServerState(SpaceID space_id, const ServerAddress& addr, ServerState state);
  common::Error ListGcServer(SpaceID space_id, std::vector<ServerStatus>* servers) const;
  bool GetGcServerSpace(const ServerAddress& addr, uint32_t* space_id) const;
  bool QuerySlot(int slot, ServerAddress* addr) const;
  bool QuerySlotSpace(int slot, uint32_t* space_id) const;
  // Both at once: the first space whose view holds the slot and the slot's first holder there.
  bool QuerySlotOwner(int slot, uint32_t* space_id, ServerAddress* addr) const;
  // `slot` and `space_id` may be null.
  bool QueryRegionSlot(int64_t region_sn, int* slot, uint32_t* space_id) const;

  // Empties the configurations, then the views, then the slot-server index.
  void ClearTable();

 private:
  // The first listed space whose view answers `found(view)` true; its id in *space_id.
  template <typename Found>
  bool SearchSpaces(Found&& found, uint32_t* space_id, std::string* space_name) const;

  // Declaration order is destruction order in reverse, as the table's contract says.
  common::ShardedMap<SpaceID, SpaceConfig> space_configs_;
  common::ShardedMap<SpaceID, std::shared_ptr<SpaceView>> space_views_;
  common::ShardedMap<ServerAddress, SpaceID, ServerAddressHash> slot_server_spaces_;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
