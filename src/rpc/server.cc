// Server: accepting, routing, admission, handler calls and responses.
#include "rpc/server.h"

#include <malloc.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <vector>

#include "errno.pb.h"
#include "rpc/body_codec.h"
#include "rpc/clock.h"
#include "rpc/connection.h"
#include "rpc/controller.h"
#include "rpc/flags.h"
#include "rpc/handler_lane.h"
#include "rpc/log.h"
#include "rpc/parse_cost.h"
#include "rpc/protocol.h"
#include "rpc/runtime.h"
#include "rpc/stream_impl.h"
#include "rpc/string_util.h"
#include "rpc_meta.pb.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace internal {

namespace asio = boost::asio;
using asio::ip::tcp;

bool IsLoopback(const EndPoint& ep) { return (ntohl(ep.ip.s_addr) >> 24) == 127; }

struct ServiceEntry;

struct MethodEntry {
  google::protobuf::Service* service = nullptr;
  ServiceEntry* owner = nullptr;
  const google::protobuf::MethodDescriptor* method = nullptr;
  AdaptiveMaxConcurrency setting;
  // Fixed at Start from `setting`.
  int constant_limit = 0;
  std::unique_ptr<AutoConcurrencyLimiter> auto_limiter;
  std::atomic<int> concurrency{0};
  // Where its handlers run when not on the runtime's threads (Server::AddHandlerLane); set before
  // Start, owned by the server.
  HandlerLane* lane = nullptr;
};

struct ServiceEntry {
  google::protobuf::Service* service = nullptr;
  bool owned = false;
  std::unordered_map<std::string, std::unique_ptr<MethodEntry>> methods;
};

// The stream a request offered (its stream_settings), if any.
struct RequestStream {
  bool present = false;
  int64_t id = -1;
  bool need_feedback = false;
};

RequestStream RequestStreamOf(const RpcMeta& meta) {
  RequestStream rs;
  if (meta.has_stream_settings()) {
    rs.present = true;
    rs.id = meta.stream_settings().stream_id();
    rs.need_feedback = meta.stream_settings().need_feedback();
  }
  return rs;
}

// Sends a response; failures to write only mean the client is gone. A request that offered a stream
// gets its response inside one DATA frame of that stream, so that the response precedes whatever the
// accepted stream writes; `accepted` (may be null) is the stream the handler accepted. `encoding` is
// how the request asked its response's message to be written.
void SendRpcResponse(Connection* conn, int64_t cid, int code, const std::string& text, const IOBuf& message,
                     const IOBuf& attachment, const RequestStream& rs, Stream* accepted,
                     const BodyEncoding& encoding) {
  RpcMeta meta;
  RpcResponseMeta* response = meta.mutable_response();
  response->set_error_code(code);
  if (code != 0) response->set_error_text(text);
  meta.set_correlation_id(cid);
  // Builds the frame; `open` says whether it announces the accepted stream.
  auto build = [&](bool open, IOBuf* frame) {
    if (open) accepted->FillSettings(meta.mutable_stream_settings());
    IOBuf compressed;
    const IOBuf& body = SealBody(encoding, message, attachment, &meta, &compressed);
    if (!rs.present) {
      PackRpcFrame(&meta, body, attachment, frame);
      return;
    }
    IOBuf inner;
    PackRpcFrame(&meta, body, attachment, &inner);
    StreamFrameMeta stream_meta;
    stream_meta.set_stream_id(rs.id);
    stream_meta.set_source_stream_id(open ? static_cast<int64_t>(accepted->id()) : -1);
    stream_meta.set_frame_type(FRAME_TYPE_DATA);
    stream_meta.set_has_continuation(false);
    PackStreamFrame(stream_meta, inner, frame);
  };
  int rc;
  if (accepted != nullptr && code == 0) {
    // Whether the stream is still there to announce is decided under its lock: a connection reset
    // may close it at any moment.
    rc = accepted->OpenWithResponse(conn, build);
  } else {
    // A failed call ends the stream its handler accepted; the client never learnt its id.
    if (accepted != nullptr) accepted->OnConnectionClosed();
    IOBuf frame;
    build(false, &frame);
    rc = conn->Write(&frame);
  }
  if (rc == EOVERCROWDED) {
    RPC_LOG_LIMITED(WARNING) << "Drop response to " << conn->remote_side() << ": too many unwritten bytes";
  }
}

void SendRpcError(Connection* conn, int64_t cid, int code, const std::string& text, const RequestStream& rs,
                  const BodyEncoding& encoding) {
  SendRpcResponse(conn, cid, code, text, IOBuf(), IOBuf(), rs, nullptr, encoding);
}

// Bytes of received requests that calls in progress hold (rpc_max_request_bytes_in_flight): a parsed
// request lives until its handler answers, and handlers may block, so requests that parse to large
// messages would otherwise add up without bound however each one ends.
std::atomic<uint64_t> g_request_bytes_held{0};

bool ChargeRequestBytes(uint64_t n) {
  const int64_t limit = __atomic_load_n(&FLAGS_rpc_max_request_bytes_in_flight, __ATOMIC_RELAXED);
  if (limit <= 0) {
    g_request_bytes_held.fetch_add(n, std::memory_order_relaxed);
    return true;
  }
  const uint64_t budget = static_cast<uint64_t>(limit);
  uint64_t held = g_request_bytes_held.load(std::memory_order_relaxed);
  do {
    if (n > budget || held > budget - n) return false;
  } while (!g_request_bytes_held.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

// The `done` of one request: sends the response and releases what the request held.
class ServerCall : public google::protobuf::Closure {
 public:
  ServerCall(Server* server, std::shared_ptr<Connection> conn, MethodEntry* method, int64_t cid,
             const RequestStream& rs, const BodyEncoding& encoding, google::protobuf::Message* request,
             google::protobuf::Message* response)
      : server_(server), conn_(std::move(conn)), method_(method), cid_(cid), request_stream_(rs),
        encoding_(encoding), request_(request), response_(response) {}

  Controller* cntl() { return &cntl_; }
  // The call gives `n` charged request bytes back when it ends.
  void HoldRequestBytes(uint64_t n) { held_bytes_ = n; }

  void Run() override {
    int code = cntl_.ErrorCode();
    std::string text = cntl_.ErrorText();
    IOBuf message;
    if (code == 0 && !SerializeToIOBuf(*response_, &message)) {
      code = ERESPONSE;
      text = "Fail to serialize response, missing required fields: " + response_->InitializationErrorString();
      message.clear();
    }
    std::shared_ptr<Stream> accepted;
    if (cntl_.accepted_stream_ != INVALID_STREAM_ID) {
      accepted = StreamRegistry::Get().Find(cntl_.accepted_stream_);
    }
    SendRpcResponse(conn_.get(), cid_, code, text, message, code == 0 ? cntl_.response_attachment() : IOBuf(),
                    request_stream_, accepted.get(), encoding_);
    cntl_.end_us_ = MonotonicUs();
    if (method_->auto_limiter) method_->auto_limiter->OnResponded(code, cntl_.latency_us(), cntl_.end_us_);
    method_->concurrency.fetch_sub(1, std::memory_order_relaxed);
    server_->concurrency_.fetch_sub(1, std::memory_order_relaxed);
    conn_->AddRequests(-1);
    Server* server = server_;
    delete this;
    server->RequestDone();  // last: the server may go away once nothing is in progress
  }

 private:
  ~ServerCall() override {
    if (held_bytes_ != 0) g_request_bytes_held.fetch_sub(held_bytes_, std::memory_order_relaxed);
  }

  Server* const server_;
  const std::shared_ptr<Connection> conn_;
  MethodEntry* const method_;
  const int64_t cid_;
  const RequestStream request_stream_;
  const BodyEncoding encoding_;
  Controller cntl_;
  std::unique_ptr<google::protobuf::Message> request_;
  std::unique_ptr<google::protobuf::Message> response_;
  uint64_t held_bytes_ = 0;
};

DecompressingCharge::~DecompressingCharge() { Release(); }

void DecompressingCharge::Release() {
  if (n != 0) ReleaseDecompressing(n);
  n = 0;
}

// One received request on its way to its handler: routed and admitted on a worker (or on the loop that
// read it), then, for a method on a lane, parsed and handled on a thread of the lane.
class RequestTask final : public PoolTask, public LaneCall {
 public:
  RequestTask(Server* server, std::shared_ptr<Connection> conn, RpcMeta* meta, IOBuf* payload,
              int64_t received_us)
      : server_(server), conn_(std::move(conn)), meta_(std::move(*meta)), received_us_(received_us) {
    payload_.swap(*payload);
    // A compressed body waiting for a worker counts as being decompressed: many small bombs queued
    // at once must not add up. One over the budget is not kept at all; it is refused (1011).
    if (meta_.compress_type() != 0 && !payload_.empty()) {
      const uint64_t n = payload_.length();
      if (ChargeDecompressing(n)) {
        decompressing_.n = n;
      } else {
        decompressing_.over_budget = true;
        payload_.clear();
      }
    }
  }
  ~RequestTask() {
    if (queued_bytes_ != 0) g_request_bytes_held.fetch_sub(queued_bytes_, std::memory_order_relaxed);
  }
  // On the runtime's threads the first time, on a lane's when it was handed to one (both bases name
  // their task Run).
  void Run() override {
    std::unique_ptr<RequestTask> self(this);
    if (lane_method_ == nullptr) {
      server_->ProcessRequest(&self);
    } else {
      ReleaseQueuedBytes();
      server_->CallHandler(this, lane_method_);
    }
  }
  // The lane refused it, or pushed it out: answered 2004 with what it says, nothing parsed.
  void Refuse(const std::string& text) override {
    std::unique_ptr<RequestTask> self(this);
    server_->ReleaseAdmission(lane_method_);
    Fail(ELIMIT, text);
  }
  int64_t deadline_us() const override {
    const int32_t timeout_ms = meta_.request().timeout_ms();
    return timeout_ms > 0 ? received_us_ + int64_t{timeout_ms} * 1000 : 0;
  }
  // Hands the admitted call of `method` to its lane, which then owns it. The bytes it holds while it
  // waits count among the request bytes of calls in progress: false (nothing handed over, the task
  // still the caller's) when they do not fit.
  static bool WaitOnLane(std::unique_ptr<RequestTask>* owned, MethodEntry* method) {
    RequestTask* task = owned->get();
    const uint64_t n = task->payload_.length();
    if (!ChargeRequestBytes(n)) return false;
    task->queued_bytes_ = n;
    task->lane_method_ = method;
    const uint32_t address = task->conn_->remote_side().ip.s_addr;
    method->lane->Push(address, owned->release());  // may run or refuse it before returning
    return true;
  }
  // Answers the request with `code` and `text` and ends it as the server counts requests.
  void Fail(int code, const std::string& text) {
    SendRpcError(conn_.get(), meta_.correlation_id(), code, text, RequestStreamOf(meta_), ResponseEncodingOf(meta_));
    conn_->AddRequests(-1);
    server_->RequestDone();
  }

  Server* server() const { return server_; }
  const std::shared_ptr<Connection>& conn() const { return conn_; }
  RpcMeta* meta() { return &meta_; }
  IOBuf* payload() { return &payload_; }
  int64_t received_us() const { return received_us_; }
  DecompressingCharge* decompressing() { return &decompressing_; }

 private:
  void ReleaseQueuedBytes() {
    g_request_bytes_held.fetch_sub(queued_bytes_, std::memory_order_relaxed);
    queued_bytes_ = 0;
  }

  Server* const server_;
  const std::shared_ptr<Connection> conn_;
  RpcMeta meta_;
  IOBuf payload_;
  const int64_t received_us_;
  DecompressingCharge decompressing_;
  MethodEntry* lane_method_ = nullptr;  // set once the call waits on its method's lane
  uint64_t queued_bytes_ = 0;           // charged while it waits
};

// The frames of one accepted connection. Used on the connection's event loop only.
class ServerConnHandler : public ConnectionHandler {
 public:
  explicit ServerConnHandler(Server* server) : server_(server) {}

  void OnRpcFrame(Connection* conn, RpcMeta* meta, IOBuf* payload) override {
    // A frame with neither part is answered (1001); a response sent to a server is not speaking the
    // protocol at all.
    if (!meta->has_request() && meta->has_response()) {
      RPC_LOG_LIMITED(WARNING) << "Close connection with " << conn->remote_side() << ": frame without request meta";
      conn->Close(EREQUEST, "Frame without request meta from " + endpoint2str(conn->remote_side()));
      return;
    }
    server_->in_progress_.fetch_add(1, std::memory_order_relaxed);
    conn->AddRequests(1);
    Runtime::Get().Dispatch(new RequestTask(server_, conn->shared_from_this(), meta, payload, MonotonicUs()));
  }

  bool OnStreamFrame(Connection* conn, StreamFrameMeta* meta, IOBuf* payload) override {
    return HandleStreamFrame(conn, meta, payload);
  }

  void OnClosed(Connection* conn, int, const std::string&) override {
    server_->OnConnectionClosed(conn->id());
  }

 private:
  Server* const server_;
};

// Under a sanitizer its own allocator serves malloc, and glibc's trim walks arenas nobody uses (an
// AddressSanitizer run crashed inside it): there is nothing of ours to give back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapIsGlibcs = false;
#else
constexpr bool kHeapIsGlibcs = true;
#endif

// Large blocks must go back to the system when freed. glibc maps a block of at least its mmap
// threshold on its own and unmaps it on free, but after freeing such a block it raises the threshold
// to that block's size (up to 32 MiB), and its trim threshold to twice that. From then on request
// bodies of a few MiB (a decompressed body parses into a string of its size) come from the arena of
// whichever thread parses them, and once freed they stay at the top of that arena: below the raised
// trim threshold for free, and malloc_trim trims no arena's top but the main one's. With an arena per
// thread (up to eight a core), snappy bombs from 16 connections left the master some 700 MB larger
// with no call in progress. Both thresholds are set, and then stay: the trim threshold bounds what
// each arena keeps free at its top, and it may have been raised already before the server started.
void FixHeapThresholds() {
  if (!kHeapIsGlibcs) return;
  const int64_t bytes = __atomic_load_n(&FLAGS_rpc_malloc_mmap_threshold_bytes, __ATOMIC_RELAXED);
  if (bytes <= 0) return;
  if (bytes > INT32_MAX || mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)) != 1 ||
      mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes)) != 1) {
    RPC_LOG(ERROR) << "glibc refuses rpc_malloc_mmap_threshold_bytes=" << bytes << " (at most 32 MiB)";
  }
}

// The listening socket and its accept loop, on one event loop.
struct ServerAcceptor : std::enable_shared_from_this<ServerAcceptor> {
  ServerAcceptor(Server* s, asio::io_context& l)
      : server(s), loop(l), acceptor(l), retry_timer(l), sweep_timer(l) {}

  // Every second while the server runs: connection time-outs.
  void Sweep() {
    if (closed) return;
    server->SweepConnections();
    // Every 10 s: give freed heap back. glibc keeps what a thread freed in that thread's arena, and
    // handlers, completions and loop hand-overs run on many threads: a storm of peers that come and go
    // (each leaving buffers behind on some thread) otherwise keeps the process at its high-water mark.
    if (++sweeps % 10 == 0 && kHeapIsGlibcs) malloc_trim(0);
    auto self = shared_from_this();
    sweep_timer.expires_after(std::chrono::seconds(1));
    sweep_timer.async_wait([self](const boost::system::error_code& ec) {
      if (!ec) self->Sweep();
    });
  }

  void Accept() {
    if (closed) return;
    auto self = shared_from_this();
    acceptor.async_accept(Runtime::Get().NextLoop(), [self](const boost::system::error_code& ec,
                                                            tcp::socket s) {
      if (self->closed) return;
      if (ec) {
        RPC_LOG_LIMITED(ERROR) << "Fail to accept on " << self->server->listen_address() << ": " << ec.message();
        // Out of descriptors, most likely (EMFILE): try again a little later instead of spinning;
        // the idle and half-frame time-outs give descriptors back.
        self->retry_timer.expires_after(std::chrono::milliseconds(100));
        self->retry_timer.async_wait([self](const boost::system::error_code& tec) {
          if (!tec) self->Accept();
        });
        return;
      }
      self->on_accepted(std::move(s));
      self->Accept();
    });
  }

  // Returns once no accept handler will touch the server any more.
  void Close() {
    std::promise<void> closed_promise;
    auto self = shared_from_this();
    asio::post(loop, [self, &closed_promise] {
      self->closed = true;
      boost::system::error_code ec;
      self->retry_timer.cancel();
      self->sweep_timer.cancel();
      self->acceptor.close(ec);
      closed_promise.set_value();
    });
    closed_promise.get_future().wait();
  }

  Server* const server;
  asio::io_context& loop;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
  asio::steady_timer sweep_timer;
  std::function<void(tcp::socket)> on_accepted;
  bool closed = false;  // on the loop thread only
  uint64_t sweeps = 0;  // on the loop thread only
};

}  // namespace internal

using internal::MethodEntry;
using internal::ServiceEntry;

Server::Server() = default;

Server::~Server() {
  Stop();
  Join();
  for (auto& entry : services_) {
    if (entry.second->owned) delete entry.second->service;
  }
}

int Server::AddService(google::protobuf::Service* service, ServiceOwnership ownership) {
  if (service == nullptr) {
    RPC_LOG(ERROR) << "AddService: service is null";
    return -1;
  }
  if (state_.load() != kReady) {
    RPC_LOG(ERROR) << "AddService: the server is running";
    return -1;
  }
  const google::protobuf::ServiceDescriptor* sd = service->GetDescriptor();
  if (sd->method_count() == 0) {
    RPC_LOG(ERROR) << "AddService: service " << sd->full_name() << " has no method";
    return -1;
  }
  if (services_.count(sd->full_name()) != 0) {
    RPC_LOG(ERROR) << "AddService: service " << sd->full_name() << " was added already";
    return -1;
  }
  auto entry = std::make_unique<ServiceEntry>();
  entry->service = service;
  entry->owned = ownership == SERVER_OWNS_SERVICE;
  for (int i = 0; i < sd->method_count(); ++i) {
    auto method = std::make_unique<MethodEntry>();
    method->service = service;
    method->owner = entry.get();
    method->method = sd->method(i);
    entry->methods.emplace(sd->method(i)->name(), std::move(method));
  }
  services_.emplace(sd->full_name(), std::move(entry));
  return 0;
}

std::vector<std::string> Server::ServiceNames() const {
  std::vector<std::string> names;
  names.reserve(services_.size());
  for (const auto& entry : services_) names.push_back(entry.first);
  return names;
}

google::protobuf::Service* Server::FindServiceByFullName(const std::string& full_name) const {
  auto it = services_.find(full_name);
  return it == services_.end() ? nullptr : it->second->service;
}

MethodEntry* Server::FindMethod(const std::string& service_name, const std::string& method_name) const {
  auto it = services_.find(service_name);
  if (it == services_.end()) return nullptr;
  auto mit = it->second->methods.find(method_name);
  return mit == it->second->methods.end() ? nullptr : mit->second.get();
}

AdaptiveMaxConcurrency& Server::MaxConcurrencyOf(const std::string& full_service_name,
                                                 const std::string& method_name) {
  MethodEntry* method = FindMethod(full_service_name, method_name);
  if (method == nullptr) {
    RPC_LOG(ERROR) << "MaxConcurrencyOf: no method " << full_service_name << "/" << method_name;
    return placeholder_limit_;
  }
  if (state_.load() != kReady) {
    RPC_LOG(ERROR) << "MaxConcurrencyOf: set limits before the server starts";
    return placeholder_limit_;
  }
  return method->setting;
}

AdaptiveMaxConcurrency& Server::MaxConcurrencyOf(const std::string& full_method_name) {
  size_t dot = full_method_name.rfind('.');
  if (dot == std::string::npos) {
    RPC_LOG(ERROR) << "MaxConcurrencyOf: `" << full_method_name << "' is not Service.Method";
    return placeholder_limit_;
  }
  return MaxConcurrencyOf(full_method_name.substr(0, dot), full_method_name.substr(dot + 1));
}

AdaptiveMaxConcurrency& Server::MaxConcurrencyOf(google::protobuf::Service* service,
                                                 const std::string& method_name) {
  if (service == nullptr) return placeholder_limit_;
  return MaxConcurrencyOf(service->GetDescriptor()->full_name(), method_name);
}

int Server::AddHandlerLane(const std::string& full_service_name, const std::vector<std::string>& methods,
                           HandlerLaneOptions options) {
  auto it = services_.find(full_service_name);
  if (it == services_.end()) {
    RPC_LOG(ERROR) << "AddHandlerLane: no service " << full_service_name;
    return -1;
  }
  if (state_.load() != kReady) {
    RPC_LOG(ERROR) << "AddHandlerLane: add lanes before the server starts";
    return -1;
  }
  std::vector<MethodEntry*> entries;
  if (methods.empty()) {
    for (auto& m : it->second->methods) {
      if (m.second->lane == nullptr) entries.push_back(m.second.get());
    }
  }
  for (const std::string& name : methods) {
    auto m = it->second->methods.find(name);
    if (m == it->second->methods.end() || m->second->lane != nullptr) {
      RPC_LOG(ERROR) << "AddHandlerLane: " << full_service_name << "/" << name
                     << (m == it->second->methods.end() ? " does not exist" : " is on a lane already");
      return -1;
    }
    entries.push_back(m->second.get());
  }
  lanes_.push_back(std::make_unique<HandlerLane>(std::move(options)));
  for (MethodEntry* entry : entries) entry->lane = lanes_.back().get();
  return 0;
}

const HandlerLane* Server::LaneOf(const std::string& full_service_name, const std::string& method_name) const {
  MethodEntry* method = FindMethod(full_service_name, method_name);
  return method == nullptr ? nullptr : method->lane;
}

size_t Server::connection_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_.size();
}

int Server::CurrentMaxConcurrencyOf(const std::string& full_service_name,
                                    const std::string& method_name) const {
  MethodEntry* method = FindMethod(full_service_name, method_name);
  if (method == nullptr) return 0;
  if (method->auto_limiter) return method->auto_limiter->max_concurrency();
  return method->constant_limit;
}

int Server::Start(int port, const ServerOptions* options) {
  if (port < 0 || port > 65535) {
    RPC_LOG(ERROR) << "Invalid port " << port;
    return -1;
  }
  return Start(EndPoint(IP_ANY(), port), options);
}

int Server::Start(const char* ip_port, const ServerOptions* options) {
  EndPoint endpoint;
  int port = 0;
  if (ip_port != nullptr && str2endpoint(ip_port, &endpoint) == 0) return Start(endpoint, options);
  if (ip_port != nullptr && StringToInt(ip_port, &port)) return Start(port, options);
  RPC_LOG(ERROR) << "Invalid address `" << (ip_port != nullptr ? ip_port : "(null)") << "'";
  return -1;
}

int Server::Start(const EndPoint& endpoint, const ServerOptions* options) {
  if (state_.load() != kReady) {
    RPC_LOG(ERROR) << "Server is already running";
    return -1;
  }
  options_ = options != nullptr ? *options : ServerOptions();
  for (auto& service : services_) {
    for (auto& m : service.second->methods) {
      MethodEntry* method = m.second.get();
      method->constant_limit = method->setting.max_concurrency();
      if (method->setting.is_auto()) {
        method->auto_limiter = std::make_unique<AutoConcurrencyLimiter>();
      } else {
        method->auto_limiter.reset();
      }
    }
  }

  internal::FixHeapThresholds();
  Runtime& runtime = Runtime::Get();
  auto acceptor = std::make_shared<internal::ServerAcceptor>(this, runtime.NextLoop());
  boost::system::error_code ec;
  internal::tcp::endpoint ep(boost::asio::ip::address_v4(ntohl(endpoint.ip.s_addr)),
                             static_cast<unsigned short>(endpoint.port));
  acceptor->acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor->acceptor.set_option(internal::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->acceptor.bind(ep, ec);
  if (!ec) acceptor->acceptor.listen(internal::tcp::acceptor::max_listen_connections, ec);
  if (ec) {
    RPC_LOG(ERROR) << "Fail to listen on " << endpoint << ": " << ec.message();
    return -1;
  }
  internal::tcp::endpoint bound = acceptor->acceptor.local_endpoint(ec);
  listen_address_ = EndPoint(endpoint.ip, bound.port());
  acceptor->on_accepted = [this](internal::tcp::socket socket) {
    boost::system::error_code rec;
    internal::tcp::endpoint peer = socket.remote_endpoint(rec);
    EndPoint remote;
    if (!rec && peer.address().is_v4()) {
      remote = EndPoint(IP_ANY(), peer.port());
      remote.ip.s_addr = htonl(peer.address().to_v4().to_uint());
    }
    std::string why;
    if (rec || !AdmitConnection(remote, &why)) {
      RPC_LOG_LIMITED(WARNING) << "Refuse connection from " << remote << " on " << listen_address_ << ": "
                               << (rec ? rec.message() : why);
      boost::system::error_code cec;
      socket.close(cec);
      return;
    }
    auto handler = std::make_shared<internal::ServerConnHandler>(this);
    std::shared_ptr<Connection> conn = Connection::Accepted(std::move(socket), handler);
    {
      std::lock_guard<std::mutex> lock(mu_);
      connections_.emplace(conn->id(), conn);
    }
    conn->Start();
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    acceptor_ = acceptor;
  }
  state_.store(kRunning);
  boost::asio::post(acceptor->loop, [acceptor] {
    acceptor->Accept();
    acceptor->Sweep();
  });
  return 0;
}

int Server::Stop(int /*closewait_ms*/) {
  int expected = kRunning;
  if (!state_.compare_exchange_strong(expected, kStopping)) return 0;
  std::shared_ptr<internal::ServerAcceptor> acceptor;
  {
    std::lock_guard<std::mutex> lock(mu_);
    acceptor = acceptor_;
  }
  if (acceptor) acceptor->Close();
  return 0;
}

int Server::Join() {
  if (state_.load() == kReady) return 0;
  Stop();
  std::unique_lock<std::mutex> lock(mu_);
  idle_cv_.wait(lock, [this] { return in_progress_.load() == 0; });
  std::vector<std::shared_ptr<Connection>> conns;
  for (auto& c : connections_) conns.push_back(c.second);
  lock.unlock();
  for (auto& c : conns) c->Close(ELOGOFF, "Server is stopping");
  conns.clear();
  lock.lock();
  // Requests read before a connection's close reached its loop are still on the workers (they only
  // answer ELOGOFF), and they use this server: a connection leaves connections_ only after its last
  // frame was handed on, so waiting for both covers them.
  idle_cv_.wait(lock, [this] {
    return connections_.empty() && streams_.load() == 0 && in_progress_.load() == 0;
  });
  acceptor_.reset();
  state_.store(kReady);
  return 0;
}

void Server::RequestDone() { CountDown(&in_progress_); }

void Server::StreamAccepted() { streams_.fetch_add(1); }

void Server::StreamFinished() { CountDown(&streams_); }

void Server::CountDown(std::atomic<int64_t>* count) {
  // Above one the count cannot reach zero here: no lock needed.
  int64_t n = count->load();
  while (n > 1) {
    if (count->compare_exchange_weak(n, n - 1)) return;
  }
  // Join returns, and the server may be destroyed, as soon as it sees zero under mu_. So the last
  // decrement happens under mu_ too; decrementing first and locking after would touch a freed mutex.
  std::lock_guard<std::mutex> lock(mu_);
  if (count->fetch_sub(1) == 1) idle_cv_.notify_all();
}

void Server::OnConnectionClosed(uint64_t id) {
  std::shared_ptr<Connection> conn;  // released outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  auto it = connections_.find(id);
  if (it != connections_.end()) {
    conn = std::move(it->second);
    connections_.erase(it);
    auto per_ip = connections_per_ip_.find(conn->remote_side().ip.s_addr);
    if (per_ip != connections_per_ip_.end() && --per_ip->second <= 0) connections_per_ip_.erase(per_ip);
    if (internal::IsLoopback(conn->remote_side())) --loopback_connections_;
  }
  idle_cv_.notify_all();
}

bool Server::AdmitConnection(const EndPoint& remote, std::string* why) {
  const int per_ip_max = __atomic_load_n(&FLAGS_rpc_max_connections_per_ip, __ATOMIC_RELAXED);
  const int max = __atomic_load_n(&FLAGS_rpc_max_connections, __ATOMIC_RELAXED);
  const int reserved = __atomic_load_n(&FLAGS_rpc_reserved_fds, __ATOMIC_RELAXED);
  // Peers that are not known stop where the reserve begins (below the process's descriptor limit),
  // or at the cap.
  int64_t others_max = INT64_MAX;
  struct rlimit fds;
  if (getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur != RLIM_INFINITY) {
    others_max = static_cast<int64_t>(fds.rlim_cur) - std::max(reserved, 0);
  }
  if (max > 0) others_max = std::min<int64_t>(others_max, max);
  const bool loopback = internal::IsLoopback(remote);
  size_t count;
  int loopback_held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = connections_per_ip_.find(remote.ip.s_addr);
    const int from_ip = it == connections_per_ip_.end() ? 0 : it->second;
    if (per_ip_max > 0 && from_ip >= per_ip_max) {
      *why = std::to_string(from_ip) + " connections from that address (rpc_max_connections_per_ip=" +
             std::to_string(per_ip_max) + ")";
      return false;
    }
    count = connections_.size();
    if (static_cast<int64_t>(count) < others_max) {
      CountAdmittedLocked(remote, loopback);
      return true;
    }
    loopback_held = loopback_connections_;
  }
  // Past the others' cap. The hook runs without the lock; only this thread adds connections, so
  // the counts checked above can only have dropped meanwhile.
  bool known = options_.is_known_peer ? options_.is_known_peer(remote) : loopback;
  const int loopback_share = __atomic_load_n(&FLAGS_rpc_reserved_fds_loopback, __ATOMIC_RELAXED);
  if (known && loopback && loopback_held >= loopback_share) {
    *why = std::to_string(loopback_held) + " loopback connections, the rest is kept for known peers "
           "(rpc_reserved_fds_loopback=" + std::to_string(loopback_share) + ")";
    return false;
  }
  if (!known) {
    *why = std::to_string(count) + " connections, the rest is kept for known peers (rpc_max_connections=" +
           std::to_string(max) + ", rpc_reserved_fds=" + std::to_string(reserved) + ")";
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  CountAdmittedLocked(remote, loopback);
  return true;
}

void Server::CountAdmittedLocked(const EndPoint& remote, bool loopback) {
  ++connections_per_ip_[remote.ip.s_addr];
  if (loopback) ++loopback_connections_;
}

void Server::SweepConnections() {
  int idle_s = __atomic_load_n(&FLAGS_rpc_idle_timeout_s, __ATOMIC_RELAXED);
  int half_s = __atomic_load_n(&FLAGS_rpc_half_frame_timeout_s, __ATOMIC_RELAXED);
  int stream_s = __atomic_load_n(&FLAGS_rpc_partial_stream_timeout_s, __ATOMIC_RELAXED);
  if (idle_s <= 0 && half_s <= 0 && stream_s <= 0) return;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns.reserve(connections_.size());
    for (auto& c : connections_) conns.push_back(c.second);
  }
  int64_t now = CoarseMonotonicMs();
  for (auto& conn : conns) {
    if (conn->closed()) continue;
    int64_t read_ago = now - conn->last_read_ms();
    // The whole frame has the time-out, not the gap since its latest byte.
    int64_t frame_age = now - conn->half_frame_since_ms();
    // Bytes waiting unread in the socket mean the delay is this process's (its loop is behind under
    // load), not the peer's.
    if (half_s > 0 && conn->has_half_frame() && frame_age > int64_t{half_s} * 1000 &&
        conn->unread_bytes() == 0) {
      RPC_LOG_LIMITED(WARNING) << "Close connection with " << conn->remote_side() << ": a frame begun "
                               << frame_age / 1000 << "s ago is still unfinished (rpc_half_frame_timeout_s="
                               << half_s << ")";
      conn->Close(EFAILEDSOCKET, "Frame from " + endpoint2str(conn->remote_side()) + " stalled");
      continue;
    }
    // The same for a stream message whose pieces stopped coming: its bytes stay held otherwise.
    if (stream_s > 0 && conn->partial_bytes() > 0 && conn->unread_bytes() == 0) {
      const int64_t since = internal::StreamRegistry::Get().OldestPartialSinceMs(conn->id());
      if (since != 0 && now - since > int64_t{stream_s} * 1000) {
        RPC_LOG_LIMITED(WARNING) << "Close connection with " << conn->remote_side() << ": a stream message begun "
                                 << (now - since) / 1000 << "s ago is still unfinished "
                                 << "(rpc_partial_stream_timeout_s=" << stream_s << ")";
        conn->Close(EFAILEDSOCKET, "Stream message from " + endpoint2str(conn->remote_side()) + " stalled");
        continue;
      }
    }
    int64_t idle_ms = std::min(read_ago, now - conn->last_write_ms());
    // A request in progress or an open stream may be quiet for long on purpose.
    if (idle_s > 0 && idle_ms > int64_t{idle_s} * 1000 && conn->requests() == 0 &&
        internal::StreamRegistry::Get().CountBound(conn->id()) == 0) {
      RPC_LOG_LIMITED(INFO) << "Close connection with " << conn->remote_side() << ": idle for "
                            << idle_ms / 1000 << "s (rpc_idle_timeout_s=" << idle_s << ")";
      conn->Close(EFAILEDSOCKET, "Connection with " + endpoint2str(conn->remote_side()) + " was idle");
    }
  }
}

void Server::ProcessRequest(std::unique_ptr<internal::RequestTask>* owned) {
  internal::RequestTask* task = owned->get();
  RpcMeta* meta = task->meta();
  const RpcRequestMeta& request_meta = meta->request();
  auto fail = [&](int code, const std::string& text) { task->Fail(code, text); };
  if (state_.load() != kRunning) return fail(ELOGOFF, "Server is stopping");
  if (!meta->has_request()) return fail(ENOSERVICE, "Frame without request or response meta");
  std::string unsupported;
  if (!internal::CheckBodyEncoding(*meta, &unsupported)) return fail(EREQUEST, unsupported);
  const std::string& service_name = request_meta.service_name();
  const std::string& method_name = request_meta.method_name();
  MethodEntry* method = FindMethod(service_name, method_name);
  if (method == nullptr) {
    if (services_.count(service_name) == 0 && service_name.find('.') == std::string::npos) {
      return fail(ENOSERVICE, "Fail to find service=" + service_name);
    }
    return fail(ENOMETHOD, "Fail to find method=" + service_name + "/" + method_name);
  }

  int server_concurrency = concurrency_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (options_.max_concurrency > 0 && server_concurrency > options_.max_concurrency) {
    concurrency_.fetch_sub(1, std::memory_order_relaxed);
    return fail(ELIMIT, "Reached server's max_concurrency=" + std::to_string(options_.max_concurrency));
  }
  int method_concurrency = method->concurrency.fetch_add(1, std::memory_order_relaxed) + 1;
  bool admitted = method->auto_limiter
                      ? method->auto_limiter->OnRequested(method_concurrency)
                      : method->constant_limit <= 0 || method_concurrency <= method->constant_limit;
  if (!admitted) {
    int limit = method->auto_limiter ? method->auto_limiter->max_concurrency() : method->constant_limit;
    ReleaseAdmission(method);
    return fail(ELIMIT, "Reached max_concurrency=" + std::to_string(limit) + " of method " + service_name +
                            "/" + method_name);
  }
  if (method->lane != nullptr) {
    // The rest, from the parse on, runs on the lane's threads: whatever the handler waits on, it
    // never holds the threads this one serves.
    if (internal::RequestTask::WaitOnLane(owned, method)) return;
    ReleaseAdmission(method);
    return fail(EOVERCROWDED, "too many request bytes held by calls in progress "
                              "(rpc_max_request_bytes_in_flight=" +
                                  std::to_string(FLAGS_rpc_max_request_bytes_in_flight) + ")");
  }
  CallHandler(task, method);
}

void Server::ReleaseAdmission(MethodEntry* method) {
  method->concurrency.fetch_sub(1, std::memory_order_relaxed);
  concurrency_.fetch_sub(1, std::memory_order_relaxed);
}

void Server::CallHandler(internal::RequestTask* task, MethodEntry* method) {
  const std::shared_ptr<Connection>& conn = task->conn();
  RpcMeta* meta = task->meta();
  IOBuf* payload = task->payload();
  internal::DecompressingCharge* decompressing = task->decompressing();
  const RpcRequestMeta& request_meta = meta->request();
  const int64_t cid = meta->correlation_id();
  const internal::RequestStream rs = internal::RequestStreamOf(*meta);
  const internal::BodyEncoding encoding = internal::ResponseEncodingOf(*meta);
  auto fail = [&](int code, const std::string& text) { task->Fail(code, text); };
  auto release = [&] { ReleaseAdmission(method); };
  // A call that waited on a lane may find the server stopping.
  if (state_.load() != kRunning) {
    release();
    return fail(ELOGOFF, "Server is stopping");
  }
  if (decompressing->over_budget) {
    release();
    return fail(EOVERCROWDED, "too many bytes being decompressed (rpc_max_decompressing_bytes=" +
                                  std::to_string(FLAGS_rpc_max_decompressing_bytes) + ")");
  }
  IOBuf attachment;
  if (!SplitRpcPayload(*meta, payload, &attachment)) {
    release();
    return fail(EREQUEST, "Bad attachment_size=" + std::to_string(meta->attachment_size()));
  }
  google::protobuf::Service* service = method->service;
  std::string bad_body;
  const int opened = internal::OpenReceivedBody(*meta, payload, attachment, &bad_body);
  decompressing->Release();  // the compressed body is gone or no longer needed
  if (int code = opened) {
    release();
    if (code != EREQUEST) return fail(code, bad_body);
    return fail(code, "Fail to parse request=" + method->method->input_type()->full_name() + ", " + bad_body);
  }
  // Charged before parsing, at what the body will take parsed (attachments are kept as they are): a
  // body of tiny fields takes many times its size. Small bodies cannot take much whatever they hold.
  constexpr uint64_t kWalkAbove = 1024;
  const uint64_t body_bytes = payload->length() > kWalkAbove
                                  ? ParsedBytesBound(method->method->input_type(), *payload)
                                  : payload->length();
  const uint64_t request_bytes = body_bytes + attachment.length();
  if (!internal::ChargeRequestBytes(request_bytes)) {
    release();
    return fail(EOVERCROWDED, "too many request bytes held by calls in progress "
                              "(rpc_max_request_bytes_in_flight=" +
                                  std::to_string(FLAGS_rpc_max_request_bytes_in_flight) + ")");
  }
  auto uncharge = [&] { internal::g_request_bytes_held.fetch_sub(request_bytes, std::memory_order_relaxed); };
  std::unique_ptr<google::protobuf::Message> request(service->GetRequestPrototype(method->method).New());
  if (!ParseFromIOBuf(request.get(), *payload)) {
    uncharge();
    release();
    return fail(EREQUEST, "Fail to parse request message, request_size=" + std::to_string(payload->length()));
  }
  // The bytes parsed from go now, not when the handler returns: decompressed ones count against a
  // process-wide budget, and handlers may block for seconds.
  payload->clear();
  google::protobuf::Message* response = service->GetResponsePrototype(method->method).New();
  google::protobuf::Message* raw_request = request.release();
  auto* call = new internal::ServerCall(this, conn, method, cid, rs, encoding, raw_request, response);
  call->HoldRequestBytes(request_bytes);
  Controller* cntl = call->cntl();
  cntl->begin_us_ = task->received_us();
  cntl->remote_side_ = conn->remote_side();
  cntl->local_side_ = conn->local_side();
  if (request_meta.has_log_id()) cntl->set_log_id(static_cast<uint64_t>(request_meta.log_id()));
  if (request_meta.has_timeout_ms()) cntl->timeout_ms_ = request_meta.timeout_ms();
  cntl->request_attachment_.swap(attachment);
  if (rs.present) {
    cntl->has_remote_stream_ = true;
    cntl->remote_stream_id_ = rs.id;
    cntl->remote_need_feedback_ = rs.need_feedback;
    cntl->remote_writable_ = meta->stream_settings().writable();
    cntl->server_conn_ = conn;
    cntl->server_ = this;
  }
  service->CallMethod(method->method, cntl, raw_request, response, call);
}

// ---- quit signals

namespace {

sem_t g_quit_sem;
std::atomic<bool> g_asked_to_quit{false};
struct sigaction g_old_sigint;
struct sigaction g_old_sigterm;

void CallOld(const struct sigaction& old, int signo, siginfo_t* info, void* context) {
  if (old.sa_flags & SA_SIGINFO) {
    if (old.sa_sigaction != nullptr) old.sa_sigaction(signo, info, context);
  } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN && old.sa_handler != nullptr) {
    old.sa_handler(signo);
  }
}

void QuitSignalHandler(int signo, siginfo_t* info, void* context) {
  g_asked_to_quit.store(true);
  sem_post(&g_quit_sem);
  CallOld(signo == SIGINT ? g_old_sigint : g_old_sigterm, signo, info, context);
}

void InstallQuitHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    sem_init(&g_quit_sem, 0, 0);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = QuitSignalHandler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &g_old_sigint);
    sigaction(SIGTERM, &sa, &g_old_sigterm);
  });
}

}  // namespace

bool Server::IsAskedToQuit() {
  InstallQuitHandlers();
  return g_asked_to_quit.load();
}

void Server::RunUntilAskedToQuit() {
  InstallQuitHandlers();
  while (!g_asked_to_quit.load()) {
    if (sem_wait(&g_quit_sem) == 0) sem_post(&g_quit_sem);  // leave it posted for other waiters
  }
  RPC_LOG(INFO) << "Server on " << listen_address_ << " is asked to quit";
  Stop();
  Join();
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
