// Conversions between reply-header result bytes and system error codes.
#include "network/net_errcode.h"

#include "common/error.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace network {

namespace {
// Translates between the one-byte result in a reply header and the system's negative error codes.
// ExtToInner makes the byte on the sending side and InnerToExt reads it on the receiving side, so
// both switches must name the same pairs. Zero means success both ways and returns before the log
// line.
constexpr uint8_t kInnerUnknown = 1;
constexpr uint8_t kInnerInvalidHeader = 2;
constexpr uint8_t kInnerSendDataCrc = 3;
constexpr uint8_t kInnerNotImplemented = 4;
}  // namespace

int InnerToExt(uint8_t code) {
  if (code == 0) return 0;
  // Bytes without a case of their own, 1 among them, keep this value.
  int ext = -error::kNetUnknownError;
  switch (code) {
    case kInnerInvalidHeader:
      ext = -error::kNetInvalidNetworkHeader;
      break;
    case kInnerSendDataCrc:
      ext = -error::kNetSendDataCrcIsWrong;
      break;
    case kInnerNotImplemented:
      ext = -error::kNetFuncIsNotImplementedInServer;
      break;
    default:
      break;
  }
  TARN_LOG(network_logger, info) << "error code: " << static_cast<int>(code) << " --> " << ext;
  return ext;
}

uint8_t ExtToInner(int code) {
  if (code == 0) return 0;
  // Widened before negation, because -INT32_MIN does not fit in an int. Thus -11836 and 11836 both
  // become 11836 and give 3.
  const int64_t magnitude = code < 0 ? -static_cast<int64_t>(code) : code;
  uint8_t inner = kInnerUnknown;
  switch (magnitude) {
    case error::kNetFuncIsNotImplementedInServer:
      inner = kInnerNotImplemented;
      break;
    case error::kNetSendDataCrcIsWrong:
      inner = kInnerSendDataCrc;
      break;
    case error::kNetInvalidNetworkHeader:
      inner = kInnerInvalidHeader;
      break;
    default:
      break;
  }
  TARN_LOG(network_logger, info) << "error code: " << code << " --> " << static_cast<int>(inner);
  return inner;
}

}  // namespace network
}  // namespace tarn
}  // namespace quarn
