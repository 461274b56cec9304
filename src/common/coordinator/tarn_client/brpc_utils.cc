// Watch stream functions and the stream's input handler.
#include "common/coordinator/tarn_client/brpc_utils.h"

#include <errno.h>
#include <time.h>

#include <mutex>
#include <vector>

#include "common/error.h"
#include "common/log/bytes_for_log.h"
#include "service_rpc.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace tarnclient {

// Runs the client end of a watch stream from creation to teardown. Incoming messages reach
// WatchStreamReceiver, which turns data messages into WatchEvents for its callback and answers
// idle periods with heartbeats sent through BrpcStreamWrite. A closed stream ends in on_closed,
// which hands a still registered watch to the callback with an error code and then deletes the
// receiver. The receiver's destructor takes the stream out of the StreamTracker, and the last
// removal wakes CloseAllAndWait.
void StreamTracker::Add(uint64_t stream_id) {
  std::lock_guard<std::mutex> lock(mu_);
  streams_.insert(stream_id);
}

void StreamTracker::Remove(uint64_t stream_id) {
  std::lock_guard<std::mutex> lock(mu_);
  // Wakes waiters only when this call removed the last id; removing an unknown id notifies nobody.
  if (streams_.erase(stream_id) > 0 && streams_.empty()) gone_.notify_all();
}

size_t StreamTracker::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.size();
}

bool StreamTracker::CloseAllAndWait(std::chrono::milliseconds timeout) {
  std::vector<uint64_t> closing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The ids are copied so that StreamClose runs without mu_, which a receiver's destructor needs
    // in Remove. A stream added after this copy is not closed here, yet the wait below still
    // counts it.
    closing.assign(streams_.begin(), streams_.end());
  }
  // Streams still waiting for their call's reply close too; the runtime resets the server's end.
  for (uint64_t stream_id : closing) rpc::StreamClose(stream_id);
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is tested before sleeping, so an empty tracker returns true at once. False means
  // that the time ran out while receivers still existed.
  return gone_.wait_for(lock, timeout, [this] { return streams_.empty(); });
}

SharedSpinLock& WatchTableLock() {
  // Built on first use, which C++ makes thread-safe, so the lock does not depend on the
  // initialization order of other statics.
  static SharedSpinLock lock;
  return lock;
}

int BrpcStreamCreate(uint64_t& stream_id, rpc::Controller& cntl, rpc::StreamInputHandler* handler,
                     std::chrono::milliseconds idle) {
  rpc::StreamOptions options;
  options.min_buf_size = 1048576;
  options.max_buf_size = 2097152;
  options.idle_timeout_ms = static_cast<long>(idle.count());
  options.messages_in_batch = 128;
  options.handler = handler;
  rpc::StreamId id = 0;
  const int rc = rpc::StreamCreate(&id, cntl, &options);
  // On failure the caller's stream_id keeps its old value.
  if (rc == 0) stream_id = id;
  return rc;
}

int BrpcStreamWrite(uint64_t stream_id, const rpc::IOBuf& message) {
  int rc = rpc::StreamWrite(stream_id, message);
  if (rc == 0) return 0;
  // EAGAIN means the stream is full for now and is worth a wait; other codes give the stream up.
  if (rc != EAGAIN) {
    TARN_LOG(indexclient_logger, error) << "watch key write timeout_idle stream=" << stream_id
                                        << " failed, stream_Id is invalied or stream has been closed";
    rpc::StreamClose(stream_id);
    return -error::kKvInvalidBrpcStreamId;
  }
  TARN_LOG(indexclient_logger, warning) << "Stream=" << stream_id
                                        << " has to wait until this stream is available or error happened";
  timespec due;
  clock_gettime(CLOCK_REALTIME, &due);
  // StreamWait takes an absolute time, so 200 ms are added to the current clock. With tv_nsec at
  // 900000000 the sum is 1100000000, which carries to one more second and 100000000 ns. One carry
  // is enough, as the sum stays below two seconds.
  due.tv_nsec += 200 * 1000000L;
  if (due.tv_nsec >= 1000000000L) {
    due.tv_sec += 1;
    due.tv_nsec -= 1000000000L;
  }
  rc = rpc::StreamWait(stream_id, &due);
  if (rc == EINVAL) {
    TARN_LOG(indexclient_logger, error) << "another side closed stream, ready to close stream=" << stream_id;
    rpc::StreamClose(stream_id);
    return -error::kKcWatchKeyClosed;
  }
  if (rc == ETIMEDOUT) {
    TARN_LOG(indexclient_logger, error) << "stream=" << stream_id << " waited too long, ready to close";
    rpc::StreamClose(stream_id);
    return -error::kKcKvclientTimeout;
  }
  if (rc != 0) {
    TARN_LOG(indexclient_logger, error) << "unexpected error, code is:" << -error::kKcNotSupportedByTheClientType;
    return -error::kKcNotSupportedByTheClientType;
  }
  // The wait only reported room; the message has not been sent yet. It is tried just once more, so
  // a call waits for room at most about 200 ms.
  rc = rpc::StreamWrite(stream_id, message);
  if (rc != 0) {
    // Room came and went again: the peer is not reading. Give the stream up rather than wait on.
    TARN_LOG(indexclient_logger, error) << "write after wait failed, stream=" << stream_id << " rc=" << rc;
    rpc::StreamClose(stream_id);
    return rc == EAGAIN ? -error::kKcKvclientTimeout : -error::kKvInvalidBrpcStreamId;
  }
  TARN_LOG(indexclient_logger, info) << "write operation finally success after wait, stream=" << stream_id;
  return 0;
}

WatchStreamReceiver::~WatchStreamReceiver() {
  // tracked_ is still kNoStream when Track was never called, and then there is nothing to remove.
  if (tracked_ != kNoStream) tracker_->Remove(tracked_);
}

void WatchStreamReceiver::Track(uint64_t stream_id) {
  tracked_ = stream_id;
  tracker_->Add(stream_id);
}

int WatchStreamReceiver::on_received_messages(rpc::StreamId id, rpc::IOBuf* const messages[], size_t size) {
  for (size_t i = 0; i < size; ++i) {
    // Refilled before parsing, so even a message that is dropped below counts as a sign of life
    // from the peer.
    heartbeat_credits_ = kHeartbeatCredits;
    tarnrpcpb::WatchKeyMessage message;
    if (!rpc::ParseFromIOBuf(&message, *messages[i])) {
      // Not ours to guess at: no callback and no acknowledgement.
      TARN_LOG_LIMIT(indexclient_logger, error, 1, 10)
          << "stream id: " << id << " dropped a message that does not parse, length=" << messages[i]->size();
      continue;
    }
    switch (message.type()) {
      case tarnrpcpb::MESSAGE_DATA: {
        TARN_LOG(indexclient_logger, info)
            << "stream id: " << id << " received notify value, key=" << common::BytesForLog(message.key());
        WatchEvent event;
        switch (message.event_type()) {
          case tarnrpcpb::EVENT_PUT:
            event.type = WatchEvent::kPut;
            break;
          case tarnrpcpb::EVENT_DELETE:
            event.type = WatchEvent::kDelete;
            break;
          default:
            event.type = WatchEvent::kOther;
            break;
        }
        event.kv.key = Slice<unsigned char>(message.key().data(), static_cast<int>(message.key().size()));
        event.kv.value = Slice<unsigned char>(message.value().data(), static_cast<int>(message.value().size()));
        // A message carries a single key, so both pairs share it and only their values differ.
        event.prev_kv.key = event.kv.key;
        event.prev_kv.value =
            Slice<unsigned char>(message.pre_value().data(), static_cast<int>(message.pre_value().size()));
        if (callback_ctx_) callback_(id, callback_ctx_, 0, event, message.seq());
        break;
      }
      // Nothing left to do: the credits were already refilled at the top of the loop.
      case tarnrpcpb::MESSAGE_HEARTBEAT:
        break;
      default:
        TARN_LOG_LIMIT(indexclient_logger, error, 1, 10) << "unknown message type=" << message.type();
        break;
    }
  }
  return 0;
}

void WatchStreamReceiver::on_idle_timeout(rpc::StreamId id) {
  // Credits start at 2. Against a silent peer the first two idle periods each send a heartbeat (2
  // to 1, 1 to 0) and the third closes the stream; a message in between starts the count again.
  if (heartbeat_credits_ <= 0) {
    TARN_LOG(indexclient_logger, warning)
        << "miss heartbeat from key=" << common::BytesForLog(key_) << ", stream retry watch: " << id;
    rpc::StreamClose(id);
    return;
  }
  --heartbeat_credits_;
  tarnrpcpb::WatchKeyMessage heartbeat;
  heartbeat.set_type(tarnrpcpb::MESSAGE_HEARTBEAT);
  rpc::IOBuf buf;
  rpc::SerializeToIOBuf(heartbeat, &buf);
  const int rc = BrpcStreamWrite(id, buf);
  if (rc != 0) {
    TARN_LOG(indexclient_logger, error) << "hb message sent fail due to brpc error, stream=" << id << " , err=" << rc;
  }
}

void WatchStreamReceiver::on_closed(rpc::StreamId id) {
  TARN_LOG(indexclient_logger, info) << "stream close: cookie=" << cookie_ << " stream id: " << id
                                     << " callback_ctx_=" << callback_ctx_.get();
  bool registered = false;
  if (callback_ctx_) {
    std::lock_guard<SharedSpinLock> guard(WatchTableLock());
    auto found = watch_table_->find(WatchTableKey(key_, cookie_));
    // The same key and cookie may by now belong to a newer watch; comparing watch_id keeps this
    // stream's close from touching that entry.
    if (found != watch_table_->end() && found->second.watch_id == callback_ctx_->watch_id) {
      WatchEntry& entry = found->second;
      if (entry.registering) {
        // WatchKey is still deciding; it starts the re-watch itself when it succeeds.
        entry.broken = true;
      } else if (entry.stream_id == id || entry.stream_id == kNoStream) {
        // Also reached when the entry holds kNoStream, that is, when this stream closed before its
        // id was recorded. If the entry names a different stream, that one serves the watch and
        // this close changes nothing.
        entry.stream_id = kNoStream;
        entry.closed_stream = id;
        registered = true;
      }
    }
  }
  // The flag carries the decision out of the locked scope, so the callback runs without the watch
  // table lock.
  if (registered) {
    WatchContextPtr context = std::move(callback_ctx_);
    callback_(id, context, -error::kKcWatchKeyClosed, WatchEvent(), 0);
  }
  // Must stay last: the destructor leaves the tracker, which may release a thread waiting in
  // CloseAllAndWait, and no member may be used afterwards.
  delete this;
}

}  // namespace tarnclient
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
