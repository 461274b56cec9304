// Message: the 44-byte header that opens the first segment of every message the network layer sends or
// receives over the transport, and the header checks. Byte layout, values and checksum coverage are
// documented in docs/network-message-header.md.
//
// A header is stamped in place in the sender's memory and read in place in a received segment; every
// routine that reads a header from a segment goes through ValidMessage or CheckMessageHeader first.
// Thread safety: plain data and pure functions.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <ostream>

#include "common/assertion.h"

namespace quarn {
namespace tarn {
namespace network {

constexpr uint16_t kMessageMagic = 0xB59E;
constexpr uint16_t kMessageVersion = 2;
constexpr uint8_t kMinMessageType = 1;
constexpr uint8_t kMaxMessageType = 36;
// The reply type of a request that expects none.
constexpr uint8_t kNoReplyType = 37;
// Chunk I/O request and its reply.
constexpr uint8_t kChunkIORequestType = 5;
constexpr uint8_t kChunkIOReplyType = 6;

#pragma pack(push, 1)
// Little-endian fields, read and written in place (both ends are x86-64).
struct Message {
  uint16_t magic;      // kMessageMagic
  uint32_t head_crc;   // CRC-32C of header-segment bytes 10 .. header_len - 1; 0 when off
  uint32_t data_crc;   // CRC-32C of the data segments by the configured method; 0 when off or no data
  uint16_t version;    // written as 2; any value but 0 is accepted
  uint8_t ret;         // 0 in requests; the peer's result in replies (ExtToInner form)
  uint8_t type;        // 1..36
  uint8_t priority;    // the caller's request priority
  uint8_t role;        // always 0; only printed
  uint8_t subqueue;    // the sender's sub-queue
  uint8_t header_len;  // the whole header segment: this header plus its type's extension, 44..255
  uint32_t data_len;   // all data segments together
  uint8_t reserved1[4];
  uint64_t seq;          // request sequence number; a reply carries its request's
  uint16_t server_time;  // replies: the peer's processing time in units of 10 microseconds
  uint8_t reserved2[8];

  // Out of range is a caller's programming error and ends the process ("tarn fatal", SIGKILL).
  void SetLocalSubQueue(int sub) {
    TARN_FATAL_ASSERT(sub >= 0 && sub <= UINT8_MAX);
    subqueue = static_cast<uint8_t>(sub);
  }
  void SetPriority(int pri) {
    TARN_FATAL_ASSERT(pri >= 0 && pri <= UINT8_MAX);
    priority = static_cast<uint8_t>(pri);
  }
  void SetHeaderLength(uint32_t len) {
    TARN_FATAL_ASSERT(len <= UINT8_MAX);
    header_len = static_cast<uint8_t>(len);
  }
};
#pragma pack(pop)
static_assert(sizeof(Message) == 44, "the header is 44 bytes on the wire");

// The first header byte that head_crc covers: everything from `version` on.
constexpr uint32_t kHeadCrcOffset = 10;

// The header at header.iov_base when the segment holds a plausible one (not null, at least 44 bytes,
// magic, version not 0, type 1..36); null otherwise.
Message* ValidMessage(const iovec& header);
// The same test with its reason: 0, -11801 (null), -11803 (short), -11830 (magic), -11831 (version),
// -11833 (type), checked in that order.
int CheckMessageHeader(const iovec& header);
// The reply type a request of `type` expects; kNoReplyType when it expects none.
uint8_t GetReplyType(uint8_t type);

// " HEAD: {magic: ..., seq: ..., ... data_crc: ...}" on one line, every value in decimal.
std::ostream& operator<<(std::ostream& os, const Message& msg);

}  // namespace network
}  // namespace tarn
}  // namespace quarn
