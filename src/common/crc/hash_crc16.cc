// The key hash over the CRC-16/XMODEM table (polynomial 0x1021, most significant bit first).
#include "common/crc/hash_crc16.h"

#include <cstdint>

namespace {

// Hashes a key with one table lookup per byte, from a table computed at compile time and
// spot-checked by static_assert.
struct Crc16Table {
  uint16_t v[256];
  constexpr Crc16Table() : v() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 8;
      for (int b = 0; b < 8; ++b) c = (c & 0x8000u) ? (c << 1) ^ 0x1021u : c << 1;
      v[i] = static_cast<uint16_t>(c);
    }
  }
};
constexpr Crc16Table kTable;
static_assert(kTable.v[1] == 0x1021 && kTable.v[255] == 0x1EF0, "CRC-16/XMODEM table");

}  // namespace

extern "C" uint32_t hash_crc16(const char* data, size_t length) {
  uint32_t acc = 0;
  for (size_t i = 0; i < length; ++i) {
    // Only bits 8 to 15 of the accumulator choose the entry; higher bits stay in the result.
    const uint32_t index = ((acc >> 8) ^ static_cast<uint8_t>(data[i])) & 0xFFu;
    acc = (acc << 8) ^ kTable.v[index];
  }
  return acc;
}
