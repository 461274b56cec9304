// CRC-32C over every kind of buffer the system handles (flat memory, strings, IOPiece, IOSlice, rpc::IOBuf),
// whole or over a byte range; per-block checksums; sampled checksums that read a few bytes per kilobyte,
// with a diagnostic text showing exactly the sampled bytes.
//
// Every checksum is the raw reflected CRC-32C register (polynomial 0x82F63B78) started from the seed, with
// no inversion before or after, so checksums chain: crc32c(crc32c(s, A), B) == crc32c(s, A followed by B).
// The iSCSI form of some data is ~crc32c(0xFFFFFFFF, data); nothing here applies that inversion. Every
// crc32v form is the crc32c form with seed 0. Ranges are clamped to the buffer: a range at or past the end
// gives the seed. The back end is selected by crc32_init(); the checksum functions select it themselves on
// first use, so no checksum is ever computed through an unselected back end.
//
// Thread safety: every function may run on any thread; buffers must not change while being checksummed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/buffer/ioslice.h"
#include "rpc/iobuf.h"

namespace quarn {
namespace tarn {
namespace common {

// Selects the back end once per process; later calls return at once. Throws std::system_error when the
// once-mechanism fails.
void crc32_init();

uint32_t crc32c(uint32_t seed, const void* data, uint32_t length);
uint32_t crc32v(const void* data, uint32_t length);
uint32_t crc32v(const std::string& s);
uint32_t crc32c(uint32_t seed, const IOPiece& piece);
uint32_t crc32v(const IOPiece& piece);
uint32_t crc32c(uint32_t seed, std::string_view piece);

uint32_t crc32c(uint32_t seed, const IOSlice& slice);
uint32_t crc32v(const IOSlice& slice);
uint32_t crc32c(uint32_t seed, const IOSlice& slice, uint32_t offset, uint32_t length);
uint32_t crc32v(const IOSlice& slice, uint32_t offset, uint32_t length);

uint32_t crc32c(uint32_t seed, const rpc::IOBuf& buf);
uint32_t crc32v(const rpc::IOBuf& buf);
uint32_t crc32c(uint32_t seed, const rpc::IOBuf& buf, uint32_t offset, uint32_t length);
uint32_t crc32v(const rpc::IOBuf& buf, uint32_t offset, uint32_t length);

// Appends one crc32v per block_size bytes (the last block may be shorter) to out, which is not cleared;
// returns the number of entries now in out. block_size must be at least 1.
size_t CRC32Blocks(const IOSlice& slice, uint32_t block_size, std::vector<uint32_t>* out);
size_t CRC32Blocks(const rpc::IOBuf& buf, uint32_t block_size, std::vector<uint32_t>* out);

// Sampled checksum: the sample_len bytes at every multiple k*stride with k*stride + sample_len < size, then
// the last sample_len bytes, chained from the seed; the whole slice when it is not longer than sample_len;
// 0 for an empty slice. Version 1 reads the samples in place, version 2 gathers them first; both give the
// same value. stride must be at least 1.
uint32_t SampleCrc32c(uint32_t seed, const IOSlice& slice, size_t sample_len, size_t stride);
uint32_t SampleCrc32c2(uint32_t seed, const IOSlice& slice, size_t sample_len, size_t stride);
// " len: <size>, data: \"<hex of each sample, space-separated>\"" (upper-case hex). For an empty slice the
// text ends with the opening quote.
std::string GetSampleData(const IOSlice& slice, size_t sample_len, size_t stride);

inline uint32_t SampleCrc32v1_2k(const IOSlice& slice) { return SampleCrc32c(0, slice, 4, 2048); }
inline uint32_t SampleCrc32v1_1k(const IOSlice& slice) { return SampleCrc32c(0, slice, 4, 1024); }
inline uint32_t SampleCrc32v2_2k(const IOSlice& slice) { return SampleCrc32c2(0, slice, 4, 2048); }
inline uint32_t SampleCrc32v2_1k(const IOSlice& slice) { return SampleCrc32c2(0, slice, 4, 1024); }
inline uint32_t SampleCrc32v2_512(const IOSlice& slice) { return SampleCrc32c2(0, slice, 4, 512); }
inline std::string GetSampleData_1k(const IOSlice& slice) { return GetSampleData(slice, 4, 1024); }
inline std::string GetSampleData_2k(const IOSlice& slice) { return GetSampleData(slice, 4, 2048); }

}  // namespace common
}  // namespace tarn
}  // namespace quarn
