// Reads the outcome of a call to a peer by the reply convention of the peer schemas (slotserverpb,
// indexserverpb, gcservicepb) and of the master's own schema (slotmasterpb):
//   1. the RPC failed: the outcome is the controller's error code and text; the reply is not read;
//   2. otherwise a header whose err carries a code other than 0: that code with err.msg (the GC
//      servers' header has a code and no text);
//   3. otherwise success: an absent header, an absent err and code 0 all read as code 0, empty text,
//      and only then may the caller use the reply's other fields.
//
// Thread safety: plain functions over objects that the caller owns.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "gcservicerpc.pb.h"
#include "indexserverrpc.pb.h"
#include "slotmasterrpc.pb.h"
#include "slotserverrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace proto {

// One call's result: code 0 is success; any other code is a failure with `text` (which may be empty).
struct CallOutcome {
  int32_t code = 0;
  std::string text;

  bool ok() const { return code == 0; }
};

// The code reported for a failed RPC whose controller names no code, so that such a failure can never
// read as success.
inline constexpr int32_t kFailedWithoutCode = -1;

CallOutcome HeaderOutcome(const slotserverpb::ResponseHeader& header);
CallOutcome HeaderOutcome(const indexserverpb::ResponseHeader& header);
CallOutcome HeaderOutcome(const slotmasterpb::ResponseHeader& header);
CallOutcome HeaderOutcome(const gcservicepb::ResponseHeader& header);

namespace internal {

template <typename C, typename = void>
struct HasErrorCode : std::false_type {};
template <typename C>
struct HasErrorCode<C, std::void_t<decltype(std::declval<const C&>().ErrorCode())>> : std::true_type {};

}  // namespace internal

// Step 1 alone, for replies without a header (gcservicepb::ListGCJobsResponse). Works with any
// controller that has Failed() and ErrorText(); ErrorCode() is used when the controller has one.
template <typename Controller>
CallOutcome ControllerOutcome(const Controller& cntl) {
  if (!cntl.Failed()) return {};
  int32_t code = kFailedWithoutCode;
  if constexpr (internal::HasErrorCode<Controller>::value) {
    if (cntl.ErrorCode() != 0) code = static_cast<int32_t>(cntl.ErrorCode());
  }
  return {code, cntl.ErrorText()};
}

// The whole convention, for every reply whose field 1 is `header`.
template <typename Controller, typename Response>
CallOutcome ReadReply(const Controller& cntl, const Response& response) {
  if (cntl.Failed()) return ControllerOutcome(cntl);
  if (!response.has_header()) return {};
  return HeaderOutcome(response.header());
}

}  // namespace proto
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
