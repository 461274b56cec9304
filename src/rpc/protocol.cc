// Frame header parsing and frame packing.
#include "rpc/protocol.h"

#include <cstring>
#include <string>

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

// Builds frames from a meta and its payload, and takes received ones apart. Both pack functions go
// through AppendHeaderAndMeta, which writes the sizes first, so the caller must then append
// exactly the payload bytes it announced. On the way in, PeekFrameHeader tells when a whole frame
// is buffered, and SplitRpcPayload works on what is left once header and meta are gone.
void PutBigEndian32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t GetBigEndian32(const char* p) {
  // Plain char may be signed: without the cast a byte of 0x80 would widen to 0xFFFFFF80 and spoil
  // the higher bytes.
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return (static_cast<uint32_t>(u[0]) << 24) | (static_cast<uint32_t>(u[1]) << 16) |
         (static_cast<uint32_t>(u[2]) << 8) | static_cast<uint32_t>(u[3]);
}

// Header and meta go out as one contiguous piece; small metas are built on the stack.
void AppendHeaderAndMeta(const char* magic, const google::protobuf::MessageLite& meta, size_t payload_size,
                         IOBuf* out) {
  // This call also caches the sizes that SerializeWithCachedSizesToArray relies on below, so the
  // meta must not change in between.
  size_t meta_size = meta.ByteSizeLong();
  char stack[512];
  std::string heap;
  char* buf = stack;
  if (kFrameHeaderSize + meta_size > sizeof(stack)) {
    heap.resize(kFrameHeaderSize + meta_size);
    buf = &heap[0];
  }
  std::memcpy(buf, magic, 4);
  // body_size leaves out the header: a 48-byte meta with 8 payload bytes gives 56.
  PutBigEndian32(buf + 4, static_cast<uint32_t>(meta_size + payload_size));
  PutBigEndian32(buf + 8, static_cast<uint32_t>(meta_size));
  meta.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(buf + kFrameHeaderSize));
  out->append(buf, kFrameHeaderSize + meta_size);
}

}  // namespace

HeaderStatus PeekFrameHeader(const IOBuf& in, uint64_t max_body_size, FrameHeader* header) {
  char raw[kFrameHeaderSize];
  size_t have = in.copy_to(raw, kFrameHeaderSize);
  // A wrong magic is known from its first bytes; no need to wait for the rest.
  size_t magic_len = have < 4 ? have : 4;
  // With nothing buffered both compares cover zero bytes and match, so an empty input goes on to
  // kNeedMore.
  if (std::memcmp(raw, "PRPC", magic_len) != 0 && std::memcmp(raw, "STRM", magic_len) != 0) {
    return HeaderStatus::kBadMagic;
  }
  if (have < kFrameHeaderSize) return HeaderStatus::kNeedMore;
  // From here on the header is filled in, even when a size check then fails.
  header->kind = std::memcmp(raw, "PRPC", 4) == 0 ? FrameKind::kRpc : FrameKind::kStream;
  header->body_size = GetBigEndian32(raw + 4);
  header->meta_size = GetBigEndian32(raw + 8);
  if (header->meta_size > header->body_size) return HeaderStatus::kBadMetaSize;
  if (header->body_size > max_body_size) return HeaderStatus::kTooBig;
  if (in.length() < kFrameHeaderSize + header->body_size) return HeaderStatus::kNeedMore;
  return HeaderStatus::kOk;
}

void PackRpcFrame(RpcMeta* meta, const IOBuf& message, const IOBuf& attachment, IOBuf* out) {
  if (!attachment.empty()) {
    meta->set_attachment_size(static_cast<int32_t>(attachment.length()));
  } else {
    // A reused meta could still hold an earlier size, and the receiver would cut that many bytes
    // off the message.
    meta->clear_attachment_size();
  }
  // The meta is measured and serialized here, so attachment_size has to be settled first.
  AppendHeaderAndMeta("PRPC", *meta, message.length() + attachment.length(), out);
  out->append(message);
  out->append(attachment);
}

void PackStreamFrame(const StreamFrameMeta& meta, const IOBuf& payload, IOBuf* out) {
  AppendHeaderAndMeta("STRM", meta, payload.length(), out);
  out->append(payload);
}

bool SplitRpcPayload(const RpcMeta& meta, IOBuf* payload, IOBuf* attachment) {
  if (!meta.has_attachment_size() || meta.attachment_size() == 0) return true;
  if (meta.attachment_size() < 0) return false;
  size_t n = static_cast<size_t>(meta.attachment_size());
  if (n > payload->length()) return false;
  size_t message_size = payload->length() - n;
  IOBuf message;
  // For "messageatt" with size 3, this cuts 7 bytes into `message`, leaves "att" for the
  // attachment, and the swap puts "message" back into `payload`.
  payload->cutn(&message, message_size);
  attachment->append(std::move(*payload));
  payload->swap(message);
  return true;
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
