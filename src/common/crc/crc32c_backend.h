/* CRC-32C back end, C linkage: a hardware routine (ISA-L's crc32_iscsi, which uses the widest CRC
 * instructions the processor has) and a table-driven slicing-by-8 routine, one of which crc32_init
 * selects for the life of the process.
 *
 * Every routine works on the raw reflected CRC-32C register (polynomial 0x82F63B78) and inverts nothing:
 * the seed is the starting register and the final register is returned, so a CRC over several runs is
 * the CRC of the first passed as seed to the next. The iSCSI check value is ~crc32c("123456789", 9,
 * 0xFFFFFFFF). A null data pointer stands for a run of zero bytes. The routines are pure and may run on
 * any number of threads; crc32_init is meant to run once (the C++ wrapper quarn::tarn::common::crc32_init
 * guards it) but tolerates racing with itself because every caller selects the same routine. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t (*crc32c_func_t)(uint32_t crc, const void* data, uint32_t len);

/* The slicing-by-8 tables T0..T7: o32 is T0 (entry i is the register after byte i fed into a zero
 * register), and Tk[i] is the remainder of byte i followed by k zero bytes. */
extern const uint32_t crc32_table_iscsi_base[256];
extern const uint32_t sctp_crc_tableil8_o32[256];
extern const uint32_t sctp_crc_tableil8_o40[256];
extern const uint32_t sctp_crc_tableil8_o48[256];
extern const uint32_t sctp_crc_tableil8_o56[256];
extern const uint32_t sctp_crc_tableil8_o64[256];
extern const uint32_t sctp_crc_tableil8_o72[256];
extern const uint32_t sctp_crc_tableil8_o80[256];
extern const uint32_t sctp_crc_tableil8_o88[256];

/* The selected routine over (seed, data, len). Selects one first when crc32_init has not run. */
uint32_t crc32c(const void* data, uint32_t len, uint32_t seed);
/* The selected routine, or null before crc32_init. */
crc32c_func_t crc32c_func_addr(void);
/* Probes the processor and selects the hardware routine when it has SSE4.2, else (when nothing is
 * selected yet) the table routine. */
void crc32_init(void);

uint32_t crc32c_soft_sctp(uint32_t crc, const void* data, uint32_t len);
uint32_t crc32c_intel_fast(uint32_t crc, const void* data, uint32_t len);
uint32_t crc32c_bytewise(uint32_t crc, const void* data, uint32_t len);
/* The register after len zero bytes; reads no memory (the pointer is ignored). */
uint32_t crc32_iscsi_zero_00(const void* ignored, uint64_t len, uint64_t crc);

int has_crc32c_intel_fast(void);
/* Entry points of ARM builds; on x86-64 they do nothing and return 0. */
int crc32c_arm(void);
int has_crc32c_arm(void);
int crc32c_arm_hw(void);
int has_crc32c_arm_hw(void);

#ifdef __cplusplus
}
#endif
