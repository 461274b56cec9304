// The in-memory table of spaces; see space_table.h.
#include "kv/tessaron/space/space_table.h"

#include <fmt/format.h>

#include <boost/algorithm/string/predicate.hpp>

#include "common/assertion.h"
#include "kv/tessaron/peer_request.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace {

// Gives the code together with a text naming the id. GetViewData and GetStatus return the same
// code without that text, so callers should compare codes, not messages.
common::Error SpaceNotFound(SpaceID space_id) {
  return common::Error::WithMessage(error::kQzSpaceNotFound,
                                    fmt::format("space \"{}\" not found", space_id).c_str());
}

// Every (slot, state) of the view's slot states into `out`, overwriting; one shard at a time.
void CopySlotStates(const SpaceView& view, std::map<int, AdaptiveSlotState>* out) {
  view.slot_states.ForEach([out](int32_t slot, const AdaptiveSlotState& state) { (*out)[slot] = state; });
}

// One place, so that listing and searching share the limit.
void WarnNoSpaces() { TARN_LOG_LIMIT(qz_logger, warning, 10, 1) << "no spaces exists."; }

}  // namespace

// ---- configurations and names ----

bool SpaceTable::ContainsSpace(SpaceID space_id) const { return space_configs_.Contains(space_id); }

// Inserts only when the id is absent: a configuration already stored stays as it is, even if the
// new one differs, and the call merely logs that. Use ModifySpaceConfig to replace one. The id
// must be above 0 and the name non-empty.
void SpaceTable::AddSpace(const SpaceConfig& config) {
  TARN_ASSERT(config.space_id > 0 && !config.space_name.empty());
  bool inserted = false;
  space_configs_.GetOrInsert(
      config.space_id,
      [&] {
        // Set inside the function that makes the value, so the flag stays false when the map
        // already holds the id. This tells the two cases apart without a separate lookup that
        // another thread could invalidate.
        inserted = true;
        return config;
      },
      [](const SpaceConfig&) { return 0; });
  if (!inserted) {
    TARN_LOG(qz_logger, info) << "Space:" << config.space_id << " name:" << config.space_name
                              << " config already add to map.";
  }
}

// Replaces the stored configuration as a whole, so the caller must pass a complete one, usually a
// changed copy from GetSpaceConfig. The version is stored as given, not raised here.
void SpaceTable::ModifySpaceConfig(const SpaceConfig& config) {
  TARN_ASSERT(!config.space_name.empty());
  space_configs_.InsertOrAssign(config.space_id, config);
}

// The result says whether the space is configured; name may be null when only that matters, and it
// is left untouched for an unknown id.
bool SpaceTable::GetSpaceName(SpaceID space_id, std::string* name) const {
  return space_configs_.IfContains(space_id, [name](const SpaceConfig& config) {
    if (name != nullptr) *name = config.space_name;
  });
}

bool SpaceTable::GetSpaceConfig(SpaceID space_id, SpaceConfig* config) const {
  return space_configs_.IfContains(space_id, [config](const SpaceConfig& stored) {
    if (config != nullptr) *config = stored;
  });
}

// Returns 0 for an unknown space, so a caller can't tell that from a stored version of 0.
int64_t SpaceTable::GetSpaceConfigVersion(SpaceID space_id) const {
  int64_t version = 0;
  space_configs_.IfContains(space_id, [&version](const SpaceConfig& config) { version = config.version; });
  return version;
}

std::vector<std::pair<uint32_t, std::string>> SpaceTable::ListSpace() const {
  std::vector<std::pair<uint32_t, std::string>> spaces;
  space_configs_.ForEach(
      [&spaces](SpaceID id, const SpaceConfig& config) { spaces.emplace_back(id, config.space_name); });
  if (spaces.empty()) WarnNoSpaces();
  return spaces;
}

std::vector<SpaceConfig> SpaceTable::ListSpaceConfig() const {
  std::vector<SpaceConfig> configs;
  space_configs_.ForEach([&configs](SpaceID, const SpaceConfig& config) { configs.push_back(config); });
  if (configs.empty()) TARN_LOG_LIMIT(qz_logger, warning, 10, 1) << "no space configs exists.";
  return configs;
}

// Compares against a copy of the list, so no lock of the map is held during the string
// comparisons. The first match wins; *space_id may be null and is not written on a miss. On an
// empty table the ListSpace call also logs its warning.
bool SpaceTable::GetSpaceID(const std::string& name, uint32_t* space_id) const {
  for (const auto& [id, space_name] : ListSpace()) {
    if (boost::algorithm::iequals(name, space_name)) {
      if (space_id != nullptr) *space_id = id;
      return true;
    }
  }
  return false;
}

// An unknown space gives an empty set, the same as a space without data pools.
std::set<int> SpaceTable::GetSpacesPoolList(SpaceID space_id) const {
  std::set<int> pools;
  space_configs_.IfContains(space_id, [&pools](const SpaceConfig& config) {
    pools.insert(config.data_pools.begin(), config.data_pools.end());
  });
  return pools;
}

// Leaves out the space's own pools, so a space that names a pool it already has is not taken for a
// conflict. With pools {1, 2} in space 1 and {3} in space 2, asking for space 1 gives {3}.
std::set<int> SpaceTable::GetOtherSpacesPools(SpaceID space_id) const {
  std::set<int> pools;
  space_configs_.ForEach([&](SpaceID id, const SpaceConfig& config) {
    if (id != space_id) pools.insert(config.data_pools.begin(), config.data_pools.end());
  });
  return pools;
}

// ---- views ----

bool SpaceTable::FindSpaceView(SpaceID space_id, std::shared_ptr<SpaceView>* view) const {
  // Copies the shared pointer out, so the view stays alive for the caller after the map's lock is
  // let go, even if ClearTable drops it meanwhile. *view is written only when the space has one.
  return space_views_.IfContains(space_id,
                                 [view](const std::shared_ptr<SpaceView>& found) { *view = found; });
}

// Creates an empty view when there is none, so it belongs in changes. Reads go through
// FindSpaceView instead: creating a view there would turn their "configured but no view" answers
// into "has a view" ones.
std::shared_ptr<SpaceView> SpaceTable::GetSpaceView(SpaceID space_id) {
  return space_views_.GetOrInsert(space_id, [space_id] { return std::make_shared<SpaceView>(space_id); });
}

// Without a view the version is 0, and no view is created.
int64_t SpaceTable::GetViewVersion(SpaceID space_id) const {
  std::shared_ptr<SpaceView> view;
  if (!FindSpaceView(space_id, &view)) return 0;
  return view->slot_view.GetViewVersion();
}

// A view is enough, even without a configuration. A configured space without a view succeeds and
// leaves *data as the caller passed it, so pass a fresh one.
common::Error SpaceTable::GetViewData(SpaceID space_id, SlotViewData* data) const {
  std::shared_ptr<SpaceView> view;
  if (FindSpaceView(space_id, &view)) {
    *data = view->slot_view.GetViewData();
    // Has to come after the assignment, which replaces *data whole, slot states included. The
    // states live in a map of their own and are read after the servers, so a state set between the
    // two reads can appear beside the earlier server list.
    CopySlotStates(*view, &data->slot_states);
    return common::Error();
  }
  if (ContainsSpace(space_id)) return common::Error();
  return common::Error(error::kQzSpaceNotFound);
}

void SpaceTable::AddView(SpaceID space_id, const SlotViewData& data) {
  std::shared_ptr<SpaceView> view = GetSpaceView(space_id);
  view->slot_view.AddView(data);
  // Keeps the address index in step with the view, because GetSlotServerSpace answers from this
  // index and not from the views. An address already indexed under another space is switched to
  // this one.
  for (const ServerSlots& entry : data.servers)
    slot_server_spaces_.InsertOrAssign(entry.server.addr, space_id);
  // TryEmplace leaves a slot that already has a state alone: if slot 7 is ready in memory and the
  // data brings it as down, it stays ready. UpdateSlotState is the call that overwrites.
  for (const auto& [slot, state] : data.slot_states) view->slot_states.TryEmplace(slot, state);
  TARN_LOG(qz_logger, info) << "Space id:" << space_id << " has " << data.slot_states.size() << " slots.";
}

void SpaceTable::ResetViewVersion(SpaceID space_id) {
  GetSpaceView(space_id)->slot_view.ResetViewVersion();
  TARN_LOG(qz_logger, info) << "Space id:" << space_id << " view version already reset.";
}

// Changes the slot view only. Slot states are kept beside it, so a change that adds or drops slots
// needs its own calls for them.
void SpaceTable::ModifyView(SpaceID space_id, const ModifiableSlotViewData& data) {
  GetSpaceView(space_id)->slot_view.ModifyView(data);
}

// The slot's state is keyed by slot number, not by server, so it stays valid after the move and
// needs no update here.
bool SpaceTable::MoveSlot(SpaceID space_id, int slot, const ServerAddress& from, const ServerAddress& to) {
  return GetSpaceView(space_id)->slot_view.MoveSlot(slot, from, to);
}

void SpaceTable::RemoveSlotserverInView(SpaceID space_id, const ServerAddress& addr, int64_t view_version) {
  GetSpaceView(space_id)->slot_view.RemoveSlotserverInView(addr, view_version);
}

// Overwrites or adds the entry without checking that some server holds the slot, and creates the
// view if needed. Callers find the slot's space first.
void SpaceTable::UpdateSlotState(SpaceID space_id, int32_t slot, const AdaptiveSlotState& state) {
  GetSpaceView(space_id)->slot_states.InsertOrAssign(slot, state);
}

// Taking a server out of the slot view leaves its slots' states behind; without this call they
// would keep turning up in GetViewData and GetStatus. A space without a view is left without one.
void SpaceTable::RemoveSlotStates(SpaceID space_id, const std::set<int>& slots) {
  std::shared_ptr<SpaceView> view;
  if (!FindSpaceView(space_id, &view)) return;
  for (int slot : slots) view->slot_states.Erase(slot);
}

// A configured space without a view reports that the server was not found, unlike ListSlotServer,
// which answers such a space with success and an empty list. On both errors *slots is empty and
// *view_version is not written.
common::Error SpaceTable::ListAllSlots(SpaceID space_id, std::vector<int>* slots,
                                       int64_t* view_version) const {
  slots->clear();
  std::shared_ptr<SpaceView> view;
  if (FindSpaceView(space_id, &view)) {
    view->slot_view.ListAllSlots(slots, view_version);
    return common::Error();
  }
  if (ContainsSpace(space_id)) return common::Error(error::kQzServerNotFound);
  return SpaceNotFound(space_id);
}

common::Error SpaceTable::ListServerSlots(SpaceID space_id, const ServerAddress& addr,
                                          std::vector<int>* slots, int64_t* view_version) const {
  slots->clear();
  std::shared_ptr<SpaceView> view;
  if (FindSpaceView(space_id, &view)) {
    if (view->slot_view.ListServerSlots(addr, slots, view_version)) return common::Error();
    // The same code as for a configured space without a view, so callers see "no such server" in
    // both cases; only a space with neither configuration nor view gives the space error.
    return common::Error(error::kQzServerNotFound);
  }
  if (ContainsSpace(space_id)) return common::Error(error::kQzServerNotFound);
  return SpaceNotFound(space_id);
}

common::Error SpaceTable::ListSlotServersSlots(SpaceID space_id, std::vector<SlotServerSlots>* servers,
                                               int64_t* view_version) const {
  servers->clear();
  std::shared_ptr<SpaceView> view;
  if (FindSpaceView(space_id, &view)) {
    view->slot_view.ListSlotServersSlots(servers, view_version);
    return common::Error();
  }
  if (ContainsSpace(space_id)) return common::Error(error::kQzServerNotFound);
  return SpaceNotFound(space_id);
}

// For a configured space without a view this succeeds with an empty list and leaves *view_version
// unwritten, so the caller must initialise it.
common::Error SpaceTable::ListSlotServer(SpaceID space_id, std::vector<ServerStatus>* servers,
                                         int64_t* view_version) const {
  servers->clear();
  std::shared_ptr<SpaceView> view;
  if (FindSpaceView(space_id, &view)) {
    *servers = view->slot_view.ListServer(view_version);
    return common::Error();
  }
  if (ContainsSpace(space_id)) return common::Error();
  return SpaceNotFound(space_id);
}

common::Error SpaceTable::ListSpaceRegions(SpaceID space_id, std::set<int64_t>* regions) const {
  regions->clear();
  std::shared_ptr<SpaceView> view;
  if (FindSpaceView(space_id, &view)) {
    view->region_map.ListRegions(regions);
    return common::Error();
  }
  // A space that is configured but has no view yet simply has no regions, which is not an error.
  if (ContainsSpace(space_id)) return common::Error();
  return SpaceNotFound(space_id);
}

// Needs the configuration, since the name comes from there; a view alone is not enough, as it is
// for GetViewData. Without a view only the id and name are filled and the call still succeeds.
common::Error SpaceTable::GetStatus(SpaceID space_id, SpaceStatus* status) const {
  std::string name;
  if (!GetSpaceName(space_id, &name)) return common::Error(error::kQzSpaceNotFound);
  status->space_id = space_id;
  status->space_name = name;
  std::shared_ptr<SpaceView> view;
  if (!FindSpaceView(space_id, &view)) return common::Error();
  status->view_data = view->slot_view.GetViewData();
  CopySlotStates(*view, &status->view_data.slot_states);
  // GC servers are appended to what the status already holds, while the view data is replaced.
  // Pass a fresh status, or the earlier entries remain in the list.
  status->gc_servers.reserve(status->gc_servers.size() + view->gc_servers.Size());
  view->gc_servers.ForEach(
      [status](const ServerAddress&, const ServerStatus& server) { status->gc_servers.push_back(server); });
  return common::Error();
}

// ---- servers and searches ----

bool SpaceTable::GetSlotServerSpace(const ServerAddress& addr, uint32_t* space_id) const {
  return slot_server_spaces_.IfContains(addr, [space_id](SpaceID id) { *space_id = id; });
}

// Compares addresses without ports, so one server on the host is enough. Slot servers are found
// through the address index; GC servers have no such index and are looked up view by view.
bool SpaceTable::HasServerOnHost(uint32_t ip) const {
  bool found = false;
  // ForEach offers no early exit here, so the flag is carried along: once true it stays true for
  // the remaining entries.
  slot_server_spaces_.ForEach([&](const ServerAddress& addr, SpaceID) { found = found || addr.ip == ip; });
  if (found) return true;
  // The views are collected first: no shard lock of the table is held while a view's map is read.
  std::vector<std::shared_ptr<SpaceView>> views;
  space_views_.ForEach([&views](SpaceID, const std::shared_ptr<SpaceView>& view) { views.push_back(view); });
  for (const std::shared_ptr<SpaceView>& view : views) {
    view->gc_servers.ForEach([&](const ServerAddress& addr, const ServerStatus&) { found = found || addr.ip == ip; });
    if (found) return true;
  }
  return false;
}

// An address already present has its whole entry replaced, state included, and of a repeated
// address in the list the last one counts. The view is created if needed, and the result is always
// success.
common::Error SpaceTable::AddGcServer(SpaceID space_id, const std::vector<ServerStatus>& servers) {
  std::shared_ptr<SpaceView> view = GetSpaceView(space_id);
  for (const ServerStatus& server : servers) view->gc_servers.InsertOrAssign(server.addr, server);
  return common::Error();
}

void SpaceTable::RemoveGcServerInView(SpaceID space_id, const ServerAddress& addr) {
  GetSpaceView(space_id)->gc_servers.Erase(addr);
}

bool SpaceTable::UpdateGcServerState(SpaceID space_id, const ServerAddress& addr, ServerState state) {
  std::shared_ptr<SpaceView> view;
  if (!FindSpaceView(space_id, &view)) return false;
  // Modify touches only an entry that exists, so a late status report can't bring back a server
  // removed in the meantime, as InsertOrAssign would.
  return view->gc_servers.Modify(addr, [state](ServerStatus& server) { server.state = state; });
}

common::Error SpaceTable::ListGcServer(SpaceID space_id, std::vector<ServerStatus>* servers) const {
  servers->clear();
  std::shared_ptr<SpaceView> view;
  if (FindSpaceView(space_id, &view)) {
    view->gc_servers.ForEach(
        [servers](const ServerAddress&, const ServerStatus& server) { servers->push_back(server); });
    return common::Error();
  }
  if (ContainsSpace(space_id)) return common::Error();
  return SpaceNotFound(space_id);
}

// Shared by the lookups that don't know the space. It calls `found` on one view after another and
// stops at the first match; outputs may be null and are written only on a match. A view whose
// space has no configuration is not searched, as the ids come from the configurations. The map's
// iteration has ended before `found` runs.
template <typename Found>
bool SpaceTable::SearchSpaces(Found&& found, uint32_t* space_id, std::string* space_name) const {
  // Ids only: keep-alives search once per reported slot, and copying every space's name each time
  // was a tenth of the leader's cost at rest.
  std::vector<SpaceID> ids;
  space_configs_.ForEach([&ids](SpaceID id, const SpaceConfig&) { ids.push_back(id); });
  if (ids.empty()) WarnNoSpaces();
  for (SpaceID id : ids) {
    std::shared_ptr<SpaceView> view;
    // A space can be configured before it has a view, or may have vanished since the ids were
    // collected; either way the search goes on.
    if (!FindSpaceView(id, &view)) continue;
    if (!found(*view)) continue;
    if (space_id != nullptr) *space_id = id;
    // The name is read only for the match and in a second lookup. If the configuration has gone by
    // then, the name is emptied and the match still counts.
    if (space_name != nullptr && !GetSpaceName(id, space_name)) space_name->clear();
    return true;
  }
  return false;
}

bool SpaceTable::GetGcServerSpace(const ServerAddress& addr, uint32_t* space_id) const {
  uint32_t id = 0;
  if (!SearchSpaces([&addr](const SpaceView& view) { return view.gc_servers.Contains(addr); }, &id,
                    nullptr)) {
    return false;
  }
  *space_id = id;
  TARN_LOG(qz_logger, debug) << "Gc server:" << addr.as_str() << " belongs to space:" << id;
  return true;
}

bool SpaceTable::QuerySlot(int slot, ServerAddress* addr) const {
  // Local, so *addr is written only when some space holds the slot.
  ServerAddress owner;
  int64_t version = 0;
  std::string name;
  if (!SearchSpaces([&](const SpaceView& view) { return view.slot_view.QuerySlot(slot, &owner, &version); },
                    nullptr, &name)) {
    return false;
  }
  *addr = owner;
  TARN_LOG(qz_logger, debug) << "Found slot:" << slot << " belongs to space:" << name
                             << ", slotserver:" << owner.as_str() << ", view_version:" << version << ".";
  return true;
}

// Both answers come from the same view in the same search. Calling QuerySlotSpace and then
// QuerySlot would search twice and could pair a space with an owner read after a change.
bool SpaceTable::QuerySlotOwner(int slot, uint32_t* space_id, ServerAddress* addr) const {
  int64_t version = 0;
  return SearchSpaces([&](const SpaceView& view) { return view.slot_view.QuerySlot(slot, addr, &version); },
                      space_id, nullptr);
}

bool SpaceTable::QuerySlotSpace(int slot, uint32_t* space_id) const {
  return SearchSpaces(
      [slot](const SpaceView& view) {
        // QuerySlot needs somewhere to put the owner and version; both are dropped, since only the
        // space is asked for.
        ServerAddress owner;
        int64_t version = 0;
        return view.slot_view.QuerySlot(slot, &owner, &version);
      },
      space_id, nullptr);
}

// Searches the region maps, not the slot views, so it tells which slot a region was placed in, not
// which server holds that slot. Either output may be null, and neither is written on a miss.
bool SpaceTable::QueryRegionSlot(int64_t region_sn, int* slot, uint32_t* space_id) const {
  int32_t found_slot = 0;
  uint32_t id = 0;
  std::string name;
  if (!SearchSpaces(
          [&](const SpaceView& view) { return view.region_map.QueryRegionSlot(region_sn, &found_slot); }, &id,
          &name)) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << fmt::format("region_sn: {} slot_sn space id NOT found.", region_sn);
    return false;
  }
  if (slot != nullptr) *slot = found_slot;
  if (space_id != nullptr) *space_id = id;
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << fmt::format("region_sn: {} slot_sn: {} space id: {} space name: \"{}\"", region_sn, found_slot, id, name);
  return true;
}

// The maps are emptied one after another, not as one step, so a concurrent reader can still find a
// view whose configuration is already gone. Views that readers hold through a shared pointer live
// on until they let go.
void SpaceTable::ClearTable() {
  space_configs_.Clear();
  space_views_.Clear();
  slot_server_spaces_.Clear();
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
