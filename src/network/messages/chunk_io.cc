// The chunk I/O records; see chunk_io.h.
#include "network/messages/chunk_io.h"

#include <cstring>

namespace quarn {
namespace tarn {
namespace network {

// Builds the chunk I/O records and reads a reply back. Both makers clear the whole record first,
// so that reserved and unset fields go out as 0, then stamp the header. The reader checks its
// segment before copying.
ChunkIORequestMsg MakeChunkIORequest(int priority, int sub_queue) {
  ChunkIORequestMsg msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.header.magic = kMessageMagic;
  msg.header.version = kMessageVersion;
  msg.header.type = kChunkIORequestType;
  msg.header.SetLocalSubQueue(sub_queue);
  msg.header.SetPriority(priority);
  return msg;
}

ChunkIOReply MakeChunkIOReply(uint64_t request_seq) {
  ChunkIOReply reply;
  std::memset(&reply, 0, sizeof(reply));
  reply.header.magic = kMessageMagic;
  reply.header.version = kMessageVersion;
  reply.header.type = kChunkIOReplyType;
  reply.header.SetHeaderLength(sizeof(ChunkIOReply));
  reply.header.seq = request_seq;
  return reply;
}

bool ReadChunkIOReply(const iovec* segment, ChunkIOReply* out) {
  // Only an exact 80-byte segment passes, so 79 or 81 bytes give false and `out` stays untouched.
  if (segment == nullptr || segment->iov_base == nullptr || segment->iov_len != sizeof(ChunkIOReply)) return false;
  std::memcpy(out, segment->iov_base, sizeof(ChunkIOReply));
  return true;
}

}  // namespace network
}  // namespace tarn
}  // namespace quarn
