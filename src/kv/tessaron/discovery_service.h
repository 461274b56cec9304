// DiscoveryServiceImpl: the master's slotmasterpb.DiscoveryService. Key-value clients learn from it
// which slot server holds which slots (every space's view, or one slot) and the client flags, and
// hand it their performance reports; index clients (the native coordinator backend among them) learn
// the slot-to-index-server view.
//
// Only the leader answers: on any other master every operation answers 13212 "this tessaron is not
// leader, please contact leader tessaron." without naming the leader and with every other field at
// its default. There is no other failure reply. The clients' `slotclient` / `indexclient` hosts are
// only logged; request attachments are logged escaped and cut (peer_request.h).
//
// Answers come from: the space model (GetAllSlotsView; GetSingleSlotView through SpaceMgr::QuerySlot,
// with the largest view version of all spaces, as GetAllSlotsView answers), the index-server registry
// (GetIndexServerSlotsView: one copy of the view and its version, `all_slots_num` being the number of
// index servers), the performance store through the registration service's forwarders
// (ReportClientStatData: role BLOCK or KVCLIENT; any other role stores nothing) and the registry's
// switches and report interval (QueryFlag, `interval_sec`).
//
// Thread safety: no lock and no state of its own; any number of calls run at once on RPC worker
// threads, each completing `done` before it returns. The setters run at start-up, before the RPC
// server starts. Ownership: a member of the process object, registered on the RPC server without
// ownership; the registration service it points to must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/coordinator/client.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class SlotServerRegisterService;

class DiscoveryServiceImpl : public slotmasterpb::DiscoveryService {
 public:
  // Calls slower than this are always logged with their duration.
  static constexpr uint64_t kSlowCallUs = 500000;

  DiscoveryServiceImpl() = default;
  ~DiscoveryServiceImpl() override;
  DiscoveryServiceImpl(const DiscoveryServiceImpl&) = delete;
  DiscoveryServiceImpl& operator=(const DiscoveryServiceImpl&) = delete;

  // ---- start-up ----
  void set_coordinator_type(const std::string& type) { coordinator_type_ = type; }
  void set_coordinator_addr_list(const std::string& list) { coordinator_addr_list_ = list; }
  void set_client(std::shared_ptr<common::coordinator::Client> client) { client_ = std::move(client); }
  void set_ss_rg_service(SlotServerRegisterService* service) { ss_rg_service_ = service; }
  // The system slot count ("/tarn/qz/all_slot_num"); only logged.
  static int32_t all_slots_num_;

  void GetAllSlotsView(google::protobuf::RpcController* controller, const slotmasterpb::GetAllSlotsViewRequest* request,
                       slotmasterpb::GetAllSlotsViewResponse* response, google::protobuf::Closure* done) override;
  void GetSingleSlotView(google::protobuf::RpcController* controller,
                         const slotmasterpb::GetSingleSlotViewRequest* request,
                         slotmasterpb::GetSingleSlotViewResponse* response, google::protobuf::Closure* done) override;
  void GetIndexServerSlotsView(google::protobuf::RpcController* controller,
                               const slotmasterpb::GetIndexServerSlotsViewRequest* request,
                               slotmasterpb::GetIndexServerSlotsViewResponse* response,
                               google::protobuf::Closure* done) override;
  void ReportClientStatData(google::protobuf::RpcController* controller,
                            const slotmasterpb::ReportClientStatDataRequest* request,
                            slotmasterpb::ReportClientStatDataResponse* response,
                            google::protobuf::Closure* done) override;
  void QueryFlag(google::protobuf::RpcController* controller, const slotmasterpb::QueryFlagRequest* request,
                 slotmasterpb::QueryFlagResponse* response, google::protobuf::Closure* done) override;

 private:
  // Creates header.err; true on the leader, otherwise the refusal in `header` and a warning naming
  // this master's side of the call.
  static bool AdmitOnLeader(google::protobuf::RpcController* controller, slotmasterpb::ResponseHeader* header);

  // ---- set at start-up, constant afterwards ----
  std::string coordinator_type_;
  std::string coordinator_addr_list_;
  std::shared_ptr<common::coordinator::Client> client_;
  SlotServerRegisterService* ss_rg_service_ = nullptr;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
