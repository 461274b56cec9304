// GCServiceForManagePlatform: slotmasterpb.GCService, the management platform's way to start GC of a
// space (StartSpaceGC). It is built and wired to the process's StartGc but not added to the RPC server,
// so nothing reaches it over the network today.
//
// Thread safety: the handler may run on any number of threads; StartGc serialises its slot-server calls.
#pragma once

#include <memory>

#include "kv/tessaron/start_gc.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class GCServiceForManagePlatform : public slotmasterpb::GCService {
 public:
  GCServiceForManagePlatform() = default;
  ~GCServiceForManagePlatform() override = default;

  void set_start_gc(std::shared_ptr<StartGc> start_gc) { start_gc_ = std::move(start_gc); }

  // On the leader: StartGc::StartSpaceGC with the request's space and level, its error (negative code)
  // in the header. Elsewhere: 13212 naming the leader.
  void StartSpaceGC(google::protobuf::RpcController* controller, const slotmasterpb::StartSpaceGCRequest* request,
                    slotmasterpb::StartSpaceGCResponse* response, google::protobuf::Closure* done) override;

 private:
  std::shared_ptr<StartGc> start_gc_;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
