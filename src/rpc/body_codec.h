// What a "PRPC" frame's meta says about the message after it (content type, compression, checksum):
// checking and decoding a received message before it is parsed, and encoding an outgoing response's
// message the way its request asks. Frames that set none of these fields pass through untouched.
//
// Pure functions, thread-safe.
#pragma once

#include <string>

#include "rpc/compress.h"
#include "rpc/iobuf.h"
#include "rpc_meta.pb.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace internal {

// How an outgoing message is written.
struct BodyEncoding {
  int compress_type = kCompressNone;
  bool checksum = false;                  // CRC-32C in the meta
  bool checksum_with_attachment = false;  // the checksum continues over the attachment
};

// False, with the reason in `why`, when `meta` names a content type, compression or checksum type
// that is not spoken here.
bool CheckBodyEncoding(const RpcMeta& meta, std::string* why);

// Turns a received message part into the bytes to parse: checks the meta's encoding, verifies its
// checksum over `*body` as received (continued over `attachment` when the meta says so), then
// decompresses `*body` in place to at most max_body_size bytes. Returns 0, or, with the reason in `why`
// and `*body` not to be delivered: EREQUEST when the body is bad (the peer sent something wrong), or
// EOVERCROWDED when too many decompressed bytes are alive in the process (it may pass later).
int OpenReceivedBody(const RpcMeta& meta, IOBuf* body, const IOBuf& attachment, std::string* why);

// The encoding of the response to a request with meta `request`: the request's compression, and a
// checksum of the same kind (over the same parts) when the request carried one.
BodyEncoding ResponseEncodingOf(const RpcMeta& request);

// Encodes an outgoing message and sets the meta's compress_type and checksum fields to match. Returns
// the bytes to send: `body` itself, or its compressed form kept in `*scratch`. An empty message, or one
// the library fails to compress, goes out plain (compress_type unset), which every receiver reads.
const IOBuf& SealBody(const BodyEncoding& encoding, const IOBuf& body, const IOBuf& attachment, RpcMeta* meta,
                      IOBuf* scratch);

}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
