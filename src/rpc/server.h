// Server: serves protobuf services over baidu_std.
//
//   rpc::Server server;
//   server.AddService(&echo_service, rpc::SERVER_DOESNT_OWN_SERVICE);
//   server.MaxConcurrencyOf("example.EchoService", "Echo") = "auto";
//   if (server.Start("0.0.0.0:8200", nullptr) != 0) ...;
//   server.RunUntilAskedToQuit();  // until SIGINT or SIGTERM; then stops and joins
//
// Requests are routed by the service's full protobuf name and the method's simple name. A fully
// qualified service name that is unknown, or a known service without the method, is answered with
// ENOMETHOD (1002, "Fail to find method=<service>/<method>"); ENOSERVICE (1001) only answers a service
// name without a package that matches no service. A request that does not parse gets EREQUEST (1003);
// one over the method's (or the server's) max concurrency, or one its method's lane refuses, gets
// ELIMIT (2004) before any handler runs; requests arriving after Stop get ELOGOFF (2003).
//
// Handlers run as worker tasks (on the runtime's worker pool, or on the event loop that read the
// request when it was the last of its read; see runtime.h) and may block, except those of methods put
// on a lane of their own (AddHandlerLane): they run on the lane's threads only. A handler may call `done`
// later, from any thread, but exactly once; the controller, request and response live until then.
// `done` sends the response (or the code and text the handler gave to SetFailed).
//
// Join also waits until every stream accepted by a handler of this server has run its on_closed
// (closing the connections closes them), so stream handlers owned by services may go with the server.
//
// Thread safety: AddService, MaxConcurrencyOf and AddHandlerLane before Start, from one thread. Start, Stop, Join
// from one controlling thread. Destroying a running server stops and joins it.
#pragma once

#include <google/protobuf/service.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rpc/concurrency_limiter.h"
#include "rpc/endpoint.h"
#include "rpc/handler_lane.h"

namespace quarn {
namespace tarn {
namespace rpc {

enum ServiceOwnership {
  SERVER_OWNS_SERVICE,       // deleted with the server
  SERVER_DOESNT_OWN_SERVICE  // must outlive the server
};

struct ServerOptions {
  // Requests in progress over all methods; more get ELIMIT (2004). <= 0: unlimited.
  int max_concurrency = 0;
  // Accepted for compatibility: handlers run on the process-wide worker pool, sized by the flags
  // bthread_concurrency and rpc_max_worker_threads.
  int num_threads = -1;
  // Whether a connecting address may use the descriptors kept in reserve (rpc_reserved_fds): the
  // process's known peers and its console, which must get in while others hold every other
  // descriptor. Called on the accepting thread for each connection past the others' cap, so it must
  // be cheap and thread-safe. Unset: loopback addresses only.
  std::function<bool(const EndPoint& remote)> is_known_peer;
};

namespace internal {
// The bytes of a received compressed body counted as being decompressed, until Release.
struct DecompressingCharge {
  ~DecompressingCharge();
  void Release();
  uint64_t n = 0;
  bool over_budget = false;  // refused at once, nothing counted
};
class ServerCall;
class ServerConnHandler;
class RequestTask;
struct MethodEntry;
struct ServiceEntry;
struct ServerAcceptor;
}  // namespace internal

class Connection;
class Controller;
class IOBuf;
class RpcMeta;

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // 0, or -1 when the server is running, the service is null, has no methods, or a service with the
  // same full name was added already.
  int AddService(google::protobuf::Service* service, ServiceOwnership ownership);

  // Listens on "ip:port" (or "port"), a port on every address, or an endpoint; port 0 picks a free
  // port (see listen_address). `options` null means the defaults. 0, or -1 (logged) on failure.
  int Start(const char* ip_port, const ServerOptions* options);
  int Start(const std::string& ip_port, const ServerOptions* options) {
    return Start(ip_port.c_str(), options);
  }
  int Start(int port, const ServerOptions* options);
  int Start(const EndPoint& endpoint, const ServerOptions* options);

  // Stops accepting connections; later requests get ELOGOFF. Requests in progress go on. Returns 0.
  int Stop(int closewait_ms = 0);
  // Waits until every request in progress has sent its response, then closes every connection.
  int Join();
  // Blocks until SIGINT or SIGTERM, then Stop and Join.
  void RunUntilAskedToQuit();
  // True once SIGINT or SIGTERM was received (installs the handlers on first use).
  static bool IsAskedToQuit();

  // The limit of one method, to be set before Start: a number, "unlimited" or "auto". An unknown
  // method is logged and yields a placeholder whose setting has no effect.
  AdaptiveMaxConcurrency& MaxConcurrencyOf(const std::string& full_method_name);  // "pkg.Service.Method"
  AdaptiveMaxConcurrency& MaxConcurrencyOf(const std::string& full_service_name,
                                           const std::string& method_name);
  AdaptiveMaxConcurrency& MaxConcurrencyOf(google::protobuf::Service* service,
                                           const std::string& method_name);
  // Runs the handlers of `methods` (simple names) of service `full_service_name` ("pkg.Service") on a
  // lane of their own (handler_lane.h), or those of every method of the service that is on no lane yet
  // when `methods` is empty; before Start. 0, or -1 (logged) for a service or method that was not
  // added, a method on a lane already, or a server already started.
  int AddHandlerLane(const std::string& full_service_name, const std::vector<std::string>& methods,
                     HandlerLaneOptions options);
  // The lane a method's handlers run on; null when none.
  const HandlerLane* LaneOf(const std::string& full_service_name, const std::string& method_name) const;
  // The limit in force for a method while running (the adaptive value for "auto"); 0 when unlimited.
  int CurrentMaxConcurrencyOf(const std::string& full_service_name, const std::string& method_name) const;

  bool IsRunning() const { return state_.load() == kRunning; }
  EndPoint listen_address() const { return listen_address_; }
  size_t service_count() const { return services_.size(); }
  // The full names of the services added, in name order.
  std::vector<std::string> ServiceNames() const;
  // Connections accepted and not yet closed.
  size_t connection_count() const;
  google::protobuf::Service* FindServiceByFullName(const std::string& full_name) const;

 private:
  friend class internal::ServerCall;
  friend class internal::ServerConnHandler;
  friend class internal::RequestTask;
  friend struct internal::ServerAcceptor;
  friend int StreamAccept(uint64_t*, Controller&, const struct StreamOptions*);

  enum State { kReady, kRunning, kStopping };

  internal::MethodEntry* FindMethod(const std::string& service_name, const std::string& method_name) const;
  // Runs as a worker task: routes and admits; then parses and calls the handler, or hands the call to
  // its method's lane, which does (CallHandler). Takes the task when it hands it on.
  void ProcessRequest(std::unique_ptr<internal::RequestTask>* task);
  void CallHandler(internal::RequestTask* task, internal::MethodEntry* method);
  // Undoes the admission's counts of a call that is not handled.
  void ReleaseAdmission(internal::MethodEntry* method);
  void RequestDone();
  // Streams accepted by handlers of this server, until their on_closed has run.
  void StreamAccepted();
  void StreamFinished();
  // Decrements in_progress_ or streams_; the drop to 0 happens under mu_ and wakes Join.
  void CountDown(std::atomic<int64_t>* count);
  void OnConnectionClosed(uint64_t id);
  // Whether a connection from `remote` may be kept: false, with the reason in `why`, past
  // rpc_max_connections_per_ip, or past the cap of peers that are not known (rpc_max_connections,
  // and the descriptors below the process's limit that rpc_reserved_fds keeps; loopback peers are
  // known only within rpc_reserved_fds_loopback). Counts it when true.
  bool AdmitConnection(const EndPoint& remote, std::string* why);
  void CountAdmittedLocked(const EndPoint& remote, bool loopback);
  // Closes connections idle past rpc_idle_timeout_s or stalled inside a frame past
  // rpc_half_frame_timeout_s (run every second on the acceptor's loop).
  void SweepConnections();

  // Set before Start, read-only while running.
  std::map<std::string, std::unique_ptr<internal::ServiceEntry>> services_;
  // After services_: destroyed first, so that a lane's threads, joined there, never outlive the methods.
  std::vector<std::unique_ptr<HandlerLane>> lanes_;
  ServerOptions options_;
  EndPoint listen_address_;
  AdaptiveMaxConcurrency placeholder_limit_;

  std::atomic<int> state_{kReady};
  std::atomic<int> concurrency_{0};  // requests admitted and not yet answered
  // Requests received and not yet answered (refused ones included); its drop to 0 happens under mu_
  // and is signalled on idle_cv_.
  std::atomic<int64_t> in_progress_{0};
  // Accepted streams whose on_closed has not run; Join waits for 0 (signalled like in_progress_).
  std::atomic<int64_t> streams_{0};

  // Protected by mu_.
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;  // Join waits here
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> connections_;
  std::unordered_map<uint32_t, int> connections_per_ip_;  // admitted and not yet closed, by address
  int loopback_connections_ = 0;                          // of those, from 127.0.0.0/8
  std::shared_ptr<internal::ServerAcceptor> acceptor_;
};

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
