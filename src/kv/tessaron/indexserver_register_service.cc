// The index-server registry; see indexserver_register_service.h.
#include "kv/tessaron/indexserver_register_service.h"

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/coordinator/future.h"
#include "common/sysutils.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/stream_table.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_common.h"
#include "kv/tessaron/tessaron_conf.h"
#include "kv/tessaron/write_outcome.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "errno.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;

namespace {

// Keeps the registry of index servers: when each last sent a heartbeat, which are at fault and
// which slots each manages. Request handlers check the in-memory tables, write a server's record
// word to the coordinator and leave slot moves, view rewrites and slot states to one worker
// thread, where they run one after another. A periodic pass on the leader finds silent servers,
// has their slots given to others, then asks servers whether their down or loading slots are
// loaded. hb_mtx_ guards the heartbeat and fault tables and index_view_mtx_ the view; code that
// holds both takes the view's first.
constexpr char kCoordinatorExceptionMsg[] = "coodinator exception.";
// Used when the service was built without a config: a server whose last heartbeat is 12 seconds
// old or older counts as silent.
constexpr int64_t kDefaultTtlMs = 12000;
// Used without a config: a fifth address on a host that already has four is refused.
constexpr uint64_t kDefaultMaxPerHost = 4;

// Lines that a peer's traffic can repeat at will: at most this many per statement and window.
constexpr int kPeerLogWindowS = 10;
constexpr int kPeerLogLines = 5;

// The host part of "ip:port".
std::string HostOf(const std::string& address) { return address.substr(0, address.rfind(':')); }

// Each slot followed by `sep`, as the registry's logs list slots.
std::string SlotsText(const std::vector<int>& slots, const char* sep = ", ") {
  // The separator follows the last slot too: slots 3 and 7 give "3, 7, ". That is why some log
  // lines go on with "on stream:" straight after this text.
  std::string text;
  for (int slot : slots) text += std::to_string(slot) + sep;
  return text;
}

void SetErr(slotmasterpb::Error* err, int32_t code, const std::string& msg) {
  err->set_code(code);
  err->set_msg(msg);
}

// Builds the command that tells a server which slots to take over. The to_server field names the
// receiving server itself, and an address whose port can't be read is sent with port 0.
slotmasterpb::ExchangeSlotsResponse MigrateCommand(const std::string& address, const std::vector<int>& slots) {
  slotmasterpb::ExchangeSlotsResponse command;
  slotmasterpb::MigrateSlot* migrate = command.mutable_migrate_slot();
  for (int slot : slots) migrate->add_slot_sn(slot);
  migrate->mutable_to_server()->set_addr(get_ipv4_uint32_from_ip_port(address));
  migrate->mutable_to_server()->set_port(static_cast<int32_t>(get_port_uint32_from_ip_port(address).value_or(0)));
  return command;
}

// The prefix comes first and the "ip:port" last, so a prefix read of kRegisterIndexServer lists
// the records of the whole registry, as the leader's restore does.
std::string IndexKey(const std::string& address) { return keys::kRegisterIndexServer + address; }

// One load-check call: the channel and the stub stay alive until its completion has run.
struct ShardStatusCall {
  // Declared before the stub that points to it: members are destroyed in reverse order, so the
  // stub goes first.
  rpc::Channel channel;
  std::unique_ptr<indexserverpb::ShardDiscoveryService_Stub> stub;
  rpc::Controller cntl;
  indexserverpb::ShardStatusRequest request;
  indexserverpb::ShardStatusResponse response;
  // Weak, so that a call still under way doesn't keep the service alive. Once the service is gone
  // the completion gets a null pointer and queues nothing.
  std::weak_ptr<IndexServerRegisterService> service;
  std::unordered_set<int> slots;
  std::string ip_port;
};

}  // namespace

// The completion of one GetShardStatus call, on an RPC thread: slots the index server left out go to
// the missing-slot handling on the worker. It touches nothing of the service but its worker.
void HandleShardStatusCallBack(rpc::Controller* cntl, indexserverpb::ShardStatusResponse* response,
                               IndexServerRegisterService* service, std::unordered_set<int> slots,
                               std::string ip_port) {
  // The response is read only when the RPC itself succeeded. A call that failed is logged with
  // code 0, and the second half of the next condition covers an error that the server reported.
  const int32_t code = cntl->Failed() ? 0 : response->header().err().code();
  if (cntl->Failed() || code != 0) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "can't get shard status. err: " << code;
    // A server that could not answer has said nothing about its slots, so none of them is treated
    // as missing.
    return;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Get " << response->shard_status_size() << " shards status from " << ip_port;
  // Being named in the answer is enough, whatever status is given. With slots 1, 2 and 3 asked and
  // 1 and 3 answered, slot 2 is left over and goes to the missing-slot handling.
  for (const indexserverpb::ShardStatus& status : response->shard_status()) slots.erase(status.shard_id());
  if (service == nullptr) return;
  for (int slot : slots) {
    // Queued and not called here, because slots_not_found_ and the moving of slots belong to the
    // worker, while this runs on an RPC thread.
    service->Queue([service, slot, ip_port] { service->HandleSlotNotFound(slot, ip_port); });
  }
}

namespace {

// Heap-allocated for one call and deletes itself at the end of Run. Its share of the call object
// keeps the controller, request and response in place until the RPC has completed.
class ShardStatusDone : public google::protobuf::Closure {
 public:
  explicit ShardStatusDone(std::shared_ptr<ShardStatusCall> call) : call_(std::move(call)) {}
  void Run() override {
    // The lock gives a shared owner for the length of Run, so the service can't be destroyed while
    // the callback uses the raw pointer.
    std::shared_ptr<IndexServerRegisterService> service = call_->service.lock();
    // The slot set is moved out, as nothing reads it from the call after its completion.
    HandleShardStatusCallBack(&call_->cntl, &call_->response, service.get(), std::move(call_->slots),
                              call_->ip_port);
    // Gives up this closure's share of the call; no member may be touched after it.
    delete this;
  }

 private:
  std::shared_ptr<ShardStatusCall> call_;
};

}  // namespace

// records_ is built from clock_, so clock_ has to be declared before it in the class, since
// members are initialised in declaration order. Leadership is asked of the process's Tessaron at
// each call and not remembered here, so a change shows at the next question.
IndexServerRegisterService::IndexServerRegisterService(common::Configs* configs, Options options)
    : configs_(configs),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : SecondsClock([] { return MonotonicSeconds(); })),
      leading_([] { return Tessaron::GetInstance()->IsLeader(); }),
      records_(clock_),
      worker_(std::make_shared<common::threadpool::SingleThreadWorker>()) {
  worker_ready_ = worker_->Init();
  if (!worker_ready_) TARN_LOG(qz_logger, error) << "index server registry: its worker thread did not start";
}

// The heartbeat check's thread calls into this object, so it has to be stopped and joined before
// the members are destroyed.
IndexServerRegisterService::~IndexServerRegisterService() { Shutdown(); }

// The value is copied out under the config's shared lock and read anew at each call, so a changed
// ttl applies from the next heartbeat or pass on.
int64_t IndexServerRegisterService::KeepaliveTtlMs() const {
  if (configs_ == nullptr) return kDefaultTtlMs;
  std::shared_lock<std::shared_mutex> guard(MasterConfig::GetInstance()->lock());
  return configs_->qz_keepalive_ttl_ms;
}

uint64_t IndexServerRegisterService::MaxServersPerHost() const {
  if (configs_ == nullptr) return kDefaultMaxPerHost;
  std::shared_lock<std::shared_mutex> guard(MasterConfig::GetInstance()->lock());
  return configs_->qz_max_index_servers_per_host;
}

bool IndexServerRegisterService::IsLeading() const { return leading_ && leading_(); }

// The flag is set before the join: calls waiting in Await are then abandoned and UpdateSlotState
// stops retrying, so that work under way ends early.
void IndexServerRegisterService::Shutdown() {
  stopping_.store(true);
  HeartBeatCheckJoin();
}

// Waits for a coordinator answer and turns a shutdown into an exception. A caller must therefore
// be ready for a throw as well as for an error inside the result: the two mean different things,
// as after a throw the outcome of a write is not known.
template <typename T>
T IndexServerRegisterService::Await(const coord::future::Future<T>& future) {
  // The worker is watched: its task's one call deadline (see Queue) bounds this wait too.
  std::optional<T> result = coord::future::GetUnlessStopping(future, stopping_);
  if (!result) throw std::runtime_error("tessaron is stopping, coordinator call abandoned");
  return std::move(*result);
}

// Puts one key and keeps records_ in step when that key is an index server's record. Keys from
// which no server address can be read, such as the view's, skip that bookkeeping. Each WriteStarts
// is matched by one WriteEnds, on the throwing path too.
coord::PutResult IndexServerRegisterService::PutSettled(const std::string& key, const std::string& value) {
  const std::optional<std::string> record = get_indexserver_ip_port_from_key(key);
  if (record) records_.WriteStarts(*record);
  coord::PutResult put;
  try {
    put = Await(client_->kv()->Put(ToBytes(key), ToBytes(value), {}));
    // Every put here stores the newest word, state or view whole: what the key holds now decides.
    put.error = SettlePutAnswer(client_->kv(), key, value, put.error);
  } catch (...) {
    // No word is given because the write may or may not have reached the coordinator. The
    // exception goes on to the caller, which has to answer for it.
    if (record) records_.WriteEnds(*record, nullptr, 0);
    throw;
  }
  // Only a settled success leaves a known word with its revision. After an error the record's
  // content counts as unknown, so a later Register writes again and doesn't trust an old "normal".
  if (record) records_.WriteEnds(*record, put.error.Ok() ? &value : nullptr, put.revision);
  return put;
}

// Says whether a repeated Register has nothing to write. Suppose a server returns from a fault and
// its Register wrote "normal": the fault entry stays until the worker erases it, but the queued
// count is 1, so a second Register in between counts as unchanged. Needs hb_mtx_ held, as both
// fault tables are read.
bool IndexServerRegisterService::RegisteredUnchangedLocked(const std::string& address) const {
  // A fault entry that a queued erase will take away is what this Register would queue again.
  return records_.Holds(address, kNormalWord) &&
         (fault_indexservers_.count(address) == 0 || fault_erases_queued_.count(address) != 0);
}

// Hands a task to the worker and counts it until it has run. False means that the task will never
// run, so a caller has to take back what it set up for it, such as a pending entry or
// pass_queued_.
bool IndexServerRegisterService::Queue(std::function<void()> task) {
  // Counted before Submit, since the worker may finish the task and count it down before Submit
  // returns.
  queued_tasks_.fetch_add(1);
  // The worker's pool has the process's watchdog; a task (a fault pass writes for every silent
  // server) gets one call deadline for all its coordinator calls.
  const int queued = worker_->Submit([this, task = std::move(task)] {
    Tessaron::GetInstance()->RunUnderTaskDeadline(task);
    queued_tasks_.fetch_sub(1);
  });
  if (queued != 0) {
    queued_tasks_.fetch_sub(1);
    TARN_LOG_LIMIT(qz_logger, error, kPeerLogWindowS, kPeerLogLines)
        << "index server registry: worker refused a task, code=" << queued;
    return false;
  }
  return true;
}

// Queues a marker and waits for it. The worker runs its tasks in order, so true means that what
// was queued before the call has run; tasks which those tasks queued in turn may still wait behind
// the marker. Called on the worker itself it could only time out.
bool IndexServerRegisterService::Drain(std::chrono::milliseconds timeout) {
  // Shared with the task, because a timeout ends this method while the marker may still be waiting
  // to run.
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  if (!Queue([ran] { ran->set_value(); })) return false;
  return done.wait_for(timeout) == std::future_status::ready;
}

// ---- requests ----

void IndexServerRegisterService::Register(slotmasterpb::RegisterResponse* response, const std::string& address) {
  slotmasterpb::Error* err = response->mutable_header()->mutable_err();
  const std::string key = IndexKey(address);
  const int64_t now = clock_();
  // Read before hb_mtx_ is taken, so that the config's lock is never waited for while the
  // heartbeat table is locked.
  const uint64_t max_per_host = MaxServersPerHost();
  bool unchanged = false;
  {
    std::lock_guard<std::mutex> lock(hb_mtx_);
    // Bounded per host: anyone may register, and every entry is kept and examined each second.
    if (!HostHasRoomLocked(address, max_per_host)) {
      SetErr(err, error::kQzInvalidParameters,
             "too many index servers on host " + HostOf(address) + " (qz_max_index_servers_per_host=" +
                 std::to_string(max_per_host) + ")");
      TARN_LOG_LIMIT(qz_logger, warning, kPeerLogWindowS, kPeerLogLines)
          << "indexserver: " << address << " refused, its host already has " << max_per_host
          << " index servers registered";
      return;
    }
    // Decided before an allowance is taken from TakeWrite, so a repeated Register that writes
    // nothing doesn't use up the address's writes for the window.
    unchanged = RegisteredUnchangedLocked(address);
    // Bounded per address: a host may register its servers again and again, and every write is a
    // revision etcd keeps until its compaction.
    if (!unchanged && !records_.TakeWrite(address)) {
      SetErr(err, rpc::ELIMIT,
             "index server " + address + " registers more than " + std::to_string(kRegisterWritesPerWindow) +
                 " times in " + std::to_string(kRegisterWindowS) + " seconds");
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "indexserver: " << address << " refused, it registered " << kRegisterWritesPerWindow << " times in "
          << kRegisterWindowS << " seconds";
      return;
    }
    // Entered under the same lock as the room check and before the slow write. Two new addresses
    // of one host that register at the same moment therefore can't both take its last place.
    auto [it, inserted] = indexservers_hb_time_.try_emplace(address, now);
    if (!inserted) {
      TARN_LOG_LIMIT(qz_logger, warning, kPeerLogWindowS, kPeerLogLines)
          << "Received indexserver " << address << " REGISTER request again"
          << ", last ping time is " << it->second;
      // A repeated Register counts as a heartbeat. It also brings back an entry whose time had run
      // past the ttl, which a keep-alive does not do.
      it->second = now;
    }
  }
  if (unchanged) {
    // Kept divergence: the record says "normal" already, as this leader wrote or listed it; writing it
    // again would only add a revision per call.
    err->set_code(0);
    TARN_LOG(qz_logger, debug) << "indexserver: " << address << " registered again, its record unchanged";
    return;
  }
  try {
    // No lock is held here, as the put waits for the coordinator and heartbeats of other servers
    // must go on meanwhile.
    const coord::PutResult put = PutSettled(key, kNormalWord);
    if (!put.error.Ok()) {
      SetErr(err, put.error.Code(), put.error.Message());
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "indexserver: " << address << " register it to tessaron failed, Error: code=" << put.error.Code()
          << ", msg=" << put.error.Message();
      return;
    }
    err->set_code(0);
    {
      std::lock_guard<std::mutex> lock(hb_mtx_);
      // A leader's restore that ran since the insertion above, on a listing older than this record,
      // dropped the entry: the registration answered here stands.
      indexservers_hb_time_.try_emplace(address, now);
      // Tells a restore that is under way that its listing may be older than this record, so it
      // keeps what the tables hold of this server.
      NoteRecordWrittenLocked(address);
      // Counted before the erase is queued, since the worker may run it at once and then has to
      // find the count to take down.
      ++fault_erases_queued_[address];
    }
    // When the worker refuses the task, just the count is taken back. The fault entry then stays,
    // and because no erase is queued any more, the next Register is not taken for unchanged.
    if (!Queue([this, address] { FaultIndexServersErase(address); })) FaultEraseDropped(address);
    TARN_LOG(qz_logger, debug) << "indexserver: " << address
                               << " register it to tessaron success, Result: revision=" << put.revision
                               << ", prev_kv=" << put.prev_kv.value.string();
  } catch (const std::exception& e) {
    SetErr(err, error::kQzTessaronGetWriteDataFromCoodinatorException, kCoordinatorExceptionMsg);
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Register indexserver " << address
        << " to coordinator(ie. write indexserver's status normal to coordinator) failed: " << e.what();
  }
}

void IndexServerRegisterService::KeepAlive(const slotmasterpb::KeepAliveRequest* request,
                                           slotmasterpb::KeepAliveResponse* response, const std::string& address,
                                           int64_t now, int64_t ttl_ms) {
  slotmasterpb::Error* err = response->mutable_header()->mutable_err();
  bool valid = false;
  try {
    // Called without hb_mtx_, because for an address unknown in memory it reads the coordinator.
    valid = CheckIndexServerHeartBeatValid(address, err);
  } catch (const std::exception& e) {
    SetErr(err, error::kQzTessaronGetWriteDataFromCoodinatorException, kCoordinatorExceptionMsg);
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Get indexserver " << address << " from coordinator failed: " << e.what();
    return;
  }
  if (!valid) {
    // The check has already set the code: 0 for a server that is not, or no longer, registered,
    // and the coordinator's own code when the read failed. The zero ttl marks the refusal in both
    // cases.
    response->set_ttl_ms(0);
    return;
  }
  err->set_code(0);
  {
    std::lock_guard<std::mutex> lock(hb_mtx_);
    // Looked up again, as the check released the lock: the address may have been accepted by its
    // coordinator record alone, or its entry may have been dropped since.
    auto it = indexservers_hb_time_.find(address);
    if (it == indexservers_hb_time_.end()) {
      TARN_LOG_LIMIT(qz_logger, warning, kPeerLogWindowS, kPeerLogLines)
          << "Recived indexserver:" << address
          << " heartbeat, but its record not exist in mem, maybe tessaron restarted, "
          << " so update its heartbeat record in mem.";
      indexservers_hb_time_.emplace(address, now);
    } else if ((now - it->second) * 1000 < ttl_ms) {
      // Within the ttl. The clock counts seconds: with a ttl of 12000 ms and a last heartbeat at
      // 100, one at 111 gives 11000 and is accepted, while one at 112 gives 12000 and falls to the
      // last branch.
      response->set_ttl_ms(ttl_ms);
      response->set_registered(true);
      it->second = now;
    } else {
      // The stored time is left as it was, so a late heartbeat doesn't hide the silence from the
      // pass, which uses the same limit. A Register resets the time.
      response->set_ttl_ms(0);
    }
  }
  std::vector<slotmasterpb::SlotStatus> statuses = OwnSlotReport(address, request->server_slot_status());
  // Left to the worker, as comparing the report with the stored states takes coordinator calls
  // that a heartbeat's answer shouldn't wait for.
  QueueSlotReport(address, std::move(statuses));
}

std::vector<slotmasterpb::SlotStatus> IndexServerRegisterService::OwnSlotReport(
    const std::string& address,
    const google::protobuf::RepeatedPtrField<slotmasterpb::SlotStatus>& reported) const {
  // The slots the view gives this server. It stays empty for a server that is not in the view, and
  // then the whole report is dropped as foreign.
  std::unordered_set<int> own;
  {
    std::shared_lock<std::shared_mutex> view_lock(index_view_mtx_);
    for (const SlotServerSlots& entry : index_view_) {
      if (entry.address == address) {
        own.insert(entry.slots.begin(), entry.slots.end());
        break;
      }
    }
  }
  // Kept divergence: a server speaks for the slots the view gives it only; a report naming other slots
  // would let any registered host rewrite every slot's state, so those entries are dropped here.
  std::vector<slotmasterpb::SlotStatus> statuses;
  // Maps a slot to its place in the result, so that a repeated slot overwrites in place. With
  // slots 1 and 2 owned, a report of 1 up, 9 up, 1 down gives one entry, 1 down, and one foreign
  // slot.
  std::unordered_map<int, size_t> position;
  size_t foreign = 0;
  for (const slotmasterpb::SlotStatus& status : reported) {
    if (own.count(status.slot_sn()) == 0) {
      ++foreign;
      continue;
    }
    auto [at, fresh] = position.emplace(status.slot_sn(), statuses.size());
    if (fresh) {
      statuses.push_back(status);
    } else {
      statuses[at->second] = status;  // the last word on a slot is its state; earlier ones are stale
    }
  }
  if (foreign != 0) {
    TARN_LOG_LIMIT(qz_logger, warning, kPeerLogWindowS, kPeerLogLines)
        << "indexserver:" << address << " reported " << foreign
        << " slot states for slots the view does not give it, ignored.";
  }
  return statuses;
}

// Decides whether a heartbeat comes from a registered server, first by memory and then by the
// coordinator's record. A false leaves the reason in err, where code 0 means that the coordinator
// answered and the server isn't registered.
bool IndexServerRegisterService::CheckIndexServerHeartBeatValid(const std::string& address,
                                                                slotmasterpb::Error* err) {
  {
    std::lock_guard<std::mutex> lock(hb_mtx_);
    // The usual case: a heartbeat from a server already in the table costs no coordinator read.
    if (indexservers_hb_time_.count(address) != 0) return true;
  }
  const coord::RangeResult got = Await(client_->kv()->Get(ToBytes(IndexKey(address)), {}));
  if (!got.error.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kPeerLogWindowS, kPeerLogLines)
        << "Check indexserver : " << address << " HeartBeat from etcd failed, Error: code=" << got.error.Code()
        << ", msg=" << got.error.Message();
    SetErr(err, got.error.Code(), got.error.Message());
    return false;
  }
  if (got.kvs.empty()) {
    TARN_LOG_LIMIT(qz_logger, error, kPeerLogWindowS, kPeerLogLines)
        << "The indexserver:" << address
        << " is invalid, it's not belong to this cluster, so its heartbeat is invalid.";
    err->set_code(0);
    return false;
  }
  const std::string value = got.kvs.front().value.string();
  if (value == kOutWord) {
    TARN_LOG_LIMIT(qz_logger, error, kPeerLogWindowS, kPeerLogLines)
        << "The indexserver:" << address << " had unregistered.";
    err->set_code(0);
    return false;
  }
  if (value == "in") {
    TARN_LOG_LIMIT(qz_logger, error, kPeerLogWindowS, kPeerLogLines)
        << "The indexserver:" << address << " was not registered first, so the heartbeat is invalid.";
    err->set_code(0);
    return false;
  }
  // Whatever other word the record holds is accepted, the fault word too, so a server that was
  // judged at fault under an earlier leader may send heartbeats again.
  return true;
}

void IndexServerRegisterService::Unregister(slotmasterpb::UnregisterResponse* response, const std::string& address,
                                            const std::shared_ptr<rpc::ClosureGuard>& reply) {
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  slotmasterpb::Error* err = header->mutable_err();
  // Set once this call owns the departure. Calls that were turned away or joined another's
  // departure must not end it.
  bool departs = false;
  try {
    // Kept divergence: an address never registered is answered without the "out" record and the view
    // rewrite, which any caller could otherwise leave for every port it claims.
    bool by_record = false;
    // On false the answer is already in err: either the coordinator's error or code 0 for an
    // address with nothing to undo.
    if (!KnownToUnregister(address, &by_record, err)) return;
    // Kept divergence: a call while the same server's "out" is being written is that departure: it
    // is answered with the write's outcome and writes nothing, so a host that repeats it adds no
    // revision per call and is never told the server left before it is known whether it did.
    if (!departures_.Begin(address, reply, header)) {
      TARN_LOG(qz_logger, debug) << "indexserver UnRegister of " << address
                                 << " again while its departure is written: answered with it";
      return;
    }
    departs = true;
    Depart(address, by_record, err);
  } catch (const std::exception& e) {
    SetErr(err, error::kQzTessaronGetWriteDataFromCoodinatorException, kCoordinatorExceptionMsg);
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "indexserver UnRegister" << address
        << " to coordinator(write indexserver's status out to coordinator) failed: " << e.what();
  }
  // Reached after an exception as well, with the header already filled by the catch. Otherwise the
  // calls that joined this departure would go without its outcome, and later ones would join a
  // departure that never ends.
  if (departs) departures_.End(address, *header);
}

// Writes the "out" record and starts the clearing up. An early return with code 0 means that the
// departure was made by someone else, so neither the stream entry nor the view is touched again.
void IndexServerRegisterService::Depart(const std::string& address, bool by_record, slotmasterpb::Error* err) {
  {
    std::lock_guard<std::mutex> lock(hb_mtx_);
    // Written already ("out", its handling queued), or its record being removed since: the departure
    // is done, and a host that repeats it would otherwise add a revision for every call.
    if (departing_.count(address) != 0 || records_.Holds(address, kOutWord)) {
      err->set_code(0);
      return;
    }
  }
  int64_t revision = 0;
  if (by_record) {
    // Known by its record alone, read before: the handling of a departure written since may have
    // removed it, and a put now would be a second departure, view rewrite and removal included.
    if (!PutOutWhileRecorded(address, &revision, err)) return;
  } else {
    // The server is known from the tables or the view, so the put needs no condition: its record
    // may be absent and is then created as "out", which the clearing up removes at its end.
    const coord::PutResult put = PutSettled(IndexKey(address), kOutWord);
    if (!put.error.Ok()) {
      SetErr(err, put.error.Code(), put.error.Message());
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "indexserver UnRegister Error: code=" << put.error.Code() << ", msg=" << put.error.Message();
      return;
    }
    revision = put.revision;
  }
  err->set_code(0);
  {
    std::lock_guard<std::mutex> lock(hb_mtx_);
    // A restore whose listing was read before this put would otherwise take the older word from
    // it.
    NoteRecordWrittenLocked(address);
  }
  TARN_LOG(qz_logger, debug) << "indexserver UnRegister Result: revision=" << revision;
  // Its stream speaks for nobody from now on; and any caller may register the address next, so an entry
  // left behind would stay for every port a host registers and unregisters in turn.
  if (StreamTable* streams = Tessaron::GetInstance()->stream_table()) streams->RemoveStreamId(address);
  // Queued after the record says "out". The handling ends by deleting the record on condition that
  // it holds this word, so the other order could leave the record behind.
  QueueUnregister(address);
}

// Marks the record as being written and commits the transaction. Just the throwing path closes
// that mark here: after a normal return the caller must call WriteEnds itself, because what the
// record now holds depends on the transaction's condition.
coord::TxnResult IndexServerRegisterService::CommitRecordTxn(const std::string& address, coord::Txn* txn) {
  records_.WriteStarts(address);
  try {
    return Await(txn->Commit());
  } catch (...) {
    records_.WriteEnds(address, nullptr, 0);
    throw;
  }
}

// Writes "out" on condition that the record still exists. True means that this call made the
// departure; false means the caller has to stop, with err holding either a failure or code 0 for a
// server that has already left.
bool IndexServerRegisterService::PutOutWhileRecorded(const std::string& address, int64_t* revision,
                                                     slotmasterpb::Error* err) {
  const std::string key = IndexKey(address);
  std::unique_ptr<coord::Txn> txn = client_->kv()->BeginTxn();
  if (!txn) {
    SetErr(err, error::kQzTessaronGetWriteDataFromCoodinatorException, kCoordinatorExceptionMsg);
    return false;
  }
  // A key that doesn't exist has version 0 in etcd, so a version above 0 means that the record is
  // there at the moment of the put.
  txn->If(coord::Compare(coord::Cmp::Version(ToBytes(key)), ">", int64_t{0}))
      .Then(coord::Op::OpPut(ToBytes(key), ToBytes(kOutWord)));
  const coord::TxnResult done = CommitRecordTxn(address, txn.get());
  const std::string out(kOutWord);
  // The word is known only when the commit went through and the condition held. A failed condition
  // wrote nothing, so it must not be noted as "out".
  records_.WriteEnds(address, done.error.Ok() && done.succeeded ? &out : nullptr, done.revision);
  if (!done.error.Ok()) {
    SetErr(err, done.error.Code(), done.error.Message());
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "indexserver UnRegister Error: code=" << done.error.Code() << ", msg=" << done.error.Message();
    return false;
  }
  if (!done.succeeded) {
    // The record was removed between the caller's read and this commit. For the server that is
    // success, but false keeps Depart from rewriting the view a second time.
    err->set_code(0);
    TARN_LOG(qz_logger, debug) << "indexserver UnRegister of " << address << ": its record is gone, it has left";
    return false;
  }
  *revision = done.revision;
  return true;
}

// Looks for a trace of the address, from the cheapest place to the dearest: view and heartbeat
// table, fault table, then the coordinator. by_record is set just in the last case, and tells
// Depart to make its write conditional.
bool IndexServerRegisterService::KnownToUnregister(const std::string& address, bool* by_record,
                                                   slotmasterpb::Error* err) {
  *by_record = false;
  if (RegisteredOrInView(address)) return true;
  {
    std::lock_guard<std::mutex> lock(hb_mtx_);
    // A server whose slots were moved after a fault is in neither the view nor the heartbeat table
    // any more. This entry is then what makes it known without a coordinator read.
    if (fault_indexservers_.count(address) != 0) return true;
  }
  const coord::RangeResult got = Await(client_->kv()->Get(ToBytes(IndexKey(address)), {}));
  if (!got.error.Ok()) {
    SetErr(err, got.error.Code(), got.error.Message());
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "indexserver UnRegister Error: code=" << got.error.Code() << ", msg=" << got.error.Message();
    return false;
  }
  if (!got.kvs.empty()) {
    *by_record = true;
    return true;
  }
  err->set_code(0);
  TARN_LOG_LIMIT(qz_logger, warning, kPeerLogWindowS, kPeerLogLines)
      << "indexserver UnRegister of " << address << ": it never registered, nothing to undo";
  return false;
}

void IndexServerRegisterService::ExchangeSlots(rpc::Controller* cntl, slotmasterpb::ExchangeSlotsResponse* response,
                                               const std::string& address) {
  slotmasterpb::Error* err = response->mutable_header()->mutable_err();
  // Kept divergence: only an index server that registered (or that the view holds) opens its stream.
  // Any other address would leave a view entry, a stream-table entry and a heartbeat record for every
  // port it claims, and no per-host cap would hold them.
  if (!RegisteredOrInView(address)) {
    SetErr(err, error::kQzThisSlotserverNotRegisterToTessaron,
           "indexserver " + address + " is not registered, register it first");
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "indexserver(ip:port)" << address << " opened no stream: it has not registered";
    return;
  }
  rpc::StreamId stream = rpc::INVALID_STREAM_ID;
  // A missing ss_rg_service_ is answered like a refused stream. The stream id is filled in by the
  // accept, and the allocation needs it.
  if (ss_rg_service_ == nullptr || !ss_rg_service_->AcceptExchangeStream(cntl, address, false, &stream)) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Indexserver(ip:port)" << address << " failed to accept stream: " << stream;
    // The failure is set both on the controller and in the header, so a caller that looks at
    // either one sees it.
    cntl->SetFailed("Fail to accept stream");
    SetErr(err, -1, "Fail to accept stream");
    return;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "indexserver(ip:port)" << address << ", its brpc::streamId is:" << stream;
  QueueExchange(stream, address);
  err->set_code(0);
}

// Notes the newest stream of a server and makes sure that one task waits for it. If streams 5, 6
// and 7 are opened before the worker gets there, one task runs and serves stream 7.
void IndexServerRegisterService::QueueExchange(rpc::StreamId stream, const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(pending_mtx_);
    auto [pending, fresh] = pending_exchanges_.try_emplace(address, stream);
    // Kept divergence: openings made while one of the same server waits share its task, which serves the
    // newest stream (the one the stream table keeps); a server may open streams without limit.
    if (!fresh) {
      pending->second = stream;
      return;
    }
  }
  if (!Queue([this, address] { RunPendingExchange(address); })) {
    std::lock_guard<std::mutex> lock(pending_mtx_);
    // The entry has to go with the refused task: later openings would find it, take it for a
    // waiting task and queue nothing, so the server would get no slots.
    pending_exchanges_.erase(address);
  }
}

void IndexServerRegisterService::RunPendingExchange(const std::string& address) {
  rpc::StreamId stream = rpc::INVALID_STREAM_ID;
  {
    std::lock_guard<std::mutex> lock(pending_mtx_);
    auto pending = pending_exchanges_.find(address);
    if (pending == pending_exchanges_.end()) return;
    stream = pending->second;
    // Taken before the work: an opening from now on queues an allocation of its own.
    pending_exchanges_.erase(pending);
  }
  // Called after the lock is released, as the allocation reads and writes the coordinator while
  // openings of other servers go on.
  HandleExchangeSlots(stream, address);
}

void IndexServerRegisterService::QueueSlotReport(const std::string& address,
                                                 std::vector<slotmasterpb::SlotStatus> statuses) {
  {
    std::lock_guard<std::mutex> lock(pending_mtx_);
    // The map entry doubles as the sign that a task is queued, so it must be made before the task
    // and removed as soon as the task starts or is refused.
    auto [pending, fresh] = pending_reports_.try_emplace(address);
    // A report is the server's whole word on its slots: while one waits, a newer keep-alive only
    // replaces what it will report, so a server calling at full speed keeps one task queued, not one
    // per call.
    pending->second = std::move(statuses);
    if (!fresh) return;
  }
  if (!Queue([this, address] { RunPendingSlotReport(address); })) {
    std::lock_guard<std::mutex> lock(pending_mtx_);
    // This report is lost, but without its entry the next heartbeat can queue again.
    pending_reports_.erase(address);
  }
}

void IndexServerRegisterService::RunPendingSlotReport(const std::string& address) {
  std::vector<slotmasterpb::SlotStatus> statuses;
  {
    std::lock_guard<std::mutex> lock(pending_mtx_);
    auto pending = pending_reports_.find(address);
    if (pending == pending_reports_.end()) return;
    // Moved out under the lock, so a heartbeat that arrives during the handling can't change the
    // list being worked on.
    statuses = std::move(pending->second);
    // Taken before the work: a keep-alive from now on queues a report of its own.
    pending_reports_.erase(pending);
  }
  HandleTimedReportSlotStatus(address, statuses);
}

void IndexServerRegisterService::QueueUnregister(const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(pending_mtx_);
    // Kept divergence: the handling reads the view and the record when it runs, so one pending for the
    // server serves every later Unregister too; a server that registers and leaves in a loop would
    // otherwise queue a view rewrite per call.
    if (!pending_unregisters_.insert(address).second) return;
  }
  if (!Queue([this, address] { RunPendingUnregister(address); })) {
    std::lock_guard<std::mutex> lock(pending_mtx_);
    // Taken back for the refused task, since a name left in the set would keep later departures of
    // the address from being handled.
    pending_unregisters_.erase(address);
  }
}

void IndexServerRegisterService::RunPendingUnregister(const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(pending_mtx_);
    // Taken before the work: an Unregister from now on queues a handling of its own.
    pending_unregisters_.erase(address);
  }
  HandleUnregister(address);
}

// ---- leadership ----

bool IndexServerRegisterService::RestoreIndexServerHeartBeatInfo(int64_t now) {
  {
    // From before the listing: every record this leader writes from now on may be missing from it.
    std::lock_guard<std::mutex> lock(hb_mtx_);
    ++restores_pending_;
  }
  // What this leader knew of the records may be older than what another leader wrote since; its own
  // writes from now on and the listing tell it again.
  records_.ForgetWords();
  bool queued = false;
  bool listed = false;
  try {
    coord::RangeResult got =
        Await(client_->kv()->Get(ToBytes(keys::kRegisterIndexServer), {coord::OpOption::WithPrefix()}));
    if (!got.error.Ok()) {
      TARN_LOG(qz_logger, error) << "Get index server info Error: code=" << got.error.Code()
                                 << ", msg=" << got.error.Message();
    } else if (got.kvs.empty()) {
      TARN_LOG(qz_logger, info) << "No index server record in coordinator";
      // An empty registry is a successful listing. No task is queued for it, so the restore is
      // ended further down in this method.
      listed = true;
    } else {
      const size_t count = got.kvs.size();
      // The listing is applied on the worker, behind the tasks already queued, and the time taken
      // by the caller becomes the first heartbeat time of the listed servers.
      queued = Queue([this, now, got = std::move(got)] { RestoreIndexServerHeartBeatInfoInternal(now, got); });
      TARN_LOG(qz_logger, info) << "Current tessaron become leader, and update " << count
                                << " indexservers heartbeat time in mem.";
      listed = true;
    }
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << "update indexserver fault status to coordinator failed: " << e.what();
  }
  // A queued task ends the restore itself. Where none was queued, because the read failed, found
  // nothing or the worker refused, it must be ended here, or recorded_during_restore_ would be
  // kept and grow with the records written.
  if (!queued) {
    std::lock_guard<std::mutex> lock(hb_mtx_);
    EndRestoreLocked();
  }
  return listed;
}

void IndexServerRegisterService::EndRestoreLocked() {
  // Restores may overlap: with two pending, the first to end leaves the count at 1 and the set in
  // place, since the second listing may still be older than the records noted.
  if (--restores_pending_ == 0) recorded_during_restore_.clear();
}

void IndexServerRegisterService::NoteRecordWrittenLocked(const std::string& address) {
  // Without a restore pending nothing is noted, so the set stays empty in normal running. hb_mtx_
  // must be held, as it guards both the count and the set.
  if (restores_pending_ > 0) recorded_during_restore_.insert(address);
}

void IndexServerRegisterService::RestoreIndexServerHeartBeatInfoInternal(int64_t now, coord::RangeResult result) {
  // Both locks are held for the whole rebuild, so no heartbeat or Register sees the tables half
  // filled.
  std::shared_lock<std::shared_mutex> view_lock(index_view_mtx_);
  std::lock_guard<std::mutex> lock(hb_mtx_);
  // A record this leader wrote since the listing is newer than what the listing says of it: what the
  // tables hold of that server stays, so that a registration this leader answered is never undone.
  std::unordered_map<std::string, int64_t> answered;
  std::unordered_set<std::string> answered_faults;
  for (const std::string& address : recorded_during_restore_) {
    auto time = indexservers_hb_time_.find(address);
    if (time != indexservers_hb_time_.end()) answered.emplace(*time);
    if (fault_indexservers_.count(address) != 0) answered_faults.insert(address);
  }
  indexservers_hb_time_ = std::move(answered);
  fault_indexservers_.clear();
  for (const std::string& address : answered_faults) fault_indexservers_.emplace(address, kFaultWord);
  // A server that the view names is watched even when its record is missing or says something
  // else: from now on it has a full ttl to call, and then counts as silent. Times kept in answered
  // are not replaced.
  for (const SlotServerSlots& entry : index_view_) indexservers_hb_time_.try_emplace(entry.address, now);
  for (const coord::KeyValue& kv : result.kvs) {
    const std::optional<std::string> address = get_indexserver_ip_port_from_key(kv.key.string());
    if (!address || recorded_during_restore_.count(*address) != 0) continue;
    const std::string value = kv.value.string();
    records_.Listed(*address, value, kv.mod_revision);
    // A word that contains the fault word is enough here, while "normal" has to match exactly. A
    // faulty server still in the view is then in both tables, so the pass handles it again if it
    // stays silent.
    if (value.find(kFaultWord) != std::string::npos) {
      fault_indexservers_.emplace(*address, kFaultWord);
      TARN_LOG(qz_logger, info) << "index server:" << *address
                                << " was already fault, add it to fault index servers list.";
    } else if (value == kNormalWord) {
      TARN_LOG(qz_logger, info) << "Index server:" << *address << " was normal, add it to normal indexserver list";
      // The time starts now and not at some earlier heartbeat, which this leader can't know. A
      // server that has died meanwhile is noticed one ttl later.
      indexservers_hb_time_[*address] = now;
    } else {
      TARN_LOG(qz_logger, info) << "Index server:" << *address << " status:" << value << ", maybe out.";
    }
  }
  // Ended under the same lock that covered the rebuild, so a record can't be noted for this
  // restore after the tables were filled.
  EndRestoreLocked();
}

// Takes the view's lock and then hb_mtx_ while still holding it, the same order as the methods
// that change both.
bool IndexServerRegisterService::RegisteredOrInView(const std::string& address) const {
  std::shared_lock<std::shared_mutex> view_lock(index_view_mtx_);
  for (const SlotServerSlots& entry : index_view_) {
    if (entry.address == address) return true;
  }
  std::lock_guard<std::mutex> lock(hb_mtx_);
  return indexservers_hb_time_.count(address) != 0;
}

// Counts the distinct addresses of a host over the heartbeat and fault tables. With a limit of 4,
// ports 1, 2, 3 in the one and 3, 4 in the other make 4, so a fifth is refused.
bool IndexServerRegisterService::HostHasRoomLocked(const std::string& address, uint64_t max_per_host) const {
  // An address already counted takes no new place, so a server on a full host may always register
  // again.
  if (indexservers_hb_time_.count(address) != 0 || fault_indexservers_.count(address) != 0) return true;
  const std::string host = HostOf(address);
  std::unordered_set<std::string> on_host;
  for (const auto& entry : indexservers_hb_time_) {
    if (HostOf(entry.first) == host) on_host.insert(entry.first);
  }
  for (const auto& entry : fault_indexservers_) {
    if (HostOf(entry.first) == host) on_host.insert(entry.first);
  }
  return on_host.size() < max_per_host;
}

// Runs on the worker, behind a fault handling that was queued before the Register. Erased at once
// by the Register, the entry could be put back by that older task.
void IndexServerRegisterService::FaultIndexServersErase(const std::string& address) {
  std::lock_guard<std::mutex> lock(hb_mtx_);
  fault_indexservers_.erase(address);
  FaultEraseDoneLocked(address);
}

void IndexServerRegisterService::FaultEraseDropped(const std::string& address) {
  std::lock_guard<std::mutex> lock(hb_mtx_);
  FaultEraseDoneLocked(address);
}

// Counts down one queued erase. After two Registers the count is 2 and the entry goes with the
// second, so RegisteredUnchangedLocked sees an erase as pending until the last one has run.
void IndexServerRegisterService::FaultEraseDoneLocked(const std::string& address) {
  auto found = fault_erases_queued_.find(address);
  if (found != fault_erases_queued_.end() && --found->second <= 0) fault_erases_queued_.erase(found);
}

// ---- the view ----

int IndexServerRegisterService::ReadStoredView(std::string* value) {
  try {
    const coord::RangeResult got = Await(client_->kv()->Get(ToBytes(keys::kIndexServerView), {}));
    if (!got.error.Ok()) {
      TARN_LOG(qz_logger, error) << "Get entire view info from coordinator failed, Error: code="
                                 << got.error.Code() << ", msg=" << got.error.Message();
      return -1;
    }
    // A missing view gives -1 like a failed read, and leaves value untouched. The callers then
    // keep the view they have in memory and don't empty it.
    if (got.kvs.empty()) {
      TARN_LOG(qz_logger, info) << "Key " << keys::kIndexServerView
                                << " not exist! Maybe some delete view in coordinator!";
      return -1;
    }
    *value = got.kvs.front().value.string();
    return 0;
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << "Get slot -> index server view exception:" << e.what();
    return -1;
  }
}

// Reads on the calling thread and applies on the worker, so that the view isn't replaced in the
// middle of a task that moves slots. A 0 means that the view was read, not that it is in place
// yet.
int IndexServerRegisterService::RenewEntireIndexServerViewFromCoordinator() {
  std::string value;
  if (ReadStoredView(&value) != 0) return -1;
  Queue([this, value = std::move(value)] { RenewEntireIndexServerViewInMem(value); });
  return 0;
}

// Applies the view at once on the calling thread, for a task that goes on to use it. The bytes
// read are handed back through stored, so that StoreView can tell whether anything changed.
int IndexServerRegisterService::RenewEntireIndexServerViewFromCoordinatorInternal(std::string* stored) {
  std::string value;
  if (ReadStoredView(&value) != 0) return -1;
  if (!RenewEntireIndexServerViewInMem(value)) return -1;
  if (stored != nullptr) *stored = std::move(value);
  return 0;
}

bool IndexServerRegisterService::RenewEntireIndexServerViewInMem(const std::string& value) {
  slotmasterpb::SlotSlotServerViewPb stored;
  if (!stored.ParseFromString(value)) {
    // One bad key must not stop every leader: the view takes what the parser produced.
    TARN_LOG(qz_logger, error) << "Key " << keys::kIndexServerView << " holds " << value.size()
                               << " bytes that do not parse as a slot-indexserver view, using the "
                               << stored.slotservers_slots_size() << " entries read (version "
                               << stored.view_version() << ")";
  }
  std::unique_lock<std::shared_mutex> view_lock(index_view_mtx_);
  // The version is taken from the stored view along with its entries, so later changes count on
  // from what the coordinator holds.
  index_view_version_ = stored.view_version();
  index_view_.clear();
  for (const slotmasterpb::SlotServerSlotsPb& pb : stored.slotservers_slots()) {
    SlotServerSlots entry;
    entry.address = common::InAddrToStr(pb.host().addr()) + ":" + std::to_string(pb.host().port());
    entry.slots.assign(pb.slot_sn().begin(), pb.slot_sn().end());
    // A line per entry at every stream an index server opens: limited like a peer's call.
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Renew slot-indexserver view, version:" << index_view_version_ << ", index server:" << entry.address
        << " manage these " << entry.slots.size() << " slots:" << SlotsText(entry.slots);
    index_view_.push_back(std::move(entry));
  }
  const int64_t now = clock_();
  std::lock_guard<std::mutex> lock(hb_mtx_);
  // Servers that the view names get a heartbeat time if they have none, so that one which never
  // calls is found silent after a ttl. Existing times are kept: reading the view is no sign of
  // life.
  for (const SlotServerSlots& entry : index_view_) indexservers_hb_time_.try_emplace(entry.address, now);
  return true;
}

// Appends to the caller's vector without clearing it, so callers pass an empty one. They get a
// copy and can work on it without the lock.
void IndexServerRegisterService::GetAllIndexServersView(std::vector<SlotServerSlots>& servers) const {
  std::shared_lock<std::shared_mutex> view_lock(index_view_mtx_);
  servers.insert(servers.end(), index_view_.begin(), index_view_.end());
}

// View and version are copied under one lock, so they belong together; two separate calls could
// straddle a change.
int64_t IndexServerRegisterService::GetIndexServerViewAndVersion(std::vector<SlotServerSlots>* servers) const {
  std::shared_lock<std::shared_mutex> view_lock(index_view_mtx_);
  *servers = index_view_;
  return index_view_version_;
}

int64_t IndexServerRegisterService::GetIndexViewVersion() const {
  std::shared_lock<std::shared_mutex> view_lock(index_view_mtx_);
  return index_view_version_;
}

// Leaves slots untouched when the address is not in the view, so callers pass an empty vector. An
// empty result may thus mean a server without an entry or one with an entry and no slots.
void IndexServerRegisterService::GetSlotsBelongsToSomeOneIndexServer(const std::string& address,
                                                                     std::vector<int>& slots) const {
  std::shared_lock<std::shared_mutex> view_lock(index_view_mtx_);
  for (const SlotServerSlots& entry : index_view_) {
    if (entry.address == address) {
      slots = entry.slots;
      return;
    }
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Index Server:" << address << " not in slot-indexserver view, maybe this indexserver is fault recover";
}

bool IndexServerRegisterService::ServerHasSlot(const std::string& address, int slot) const {
  std::shared_lock<std::shared_mutex> view_lock(index_view_mtx_);
  for (const SlotServerSlots& entry : index_view_) {
    if (entry.address == address && std::find(entry.slots.begin(), entry.slots.end(), slot) != entry.slots.end()) {
      return true;
    }
  }
  return false;
}

// Gives a new server an entry with no slots, which makes it a candidate when slots have to move. A
// server already there leaves the version alone, so the view's bytes stay the same and StoreView
// can skip its write.
void IndexServerRegisterService::AddIndexServerToEntireView(const std::string& address) {
  std::unique_lock<std::shared_mutex> view_lock(index_view_mtx_);
  for (const SlotServerSlots& entry : index_view_) {
    if (entry.address == address) {
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "indexserver:" << address << " already in view";
      return;
    }
  }
  ++index_view_version_;
  index_view_.push_back(SlotServerSlots{address, {}});
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Add indexserver:" << address << " to entire view";
}

namespace {

// Appends to `entry` the slots of every element of `new_slots` with its address, in their order.
void AppendNewSlots(const std::vector<SlotServerSlots>& new_slots, SlotServerSlots* entry) {
  // Slots are appended without a look for duplicates, so an entry must not hold them already. An
  // element whose address is not in the view matches no entry and is left out.
  for (const SlotServerSlots& added : new_slots) {
    if (added.address != entry->address) continue;
    entry->slots.insert(entry->slots.end(), added.slots.begin(), added.slots.end());
  }
}

}  // namespace

// Takes a server out of the view and hands its slots to those that remain. With A holding 1 and 2
// and B holding 3, removing A with 1 and 2 assigned to B leaves B with 3, 1, 2 and raises the
// version by one.
void IndexServerRegisterService::UpdateIndexServerViewInMem(const std::string& fault_address,
                                                            std::vector<SlotServerSlots> new_slots) {
  std::unique_lock<std::shared_mutex> view_lock(index_view_mtx_);
  ++index_view_version_;
  std::vector<SlotServerSlots> kept;
  kept.reserve(index_view_.size());
  for (SlotServerSlots& entry : index_view_) {
    if (entry.address == fault_address) continue;
    AppendNewSlots(new_slots, &entry);
    kept.push_back(std::move(entry));
  }
  index_view_ = std::move(kept);
  {
    std::lock_guard<std::mutex> lock(hb_mtx_);
    // Dropped together with the view entry, so that the next pass doesn't find the same server
    // silent again. Its fault entry isn't touched and keeps it known.
    indexservers_hb_time_.erase(fault_address);
  }
  for (const SlotServerSlots& entry : index_view_) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Current view version:" << index_view_version_ << " index server:" << entry.address << " manage these "
        << entry.slots.size() << " slots:" << SlotsText(entry.slots);
  }
}

void IndexServerRegisterService::UpdateIndexServerView(const std::string& fault_address,
                                                       const std::vector<SlotServerSlots>& new_slots) {
  // Memory first: the store serialises whatever view is in memory at that moment.
  UpdateIndexServerViewInMem(fault_address, new_slots);
  UpdateIndexServerViewToDB();
}

void IndexServerRegisterService::MoveSlotInIndexServerViewInMem(const std::string& from_address, int slot,
                                                                std::vector<SlotServerSlots> new_slots) {
  TARN_LOG(qz_logger, debug) << "Move start";
  std::unique_lock<std::shared_mutex> view_lock(index_view_mtx_);
  // Raised by one for the move as a whole, although two entries may change.
  ++index_view_version_;
  for (SlotServerSlots& entry : index_view_) {
    if (entry.address != from_address) continue;
    // Erased before the new slots are appended. When the slot is given back to the same server,
    // the other order would remove it again. The entry itself stays, even with no slots left.
    entry.slots.erase(std::remove(entry.slots.begin(), entry.slots.end(), slot), entry.slots.end());
  }
  for (SlotServerSlots& entry : index_view_) AppendNewSlots(new_slots, &entry);
}

// With no stored bytes to compare against, the view is written whether or not it changed.
void IndexServerRegisterService::UpdateIndexServerViewToDB() { StoreView(nullptr); }

void IndexServerRegisterService::StoreView(const std::string* stored) {
  // Held through the coordinator write: readers go on, but a change of the view waits, so the
  // bytes written are the view as it still stands when the put is answered.
  std::shared_lock<std::shared_mutex> view_lock(index_view_mtx_);
  slotmasterpb::SlotSlotServerViewPb view;
  view.set_view_version(index_view_version_);
  for (const SlotServerSlots& entry : index_view_) {
    slotmasterpb::SlotServerSlotsPb* pb = view.add_slotservers_slots();
    pb->mutable_host()->set_addr(get_ipv4_uint32_from_ip_port(entry.address));
    pb->mutable_host()->set_port(static_cast<int32_t>(get_port_uint32_from_ip_port(entry.address).value_or(0)));
    for (int slot : entry.slots) pb->add_slot_sn(slot);
  }
  const std::string bytes = view.SerializeAsString();
  // Persisted when it changes only: the key holds these bytes already.
  if (stored != nullptr && *stored == bytes) return;
  for (const SlotServerSlots& entry : index_view_) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "view version:" << index_view_version_ << ", indexserver:" << entry.address << " manage these "
        << entry.slots.size() << " slots:" << SlotsText(entry.slots);
  }
  if (!WriteDB(keys::kIndexServerView, bytes)) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Update indexserver slot view to DB failed";
  }
}

// Turns an exception into false, so callers need no try of their own. The value is logged by its
// size alone, because the view is binary.
bool IndexServerRegisterService::WriteDB(const std::string& key, const std::string& value) {
  try {
    const coord::PutResult put = PutSettled(key, value);
    if (put.error.Ok()) {
      TARN_LOG(qz_logger, debug) << "Write DB Key: " << key << " value:" << value.size() << " bytes success";
      return true;
    }
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Write DB Key: " << key << ", value:" << value.size() << " bytes failed, Error: code=" << put.error.Code()
        << ", msg=" << put.error.Message();
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Update slot: " << key << " value:" << value.size() << " bytes exception:" << e.what();
  }
  return false;
}

// ---- slot states and missing slots ----

void IndexServerRegisterService::UpdateSlotState(int slot, AdaptiveSlotState state) {
  const std::string key = keys::kSlotStates + std::to_string(slot);
  const std::string name(SlotStateToString(state.state()));
  // Up to three puts with a pause after each failure. The caller isn't told of a final failure; a
  // later report of the slot compares the states again and writes the difference.
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      const coord::PutResult put = PutSettled(key, name);
      if (put.error.Ok()) {
        TARN_LOG(qz_logger, debug) << "Update slot: " << key << " state:" << name << " success";
        return;
      }
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Update slot: " << key << " state:" << name << " failed, Error: code=" << put.error.Code()
          << ", msg=" << put.error.Message();
    } catch (const std::exception& e) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Update slot: " << key << " state:" << name << "exception:" << e.what();
    }
    // Checked before the pause, so that a shutdown isn't held up by the sleep.
    if (stopping_.load()) return;
    // A pause that would outlast the task's coordinator deadline ends the retries: the calls after it
    // would fail at once, and the worker's watchdog counts the sleep.
    const int64_t pause_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.state_retry_pause).count();
    if (coord::future::CallDeadline::RemainingNs(INT64_MAX) <= pause_ns) return;
    std::this_thread::sleep_for(options_.state_retry_pause);
  }
}

// On a failure state keeps what the caller put in, so it must be set beforehand. A missing key
// gives -1, whereas a coordinator error keeps its own code.
common::Error IndexServerRegisterService::GetSlotStatus(int slot, std::string& state) {
  const std::string key = keys::kSlotStates + std::to_string(slot);
  try {
    const coord::RangeResult got = Await(client_->kv()->Get(ToBytes(key), {}));
    if (!got.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Get slot: " << slot << ", slotstatus_key:" << key << " status failed, Error: code=" << got.error.Code()
          << ", msg=" << got.error.Message();
      return common::Error(got.error.Code(), got.error.Message().c_str());
    }
    if (got.kvs.empty()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Get slot: " << slot << ", slotstatus_key:" << key
          << " is not exist, may be something wrong, or be deleted by someone.";
      return common::Error(-1, "slot not exist in etcd");
    }
    state = got.kvs.front().value.string();
    TARN_LOG(qz_logger, debug) << "Get slot: " << slot << ", slotstatus_key:" << key
                               << ", the slot status is:" << state;
    return common::Error();
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Get slot: " << slot << ", slotstatus_key:" << key
        << " status from coordinator(ie. get slotserver info from coordinator) failed: " << e.what();
    return common::Error(-1, e.what());
  }
}

common::Error IndexServerRegisterService::GetSlotsStatusOf(const std::vector<int>& slots,
                                                          std::unordered_map<int, std::string>& states) {
  std::vector<std::string> keys;
  keys.reserve(slots.size());
  for (int slot : slots) keys.push_back(keys::kSlotStates + std::to_string(slot));
  try {
    std::vector<coord::future::Future<coord::RangeResult>> reads;
    reads.reserve(keys.size());
    // The reads are all started before the first is waited for, so the wait is about that of the
    // slowest read and not the sum of them.
    for (const std::string& key : keys) reads.push_back(client_->kv()->Get(ToBytes(key), {}));
    common::Error first;
    for (size_t i = 0; i < reads.size(); ++i) {
      const coord::RangeResult got = Await(reads[i]);
      if (!got.error.Ok()) {
        // The first error is logged and becomes the result; further ones are passed over, so a
        // coordinator that is down gives one line and not one per slot.
        if (first.Ok()) {
          TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
              << "Get slots status failed, Error: code=" << got.error.Code() << ", msg=" << got.error.Message();
          first = common::Error(got.error.Code(), got.error.Message().c_str());
        }
        continue;
      }
      // reads[i] belongs to slots[i], as both were filled in the same order. A slot without a key
      // is no error and is left out: for slots 4 and 9 with no key for 9, the result is success
      // with just 4 in states.
      if (!got.kvs.empty()) states[slots[i]] = got.kvs.front().value.string();
    }
    return first;
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Get slots, slotstatus_key:" << keys::kSlotStates
        << " status from coordinator(ie. get slotserver info from coordinator) failed: " << e.what();
    return common::Error(-1, e.what());
  }
}

// Reads the states of the whole cluster with one prefix read. Unlike GetSlotsStatusOf, finding no
// key at all is an error here.
common::Error IndexServerRegisterService::GetSlotsStatus(std::unordered_map<int, std::string>& states) {
  try {
    const coord::RangeResult got =
        Await(client_->kv()->Get(ToBytes(keys::kSlotStates), {coord::OpOption::WithPrefix()}));
    if (!got.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Get slots status failed, Error: code=" << got.error.Code() << ", msg=" << got.error.Message();
      return common::Error(got.error.Code(), got.error.Message().c_str());
    }
    if (got.kvs.empty()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Get slots is not exist, may be something wrong, or be deleted by someone.";
      return common::Error(-1, "slot not exist in etcd");
    }
    for (const coord::KeyValue& kv : got.kvs) {
      const std::string key = kv.key.string();
      const std::optional<int> slot = get_slot_sn_from_slot_state_key(key);
      // One key without a slot number ends the call with an error, but the slots read before it
      // are already in states, so a caller has to look at the error before using the map.
      if (!slot) {
        const std::string why = "stoi: no slot number in key " + key;
        TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
            << "Get slots, slotstatus_key:" << keys::kSlotStates
            << " status from coordinator(ie. get slotserver info from coordinator) failed: " << why;
        return common::Error(-1, why.c_str());
      }
      states[*slot] = kv.value.string();
    }
    TARN_LOG(qz_logger, debug) << "Get slots, slotstatus_key:" << keys::kSlotStates;
    return common::Error();
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Get slots, slotstatus_key:" << keys::kSlotStates
        << " status from coordinator(ie. get slotserver info from coordinator) failed: " << e.what();
    return common::Error(-1, e.what());
  }
}

// Has no lock, as slots_not_found_ is used on the worker thread only. Clearing a slot also resets
// its waiting time: if it goes missing again, the window starts anew.
void IndexServerRegisterService::RemoveSlotNotFound(int slot) {
  if (slots_not_found_.erase(slot) != 0) TARN_LOG(qz_logger, debug) << "slot:" << slot << " cleared";
}

bool IndexServerRegisterService::HasSlotNotFound(int slot) {
  // The table belongs to the worker: asked there, after what is queued.
  auto found = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = found->get_future();
  // The wait that follows has no time limit, so this must not be called on the worker, which would
  // wait for itself. A refused task is answered with false.
  if (!Queue([this, found, slot] { found->set_value(slots_not_found_.count(slot) != 0); })) return false;
  return answer.get();
}

// ---- allocation ----

void IndexServerRegisterService::SendAssignment(const SlotServerSlots& entry) {
  const slotmasterpb::ExchangeSlotsResponse command = MigrateCommand(entry.address, entry.slots);
  StreamTable* table = Tessaron::GetInstance()->stream_table();
  const rpc::StreamId stream = table == nullptr ? rpc::INVALID_STREAM_ID : table->GetStreamId(entry.address);
  // Not having a stream doesn't undo the assignment. The caller still puts the slots in the view,
  // and the server gets its full list when it next opens a stream.
  if (stream == rpc::INVALID_STREAM_ID) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "Maybe indexserver:" << entry.address << " not start, please check status, it should manage these "
        << entry.slots.size() << " slots:" << SlotsText(entry.slots);
    return;
  }
  TARN_LOG(qz_logger, debug) << "Sent these " << entry.slots.size() << " slots:" << SlotsText(entry.slots)
                             << " to indexserver:" << entry.address << " to manage, by stream id:" << stream;
  // A failed write is logged and not repeated; the view decides what the server is told at its
  // next opening.
  const int written = WriteExchangeCommand(stream, command);
  if (written != 0) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "indexserver:" << entry.address << " was not sent its slots " << SlotsText(entry.slots)
        << "on stream:" << stream << ", write failed:" << written;
  }
}

// Serves one opened stream: takes the newest view from the coordinator, sends the server its slots
// or adds it to the view, and stores the result.
void IndexServerRegisterService::HandleExchangeSlots(rpc::StreamId stream, const std::string& address) {
  std::string stored;
  const bool loaded = RenewEntireIndexServerViewFromCoordinatorInternal(&stored) == 0;
  // A server with slots leaves the view as it was read, so the bytes match and nothing is put. A
  // new server raises the version, say from 7 to 8, and the view is stored. If the read failed,
  // the view from memory is written without a comparison.
  AllocateSlotsToIndexServer(stream, address);
  // The write-back of an opening that changed nothing would store the bytes the key holds: skipped.
  StoreView(loaded ? &stored : nullptr);
}

void IndexServerRegisterService::AllocateSlotsToIndexServer(rpc::StreamId stream, const std::string& address) {
  std::vector<int> slots;
  GetSlotsBelongsToSomeOneIndexServer(address, slots);
  if (slots.empty()) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Index Server:" << address
        << " manage 0 slot, May be this index server not in slot-indexserver view, or this "
           "indexserver is fault recover";
    // Nothing is sent to a server without slots. It joins the view empty-handed and receives slots
    // when those of another server are given away.
    AddIndexServerToEntireView(address);
    return;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Index server: " << address << " manage these " << slots.size() << " slots: " << SlotsText(slots, "-")
      << ", send this message to slot server by stream id:" << stream;
  // Sends the complete list of the server's slots, not a difference, on the stream that was just
  // opened and not on one looked up in the stream table.
  const int written = WriteExchangeCommand(stream, MigrateCommand(address, slots));
  if (written != 0) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "indexserver:" << address << " was not sent its slots " << SlotsText(slots) << "on stream:" << stream
        << ", write failed:" << written;
  }
}

void IndexServerRegisterService::HandleUnregister(const std::string& address) {
  std::vector<int> slots;
  GetSlotsBelongsToSomeOneIndexServer(address, slots);
  // Marked down before they are given away, so the load check of later passes asks the new owners
  // about them until they report another state.
  for (int slot : slots) UpdateSlotState(slot, slotmasterpb::SlotStatus_State_DOWN);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Now indexserver:" << address << " Unregister";
  ReAllocSlotToIndexSlotServerAndUpdateView(address, slots);
  // Last, so that the record goes on saying "out" while the slots are being moved.
  RemoveLeftRecord(address);
}

// Takes back the mark that RemoveLeftRecord set. Once the count is gone, an Unregister is judged
// by records_ again and no longer answered as part of the old departure.
void IndexServerRegisterService::DepartureWritten(const std::string& address) {
  std::lock_guard<std::mutex> lock(hb_mtx_);
  auto it = departing_.find(address);
  if (it != departing_.end() && --it->second <= 0) departing_.erase(it);
}

void IndexServerRegisterService::RemoveLeftRecord(const std::string& address) {
  // A server that left keeps no record: the status report would list it for ever, and its host's count
  // would keep it. Removed only while it still says "out", so that a registration made since stays.
  const std::string key = IndexKey(address);
  try {
    std::unique_ptr<coord::Txn> txn = client_->kv()->BeginTxn();
    if (!txn) return;
    // Compared and deleted in one transaction: a Register that has written "normal" in the
    // meantime makes the comparison fail, and its record stays.
    txn->If(coord::Compare(coord::Cmp::Value(ToBytes(key)), "=", ToBytes(kOutWord)))
        .Then(coord::Op::OpDelete(ToBytes(key)));
    // Whether or not it deletes, what the record holds is not known from here on; until it is, an
    // Unregister is this departure.
    {
      std::lock_guard<std::mutex> lock(hb_mtx_);
      // Set before the commit begins, because from that moment records_ no longer vouches for
      // "out", and Depart would otherwise see neither sign of the departure.
      ++departing_[address];
    }
    // Used as a scope guard: a shared_ptr runs its deleter even for a null pointer, so
    // DepartureWritten is called on leaving the block, by an exception too. That happens after
    // WriteEnds, as the guard is destroyed at the end of the scope.
    std::shared_ptr<void> removed(nullptr, [this, &address](void*) { DepartureWritten(address); });
    const coord::TxnResult done = CommitRecordTxn(address, txn.get());
    // No word is given whatever the outcome: the record was deleted, or it holds something other
    // than "out", or the commit failed. CommitRecordTxn leaves this call to its caller on a normal
    // return.
    records_.WriteEnds(address, nullptr, 0);
    if (!done.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "indexserver:" << address << " left, its record was not removed: code=" << done.error.Code()
          << ", msg=" << done.error.Message();
    }
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "indexserver:" << address << " left, its record was not removed: " << e.what();
  }
}

// Gives the slots of a server that left or failed to the others and removes it from the view. It
// runs in a fixed order: pick the new owners, send them their slots, then change and store the
// view.
void IndexServerRegisterService::ReAllocSlotToIndexSlotServerAndUpdateView(const std::string& address,
                                                                           const std::vector<int>& slots) {
  if (slots.empty()) {
    // A server without slots still has a view entry and perhaps a heartbeat time, and both have to
    // go.
    UpdateIndexServerView(address, {});
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Indexserver " << address
        << " do NOT have slots, no need to alloc slot to another indexserver, but should "
           "update view";
    return;
  }
  std::vector<SlotServerSlots> view;
  GetAllIndexServersView(view);
  std::vector<SlotServerSlots> candidates;
  for (SlotServerSlots& entry : view) {
    // Moved out of a private copy of the view, so the view itself is unchanged until the
    // assignment is known.
    if (entry.address != address) candidates.push_back(std::move(entry));
  }
  // With nobody to take the slots the view is left alone, so they stay with this server and are
  // not lost. Its heartbeat entry stays too, and a silent server is therefore tried again at the
  // next pass.
  if (candidates.empty()) {
    // Repeats every pass while the server stays silent alone: one record per minute tells enough.
    TARN_LOG_LIMIT(qz_logger, fatal, 60, 1) << "Current system no active indexserver, after " << address
                                            << " fault";
    return;
  }
  std::vector<SlotServerSlots> assignment;
  AllocFaultSlotServerSlotsToAnotherSlotServer(slots, candidates, assignment);
  // Sent before the view is changed. A server that can't be reached still gets its new slots in
  // the view and is told of them when it opens a stream.
  for (const SlotServerSlots& entry : assignment) SendAssignment(entry);
  for (const SlotServerSlots& entry : assignment) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "For check: now indexserver:" << entry.address
        << " need manage these NEW slots (alloc from fault indexserver ):" << SlotsText(entry.slots);
  }
  UpdateIndexServerView(address, assignment);
}

void IndexServerRegisterService::HandleDownSlot(const std::string& address, int slot) {
  // Queued, because the move uses slots_not_found_ and has to run in turn with other changes of
  // the view. Code already on the worker calls the internal method directly.
  Queue([this, address, slot] { HandleDownSlotInternal(address, slot); });
}

void IndexServerRegisterService::HandleDownSlotInternal(const std::string& address, int slot) {
  // Checked when the task runs, as the slot may have gone to another server since it was queued.
  // Moving it then would take it from its new owner's list or give it out twice.
  if (!ServerHasSlot(address, slot)) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Slot " << slot << " is not on Server " << address;
    return;
  }
  // Cleared first, so that the new owner gets a full window of its own before the slot counts as
  // missing again.
  RemoveSlotNotFound(slot);
  UpdateSlotState(slot, slotmasterpb::SlotStatus_State_DOWN);
  std::vector<SlotServerSlots> view;
  GetAllIndexServersView(view);
  std::vector<SlotServerSlots> candidates;
  for (const SlotServerSlots& entry : view) {
    // Copied and not moved, since the whole view is still needed when no other server is left.
    if (entry.address != address) candidates.push_back(entry);
  }
  std::vector<SlotServerSlots> assignment;
  if (candidates.empty()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Retry alloc slot " << slot << " on " << address;
    // This server is the only one in the view, so the slot is assigned to it again and the command
    // sent once more, as another try at loading it.
    AllocFaultSlotServerSlotsToAnotherSlotServer({slot}, view, assignment);
  } else {
    AllocFaultSlotServerSlotsToAnotherSlotServer({slot}, candidates, assignment);
  }
  for (const SlotServerSlots& entry : assignment) SendAssignment(entry);
  for (const SlotServerSlots& entry : assignment) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "For check: now indexserver:" << entry.address
        << " need manage these NEW slots (alloc from fault indexserver ):" << SlotsText(entry.slots);
  }
  // Unlike the handling of a lost server, just this slot moves: the server keeps its entry, its
  // other slots and its heartbeat time.
  MoveSlotInIndexServerViewInMem(address, slot, assignment);
  TARN_LOG(qz_logger, debug) << "Move end";
  UpdateIndexServerViewToDB();
}

// ---- heartbeats ----

void IndexServerRegisterService::HeartBeatCheckStart() {
  TARN_LOG(qz_logger, info) << "Enter handle Index server heartbeat timeout, index server conf keepalive_ttl_ms: "
                            << KeepaliveTtlMs() << " milliseconds.";
  heartbeat_check_.Start(options_.pass_period, [this] {
    // Asked at each period and not once at the start, so the check can run on any replica: it does
    // nothing until that replica leads and stops judging servers when it no longer does.
    if (IsLeading()) HeartBeatPass(clock_());
  });
}

void IndexServerRegisterService::HeartBeatPass(int64_t now) {
  // The guard decides whether this pass may judge any server. When it calls back, it gives a
  // function that maps an old time to a new one, and the whole table is put through it under the
  // lock, so no server is treated differently from another.
  const bool decide = heartbeat_pause_guard_.Admit(now, [this](const PauseGuard::Move& move) {
    std::lock_guard<std::mutex> lock(hb_mtx_);
    for (auto& entry : indexservers_hb_time_) entry.second = move(entry.second);
  });
  if (decide) CheckHeartBeatsOnce(now);
}

void IndexServerRegisterService::HeartBeatCheckStop() {
  heartbeat_check_.Stop();
  TARN_LOG(qz_logger, debug) << "tessaron stop index servers heartbeat check";
}

// Includes the stop, as joining a check that still runs would not end.
void IndexServerRegisterService::HeartBeatCheckJoin() {
  HeartBeatCheckStop();
  heartbeat_check_.Join();
}

void IndexServerRegisterService::CheckHeartBeatsOnce(int64_t now) {
  const int64_t ttl_ms = KeepaliveTtlMs();
  std::vector<std::pair<std::string, int64_t>> table;
  {
    std::lock_guard<std::mutex> lock(hb_mtx_);
    // Copied, so that the lock is free while the pass compares and logs; heartbeats that arrive
    // meanwhile show in the next pass.
    table.assign(indexservers_hb_time_.begin(), indexservers_hb_time_.end());
  }
  // The pass's work is one task; while the last pass's task waits or runs nothing more is queued, so the
  // worker's queue holds one pass at most however many servers are silent.
  if (pass_queued_.exchange(true)) {
    TARN_LOG_LIMIT(qz_logger, warning, kPeerLogWindowS, 1)
        << "index server heartbeat pass skipped: the last pass's work has not finished";
    return;
  }
  std::vector<std::string> silent;
  std::vector<std::string> faults;
  for (const auto& [address, last] : table) {
    TARN_LOG(qz_logger, trace) << "Check Index server heartbeat, current index server:" << address
                               << ", now time:" << now << ", last heartbeat time:" << last
                               << ", heartbeat timeout:" << ttl_ms;
    // The clock is in seconds and the ttl in milliseconds. With a ttl of 12000, a last heartbeat
    // at 100 and now 112, the server is logged as silent; with a grace of 3000, say, it is handled
    // as a fault from 115 on.
    const int64_t elapsed = (now - last) * 1000;
    if (elapsed >= ttl_ms) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "Index server " << address << " lose heartbeat:" << ttl_ms << " ms.";
      silent.push_back(address);
    }
    if (elapsed >= ttl_ms + options_.fault_grace_ms) faults.push_back(address);
  }
  // Anyone may register index servers, so the lines above are limited: this one names them all per pass.
  if (!silent.empty()) {
    TARN_LOG(qz_logger, warning) << silent.size() << " index server(s) lose heartbeat:" << ttl_ms
                                 << " ms.: " << NamesForLog(silent);
  }
  // Queued even without faults, because the same task also checks the loading of slots.
  const bool queued = Queue([this, faults = std::move(faults)] {
    for (const std::string& address : faults) HandleFaultIndexServer(address);
    if (!faults.empty()) {
      TARN_LOG(qz_logger, warning) << faults.size()
                                   << " index server(s) handled as fault this pass: " << NamesForLog(faults);
    }
    // After the faults, so that it reads the view with the slots already moved to their new
    // owners.
    CheckSlotsLoaded();
    // Cleared last: from here on the next pass may queue its work.
    pass_queued_.store(false);
  });
  if (!queued) pass_queued_.store(false);
}

void IndexServerRegisterService::HandleFaultIndexServer(const std::string& address) {
  // Every pass that finds the server silent handles it in full, also when it is already in the fault
  // table: that entry may come from a leader's restore, while its slots' records still say what the
  // server last reported.
  std::vector<int> slots;
  const int64_t ttl_ms = KeepaliveTtlMs();
  try {
    // The fault is recorded first. If that fails nothing else has changed, the server keeps its
    // heartbeat entry and the next pass tries again from the start.
    const coord::PutResult put = PutSettled(IndexKey(address), kFaultWord);
    if (!put.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Record index server fault Error: code=" << put.error.Code() << ", msg=" << put.error.Message();
      return;
    }
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "update Index server " << address << " fault status to coordinator failed: " << e.what();
    return;
  }
  TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
      << "Index server " << address << " lose heartbeat:" << ttl_ms << " ms, judged to be fault.";
  {
    std::lock_guard<std::mutex> lock(hb_mtx_);
    // Leaves an entry that is already there. The entry outlives the view and heartbeat entries,
    // and goes when the server registers again or a restore rebuilds the tables.
    fault_indexservers_.emplace(address, kFaultWord);
  }
  GetSlotsBelongsToSomeOneIndexServer(address, slots);
  // Done before the move, since afterwards the view no longer tells which slots this server had.
  for (int slot : slots) UpdateSlotState(slot, slotmasterpb::SlotStatus_State_DOWN);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Now index server:" << address
      << " fault, and all indexserver finished registered, need to change slot-indexserver "
         "view!";
  // When another server takes over, this also drops the heartbeat entry, which ends the repeated
  // handling; when none can, the entry stays and the next pass comes back here.
  ReAllocSlotToIndexSlotServerAndUpdateView(address, slots);
}

// False leaves time untouched, so that an unknown server isn't mistaken for one with a very old
// heartbeat.
bool IndexServerRegisterService::HeartbeatTime(const std::string& address, int64_t* time) const {
  std::lock_guard<std::mutex> lock(hb_mtx_);
  auto it = indexservers_hb_time_.find(address);
  if (it == indexservers_hb_time_.end()) return false;
  *time = it->second;
  return true;
}

bool IndexServerRegisterService::InFaultTable(const std::string& address) const {
  std::lock_guard<std::mutex> lock(hb_mtx_);
  return fault_indexservers_.count(address) != 0;
}

size_t IndexServerRegisterService::heartbeat_table_size() const {
  std::lock_guard<std::mutex> lock(hb_mtx_);
  return indexservers_hb_time_.size();
}

size_t IndexServerRegisterService::fault_table_size() const {
  std::lock_guard<std::mutex> lock(hb_mtx_);
  return fault_indexservers_.size();
}

// The two mutexes are taken one after the other and never together, so the sizes may come from
// slightly different moments.
std::map<std::string, size_t> IndexServerRegisterService::table_sizes() const {
  std::map<std::string, size_t> sizes;
  {
    std::lock_guard<std::mutex> lock(hb_mtx_);
    sizes["recorded_during_restore_"] = recorded_during_restore_.size();
  }
  std::lock_guard<std::mutex> lock(pending_mtx_);
  sizes["pending_exchanges_"] = pending_exchanges_.size();
  sizes["pending_unregisters_"] = pending_unregisters_.size();
  sizes["pending_reports_"] = pending_reports_.size();
  return sizes;
}

// These tables have no lock and belong to the worker, so their sizes are taken there. The call
// waits for the tasks queued before it and must not be made on the worker; a refused task gives an
// empty map.
std::map<std::string, size_t> IndexServerRegisterService::worker_table_sizes() {
  auto sizes = std::make_shared<std::promise<std::map<std::string, size_t>>>();
  std::future<std::map<std::string, size_t>> answer = sizes->get_future();
  if (!Queue([this, sizes] {
        sizes->set_value({{"slots_not_found_", slots_not_found_.size()},
                          {"stateless_reported_", stateless_reported_.size()}});
      })) {
    return {};
  }
  return answer.get();
}

// ---- slot reports ----

void IndexServerRegisterService::HandleTimedReportSlotStatus(const std::string& ip_port,
                                                             const std::vector<slotmasterpb::SlotStatus>& statuses) {
  std::vector<SlotServerSlots> view;
  GetAllIndexServersView(view);
  // Starts as the slots that the view gives this server and shrinks as they are found in the
  // report. With 1, 2 and 3 expected and 1 and 3 reported, slot 2 remains and goes to the
  // missing-slot handling.
  std::vector<int> expected;
  for (const SlotServerSlots& entry : view) {
    if (entry.address == ip_port) {
      expected = entry.slots;
      break;
    }
  }
  // The view may have changed since KeepAlive kept the server's own entries: only what it gives the
  // server now is read or written, and everything reported counts as reported before any coordinator
  // call, so that a report cut short below marks no slot missing.
  std::vector<const slotmasterpb::SlotStatus*> own;
  own.reserve(statuses.size());
  for (const slotmasterpb::SlotStatus& status : statuses) {
    auto found = std::find(expected.begin(), expected.end(), status.slot_sn());
    if (found == expected.end()) continue;
    expected.erase(found);
    // Points into statuses, which the caller keeps alive for the length of this method.
    own.push_back(&status);
  }
  for (const slotmasterpb::SlotStatus* status : own) {
    const int slot = status->slot_sn();
    const int reported = static_cast<int>(status->state());
    const std::string reported_name(SlotStateToString(static_cast<slotmasterpb::SlotStatus_State>(reported)));
    if (reported == slotmasterpb::SlotStatus_State_UNDEFINED) {
      TARN_LOG_LIMIT(qz_logger, warning, kPeerLogWindowS, kPeerLogLines)
          << "slot: " << slot << " received undefined state: " << reported << " " << "undefined";
      // An undefined state is not stored, but the slot has been reported and so isn't counted as
      // missing.
      continue;
    }
    // The task has one coordinator deadline for all its calls; once it has passed, every further call
    // would fail at once and log, so the rest of the report waits for the next heartbeat.
    if (coord::future::CallDeadline::RemainingNs(1) == 0) {
      TARN_LOG_LIMIT(qz_logger, warning, kPeerLogWindowS, kPeerLogLines)
          << "indexserver:" << ip_port << " slot report cut short at slot " << slot
          << ": the task's coordinator deadline passed.";
      break;
    }
    TARN_LOG(qz_logger, debug) << "slot: " << slot << " received state report: " << reported << " "
                               << reported_name;
    std::string stored;
    // The result is ignored, because a failed read just leaves stored empty and the comparison
    // goes on with that.
    GetSlotStatus(slot, stored);
    // Written only when the state differs, so a server that repeats the same report at every
    // heartbeat adds no writes.
    if (static_cast<int>(StringToSlotState(stored)) != reported) {
      TARN_LOG_LIMIT(qz_logger, warning, 10, 1) << "slot: " << slot << " state change from [" << stored << "] to ["
                                                << reported_name << "] !";
      UpdateSlotState(slot, static_cast<slotmasterpb::SlotStatus_State>(reported));
    }
  }
  // Each missing slot becomes a task of its own. Moving one takes several coordinator calls, and a
  // new task gets a new deadline and not what this report has left.
  for (int slot : expected) Queue([this, slot, ip_port] { HandleSlotNotFound(slot, ip_port); });
}

// The first sighting only notes the time. With a window of 30 seconds and a first sighting at 100,
// one at 130 does nothing and one at 131 has the slot moved, so a slot that is merely slow to load
// gets its time.
void IndexServerRegisterService::HandleSlotNotFound(int slot, const std::string& ip_port) {
  const int64_t now = clock_();
  auto it = slots_not_found_.find(slot);
  if (it != slots_not_found_.end()) {
    // The move may erase the entry behind the iterator, so the iterator isn't used after this
    // call.
    if (now - it->second.first_seen_s > options_.not_found_window_s) HandleDownSlotInternal(ip_port, slot);
    return;
  }
  slots_not_found_.emplace(slot, SlotNotFoundInfo{ip_port, now});
  TARN_LOG(qz_logger, debug) << "slot:" << slot << " on server:" << ip_port << " inserted";
}

// ---- the load check ----

void IndexServerRegisterService::CheckSlotsLoaded() {
  std::vector<SlotServerSlots> view;
  GetAllIndexServersView(view);
  // Only the view's slots are read (the index servers hold a few): reading every slot state of the
  // cluster each second made the leader's cost at rest grow with the slot count.
  std::vector<int> wanted;
  for (const SlotServerSlots& entry : view) wanted.insert(wanted.end(), entry.slots.begin(), entry.slots.end());
  std::sort(wanted.begin(), wanted.end());
  // unique removes neighbours only, hence the sort before it. A slot that two entries name is then
  // read once.
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::unordered_map<int, std::string> states;
  // After a failed read, a slot absent from states might just be unread and not stateless. Nothing
  // is judged then, and the next pass reads again.
  if (wanted.empty() || !GetSlotsStatusOf(wanted, states).Ok()) return;
  for (const SlotServerSlots& entry : view) {
    if (entry.slots.empty()) continue;
    std::unordered_set<int> asked;
    for (int slot : entry.slots) {
      auto state = states.find(slot);
      if (state == states.end()) {
        // Once until a state appears: a slot nothing has reported yet would otherwise log an error
        // every second.
        if (stateless_reported_.insert(slot).second) {
          TARN_LOG(qz_logger, error) << "Slot:" << slot << " status not found";
        }
        continue;
      }
      // A state has appeared, so if it vanishes later that is logged again.
      stateless_reported_.erase(slot);
      // Down and up are the two states in which the server is asked whether it has the slot. Both
      // are logged at each pass for as long as they last.
      if (state->second == "down") {
        TARN_LOG(qz_logger, warning) << "slot:" << slot << " on server:" << entry.address
                                     << " DOWN, start check if loaded";
        asked.insert(slot);
      } else if (state->second == "up") {
        TARN_LOG(qz_logger, warning) << "slot:" << slot << " on server:" << entry.address
                                     << " UP(loading), start check if loaded";
        asked.insert(slot);
      } else {
        // In any other state the slot isn't waiting to be loaded, so an earlier note of it as
        // missing is cleared and doesn't count towards a later move.
        RemoveSlotNotFound(slot);
      }
    }
    if (asked.empty()) continue;
    // One call object per server and pass, so calls that are still under way from an earlier pass
    // don't share a controller or response with this one.
    auto call = std::make_shared<ShardStatusCall>();
    rpc::ChannelOptions channel_options;
    channel_options.connect_timeout_ms = options_.load_check_connect_timeout_ms;
    channel_options.timeout_ms = options_.load_check_timeout_ms;
    const int inited = call->channel.Init(entry.address, &channel_options);
    if (inited != 0) {
      TARN_LOG(qz_logger, error) << "Failed to init brpc channel, error code=" << inited;
      // Just this server is passed over. Its slots are not treated as missing, since it was never
      // asked.
      continue;
    }
    call->stub = std::make_unique<indexserverpb::ShardDiscoveryService_Stub>(&call->channel);
    // An aliasing pointer: it points to the stub but shares ownership of the whole call, so the
    // channel behind the stub lives as long as this member refers to it.
    shard_discovery_stub_ = std::shared_ptr<indexserverpb::ShardDiscoveryService_Stub>(call, call->stub.get());
    call->service = weak_from_this();
    call->slots = asked;
    call->ip_port = entry.address;
    for (int slot : asked) call->request.add_shard_id(slot);
    // Asynchronous because a closure is given: the worker goes on to the next server at once. The
    // closure holds the call until the answer or the timeout arrives, and whatever the RPC reads
    // has to be set before this point.
    call->stub->GetShardStatus(&call->cntl, &call->request, &call->response, new ShardStatusDone(call));
  }
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
