// Header and data checksums of messages.
#include "network/utils/crc_io.h"

#include "common/crc/crc32c.h"
#include "common/error.h"
#include "network/messages/message.h"
#include "network/utils/conversion.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace network {

namespace {

// The subtraction is unsigned, so the segment must hold at least kHeadCrcOffset bytes; both
// callers run a header check first. For a 44-byte header and offset 10 the checksum covers 34
// bytes, 10 to 43.
uint32_t HeadCrc(const iovec& header) {
  return common::crc32v(static_cast<const char*>(header.iov_base) + kHeadCrcOffset,
                        static_cast<uint32_t>(header.iov_len - kHeadCrcOffset));
}

// A message of one segment gives an empty slice, which makes both filling and verifying skip the
// data checksum.
common::IOSlice DataOf(const BufVectorT& msg) {
  return msg.iov_num > 1 ? IoVecToIoSlice(msg.iov + 1, msg.iov_num - 1) : common::IOSlice();
}

}  // namespace

uint32_t CRC32Calc(uint32_t seed, const iovec* iov, uint32_t count) {
  if (iov == nullptr) return seed;
  for (uint32_t i = 0; i < count; ++i) {
    // The result of one buffer seeds the next, so the split into buffers does not change the
    // value.
    seed = common::crc32c(seed, iov[i].iov_base, static_cast<uint32_t>(iov[i].iov_len));
  }
  return seed;
}

uint32_t CRC32Data(const CrcInfo& info, const common::IOSlice& data) {
  switch (info.method) {
    case kCrcMethodSample:
      return common::SampleCrc32v2_1k(data);
    case kCrcMethodFull:
      return common::crc32v(data);
    default:
      TARN_LOG(network_logger, error) << "not support crc method: " << info.method;
      return 0;
  }
}

void CalcCrc32Io(const CrcInfo& info, const common::IOSlice& data, const iovec& header) {
  Message* msg = ValidMessage(header);
  if (msg == nullptr) return;
  if (info.head_crc_enabled) msg->head_crc = HeadCrc(header);
  // data_crc may be written after head_crc was computed because both fields lie before the range
  // that HeadCrc covers. Moving either field into that range would make every filled header fail
  // verification.
  if (info.data_crc_enabled && !data.empty()) msg->data_crc = CRC32Data(info, data);
}

void CalcCrc32Io(const CrcInfo& info, const BufVectorT& msg) {
  if (msg.iov_num < 1) return;
  CalcCrc32Io(info, DataOf(msg), msg.iov[0]);
}

int VerifyCrc32Io(const CrcInfo& info, const iovec& header, common::IOSlice& data) {
  // Received bytes are a peer's: never read a header that does not pass the header check.
  const int rc = CheckMessageHeader(header);
  if (rc != 0) return rc;
  const Message* msg = static_cast<const Message*>(header.iov_base);
  // HeadCrc covers iov_len bytes, so the declared length has to agree with the segment before the
  // checksum means anything. A 45-byte segment whose header says 44 stops here.
  if (msg->header_len != header.iov_len) {
    TARN_LOG(network_logger, error) << "invalid header length. actual: " << header.iov_len
                                    << ", expect: " << static_cast<unsigned>(msg->header_len);
    return -error::kNetHeadLengthIsWrong;
  }
  const uint32_t data_len = msg->data_len;
  if (data_len != data.size()) {
    TARN_LOG(network_logger, error) << "invalid data length. actual: " << data.size()
                                    << ", expect: " << data_len;
    return -error::kNetDataLengthIsWrong;
  }
  if (info.head_crc_enabled) {
    const uint32_t computed = HeadCrc(header);
    const uint32_t recorded = msg->head_crc;
    if (computed != recorded) {
      TARN_LOG(network_logger, error)
          << "msg head error.  calculate crc: " << computed << ", recorded crc: " << recorded;
      return -error::kNetHeadCrcIsWrong;
    }
  }
  // The sizes agree by now, so empty data also means that the header declares none; its data_crc
  // is then not compared.
  if (info.data_crc_enabled && !data.empty()) {
    const uint32_t computed = CRC32Data(info, data);
    const uint32_t recorded = msg->data_crc;
    if (computed != recorded) {
      TARN_LOG(network_logger, error)
          << "msg data error.  calculate crc: " << computed << ", recorded crc: " << recorded;
      return -error::kNetDataCrcIsWrong;
    }
  }
  return 0;
}

int VerifyCrc32Io(const CrcInfo& info, const BufVectorT& msg) {
  if (msg.iov == nullptr || msg.iov_num < 1) return -error::kNetInvalidNetworkHeader;
  // The other overload takes the data by non-const reference, so it needs a named variable and not
  // a temporary.
  common::IOSlice data = DataOf(msg);
  return VerifyCrc32Io(info, msg.iov[0], data);
}

uint64_t GetLength(const BufVectorT& msg) {
  uint64_t total = 0;
  // The index is signed like iov_num, so a count of 0 or less skips the loop and a null iov is not
  // touched.
  for (int32_t i = 0; i < msg.iov_num; ++i) total += msg.iov[i].iov_len;
  return total;
}

std::ostream& operator<<(std::ostream& os, const BufVectorT& msg) {
  for (int32_t i = 0; i < msg.iov_num; ++i) {
    // This prints the address of the iovec entry itself; the address of the bytes follows in the
    // brackets.
    os << "element: " << i << ", addr: " << static_cast<const void*>(&msg.iov[i]) << ", ["
       << msg.iov[i].iov_base << ", " << msg.iov[i].iov_len << "] ";
  }
  return os;
}

}  // namespace network
}  // namespace tarn
}  // namespace quarn
