// The space manager; see space_mgr.h.
#include "kv/tessaron/space/space_mgr.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <optional>
#include <unordered_map>

#include "common/assertion.h"
#include "common/thread_pool/single_thread_worker.h"
#include "kv/tessaron/chunk_mgr.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/fs_mgr.h"
#include "kv/tessaron/master_db.h"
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

common::Error EnqueueFailed() { return common::Error(error::kCsEnqueueFailedQueueMaybeFull); }

// The gathering of one ListSpaceUsage call, shared by the call and every capacity query in flight.
struct SelectSpaceCollection {
  explicit SelectSpaceCollection(const SpaceMgr::UsageCallback& done) : callback(done) {}

  // Records one space's outcome and delivers once every space has answered.
  void SpaceDone(SpaceID space, const common::Error& err, const SpaceUsage* usage) {
    std::lock_guard<std::mutex> lock(mutex);
    TARN_ASSERT(space_list.erase(space));
    TARN_ASSERT(status.emplace(space, err).second);
    if (usage != nullptr) usages.push_back(*usage);
    CheckComplete();
  }

  void CheckComplete() {
    if (!space_list.empty()) return;
    common::Error err;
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
    callback = nullptr;
  }

  SpaceMgr::UsageCallback callback;
  std::mutex mutex;
  // Protected by mutex.
  std::set<SpaceID> space_list;
  std::map<SpaceID, common::Error> status;
  std::vector<SpaceUsage> usages;
};

// The continuation of a capacity query: the chunk manager's code, or its answer as a SpaceCap. An answer
// that claims success without a record is a failed query.
std::function<void(int, const store::cc::CapicityInfo*)> CapAnswer(const SpaceMgr::CapCallback& callback) {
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
  const size_t slash = tail.find('/');
  if (slash == std::string::npos || tail.find('/', slash + 1) != std::string::npos) return false;
  const std::optional<int> id = StoiValue(tail.substr(0, slash));
  if (!id || *id < 1) return false;
  *addr_text = tail.substr(slash + 1);
  const ServerAddress parsed(*addr_text);
  if (parsed.as_str() != *addr_text) return false;
  *space_id = static_cast<SpaceID>(*id);
  *addr = parsed;
  return true;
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

uint64_t SpaceMgr::GetSpaceIndex(SpaceID space_id) const {
  return static_cast<uint64_t>(space_id) % Tessaron::GetInstance()->thread_num();
}

bool SpaceMgr::Submit(uint64_t index, std::function<void()> job) {
  common::ThreadPool* pool = Tessaron::GetInstance()->thread_pool();
  if (pool == nullptr) {
    TARN_LOG(qz_logger, error) << "space change not queued on queue " << index << ": no worker pool";
    return false;
  }
  auto* task = new common::threadpool::detail::Task{std::move(job)};
  const int result =
      pool->TPSubmitAsync(static_cast<uint32_t>(index), &common::threadpool::detail::Task::Run, task);
  if (result != 0) {
    delete task;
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

bool SpaceMgr::QuerySlotSpace(int slot, SpaceID* space_id) const {
  return space_table_.QuerySlotSpace(slot, space_id);
}

bool SpaceMgr::QueryRegionSlot(int64_t region_sn, int* slot) const {
  return space_table_.QueryRegionSlot(region_sn, slot, nullptr);
}

bool SpaceMgr::QueryRegionSlot(int64_t region_sn, int* slot, SpaceID* space_id) const {
  return space_table_.QueryRegionSlot(region_sn, slot, space_id);
}

void SpaceMgr::AddRegionMapSlots(SpaceID space_id, int first, int last) {
  space_table_.GetSpaceView(space_id)->region_map.AddRegionMapSlots(first, last);
}

void SpaceMgr::DeleteRegions(const std::vector<int64_t>& region_sns) {
  for (const auto& entry : space_table_.ListSpace()) {
    std::shared_ptr<SpaceView> view;
    if (!space_table_.FindSpaceView(entry.first, &view)) continue;
    if (view->region_map.InRegionMap(region_sns)) view->region_map.DeleteRegions(region_sns);
  }
}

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
  auto job = [this, copy = SpaceConfig(config), callback]() mutable {
    auto [space_id, err] = CreateSpaceInternal(copy);
    callback(space_id, err);
  };
  if (!Submit(0, std::move(job))) callback(0, EnqueueFailed());
}

std::tuple<uint32_t, common::Error> SpaceMgr::CreateSpaceInternal(SpaceConfig& config) {
  TARN_ASSERT(!config.space_name.empty());
  store::fc::FSInfo info;
  if (fs_mgr_->GetFSInfo(config.meta_fs, &info) != 0) {
    TARN_LOG(qz_logger, error) << "meta fs:" << config.meta_fs << " not exists or abnormal, please check.";
    return {0, common::Error(error::kQzFsNotExistsOrAbnormalPleaseCheck)};
  }
  config.meta_pool_id = static_cast<int32_t>(info.meta_pool_id);

  std::set<SpaceID> space_ids;
  for (const auto& [id, name] : space_table_.ListSpace()) {
    if (boost::algorithm::iequals(config.space_name, name)) {
      return {0, common::Error(error::kQzSpaceAlreayExists)};
    }
    space_ids.insert(id);
  }

  SpaceID space_id = 0;
  {
    std::lock_guard<std::mutex> lock(space_id_mutex_);
    do {
      last_space_id_ = last_space_id_ == UINT32_MAX ? 1 : last_space_id_ + 1;
    } while (!allocated_space_ids_.insert(last_space_id_).second);
    space_id = last_space_id_;
  }
  config.space_id = space_id;
  TARN_ASSERT(space_ids.count(config.space_id) == 0);

  // A new record starts at version 1 now, whatever times and version the caller's copy carried.
  config.create_time = 0;
  config.modify_time = 0;
  config.version = 0;
  config.create_init();

  common::Error err = master_db_->WriteSpaceConfig(config);
  if (!err.Ok()) {
    std::lock_guard<std::mutex> lock(space_id_mutex_);
    allocated_space_ids_.erase(space_id);
    return {0, err};
  }
  space_table_.AddSpace(config);
  return {space_id, common::Error()};
}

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
  auto job = [this, space_id, attributes, callback] { callback(ModifySpaceInternal(space_id, attributes)); };
  if (!Submit(GetSpaceIndex(space_id), std::move(job))) callback(EnqueueFailed());
}

common::Error SpaceMgr::ModifySpaceInternal(SpaceID space_id,
                                            const std::map<std::string, std::string>& attributes) {
  TARN_ASSERT(space_id > 0 && !attributes.empty());
  SpaceConfig config;
  if (!space_table_.GetSpaceConfig(space_id, &config)) return common::Error(error::kQzSpaceNotFound);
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
    if (id != space_id && boost::algorithm::iequals(config.space_name, name)) {
      return common::Error(error::kQzSpaceAlreayExists);
    }
  }
  config.modify_inc();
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

std::tuple<common::Error, uint32_t, uint32_t> SpaceMgr::AddSpacePoolInternal(SpaceID space_id,
                                                                             const std::set<int>& pools,
                                                                             int requested_limit) {
  TARN_ASSERT(space_id > 0 && !pools.empty());
  // From the look at the other spaces' pools to the table update, so that two spaces on different
  // queues cannot both take one pool.
  std::lock_guard<std::mutex> lock(pool_mutex_);
  SpaceConfig config;
  if (!space_table_.GetSpaceConfig(space_id, &config)) return {common::Error(error::kQzSpaceNotFound), 0, 0};

  std::set<int> merged(config.data_pools.begin(), config.data_pools.end());
  const bool all_present =
      !config.data_pools.empty() &&
      std::all_of(pools.begin(), pools.end(), [&merged](int pool) { return merged.count(pool) != 0; });
  if (all_present) return {common::Error(), 0, 0};

  const std::set<int> others = space_table_.GetOtherSpacesPools(space_id);
  std::vector<int> taken;
  for (int pool : pools) {
    if (others.count(pool) != 0) taken.push_back(pool);
  }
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
  std::set<uint32_t> topologies;
  for (const store::cc::PoolInfo& info : infos) topologies.insert(info.topo_id);
  const uint32_t count = static_cast<uint32_t>(topologies.size());

  if (config.topo_limit < 1) {
    TARN_LOG(qz_logger, warning) << "space " << space_id << " has topo_limit " << config.topo_limit
                                 << ", below 1: no pool can be added";
    return {common::Error(error::kQzInvalidSpaceConfig), 0, 0};
  }
  const uint32_t limit = static_cast<uint32_t>(std::max(config.topo_limit, requested_limit));
  if (count > limit) return {common::Error(error::kQzPoolsOnMultipleTopologies), limit, count};

  config.modify_inc();
  common::Error err = master_db_->WriteSpaceConfig(config);
  if (err.Ok()) space_table_.ModifySpaceConfig(config);
  return {err, limit, count};
}

void SpaceMgr::AddSpaceSlots(SpaceID space_id, const std::set<int>& slots) {
  std::shared_ptr<SpaceView> view = space_table_.GetSpaceView(space_id);
  for (int slot : slots) {
    view->slot_states.GetOrInsert(
        slot, [] { return AdaptiveSlotState(slotmasterpb::SlotStatus_State_DOWN); },
        [](const AdaptiveSlotState&) { return 0; });
  }
}

bool SpaceMgr::GetSpaceSlots(SpaceID space_id, std::set<int>* slots) const {
  TARN_ASSERT(slots);
  std::shared_ptr<SpaceView> view;
  if (!space_table_.FindSpaceView(space_id, &view)) return false;
  view->slot_states.ForEach([slots](int32_t slot, const AdaptiveSlotState&) { slots->insert(slot); });
  return true;
}

// ---- capacity and usage ----

void SpaceMgr::GetSpaceCap(SpaceID space_id, const CapCallback& callback) const {
  SpaceConfig config;
  if (!space_table_.GetSpaceConfig(space_id, &config)) {
    callback(SpaceCap(), common::Error(error::kQzSpaceNotFound));
    return;
  }
  if (config.data_pools.empty()) {
    callback(SpaceCap(), common::Error());
    return;
  }
  const std::set<int> pools(config.data_pools.begin(), config.data_pools.end());
  chunk_mgr_->QueryPoolCap(pools, CapAnswer(callback));
}

void SpaceMgr::GetClusterCap(const CapCallback& callback) const {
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
  if (space_table_.ContainsSpace(space_id)) return common::Error();
  return common::Error(error::kQzSpaceNotFound);
}

void SpaceMgr::ListSpaceUsage(const UsageCallback& callback) const {
  const std::vector<std::pair<uint32_t, std::string>> spaces = ListSpace();
  if (spaces.empty()) {
    callback({}, common::Error(error::kQzEmptySpaceList));
    return;
  }
  auto collection = std::make_shared<SelectSpaceCollection>(callback);
  {
    std::lock_guard<std::mutex> lock(collection->mutex);
    for (const auto& entry : spaces) collection->space_list.insert(entry.first);
  }
  for (const auto& entry : spaces) {
    const SpaceID space = entry.first;
    uint32_t count = 0;
    int64_t size = 0;
    common::Error err = CountSpaceRegionUsage(space, &count, &size);
    if (!err.Ok()) {
      collection->SpaceDone(space, err, nullptr);
      continue;
    }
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

void SpaceMgr::SelectSpaceForNewRegions(SelectCallback callback) const {
  ListSpaceUsage([callback](const std::vector<SpaceUsage>& usages, common::Error err) {
    if (!err.Ok()) {
      callback(0, err);
      return;
    }
    for (const SpaceUsage& usage : usages) {
      TARN_LOG(qz_logger, info) << fmt::format("space={}: total_region_count={} total_region_size={}",
                                               usage.space_id, usage.total_region_count,
                                               usage.total_region_size);
    }
    size_t index = 0;
    const int result = SelectSpace_BalancedRegionSizeMaxAvail(usages, &index);
    const common::Error selected = result == 0 ? common::Error() : common::Error(result);
    uint32_t space_id = 0;
    if (result == 0 && index < usages.size()) {
      const SpaceUsage& chosen = usages[index];
      space_id = chosen.space_id;
      TARN_LOG(qz_logger, info) << fmt::format("select space={}: total_region_count={} total_region_size={}",
                                               chosen.space_id, chosen.total_region_count,
                                               chosen.total_region_size);
    }
    callback(space_id, selected);
  });
}

// ---- slot-server status and slot states ----

common::Error SpaceMgr::ReadServerState(SpaceID space_id, const ServerAddress& server, ServerState* state,
                                        int64_t* view_version) const {
  SlotViewData data;
  common::Error err = space_table_.GetViewData(space_id, &data);
  if (!err.Ok()) {
    TARN_LOG(qz_logger, error) << fmt::format("<space={}> server: {}, {}", space_id, server, err);
    return err;
  }
  *view_version = data.version;
  for (const ServerSlots& entry : data.servers) {
    if (entry.server.addr != server) continue;
    *state = entry.server.state;
    return common::Error();
  }
  TARN_LOG(qz_logger, error) << fmt::format("<space={}, view version={}> server: {} not found", space_id,
                                            data.version, server);
  return common::Error(error::kQzServerNotFound);
}

common::Error SpaceMgr::QuerySlotServerStatus(SpaceID space_id, const ServerAddress& server,
                                              ServerState* state) {
  ServerState found = kServerState_Undefined;
  int64_t version = 0;
  common::Error err = ReadServerState(space_id, server, &found, &version);
  if (!err.Ok()) return err;
  *state = found;
  TARN_LOG(qz_logger, info) << fmt::format(
      "<Query server status, space={}, view version={}> server: {}, server status:{}", space_id, version,
      server, ServerStateToString(found));
  return err;
}

common::Error SpaceMgr::UpdateSlotServerStatus(SpaceID space_id, const ServerAddress& server,
                                               ServerState state) {
  ServerState current = kServerState_Undefined;
  int64_t version = 0;
  common::Error err = ReadServerState(space_id, server, &current, &version);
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

void SpaceMgr::UpdateSlotState(int slot, const AdaptiveSlotState& state) {
  SpaceID space_id = 0;
  if (!QuerySlotSpace(slot, &space_id)) {
    TARN_LOG(qz_logger, info) << "slot:" << slot << " not in space:" << 0;
    return;
  }
  space_table_.UpdateSlotState(space_id, slot, state);
}

bool SpaceMgr::GetSpaceSlotStates(SpaceID space_id, std::map<int, AdaptiveSlotState>* states) const {
  TARN_ASSERT(states);
  std::shared_ptr<SpaceView> view;
  if (!space_table_.FindSpaceView(space_id, &view)) return false;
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
    if (!ListSlotServersSlots(entry.first, &list, &version).Ok()) {
      list.clear();
      version = 0;
    }
    *view_version = std::max(*view_version, version);
    int slots = 0;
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

int64_t SpaceMgr::GetViewVersion(SpaceID space_id) const { return space_table_.GetViewVersion(space_id); }

common::Error SpaceMgr::ListServerSlots(SpaceID space_id, const ServerAddress& addr, std::vector<int>* slots,
                                        int64_t* view_version) const {
  return space_table_.ListServerSlots(space_id, addr, slots, view_version);
}

common::Error SpaceMgr::ListSlotServersSlots(SpaceID space_id, std::vector<SlotServerSlots>* servers,
                                             int64_t* view_version) const {
  return space_table_.ListSlotServersSlots(space_id, servers, view_version);
}

// ---- leadership ----

common::Error SpaceMgr::Load() {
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
    allocated_space_ids_.insert(config.space_id);
  }
  for (const auto& [space_id, view] : views) {
    space_table_.ResetViewVersion(space_id);
    space_table_.AddView(space_id, view);
  }

  std::vector<RegionSlotInfo> regions;
  err = master_db_->ReadRegionSlotMap(&regions);
  if (!err.Ok()) return err;
  LoadSkips skips;
  RestoreRegionMap(regions, &skips);
  err = RestoreGcServerMap(&skips);
  if (!err.Ok()) return err;
  TARN_LOG(qz_logger, info) << "Load spaces: " << configs.size() << " spaces, " << views.size()
                            << " slot views, " << regions.size() << " region records; skipped "
                            << skips.regions_without_space << " regions whose slot no space holds, "
                            << skips.slotless_regions << " regions without slot that space 1 cannot take, "
                            << skips.malformed_gc_server_keys << " malformed GC-server keys";
  return common::Error();
}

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
    for (int slot : held) slot_spaces.emplace(slot, space_id);
  }

  const int space1_count = static_cast<int>(space1_slots.size());
  std::unordered_map<SpaceID, std::vector<RegionSlotInfo>> by_space;
  for (RegionSlotInfo& record : records) {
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
    record.slot_sn = slot;
    TARN_LOG(qz_logger, info) << "Restore Space:" << 1 << " has region:" << record.region_sn
                              << ", slot:" << slot << ", total slots:" << space1_count;
    by_space[1].push_back(record);
  }

  for (const auto& [space_id, list] : by_space) {
    TARN_LOG(qz_logger, info) << "Space:" << space_id << " has " << list.size() << " regions.";
    space_table_.GetSpaceView(space_id)->region_map.RestoreRegionMap(list);
  }
}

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
    if (key.size() < prefix_size ||
        !ParseGcServerKeyTail(key.substr(prefix_size), &space_id, &server.addr, &addr_text)) {
      TARN_LOG(qz_logger, warning) << "Restore gcserver key:" << key
                                   << " skipped, it is not <space id>/<ip:port>";
      ++skips->malformed_gc_server_keys;
      continue;
    }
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
