// CRC-32C back end: slicing-by-8 tables built at compile time, the table routine, the hardware routine on
// ISA-L's public crc32_iscsi, a zero-run routine that reads no memory, and the once-per-process selection.
//
// Thread safety: the routines are pure. The selection is an atomic pointer, so a checksum that races with
// crc32_init sees either no routine (and selects one itself) or a complete one.
#include "common/crc/crc32c_backend.h"

#include <atomic>
#include <cstdint>

#include <isa-l/crc.h>

#include "common/crc/arch_probe.h"

namespace {

constexpr uint32_t kPoly = 0x82F63B78u;

constexpr uint32_t ByteRemainder(uint32_t i) {
  uint32_t c = i;
  for (int b = 0; b < 8; ++b) c = (c & 1u) ? (c >> 1) ^ kPoly : c >> 1;
  return c;
}

// Remainder of byte i followed by k zero bytes.
constexpr uint32_t SliceEntry(int k, uint32_t i) {
  uint32_t c = ByteRemainder(i);
  for (int j = 0; j < k; ++j) c = (c >> 8) ^ ByteRemainder(c & 0xFFu);
  return c;
}

}  // namespace

#define TARN_CRC_E4(k, i) SliceEntry(k, i), SliceEntry(k, i + 1), SliceEntry(k, i + 2), SliceEntry(k, i + 3)
#define TARN_CRC_E16(k, i) TARN_CRC_E4(k, i), TARN_CRC_E4(k, i + 4), TARN_CRC_E4(k, i + 8), TARN_CRC_E4(k, i + 12)
#define TARN_CRC_E64(k, i) \
  TARN_CRC_E16(k, i), TARN_CRC_E16(k, i + 16), TARN_CRC_E16(k, i + 32), TARN_CRC_E16(k, i + 48)
#define TARN_CRC_E256(k) TARN_CRC_E64(k, 0u), TARN_CRC_E64(k, 64u), TARN_CRC_E64(k, 128u), TARN_CRC_E64(k, 192u)

extern "C" {
alignas(64) const uint32_t crc32_table_iscsi_base[256] = {TARN_CRC_E256(0)};
alignas(64) const uint32_t sctp_crc_tableil8_o32[256] = {TARN_CRC_E256(0)};
alignas(64) const uint32_t sctp_crc_tableil8_o40[256] = {TARN_CRC_E256(1)};
alignas(64) const uint32_t sctp_crc_tableil8_o48[256] = {TARN_CRC_E256(2)};
alignas(64) const uint32_t sctp_crc_tableil8_o56[256] = {TARN_CRC_E256(3)};
alignas(64) const uint32_t sctp_crc_tableil8_o64[256] = {TARN_CRC_E256(4)};
alignas(64) const uint32_t sctp_crc_tableil8_o72[256] = {TARN_CRC_E256(5)};
alignas(64) const uint32_t sctp_crc_tableil8_o80[256] = {TARN_CRC_E256(6)};
alignas(64) const uint32_t sctp_crc_tableil8_o88[256] = {TARN_CRC_E256(7)};
}

#undef TARN_CRC_E256
#undef TARN_CRC_E64
#undef TARN_CRC_E16
#undef TARN_CRC_E4

namespace {

static_assert(SliceEntry(0, 1) == 0xF26B8303u, "CRC-32C table");

std::atomic<crc32c_func_t> g_selected{nullptr};

inline uint32_t StepByte(uint32_t crc, uint8_t b) {
  return (crc >> 8) ^ crc32_table_iscsi_base[(crc ^ b) & 0xFFu];
}

inline uint32_t StepEight(uint32_t crc, const uint8_t* b) {
  crc ^= static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
  return sctp_crc_tableil8_o88[crc & 0xFFu] ^ sctp_crc_tableil8_o80[(crc >> 8) & 0xFFu] ^
         sctp_crc_tableil8_o72[(crc >> 16) & 0xFFu] ^ sctp_crc_tableil8_o64[crc >> 24] ^
         sctp_crc_tableil8_o56[b[4]] ^ sctp_crc_tableil8_o48[b[5]] ^ sctp_crc_tableil8_o40[b[6]] ^
         sctp_crc_tableil8_o32[b[7]];
}

// In the reflected register bit 31 is the coefficient of x^0. A zero bit fed into the register multiplies
// it by x modulo the polynomial, so n zero bytes multiply it by x^(8n).
constexpr uint32_t MulModPoly(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1u) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return product;
}

// kXPow2[k] is x^(2^k) modulo the polynomial.
struct XPow2Table {
  uint32_t v[67];
  constexpr XPow2Table() : v() {
    v[0] = 1u << 30;  // x^1
    for (int k = 1; k < 67; ++k) v[k] = MulModPoly(v[k - 1], v[k - 1]);
  }
};
constexpr XPow2Table kXPow2;

// ISA-L's crc32_iscsi picks, once per process, the widest routine the processor has (folding with
// carry-less multiplies where they exist) and inverts nothing, as the routines here. Its length is a
// signed int, so long runs go in pieces of at most 1 GiB.
uint32_t IsalRun(uint32_t crc, const uint8_t* p, uint64_t len) {
  constexpr uint64_t kMaxRun = 1ull << 30;
  while (len > kMaxRun) {
    crc = crc32_iscsi(const_cast<uint8_t*>(p), static_cast<int>(kMaxRun), crc);
    p += kMaxRun;
    len -= kMaxRun;
  }
  return crc32_iscsi(const_cast<uint8_t*>(p), static_cast<int>(len), crc);
}

}  // namespace

extern "C" {

uint32_t crc32c_bytewise(uint32_t crc, const void* data, uint32_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (p == nullptr) {
    for (uint32_t i = 0; i < len; ++i) crc = StepByte(crc, 0);
    return crc;
  }
  for (uint32_t i = 0; i < len; ++i) crc = StepByte(crc, p[i]);
  return crc;
}

uint32_t crc32c_soft_sctp(uint32_t crc, const void* data, uint32_t len) {
  if (len == 0) return crc;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (p == nullptr) {
    static const uint8_t kZeros[8] = {0};
    for (uint32_t i = len / 8; i > 0; --i) crc = StepEight(crc, kZeros);
    for (uint32_t i = len % 8; i > 0; --i) crc = StepByte(crc, 0);
    return crc;
  }
  uint32_t head = (4u - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) % 4u)) % 4u;
  if (head > len) head = len;
  for (uint32_t i = 0; i < head; ++i) crc = StepByte(crc, *p++);
  const uint32_t rest = len - head;
  for (uint32_t i = rest / 8; i > 0; --i, p += 8) crc = StepEight(crc, p);
  for (uint32_t i = rest % 8; i > 0; --i) crc = StepByte(crc, *p++);
  return crc;
}

uint32_t crc32_iscsi_zero_00(const void* ignored, uint64_t len, uint64_t crc) {
  (void)ignored;
  // x^(8 len): the bits of len shifted up by three select the powers x^(2^(k+3)).
  uint32_t factor = 1u << 31;  // x^0
  for (int k = 0; len != 0; ++k, len >>= 1) {
    if (len & 1u) factor = MulModPoly(factor, kXPow2.v[k + 3]);
  }
  return MulModPoly(factor, static_cast<uint32_t>(crc));
}

uint32_t crc32c_intel_fast(uint32_t crc, const void* data, uint32_t len) {
  if (data == nullptr) return crc32_iscsi_zero_00(nullptr, len, crc);
  return IsalRun(crc, static_cast<const uint8_t*>(data), len);
}

int has_crc32c_intel_fast(void) { return 1; }
int crc32c_arm(void) { return 0; }
int has_crc32c_arm(void) { return 0; }
int crc32c_arm_hw(void) { return 0; }
int has_crc32c_arm_hw(void) { return 0; }

void crc32_init(void) {
  tarn_arch_probe();
  if (tarn_arch_intel_sse42 && has_crc32c_intel_fast()) {
    g_selected.store(&crc32c_intel_fast, std::memory_order_release);
    return;
  }
  crc32c_func_t none = nullptr;
  g_selected.compare_exchange_strong(none, &crc32c_soft_sctp, std::memory_order_acq_rel);
}

crc32c_func_t crc32c_func_addr(void) { return g_selected.load(std::memory_order_acquire); }

uint32_t crc32c(const void* data, uint32_t len, uint32_t seed) {
  crc32c_func_t f = g_selected.load(std::memory_order_acquire);
  if (__builtin_expect(f == nullptr, 0)) {
    // A checksum is never computed through an unselected back end.
    crc32_init();
    f = g_selected.load(std::memory_order_acquire);
  }
  return f(seed, data, len);
}

}  // extern "C"
