// The space manager; see space_mgr.h.
#include "kv/tessaron/space/space_mgr.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <climits>
#include <optional>
#include <unordered_map>

#include "common/assertion.h"
#include "kv/tessaron/chunk_mgr.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/fs_mgr.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/space/strategy.h"
#include "kv/tessaron/stream_table.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_common.h"
#include "kv/tessaron/tessaron_crush_hash.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace {

// Stands in for a result when the task queue refuses a job; QueueChange, CreateSpace and
// AddSpacePool pass it to their callback on the calling thread.
common::Error EnqueueFailed() { return common::Error(error::kCsEnqueueFailedQueueMaybeFull); }

// The gathering of one ListSpaceUsage call, shared by the call and every capacity query in flight.
struct SelectSpaceCollection {
  explicit SelectSpaceCollection(const SpaceMgr::UsageCallback& done) : callback(done) {}

  // Records one space's outcome and delivers once every space has answered.
  void SpaceDone(SpaceID space, const common::Error& err, const SpaceUsage* usage) {
    // An answer can arrive inside ListSpaceUsage's own loop or later from a capacity query, so the
    // whole step is locked. The lock stays held through CheckComplete and the callback it runs, so
    // the callback must not lead to another SpaceDone on this collection.
    std::lock_guard<std::mutex> lock(mutex);
    // Each space answers exactly once: its id must still be awaited here and must have no recorded
    // outcome yet. A second answer for the same id stops at this assertion.
    TARN_ASSERT(space_list.erase(space));
    TARN_ASSERT(status.emplace(space, err).second);
    if (usage != nullptr) usages.push_back(*usage);
    CheckComplete();
  }

  // Must be called with mutex held, as it reads and clears the shared fields. It does nothing
  // until the last awaited space has answered.
  void CheckComplete() {
    if (!space_list.empty()) return;
    common::Error err;
    // One usage is enough for success. With three spaces of which one fails, the callback gets two
    // usages and no error. If all three fail, it gets an empty list and the error of the smallest
    // space id, because status is ordered by id; the other outcomes appear only in the log line.
    if (usages.empty()) {
      err = status.begin()->second;
      std::string outcomes;
      for (const auto& [space, outcome] : status) {
        if (!outcomes.empty()) outcomes += ", ";
        outcomes += fmt::format("{}: {}", space, outcome);
      }
      TARN_LOG(qz_logger, warning) << "List space usage failed: {" << outcomes << "}";
    }
    TARN_ASSERT(callback);
    callback(usages, err);
    // Drops whatever the callback captured as soon as it has run, even if a finished query's
    // continuation still holds the collection.
    callback = nullptr;
  }

  SpaceMgr::UsageCallback callback;
  std::mutex mutex;
  // Protected by mutex.
  std::set<SpaceID> space_list;
  // Holds successes as well as failures, but is read only when no space delivered a usage.
  std::map<SpaceID, common::Error> status;
  std::vector<SpaceUsage> usages;
};

// The continuation of a capacity query: the chunk manager's code, or its answer as a SpaceCap. An answer
// that claims success without a record is a failed query.
std::function<void(int, const store::cc::CapicityInfo*)> CapAnswer(const SpaceMgr::CapCallback& callback) {
  // Captures the callback by value, since the query may answer after the caller has returned. A
  // failed query is answered with an empty SpaceCap, so a receiver has to look at the error before
  // it reads the capacity.
  return [callback](int result, const store::cc::CapicityInfo* info) {
    if (result != 0) {
      callback(SpaceCap(), common::Error(result));
      return;
    }
    if (info == nullptr) {
      callback(SpaceCap(), common::Error(error::kQzQueryPoolsInfoFailed));
      return;
    }
    callback(StoreCapToSpaceCap(info), common::Error());
  };
}

// "<space id>/<ip:port>" after the GC-server prefix, exactly as the GC-server code writes it.
bool ParseGcServerKeyTail(const std::string& tail, SpaceID* space_id, ServerAddress* addr,
                          std::string* addr_text) {
  // The tail must contain exactly one slash: "3" and "3/a/b" are both refused.
  const size_t slash = tail.find('/');
  if (slash == std::string::npos || tail.find('/', slash + 1) != std::string::npos) return false;
  // The part before the slash must read as a number of at least 1; 0 is the value that means "no
  // space" elsewhere in this class.
  const std::optional<int> id = StoiValue(tail.substr(0, slash));
  if (!id || *id < 1) return false;
  *addr_text = tail.substr(slash + 1);
  const ServerAddress parsed(*addr_text);
  // Round trip: the parsed address has to print as the very text it came from, so a text that
  // parses to something else or has another spelling is refused. By then addr_text is already
  // written, while space_id and addr are set only on success.
  if (parsed.as_str() != *addr_text) return false;
  *space_id = static_cast<SpaceID>(*id);
  *addr = parsed;
  return true;
}

// The addresses no slot server may have: ip 0, port 0 and the three reserved ports.
bool InvalidSlotServerAddress(const ServerAddress& addr) {
  return addr.ip == 0 || addr.port == 0 || addr.port == 9001 || addr.port == 9060 || addr.port == 9070;
}

// The list with each address once, at its first place.
std::vector<ServerAddress> UniqueAddresses(const std::vector<ServerAddress>& servers) {
  // The order is kept because AddSlotServerInternal deals out slot numbers in the order of this
  // list: A, B, A becomes A, B, and A gets the lower numbers.
  std::vector<ServerAddress> unique;
  std::set<ServerAddress> seen;
  for (const ServerAddress& addr : servers) {
    if (seen.insert(addr).second) unique.push_back(addr);
  }
  return unique;
}

common::Error SpaceNotFoundError(SpaceID space_id) {
  return common::Error::WithMessage(error::kQzSpaceNotFound,
                                    fmt::format("space '{}' not found", space_id).c_str());
}

// The pointer leads into view->servers, so it holds only until that vector is next changed in
// size. Returns nullptr if the address is not in the view.
ServerSlots* FindServer(SlotViewData* view, const ServerAddress& addr) {
  for (ServerSlots& entry : view->servers) {
    if (entry.server.addr == addr) return &entry;
  }
  return nullptr;
}

// kServerState_In and kServerState_Undefined belong to neither this group nor the fault group; the
// fault and restore paths treat servers in those states as not registered.
bool IsNormal(ServerState state) { return state == kServerState_Online || state == kServerState_Normal; }
bool IsFault(ServerState state) { return state == kServerState_Offline || state == kServerState_Fault; }

// Builds the key that ParseGcServerKeyTail takes apart at load: the prefix, the space id, a slash
// and the address text. Adding, rolling back and removing all build it here, so a change of format
// must be made in the parser too, or existing records are skipped at load.
std::string GcServerKey(SpaceID space_id, const ServerAddress& addr) {
  return fmt::format("{}{}/", keys::kSpaceGcServers, space_id) + addr.as_str();
}

}  // namespace

SpaceMgr::SpaceMgr(std::shared_ptr<MasterDB>& master_db, std::shared_ptr<StreamTable>& stream_table,
                   std::shared_ptr<chunk::ChunkMgr>& chunk_mgr, std::shared_ptr<fs::FsMgr>& fs_mgr)
    : master_db_(master_db), stream_table_(stream_table), chunk_mgr_(chunk_mgr), fs_mgr_(fs_mgr) {}

SpaceMgr::~SpaceMgr() = default;

// ---- reads ----

std::vector<std::pair<uint32_t, std::string>> SpaceMgr::ListSpace() const { return space_table_.ListSpace(); }

std::vector<SpaceConfig> SpaceMgr::ListSpaceConfig() const { return space_table_.ListSpaceConfig(); }

bool SpaceMgr::GetSpaceID(const std::string& name, uint32_t* space_id) const {
  return space_table_.GetSpaceID(name, space_id);
}

bool SpaceMgr::GetSpaceName(SpaceID space_id, std::string* name) const {
  return space_table_.GetSpaceName(space_id, name);
}

common::Error SpaceMgr::GetSpaceConfig(SpaceID space_id, SpaceConfig* config) const {
  if (space_id == 0) return common::Error(error::kQzInvalidSpaceId);
  if (!space_table_.GetSpaceConfig(space_id, config)) return common::Error(error::kQzSpaceNotFound);
  return common::Error();
}

int64_t SpaceMgr::GetSpaceConfigVersion(SpaceID space_id) const {
  return space_table_.GetSpaceConfigVersion(space_id);
}

common::Error SpaceMgr::GetSpaceView(SpaceID space_id, SlotViewData* data) const {
  return space_table_.GetViewData(space_id, data);
}

common::Error SpaceMgr::GetSpaceStatus(SpaceID space_id, SpaceStatus* status) const {
  return space_table_.GetStatus(space_id, status);
}

// Maps a space to one fixed queue, so that changes to the same space go through the same queue and
// do not interleave their read, write and publish steps. With 4 threads, spaces 1, 5 and 9 share
// queue 1.
uint64_t SpaceMgr::GetSpaceIndex(SpaceID space_id) const {
  return static_cast<uint64_t>(space_id) % Tessaron::GetInstance()->thread_num();
}

// Runs a change on the queue of its space and passes its result to the callback. The job holds its
// own copy of the callback, so the original can still report a refused submission; either way it
// is called once, on the queue's thread or on the caller's.
void SpaceMgr::QueueChange(SpaceID space_id, std::function<common::Error()> change,
                           const DoneCallback& callback) {
  auto job = [change = std::move(change), callback] { callback(change()); };
  if (!Submit(GetSpaceIndex(space_id), std::move(job))) callback(EnqueueFailed());
}

// Returns false if the queue did not take the job. The job will then not run, so the caller has to
// answer its callback itself.
bool SpaceMgr::Submit(uint64_t index, std::function<void()> job) {
  // One call deadline for the whole change: it may read and write the coordinator several times.
  const int result = Tessaron::GetInstance()->SubmitTask(index, std::move(job));
  if (result != 0) {
    TARN_LOG(qz_logger, error) << "space change not queued on queue " << index << ", result:" << result;
    return false;
  }
  return true;
}

// ---- region and slot lookups ----

common::Error SpaceMgr::ListSpaceRegions(SpaceID space_id, std::set<int64_t>* regions) const {
  if (space_id == 0) return common::Error(error::kQzInvalidSpaceId);
  return space_table_.ListSpaceRegions(space_id, regions);
}

bool SpaceMgr::QuerySlot(int slot, ServerAddress* owner) const { return space_table_.QuerySlot(slot, owner); }

bool SpaceMgr::QuerySlotOwner(int slot, SpaceID* space_id, ServerAddress* owner) const {
  return space_table_.QuerySlotOwner(slot, space_id, owner);
}

bool SpaceMgr::QuerySlotSpace(int slot, SpaceID* space_id) const {
  return space_table_.QuerySlotSpace(slot, space_id);
}

// Passes nullptr for the space because this caller wants the slot alone.
bool SpaceMgr::QueryRegionSlot(int64_t region_sn, int* slot) const {
  return space_table_.QueryRegionSlot(region_sn, slot, nullptr);
}

bool SpaceMgr::QueryRegionSlot(int64_t region_sn, int* slot, SpaceID* space_id) const {
  return space_table_.QueryRegionSlot(region_sn, slot, space_id);
}

// Takes the range that ApplyForSlotSn handed out, with last included. AddSlotServerInternal calls
// this only after AddView, so the space's view is in place by then.
void SpaceMgr::AddRegionMapSlots(SpaceID space_id, int first, int last) {
  space_table_.GetSpaceView(space_id)->region_map.AddRegionMapSlots(first, last);
}

// The caller gives no space, so the whole list is offered to each listed space and deleted from
// those whose region map reports it. A space without a view has no regions and is passed over.
void SpaceMgr::DeleteRegions(const std::vector<int64_t>& region_sns) {
  for (const auto& entry : space_table_.ListSpace()) {
    std::shared_ptr<SpaceView> view;
    if (!space_table_.FindSpaceView(entry.first, &view)) continue;
    if (view->region_map.InRegionMap(region_sns)) view->region_map.DeleteRegions(region_sns);
  }
}

// Three outcomes: a space with a view lets its region map fill region_infos; a known space that
// has no view yet succeeds and leaves region_infos as it was; an unknown space is an error.
// CountSpaceRegionUsage makes the same distinction.
common::Error SpaceMgr::AssginSlotToRegion(SpaceID space_id, const std::vector<int32_t>& down_slots,
                                           std::vector<RegionInfo>* region_infos) {
  TARN_ASSERT(region_infos);
  std::shared_ptr<SpaceView> view;
  if (space_table_.FindSpaceView(space_id, &view)) {
    return view->region_map.AssginSlotToRegion(down_slots, region_infos);
  }
  if (space_table_.ContainsSpace(space_id)) return common::Error();
  return common::Error(error::kQzSpaceNotFound);
}

// ---- spaces, configuration changes and pools ----

void SpaceMgr::CreateSpace(const SpaceConfig& config, const CreateCallback& callback) {
  if (config.space_name.empty()) {
    callback(0, common::Error(error::kQzInvalidSpaceName));
    return;
  }
  // The job owns a mutable copy of the config because CreateSpaceInternal fills in the pool id,
  // space id, times and version.
  auto job = [this, copy = SpaceConfig(config), callback]() mutable {
    auto [space_id, err] = CreateSpaceInternal(copy);
    callback(space_id, err);
  };
  // All creations use queue 0, since a new space has no id to choose a queue by. Sharing one queue
  // lets a later creation see the name of an earlier one in the table.
  if (!Submit(0, std::move(job))) callback(0, EnqueueFailed());
}

// Checks the file system and the name, reserves an id, stores the record and only then adds the
// space to the table. Returns the new id, or 0 with an error.
std::tuple<uint32_t, common::Error> SpaceMgr::CreateSpaceInternal(SpaceConfig& config) {
  TARN_ASSERT(!config.space_name.empty());
  store::fc::FSInfo info;
  if (fs_mgr_->GetFSInfo(config.meta_fs, &info) != 0) {
    TARN_LOG(qz_logger, error) << "meta fs:" << config.meta_fs << " not exists or abnormal, please check.";
    return {0, common::Error(error::kQzFsNotExistsOrAbnormalPleaseCheck)};
  }
  // Replaces whatever pool id the caller passed with the one of the named file system;
  // SendSlotsToSlotServer later gets this value along with the file system's name.
  config.meta_pool_id = static_cast<int32_t>(info.meta_pool_id);

  std::set<SpaceID> space_ids;
  for (const auto& [id, name] : space_table_.ListSpace()) {
    // Names are compared without regard to case, so "Data" is refused when "data" exists.
    if (boost::algorithm::iequals(config.space_name, name)) {
      return {0, common::Error(error::kQzSpaceAlreayExists)};
    }
    space_ids.insert(id);
  }

  SpaceID space_id = 0;
  {
    std::lock_guard<std::mutex> lock(space_id_mutex_);
    // Steps forward until an unused id can be inserted; the insert itself makes the reservation.
    // If the last id was 5 and 6 is taken, the result is 7. After UINT32_MAX the count goes on at
    // 1, because 0 means "no space".
    do {
      last_space_id_ = last_space_id_ == UINT32_MAX ? 1 : last_space_id_ + 1;
    } while (!allocated_space_ids_.insert(last_space_id_).second);
    space_id = last_space_id_;
  }
  config.space_id = space_id;
  // Load reserves the id of every record it adds to the table, so an id that was free in the
  // reservation set cannot belong to a listed space.
  TARN_ASSERT(space_ids.count(config.space_id) == 0);

  // A new record starts at version 1 now, whatever times and version the caller's copy carried.
  config.create_time = 0;
  config.modify_time = 0;
  config.version = 0;
  config.create_init();

  // The record goes to the coordinator before the table. If the write fails, the table has not
  // changed and readers have not seen the space.
  common::Error err = master_db_->WriteSpaceConfig(config);
  if (!err.Ok()) {
    // Gives the reserved id back. last_space_id_ stays where it is, so the next creation tries the
    // following number first and reaches this one again only after wrapping round.
    std::lock_guard<std::mutex> lock(space_id_mutex_);
    allocated_space_ids_.erase(space_id);
    return {0, err};
  }
  space_table_.AddSpace(config);
  return {space_id, common::Error()};
}

// Refuses id 0 and an empty attribute map on the caller's thread; whether the space exists is
// decided on the queue, against the table as it is then.
void SpaceMgr::ModifySpaceConfig(SpaceID space_id, const std::map<std::string, std::string>& attributes,
                                 const DoneCallback& callback) {
  if (space_id == 0) {
    callback(common::Error(error::kQzInvalidSpaceId));
    return;
  }
  if (attributes.empty()) {
    callback(common::Error(error::kQzInvalidSpaceConfig));
    return;
  }
  QueueChange(
      space_id, [this, space_id, attributes] { return ModifySpaceInternal(space_id, attributes); }, callback);
}

common::Error SpaceMgr::ModifySpaceInternal(SpaceID space_id,
                                            const std::map<std::string, std::string>& attributes) {
  TARN_ASSERT(space_id > 0 && !attributes.empty());
  SpaceConfig config;
  if (!space_table_.GetSpaceConfig(space_id, &config)) return common::Error(error::kQzSpaceNotFound);
  // Attributes are applied to a local copy, so the change is all or nothing: if the second of
  // three cannot be written, the first is dropped with the copy and neither store nor table is
  // touched.
  for (const auto& [name, text] : attributes) {
    if (!config.write_attribute(name, text)) {
      TARN_LOG(qz_logger, warning) << fmt::format("space {}: attribute '{}' cannot take '{}'", space_id, name,
                                                  text);
      return common::Error(error::kQzInvalidSpaceConfig);
    }
  }
  // The store and the table refuse a nameless record, a pool addition needs a topology limit of at
  // least 1, and a slot server needs at least one worker slot; a name is one space's only.
  if (config.space_name.empty() || config.topo_limit < 1 || config.ss_worker_slot < 1) {
    TARN_LOG(qz_logger, warning) << fmt::format(
        "space {}: refused name '{}', topo_limit {}, ss_worker_slot {}", space_id, config.space_name,
        config.topo_limit, config.ss_worker_slot);
    return common::Error(error::kQzInvalidSpaceConfig);
  }
  for (const auto& [id, name] : space_table_.ListSpace()) {
    // The space's own entry is left out of the comparison, so a change that keeps the name, or
    // alters only its case, is allowed.
    if (id != space_id && boost::algorithm::iequals(config.space_name, name)) {
      return common::Error(error::kQzSpaceAlreayExists);
    }
  }
  config.modify_inc();
  // Stored first, published after: with a failed write the table keeps the old record and the
  // caller gets the write's error.
  common::Error err = master_db_->WriteSpaceConfig(config);
  if (err.Ok()) space_table_.ModifySpaceConfig(config);
  return err;
}

void SpaceMgr::AddSpacePool(SpaceID space_id, const std::set<int>& pools, int requested_limit,
                            const PoolCallback& callback) {
  if (space_id == 0) {
    callback(common::Error(error::kQzInvalidSpaceId), 0, 0);
    return;
  }
  if (pools.empty()) {
    callback(common::Error(error::kQzInvalidSpaceConfig), 0, 0);
    return;
  }
  // The topology check reads pool records from the chunk manager's cache, so the cache is
  // refreshed first and the change is queued only from that refresh's answer. A failed refresh
  // ends the addition with its code.
  chunk_mgr_->UpdatePoolInfoCache(1, [this, space_id, pools, requested_limit, callback](int result) {
    if (result != 0) {
      callback(common::Error(result), 0, 0);
      return;
    }
    auto job = [this, space_id, pools, requested_limit, callback] {
      auto [err, limit, count] = AddSpacePoolInternal(space_id, pools, requested_limit);
      callback(err, limit, count);
    };
    if (!Submit(GetSpaceIndex(space_id), std::move(job))) callback(EnqueueFailed(), 0, 0);
  });
}

// Returns the error, the topology limit that applied and the number of topologies counted. The two
// numbers are 0 when the answer was settled before the topologies were counted.
std::tuple<common::Error, uint32_t, uint32_t> SpaceMgr::AddSpacePoolInternal(SpaceID space_id,
                                                                             const std::set<int>& pools,
                                                                             int requested_limit) {
  TARN_ASSERT(space_id > 0 && !pools.empty());
  SpaceConfig config;
  if (!space_table_.GetSpaceConfig(space_id, &config)) return {common::Error(error::kQzSpaceNotFound), 0, 0};

  std::set<int> merged(config.data_pools.begin(), config.data_pools.end());
  const bool all_present =
      !config.data_pools.empty() &&
      std::all_of(pools.begin(), pools.end(), [&merged](int pool) { return merged.count(pool) != 0; });
  // Adding pools the space already has is a success that writes nothing and leaves the config's
  // version alone: with data pools 1 and 2, adding 2 ends here, while adding 2 and 3 goes on.
  if (all_present) return {common::Error(), 0, 0};

  // Claimed against the other spaces' pools and their additions in flight, so that two spaces on
  // different queues cannot both take one pool; held until the table holds the pools.
  ClaimGuard<int> claim(&pool_claims_);
  const std::set<int> others = space_table_.GetOtherSpacesPools(space_id);
  // Gets back the pools that could not be claimed, either because another space's config holds
  // them or because another addition is claiming them. One such pool refuses the whole request.
  const std::vector<int> taken = claim.Claim(std::vector<int>(pools.begin(), pools.end()),
                                             [&others](int pool) { return others.count(pool) != 0; });
  if (!taken.empty()) {
    return {common::Error::WithMessage(
                error::kQzInvalidSpaceConfig,
                fmt::format("pool: [{}] already exists in other spaces", fmt::join(taken, ", ")).c_str()),
            0, 0};
  }

  merged.insert(pools.begin(), pools.end());
  config.data_pools.assign(merged.begin(), merged.end());

  std::vector<store::cc::PoolInfo> infos;
  // Pools the cache does not know are not counted; the answer's code says only that some were missing.
  chunk_mgr_->GetCachedPoolInfos(merged, &infos);
  // Counts distinct topologies over the old and new pools together, so the limit applies to the
  // space as a whole and not to this addition alone.
  std::set<uint32_t> topologies;
  for (const store::cc::PoolInfo& info : infos) topologies.insert(info.topo_id);
  const uint32_t count = static_cast<uint32_t>(topologies.size());

  // The larger of the two limits counts. With topo_limit 1 and pools on 2 topologies, a requested
  // limit of 2 lets the addition through, while 0 leaves the limit at 1 and it is refused with
  // limit 1 and count 2. The requested limit is not saved in the config.
  const int32_t applied = std::max(config.topo_limit, requested_limit);
  if (applied < 1) {
    TARN_LOG(qz_logger, warning) << "space " << space_id << " has topo_limit " << config.topo_limit
                                 << " and the addition allows " << requested_limit
                                 << ", below 1: no pool can be added";
    return {common::Error(error::kQzInvalidSpaceConfig), 0, 0};
  }
  const uint32_t limit = static_cast<uint32_t>(applied);
  if (count > limit) return {common::Error(error::kQzPoolsOnMultipleTopologies), limit, count};

  config.modify_inc();
  // The table is changed only after the store has the new pool list. The claim is still held at
  // this point, so another space cannot take the pools between the write and the table change.
  common::Error err = master_db_->WriteSpaceConfig(config);
  if (err.Ok()) space_table_.ModifySpaceConfig(config);
  return {err, limit, count};
}

// A slot the space does not know yet starts as DOWN. The second function leaves an existing state
// untouched, so repeating the call does not reset a slot that has come up.
void SpaceMgr::AddSpaceSlots(SpaceID space_id, const std::set<int>& slots) {
  std::shared_ptr<SpaceView> view = space_table_.GetSpaceView(space_id);
  for (int slot : slots) {
    view->slot_states.GetOrInsert(
        slot, [] { return AdaptiveSlotState(slotmasterpb::SlotStatus_State_DOWN); },
        [](const AdaptiveSlotState&) { return 0; });
  }
}

// Adds to the given set without clearing it. Returns false, with the set unchanged, when the space
// has no view.
bool SpaceMgr::GetSpaceSlots(SpaceID space_id, std::set<int>* slots) const {
  TARN_ASSERT(slots);
  std::shared_ptr<SpaceView> view;
  if (!space_table_.FindSpaceView(space_id, &view)) return false;
  view->slot_states.ForEach([slots](int32_t slot, const AdaptiveSlotState&) { slots->insert(slot); });
  return true;
}

// Filters the caller's list in place, keeping the order of the slots that remain. When the space
// has no view it returns false and removes nothing, so the result must be checked before the list
// is used.
bool SpaceMgr::KeepSpaceSlots(SpaceID space_id, std::vector<int>* slots) const {
  TARN_ASSERT(slots);
  std::shared_ptr<SpaceView> view;
  if (!space_table_.FindSpaceView(space_id, &view)) return false;
  slots->erase(std::remove_if(slots->begin(), slots->end(),
                              [&view](int slot) { return !view->slot_states.Contains(slot); }),
               slots->end());
  return true;
}

// ---- capacity and usage ----

void SpaceMgr::GetSpaceCap(SpaceID space_id, const CapCallback& callback) const {
  SpaceConfig config;
  if (!space_table_.GetSpaceConfig(space_id, &config)) {
    callback(SpaceCap(), common::Error(error::kQzSpaceNotFound));
    return;
  }
  // A space without pools has no capacity and is answered here without a query. It must not reach
  // QueryPoolCap, where an empty set is what GetClusterCap passes to ask about the whole cluster.
  if (config.data_pools.empty()) {
    callback(SpaceCap(), common::Error());
    return;
  }
  const std::set<int> pools(config.data_pools.begin(), config.data_pools.end());
  chunk_mgr_->QueryPoolCap(pools, CapAnswer(callback));
}

void SpaceMgr::GetClusterCap(const CapCallback& callback) const {
  // The empty set names no particular pool and so stands for the whole cluster.
  chunk_mgr_->QueryPoolCap({}, CapAnswer(callback));
}

common::Error SpaceMgr::CountSpaceRegionUsage(SpaceID space_id, uint32_t* total_region_count,
                                              int64_t* total_region_size) const {
  TARN_ASSERT(total_region_count && total_region_size);
  std::shared_ptr<SpaceView> view;
  if (space_table_.FindSpaceView(space_id, &view)) {
    *total_region_count = view->region_map.CountRegion(total_region_size);
    return common::Error();
  }
  *total_region_count = 0;
  *total_region_size = 0;
  // A space that exists but has no view yet counts as holding 0 regions of total size 0; only an
  // unknown space is an error. Both outputs are zeroed before this choice.
  if (space_table_.ContainsSpace(space_id)) return common::Error();
  return common::Error(error::kQzSpaceNotFound);
}

// Asks each space for its region count and capacity, and calls the callback once after the last
// answer. The usages come in the order of the answers, not in the order of the space list.
void SpaceMgr::ListSpaceUsage(const UsageCallback& callback) const {
  const std::vector<std::pair<uint32_t, std::string>> spaces = ListSpace();
  if (spaces.empty()) {
    callback({}, common::Error(error::kQzEmptySpaceList));
    return;
  }
  auto collection = std::make_shared<SelectSpaceCollection>(callback);
  {
    // Every space is entered before the first query starts. An answer can arrive during the loop
    // below, and with a list only partly filled CheckComplete would find it empty and deliver too
    // early.
    std::lock_guard<std::mutex> lock(collection->mutex);
    for (const auto& entry : spaces) collection->space_list.insert(entry.first);
  }
  for (const auto& entry : spaces) {
    const SpaceID space = entry.first;
    uint32_t count = 0;
    int64_t size = 0;
    common::Error err = CountSpaceRegionUsage(space, &count, &size);
    // A space that can no longer be counted, for example because it left the table after the
    // listing, still has to report; otherwise its id would stay in space_list and the callback
    // would not run.
    if (!err.Ok()) {
      collection->SpaceDone(space, err, nullptr);
      continue;
    }
    // The continuation shares ownership of the collection, which keeps it alive after this method
    // returns and until the last query has answered. The region figures are captured by value, as
    // the loop's variables are gone by then.
    GetSpaceCap(space, [space, count, size, collection](const SpaceCap& cap, common::Error cap_err) {
      if (!cap_err.Ok()) {
        collection->SpaceDone(space, cap_err, nullptr);
        return;
      }
      const SpaceUsage usage{space, cap, count, size};
      collection->SpaceDone(space, common::Error(), &usage);
    });
  }
}

// Gathers the usage of the spaces that answered and lets the strategy pick one by position in that
// list. A space whose query failed is simply not a candidate; an error comes back only if no space
// answered or the strategy returns one.
void SpaceMgr::SelectSpaceForNewRegions(SelectCallback callback) const {
  ListSpaceUsage([callback](const std::vector<SpaceUsage>& usages, common::Error err) {
    if (!err.Ok()) {
      callback(0, err);
      return;
    }
    for (const SpaceUsage& usage : usages) {
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << fmt::format("space={}: total_region_count={} total_region_size={}", usage.space_id,
                         usage.total_region_count, usage.total_region_size);
    }
    size_t index = 0;
    const int result = SelectSpace_BalancedRegionSizeMaxAvail(usages, &index);
    const common::Error selected = result == 0 ? common::Error() : common::Error(result);
    uint32_t space_id = 0;
    // The index is read only when the strategy succeeded and it lies inside the list; otherwise
    // the reported space id stays 0.
    if (result == 0 && index < usages.size()) {
      const SpaceUsage& chosen = usages[index];
      space_id = chosen.space_id;
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << fmt::format("select space={}: total_region_count={} total_region_size={}", chosen.space_id,
                         chosen.total_region_count, chosen.total_region_size);
    }
    callback(space_id, selected);
  });
}

// ---- slot-server status and slot states ----

common::Error SpaceMgr::ReadServerState(SpaceID space_id, const ServerAddress& server, ServerState* state,
                                        int64_t* view_version) const {
  // The one server is looked up in the view: every keep-alive asks, and a copy of the whole view
  // (every server's slots, every slot's state) per keep-alive made the leader's cost grow with
  // servers times slots.
  std::shared_ptr<SpaceView> view;
  ServerStatus found;
  int64_t version = 0;
  // Two kinds of absence are told apart: an unknown space gives kQzSpaceNotFound and leaves
  // view_version unset, whereas a known space without a view, or a view without the server, gives
  // kQzServerNotFound and does set view_version.
  if (space_table_.FindSpaceView(space_id, &view)) {
    if (view->slot_view.GetServer(server, &found, &version)) {
      *view_version = version;
      *state = found.state;
      return common::Error();
    }
  } else if (!space_table_.ContainsSpace(space_id)) {
    const common::Error err(error::kQzSpaceNotFound);
    TARN_LOG(qz_logger, error) << fmt::format("<space={}> server: {}, {}", space_id, server, err);
    return err;
  }
  *view_version = version;
  TARN_LOG(qz_logger, error) << fmt::format("<space={}, view version={}> server: {} not found", space_id,
                                            version, server);
  return common::Error(error::kQzServerNotFound);
}

// Writes *state only on success, so on an error the caller's value stays as it was.
common::Error SpaceMgr::QuerySlotServerStatus(SpaceID space_id, const ServerAddress& server,
                                              ServerState* state) {
  ServerState found = kServerState_Undefined;
  int64_t version = 0;
  common::Error err = ReadServerState(space_id, server, &found, &version);
  if (!err.Ok()) return err;
  *state = found;
  // Per server and per slot of every departure and query: a peer that leaves again and again would
  // log without end.
  TARN_LOG_LIMIT(qz_logger, info, 1, 100) << fmt::format(
      "<Query server status, space={}, view version={}> server: {}, server status:{}", space_id, version,
      server, ServerStateToString(found));
  return err;
}

common::Error SpaceMgr::UpdateSlotServerStatus(SpaceID space_id, const ServerAddress& server,
                                               ServerState state) {
  ServerState current = kServerState_Undefined;
  int64_t version = 0;
  common::Error err = ReadServerState(space_id, server, &current, &version);
  // When the server already has the wanted state this returns success without touching the table.
  if (!err.Ok() || current == state) return err;
  // Version 0: the state alone changes, and a change queued for the space since the read above (which
  // raised the version) cannot make this one stale.
  ModifiableSlotViewData modification;
  modification.version = 0;
  ModifiableServerView change;
  change.server.addr = server;
  change.server.state = state;
  modification.servers.push_back(change);
  space_table_.ModifyView(space_id, modification);
  return err;
}

// Finds the space from the slot first. A state for a slot that no space holds is logged and
// dropped, so it cannot create an entry.
void SpaceMgr::UpdateSlotState(int slot, const AdaptiveSlotState& state) {
  SpaceID space_id = 0;
  if (!QuerySlotSpace(slot, &space_id)) {
    TARN_LOG(qz_logger, info) << "slot:" << slot << " not in space:" << 0;
    return;
  }
  space_table_.UpdateSlotState(space_id, slot, state);
}

void SpaceMgr::UpdateSlotState(SpaceID space_id, int slot, const AdaptiveSlotState& state) {
  space_table_.UpdateSlotState(space_id, slot, state);
}

AdaptiveSlotState SpaceMgr::GetSlotState(int slot) const {
  SpaceID space_id = 0;
  std::shared_ptr<SpaceView> view;
  if (!QuerySlotSpace(slot, &space_id) || !space_table_.FindSpaceView(space_id, &view)) return AdaptiveSlotState();
  // An unowned slot, a space without a view and a slot without a recorded state all give the same
  // default state, so the caller cannot tell these cases apart.
  return view->slot_states.Find(slot).value_or(AdaptiveSlotState());
}

bool SpaceMgr::GetSpaceSlotStates(SpaceID space_id, std::map<int, AdaptiveSlotState>* states) const {
  TARN_ASSERT(states);
  std::shared_ptr<SpaceView> view;
  if (!space_table_.FindSpaceView(space_id, &view)) return false;
  // Uses emplace, so an entry already in the caller's map for the same slot is kept and not
  // overwritten.
  view->slot_states.ForEach(
      [states](int32_t slot, const AdaptiveSlotState& state) { states->emplace(slot, state); });
  return true;
}

void SpaceMgr::GetAllSlotServerSlots(std::vector<SlotServerSlots>* servers, int64_t* view_version,
                                     int* slot_count) {
  *view_version = 0;
  *slot_count = 0;
  servers->clear();
  for (const auto& entry : ListSpace()) {
    std::vector<SlotServerSlots> list;
    int64_t version = 0;
    // A space that cannot be listed adds no servers, no slots and version 0; the other spaces are
    // still reported.
    if (!ListSlotServersSlots(entry.first, &list, &version).Ok()) {
      list.clear();
      version = 0;
    }
    *view_version = std::max(*view_version, version);
    int slots = 0;
    // The version returned is the highest of all spaces and the slot count their sum. Views at
    // versions 7 and 4 with 10 and 20 slots give version 7 and 30 slots.
    for (const SlotServerSlots& server : list) slots += static_cast<int>(server.slots.size());
    *slot_count += slots;
    TARN_LOG(qz_logger, debug) << "Get space:" << entry.first << " manage these " << list.size()
                               << " slotservers, " << slots << " slots, view version:" << version;
    servers->insert(servers->end(), list.begin(), list.end());
  }
}

common::Error SpaceMgr::ListSlotServer(SpaceID space_id, std::vector<ServerStatus>* servers,
                                       int64_t* view_version) const {
  if (space_id == 0) return common::Error(error::kQzInvalidSpaceId);
  return space_table_.ListSlotServer(space_id, servers, view_version);
}

bool SpaceMgr::GetSlotServerSpace(const ServerAddress& addr, SpaceID* space_id) const {
  return space_table_.GetSlotServerSpace(addr, space_id);
}

bool SpaceMgr::HasServerOnHost(uint32_t ip) const { return space_table_.HasServerOnHost(ip); }

int64_t SpaceMgr::GetViewVersion(SpaceID space_id) const { return space_table_.GetViewVersion(space_id); }

common::Error SpaceMgr::ListServerSlots(SpaceID space_id, const ServerAddress& addr, std::vector<int>* slots,
                                        int64_t* view_version) const {
  return space_table_.ListServerSlots(space_id, addr, slots, view_version);
}

common::Error SpaceMgr::ListSlotServersSlots(SpaceID space_id, std::vector<SlotServerSlots>* servers,
                                             int64_t* view_version) const {
  return space_table_.ListSlotServersSlots(space_id, servers, view_version);
}

// ---- slot-server membership ----

void SpaceMgr::AddSlotServerList(SpaceID space_id, const std::vector<ServerAddress>& servers,
                                 const DoneCallback& callback) {
  QueueChange(
      space_id, [this, space_id, servers] { return AddSlotServerInternal(space_id, servers); }, callback);
}

// Checks the request, claims the addresses, obtains slot numbers, stores the enlarged view and
// then publishes it to the table. Up to the view's write, an error leaves both the stored view and
// the table as they were.
common::Error SpaceMgr::AddSlotServerInternal(SpaceID space_id, const std::vector<ServerAddress>& servers) {
  SpaceConfig config;
  if (!space_table_.GetSpaceConfig(space_id, &config)) return SpaceNotFoundError(space_id);
  // All addresses are checked before anything is claimed or numbered, so one bad address refuses
  // the whole list.
  for (const ServerAddress& addr : servers) {
    if (InvalidSlotServerAddress(addr)) {
      return common::Error::WithMessage(error::kQzInvalidParameters,
                                        fmt::format("slotserver '{}' address is invalid.", addr).c_str());
    }
  }
  const int32_t worker_slots = config.ss_worker_slot;
  if (worker_slots < 1) {
    const std::string text = fmt::format(
        "space '{}' has ss_worker_slot {}, below 1: no slotserver can be added", space_id, worker_slots);
    TARN_LOG(qz_logger, warning) << text;
    return common::Error::WithMessage(error::kQzInvalidSpaceConfig, text.c_str());
  }
  const std::vector<ServerAddress> added = UniqueAddresses(servers);
  SlotViewData view;
  if (!space_table_.GetViewData(space_id, &view).Ok()) return SpaceNotFoundError(space_id);
  // An empty list succeeds without a new view version, but only after the space has been found to
  // exist.
  if (added.empty()) return common::Error();

  // Held until the table lists the servers (or the addition failed), so that no other space's
  // addition takes one of them meanwhile.
  ClaimGuard<ServerAddress> claim(&slot_server_claims_);
  // The list comes from UniqueAddresses, so a repeated address in one request does not conflict
  // with itself. A server held by some space, or claimed by another addition, refuses the request
  // as a whole.
  const std::vector<ServerAddress> taken =
      claim.Claim(added, [this](const ServerAddress& addr) { return CheckSlotServerInSpaces(addr); });
  if (!taken.empty()) {
    TARN_LOG(qz_logger, warning) << fmt::format("slot server '{}' is in a space or being added to one",
                                                taken.front());
    return common::Error::WithMessage(error::kQzServerAlreayExists, "slotserver already exists in space");
  }

  // Multiplied in 64 bits, because the number of servers times ss_worker_slot can exceed an int. A
  // product above INT_MAX is refused before any numbers are requested, which keeps the cast in the
  // call valid.
  const int64_t count = static_cast<int64_t>(added.size()) * worker_slots;
  int first = 0;
  int last = 0;
  common::Error err = count > INT_MAX ? common::Error(error::kQzInvalidParameters)
                                      : master_db_->ApplyForSlotSn(static_cast<int>(count), &first, &last,
                                                                   indexserver_slot_.load());
  if (!err.Ok()) {
    const std::string text = fmt::format("apply for slot num: {}, {}", count, err.Message());
    TARN_LOG(qz_logger, error) << text;
    return common::Error::WithMessage(err.Code(), text.c_str());
  }

  const size_t servers_before = view.servers.size();
  // The full view goes to the coordinator, but the table gets just the new servers. The states of
  // the existing servers may have changed since the copy was taken, and publishing the whole copy
  // would put the old ones back.
  SlotViewData new_servers;
  int next = first;
  for (const ServerAddress& addr : added) {
    ServerSlots entry;
    entry.server.addr = addr;
    entry.server.state = kServerState_In;
    // Deals consecutive numbers, with last included. Two servers with 3 worker slots and the range
    // 101 to 106 get 101 to 103 and 104 to 106. RemoveSlotServer later requires such an unbroken
    // run.
    while (static_cast<int32_t>(entry.slots.size()) < worker_slots && next <= last)
      entry.slots.insert(next++);
    view.servers.push_back(entry);
    new_servers.servers.push_back(std::move(entry));
  }
  TARN_LOG(qz_logger, info) << "Space:" << space_id << " view version:" << view.version
                            << " originally there was " << servers_before << " slotservers, now add "
                            << added.size() << " slotserver(s), new slot from:" << first << " to:" << last
                            << ", one slotserver take over:" << worker_slots << " slots.";
  ++view.version;
  // Stored before it is published, so a failed write leaves the table without the new servers. The
  // slot numbers already obtained are not handed back.
  err = WriteView(space_id, view);
  if (!err.Ok()) return err;
  TARN_LOG(qz_logger, info) << "space:" << space_id
                            << " add slotserver and write view to coordinator success,view version:"
                            << view.version;

  // Servers first, then their slots' states, then the region map: placement only ever sees a slot
  // that a server of the view holds.
  new_servers.version = view.version;
  space_table_.AddView(space_id, new_servers);
  for (const ServerSlots& entry : new_servers.servers) AddSpaceSlots(space_id, entry.slots);
  AddRegionMapSlots(space_id, first, last);
  return common::Error();
}

void SpaceMgr::CmdRemoveSlotServer(const ServerAddress& server, const DoneCallback& callback) {
  SpaceID space_id = 0;
  // The space is looked up here because its id chooses the queue. RemoveSlotServer searches the
  // view again, as the server may have been removed by the time the job runs.
  if (!GetSlotServerSpace(server, &space_id) || space_id == 0) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "slotserver:" << server.as_str() << " not exist.";
    callback(common::Error(error::kQzServerNotFound));
    return;
  }
  QueueChange(
      space_id, [this, space_id, server] { return RemoveSlotServer(space_id, server); }, callback);
}

// Takes a server out only if its slots can go with it: they must be one unbroken run of the
// expected size and hold no regions. A server without slots passes these checks at once. The
// stored view changes first, then the region map, the table's view and the slot states.
common::Error SpaceMgr::RemoveSlotServer(SpaceID space_id, const ServerAddress& server) {
  SlotViewData view;
  common::Error err = space_table_.GetViewData(space_id, &view);
  if (!err.Ok()) {
    TARN_LOG(qz_logger, error) << fmt::format("<space={}> server: {}, {}", space_id, server, err);
    return err;
  }
  auto it = std::find_if(view.servers.begin(), view.servers.end(),
                         [&server](const ServerSlots& entry) { return entry.server.addr == server; });
  if (it == view.servers.end()) {
    TARN_LOG(qz_logger, error) << fmt::format("<space={}, view version={}> server: {} not found", space_id,
                                              view.version, server);
    return common::Error(error::kQzServerNotFound);
  }
  // Copied before the erase, which destroys the entry; the checks and the clean-up below still
  // need the slots.
  const std::set<int> slots = it->slots;
  view.servers.erase(it);

  if (!slots.empty()) {
    // The set is sorted, so counting up from the smallest slot finds a gap: with 101, 102 and 104
    // the third comparison is 104 against 103 and the removal is refused. MoveSlot can leave a
    // server with such a gap.
    int expected = *slots.begin();
    for (int slot : slots) {
      if (slot != expected++) {
        TARN_LOG(qz_logger, debug) << "slotserver slots not consecutive";
        return common::Error(
            -1, "can not delete the slotserver, slotserver faulted, please contact professionals!");
      }
    }
    // A fixed count, whatever the space's ss_worker_slot is now.
    if (slots.size() != kRemovableServerSlots) {
      TARN_LOG(qz_logger, debug) << "slotserver slots size not right";
      return common::Error(
          -1,
          "can not delete the slotserver, slotserver slots size not right, please contact professionals!");
    }
  }
  std::shared_ptr<SpaceView> space_view = space_table_.GetSpaceView(space_id);
  for (int slot : slots) {
    // A slot that still holds regions must keep a server. All slots are checked before the write,
    // so a refusal at the last one leaves nothing half removed.
    if (space_view->region_map.SlotContainRegions(slot)) {
      TARN_LOG(qz_logger, debug) << "slot contain regions, please contact professionals";
      return common::Error(
          -1, "can not delete the slotserver, slot contain regions, please contact professionals!");
    }
  }

  ++view.version;
  err = WriteView(space_id, view);
  if (!err.Ok()) return err;
  // Takes the slots out of the region map before the server leaves the table's view. This is the
  // reverse of the order in AddSlotServerInternal, so that the region map does not offer slots
  // whose server has already gone.
  space_view->region_map.DeleteRegionMapSlots(std::set<int32_t>(slots.begin(), slots.end()));
  space_table_.RemoveSlotserverInView(space_id, server, view.version);
  // The numbers never return, so their states would only linger.
  space_table_.RemoveSlotStates(space_id, slots);
  return common::Error();
}

// Searches the views of all spaces for the address, compared as text. AddSlotServerInternal uses
// it as the test for its claim, so it has to see the servers of every space and not only those of
// the space being changed.
bool SpaceMgr::CheckSlotServerInSpaces(ServerAddress server) {
  const std::string text = server.as_str();
  for (const auto& entry : ListSpace()) {
    SlotViewData view;
    if (!space_table_.GetViewData(entry.first, &view).Ok()) continue;
    for (const ServerSlots& held : view.servers) {
      if (held.server.addr.as_str() != text) continue;
      TARN_LOG(qz_logger, warning) << fmt::format("slot server '{}' already exist in space '{}'", text,
                                                  entry.first);
      return true;
    }
  }
  return false;
}

// ---- slot moves ----

void SpaceMgr::MigrateSlotChangeView(SpaceID space_id, int slot, const ServerAddress& from,
                                     const ServerAddress& to, const DoneCallback& callback) {
  QueueChange(
      space_id, [this, space_id, slot, from, to] { return MoveSlot(space_id, slot, from, to); }, callback);
}

// Moves one slot between two servers of the same space. The stored copy gets the whole new view,
// while the table gets only a small change with the slot deleted at one server and added at the
// other.
common::Error SpaceMgr::MoveSlot(SpaceID space_id, int slot, const ServerAddress& from,
                                 const ServerAddress& to) {
  SlotViewData view;
  common::Error err = space_table_.GetViewData(space_id, &view);
  if (!err.Ok()) {
    TARN_LOG(qz_logger, error) << fmt::format("<space={}> server: {}, {}", space_id, from, err);
    return err;
  }
  // Both servers must be in the view and usable; the source is checked whole before the target.
  ServerSlots* ends[2] = {nullptr, nullptr};
  const ServerAddress* addrs[2] = {&from, &to};
  for (int i = 0; i < 2; ++i) {
    // Both pointers lead into the local view, whose server list keeps its size from here on, so
    // they stay valid until the slot sets are edited below.
    ends[i] = FindServer(&view, *addrs[i]);
    if (ends[i] == nullptr) {
      TARN_LOG(qz_logger, error) << fmt::format("<space={}, view version={}> server: {} not found", space_id,
                                                view.version, *addrs[i]);
      return common::Error(error::kQzServerNotFound);
    }
    // Only the fault and offline states are refused; a server that has not registered yet passes
    // this check.
    if (IsFault(ends[i]->server.state)) {
      TARN_LOG(qz_logger, info) << fmt::format(
          "<space={}, view version={}> server: {} fault or offline already", space_id, view.version,
          *addrs[i]);
      return common::Error(error::kQzSlotserverAlreadyFaultOrOffline);
    }
  }
  ServerSlots* source = ends[0];
  ServerSlots* target = ends[1];
  // The caller's idea of the owner may be out of date by the time the job runs. Without this check
  // the slot could end up with two servers, its real owner and the target.
  if (source->slots.count(slot) == 0) {
    TARN_LOG(qz_logger, warning) << "slot:" << slot << " not in this slotserver:" << from.as_str();
    return common::Error(error::kQzSlotNotInThisSlotserver);
  }

  // Entries without state: a state set meanwhile by the registration's threads stays.
  ModifiableSlotViewData modification;
  // The table change carries the same version as the view written below, so store and table agree
  // after the move.
  modification.version = view.version + 1;
  ModifiableServerView source_change;
  source_change.server.addr = from;
  source_change.del_slots = {slot};
  ModifiableServerView target_change;
  target_change.server.addr = to;
  target_change.add_slots = {slot};
  modification.servers = {source_change, target_change};

  view.version = modification.version;
  source->slots.erase(slot);
  target->slots.insert(slot);
  // The table is modified only once the write has succeeded; until then all edits are in the local
  // copy.
  err = WriteView(space_id, view);
  if (!err.Ok()) return err;
  space_table_.ModifyView(space_id, modification);
  TARN_LOG(qz_logger, info) << fmt::format(
      "<space={}, view version={}> slot={} from server={} slots:{}, to server={} slots:{}.", space_id,
      view.version, slot, from, source->slots, to, target->slots);
  return common::Error();
}

// ---- slot-server faults ----

void SpaceMgr::FaultSlotServer(SpaceID space_id, const ServerAddress& server, const DoneCallback& callback) {
  QueueChange(
      space_id, [this, space_id, server] { return FaultSlotServerInternal(space_id, server); }, callback);
}

void SpaceMgr::OfflineSlotServer(SpaceID space_id, const ServerAddress& server,
                                 const DoneCallback& callback) {
  QueueChange(
      space_id, [this, space_id, server] { return OfflineSlotServerInternal(space_id, server); }, callback);
}

void SpaceMgr::HandleSlotServerFault(SpaceID space_id, const std::string& address,
                                     const std::string& fault_text, int64_t value1, int64_t value2,
                                     const DoneCallback& callback) {
  QueueChange(
      space_id,
      [this, space_id, address, fault_text, value1, value2] {
        return HandleSlotServerFaultInternal(space_id, address, fault_text, value1, value2);
      },
      callback);
}

common::Error SpaceMgr::FaultSlotServerInternal(SpaceID space_id, const ServerAddress& server) {
  return ExcludeSlotServer(space_id, server, kServerState_Fault);
}

common::Error SpaceMgr::OfflineSlotServerInternal(SpaceID space_id, const ServerAddress& server) {
  return ExcludeSlotServer(space_id, server, kServerState_Offline);
}

// Records the fault first and excludes the server second, so a failed record stops the whole step
// and the server keeps its slots. If the exclusion then fails, the record stays and the caller
// gets the exclusion's error.
common::Error SpaceMgr::HandleSlotServerFaultInternal(SpaceID space_id, const std::string& address,
                                                      const std::string& fault_text, int64_t value1,
                                                      int64_t value2) {
  SlotServerFaultRecorder* recorder = Tessaron::GetInstance()->slot_server_fault_recorder();
  if (recorder == nullptr) {
    // Without the record the server would come back to slots it no longer holds.
    TARN_LOG(qz_logger, error) << "slotserver:" << address << " fault not recorded: no registration service";
    return common::Error(error::kKvLayerNotInitialized);
  }
  common::Error err = recorder->HandleSpaceFaultSlotServer(space_id, address, fault_text, value1, value2);
  if (!err.Ok()) return err;
  return ExcludeSlotServer(space_id, ServerAddress(address), kServerState_Fault);
}

// Marks a server as fault or offline and hands its slots to the normal servers of the space.
// Repeating it for a server already out is a success without effect. It refuses to act while
// another server has not registered, because that server's slots might still be served.
common::Error SpaceMgr::ExcludeSlotServer(SpaceID space_id, const ServerAddress& server, ServerState state) {
  TARN_ASSERT((state == kServerState_Fault) || (state == kServerState_Offline));
  SlotViewData view;
  common::Error err = space_table_.GetViewData(space_id, &view);
  if (!err.Ok()) {
    TARN_LOG(qz_logger, error) << fmt::format("<space={}> server: {}, {}", space_id, server, err);
    return err;
  }
  ServerSlots* excluded = FindServer(&view, server);
  if (excluded == nullptr) {
    TARN_LOG(qz_logger, error) << fmt::format("<space={}, view version={}> server: {} not found", space_id,
                                              view.version, server);
    return common::Error(error::kQzServerNotFound);
  }
  // A server that has not registered since the load (undefined) is as unknown as one that never did
  // (in): its slots are neither usable nor known to be lost.
  for (const ServerSlots& entry : view.servers) {
    const ServerState other = entry.server.state;
    // The server being excluded may itself be undefined, since it is leaving anyway, but state
    // kServerState_In refuses the request even for that server.
    if (other == kServerState_In || (other == kServerState_Undefined && &entry != excluded)) {
      TARN_LOG(qz_logger, warning) << fmt::format("<space={}, view version={}> server: {} not register",
                                                  space_id, view.version, entry.server.addr);
      return common::Error(error::kQzNotAllKvserverRegisterItselfToTessaron);
    }
  }
  if (IsFault(excluded->server.state)) {
    TARN_LOG_LIMIT(qz_logger, info, 1, 100) << fmt::format(
        "<space={}, view version={}> server: {} fault or offline already", space_id, view.version, server);
    return common::Error();
  }

  ModifiableServerView marked;
  marked.server.addr = server;
  marked.server.state = state;
  // A change with the current version and no slots: it alters one server's state in the table and
  // is not written to the coordinator.
  ModifiableSlotViewData state_only;
  state_only.version = view.version;
  state_only.servers.push_back(marked);
  // With no slots to hand over there is nothing to store, so changing the state is enough.
  if (excluded->slots.empty()) {
    space_table_.ModifyView(space_id, state_only);
    return common::Error();
  }

  Takeover takeover;
  for (ServerSlots& entry : view.servers) {
    // The excluded server still shows its old state in this copy, so it has to be left out by
    // address of the entry, or it could be given its own slots back.
    if (&entry != excluded && IsNormal(entry.server.state)) takeover.normal.push_back(&entry);
  }
  const int total = static_cast<int>(view.servers.size());
  const int normal = static_cast<int>(takeover.normal.size());
  // Takeover needs at least half of the servers normal, with the excluded one counted as lost. Of
  // 4 servers with one already out, 2 remain normal against 2, and the takeover goes on. Of 3 with
  // one already out, it is 1 against 2: the server is marked, its slots stay with it and an error
  // is returned.
  if (total - normal > normal) {
    TARN_LOG(qz_logger, error) << fmt::format(
        "<space={}, view version={}> fault {} server(s), {} normal server(s), after server:{} fault, over "
        "half servers faults",
        space_id, view.version, total - normal, normal, server);
    space_table_.ModifyView(space_id, state_only);
    return common::Error(error::kQzOverHalfServersFault);
  }
  takeover.slot_count = excluded->slots.size();
  // The donor's new state travels with its slot deletions in one table change, so readers do not
  // see the server marked out while it still lists the slots.
  takeover.donors.emplace_back(excluded, state);
  takeover.no_candidate_text = fmt::format(
      "<space={}, view version={}> fault {} server(s), {} normal server(s), after server:{} fault, current "
      "system has no normal server",
      space_id, view.version, total - normal, normal, server);
  takeover.log_candidates = true;
  return TakeOverSlots(space_id, &view, ConfigOrDefaults(space_id), takeover);
}

// ---- slot exchange and notices ----

void SpaceMgr::SlotServerExchangeSlots(SpaceID space_id, const ServerAddress& server,
                                       const DoneCallback& callback) {
  QueueChange(
      space_id, [this, space_id, server] { return SlotServerExchangeSlotsrInternal(space_id, server); },
      callback);
}

// Handles a server that is back: sets it normal, sends it the slots the view still gives it and
// then, if the space is healthy enough, distributes the slots left on fault servers. Stopping
// before that last part is a normal outcome and returns success.
common::Error SpaceMgr::SlotServerExchangeSlotsrInternal(SpaceID space_id, const ServerAddress& server) {
  common::Error err = UpdateSlotServerStatus(space_id, server, kServerState_Normal);
  SlotViewData view;
  // The view is copied after the state change, so the returning server counts as normal below and
  // can take over slots itself.
  if (err.Ok()) err = space_table_.GetViewData(space_id, &view);
  if (!err.Ok()) {
    TARN_LOG(qz_logger, error) << fmt::format("<space={}> server: {}, {}", space_id, server, err);
    return err;
  }
  ServerSlots* self = FindServer(&view, server);
  if (self == nullptr) {
    TARN_LOG(qz_logger, error) << fmt::format("<space={}, view version={}> server: {} not found", space_id,
                                              view.version, server);
    return common::Error(error::kQzServerNotFound);
  }
  if (IsFault(self->server.state)) {
    // The heartbeat handling took it out again since it was set normal above.
    TARN_LOG(qz_logger, info) << fmt::format("<space={}, view version={}> server: {} become normal", space_id,
                                             view.version, server);
    return common::Error();
  }

  Takeover takeover;
  std::vector<ServerSlots*> faults;
  for (ServerSlots& entry : view.servers) {
    if (IsNormal(entry.server.state)) {
      takeover.normal.push_back(&entry);
    } else if (IsFault(entry.server.state)) {
      faults.push_back(&entry);
    }
  }
  const int normal = static_cast<int>(takeover.normal.size());
  const int fault = static_cast<int>(faults.size());
  // Everything neither normal nor fault, which means the states In and Undefined.
  const int unregistered = static_cast<int>(view.servers.size()) - normal - fault;
  const SpaceConfig config = ConfigOrDefaults(space_id);
  const std::string counts = fmt::format(
      " current space:{} has {} normal slotservers, {} fault slotservers, "
      "{} not registered slotservers",
      space_id, normal, fault, unregistered);
  TARN_LOG(qz_logger, info) << "slotserver:" << server.as_str() << " restore," << counts;
  // This uses the slots as they are before any takeover. If slots are added to this server below,
  // TakeOverSlots sends it the full new set again under the higher version.
  if (!self->slots.empty()) {
    stream_table_->SendSlotsToSlotServer(server.as_str(), self->slots, view.version, config.meta_pool_id,
                                         config.meta_fs);
  }
  const std::string restore =
      fmt::format("slotserver:{} restore, has {} slots on it,{}", server, self->slots.size(), counts);
  // Slots are handed over only if some server is out, the normal ones are at least as many as the
  // fault ones, and every server has registered. With 3 normal and 3 fault servers it goes on;
  // with 2 normal and 3 fault ones it stops here.
  if (fault == 0 || normal < fault || unregistered != 0) {
    TARN_LOG(qz_logger, info) << restore;
    return common::Error();
  }
  // Fault servers whose slots were taken over earlier have nothing to give and are not listed as
  // donors, but they still counted in the comparison above.
  for (ServerSlots* entry : faults) {
    takeover.slot_count += entry->slots.size();
    // Undefined: a fault server that registers meanwhile keeps the state it was given.
    if (!entry->slots.empty()) takeover.donors.emplace_back(entry, kServerState_Undefined);
  }
  if (takeover.slot_count == 0) {
    TARN_LOG(qz_logger, info) << restore << ", down slot:" << 0 << ", no need handle...";
    return common::Error();
  }
  TARN_LOG(qz_logger, info) << restore << ", down slot:" << takeover.slot_count;
  takeover.no_candidate_text = fmt::format(
      "<space={}, view version={}> fault {} server(s), {} normal server(s), current system has no normal "
      "server",
      space_id, view.version, fault, normal);
  return TakeOverSlots(space_id, &view, config, takeover);
}

// Deals the donors' slots in turn to the normal servers with the fewest slots, stores the new
// view, publishes the change and notifies the receivers. The takeover's pointers must lead into
// *view, because moving slots through them is what edits the view that gets written.
common::Error SpaceMgr::TakeOverSlots(SpaceID space_id, SlotViewData* view, const SpaceConfig& config,
                                      const Takeover& takeover) {
  // Compared unsigned: a negative limit is no limit.
  const uint32_t limit = static_cast<uint32_t>(config.ss_slot_limit);
  // Read afresh at each use, so slots dealt during this call count towards the limit at once. With
  // a limit of -1 the comparison is against 4294967295.
  const auto count_of = [](const ServerSlots* entry) { return static_cast<uint32_t>(entry->slots.size()); };
  std::vector<ServerSlots*> candidates;
  for (ServerSlots* entry : takeover.normal) {
    // A server at the limit is left out from the start; a limit of 0 therefore leaves no candidate
    // at all.
    if (count_of(entry) >= limit) {
      TARN_LOG(qz_logger, info) << "slotserver:" << entry->server.addr.as_str()
                                << " already takeover:" << count_of(entry) << ", max slot_limit:" << limit;
      continue;
    }
    candidates.push_back(entry);
  }
  if (candidates.empty()) {
    TARN_LOG(qz_logger, warning) << takeover.no_candidate_text;
    return common::Error(error::kQzNoNormalSlotserver);
  }
  // Fewest slots first, so the least loaded servers are served first. The sort is stable: servers
  // with equal counts keep the order they have in the view.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [&count_of](const ServerSlots* a, const ServerSlots* b) { return count_of(a) < count_of(b); });
  if (takeover.log_candidates) {
    for (const ServerSlots* entry : candidates) {
      TARN_LOG(qz_logger, info) << fmt::format(
          "<space={}, view version={}> before change view, normal server:{} take over {} slots:{}", space_id,
          view->version, entry->server.addr, entry->slots.size(), entry->slots);
    }
  }
  // There is no use for more receivers than slots: with 2 slots and 5 candidates only the 2 least
  // loaded remain. This also keeps servers that would get nothing from being notified.
  if (candidates.size() > takeover.slot_count) candidates.resize(takeover.slot_count);
  const size_t n = candidates.size();
  // Holds because candidates was not empty and both callers start a takeover only with at least
  // one slot; n is the divisor in the loop below.
  TARN_ASSERT(n > 0);

  ModifiableSlotViewData modification;
  // Creates one entry per candidate in the same order, so that one index serves both lists. Donor
  // entries are appended behind them, which leaves those positions unchanged.
  for (const ServerSlots* entry : candidates) {
    ModifiableServerView change;
    change.server.addr = entry->server.addr;
    modification.servers.push_back(change);
  }
  for (const auto& [donor, donor_state] : takeover.donors) {
    const size_t donor_slots = donor->slots.size();
    // The turn starts again at the least loaded candidate for each donor. With candidates A and B
    // and slots 7, 8 and 9, A gets 7 and 9 and B gets 8.
    size_t i = 0;
    for (int slot : donor->slots) {
      size_t pick = i % n;
      // The limit is soft: after four rounds over the donor's slots the last pick takes the slot anyway,
      // so no slot is left without a server.
      while (count_of(candidates[pick]) >= limit) {
        const std::string at = candidates[pick]->server.addr.as_str();
        TARN_LOG_LIMIT(qz_logger, info, 1, 100) << "slotserver:" << at << " already takeover:" << limit
                                  << " slots, skip this server.";
        ++i;
        // Bounds the search when all candidates are full. For a donor with 2 slots the skipping
        // ends once i reaches 8, and the candidate looked at last takes the slot. i is not reset
        // between slots of one donor, so a later slot that meets a full candidate stops after one
        // step.
        if (i >= 4 * donor_slots) {
          TARN_LOG_LIMIT(qz_logger, warning, 1, 100) << "slotserver:" << at << "already takeover:" << limit
                                       << " slots, index:" << i << ", down slots:" << donor_slots << ".";
          break;
        }
        pick = i % n;
      }
      // Entered twice on purpose: in the view, which is written whole and used for the count, and
      // in the modification, which the table applies.
      candidates[pick]->slots.insert(slot);
      modification.servers[pick].add_slots.insert(slot);
      ++i;
    }
    ModifiableServerView change;
    change.server.addr = donor->server.addr;
    change.server.state = donor_state;
    // The swap empties the donor in the view and fills the deletion list in one step. It has to
    // come after the loop, which iterates over this very set.
    change.del_slots.swap(donor->slots);
    modification.servers.push_back(std::move(change));
  }

  ++view->version;
  modification.version = view->version;
  // Nothing is published or sent before the write succeeds, so slot servers do not hear of an
  // assignment the coordinator does not have.
  common::Error err = WriteView(space_id, *view);
  if (!err.Ok()) return err;
  space_table_.ModifyView(space_id, modification);
  // Candidates get their complete slot set with the new version, not just the added slots. Donors
  // are not notified.
  NoticeSlotServersLoadSlots(candidates, view->version, config);
  return common::Error();
}

void SpaceMgr::NoticeSpaceSlotServersLoadSlots(SpaceID space_id, const DoneCallback& callback) {
  QueueChange(
      space_id, [this, space_id] { return NoticeSpaceSlotServersLoadSlotsInternal(space_id); }, callback);
}

common::Error SpaceMgr::NoticeSpaceSlotServersLoadSlotsInternal(SpaceID space_id) {
  SlotViewData view;
  common::Error err = space_table_.GetViewData(space_id, &view);
  if (!err.Ok()) {
    TARN_LOG(qz_logger, error) << fmt::format("<space={}> not found, {}", space_id, err);
    return err;
  }
  std::vector<ServerSlots*> servers;
  // Every server of the view is included whatever its state, so fault and unregistered servers are
  // sent to as well.
  for (ServerSlots& entry : view.servers) servers.push_back(&entry);
  NoticeSlotServersLoadSlots(servers, view.version, ConfigOrDefaults(space_id));
  return common::Error();
}

void SpaceMgr::NoticeSlotServersLoadSlots(const std::vector<ServerSlots*>& servers, int64_t view_version,
                                          const SpaceConfig& config) {
  // A failed send is logged by the stream table; the server learns its slots when it registers again.
  for (const ServerSlots* entry : servers) {
    stream_table_->SendSlotsToSlotServer(entry->server.addr.as_str(), entry->slots, view_version,
                                         config.meta_pool_id, config.meta_fs);
  }
}

SpaceConfig SpaceMgr::ConfigOrDefaults(SpaceID space_id) const {
  SpaceConfig config;
  // The result is ignored on purpose: if the space is not found, the caller goes on with a default
  // record instead of failing.
  space_table_.GetSpaceConfig(space_id, &config);
  return config;
}

// Stores a complete view. On failure it adds the space and version to the message but keeps the
// original code, so callers can return the error as it is.
common::Error SpaceMgr::WriteView(SpaceID space_id, const SlotViewData& view) {
  common::Error err = master_db_->WriteSpaceSlotView(space_id, view);
  if (err.Ok()) return err;
  const std::string text = fmt::format("write space: '{}' view version: {}, {}", space_id, view.version, err);
  TARN_LOG(qz_logger, error) << text;
  return common::Error::WithMessage(err.Code(), text.c_str());
}

// ---- GC servers in spaces ----

void SpaceMgr::AddGcServerList(SpaceID space_id, const std::vector<ServerAddress>& servers,
                               const DoneCallback& callback) {
  QueueChange(
      space_id, [this, space_id, servers] { return AddGcServerInternal(space_id, servers); }, callback);
}

// Writes one record per server to the coordinator and then adds them all to the table. Unlike a
// slot-server addition this involves no slots and no view version, so several separate puts have
// to be undone together when one fails.
common::Error SpaceMgr::AddGcServerInternal(SpaceID space_id, const std::vector<ServerAddress>& servers) {
  // Passes nullptr for the config because only the existence of the space matters.
  if (!space_table_.GetSpaceConfig(space_id, nullptr)) return SpaceNotFoundError(space_id);
  for (const ServerAddress& addr : servers) {
    if (addr.ip == 0 || addr.port == 0) {
      return common::Error::WithMessage(error::kQzInvalidParameters,
                                        fmt::format("gcserver '{}' address is invalid.", addr).c_str());
    }
  }
  const std::vector<ServerAddress> added = UniqueAddresses(servers);
  // Held until the table lists the servers (or the addition failed); see the file comment.
  ClaimGuard<ServerAddress> claim(&gc_server_claims_);
  const std::vector<ServerAddress> taken =
      claim.Claim(added, [this](const ServerAddress& addr) { return CheckGcServerInSpaces(addr); });
  if (!taken.empty()) {
    TARN_LOG(qz_logger, warning) << fmt::format("gc server '{}' is in a space or being added to one",
                                                taken.front());
    return common::Error::WithMessage(error::kQzServerAlreayExists, "gcserver already in space.");
  }
  std::vector<ServerStatus> entries;
  const std::string state_name(ServerStateToString(kServerState_In));
  common::Error err;
  for (const ServerAddress& addr : added) {
    ServerStatus entry;
    entry.addr = addr;
    entry.state = kServerState_In;
    // Listed before its put, so that the clean-up below covers the server whose put failed as well
    // as the ones before it.
    entries.push_back(entry);
    err = master_db_->Put(GcServerKey(space_id, addr), state_name);
    if (!err.Ok()) {
      const std::string text = fmt::format("write space '{}' gcserver '{}' status: '{}' to DB failed.",
                                           space_id, addr, state_name);
      TARN_LOG(qz_logger, error) << text;
      err = common::Error::WithMessage(err.Code(), text.c_str());
      break;
    }
  }
  // The table is changed only if every put succeeded, and its own refusal also leads to the
  // clean-up.
  if (err.Ok()) err = space_table_.AddGcServer(space_id, entries);
  // A failed addition takes its records back (the failed put too, which may have landed after a
  // time-out): a record left behind would put the server into the space at the next leader's load
  // although the operator was told it failed. The claim keeps every other addition off these keys.
  if (!err.Ok()) DeleteGcServerRecords(space_id, entries);
  return err;
}

// Tries every entry even if one delete fails. Failures are only logged, so the caller returns the
// error that made the addition fail.
void SpaceMgr::DeleteGcServerRecords(SpaceID space_id, const std::vector<ServerStatus>& entries) {
  for (const ServerStatus& entry : entries) {
    common::Error err = master_db_->Delete(GcServerKey(space_id, entry.addr));
    if (!err.Ok()) {
      TARN_LOG(qz_logger, error) << fmt::format("delete space '{}' gcserver '{}' from DB failed: {}", space_id,
                                                entry.addr, err);
    }
  }
}

void SpaceMgr::CmdRemoveGcServer(const ServerAddress& server, const DoneCallback& callback) {
  SpaceID space_id = 0;
  // The returned flag is not needed: space_id starts at 0 and stays 0 if the server is in no
  // space.
  GetGcServerSpace(server, &space_id);
  if (space_id == 0) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "gcserver:" << server.as_str() << " not exist.";
    callback(common::Error(error::kQzServerNotFound));
    return;
  }
  QueueChange(
      space_id, [this, space_id, server] { return RemoveGcServer(space_id, server); }, callback);
}

common::Error SpaceMgr::RemoveGcServer(SpaceID space_id, const ServerAddress& server) {
  // Deletes the record first. If that fails the server stays in the table, so the command can be
  // repeated; the other order could bring the server back at the next load.
  common::Error err = master_db_->Delete(GcServerKey(space_id, server));
  if (!err.Ok()) {
    const std::string text = fmt::format("delete space '{}' gcserver '{}' from DB failed.", space_id, server);
    TARN_LOG(qz_logger, error) << text;
    return common::Error::WithMessage(err.Code(), text.c_str());
  }
  space_table_.RemoveGcServerInView(space_id, server);
  return common::Error();
}

// The counterpart of CheckSlotServerInSpaces for GC servers, compared as text over all spaces. A
// space whose list cannot be read is passed over.
bool SpaceMgr::CheckGcServerInSpaces(ServerAddress server) {
  const std::string text = server.as_str();
  for (const auto& entry : ListSpace()) {
    std::vector<ServerStatus> servers;
    if (!ListGcServer(entry.first, &servers).Ok()) continue;
    for (const ServerStatus& held : servers) {
      if (held.addr.as_str() != text) continue;
      TARN_LOG(qz_logger, warning) << fmt::format("gc server '{}' already exist in space '{}'", text,
                                                  entry.first);
      return true;
    }
  }
  return false;
}

common::Error SpaceMgr::UpdateGcServerStatus(const ServerAddress& server, ServerState state) {
  SpaceID space_id = 0;
  // A removal between the lookup and the change leaves the server out.
  if (!GetGcServerSpace(server, &space_id) || !space_table_.UpdateGcServerState(space_id, server, state)) {
    return common::Error(error::kQzSpaceNotFound);
  }
  return common::Error();
}

bool SpaceMgr::GetGcServerSpace(const ServerAddress& server, uint32_t* space_id) const {
  return space_table_.GetGcServerSpace(server, space_id);
}

common::Error SpaceMgr::ListGcServer(SpaceID space_id, std::vector<ServerStatus>* servers) const {
  if (space_id == 0) return common::Error(error::kQzInvalidSpaceId);
  return space_table_.ListGcServer(space_id, servers);
}

// ---- leadership ----

common::Error SpaceMgr::Load() {
  // Starts from an empty table, so nothing from an earlier load survives. The parts then build on
  // each other: spaces, slot views, regions, GC servers. A failed read returns at once and leaves
  // the table only partly filled, so it is complete only after a success.
  space_table_.ClearTable();
  std::vector<SpaceConfig> configs;
  common::Error err = master_db_->ReadSpaceConfigs(&configs);
  if (!err.Ok()) return err;
  if (configs.empty()) {
    TARN_LOG(qz_logger, info) << "Current cluster has no space...";
    return common::Error();
  }
  std::map<uint32_t, SlotViewData> views;
  err = master_db_->ReadSpaceSlotViews(&views);
  if (!err.Ok()) return err;

  for (const SpaceConfig& config : configs) {
    space_table_.AddSpace(config);
    std::lock_guard<std::mutex> lock(space_id_mutex_);
    // Reserves the loaded ids, so that CreateSpaceInternal steps over them. Ids reserved before
    // this load stay reserved.
    allocated_space_ids_.insert(config.space_id);
  }
  for (const auto& [space_id, view] : views) {
    space_table_.ResetViewVersion(space_id);
    space_table_.AddView(space_id, view);
  }

  std::vector<RegionSlotInfo> regions;
  err = master_db_->ReadRegionSlotMap(&regions);
  if (!err.Ok()) return err;
  // Counted now, because RestoreRegionMap empties the vector it is given.
  const size_t region_records = regions.size();
  LoadSkips skips;
  // Needs the slot views added above: the space of a region is found through the slot it is
  // recorded with.
  RestoreRegionMap(regions, &skips);
  err = RestoreGcServerMap(&skips);
  if (!err.Ok()) return err;
  TARN_LOG(qz_logger, info) << "Load spaces: " << configs.size() << " spaces, " << views.size()
                            << " slot views, " << region_records << " region records; skipped "
                            << skips.regions_without_space << " regions whose slot no space holds, "
                            << skips.slotless_regions << " regions without slot that space 1 cannot take, "
                            << skips.malformed_gc_server_keys << " malformed GC-server keys";
  return common::Error();
}

// Sorts the region records by space and fills each region map in one go. A record with a slot goes
// to the space that holds the slot; one without is given a slot of space 1. Records that fit
// neither are skipped and counted, so a few bad ones do not stop the load.
void SpaceMgr::RestoreRegionMap(std::vector<RegionSlotInfo>& records, LoadSkips* skips) {
  const std::vector<std::pair<uint32_t, std::string>> spaces = ListSpace();
  std::set<int> space1_slots;
  // Slot -> the first listed space whose slot view holds it, as QuerySlotSpace answers, built once.
  std::unordered_map<int, SpaceID> slot_spaces;
  for (const auto& [space_id, name] : spaces) {
    std::set<int> slots;
    GetSpaceSlots(space_id, &slots);
    std::shared_ptr<SpaceView> view = space_table_.GetSpaceView(space_id);
    view->region_map.AddRegionMapSlots(std::set<int32_t>(slots.begin(), slots.end()));
    TARN_LOG(qz_logger, info) << fmt::format("space {}, space name: {} has {} slots:{}", space_id, name,
                                             slots.size(), slots);
    if (space_id == 1) space1_slots = slots;
    std::vector<int> held;
    int64_t version = 0;
    view->slot_view.ListAllSlots(&held, &version);
    // emplace keeps the first entry, so if two spaces list the same slot the one listed first gets
    // its regions.
    for (int slot : held) slot_spaces.emplace(slot, space_id);
  }

  const int space1_count = static_cast<int>(space1_slots.size());
  std::unordered_map<SpaceID, std::vector<RegionSlotInfo>> by_space;
  size_t slot_given = 0;
  for (RegionSlotInfo& record : records) {
    // Slot 0 marks a record that was stored without a slot; every other value is looked up as it
    // is.
    if (record.slot_sn != 0) {
      auto it = slot_spaces.find(record.slot_sn);
      if (it == slot_spaces.end()) {
        TARN_LOG(qz_logger, warning) << "Restore region:" << record.region_sn
                                     << " skipped, its slot:" << record.slot_sn << " belongs to no space";
        ++skips->regions_without_space;
        continue;
      }
      by_space[it->second].push_back(record);
      continue;
    }
    const int slot = region_to_slot(record.region_sn, space1_count);
    // No slot in space 1, or a negative serial number (whose remainder gives no slot): the region
    // would enter a slot no server holds.
    if (slot < 1) {
      TARN_LOG(qz_logger, warning) << "Restore region:" << record.region_sn
                                   << " skipped, it has no slot and space 1 has " << space1_count
                                   << " slots to give it one";
      ++skips->slotless_regions;
      continue;
    }
    // The slot is set in the loaded record only and nothing is written back here. It depends on
    // how many slots space 1 has, so the same region can get a different slot at a later load if
    // that number has changed.
    record.slot_sn = slot;
    ++slot_given;
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Restore Space:" << 1 << " has region:" << record.region_sn << ", slot:" << slot
        << ", total slots:" << space1_count;
    by_space[1].push_back(record);
  }
  // The records are all in by_space now; a million of them need not be held twice while the maps fill.
  std::vector<RegionSlotInfo>().swap(records);
  // All regions that got their slot here in one line beside the rate-limited ones (see RegionMap).
  if (slot_given > 0) {
    TARN_LOG(qz_logger, info) << "Restore Space:" << 1 << " gave " << slot_given
                              << " regions without slot a slot, total slots:" << space1_count;
  }

  for (const auto& [space_id, list] : by_space) {
    TARN_LOG(qz_logger, info) << "Space:" << space_id << " has " << list.size() << " regions.";
    space_table_.GetSpaceView(space_id)->region_map.RestoreRegionMap(list);
  }
}

// Reads all GC-server records and adds each one to the space named in its key. A failed read fails
// the load, whereas a key that cannot be parsed is only counted and skipped.
common::Error SpaceMgr::RestoreGcServerMap(LoadSkips* skips) {
  MasterDB::KeyValues pairs;
  common::Error err = master_db_->ReadSpaceGcServers(&pairs);
  if (!err.Ok()) {
    TARN_LOG(qz_logger, error) << fmt::format("Read space gcservers failed, code:{} msg:{}", err.Code(),
                                              err.Message());
    return err;
  }
  const size_t prefix_size = std::string(keys::kSpaceGcServers).size();
  for (const auto& [key, value] : pairs) {
    SpaceID space_id = 0;
    ServerStatus server;
    std::string addr_text;
    // The length is compared first because substr throws when its start lies beyond the end of the
    // string.
    if (key.size() < prefix_size ||
        !ParseGcServerKeyTail(key.substr(prefix_size), &space_id, &server.addr, &addr_text)) {
      TARN_LOG(qz_logger, warning) << "Restore gcserver key:" << key
                                   << " skipped, it is not <space id>/<ip:port>";
      ++skips->malformed_gc_server_keys;
      continue;
    }
    // The stored value is a state name, written by AddGcServerInternal as the text of
    // kServerState_In, and is turned back into the state here.
    server.state = StringToServerState(value);
    TARN_LOG(qz_logger, info) << "Restore space:" << space_id << " gcserver:" << addr_text;
    space_table_.AddGcServer(space_id, {server});
  }
  return common::Error();
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
