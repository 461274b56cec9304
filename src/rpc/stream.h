// Streams of the baidu_std protocol: ordered, flow-controlled message channels that a client opens
// together with a call and the server accepts in its handler (docs/rpc_wire.md, "Streams").
//
//   Client:                                            Server handler:
//     rpc::StreamId id;                                  rpc::StreamId id;
//     rpc::StreamOptions options;                        rpc::StreamOptions options;
//     options.handler = &my_handler;                     options.handler = &server_handler;
//     rpc::StreamCreate(&id, cntl, &options);            if (rpc::StreamAccept(&id, *cntl, &options)) ...;
//     stub.Open(&cntl, &request, &response, nullptr);
//     if (!cntl.Failed()) rpc::StreamWrite(id, buf);
//
// A stream is live once its call succeeded with the server's acceptance; otherwise it is closed and
// its handler's on_closed runs. Writes made before then (on either side) are queued and go out right
// after the call's response.
//
// Callbacks: one stream's callbacks run one at a time, in arrival order, on the runtime's worker
// pool (received messages in batches of up to messages_in_batch, the idle time-out, and at last
// on_closed, exactly once, whichever side closed or when the connection broke). Different streams run
// in parallel. After on_closed the runtime never touches the handler again (it may delete itself).
//
// Flow control: a writer may have at most max_buf_size bytes that the reader has not reported
// consumed (<= 0: unlimited); past that StreamWrite fails with EAGAIN, and StreamWait waits for room.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

#include "rpc/controller.h"
#include "rpc/iobuf.h"

namespace quarn {
namespace tarn {
namespace rpc {

using StreamId = uint64_t;
constexpr StreamId INVALID_STREAM_ID = static_cast<StreamId>(-1);

class StreamInputHandler {
 public:
  virtual ~StreamInputHandler() = default;
  // Whole messages, in order. The buffers belong to the runtime and are valid during the call only.
  virtual int on_received_messages(StreamId id, IOBuf* const messages[], size_t size) = 0;
  // Nothing was received for idle_timeout_ms; repeats every such period while the stream stays idle.
  virtual void on_idle_timeout(StreamId id) = 0;
  // The stream is closed; runs exactly once, last.
  virtual void on_closed(StreamId id) = 0;
};

struct StreamOptions {
  // Accepted for compatibility; the runtime reports consumption after every delivered batch.
  int min_buf_size = 1024 * 1024;
  // Bytes written and not yet reported consumed by the reader, past which writes fail with EAGAIN.
  int max_buf_size = 2 * 1024 * 1024;
  // on_idle_timeout after this many ms without receiving; <= 0: never.
  long idle_timeout_ms = -1;
  size_t messages_in_batch = 128;
  // Not owned; must stay valid until on_closed has run. Null: received messages are dropped.
  StreamInputHandler* handler = nullptr;
};

// Client: creates a stream that travels with the next call made with `cntl`. 0, or -1 when `cntl`
// already carries one.
int StreamCreate(StreamId* request_stream, Controller& cntl, const StreamOptions* options);
// Server handler: accepts the stream the request carries. 0, or -1 when the request carried none or
// it was accepted already.
int StreamAccept(StreamId* response_stream, Controller& cntl, const StreamOptions* options);
// Queues one message. 0; EAGAIN when max_buf_size bytes are unconsumed (or the connection's write
// queue is full); EINVAL for a closed or unknown stream.
int StreamWrite(StreamId stream_id, const IOBuf& message);
// Waits until the stream is writable again: 0; EINVAL when closed or unknown; ETIMEDOUT when
// `due_time` (CLOCK_REALTIME; null: no limit) passed first.
int StreamWait(StreamId stream_id, const timespec* due_time);
// Closes the stream (the peer's handler gets its on_closed too). 0, or EINVAL when unknown.
int StreamClose(StreamId stream_id);

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
