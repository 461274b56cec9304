// CCIODispatcher: the network layer's dispatcher of chunk I/O messages (types 5 and 6). It receives the
// end of every chunk I/O request this process sent over the network layer, a reply or a failure, and
// hands it to the engine of the polling thread (ChunkClientImpl::p_instance).
//
// A reply comes from a chunk server, that is from outside: a reply segment that is not exactly 80 bytes
// completes the shard as a failure (-12308, "connect fail") with a warning, as does every failure the
// network layer reports; a positive result code is negated in place.
//
// Thread safety: no state; called on the polling thread that owns the engine.
#pragma once

#include <sys/uio.h>

#include "network/network.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

class CCIODispatcher : public network::Dispatcher {
 public:
  bool MsgCanDispatch(int type) override;
  void MsgDispatch(network::Controller* cntl, const iovec* response, void* ctx) override;
  using network::Dispatcher::MsgDispatch;
};

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
