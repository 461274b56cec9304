// The base of the simulated peers; see sim_peer.h.
#include "tests/sim/sim_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "errno.pb.h"
#include "rpc/controller.h"
#include "rpc/endpoint.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace sim {

// Binding to port 0 makes the kernel choose a free port, and getsockname reads the choice back.
// The socket is closed without ever listening, so the number is only a hint by the time the caller
// binds it. A failed socket, bind or getsockname yields 0.
int FreeLoopbackPort(const std::string& ip) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string OwnLoopbackIp(int host) {
  const unsigned pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid & 0xff) + "." + std::to_string(host);
}

// A call held by a silent knob: answered when the peer stops.
struct SimPeer::HeldCall {
  // Both pointers are borrowed from the RPC layer. The call stays open until `done` runs, which
  // must happen exactly once.
  google::protobuf::RpcController* controller = nullptr;
  google::protobuf::Closure* done = nullptr;
};

// Serves one service of the peer: records each request, applies the knobs, then hands the call to the
// peer's own implementation.
class SimPeer::KnobbedService : public google::protobuf::Service {
 public:
  KnobbedService(SimPeer* peer, google::protobuf::Service* inner) : peer_(peer), inner_(inner) {}

  // The descriptor and prototypes are the inner service's own, so the server registers this
  // wrapper under the real service's name and parses requests into the types the inner service
  // expects.
  const google::protobuf::ServiceDescriptor* GetDescriptor() override { return inner_->GetDescriptor(); }
  const google::protobuf::Message& GetRequestPrototype(
      const google::protobuf::MethodDescriptor* method) const override {
    return inner_->GetRequestPrototype(method);
  }
  const google::protobuf::Message& GetResponsePrototype(
      const google::protobuf::MethodDescriptor* method) const override {
    return inner_->GetResponsePrototype(method);
  }

  void CallMethod(const google::protobuf::MethodDescriptor* method,
                  google::protobuf::RpcController* controller, const google::protobuf::Message* request,
                  google::protobuf::Message* response, google::protobuf::Closure* done) override {
    Received received;
    received.kind = Received::Kind::kRequest;
    received.method = method->name();
    received.type = request->GetTypeName();
    received.text = request->ShortDebugString();
    // Recorded before any knob is looked at, so failed and held calls show up in received() too.
    peer_->Record(std::move(received));
    // A failure wins over silence when both are set for a method. With fail=DeleteRegion:1234 the
    // caller sees error 1234 and the inner service is never entered.
    if (const int code = peer_->knobs_.FailCode(method->name()); code != 0) {
      static_cast<rpc::Controller*>(controller)->SetFailed(code, "knob fail=" + method->name());
      done->Run();
      return;
    }
    if (peer_->knobs_.Silent(method->name())) {
      auto held = std::make_shared<HeldCall>();
      held->controller = controller;
      held->done = done;
      std::unique_lock<std::mutex> lock(peer_->mu_);
      // Checked under the same lock as the push: a call is either in held_ before Stop drains it,
      // or sees stopping_ and is answered here. Otherwise it could be parked after the drain and
      // never answered.
      if (!peer_->stopping_) {
        peer_->held_.push_back(std::move(held));
        return;
      }
      // The closure runs without mu_, so whatever it triggers may use the peer again.
      lock.unlock();
      static_cast<rpc::Controller*>(controller)->SetFailed(rpc::ELOGOFF, "simulated peer is stopping");
      done->Run();
      return;
    }
    inner_->CallMethod(method, controller, request, response, done);
  }

 private:
  SimPeer* const peer_;
  google::protobuf::Service* const inner_;
};

// An address that does not parse leaves ip_ empty, which Start reports as EINVAL.
SimPeer::SimPeer(std::string kind, std::string address)
    : kind_(std::move(kind)), address_(std::move(address)) {
  rpc::EndPoint endpoint;
  if (rpc::str2endpoint(address_.c_str(), &endpoint) == 0) {
    ip_ = rpc::ip2str(endpoint.ip);
    port_ = endpoint.port;
  }
}

// By now the subclass part is gone and OnStop would resolve to the empty base version, hence the
// subclass's own destructor has to call Stop first. This call then returns at once.
SimPeer::~SimPeer() { Stop(); }

void SimPeer::AddService(google::protobuf::Service* service) {
  services_.push_back(std::make_unique<KnobbedService>(this, service));
  server_.AddService(services_.back().get(), rpc::SERVER_DOESNT_OWN_SERVICE);
}

common::Error SimPeer::Start() {
  if (started_) return common::Error();
  if (ip_.empty()) return common::Error(EINVAL, ("bad peer address " + address_).c_str());
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Needed for a restart: Stop leaves the flag set, and silent calls would be failed instead of
    // held.
    stopping_ = false;
  }
  if (server_.Start(address_, nullptr) != 0) {
    return common::Error(-1, (kind_ + " " + address_ + ": cannot listen on its address").c_str());
  }
  // Writing the bound port back into address_ also makes a later Start listen on the same port.
  if (port_ == 0) {
    port_ = server_.listen_address().port;
    address_ = ip_ + ":" + std::to_string(port_);
  }
  // Set before OnStart, because Stop does nothing on a peer that is not started and a failing
  // OnStart must still shut the server down.
  started_ = true;
  const common::Error err = OnStart();
  if (!err.Ok()) Stop();
  return err;
}

void SimPeer::Stop() {
  if (!started_) return;
  started_ = false;
  OnStop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Must precede ReleaseHeld, so that no call can be added to held_ once it has been emptied.
    stopping_ = true;
  }
  ReleaseHeld();
  server_.Stop();
  server_.Join();
}

size_t SimPeer::held_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_.size();
}

void SimPeer::ReleaseHeld() {
  std::vector<std::shared_ptr<HeldCall>> held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The list is taken over under the lock and answered outside it; each call is thus answered
    // once, even if two releases overlap.
    held.swap(held_);
  }
  for (const std::shared_ptr<HeldCall>& call : held) {
    static_cast<rpc::Controller*>(call->controller)->SetFailed(rpc::ELOGOFF, "simulated peer is stopping");
    call->done->Run();
  }
}

rpc::ChannelOptions SimPeer::ChannelOptionsFromHere(int32_t timeout_ms) const {
  rpc::ChannelOptions options;
  options.timeout_ms = timeout_ms;
  options.connect_timeout_ms = timeout_ms;
  // Without retries, one call makes one attempt, and its failure reaches the caller directly.
  options.max_retry = 0;
  // Port 0 fixes only the source address and leaves the source port to the kernel.
  rpc::str2endpoint(ip_.c_str(), 0, &options.local_side);
  return options;
}

void SimPeer::Record(Received received) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(std::move(received));
  }
  cv_.notify_all();
}

std::string SimPeer::RecordStreamMessage(const google::protobuf::Message& message) {
  const google::protobuf::OneofDescriptor* oneof = message.GetDescriptor()->FindOneofByName("payload");
  // Null both when the message type has no such oneof and when none of its fields is set; either
  // way "none" is recorded.
  const google::protobuf::FieldDescriptor* payload =
      oneof == nullptr ? nullptr : message.GetReflection()->GetOneofFieldDescriptor(message, oneof);
  Received received;
  received.kind = Received::Kind::kStreamMessage;
  received.method = payload == nullptr ? "none" : payload->name();
  received.type = message.GetTypeName();
  received.text = message.ShortDebugString();
  // Copied first, since `received` is moved from on the next line.
  std::string name = received.method;
  Record(std::move(received));
  return name;
}

void SimPeer::RecordReply(const std::string& method, int32_t rpc_code,
                          const google::protobuf::Message* reply) {
  Received received;
  received.kind = Received::Kind::kReply;
  received.method = method;
  received.rpc_code = rpc_code;
  // After a failed call the reply holds nothing meaningful, so type and text stay empty.
  if (rpc_code == 0 && reply != nullptr) {
    received.type = reply->GetTypeName();
    received.text = reply->ShortDebugString();
  }
  Record(std::move(received));
}

std::vector<SimPeer::Received> SimPeer::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

// The predicate is tried at once, then after each Record, so things received earlier count. It
// runs with mu_ held: it must look only at its argument, as calling received() or held_calls()
// from it would deadlock.
bool SimPeer::WaitFor(const std::function<bool(const std::vector<Received>&)>& done,
                      std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done(received_); });
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
