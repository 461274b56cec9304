// Compression of RPC message bodies, by the number a frame's meta carries in `compress_type`: snappy
// (raw snappy format, not framed), gzip and zlib. Only the serialized message is ever compressed, never
// the attachment.
//
// Decompressing what a peer sent is bounded twice, because a few kilobytes of compressed input can
// claim or produce gigabytes: a body that would grow past the caller's limit is refused as soon as it
// does, whatever sizes its headers claim; and the bytes being decompressed in the process at once
// (compressed bodies received and waiting for it, and decompressed bodies until the last buffer
// referring to their bytes lets go) stay under rpc_max_decompressing_bytes, so many small bombs sent
// together cannot add up either.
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

enum class DecompressStatus {
  kOk,
  kBadInput,    // unsupported type, corrupt, truncated, trailing bytes, or over the limit
  kOverBudget,  // too many decompressed bytes alive in the process; the same body may pass later
};

// Whether bodies of `type` are read and written here (none, snappy, gzip, zlib).
bool IsSupportedCompressType(int type);
// Appends `in` compressed as `type` to `out`. False, with `out` unchanged, when `type` is not supported
// or the library fails.
bool CompressBody(int type, const IOBuf& in, IOBuf* out);
// Appends `in` decompressed to `out`, which counts against the process-wide budget for as long as its
// bytes are referred to. On failure `out` is unchanged and `why` holds the reason: kBadInput when `type`
// is not supported, `in` is corrupt, truncated or followed by trailing bytes, or the result would be
// longer than `max_size` bytes; kOverBudget when it would take the bytes being decompressed past
// rpc_max_decompressing_bytes.
DecompressStatus DecompressBody(int type, const IOBuf& in, uint64_t max_size, IOBuf* out, std::string* why);
// Bytes being decompressed in the process now.
uint64_t DecompressedBytesInFlight();
// A compressed body received and waiting to be decompressed counts too: false (nothing counted) when
// its `n` bytes would pass the budget. Give them back with ReleaseDecompressing once it is done.
bool ChargeDecompressing(uint64_t n);
void ReleaseDecompressing(uint64_t n);

}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
