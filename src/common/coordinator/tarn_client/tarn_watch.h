// TarnWatch: key watches of the native coordinator backend, with cancel, list and notify.
//
// A watch (key, cookie) is served by one stream to the index server of the key's slot. Every value the
// server pushes becomes a task on the service stub's queue; the task runs the watcher's callback on the
// thread that calls Client::Completion and sends the callback's code back as the acknowledgement. When
// the stream closes, the watch is registered again in the background (retry_flag set), attempts at least
// the retry spacing apart; after the retry window without a working stream the callback is called once
// with -13327 and an empty event and the watch is dropped. A cancelled watch, and every watch of a
// destroyed TarnWatch, ends without a callback: their queued tasks are dropped when they come up.
//
// NotifyKeyWatcher sends a value to every watcher of a key and polls the server for their
// acknowledgements; its callback runs (once, after a success) through the task queue as well.
//
// Threading: WatchKey, CancelWatch, ListWatch and NotifyKeyWatcher block the calling thread for their
// calls (and, for list and notify, their back-off sleeps). The shared state lives in TarnWatchCore,
// which queued tasks and stream handlers reach through weak references. Destroying a TarnWatch
// closes its streams and waits (up to 5 s) until their handlers have run for the last time.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/coordinator/client.h"
#include "common/coordinator/tarn_client/brpc_utils.h"
#include "common/coordinator/tarn_client/tarn_stub.h"

namespace tarnrpcpb {
class NotifyKeyRequest;
class NotifyKeyResponse;
class WatchKeyResponse;
}  // namespace tarnrpcpb

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace tarnclient {

class TarnWatchCore : public std::enable_shared_from_this<TarnWatchCore> {
 public:
  explicit TarnWatchCore(std::shared_ptr<TarnServiceStub> stub)
      : stub_(std::move(stub)), watch_table_(std::make_shared<WatchTable>()) {}
  TarnWatchCore(const TarnWatchCore&) = delete;
  TarnWatchCore& operator=(const TarnWatchCore&) = delete;

  Error WatchKey(const std::string& key, const std::string& cookie, WatchKeyCallback callback, void* arg);
  Error CancelWatch(const std::string& key, const std::string& cookie);
  Error ListWatch(const std::string& key, std::vector<std::string>* cookies);
  Error NotifyKeyWatcher(const std::string& key, const void* value, int value_length, WatchEvent::EventType type,
                         NotifyKeyWatcherCallback callback, void* arg);
  // Forgets every watch and closes their streams, and waits (a few seconds at most) until the streams'
  // handlers are gone; their contexts end without callbacks.
  void Shutdown();

  // The next back-off pause of notify and list: the first pause, then the longer one for good.
  std::chrono::milliseconds Backoff(std::chrono::milliseconds* interval) const;

  const std::shared_ptr<WatchTable>& watch_table() const { return watch_table_; }
  const std::shared_ptr<StreamTracker>& stream_tracker() const { return streams_; }
  // Bytes of pushed values that wait in the task queue for Completion.
  int64_t queued_event_bytes() const { return queued_event_bytes_.load(); }

 private:
  common::Error WatchKeyInternal(const WatchContextPtr& context);
  void WatchKeyInternalAsync(const WatchContextPtr& context);
  static void HandleWatchKeyInternalAsync(std::weak_ptr<TarnWatchCore> weak, rpc::Controller* cntl,
                                          tarnrpcpb::WatchKeyResponse* response, uint64_t stream_id,
                                          WatchContextPtr context);
  void RetryWatch(const WatchContextPtr& context, int code);
  // Runs a delivered value or a closed stream's report (Completion thread).
  void RunCallbackTask(uint64_t stream_id, const WatchContextPtr& context, int code, const WatchEvent& event,
                       uint64_t seq);
  void SendNewValueAck(uint64_t stream_id, const WatchContextPtr& context, uint64_t seq, int callback_code);
  // Whether `context` is still the registered watch of its key and cookie.
  bool IsRegistered(const WatchContextPtr& context) const;
  void EraseIfOwned(const WatchContextPtr& context);
  WatchStreamCallback MakeStreamCallback();

  // The record a push from a task writes while the queue is full: a retry (of a closed stream, or
  // deferred), a retry after no stream could be made, a notify outcome.
  enum class PushRecord { kRetry, kRetryNoStream, kNotify };
  // Queues `fn`. From a task or an application thread: runs queued tasks in place while the queue is
  // full. From a stream thread: waits for room (the caller of Completion makes it).
  void PushFromTask(std::function<void()> fn, PushRecord record, const std::string& key,
                    const std::string& cookie = std::string());
  static void PushFromStream(const std::weak_ptr<TarnWatchCore>& weak, std::function<void()> fn,
                             const std::string& key, const std::string& cookie, int64_t bytes);

  common::Error NotifyKeyWatcherInternal(int slot, const std::string& key, const tarnrpcpb::NotifyKeyRequest* request,
                                         tarnrpcpb::NotifyKeyResponse* response);
  common::Error GetNotifyKeyWatcherResult(int slot, const std::string& key, uint64_t seq, int* status,
                                          std::vector<NotifyResult>* results);

  const std::shared_ptr<TarnServiceStub> stub_;
  const std::shared_ptr<WatchTable> watch_table_;  // guarded by WatchTableLock()
  const std::shared_ptr<StreamTracker> streams_ = std::make_shared<StreamTracker>();
  // Set by Shutdown: stream handlers waiting for room in the task queue give up.
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> next_watch_id_{0};
  // Bytes of delivered values whose tasks wait in the queue.
  std::atomic<int64_t> queued_event_bytes_{0};
};

class TarnWatch : public Watcher {
 public:
  explicit TarnWatch(std::shared_ptr<TarnServiceStub> stub)
      : core_(std::make_shared<TarnWatchCore>(std::move(stub))) {}
  ~TarnWatch() override;
  TarnWatch(const TarnWatch&) = delete;
  TarnWatch& operator=(const TarnWatch&) = delete;

  // The etcd-style watches are not offered: -1, and -11003 "Not Support".
  int64_t Watch(const Slice<unsigned char>& key, std::function<void(WatchResult)> callback,
                std::vector<OpOption> options) override;
  Error Close(int64_t watch_id) override;
  Error Close() override;

  Error WatchKey(const std::string& key, const std::string& cookie, WatchKeyCallback callback, void* arg) override {
    return core_->WatchKey(key, cookie, callback, arg);
  }
  Error CancelWatch(const std::string& key, const std::string& cookie) override {
    return core_->CancelWatch(key, cookie);
  }
  Error ListWatch(const std::string& key, std::vector<std::string>* cookies) override {
    return core_->ListWatch(key, cookies);
  }
  Error NotifyKeyWatcher(const std::string& key, const void* value, int value_length, WatchEvent::EventType type,
                         NotifyKeyWatcherCallback callback, void* arg) override {
    return core_->NotifyKeyWatcher(key, value, value_length, type, callback, arg);
  }

  TarnWatchCore* core() const { return core_.get(); }

 private:
  std::shared_ptr<TarnWatchCore> core_;
};

}  // namespace tarnclient
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
