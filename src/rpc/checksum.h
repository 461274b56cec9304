// CRC-32C checksums of RPC bodies, as a frame's meta carries them when `checksum_type` is 1: the
// standard CRC-32C (crc32c("123456789") = 0xE3069283) of the message as sent (after compression),
// continued over the attachment when `checksum_with_attachment` is true, then masked as
// ((crc >> 15) | (crc << 17)) + 0xa282ead8 and stored in `checksum_value` as 4 bytes, big-endian.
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

// The numbers of RpcMeta.checksum_type.
enum ChecksumType : int {
  kChecksumNone = 0,
  kChecksumCrc32c = 1,
};

// The standard CRC-32C of the bytes checksummed so far (`crc`, 0 before any) followed by `buf`.
uint32_t ExtendCrc32c(uint32_t crc, const IOBuf& buf);
uint32_t MaskCrc32c(uint32_t crc);
// The checksum_value of a body: `message`, then `attachment` when it is not null.
std::string BodyChecksumValue(const IOBuf& message, const IOBuf* attachment);

}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
