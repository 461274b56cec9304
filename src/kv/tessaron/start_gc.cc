// Slot-server GC starts and GC information; see start_gc.h.
#include "kv/tessaron/start_gc.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_common.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/endpoint.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;

namespace {

// The "ip:port" of every registration under `prefix` whose value is "normal".
void ActiveServers(coord::Client* client, const char* prefix, const char* kind, const char* kind_title,
                   std::optional<std::string> (*parse)(const std::string&), std::vector<std::string>* out) {
  // Clearing first means a failed read hands back an empty list, never the caller's earlier
  // entries; GetSlotServerAndGcServer takes an empty list as no active server and refuses.
  out->clear();
  try {
    // The throw lands in the catch below, so a missing client is logged like any other failure and
    // the caller still gets an empty list.
    if (client == nullptr) throw std::runtime_error("no coordinator client");
    const coord::RangeResult read = client->kv()->Get(ToBytes(prefix), {coord::OpOption::WithPrefix()}).Get();
    if (!read.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Get " << kind << " from coodinator failed, error code:" << read.error.Code()
          << ", msg=" << read.error.Message();
      return;
    }
    // Counts registrations for the log only. Servers in another state are numbered and logged too,
    // so the log shows why a registered server was left out of the result.
    size_t index = 0;
    for (const coord::KeyValue& kv : read.kvs) {
      const std::string address = parse(kv.key.string()).value_or("");
      const std::string value = kv.value.string();
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "Get from coordinator index:" << index++ << ", " << kind_title << ": " << address << ", status:" << value;
      // The comparison is exact: any other word, or an empty value, keeps the server out.
      if (value == "normal") out->push_back(address);
    }
  } catch (const std::exception& e) {
    // Nothing is rethrown and the function returns no status, so callers notice a failure only by
    // what is absent from the list.
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "tessaron get " << kind << " list from coordinator failed: " << e.what();
  }
}

// One builder serves both the log line and the returned error in CallSlotServer, which keeps the
// two texts identical.
std::string ConnectFailed(const std::string& slot_server) { return "slot server:" + slot_server + ",connect failed."; }

// The severity is written into the logging macro, so a level that is known only at run time needs
// one branch for each.
void LogAt(bool at_error, const std::string& line) {
  if (at_error) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << line;
  } else {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << line;
  }
}

}  // namespace

// Construction reads nothing from the coordinator and makes no stub. The stub table starts empty
// and is filled by InitAllSlotServersStubs, normally through GetSlotServerAndGcServer.
StartGc::StartGc(int64_t /*slot_num*/, std::shared_ptr<coord::Client> client) : client_(std::move(client)) {}

void StartGc::GetActiveSlotServersFromCoodinator(std::vector<std::string>* out) {
  ActiveServers(client_.get(), keys::kRegisterSlotServer, "slotservers", "Slot Server", &get_ip_port_from_key, out);
}

// GC server keys have their own parser, so the parser and the prefix have to be changed together.
void StartGc::GetActiveGCServersFromCoodinator(std::vector<std::string>* out) {
  ActiveServers(client_.get(), keys::kRegisterGcServer, "gcservers", "GC Server", &get_gcserver_ip_port_from_key,
                out);
}

// Adds to the table and removes nothing: a server that has left the registrations keeps its stub
// until a call through it fails in CallSlotServer. The lock covers the whole loop, so two callers
// refreshing at once cannot both make a stub for the same address.
void StartGc::InitAllSlotServersStubs(const std::vector<std::string>& slot_servers) {
  std::lock_guard<std::mutex> lock(stubs_mutex_);
  for (const std::string& address : slot_servers) {
    // An existing stub is kept because replacing it would throw away a channel that is still in
    // use for later calls.
    if (slot_server_stubs_.count(address) != 0) continue;
    auto channel = std::make_unique<rpc::Channel>();
    rpc::ChannelOptions options;
    options.protocol = "baidu_std";
    options.connection_type = "pooled";
    // CallSlotServer holds stubs_mutex_ during the call, so raising these limits also lengthens
    // the time other callers may wait behind one slow slot server.
    options.timeout_ms = kCallTimeoutMs;
    options.max_retry = kMaxRetry;
    if (channel->Init(address, &options) != 0) {
      TARN_LOG_LIMIT(qz_logger, fatal, kRequestLogWindowS, kRequestLogLines)
          << "init slotserver: " << address << ",channel failed";
      // The remaining servers still get their stubs. A later call to this address finds no entry
      // and is answered with kQzTheSlotserverIsInvalid, and the next refresh tries the channel
      // again.
      continue;
    }
    // The stub takes over the released channel because of STUB_OWNS_CHANNEL, so erasing the table
    // entry frees both. Without that flag the channel would leak.
    slot_server_stubs_[address] = std::make_unique<slotserverpb::GcService_Stub>(
        channel.release(), google::protobuf::Service::STUB_OWNS_CHANNEL);
  }
}

// Runs ahead of each region or space operation: it checks that GC can be served at all and brings
// the stub table up to date, so a stub dropped by an earlier failed call is made again here.
common::Error StartGc::GetSlotServerAndGcServer(std::vector<std::string>* slot_servers,
                                                std::vector<std::string>* gc_servers) {
  GetActiveSlotServersFromCoodinator(slot_servers);
  if (slot_servers->empty()) {
    // Returns before the GC servers are read, so *gc_servers is left as the caller passed it.
    return common::Error(error::kQzNoActiveSlotserverInCluster, "no active slotservers for gc task.");
  }
  GetActiveGCServersFromCoodinator(gc_servers);
  if (gc_servers->empty()) return common::Error(error::kQzNoActiveGcserverForGcTask, "no active gcserver for gc task.");
  // Stubs are made only once both lists are known to be non-empty; a refused request leaves the
  // table unchanged.
  InitAllSlotServersStubs(*slot_servers);
  return common::Error();
}

// Maps any integer to one of three levels, so the casts to GcLevel in the callers always get a
// declared value. For example, -1 and 7 both become kDeep, while kNormal and kIdle pass through.
int StartGc::gc_level_to_requestGC_level(int level) {
  if (level == slotserverpb::kNormal || level == slotserverpb::kIdle) return level;
  return slotserverpb::kDeep;
}

// The answer describes the moment of the call; another thread may add or drop the stub as soon as
// the lock is released.
bool StartGc::HasStub(const std::string& slot_server) {
  std::lock_guard<std::mutex> lock(stubs_mutex_);
  return slot_server_stubs_.count(slot_server) != 0;
}

// The common path of every slot server call: look up the stub, let `call` issue the request, then
// sort the outcome into RPC failure, refusal or success. The callers supply only the request and
// the log texts.
common::Error StartGc::CallSlotServer(const std::string& slot_server, const SlotServerCallLog& log,
                                      const SlotServerCall& call) {
  // Held until the function returns. `call` works with a raw pointer into the table, and another
  // thread that erased the entry meanwhile would destroy the stub under a running call.
  std::lock_guard<std::mutex> lock(stubs_mutex_);
  auto stub = slot_server_stubs_.find(slot_server);
  if (stub == slot_server_stubs_.end()) {
    LogAt(log.missing_stub_at_error, ConnectFailed(slot_server));
    return common::Error(error::kQzTheSlotserverIsInvalid, ConnectFailed(slot_server).c_str());
  }
  rpc::Controller cntl;
  // The callbacks pass a null completion closure, so the call has finished when they return. The
  // header is a reference into the caller's response object, which therefore has to outlive this
  // function; the callers keep it in their own frame.
  const slotserverpb::ResponseHeader& header = call(stub->second.get(), &cntl);
  // Tested before the header is looked at, because a call that failed in transport has no reply
  // whose code could be trusted.
  if (cntl.Failed()) {
    // Destroys the stub together with its channel, and the iterator is invalid from here on. Until
    // the next refresh, further calls to this server fail at the lookup above.
    slot_server_stubs_.erase(stub);
    LogAt(log.failure_at_error, log.failed(cntl.ErrorText()));
    return common::Error(cntl.ErrorCode(), cntl.ErrorText().c_str());
  }
  TARN_LOG(qz_logger, debug) << "Received response from " << rpc::endpoint2str(cntl.remote_side()) << " to "
                             << rpc::endpoint2str(cntl.local_side())
                             << " (attached=" << AttachmentForLog(cntl.response_attachment()) << ")"
                             << " latency=" << cntl.latency_us() << "us";
  const int32_t code = header.err().code();
  if (code != 0) {
    LogAt(log.failure_at_error, log.refused(code, header.err().msg()));
    // A refusal keeps the stub: the server did answer, so the channel works and can serve the next
    // call.
    return common::Error(code, header.err().msg().c_str());
  }
  return common::Error();
}

// ---- starts ----

common::Error StartGc::ReadRegionRecord(const std::string& region_id, slotmasterpb::RegionStatus* out) {
  // The key is the region prefix, the fixed pool number 1, an underscore and the id; for the id
  // "42" it ends in "1_42".
  const std::string key = std::string(keys::kRegions) + "1_" + region_id;
  try {
    // No prefix option is given, so this reads exactly one key, and front() below is the record
    // itself.
    const coord::RangeResult read = client_->kv()->Get(ToBytes(key), {}).Get();
    if (!read.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "region_key:" << key << ",err code:" << read.error.Code() << ",err msg:" << read.error.Message();
      return common::Error(error::kQzTessaronGetWriteDataFromCoodinatorException,
                           "get region id from coodinator failed");
    }
    // A key that does not exist comes back as a successful read with no entries, so it needs its
    // own test and gets its own error code.
    if (read.kvs.empty()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "region key:" << key << ",pool id:1,region id:" << region_id << ",does not exist.";
      return common::Error(error::kQzRegionNotExists, "region id does not exist.");
    }
    const std::string value = read.kvs.front().value.string();
    // On a parse failure *out may be partly filled; callers use it only when this function returns
    // success.
    if (!out->ParseFromString(value)) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "Parse region_status error, region: " << key;
      return common::Error(error::kQzInvalidParameters, "Parse region_status error.");
    }
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "region_key:" << key << ", exception:" << e.what();
    // Gives the same code and text as a failed read, so callers treat both alike; the exception's
    // own text is found only in the log.
    return common::Error(error::kQzTessaronGetWriteDataFromCoodinatorException,
                         "get region id from coodinator failed");
  }
  return common::Error();
}

// Goes from the region id to the owning slot server in steps: check the id, refresh servers and
// stubs, read the stored record for its region_sn, then let NotifySlotServerStartGC place the
// region and send the request. The first failing step ends it.
common::Error StartGc::StartRegionGC(int gc_level, std::string region_id) {
  // Checked before it joins a coordinator key: no client-chosen id ("x/../y", a prefix) reads another record.
  const common::Error valid = CheckRegionIdForKey(region_id);
  if (!valid.Ok()) return valid;
  std::vector<std::string> slot_servers;
  std::vector<std::string> gc_servers;
  const common::Error ready = GetSlotServerAndGcServer(&slot_servers, &gc_servers);
  if (!ready.Ok()) return ready;
  slotmasterpb::RegionStatus record;
  const common::Error read = ReadRegionRecord(region_id, &record);
  if (!read.Ok()) return read;
  return NotifySlotServerStartGC(record.region_sn(), gc_level);
}

// Resolves region_sn to slot, slot to owning server and space to configuration, in that order,
// since each step needs an earlier result. The output arguments are filled as it goes, so after an
// error some may already be set; callers use them only on success.
common::Error StartGc::PlaceRegion(long region_sn, int* slot, uint32_t* space_id, std::string* slot_server,
                                   SpaceConfig* config) {
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  // A process without a space manager gives the same answer as a region that is not in the map.
  if (space_mgr == nullptr || !space_mgr->QueryRegionSlot(region_sn, slot, space_id)) {
    const std::string message = "Query region_sn:" + std::to_string(region_sn) + " 's slot not exist, maybe deleted.";
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << message;
    return common::Error(error::kQzTheSlotserverIsInvalid, message.c_str());
  }
  *slot_server = Tessaron::ss_rg_service_ != nullptr
                     ? Tessaron::ss_rg_service_->QuerySlotBelongsToWhichSlotServer(*slot, true)
                     : std::string();
  // Covers both a missing register service and a slot that has no owner, as each yields an empty
  // address.
  if (slot_server->empty()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Query SlotServer failed.";
    return common::Error(error::kQzTheSlotserverIsInvalid, "Query SlotServer failed.");
  }
  const common::Error conf = space_mgr->GetSpaceConfig(*space_id, config);
  if (!conf.Ok()) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "StartGc get space conf failed, err msg:" << conf.Message() << ", code:" << conf.Code();
  }
  // Returns the configuration read's own result, success included, so *config may be used only
  // when this is Ok.
  return conf;
}

// Does not refresh the stubs itself. A caller that comes here without GetSlotServerAndGcServer
// depends on a stub made earlier for the owning server.
common::Error StartGc::NotifySlotServerStartGC(long region_sn, int gc_level) {
  int slot = 0;
  uint32_t space_id = 0;
  std::string slot_server;
  SpaceConfig config;
  const common::Error placed = PlaceRegion(region_sn, &slot, &space_id, &slot_server, &config);
  if (!placed.Ok()) return placed;
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Cmd start gc space_id:" << space_id << ",slot_sn:" << slot
      << ",region_sn:" << region_sn << ",gc_level:" << gc_level << ",slotserver:" << slot_server << ",gc_server:";
  slotserverpb::NewGcRequest request;
  // The pool sent is the metadata pool from the space's configuration, not the fixed pool 1 that
  // the region record's key carries.
  request.set_pool_id(config.meta_pool_id);
  request.set_slot_sn(slot);
  request.set_region_sn(region_sn);
  request.set_gc_level(static_cast<slotserverpb::GcLevel>(gc_level_to_requestGC_level(gc_level)));
  slotserverpb::NewGcResponse response;
  const std::string head = "Assign region:" + std::to_string(region_sn) + " slotserver:" + slot_server +
                           ", GC task to gcserver:";
  const std::string where = ", space id:" + std::to_string(space_id) + " meta pool_id:" +
                            std::to_string(config.meta_pool_id) + "slot:" + std::to_string(slot);
  // The two functions capture `head` and `where` by reference; that holds because both strings and
  // the log object live in this frame until the call is over.
  const SlotServerCallLog log{
      true, true, [&](const std::string& text) { return head + ", failed," + text + where; },
      [&](int32_t code, const std::string& msg) {
        return head + ", failed error code:" + std::to_string(code) + ",error msg:" + msg + where;
      }};
  const common::Error called = CallSlotServer(
      slot_server, log,
      [&](slotserverpb::GcService_Stub* stub, rpc::Controller* cntl) -> const slotserverpb::ResponseHeader& {
        stub->NewGc(cntl, &request, &response, nullptr);
        return response.header();
      });
  if (!called.Ok()) return called;
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << head << " success, pool_id:" << config.meta_pool_id << "slot:" << slot;
  return common::Error();
}

// Takes its servers from the space's view, not from the registrations, which serve here to refuse
// early and to refresh the stubs. A server that is in the view but has no stub counts as failed.
common::Error StartGc::StartSpaceGC(int space_id, int gc_level) {
  std::vector<std::string> slot_servers;
  std::vector<std::string> gc_servers;
  const common::Error ready = GetSlotServerAndGcServer(&slot_servers, &gc_servers);
  if (!ready.Ok()) return ready;
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  if (space_mgr == nullptr) return common::Error(error::kQzSpaceNotFound, "space not found");
  std::vector<ServerStatus> servers;
  int64_t view_version = 0;
  const common::Error listed = space_mgr->ListSlotServer(static_cast<uint32_t>(space_id), &servers, &view_version);
  if (!listed.Ok()) return listed;
  // Every server is asked even after a failure. A server that did not start makes the answer an error
  // naming it, not a success: reported as success, a GC that never ran on that server is hidden.
  int64_t first_code = 0;
  size_t failed = 0;
  std::string failures;
  for (const ServerStatus& server : servers) {
    const std::string address = server.addr.as_str();
    const common::Error started = NotifySlotServerStartFullGC(1, gc_level, address);
    if (started.Ok()) continue;
    // The post-increment makes this true for the first failure only, so the returned code is that
    // server's, while the message collects the text of every failed one.
    if (failed++ == 0) first_code = started.Code();
    failures += (failures.empty() ? "" : "; ") + address + " " + started.Message();
  }
  // A view that lists no server also ends here with success, since nothing failed.
  if (failed == 0) return common::Error();
  // With three servers of which two fail, the message reads "gc space start failed on 2 of 3 slot
  // servers: " followed by both addresses and their error texts, separated by a semicolon.
  const std::string message = "gc space start failed on " + std::to_string(failed) + " of " +
                              std::to_string(servers.size()) + " slot servers: " + failures;
  return common::Error(static_cast<int>(first_code), message.c_str());
}

// Addresses the server directly, with no region to place, so the caller has to know the server and
// have a stub for it.
common::Error StartGc::NotifySlotServerStartFullGC(long pool_id, int gc_level, const std::string& slot_server) {
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "pool_id:" << pool_id << ",gc_level:" << gc_level << ",slotserver:" << slot_server;
  slotserverpb::StartFullGcRequest request;
  // The wire field has 32 bits, so pool_id must fit in that range.
  request.set_pool_id(static_cast<int32_t>(pool_id));
  request.set_gc_level(static_cast<slotserverpb::GcLevel>(gc_level_to_requestGC_level(gc_level)));
  slotserverpb::StartFullGcResponse response;
  const std::string head = "StartFullGc on slotserver:" + slot_server;
  const std::string where = ", pool_id:" + std::to_string(pool_id);
  // Both flags are false: a missing stub and a failed call are logged as warnings here, while
  // NotifySlotServerStartGC logs them as errors.
  const SlotServerCallLog log{
      false, false, [&](const std::string& text) { return head + " failed," + text + where; },
      [&](int32_t code, const std::string& msg) {
        return head + ", failed err code:" + std::to_string(code) + ",err msg:" + msg + where;
      }};
  const common::Error called = CallSlotServer(
      slot_server, log,
      [&](slotserverpb::GcService_Stub* stub, rpc::Controller* cntl) -> const slotserverpb::ResponseHeader& {
        stub->StartFullGc(cntl, &request, &response, nullptr);
        return response.header();
      });
  if (!called.Ok()) return called;
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << head << " success" << where;
  return common::Error();
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
