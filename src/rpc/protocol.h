// Framing of the baidu_std protocol (docs/rpc_wire.md): the 12-byte header ("PRPC" or "STRM", then
// body_size and meta_size as big-endian 32-bit integers), and the packing of calls, responses and
// stream frames. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rpc/iobuf.h"
#include "rpc_meta.pb.h"

namespace quarn {
namespace tarn {
namespace rpc {

constexpr size_t kFrameHeaderSize = 12;

enum class FrameKind { kRpc, kStream };

enum class HeaderStatus {
  kOk,           // a whole frame is buffered
  kNeedMore,     // the header or the body is incomplete
  kBadMagic,     // neither "PRPC" nor "STRM"
  kBadMetaSize,  // meta_size > body_size
  kTooBig,       // body_size over the configured maximum
};

struct FrameHeader {
  FrameKind kind = FrameKind::kRpc;
  uint32_t body_size = 0;
  uint32_t meta_size = 0;
};

// Looks at the front of `in` without consuming it. The magic and the sizes are checked as soon as
// the 12 header bytes are there, so a bad header is reported before its body arrives.
HeaderStatus PeekFrameHeader(const IOBuf& in, uint64_t max_body_size, FrameHeader* header);

// Appends a "PRPC" frame: header, `meta`, then `payload` (message and attachment, shared).
// Sets meta's attachment_size from `attachment_size` when it is non-zero.
void PackRpcFrame(RpcMeta* meta, const IOBuf& message, const IOBuf& attachment, IOBuf* out);
// Appends a "STRM" frame: header, `meta`, then `payload` (shared).
void PackStreamFrame(const StreamFrameMeta& meta, const IOBuf& payload, IOBuf* out);

// Splits a PRPC payload into message and attachment by the meta's attachment_size; false when the
// size is negative or larger than the payload.
bool SplitRpcPayload(const RpcMeta& meta, IOBuf* payload, IOBuf* attachment);

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
