// Client-side connections: ClientSocket (one connection and the calls waiting on it) and SocketGroup
// (the "single" connection and the idle "pooled" connections to one server, shared by every channel
// of the process with the same server and connection group).
//
// Thread safety: all methods may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rpc/adaptive_mutex.h"
#include "rpc/connection.h"
#include "rpc/endpoint.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace internal {

class ClientCall;

// Receives the frames of one outgoing connection: responses go to the call registered under their
// correlation id; when the connection closes, every call still registered learns it.
class ClientConnHandler : public ConnectionHandler {
 public:
  // False when the connection has closed already (the call must go elsewhere).
  bool Register(uint64_t cid, std::shared_ptr<ClientCall> call);
  std::shared_ptr<ClientCall> Take(uint64_t cid);

  void OnRpcFrame(Connection* conn, RpcMeta* meta, IOBuf* payload) override;
  bool OnStreamFrame(Connection* conn, StreamFrameMeta* meta, IOBuf* payload) override;
  void OnClosed(Connection* conn, int error, const std::string& reason) override;

 private:
  // Protected by mu_.
  AdaptiveMutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<ClientCall>> calls_;
  bool closed_ = false;
};

// One outgoing connection as its users hold it: when the last holder lets go, it is closed.
class ClientSocket {
 public:
  // `local`: the address to bind to first (0.0.0.0:0: none).
  static std::shared_ptr<ClientSocket> Connect(const EndPoint& server, int connect_timeout_ms,
                                               const EndPoint& local = EndPoint());
  ~ClientSocket();
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  Connection* conn() const { return conn_.get(); }
  const std::shared_ptr<Connection>& conn_ptr() const { return conn_; }
  ClientConnHandler* handler() const { return handler_.get(); }

 private:
  ClientSocket() = default;

  std::shared_ptr<ClientConnHandler> handler_;
  std::shared_ptr<Connection> conn_;
};

class SocketGroup {
 public:
  // The shared group of `server`, `connection_group` and the local address, created on first use.
  static std::shared_ptr<SocketGroup> Get(const EndPoint& server, const std::string& connection_group,
                                          const EndPoint& local = EndPoint());

  explicit SocketGroup(const EndPoint& server, const EndPoint& local = EndPoint())
      : server_(server), local_(local) {}
  SocketGroup(const SocketGroup&) = delete;
  SocketGroup& operator=(const SocketGroup&) = delete;

  // The multiplexed connection; a broken one is replaced.
  std::shared_ptr<ClientSocket> Single(int connect_timeout_ms);
  // An idle pooled connection, or a new one.
  std::shared_ptr<ClientSocket> TakePooled(int connect_timeout_ms);
  // Gives a pooled connection back after a call that got its response.
  void ReturnPooled(std::shared_ptr<ClientSocket> socket);

 private:
  const EndPoint server_;
  const EndPoint local_;

  // Protected by mu_.
  std::mutex mu_;
  std::shared_ptr<ClientSocket> single_;
  std::vector<std::shared_ptr<ClientSocket>> idle_;
};

}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
