// Channels and time-outs of the stream file-system client's calls; see co_brpc_base.h.
#include "streamfs/client/coroutines/co_brpc_base.h"

#include <algorithm>

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

ChannelCache& GetChanelCache() {
  static thread_local ChannelCache cache;
  return cache;
}

int32_t ChannelTimeoutMs(uint64_t configured_ms, int64_t fallback_ms) {
  const uint64_t ms = configured_ms != 0 ? configured_ms : static_cast<uint64_t>(std::max<int64_t>(fallback_ms, 1));
  return static_cast<int32_t>(std::clamp<uint64_t>(ms, 1, INT32_MAX));
}

int64_t ChunkMasterTimeoutMs() { return ClientConfigs::GetInstance()->cc_options->cm_rpc_timeout_ms; }

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
