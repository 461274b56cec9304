// GCServerDiscoveryImpl: the master's slotmasterpb.GCServerDiscovery, through which a slot server that
// is about to collect one of its regions learns which GC server is to do it and under which task id.
// The choice is the task table's (GcTaskMgr::AddNewGcTask): a region stays with its GC server.
//
// Refusals: 13212 on a master that is not the leader (naming the leader); 13203 when `host` is not the
// caller's address (unless qz_check_peer_address is off); 13237 while GC is switched off; 13201 "region
// not exists" for a region the space model does not hold, decided before the coordinator is read;
// 13218 while no GC server is registered "normal"; the task table's negative code with "cluster no
// active gcserver for gc task." when it cannot place the region: -13248 for a caller that is no slot
// server of a space (whether the region has records or not, and before a task id is taken), -13218
// also when the region's GC server, or every normal one of the space, has its queue of tasks full.
//
// Ownership: one instance, owned by the process object and registered on the RPC server without
// ownership; the coordinator client is set before the server starts.
//
// Thread safety: the handler runs on RPC worker threads, any number at once; it keeps no state of its
// own beyond the client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/coordinator/client.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class GCServerDiscoveryImpl : public slotmasterpb::GCServerDiscovery {
 public:
  GCServerDiscoveryImpl() = default;
  ~GCServerDiscoveryImpl() override = default;
  GCServerDiscoveryImpl(const GCServerDiscoveryImpl&) = delete;
  GCServerDiscoveryImpl& operator=(const GCServerDiscoveryImpl&) = delete;

  void set_coordinator_client(std::shared_ptr<common::coordinator::Client> client) {
    coordinator_client_ = std::move(client);
  }

  void GetGCServerInfo(google::protobuf::RpcController* controller, const slotmasterpb::GetGCServerInfoRequest* request,
                       slotmasterpb::GetGCServerInfoResponse* response, google::protobuf::Closure* done) override;

  // The "ip:port" of every GC server registered "normal"; empty when the read fails.
  void GetGCServersFromCoodinator(std::vector<std::string>& gc_servers);

 private:
  std::shared_ptr<common::coordinator::Client> coordinator_client_;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
