// Compression of RPC message bodies, by the number a frame's meta carries in `compress_type`: snappy
// (raw snappy format, not framed), gzip and zlib. Only the serialized message is ever compressed, never
// the attachment. Decompressing what a peer sent is bounded: a body that would grow past the caller's
// limit is refused as soon as it does, whatever sizes its headers claim, so a small hostile frame cannot
// make the receiver allocate more than that limit.
//
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "rpc/iobuf.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace internal {

// The numbers of RpcMeta.compress_type. lz4 is known to peers but not spoken here.
enum CompressType : int {
  kCompressNone = 0,
  kCompressSnappy = 1,
  kCompressGzip = 2,
  kCompressZlib = 3,
  kCompressLz4 = 4,
};

// Whether bodies of `type` are read and written here (none, snappy, gzip, zlib).
bool IsSupportedCompressType(int type);
// Appends `in` compressed as `type` to `out`. False, with `out` unchanged, when `type` is not supported
// or the library fails.
bool CompressBody(int type, const IOBuf& in, IOBuf* out);
// Appends `in` decompressed to `out`. False, with `out` unchanged and the reason in `why`, when `type` is
// not supported, `in` is corrupt, truncated or followed by trailing bytes, or the result would be
// longer than `max_size` bytes.
bool DecompressBody(int type, const IOBuf& in, uint64_t max_size, IOBuf* out, std::string* why);

}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
