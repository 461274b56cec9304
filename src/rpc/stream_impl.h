// The machinery behind rpc/stream.h: Stream (one end of a stream) and the process-wide registry of
// streams by id and by connection.
//
// A stream's state, write queue, flow-control counters and inbox are protected by its mutex. Frames
// for a stream arrive on its connection's event loop; its handler's callbacks run as worker tasks
// (see runtime.h) through a per-stream consumer task, one at a time. Frames a stream sends are queued
// on its connection while its mutex is held, so they leave in the order they were made; the system
// call that writes a message comes after the mutex is let go, or on the connection's event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rpc/adaptive_mutex.h"
#include "rpc/connection.h"
#include "rpc/iobuf.h"
#include "rpc/stream.h"
#include "rpc/timer_thread.h"
#include "rpc/worker_pool.h"
#include "rpc_meta.pb.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace internal {

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(StreamId id, const StreamOptions& options);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  StreamId id() const { return id_; }
  // The settings this end announces to its peer.
  void FillSettings(StreamSettings* settings) const;

  // Client: claims the stream for the call being made; false when it is not fresh (a controller
  // reused without Reset must not re-open a stream that a former call opened or closed).
  bool ClaimForCall();
  // Client: the call carrying the stream goes out on `conn` (again after a retry); `keepalive` holds
  // the connection open while the stream lives, even when no channel uses it any more.
  void BindForCall(const std::shared_ptr<Connection>& conn, std::shared_ptr<void> keepalive);
  // Client, on the loop: the call's response names the server's stream: open and send what was queued.
  void OpenForClient(const StreamSettings& remote);
  // Client: the call is over; a stream the call did not open, or a failed call, closes the stream.
  void OnCallFinished(bool call_ok);

  // Server: accepted in a handler for the peer's stream `remote_id` on `conn`.
  void BindAccepted(const std::shared_ptr<Connection>& conn, int64_t remote_id, bool remote_need_feedback);
  // Server: writes the call's response and, when the stream is still pending, what was queued behind
  // it, and opens. `build(open, frame)` makes the response (a whole frame) under the stream's lock,
  // announcing the stream only when `open`. A closed stream's response goes out on `conn` (the
  // request's, held by the caller), never on the connection the stream let go. The response honours
  // socket_max_unwritten_bytes: when it is dropped the stream closes, as its peer never learns it.
  // Returns the connection's Write result.
  int OpenWithResponse(Connection* conn, const std::function<void(bool open, IOBuf* frame)>& build);
  bool closed() const;
  // When the unfinished message of this stream began (CoarseMonotonicMs), 0 when there is none.
  int64_t partial_since_ms() const { return partial_since_ms_.load(std::memory_order_relaxed); }
  // Runs once after on_closed (a server counts the streams it must wait for).
  void SetOnFinished(std::function<void()> fn);

  int Write(const IOBuf& message);
  int Wait(const timespec* due_time);
  // Local close: tells the peer when connected. Idempotent.
  void Close();
  // Closes without telling the peer: the connection is gone, or the peer never learnt this stream.
  void OnConnectionClosed();
  // A frame for this stream from its connection, on the loop. False: the frame is garbage.
  bool OnFrame(Connection* conn, const StreamFrameMeta& meta, IOBuf* payload);

 private:
  enum State { kCreated, kConnecting, kPendingResponse, kOpen, kClosed };

  bool WritableLocked() const;
  int WriteLocked(const IOBuf& message, Connection::DeferredFlush* flush);
  // Builds DATA frames for `message` (split into pieces with continuation flags).
  void AppendDataFramesLocked(const IOBuf& message, IOBuf* out) const;
  void AppendControlFrameLocked(FrameType type, int64_t consumed, IOBuf* out) const;
  void CloseLocked(bool tell_peer);
  void ScheduleConsumerLocked();
  void Consume();
  void StartIdleTimerLocked(TimerThread::Clock::time_point when);
  void OnIdleTimer();
  // The client's first message: the call's response, a whole PRPC frame.
  bool HandleCallResponse(Connection* conn, IOBuf* frame);

  // Runs Consume as a worker task; holds the stream until then. One at a time (consumer_running_).
  class ConsumerTask final : public PoolTask {
   public:
    void Run() override {
      std::shared_ptr<Stream> stream = std::move(stream_);
      stream->Consume();
    }
    std::shared_ptr<Stream> stream_;
  };

  // Constant after construction.
  const StreamId id_;
  const StreamOptions options_;

  // When the latest Write returned (MonotonicUs); any writer, without the lock.
  std::atomic<int64_t> last_write_end_us_{0};

  mutable AdaptiveMutex mu_;
  std::condition_variable_any writable_cv_;  // StreamWait
  State state_ = kCreated;
  bool claimed_ = false;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<void> keepalive_;
  int64_t remote_id_ = -1;
  bool remote_need_feedback_ = false;
  // Writer side: message bytes written, and the running total the reader reported consumed.
  int64_t produced_ = 0;
  int64_t remote_consumed_ = 0;
  bool window_full_seen_ = false;  // a write found the window full since the latest one queued
  std::vector<IOBuf> queued_writes_;  // before the stream is open
  // Reader side.
  IOBuf partial_;  // pieces of a message with continuation
  int64_t partial_charged_ = 0;  // of partial_, charged to conn_'s budget
  // When the first piece of the message in partial_ came (CoarseMonotonicMs), 0 when none; written
  // under mu_, read by a server's sweep without it.
  std::atomic<int64_t> partial_since_ms_{0};
  std::deque<IOBuf> inbox_;
  int64_t local_consumed_ = 0;
  bool idle_pending_ = false;
  bool close_pending_ = false;
  bool consumer_running_ = false;
  ConsumerTask consumer_task_;  // in use while consumer_running_
  TimerThread::Clock::time_point last_received_;
  TimerThread::TaskId idle_timer_ = 0;
  std::function<void()> on_finished_;
};

// Streams by id (until their on_closed has run) and by the connection they are bound to.
class StreamRegistry {
 public:
  static StreamRegistry& Get();

  std::shared_ptr<Stream> Create(const StreamOptions& options);
  // A stream bound to `conn_id` from the start, unless that connection has `max_bound` streams
  // already (then null): counting and adding under one lock keeps the cap exact while handlers
  // accept on the same connection at once. `on_finished` is in place before anyone can close it.
  std::shared_ptr<Stream> CreateBound(const StreamOptions& options, uint64_t conn_id, size_t max_bound,
                                      std::function<void()> on_finished);
  std::shared_ptr<Stream> Find(StreamId id);
  void Remove(StreamId id);
  // Moves the stream's binding to `conn_id` (0: none).
  void Bind(StreamId id, uint64_t conn_id);
  // Streams bound to the connection.
  size_t CountBound(uint64_t conn_id);
  // The earliest partial_since_ms() of the streams bound to the connection, 0 when none has an
  // unfinished message.
  int64_t OldestPartialSinceMs(uint64_t conn_id);
  // The connection the stream is bound to, 0 when none.
  uint64_t BoundTo(StreamId id);
  std::vector<std::shared_ptr<Stream>> TakeConnection(uint64_t conn_id);
  // Streams whose on_closed has not run yet.
  size_t size();
  // Tests pin stream ids with this.
  void SetNextIdForTest(StreamId id);

 private:
  StreamRegistry();

  AdaptiveMutex mu_;
  StreamId next_id_ = 1;
  std::unordered_map<StreamId, std::shared_ptr<Stream>> streams_;
  std::unordered_map<StreamId, uint64_t> bound_;
  std::unordered_map<uint64_t, std::unordered_set<StreamId>> by_connection_;
};

// Routes a STRM frame that arrived on `conn`. False: garbage that closes the connection.
bool HandleStreamFrame(Connection* conn, StreamFrameMeta* meta, IOBuf* payload);
// Closes every stream bound to a connection that closed.
void CloseStreamsOfConnection(uint64_t conn_id);

}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
