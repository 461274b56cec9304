/* The key hash: the CRC-16/XMODEM table loop on a 32-bit accumulator that is never cut to 16 bits.
 *
 * Stored keys are found again only while every process computes the same value, so the loop is fixed bit
 * for bit: the low 16 bits are the CRC-16/XMODEM of the key, the upper bits keep what the shifts carried
 * up. Pure function; any thread. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 for an empty key (data is then not read). */
uint32_t hash_crc16(const char* data, size_t length);

#ifdef __cplusplus
}
#endif
