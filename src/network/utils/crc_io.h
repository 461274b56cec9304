// The two CRC-32C checksums of a message: head_crc over the header segment from byte 10 (version) to its
// end, and data_crc over the data segments, sampled (4 bytes per KiB and the last 4) or full. Every CRC
// here is the raw CRC-32C register from seed 0 with no inversion (crc32v); see
// docs/network-message-header.md.
//
// A message is one BufVectorT: element 0 the header segment, the rest the data. CalcCrc32Io leaves a
// header that fails ValidMessage alone; VerifyCrc32Io refuses it with CheckMessageHeader's code before
// reading anything else. Thread safety: pure functions over caller memory.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <ostream>

#include "common/buffer/ioslice.h"
#include "network/network.h"
#include "network/transport/yv_transport.h"

namespace quarn {
namespace tarn {
namespace network {

// The running CRC-32C from `seed` over `count` buffers in order; `seed` for a null iov or count 0.
uint32_t CRC32Calc(uint32_t seed, const iovec* iov, uint32_t count);
// data_crc of `data` by info.method (0 sampled, 1 full); an unknown method logs and gives 0.
uint32_t CRC32Data(const CrcInfo& info, const common::IOSlice& data);

// Fills head_crc (when on) and data_crc (when on and there is data) of the header at header.iov_base.
// header_len must already hold the segment's length: head_crc covers it.
void CalcCrc32Io(const CrcInfo& info, const common::IOSlice& data, const iovec& header);
void CalcCrc32Io(const CrcInfo& info, const BufVectorT& msg);

// 0, or the first failure in this order: the header check (CheckMessageHeader; -11801 as well for a
// vector without segments), -11827 header_len is not the segment's length, -11828 data_len is not the
// data's size, -11815 head CRC, -11816 data CRC. Each failure of the last four is logged.
int VerifyCrc32Io(const CrcInfo& info, const iovec& header, common::IOSlice& data);
int VerifyCrc32Io(const CrcInfo& info, const BufVectorT& msg);

// Bytes of all segments, header included; 0 for a count below 1.
uint64_t GetLength(const BufVectorT& msg);

// "element: i, addr: <iovec address>, [<base>, <len>] " per segment.
std::ostream& operator<<(std::ostream& os, const BufVectorT& msg);

}  // namespace network
}  // namespace tarn
}  // namespace quarn
