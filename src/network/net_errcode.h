// The one-byte result code of a reply header (Message::ret) and the system's error codes.
//
//   header byte  system code
//   0            0
//   2            -11801 invalid network header
//   3            -11836 network send data crc is wrong
//   4            -11834 func is not implemented in server
//   1, 5..255    -11840 network unknown error
//
// Only the three named failures survive a trip through a reply header; every other failure arrives as
// -11840. Thread safety: pure functions (each non-zero conversion writes an info record).
#pragma once

#include <cstdint>

namespace quarn {
namespace tarn {
namespace network {

// The system code of a received header byte.
int InnerToExt(uint8_t code);
// The header byte for a system code; either sign of the code is accepted.
uint8_t ExtToInner(int code);

}  // namespace network
}  // namespace tarn
}  // namespace quarn
