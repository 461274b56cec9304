// The fixed-layout chunk I/O records carried over the network layer: ChunkIORequestMsg (type 5, one
// 124-byte header segment: the 44-byte Message header, then an 80-byte body) and ChunkIOReply (type 6,
// 80 bytes: the header, then a 36-byte body; the reply's data segments hold data_length_ bytes of data,
// then meta_length_ bytes of meta). Both are packed, their integers little-endian at the offsets the
// static_asserts below pin (the u64 fields at 92 and 116 of the request are not 8-byte aligned).
//
// A reply comes from a chunk server, that is from outside: read it with ReadChunkIOReply, which copies
// it out of its segment only when the segment has exactly the record's size.
// Thread safety: plain data and pure functions.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "network/messages/message.h"

namespace quarn {
namespace tarn {
namespace network {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the chunk I/O records are little-endian in place");

// io_type_ values of ChunkIORequestMsg (not those of store::ChunkIORequestType).
constexpr uint32_t kChunkIOAppend = 1;
constexpr uint32_t kChunkIORead = 2;

#pragma pack(push, 1)
struct ChunkIORequestMsg {
  Message header;
  uint32_t io_type_;
  uint64_t chunk_id_;
  uint32_t disk_id_;
  uint32_t offset_;
  uint32_t data_length_;
  uint32_t meta_length_;
  uint64_t reserved_;  // always 0
  uint32_t has_lc_;    // 1: lc_chunk_size_ and lc_shard_idx_ are meant
  uint32_t lc_chunk_size_;
  uint32_t lc_shard_idx_;
  uint64_t shard_ver_;
  uint32_t has_tx_;  // 1: the extent tx_chunk_offset_, tx_length_ is meant
  uint32_t tx_chunk_offset_;
  uint32_t tx_length_;
  uint32_t decode_in_ec_;
  uint64_t io_flag_;
};

struct ChunkIOReply {
  Message header;
  uint32_t reserved0_;
  int32_t ret_;  // 0 success, else the chunk server's code (positive as sent)
  uint32_t data_length_;
  uint32_t meta_length_;
  uint64_t cdmap_ver_;
  uint32_t reserved1_;
  uint32_t reserved2_;
  uint32_t ex_length_;  // extent length of an extent read
};
#pragma pack(pop)

static_assert(sizeof(ChunkIORequestMsg) == 124, "the chunk I/O request is 124 bytes on the wire");
static_assert(offsetof(ChunkIORequestMsg, io_type_) == 44 && offsetof(ChunkIORequestMsg, chunk_id_) == 48 &&
                  offsetof(ChunkIORequestMsg, disk_id_) == 56 && offsetof(ChunkIORequestMsg, offset_) == 60 &&
                  offsetof(ChunkIORequestMsg, data_length_) == 64 &&
                  offsetof(ChunkIORequestMsg, meta_length_) == 68 && offsetof(ChunkIORequestMsg, reserved_) == 72 &&
                  offsetof(ChunkIORequestMsg, has_lc_) == 80 && offsetof(ChunkIORequestMsg, lc_chunk_size_) == 84 &&
                  offsetof(ChunkIORequestMsg, lc_shard_idx_) == 88 &&
                  offsetof(ChunkIORequestMsg, shard_ver_) == 92 && offsetof(ChunkIORequestMsg, has_tx_) == 100 &&
                  offsetof(ChunkIORequestMsg, tx_chunk_offset_) == 104 &&
                  offsetof(ChunkIORequestMsg, tx_length_) == 108 &&
                  offsetof(ChunkIORequestMsg, decode_in_ec_) == 112 && offsetof(ChunkIORequestMsg, io_flag_) == 116,
              "chunk I/O request field offsets");
static_assert(sizeof(ChunkIOReply) == 80, "the chunk I/O reply is 80 bytes on the wire");
static_assert(offsetof(ChunkIOReply, ret_) == 48 && offsetof(ChunkIOReply, data_length_) == 52 &&
                  offsetof(ChunkIOReply, meta_length_) == 56 && offsetof(ChunkIOReply, cdmap_ver_) == 60 &&
                  offsetof(ChunkIOReply, ex_length_) == 76,
              "chunk I/O reply field offsets");

// A zeroed request whose header has magic, version 2, type 5, `priority` and `sub_queue` set. Both must
// lie in 0..255 (the header setters end the process otherwise; callers check outside values first).
ChunkIORequestMsg MakeChunkIORequest(int priority, int sub_queue);

// A zeroed reply to `request_seq` with magic, version 2, type 6 and header_len 80.
ChunkIOReply MakeChunkIOReply(uint64_t request_seq);

// Copies the reply out of `segment`: true when the segment is present and exactly 80 bytes long.
bool ReadChunkIOReply(const iovec* segment, ChunkIOReply* out);

}  // namespace network
}  // namespace tarn
}  // namespace quarn
