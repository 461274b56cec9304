// Streams: the public functions, Stream and the registry.
#include "rpc/stream.h"

#include <algorithm>
#include <cerrno>

#include "errno.pb.h"
#include "rpc/adaptive_mutex.h"
#include "rpc/client_call.h"
#include "rpc/client_socket.h"
#include "rpc/clock.h"
#include "rpc/flags.h"
#include "rpc/log.h"
#include "rpc/protocol.h"
#include "rpc/runtime.h"
#include "rpc/server.h"
#include "rpc/stream_impl.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace internal {
namespace {

// Larger messages go out in pieces with continuation, so that no frame nears a peer's body limit.
constexpr size_t kMaxFramePayload = 1 << 20;

// A write of a stream that begins less than this after the end of its previous write comes from a
// producer writing in a loop (a loopback write of a small message takes several microseconds).
constexpr int64_t kBurstGapUs = 20;

// Sends RST to the peer's stream `stream_id`, from our `source_stream_id`.
void ResetPeer(Connection* conn, int64_t stream_id, int64_t source_stream_id) {
  StreamFrameMeta rst;
  rst.set_stream_id(stream_id);
  rst.set_source_stream_id(source_stream_id);
  rst.set_frame_type(FRAME_TYPE_RST);
  IOBuf out;
  PackStreamFrame(rst, IOBuf(), &out);
  conn->Write(&out);
}

bool KnownFrameType(int type) {
  return type == FRAME_TYPE_RST || type == FRAME_TYPE_CLOSE || type == FRAME_TYPE_DATA ||
         type == FRAME_TYPE_FEEDBACK;
}

}  // namespace

// ---- registry

StreamRegistry& StreamRegistry::Get() {
  static StreamRegistry* registry = new StreamRegistry();
  return *registry;
}

StreamRegistry::StreamRegistry() = default;

std::shared_ptr<Stream> StreamRegistry::Create(const StreamOptions& options) {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  StreamId id = next_id_++;
  auto stream = std::make_shared<Stream>(id, options);
  streams_.emplace(id, stream);
  return stream;
}

std::shared_ptr<Stream> StreamRegistry::CreateBound(const StreamOptions& options, uint64_t conn_id,
                                                    size_t max_bound, std::function<void()> on_finished) {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  auto c = by_connection_.find(conn_id);
  if (c != by_connection_.end() && c->second.size() >= max_bound) return nullptr;
  if (c == by_connection_.end() && max_bound == 0) return nullptr;
  StreamId id = next_id_++;
  auto stream = std::make_shared<Stream>(id, options);
  if (on_finished) stream->SetOnFinished(std::move(on_finished));
  streams_.emplace(id, stream);
  bound_[id] = conn_id;
  by_connection_[conn_id].insert(id);
  return stream;
}

std::shared_ptr<Stream> StreamRegistry::Find(StreamId id) {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void StreamRegistry::Remove(StreamId id) {
  std::shared_ptr<Stream> stream;  // released outside the lock
  std::lock_guard<AdaptiveMutex> lock(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  stream = std::move(it->second);
  streams_.erase(it);
  auto b = bound_.find(id);
  if (b != bound_.end()) {
    by_connection_[b->second].erase(id);
    if (by_connection_[b->second].empty()) by_connection_.erase(b->second);
    bound_.erase(b);
  }
}

void StreamRegistry::Bind(StreamId id, uint64_t conn_id) {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  auto b = bound_.find(id);
  if (b != bound_.end()) {
    auto c = by_connection_.find(b->second);
    if (c != by_connection_.end()) {
      c->second.erase(id);
      if (c->second.empty()) by_connection_.erase(c);
    }
    bound_.erase(b);
  }
  if (conn_id == 0 || streams_.count(id) == 0) return;
  bound_[id] = conn_id;
  by_connection_[conn_id].insert(id);
}

size_t StreamRegistry::size() {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  return streams_.size();
}

int64_t StreamRegistry::OldestPartialSinceMs(uint64_t conn_id) {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  auto c = by_connection_.find(conn_id);
  if (c == by_connection_.end()) return 0;
  int64_t oldest = 0;
  for (StreamId id : c->second) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    const int64_t since = it->second->partial_since_ms();
    if (since != 0 && (oldest == 0 || since < oldest)) oldest = since;
  }
  return oldest;
}

size_t StreamRegistry::CountBound(uint64_t conn_id) {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  auto c = by_connection_.find(conn_id);
  return c == by_connection_.end() ? 0 : c->second.size();
}

uint64_t StreamRegistry::BoundTo(StreamId id) {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  auto b = bound_.find(id);
  return b == bound_.end() ? 0 : b->second;
}

std::vector<std::shared_ptr<Stream>> StreamRegistry::TakeConnection(uint64_t conn_id) {
  std::vector<std::shared_ptr<Stream>> out;
  std::lock_guard<AdaptiveMutex> lock(mu_);
  auto c = by_connection_.find(conn_id);
  if (c == by_connection_.end()) return out;
  for (StreamId id : c->second) {
    bound_.erase(id);
    auto it = streams_.find(id);
    if (it != streams_.end()) out.push_back(it->second);
  }
  by_connection_.erase(c);
  return out;
}

void StreamRegistry::SetNextIdForTest(StreamId id) {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  next_id_ = id;
}

// ---- Stream

Stream::Stream(StreamId id, const StreamOptions& options) : id_(id), options_(options) {
  last_received_ = TimerThread::Clock::now();
}

void Stream::FillSettings(StreamSettings* settings) const {
  settings->set_stream_id(static_cast<int64_t>(id_));
  settings->set_need_feedback(options_.max_buf_size > 0);
  settings->set_writable(true);
}

void Stream::SetOnFinished(std::function<void()> fn) {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  on_finished_ = std::move(fn);
}

bool Stream::closed() const {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  return state_ == kClosed;
}

bool Stream::ClaimForCall() {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  if (claimed_ || state_ != kCreated) return false;
  claimed_ = true;
  return true;
}

void Stream::BindForCall(const std::shared_ptr<Connection>& conn, std::shared_ptr<void> keepalive) {
  {
    std::lock_guard<AdaptiveMutex> lock(mu_);
    if (state_ == kClosed) return;
    state_ = kConnecting;
    conn_ = conn;
    keepalive_ = std::move(keepalive);
  }
  StreamRegistry::Get().Bind(id_, conn->id());
}

void Stream::OpenForClient(const StreamSettings& remote) {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  if (state_ != kConnecting) return;
  remote_id_ = remote.stream_id();
  remote_need_feedback_ = remote.need_feedback();
  state_ = kOpen;
  IOBuf frames;
  for (const IOBuf& message : queued_writes_) AppendDataFramesLocked(message, &frames);
  queued_writes_.clear();
  if (!frames.empty()) conn_->Write(&frames, Connection::Limit::kBypass);
  last_received_ = TimerThread::Clock::now();
  if (options_.idle_timeout_ms > 0) {
    StartIdleTimerLocked(last_received_ + std::chrono::milliseconds(options_.idle_timeout_ms));
  }
}

void Stream::OnCallFinished(bool call_ok) {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  if (state_ == kClosed) return;
  if (!call_ok || state_ != kOpen) CloseLocked(/*tell_peer=*/state_ == kOpen);
}

void Stream::BindAccepted(const std::shared_ptr<Connection>& conn, int64_t remote_id,
                          bool remote_need_feedback) {
  {
    std::lock_guard<AdaptiveMutex> lock(mu_);
    // Bound to the connection since its creation: the connection's close may have come first.
    if (state_ == kClosed) return;
    state_ = kPendingResponse;
    conn_ = conn;
    remote_id_ = remote_id;
    remote_need_feedback_ = remote_need_feedback;
  }
  // A connection that closed before the binding no longer closes its streams: do it here. The
  // binding and the connection's sweep share the registry's lock, so one of the two always sees the
  // other.
  if (conn->closed()) OnConnectionClosed();
}

int Stream::OpenWithResponse(Connection* conn, const std::function<void(bool open, IOBuf* frame)>& build) {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  IOBuf frame;
  if (state_ != kPendingResponse) {
    build(false, &frame);
    return conn->Write(&frame);
  }
  build(true, &frame);
  for (const IOBuf& message : queued_writes_) AppendDataFramesLocked(message, &frame);
  queued_writes_.clear();
  int rc = conn_->Write(&frame);
  if (rc != 0) {
    CloseLocked(/*tell_peer=*/false);
    return rc;
  }
  state_ = kOpen;
  last_received_ = TimerThread::Clock::now();
  if (options_.idle_timeout_ms > 0) {
    StartIdleTimerLocked(last_received_ + std::chrono::milliseconds(options_.idle_timeout_ms));
  }
  return 0;
}

bool Stream::WritableLocked() const {
  return options_.max_buf_size <= 0 || produced_ - remote_consumed_ < options_.max_buf_size;
}

void Stream::AppendDataFramesLocked(const IOBuf& message, IOBuf* out) const {
  StreamFrameMeta meta;
  meta.set_stream_id(remote_id_);
  meta.set_source_stream_id(static_cast<int64_t>(id_));
  meta.set_frame_type(FRAME_TYPE_DATA);
  size_t pos = 0;
  do {
    IOBuf piece;
    size_t n = message.append_to(&piece, kMaxFramePayload, pos);
    pos += n;
    meta.set_has_continuation(pos < message.length());
    PackStreamFrame(meta, piece, out);
  } while (pos < message.length());
}

void Stream::AppendControlFrameLocked(FrameType type, int64_t consumed, IOBuf* out) const {
  StreamFrameMeta meta;
  meta.set_stream_id(remote_id_);
  meta.set_source_stream_id(static_cast<int64_t>(id_));
  meta.set_frame_type(type);
  if (type == FRAME_TYPE_FEEDBACK) meta.mutable_feedback()->set_consumed_size(consumed);
  PackStreamFrame(meta, IOBuf(), out);
}

int Stream::Write(const IOBuf& message) {
  int rc;
  {
    // Destroyed after the lock: the frames are queued in order under it and written after it, so
    // that the loop delivering this stream's FEEDBACK never waits behind our system call.
    Connection::DeferredFlush flush;
    std::lock_guard<AdaptiveMutex> lock(mu_);
    rc = WriteLocked(message, &flush);
  }
  last_write_end_us_.store(MonotonicUs(), std::memory_order_relaxed);
  return rc;
}

int Stream::WriteLocked(const IOBuf& message, Connection::DeferredFlush* flush) {
  if (state_ == kClosed) return EINVAL;
  if (!WritableLocked()) {
    window_full_seen_ = true;
    return EAGAIN;
  }
  if (state_ != kOpen) {
    queued_writes_.push_back(message);
    produced_ += static_cast<int64_t>(message.length());
    return 0;
  }
  // A producer writing in a loop, or one that filled its window, would spend most of its time in
  // system calls of its own, one per message: its writes are left to the event loop, which sends
  // what gathered meanwhile in one writev. A message after a pause is written at once.
  int64_t gap_us = MonotonicUs() - last_write_end_us_.load(std::memory_order_relaxed);
  if (window_full_seen_ || gap_us < kBurstGapUs) flush->OnLoop();
  window_full_seen_ = false;
  IOBuf frames;
  AppendDataFramesLocked(message, &frames);
  int rc = conn_->Write(&frames, Connection::Limit::kEnforce, flush);
  if (rc == EOVERCROWDED) return EAGAIN;
  if (rc != 0) return EINVAL;  // the connection is closing, and the stream with it
  produced_ += static_cast<int64_t>(message.length());
  return 0;
}

int Stream::Wait(const timespec* due_time) {
  std::unique_lock<AdaptiveMutex> lock(mu_);
  auto ready = [this] { return state_ == kClosed || WritableLocked(); };
  if (due_time == nullptr) {
    writable_cv_.wait(lock, ready);
  } else {
    auto due = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(due_time->tv_sec) + std::chrono::nanoseconds(due_time->tv_nsec)));
    if (!writable_cv_.wait_until(lock, due, ready)) return ETIMEDOUT;
  }
  return state_ == kClosed ? EINVAL : 0;
}

void Stream::Close() {
  {
    std::lock_guard<AdaptiveMutex> lock(mu_);
    if (state_ == kClosed) return;
    CloseLocked(/*tell_peer=*/state_ == kOpen);
  }
}

void Stream::OnConnectionClosed() {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  if (state_ == kClosed) return;
  CloseLocked(/*tell_peer=*/false);
}

void Stream::CloseLocked(bool tell_peer) {
  if (tell_peer && conn_) {
    IOBuf frame;
    AppendControlFrameLocked(FRAME_TYPE_CLOSE, 0, &frame);
    conn_->Write(&frame, Connection::Limit::kBypass);
  }
  state_ = kClosed;
  queued_writes_.clear();
  if (partial_charged_ > 0 && conn_) conn_->ReleasePartial(partial_charged_);
  partial_charged_ = 0;
  partial_.clear();
  partial_since_ms_.store(0, std::memory_order_relaxed);
  close_pending_ = true;
  writable_cv_.notify_all();
  ScheduleConsumerLocked();
}

bool Stream::OnFrame(Connection* conn, const StreamFrameMeta& meta, IOBuf* payload) {
  std::unique_lock<AdaptiveMutex> lock(mu_);
  if (state_ == kClosed) {
    // Late frames of a closed stream are dropped. But a client stream closed before it opened (its
    // call failed or timed out) has not told the server, whose stream would stay open: the call's
    // response names that stream, so reset it, as if this stream were already gone.
    if (meta.frame_type() == FRAME_TYPE_DATA && remote_id_ < 0 && meta.source_stream_id() >= 0) {
      ResetPeer(conn, meta.source_stream_id(), static_cast<int64_t>(id_));
    }
    return true;
  }
  switch (meta.frame_type()) {
    case FRAME_TYPE_DATA: {
      // Pieces of one message may not add up to more than one frame could carry whole: a peer that
      // never ends a message must not grow this buffer without bound.
      uint64_t max_body = __atomic_load_n(&FLAGS_max_body_size, __ATOMIC_RELAXED);
      if (partial_.length() + payload->length() > max_body) {
        RPC_LOG_LIMITED(WARNING) << "Close connection with " << conn->remote_side() << ": message on stream " << id_
                         << " larger than max_body_size";
        return false;
      }
      if (meta.has_continuation()) {
        // Unfinished messages of all streams of a connection share one budget too: many streams
        // each just under the limit must not add up without bound.
        int64_t n = static_cast<int64_t>(payload->length());
        if (!conn->ChargePartial(n)) {
          RPC_LOG_LIMITED(WARNING) << "Close connection with " << conn->remote_side()
                                   << ": unfinished stream messages over rpc_max_partial_bytes_per_connection "
                                      "or rpc_max_partial_stream_bytes";
          return false;
        }
        partial_charged_ += n;
        // A message's pieces leave their writer together; one that stays unfinished is held against
        // the half-frame time-out like a frame (rpc_partial_stream_timeout_s).
        if (partial_.empty()) partial_since_ms_.store(CoarseMonotonicMs(), std::memory_order_relaxed);
        partial_.append(std::move(*payload));
        return true;
      }
      partial_since_ms_.store(0, std::memory_order_relaxed);
      partial_.append(std::move(*payload));
      if (partial_charged_ > 0) {
        conn->ReleasePartial(partial_charged_);
        partial_charged_ = 0;
      }
      IOBuf message;
      message.swap(partial_);
      if (state_ == kConnecting) {
        lock.unlock();
        return HandleCallResponse(conn, &message);
      }
      if (state_ != kOpen) return true;  // nobody can address a stream before it is announced
      last_received_ = TimerThread::Clock::now();
      inbox_.push_back(std::move(message));
      ScheduleConsumerLocked();
      return true;
    }
    case FRAME_TYPE_FEEDBACK:
      if (meta.has_feedback() && meta.feedback().consumed_size() > remote_consumed_) {
        remote_consumed_ = meta.feedback().consumed_size();
        writable_cv_.notify_all();
      }
      return true;
    case FRAME_TYPE_CLOSE:
    case FRAME_TYPE_RST:
      CloseLocked(/*tell_peer=*/false);
      return true;
    default:
      return false;
  }
}

bool Stream::HandleCallResponse(Connection* conn, IOBuf* frame) {
  FrameHeader header;
  uint64_t max_body = __atomic_load_n(&FLAGS_max_body_size, __ATOMIC_RELAXED);
  if (PeekFrameHeader(*frame, max_body, &header) != HeaderStatus::kOk || header.kind != FrameKind::kRpc ||
      frame->length() != kFrameHeaderSize + header.body_size) {
    RPC_LOG_LIMITED(WARNING) << "Close connection with " << conn->remote_side() << ": bad response inside stream "
                     << id_;
    return false;
  }
  frame->pop_front(kFrameHeaderSize);
  IOBuf meta_buf;
  frame->cutn(&meta_buf, header.meta_size);
  RpcMeta meta;
  if (!ParseFromIOBuf(&meta, meta_buf)) {
    RPC_LOG_LIMITED(WARNING) << "Close connection with " << conn->remote_side()
                     << ": bad response meta inside stream " << id_;
    return false;
  }
  auto* handler = dynamic_cast<ClientConnHandler*>(conn->handler());
  uint64_t cid = static_cast<uint64_t>(meta.correlation_id());
  std::shared_ptr<ClientCall> call = handler != nullptr ? handler->Take(cid) : nullptr;
  bool ok = !meta.has_response() || meta.response().error_code() == 0;
  if (call == nullptr) {
    // The call is gone (timed out): a stream the server opened for it must not linger.
    if (ok && meta.has_stream_settings()) {
      ResetPeer(conn, meta.stream_settings().stream_id(), static_cast<int64_t>(id_));
    }
    return true;
  }
  if (ok && meta.has_stream_settings()) OpenForClient(meta.stream_settings());
  call->OnResponse(cid, conn, &meta, frame);
  return true;
}

void Stream::ScheduleConsumerLocked() {
  if (consumer_running_) return;
  consumer_running_ = true;
  consumer_task_.stream_ = shared_from_this();
  Runtime::Get().Dispatch(&consumer_task_);
}

void Stream::Consume() {
  StreamInputHandler* handler = options_.handler;
  size_t batch_max = std::max<size_t>(1, options_.messages_in_batch);
  std::vector<IOBuf> batch;
  std::vector<IOBuf*> pointers;
  while (true) {
    bool idle = false;
    bool closed = false;
    {
      std::lock_guard<AdaptiveMutex> lock(mu_);
      if (!inbox_.empty()) {
        while (!inbox_.empty() && batch.size() < batch_max) {
          batch.push_back(std::move(inbox_.front()));
          inbox_.pop_front();
        }
      } else if (idle_pending_) {
        idle_pending_ = false;
        idle = true;
      } else if (close_pending_) {
        close_pending_ = false;
        closed = true;
      } else {
        consumer_running_ = false;
        return;
      }
    }
    if (!batch.empty()) {
      int64_t bytes = 0;
      pointers.clear();
      for (IOBuf& message : batch) {
        bytes += static_cast<int64_t>(message.length());
        pointers.push_back(&message);
      }
      if (handler != nullptr) handler->on_received_messages(id_, pointers.data(), pointers.size());
      batch.clear();
      std::lock_guard<AdaptiveMutex> lock(mu_);
      local_consumed_ += bytes;
      if (state_ == kOpen && remote_need_feedback_) {
        conn_->WriteFeedback(remote_id_, static_cast<int64_t>(id_), local_consumed_);
      }
    } else if (idle) {
      if (handler != nullptr) handler->on_idle_timeout(id_);
    } else if (closed) {
      TimerThread::TaskId timer;
      std::function<void()> finished;
      {
        std::lock_guard<AdaptiveMutex> lock(mu_);
        finished = std::move(on_finished_);
        timer = idle_timer_;
        idle_timer_ = 0;
        inbox_.clear();
        conn_.reset();
        keepalive_.reset();
      }
      if (timer != 0) Runtime::Get().timer().Unschedule(timer);
      // Nothing of the handler is touched after this: it may delete itself.
      if (handler != nullptr) handler->on_closed(id_);
      StreamRegistry::Get().Remove(id_);
      if (finished) finished();
      return;  // consumer_running_ stays set: nothing runs after on_closed
    }
  }
}

void Stream::StartIdleTimerLocked(TimerThread::Clock::time_point when) {
  std::weak_ptr<Stream> weak = shared_from_this();
  idle_timer_ = Runtime::Get().timer().Schedule(
      [weak] {
        if (auto self = weak.lock()) self->OnIdleTimer();
      },
      when);
}

void Stream::OnIdleTimer() {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  idle_timer_ = 0;
  if (state_ == kClosed) return;
  auto now = TimerThread::Clock::now();
  auto period = std::chrono::milliseconds(options_.idle_timeout_ms);
  if (now - last_received_ >= period) {
    idle_pending_ = true;
    ScheduleConsumerLocked();
    // Counted anew, so that the callback repeats every period while nothing arrives.
    last_received_ = now;
  }
  StartIdleTimerLocked(last_received_ + period);
}

bool HandleStreamFrame(Connection* conn, StreamFrameMeta* meta, IOBuf* payload) {
  if (!KnownFrameType(meta->frame_type())) return false;
  std::shared_ptr<Stream> stream = StreamRegistry::Get().Find(static_cast<StreamId>(meta->stream_id()));
  if (stream != nullptr && StreamRegistry::Get().BoundTo(stream->id()) == conn->id()) {
    return stream->OnFrame(conn, *meta, payload);
  }
  // Unknown here: data is answered with RST so that the sender closes its end; control frames are
  // dropped (answering them could ping-pong).
  if (meta->frame_type() == FRAME_TYPE_DATA && meta->has_source_stream_id() &&
      meta->source_stream_id() >= 0) {
    ResetPeer(conn, meta->source_stream_id(), meta->stream_id());
  }
  return true;
}

void CloseStreamsOfConnection(uint64_t conn_id) {
  for (auto& stream : StreamRegistry::Get().TakeConnection(conn_id)) stream->OnConnectionClosed();
}

}  // namespace internal

using internal::StreamRegistry;

int StreamCreate(StreamId* request_stream, Controller& cntl, const StreamOptions* options) {
  if (cntl.request_stream_ != INVALID_STREAM_ID) {
    RPC_LOG_LIMITED(ERROR) << "StreamCreate: the controller carries stream " << cntl.request_stream_ << " already";
    return -1;
  }
  auto stream = StreamRegistry::Get().Create(options != nullptr ? *options : StreamOptions());
  cntl.request_stream_ = stream->id();
  if (request_stream != nullptr) *request_stream = stream->id();
  return 0;
}

int StreamAccept(StreamId* response_stream, Controller& cntl, const StreamOptions* options) {
  if (!cntl.has_remote_stream_ || !cntl.server_conn_) {
    RPC_LOG_LIMITED(ERROR) << "StreamAccept: the request carries no stream";
    return -1;
  }
  if (cntl.accepted_stream_ != INVALID_STREAM_ID) {
    RPC_LOG_LIMITED(ERROR) << "StreamAccept: the stream was accepted already";
    return -1;
  }
  int max_streams = __atomic_load_n(&FLAGS_rpc_max_streams_per_connection, __ATOMIC_RELAXED);
  // The server's Join waits for this stream's on_closed: its handler usually belongs to a service.
  // Counted before the stream exists, as the connection's close may end it at once.
  Server* server = cntl.server_;
  std::function<void()> on_finished;
  if (server != nullptr) {
    server->StreamAccepted();
    on_finished = [server] { server->StreamFinished(); };
  }
  auto stream = StreamRegistry::Get().CreateBound(options != nullptr ? *options : StreamOptions(),
                                                  cntl.server_conn_->id(),
                                                  static_cast<size_t>(std::max(max_streams, 0)),
                                                  std::move(on_finished));
  if (stream == nullptr) {
    if (server != nullptr) server->StreamFinished();
    RPC_LOG_LIMITED(WARNING) << "StreamAccept: " << cntl.server_conn_->remote_side() << " has "
                             << max_streams << " streams open already (rpc_max_streams_per_connection)";
    return -1;
  }
  stream->BindAccepted(cntl.server_conn_, cntl.remote_stream_id_, cntl.remote_need_feedback_);
  cntl.accepted_stream_ = stream->id();
  if (response_stream != nullptr) *response_stream = stream->id();
  return 0;
}

int StreamWrite(StreamId stream_id, const IOBuf& message) {
  auto stream = StreamRegistry::Get().Find(stream_id);
  return stream == nullptr ? EINVAL : stream->Write(message);
}

int StreamWait(StreamId stream_id, const timespec* due_time) {
  auto stream = StreamRegistry::Get().Find(stream_id);
  return stream == nullptr ? EINVAL : stream->Wait(due_time);
}

int StreamClose(StreamId stream_id) {
  auto stream = StreamRegistry::Get().Find(stream_id);
  if (stream == nullptr) return EINVAL;
  stream->Close();
  return 0;
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
