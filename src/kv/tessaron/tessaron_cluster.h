// QZClusterServiceImpl: the cluster query service (slotmasterpb.QZClusterService) that every master
// serves. QueryLeader names the elected leader and QueryPoolInfo reads the pool ids from the
// coordinator, on every master; GetSpaceConfig gives a slot server or GC server the configuration of
// its space, on the leader only (others refuse with 13212 and name the leader).
//
// Every outcome is told by the reply's header.err; the call itself never fails. Replies carry the
// texts listed with each method, not the error table's.
//
// Thread safety: the handlers run on the RPC worker threads, any number at once; the service keeps
// no state of its own besides the client, which set_client installs before the server starts.
#pragma once

#include <memory>

#include "common/coordinator/client.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class QZClusterServiceImpl : public slotmasterpb::QZClusterService {
 public:
  QZClusterServiceImpl() = default;
  ~QZClusterServiceImpl() override = default;
  QZClusterServiceImpl(const QZClusterServiceImpl&) = delete;
  QZClusterServiceImpl& operator=(const QZClusterServiceImpl&) = delete;

  void set_client(std::shared_ptr<common::coordinator::Client> client) { client_ = std::move(client); }

  // The leader's "ip:port" in qz_leader; 13213 with the election's message when it cannot be named
  // (qz_leader then present and empty).
  void QueryLeader(google::protobuf::RpcController* controller,
                   const slotmasterpb::QueryLeaderRequest* request,
                   slotmasterpb::QueryLeaderResponse* response, google::protobuf::Closure* done) override;
  // meta_pool_id, data_pool_id (key order) and pool_version (largest modification revision of the
  // data-pool keys). The coordinator's code and message when a read fails; 13223 "No meta pool in
  // coordinator." or "No date pool in coordinator." for absent keys; 13207 "tessaron get data from
  // coodinator exception." for a value that is not a number. Fields read before a failure stay.
  void QueryPoolInfo(google::protobuf::RpcController* controller,
                     const slotmasterpb::QueryPoolInfoRequest* request,
                     slotmasterpb::QueryPoolInfoResponse* response, google::protobuf::Closure* done) override;
  // The caller's space configuration. The caller is looked up as a slot server for role slot_server,
  // as a GC server for roles index_server and gc_server, and otherwise by its port (9050: slot
  // server). Refusals: 13212 (not the leader, new_leader named); 13203 (host is not the caller's
  // address); 13248 "slotserver not added to any space" / "gcserver not added to any space"; the
  // space lookup's error value unchanged (-13259, -13242).
  void GetSpaceConfig(google::protobuf::RpcController* controller,
                      const slotmasterpb::GetSpaceConfigRequest* request,
                      slotmasterpb::GetSpaceConfigResponse* response,
                      google::protobuf::Closure* done) override;

 private:
  std::shared_ptr<common::coordinator::Client> client_;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
