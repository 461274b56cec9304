// SlotServerSim: a simulated slot server. It listens on its own address (port 9050 by default) with
// the slot server's region service as far as the master calls it (SimRegionService, scripted by the
// knobs code=, delay=, status= and capacity=) and its GC service (SimSlotGcService: NewGc, StartFullGc,
// GetGcInfo, scripted by code= and delay= naming those methods). On start it joins the
// cluster as a slot server does, through the leading master (following 13212 refusals):
//   1. it asks for the configuration of its space (GetSpaceConfig, role slot_server) until it gets it;
//   2. it registers (Register, listing its slot states), retrying after a pause until the master
//      accepts, and opens its slot-exchange stream (ExchangeSlots);
//   3. it keeps alive (KeepAlive, listing its slot states) at a third of the ttl_ms the master answers,
//      sends a stream keep-alive with each, registers again when a keep-alive answers ttl_ms 0 and
//      opens a new stream when one answers registered false;
//   4. on Unregister it stops 2 and 3 and unregisters.
// On its stream it behaves as a slot server: update_slot_view replaces its slots and reports them UP,
// then READY (call 0); migrate_slot naming itself loads the slots (UP, READY, call 0), one without a
// host closes the slot and reports DOWN with the command's call id; get_slot_status answers the slot's
// state with the command's call id, or an empty list when it does not hold the slot;
// query_balanced_slot_out is answered with that many of its slots, lowest first. The four steps of a
// slot migration, when their `to` names it (others are recorded and ignored), each answered with one
// report of the slot (call 0):
//   scale_migrate_out_prepare  a held slot turns READ_ONLY_DB (code 0); else UNDEFINED, code -13151
//   scale_migrate_in           the slot is loaded read-write: PRE_READY (code 0)
//   scale_migrate_out          a held slot's IO stops and the slot goes: STOPPED (code 0); else
//                              UNDEFINED, code -13151
//   scale_migrate_in_final     a held slot replays its log: READY (code 0); else DOWN, code -13151
// The reopen of a down slot is the close and the load above. Every command is recorded in order
// (kind kStreamMessage, method = the payload's name), and so is every stream message in either
// direction, with one order across all simulated slot servers of the process (stream_events).
// Every reply is recorded. Knobs of its own, besides the common ones (pause_keepalive, drop_stream:
// closes the stream once each time it is switched on, silent=<command>: the command is recorded and
// ignored, silent=query_balanced_slot_out: the balance query is never answered, claim_host):
//   hold=<slot>:<state>   claims the slot in that state (a name such as DOWN or READY, or a number) in
//                         keep-alives and reports it on the stream (call 0) at once; a load or close
//                         of the slot ends the claim; "hold=" ends every claim
//   forget=<slot>         drops the slot from what it holds (once)
//   reopen                opens a new stream and keeps the old one open (once)
//   stale_call_id[=on|off] answers get_slot_status with the call id before the command's
//   answer=<command>:<state>[:<code>]
//                         answers a migration step (or a load) with that state and code (0 when not
//                         given) instead; the slot takes that state (DOWN: it is dropped); "answer="
//                         ends every such answer
//   drop_at=<command>     the stream that carries <command> is closed instead of answering it (each
//                         time); "drop_at=" ends every such drop
//   balance_out=<slot>[,<slot>...]
//                         the slots offered to query_balanced_slot_out, in this order, whatever it
//                         holds; "balance_out=" offers its own lowest slots again
//   balance_out_delay=<ms> the offer is written this long after the query (at most 60000; 0: at once)
// With Options::join false the peer only serves, and the test drives the calls (CallRegister,
// CallKeepAlive, CallUnregister, OpenStream).
//
// Thread safety: as SimPeer; the accessors and the Call* methods may be used from any thread. Stream
// commands are handled on the RPC runtime's threads; Stop closes every stream and waits for them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rpc/stream.h"
#include "slotmasterrpc.pb.h"
#include "slotserverrpc.pb.h"
#include "tests/sim/joining_peer.h"
#include "tests/sim/region_service_sim.h"
#include "tests/sim/slot_gc_service_sim.h"

namespace quarn {
namespace tarn {
namespace sim {

class SlotServerSim : public JoiningPeer {
 public:
  static constexpr int kDefaultPort = 9050;

  struct Options {
    std::chrono::milliseconds ask_pause{200};
    // Past the master's one-second filter of repeated registrations.
    std::chrono::milliseconds register_pause{1100};
    int32_t call_timeout_ms = 2000;
    bool join = true;
    // The time base of the pauses above and of the keep-alive period (null: the steady clock).
    std::shared_ptr<common::Clock> clock;
  };

  // `address`: "ip:port", or "ip" for kDefaultPort; `masters`: "ip:port" of every master.
  SlotServerSim(const std::string& address, std::vector<std::string> masters, Options options);
  SlotServerSim(const std::string& address, std::vector<std::string> masters)
      : SlotServerSim(address, std::move(masters), Options()) {}
  ~SlotServerSim() override;

  // The space configuration once a master gave it; false before.
  bool space_config(slotmasterpb::SpaceConfig* config) const;
  // The "ip:port" a bare address stands for.
  static std::string FullAddress(const std::string& address);

  // The slot states listed in Register and KeepAlive.
  void SetSlotStates(std::vector<slotmasterpb::SlotStatus> states);
  std::vector<slotmasterpb::SlotStatus> slot_states() const;
  // Whether the last Register was accepted and no keep-alive has answered ttl_ms 0 since.
  bool registered() const { return registered_.load(); }

  // Whether its current stream is open (the master accepted it and neither side closed it).
  bool stream_open() const;
  // Its current stream (rpc::INVALID_STREAM_ID when none).
  rpc::StreamId current_stream() const;
  // Reports `state` of `slot` with `call_id` on `stream` (any of its open streams); the write's result.
  int ReportOn(rpc::StreamId stream, uint64_t call_id, int slot, slotmasterpb::SlotStatus_State state);
  // The commands received on its streams, in order of arrival.
  std::vector<slotmasterpb::ExchangeSlotsResponse> stream_commands() const;
  // One message on one of its streams: a command it received or a report it wrote.
  struct StreamEvent {
    // Order among the stream events of every simulated slot server of the process.
    uint64_t seq = 0;
    rpc::StreamId stream = rpc::INVALID_STREAM_ID;  // the stream it came or went on
    bool sent = false;
    slotmasterpb::ExchangeSlotsResponse command;  // when received
    slotmasterpb::ExchangeSlotsRequest report;    // when sent
  };
  std::vector<StreamEvent> stream_events() const;
  // Offers `slots` in a balanced_slot_out on its current stream, unasked; the write's result.
  int OfferBalancedSlots(const std::vector<int>& slots);
  // Own knobs first (hold, forget, reopen, stale_call_id, answer, drop_at, balance_out,
  // balance_out_delay), then the region service's, then the common ones.
  common::Error SetKnob(const std::string& setting) override;
  std::string KnobsText() const override;

  // One call each to the leader, recorded; the RPC outcome (0: the reply arrived).
  int32_t CallRegister(slotmasterpb::RegisterResponse* response);
  // ExchangeSlots with a new stream, which becomes the current one when the master accepts it; the
  // previous stream is closed unless `keep_old`. The reply is recorded.
  int32_t OpenStream(slotmasterpb::ExchangeSlotsResponse* response, bool keep_old = false);
  int32_t CallKeepAlive(slotmasterpb::KeepAliveResponse* response);
  int32_t CallUnregister(slotmasterpb::UnregisterResponse* response);
  SimRegionService& region_service() { return region_service_; }
  SimSlotGcService& gc_service() { return gc_service_; }

  // Leaves the cluster: no more registrations or keep-alives, then one Unregister.
  int32_t Unregister(slotmasterpb::UnregisterResponse* response);

 protected:
  void OnStop() override;

 private:
  class Stream;

  // A command that arrived on `stream`; answers go back on the same stream.
  void HandleCommand(rpc::StreamId stream, const slotmasterpb::ExchangeSlotsResponse& command);
  void StreamClosed(rpc::StreamId stream);
  int WriteReport(rpc::StreamId stream, const slotmasterpb::ExchangeSlotsRequest& report);
  slotmasterpb::ExchangeSlotsRequest MakeReport(uint64_t call_id, const std::vector<int>& slots,
                                                slotmasterpb::SlotStatus_State state, int32_t code = 0);
  void ReportHolds(rpc::StreamId stream);
  // A migration step or a load of `slot` that names this server, answered as the knobs say.
  void AnswerStep(rpc::StreamId stream, const std::string& name, const slotmasterpb::Host& to, int slot);
  void AnswerBalanceQuery(rpc::StreamId stream, int64_t wanted);
  // Writes `report` on `stream` after `delay_ms` from a thread of its own (ended by OnStop).
  void WriteLater(rpc::StreamId stream, slotmasterpb::ExchangeSlotsRequest report, int64_t delay_ms);
  // The knob actions between keep-alives: drop_stream, reopen.
  void ActOnStreamKnobs();
  void SendStreamKeepAlive();

  void Run() override;
  bool AskSpaceConfig();

  const Options options_;
  SimRegionService region_service_;
  SimSlotGcService gc_service_;
  std::atomic<bool> registered_{false};
  mutable std::mutex config_mu_;
  std::unique_ptr<slotmasterpb::SpaceConfig> config_;  // guarded by config_mu_
  // The slots it holds and their states, and the claims of the hold knob; guarded by config_mu_.
  std::map<int, slotmasterpb::SlotStatus_State> slots_;
  std::map<int, slotmasterpb::SlotStatus_State> holds_;
  bool stale_call_id_ = false;  // guarded by config_mu_
  // The knobs of the migration steps and of the balance query; guarded by config_mu_.
  std::map<std::string, std::pair<slotmasterpb::SlotStatus_State, int32_t>> answers_;
  std::set<std::string> drop_at_;
  std::optional<std::vector<int>> balance_out_;
  int64_t balance_out_delay_ms_ = 0;

  mutable std::mutex stream_mu_;
  std::condition_variable stream_cv_;
  // Every stream not yet closed (handlers live until their on_closed); guarded by stream_mu_.
  std::map<rpc::StreamId, std::unique_ptr<Stream>> streams_;
  rpc::StreamId current_ = rpc::INVALID_STREAM_ID;  // guarded by stream_mu_
  bool drop_done_ = false;                          // guarded by stream_mu_
  bool reopen_pending_ = false;                     // guarded by stream_mu_
  std::vector<slotmasterpb::ExchangeSlotsResponse> commands_;  // guarded by stream_mu_
  std::vector<StreamEvent> events_;                           // guarded by stream_mu_

  // Delayed writes: their threads, and their stop at OnStop; guarded by later_mu_.
  std::mutex later_mu_;
  std::condition_variable later_cv_;
  std::vector<std::thread> later_;
  bool later_stop_ = false;
};

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
