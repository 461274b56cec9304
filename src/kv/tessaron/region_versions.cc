// The region service's version operations: one region's version, an entity's version update, the GC
// version update under the entity lock, and entity snapshots with their version lists; see
// region_service.h.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/sync_point.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/migrate_slots_service.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/region_handlers.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron_common.h"
#include "kv/tessaron/write_outcome.h"
#include "rpc/closure.h"
#include "rpc/runtime.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;
using namespace region_rpc;  // NOLINT(build/namespaces): the handlers' shared guards

namespace {

constexpr char kChangedMsg[] = "region version changed concurrently, please retry.";
constexpr char kLockHeldMsg[] = "tessaron is doing UpdateEntityVersionForSnapshot task.";
constexpr char kMigratingMsg[] = "tessaron is doing migrate slot.";
constexpr char kNoRegionsMsg[] = "region num is 0, invalid parameter.";
constexpr char kBadVersionMsg[] = "input version is invalid.";
constexpr int kRollbacking = 3;

void SetChanged(slotmasterpb::Error* err) {
  err->set_code(error::kQzTessaronIsDoingUpdateRegionsVersion);
  err->set_msg(kChangedMsg);
}

// max + 1 + inc, false when it leaves the 64-bit range.
bool RaisedVersion(int64_t version, int64_t inc, int64_t* raised) {
  int64_t step = 0;
  return !__builtin_add_overflow(inc, 1, &step) && !__builtin_add_overflow(version, step, raised);
}

}  // namespace

// ---- the compared version write ----

common::Error RegionServiceImpl::WriteRegionVersions(const std::vector<RegionRecord>& regions, int64_t version,
                                                     const std::string& entity_id, bool* changed, bool* committed) {
  *changed = false;
  *committed = false;
  // A key may appear once per transaction, and a record written by an earlier transaction of this
  // write would fail its own later compare: a region named twice is written once.
  std::vector<const RegionRecord*> unique;
  std::set<std::string> seen;
  for (const RegionRecord& region : regions) {
    if (seen.insert(region.key).second) unique.push_back(&region);
  }
  for (size_t from = 0; from < unique.size(); from += kMaxTxnOps) {
    const size_t to = std::min(unique.size(), from + kMaxTxnOps);
    std::vector<coord::Cmp> cmps;
    std::vector<coord::Op> puts;
    WrittenKeys written;
    for (size_t i = from; i < to; ++i) {
      const RegionRecord& region = *unique[i];
      slotmasterpb::RegionStatus status;
      ToRegionStatus(region.info.region_id, region.info.region_sn, region.info.region_size, region.info.object_size,
                     slotmasterpb::RegionStatus::READY, &status, region.info.slot_sn, version);
      cmps.push_back(coord::Compare(coord::Cmp::ModRevision(ToBytes(region.key)), "=", region.mod_revision));
      written.emplace_back(region.key, status.SerializeAsString());
      puts.push_back(coord::Op::OpPut(ToBytes(region.key), ToBytes(*written.back().second)));
    }
    const std::string head = "version write of entity:" + entity_id + ", regions " + std::to_string(from) + ".." +
                             std::to_string(to - 1) + ", version:" + std::to_string(version);
    try {
      const coord::OpResult result = client_->Do(coord::Op::OpTxn(cmps, puts, {})).Get();
      if (!result.HasTxnResult()) {
        TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
            << head << " exception:the coordinator gave no transaction answer";
        return common::Error(error::kQzTessaronGetWriteDataFromCoodinatorException,
                             "the coordinator gave no transaction answer");
      }
      const coord::TxnResult& txn = result.GetTxnResult();
      if (OutcomeUnknown(txn.error.Code())) {
        // Went in or not, the records decide: repeated, the batch would fail its own compares and a
        // caller's retry would raise the versions a second time.
        const common::Error settled = SettleUnknownWrites(client_->kv(), written);
        if (!settled.Ok()) return settled;
      } else if (!txn.error.Ok()) {
        TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
            << head << " to coordinator failed, code=" << txn.error.Code()
            << ", msg=" << txn.error.Message();
        return common::Error(txn.error.Code(), txn.error.Message().c_str());
      }
      if (!txn.succeeded && !OutcomeUnknown(txn.error.Code())) {
        TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
            << head << ": a record changed since it was read, nothing of this batch written";
        *changed = true;
        return common::Error(error::kQzTessaronIsDoingUpdateRegionsVersion, kChangedMsg);
      }
    } catch (const std::exception& e) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << head << " exception:" << e.what();
      return common::Error(error::kQzTessaronGetWriteDataFromCoodinatorException, e.what());
    }
    *committed = true;
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << head << " to coordinator success";
  }
  return common::Error();
}

common::Error RegionServiceImpl::UpdateRegionVersion(const std::string& region_key, const std::string& region_id,
                                                     int64_t region_sn, int64_t region_size, int64_t object_size,
                                                     int64_t new_version, int32_t slot_sn, int64_t mod_revision,
                                                     bool* changed) {
  RegionRecord record;
  record.key = region_key;
  record.info.region_id = region_id;
  record.info.region_sn = region_sn;
  record.info.region_size = region_size;
  record.info.object_size = object_size;
  record.info.slot_sn = slot_sn;
  record.mod_revision = mod_revision;
  bool committed = false;
  const common::Error err = WriteRegionVersions({record}, new_version, region_id, changed, &committed);
  if (!err.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "UpdateRegionVersion region_key:" << region_key << ", region_size:" << region_size
        << ", object_size:" << object_size << ", region_sn:" << region_sn
        << ", new region_version:" << new_version << " to etcd failed:" << err.Code()
        << ", err msg:" << err.Message();
    return err;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "UpdateRegionVersion region_key:" << region_key << ", region_sn:" << region_sn
      << ", new region_version:" << new_version << " to etcd success.";
  return common::Error();
}

bool RegionServiceImpl::RewriteRegion(
    const std::string& key, const std::string& region_id,
    const std::function<bool(const RegionInfo& read, int64_t* version, slotmasterpb::Error* err)>& version_of,
    const char* read_point, RegionInfo* read, int64_t* written, slotmasterpb::Error* err) {
  for (int attempt = 0;; ++attempt) {
    RegionInfo info;
    info.region_id = region_id;
    int64_t revision = 0;
    if (!GetRegionInfoFromEtcd(key, region_id, &info.region_sn, &info.region_size, &info.object_size,
                               &info.region_version, &info.slot_sn, err, &revision)) {
      return false;
    }
    int64_t version = 0;
    if (!version_of(info, &version, err)) return false;
    if (read_point != nullptr) TARN_SYNC_POINT(read_point);
    bool changed = false;
    const common::Error put = UpdateRegionVersion(key, region_id, info.region_sn, info.region_size, info.object_size,
                                                  version, info.slot_sn, revision, &changed);
    if (changed && attempt < kVersionRedos) continue;
    if (changed) {
      SetChanged(err);
      return false;
    }
    if (!put.Ok()) {
      proto::SetError(put.Code(), put.Message(), err);
      return false;
    }
    err->set_code(0);
    *read = info;
    *written = version;
    return true;
  }
}

bool RegionServiceImpl::RewriteEntityRegions(const std::string& entity_id,
                                             const google::protobuf::RepeatedField<int32_t>& indexes,
                                             const std::function<bool(int64_t max, int64_t* version)>& version_of,
                                             ObjectSize object_size, int64_t* max_version,
                                             slotmasterpb::Error* err, bool* wrote) {
  const std::vector<int32_t> listed(indexes.begin(), indexes.end());
  for (int attempt = 0;; ++attempt) {
    // Kept divergence: a repeated index is read once (a call costs what it distinctly asks); it was
    // written once already.
    std::unordered_map<int32_t, ListedRegion> found;
    if (!ReadListedRegions(entity_id, listed, &found, err)) return false;
    std::vector<RegionRecord> regions;
    regions.reserve(found.size());
    std::set<int32_t> taken;
    int64_t max = 0;
    for (const int32_t index : listed) {
      const ListedRegion& read = found.at(index);
      if (read.err.code() != 0) {
        *err = read.err;
        return false;
      }
      if (!taken.insert(index).second) continue;
      RegionRecord region;
      region.key = read.key;
      region.info = read.info;
      region.mod_revision = read.mod_revision;
      max = std::max(max, region.info.region_version);
      if (object_size == ObjectSize::kZero) region.info.object_size = 0;
      regions.push_back(std::move(region));
    }
    int64_t version = 0;
    if (!version_of(max, &version)) {
      err->set_code(error::kQzInvalidParameters);
      err->set_msg("region version is invalid.");
      return false;
    }
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "these region max region version:" << max << ", need set new region version:"
        << version;
    TARN_SYNC_POINT("RegionServiceImpl::RewriteEntityRegions:Read");
    bool changed = false;
    bool committed = false;
    const common::Error written = WriteRegionVersions(regions, version, entity_id, &changed, &committed);
    // A failed write other than a lost compare may have gone in (its outcome unknown), and a lost
    // compare after an earlier batch committed leaves that batch written.
    if (wrote != nullptr && (committed || (!written.Ok() && !changed))) *wrote = true;
    if (changed && !committed && attempt < kVersionRedos) continue;
    if (changed) {
      SetChanged(err);
      return false;
    }
    if (!written.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "UpdateEntityVersion entity:" << entity_id << ", set region version : " << version
          << " to etcd failed:" << written.Code() << ", " << written.Message();
      proto::SetError(written.Code(), written.Message(), err);
      return false;
    }
    *max_version = max;
    return true;
  }
}

common::Error RegionServiceImpl::SetEntityRegionsVersion(google::protobuf::RpcController* controller,
                                                         const slotmasterpb::GetEntityRollbackStatusRequest* request,
                                                         slotmasterpb::Error* err, int64_t version) {
  const VersionTurn turn(this, controller);
  if (turn.Refused("GetEntityRollbackStatus", Caller(controller), err)) {
    return common::Error(err->code(), err->msg().c_str());
  }
  int64_t max = 0;
  const bool set = RewriteEntityRegions(
      request->entity_id(), request->region_indexs(),
      [version](int64_t, int64_t* out) {
        *out = version;
        return true;
      },
      ObjectSize::kKept, &max, err);
  if (!set) return common::Error(err->code(), err->msg().c_str());
  return common::Error();
}

// ---- one region's version ----

void RegionServiceImpl::SetRegionVersion(google::protobuf::RpcController* controller,
                                         const slotmasterpb::SetRegionVersionRequest* request,
                                         slotmasterpb::SetRegionVersionResponse* response,
                                         google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  const std::string caller = Caller(controller);
  if (!Guarded(controller, header, "SetRegionVersion", caller, register_service_)) return;
  std::string region_id;
  if (!ClientRegionId(request->region_id(), &region_id, header)) return;
  const std::string key = RegionRecordKey(region_id);
  const int64_t version = request->region_version();
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received SetRegionVersion request[log_id=" << LogId(controller) << "] from KVClient "
      << caller << ",pool id:" << 1 << ", region_key:" << key
      << ",input region_id:" << ForLog(request->region_id())
      << ", set region version:" << version << " (attached=" << Attachment(controller) << ")";
  RegionInfo read;
  int64_t written = 0;
  // Charged once the record is read, before its rewrite: a region without a record (13201) costs
  // nothing. Once only, however often a changed record is read again.
  const WriteCharge charge = WriteCharge().Record(region_id);
  bool charged = false;
  bool over_budget = false;
  auto given = [&](const RegionInfo&, int64_t* out, slotmasterpb::Error*) {
    if (!charged && !ClientWritesWithinBudget(controller, "SetRegionVersion", charge, header)) {
      over_budget = true;
      return false;
    }
    charged = true;
    *out = version;
    return true;
  };
  if (!RewriteRegion(key, region_id, given, nullptr, &read, &written, header->mutable_err())) {
    if (over_budget) return;  // the refusal is logged where it is decided
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "SetRegionVersion pool id:" << 1 << ", region_key:" << key
        << ", set region version:" << version << " to etcd failed:" << header->err().code()
        << ", " << header->err().msg();
    return;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "SetRegionVersion pool id:" << 1 << ", region_key:" << key << ", region_id:" << region_id
      << ", region_size:" << read.region_size << ", object_size:" << read.object_size
      << ", region_sn:" << read.region_sn << ",origin region_version:" << read.region_version
      << ", set region version:" << version << " to etcd success.";
}

// ---- an entity's version update ----

void RegionServiceImpl::UpdateEntityVersion(google::protobuf::RpcController* controller,
                                            const slotmasterpb::UpdateEntityVersionRequest* request,
                                            slotmasterpb::UpdateEntityVersionResponse* response,
                                            google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  const std::string caller = Caller(controller);
  if (!Guarded(controller, header, "UpdateEntityVersion", caller, register_service_)) return;
  const std::string& entity_id = request->entity_id();
  if (request->region_indexs_size() == 0) {
    proto::SetError(error::kQzInvalidParameters, kNoRegionsMsg, header);
    return;
  }
  if (!BoundedIndexes(request->region_indexs_size(), header)) return;
  if (const common::Error bad = CheckEntityId(entity_id); !bad.Ok()) {
    proto::SetError(error::kQzInvalidParameters, bad.Message(), header);
    return;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received UpdateEntityVersion request[log_id = " << LogId(controller)
      << "] from KVClient " << caller << ",pool id:" << 1
      << ", region count:" << request->region_indexs_size() << ", lun id:" << entity_id;

  // The migration test and the taking of the flag are one step under the migration service's
  // admission, which a migration run's claim takes too.
  bool recent = false;
  auto take_flag = [&] {
    std::lock_guard<std::mutex> lock(update_flag_mtx_);
    const int64_t now = update_version_clock_ ? update_version_clock_() : SteadyNanos();
    const int64_t takeover = std::chrono::duration_cast<std::chrono::nanoseconds>(kUpdateVersionTakeover).count();
    if (update_version_state_.load() > 0 && now - update_version_start_.load() <= takeover) {
      recent = true;
      return;
    }
    update_version_start_.store(now);
    update_version_state_.fetch_add(1);
  };
  MigrateSlotsService* migration = Tessaron::GetInstance()->migrate_slots_service();
  const bool admitted = migration == nullptr ? (take_flag(), true) : migration->AdmitUnlessMigrating(take_flag);
  if (!admitted) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "tessaron is doing migrate slot, can not do snapshot update version, pool:" << 1
        << ", lun id:" << entity_id;
    proto::SetError(error::kQzDoingMigrateSlot, kMigratingMsg, header);
    return;
  }
  if (recent) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Aready exist UpdateEntityVersion task, pool_id:" << 1 << ", lun id:" << entity_id;
    proto::SetError(error::kQzTessaronIsDoingUpdateRegionsVersion, "tessaron is doing UpdateEntityVersion task.",
                    header);
    return;
  }
  std::shared_ptr<void> leave(nullptr, [this](void*) { update_version_state_.fetch_sub(1); });
  TARN_SYNC_POINT("RegionServiceImpl::UpdateEntityVersion:Admitted");
  // Charged once the refusals that write nothing are decided; a rewrite that failed before its first
  // write (a region that does not exist, say) gives it all back.
  const WriteCharge charge = RegionRecordsCharge(entity_id, request->region_indexs());
  if (!ClientWritesWithinBudget(controller, "UpdateEntityVersion", charge, header)) return;
  bool wrote = false;
  std::shared_ptr<void> refund(nullptr, [&](void*) {
    if (!wrote) RefundClientWrites(controller, charge.bytes(), 0);
  });

  // The rewrite waits for several coordinator round trips: an RPC event loop that runs this call
  // goes to a fresh thread now rather than when its watchdog notices, so that the loop's other
  // connections (keep-alives, other clients) are not held meanwhile.
  rpc::Runtime::AboutToBlock();
  const VersionTurn turn(this, controller);
  if (turn.Refused("UpdateEntityVersion", caller, header->mutable_err())) return;
  int64_t max = 0;
  if (!RewriteEntityRegions(
          entity_id, request->region_indexs(),
          [](int64_t highest, int64_t* version) { return RaisedVersion(highest, 0, version); },
          ObjectSize::kKept, &max, header->mutable_err(), &wrote)) {
    return;
  }
  header->mutable_err()->set_code(0);
  response->set_entity_version(max);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "UpdateEntityVersion lun id:" << entity_id
      << ", return snapshot version(max_region_version):" << max
      << ", set region version:" << max + 1 << " to etcd success.";
}

// ---- the entity lock ----

bool RegionServiceImpl::TakeEntityLock(const std::string& entity_id, const char* holder, int64_t region_sn,
                                       int64_t* lease_id, bool* held, slotmasterpb::Error* err) {
  *held = false;
  const std::string key = keys::kEntityLock + entity_id;
  const bool for_gc = std::string(holder) == kGcLock;
  const std::string subject = for_gc ? "GC: " + key + " for region_sn:" + std::to_string(region_sn) : ": " + key;
  *lease_id = 0;
  bool taken = false;
  // Every way out that does not hold the lock gives the lease back (it holds at most this key, and
  // only while the key is attached to it), so that no refused or failed call leaves a lease behind
  // for its whole TTL. Kept divergence: the lock's lease is revoked where it was left to expire.
  std::shared_ptr<void> give_back(nullptr, [&](void*) {
    if (*lease_id != 0 && !taken) RevokeEntityLockLease(key, *lease_id);
  });
  try {
    // etcd's lease grants take no compare, so this one is not fenced; the lock itself is taken by the
    // fenced transaction below, and a lease a deposed master granted only times out.
    const coord::LeaseGrantResult lease = client_->Grant(kEntityLockTtl).Get();
    if (!lease.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "tessaron lease grant FAILED, err:" << lease.error.Code()
          << ", err msg:" << lease.error.Message();
      err->set_code(lease.error.Code());
      err->set_msg(lease.error.Message());
      return false;
    }
    *lease_id = lease.id;
    std::unique_ptr<coord::Txn> txn = client_->kv()->BeginTxn();
    if (!txn) {
      err->set_code(error::kQzTessaronGetWriteDataFromCoodinatorException);
      err->set_msg("the coordinator has no transactions");
      return false;
    }
    txn->If(coord::Compare(coord::Cmp::Version(ToBytes(key)), "=", 0));
    txn->Then(coord::Op::OpPut(ToBytes(key), ToBytes(holder), {coord::OpOption::WithLease(lease.id)}));
    coord::TxnResult result = txn->Commit().Get();
    if (OutcomeUnknown(result.error.Code())) {
      // Taken or not, the key decides: it is this request's lock only while attached to its lease (a
      // repeat would find the lock taken, by itself).
      const coord::RangeResult read = client_->kv()->Get(ToBytes(key), {}).Get();
      if (read.error.Ok()) {
        TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
            << "Set entity lock for: " << key << " had an unknown outcome, read back: "
            << (read.kvs.empty() ? "absent" : "lease " + std::to_string(read.kvs.front().lease));
        result.error = coord::Error();
        result.succeeded = !read.kvs.empty() && read.kvs.front().lease == lease.id;
        if (read.kvs.empty()) {
          result.error = coord::Error(error::kCoordOutcomeUnknown, "entity lock " + key + " had an unknown outcome and was not taken");
        }
      }
    }
    if (!result.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Set update entity version for snapshot lock for" << subject
          << " failed, Error: code=" << result.error.Code()
          << ", msg=" << result.error.Message() << ", lease id:" << lease.id;
      proto::SetError(result.error.Code(), result.error.Message(), err);
      return false;
    }
    if (!result.succeeded) {
      *held = true;
      return false;
    }
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Set update entity version lock for: " << key << " exception:" << e.what();
    err->set_code(error::kQzTessaronGetWriteDataFromCoodinatorException);
    err->set_msg("tessaron call coordintor exception.");
    return false;
  }
  taken = true;
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Set update entity version for snapshot lock for" << subject
      << (for_gc ? " success, lease id:" : "  success, lease id:") << *lease_id;
  return true;
}

void RegionServiceImpl::ReleaseEntityLock(const std::string& entity_id, int64_t lease_id) {
  // Revoking the request's own lease deletes the lock only while it is still attached to that lease:
  // after the lease ran out the key may hold another request's lock, which stays.
  RevokeEntityLockLease(keys::kEntityLock + entity_id, lease_id);
}

void RegionServiceImpl::RevokeEntityLockLease(const std::string& key, int64_t lease_id) {
  // Revokes take no compare, as grants do, so this one is not fenced: a deposed master's revoke only
  // ends early a lease of its own, whose lock its successor deletes when it starts leading anyway.
  try {
    const coord::LeaseRevokeResult revoked = client_->Revoke(lease_id).Get();
    if (revoked.error.Ok()) return;
    // A lease that ran out already took the key with it; any other failure leaves the key to the end
    // of the lease.
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "Release entity lock " << key << " (lease " << lease_id << ") failed, code=" << revoked.error.Code()
        << ", msg=" << revoked.error.Message() << ": it goes with its lease";
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Release entity lock " << key << " (lease " << lease_id << ") exception:" << e.what();
  }
}

bool RegionServiceImpl::EntityLockHeld(const std::string& key, bool* held, slotmasterpb::ResponseHeader* header) {
  try {
    const coord::RangeResult got = client_->kv()->Get(ToBytes(key), {coord::OpOption::WithCountOnly()}).Get();
    if (!got.error.Ok()) {
      proto::SetError(got.error.Code(), got.error.Message(), header);
      return false;
    }
    *held = got.count > 0;
  } catch (const std::exception& e) {
    proto::SetError(error::kQzTessaronGetWriteDataFromCoodinatorException, e.what(), header);
    return false;
  }
  return true;
}

void RegionServiceImpl::RecordSnapshotLockHolder(const std::string& entity_id, const std::string& caller_host,
                                                 int64_t lease_id) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(snapshot_holders_mtx_);
  // Holders whose lease has surely ended are of no use: the table stays as small as the live locks.
  for (auto it = snapshot_holders_.begin(); it != snapshot_holders_.end();) {
    if (now - it->second.taken > 2 * std::chrono::seconds(kEntityLockTtl)) {
      it = snapshot_holders_.erase(it);
    } else {
      ++it;
    }
  }
  snapshot_holders_[entity_id] = SnapshotLockHolder{caller_host, lease_id, now};
}

void RegionServiceImpl::ForgetSnapshotLockHolder(const std::string& entity_id, int64_t lease_id) {
  std::lock_guard<std::mutex> lock(snapshot_holders_mtx_);
  auto it = snapshot_holders_.find(entity_id);
  if (it != snapshot_holders_.end() && it->second.lease_id == lease_id) snapshot_holders_.erase(it);
}

std::optional<RegionServiceImpl::SnapshotLockHolder> RegionServiceImpl::SnapshotLockHolderOf(
    const std::string& entity_id) {
  std::lock_guard<std::mutex> lock(snapshot_holders_mtx_);
  auto it = snapshot_holders_.find(entity_id);
  if (it == snapshot_holders_.end()) return std::nullopt;
  return it->second;
}

// ---- the GC version update ----

void RegionServiceImpl::UpdateRegionVersionForGc(google::protobuf::RpcController* controller,
                                                 const slotmasterpb::UpdateRegionVersionForGcRequest* request,
                                                 slotmasterpb::UpdateRegionVersionForGcResponse* response,
                                                 google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  const std::string caller = Caller(controller);
  if (!Guarded(controller, header, "UpdateRegionVersionForGc", caller, register_service_)) return;
  const int64_t region_sn = request->region_sn();
  const int32_t inc = request->version_inc();
  if (region_sn <= 0) {
    proto::SetError(error::kQzInvalidParameters, "region_sn <= 0, invalid parameter.", header);
    return;
  }
  // Below -1 the version would go down, and GC would reclaim data of versions still in use.
  if (inc < -1) {
    proto::SetError(error::kQzInvalidParameters, kBadVersionMsg, header);
    return;
  }
  // The lock's lease, its put and its delete, and the record, none of them named by the request. The
  // storage side's GC updates are charged to a budget of their own: a flood of the clients' writes,
  // from whatever host, leaves them theirs, and theirs, shared fairly by the callers, is bounded too.
  if (!GcUpdateWritesWithinBudget(controller, WriteCharge().Lease().Unsized(3), header)) return;
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received UpdateRegionVersionForGc request[log_id = " << LogId(controller)
      << "] from kvserver(GC) " << caller << ",pool id:" << 1 << ", region_sn:" << region_sn
      << ", version_inc:" << inc;
  const std::string index_key = keys::kRegionSn + std::to_string(region_sn);
  std::string region_id;
  const common::Error read = GetKeyValueFromCoordinator(index_key, region_id);
  if (!read.Ok()) {
    proto::PassOnError(read, header);
    return;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Get region_id from coordinator, key:" << index_key << ", region id:" << region_id;
  const std::vector<std::string> parts = SplitRegionId(region_id);
  if (parts.size() != 3 || !CheckEntityId(parts[1]).Ok()) {
    proto::SetError(error::kQzInvalidParameters, kInvalidRegionIdMsg, header);
    return;
  }
  const std::string& entity_id = parts[1];

  int64_t lease_id = 0;
  bool held = false;
  if (!TakeEntityLock(entity_id, kGcLock, region_sn, &lease_id, &held, header->mutable_err())) {
    if (held) {
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "Aready exist UpdateEntityVersionForSnapshot task for region_sn:" << region_sn
          << ", pool_id : " << 1 << ", lun id:" << entity_id << ", lease id:" << lease_id;
      proto::SetError(error::kQzTessaronIsDoingUpdateRegionsVersion, kLockHeldMsg, header);
    }
    return;
  }
  std::shared_ptr<void> unlock(nullptr, [this, &entity_id, lease_id](void*) { ReleaseEntityLock(entity_id, lease_id); });

  std::string entity_status;
  const common::Error status_read = GetKeyValueFromCoordinator(keys::kEntityStatus + entity_id, entity_status);
  if (!status_read.Ok()) {
    proto::PassOnError(status_read, header);
    return;
  }
  if (get_entity_status_from_value(entity_status) == kRollbacking) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Aready exist rollback task, pool_id:" << 1 << ", region sn:" << region_sn
        << ", region_id:" << region_id;
    proto::SetError(error::kQzTessaronIsDoingUpdateRegionsVersion, "tessaron is handling rollback task.", header);
    return;
  }

  const std::string key = RegionRecordKey(region_id);
  auto raise = [region_sn, inc](const RegionInfo& info, int64_t* out, slotmasterpb::Error* err) {
    if (info.region_sn != region_sn) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "UpdateRegionVersionForGc region sn:" << region_sn
          << ", get region_sn:" << info.region_sn << " from etcd.";
      err->set_code(error::kQzInvalidParameters);
      err->set_msg("region_sn is not equal get from etcd.");
      return false;
    }
    if (RaisedVersion(info.region_version, inc, out)) return true;
    err->set_code(error::kQzInvalidParameters);
    err->set_msg(kBadVersionMsg);
    return false;
  };
  RegionInfo record;
  int64_t raised = 0;
  if (!RewriteRegion(key, region_id, raise, "RegionServiceImpl::UpdateRegionVersionForGc:Read", &record, &raised,
                     header->mutable_err())) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "UpdateRegionVersionForGc region id:" << region_id
        << " failed:" << header->err().code() << ", " << header->err().msg();
    return;
  }
  response->set_region_version(raised);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "UpdateRegionVersionForGc region id:" << region_id << ", region_sn:" << record.region_sn
      << ", region_size:" << record.region_size << ", object_size:" << record.object_size
      << ", org_region_version:" << record.region_version << ", set new region version:" << raised
      << " to etcd success.";
}

// ---- snapshots ----

void RegionServiceImpl::UpdateEntityVersionForSnapshot(
    google::protobuf::RpcController* controller, const slotmasterpb::UpdateEntityVersionForSnapshotRequest* request,
    slotmasterpb::UpdateEntityVersionForSnapshotResponse* response, google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  const std::string caller = Caller(controller);
  if (!Guarded(controller, header, "UpdateEntityVersionForSnapshot", caller, register_service_) ||
      !ControlAllowed("do snapshot", header)) {
    return;
  }
  const std::string& entity_id = request->entity_id();
  const int count = request->region_indexs_size();
  if (count == 0) {
    proto::SetError(error::kQzInvalidParameters, kNoRegionsMsg, header);
    return;
  }
  if (!BoundedIndexes(count, header)) return;
  if (const common::Error bad = CheckEntityId(entity_id); !bad.Ok()) {
    proto::SetError(error::kQzInvalidParameters, bad.Message(), header);
    return;
  }
  const std::string lock_key = keys::kEntityLock + entity_id;
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received UpdateEntityVersionForSnapshot request[log_id = " << LogId(controller)
      << "] from KVClient " << caller << ",pool id:" << 1 << ", region count:" << count
      << ", lun id:" << entity_id;
  MigrateSlotsService* migration = Tessaron::GetInstance()->migrate_slots_service();
  if (migration != nullptr && migration->IsMigrating()) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "tessaron is doing migrate slot, can not do snapshot update version, pool:" << 1
        << ", lun id:" << entity_id << ", region count:" << count;
    proto::SetError(error::kQzDoingMigrateSlot, kMigratingMsg, header);
    return;
  }

  auto refuse_held = [&](int64_t lease_id) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "Aready exist UpdateEntityVersionForSnapshot task, pool_id : " << 1
        << ", region count:" << count << ", lun id:" << entity_id
        << ", lease id:" << lease_id;
    proto::SetError(error::kQzTessaronIsDoingUpdateRegionsVersion, kLockHeldMsg, header);
  };
  // Without a record of its first region the snapshot can only fail: with that region's 13201 once it
  // holds the lock, or with 13228 while another holds it. Both answers come from reads, so such a call
  // (for an entity that exists nowhere, say) grants no lease and writes no lock, and answers as the lock
  // would have made it.
  {
    const std::string first_id = RegionIdOf(entity_id, request->region_indexs(0));
    RegionInfo first;
    slotmasterpb::Error missing;
    if (!GetRegionInfoFromEtcd(RegionRecordKey(first_id), first_id, &first.region_sn, &first.region_size,
                               &first.object_size, &first.region_version, &first.slot_sn, &missing) &&
        missing.code() == error::kQzRegionNotExists) {
      bool held = false;
      if (!EntityLockHeld(lock_key, &held, header)) return;
      if (held) {
        refuse_held(0);
      } else {
        *header->mutable_err() = missing;
      }
      return;
    }
  }

  // Charged once the refusals that write nothing are decided: the lock's lease, its put and its delete
  // (a failed snapshot), the records, and the snapshot list; what the call did not write (the records
  // when their rewrite failed before its first write, the list when it was not reached) goes back.
  WriteCharge charge = RegionRecordsCharge(entity_id, request->region_indexs());
  const uint64_t records_bytes = charge.bytes();
  charge.Lease().Put(lock_key, std::strlen(kSnapshotLock)).Delete(lock_key);
  const uint64_t list_bytes =
      WriteCharge().Put(keys::kSnapshotVersionsList + entity_id, WriteCharge::kUnsizedBytes).bytes();
  charge.Put(keys::kSnapshotVersionsList + entity_id, WriteCharge::kUnsizedBytes);
  if (!ClientWritesWithinBudget(controller, "UpdateEntityVersionForSnapshot", charge, header)) return;
  bool records_written = false;
  bool list_written = false;
  std::shared_ptr<void> refund(nullptr, [&](void*) {
    RefundClientWrites(controller, (records_written ? 0 : records_bytes) + (list_written ? 0 : list_bytes), 0);
  });

  int64_t lease_id = 0;
  bool held = false;
  if (!TakeEntityLock(entity_id, kSnapshotLock, 0, &lease_id, &held, header->mutable_err())) {
    if (held) refuse_held(lease_id);
    return;
  }
  // A failed snapshot frees the lock; a successful one keeps it until its lease ends or its client
  // releases it.
  RecordSnapshotLockHolder(entity_id, CallerHost(controller), lease_id);
  bool succeeded = false;
  std::shared_ptr<void> unlock(nullptr, [&, lease_id](void*) {
    if (succeeded) return;
    ReleaseEntityLock(entity_id, lease_id);
    ForgetSnapshotLockHolder(entity_id, lease_id);
  });

  int64_t max = 0;
  if (!RewriteEntityRegions(
          entity_id, request->region_indexs(),
          [](int64_t highest, int64_t* version) { return RaisedVersion(highest, 0, version); },
          ObjectSize::kZero, &max, header->mutable_err(), &records_written)) {
    return;
  }
  header->mutable_err()->set_code(0);

  const int64_t last = request->last_entity_version();
  for (int attempt = 1;; ++attempt) {
    std::vector<int64_t> versions;
    int64_t revision = -1;
    if (last > 0) {
      const common::Error read = GetSnapshotVersionsListFromCoordinator(entity_id, versions, &revision);
      if (!read.Ok()) {
        TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
            << "GetSnapshotVersionsListFromCoordinator lun id:" << entity_id
            << ",  from etcd failed:" << read.Code() << ", " << read.Message();
        proto::PassOnError(read, header);
        return;
      }
      DeleteFailedSnapshotVersion(last, versions);
    } else {
      // The client's number is authoritative: the list becomes this version alone, whatever it held.
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "UpdateEntityVersionForSnapshot lun id" << entity_id
          << " first DO snapshot, snap version(max_region_version):" << max;
    }
    versions.push_back(max);
    TARN_SYNC_POINT("RegionServiceImpl::UpdateEntityVersionForSnapshot:ListRead");
    bool conflict = false;
    const common::Error written = PutSnapshotVersionsListToCoordinator(entity_id, versions, revision, &conflict);
    list_written = list_written || !written.Ok() || !conflict;
    if (!written.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "UpdateEntityVersionForSnapshot lun id:" << entity_id
          << ", set snapshot versions: " << max << " to etcd failed:" << written.Code()
          << ", " << written.Message();
      proto::PassOnError(written, header);
      return;
    }
    if (!conflict) break;
    if (attempt >= kSnapshotListTries) {
      SetChanged(header->mutable_err());
      return;
    }
  }
  succeeded = true;
  response->set_entity_version(max);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "UpdateEntityVersionForSnapshot lun id:" << entity_id
      << ", return snapshot version(max_region_version):" << max
      << ", set region version:" << max + 1 << " to etcd success.";
}

bool RegionServiceImpl::EntityHasRegions(const std::string& entity_id, slotmasterpb::ResponseHeader* header) {
  const std::string prefix = keys::kRegions + std::string("1_1_") + entity_id + "_";
  try {
    // Region records sort before the entity's other keys (their last segment is a decimal index).
    const coord::RangeResult got =
        client_->kv()
            ->Get(ToBytes(prefix), {coord::OpOption::WithPrefix(), coord::OpOption::WithKeysOnly(),
                                    coord::OpOption::WithLimit(1)})
            .Get();
    if (!got.error.Ok()) {
      proto::SetError(got.error.Code(), got.error.Message(), header);
      return false;
    }
    if (!got.kvs.empty() && IsRegionRecordKey(got.kvs.front().key.string(), 1)) return true;
  } catch (const std::exception& e) {
    proto::SetError(error::kQzTessaronGetWriteDataFromCoodinatorException, e.what(), header);
    return false;
  }
  TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
      << "entity:" << entity_id << " has no region, nothing to delete a version of";
  proto::SetError(error::kQzRegionNotExists, "entity_id:" + entity_id + " has no region.", header);
  return false;
}

void RegionServiceImpl::DeleteEntityVersion(google::protobuf::RpcController* controller,
                                            const slotmasterpb::DeleteEntityVersionRequest* request,
                                            slotmasterpb::DeleteEntityVersionResponse* response,
                                            google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  header->mutable_err()->set_code(0);
  const std::string caller = Caller(controller);
  if (!Guarded(controller, header, "DeleteEntityVersion", caller, register_service_) ||
      !ControlAllowed("DeleteEntityVersion", header)) {
    return;
  }
  const std::string& entity_id = request->entity_id();
  if (const common::Error bad = CheckEntityId(entity_id); !bad.Ok()) {
    proto::SetError(error::kQzInvalidParameters, bad.Message(), header);
    return;
  }
  const int64_t version = request->entity_version();
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received DeleteEntityVersion request[log_id = " << LogId(controller)
      << "] from KVClient " << caller << ",pool id:" << 1 << ", lun_id:" << entity_id
      << ", need delete snapshot_version:" << version;
  // An entity without regions has no snapshots: without this check the list below would be created for
  // any name a client sends.
  if (!EntityHasRegions(entity_id, header)) return;
  if (!ClientWritesWithinBudget(controller, "DeleteEntityVersion",
                                WriteCharge().Put(keys::kSnapshotVersionsList + entity_id, WriteCharge::kUnsizedBytes),
                                header)) {
    return;
  }
  for (int attempt = 1;; ++attempt) {
    std::vector<int64_t> versions;
    int64_t revision = 0;
    const common::Error read = GetSnapshotVersionsListFromCoordinator(entity_id, versions, &revision);
    if (!read.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Get lun id:" << entity_id << " versions list from etcd failed:" << read.Code()
          << ", " << read.Message();
      proto::PassOnError(read, header);
      return;
    }
    DeleteSnapshotVersion(version, versions);
    bool conflict = false;
    const common::Error written = PutSnapshotVersionsListToCoordinator(entity_id, versions, revision, &conflict);
    if (!written.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "DeleteEntityVersion lun id:" << entity_id
          << ", update snapshot versions list to etcd failed:" << written.Code() << ", "
          << written.Message();
      proto::PassOnError(written, header);
      return;
    }
    if (!conflict) return;
    if (attempt >= kSnapshotListTries) {
      SetChanged(header->mutable_err());
      return;
    }
  }
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
