// What the protocol client's source files share and nothing else uses: the per-thread record pools'
// typed access, the end of a request record, and the calling thread's clients by connection.
//
// Threading: everything here acts on the calling thread's own data.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "network/protocol/protocol_client.h"

namespace quarn {
namespace tarn {
namespace network {
namespace internal {

SendDataCtx* NewDataCtx();
void PutDataCtx(SendDataCtx* d);
SendMsgCtx* NewMsgCtx();
void PutMsgCtx(SendMsgCtx* req);

// Cancels the request's timer. When the timer was taken out by the timer pass now running, its Run is
// still to come: the record is then kept until that Run (see EndRecord).
void DisarmTimer(SendMsgCtx* req);
// Frees the records of an ended request (its timer disarmed): the transport-side record when the request
// holds it, and the request record, at once or at the Run still to come.
void EndRecord(SendMsgCtx* req);

// The calling thread's open clients by connection id. The receive path finds a reply's client here by
// the connection and the reply's sequence number, so a reply never reaches a client that is gone,
// whatever receive context the transport still holds (several clients of one thread may share a
// connection).
using ThreadRoutes = std::unordered_map<uint64_t, std::vector<ProtocolClient*>>;
ThreadRoutes& Routes();

}  // namespace internal
}  // namespace network
}  // namespace tarn
}  // namespace quarn
