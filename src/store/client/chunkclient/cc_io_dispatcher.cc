// The chunk I/O reply dispatcher; see cc_io_dispatcher.h.
#include "store/client/chunkclient/cc_io_dispatcher.h"

#include <cstring>

#include "common/error.h"
#include "network/messages/chunk_io.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

namespace {

// The reply a failed message completes with.
network::ChunkIOReply FailedReply() {
  network::ChunkIOReply reply;
  // The fields not set below stay zero, so the reply announces no data and no meta bytes and
  // carries map version 0.
  std::memset(&reply, 0, sizeof(reply));
  reply.header.magic = network::kMessageMagic;
  reply.header.version = 1;
  reply.header.type = 6;
  reply.ret_ = -error::kCcConnectFail;
  reply.reserved2_ = 0xFFFFFFFFu;  // no logical-chunk information
  return reply;
}

}  // namespace

bool CCIODispatcher::MsgCanDispatch(int type) { return type == 5 || type == 6; }

// Once an engine and a context are known, each path ends in a single HandleChunkIOReply call, so
// the shard behind `ctx` gets its answer whether the message succeeded, failed or came back
// malformed.
void CCIODispatcher::MsgDispatch(network::Controller* cntl, const iovec* response, void* ctx) {
  ChunkClientImpl* engine = ChunkClientImpl::p_instance;
  if (engine == nullptr || ctx == nullptr) {
    // Only an engine's own poll delivers its messages; anything else is a wiring fault, not a reply.
    TARN_LOG(chunkclient_logger, error) << " chunk I/O message end on a thread without a chunk client engine"
                                        << " (ctx=" << ctx << "); dropped";
    return;
  }
  // The error is tested before `response` is looked at, because a failed message may arrive with a
  // null segment.
  if (cntl->ErrorCode() != 0) {
    TARN_LOG(chunkclient_logger, warning) << " receive reply message failed, error: "
                                          << error::GetErrorMessage(cntl->ErrorCode());
    network::ChunkIOReply substitute = FailedReply();
    engine->HandleChunkIOReply(cntl, &substitute, ctx);
    return;
  }
  TARN_LOG(chunkclient_logger, debug) << " receive reply message success";
  // The length must match exactly before the cast further down, which reads the bytes in place as
  // a ChunkIOReply. Both 79 and 81 bytes end here.
  if (response == nullptr || response->iov_base == nullptr || response->iov_len != sizeof(network::ChunkIOReply)) {
    TARN_LOG(chunkclient_logger, warning) << " chunk I/O reply of " << (response == nullptr ? 0 : response->iov_len)
                                          << " bytes, expected " << sizeof(network::ChunkIOReply)
                                          << "; shard failed";
    network::ChunkIOReply substitute = FailedReply();
    engine->HandleChunkIOReply(cntl, &substitute, ctx);
    return;
  }
  auto* reply = static_cast<network::ChunkIOReply*>(response->iov_base);
  // Results are zero or negative from here on: 7 becomes -7, while 0 and -7 pass unchanged.
  if (reply->ret_ > 0) reply->ret_ = -reply->ret_;
  engine->HandleChunkIOReply(cntl, reply, ctx);
}

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
