// ClientCall: one call issued through a Channel, from serializing the request to running `done`.
//
// Whoever first marks the call done under its mutex (the response of the current attempt, the
// time-out, or the last connection failure) completes it; later events find it done and do nothing.
// Each attempt has its own correlation id, so a late response to an abandoned attempt is ignored.
// A completed asynchronous call runs its `done` on the worker pool, or on the event loop that read
// the response when that response was the last of its read; a synchronous caller waits on a futex,
// wakes up and finishes the call on its own thread.
//
// A call whose controller handed out a call id is listed by that id until its completion has run, so
// that CancelCall can find it: cancelling marks it done like any other event, and the cancelling
// thread runs the completion itself (or, for a synchronous call, waits for the caller's wake-up to
// finish); when another event marked it done first, the canceller waits until that completion is over.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <chrono>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rpc/channel.h"
#include "rpc/client_socket.h"
#include "rpc/controller.h"
#include "rpc/iobuf.h"
#include "rpc/stream_impl.h"
#include "rpc/timer_thread.h"
#include "rpc/worker_pool.h"
#include "rpc_meta.pb.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace internal {

// What a channel shares with its calls; calls keep it alive past the channel.
struct ChannelCore {
  EndPoint server;
  ChannelOptions options;
  std::shared_ptr<SocketGroup> group;  // null for short connections
};

class ClientCall : public std::enable_shared_from_this<ClientCall> {
 public:
  static void Start(std::shared_ptr<ChannelCore> core, const google::protobuf::MethodDescriptor* method,
                    Controller* cntl, const google::protobuf::Message* request,
                    google::protobuf::Message* response, google::protobuf::Closure* done);

  // CancelCall.
  static bool Cancel(uint64_t call_id);

  // From the connection of attempt `cid`.
  void OnResponse(uint64_t cid, Connection* conn, RpcMeta* meta, IOBuf* payload);
  void OnConnectionFailed(uint64_t cid, int error, const std::string& reason);

  ClientCall(std::shared_ptr<ChannelCore> core, Controller* cntl, google::protobuf::Message* response,
             google::protobuf::Closure* done);
  ClientCall(const ClientCall&) = delete;
  ClientCall& operator=(const ClientCall&) = delete;

 private:
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<ClientSocket> GetSocket();
  // Sends the request on a fresh attempt, retrying at once while connections fail; may complete the
  // call. Called with mu_ held (released before completing).
  void IssueLocked(std::unique_lock<std::mutex>* lock);
  // Handles a failed attempt: retries when allowed, else completes. Called with mu_ held.
  void RetryOrFailLocked(std::unique_lock<std::mutex>* lock, int error, const std::string& reason);
  void OnTimeout();
  // Marks done under mu_ and records the outcome; `lock` is released on return.
  // `here`: an asynchronous call's completion runs on this thread before the return (cancel).
  void CompleteLocked(std::unique_lock<std::mutex>* lock, int error, const std::string& text,
                      bool from_timer = false, bool here = false);
  // Fills the controller and the response and runs `done` (or wakes the synchronous caller).
  void Finish();
  // After the completion has run: the call leaves the table of cancellable calls and a waiting
  // canceller goes on. Nothing for a call without a call id.
  void Completed();
  // A canceller's wait for Completed.
  void WaitCompleted();

  // Runs Finish as a worker task; holds the call until then.
  class FinishTask final : public PoolTask {
   public:
    void Run() override {
      std::shared_ptr<ClientCall> call = std::move(call_);
      call->Finish();
      call->Completed();
    }
    std::shared_ptr<ClientCall> call_;
  };

  // Constant after construction.
  const std::shared_ptr<ChannelCore> core_;
  std::shared_ptr<Stream> stream_;  // created with StreamCreate for this call, if any
  Controller* const cntl_;
  google::protobuf::Message* const response_;
  google::protobuf::Closure* const done_closure_;
  RpcMeta meta_;     // request meta without correlation id
  IOBuf message_;    // the serialized request
  IOBuf attachment_;
  bool has_deadline_ = false;
  Clock::time_point deadline_;
  int64_t timeout_ms_ = 0;
  uint64_t call_id_ = 0;  // the controller's call id, when it was asked for one

  // Protected by mu_.
  std::mutex mu_;
  bool done_ = false;
  bool got_response_ = false;
  uint64_t attempt_cid_ = 0;
  int retries_left_ = 0;
  std::shared_ptr<ClientSocket> socket_;
  TimerThread::TaskId timer_id_ = 0;
  // The outcome, written once by whoever completed the call.
  int error_code_ = 0;
  std::string error_text_;
  IOBuf response_payload_;
  IOBuf response_attachment_;
  EndPoint remote_side_;
  EndPoint local_side_;
  TimerThread::TaskId pending_timer_ = 0;  // to cancel in Finish

  FinishTask finish_task_;  // used once, by whoever completed an asynchronous call

  // 1 once the outcome is recorded: the synchronous caller sleeps on this futex word until then.
  std::atomic<uint32_t> finished_{0};
  // 1 once the completion has run (calls with a call id only): cancellers wait on this futex word.
  std::atomic<uint32_t> completed_{0};
  std::atomic<uint32_t> cancel_waiters_{0};
};

}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
