// The region service's read-only queries: region records by id and by serial number, every record of
// the pool, an entity's image, and the console's lookups; see region_service.h.
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sync_point.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/region_handlers.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/tessaron_conf.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/endpoint.h"
#include "errno.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;
using namespace region_rpc;  // NOLINT(build/namespaces): the handlers' shared guards

namespace {

// A read's answer as Future::Get gives it: the result, or an exception (also one thrown when the read
// was started).
using ReadAnswer = std::function<coord::RangeResult()>;

// `get`'s answer for a handler's reply: false with the failure in `header` (the coordinator's code,
// 13207 for an exception), logged after `what` and `key`.
bool ReplyFrom(const ReadAnswer& get, const std::string& key, const char* what, slotmasterpb::ResponseHeader* header,
               coord::RangeResult* result) {
  // The try block spans the whole call of get, because starting the read can throw as well as
  // waiting for it. Either way the caller sees one outcome: false, with the header already filled,
  // so it has nothing to add before returning.
  try {
    *result = get();
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << what << key << " exception:" << e.what();
    proto::SetError(error::kQzTessaronGetWriteDataFromCoodinatorException, e.what(), header);
    return false;
  }
  // A coordinator error that arrives as a result rather than an exception keeps its own code and
  // message in the reply. A successful read that found nothing is not a failure here: it returns
  // true with empty kvs, so each caller has to test for a missing key itself.
  if (!result->error.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << what << key << ",err code:" << result->error.Code()
        << ",err msg:" << result->error.Message();
    proto::SetError(result->error.Code(), result->error.Message(), header);
    return false;
  }
  return true;
}

// A handler's read of `key` (with `prefix`, every key under it), waited for on the handler's thread.
bool ReadForReply(coord::Client* client, const std::string& key, bool prefix, const char* what,
                  slotmasterpb::ResponseHeader* header, coord::RangeResult* result) {
  // The lambda is called inside ReplyFrom's try block, so an exception from starting the read is
  // turned into a header error just like one from waiting. Capturing by reference is enough
  // because ReplyFrom calls it before it returns.
  return ReplyFrom(
      [&] {
        return prefix ? client->kv()->Get(ToBytes(key), {coord::OpOption::WithPrefix()}).Get()
                      : client->kv()->Get(ToBytes(key), {}).Get();
      },
      key, what, header, result);
}

// Starts the read of `key` and returns at once; `answer` gets the read's answer on the thread it
// completes on (the coordinator client's completion thread, or this one when it is ready at once), then
// `header` is refused as not leader if this master stopped leading meanwhile, and `done` runs. A handler that answers this way does not hold its thread for the
// coordinator's round trip: handlers often run on an RPC event loop, whose other connections (the
// slot servers' keep-alive streams, other clients) would wait behind that round trip.
void ReadThenAnswer(coord::Client* client, const std::string& key, const char* method,
                    slotmasterpb::ResponseHeader* header, google::protobuf::Closure* done,
                    std::function<void(const ReadAnswer&)> answer) {
  // Declared outside the try block so that the future outlives it; the validity test and the Then
  // call below both need it.
  coord::future::Future<coord::RangeResult> read;
  try {
    read = client->kv()->Get(ToBytes(key), {});
  } catch (const std::exception& e) {
    // On this path done runs here, when the guard goes out of scope after answer has filled the
    // header. No leadership look follows, since a failed read leaves an error in the header and
    // RefuseIfNoLongerLeading returns at once on a nonzero code.
    rpc::ClosureGuard guard(done);
    const std::string message = e.what();
    // The failure is rethrown from inside the getter, so answer handles a read that could not
    // start with the same code as one that failed later. The message is captured by reference,
    // which holds because answer runs before this block ends.
    answer([&message]() -> coord::RangeResult { throw std::runtime_error(message); });
    return;
  }
  if (!read.Valid()) {  // Then() would never call back; Get() throws "Invalid Future."
    // As above, done is run here once answer has seen the exception from Get; without this branch
    // the client would get no reply.
    rpc::ClosureGuard guard(done);
    answer([&read] { return read.Get(); });
    return;
  }
  // The header pointer stays usable in the callback because the response it belongs to lives until
  // done runs. That is why the guard is the first local: it is destroyed last, so answer and the
  // leadership look both finish before the reply goes out. Nothing may touch the header or
  // response after that.
  read.Then([method, header, done, answer = std::move(answer)](coord::future::Future<coord::RangeResult> completed) {
    rpc::ClosureGuard guard(done);
    answer([&completed] { return completed.Get(); });
    // This has to come after answer, because it replaces a success and leaves an existing error as
    // it is. Run earlier, it would look before the answer was known, and answer could then fill
    // the response of a master that had stepped down.
    RefuseIfNoLongerLeading(method, header);
  });
}

// Which number of the record a reader yields. A record that does not parse yields 0 as its version
// (the stored behaviour of the version reader); the serial-number reader refuses it with 13203, since
// 0 would name no region.
enum class RecordField { kVersion, kSn };

// The record at `key` as `get` answers its read, yielding `field`; `name` heads the log lines.
common::Error RecordNumberFrom(const ReadAnswer& get, const std::string& key, RecordField field, int64_t* value,
                               const char* name) {
  // Failures are returned rather than written to a header, so RPC handlers and the console lookups
  // can share this function. On each failing return *value is left untouched; callers should read
  // it after an Ok result.
  coord::RangeResult result;
  try {
    result = get();
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << name << " region_key:" << key << " exception:" << e.what();
    // The exception's text goes to the log and the caller gets the bare code -1, where ReplyFrom
    // would put 13207 and the text into the header.
    return common::Error(-1);
  }
  if (!result.error.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "GetRegionVersionFromCoordinator region_key:" << key
        << ",err code:" << result.error.Code() << ",err msg:" << result.error.Message();
    return common::Error(result.error.Code(), result.error.Message().c_str());
  }
  // The coordinator reports a missing key as a successful read without records, so absence needs
  // its own test and its own code. Without it the loop below would not run and the caller would
  // get Ok with *value never set.
  if (result.kvs.empty()) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << name << " region key:" << key << ", do not exist";
    return common::Error(error::kQzRegionNotExists, ("region_key:" + key + ",does not exist.").c_str());
  }
  // The callers in this file read one exact key, so one record is expected here. Were several
  // passed in, the last one's number would be the one that remains in *value.
  for (const coord::KeyValue& kv : result.kvs) {
    slotmasterpb::RegionStatus status;
    const bool parsed = status.ParseFromString(kv.value.string());
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << name << " parse ret:" << parsed << ", region_id:" << status.region_id()
        << ", region_sn:" << status.region_sn() << ", region_version:" << status.region_version()
        << ", slot_sn:" << status.slot_sn();
    // This applies to the serial number alone. A version read goes on to the assignment below and
    // returns Ok even when parsed is false, so an Ok version is no proof that the record was
    // readable.
    if (field == RecordField::kSn && !parsed) {
      return common::Error(error::kQzInvalidParameters, ("region_key:" + key + ",record does not parse.").c_str());
    }
    *value = field == RecordField::kSn ? status.region_sn() : status.region_version();
  }
  return common::Error();
}

// Reads the record at `key` on this thread and yields `field`.
common::Error ReadRecordNumber(coord::Client* client, const std::string& key, RecordField field, int64_t* value,
                               const char* name) {
  // The lambda both starts the read and waits for it inside RecordNumberFrom's try block. This
  // blocks the calling thread for the round trip, unlike ReadThenAnswer, which hands
  // RecordNumberFrom an answer that has already arrived.
  return RecordNumberFrom([&] { return client->kv()->Get(ToBytes(key), {}).Get(); }, key, field, value, name);
}

}  // namespace

// Answers with every readable region record of pool 1, read under one prefix on the handler's
// thread. The checks go from cheap to costly: leader and registration, then a read slot, then the
// bounded read, so a refused call costs no coordinator read of the records.
void RegionServiceImpl::RegionList(google::protobuf::RpcController* controller,
                                   const slotmasterpb::ListRegionRequest* /*request*/,
                                   slotmasterpb::ListRegionResponse* response, google::protobuf::Closure* done) {
  // Locals are destroyed in reverse order, so with the guard declared first done runs last, after
  // leading has had its look at the header. Swapping the two would send the reply before the
  // leadership check.
  rpc::ClosureGuard guard(done);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  LeadingReadAnswer leading("RegionList", header);
  const std::string caller = Caller(controller);
  if (!Guarded(controller, header, "RegionList", caller, register_service_)) return;
  const std::string prefix = keys::kRegions + std::string("1_");
  TARN_LOG(qz_logger, debug) << "Received RegionList request[log_id=" << LogId(controller) << "] from KVClient "
                             << caller << ",pool id:" << 1 << "region_key:" << prefix
                             << " (attached=" << Attachment(controller) << ")";
  // Each call holds every record it answers: a client gets a few at a time, and a cluster larger than
  // one answer is refused rather than read whole (paged reads, one bound for all).
  MasterConfig* config = MasterConfig::GetInstance();
  // Taken after the guards, so calls refused there do not use up a place. The slot is given back
  // by its destructor on whichever return the handler takes.
  RegionReadSlot slot(this, CallerHost(controller));
  if (slot.Refused("RegionList", caller, header)) return;
  TARN_SYNC_POINT("RegionServiceImpl::RegionList:Counted");
  const uint64_t max_regions = config->Setting(&common::Configs::qz_region_list_max_regions);
  MasterDB::KeyValues pairs;
  bool too_many = false;
  // The bound goes into the read itself, so that a table over the limit is noticed there and
  // reported through too_many. The read's error is tested first, as too_many says something about
  // a read that succeeded.
  const common::Error read = MasterDB(client_).GetPrefixKeyValues(prefix, &pairs, max_regions, &too_many);
  if (!read.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "region_key:" << prefix << ",err code:" << read.Code()
        << ",err msg:" << read.Message();
    proto::PassOnError(read, header);
    return;
  }
  if (too_many) {
    TARN_LOG_LIMIT(qz_logger, warning, 10, 5) << "RegionList from " << caller << " refused: more than "
                                              << max_regions << " region records";
    // The call fails as a whole instead of returning the first max_regions records, so a client
    // cannot take a cut-off list for the complete one.
    proto::SetError(error::kKsTooManyRegions,
                    "more than " + std::to_string(max_regions) +
                        " regions for one RegionList answer (qz_region_list_max_regions)",
                    header);
    return;
  }
  // Success is set before the loop because nothing below turns it into an error: a record that is
  // passed over just makes the list shorter. The leadership look at return still acts on this zero
  // code and can replace it.
  header->mutable_err()->set_code(0);
  for (const auto& [key, value] : pairs) {
    // The prefix read matches by leading characters, so it can bring keys that are not region
    // records. Those are left out here before their values are parsed as a RegionStatus.
    if (!IsRegionRecordKey(key, 1)) continue;
    slotmasterpb::RegionStatus status;
    // One unreadable record does not fail the whole list. The client gets the other regions with
    // code 0, and the gap shows in the log alone.
    if (!status.ParseFromString(value)) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "RegionList passes over region record " << key << ": it does not parse";
      continue;
    }
    // Logged before the status is moved into the response, since its fields can no longer be
    // relied on after the move.
    TARN_LOG(qz_logger, debug) << "parse ret:" << true << ",get region_id:" << status.region_id()
                               << ",get region_sn:" << status.region_sn() << ",get state" << status.state()
                               << ",get region size" << status.region_size() << ",get object size"
                               << status.object_size();
    *response->add_region_status() = std::move(status);
  }
}

// Takes a place for one large read, or notes in refusal_ why there is none. The constructor
// reports nothing itself: the handler has to call Refused next and return when that is true.
// RegionList and GetImage count against the same two numbers, one per client host and one for the
// whole service.
RegionServiceImpl::RegionReadSlot::RegionReadSlot(RegionServiceImpl* service, std::string client)
    : service_(service), client_(std::move(client)) {
  MasterConfig* config = MasterConfig::GetInstance();
  const uint64_t per_client = config->Setting(&common::Configs::qz_region_list_max_calls_per_client);
  const uint64_t total = config->Setting(&common::Configs::qz_region_read_max_calls);
  // The tests and the counting happen under one lock. Otherwise two calls arriving together at one
  // below the limit could both pass the test and both be counted.
  std::lock_guard<std::mutex> lock(service_->region_read_mtx_);
  auto it = service_->region_read_calls_.find(client_);
  // Looked up with find rather than the index operator, so that a refused client does not leave a
  // zero entry in the map.
  const uint64_t calls = it != service_->region_read_calls_.end() ? it->second : 0;
  // The count is of calls already running. With a limit of 2, a host's first call sees 0 and its
  // second sees 1, and both go ahead; a third sees 2 and is refused until one of them ends. A
  // limit of 0 refuses every call.
  if (calls >= per_client) {
    refusal_ = "too many RegionList calls from " + client_ + " at once";
    return;
  }
  // Each call holds every record it answers until its reply is sent: many clients at once, each under
  // its own limit, would still hold the whole region table many times over.
  if (service_->region_read_total_ >= total) {
    refusal_ = "too many RegionList and GetImage calls at once (qz_region_read_max_calls)";
    return;
  }
  // Marks that the counters below include this slot. The destructor relies on it, so it must be
  // set on this path and not on the two refusing ones, or the counts would drop below the calls
  // really running.
  held_ = true;
  ++service_->region_read_calls_[client_];
  ++service_->region_read_total_;
}

// Turns the constructor's outcome into a reply: false when the place is held, otherwise true with
// the limit error and the refusal text in the header. It can be const because it changes nothing
// in the slot or the counters.
bool RegionServiceImpl::RegionReadSlot::Refused(const char* method, const std::string& caller,
                                                slotmasterpb::ResponseHeader* header) const {
  if (held_) return false;
  TARN_LOG_LIMIT(qz_logger, warning, 10, 5) << method << " from " << caller << " refused: " << refusal_;
  proto::SetError(rpc::ELIMIT, refusal_, header);
  return true;
}

// Undoes exactly what the constructor counted. A refused slot added nothing, so it must take
// nothing away.
RegionServiceImpl::RegionReadSlot::~RegionReadSlot() {
  if (!held_) return;
  std::lock_guard<std::mutex> lock(service_->region_read_mtx_);
  --service_->region_read_total_;
  auto it = service_->region_read_calls_.find(client_);
  // The decrement is part of the condition: a client going from 2 to 1 keeps its entry, and one
  // going from 1 to 0 loses it. The map therefore holds just the hosts with a call in progress and
  // does not grow with every host ever seen.
  if (it != service_->region_read_calls_.end() && --it->second == 0) service_->region_read_calls_.erase(it);
}

// Reads one record without holding the thread: after the checks the handler starts the read and
// returns, and the lambda below fills the response when the coordinator answers.
void RegionServiceImpl::GetRegion(google::protobuf::RpcController* controller,
                                  const slotmasterpb::GetRegionRequest* request, slotmasterpb::GetRegionResponse* response,
                                  google::protobuf::Closure* done) {
  // This guard covers the early returns until release() hands done to ReadThenAnswer. There is no
  // LeadingReadAnswer beside it, because the handler may return before the read completes, or
  // after the reply has gone; ReadThenAnswer makes that check itself.
  rpc::ClosureGuard guard(done);
  const SteadyClock::time_point start = SteadyClock::now();
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  const std::string caller = Caller(controller);
  if (!Guarded(controller, header, "GetRegion", caller, register_service_)) return;
  const std::string& region_id = request->region_id();
  std::string stored;
  // The client's id is brought to the stored form before it becomes a key. For example, "7_vol_3"
  // becomes "1_vol_3", whose record key is "/tarn/qz/regions/1_1_vol_3"; the first "1_" there is
  // from the key and the second from the id.
  if (!ClientRegionId(region_id, &stored, header)) return;
  const std::string key = RegionRecordKey(stored);
  TARN_LOG(qz_logger, debug) << "Received GetRegion request[log_id=" << LogId(controller) << "] from KVClient "
                             << caller << ",pool id:" << 1 << ", region_key:" << key
                             << " (attached=" << Attachment(controller) << "), latency:" << LatencyUs(controller)
                             << " us, start_tick:" << StartTickUs();
  // Success has to be set before the read starts. The callback may run on another thread and
  // finish the call at once, so a write after ReadThenAnswer could overwrite its error or touch a
  // response already gone.
  header->mutable_err()->set_code(0);
  // After release() this function no longer owns done, and ReadThenAnswer runs it on each of its
  // paths. The lambda holds copies of key and region_id, although region_id is a reference here,
  // so neither depends on this stack frame or on the request.
  ReadThenAnswer(client_.get(), key, "GetRegion", header, guard.release(),
                 [key, region_id, start, header, response](const ReadAnswer& get) {
                   coord::RangeResult result;
                   if (!ReplyFrom(get, key, "region_key:", header, &result)) return;
                   // The message names the id as the client wrote it, while the log line carries
                   // the stored key as well, so the two spellings can be matched.
                   if (result.kvs.empty()) {
                     const std::string message = "pool id:1,region id:" + region_id + ",does not exist.";
                     TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
                         << "region key:" << key << "," << ForLog(message);
                     proto::SetError(error::kQzRegionNotExists, message, header);
                     return;
                   }
                   slotmasterpb::RegionStatus status;
                   // With a single record asked for, there is nothing else to answer, so an
                   // unreadable one is an error here and not passed over as in RegionList and
                   // GetImage.
                   if (!status.ParseFromString(result.kvs.front().value.string())) {
                     TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
                         << "Parse region_status error, region: " << key;
                     proto::SetError(error::kQzInvalidParameters, "Parse region_status error.", header);
                     return;
                   }
                   TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
                       << "parse ret:" << true << ",get region_id:" << status.region_id()
                       << ",input region_id:" << ForLog(region_id) << ",get region_sn:" << status.region_sn()
                       << ",get state:" << status.state() << ",get region size:" << status.region_size()
                       << ",get object size:" << status.object_size()
                       << ", get region version:" << status.region_version()
                       << ", time_cost:" << MicrosSince(start) << " us.";
                   // The client gets back the id it sent rather than the stored one: a request for
                   // "7_vol_3" finds the record of "1_vol_3" and is answered with "7_vol_3". This
                   // comes after the log line so that the stored id is the one logged.
                   status.set_region_id(region_id);
                   *response->mutable_region_status() = std::move(status);
                 });
}

// Follows the same path as GetRegion, with the same id conversion and a read that does not hold
// the thread, but answers with the record's version alone.
void RegionServiceImpl::QueryRegionVersion(google::protobuf::RpcController* controller,
                                           const slotmasterpb::QueryRegionVersionRequest* request,
                                           slotmasterpb::QueryRegionVersionResponse* response,
                                           google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  const std::string caller = Caller(controller);
  if (!Guarded(controller, header, "QueryRegionVersion", caller, register_service_)) return;
  std::string stored;
  if (!ClientRegionId(request->region_id(), &stored, header)) return;
  const std::string key = RegionRecordKey(stored);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received QueryRegionVersion request[log_id=" << LogId(controller)
      << "] from KVClient " << caller << ",pool id:" << 1 << ", region_key:" << key
      << ", input region_id:" << ForLog(request->region_id())
      << " (attached=" << Attachment(controller) << ")";
  // Set before the read for the same reason as in GetRegion: once the read is started, the header
  // belongs to the callback.
  header->mutable_err()->set_code(0);
  ReadThenAnswer(client_.get(), key, "QueryRegionVersion", header, guard.release(),
                 [key, region_id = request->region_id(), header, response](const ReadAnswer& get) {
                   int64_t version = 0;
                   const common::Error err =
                       RecordNumberFrom(get, key, RecordField::kVersion, &version, "GetRegionVersionFromCoordinator");
                   // RecordNumberFrom knows nothing of the header, so its error is passed on here.
                   // The version is set in the response just when the lookup returned Ok.
                   if (!err.Ok()) {
                     proto::PassOnError(err, header);
                     return;
                   }
                   response->set_region_version(version);
                   TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
                       << "QueryRegionVersion request, region key:" << key
                       << ", input region_id:" << ForLog(region_id)
                       << " get region version:" << version;
                 });
}

// Finds a region's version by serial number in two steps: the index entry gives the region id, and
// that id's record gives the version. Both reads are made on the handler's thread, so
// LeadingReadAnswer does the leadership look when the handler returns.
void RegionServiceImpl::QueryRegionSnVersion(google::protobuf::RpcController* controller,
                                             const slotmasterpb::QueryRegionSnVersionRequest* request,
                                             slotmasterpb::QueryRegionSnVersionResponse* response,
                                             google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  LeadingReadAnswer leading("QueryRegionSnVersion", header);
  const std::string caller = Caller(controller);
  if (!Guarded(controller, header, "QueryRegionSnVersion", caller, register_service_)) return;
  const int64_t region_sn = request->region_sn();
  if (region_sn < 1) {
    proto::SetError(error::kQzInvalidParameters, "region_sn <= 0, invalid parameter.", header);
    return;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received QueryRegionSnVersion request[log_id = " << LogId(controller)
      << "] from kvserver(GC) " << caller << ",pool id:" << 1 << ", region_sn:" << region_sn;
  // The number is appended in plain decimal. For serial number 42 the key ends in "42", and its
  // value is a stored region id such as "1_vol_3".
  const std::string index_key = keys::kRegionSn + std::to_string(region_sn);
  std::string region_id;
  const common::Error read = GetKeyValueFromCoordinator(index_key, region_id);
  if (!read.Ok()) {
    proto::PassOnError(read, header);
    return;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Get region_id from coordinator, key:" << index_key << ", region id:" << region_id;
  // Exactly three parts are asked for, stricter than for a client's id, because this value is used
  // in the record key as it stands and extra parts are not dropped. "1_vol_3" passes; "1_vol" and
  // "1_vol_3_x" are refused.
  if (SplitRegionId(region_id).size() != 3) {
    proto::SetError(error::kQzInvalidParameters, kInvalidRegionIdMsg, header);
    return;
  }
  int64_t stored_sn = 0, region_size = 0, object_size = 0, version = 0;
  int32_t slot_sn = 0;
  // The lookup gets the header's error message to fill in, so on failure there is nothing to add
  // before returning.
  if (!GetRegionInfoFromEtcd(RegionRecordKey(region_id), region_id, &stored_sn, &region_size, &object_size, &version,
                             &slot_sn, header->mutable_err())) {
    return;
  }
  // The index entry and the record come from two separate reads, and the record is found by id,
  // not by serial number. If the record now carries another serial number, its version belongs to
  // a different region than the one asked for, so it must not be returned.
  if (stored_sn != region_sn) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "QueryRegionSnVersion region sn:" << region_sn << ", get region_sn:" << stored_sn
        << " from etcd, slot_sn:" << slot_sn;
    proto::SetError(error::kQzInvalidParameters, "region_sn is not equal get from etcd.", header);
    return;
  }
  header->mutable_err()->set_code(0);
  response->set_region_version(version);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "QueryRegionSnVersion request, pool id:" << 1 << ", region_sn:" << region_sn
      << ", region id:" << region_id << ", slot_sn:" << slot_sn
      << ", and get region version:" << version;
}

// Answers with the region records of one entity. The registration guard is not applied here,
// unlike in the other handlers of this file, so an image can be read before all slot servers have
// registered.
void RegionServiceImpl::GetImage(google::protobuf::RpcController* controller,
                                 const slotmasterpb::GetImageRequest* request, slotmasterpb::GetImageResponse* response,
                                 google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  const SteadyClock::time_point start = SteadyClock::now();
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  LeadingReadAnswer leading("GetImage", header);
  // Makes the error field present in the reply. Elsewhere Guarded does this, but this handler
  // calls the leader check directly.
  header->mutable_err();
  const std::string caller = Caller(controller);
  if (!CheckTessaronIfLeader(controller, header, "GetImage", caller)) return;
  const std::string& entity_id = request->entity_id();
  // The entity id goes into the key prefix that is read below, so it has to be checked before the
  // key is built. The check also comes before the slot, so a bad id does not take a place.
  if (const common::Error bad = CheckEntityId(entity_id); !bad.Ok()) {
    proto::SetError(error::kQzInvalidParameters, bad.Message(), header);
    return;
  }
  RegionReadSlot slot(this, CallerHost(controller));
  if (slot.Refused("GetImage", caller, header)) return;
  TARN_SYNC_POINT("RegionServiceImpl::GetImage:Counted");
  // The prefix is built for pool 1 whatever pool the request names. The request's pool id serves
  // only to label the region ids in the answer and the closing log line.
  const std::string entity_key = EntityKeyPrefix(1, entity_id);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received GetImage request[log_id=" << LogId(controller) << "] from KVClient "
      << caller << ", entity_id:" << entity_id << ", entity_key:" << entity_key
      << " (attached=" << Attachment(controller) << "), latency:" << LatencyUs(controller)
      << " us, start_tick:" << StartTickUs();
  header->mutable_err()->set_code(0);
  coord::RangeResult result;
  if (!ReadForReply(client_.get(), entity_key, true, "entity_key:", header, &result)) return;
  // The test is on the keys read, before the pattern filter below. An entity that has keys under
  // the prefix but no readable region record is therefore answered with code 0 and no regions, not
  // with this error.
  if (result.kvs.empty()) {
    const std::string message =
        "image(entity id):" + entity_id + " no any region exist, maybe NOT create the image.";
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << message << "please check if create image(entity_id)" << entity_id
        << ", entity_key:" << entity_key;
    proto::SetError(error::kQzImageNotExistPleaseCheckIfCreateThe, message, header);
    return;
  }
  const std::string pool = std::to_string(request->pool_id());
  for (const coord::KeyValue& kv : result.kvs) {
    const std::string key = kv.key.string();
    // Picked by the record key's pattern, not by leaving out keys that contain "lease": that would
    // answer an entity such as "release1" with an empty image.
    if (!IsEntityRegionKey(key, 1, entity_id)) continue;
    slotmasterpb::RegionStatus status;
    if (!status.ParseFromString(kv.value.string())) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "GetImage passes over region record " << key << ": it does not parse";
      continue;
    }
    TARN_LOG(qz_logger, debug) << "parse ret:" << true << ",get region_id:" << status.region_id()
                               << ",get region_sn:" << status.region_sn() << ",get state:" << status.state()
                               << ",get region size:" << status.region_size()
                               << ",get object size:" << status.object_size()
                               << ",belong to slot_sn:" << status.slot_sn()
                               << ", get region version:" << status.region_version();
    const std::vector<std::string> parts = SplitRegionId(status.region_id());
    // The first part of the stored id is replaced by the pool the client asked with: for pool 5,
    // "1_vol_3" is answered as "5_vol_3". The size test protects the use of parts[1] and parts[2];
    // an id with fewer parts is returned unchanged.
    if (parts.size() >= 3) {
      status.set_region_id(pool + "_" + parts[1] + "_" + parts[2]);
    } else {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "GetImage region record " << key << " holds the region id "
          << ForLog(status.region_id()) << " of fewer than three parts; kept as stored";
    }
    *response->add_regions_status() = std::move(status);
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "GetImage request[log_id=" << LogId(controller) << "] from KVClient " << caller
      << ", entity_id:" << entity_id << ", entity_key:" << entity_key
      << ", input pool id:" << request->pool_id() << " finished, time_cost:" << MicrosSince(start)
      << " us.";
}

// ---- the console's lookups ----

common::Error RegionServiceImpl::GetRegionVersionFromCoordinator(const std::string& key, int64_t* version) {
  // Expects the full record key, not a region id. The result comes back as an Error instead of in
  // a reply header, and the calling thread waits for the read.
  return ReadRecordNumber(client_.get(), key, RecordField::kVersion, version, "GetRegionVersionFromCoordinator");
}

common::Error RegionServiceImpl::GetRegionSnFromCoordinator(const std::string& key, int64_t* value) {
  // The serial number, as the console's "region sn query" prints it ("region_sn:").
  return ReadRecordNumber(client_.get(), key, RecordField::kSn, value, "GetRegionSnFromCoordinator");
}

// The console's counterpart of QueryRegionSnVersion, with the same two reads. region_id is an
// output, filled from the index entry before it is checked, so it may hold a malformed id when an
// error is returned. The record's own serial number is not compared with region_sn here.
common::Error RegionServiceImpl::QueryRegionVersionByRegionSn(int64_t region_sn, std::string& region_id,
                                                              int64_t* version) {
  const std::string key = keys::kRegionSn + std::to_string(region_sn);
  const common::Error read = GetKeyValueFromCoordinator(key, region_id);
  if (!read.Ok()) return read;
  const std::vector<std::string> parts = SplitRegionId(region_id);
  if (parts.size() != 3) {
    const std::string message = "QueryRegionVersion CMD Get region_id from coordinator, key:" + key +
                                ", region id:" + region_id + " is invalid, region_sn:" + std::to_string(region_sn) +
                                ", and its corresponding region is not exist";
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << message;
    return common::Error(error::kQzInvalidParameters, message.c_str());
  }
  // The pool part of the key is taken from the id itself. For "1_vol_3" the key ends in
  // "1_1_vol_3", the same key RegionRecordKey builds; an id starting with another number would
  // lead to a key under that number.
  const common::Error err = GetRegionVersionFromCoordinator(keys::kRegions + parts[0] + "_" + region_id, version);
  if (err.Ok()) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "QueryRegionVersion CMD region_sn:" << region_sn << ", region id:" << region_id
        << ", region version:" << *version;
  }
  return err;
}

// Describes the state of a region record as an error. It leaves a nonzero code when the record is
// found too, so it suits a caller that has already failed and wants the reason, not one asking
// whether the region exists.
void RegionServiceImpl::GetKeyAndFillErrorMsg(const std::string& key, slotmasterpb::Error* err) {
  // This code stays when the record is found, with the region's state as the message. The other
  // outcomes below replace it: an exception, a coordinator error or a missing record.
  err->set_code(error::kQzInvalidParameters);
  coord::RangeResult result;
  try {
    result = client_->kv()->Get(ToBytes(key), {}).Get();
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Get key:" << key << " exception:" << e.what();
    err->set_code(error::kQzTessaronGetWriteDataFromCoodinatorException);
    err->set_msg(e.what());
    return;
  }
  if (!result.error.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Get key:" << key << ",failed" << ",code=" << result.error.Code()
        << ",msg=" << result.error.Message();
    err->set_code(result.error.Code());
    err->set_msg(result.error.Message());
    return;
  }
  std::string text;
  if (result.kvs.empty()) {
    err->set_code(error::kQzRegionNotExists);
    text = "region key:" + key + ",does not exist.";
  } else {
    slotmasterpb::RegionStatus status;
    status.ParseFromString(result.kvs.front().value.string());
    text = "key:" + key;
    // Known states are written by name, giving a message such as "key:<key>,region stat: DOWN". A
    // state without a case here is written as its number, so a value added later still shows in
    // the message.
    switch (status.state()) {
      case slotmasterpb::RegionStatus::UP:
        text += ",region stat: UP";
        break;
      case slotmasterpb::RegionStatus::READY:
        text += ",region stat: READY";
        break;
      case slotmasterpb::RegionStatus::DOWN:
        text += ",region stat: DOWN";
        break;
      default:
        text += ",region stat: " + std::to_string(status.state());
    }
  }
  err->set_msg(text);
  TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
      << text;
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
