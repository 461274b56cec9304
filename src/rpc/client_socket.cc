// Client connections and the process-wide groups of shared connections.
#include "rpc/client_socket.h"

#include <tuple>

#include "errno.pb.h"
#include "rpc/adaptive_mutex.h"
#include "rpc/client_call.h"
#include "rpc/stream_impl.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace internal {

// Checking closed_ and inserting under one lock matters: OnClosed sets the flag and empties the
// map under the same lock, so a call is either refused here or told of the failure there.
bool ClientConnHandler::Register(uint64_t cid, std::shared_ptr<ClientCall> call) {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  if (closed_) return false;
  calls_.emplace(cid, std::move(call));
  return true;
}

// Removing the entry decides who handles the attempt: whichever of response, time-out, cancel or
// close gets here first receives the call, and later ones get null.
std::shared_ptr<ClientCall> ClientConnHandler::Take(uint64_t cid) {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  auto it = calls_.find(cid);
  if (it == calls_.end()) return nullptr;
  std::shared_ptr<ClientCall> call = std::move(it->second);
  calls_.erase(it);
  return call;
}

void ClientConnHandler::OnRpcFrame(Connection* conn, RpcMeta* meta, IOBuf* payload) {
  // Responses to calls that timed out or were never made are dropped.
  if (!meta->has_correlation_id()) return;
  uint64_t cid = static_cast<uint64_t>(meta->correlation_id());
  std::shared_ptr<ClientCall> call = Take(cid);
  // Runs after Take has released mu_. OnResponse locks the call's own mutex, while IssueLocked
  // registers with that mutex already held, so holding mu_ here would invert the lock order.
  if (call) call->OnResponse(cid, conn, meta, payload);
}

bool ClientConnHandler::OnStreamFrame(Connection* conn, StreamFrameMeta* meta, IOBuf* payload) {
  return HandleStreamFrame(conn, meta, payload);
}

void ClientConnHandler::OnClosed(Connection*, int error, const std::string& reason) {
  std::unordered_map<uint64_t, std::shared_ptr<ClientCall>> calls;
  {
    std::lock_guard<AdaptiveMutex> lock(mu_);
    closed_ = true;
    calls.swap(calls_);
  }
  // Works on the swapped-out map without mu_, because a failed call may retry at once and register
  // on another socket from inside this loop.
  for (auto& entry : calls) entry.second->OnConnectionFailed(entry.first, error, reason);
}

std::shared_ptr<ClientSocket> ClientSocket::Connect(const EndPoint& server, int connect_timeout_ms,
                                                   const EndPoint& local) {
  std::shared_ptr<ClientSocket> socket(new ClientSocket());
  socket->handler_ = std::make_shared<ClientConnHandler>();
  socket->conn_ = Connection::Connect(server, connect_timeout_ms, socket->handler_, local);
  return socket;
}

ClientSocket::~ClientSocket() {
  if (conn_) conn_->Close(EFAILEDSOCKET, "Connection to " + endpoint2str(conn_->remote_side()) + " closed");
}

std::shared_ptr<SocketGroup> SocketGroup::Get(const EndPoint& server, const std::string& connection_group,
                                              const EndPoint& local) {
  using Key = std::tuple<EndPoint, std::string, EndPoint>;
  static std::mutex* mu = new std::mutex();
  // Weak references: the map finds a group but does not keep it alive, so a group lasts as long as
  // its users.
  static auto* groups = new std::map<Key, std::weak_ptr<SocketGroup>>();
  std::lock_guard<std::mutex> lock(*mu);
  Key key(server, connection_group, local);
  auto it = groups->find(key);
  if (it != groups->end()) {
    if (std::shared_ptr<SocketGroup> group = it->second.lock()) return group;
  }
  // Forget groups nobody uses any more, so that the map stays as small as the set of live servers.
  for (auto gi = groups->begin(); gi != groups->end();) {
    gi = gi->second.expired() ? groups->erase(gi) : std::next(gi);
  }
  auto group = std::make_shared<SocketGroup>(server, local);
  (*groups)[key] = group;
  return group;
}

std::shared_ptr<ClientSocket> SocketGroup::Single(int connect_timeout_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  // Connecting under mu_ makes concurrent callers share one new connection. Calls still holding
  // the replaced socket keep it until they let go.
  if (!single_ || single_->conn()->closed()) {
    single_ = ClientSocket::Connect(server_, connect_timeout_ms, local_);
  }
  return single_;
}

std::shared_ptr<ClientSocket> SocketGroup::TakePooled(int connect_timeout_ms) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Takes the most recently returned socket first and drops closed ones: with A, B, C idle and C
    // closed, C is discarded, B is returned and A stays.
    while (!idle_.empty()) {
      std::shared_ptr<ClientSocket> socket = std::move(idle_.back());
      idle_.pop_back();
      if (!socket->conn()->closed()) return socket;
    }
  }
  // Connects without mu_, so a slow connect does not hold up others using the group.
  return ClientSocket::Connect(server_, connect_timeout_ms, local_);
}

void SocketGroup::ReturnPooled(std::shared_ptr<ClientSocket> socket) {
  constexpr size_t kMaxIdle = 128;
  if (socket->conn()->closed()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // With 128 already idle the socket is not kept, and its connection closes once the last
  // reference goes.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(socket));
}

}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
