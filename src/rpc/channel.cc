// Channel: option checks, server address, and issuing calls.
#include "rpc/channel.h"

#include <cstring>

#include "errno.pb.h"
#include "rpc/client_call.h"
#include "rpc/log.h"
#include "rpc/runtime.h"
#include "rpc/stream.h"

namespace quarn {
namespace tarn {
namespace rpc {

// Turns option names and a server address into the ChannelCore that calls are issued against. The
// Init forms taking text first resolve it to an EndPoint, then end in the EndPoint form, which
// checks the options and builds the core. CallMethod passes that core to ClientCall::Start, so a
// successful Init has to come first. Unrecognised names become an UNKNOWN value here without an
// error; Init is where they are refused.
AdaptiveProtocolType& AdaptiveProtocolType::operator=(const char* name) {
  type_ = (name != nullptr && std::strcmp(name, "baidu_std") == 0) ? PROTOCOL_BAIDU_STD : PROTOCOL_UNKNOWN;
  return *this;
}

const char* AdaptiveProtocolType::name() const {
  return type_ == PROTOCOL_BAIDU_STD ? "baidu_std" : "unknown";
}

AdaptiveConnectionType& AdaptiveConnectionType::operator=(const char* name) {
  // Null and empty mean "single", whereas a null protocol name gives PROTOCOL_UNKNOWN. Matching is
  // exact, so "Pooled" ends up as unknown.
  if (name == nullptr || *name == '\0' || std::strcmp(name, "single") == 0) {
    type_ = CONNECTION_TYPE_SINGLE;
  } else if (std::strcmp(name, "pooled") == 0) {
    type_ = CONNECTION_TYPE_POOLED;
  } else if (std::strcmp(name, "short") == 0) {
    type_ = CONNECTION_TYPE_SHORT;
  } else {
    type_ = CONNECTION_TYPE_UNKNOWN;
  }
  return *this;
}

const char* AdaptiveConnectionType::name() const {
  switch (type_) {
    case CONNECTION_TYPE_SINGLE:
      return "single";
    case CONNECTION_TYPE_POOLED:
      return "pooled";
    case CONNECTION_TYPE_SHORT:
      return "short";
    default:
      return "unknown";
  }
}

Channel::Channel() = default;

Channel::~Channel() = default;

int Channel::Init(const char* server_addr_and_port, const ChannelOptions* options) {
  EndPoint server;
  if (server_addr_and_port == nullptr || hostname2endpoint(server_addr_and_port, &server) != 0) {
    RPC_LOG(ERROR) << "Invalid address=`" << (server_addr_and_port ? server_addr_and_port : "(null)") << "'";
    return -1;
  }
  return Init(server, options);
}

int Channel::Init(const char* ip, int port, const ChannelOptions* options) {
  EndPoint server;
  // Text that does not parse as an ip goes through the host name form: "localhost" with 8200
  // becomes "localhost:8200".
  if (str2endpoint(ip, port, &server) != 0) {
    std::string text = std::string(ip != nullptr ? ip : "(null)") + ":" + std::to_string(port);
    return Init(text.c_str(), options);
  }
  return Init(server, options);
}

int Channel::Init(const char* server, const char* load_balancer, const ChannelOptions* options) {
  if (load_balancer != nullptr && *load_balancer != '\0') {
    RPC_LOG(ERROR) << "Load balancer `" << load_balancer << "' is not supported; give a single server";
    return -1;
  }
  return Init(server, options);
}

int Channel::Init(const EndPoint& server, const ChannelOptions* options) {
  // Works on a copy, so the caller's options need not outlive Init.
  ChannelOptions opts = options != nullptr ? *options : ChannelOptions();
  if (static_cast<ProtocolType>(opts.protocol) != PROTOCOL_BAIDU_STD) {
    RPC_LOG(ERROR) << "Unsupported protocol " << opts.protocol.name() << "; only baidu_std is spoken";
    return -1;
  }
  if (static_cast<ConnectionType>(opts.connection_type) == CONNECTION_TYPE_UNKNOWN) {
    RPC_LOG(ERROR) << "Unknown connection_type";
    return -1;
  }
  auto core = std::make_shared<internal::ChannelCore>();
  core->server = server;
  core->options = opts;
  // Short connections are not shared between calls, so the core gets no group for them.
  if (static_cast<ConnectionType>(opts.connection_type) != CONNECTION_TYPE_SHORT) {
    core->group = internal::SocketGroup::Get(server, opts.connection_group, opts.local_side);
  }
  Runtime::Get();  // start the threads now rather than in the first call
  // The members change only after the checks have passed, so a refused Init leaves an earlier
  // setup usable.
  options_ = opts;
  server_ = server;
  core_ = std::move(core);
  return 0;
}

void Channel::CallMethod(const google::protobuf::MethodDescriptor* method,
                         google::protobuf::RpcController* controller,
                         const google::protobuf::Message* request, google::protobuf::Message* response,
                         google::protobuf::Closure* done) {
  // The cast gives null for a null controller as well as for one of another type, hence the
  // separate null check before SetFailed.
  Controller* cntl = dynamic_cast<Controller*>(controller);
  if (cntl == nullptr) {
    RPC_LOG_LIMITED(ERROR) << "CallMethod needs an rpc::Controller";
    if (controller != nullptr) controller->SetFailed("CallMethod needs an rpc::Controller");
    if (done != nullptr) Runtime::Get().workers().Submit([done] { done->Run(); });
    return;
  }
  if (!core_) {
    // The call never reaches ClientCall::Start, so a stream attached to it is closed here.
    if (cntl->request_stream_ != INVALID_STREAM_ID) StreamClose(cntl->request_stream_);
    cntl->SetFailed(EINVAL, "Channel is not initialized");
    // Queued after SetFailed so that `done` sees the error, and not run on the caller's stack,
    // where it could block on a lock the caller holds.
    if (done != nullptr) Runtime::Get().workers().Submit([done] { done->Run(); });
    return;
  }
  internal::ClientCall::Start(core_, method, cntl, request, response, done);
}

// The id alone finds the call, so no Channel is needed.
bool CancelCall(uint64_t call_id) { return internal::ClientCall::Cancel(call_id); }

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
