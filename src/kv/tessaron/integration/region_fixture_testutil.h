// A region service that leads over a real etcd (one per suite, emptied before each test), with two
// simulated slot servers on loopback owning the slots of space 1 (a_: 1-3, b_: 4-6), every slot
// server counted as registered, and a migration service in the registry; called in process, or served
// on loopback to raw clients on addresses of their choosing; the service's own coordinator client counts
// its requests. Shared by the region service's etcd tests.
//
// Thread safety: driven by the test thread; the simulated servers answer on their own threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kv/tessaron/integration/master_fakes_testutil.h"
#include "kv/tessaron/integration/sim_peers_testutil.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/migrate_slots_service.h"
#include "kv/tessaron/region_service.h"
#include "rpc/channel.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/server.h"
#include "tests/sim/gc_server_sim.h"
#include "tests/sim/slot_server_sim.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace testutil {

// What the region service under test asked of etcd through its own client: its requests by kind (a
// transaction once, however many operations it holds) and the key-value pairs its reads brought back
// (the reads of its transactions included). Counted from any thread.
struct CoordinatorRequests {
  std::atomic<int64_t> gets{0};
  std::atomic<int64_t> txns{0};
  std::atomic<int64_t> writes{0};  // puts and deletes outside transactions
  std::atomic<int64_t> pairs_read{0};

  int64_t RoundTrips() const { return gets + txns + writes; }
  void Clear() {
    gets = 0;
    txns = 0;
    writes = 0;
    pairs_read = 0;
  }
};

class RegionServiceOverEtcdTest : public MasterOverEtcdTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Space 1 with its slot view; the registry leads with service_ and migration_.
  void Lead();
  // The revision of etcd as a read of "/tarn/" reports it.
  int64_t Revision();
  // How many leases etcd holds (`etcdctl lease list`).
  size_t LiveLeases();
  std::vector<std::string> KeysUnder(const std::string& prefix);
  // One RPC method of the service called in process; the reply as the handler left it.
  template <typename Response, typename Request>
  Response Call(void (RegionServiceImpl::*method)(google::protobuf::RpcController*, const Request*, Response*,
                                                  google::protobuf::Closure*),
                const Request& request) {
    Response response;
    rpc::Controller cntl;
    // A handler may answer after it returns, from the thread its coordinator read completes on.
    std::promise<void> answered;
    (service_.get()->*method)(&cntl, &request, &response,
                              rpc::NewCallback(+[](std::promise<void>* done) { done->set_value(); }, &answered));
    answered.get_future().wait();
    return response;
  }
  // Sets a key of the running master's configuration (as `config set` does) for this test; TearDown
  // puts every key back to its default.
  void SetSetting(const std::string& key, const std::string& value);
  // Serves service_ on 127.0.0.1 (any port) until TearDown, for CallFrom.
  void Serve();
  // One call of `method` over a fresh connection from `local_ip` (a loopback address) to the served
  // service, as a client on that host makes it; the reply.
  template <typename Response, typename Request>
  Response CallFrom(const std::string& local_ip,
                    void (slotmasterpb::RegionService_Stub::*method)(google::protobuf::RpcController*, const Request*,
                                                                     Response*, google::protobuf::Closure*),
                    const Request& request) {
    Response response;
    std::unique_ptr<rpc::Channel> channel = ChannelFrom(local_ip);
    EXPECT_NE(channel, nullptr) << local_ip;
    if (channel == nullptr) return response;
    slotmasterpb::RegionService_Stub stub(channel.get());
    rpc::Controller cntl;
    (stub.*method)(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    return response;
  }
  // The text of every request of `method` that `peer` received, in order.
  static std::vector<std::string> Requests(const sim::SimPeer& peer, const std::string& method);
  // How many region serial numbers `sim` received in requests of `method`.
  static size_t RegionsSent(const sim::SlotServerSim& sim, const std::string& method);
  // The stored record of region `index` of `entity`; empty when absent or not parsing.
  std::optional<slotmasterpb::RegionStatus> Record(const std::string& entity, int index);
  // Stores a READY record "1_<entity>_<index>" and its serial-number index entry.
  void PutRecord(const std::string& entity, int index, int64_t sn, int64_t version, int64_t object_size = 0);
  // PutRecord of indexes 0 .. count - 1 with serial numbers first_sn + index, version 1, in a few
  // transactions.
  void PutRecords(const std::string& entity, int count, int64_t first_sn);
  // Creates regions through the creation task (no RPC).
  common::Error Create(int64_t space, const std::string& entity, const std::vector<int32_t>& indexes,
                       int64_t initial_version = 0);

  std::unique_ptr<rpc::Channel> ChannelFrom(const std::string& local_ip);

  std::unique_ptr<sim::SlotServerSim> a_, b_;
  SlotServerRegisterService registration_;
  std::shared_ptr<RegionServiceImpl> service_;
  // The requests of service_'s own coordinator client (Lead makes it count them).
  std::shared_ptr<CoordinatorRequests> service_requests_ = std::make_shared<CoordinatorRequests>();
  std::shared_ptr<MigrateSlotsService> migration_;
  rpc::Server server_;
  bool settings_changed_ = false;
};

}  // namespace testutil
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
