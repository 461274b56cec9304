// Body checksums on ISA-L's crc32_iscsi, which picks the widest CRC instructions the processor has.
#include "rpc/checksum.h"

#include <isa-l/crc.h>

#include <string_view>

namespace quarn {
namespace tarn {
namespace rpc {
namespace internal {

uint32_t ExtendCrc32c(uint32_t crc, const IOBuf& buf) {
  // crc32_iscsi works on the raw register: the standard value is its inverse, started from all ones.
  uint32_t reg = ~crc;
  for (size_t i = 0; i < buf.backing_block_num(); ++i) {
    std::string_view b = buf.backing_block(i);
    // Its length is a signed int: long blocks go in pieces of at most 1 GiB.
    constexpr size_t kMaxRun = 1u << 30;
    while (!b.empty()) {
      const size_t n = b.size() < kMaxRun ? b.size() : kMaxRun;
      auto* p = reinterpret_cast<unsigned char*>(const_cast<char*>(b.data()));
      reg = crc32_iscsi(p, static_cast<int>(n), reg);
      b.remove_prefix(n);
    }
  }
  return ~reg;
}

uint32_t MaskCrc32c(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xa282ead8u; }

std::string BodyChecksumValue(const IOBuf& message, const IOBuf* attachment) {
  uint32_t crc = ExtendCrc32c(0, message);
  if (attachment != nullptr) crc = ExtendCrc32c(crc, *attachment);
  const uint32_t masked = MaskCrc32c(crc);
  std::string value(4, '\0');
  for (int i = 0; i < 4; ++i) value[i] = static_cast<char>(masked >> (24 - 8 * i));
  return value;
}

}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
