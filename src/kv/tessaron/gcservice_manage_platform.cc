// The management platform's space GC start; see gcservice_manage_platform.h.
#include "kv/tessaron/gcservice_manage_platform.h"

#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/tessaron.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/endpoint.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// Passes a request to start GC of a space to the StartGc object this service was given, and
// answers on the same call. The header starts at code 0 and a failure overwrites it, so success
// needs no further write.
void GCServiceForManagePlatform::StartSpaceGC(google::protobuf::RpcController* controller,
                                              const slotmasterpb::StartSpaceGCRequest* request,
                                              slotmasterpb::StartSpaceGCResponse* response,
                                              google::protobuf::Closure* done) {
  // Runs done when the method returns, by whichever path, which sends the response as it then
  // stands.
  rpc::ClosureGuard guard(done);
  const rpc::Controller* cntl = static_cast<const rpc::Controller*>(controller);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Received Start Pool GC request[log_id=" << cntl->log_id() << "] from "
      << rpc::endpoint2str(cntl->remote_side())
      << " message (attached=" << AttachmentForLog(cntl->request_attachment()) << ")";
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  header->mutable_err()->set_code(0);
  Tessaron* tessaron = Tessaron::GetInstance();
  if (!tessaron->IsLeader()) {
    // Read once, so that the answer and the log line name the same leader.
    const std::string leader = tessaron->GetLeaderValue();
    proto::RefuseNotLeader(leader, header);
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "this tessaron:" << rpc::endpoint2str(cntl->local_side())
        << " is not leader, please contact leader tessaron:" << leader;
    return;
  }
  // Null until set_start_gc is called. The leader check comes first, so a follower names the
  // leader even when this is null.
  if (!start_gc_) return proto::SetError(error::kQzTessaronRpcChannelInitFailed, "gc start is not set up.", header);
  const common::Error started = start_gc_->StartSpaceGC(request->space_id(), request->gc_level());
  if (!started.Ok()) proto::PassOnError(started, header);
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
