// Helpers for the long-lived gRPC streams of the etcd backend (lease keep-alive, watch, leader
// observation): posting one stream operation through a call window, the pause before a failed stream is
// replaced, and the set of open streams that shutdown cancels so that the owner's completion queue can
// drain.
//
// Threading contract:
// - PostStreamOp may be called from any thread; the operation's handler runs on the window's
//   completion thread. It never starts anything on a closed window. An operation's call is registered
//   only once its handlers are set and, for an opening, the stream's call object is made: the
//   completion thread sees both through the registry's locks (the queue's own hand-over is not one a
//   race checker can see), the call object for the operations its handlers then post.
// - StreamSet may be used from any thread. CancelAll() makes every registered stream, and every stream
//   registered later, cancelled: each of their pending operations then completes with ok cleared.
// - An EtcdStream is held by shared pointer by its owner and by the handler of every operation posted
//   on it, so the stream object (which lives in memory owned by its context) is destroyed only after
//   its last operation has completed, and always before its context.
#pragma once

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/coordinator/etcd/etcd_async_call.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {

class StreamSet;

// The part common to every stream: its context, and its entry in the owner's StreamSet. Derived
// classes declare the stream object itself, which is destroyed before this base and so before the
// context.
class EtcdStream {
 public:
  EtcdStream() = default;
  EtcdStream(const EtcdStream&) = delete;
  EtcdStream& operator=(const EtcdStream&) = delete;
  virtual ~EtcdStream();

  grpc::ClientContext* context() { return &context_; }

 private:
  friend class StreamSet;

  grpc::ClientContext context_;
  std::shared_ptr<StreamSet> set_;  // set once by StreamSet::Add
  uint64_t set_id_ = 0;
};

// The streams an object has open. Shared by the owner and by its streams.
class StreamSet : public std::enable_shared_from_this<StreamSet> {
 public:
  StreamSet() = default;
  StreamSet(const StreamSet&) = delete;
  StreamSet& operator=(const StreamSet&) = delete;

  // Registers stream before anything is started on it. False when the set is cancelled already; the
  // stream is then cancelled at once, so whatever is started on it ends promptly.
  bool Add(EtcdStream* stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    stream->set_ = shared_from_this();
    stream->set_id_ = ++last_id_;
    streams_.emplace(stream->set_id_, stream);
    if (cancelled_) {
      stream->context_.TryCancel();
      return false;
    }
    return true;
  }

  // Cancels every stream, now and from now on.
  void CancelAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    for (auto& entry : streams_) entry.second->context_.TryCancel();
  }

  bool cancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_.size();
  }

 private:
  friend class EtcdStream;

  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.erase(id);
  }

  mutable std::mutex mutex_;
  // Protected by mutex_. A stream removes itself in its destructor, so no entry dangles.
  uint64_t last_id_ = 0;
  std::unordered_map<uint64_t, EtcdStream*> streams_;
  bool cancelled_ = false;
};

inline EtcdStream::~EtcdStream() {
  if (set_) set_->Remove(set_id_);
}

// Posts one operation of a stream on `call`, whose id call_id came from ReserveCallId: its handlers
// become on_ok (the queue reports the operation with ok set) and on_fail (ok cleared); then, under the
// window's start gate, prepare() runs when given (an opening makes the stream's call object there), the
// call is registered and start(tag) runs. False, with nothing prepared, registered or posted and
// neither handler run, once the window is closed.
template <typename Stub>
bool PostStreamOpOnCall(AsyncCallWindow<Stub>* window, uint64_t call_id, const std::shared_ptr<AsyncCall>& call,
                        std::function<void()> on_ok, std::function<void()> on_fail,
                        const std::function<void(void* tag)>& start, const std::function<void()>& prepare = nullptr) {
  call->on_success = std::move(on_ok);
  call->on_failure = std::move(on_fail);
  void* tag = AsyncCallWindow<Stub>::Tag(call_id);
  return window->StartIfOpen([&] {
    if (prepare) prepare();
    window->RegisterCall(call_id, call);
    start(tag);
  });
}

// The pause before a stream is opened again after `failures` failures in a row (1 for the first):
// `first`, doubling with each further failure, never above `max`.
inline std::chrono::milliseconds ReplacementPause(int failures, std::chrono::milliseconds first,
                                                  std::chrono::milliseconds max) {
  std::chrono::milliseconds pause = first;
  for (int i = 1; i < failures && pause < max; ++i) pause *= 2;
  return std::min(pause, max);
}

// PostStreamOpOnCall on a call of a new id.
template <typename Stub>
bool PostStreamOp(AsyncCallWindow<Stub>* window, std::function<void()> on_ok, std::function<void()> on_fail,
                  const std::function<void(void* tag)>& start, const std::function<void()>& prepare = nullptr) {
  const uint64_t call_id = window->ReserveCallId();
  return PostStreamOpOnCall(window, call_id, std::make_shared<AsyncCall>(), std::move(on_ok), std::move(on_fail),
                            start, prepare);
}

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
