// Contexts of the stream file-system client's operations; see async_context.h.
#include "streamfs/client/async_context.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

void ReadAsyncContext::ToPReadCtx(PReadAsyncContext* to, uint64_t offset) const {
  to->arg = arg;
  to->callback = callback;
  to->ret = ret;
  to->client = client;
  to->file = file;
  to->offset = offset;
  to->len = len;
  to->buf = buf;
}

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
