// GC-server discovery for slot servers; see gcserver_service_discovery.h.
#include "kv/tessaron/gcserver_service_discovery.h"

#include <exception>
#include <stdexcept>

#include "common/error.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/gc_task_mgr.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_common.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/endpoint.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;

// Collects the addresses whose registration value is "normal". The list is cleared first, so a
// missing client or a read error leaves it empty rather than holding the caller's old entries.
// Failures are only logged, so GetGCServerInfo sees them as an empty list and answers as if no
// server were registered.
void GCServerDiscoveryImpl::GetGCServersFromCoodinator(std::vector<std::string>& gc_servers) {
  gc_servers.clear();
  try {
    // Caught by the handler below, so a missing client is logged like any other failed read
    // instead of being dereferenced.
    if (!coordinator_client_) throw std::runtime_error("no coordinator client");
    // One prefix read brings back every registration key with its value, so a call costs one
    // request however many servers are registered.
    const coord::RangeResult read =
        coordinator_client_->kv()->Get(ToBytes(keys::kRegisterGcServer), {coord::OpOption::WithPrefix()}).Get();
    if (!read.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Get gcservers from coodinator failed, error code:" << read.error.Code()
          << ", msg=" << read.error.Message();
      return;
    }
    for (size_t index = 0; index < read.kvs.size(); ++index) {
      const coord::KeyValue& kv = read.kvs[index];
      const std::string address = get_gcserver_ip_port_from_key(kv.key.string()).value_or("");
      const std::string value = kv.value.string();
      TARN_LOG_LIMIT(qz_logger, debug, kRequestLogWindowS, kRequestLogLines)
          << "Get from coordinator index:" << index << ", GC Server: " << address << ", status:" << value;
      // The match is exact: with one server stored as "normal" and another as "fault", only the
      // first is returned.
      if (value == "normal") gc_servers.push_back(address);
    }
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "tessaron get gcservers list from coordinator failed: " << e.what();
  }
}

// The checks run in a fixed order: leadership, caller address, GC switch, region, registrations,
// and last the task table. Each refusal fills the header and returns. AddNewGcTask is the only
// step here that can take a task id, so a call stopped earlier uses none.
void GCServerDiscoveryImpl::GetGCServerInfo(google::protobuf::RpcController* controller,
                                            const slotmasterpb::GetGCServerInfoRequest* request,
                                            slotmasterpb::GetGCServerInfoResponse* response,
                                            google::protobuf::Closure* done) {
  // Runs done on every return path, so the response must be complete before any return.
  rpc::ClosureGuard guard(done);
  const rpc::Controller* cntl = static_cast<const rpc::Controller*>(controller);
  const std::string slot_server = RequesterText(request->host());
  const int64_t region_sn = request->region_sn();
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received slot server GetGCServerInfo request[log_id=" << cntl->log_id() << "] from "
      << rpc::endpoint2str(cntl->remote_side()) << " message, slotserver(ip:port):"
      << slot_server << ", region_sn:" << region_sn
      << " (attached=" << AttachmentForLog(cntl->request_attachment()) << ")";
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  // Success is the default; a refusal further down overwrites it.
  header->mutable_err()->set_code(0);
  if (!CheckTessaronIfLeader(controller, header, "GetGCServerInfo", slot_server)) return;
  // A peer naming another slot server would be handed that server's regions' GC servers and ids.
  if (!CheckPeerAddress(controller, request->host(), "GetGCServerInfo", header)) return;
  Tessaron* tessaron = Tessaron::GetInstance();
  if (!tessaron->GetGcSwitch()) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines) << "Now forbid gc...";
    proto::SetError(error::kQzNowForbidGc, "Now forbid gc...", header);
    return;
  }
  // Before the coordinator read, so that a call naming a region that exists nowhere costs none; for a
  // region the master holds every answer stays what it was.
  if (!GcTaskMgr::RegionHeld(region_sn)) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "region_sn:" << region_sn << " not exists, from slotserver:" << slot_server << ", no gc task for it.";
    proto::SetError(error::kQzRegionNotExists, "region not exists", header);
    return;
  }
  std::vector<std::string> gc_servers;
  // The list is only a gate: its addresses are not passed on, and AddNewGcTask chooses from its
  // own state. A server registered "normal" that has not yet listed its jobs passes here, yet the
  // table still refuses with -13263.
  GetGCServersFromCoodinator(gc_servers);
  if (gc_servers.empty()) {
    proto::SetError(error::kQzNoActiveGcserverForGcTask, "no active gcserver for gc task.", header);
    return;
  }
  GcTaskMgr* tasks = tessaron->gc_task_mgr();
  std::string gc_server;
  int64_t task_id = 0;
  // Without a table the code is the positive 13218, while the table's own refusals are negative,
  // such as -13218.
  const common::Error added = tasks != nullptr ? tasks->AddNewGcTask(region_sn, slot_server, &gc_server, &task_id)
                                               : common::Error(error::kQzNoActiveGcserverForGcTask);
  if (!added.Ok()) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "region_sn:" << region_sn << " assign gcserver failed, err code:" << added.Code()
        << ", msg:" << added.Message();
    // The text is the same for every table refusal, so only the code tells -13248 from -13218; the
    // table's own message goes to the log alone.
    proto::SetError(static_cast<int32_t>(added.Code()), "cluster no active gcserver for gc task.", header);
    return;
  }
  response->mutable_gc_server()->set_addr(get_ipv4_uint32_from_ip_port(gc_server));
  response->mutable_gc_server()->set_port(static_cast<int32_t>(get_port_uint32_from_ip_port(gc_server).value_or(0)));
  response->set_task_id(task_id);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Region:" << region_sn << " gc task will be assigned to GC Server: " << gc_server
      << ", from slotserver:" << slot_server << ", task id:" << task_id;
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
