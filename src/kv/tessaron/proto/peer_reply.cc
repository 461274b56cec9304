// Reply headers of the peer and master schemas read as call outcomes; see peer_reply.h.
#include "kv/tessaron/proto/peer_reply.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace proto {

namespace {

template <typename Header>
CallOutcome ErrOutcome(const Header& header) {
  if (!header.has_err() || header.err().code() == 0) return {};
  return {header.err().code(), header.err().msg()};
}

}  // namespace

CallOutcome HeaderOutcome(const slotserverpb::ResponseHeader& header) { return ErrOutcome(header); }

CallOutcome HeaderOutcome(const indexserverpb::ResponseHeader& header) { return ErrOutcome(header); }

CallOutcome HeaderOutcome(const slotmasterpb::ResponseHeader& header) { return ErrOutcome(header); }

CallOutcome HeaderOutcome(const gcservicepb::ResponseHeader& header) {
  if (header.error_code() == 0) return {};
  return {header.error_code(), std::string()};
}

}  // namespace proto
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
