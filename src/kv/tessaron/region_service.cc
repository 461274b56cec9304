// The master's region service: state and the routines every region operation stands on; see
// region_service.h.
#include "kv/tessaron/region_service.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <exception>
#include <sstream>
#include <utility>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "common/coordinator/builder.h"
#include "common/coordinator/future.h"
#include "common/log/bytes_for_log.h"
#include "common/sync_point.h"
#include "errno.pb.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/region_handlers.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_conf.h"
#include "rpc/runtime.h"
#include "rpc/server.h"
#include "kv/tessaron/write_outcome.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;

namespace {

// Counted in bytes, not characters, and inclusive: an id of 128 bytes passes CheckEntityId, one of
// 129 is refused. An id with multi-byte characters therefore reaches the limit with fewer than 128
// of them.
constexpr size_t kMaxEntityIdBytes = 128;
// Stands where an entity id would in the log heads of batches that belong to no single entity.
// BatchOp puts it only into log text, so it forms no part of any key.
constexpr char kDeleteQueueEntity[] = "NEED_TO_DELETE_REGION_PREFIX";

// The coordinator's code is passed on unchanged, so callers meet coordinator codes and this
// service's own codes in the same error type. The message goes through a C string and would end at
// a zero byte.
common::Error FromCoordinator(const coord::Error& error) {
  return common::Error(error.Code(), error.Message().c_str());
}

std::string CodeAndMessage(const coord::Error& error) {
  return "code=" + std::to_string(error.Code()) + ", msg=" + error.Message();
}

// One code for a coordinator call that threw or gave no usable answer, which lets a caller tell it
// from an error the coordinator itself returned (FromCoordinator keeps that one's code).
common::Error Raised(const std::string& text) {
  return common::Error(error::kQzTessaronGetWriteDataFromCoodinatorException, text.c_str());
}

// The key goes only to the log; the returned message is a fixed text, so a caller that needs the
// key in its answer has to add it.
common::Error ParseError(const std::string& key) {
  TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
      << "Parse region_status error, region: " << key;
  return common::Error(error::kQzInvalidParameters, "Parse region_status error.");
}

// For log lines: {3, 7} becomes "3, 7, " with the separator left at the end, and an empty list
// becomes an empty string.
std::string VersionsText(const std::vector<int64_t>& versions) {
  std::string text;
  for (int64_t version : versions) text += std::to_string(version) + ", ";
  return text;
}

// "<prefix><index>" with a decimal index, an optional leading "-".
bool EndsWithIndex(const std::string& key, size_t from) {
  // Skips a single sign: "-5" passes, while "--5" fails on its second dash, since only digits may
  // follow.
  if (from < key.size() && key[from] == '-') ++from;
  // A key that stops at the prefix, or at the "-", has no index. Without this line all_of over the
  // empty rest would be true and such a key would count as a record.
  if (from >= key.size()) return false;
  return std::all_of(key.begin() + static_cast<std::ptrdiff_t>(from), key.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Pool 1 is fixed here: RegionIdOf("vol", 3) is "1_vol_3". A negative index gives "1_vol_-3", a
// form EndsWithIndex accepts as well.
std::string RegionIdOf(const std::string& entity_id, int32_t index) {
  return "1_" + entity_id + "_" + std::to_string(index);
}

// The pool stands twice, once for the key and once as the first part of the region id: pool 1 and
// entity "vol" give keys::kRegions + "1_1_vol". There is no closing underscore, so a prefix read
// with this string also returns the records of "vol2", and its callers filter the keys they get.
std::string EntityKeyPrefix(int64_t pool, const std::string& entity_id) {
  return keys::kRegions + std::to_string(pool) + "_" + std::to_string(pool) + "_" + entity_id;
}

// The added underscore keeps entities apart whose ids begin alike. For the prefix ending in
// "1_1_vol", the key ending in "1_1_vol_3" is a record, "1_1_vol2_3" differs at the underscore,
// and "1_1_vol_" has no index. A key shorter than the prefix simply compares unequal.
bool IsRecordUnderEntityPrefix(const std::string& key, const std::string& entity_key_prefix) {
  const std::string prefix = entity_key_prefix + "_";
  return key.compare(0, prefix.size(), prefix) == 0 && EndsWithIndex(key, prefix.size());
}

// The underscore is refused because it separates pool, entity and index in region ids and record
// keys: IsRegionRecordKey relies on the last one ending the entity id. Slashes and control
// characters are refused with the same message as an id that is too long; only the empty id has a
// message of its own.
common::Error CheckEntityId(const std::string& entity_id) {
  if (entity_id.empty()) return common::Error(error::kQzInvalidParameters, "entity_id can't be empty.");
  const bool bad = entity_id.size() > kMaxEntityIdBytes ||
                   std::any_of(entity_id.begin(), entity_id.end(), [](char c) {
                     // Where char is signed, a byte of 0x80 or more would be negative and fall
                     // under the 0x20 test. Through unsigned char it is compared as 128 to 255 and
                     // accepted, so UTF-8 ids pass.
                     const unsigned char u = static_cast<unsigned char>(c);
                     return c == '_' || c == '/' || u < 0x20 || u == 0x7F;
                   });
  if (bad) return common::Error(error::kQzInvalidParameters, "entity_id is invalid parameter.");
  return common::Error();
}

// For ids that become part of a record key. The length is tested first, so an overlong id is
// neither searched nor split; an id of exactly kMaxRegionIdBytes still passes. Three parts is the
// shape RegionIdOf builds, as in "1_vol_3", but the parts themselves are not checked here.
common::Error CheckRegionIdForKey(const std::string& region_id) {
  if (region_id.size() > kMaxRegionIdBytes || region_id.find('/') != std::string::npos ||
      region_rpc::SplitRegionId(region_id).size() != 3) {
    return common::Error(error::kQzInvalidParameters, region_rpc::kInvalidRegionIdMsg);
  }
  return common::Error();
}

bool IsEntityRegionKey(const std::string& key, int64_t pool, const std::string& entity_id) {
  return IsRecordUnderEntityPrefix(key, EntityKeyPrefix(pool, entity_id));
}

// Recognises a record of any entity of the pool, where IsEntityRegionKey needs the entity's id.
// For pool 1 and a key ending in "1_1_vol_3", the prefix ends after "1_1_", the last underscore
// stands before the 3, so the entity is "vol" and the index "3".
bool IsRegionRecordKey(const std::string& key, int64_t pool) {
  const std::string prefix = keys::kRegions + std::to_string(pool) + "_" + std::to_string(pool) + "_";
  if (key.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t last = key.rfind('_');
  // The prefix itself ends in an underscore, so a key without an index finds that one. Without the
  // second test the length passed to substr below would wrap around, and prefix + "7" would pass
  // as entity "7" with index 7.
  if (last == std::string::npos || last < prefix.size()) return false;
  const std::string entity = key.substr(prefix.size(), last - prefix.size());
  // An empty entity, as in prefix + "_3", is refused by CheckEntityId, as is one with a character
  // no entity id may hold.
  return CheckEntityId(entity).Ok() && EndsWithIndex(key, last + 1);
}

RegionServiceImpl::RegionServiceImpl(std::string coordinator_type, std::string coordinator_addr)
    : coordinator_type_(std::move(coordinator_type)), coordinator_addr_(std::move(coordinator_addr)) {
  // Built from the members, not from the parameters: those were moved from in the initializer list
  // and no longer hold the type and address.
  client_ = coord::Builder(coordinator_type_, coordinator_addr_).NewClient();
}

// Uses a client that already exists and leaves the type and address members empty. The tests hand
// in their fake coordinator this way.
RegionServiceImpl::RegionServiceImpl(std::shared_ptr<coord::Client> client) : client_(std::move(client)) {}

RegionServiceImpl::~RegionServiceImpl() = default;

namespace {

// Reads the setting again at each call, and caps it at INT_MAX: a configured 5000000000 becomes
// 2147483647 instead of wrapping to some other, possibly negative, int.
int RunningCallsSetting(uint64_t common::Configs::*member) {
  const uint64_t value = MasterConfig::GetInstance()->Setting(member);
  return static_cast<int>(std::min<uint64_t>(value, INT_MAX));
}

}  // namespace

namespace {

// The bounds every lane of the region service shares: its queue, in all and per client IP.
rpc::HandlerLaneOptions RegionLane(const char* name, std::function<int()> threads) {
  rpc::HandlerLaneOptions options;
  options.name = name;
  options.what = "service " + slotmasterpb::RegionService::descriptor()->full_name();
  // The bounds are handed over as functions rather than numbers, so that whoever asks for a bound
  // gets the setting's value of that moment and not the one from when the lane was made.
  options.threads = std::move(threads);
  options.running_per_address = [] {
    return RunningCallsSetting(&common::Configs::qz_region_max_running_calls_per_client);
  };
  options.queued = [] { return RunningCallsSetting(&common::Configs::qz_region_max_queued_calls); };
  options.queued_per_address = [] {
    return RunningCallsSetting(&common::Configs::qz_region_max_queued_calls_per_client);
  };
  // Setting names for the refusal texts. The flood test tells a queue refusal from other failures
  // by finding this name in the error text, so a rename of the setting has to be made in both
  // places.
  options.queued_name = "qz_region_max_queued_calls";
  options.queued_per_address_name = "qz_region_max_queued_calls_per_client";
  return options;
}

}  // namespace

// Registers three lanes, each with its own bound on running calls but with the same queue settings
// from RegionLane. A lane that can't be added ends it with -1 and the later ones are not tried, so
// the caller must take any nonzero result as a failed setup. The flood test calls it after
// AddService and before Start.
int RegionServiceImpl::AddLanes(rpc::Server* server) {
  const std::string service = slotmasterpb::RegionService::descriptor()->full_name();
  // The storage side's GC version updates wait behind no client's call: a flood of clients, from
  // whatever host, takes none of their threads (each caller still takes its turn among them).
  if (server->AddHandlerLane(service, {"UpdateRegionVersionForGc"},
                             RegionLane("region_gc", [] {
                               return RunningCallsSetting(&common::Configs::qz_region_gc_max_running_calls);
                             })) != 0) {
    return -1;
  }
  // Answered from memory or from a completion: they hold a thread only while they start.
  if (server->AddHandlerLane(service, {"GetRegion", "QueryRegionVersion", "ListSpacesInfo", "GetSpacesCapacityInfo"},
                             RegionLane("region_quick", [] { return kQuickLaneThreads; })) != 0) {
    return -1;
  }
  // The lane of the methods the two lists above don't name. StartEntityRollback is one of them:
  // the flood test looks up its lane and finds it running as many calls as
  // qz_region_max_running_calls lets it.
  return server->AddHandlerLane(service, {}, RegionLane("region", [] {
                                  return RunningCallsSetting(&common::Configs::qz_region_max_running_calls);
                                }));
}

// First counts the call among the lock's waiters, then takes version_mutex_. A refused call
// returns from here with neither, so a caller must ask Refused (or held) before it touches what
// the mutex guards. The count covers the holder as well as those waiting, and lasts as long as
// this object.
RegionServiceImpl::VersionTurn::VersionTurn(RegionServiceImpl* service, google::protobuf::RpcController* controller)
    : service_(service), address_(static_cast<rpc::Controller*>(controller)->remote_side().ip.s_addr) {
  const int total = RunningCallsSetting(&common::Configs::qz_region_version_max_waiting_calls);
  // A setting of 0 means no bound: the flood test sets it so and then sees no call refused here.
  // The share per client is passed as 0 too in that case, rather than as a part of nothing.
  const int per_client = total > 0 ? rpc::RunningCalls::ReserveOf(total) : 0;
  const rpc::RunningCalls::Past past = service_->version_waiters_.Enter(address_, total, per_client);
  if (past == rpc::RunningCalls::Past::kTotal) {
    // The flood test finds refusals by the words "waiting for the entity version lock", which both
    // texts here contain; a change of wording has to keep them or change the test as well.
    refusal_ = "Reached " + std::to_string(total) +
               " calls waiting for the entity version lock (qz_region_version_max_waiting_calls)";
    return;
  }
  if (past == rpc::RunningCalls::Past::kPerAddress) {
    refusal_ = "Reached " + std::to_string(per_client) + " calls waiting for the entity version lock from " +
               region_rpc::CallerHost(controller) + " (a quarter of qz_region_version_max_waiting_calls)";
    return;
  }
  // Set only once Enter has let the call in. The refusals above return before it, so the
  // destructor doesn't take back a place that was never given.
  counted_ = true;
  // Tried without waiting first, so that a call which finds the mutex free goes on where it is,
  // and only one that really has to wait announces it to the runtime.
  lock_ = std::unique_lock<std::mutex>(service_->version_mutex_, std::try_to_lock);
  if (!lock_.owns_lock()) {
    // The wait lasts as long as the rewrites before it: an RPC event loop that runs this call goes to a
    // fresh thread now rather than when its watchdog notices, so that its other connections are served.
    rpc::Runtime::AboutToBlock();
    lock_.lock();
  }
  TARN_SYNC_POINT("RegionServiceImpl::VersionTurn:Held");
}

RegionServiceImpl::VersionTurn::~VersionTurn() {
  // Unlocked by hand because a member's own destructor would run only after this body: the call
  // would then leave the count while it still held the mutex, and the waiters' count could read
  // zero with the lock taken.
  if (lock_.owns_lock()) lock_.unlock();
  if (counted_) service_->version_waiters_.Leave(address_);
}

// Returns false and leaves `err` alone when the lock is held. Otherwise the refusal goes into the
// response's error with rpc::ELIMIT and the RPC itself does not fail, so clients find it in the
// header. The handler has only to return when this is true.
bool RegionServiceImpl::VersionTurn::Refused(const char* method, const std::string& caller,
                                             slotmasterpb::Error* err) const {
  if (held()) return false;
  // As few as the region lane's refusals: a flood is refused again and again.
  TARN_LOG_LIMIT(qz_logger, warning, 1, 10) << method << " from " << caller << " refused: " << refusal_;
  proto::SetError(rpc::ELIMIT, refusal_, err);
  return true;
}

// ---- coordinator routines ----

namespace {

// The log head of one transaction of a batch.
std::string SliceHead(const std::string& op_name, int32_t index, const std::string& entity_id, size_t ops) {
  std::ostringstream head;
  head << "CoordinatorBatchSliceOp op:" << op_name << " index:" << index << ", entity_id:" << entity_id
       << ", op_size:" << ops;
  return head.str();
}

}  // namespace

// Waits for one transaction and turns whatever comes of it, an exception included, into a
// common::Error. `ops` must be what `answer` was sent with, since it may be sent a second time.
// The transactions carry no compare, so the success flag tells nothing and only the error is
// looked at.
common::Error RegionServiceImpl::FinishSlice(const std::vector<coord::Op>& ops,
                                             coord::future::Future<coord::OpResult> answer, const std::string& head) {
  try {
    coord::OpResult result = answer.Get();
    // Plain puts and deletes without a compare: sent again, the batch leaves the keys as the first
    // would have, so an answer of unknown outcome is settled by one more send.
    if (result.HasTxnResult() && OutcomeUnknown(result.GetTxnResult().error.Code())) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines) << head << " had an unknown outcome ("
                                   << CodeAndMessage(result.GetTxnResult().error) << "), sent again";
      // This send is waited for at once and is the last: a second answer of unknown outcome passes
      // through the same checks below as any other answer.
      result = client_->Do(coord::Op::OpTxn(ops)).Get();
    }
    // Tested after the possible second send, since `result` may by now be that send's answer.
    if (!result.HasTxnResult()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines) << head << " exception:the coordinator gave no transaction answer";
      return Raised("the coordinator gave no transaction answer");
    }
    const coord::TxnResult& txn = result.GetTxnResult();
    if (!txn.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines) << head << " to coordinator failed, Error: " << CodeAndMessage(txn.error);
      return FromCoordinator(txn.error);
    }
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines) << head << " exception:" << e.what();
    return Raised(e.what());
  }
  // One per transaction of kMaxTxnOps keys: a large batch makes many, hence the rate limit.
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines) << head << " to coordinator success";
  return common::Error();
}

// Sends one ready-made transaction and waits for it. More than kMaxTxnOps operations are refused
// with -1 before anything is sent; exactly that many still go. The index and the two keys serve
// only the log lines and are not checked against `ops`.
common::Error RegionServiceImpl::CoordinatorBatchSliceOp(const std::vector<coord::Op>& ops,
                                                         const std::string& entity_id, const std::string& op_name,
                                                         int32_t index, const std::string& start_key,
                                                         const std::string& end_key) {
  std::string head = SliceHead(op_name, index, entity_id, ops.size());
  if (ops.size() > kMaxTxnOps) {
    const std::string over = " over " + std::to_string(kMaxTxnOps) + " operations in txn request";
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines) << head << over;
    return common::Error(-1, over.c_str());
  }
  head += ", start_key:" + start_key + ", end_key:" + end_key;
  coord::future::Future<coord::OpResult> answer;
  try {
    // Starting the call may throw as well as waiting for it. This block covers the start;
    // FinishSlice covers the wait.
    answer = client_->Do(coord::Op::OpTxn(ops));
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines) << head << " exception:" << e.what();
    return Raised(e.what());
  }
  return FinishSlice(ops, std::move(answer), head);
}

// The shared body of the batch put and the batch delete: `put` chooses which of the two lists is
// read, the other being ignored. An empty list sends nothing and succeeds. The batch is not atomic
// as a whole: when one transaction fails, those before it, and those in flight beside it, may have
// taken effect.
common::Error RegionServiceImpl::BatchOp(bool put, const std::vector<KeyValue>& kvs,
                                         const std::vector<std::string>& keys, const std::string& entity_id) {
  const size_t count = put ? kvs.size() : keys.size();
  auto key_at = [&](size_t i) -> const std::string& { return put ? kvs[i].key : keys[i]; };
  // The two sides differ in type, so the conditional makes a temporary string; bound to this
  // reference, it lives to the end of the function.
  const std::string& name = put ? entity_id : kDeleteQueueEntity;
  const char* op_name = put ? "put_batch" : "delete_batch";
  // The transactions are sent in list order, up to kTxnsInFlight of them before the oldest answer is
  // taken: one after the other, a batch of 65536 regions spends most of a creation task's budget on
  // round trips. Kept divergence: etcd may commit two transactions in flight in either order; the
  // keys of one batch are distinct, so what the batch leaves is the same.
  struct Sent {
    // Kept until the answer is taken, because FinishSlice sends the same operations again after an
    // unknown outcome.
    std::vector<coord::Op> ops;
    coord::future::Future<coord::OpResult> answer;
    std::string head;
  };
  std::deque<Sent> in_flight;
  // A failure returns only once every transaction already sent has answered (or the deadline in force
  // has passed), so that what the caller does next (the undoing) comes after them.
  auto fail = [&in_flight](common::Error err) {
    // Only waits. An error carried by one of these answers is dropped just like an exception. The
    // transaction that failed has already been taken off the queue, so its answer is not asked for
    // twice.
    for (Sent& sent : in_flight) {
      try {
        sent.answer.Get();
      } catch (const std::exception&) {
        // Only the first failure is reported.
      }
    }
    return err;
  };
  std::vector<coord::Op> batch;
  int32_t index = 1;
  for (size_t i = 0; i < count; ++i) {
    batch.push_back(put ? coord::Op::OpPut(ToBytes(kvs[i].key), ToBytes(kvs[i].value))
                        : coord::Op::OpDelete(ToBytes(keys[i])));
    TARN_LOG(qz_logger, debug) << "---for check the:" << batch.size() << " key:" << key_at(i);
    // A transaction goes out when it is full or when the list ends. Were kMaxTxnOps 128, 300 items
    // would go as 128, 128 and 44, and 256 items as two of 128: the last item meets both
    // conditions at once, so no empty transaction follows.
    if (batch.size() != kMaxTxnOps && i + 1 != count) continue;
    // Answers are taken oldest first, even if a later transaction has answered already, which
    // bounds the number in flight at kTxnsInFlight. If the oldest failed, the batch just filled is
    // dropped without being sent.
    while (in_flight.size() >= kTxnsInFlight) {
      Sent oldest = std::move(in_flight.front());
      in_flight.pop_front();
      const common::Error err = FinishSlice(oldest.ops, std::move(oldest.answer), oldest.head);
      if (!err.Ok()) return fail(err);
    }
    Sent sent;
    // Every transaction before this one was full, so its first item is found by counting. With a
    // limit of 128, the transaction of index 3 starts at item (3 - 1) * 128 = 256.
    sent.head = SliceHead(op_name, index, name, batch.size()) + ", start_key:" + key_at((index - 1) * kMaxTxnOps) +
                ", end_key:" + key_at(i);
    try {
      sent.answer = client_->Do(coord::Op::OpTxn(batch));
    } catch (const std::exception& e) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines) << sent.head << " exception:" << e.what();
      return fail(Raised(e.what()));
    }
    sent.ops = std::move(batch);
    in_flight.push_back(std::move(sent));
    // A vector that was moved from is in an unspecified state; clearing it makes it surely empty
    // before the next items go in.
    batch.clear();
    ++index;
  }
  // Success is returned only once each transaction still in flight has answered too.
  while (!in_flight.empty()) {
    Sent oldest = std::move(in_flight.front());
    in_flight.pop_front();
    const common::Error err = FinishSlice(oldest.ops, std::move(oldest.answer), oldest.head);
    if (!err.Ok()) return fail(err);
  }
  return common::Error();
}

common::Error RegionServiceImpl::CoordinatorBatchPutOp(const std::vector<KeyValue>& kvs,
                                                       const std::string& entity_id) {
  return BatchOp(true, kvs, {}, entity_id);
}

common::Error RegionServiceImpl::CoordinatorBatchDelOp(const std::vector<std::string>& keys) {
  return BatchOp(false, {}, keys, kDeleteQueueEntity);
}

// Deletes one exact key. How many keys went is not looked at, so a key that was already gone
// counts as deleted. After an exception the caller gets a fixed text and the cause stands only in
// the log.
common::Error RegionServiceImpl::DeleteKeyFromCoordinator(const std::string& key) {
  try {
    const coord::DeleteRangeResult result = client_->kv()->Delete(ToBytes(key), {}).Get();
    if (!result.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Delete key:" << key << " from coordinator Error: "
          << CodeAndMessage(result.error);
      return FromCoordinator(result.error);
    }
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Delete key:" << key << " from coordinator exception:" << e.what();
    return Raised("tessaron delete key from coodinator exception.");
  }
  TARN_LOG(qz_logger, debug) << "Delete key:" << key << " from coordinator success";
  return common::Error();
}

// Deletes each key that begins with `prefix`, not just the key of that name: a prefix ending in
// "vol_1" also takes the records of "vol_10" to "vol_19". DeleteKeyFromCoordinator is the one for
// a single key.
common::Error RegionServiceImpl::DeleteRegionFromCoordinator(const std::string& prefix) {
  try {
    const coord::DeleteRangeResult result =
        client_->kv()->Delete(ToBytes(prefix), {coord::OpOption::WithPrefix()}).Get();
    if (!result.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Delete region:" << prefix << " from coordinator Error: "
          << CodeAndMessage(result.error);
      return FromCoordinator(result.error);
    }
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Delete region:" << prefix << " from coordinator exception:" << e.what();
    return Raised("tessaron delete region from coodinator exception.");
  }
  TARN_LOG(qz_logger, debug) << "Delete region:" << prefix << " from coordinator success";
  return common::Error();
}

common::Error RegionServiceImpl::DeletePrefixKeyFromCoordinator(const std::string& prefix) {
  return DeleteRegionFromCoordinator(prefix);
}

// Keys and values may be a client's bytes (GetKey): logged bounded and escaped, so that they can
// neither flood nor forge a line.
common::Error RegionServiceImpl::GetKeyValueFromCoordinator(const std::string& key, std::string& value) {
  try {
    const coord::RangeResult result = client_->kv()->Get(ToBytes(key), {}).Get();
    if (!result.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "GetKeyValueFromCoordinator key:" << common::BytesForLog(key) << ",err code:" << result.error.Code()
          << ",err msg:" << result.error.Message();
      return FromCoordinator(result.error);
    }
    // An absent key is no error: the call succeeds and `value` keeps what the caller put in. A
    // caller that has to tell absence from a stored value must set `value` beforehand.
    if (result.kvs.empty()) {
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "GetKeyValueFromCoordinator key:" << common::BytesForLog(key) << " not exist.";
      return common::Error();
    }
    for (const coord::KeyValue& kv : result.kvs) {
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "GetKeyValueFromCoordinator key :" << common::BytesForLog(key)
          << " from coordinator, value:" << common::BytesForLog(kv.value.string());
      // The read is of one exact key, so the loop finds a single pair and assigns once.
      value = kv.value.string();
    }
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "GetKeyValueFromCoordinator key: " << common::BytesForLog(key) << " exception:" << e.what();
    return Raised(e.what());
  }
  return common::Error();
}

// Writes through the master's MasterDB, where the deletes above go straight to client_. The master
// must therefore have its MasterDB set before a region can be recorded.
common::Error RegionServiceImpl::RecordRegionToCoordinator(const std::string& key, const std::string& value) {
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Now record region info: " << key << ", value:" << value << " to coordinator.....";
  return Tessaron::GetInstance()->master_db()->Put(key, value);
}

// Queues the regions for deletion first and removes their records second. Should it stop in
// between, the queue still names the serial and slot of each region; the other way round, a region
// whose record had gone would be named nowhere. If queueing fails, the records are left as they
// are.
common::Error RegionServiceImpl::RecordWillBeDeletedRegions(int64_t pool_id, const std::vector<RegionInfo>& regions) {
  if (regions.empty()) return common::Error();
  std::vector<KeyValue> queue;
  std::vector<std::string> records;
  queue.reserve(regions.size());
  records.reserve(regions.size());
  for (const RegionInfo& region : regions) {
    // Keyed by serial number with the slot as value: region 105 of slot 3 becomes
    // keys::kNeedDeleteRegion + "105" holding "3". Queueing the same region again rewrites the
    // same pair.
    queue.push_back(KeyValue{keys::kNeedDeleteRegion + std::to_string(region.region_sn),
                             std::to_string(region.slot_sn)});
    // The region id starts with the pool itself, so pool 1 and "1_vol_3" give the key ending in
    // "1_1_vol_3", the same form EntityKeyPrefix builds.
    records.push_back(keys::kRegions + std::to_string(pool_id) + "_" + region.region_id);
  }
  const common::Error queued = CoordinatorBatchPutOp(queue, kDeleteQueueEntity);
  if (!queued.Ok()) return queued;
  return CoordinatorBatchDelOp(records);
}

void RegionServiceImpl::ToRegionStatus(const std::string& region_id, int64_t region_sn, int64_t region_size,
                                       int64_t object_size, slotmasterpb::RegionStatus::State state,
                                       slotmasterpb::RegionStatus* status, int32_t slot_sn, int64_t region_version) {
  status->set_region_id(region_id);
  status->set_region_sn(region_sn);
  status->set_region_size(region_size);
  status->set_object_size(object_size);
  status->set_region_version(region_version);
  status->set_state(state);
  status->set_slot_sn(slot_sn);
  // The host is filled in but blank. No server address is kept with the record here; the server in
  // charge is looked up from the slot number when it is needed, see SlotOwnerAddress.
  slotmasterpb::Host* host = status->mutable_host();
  host->set_port(0);
  host->set_addr(0);
  host->set_addr_6("");
  host->set_hostname("");
}

common::Error RegionServiceImpl::NormalSrcEntityTgtEntityRegion(const std::string& source_entity,
                                                                const std::string& target_entity) {
  MasterDB* db = Tessaron::GetInstance()->master_db();
  // Four separate writes that stop at the first failure, so an error can leave the earlier keys at
  // "normal" already. Both GC statuses come before both entity statuses. Calling it again repeats
  // the same writes and does no harm.
  for (const std::string& key : {keys::kEntityGcStatus + source_entity, keys::kEntityGcStatus + target_entity,
                                 keys::kEntityStatus + source_entity, keys::kEntityStatus + target_entity}) {
    const common::Error err = db->Put(key, "normal");
    if (!err.Ok()) return err;
  }
  return common::Error();
}

// ---- region serial numbers ----

common::Error RegionServiceImpl::RecordCurrentMaxRegionSn() {
  // Reads max_region_sn_ without locking: the caller must hold region_sn_mtx_, as AssignRegionSn
  // and RestoreRegionSn do.
  const std::string value = std::to_string(max_region_sn_);
  try {
    const coord::PutResult result = client_->kv()->Put(ToBytes(keys::kCurrentMaxRegionSn), ToBytes(value), {}).Get();
    // Numbers above a bound that did not go in could be handed out again by the next leader: only a
    // bound read back as written counts.
    if (OutcomeUnknown(result.error.Code())) return SettleUnknownWrite(client_->kv(), keys::kCurrentMaxRegionSn, value);
    if (!result.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Record: " << keys::kCurrentMaxRegionSn << ", value:" << value
          << " to coordinator failed, Error: " << CodeAndMessage(result.error);
      return FromCoordinator(result.error);
    }
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Record region info:: " << keys::kCurrentMaxRegionSn << ", value:" << value
        << " exception:" << e.what();
    return Raised(e.what());
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Record: " << keys::kCurrentMaxRegionSn << ", value:" << value
      << " to coordinator success";
  return common::Error();
}

// Most numbers cost no write. With a step of 1000 and a bound of 1000, the numbers 1 to 999 return
// at once; 1000 reaches the bound, which is first stored as 2000. The mutex is held during that
// write, so other callers wait for it. On an error `sn` has been set all the same and must not be
// used.
common::Error RegionServiceImpl::AssignRegionSn(int64_t& sn) {
  std::lock_guard<std::mutex> lock(region_sn_mtx_);
  sn = ++current_region_sn_;
  if (sn < max_region_sn_) return common::Error();
  // Every number handed out stays below a bound the coordinator holds: on a failed write the old bound
  // stays, this number is abandoned, and the next call writes again.
  max_region_sn_ += kRegionSnStep;
  const common::Error written = RecordCurrentMaxRegionSn();
  if (!written.Ok()) max_region_sn_ -= kRegionSnStep;
  return written;
}

// Starts from the stored bound, since the last number handed out is stored nowhere. With a step of
// 1000, a stored 3000 and a leader that had got to 2400, the next number is 3001 and 2401 to 3000
// go unused. It returns true only once the coordinator holds the new bound, here 4000; after false
// no number may be assigned.
bool RegionServiceImpl::RestoreRegionSn() {
  std::lock_guard<std::mutex> lock(region_sn_mtx_);
  try {
    const coord::RangeResult result = client_->kv()->Get(ToBytes(keys::kCurrentMaxRegionSn), {}).Get();
    if (!result.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Restore region_sn failed, key:" << keys::kCurrentMaxRegionSn
          << ", err code:" << result.error.Code() << ",err msg:" << result.error.Message();
      return false;
    }
    if (result.kvs.empty()) {
      current_region_sn_ = 0;
      max_region_sn_ = kRegionSnStep;
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "Restore current region sn:" << 0 << ", current max region_sn" << kRegionSnStep
          << ", show that:it's first tessaron";
    } else {
      const std::string text = result.kvs.front().value.string();
      // strtoll sets errno on failure but doesn't reset it on success, so an ERANGE left by an
      // earlier call would make a good bound look out of range.
      errno = 0;
      char* end = nullptr;
      const long long stored = std::strtoll(text.c_str(), &end, 10);
      // Refuses text that doesn't begin with a number, a number too large for the type, and one so
      // near INT64_MAX that adding the step below would overflow.
      if (end == text.c_str() || errno == ERANGE || stored > INT64_MAX - kRegionSnStep) {
        TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
            << "Restore region_sn from coordinator exption: stored bound '" << text
            << "' is not a number";
        return false;
      }
      current_region_sn_ = stored;
      max_region_sn_ = stored + kRegionSnStep;
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "Restore current region sn:" << current_region_sn_
          << ", current max region_sn:" << max_region_sn_;
    }
    return RecordCurrentMaxRegionSn().Ok();
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Restore region_sn from coordinator exption: " << e.what();
    return false;
  }
}

// ---- region record lookups ----

namespace {

// What a read of the record key `key` alone makes of the pair it found (null: none): the record, or
// false with 13201 or 13203 in `err`; the one place both the single lookup and the listed ones decide.
bool RecordFound(const std::string& key, const std::string& region_id, const coord::KeyValue* kv, RegionInfo* info,
                 int64_t* mod_revision, slotmasterpb::Error* err) {
  if (kv == nullptr) {
    err->set_code(error::kQzRegionNotExists);
    err->set_msg("region key:" + key + ",does not exist.");
    return false;
  }
  slotmasterpb::RegionStatus status;
  if (!status.ParseFromString(kv->value.string())) {
    const common::Error bad = ParseError(key);
    err->set_code(error::kQzInvalidParameters);
    err->set_msg(bad.Message());
    return false;
  }
  // Nothing is written to `info` unless the record parsed. Its region_id is not among the fields
  // filled in, so it stays what the caller set, as ReadListedRegions does beforehand.
  info->region_sn = status.region_sn();
  info->region_size = status.region_size();
  info->object_size = status.object_size();
  info->region_version = status.region_version();
  info->slot_sn = status.slot_sn();
  if (mod_revision != nullptr) *mod_revision = kv->mod_revision;
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Get region info success, key:" << key << ", region_id:" << region_id
      << ", region_size:" << info->region_size << ", object_size:" << info->object_size
      << ", region_sn:" << info->region_sn << ", origin region_version:" << info->region_version
      << ", belong to slot:" << info->slot_sn;
  return true;
}

// A coordinator failure of a region read into `err`.
void ReadFailed(const std::string& what, const coord::Error& error, slotmasterpb::Error* err) {
  TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
      << "Get region info:" << what << ",failed" << "," << CodeAndMessage(error);
  err->set_code(error.Code());
  err->set_msg(error.Message());
}

// Uses the same code as Raised, so a read that threw looks alike whether the caller gets a
// common::Error or a message of this kind. Unlike ReadFailed it writes no log line.
void ReadRaised(const std::exception& e, slotmasterpb::Error* err) {
  err->set_code(error::kQzTessaronGetWriteDataFromCoodinatorException);
  err->set_msg(e.what());
}

}  // namespace

// The outputs are written only after the record was found and parsed. On false they keep the
// caller's values and `err` says why. `mod_revision` may be null; the other pointers may not.
bool RegionServiceImpl::GetRegionInfoFromEtcd(const std::string& key, const std::string& region_id,
                                              int64_t* region_sn, int64_t* region_size, int64_t* object_size,
                                              int64_t* region_version, int32_t* slot_sn, slotmasterpb::Error* err,
                                              int64_t* mod_revision) {
  coord::RangeResult result;
  try {
    result = client_->kv()->Get(ToBytes(key), {}).Get();
  } catch (const std::exception& e) {
    ReadRaised(e, err);
    return false;
  }
  if (!result.error.Ok()) {
    ReadFailed(key, result.error, err);
    return false;
  }
  RegionInfo info;
  if (!RecordFound(key, region_id, result.kvs.empty() ? nullptr : &result.kvs.front(), &info, mod_revision, err)) {
    return false;
  }
  *region_sn = info.region_sn;
  *region_size = info.region_size;
  *object_size = info.object_size;
  *region_version = info.region_version;
  *slot_sn = info.slot_sn;
  return true;
}

namespace {
// The bulk read turns this thread holds (one, or none).
thread_local int tls_bulk_turns = 0;
}  // namespace

// A turn taken inside another on the same thread doesn't wait and takes no place. If it did,
// threads that each held one turn and wanted a second could fill every place and wait for each
// other forever. The depth is kept per thread, so a turn must end on the thread that began it.
RegionServiceImpl::BulkReadTurn::BulkReadTurn(RegionServiceImpl* service) : service_(service) {
  // The old depth decides: 0 makes this the outer turn, which waits and is counted; 1 or more
  // makes it a nested one.
  nested_ = tls_bulk_turns++ > 0;
  if (nested_) return;
  std::unique_lock<std::mutex> lock(service_->bulk_reads_mtx_);
  // Both counts change under the mutex, and the step from waiting to reading is made without
  // giving it up in between, so BulkReads sees a call as one or the other and not as both.
  ++service_->bulk_reads_waiting_;
  service_->bulk_reads_cv_.wait(lock, [this] { return service_->bulk_reads_ < kBulkReadsAtOnce; });
  --service_->bulk_reads_waiting_;
  ++service_->bulk_reads_;
}

// The reads running now, then those waiting for a turn, taken under one lock so that the two
// numbers belong together. Nested turns appear in neither.
std::pair<int, int> RegionServiceImpl::BulkReads() {
  std::lock_guard<std::mutex> lock(bulk_reads_mtx_);
  return {bulk_reads_, bulk_reads_waiting_};
}

RegionServiceImpl::BulkReadTurn::~BulkReadTurn() {
  // Lowered for nested turns too, mirroring the constructor, which raises it for both kinds.
  // Missing this would leave the thread marked as a holder, and its later reads would skip the
  // wait.
  --tls_bulk_turns;
  if (nested_) return;
  std::lock_guard<std::mutex> lock(service_->bulk_reads_mtx_);
  --service_->bulk_reads_;
  // One place became free, so waking one waiter is enough; it tests the count again before it goes
  // in.
  service_->bulk_reads_cv_.notify_one();
}

// Prefixes with few records are answered by one limited read and take no turn; only those with
// more than kSmallRead keys cost a second read, made under a BulkReadTurn. A coordinator error
// comes back inside the result and a failed wait as an exception, so callers have to handle both.
coord::RangeResult RegionServiceImpl::ReadPrefix(const std::string& prefix) {
  coord::RangeResult first =
      client_->kv()->Get(ToBytes(prefix), {coord::OpOption::WithPrefix(), coord::OpOption::WithLimit(kSmallRead)}).Get();
  if (!first.error.Ok() || !first.more) return first;
  // Read again whole, not from the first page's end: one read is one revision of the records.
  const BulkReadTurn turn(this);
  return client_->kv()->Get(ToBytes(prefix), {coord::OpOption::WithPrefix()}).Get();
}

// Reads the records of the listed indexes in one of three ways: a single get for one, a page of
// the entity's prefix for more than kMaxTxnOps, and transactions of gets for what is left. False
// means the reading itself failed, and the entries added to `found` are then not filled. A record
// that is missing or can't be parsed still gives true, with the reason in that entry's `err`.
bool RegionServiceImpl::ReadListedRegions(const std::string& entity_id, const std::vector<int32_t>& indexes,
                                          std::unordered_map<int32_t, ListedRegion>* found,
                                          slotmasterpb::Error* err) {
  std::vector<int32_t> distinct;
  for (const int32_t index : indexes) {
    // Drops repeated indexes as well as those an earlier call already put into `found`: the list
    // 3, 5, 3 is read as 3 and 5. Entries already there are neither read again nor changed.
    if (found->count(index) != 0) continue;
    ListedRegion& region = (*found)[index];
    region.info.region_id = RegionIdOf(entity_id, index);
    region.key = region_rpc::RegionRecordKey(region.info.region_id);
    distinct.push_back(index);
  }
  std::unordered_map<std::string, coord::KeyValue> stored;
  std::vector<const std::string*> unread;
  // Pointers to the keys inside `found`. An unordered_map doesn't move its elements when it grows,
  // and the loop above has finished inserting, so they stay valid until the end.
  for (const int32_t index : distinct) unread.push_back(&found->at(index).key);
  // Optional because only a long list needs a turn; once taken, it is held until this function
  // returns, over the prefix page and the transactions alike.
  std::optional<BulkReadTurn> turn;
  if (IsBulk(distinct.size())) turn.emplace(this);
  try {
    if (distinct.size() == 1) {
      const coord::RangeResult got = client_->kv()->Get(ToBytes(*unread.front()), {}).Get();
      if (!got.error.Ok()) {
        ReadFailed(*unread.front(), got.error, err);
        return false;
      }
      for (const coord::KeyValue& kv : got.kvs) stored.emplace(kv.key.string(), kv);
      // Leaves nothing for the transactions below, which would read the same key again.
      unread.clear();
    } else if (distinct.size() > kMaxTxnOps) {
      // The records of entity E are exactly the keys prefix + "_" + index: under prefix + "_" lie no
      // other entity's ("E1" sorts apart), and each listed index is then looked up by its exact key.
      const std::string prefix = EntityKeyPrefix(1, entity_id);
      // The page grows with the list and not with the entity. With a span factor of 4, 200 listed
      // indexes read at most 800 keys, so a short list in a very large entity doesn't fetch all
      // its records.
      const int64_t span = static_cast<int64_t>(kListedReadSpan * distinct.size());
      const coord::RangeResult got =
          client_->kv()->Get(ToBytes(prefix + "_"), {coord::OpOption::WithPrefix(), coord::OpOption::WithLimit(span)})
              .Get();
      if (!got.error.Ok()) {
        ReadFailed(prefix + "_", got.error, err);
        return false;
      }
      for (const coord::KeyValue& kv : got.kvs) {
        std::string key = kv.key.string();
        if (IsRecordUnderEntityPrefix(key, prefix)) stored.emplace(std::move(key), kv);
      }
      // A page cut by the limit holds every key up to its last one: only the listed keys past it are
      // still to be read.
      const std::string last = got.more && !got.kvs.empty() ? got.kvs.back().key.string() : std::string();
      // Without more keys to come the page was complete, and what it lacks doesn't exist, so
      // nothing stays unread. For a cut page the comparison is by bytes, like the coordinator's
      // key order, not by number: if the page ended at index 25, index 100 is covered, since "100"
      // sorts before "25", while index 3 is still to be read.
      unread.erase(std::remove_if(unread.begin(), unread.end(),
                                  [&](const std::string* key) { return !got.more || *key <= last; }),
                   unread.end());
    }
    // The rest in transactions of gets, several in flight; read-only, so never fenced, and of at most
    // kMaxTxnOps operations like every transaction the master sends.
    struct Sent {
      // The number of gets sent, against which `take` holds the number of answers.
      size_t count = 0;
      coord::future::Future<coord::OpResult> answer;
    };
    std::deque<Sent> in_flight;
    // Takes one transaction's answers into `stored`. A key that doesn't exist still has an answer,
    // one without pairs, so fewer answers than gets is treated as a failed read; otherwise those
    // regions would be reported as not existing.
    auto take = [&](Sent& sent) {
      const coord::OpResult result = sent.answer.Get();
      const coord::TxnResult& txn = result.GetTxnResult();
      if (!result.HasTxnResult() || (txn.error.Ok() && txn.responses.size() != sent.count)) {
        ReadFailed(entity_id, coord::Error(error::kQzTessaronGetWriteDataFromCoodinatorException,
                                           "the coordinator gave no answer to every read"),
                   err);
        return false;
      }
      if (!txn.error.Ok()) {
        ReadFailed(entity_id, txn.error, err);
        return false;
      }
      for (const coord::OpResult& read : txn.responses) {
        for (const coord::KeyValue& kv : read.GetRangeResult().kvs) stored.emplace(kv.key.string(), kv);
      }
      return true;
    };
    // Consecutive pieces of the list: with a limit of 128, 300 keys go as 0 to 127, 128 to 255 and
    // 256 to 299. Each transaction reads at a revision of its own, so the records together need
    // not be of one moment; the mod_revision kept with each tells which write it came from.
    for (size_t from = 0; from < unread.size(); from += kMaxTxnOps) {
      const size_t to = std::min(unread.size(), from + kMaxTxnOps);
      std::vector<coord::Op> gets;
      gets.reserve(to - from);
      for (size_t i = from; i < to; ++i) gets.push_back(coord::Op::OpGet(ToBytes(*unread[i])));
      while (in_flight.size() >= kTxnsInFlight) {
        Sent oldest = std::move(in_flight.front());
        in_flight.pop_front();
        if (!take(oldest)) return false;
      }
      in_flight.push_back(Sent{gets.size(), client_->Do(coord::Op::OpTxn(gets))});
    }
    while (!in_flight.empty()) {
      Sent oldest = std::move(in_flight.front());
      in_flight.pop_front();
      if (!take(oldest)) return false;
    }
  } catch (const std::exception& e) {
    ReadRaised(e, err);
    return false;
  }
  // Decides each new index by its exact key, so records the prefix page brought along but nobody
  // asked for are left out. RecordFound's result isn't needed here: a failure is recorded in the
  // entry's own `err`.
  for (const int32_t index : distinct) {
    ListedRegion& region = found->at(index);
    const auto kv = stored.find(region.key);
    RecordFound(region.key, region.info.region_id, kv == stored.end() ? nullptr : &kv->second, &region.info,
                &region.mod_revision, &region.err);
  }
  return true;
}

// The lookup by region id, in pool 1. A coordinator error and an exception both come back as the
// same fixed error, with the cause only in the log, while an absent record has kQzRegionNotExists.
// `info` doesn't get its region_id set here.
common::Error RegionServiceImpl::GetRegionInfoFromEtcd(const std::string& region_id, RegionInfo* info) {
  const std::string key = keys::kRegions + std::string("1_") + region_id;
  coord::RangeResult result;
  try {
    result = client_->kv()->Get(ToBytes(key), {}).Get();
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "region_key:" << key << " exception:" << e.what();
    return Raised("get region id from coodinator failed");
  }
  if (!result.error.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "region_key:" << key << ",err code:" << result.error.Code()
        << ",err msg:" << result.error.Message();
    return Raised("get region id from coodinator failed");
  }
  if (result.kvs.empty()) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "region key:" << key << ",pool id:1,region id:" << region_id << ",does not exist.";
    return common::Error(error::kQzRegionNotExists, "region id does not exist.");
  }
  for (const coord::KeyValue& kv : result.kvs) {
    slotmasterpb::RegionStatus status;
    if (!status.ParseFromString(kv.value.string())) return ParseError(key);
    info->region_sn = status.region_sn();
    info->region_size = status.region_size();
    info->object_size = status.object_size();
    info->region_version = status.region_version();
    info->slot_sn = status.slot_sn();
  }
  return common::Error();
}

// Appends the parsed records under `prefix` that `keep` accepts. One that can't be parsed fails
// the whole read, though those before it are already in `records`, so the output counts only when
// no error is returned.
common::Error RegionServiceImpl::ReadRegionRecords(const std::string& prefix,
                                                   const std::function<bool(const std::string&)>& keep,
                                                   std::vector<slotmasterpb::RegionStatus>* records,
                                                   const char* log_prefix) {
  coord::RangeResult result;
  try {
    result = ReadPrefix(prefix);
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << log_prefix << prefix << " exception:" << e.what();
    return Raised(e.what());
  }
  if (!result.error.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << log_prefix << prefix << ",err code:" << result.error.Code()
        << ",err msg:" << result.error.Message();
    return FromCoordinator(result.error);
  }
  for (const coord::KeyValue& kv : result.kvs) {
    const std::string key = kv.key.string();
    // Asked before the value is parsed, so that a key which merely shares the prefix, with a value
    // of some other kind, can't fail the read.
    if (!keep(key)) continue;
    slotmasterpb::RegionStatus status;
    if (!status.ParseFromString(kv.value.string())) return ParseError(key);
    TARN_LOG(qz_logger, debug) << "region record " << key << ": region_id:" << status.region_id()
                               << ", region_sn:" << status.region_sn() << ", slot:" << status.slot_sn();
    records->push_back(std::move(status));
  }
  return common::Error();
}

// The filter is needed because the prefix of "vol" also matches the records of "vol2". Results are
// added to `infos` without clearing it, and only after the whole read succeeded. They come in key
// order, with index 10 before index 2, and without the object size.
common::Error RegionServiceImpl::GetEntityRelatedRegionInfos(int64_t pool, const std::string& entity_id,
                                                             std::vector<RegionInfo>& infos) {
  std::vector<slotmasterpb::RegionStatus> records;
  const common::Error err = ReadRegionRecords(
      EntityKeyPrefix(pool, entity_id),
      [&](const std::string& key) { return IsEntityRegionKey(key, pool, entity_id); }, &records,
      " entity_prefix key:");
  if (!err.Ok()) return err;
  for (const slotmasterpb::RegionStatus& status : records) {
    RegionInfo info;
    info.region_id = status.region_id();
    info.region_sn = status.region_sn();
    info.region_size = status.region_size();
    info.region_version = status.region_version();
    info.slot_sn = status.slot_sn();
    infos.push_back(std::move(info));
  }
  return common::Error();
}

// Adds to `sns` without clearing it, unlike GetAllRegions, which empties its list first. On an
// error `sns` is unchanged.
common::Error RegionServiceImpl::GetEntityRelatedRegionSns(int64_t pool, const std::string& entity_id,
                                                           std::vector<int64_t>& sns) {
  std::vector<slotmasterpb::RegionStatus> records;
  const common::Error err = ReadRegionRecords(
      EntityKeyPrefix(pool, entity_id),
      [&](const std::string& key) { return IsEntityRegionKey(key, pool, entity_id); }, &records,
      "GetEntityRelatedRegionSns entity_prefix key:");
  if (!err.Ok()) return err;
  for (const slotmasterpb::RegionStatus& status : records) sns.push_back(status.region_sn());
  return common::Error();
}

// Covers the entities of pool 1 only. The list is emptied before the read, so after an error it is
// empty rather than left with old numbers.
common::Error RegionServiceImpl::GetAllRegions(std::vector<int64_t>* sns) {
  sns->clear();
  std::vector<slotmasterpb::RegionStatus> records;
  const common::Error err =
      ReadRegionRecords(keys::kRegions + std::string("1_"),
                        [](const std::string& key) { return IsRegionRecordKey(key, 1); }, &records, "region_key:");
  if (!err.Ok()) return err;
  for (const slotmasterpb::RegionStatus& status : records) sns->push_back(status.region_sn());
  return common::Error();
}

// ---- snapshot version lists ----

common::Error RegionServiceImpl::GetSnapshotVersionsListFromCoordinator(const std::string& entity_id,
                                                                        std::vector<int64_t>& versions,
                                                                        int64_t* mod_revision) {
  // Both outputs are reset first, so a failure and an absent list look the same in them, empty and
  // revision 0; only the returned error tells them apart. It must be checked before the 0 is
  // handed to PutSnapshotVersionsListToCoordinator, where it means that no list exists yet.
  versions.clear();
  if (mod_revision != nullptr) *mod_revision = 0;
  const std::string key = keys::kSnapshotVersionsList + entity_id;
  coord::RangeResult result;
  try {
    result = client_->kv()->Get(ToBytes(key), {}).Get();
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "GetSnapshotVersionsListFromCoordinator key: " << key << " exception:" << e.what();
    return Raised(e.what());
  }
  if (!result.error.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "GetSnapshotVersionsListFromCoordinator key:" << key
        << ",err code:" << result.error.Code() << ",err msg:" << result.error.Message();
    return FromCoordinator(result.error);
  }
  if (result.kvs.empty()) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "GetSnapshotVersionsListFromCoordinator key:" << key << " not exist.";
    return common::Error();
  }
  slotmasterpb::SnapshotVersionsListPb list;
  if (!list.ParseFromString(result.kvs.front().value.string())) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "Parse snapshot versions list error, key: " << key;
    return common::Error(error::kQzInvalidParameters, "Parse snapshot versions list error.");
  }
  versions.assign(list.snapshot_versions().begin(), list.snapshot_versions().end());
  if (mod_revision != nullptr) *mod_revision = result.kvs.front().mod_revision;
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Check GetSnapshotVersionsListFromCoordinator key: " << key
      << ", versions list:" << VersionsText(versions);
  return common::Error();
}

common::Error RegionServiceImpl::PutSnapshotVersionsListToCoordinator(const std::string& entity_id,
                                                                      const std::vector<int64_t>& versions,
                                                                      int64_t read_revision, bool* conflict) {
  *conflict = false;
  const std::string key = keys::kSnapshotVersionsList + entity_id;
  slotmasterpb::SnapshotVersionsListPb list;
  for (int64_t version : versions) list.add_snapshot_versions(version);
  const std::string value = list.SerializeAsString();
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Check PutSnapshotVersionsListToCoordinator key: " << key
      << ", versions list:" << VersionsText(versions);
  try {
    std::unique_ptr<coord::Txn> txn = client_->kv()->BeginTxn();
    if (!txn) return Raised("the coordinator has no transactions");
    // A list read, changed and written back by two callers at once would lose one change: the write
    // holds only if nobody wrote since the read.
    if (read_revision == 0) {
      // `read_revision` chooses the condition: 0 demands that the key doesn't exist, as an etcd
      // key's version is 0 only then; 42 demands that the last write is still the one of revision
      // 42; a negative value sets no condition and overwrites whatever is there.
      txn->If(coord::Compare(coord::Cmp::Version(ToBytes(key)), "=", 0));
    } else if (read_revision > 0) {
      txn->If(coord::Compare(coord::Cmp::ModRevision(ToBytes(key)), "=", read_revision));
    }
    txn->Then(coord::Op::OpPut(ToBytes(key), ToBytes(value)));
    const coord::TxnResult result = txn->Commit().Get();
    // The list decides: repeated, the write would fail its own compare and look like another
    // writer's change.
    if (OutcomeUnknown(result.error.Code())) return SettleUnknownWrite(client_->kv(), key, value);
    if (!result.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Put snapshot versions list " << key << " failed, "
          << CodeAndMessage(result.error);
      return FromCoordinator(result.error);
    }
    // The compare didn't hold and nothing was written. This is reported through `conflict`
    // together with a successful error value, so a caller has to look at both before it takes the
    // list as stored; after a conflict it must read the list again.
    if (!result.succeeded) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "snapshot versions list " << key << " changed since it was read";
      *conflict = true;
    }
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Put snapshot versions list " << key << " exception:" << e.what();
    return Raised(e.what());
  }
  return common::Error();
}

// Removes each occurrence and keeps the order of the rest; a version that isn't in the list
// changes nothing.
void RegionServiceImpl::DeleteSnapshotVersion(int64_t version, std::vector<int64_t>& versions) {
  versions.erase(std::remove(versions.begin(), versions.end(), version), versions.end());
}

void RegionServiceImpl::DeleteFailedSnapshotVersion(int64_t last_entity_version, std::vector<int64_t>& versions) {
  // With last_entity_version 5 and the list 3, 6, 5, 8, 6: 3 stays, 6 goes in both places and
  // leaves 3, 5, 8; then 5 stays and 8 goes, leaving 3, 5. The position advances only past a
  // version that is kept, since a removal moves the next one into the same place.
  for (size_t i = 0; i < versions.size();) {
    if (versions[i] <= last_entity_version) {
      ++i;
      continue;
    }
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "client last_entity_version:" << last_entity_version
        << ", maybe do snapshot version:" << versions[i] << " failed, need delete this version";
    // The version is passed by value. A reference into the list would change under the removal as
    // the later elements are moved forward.
    DeleteSnapshotVersion(versions[i], versions);
  }
}

// ---- slot-server calls ----

common::Error RegionServiceImpl::CreateKsStub(const std::string& address, std::shared_ptr<KsStub>& stub) {
  // A stub is cached only after its Init succeeded, so a failed server is tried afresh by the next
  // call. No lock is held between the look-up in GetKsStub and the insert: two callers that miss
  // at once each make a stub, and each goes on with its own.
  auto created = std::make_shared<KsStub>(address);
  rpc::ChannelOptions options = channel_options_;
  const common::Error err = created->Init(address, options);
  if (!err.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Init slot server stub failed , slot server:" << address << " , error no:" << err
        << ", desc: " << error::GetErrorMessage(err.Code());
    return err;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "create ks stub success, slot server:" << address;
  stub = created;
  // Keyed by the address rather than by a slot, so slots of the same server share one stub.
  ks_stubs_.insert(address, created);
  return common::Error();
}

common::Error RegionServiceImpl::GetKsStub(const std::string& address, std::shared_ptr<KsStub>& stub) {
  if (ks_stubs_.find(address, stub)) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "GetKsStub successfuly, slot server:" << address;
    return common::Error();
  }
  return CreateKsStub(address, stub);
}

// slot_owner_, when set, takes the place of the registration service. An empty string means that
// no server owns the slot or that neither source is set; GetKsStub turns it into an error.
std::string RegionServiceImpl::SlotOwnerAddress(int32_t slot) const {
  if (slot_owner_) return slot_owner_(slot);
  if (register_service_ != nullptr) return register_service_->QuerySlotBelongsToWhichSlotServer(slot, true);
  return std::string();
}

// The owner is looked up at each call and only the stub is cached. A slot that has moved to
// another server is therefore served through that server's stub at the next call.
common::Error RegionServiceImpl::GetKsStub(int32_t slot, std::shared_ptr<KsStub>& stub) {
  const std::string address = SlotOwnerAddress(slot);
  if (address.empty()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "no slot server manage slot:" << slot;
    return common::Error(error::kQzNoSlotserverManageThisSlot);
  }
  return GetKsStub(address, stub);
}

common::Error RegionServiceImpl::CallSlotServerDeleteRegion(int32_t pool_id, int64_t region_sn, int32_t slot_sn) {
  std::shared_ptr<KsStub> stub;
  common::Error err = GetKsStub(slot_sn, stub);
  if (!err.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "call slotserver  delete region get slotserver client failed, pool_id: " << pool_id
        << ", region_sn: " << region_sn << " slot:" << slot_sn << ", err=" << err;
    return err;
  }
  err = stub->DeleteRegion(pool_id, region_sn, slot_sn);
  // The stub hands these codes over negated. A region the server doesn't have, or is already
  // deleting, has reached what the caller wants, so it counts as success and a delete may safely
  // be repeated.
  if (err.Code() == -error::kKsSlotServerRegionNotFound || err.Code() == -error::kKsSlotServerRegionIsBeingDeleted) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "region " << region_sn << " is deleting or region not exist...: " << err;
    return common::Error();
  }
  if (!err.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "call slotserver delete region pool_id: " << pool_id << ", region sn: " << region_sn
        << ", slot sn:" << slot_sn << " err: " << err;
    return err;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << " call slotserver delete region: pool_id: " << pool_id << ", region sn: " << region_sn
      << ", slot sn:" << slot_sn << " success: ";
  return common::Error();
}

// Makes one call per slot and returns once all of them have ended. If any failed, every region of
// the list is queued for deletion and its record removed, those created successfully included, so
// the batch is given up as a whole. The caller gets the error kept in the context.
common::Error RegionServiceImpl::CallSlotServersCreateRegions(const std::string& entity_id, int64_t initial_version,
                                                              int64_t region_size,
                                                              const std::vector<RegionInfo>& regions) {
  // Serial numbers grouped by slot: 101 and 103 in slot 3 and 102 in slot 5 make two calls, not
  // three. The set drops repeated numbers and sorts them.
  std::map<int32_t, std::set<int64_t>> groups;
  for (const RegionInfo& region : regions) {
    groups[region.slot_sn].insert(region.region_sn);
    // One line per region would make a batch's log as large as the batch, hence the rate limit.
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "CreateRegionBatch region id:" << region.region_id << " ASSIGN region_sn:" << region.region_sn
        << ", belongs to slot:" << region.slot_sn << ", region size:" << region.region_size
        << ", initial_version:" << initial_version;
  }
  if (groups.empty()) return common::Error();
  auto ctx = std::make_unique<RegionBatchOpContext>();
  // Set to the number of slots before the first call starts. An answer can arrive while later
  // calls are still being started, and a count raised call by call could reach zero too early.
  ctx->batch_count.store(static_cast<int32_t>(groups.size()));
  ctx->entity_id = entity_id;
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "CreateRegionBatch entity id:" << entity_id << ", initial_version=" << initial_version
      << ", related regions will call slotserver CreateSlotRegion function " << groups.size()
      << "(" << ctx->batch_count.load() << ") times.";
  for (const auto& [slot, sns] : groups) {
    const common::Error started = CallSlotServerBatchCreateRegion(
        slot, std::vector<int64_t>(sns.begin(), sns.end()), region_size, initial_version, ctx.get());
    // A call that couldn't be started will bring no answer, so it is reported to the context here;
    // otherwise WaitAll would go on waiting for it.
    if (!started.Ok()) ctx->NotStarted(started);
  }
  // Every call ends within the stubs' time-outs, so the wait does too; it is not counted against the
  // creation task's call deadline, which the record writes after it still need.
  {
    // The block ends the exclusion right after the wait, so the clean-up writes further down count
    // against the deadline again.
    coord::future::CallDeadline::Excluded fan_out;
    ctx->WaitAll();
  }
  // Read only after WaitAll, when no answer can change the count, the code or the message any
  // more.
  if (ctx->err_count.load() < 1) return common::Error();
  TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
      << "CreateRegionBatch entity id:" << entity_id << "failed, err count:"
      << ctx->err_count.load() << " err code:" << ctx->err_code
      << ", err msg:" << ctx->err_msg;
  RecordWillBeDeletedRegions(1, regions);
  return common::Error(ctx->err_code, ctx->err_msg.c_str());
}

namespace {

// Every wrapper: the slot's stub, then the call; a missing stub is logged and returned.
template <typename Call>
common::Error WithSlotStub(RegionServiceImpl* service, int32_t slot, Call call) {
  // Success means only that the call was handed to the stub. What the slot server answers goes
  // into the context the caller passed along, which must therefore live until its calls have
  // ended; CallSlotServersCreateRegions, for one, waits before it lets its context go.
  std::shared_ptr<KsStub> stub;
  const common::Error err = service->GetKsStub(slot, stub);
  if (!err.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "get slotserver client failed, slot sn: " << slot << ", err=" << err;
    return err;
  }
  call(*stub);
  return common::Error();
}

}  // namespace

common::Error RegionServiceImpl::CallSlotServerBatchCreateRegion(int32_t slot, const std::vector<int64_t>& sns,
                                                                 int64_t region_size, int64_t initial_version,
                                                                 RegionBatchOpContext* ctx) {
  // Capturing by reference is enough: WithSlotStub runs the lambda before it returns, while the
  // parameters still exist. The same holds for the wrappers below.
  return WithSlotStub(this, slot, [&](KsStub& stub) {
    stub.CreateRegionBatch(slot, sns, region_size, initial_version, ctx);
  });
}

// Like the other wrappers, it covers one slot: the caller has to group its regions by slot first,
// as CallSlotServersCreateRegions does, and to count a returned error as a call whose answer won't
// come through `ctx`.
common::Error RegionServiceImpl::CallSlotServerCopyEntityVersion(int32_t slot, const std::vector<RegionSnInfo>& pairs,
                                                                 int64_t copy_version, CopyRegionsVersionContext* ctx) {
  return WithSlotStub(this, slot, [&](KsStub& stub) { stub.CopyRegionsVersion(slot, pairs, copy_version, ctx); });
}

common::Error RegionServiceImpl::CallSlotServerBatchQueryCapacity(int32_t slot, const std::vector<int64_t>& sns,
                                                                  QueryCapacityContext* ctx,
                                                                  const std::string& capacity_type,
                                                                  const std::vector<int64_t>& versions) {
  return WithSlotStub(this, slot,
                      [&](KsStub& stub) { stub.QueryCapacityBatch(slot, sns, ctx, capacity_type, versions); });
}

common::Error RegionServiceImpl::CallSlotServerRollbackRegions(int32_t slot, const std::vector<int64_t>& sns,
                                                               int64_t rollback_version, int64_t new_version,
                                                               RollbackRegionsContext* ctx) {
  return WithSlotStub(this, slot,
                      [&](KsStub& stub) { stub.RollbackRegions(slot, sns, rollback_version, new_version, ctx); });
}

common::Error RegionServiceImpl::CallSlotServerGetRegionsVersionCapacity(
    int32_t slot, const std::vector<RegionCapacityParameter>& params, GetRegionsVersionCapacityContext* ctx,
    int32_t entries) {
  return WithSlotStub(this, slot,
                      [&](KsStub& stub) { stub.GetRegionsVersionCapacity(slot, params, ctx, entries); });
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
