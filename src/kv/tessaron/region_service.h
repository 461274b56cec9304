// RegionServiceImpl: the master's region service (slotmasterpb.RegionService). This file holds its state
// and the routines every region operation stands on: coordinator transactions of at most kMaxTxnOps operations
// and batched puts and deletes built on them, single and prefix deletes and reads, the deletion queue,
// region serial numbers that never repeat across leaders, region record lookups, snapshot version lists
// and the entity id check (region_service.cc); batch creation and deletion of an entity's regions,
// the space and capacity queries, the entity version lock and client keys (region_batch.cc); the
// region and image queries (region_query.cc); region and entity versions, the GC version update and
// entity snapshots (region_versions.cc). RPC methods not overridden here answer "not implemented" as
// the generated base does.
//
// Batch creation: CreateRegionBatch checks the call and runs the creation on the call's own thread (a
// thread of the service's lane, never the registry's pool, whose queues carry the space model's
// changes), and answers from there. Every wait of the creation is bounded: its coordinator calls and
// the space selection (at most kSelectSpaceTimeout) share one task call deadline
// (Tessaron::RunUnderTaskDeadline), and the slot-server fan-out, bounded by the stubs' time-outs, comes
// on top of it. The creating set keeps a creation and a deletion of one entity apart (13226 "region is
// creating").
//
// Client keys: PutKey and GetKey reach only keys under keys::kClientKeys.
//
// Client writes: every other handler that writes to the coordinator charges, after its guards,
// parameter checks and the refusals it decides from reads, and before its first coordinator write,
// what its request can make it write (region_rpc::WriteCharge) to a budget per client IP and one of
// all clients (ClientWritesWithinBudget); past either it answers 2004 and writes nothing. What a call
// finds it need not write is given back. PutKey has a budget of its own.
//
// The service holds a coordinator client of its own (transactions), built from the same settings as
// the process's. Coordinator failures come back as errors with the coordinator's code; an exception
// while calling (a backend without transactions, a broken future) becomes 13207; nothing throws out.
//
// Region records: "/tarn/qz/regions/1_" + region id, region id "1_" + entity id + "_" + index. The
// records of entity E are exactly the keys "/tarn/qz/regions/1_1_" + E + "_" + decimal index (an
// optional "-"); a stored record that does not parse is 13203 "Parse region_status error." on every
// read, never a record of zeros.
//
// Version writes: every rewrite of region versions is a transaction of at most kMaxTxnOps puts, each compared
// with the mod_revision the record had when it was read. A record changed in between (a GC update, a
// SetRegionVersion, another entity update) makes the writer read again and recompute, at most
// kVersionRedos times while nothing of its own is committed; after that, or once part of it is, the
// caller gets 13228 "region version changed concurrently, please retry." and repeats. So no version
// increment is lost, and no version goes down except by an explicit SetRegionVersion.
//
// Entity lock: a GC update ("gc") and a snapshot ("snapshot") take "/tarn/qz/entity/lock/<entity>"
// only when absent, attached to a lease of kEntityLockTtl seconds that holds that key alone. Every
// request that does not keep the lock revokes its lease (refused because the lock is held, failed
// before or after taking it, a GC update at its end), which deletes the key only while it is still
// attached to that lease, so a release after the lease ran out never frees another request's lock. A
// snapshot whose first region has no record takes neither lease nor lock: its answer (that region's
// 13201, or 13228 while the lock is held) comes from reads. A client's ReleaseUpdateEntityVersionLock
// deletes the lock and revokes the lease it was attached to, and frees a snapshot lock only when this
// master granted its lease to that client's host. So the leases a client can make etcd keep are those
// of the snapshots that succeeded, for at most kEntityLockTtl seconds each.
//
// Version updates and slot migration: UpdateEntityVersion is admitted through the migration service
// (MigrateSlotsService::AdmitUnlessMigrating), which also admits migration runs; update_version_state_
// counts the running updates, so a takeover of a flag older than 10 s never clears it under the
// other.
//
// Threads: a handler holds the thread it runs on while it waits (the version mutex, the coordinator,
// the slot servers); every handler runs on a lane of the service's own (AddLanes), never on the RPC
// runtime's threads, so that clients' calls never hold the threads the peers' and the console's run on.
//
// Reads answered from their completion: GetRegion and QueryRegionVersion start their one coordinator
// read and return; the answer is built, and `done` run, on the thread the read completes on (the
// service client's completion thread), so the RPC thread that took the call, often an event loop
// serving other connections, is not held for the round trip.
//
// Thread safety: the coordinator routines and lookups run on any thread (brpc workers, the registry's
// pool) without a service lock. Serial numbers are guarded by region_sn_mtx_; version_mutex_
// serialises the entity version updates and SetEntityRegionsVersion, taken through a bounded VersionTurn.
#pragma once

#include <libcuckoo/cuckoohash_map.hh>

#include <boost/json/array.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/coordinator/client.h"
#include "common/coordinator/op.h"
#include "common/error.h"
#include "kv/tessaron/client_write_budget.h"
#include "kv/tessaron/gc_stub.h"
#include "kv/tessaron/gc_task_mgr.h"
#include "kv/tessaron/ks_stub.h"
#include "rpc/channel.h"
#include "rpc/server.h"
#include "kv/tessaron/space/region_map.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class SlotServerRegisterService;
namespace region_rpc {
class WriteCharge;
}  // namespace region_rpc

// The master's own key and value pair.
struct KeyValue {
  std::string key;
  std::string value;
};

// 13203 "entity_id can't be empty." or "entity_id is invalid parameter." unless the id is 1 to 128 bytes
// without "_", "/" or control bytes (an id becomes part of region ids and coordinator keys).
common::Error CheckEntityId(const std::string& entity_id);
// The longest region id that CheckRegionIdForKey lets through.
inline constexpr size_t kMaxRegionIdBytes = 256;
// 13203 "region_id is invalid parameter." unless `region_id` is three "_" fields, has no "/" and is at
// most kMaxRegionIdBytes long (the id becomes part of a coordinator key).
common::Error CheckRegionIdForKey(const std::string& region_id);
// "1_<E>_<index>": the stored id of region `index` of entity E.
std::string RegionIdOf(const std::string& entity_id, int32_t index);
// "/tarn/qz/regions/<p>_<p>_<E>": the key prefix of the records of entity E in pool p.
std::string EntityKeyPrefix(int64_t pool, const std::string& entity_id);
// Whether `key` is `entity_key_prefix` + "_" + a decimal index (an optional "-").
bool IsRecordUnderEntityPrefix(const std::string& key, const std::string& entity_key_prefix);
// Whether `key` is a region record of `entity_id` in `pool` ("/tarn/qz/regions/<p>_<p>_<E>_<index>").
bool IsEntityRegionKey(const std::string& key, int64_t pool, const std::string& entity_id);
// Whether `key` is any region record of `pool`.
bool IsRegionRecordKey(const std::string& key, int64_t pool);

// One answer of a chunk-scan result: space id, slot server "ip:port", its reply.
using RegionChunkAnswer = std::tuple<int, std::string, slotserverpb::GetResultOfRegionChunkAmountResponse>;
// One object per amount entry of every answer: slotserver, slot_sn, region_sn, chunk_amount,
// gc_chunk_amount, in this order.
boost::json::array RegionChunkInfoToJson(const std::vector<RegionChunkAnswer>& answers);

class RegionServiceImpl : public slotmasterpb::RegionService {
 public:
  // etcd takes 128 operations per list of a transaction; two of them go to the write fence (the nesting
  // of the transaction in the fenced one, and its writer key), so a batch is two smaller than etcd's.
  static constexpr size_t kMaxTxnOps = 126;
  // Transactions of one batch sent before the oldest one's answer is awaited.
  static constexpr size_t kTxnsInFlight = 8;
  static constexpr int64_t kRegionSnStep = 1000;
  // Client keys live under keys::kClientKeys: PutKey and GetKey put it before the client's key.
  static constexpr size_t kMaxClientKeyBytes = 512;
  // The most region indexes one CreateRegionBatch may name: one task must finish well inside the
  // pool's watchdog time-out.
  static constexpr int kMaxBatchRegions = 65536;
  // How long a creation waits for the space model to choose a space.
  static constexpr std::chrono::milliseconds kSelectSpaceTimeout{8000};

  // Threads of the lane of the calls answered from memory or from a completion (GetRegion,
  // QueryRegionVersion, ListSpacesInfo, GetSpacesCapacityInfo): each holds one only while it starts.
  static constexpr int kQuickLaneThreads = 8;
  // Puts this service's handlers on lanes of their own on `server` (rpc::Server::AddHandlerLane),
  // before it starts, so that no client's call holds the threads the peers' and the console's calls
  // run on, from whatever host it comes: UpdateRegionVersionForGc on one of qz_region_gc_max_running_calls
  // threads, the quick calls on one of kQuickLaneThreads, every other method on one of
  // qz_region_max_running_calls threads. Each lane runs at most qz_region_max_running_calls_per_client
  // calls of one client IP and queues at most qz_region_max_queued_calls calls, of them
  // qz_region_max_queued_calls_per_client of one client IP, serving the least busy callers first; past
  // that a call is answered 2004 before its request is parsed. The settings are read at every call
  // (0: no bound, one thread). 0, or -1 when a lane could not be added.
  static int AddLanes(rpc::Server* server);

  // Builds the service's own client from the coordinator type and address list; makes no call.
  RegionServiceImpl(std::string coordinator_type, std::string coordinator_addr);
  // Tests hand the client in.
  explicit RegionServiceImpl(std::shared_ptr<common::coordinator::Client> client);
  ~RegionServiceImpl() override;

  void set_slot_num(int32_t slot_num) { slot_num_ = slot_num; }
  void set_register_service(SlotServerRegisterService* service) { register_service_ = service; }
  common::coordinator::Client* client() const { return client_.get(); }

  // ---- coordinator routines ----
  // One transaction of at most kMaxTxnOps operations; the other arguments name the batch in the logs.
  common::Error CoordinatorBatchSliceOp(const std::vector<common::coordinator::Op>& ops,
                                        const std::string& entity_id, const std::string& op_name, int32_t index,
                                        const std::string& start_key, const std::string& end_key);
  // In list order, in consecutive transactions of kMaxTxnOps, up to kTxnsInFlight of them sent ahead of
  // the oldest answer; the first failed transaction is returned once those sent have answered (the
  // others stay committed).
  common::Error CoordinatorBatchPutOp(const std::vector<KeyValue>& kvs, const std::string& entity_id);
  common::Error CoordinatorBatchDelOp(const std::vector<std::string>& keys);
  common::Error DeleteKeyFromCoordinator(const std::string& key);
  common::Error DeleteRegionFromCoordinator(const std::string& prefix);
  common::Error DeletePrefixKeyFromCoordinator(const std::string& prefix);
  // Success with `value` untouched when the key is absent.
  common::Error GetKeyValueFromCoordinator(const std::string& key, std::string& value);
  // Through the registry's MasterDB.
  common::Error RecordRegionToCoordinator(const std::string& key, const std::string& value);
  // Queues the regions for deletion ("/tarn/qz/need_delete/region/<sn>" = slot), then deletes their
  // records; a failed queueing deletes nothing.
  common::Error RecordWillBeDeletedRegions(int64_t pool_id, const std::vector<RegionInfo>& regions);
  static void ToRegionStatus(const std::string& region_id, int64_t region_sn, int64_t region_size,
                             int64_t object_size, slotmasterpb::RegionStatus::State state,
                             slotmasterpb::RegionStatus* status, int32_t slot_sn, int64_t region_version);
  // Both entities back to "normal" GC and entity state, first failure returned.
  common::Error NormalSrcEntityTgtEntityRegion(const std::string& source_entity, const std::string& target_entity);
  // 1 while any UpdateEntityVersion runs, else 0.
  int32_t GetUpdateVersionState() const { return update_version_state_.load() > 0 ? 1 : 0; }
  // The calls that wait for or hold the entity version lock now (qz_region_version_max_waiting_calls).
  int VersionLockCalls() const { return version_waiters_.running(); }
  // The bulk reads that run now, and those that wait for their turn (kBulkReadsAtOnce).
  std::pair<int, int> BulkReads();

  // ---- region serial numbers ----
  // The next number; when it reaches the bound, the bound is raised by 1000 and written first. A failed
  // write keeps the old bound (the next call writes again) and abandons this number with its batch.
  common::Error AssignRegionSn(int64_t& sn);
  // Reloads the numbers on becoming leader: the stored bound becomes the last number handed out, and
  // the bound + 1000 is written (1000 on a new cluster). False when the bound cannot be read, parsed or
  // written.
  bool RestoreRegionSn();

  // ---- region record lookups ----
  // One record by its key: false with `err` filled when the read fails (the coordinator's code), the
  // key is absent (13201) or the record does not parse (13203).
  // `mod_revision` (when given) gets the record's revision, for a compared write.
  bool GetRegionInfoFromEtcd(const std::string& key, const std::string& region_id, int64_t* region_sn,
                             int64_t* region_size, int64_t* object_size, int64_t* region_version,
                             int32_t* slot_sn, slotmasterpb::Error* err, int64_t* mod_revision = nullptr);
  // One record by region id (pool 1): 13207, 13201 "region id does not exist.", 13203.
  common::Error GetRegionInfoFromEtcd(const std::string& region_id, RegionInfo* info);
  // One listed region of an entity as ReadListedRegions found it: its key, and its record (region_id
  // always set; mod_revision for a compared write) or in `err` what the key form of
  // GetRegionInfoFromEtcd answers for it alone (13201 "region key:" + key + ",does not exist.", 13203
  // "Parse region_status error.").
  struct ListedRegion {
    std::string key;
    RegionInfo info;
    int64_t mod_revision = 0;
    slotmasterpb::Error err;
  };
  // A range read of an entity's records takes at most this many keys per distinct listed index.
  static constexpr size_t kListedReadSpan = 2;
  // Reads of many records (a listed read past one transaction, a prefix read past kSmallRead keys), and
  // the slot-server rounds of calls that list that many regions, that run at once: their answers share
  // the service's one coordinator channel, and the slot servers, with every small call, and hundreds of
  // them at once held a light client's calls behind them for seconds. More wait their turn.
  static constexpr int kBulkReadsAtOnce = 8;
  // Whether a call that lists `distinct` regions is a bulk one: more than one transaction of gets.
  static bool IsBulk(size_t distinct) { return distinct > kMaxTxnOps; }
  // A prefix read is first asked for this many keys; one that finds more reads again, as a bulk read.
  static constexpr int64_t kSmallRead = 256;
  // Reads the records of the regions `indexes` names of `entity_id` (an id CheckEntityId accepts),
  // each distinct index once, into *found by index: one get for one index, one transaction of gets
  // for up to kMaxTxnOps; for more, one range read of the entity's records of at most kListedReadSpan
  // keys per index (a client that names many regions of an entity names most of them), and the
  // indexes past its last key in transactions of gets, kTxnsInFlight in flight. So a call costs what
  // it distinctly asks, in round trips and in records read, whatever the entity's size. False with
  // `err` filled when the coordinator fails (its code and message; 13207 on an exception); a missing
  // or unparsable record is no failure here: its entry holds the error.
  bool ReadListedRegions(const std::string& entity_id, const std::vector<int32_t>& indexes,
                         std::unordered_map<int32_t, ListedRegion>* found, slotmasterpb::Error* err);
  // Append the entity's records (sns) in key order.
  common::Error GetEntityRelatedRegionInfos(int64_t pool, const std::string& entity_id,
                                            std::vector<RegionInfo>& infos);
  common::Error GetEntityRelatedRegionSns(int64_t pool, const std::string& entity_id, std::vector<int64_t>& sns);
  // Replaces `sns` with the sn of every region record of pool 1.
  common::Error GetAllRegions(std::vector<int64_t>* sns);

  // ---- snapshot version lists ----
  // Clears and fills `versions`; an absent record is an empty list. `mod_revision` (when given) gets the
  // record's revision, 0 when absent, for the write that follows.
  common::Error GetSnapshotVersionsListFromCoordinator(const std::string& entity_id, std::vector<int64_t>& versions,
                                                       int64_t* mod_revision = nullptr);
  // Writes the list only if the record still has `read_revision` (0: still absent; below 0: whatever
  // it holds). A record changed in between sets *conflict (the caller reads again and redoes its
  // change) and writes nothing.
  common::Error PutSnapshotVersionsListToCoordinator(const std::string& entity_id,
                                                     const std::vector<int64_t>& versions, int64_t read_revision,
                                                     bool* conflict);
  static void DeleteSnapshotVersion(int64_t version, std::vector<int64_t>& versions);

  // ---- slot-server calls ----
  // Opens a stub for the address and enters it (the first of two racing creations stays in the table).
  common::Error CreateKsStub(const std::string& address, std::shared_ptr<KsStub>& stub);
  // The stub of the slot server that owns `slot` (13227 "no slotserver manage this slot" when none).
  common::Error GetKsStub(int32_t slot, std::shared_ptr<KsStub>& stub);
  common::Error GetKsStub(const std::string& address, std::shared_ptr<KsStub>& stub);
  // Synchronous; the slot server's 13153 (not found) and 13157 (being deleted) are success.
  common::Error CallSlotServerDeleteRegion(int32_t pool_id, int64_t region_sn, int32_t slot_sn);
  // One CreateSlotRegion per slot of the batch, all in flight together; waits for every answer. A
  // failed group fails the batch: every region of it is queued for deletion and the error recorded
  // last is returned.
  common::Error CallSlotServersCreateRegions(const std::string& entity_id, int64_t initial_version,
                                             int64_t region_size, const std::vector<RegionInfo>& regions);
  // Look the slot's stub up and start the batch call; the completion reports into the context. A
  // missing stub is returned and no completion will come.
  common::Error CallSlotServerBatchCreateRegion(int32_t slot, const std::vector<int64_t>& sns, int64_t region_size,
                                                int64_t initial_version, RegionBatchOpContext* ctx);
  common::Error CallSlotServerCopyEntityVersion(int32_t slot, const std::vector<RegionSnInfo>& pairs,
                                                int64_t copy_version, CopyRegionsVersionContext* ctx);
  common::Error CallSlotServerBatchQueryCapacity(int32_t slot, const std::vector<int64_t>& sns,
                                                 QueryCapacityContext* ctx, const std::string& capacity_type,
                                                 const std::vector<int64_t>& versions);
  common::Error CallSlotServerRollbackRegions(int32_t slot, const std::vector<int64_t>& sns, int64_t rollback_version,
                                              int64_t new_version, RollbackRegionsContext* ctx);
  // `entries`: how many listed entries each measurement of `params` stands for (KsStub).
  common::Error CallSlotServerGetRegionsVersionCapacity(int32_t slot,
                                                        const std::vector<RegionCapacityParameter>& params,
                                                        GetRegionsVersionCapacityContext* ctx, int32_t entries = 1);
  // The "ip:port" of the slot server that owns `slot`; empty when none does.
  std::string SlotOwnerAddress(int32_t slot) const;
  // Who owns a slot; tests give their own (the default asks the registration service).
  using SlotOwnerLookup = std::function<std::string(int32_t slot)>;
  void set_slot_owner_lookup_for_testing(SlotOwnerLookup lookup) { slot_owner_ = std::move(lookup); }
  static void DeleteFailedSnapshotVersion(int64_t last_entity_version, std::vector<int64_t>& versions);

  // ---- RPC methods (region_batch.cc) ----
  // Answers from the pool once the creation ran; refusals at once: 13212, 13205, 13235, 13203.
  void CreateRegionBatch(google::protobuf::RpcController* controller,
                         const slotmasterpb::CreateRegionBatchRequest* request,
                         slotmasterpb::CreateRegionBatchResponse* response, google::protobuf::Closure* done) override;
  // Queues every region of the entity for deletion and removes its records and index entries.
  void DeleteRegionBatch(google::protobuf::RpcController* controller,
                         const slotmasterpb::DeleteRegionBatchRequest* request,
                         slotmasterpb::DeleteRegionBatchResponse* response, google::protobuf::Closure* done) override;
  void ListSpacesInfo(google::protobuf::RpcController* controller, const slotmasterpb::ListSpacesInfoRequest* request,
                      slotmasterpb::ListSpacesInfoResponse* response, google::protobuf::Closure* done) override;
  // One entry per listed space in request order (the cluster as space 0 for an empty list), replied
  // once every answer is in; a failed answer gives the first failure's code and no entry.
  void GetSpacesCapacityInfo(google::protobuf::RpcController* controller,
                             const slotmasterpb::GetSpacesCapacityInfoRequest* request,
                             slotmasterpb::GetSpacesCapacityInfoResponse* response,
                             google::protobuf::Closure* done) override;
  void GetEntityVersionLockStatus(google::protobuf::RpcController* controller,
                                  const slotmasterpb::GetEntityVersionLockStatusRequest* request,
                                  slotmasterpb::GetEntityVersionLockStatusResponse* response,
                                  google::protobuf::Closure* done) override;
  // Deletes the entity's lock, whatever word it holds, and revokes the lease it was attached to; 13228
  // for the snapshot lock this master granted last to another host while that grant's lease holds it.
  // Success also when there is no lock.
  void ReleaseUpdateEntityVersionLock(google::protobuf::RpcController* controller,
                                      const slotmasterpb::ReleaseUpdateEntityVersionLockRequest* request,
                                      slotmasterpb::ReleaseUpdateEntityVersionLockResponse* response,
                                      google::protobuf::Closure* done) override;
  void GetKey(google::protobuf::RpcController* controller, const slotmasterpb::GetKeyRequest* request,
              slotmasterpb::GetKeyResponse* response, google::protobuf::Closure* done) override;
  void PutKey(google::protobuf::RpcController* controller, const slotmasterpb::PutKeyRequest* request,
              slotmasterpb::PutKeyResponse* response, google::protobuf::Closure* done) override;

  // ---- batch creation ----
  // The client write budget's answer to what a creation is about to write (ClientWritesWithinBudget
  // for the creation's caller): false once it has refused, with 2004 in the call's header.
  using CreationBudget = std::function<bool(const region_rpc::WriteCharge&)>;
  // One creation's turn among those of its entity: held from construction (which waits for the
  // creations of the entity before it) to destruction.
  class CreationTurn {
   public:
    CreationTurn(RegionServiceImpl* service, const std::string& entity_id);
    ~CreationTurn();
    CreationTurn(const CreationTurn&) = delete;
    CreationTurn& operator=(const CreationTurn&) = delete;

   private:
    RegionServiceImpl* const service_;
    const std::string entity_id_;
    std::shared_ptr<std::mutex> mutex_;
  };
  // Runs one creation on this thread, after the creations of the entity under way (CreationTurn),
  // under the task call deadline (Tessaron::RunUnderTaskDeadline);
  // `callback` gets its result (the code only) and the indexes it was charged for and did not write
  // (HandleCreateRegions).
  void CreateRegionsThread(int64_t space_id, const std::string& entity_id, int64_t region_size, int32_t region_count,
                           int64_t initial_version, const std::vector<int32_t>& region_indexes, CreationBudget budget,
                           std::function<void(common::Error, const std::vector<int32_t>& unwritten)> callback);
  // 13226 when a creation or deletion of the entity is under way.
  common::Error AddToCreatingEntities(const std::string& entity_id);
  void EraseFromCreatingEntities(const std::string& entity_id);
  bool IsCreating(const std::string& entity_id) const;
  // The whole creation of one batch (runs on the pool). Once it has read which regions exist it asks
  // `budget` (when given) for the distinct listed indexes it will create and the serial numbers'
  // bound, and nothing when none is new, so that a re-creation is never refused by the budget; a
  // refusal is 2004 with nothing written. *unwritten (when given) gets the indexes it was charged for
  // and did not write: every new one when it fails after the charge and before it hands them on to be
  // placed, else none.
  common::Error HandleCreateRegions(int64_t space_id, const std::string& entity_id, int64_t region_size,
                                    int32_t region_count, int64_t initial_version,
                                    const std::vector<int32_t>& region_indexes,
                                    std::vector<int32_t>* unwritten = nullptr,
                                    const CreationBudget& budget = nullptr);
  void SelectSpaceAndCreateRegions(const std::string& entity_key_prefix, slotmasterpb::Error* err,
                                   const std::string& entity_id, int32_t region_count, int64_t initial_version,
                                   int64_t region_size, std::vector<RegionInfo>& infos);
  common::Error DoCreateRegions(SpaceID space_id, const std::string& entity_id, int64_t initial_version,
                                int64_t region_size, std::vector<RegionInfo>& infos);
  common::Error RealCreateRegionsAndRecordMetaInfo(const std::string& entity_id, int64_t initial_version,
                                                   int64_t region_size, std::vector<RegionInfo>& infos);
  // What a creation stores for `infos` (their ids, sns, sizes and slots set), in the order it writes
  // them: per region its record ("/tarn/qz/regions/1_" + region id: a READY RegionStatus of version
  // initial_version, 1 when not above 0) into *records, and its serial-number index entry
  // ("/tarn/qz/region_sn/<sn>": the region id) into *index.
  static void CreationRecords(const std::vector<RegionInfo>& infos, int64_t initial_version,
                              std::vector<KeyValue>* records, std::vector<KeyValue>* index);
  // Region records first, then the serial-number index; a failed write queues every region for deletion.
  common::Error WriteRegionsInfoCoordinator(const std::vector<RegionInfo>& infos, int64_t initial_version,
                                            const std::string& entity_id);
  // The space for new regions and slots of it for `regions`; 13244-class failures of the space model,
  // or 13207 when it does not answer within kSelectSpaceTimeout.
  common::Error SyncSelectSpaceForNewRegions(SpaceID* space_id, std::vector<RegionInfo>& regions);
  void set_select_space_timeout_for_testing(std::chrono::milliseconds timeout) { select_space_timeout_ = timeout; }

  // ---- entity checks, spaces, chunk scan ----
  // Appends, in key order, the index of every region record of the entity whose records lie under
  // `entity_key_prefix` ("/tarn/qz/regions/1_1_" + entity id): exactly the keys prefix + "_" + decimal
  // index, so another entity's records ("vol10" for "vol1") never count. 13203 "key is invalid
  // parameter." for an index outside 32 bits.
  common::Error CheckEntityRelatedRegionsIfExist(const std::string& entity_key_prefix, std::vector<int32_t>& indexes);
  bool IsSpaceIdValid(SpaceID space_id);
  // Asks every slot server of every space to count its regions' chunks; answers are only logged.
  void ScanRegionChunk(int64_t region_chunk_limit);

  // ---- region and image queries (region_query.cc) ----
  // Every region record of pool 1 as stored; a record that does not parse is passed over and logged.
  void RegionList(google::protobuf::RpcController* controller, const slotmasterpb::ListRegionRequest* request,
                  slotmasterpb::ListRegionResponse* response, google::protobuf::Closure* done) override;
  // The record of "<any>_<entity>_<index>" with the region id as the caller gave it; 13201 when missing.
  void GetRegion(google::protobuf::RpcController* controller, const slotmasterpb::GetRegionRequest* request,
                 slotmasterpb::GetRegionResponse* response, google::protobuf::Closure* done) override;
  // The record's version; a missing record is -13201.
  void QueryRegionVersion(google::protobuf::RpcController* controller,
                          const slotmasterpb::QueryRegionVersionRequest* request,
                          slotmasterpb::QueryRegionVersionResponse* response, google::protobuf::Closure* done) override;
  // The version of the region a serial number names (through "/tarn/qz/region_sn/<sn>").
  void QueryRegionSnVersion(google::protobuf::RpcController* controller,
                            const slotmasterpb::QueryRegionSnVersionRequest* request,
                            slotmasterpb::QueryRegionSnVersionResponse* response,
                            google::protobuf::Closure* done) override;
  // The entity's records with region ids in the caller's pool; 13232 when the entity has no key at all.
  // No registration guard.
  void GetImage(google::protobuf::RpcController* controller, const slotmasterpb::GetImageRequest* request,
                slotmasterpb::GetImageResponse* response, google::protobuf::Closure* done) override;
  // The region version of the record at `key`: the coordinator's error, or 13201 when absent.
  common::Error GetRegionVersionFromCoordinator(const std::string& key, int64_t* version);
  // The console's reader by record key: the record's region sn; the version reader's errors, and 13203
  // for a record that does not parse.
  common::Error GetRegionSnFromCoordinator(const std::string& key, int64_t* value);
  // The console's lookup by serial number: the stored region id and its record's version; 13203 when
  // the index holds no three-part region id.
  common::Error QueryRegionVersionByRegionSn(int64_t region_sn, std::string& region_id, int64_t* version);
  // Describes the record at `key` in `err` (13203 with its state, 13201 when absent).
  void GetKeyAndFillErrorMsg(const std::string& key, slotmasterpb::Error* err);

  // ---- region and entity versions, GC updates, snapshots (region_versions.cc) ----
  // The steady clock (ns) of the update-version flag; tests move it.
  void set_update_version_clock_for_testing(std::function<int64_t()> now) { update_version_clock_ = std::move(now); }
  // The steady clock (ns) of the client-key write budgets; tests move it. Set before serving.
  void set_client_key_clock_for_testing(std::function<int64_t()> now) { client_key_budget_.set_clock(std::move(now)); }
  // The steady clock (ns) of the budget of the other writing calls; tests move it. Set before serving.
  void set_client_write_clock_for_testing(std::function<int64_t()> now) {
    client_write_budget_.set_clock(std::move(now));
  }
  // Entries of the tables the calls leave by member name (budgets: their client addresses), for tests
  // that compare them before and after.
  std::map<std::string, size_t> table_sizes() const {
    const auto locked = [](std::mutex& mtx, const auto& table) {
      std::lock_guard<std::mutex> lock(mtx);
      return table.size();
    };
    return {
        {"snapshot_holders_", locked(snapshot_holders_mtx_, snapshot_holders_)},
        {"region_read_calls_", locked(region_read_mtx_, region_read_calls_)},
        {"creating_entities_", locked(creating_entities_mtx_, creating_entities_)},
        {"ks_stubs_", ks_stubs_.size()},
        {"client_key_budget_", client_key_budget_.clients()},
        {"client_write_budget_", client_write_budget_.clients()},
    };
  }
  static constexpr int kVersionRedos = 3;
  static constexpr int kSnapshotListTries = 3;
  static constexpr int64_t kEntityLockTtl = 20;
  static constexpr std::chrono::seconds kUpdateVersionTakeover{10};

  // One region record as read for a compared rewrite.
  struct RegionRecord {
    std::string key;
    RegionInfo info;
    int64_t mod_revision = 0;
  };

  // Rewrites one record with `new_version` (state READY, empty host), compared with `mod_revision`.
  // A record changed since that read sets *changed and writes nothing.
  common::Error UpdateRegionVersion(const std::string& region_key, const std::string& region_id, int64_t region_sn,
                                    int64_t region_size, int64_t object_size, int64_t new_version, int32_t slot_sn,
                                    int64_t mod_revision, bool* changed);
  // Rewrites `regions` with `version` (object sizes as read), in request order, one compared
  // transaction per kMaxTxnOps records (a record named twice is written once). A lost compare sets *changed and
  // stops; *committed tells whether an earlier transaction went through.
  common::Error WriteRegionVersions(const std::vector<RegionRecord>& regions, int64_t version,
                                    const std::string& entity_id, bool* changed, bool* committed);
  // Sets `version` on the request's regions (the end of a rollback) once it has its turn at the
  // version mutex (VersionTurn, for `controller`'s caller); the lookup's code on a failed read, 2004
  // (rpc::ELIMIT) only when refused its turn, with nothing written.
  common::Error SetEntityRegionsVersion(google::protobuf::RpcController* controller,
                                        const slotmasterpb::GetEntityRollbackStatusRequest* request,
                                        slotmasterpb::Error* err, int64_t version);
  void SetRegionVersion(google::protobuf::RpcController* controller,
                        const slotmasterpb::SetRegionVersionRequest* request,
                        slotmasterpb::SetRegionVersionResponse* response, google::protobuf::Closure* done) override;
  // Moves the named regions to their maximum + 1 and answers the maximum; 13230 while migrating, 13228
  // while another update started less than 10 s ago.
  void UpdateEntityVersion(google::protobuf::RpcController* controller,
                           const slotmasterpb::UpdateEntityVersionRequest* request,
                           slotmasterpb::UpdateEntityVersionResponse* response, google::protobuf::Closure* done) override;
  // Raises one region's version by version_inc + 1 under the entity lock ("gc").
  void UpdateRegionVersionForGc(google::protobuf::RpcController* controller,
                                const slotmasterpb::UpdateRegionVersionForGcRequest* request,
                                slotmasterpb::UpdateRegionVersionForGcResponse* response,
                                google::protobuf::Closure* done) override;
  // Under the entity lock ("snapshot", kept on success until its lease ends or a release): moves the
  // regions to their maximum + 1, answers the maximum and records it in the snapshot list.
  void UpdateEntityVersionForSnapshot(google::protobuf::RpcController* controller,
                                      const slotmasterpb::UpdateEntityVersionForSnapshotRequest* request,
                                      slotmasterpb::UpdateEntityVersionForSnapshotResponse* response,
                                      google::protobuf::Closure* done) override;
  // Removes a version from the entity's snapshot list.
  void DeleteEntityVersion(google::protobuf::RpcController* controller,
                           const slotmasterpb::DeleteEntityVersionRequest* request,
                           slotmasterpb::DeleteEntityVersionResponse* response, google::protobuf::Closure* done) override;

  // ---- GC stop, rollback, copy, capacity queries, chunk-scan results (region_entity_ops.cc) ----
  // How often a fan-out looks at its outstanding calls (tests shorten it).
  // Stops the GC tasks that GC servers run on the regions, one request per GC server, all in flight
  // together; blocks until every GC server answered. The failure recorded last with "stop gc failed".
  common::Error StopEntityRelatedGCTasksBatch(int32_t pool_id, const std::string& entity_id,
                                              const std::vector<int64_t>& region_sns);
  // The regions grouped by the GC server running their tasks; regions no space holds are left out.
  void GetGcServersAndRegionsWillStopGC(const std::vector<int64_t>& region_sns, std::vector<GCServersRegions>& groups);
  common::Error GetGCStub(const std::string& address, std::shared_ptr<GcStub>& stub);
  // A stub that fails to open stays out of the table; of two racing creations the first stays in it.
  common::Error CreateGCStub(const std::string& address, std::shared_ptr<GcStub>& stub);
  // Starts one stop call; an error means no call was made and no completion will reach `ctx`.
  common::Error CallGCServerStopGCTasksBatch(const std::string& address, int32_t pool_id,
                                             std::vector<int64_t> region_sns, StopGCTasksBatchContext* ctx);

  // Marks the entity "rollbacking" and answers its highest region version + 1; 13258 (status left as
  // it was) when the index count is not the entity's region count.
  void StartEntityRollback(google::protobuf::RpcController* controller,
                           const slotmasterpb::StartEntityRollbackRequest* request,
                           slotmasterpb::StartEntityRollbackResponse* response,
                           google::protobuf::Closure* done) override;
  // One round of a rollback: GC stopped once, every region sent to its slot server; when all report
  // finished the regions get new_version + 1 and the entity is "normal" again. The request's
  // "<rollback_version>,<new_version>" is kept under keys::kEntityRollback, so a later request on a
  // "normal" entity (also on another leader) is answered ROLLBACK_FINISH only for that rollback.
  void GetEntityRollbackStatus(google::protobuf::RpcController* controller,
                               const slotmasterpb::GetEntityRollbackStatusRequest* request,
                               slotmasterpb::GetEntityRollbackStatusResponse* response,
                               google::protobuf::Closure* done) override;
  // Copies a version of the source's regions into the target's (index by index) with GC stopped on
  // both; GC runs again on both once every target region reported its copy finished.
  void CopyEntityVersion(google::protobuf::RpcController* controller,
                         const slotmasterpb::CopyEntityVersionRequest* request,
                         slotmasterpb::CopyEntityVersionResponse* response, google::protobuf::Closure* done) override;
  // Stops GC on the entity's named regions (each read and stopped once, however often it is listed)
  // and marks it "gc_stopped" (nothing when it already is).
  // `may_act` is asked once the regions are read, before anything is stopped or written; when it
  // answers false nothing is, and the error in `err` comes back.
  common::Error StopEntityRegionsGC(const slotmasterpb::CopyEntityVersionRequest* request,
                                    const std::string& entity_id, slotmasterpb::Error* err, int64_t pool_id,
                                    const std::function<bool()>& may_act);
  // Pairs source and target regions, grouped by the target region's slot: one pair per distinct index
  // (in the order of first listing), its `entries` the times it is listed.
  common::Error GetSrcTgtEntityRegionSnInfo(const slotmasterpb::CopyEntityVersionRequest* request,
                                            const std::string& source_entity_id, const std::string& target_entity_id,
                                            std::unordered_map<int, std::vector<RegionSnInfo>>& plan,
                                            slotmasterpb::Error* err);
  // The capacity of the named regions at the request's versions; kFinish when every region finished,
  // kProcessing otherwise (a region in error on its slot server has not finished). Every listed entry
  // is one measurement and counts in the capacity and the finished count, but entries that ask the same
  // (the same region, and for a clone the same clone version and source region) are read and sent once.
  void ComputerEntityVersionsCapacity(google::protobuf::RpcController* controller,
                                      const slotmasterpb::ComputerEntityVersionsCapacityRequest* request,
                                      slotmasterpb::ComputerEntityVersionsCapacityResponse* response,
                                      google::protobuf::Closure* done) override;
  // The capacity of all regions of an entity (0 for a pool other than 1: regions live under pool 1).
  common::Error QueryCloudDiskCapacity(int64_t pool_id, const std::string& entity_id, int64_t* capacity,
                                       const std::string& type);
  common::Error QueryRegionCapacity(const std::string& region_id, int64_t* capacity, const std::string& type);
  // The chunk counts every slot server has found so far, one header and table per space.
  void GetScanRegionChunkResult(std::string* result);

 private:
  // Whether PutKey may store `value` at client key `key`: the value within qz_client_key_max_value_bytes,
  // and the key one that exists or fewer than qz_client_key_max_count are stored. False with the
  // refusal (13203) or the coordinator's failure in `header`.
  bool ClientKeyFits(const std::string& key, const std::string& value, slotmasterpb::ResponseHeader* header);
  // Whether `client` (an IP) may write `bytes` of client keys now: a budget per client of
  // qz_client_key_write_bytes_per_sec and one of all clients together of
  // qz_client_key_total_write_bytes_per_sec, each refilled continuously and holding at most one second's
  // worth or one largest value (qz_client_key_max_value_bytes). A write passes when both budgets hold it
  // (one larger than a burst when it is full, leaving it in debt) and is charged to both. False with 2004 in
  // `header` (nothing is charged to either).
  bool ClientKeyWriteWithinBudget(const std::string& client, uint64_t bytes, slotmasterpb::ResponseHeader* header);
  // Whether the call of `controller` may make the master write `charge`'s bytes to the coordinator now:
  // a budget per client IP of qz_client_write_bytes_per_sec and one of all clients together of
  // qz_client_total_write_bytes_per_sec (ClientWriteBudget), each holding one second's worth. False
  // with 2004 and the setting's name in `header` (nothing charged); the refusal's warning names
  // `method`. Every region service call that writes asks before its first write; an in-process call
  // (no connection) counts as the client "0.0.0.0".
  bool ClientWritesWithinBudget(google::protobuf::RpcController* controller, const char* method,
                                const region_rpc::WriteCharge& charge, slotmasterpb::ResponseHeader* header);
  // The same for the GC's version updates (UpdateRegionVersionForGc), charged to a budget of their own
  // of the same rates (gc_update_budget_): the clients' writes never refuse them, nor they the clients'.
  bool GcUpdateWritesWithinBudget(google::protobuf::RpcController* controller, const region_rpc::WriteCharge& charge,
                                  slotmasterpb::ResponseHeader* header);
  // Charges `budget`; past it 2004 in `header`, whose text says "<callers> write ..." for the total.
  bool WritesWithinBudget(ClientWriteBudget* budget, google::protobuf::RpcController* controller, const char* method,
                          const char* callers, const region_rpc::WriteCharge& charge,
                          slotmasterpb::ResponseHeader* header);
  // Gives the caller back the part of a passed charge of `charged` bytes that its call did not write
  // (`kept` bytes written), for a call whose writes depend on what it finds (a rollback poll).
  void RefundClientWrites(google::protobuf::RpcController* controller, uint64_t charged, uint64_t kept);
  // The client write budget's rates and bursts from the settings now.
  static ClientWriteBudget::Limits ClientWriteLimits();
  // Whether the entity has at least one region record; false with 13201 (or the coordinator's failure)
  // in `header`.
  bool EntityHasRegions(const std::string& entity_id, slotmasterpb::ResponseHeader* header);
  // One RegionList or GetImage call of a client, counted while it lives, per client and over all
  // clients: held() is false (nothing counted) when the client already had qz_region_list_max_calls_
  // per_client under way, or all clients together qz_region_read_max_calls.
  class RegionReadSlot {
   public:
    RegionReadSlot(RegionServiceImpl* service, std::string client);
    ~RegionReadSlot();
    RegionReadSlot(const RegionReadSlot&) = delete;
    RegionReadSlot& operator=(const RegionReadSlot&) = delete;
    bool held() const { return held_; }
    // When not held: answers 2004 with the reason in `header`, logs it (rate-limited) and returns true.
    bool Refused(const char* method, const std::string& caller, slotmasterpb::ResponseHeader* header) const;

   private:
    RegionServiceImpl* service_;
    std::string client_;
    bool held_ = false;
    std::string refusal_;
  };

  // A call's turn at version_mutex_, which serialises the entity version rewrites (StartEntityRollback,
  // the end of a rollback, UpdateEntityVersion). It waits for the mutex only while fewer than
  // qz_region_version_max_waiting_calls calls wait for or hold it, and fewer than a quarter of those
  // from the caller's IP (an IP with none waiting and none refused in the last second, a refusal only
  // for a full reserve aside, may pass the total by a quarter of it): each waiting call holds a thread
  // of the service's lane, so a flood of them would otherwise hold the lane's threads, the light
  // clients' reserve with them, for as long as all the calls before them take. Past it the call is
  // refused at once.
  class VersionTurn {
   public:
    VersionTurn(RegionServiceImpl* service, google::protobuf::RpcController* controller);
    ~VersionTurn();
    VersionTurn(const VersionTurn&) = delete;
    VersionTurn& operator=(const VersionTurn&) = delete;
    bool held() const { return lock_.owns_lock(); }
    // When not held: answers 2004 with the reason in `err`, logs it (rate-limited) and returns true.
    bool Refused(const char* method, const std::string& caller, slotmasterpb::Error* err) const;

   private:
    RegionServiceImpl* service_;
    uint32_t address_ = 0;
    bool counted_ = false;
    std::string refusal_;
    std::unique_lock<std::mutex> lock_;
  };

  // A bulk read's turn (kBulkReadsAtOnce): held from construction, which waits for one, to destruction.
  // A thread that holds one already takes none (a bulk call's reads run in its own turn).
  class BulkReadTurn {
   public:
    explicit BulkReadTurn(RegionServiceImpl* service);
    ~BulkReadTurn();
    BulkReadTurn(const BulkReadTurn&) = delete;
    BulkReadTurn& operator=(const BulkReadTurn&) = delete;

   private:
    RegionServiceImpl* const service_;
    bool nested_ = false;
  };
  // Every key under `prefix`, as one prefix read answers (throws as Future::Get does): first at most
  // kSmallRead keys; when there are more, again in full, in a bulk read's turn.
  common::coordinator::RangeResult ReadPrefix(const std::string& prefix);

  // Until `ctx` has no call outstanding (each completion's Finish ends the wait at 0).
  void WaitBatch(BatchContextBase& ctx) const;
  // Reads every record under `prefix`, keeps those `keep` accepts, parsed.
  common::Error ReadRegionRecords(const std::string& prefix, const std::function<bool(const std::string&)>& keep,
                                  std::vector<slotmasterpb::RegionStatus>* records, const char* log_prefix);
  // Reads the record at `key` and writes it with the version `version_of` gives for what was read (false
  // from it ends the call with the error it set), compared; a record changed in between is read again,
  // at most kVersionRedos times. `read_point` names a sync point between the read and the write.
  // False with `err` filled on a failure (the lookup's error, 13228 when the record kept changing).
  bool RewriteRegion(const std::string& key, const std::string& region_id,
                     const std::function<bool(const RegionInfo& read, int64_t* version, slotmasterpb::Error* err)>&
                         version_of,
                     const char* read_point, RegionInfo* read, int64_t* written, slotmasterpb::Error* err);
  // Reads the entity's regions named by `indexes` (ReadListedRegions: each distinct one once) and writes
  // them all with the version `version_of` gives for their maximum (0 when all are lower), redoing both
  // on a lost compare; the first listed region without a usable record fails the call with its lookup's
  // error, before anything is written. `object_size` says whether the records keep their object_size (a
  // snapshot writes 0). False with `err` filled on a failure (the lookup's error, 13228 when records kept
  // changing, the write's error). *wrote, when given, becomes true once anything may have been written.
  enum class ObjectSize { kKept, kZero };
  bool RewriteEntityRegions(const std::string& entity_id, const google::protobuf::RepeatedField<int32_t>& indexes,
                            const std::function<bool(int64_t max, int64_t* version)>& version_of,
                            ObjectSize object_size, int64_t* max_version, slotmasterpb::Error* err,
                            bool* wrote = nullptr);
  // Takes the entity lock for `holder` with a new lease (*lease_id, 0 when none was granted): true when
  // taken; false with *held (another holder) or with `err` filled (the coordinator's code; 13207 on an
  // exception), the lease revoked again. `region_sn` names the GC update's region in its log lines (0
  // for a snapshot).
  bool TakeEntityLock(const std::string& entity_id, const char* holder, int64_t region_sn, int64_t* lease_id,
                      bool* held, slotmasterpb::Error* err);
  // Revokes `lease_id`, which deletes the lock only while it is attached to that lease.
  void ReleaseEntityLock(const std::string& entity_id, int64_t lease_id);
  // Revokes a lease of the entity lock at `key` (each holds that key alone); a failure is logged and
  // leaves the key to the lease's end.
  void RevokeEntityLockLease(const std::string& key, int64_t lease_id);
  // Whether the entity lock at `key` is held (the key exists); false with `header` filled when the
  // read fails.
  bool EntityLockHeld(const std::string& key, bool* held, slotmasterpb::ResponseHeader* header);
  // The snapshot lock this master granted last for an entity: the caller's host and the lease. A
  // client's release frees only the lock of the lease granted to it, so a release that comes after its
  // own lease ran out never frees a newer snapshot's lock.
  struct SnapshotLockHolder {
    std::string caller_host;
    int64_t lease_id = 0;
    std::chrono::steady_clock::time_point taken;
  };
  void RecordSnapshotLockHolder(const std::string& entity_id, const std::string& caller_host, int64_t lease_id);
  void ForgetSnapshotLockHolder(const std::string& entity_id, int64_t lease_id);
  std::optional<SnapshotLockHolder> SnapshotLockHolderOf(const std::string& entity_id);
  common::Error RecordCurrentMaxRegionSn();
  common::Error BatchOp(bool put, const std::vector<KeyValue>& kvs, const std::vector<std::string>& keys,
                        const std::string& entity_id);
  // The answer of one sent transaction of `ops` (sent once more when its outcome is unknown); `head`
  // names it in the logs.
  common::Error FinishSlice(const std::vector<common::coordinator::Op>& ops,
                            common::coordinator::future::Future<common::coordinator::OpResult> answer,
                            const std::string& head);

  int32_t slot_num_ = 0;
  SlotServerRegisterService* register_service_ = nullptr;  // not owned
  std::string coordinator_type_;
  std::string coordinator_addr_;
  std::shared_ptr<common::coordinator::Client> client_;

  std::mutex region_sn_mtx_;
  int64_t current_region_sn_ = 0;
  int64_t max_region_sn_ = 0;

  // The stub maps start small and grow with the servers (at its default size one holds 13 MB).
  static constexpr size_t kInitialStubs = 64;
  libcuckoo::cuckoohash_map<std::string, std::shared_ptr<KsStub>> ks_stubs_{kInitialStubs};
  rpc::ChannelOptions channel_options_;
  SlotOwnerLookup slot_owner_;

  std::mutex bulk_reads_mtx_;
  std::condition_variable bulk_reads_cv_;  // a turn freed
  int bulk_reads_ = 0;                     // turns held; guarded by bulk_reads_mtx_
  int bulk_reads_waiting_ = 0;             // reads waiting for one; guarded by bulk_reads_mtx_

  mutable std::mutex creating_entities_mtx_;
  std::set<std::string> creating_entities_;  // guarded by creating_entities_mtx_
  // The creations of each entity holding or waiting for its turn (CreationTurn); entries only while any.
  struct CreationTurns {
    std::shared_ptr<std::mutex> mutex;
    int users = 0;
  };
  std::mutex creation_turns_mtx_;
  std::map<std::string, CreationTurns> creation_turns_;  // guarded by creation_turns_mtx_
  std::chrono::milliseconds select_space_timeout_ = kSelectSpaceTimeout;

  // The running UpdateEntityVersion calls and when the latest took the flag (steady clock, ns); taken
  // and left under update_flag_mtx_.
  std::mutex update_flag_mtx_;
  std::function<int64_t()> update_version_clock_;  // set before serving; the steady clock when empty
  std::atomic<int32_t> update_version_state_{0};
  std::atomic<int64_t> update_version_start_{0};
  std::mutex version_mutex_;
  rpc::RunningCalls version_waiters_;  // the calls that wait for or hold version_mutex_ (VersionTurn)

  mutable std::mutex snapshot_holders_mtx_;
  std::map<std::string, SnapshotLockHolder> snapshot_holders_;  // guarded by snapshot_holders_mtx_

  libcuckoo::cuckoohash_map<std::string, std::shared_ptr<GcStub>> gc_stubs_{kInitialStubs};
  // PutKey's bytes of client keys, per client IP and over all clients.
  ClientWriteBudget client_key_budget_;
  // The bytes every other writing call makes the master write, per client IP and over all clients.
  ClientWriteBudget client_write_budget_;
  // The bytes UpdateRegionVersionForGc makes the master write, per caller IP and over all of them.
  ClientWriteBudget gc_update_budget_;
  // RegionList and GetImage calls under way per client IP (entries only while non-zero) and in all.
  mutable std::mutex region_read_mtx_;
  std::unordered_map<std::string, uint64_t> region_read_calls_;  // guarded by region_read_mtx_
  uint64_t region_read_total_ = 0;                                // guarded by region_read_mtx_
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
