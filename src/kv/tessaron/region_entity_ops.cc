// The region service's operations that fan out over slot servers and GC servers for a whole entity:
// stopping the GC tasks of an entity's regions, entity rollback, entity copy, the capacity queries and
// the chunk-scan results; see region_service.h.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "common/format_print.h"
#include "errno.pb.h"
#include "fmt/format.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/region_handlers.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/space/space_mgr.h"
#include "rpc/closure.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

using namespace region_rpc;  // NOLINT(build/namespaces): the handlers' shared guards

namespace {

// Sent to the client in place of the GC servers' own message, which goes to the log of
// StopEntityRelatedGCTasksBatch; the error code is still that of the batch.
constexpr char kStopGcFailedMsg[] = "stop gc failed";
constexpr char kInvalidRegionsMsg[] = "invalid regions input, please check entity's regions";
constexpr char kBadVersionMsg[] = "input version is invalid.";
constexpr char kInvalidRollbackMsg[] = "invalid rollback request";
constexpr char kRegionReadFailedMsg[] = "get region info from etcd failed.";
constexpr char kEmptyEntityMsg[] = "entity_id can't be empty.";
constexpr char kNoSlotServerListMsg[] = "can not get slotserver list, maybe not add to space";
// These three words are stored as they stand under the entity's status keys and compared as whole
// strings. Changing a spelling would make records already stored stop matching: an entity whose
// status reads "normal" would, for example, no longer be answered from its record in
// GetEntityRollbackStatus.
constexpr char kRollbacking[] = "rollbacking";
constexpr char kNormal[] = "normal";
constexpr char kGcStopped[] = "gc_stopped";

// Joins both versions into one value so that a single string comparison tells whether a request
// means the same rollback. Versions 5 and 9 give "5,9"; a request with 5 and 10 gives "5,10" and
// does not match. The text is stored, so its form has to stay the same between the call that
// writes it and the later ones that compare it.
std::string RollbackRecord(int64_t rollback_version, int64_t new_version) {
  return std::to_string(rollback_version) + "," + std::to_string(new_version);
}

// The entity id guard of the rollback handlers: 13203 for an empty or unusable id.
bool EntityIdAccepted(const std::string& entity_id, slotmasterpb::ResponseHeader* header) {
  // An empty id is answered here with its own message; other unusable ids carry the message of
  // CheckEntityId. On false the header is already filled, so a caller just returns.
  if (entity_id.empty()) {
    proto::SetError(error::kQzInvalidParameters, kEmptyEntityMsg, header);
    return false;
  }
  if (const common::Error bad = CheckEntityId(entity_id); !bad.Ok()) {
    proto::SetError(error::kQzInvalidParameters, bad.Message(), header);
    return false;
  }
  return true;
}

}  // namespace

// Blocks the calling thread until the context's batch has ended. Callers read the error and finish
// counters after this and then let the context go, so it has to come after the loop that starts
// the calls and before the first use of their results.
void RegionServiceImpl::WaitBatch(BatchContextBase& ctx) const {
  // Every call ends within its stub's time-outs, so the wait does too.
  ctx.WaitAll();
}

// ---- GC stop ----

void RegionServiceImpl::GetGcServersAndRegionsWillStopGC(const std::vector<int64_t>& region_sns,
                                                         std::vector<GCServersRegions>& groups) {
  Tessaron* tessaron = Tessaron::GetInstance();
  SpaceMgr* spaces = tessaron->space_mgr();
  // Every region is looked up: one outside every space must not let GC run on the others.
  std::vector<int64_t> placed;
  for (int64_t region_sn : region_sns) {
    int slot = 0;
    SpaceID space = 0;
    // Without a space manager the short circuit sends each region down this branch: it is logged
    // and skipped, and nothing is placed.
    if (spaces == nullptr || !spaces->QueryRegionSlot(region_sn, &slot, &space)) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "region_sn:" << region_sn << " is not found in space.";
      continue;
    }
    placed.push_back(region_sn);
  }
  GcTaskMgr* tasks = tessaron->gc_task_mgr();
  // With nothing placed, or no GC task manager, the groups stay as the caller passed them.
  // StopEntityRelatedGCTasksBatch passes an empty vector, so it then makes no calls to GC servers.
  if (placed.empty() || tasks == nullptr) return;
  tasks->GetNeedStopGcServersRegions(placed, &groups);
}

// The output pointer and the cache are set only once Init has succeeded. An address that failed is
// therefore not remembered, and the next GetGCStub for it tries again from the start.
common::Error RegionServiceImpl::CreateGCStub(const std::string& address, std::shared_ptr<GcStub>& stub) {
  auto created = std::make_shared<GcStub>(address);
  rpc::ChannelOptions options;
  options.protocol = "baidu_std";
  const common::Error err = created->Init(address, options);
  if (!err.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Init gc server stub failed , gc server:" << address << " , error no:" << err
        << ", desc: " << error::GetErrorMessage(err.Code());
    return err;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "create gcserver stub success, gc server:" << address;
  stub = created;
  // The result of the insert is not looked at: the caller works with the stub it has just made,
  // whichever one the cache holds for this address.
  gc_stubs_.insert(address, created);
  return common::Error();
}

// Looks in the cache first and creates a stub on a miss, so the cost of Init is met on first use
// of an address and not on later batches.
common::Error RegionServiceImpl::GetGCStub(const std::string& address, std::shared_ptr<GcStub>& stub) {
  if (gc_stubs_.find(address, stub)) {
    TARN_LOG(qz_logger, debug) << "GetGCStub successfuly, GC server:" << address;
    return common::Error();
  }
  return CreateGCStub(address, stub);
}

// An OK result means that a stub was found and the call handed to it, not that GC has stopped. The
// outcome of the call arrives through ctx, which must therefore outlive it; an error here means
// that no call was made with this group.
common::Error RegionServiceImpl::CallGCServerStopGCTasksBatch(const std::string& address, int32_t pool_id,
                                                              std::vector<int64_t> region_sns,
                                                              StopGCTasksBatchContext* ctx) {
  std::shared_ptr<GcStub> stub;
  const common::Error err = GetGCStub(address, stub);
  if (!err.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "get gcserver client failed, gc server: " << address << ", err=" << err;
    return err;
  }
  stub->StopGCTasksBatch(pool_id, region_sns, ctx);
  return common::Error();
}

// Turns a list of regions into one call per GC server, waits for the whole batch and folds it into
// one result. It stores nothing itself: the callers write "gc_stopped" after an OK result, so a
// failed stop leaves that key unwritten and a later request tries again.
common::Error RegionServiceImpl::StopEntityRelatedGCTasksBatch(int32_t pool_id, const std::string& entity_id,
                                                               const std::vector<int64_t>& region_sns) {
  // An entity without regions has no GC to stop, and this counts as success, so the callers go on
  // to write their status keys.
  if (region_sns.empty()) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "input region_sns size is 0, no need to stop gc.";
    return common::Error();
  }
  std::vector<GCServersRegions> groups;
  GetGcServersAndRegionsWillStopGC(region_sns, groups);
  auto ctx = std::make_unique<StopGCTasksBatchContext>();
  // The full number of calls is set before the first one starts, because a call may end while the
  // loop is still starting others. Three groups give a count of 3, whichever of them ends first.
  ctx->batch_count.store(static_cast<int32_t>(groups.size()));
  ctx->thread_id = static_cast<int64_t>(pthread_self());
  ctx->entity_id = entity_id;
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "StopEntityRelatedGCTasksBatch entity id:" << entity_id
      << " related regions will call gc server function " << groups.size() << "("
      << ctx->batch_count.load() << ") times, region count:" << region_sns.size();
  for (const GCServersRegions& group : groups) {
    const common::Error started = CallGCServerStopGCTasksBatch(group.gc_server, pool_id, group.region_sns, ctx.get());
    // A group whose call could not be started is reported to the context and the loop goes on, so
    // the other GC servers are still asked. Returning here instead would destroy the context while
    // calls already started hold its raw pointer.
    if (!started.Ok()) ctx->NotStarted(started);
  }
  WaitBatch(*ctx);
  if (ctx->err_count.load() > 0) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "StopEntityRelatedGCTasksBatch entity id:" << entity_id
        << "failed, err count:" << ctx->err_count.load() << " err code:" << ctx->err_code
        << ", err msg:" << ctx->err_msg;
    return common::Error(ctx->err_code, kStopGcFailedMsg);
  }
  return common::Error();
}

// ---- entity rollback ----

void RegionServiceImpl::StartEntityRollback(google::protobuf::RpcController* controller,
                                            const slotmasterpb::StartEntityRollbackRequest* request,
                                            slotmasterpb::StartEntityRollbackResponse* response,
                                            google::protobuf::Closure* done) {
  // Runs done when the handler leaves, so each early return needs no more than a filled header.
  // Being declared first, the guard is destroyed last, after the version turn below has been given
  // back.
  rpc::ClosureGuard guard(done);
  const auto start = SteadyClock::now();
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  const std::string caller = Caller(controller);
  if (!Guarded(controller, header, "StartEntityRollback", caller, register_service_)) return;
  if (!ControlAllowed("snapshot rollback", header)) return;
  const std::string& entity_id = request->entity_id();
  if (!EntityIdAccepted(entity_id, header)) return;
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received start rollback request[log_id=" << LogId(controller) << "] from KVClient"
      << caller << " pool_id:" << 1 << ", entity_id:" << entity_id << ", will rollback "
      << request->region_indexs_size() << " region(s), (attached=" << Attachment(controller)
      << "), latency:" << LatencyUs(controller) << " us, start_tick" << StartTickUs();

  // Held until the handler returns, so that the region versions read below, the status written and
  // the version answered belong to one turn. Moving the read above it would let another holder of
  // the turn act between the read and the write.
  const VersionTurn turn(this, controller);
  if (turn.Refused("StartEntityRollback", caller, header->mutable_err())) return;
  std::vector<RegionInfo> regions;
  if (const common::Error read = GetEntityRelatedRegionInfos(1, entity_id, regions); !read.Ok()) {
    proto::PassOnError(read, header);
    return;
  }
  // The count is compared before "rollbacking" is written, so a refused start leaves the entity as it was.
  if (static_cast<size_t>(request->region_indexs_size()) != regions.size()) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "GetEntityRollbackStatus entity_id:" << entity_id << " rollback, input "
        << request->region_indexs_size() << " regions, get:" << regions.size()
        << " regions, invalid input";
    proto::SetError(error::kQzClientInputRegionsNotRgiht, kInvalidRegionsMsg, header);
    return;
  }
  // Charged once the refusals that write nothing are decided (the count above among them).
  if (!ClientWritesWithinBudget(controller, "StartEntityRollback",
                                WriteCharge().Put(keys::kEntityStatus + entity_id, std::strlen(kRollbacking)),
                                header)) {
    return;
  }
  // From here on the entity's status is no longer "normal", so GetEntityRollbackStatus goes on to
  // drive the rollback instead of answering from the stored record.
  if (const common::Error put = Tessaron::GetInstance()->master_db()->Put(keys::kEntityStatus + entity_id, kRollbacking);
      !put.Ok()) {
    proto::PassOnError(put, header);
    return;
  }
  int64_t max_version = 0;
  for (const RegionInfo& region : regions) max_version = std::max(max_version, region.region_version);
  // The answer lies above the version of each region read: versions 4, 7 and 7 give 8, and an
  // entity without regions gives 1. GetEntityRollbackStatus requires region versions to be below
  // new_version, so a client that sends this number back as new_version meets that half of its
  // check as long as the regions keep their versions.
  response->set_entity_version(regions.empty() ? 1 : max_version + 1);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "start rollback request finished, pool_id:" << 1 << " entitiy_id:" << entity_id
      << ", max_region_version:" << response->entity_version()
      << ", time_cost:" << MicrosSince(start);
}

// Does the work of the rollback as well as reporting on it. A call reads the stored status; if
// that is not "normal" it checks the regions, writes the record, stops GC, asks the slot servers
// and, when they report all regions done, sets the new version and both status keys. Each stored
// step is skipped by the next poll, so a call that failed halfway can be repeated with the same
// arguments.
void RegionServiceImpl::GetEntityRollbackStatus(google::protobuf::RpcController* controller,
                                                const slotmasterpb::GetEntityRollbackStatusRequest* request,
                                                slotmasterpb::GetEntityRollbackStatusResponse* response,
                                                google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  const auto start = SteadyClock::now();
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  LeadingReadAnswer leading("GetEntityRollbackStatus", header);
  const std::string caller = Caller(controller);
  if (!Guarded(controller, header, "GetEntityRollbackStatus", caller, register_service_)) return;
  const std::string& entity_id = request->entity_id();
  if (!EntityIdAccepted(entity_id, header)) return;
  // The length of the list is checked before the charge below is worked out from it.
  if (!BoundedIndexes(request->region_indexs_size(), header)) return;
  const int64_t rollback_version = request->rollback_version();
  const int64_t new_version = request->new_version();
  // The record of the rollback's versions, the GC status stopped, the regions' new version, and both
  // status keys back to normal.
  const std::string this_rollback = RollbackRecord(rollback_version, new_version);
  WriteCharge charge = RegionRecordsCharge(entity_id, request->region_indexs());
  // The GC status key is charged twice because one call can write it twice: "gc_stopped" before
  // the slot servers are asked and "normal" at the finish. The charge is the most that a single
  // call may write.
  charge.Put(keys::kEntityRollback + entity_id, this_rollback.size())
      .Put(keys::kEntityGcStatus + entity_id, std::strlen(kGcStopped))
      .Put(keys::kEntityStatus + entity_id, std::strlen(kNormal))
      .Put(keys::kEntityGcStatus + entity_id, std::strlen(kNormal));
  if (!ClientWritesWithinBudget(controller, "GetEntityRollbackStatus", charge, header)) return;
  // A poll writes only what it finds missing: while the slot servers roll back, a client repeats the
  // call as long as it answers ROLLBACKING and those polls write nothing, so what a poll did not write
  // goes back to its budget.
  uint64_t kept = 0;
  // A shared_ptr runs its deleter even for a null pointer, which a unique_ptr would not do, so
  // this acts as a scope exit on each return below. It captures by reference and so sees the final
  // value of kept. It is declared after the charge and the closure guard and is destroyed before
  // them, while the controller is still in use.
  std::shared_ptr<void> refund(nullptr, [&](void*) { RefundClientWrites(controller, charge.bytes(), kept); });
  const size_t asked = static_cast<size_t>(request->region_indexs_size());
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received GetEntityRollbackStatus request[log_id=" << LogId(controller)
      << "] from KVClient" << caller << " pool_id:" << 1 << ", entity_id:" << entity_id
      << ", region count:" << asked << ", (attached=" << Attachment(controller)
      << "), latency:" << LatencyUs(controller) << " us, start_tick" << StartTickUs();
  MasterDB* db = Tessaron::GetInstance()->master_db();

  std::string status;
  if (const common::Error read = GetKeyValueFromCoordinator(keys::kEntityStatus + entity_id, status); !read.Ok()) {
    proto::PassOnError(read, header);
    return;
  }
  std::string recorded;
  if (const common::Error read = GetKeyValueFromCoordinator(keys::kEntityRollback + entity_id, recorded);
      !read.Ok()) {
    proto::PassOnError(read, header);
    return;
  }
  if (status == kNormal) {
    // Finished only for the rollback that ran; anything else never happened.
    if (recorded != this_rollback) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "GetEntityRollbackStatus request pool_id:" << 1 << ", entity_id:" << entity_id
          << ", rollback_version:" << rollback_version << ", new version:" << new_version
          << ", last request rollback_version and new verison:" << recorded
          << ", maybe tessaron change leader.";
      proto::SetError(error::kQzInvalidRollbackRequest, kInvalidRollbackMsg, header);
      return;
    }
    response->set_status(slotmasterpb::ROLLBACK_FINISH);
    return;
  }

  std::string gc_status;
  if (const common::Error read = GetKeyValueFromCoordinator(keys::kEntityGcStatus + entity_id, gc_status);
      !read.Ok()) {
    proto::PassOnError(read, header);
    return;
  }
  std::vector<RegionInfo> regions;
  if (const common::Error read = GetEntityRelatedRegionInfos(1, entity_id, regions); !read.Ok()) {
    proto::PassOnError(read, header);
    return;
  }
  // The stored regions are the measure here, and the check comes before the first write, so a
  // request refused for its count changes nothing in the store.
  if (asked != regions.size()) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "GetEntityRollbackStatus entity_id:" << entity_id << " rollback, input " << asked
        << " regions, get:" << regions.size() << " regions, invalid input";
    proto::SetError(error::kQzClientInputRegionsNotRgiht, kInvalidRegionsMsg, header);
    return;
  }
  std::vector<int64_t> sns;
  for (const RegionInfo& region : regions) {
    // Each region's version must lie from rollback_version up to, but not including, new_version.
    // For 5 and 9 the versions 5 to 8 pass, while 4 and 9 are refused. One region out of range
    // refuses the call before the record is written or GC is stopped.
    const bool in_range = rollback_version < new_version && rollback_version <= region.region_version &&
                          region.region_version < new_version;
    if (!in_range) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "rollback_version:" << rollback_version << " new_version:" << new_version
          << " region sn:" << region.region_sn
          << ", region version:" << region.region_version;
      proto::SetError(error::kQzInvalidParameters, kBadVersionMsg, header);
      return;
    }
    sns.push_back(region.region_sn);
  }
  // Recorded whatever the status word, a missing one too: a rollback that runs to its end without the
  // record would be answered 13234 once its status reads "normal".
  if (recorded != this_rollback) {
    // Counted before the Put, so a write that fails stays charged: its error does not tell whether
    // the store took it. The GC status below is handled in the same way.
    kept += WriteCharge().Put(keys::kEntityRollback + entity_id, this_rollback.size()).bytes();
    if (const common::Error put = db->Put(keys::kEntityRollback + entity_id, this_rollback); !put.Ok()) {
      proto::PassOnError(put, header);
      return;
    }
  }
  // The key is written only after the GC servers have been stopped without error. It thus vouches
  // for the stop, and later polls skip the calls to the GC servers; when the stop fails, the key
  // stays as it was and the next poll repeats the stop.
  if (gc_status != kGcStopped) {
    if (const common::Error stopped = StopEntityRelatedGCTasksBatch(1, entity_id, sns); !stopped.Ok()) {
      proto::PassOnError(stopped, header);
      return;
    }
    kept += WriteCharge().Put(keys::kEntityGcStatus + entity_id, std::strlen(kGcStopped)).bytes();
    if (const common::Error put = db->Put(keys::kEntityGcStatus + entity_id, kGcStopped); !put.Ok()) {
      proto::PassOnError(put, header);
      return;
    }
  }

  // Groups the regions by slot so that one call goes to each slot. Regions 11 and 12 on slot 3 and
  // region 15 on slot 4 make two calls. The inner set drops a region that was read twice.
  std::map<int32_t, std::set<int64_t>> slots;
  for (const RegionInfo& region : regions) slots[region.slot_sn].insert(region.region_sn);
  auto ctx = std::make_unique<RollbackRegionsContext>();
  ctx->entity_id = entity_id;
  // Holds the distinct regions, the number that the finish count is compared with below, and not
  // the length of the request's list.
  ctx->asked.insert(sns.begin(), sns.end());
  ctx->batch_count.store(static_cast<int32_t>(slots.size()));
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "GetEntityRollbackStatus entity_id:" << entity_id
      << " rollback, related regions will call slotserver RollbackRegions function "
      << slots.size();
  for (const auto& [slot, slot_sns] : slots) {
    const common::Error started = CallSlotServerRollbackRegions(
        slot, std::vector<int64_t>(slot_sns.begin(), slot_sns.end()), rollback_version, new_version, ctx.get());
    if (!started.Ok()) ctx->NotStarted(started);
  }
  WaitBatch(*ctx);
  // One failed call fails the poll even when other slots have finished. The record and the GC
  // status written above stay, so the client's next poll goes straight on to the slot servers
  // again.
  if (ctx->err_count.load() >= 1) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "RollbackRegions entity_id:" << entity_id
        << " failed, err count:" << ctx->err_count.load() << " err code:" << ctx->err_code
        << ", err msg:" << ctx->err_msg;
    proto::SetError(ctx->err_code, ctx->err_msg, header);
    return;
  }
  // Both numbers are copied out before the reset, which frees the context they live in.
  const size_t finished = static_cast<size_t>(ctx->region_finish_count.load());
  const size_t distinct = ctx->asked.size();
  ctx.reset();
  // With three distinct regions and two reported finished the answer is ROLLBACKING and the stored
  // status stays as it is, which makes the next poll ask the slot servers again.
  if (finished < distinct) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Rollback entity_id:" << entity_id << " rollback " << asked
        << " regions, NOT all finished.";
    response->set_status(slotmasterpb::ROLLBACKING);
    return;
  }
  // The rest of the charge is the finish: the regions' new version and both status keys, none of it
  // written when the finish is refused its turn at the version mutex (2004).
  const bool set = SetEntityRegionsVersion(controller, request, header->mutable_err(), new_version + 1).Ok();
  // On ELIMIT kept stays at what this poll wrote itself, the record and the GC status if they were
  // missing, and the rest goes back to the budget. After success or another error the whole charge
  // is kept, since some of the finish may have been written.
  if (set || header->err().code() != rpc::ELIMIT) kept = charge.bytes();
  if (!set) return;
  response->set_status(slotmasterpb::ROLLBACK_FINISH);
  for (const char* key : {keys::kEntityStatus, keys::kEntityGcStatus}) {
    if (const common::Error put = db->Put(key + entity_id, kNormal); !put.Ok()) {
      proto::PassOnError(put, header);
      return;
    }
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "GetEntityRollbackStatus finished, pool_id:" << 1 << " entitiy_id:" << entity_id
      << ", all regions rollback finished, time_cost:" << MicrosSince(start);
}


// ---- entity copy ----

common::Error RegionServiceImpl::StopEntityRegionsGC(const slotmasterpb::CopyEntityVersionRequest* request,
                                                     const std::string& entity_id, slotmasterpb::Error* err,
                                                     int64_t pool_id, const std::function<bool()>& may_act) {
  // The GC status decides how much work is left. If GC is already stopped, the method returns
  // without reading the regions and without asking may_act, so a caller that relies on may_act has
  // to ask it again before it acts. Otherwise it checks the listed regions, asks may_act, stops GC
  // and then writes the status.
  std::string gc_status;
  if (const common::Error read = GetKeyValueFromCoordinator(keys::kEntityGcStatus + entity_id, gc_status);
      !read.Ok()) {
    return read;
  }
  if (gc_status == kGcStopped) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "pool_id:" << pool_id << ", entity_id:" << entity_id << " regions' gc already stopped.";
    return common::Error();
  }
  const std::vector<int32_t> indexes(request->region_indexs().begin(), request->region_indexs().end());
  std::unordered_map<int32_t, ListedRegion> found;
  if (!ReadListedRegions(entity_id, indexes, &found, err)) {
    const ListedRegion& first = found.at(indexes.front());  // a read fails only when something is listed
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "entity_id:" << entity_id << " region_key:" << first.key << ", region_id:" << first.info.region_id
        << " maybe not exist, err msg:" << err->msg();
    return common::Error(err->code(), kRegionReadFailedMsg);
  }
  // Each region once: a repeated index stops the same GC tasks.
  std::vector<int64_t> sns;
  std::unordered_set<int64_t> listed;
  // Goes through the list in the request's order, so the first listed region without a usable
  // record decides the error. All of them are checked before GC is stopped for the first.
  for (const int32_t index : indexes) {
    const ListedRegion& region = found.at(index);
    if (region.err.code() != 0) {
      *err = region.err;
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "entity_id:" << entity_id << " region_key:" << region.key << ", region_id:" << region.info.region_id
          << " maybe not exist, err msg:" << err->msg();
      return common::Error(err->code(), kRegionReadFailedMsg);
    }
    if (listed.insert(region.info.region_sn).second) sns.push_back(region.info.region_sn);
  }
  // Asked after the last check that can refuse the listed regions and before the first effect. A
  // refused copy is therefore not charged, and a copy refused by may_act has stopped nothing for
  // this entity.
  if (!may_act()) return common::Error(err->code(), err->msg().c_str());
  if (const common::Error stopped = StopEntityRelatedGCTasksBatch(static_cast<int32_t>(pool_id), entity_id, sns);
      !stopped.Ok()) {
    return stopped;
  }
  MasterDB* db = Tessaron::GetInstance()->master_db();
  // The GC status goes last because the shortcut at the top tests that key. If the first Put
  // fails, the key stays unset and a repeated request goes through the whole stop again.
  for (const char* key : {keys::kEntityStatus, keys::kEntityGcStatus}) {
    if (const common::Error put = db->Put(key + entity_id, kGcStopped); !put.Ok()) return put;
  }
  return common::Error();
}

// Pairs source and target regions by index and files the pairs under the slot of the target
// region, since that slot is the one asked to copy. It writes nothing; on an error the plan may be
// partly filled and the caller drops it.
common::Error RegionServiceImpl::GetSrcTgtEntityRegionSnInfo(const slotmasterpb::CopyEntityVersionRequest* request,
                                                             const std::string& source_entity_id,
                                                             const std::string& target_entity_id,
                                                             std::unordered_map<int, std::vector<RegionSnInfo>>& plan,
                                                             slotmasterpb::Error* err) {
  const std::vector<int32_t> indexes(request->region_indexs().begin(), request->region_indexs().end());
  std::unordered_map<int32_t, ListedRegion> sources;
  std::unordered_map<int32_t, ListedRegion> targets;
  if (!ReadListedRegions(source_entity_id, indexes, &sources, err) ||
      !ReadListedRegions(target_entity_id, indexes, &targets, err)) {
    return common::Error(err->code(), kRegionReadFailedMsg);
  }
  // Kept divergence: a repeated index is sent once (a call costs what it distinctly asks) and counts as
  // often as it is listed (`entries`).
  std::map<int32_t, std::pair<int32_t, size_t>> paired;  // index -> its pair in plan: slot, position
  for (const int32_t index : indexes) {
    // For indexes 4, 7 and 4 the plan gets two pairs, and the third step only raises the entries
    // of the pair made for 4. The position is stored instead of a pointer because the vectors grow
    // while the loop runs and may move their elements.
    if (const auto it = paired.find(index); it != paired.end()) {
      ++plan[it->second.first][it->second.second].entries;
      continue;
    }
    RegionSnInfo pair;
    int32_t target_slot = 0;
    // The source is looked at before the target, so when both lack a usable record the source's
    // error is the one answered.
    for (const bool source : {true, false}) {
      const ListedRegion& region = (source ? sources : targets).at(index);
      if (region.err.code() != 0) {
        *err = region.err;
        if (err->code() == error::kQzRegionNotExists) {
          if (source) {
            TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
                << "src_pool_id:" << 1 << ", source entity:" << source_entity_id
                << " index:" << index << ", region_id:" << region.info.region_id << " region not exist";
          } else {
            TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
                << "tgt_pool_id:" << 1 << ", target entity:" << target_entity_id
                << " index:" << index << ", target_region_id:" << region.info.region_id
                << " region not exist";
          }
        }
        return common::Error(err->code(), kRegionReadFailedMsg);
      }
      if (source) {
        pair.src_slot_sn = region.info.slot_sn;
        pair.src_region_sn = region.info.region_sn;
        // The pair carries the address of the source's slot owner as well, because the call goes
        // to the target's slot and has to name where the data is.
        pair.src_slot_addr = SlotOwnerAddress(pair.src_slot_sn);
      } else {
        pair.tgt_region_sn = region.info.region_sn;
        target_slot = region.info.slot_sn;
      }
    }
    TARN_LOG(qz_logger, debug) << "copy pair index:" << index << ", src_slot_sn:" << pair.src_slot_sn
                               << ", src_region_sn:" << pair.src_region_sn << ", src_slot_addr:" << pair.src_slot_addr
                               << ", tgt_region_sn:" << pair.tgt_region_sn << ", tgt_slot_sn:" << target_slot;
    std::vector<RegionSnInfo>& pairs = plan[target_slot];
    // The size before the push is the position that the new pair will take, so this line must stay
    // ahead of the push.
    paired.emplace(index, std::make_pair(target_slot, pairs.size()));
    pairs.push_back(std::move(pair));
  }
  return common::Error();
}

void RegionServiceImpl::CopyEntityVersion(google::protobuf::RpcController* controller,
                                          const slotmasterpb::CopyEntityVersionRequest* request,
                                          slotmasterpb::CopyEntityVersionResponse* response,
                                          google::protobuf::Closure* done) {
  // The copy is stepwise and repeatable: both entities get their GC stopped, the plan is built,
  // the slot servers are asked, and the status keys go back to normal only when the count is
  // complete. A client that gets fewer finished regions than it listed can send the same request
  // again.
  rpc::ClosureGuard guard(done);
  const auto start = SteadyClock::now();
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  const std::string caller = Caller(controller);
  // Creates the error message in the header, so it is present in the reply after a success too.
  header->mutable_err();
  // A copy does not wait for every slot server to register.
  if (!CheckTessaronIfLeader(controller, header, "CopyEntityVersion", caller)) return;
  if (!ControlAllowed("CopyEntityVersion", header)) return;
  const std::string& source = request->source_entity_id();
  const std::string& target = request->target_entity_id();
  if (!EntityIdAccepted(source, header) || !EntityIdAccepted(target, header)) return;
  if (!BoundedIndexes(request->region_indexs_size(), header)) return;
  // A copy of many regions reads, stops GC and asks the slot servers in a bulk turn, a few at once.
  std::optional<BulkReadTurn> turn;
  // Measured by distinct indexes: a list that repeats one index many times reads one region and
  // does not become bulk through its length. The turn, when taken, is held until the handler
  // returns.
  if (IsBulk(std::set<int32_t>(request->region_indexs().begin(), request->region_indexs().end()).size())) {
    turn.emplace(this);
  }
  // Both entities' status and GC status, stopped and then normal again; charged once the reads that
  // may refuse the copy are done (the first entity's regions, or every region when GC is stopped on
  // both already), before anything is stopped or written: a copy of regions without records costs
  // nothing.
  WriteCharge charge;
  // Two entities with two keys each, and two values per key, make eight writes in the charge.
  for (const std::string* entity : {&source, &target}) {
    for (const char* key : {keys::kEntityStatus, keys::kEntityGcStatus}) {
      charge.Put(key + *entity, std::strlen(kGcStopped)).Put(key + *entity, std::strlen(kNormal));
    }
  }
  bool charged = false;
  bool over_budget = false;
  // Charges the request once, however often it is asked: after a success it answers true without
  // touching the budget again. A refusal is kept in over_budget, so that the loop below can tell
  // it from a failed stop and leave the header as the refusal filled it.
  auto within_budget = [&] {
    if (!charged) {
      over_budget = !ClientWritesWithinBudget(controller, "CopyEntityVersion", charge, header);
      charged = !over_budget;
    }
    return charged;
  };
  const int32_t count = request->region_indexs_size();
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received Copy Region request[log_id=" << LogId(controller) << "] from KVClient"
      << caller << " source_pool_id:" << request->source_pool_id() << "(" << 1
      << "), target_pool_id:" << request->target_pool_id() << "(" << 1
      << "), source_entity_id:" << source << ", target_entity_id:" << target << ", will copy "
      << count << " region(s), (attached=" << Attachment(controller)
      << "), latency:" << LatencyUs(controller) << " us, start_tick" << StartTickUs();
  for (const std::string* entity : {&source, &target}) {
    if (const common::Error stopped = StopEntityRegionsGC(request, *entity, header->mutable_err(), 1, within_budget);
        !stopped.Ok()) {
      if (!over_budget) proto::PassOnError(stopped, header);  // a refusal of the budget is in header
      return;
    }
  }
  std::unordered_map<int, std::vector<RegionSnInfo>> plan;
  if (const common::Error planned = GetSrcTgtEntityRegionSnInfo(request, source, target, plan, header->mutable_err());
      !planned.Ok()) {
    proto::PassOnError(planned, header);
    return;
  }
  // Needed although StopEntityRegionsGC asks too: when GC was already stopped on both entities,
  // neither call reached that question, and the copy would otherwise run without being charged. If
  // the charge has been made, this changes nothing.
  if (!within_budget()) return;
  auto ctx = std::make_unique<CopyRegionsVersionContext>();
  ctx->src_entity_id = source;
  ctx->tgt_entity_id = target;
  for (const auto& [slot, pairs] : plan) {
    for (const RegionSnInfo& pair : pairs) {
      // Inserts the target region once for each time its index was listed, so that what is asked
      // adds up to the request's count and not to the number of pairs sent.
      for (int32_t entry = 0; entry < pair.entries; ++entry) ctx->asked.insert(pair.tgt_region_sn);
    }
  }
  ctx->batch_count.store(static_cast<int32_t>(plan.size()));
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "CopyEntityVersion source_entity_id:" << source << ", target_entity_id:" << target
      << ", related regions will call slotserver CopyRegionsVersion function " << plan.size()
      << "(" << ctx->batch_count.load() << ") times.";
  for (const auto& [slot, pairs] : plan) {
    const common::Error started =
        CallSlotServerCopyEntityVersion(slot, pairs, request->source_entity_version(), ctx.get());
    if (!started.Ok()) ctx->NotStarted(started);
  }
  WaitBatch(*ctx);
  if (ctx->err_count.load() > 0) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "CopyEntityVersion source_entity_id:" << source << ", target_entity_id:" << target
        << " failed, err count:" << ctx->err_count.load() << " err code:" << ctx->err_code
        << ", err msg:" << ctx->err_msg;
    proto::SetError(ctx->err_code, ctx->err_msg, header);
    return;
  }
  const int32_t finished = ctx->region_finish_count.load();
  // Compared with the listed count, repeats included: indexes 4, 7 and 4 send two pairs but need a
  // finish count of 3. Short of that the status keys stay "gc_stopped", so GC does not have to be
  // stopped again when the client repeats the copy.
  if (finished == count) {
    if (const common::Error normal = NormalSrcEntityTgtEntityRegion(source, target); !normal.Ok()) {
      proto::PassOnError(normal, header);
      return;
    }
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "CopyEntityVersion source_entity_id:" << source << ", target_entity_id:" << target
        << " copy " << count << " regions all finished.";
  }
  // A copy that is only partly done is not an error. The client tells it by comparing these two
  // numbers.
  response->set_success_region_indexs_num(finished);
  response->set_region_indexs_num(count);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Call CopyEntityVersion source_entity_id:" << source
      << ", target_entity_id:" << target << " will copy " << count
      << " regions end, finish:" << finished << " regions, time_cost:" << MicrosSince(start)
      << " us.";
}

// ---- capacity queries ----

void RegionServiceImpl::ComputerEntityVersionsCapacity(
    google::protobuf::RpcController* controller, const slotmasterpb::ComputerEntityVersionsCapacityRequest* request,
    slotmasterpb::ComputerEntityVersionsCapacityResponse* response, google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  const auto start = SteadyClock::now();
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  const std::string caller = Caller(controller);
  if (!Guarded(controller, header, "ComputerEntityVersionsCapacity", caller, register_service_)) return;
  if (!BoundedIndexes(request->region_indexs_info_size(), header)) return;
  const std::string& entity_id = request->entity_id();
  const std::string& clone_entity_id = request->clone_entity_id();
  const int count = request->region_indexs_info_size();
  // As a set, a version listed twice is sent once in each measurement.
  const std::set<int64_t> versions(request->versions().begin(), request->versions().end());

  // Kept divergence: entries that ask the same measurement (the region, and for a clone its clone
  // version and source region; a plain entry's clone fields are not sent) are read and sent once, and
  // each of their results counts once per entry, so that a call costs what it distinctly asks. The
  // first entry whose region (then its source's) has no usable record answers as its own read would.
  std::vector<int32_t> indexes;
  std::vector<int32_t> clone_indexes;
  for (const auto& info : request->region_indexs_info()) {
    indexes.push_back(info.region_index());
    if (info.clone()) clone_indexes.push_back(info.clone_region_index());
  }
  // A call of many regions reads and asks the slot servers in a bulk turn, a few such at once.
  std::optional<BulkReadTurn> turn;
  if (IsBulk(std::set<int32_t>(indexes.begin(), indexes.end()).size())) turn.emplace(this);
  std::unordered_map<int32_t, ListedRegion> regions;
  std::unordered_map<int32_t, ListedRegion> sources;
  bool sources_read = false;
  // An entity id that cannot be a key fails the first entry that reads from it, as its read did.
  auto usable = [header](const std::string& entity) {
    const common::Error bad = CheckEntityId(entity);
    if (!bad.Ok()) proto::SetError(error::kQzInvalidParameters, bad.Message(), header);
    return bad.Ok();
  };
  // A region's lookup; false with header.err filled.
  auto found = [header](const ListedRegion& region) {
    if (region.err.code() == 0) return true;
    *header->mutable_err() = region.err;
    return false;
  };
  if (count > 0 && (!usable(entity_id) || !ReadListedRegions(entity_id, indexes, &regions, header->mutable_err()))) {
    return;
  }
  using MeasurementKey = std::tuple<int32_t, bool, int64_t, int32_t>;
  std::map<MeasurementKey, size_t> measurement_of;
  std::vector<RegionCapacityParameter> measurements;
  std::vector<int32_t> entries;  // per measurement: the listed entries that ask it
  for (const auto& info : request->region_indexs_info()) {
    const ListedRegion& region = regions.at(info.region_index());
    if (!found(region)) return;
    if (info.clone()) {
      // The source regions are read at the first clone entry, in one go for all of them. An
      // earlier entry whose own region is unusable is thus answered first, as if the entries were
      // read one after another.
      if (!sources_read) {
        if (!usable(clone_entity_id) ||
            !ReadListedRegions(clone_entity_id, clone_indexes, &sources, header->mutable_err())) {
          return;
        }
        sources_read = true;
      }
      if (!found(sources.at(info.clone_region_index()))) return;
    }
    const MeasurementKey key = info.clone() ? MeasurementKey(info.region_index(), true, info.clone_version(),
                                                             info.clone_region_index())
                                            : MeasurementKey(info.region_index(), false, 0, 0);
    // The value offered is the position that the measurement will take if it is new. Region 3
    // asked plainly twice and then once as a clone gives two measurements, with entries 2 and 1.
    const auto [at, added] = measurement_of.emplace(key, measurements.size());
    if (!added) {
      ++entries[at->second];
      continue;
    }
    RegionCapacityParameter param;
    param.versions = versions;
    param.region_sn = region.info.region_sn;
    param.slot_sn = region.info.slot_sn;
    if (info.clone()) {
      const ListedRegion& source = sources.at(info.clone_region_index());
      param.clone = true;
      param.clone_version = info.clone_version();
      param.clone_region_sn = source.info.region_sn;
      param.clone_slot_sn = source.info.slot_sn;
      param.clone_slot_addr = SlotOwnerAddress(param.clone_slot_sn);
    }
    measurements.push_back(std::move(param));
    entries.push_back(1);
  }
  // One call per slot and per number of entries its measurements stand for, so that every result of a
  // call counts the same (the master reads no result's region); without repeats, one call per slot.
  std::map<std::pair<int32_t, int32_t>, std::vector<RegionCapacityParameter>> batches;
  for (size_t i = 0; i < measurements.size(); ++i) {
    // If two regions on slot 3 are asked, one by two entries and the other by one, they go out as
    // two calls, under (3, 2) and (3, 1). Putting both into one call would leave a single factor
    // for results that have to count differently.
    batches[{measurements[i].slot_sn, entries[i]}].push_back(std::move(measurements[i]));
  }
  auto ctx = std::make_unique<GetRegionsVersionCapacityContext>();
  ctx->entity_id = entity_id;
  // The number of calls is that of the batches, which can be larger than the number of slots when
  // entries are repeated.
  ctx->batch_count.store(static_cast<int32_t>(batches.size()));
  for (const auto& [slot_and_entries, params] : batches) {
    const common::Error started =
        CallSlotServerGetRegionsVersionCapacity(slot_and_entries.first, params, ctx.get(), slot_and_entries.second);
    if (!started.Ok()) ctx->NotStarted(started);
  }
  WaitBatch(*ctx);
  if (ctx->err_count.load() >= 1) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "ComputerEntityVersionsCapacity entity_id:" << entity_id
        << " failed, err count:" << ctx->err_count.load() << " err code:" << ctx->err_code
        << ", err msg:" << ctx->err_msg;
    proto::SetError(ctx->err_code, ctx->err_msg, header);
    return;
  }
  // Set before the count is looked at, so a reply with kProcessing carries the sum gathered so
  // far, and a client should take the capacity as complete only with kFinish.
  response->set_capacity(ctx->capacity);
  const int32_t finished = ctx->region_finish_count.load();
  // A result in error counts as not finished (its capacity is added): every call asks the slot servers again.
  if (finished == count) {
    response->set_status(slotmasterpb::kFinish);
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "ComputerEntityVersionsCapacity entity_id:" << entity_id
        << " finished, capacity:" << ctx->capacity << ", time_cost:" << MicrosSince(start)
        << " us";
  } else {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "ComputerEntityVersionsCapacity entity_id:" << entity_id << " finish "
        << finished << " of " << count << " regions";
    response->set_status(slotmasterpb::kProcessing);
  }
}

namespace {

// The end of a capacity query: the sum, or the failure recorded last.
common::Error CapacityAnswer(const QueryCapacityContext& ctx, const std::string& type, int64_t* capacity) {
  // Called after WaitBatch, when the counters no longer change. On a failure the capacity is left
  // untouched, so the caller must look at the error before it reads the number.
  if (ctx.err_count.load() < 1) {
    *capacity = ctx.capacity;
    return common::Error();
  }
  TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
      << "query capacity of:" << ctx.entity_id << ", type:" << type
      << " failed, err count:" << ctx.err_count.load() << " err code:" << ctx.err_code
      << ", err msg:" << ctx.err_msg;
  return common::Error(ctx.err_code, ctx.err_msg.c_str());
}

}  // namespace

common::Error RegionServiceImpl::QueryCloudDiskCapacity(int64_t pool_id, const std::string& entity_id,
                                                        int64_t* capacity, const std::string& type) {
  const bool allowed = Tessaron::GetInstance()->GetControlSwitch();
  if (!allowed) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Current cluster control switch:" << allowed << ", forbid to query capacity.";
    return common::Error(error::kQzClusterStopIoAndManagementOperation, kControlOffMsg);
  }
  // Region records exist under pool 1 only: another pool has no regions to measure.
  if (pool_id != 1) {
    *capacity = 0;
    return common::Error();
  }
  // Without regions in the records there are no slots to ask, and the batch is set to a count of
  // zero.
  std::vector<RegionInfo> infos;
  if (const common::Error read = GetEntityRelatedRegionInfos(pool_id, entity_id, infos); !read.Ok()) return read;
  std::unordered_map<int32_t, std::unordered_set<int64_t>> slots;
  for (const RegionInfo& info : infos) slots[info.slot_sn].insert(info.region_sn);
  std::vector<int64_t> versions;
  // The snapshot versions are read for the type "valid" alone; for other types the list goes to
  // the slot servers empty. A failed read ends the query before a call is made, so an empty list
  // is not sent in its place.
  if (type == "valid") {
    if (const common::Error read = GetSnapshotVersionsListFromCoordinator(entity_id, versions); !read.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Get entity id:" << entity_id << " versions list from etcd failed:" << read.Code()
          << ", err msg:" << read.Message();
      return read;
    }
  }
  // The context lives on this stack frame and the calls get its address. No return may be put
  // between the loop and WaitBatch, or a late answer would write into a frame that is gone.
  QueryCapacityContext ctx;
  ctx.entity_id = entity_id;
  ctx.batch_count.store(static_cast<int32_t>(slots.size()));
  for (const auto& [slot, sns] : slots) {
    const common::Error started =
        CallSlotServerBatchQueryCapacity(slot, std::vector<int64_t>(sns.begin(), sns.end()), &ctx, type, versions);
    if (!started.Ok()) ctx.NotStarted(started);
  }
  WaitBatch(ctx);
  return CapacityAnswer(ctx, type, capacity);
}

common::Error RegionServiceImpl::QueryRegionCapacity(const std::string& region_id, int64_t* capacity,
                                                     const std::string& type) {
  RegionInfo info;
  if (const common::Error read = GetRegionInfoFromEtcd(region_id, &info); !read.Ok()) return read;
  std::vector<int64_t> versions;
  if (type == "valid") {
    // The versions are kept per entity, so the middle part of the region id is needed: "1_vol_7"
    // splits into "1", "vol" and "7", and "vol" is looked up. An id that does not give three parts
    // is refused before the lookup.
    const std::vector<std::string> parts = SplitRegionId(region_id);
    if (parts.size() != 3) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "region_id:" << region_id << " is not <pool>_<entity>_<index>";
      return common::Error(error::kQzInvalidParameters, kInvalidRegionIdMsg);
    }
    if (const common::Error read = GetSnapshotVersionsListFromCoordinator(parts[1], versions); !read.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Get region_id:" << region_id << " versions list from etcd failed:" << read.Code()
          << ", err msg:" << read.Message();
      return read;
    }
  }
  QueryCapacityContext ctx;
  // Carries the region id here, where the query by entity puts the entity id; CapacityAnswer uses
  // it to name the query in its log line.
  ctx.entity_id = region_id;
  // One region means one slot and one call. If that call cannot be started, the error goes through
  // the same context, so both outcomes end in CapacityAnswer.
  ctx.batch_count.store(1);
  const common::Error started = CallSlotServerBatchQueryCapacity(info.slot_sn, {info.region_sn}, &ctx, type, versions);
  if (!started.Ok()) ctx.NotStarted(started);
  WaitBatch(ctx);
  return CapacityAnswer(ctx, type, capacity);
}

// ---- chunk-scan results ----

boost::json::array RegionChunkInfoToJson(const std::vector<RegionChunkAnswer>& answers) {
  boost::json::array rows;
  // Flattens the answers to one row per region and repeats the server's address in each row. A
  // server that answered without amounts adds no row, and the space id is not part of a row
  // because the caller prints one table per space.
  for (const auto& [space_id, address, reply] : answers) {
    for (const auto& amount : reply.amount()) {
      boost::json::object row;
      row["slotserver"] = address;
      row["slot_sn"] = amount.slot_sn();
      row["region_sn"] = amount.region_sn();
      row["chunk_amount"] = amount.chunk_amount();
      row["gc_chunk_amount"] = amount.gc_chunk_amount();
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Asks the slot servers one after another, space by space, and builds one text with a heading and
// a table for each space. The result is assigned at the end or on an early return, so the caller's
// string is not left half written.
void RegionServiceImpl::GetScanRegionChunkResult(std::string* result) {
  SpaceMgr* spaces = Tessaron::GetInstance()->space_mgr();
  std::string text;
  if (spaces == nullptr) {
    *result = text;
    return;
  }
  for (const auto& [space_id, name] : spaces->ListSpace()) {
    std::vector<ServerStatus> servers;
    int64_t version = 0;
    // A space whose servers cannot be listed ends the whole report: the message replaces the text
    // already built for earlier spaces.
    if (!spaces->ListSlotServer(space_id, &servers, &version).Ok()) {
      *result = kNoSlotServerListMsg;
      return;
    }
    // Started afresh for each space, so a heading speaks for its own space alone.
    int failures = 0;
    std::string last_failure;
    bool finished = true;
    std::vector<RegionChunkAnswer> answers;
    for (const ServerStatus& server : servers) {
      const std::string address = server.addr.as_str();
      std::shared_ptr<KsStub> stub;
      if (const common::Error err = GetKsStub(address, stub); !err.Ok()) {
        TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
            << "not found slotserver: " << address << "'s ks stub , err=" << err;
        continue;
      }
      slotserverpb::GetResultOfRegionChunkAmountResponse reply;
      // A failed call is counted and its message kept, the last one winning, and the loop goes on
      // so that the other servers still appear in the table.
      if (const common::Error err = stub->GetRegionChunkResult(&reply); !err.Ok()) {
        ++failures;
        last_failure = err.Message();
        continue;
      }
      // Lowered by a reply in another state than finished, so one server still scanning makes the
      // whole space read "finished:false". The flag speaks for the servers that answered; failed
      // calls show in the error field. Rows of an unfinished scan are printed too.
      if (reply.state() != slotserverpb::SCAN_STATE_FINISHED) finished = false;
      answers.emplace_back(static_cast<int>(space_id), address, std::move(reply));
    }
    // The count is followed directly by the last message: two failures ending in "timeout" give
    // "2timeout", and no failure gives "0".
    const std::string error_text = std::to_string(failures) + (failures > 0 ? last_failure : "");
    text += fmt::format("space:{}, error:{}, finished:{}", space_id, error_text, finished ? "true" : "false");
    text += ":\n\n";
    std::ostringstream table;
    common::util::FormatPrint(table, "table", RegionChunkInfoToJson(answers));
    text += table.str();
    text += "\n";
  }
  *result = text;
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
