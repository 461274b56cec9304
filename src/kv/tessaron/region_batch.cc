// The region service's batch creation and deletion of an entity's regions, its space and capacity
// queries, the entity version lock and client keys; see region_service.h.
#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/coordinator/future.h"
#include "common/log/bytes_for_log.h"
#include "common/sync_point.h"
#include "errno.pb.h"
#include "kv/tessaron/client_write_budget.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/gc_task_mgr.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/region_handlers.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_common.h"
#include "kv/tessaron/tessaron_conf.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;
using namespace region_rpc;  // NOLINT(build/namespaces): the handlers' shared guards

namespace {

constexpr char kInvalidKeyMsg[] = "key is invalid parameter.";

// The done closure of a call answered later, run exactly once: by Run, or when the last holder goes.
class DoneOnce {
 public:
  explicit DoneOnce(google::protobuf::Closure* done) : guard_(done) {}
  void Run() {
    std::lock_guard<std::mutex> lock(mu_);
    guard_.reset(nullptr);
  }

 private:
  std::mutex mu_;
  rpc::ClosureGuard guard_;  // guarded by mu_
};

// A client key: 1 to kMaxClientKeyBytes bytes without NUL. Kept: it is stored under its own prefix
// (keys::kClientKeys), so that no client key reads or writes one of the master's own keys.
bool ValidClientKey(const std::string& key) {
  return !key.empty() && key.size() <= RegionServiceImpl::kMaxClientKeyBytes &&
         key.find('\0') == std::string::npos;
}

}  // namespace

// ---- batch creation intake ----

void RegionServiceImpl::CreateRegionBatch(google::protobuf::RpcController* controller,
                                          const slotmasterpb::CreateRegionBatchRequest* request,
                                          slotmasterpb::CreateRegionBatchResponse* response,
                                          google::protobuf::Closure* done) {
  auto completion = std::make_shared<DoneOnce>(done);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  header->mutable_err();
  const std::string caller = Caller(controller);
  if (!CheckTessaronIfLeader(controller, header, "CreateRegionBatch", caller) ||
      !AllRegistered(register_service_, header) || !ControlAllowed("CreateRegionBatch", header)) {
    completion->Run();
    return;
  }
  const SteadyClock::time_point start = SteadyClock::now();
  const uint64_t start_tick = StartTickUs();
  const uint64_t log_id = LogId(controller);
  const std::string& entity_id = request->entity_id();
  const int32_t count = request->region_index_size();
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received CreateRegionBatch request[log_id=" << log_id << "] from KVClient" << caller
      << ", pool_id:" << 1 << ", input space id:" << request->pool_id()
      << ", entity_id:" << ForLog(entity_id) << ", region size:" << request->region_size()
      << ", this CreateRegionBatch, will create " << count
      << " region(s), (attached=" << Attachment(controller)
      << "), latency:" << LatencyUs(controller) << " us, start_tick" << start_tick;
  if (entity_id.empty()) {
    proto::SetError(error::kQzInvalidParameters, "entity_id can't be empty.", header);
  } else if (request->initial_version() < 0) {
    proto::SetError(error::kQzInvalidParameters, "initial_version can't less than zero.", header);
  } else if (const common::Error bad = CheckEntityId(entity_id); !bad.Ok()) {
    proto::SetError(error::kQzInvalidParameters, bad.Message(), header);
  } else {
    BoundedIndexes(count, header);  // a refusal lands in header
  }
  if (header->err().code() != 0) {
    completion->Run();
    return;
  }
  // Charged on the pool, once the creation has read which of the listed regions exist: a re-creation
  // writes nothing and is charged nothing. The controller outlives the call, and the header is answered
  // only once the task is done with it.
  CreationBudget budget = [this, controller, header](const WriteCharge& charge) {
    return ClientWritesWithinBudget(controller, "CreateRegionBatch", charge, header);
  };
  const int64_t region_size = request->region_size();
  auto callback = [this, controller, completion, header, log_id, caller, entity_id, region_size, count,
                   start](common::Error err, const std::vector<int32_t>& unwritten) {
    const std::set<int32_t> given_back(unwritten.begin(), unwritten.end());
    RefundClientWrites(controller, RegionCreationsCharge(entity_id, given_back).bytes(), 0);
    if (!err.Ok()) {
      // A budget refusal has answered already, with the setting it passed.
      if (header->err().code() == 0) proto::SetError(err.Code(), std::string(), header);
    } else {
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "CreateRegionBatch request[log_id=" << log_id << "] from KVClient " << caller
          << "  entity_id:" << entity_id << ", region size:" << region_size
          << ", this CreateRegionBatch, create " << count
          << " region(s) success, time_cost:" << MicrosSince(start) << " us.";
    }
    completion->Run();
  };
  CreateRegionsThread(request->pool_id(), entity_id, region_size, count, request->initial_version(),
                      std::vector<int32_t>(request->region_index().begin(), request->region_index().end()),
                      std::move(budget), std::move(callback));
}

void RegionServiceImpl::CreateRegionsThread(int64_t space_id, const std::string& entity_id, int64_t region_size,
                                            int32_t region_count, int64_t initial_version,
                                            const std::vector<int32_t>& region_indexes, CreationBudget budget,
                                            std::function<void(common::Error, const std::vector<int32_t>&)> callback) {
  // Runs on the call's own thread (the region service's lane), not queued on the registry's pool: that
  // pool's queues carry the space model's changes, the peers' registrations among them, which no
  // client's creations may wait ahead of, and the lane bounds and shares out the creations under way.
  // Creations of one entity still run one after another, as on the entity's queue.
  const CreationTurn turn(this, entity_id);
  TARN_SYNC_POINT("RegionServiceImpl::CreateRegionsThread:Start");
  std::vector<int32_t> unwritten;
  common::Error result;
  // One call deadline for every coordinator wait of the creation, as a task of the pool has.
  Tessaron::GetInstance()->RunUnderTaskDeadline([&] {
    // Admitted as leader, the creation may start after this master lost its election.
    result = RecheckLeader("CreateRegionBatch entity_id:" + entity_id);
    if (result.Ok()) {
      result = HandleCreateRegions(space_id, entity_id, region_size, region_count, initial_version, region_indexes,
                                   &unwritten, budget);
    }
  });
  callback(common::Error(result.Code()), unwritten);
}

RegionServiceImpl::CreationTurn::CreationTurn(RegionServiceImpl* service, const std::string& entity_id)
    : service_(service), entity_id_(entity_id) {
  {
    std::lock_guard<std::mutex> lock(service_->creation_turns_mtx_);
    CreationTurns& turns = service_->creation_turns_[entity_id_];
    if (!turns.mutex) turns.mutex = std::make_shared<std::mutex>();
    ++turns.users;
    mutex_ = turns.mutex;
  }
  mutex_->lock();
}

RegionServiceImpl::CreationTurn::~CreationTurn() {
  mutex_->unlock();
  std::lock_guard<std::mutex> lock(service_->creation_turns_mtx_);
  auto it = service_->creation_turns_.find(entity_id_);
  if (it != service_->creation_turns_.end() && --it->second.users == 0) service_->creation_turns_.erase(it);
}

common::Error RegionServiceImpl::AddToCreatingEntities(const std::string& entity_id) {
  std::lock_guard<std::mutex> lock(creating_entities_mtx_);
  if (!creating_entities_.insert(entity_id).second) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "entity_id:" << entity_id << " related region(s) is CREATING...";
    return common::Error(error::kQzRegionIsCreating);
  }
  return common::Error();
}

void RegionServiceImpl::EraseFromCreatingEntities(const std::string& entity_id) {
  std::lock_guard<std::mutex> lock(creating_entities_mtx_);
  creating_entities_.erase(entity_id);
}

bool RegionServiceImpl::IsCreating(const std::string& entity_id) const {
  std::lock_guard<std::mutex> lock(creating_entities_mtx_);
  return creating_entities_.count(entity_id) != 0;
}

common::Error RegionServiceImpl::SyncSelectSpaceForNewRegions(SpaceID* space_id, std::vector<RegionInfo>& regions) {
  // The answer may come after the wait gave up: it only fills the shared slot, and the slots are
  // assigned here, on the waiting thread, once the choice is in.
  struct Choice {
    std::promise<std::pair<SpaceID, common::Error>> promise;
  };
  auto choice = std::make_shared<Choice>();
  std::future<std::pair<SpaceID, common::Error>> answer = choice->promise.get_future();
  Tessaron::GetInstance()->space_mgr()->SelectSpaceForNewRegions([choice](uint32_t space, common::Error err) {
    if (!err.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "select space failed, err code:" << err.Code() << ", err msg:" << err.Message();
    }
    choice->promise.set_value({space, std::move(err)});
  });
  // Within what is left of the task's call deadline as well: the choice comes from another task.
  const std::chrono::nanoseconds wait(coord::future::CallDeadline::RemainingNs(
      std::chrono::duration_cast<std::chrono::nanoseconds>(select_space_timeout_).count()));
  if (answer.wait_for(std::min<std::chrono::nanoseconds>(wait, select_space_timeout_)) != std::future_status::ready) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "select space failed: no answer within " << select_space_timeout_.count()
        << " ms";
    *space_id = 0;
    return common::Error(error::kQzTessaronGetWriteDataFromCoodinatorException, "select space timed out");
  }
  std::pair<SpaceID, common::Error> chosen = answer.get();
  *space_id = chosen.first;
  if (!chosen.second.Ok() || chosen.first == 0) return chosen.second;
  std::vector<int> down_slots;
  if (register_service_ != nullptr) register_service_->GetSpaceDownSlots(chosen.first, &down_slots);
  return Tessaron::GetInstance()->space_mgr()->AssginSlotToRegion(chosen.first, down_slots, &regions);
}

// ---- the creation task ----

common::Error RegionServiceImpl::HandleCreateRegions(int64_t space_id, const std::string& entity_id,
                                                     int64_t region_size, int32_t region_count,
                                                     int64_t initial_version,
                                                     const std::vector<int32_t>& region_indexes,
                                                     std::vector<int32_t>* unwritten,
                                                     const CreationBudget& budget) {
  if (unwritten != nullptr) unwritten->clear();
  const std::string prefix = EntityKeyPrefix(1, entity_id);
  common::Error err = AddToCreatingEntities(entity_id);
  if (!err.Ok()) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "Entity:" << entity_id << " related region(s) is CREATING, region size:"
        << region_size << ", region count:" << region_count;
    return err;
  }
  // Every return below leaves the set, here and only here: a deletion of the entity may take the
  // entry the moment this one is gone.
  std::shared_ptr<void> leave(nullptr, [this, &entity_id](void*) { EraseFromCreatingEntities(entity_id); });

  std::vector<int32_t> existing;
  err = CheckEntityRelatedRegionsIfExist(prefix, existing);
  if (!err.Ok()) return err;

  bool space_fixed = false;
  if (!existing.empty()) {
    // An entity keeps the space of its first regions, whatever the request names.
    const std::string region_id = RegionIdOf(entity_id, existing.front());
    int64_t sn = 0, size = 0, object_size = 0, version = 0;
    int32_t slot = 0;
    slotmasterpb::Error read_err;
    if (!GetRegionInfoFromEtcd(RegionRecordKey(region_id), region_id, &sn, &size, &object_size,
                               &version, &slot, &read_err)) {
      return common::Error(read_err.code(), read_err.msg().c_str());
    }
    int found_slot = 0;
    SpaceID found_space = 0;
    if (!Tessaron::GetInstance()->space_mgr()->QueryRegionSlot(sn, &found_slot, &found_space)) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "Query region_sn:" << sn << " 's slot & space not exist, maybe deleted.";
      return common::Error(error::kQzSpaceNotFound);
    }
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Create region batch:" << entity_id << ", " << existing.size()
        << " region(s) already exist, maybe cloud disk expansion or retry, request input "
        "need create region count:"
        << region_count << ", already select space:" << found_space;
    space_id = found_space;
    space_fixed = true;
  }

  const std::unordered_set<int32_t> skip(existing.begin(), existing.end());
  std::set<int32_t> fresh;
  for (const int32_t index : region_indexes) {
    if (skip.count(index) == 0) fresh.insert(index);
  }
  if (!fresh.empty() && budget) {
    // Per new region its record and its serial-number index entry, and once the bound of the serial
    // numbers, which numbering them may raise.
    WriteCharge charge = RegionCreationsCharge(entity_id, fresh);
    charge.Put(keys::kCurrentMaxRegionSn, std::to_string(std::numeric_limits<int64_t>::max()).size());
    if (!budget(charge)) return common::Error(rpc::ELIMIT);
  }
  // Nothing is written until the new regions are handed on below (but perhaps the bound).
  if (unwritten != nullptr) unwritten->assign(fresh.begin(), fresh.end());

  std::unordered_set<int32_t> queued;
  std::vector<RegionInfo> infos;
  for (const int32_t index : region_indexes) {
    if (skip.count(index) != 0) {
      TARN_LOG(qz_logger, debug) << "entity id:" << entity_id << " index:" << index << " already created, skip.";
      continue;
    }
    // A repeated index would give one region id two serial numbers and orphan one of the regions.
    if (!queued.insert(index).second) {
      TARN_LOG_LIMIT(qz_logger, warning, 10, 5) << "entity id:" << entity_id << " index:" << index
                                                << " listed twice in one batch, created once.";
      continue;
    }
    RegionInfo info;
    info.region_id = RegionIdOf(entity_id, index);
    info.region_size = region_size;
    err = AssignRegionSn(info.region_sn);
    if (!err.Ok()) return err;
    infos.push_back(std::move(info));
  }

  if (space_fixed || space_id != -1) {
    const SpaceID space = static_cast<SpaceID>(space_id);
    if (!IsSpaceIdValid(space)) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "Input space id:" << space_id << " not exist!";
      return common::Error(error::kQzSpaceNotFound);
    }
    // From here on the new regions may be written (or, on a failure, queued for deletion).
    if (unwritten != nullptr) unwritten->clear();
    return DoCreateRegions(space, entity_id, initial_version, region_size, infos);
  }
  if (unwritten != nullptr) unwritten->clear();
  slotmasterpb::Error outcome;
  SelectSpaceAndCreateRegions(prefix, &outcome, entity_id, region_count, initial_version, region_size, infos);
  return common::Error(outcome.code(), outcome.msg().c_str());
}

void RegionServiceImpl::SelectSpaceAndCreateRegions(const std::string& entity_key_prefix, slotmasterpb::Error* err,
                                                    const std::string& entity_id, int32_t region_count,
                                                    int64_t initial_version, int64_t region_size,
                                                    std::vector<RegionInfo>& infos) {
  SpaceID space = 0;
  const common::Error selected = SyncSelectSpaceForNewRegions(&space, infos);
  if (!selected.Ok()) {
    proto::SetError(selected.Code(), selected.Message(), err);
    return;
  }
  if (space == 0) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "CreateRegionBatch  entity_id:" << entity_id << ", region size:" << region_size
        << ", region_key_prefix:" << entity_key_prefix << ", this CreateRegionBatch, create "
        << region_count << " region(s) selected space:" << space << " select space failed.";
    err->set_code(common::Error(error::kQzNoSpaceAvailable).Code());
    err->set_msg("no available space");
    return;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "CreateRegionBatch entity_id:" << entity_id << ", selected space:" << space;
  const common::Error created = RealCreateRegionsAndRecordMetaInfo(entity_id, initial_version, region_size, infos);
  if (!created.Ok()) {
    proto::SetError(created.Code(), created.Message(), err);
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "CreateRegionBatch request entity_id:" << entity_id << ", region size:"
        << region_size << ", region_key_prefix:" << entity_key_prefix
        << ", this CreateRegionBatch, create " << region_count
        << " region(s)  failed, selected space:" << space << ", error code:" << created.Code()
        << ", err msg:" << created.Message();
  } else {
    err->set_code(0);
  }
}

common::Error RegionServiceImpl::DoCreateRegions(SpaceID space_id, const std::string& entity_id,
                                                 int64_t initial_version, int64_t region_size,
                                                 std::vector<RegionInfo>& infos) {
  std::vector<int> down_slots;
  if (register_service_ != nullptr) register_service_->GetSpaceDownSlots(space_id, &down_slots);
  const common::Error assigned = Tessaron::GetInstance()->space_mgr()->AssginSlotToRegion(space_id, down_slots, &infos);
  if (!assigned.Ok()) return assigned;
  return RealCreateRegionsAndRecordMetaInfo(entity_id, initial_version, region_size, infos);
}

common::Error RegionServiceImpl::RealCreateRegionsAndRecordMetaInfo(const std::string& entity_id,
                                                                    int64_t initial_version, int64_t region_size,
                                                                    std::vector<RegionInfo>& infos) {
  const common::Error called = CallSlotServersCreateRegions(entity_id, initial_version, region_size, infos);
  if (!called.Ok()) return called;
  // The slot servers' answers may take seconds: the records are written only by a master that still
  // leads (a later leader's restore finds no regions the slot servers were never told to keep).
  if (const common::Error leading = RecheckLeader("CreateRegionBatch entity_id:" + entity_id); !leading.Ok()) {
    return leading;
  }
  return WriteRegionsInfoCoordinator(infos, initial_version, entity_id);
}

void RegionServiceImpl::CreationRecords(const std::vector<RegionInfo>& infos, int64_t initial_version,
                                        std::vector<KeyValue>* records, std::vector<KeyValue>* index) {
  const int64_t version = initial_version > 0 ? initial_version : 1;
  records->reserve(records->size() + infos.size());
  index->reserve(index->size() + infos.size());
  for (const RegionInfo& info : infos) {
    slotmasterpb::RegionStatus status;
    ToRegionStatus(info.region_id, info.region_sn, info.region_size, 0, slotmasterpb::RegionStatus::READY, &status,
                   info.slot_sn, version);
    records->push_back(KeyValue{RegionRecordKey(info.region_id), status.SerializeAsString()});
    index->push_back(KeyValue{keys::kRegionSn + std::to_string(info.region_sn), info.region_id});
  }
}

common::Error RegionServiceImpl::WriteRegionsInfoCoordinator(const std::vector<RegionInfo>& infos,
                                                             int64_t initial_version, const std::string& entity_id) {
  std::vector<KeyValue> records;
  std::vector<KeyValue> index;
  CreationRecords(infos, initial_version, &records, &index);
  common::Error err = CoordinatorBatchPutOp(records, entity_id);
  if (err.Ok()) err = CoordinatorBatchPutOp(index, entity_id);
  if (!err.Ok()) {
    // A large batch may fail because the task's deadline ran out: the undoing gets a budget of its own,
    // or the records written so far would stay behind without their index and never be deleted.
    Tessaron::GetInstance()->RunUnderOwnTaskDeadline([this, &infos] { RecordWillBeDeletedRegions(1, infos); });
  }
  return err;
}

// ---- batch deletion ----

void RegionServiceImpl::DeleteRegionBatch(google::protobuf::RpcController* controller,
                                          const slotmasterpb::DeleteRegionBatchRequest* request,
                                          slotmasterpb::DeleteRegionBatchResponse* response,
                                          google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  header->mutable_err();
  const std::string caller = Caller(controller);
  if (!CheckTessaronIfLeader(controller, header, "DeleteRegionBatch", caller) ||
      !AllRegistered(register_service_, header) || !ControlAllowed("DeleteRegionBatch", header, "cluster")) {
    return;
  }
  const std::string& entity_id = request->entity_id();
  if (const common::Error bad = CheckEntityId(entity_id); !bad.Ok()) {
    proto::SetError(error::kQzInvalidParameters, bad.Message(), header);
    return;
  }
  const SteadyClock::time_point start = SteadyClock::now();
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received DeleteRegionBatch request[log_id=" << LogId(controller) << "] from KVClient"
      << caller << "pool_id:" << 1 << ", entity_id:" << entity_id
      << ", region_key_prefix:" << keys::kRegions << entity_id
      << " (attached=" << Attachment(controller) << "), latency:" << LatencyUs(controller)
      << " us, start_tick" << StartTickUs();
  // A creation under way would write its records after this deletion; and while this runs, a creation
  // of the entity is refused the same way.
  if (!AddToCreatingEntities(entity_id).Ok()) {
    proto::SetError(error::kQzRegionIsCreating, error::GetErrorMessage(error::kQzRegionIsCreating), header);
    return;
  }
  std::shared_ptr<void> leave(nullptr, [this, &entity_id](void*) { EraseFromCreatingEntities(entity_id); });

  std::vector<RegionInfo> infos;
  common::Error err = GetEntityRelatedRegionInfos(1, entity_id, infos);
  if (!err.Ok()) {
    proto::PassOnError(err, header);
    return;
  }
  if (infos.empty()) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Delete entity id:" << entity_id
        << "'s regions success, not exist(alreay be deleted), time_cost:" << MicrosSince(start)
        << " us.";
    return;
  }
  // Charged once the regions are read (an entity without any writes nothing): per region its deletion's
  // queue entry, put now and deleted once the slot servers dropped the region, and the deletes of its
  // record and serial-number entry.
  WriteCharge charge;
  for (const RegionInfo& info : infos) {
    const std::string queued = keys::kNeedDeleteRegion + std::to_string(info.region_sn);
    charge.Put(queued, std::to_string(info.slot_sn).size())
        .Delete(queued)
        .Delete(RegionRecordKey(info.region_id))
        .Delete(keys::kRegionSn + std::to_string(info.region_sn));
  }
  if (!ClientWritesWithinBudget(controller, "DeleteRegionBatch", charge, header)) return;
  // The reads may have waited long on the coordinator; the first write is a leader's only.
  err = RecheckLeader("DeleteRegionBatch entity_id:" + entity_id);
  if (err.Ok()) err = RecordWillBeDeletedRegions(1, infos);
  if (!err.Ok()) {
    proto::PassOnError(err, header);
    return;
  }
  std::vector<std::string> index_keys;
  index_keys.reserve(infos.size());
  for (const RegionInfo& info : infos) index_keys.push_back(keys::kRegionSn + std::to_string(info.region_sn));
  err = CoordinatorBatchDelOp(index_keys);
  if (!err.Ok()) {
    proto::PassOnError(err, header);
    return;
  }
  // Kept until the next change of leader otherwise: churn would grow the map and its GC tasks.
  ForgetDeletedRegions(infos);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Delete entity id:" << entity_id << "'s regions success, time_cost:"
      << MicrosSince(start) << " us.";
}

// ---- spaces and capacities ----

bool RegionServiceImpl::IsSpaceIdValid(SpaceID space_id) {
  for (const auto& [id, name] : Tessaron::GetInstance()->space_mgr()->ListSpace()) {
    if (id == space_id) return true;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Current cluster has no space id:" << space_id;
  return false;
}

void RegionServiceImpl::ListSpacesInfo(google::protobuf::RpcController* controller,
                                       const slotmasterpb::ListSpacesInfoRequest* /*request*/,
                                       slotmasterpb::ListSpacesInfoResponse* response,
                                       google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  const SteadyClock::time_point start = SteadyClock::now();
  const int64_t queue_latency = LatencyUs(controller);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  const std::string caller = Caller(controller);
  if (!CheckTessaronIfLeader(controller, header, "ListSpacesInfo", caller) ||
      !AllRegistered(register_service_, header)) {
    return;
  }
  header->mutable_err()->set_code(0);
  for (const auto& [id, name] : Tessaron::GetInstance()->space_mgr()->ListSpace()) {
    slotmasterpb::SpaceInfo* info = response->add_infos();
    info->set_space_id(static_cast<int32_t>(id));
    info->set_space_name(name);
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "remote<" << caller << ">: latency=" << queue_latency << "us cost="
      << MicrosSince(start) << "us.";
}

namespace {

// One GetSpacesCapacityInfo call: the ids copied before the first query starts (an answer on the
// handler's own thread may complete the call and free the request), one query per distinct id (a
// list that repeats an id asks the chunk store once), replied once the last answer is in.
struct CapacityCall {
  std::mutex mu;
  std::vector<int32_t> ids;        // as requested
  std::vector<size_t> query_of;    // ids[i] is answered by query query_of[i]
  std::vector<SpaceCap> caps;           // per query, guarded by mu
  std::vector<common::Error> results;   // per query, guarded by mu
  size_t remaining = 0;                 // guarded by mu
  slotmasterpb::GetSpacesCapacityInfoResponse* response = nullptr;
  std::shared_ptr<DoneOnce> completion;
  std::string caller;
  SteadyClock::time_point start;

  void Answer(size_t query, const SpaceCap& cap, const common::Error& err) {
    std::lock_guard<std::mutex> lock(mu);
    caps[query] = cap;
    results[query] = err;
    if (--remaining != 0) return;
    slotmasterpb::ResponseHeader* header = response->mutable_header();
    for (size_t i = 0; i < ids.size(); ++i) {
      const common::Error& result = results[query_of[i]];
      if (result.Ok()) continue;
      header->mutable_err()->set_code(result.Code());
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "remote<" << caller << ">: space_id:" << ids[i] << ", cost=" << MicrosSince(start)
          << "us, err_code=" << result.Code();
      completion->Run();
      return;
    }
    header->mutable_err()->set_code(0);
    for (size_t i = 0; i < ids.size(); ++i) {
      const SpaceCap& space = caps[query_of[i]];
      slotmasterpb::SpaceCapacityInfo* info = response->add_infos();
      info->set_space_id(ids[i]);
      info->set_available_capacity(space.available_capacity);
      info->set_total_capacity(space.total_capacity);
      TARN_LOG(qz_logger, debug) << "remote<" << caller << ">: space_id:" << ids[i]
                                 << ", available_capacity:" << space.available_capacity
                                 << ", capacity:" << space.total_capacity;
    }
    response->set_cluster_available_capacity(caps.front().cluster_available_capacity);
    response->set_cluster_total_capacity(caps.front().cluster_total_capacity);
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "remote<" << caller << ">: spaces:" << ids.size()
        << ", available_cluster_capacity:" << caps.front().cluster_available_capacity
        << ", total_cluster_capacity:" << caps.front().cluster_total_capacity
        << ", cost=" << MicrosSince(start) << "us, err_code=0";
    completion->Run();
  }
};

}  // namespace

void RegionServiceImpl::GetSpacesCapacityInfo(google::protobuf::RpcController* controller,
                                              const slotmasterpb::GetSpacesCapacityInfoRequest* request,
                                              slotmasterpb::GetSpacesCapacityInfoResponse* response,
                                              google::protobuf::Closure* done) {
  auto call = std::make_shared<CapacityCall>();
  call->completion = std::make_shared<DoneOnce>(done);
  call->start = SteadyClock::now();
  call->caller = Caller(controller);
  call->response = response;
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  if (!CheckTessaronIfLeader(controller, header, "GetSpacesCapacityInfo", call->caller) ||
      !AllRegistered(register_service_, header)) {
    call->completion->Run();
    return;
  }
  const bool cluster = request->space_ids_size() == 0;
  if (cluster) {
    call->ids.push_back(0);
  } else {
    call->ids.assign(request->space_ids().begin(), request->space_ids().end());
  }
  std::vector<int32_t> queries;  // distinct ids in order of first appearance
  std::map<int32_t, size_t> query_by_id;
  for (int32_t id : call->ids) {
    const auto [at, added] = query_by_id.emplace(id, queries.size());
    if (added) queries.push_back(id);
    call->query_of.push_back(at->second);
  }
  call->caps.resize(queries.size());
  call->results.resize(queries.size());
  call->remaining = queries.size();
  SpaceMgr* spaces = Tessaron::GetInstance()->space_mgr();
  for (size_t q = 0; q < queries.size(); ++q) {
    auto answer = [call, q](const SpaceCap& cap, common::Error err) { call->Answer(q, cap, err); };
    if (cluster) {
      spaces->GetClusterCap(answer);
    } else {
      spaces->GetSpaceCap(static_cast<SpaceID>(queries[q]), answer);
    }
  }
}

// ---- entity version lock and client keys ----

void RegionServiceImpl::GetEntityVersionLockStatus(google::protobuf::RpcController* controller,
                                                   const slotmasterpb::GetEntityVersionLockStatusRequest* request,
                                                   slotmasterpb::GetEntityVersionLockStatusResponse* response,
                                                   google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  LeadingReadAnswer leading("GetEntityVersionLockStatus", header);
  if (!CheckTessaronIfLeader(controller, header, "GetEntityVersionLockStatus", Caller(controller))) return;
  // Kept: the client's id is checked before it becomes a coordinator key, so no id reads another record.
  if (const common::Error bad = CheckEntityId(request->entity_id()); !bad.Ok()) {
    proto::SetError(error::kQzInvalidParameters, bad.Message(), header);
    return;
  }
  std::string value;
  const common::Error err = GetKeyValueFromCoordinator(keys::kEntityLock + request->entity_id(), value);
  if (!err.Ok()) {
    proto::PassOnError(err, header);
    return;
  }
  header->mutable_err()->set_code(0);
  if (value == kSnapshotLock) {
    response->set_lock(true);
    response->set_lock_type(slotmasterpb::GetEntityVersionLockStatusResponse::kSnapshot);
  } else if (value == kGcLock) {
    response->set_lock(true);
    response->set_lock_type(slotmasterpb::GetEntityVersionLockStatusResponse::kGc);
  } else {
    response->set_lock(false);
    response->set_lock_type(slotmasterpb::GetEntityVersionLockStatusResponse::kUknown);
  }
}

void RegionServiceImpl::ReleaseUpdateEntityVersionLock(
    google::protobuf::RpcController* controller, const slotmasterpb::ReleaseUpdateEntityVersionLockRequest* request,
    slotmasterpb::ReleaseUpdateEntityVersionLockResponse* response, google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  const std::string caller = Caller(controller);
  if (!CheckTessaronIfLeader(controller, header, "ReleaseUpdateEntityVersionLock", caller) ||
      !AllRegistered(register_service_, header)) {
    return;
  }
  const std::string& entity_id = request->entity_id();
  // Kept: the client's id is checked before it becomes a coordinator key, so no id deletes another record.
  if (const common::Error bad = CheckEntityId(entity_id); !bad.Ok()) {
    proto::SetError(error::kQzInvalidParameters, bad.Message(), header);
    return;
  }
  if (!ClientWritesWithinBudget(controller, "ReleaseUpdateEntityVersionLock",
                                WriteCharge().Delete(keys::kEntityLock + entity_id), header)) {
    return;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received ReleaseUpdateEntityVersionLock request[log_id=" << LogId(controller)
      << "] from KVClient " << caller << " (attached=" << Attachment(controller)
      << "), for entity:" << entity_id;
  // Any client may release any lock, "gc" ones included, with one exception: the snapshot lock this
  // master granted last to another client, while the key is still attached to that grant's lease. A
  // release from elsewhere may come late, from a snapshot whose own lease ran out, and must not free
  // the newer snapshot's lock; it is refused as such rather than answered as a release.
  const std::string key = keys::kEntityLock + entity_id;
  const std::optional<SnapshotLockHolder> holder = SnapshotLockHolderOf(entity_id);
  const std::string host = CallerHost(controller);
  common::Error err;
  // The lease the deleted lock was attached to, revoked after the delete: it held that key alone, and
  // would otherwise stay in etcd for the rest of its TTL. Kept divergence: the lock's lease is revoked
  // where it was left to expire.
  int64_t freed_lease = 0;
  auto freed = [&freed_lease](const coord::DeleteRangeResult& deleted) {
    if (!deleted.prev_kvs.empty()) freed_lease = deleted.prev_kvs.front().lease;
  };
  const bool plain = !holder || holder->caller_host == host;
  try {
    if (plain) {
      const coord::DeleteRangeResult deleted =
          client_->kv()->Delete(ToBytes(key), {coord::OpOption::WithPrevKV()}).Get();
      if (deleted.error.Ok()) {
        freed(deleted);
      } else {
        err = common::Error(deleted.error.Code(), deleted.error.Message().c_str());
      }
    } else {
      std::unique_ptr<coord::Txn> txn = client_->kv()->BeginTxn();
      if (!txn) {
        err = common::Error(error::kQzTessaronGetWriteDataFromCoodinatorException,
                            "the coordinator has no transactions");
      } else {
        txn->If(coord::Compare(coord::Cmp::Lease(ToBytes(key)), "=", holder->lease_id));
        txn->Then(coord::Op::OpGet(ToBytes(key)));
        txn->FillElseOps({coord::Op::OpDelete(ToBytes(key), {coord::OpOption::WithPrevKV()})});
        const coord::TxnResult result = txn->Commit().Get();
        if (!result.error.Ok()) {
          err = common::Error(result.error.Code(), result.error.Message().c_str());
        } else if (result.succeeded) {
          const std::string why = "entity:" + entity_id + " snapshot lock was granted to " + holder->caller_host +
                                  " (lease " + std::to_string(holder->lease_id) + "), not released for " + host;
          TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
              << why;
          proto::SetError(error::kQzTessaronIsDoingUpdateRegionsVersion, why, header);
          return;
        } else if (!result.responses.empty() && result.responses.front().HasDeleteRangeResult()) {
          freed(result.responses.front().GetDeleteRangeResult());
        }
      }
    }
  } catch (const std::exception& e) {
    err = common::Error(error::kQzTessaronGetWriteDataFromCoodinatorException,
                        plain ? "tessaron delete key from coodinator exception." : e.what());
  }
  if (err.Ok() && freed_lease != 0) RevokeEntityLockLease(key, freed_lease);
  if (err.Ok() && holder) ForgetSnapshotLockHolder(entity_id, holder->lease_id);
  if (!err.Ok()) {
    proto::PassOnError(err, header);
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "ReleaseUpdateEntityVersionLock request[log_id=" << LogId(controller)
        << "] from KVClient " << caller << " for entity:" << entity_id
        << "failed, err code:" << err.Code() << ", msg:" << err.Message();
    return;
  }
  header->mutable_err()->set_code(0);
}

void RegionServiceImpl::GetKey(google::protobuf::RpcController* controller, const slotmasterpb::GetKeyRequest* request,
                               slotmasterpb::GetKeyResponse* response, google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  LeadingReadAnswer leading("GetKey", header);
  const std::string caller = Caller(controller);
  if (!CheckTessaronIfLeader(controller, header, "GetKey", caller) || !AllRegistered(register_service_, header)) {
    return;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received GetKey request[log_id=" << LogId(controller) << "] from KVClient " << caller
      << ", request key:" << ForLog(request->key()) << " (attached=" << Attachment(controller)
      << ")";
  if (!ValidClientKey(request->key())) {
    proto::SetError(error::kQzInvalidParameters, kInvalidKeyMsg, header);
    return;
  }
  header->mutable_err()->set_code(0);
  std::string value;
  const common::Error err = GetKeyValueFromCoordinator(keys::kClientKeys + request->key(), value);
  if (!err.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "GetKey request key:" << ForLog(request->key()) << " from coordinator failed, value:"
        << common::BytesForLog(value) << ",err code:" << err.Code() << ",err msg:" << err.Message();
    proto::PassOnError(err, header);
    return;
  }
  // The value is a client's bytes: bounded and escaped, so that it can neither flood nor forge a line.
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "GetKey request key:" << ForLog(request->key())
      << " from coordinator, value:" << common::BytesForLog(value);
  response->set_value(value);
}

void RegionServiceImpl::PutKey(google::protobuf::RpcController* controller, const slotmasterpb::PutKeyRequest* request,
                               slotmasterpb::PutKeyResponse* response, google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  const std::string caller = Caller(controller);
  if (!CheckTessaronIfLeader(controller, header, "PutKey", caller) || !AllRegistered(register_service_, header)) {
    return;
  }
  // A client past its write budget, or any client while all clients together are past theirs, is
  // refused before anything else is done for it, so that its calls cost neither a coordinator read nor a
  // log line each (the refusal's own warning is rate-limited). A value too large for any budget is
  // charged one burst and refused for its size below.
  const uint64_t written = request->key().size() + request->value().size();
  if (!ClientKeyWriteWithinBudget(CallerHost(controller), written, header)) return;
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received PutKey request[log_id=" << LogId(controller) << "] from KVClient " << caller
      << ", request key:" << ForLog(request->key()) << ", value:<" << request->value().size()
      << " bytes> (attached=" << Attachment(controller) << ")";
  if (!ValidClientKey(request->key())) {
    proto::SetError(error::kQzInvalidParameters, kInvalidKeyMsg, header);
    return;
  }
  if (!ClientKeyFits(request->key(), request->value(), header)) return;
  header->mutable_err()->set_code(0);
  const common::Error err = Tessaron::GetInstance()->master_db()->Put(keys::kClientKeys + request->key(),
                                                                          request->value());
  if (!err.Ok()) proto::PassOnError(err, header);
}

bool RegionServiceImpl::ClientKeyFits(const std::string& key, const std::string& value,
                                      slotmasterpb::ResponseHeader* header) {
  // Client keys share the coordinator with the cluster's own state: one client filling its quota would
  // make every later write of the master fail.
  MasterConfig* config = MasterConfig::GetInstance();
  const uint64_t max_value = config->Setting(&common::Configs::qz_client_key_max_value_bytes);
  if (value.size() > max_value) {
    proto::SetError(error::kQzInvalidParameters,
                    "value of " + std::to_string(value.size()) + " bytes is larger than " +
                        std::to_string(max_value) + " (qz_client_key_max_value_bytes)",
                    header);
    return false;
  }
  const uint64_t max_keys = config->Setting(&common::Configs::qz_client_key_max_count);
  try {
    const coord::RangeResult counted =
        client_->kv()->Get(ToBytes(keys::kClientKeys), {coord::OpOption::WithPrefix(), coord::OpOption::WithCountOnly()})
            .Get();
    if (!counted.error.Ok()) {
      proto::SetError(counted.error.Code(), counted.error.Message(), header);
      return false;
    }
    if (static_cast<uint64_t>(counted.count) < max_keys) return true;
    // At the limit a key that exists may still be rewritten.
    const coord::RangeResult self =
        client_->kv()->Get(ToBytes(keys::kClientKeys + key), {coord::OpOption::WithCountOnly()}).Get();
    if (!self.error.Ok()) {
      proto::SetError(self.error.Code(), self.error.Message(), header);
      return false;
    }
    if (self.count > 0) return true;
  } catch (const std::exception& e) {
    proto::SetError(error::kQzTessaronGetWriteDataFromCoodinatorException, e.what(), header);
    return false;
  }
  TARN_LOG_LIMIT(qz_logger, warning, 10, 5) << "PutKey of a new key refused: " << max_keys << " client keys stored";
  proto::SetError(error::kQzInvalidParameters,
                  std::to_string(max_keys) + " client keys are stored already (qz_client_key_max_count)", header);
  return false;
}

bool RegionServiceImpl::ClientKeyWriteWithinBudget(const std::string& client, uint64_t bytes,
                                                   slotmasterpb::ResponseHeader* header) {
  // Every rewrite of a key is a new revision the coordinator keeps until its compaction: one client
  // rewriting its largest key as fast as it can would fill the coordinator's quota within a minute, and
  // so would many clients (or one client on many addresses) each within its own budget, hence the
  // budget of all clients beside each client's.
  MasterConfig* config = MasterConfig::GetInstance();
  const double largest = static_cast<double>(config->Setting(&common::Configs::qz_client_key_max_value_bytes));
  ClientWriteBudget::Limits limits;
  limits.client_rate = static_cast<double>(config->Setting(&common::Configs::qz_client_key_write_bytes_per_sec));
  limits.total_rate =
      static_cast<double>(config->Setting(&common::Configs::qz_client_key_total_write_bytes_per_sec));
  limits.client_burst = std::max(limits.client_rate, largest);
  limits.total_burst = std::max(limits.total_rate, largest);
  // A value larger than the largest kept is refused for its size and writes nothing: it is charged no
  // more than one burst (which holds the largest value), so that it puts no budget in debt.
  const uint64_t at_most = static_cast<uint64_t>(limits.client_burst);
  const ClientWriteBudget::Outcome outcome = client_key_budget_.Charge(client, std::min(bytes, at_most), limits);
  if (outcome == ClientWriteBudget::Outcome::kClientOver) {
    const uint64_t rate = static_cast<uint64_t>(limits.client_rate);
    TARN_LOG_LIMIT(qz_logger, warning, 10, 5) << "PutKey from " << client << " refused: its client-key writes "
                                              << "passed " << rate << " bytes per second";
    proto::SetError(rpc::ELIMIT,
                    "client " + client + " writes client keys faster than " + std::to_string(rate) +
                        " bytes per second (qz_client_key_write_bytes_per_sec)",
                    header);
    return false;
  }
  if (outcome == ClientWriteBudget::Outcome::kTotalOver) {
    const uint64_t total_rate = static_cast<uint64_t>(limits.total_rate);
    TARN_LOG_LIMIT(qz_logger, warning, 10, 5)
        << "PutKey from " << client << " refused: the client-key writes of all clients passed " << total_rate
        << " bytes per second";
    proto::SetError(rpc::ELIMIT,
                    "client keys are written faster than " + std::to_string(total_rate) +
                        " bytes per second over all clients (qz_client_key_total_write_bytes_per_sec)",
                    header);
    return false;
  }
  return true;
}

ClientWriteBudget::Limits RegionServiceImpl::ClientWriteLimits() {
  MasterConfig* config = MasterConfig::GetInstance();
  ClientWriteBudget::Limits limits;
  limits.client_rate = static_cast<double>(config->Setting(&common::Configs::qz_client_write_bytes_per_sec));
  limits.total_rate = static_cast<double>(config->Setting(&common::Configs::qz_client_total_write_bytes_per_sec));
  // At least a byte: a rate of 0 lets one call through and then refuses every writing call.
  limits.client_burst = std::max(limits.client_rate, 1.0);
  limits.total_burst = std::max(limits.total_rate, 1.0);
  limits.reserve_share = ClientWriteBudget::kFairReserveShare;
  return limits;
}

void RegionServiceImpl::RefundClientWrites(google::protobuf::RpcController* controller, uint64_t charged,
                                           uint64_t kept) {
  if (kept < charged) client_write_budget_.Refund(CallerHost(controller), charged - kept, ClientWriteLimits());
}

bool RegionServiceImpl::ClientWritesWithinBudget(google::protobuf::RpcController* controller, const char* method,
                                                 const WriteCharge& charge, slotmasterpb::ResponseHeader* header) {
  // Every write is a revision etcd keeps until its compaction, and a call for an entity that exists
  // nowhere may write as much as one for a real entity (a rollback's or a copy's status keys): without
  // a budget one client, or many addresses, could fill etcd's quota faster than compaction empties it.
  return WritesWithinBudget(&client_write_budget_, controller, method, "clients", charge, header);
}

bool RegionServiceImpl::GcUpdateWritesWithinBudget(google::protobuf::RpcController* controller,
                                                   const WriteCharge& charge, slotmasterpb::ResponseHeader* header) {
  return WritesWithinBudget(&gc_update_budget_, controller, "UpdateRegionVersionForGc", "GC version updates",
                            charge, header);
}

bool RegionServiceImpl::WritesWithinBudget(ClientWriteBudget* budget, google::protobuf::RpcController* controller,
                                           const char* method, const char* callers, const WriteCharge& charge,
                                           slotmasterpb::ResponseHeader* header) {
  const ClientWriteBudget::Limits limits = ClientWriteLimits();
  const std::string client = CallerHost(controller);
  const ClientWriteBudget::Outcome outcome = budget->Charge(client, charge.bytes(), limits);
  if (outcome == ClientWriteBudget::Outcome::kCharged) return true;
  const bool own = outcome == ClientWriteBudget::Outcome::kClientOver;
  const uint64_t rate = static_cast<uint64_t>(own ? limits.client_rate : limits.total_rate);
  TARN_LOG_LIMIT(qz_logger, warning, 10, 5)
      << method << " from " << client << " refused: " << (own ? "its" : std::string("all ") + callers + "'")
      << " coordinator writes passed " << rate << " bytes per second";
  proto::SetError(rpc::ELIMIT,
                  own ? "client " + client + " writes to the coordinator faster than " + std::to_string(rate) +
                            " bytes per second (qz_client_write_bytes_per_sec)"
                      : std::string(callers) + " write to the coordinator faster than " + std::to_string(rate) +
                            " bytes per second over all clients (qz_client_total_write_bytes_per_sec)",
                  header);
  return false;
}

// ---- entity region check and chunk scan ----

common::Error RegionServiceImpl::CheckEntityRelatedRegionsIfExist(const std::string& entity_key_prefix,
                                                                  std::vector<int32_t>& indexes) {
  coord::RangeResult result;
  try {
    result = ReadPrefix(entity_key_prefix);
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Check region_key:" << entity_key_prefix << " if exist exception:" << e.what();
    return common::Error(error::kQzTessaronGetWriteDataFromCoodinatorException, e.what());
  }
  if (!result.error.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Check region_key:" << entity_key_prefix
        << " if exist failed,err code:" << result.error.Code()
        << ",err msg:" << result.error.Message();
    return common::Error(result.error.Code(), result.error.Message().c_str());
  }
  size_t counted = 0;
  for (const coord::KeyValue& kv : result.kvs) {
    const std::string key = kv.key.string();
    // Another entity whose id starts with this one's ("vol10" under "vol1") is no record of it.
    if (!IsRecordUnderEntityPrefix(key, entity_key_prefix)) continue;
    const std::string index_text = key.substr(entity_key_prefix.size() + 1);
    const std::optional<int> index = StoiValue(index_text);
    if (!index) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "Get region_id from coordinator, key:" << key << ", key is invalid.";
      return common::Error(error::kQzInvalidParameters, kInvalidKeyMsg);
    }
    // The key's third part at "_" (entity ids hold none): what follows the prefix's "1_1_".
    const std::string entity = entity_key_prefix.substr(entity_key_prefix.rfind('_') + 1);
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "parse key:" << key << ", entity id:" << entity << ", index:" << index_text << ", stoi:" << *index;
    indexes.push_back(*index);
    ++counted;
  }
  if (counted == 0) TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines) << "region_key:" << entity_key_prefix << " is empty.";
  return common::Error();
}

void RegionServiceImpl::ScanRegionChunk(int64_t region_chunk_limit) {
  SpaceMgr* spaces = Tessaron::GetInstance()->space_mgr();
  for (const auto& [space_id, name] : spaces->ListSpace()) {
    std::vector<ServerStatus> servers;
    int64_t version = 0;
    const common::Error listed = spaces->ListSlotServer(space_id, &servers, &version);
    if (!listed.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "ScanRegionChunk: list slot servers of space " << space_id << " failed, "
          << listed;
      return;
    }
    for (const ServerStatus& server : servers) {
      const std::string address = server.addr.as_str();
      std::shared_ptr<KsStub> stub;
      const common::Error err = GetKsStub(address, stub);
      if (!err.Ok()) {
        TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
            << "not found slotserver: " << address << "'s ks stub , err=" << err;
        continue;
      }
      stub->StartScanRegionChunk(address, region_chunk_limit);
    }
  }
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
