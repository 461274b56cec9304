// Channel: the client end towards one server, usable by generated protobuf stubs (an RpcChannel).
//
//   rpc::ChannelOptions options;
//   options.timeout_ms = 1000;
//   rpc::Channel channel;
//   if (channel.Init("10.0.0.5:8200", &options) != 0) ...;
//   example::EchoService_Stub stub(&channel);
//   stub.Echo(&cntl, &request, &response, nullptr);  // null done: blocks until the call is over
//
// Calls: with a null `done` CallMethod blocks until the call is over. The runtime's event-loop threads
// never block (such a call fails at once with EINTERNAL); handlers and completions run as worker
// tasks (on the worker pool, which grows while its workers block, or on the event loop that read
// them, which hands itself to a fresh thread when they block), so they may make synchronous calls.
// With a `done`, CallMethod returns at once and `done` runs exactly once as a worker task, also
// on time-out, connection failure, or when the channel was destroyed while the call was in flight
// (the call keeps what it needs). The request is serialized before CallMethod returns; the
// controller and the response must stay alive until `done` has run.
//
// Retries: a call is sent again (at most max_retry times, within its time-out) only when its
// connection failed (could not connect, or broke before the response came). Time-out gives
// ERPCTIMEDOUT (1008) at the deadline; a failed connection gives the system errno of the failure
// (e.g. ECONNREFUSED) or EFAILEDSOCKET (1009) once the retries are used up.
//
// Connections: "single" shares one multiplexed connection per server (and connection_group) among
// all channels of the process; "pooled" takes an idle connection per call (one call per connection at
// a time); "short" opens a connection per call and closes it afterwards.
//
// Thread safety: Init once, then CallMethod from any number of threads.
#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <memory>
#include <string>

#include "rpc/endpoint.h"

namespace quarn {
namespace tarn {
namespace rpc {

enum ProtocolType { PROTOCOL_UNKNOWN = 0, PROTOCOL_BAIDU_STD = 1 };

// A protocol given by constant or by name ("baidu_std"); the only one spoken here is baidu_std.
class AdaptiveProtocolType {
 public:
  AdaptiveProtocolType() : type_(PROTOCOL_BAIDU_STD) {}
  AdaptiveProtocolType(ProtocolType type) : type_(type) {}  // NOLINT: assignable from the constant
  AdaptiveProtocolType(const char* name) { *this = name; }  // NOLINT
  AdaptiveProtocolType(const std::string& name) { *this = name.c_str(); }  // NOLINT
  AdaptiveProtocolType& operator=(ProtocolType type) {
    type_ = type;
    return *this;
  }
  AdaptiveProtocolType& operator=(const char* name);
  AdaptiveProtocolType& operator=(const std::string& name) { return *this = name.c_str(); }
  operator ProtocolType() const { return type_; }  // NOLINT
  const char* name() const;

 private:
  ProtocolType type_;
};

enum ConnectionType {
  CONNECTION_TYPE_UNKNOWN = 0,
  CONNECTION_TYPE_SINGLE = 1,
  CONNECTION_TYPE_POOLED = 2,
  CONNECTION_TYPE_SHORT = 4,
};

// A connection type given by constant or by name ("single", "pooled", "short").
class AdaptiveConnectionType {
 public:
  AdaptiveConnectionType() : type_(CONNECTION_TYPE_SINGLE) {}
  AdaptiveConnectionType(ConnectionType type) : type_(type) {}  // NOLINT
  AdaptiveConnectionType(const char* name) { *this = name; }    // NOLINT
  AdaptiveConnectionType(const std::string& name) { *this = name.c_str(); }  // NOLINT
  AdaptiveConnectionType& operator=(ConnectionType type) {
    type_ = type;
    return *this;
  }
  AdaptiveConnectionType& operator=(const char* name);
  AdaptiveConnectionType& operator=(const std::string& name) { return *this = name.c_str(); }
  operator ConnectionType() const { return type_; }  // NOLINT
  const char* name() const;

 private:
  ConnectionType type_;
};

struct ChannelOptions {
  // Connecting may take this long (ms); <= 0 means no limit of its own (the call's time-out still holds).
  int32_t connect_timeout_ms = 200;
  // Default time-out of a call (ms), from issuing it to its completion, retries included; <= 0: none.
  int32_t timeout_ms = 500;
  // Default number of retries after connection failures.
  int max_retry = 3;
  AdaptiveProtocolType protocol;
  AdaptiveConnectionType connection_type;
  // Channels with different groups do not share "single" or "pooled" connections.
  std::string connection_group;
  // The local address (and port; 0 = any) that outgoing connections bind to before connecting, so
  // that the server sees them coming from it. The default 0.0.0.0:0 leaves the choice to the system.
  // Channels with different local addresses do not share connections.
  EndPoint local_side;
};

namespace internal {
struct ChannelCore;
}  // namespace internal

class Channel : public google::protobuf::RpcChannel {
 public:
  Channel();
  ~Channel() override;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // `server_addr_and_port` is "ip:port" (a host name in place of the ip is resolved once).
  // `options` null means the defaults. 0 on success, -1 on a bad address or unsupported options.
  int Init(const char* server_addr_and_port, const ChannelOptions* options);
  int Init(const std::string& server_addr_and_port, const ChannelOptions* options) {
    return Init(server_addr_and_port.c_str(), options);
  }
  int Init(const EndPoint& server, const ChannelOptions* options);
  int Init(const char* ip, int port, const ChannelOptions* options);
  // A single server given as for the first form; the load balancer must be null or empty.
  int Init(const char* server, const char* load_balancer, const ChannelOptions* options);

  void CallMethod(const google::protobuf::MethodDescriptor* method,
                  google::protobuf::RpcController* controller, const google::protobuf::Message* request,
                  google::protobuf::Message* response, google::protobuf::Closure* done) override;

  const ChannelOptions& options() const { return options_; }
  EndPoint server() const { return server_; }

 private:
  ChannelOptions options_;
  EndPoint server_;
  std::shared_ptr<internal::ChannelCore> core_;  // null before a successful Init
};

// Cancels the call made with the controller whose call_id() gave `call_id` (asked before CallMethod).
// True: the call is over with ECANCELED, and its completion (`done`, or the wake-up of a synchronous
// caller) ran exactly once before CancelCall returned; a response that still arrives is dropped.
// False: the call had completed on its own (response, failure, time-out) and that completion has
// finished running by now, or is the caller itself (CancelCall from inside its own `done`), or no such
// call is in flight (never issued, or long over). Either way `done` never runs after CancelCall has
// returned, so the caller may free what the completion would have touched. Waits for a completion
// that is running on another thread; so it must not be called while holding something that `done`
// waits for. Any thread, any time, any number of times. A call that CallMethod refused before it
// began (a channel that was never initialized) is not cancellable: its `done` is already queued.
bool CancelCall(uint64_t call_id);

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
