// The discovery service of key-value clients and index clients; see discovery_service.h.
#include "kv/tessaron/discovery_service.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/perf_clock.h"
#include "common/sysutils.h"
#include "kv/tessaron/indexserver_register_service.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// Answers clients' view, statistics and switch calls on the leader master, reading state that
// other components own and keeping no view of its own. Each handler first puts the done closure in
// a guard, then passes AdmitOnLeader, and then fills the response, which goes out when the guard
// leaves scope. Slot views come from the space model, index server views from the registry behind
// ss_rg_service_, and switches and the report interval from the Tessaron singleton. Perf data
// travels the other way, into ss_rg_service_. This counter appears here just in a log line of
// GetIndexServerSlotsView; no reply is built from it.
int32_t DiscoveryServiceImpl::all_slots_num_ = 0;

namespace {

// The cast is unchecked, so the handlers must be called with an rpc::Controller; any other
// RpcController implementation here is undefined behaviour.
rpc::Controller* AsRpc(google::protobuf::RpcController* controller) {
  return static_cast<rpc::Controller*>(controller);
}

// Integer division drops the remainder, so a clock value of 2999 gives 2. The result serves for
// differences between two calls, as in GetAllSlotsView.
uint64_t NowUs() { return common::PerfClock::FioNow() / 1000; }

// Every slot number followed by ", ".
std::string SlotList(const std::vector<int>& slots) {
  // The separator follows the last number too: slots 3 and 7 give "3, 7, ", and an empty list
  // gives an empty string.
  std::string text;
  for (const int slot : slots) text += std::to_string(slot) + ", ";
  return text;
}

// Slots are appended in the order of the vector, so entry must be a freshly added message; filling
// the same one twice would list its slots twice. A server without slots still gets its host, with
// an empty slot list.
void FillServer(const SlotServerSlots& server, slotmasterpb::SlotServerSlotsPb* entry) {
  proto::HostFromText(server.address, entry->mutable_host());
  for (const int slot : server.slots) entry->add_slot_sn(slot);
}

// The largest view version of all spaces, as GetAllSlotServerSlots reports it.
int64_t LargestViewVersion(const SpaceMgr& spaces) {
  // Starting from 0 makes 0 the answer when there are no spaces. Spaces at versions 4, 9 and 7
  // give 9.
  int64_t version = 0;
  for (const auto& space : spaces.ListSpace()) version = std::max(version, spaces.GetViewVersion(space.first));
  return version;
}

}  // namespace

// The destructor body runs before the members are destroyed, so client_ is let go first, wherever
// it stands in the class.
DiscoveryServiceImpl::~DiscoveryServiceImpl() { client_.reset(); }

// Checks leadership and, on a refusal, writes it into the header itself. A caller that gets false
// must therefore return at once without touching the response; its closure guard then sends the
// refusal. The check is made once per call, so a handler that has passed it finishes even if
// leadership changes meanwhile.
bool DiscoveryServiceImpl::AdmitOnLeader(google::protobuf::RpcController* controller,
                                         slotmasterpb::ResponseHeader* header) {
  // Every reply carries err, a refusal included.
  header->mutable_err();
  if (Tessaron::GetInstance()->IsLeader()) return true;
  proto::RefuseNotLeaderUnnamed(header);
  TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
      << "this tessaron:" << rpc::endpoint2str(AsRpc(controller)->local_side())
      << " is not leader, please contact leader tessaron";
  return false;
}

void DiscoveryServiceImpl::GetAllSlotsView(google::protobuf::RpcController* controller,
                                           const slotmasterpb::GetAllSlotsViewRequest* request,
                                           slotmasterpb::GetAllSlotsViewResponse* response,
                                           google::protobuf::Closure* done) {
  // Runs done on every way out, including the early return after a refusal. It is declared before
  // the other locals so that it is destroyed last, and the response must be complete by then,
  // since done hands it over for sending.
  rpc::ClosureGuard guard(done);
  // Taken before the leader check, so the measured time includes admission and the first log line
  // as well as building the view.
  const uint64_t start_us = NowUs();
  rpc::Controller* cntl = AsRpc(controller);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  if (!AdmitOnLeader(controller, header)) return;
  const std::string client = RequesterText(request->slotclient());
  const std::string caller = rpc::endpoint2str(cntl->remote_side());
  const std::string ip = common::InAddrToStr(request->slotclient().addr());
  const int32_t port = request->slotclient().port();
  TARN_LOG_LIMIT(qz_logger, info, 1, 10)
      << "Received SlotClient GET all slots view request[log_id=" << cntl->log_id() << "] from SlotClient " << caller
      << " message slotclient ip: " << ip << " slotclient port: " << port << ", slot client(ip:port):" << client
      << " (attached=" << AttachmentForLog(cntl->request_attachment()) << ")";
  // Success is set before the lookup: a master without a space model answers code 0 with version
  // 0, count 0 and no servers, rather than an error.
  header->mutable_err()->set_code(0);

  std::vector<SlotServerSlots> servers;
  int64_t version = 0;
  int count = 0;
  SpaceMgr* spaces = Tessaron::GetInstance()->space_mgr();
  // One call yields the servers, the version and the slot count. With no space model the three
  // keep their empty and zero starting values.
  if (spaces != nullptr) spaces->GetAllSlotServerSlots(&servers, &version, &count);
  response->set_view_version(version);
  response->set_all_slots_num(count);
  for (const SlotServerSlots& server : servers) {
    FillServer(server, response->add_slotservers_slots());
    TARN_LOG(qz_logger, debug) << "Get view info slotserver:" << server.address << " manage these "
                               << server.slots.size() << " slots:" << SlotList(server.slots)
                               << ", view version:" << version;
  }
  // Read while the guard still holds the reply, so the time does not include sending it.
  const uint64_t elapsed = NowUs() - start_us;
  // Both branches write the same text and differ just in their rate limits. A call that takes
  // exactly kSlowCallUs counts as slow.
  if (elapsed < kSlowCallUs) {
    TARN_LOG_LIMIT(qz_logger, info, 1, 10)
        << "Received SlotClient GET all slots view request[log_id=" << cntl->log_id() << "] from SlotClient "
        << caller << " message slotclient ip: " << ip << " slotclient port: " << port
        << ", slot client(ip:port):" << client << " get all slot num:" << count << ", view version:" << version
        << " ok, time cost:" << elapsed << " us";
  } else {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Received SlotClient GET all slots view request[log_id=" << cntl->log_id()
        << "] from SlotClient " << caller << " message slotclient ip: " << ip
        << " slotclient port: " << port << ", slot client(ip:port):" << client
        << " get all slot num:" << count << ", view version:" << version
        << " ok, time cost:" << elapsed << " us";
  }
}

void DiscoveryServiceImpl::GetSingleSlotView(google::protobuf::RpcController* controller,
                                             const slotmasterpb::GetSingleSlotViewRequest* request,
                                             slotmasterpb::GetSingleSlotViewResponse* response,
                                             google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  rpc::Controller* cntl = AsRpc(controller);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  if (!AdmitOnLeader(controller, header)) return;
  const int32_t slot = request->slot_sn();
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received SlotClient Get single slot view request[log_id=" << cntl->log_id()
      << "] from SlotClient " << rpc::endpoint2str(cntl->remote_side())
      << " message slotclient ip: " << common::InAddrToStr(request->slotclient().addr())
      << " slotclient port: " << request->slotclient().port()
      << ", slot client(ip:port):" << RequesterText(request->slotclient()) << ", slot:" << slot
      << " (attached=" << AttachmentForLog(cntl->request_attachment()) << ")";
  header->mutable_err()->set_code(0);
  // Asking for the mutable host marks the field as present even when no owner is found. A receiver
  // therefore cannot tell an unowned slot by the field's absence; its host fields are simply left
  // unset.
  slotmasterpb::Host* owner_host = response->mutable_slotserver();

  // The registration service's own slot table is never filled; the space model holds the answer.
  SpaceMgr* spaces = Tessaron::GetInstance()->space_mgr();
  ServerAddress owner;
  // The null test comes first and short-circuits the query. owner is read further down just when
  // found is true, so a failed query needs no cleanup of it.
  const bool found = spaces != nullptr && spaces->QuerySlot(slot, &owner);
  // This is the maximum over the spaces, not the version of the slot's own space: with spaces at 3
  // and 8, a slot in the first is answered with 8. That keeps the number comparable with the one
  // GetAllSlotsView returns.
  const int64_t version = spaces != nullptr ? LargestViewVersion(*spaces) : 0;
  // Set before the branch, so a reply for a slot without an owner still carries the version, along
  // with code 0.
  response->set_view_version(version);
  if (found) {
    const std::string address = owner.as_str();
    proto::HostFromText(address, owner_host);
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Get view info, slot:" << slot << " belongs to slotserver:" << address << ", view version:" << version;
  } else {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "Get view info, slot:" << slot << " belongs to No slotserver, view version:" << version;
  }
}

void DiscoveryServiceImpl::GetIndexServerSlotsView(google::protobuf::RpcController* controller,
                                                   const slotmasterpb::GetIndexServerSlotsViewRequest* request,
                                                   slotmasterpb::GetIndexServerSlotsViewResponse* response,
                                                   google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  rpc::Controller* cntl = AsRpc(controller);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  if (!AdmitOnLeader(controller, header)) return;
  const std::string client = RequesterText(request->indexclient());
  const std::string caller = rpc::endpoint2str(cntl->remote_side());
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received IndexClient GET all slots view request[log_id=" << cntl->log_id()
      << "] from IndexClient " << caller
      << " message slotclient ip: " << common::InAddrToStr(request->indexclient().addr())
      << " indexclient port: " << request->indexclient().port()
      << ", index client(ip:port):" << client << " get all slot num:" << all_slots_num_
      << " (attached=" << AttachmentForLog(cntl->request_attachment()) << ")";
  header->mutable_err()->set_code(0);

  std::vector<SlotServerSlots> servers;
  int64_t version = 0;
  // Two things may be absent here, the registration service and its index server registry. Either
  // one leaves the list empty and the version 0, and the call still succeeds.
  IndexServerRegisterService* registry = ss_rg_service_ != nullptr ? ss_rg_service_->idxs_rg_service() : nullptr;
  if (registry != nullptr) version = registry->GetIndexServerViewAndVersion(&servers);
  response->set_view_version(version);
  // The native coordinator backend reads this as the number of index servers.
  response->set_all_slots_num(static_cast<int32_t>(servers.size()));
  for (const SlotServerSlots& server : servers) {
    FillServer(server, response->add_indexservers_slots());
    TARN_LOG(qz_logger, debug) << "Get view info indexserver:" << server.address << " manage these "
                               << server.slots.size() << " slots:" << SlotList(server.slots)
                               << ", view version:" << version;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received IndexClient GET all slots view request[log_id=" << cntl->log_id()
      << "] from SlotClient " << caller << " message , slot client(ip:port):" << client
      << " get all indexserver num:" << servers.size() << "view version:" << version
      << " ok.";
}

void DiscoveryServiceImpl::ReportClientStatData(google::protobuf::RpcController* controller,
                                                const slotmasterpb::ReportClientStatDataRequest* request,
                                                slotmasterpb::ReportClientStatDataResponse* response,
                                                google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  rpc::Controller* cntl = AsRpc(controller);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  if (!AdmitOnLeader(controller, header)) return;
  // Read once, so the log line and the reply show the same interval. A refused client has already
  // returned and gets none.
  const int interval = Tessaron::GetInstance()->GetReportInterval();
  TARN_LOG(qz_logger, debug) << "Received SlotClient ReportClientStatData request[log_id=" << cntl->log_id()
                             << "] from SlotClient " << rpc::endpoint2str(cntl->remote_side())
                             << ", unique_key:" << BytesForLog(request->unique_key())
                             << ", timestamp:" << request->timestamp()
                             << ", perf_data:" << BytesForLog(request->perf_data())
                             << ", role:" << static_cast<int>(request->role()) << ", report_interval:" << interval;
  // Without a registration service the data is dropped, but the client still receives its interval
  // and can go on reporting.
  if (ss_rg_service_ != nullptr) {
    // The role picks the store, and the key, timestamp and data are passed on as received.
    switch (request->role()) {
      case slotmasterpb::ReportClientStatDataRequest::BLOCK:
        ss_rg_service_->UpdateBlockPerfData(request->unique_key(), request->timestamp(), request->perf_data());
        break;
      case slotmasterpb::ReportClientStatDataRequest::KVCLIENT:
        ss_rg_service_->UpdateKvClientPerfData(request->unique_key(), request->timestamp(), request->perf_data());
        break;
      // Any other role stores nothing and is not reported as an error; the reply is the same as
      // for a stored report.
      default:
        break;
    }
  }
  // The field is unsigned, so the interval has to be non-negative: -1 would go out as 4294967295.
  response->set_interval_sec(static_cast<uint32_t>(interval));
}

void DiscoveryServiceImpl::QueryFlag(google::protobuf::RpcController* controller,
                                     const slotmasterpb::QueryFlagRequest* request,
                                     slotmasterpb::QueryFlagResponse* response, google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  rpc::Controller* cntl = AsRpc(controller);
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  if (!AdmitOnLeader(controller, header)) return;
  Tessaron* tessaron = Tessaron::GetInstance();
  // Both switches are copied to locals so that the logged values are the ones sent, even if a
  // switch is flipped in between.
  const bool stop_io = tessaron->GetStopIoSwitch();
  const bool direct_read_chunk = tessaron->GetDirectReadChunkFlag();
  TARN_LOG(qz_logger, debug) << "Received SlotClient QueryFlag request[log_id=" << cntl->log_id()
                             << "] from SlotClient " << rpc::endpoint2str(cntl->remote_side())
                             << ", ip port:" << RequesterText(request->slotclient()) << ", stop io:" << stop_io
                             << ", direct read chunk:" << direct_read_chunk;
  // As in ReportClientStatData, no code is set here: err stays present as AdmitOnLeader created
  // it, holding its default value.
  response->set_stop_io(stop_io);
  response->set_direct_read_chunk(direct_read_chunk);
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
