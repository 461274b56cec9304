// Header checks, the request-to-reply type map and the header's text form.
#include "network/messages/message.h"

#include "common/error.h"

namespace quarn {
namespace tarn {
namespace network {

namespace {
// Judges whether a received segment opens with a usable header, pairs request types with reply
// types and prints headers. CheckMessageHeader does the testing and ValidMessage turns its 0 into
// a pointer into the segment itself, so that pointer lives no longer than the segment's memory.
bool TypeInRange(uint8_t type) { return type >= kMinMessageType && type <= kMaxMessageType; }
}  // namespace

Message* ValidMessage(const iovec& header) {
  return CheckMessageHeader(header) == 0 ? static_cast<Message*>(header.iov_base) : nullptr;
}

int CheckMessageHeader(const iovec& header) {
  if (header.iov_base == nullptr) return -error::kNetInvalidNetworkHeader;
  // Must come before any field is read. Longer segments pass, because a type's extension may
  // follow the 44 bytes.
  if (header.iov_len < sizeof(Message)) return -error::kNetHeaderSizeIsTooShort;
  const Message* msg = static_cast<const Message*>(header.iov_base);
  if (msg->magic != kMessageMagic) return -error::kNetMessageHeaderMagicIsWrong;
  if (msg->version == 0) return -error::kNetMessageHeaderVersionIsWrong;
  if (!TypeInRange(msg->type)) return -error::kNetMessageHeaderTypeIsWrong;
  return 0;
}

uint8_t GetReplyType(uint8_t type) {
  // Each request's reply is the next number, so 5 gives 6. Replies such as 6 give 37, which
  // TypeInRange rejects as a message type.
  switch (type) {
    case 1:
    case 3:
    case 5:
    case 31:
    case 33:
    case 35:
      return static_cast<uint8_t>(type + 1);
    default:
      return kNoReplyType;
  }
}

std::ostream& operator<<(std::ostream& os, const Message& msg) {
  // Copies: the fields are unaligned, and the one-byte ones must print as numbers.
  const uint64_t seq = msg.seq;
  // A stream takes its argument by reference, and a reference must not bind to a misaligned field.
  const uint32_t data_len = msg.data_len;
  const uint32_t head_crc = msg.head_crc;
  const uint32_t data_crc = msg.data_crc;
  return os << " HEAD: {magic: " << msg.magic << ", seq: " << seq << ", version: " << msg.version
            << ", ret: " << static_cast<unsigned>(msg.ret) << ", type: " << static_cast<unsigned>(msg.type)
            << ", priority: " << static_cast<unsigned>(msg.priority)
            << ", role: " << static_cast<unsigned>(msg.role)
            << ", subqueue: " << static_cast<unsigned>(msg.subqueue)
            << ", header len: " << static_cast<unsigned>(msg.header_len) << ", data len: " << data_len
            << ", head_crc: " << head_crc << ", data_crc: " << data_crc << "}";
}

}  // namespace network
}  // namespace tarn
}  // namespace quarn
