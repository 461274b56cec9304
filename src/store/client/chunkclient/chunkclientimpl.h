// The request contexts of chunk I/O messages sent over the network layer: one context per message, handed
// to ProtocolClient::Send as the request's user pointer and given back, with the reply or the failure,
// to the chunk client's dispatcher of message types 5 and 6 (the chunk client engine adds the dispatcher
// and the reply handlers here).
//
// Ownership: the chunk-server client creates a context when it sends; it deletes it itself when Send
// fails, and the reply path deletes it exactly once otherwise. A context never owns the shard request,
// the user argument or the channel.
//
// The read context keeps a copy of the read call's callback but the reply path never calls it: it runs
// on the engine's own thread already and completes the shard through the pool's read-response handler,
// with the result, the request and user_arg_. Callers other than pools read through the RPC form.
//
// Thread safety: a context is touched by the polling thread that sent its message only.
#pragma once

#include <cstdint>
#include <string>

#include "store/client/common/chunkserverclient/chunk_server_client.h"

namespace quarn {
namespace tarn {
namespace network {
class ProtocolClient;
}  // namespace network

namespace store {
namespace cc {

constexpr int32_t kRdmaContextAppend = 1;
constexpr int32_t kRdmaContextRead = 2;

class RdmaIORequestContext {
 public:
  RdmaIORequestContext() = default;
  virtual ~RdmaIORequestContext() { user_arg_ = nullptr; }
  RdmaIORequestContext(const RdmaIORequestContext&) = delete;
  RdmaIORequestContext& operator=(const RdmaIORequestContext&) = delete;

  int32_t type_ = 0;                                 // kRdmaContextAppend or kRdmaContextRead
  network::ProtocolClient* rdma_channel_ = nullptr;  // the message's client; not owned
  std::string address_;                              // appends: the target's address text; reads: empty
  uint32_t disk_id_ = 0;                             // appends: the target disk; reads: 0
  bool is_ec_ = false;                               // the shard belongs to an erasure-coded pool
  void* user_arg_ = nullptr;                         // reads: the read call's argument; appends: null
};

class AioReadIORequestContext : public RdmaIORequestContext {
 public:
  AioReadIORequestContext() { type_ = kRdmaContextRead; }
  ~AioReadIORequestContext() override { request_ = nullptr; }

  SingleChunkIORequest* request_ = nullptr;
  ReadChunkCallback callback_;  // kept, never called (see above)
};

class AioAppendIORequestContext : public RdmaIORequestContext {
 public:
  AioAppendIORequestContext() { type_ = kRdmaContextAppend; }
  ~AioAppendIORequestContext() override { request_ = nullptr; }

  ReplicaChunkIORequest* request_ = nullptr;  // shared by every replica's context
};

class AioAppendECIORequestContext : public RdmaIORequestContext {
 public:
  AioAppendECIORequestContext() {
    type_ = kRdmaContextAppend;
    is_ec_ = true;
  }
  ~AioAppendECIORequestContext() override {
    request_ = nullptr;
    chunk_arg_ = nullptr;
  }

  SingleChunkIORequest* request_ = nullptr;
  void* chunk_arg_ = nullptr;  // the open chunk's argument of the shard send
};

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
