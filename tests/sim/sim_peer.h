// SimPeer: the base of every simulated peer of the master (slot servers now; index servers, GC
// servers and the storage product's servers later). A peer is an object in the test's or tarn_sim's
// process standing for one server on its own simulated host: it listens on its own loopback address
// ("127.0.0.2:9050") and its calls connect from that address (ChannelOptionsFromHere), so several hosts
// exist on one machine while the master checks peers' addresses.
//
// A peer records, in the order they arrive, what it receives: the requests its services serve, the
// replies to its own calls and, for peers with streams, the stream messages. Every served call first
// goes through the peer's Knobs: a failing method is answered with its RPC error, a silent one is held
// unanswered until the peer stops (then it fails with ELOGOFF, as a stopping server answers).
//
// Lifecycle: a subclass adds its services in its constructor, Start serves them and then runs
// OnStart; Stop runs OnStop (the subclass ends its threads there), answers held calls and stops the
// server. A subclass's destructor calls Stop.
//
// Thread safety: received(), WaitFor and knobs() may be used from any thread; Start and Stop from the
// owner's thread.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "rpc/channel.h"
#include "rpc/server.h"
#include "tests/sim/knobs.h"

namespace quarn {
namespace tarn {
namespace sim {

// A port on `ip` that nobody listens on right now (0 when none could be had).
int FreeLoopbackPort(const std::string& ip);

// A loopback address of this process's own, "127.<a>.<b>.<host>" with <a>.<b> the process id, for
// a simulated host that needs an address to itself and a port chosen before it starts (a peer seeded
// into the cluster before it runs): no other process running the same tests listens there, so any
// port is free. `host` (1 to 254) tells this process's hosts apart. Unique while process ids stay
// below 65536 (pid_max is 32768 on these machines).
std::string OwnLoopbackIp(int host);

class SimPeer {
 public:
  // One thing the peer received.
  struct Received {
    enum class Kind : int { kRequest = 0, kReply = 1, kStreamMessage = 2 };
    Kind kind = Kind::kRequest;
    std::string method;    // simple name of the method, or the stream command
    std::string type;      // the message's full type name
    std::string text;      // its short text form
    int32_t rpc_code = 0;  // replies: the call's RPC error (0: the message arrived)
  };

  // `kind` names the peer kind in logs ("slot server"); `address` is "ip:port". Port 0 listens on a
  // port the kernel picks at Start, so that no other process can take it between choice and bind;
  // name() and port() tell it from then on.
  SimPeer(std::string kind, std::string address);
  virtual ~SimPeer();
  SimPeer(const SimPeer&) = delete;
  SimPeer& operator=(const SimPeer&) = delete;

  // Serves the added services on the peer's address, then OnStart. The server's failure (-1, the
  // address cannot be bound) or OnStart's.
  common::Error Start();
  void Stop();

  // The peer's name: its address, "ip:port" (the bound port once started on port 0).
  const std::string& name() const { return address_; }
  const std::string& kind() const { return kind_; }
  const std::string& ip() const { return ip_; }
  int port() const { return port_; }
  Knobs& knobs() { return knobs_; }
  // One "<k>=<v>" setting: the common knobs here; a peer with knobs of its own reads those first.
  virtual common::Error SetKnob(const std::string& setting) { return knobs_.Set(setting); }
  // The knobs that are on, as Knobs::ToString.
  virtual std::string KnobsText() const { return knobs_.ToString(); }

  // Channel settings for calls from this peer: connections bound to its address.
  rpc::ChannelOptions ChannelOptionsFromHere(int32_t timeout_ms) const;

  std::vector<Received> received() const;
  // Calls a silent knob holds unanswered now.
  size_t held_calls() const;
  // Answers every held call with a failure.
  void ReleaseHeld();
  // Waits until `done` holds for what was received; false after `timeout`.
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& done,
               std::chrono::milliseconds timeout) const;

 protected:
  // Before Start: `service` (owned by the subclass) is served behind the knobs and the recording.
  void AddService(google::protobuf::Service* service);
  void Record(Received received);
  // Records a message that arrived on a stream; its method is the name of the field set in its oneof
  // "payload" ("none" when there is none), which is returned.
  std::string RecordStreamMessage(const google::protobuf::Message& message);
  // Records a reply of one of the peer's own calls.
  void RecordReply(const std::string& method, int32_t rpc_code, const google::protobuf::Message* reply);

  virtual common::Error OnStart() { return common::Error(); }
  virtual void OnStop() {}

 private:
  class KnobbedService;
  struct HeldCall;

  const std::string kind_;
  // Set by the constructor; a port 0 is replaced by the bound one in Start.
  std::string address_;
  std::string ip_;
  int port_ = 0;
  Knobs knobs_;
  rpc::Server server_;
  std::vector<std::unique_ptr<KnobbedService>> services_;
  bool started_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Received> received_;               // guarded by mu_
  std::vector<std::shared_ptr<HeldCall>> held_;  // guarded by mu_
  bool stopping_ = false;                        // guarded by mu_
};

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
