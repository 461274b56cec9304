// Checks, checksum and compression of message bodies, in the order the wire asks: a receiver verifies
// the checksum over the bytes as sent before decompressing them; a sender compresses first.
#include "rpc/body_codec.h"

#include "errno.pb.h"
#include "rpc/checksum.h"
#include "rpc/flags.h"
#include "rpc/string_util.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace internal {

// The first unsupported field decides the reason, and `why` is written only on failure. Fields
// left at 0 pass.
bool CheckBodyEncoding(const RpcMeta& meta, std::string* why) {
  if (meta.content_type() != 0) {
    *why = "Unsupported content_type=" + std::to_string(meta.content_type());
    return false;
  }
  if (!IsSupportedCompressType(meta.compress_type())) {
    *why = "Unsupported compress_type=" + std::to_string(meta.compress_type());
    return false;
  }
  if (meta.checksum_type() != kChecksumNone && meta.checksum_type() != kChecksumCrc32c) {
    *why = "Unsupported checksum_type=" + std::to_string(meta.checksum_type());
    return false;
  }
  return true;
}

int OpenReceivedBody(const RpcMeta& meta, IOBuf* body, const IOBuf& attachment, std::string* why) {
  if (!CheckBodyEncoding(meta, why)) return EREQUEST;
  if (meta.checksum_type() == kChecksumCrc32c) {
    const std::string computed =
        BodyChecksumValue(*body, meta.checksum_with_attachment() ? &attachment : nullptr);
    // Whole strings are compared, so a value of the wrong length is a mismatch as well: an empty
    // or a 5-byte value never equals the computed one.
    if (meta.checksum_value() != computed) {
      *why = "checksum mismatch: ChecksumType=crc32c, checksum_value=" +
             HexEncode(meta.checksum_value().data(), meta.checksum_value().size()) +
             ", computed=" + HexEncode(computed.data(), computed.size());
      return EREQUEST;
    }
  }
  // An empty message needs no decompressing, whatever a sender's compressor would have made of it.
  if (meta.compress_type() == kCompressNone || body->empty()) return 0;
  // The output goes into a separate buffer and is swapped in only on success, so a failed attempt
  // does not leave half-decompressed bytes in `*body`.
  IOBuf plain;
  // The limit is read once with an atomic load, so a change of the flag during the call does not
  // affect this body.
  switch (DecompressBody(meta.compress_type(), *body, __atomic_load_n(&FLAGS_max_body_size, __ATOMIC_RELAXED),
                         &plain, why)) {
    case DecompressStatus::kOk:
      body->swap(plain);
      return 0;
    case DecompressStatus::kOverBudget:
      return EOVERCROWDED;
    default:
      return EREQUEST;
  }
}

BodyEncoding ResponseEncodingOf(const RpcMeta& request) {
  BodyEncoding encoding;
  // An unsupported type leaves the default, so the error reply to such a request goes out
  // uncompressed.
  if (IsSupportedCompressType(request.compress_type())) encoding.compress_type = request.compress_type();
  encoding.checksum = request.checksum_type() == kChecksumCrc32c;
  encoding.checksum_with_attachment = encoding.checksum && request.checksum_with_attachment();
  return encoding;
}

// The returned reference is to `body` or `*scratch`, so the caller must keep both alive until the
// bytes are sent.
const IOBuf& SealBody(const BodyEncoding& encoding, const IOBuf& body, const IOBuf& attachment, RpcMeta* meta,
                      IOBuf* scratch) {
  const IOBuf* sent = &body;
  // The meta names a compression only after CompressBody succeeded; otherwise `sent` still points
  // to the plain body.
  if (encoding.compress_type != kCompressNone && !body.empty() &&
      CompressBody(encoding.compress_type, body, scratch)) {
    meta->set_compress_type(encoding.compress_type);
    sent = scratch;
  }
  // The checksum has to come after compression, over the bytes really sent, because
  // OpenReceivedBody verifies before it decompresses.
  if (encoding.checksum) {
    meta->set_checksum_type(kChecksumCrc32c);
    meta->set_checksum_value(
        BodyChecksumValue(*sent, encoding.checksum_with_attachment ? &attachment : nullptr));
    if (encoding.checksum_with_attachment) meta->set_checksum_with_attachment(true);
  }
  return *sent;
}

}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
