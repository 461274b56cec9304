// IndexMemberSim: a simulated index server as the master sees it (IndexServerSim is the same peer as
// the key-value clients see it). It listens on its own address with indexserverpb.ShardDiscoveryService
// (GetShardStatus) and, on start, joins the cluster through the leading master (following 13212):
//   1. it registers (Register, role index_server), retrying after a pause until the master accepts,
//      then opens its slot-exchange stream (ExchangeSlots, its address in the first slot_status);
//   2. it keeps alive every keepalive_period, listing the slots it holds with their states
//      (server_slot_status), and registers again when a keep-alive answers ttl_ms 0;
//   3. on Unregister it stops 1 and 2 and unregisters.
// On its stream, a migrate_slot naming itself as to_server loads the slots (held READY from then on);
// every command is recorded in order (kind kStreamMessage, method = the payload's name). GetShardStatus
// answers every asked slot it holds, in the state it holds it. Knobs of its own, besides the common
// ones (pause_keepalive: silence; silent=<method or command>; fail=<method>:<code>; claim_host):
//   hold=<slot>:<state>   holds the slot in that state (a name such as UP, or a number); "hold=" drops
//                         every slot
//   omit=<slot>           leaves the slot out of GetShardStatus answers (keep-alives still list it);
//                         "omit=" ends every omission
//   code=GetShardStatus:<n>  answers GetShardStatus with header code n (0 clears)
//   down=<slot>           reports the slot DOWN on its stream (once)
// With Options::join false the peer only serves, and the test drives the calls.
//
// Thread safety: as JoiningPeer; accessors and the Call* methods may be used from any thread. Stream
// commands are handled on the RPC runtime's threads; Stop closes its streams and waits for them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "indexserverrpc.pb.h"
#include "rpc/stream.h"
#include "slotmasterrpc.pb.h"
#include "tests/sim/joining_peer.h"

namespace quarn {
namespace tarn {
namespace sim {

class IndexMemberSim : public JoiningPeer {
 public:
  static constexpr int kDefaultPort = 9070;

  struct Options {
    std::chrono::milliseconds register_pause{300};
    // Zero: a third of the TTL the leader answered, as the simulated slot servers pace theirs.
    std::chrono::milliseconds keepalive_period{300};
    int32_t call_timeout_ms = 5000;
    bool join = true;
    // The time base of the pauses above (null: the steady clock).
    std::shared_ptr<common::Clock> clock;
  };

  // `address`: "ip:port", or "ip" for kDefaultPort; `masters`: "ip:port" of every master.
  IndexMemberSim(const std::string& address, std::vector<std::string> masters, Options options);
  IndexMemberSim(const std::string& address, std::vector<std::string> masters)
      : IndexMemberSim(address, std::move(masters), Options()) {}
  ~IndexMemberSim() override;

  static std::string FullAddress(const std::string& address);

  // The slots it holds, with their states.
  std::map<int, slotmasterpb::SlotStatus_State> slots() const;
  bool registered() const { return registered_.load(); }
  bool stream_open() const;
  // The commands received on its streams, in order of arrival.
  std::vector<slotmasterpb::ExchangeSlotsResponse> stream_commands() const;
  // The GetShardStatus requests it served, in order.
  std::vector<indexserverpb::ShardStatusRequest> shard_status_requests() const;
  // Reports `slot` DOWN on its current stream; the write's result.
  int ReportDown(int slot);
  // Writes `bytes` as one message on its current stream (hostile-peer tests); the write's result.
  int WriteRaw(const std::string& bytes);

  common::Error SetKnob(const std::string& setting) override;
  std::string KnobsText() const override;

  // One call each to the leader, recorded; the RPC outcome (0: the reply arrived).
  int32_t CallRegister(slotmasterpb::RegisterResponse* response);
  int32_t CallKeepAlive(slotmasterpb::KeepAliveResponse* response);
  int32_t CallUnregister(slotmasterpb::UnregisterResponse* response);
  // ExchangeSlots with a new stream, which becomes the current one when accepted (the old one closes).
  int32_t OpenStream(slotmasterpb::ExchangeSlotsResponse* response);
  // Leaves the cluster: no more registrations or keep-alives, then one Unregister.
  int32_t Unregister(slotmasterpb::UnregisterResponse* response);

 protected:
  void OnStop() override;

 private:
  class Discovery;
  class Stream;

  void Run() override;
  void HandleCommand(const slotmasterpb::ExchangeSlotsResponse& command);
  void StreamClosed(rpc::StreamId stream);

  const Options options_;
  std::unique_ptr<Discovery> discovery_;
  std::atomic<bool> registered_{false};

  mutable std::mutex state_mu_;
  // Guarded by state_mu_.
  std::map<int, slotmasterpb::SlotStatus_State> slots_;
  std::set<int> omitted_;
  int32_t shard_status_code_ = 0;
  std::vector<indexserverpb::ShardStatusRequest> shard_requests_;

  mutable std::mutex stream_mu_;
  std::condition_variable stream_cv_;
  // Guarded by stream_mu_: streams not yet closed (handlers live until their on_closed).
  std::map<rpc::StreamId, std::unique_ptr<Stream>> streams_;
  rpc::StreamId current_ = rpc::INVALID_STREAM_ID;
  std::vector<slotmasterpb::ExchangeSlotsResponse> commands_;
};

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
