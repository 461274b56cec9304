// EtcdWatcher: the watch interface of the etcd backend (service etcdserverpb.Watch). One watcher
// carries all its watches on one bidirectional stream and routes every response to its watch by the
// watch id, which the watcher chooses itself: the call id of the write that first creates the watch
// (the stream's open and first read come first, so a new watcher's first watch is 3).
//
// Watch records the watch before its create request is sent and returns its id once etcd has
// confirmed the creation (-1 when the stream cannot be opened, etcd refuses the watch or does not
// confirm it within the call deadline; the watch is then forgotten). Every response that carries
// events is handed to the watch's callback, converted, one call per response, in stream order. When the stream breaks, a new one is opened a second later (and again every second
// until one opens) and every watch is created again from the revision after the last event delivered
// to it, or, before any delivery, after the revision at which etcd created it (or from its own start
// revision when it named one): across a broken stream no event is lost and none is delivered twice.
// The callbacks are not told of the break.
//
// When the history a watch follows is gone (etcd compacted the revisions it was to deliver, or a
// resumed watch finds etcd at a revision below what it has delivered, as after a restart with an
// empty data directory), the watcher creates the watch again from etcd's current revision and hands
// the callback one delivery with `reset` set (error 11908, see WatchResult) before any event of the
// new history; the caller then reads its range again at the reset's revision. A new history that has
// already grown past the delivered revision when the watch resumes cannot be told from the old one.
//
// Threading contract: Watch and Close may be called from any thread, also from inside a callback
// (there they do not wait for etcd's confirmation). Callbacks run one at a time on the watcher's
// completion thread and must not block for long. The stream reopening runs on a small executor, after a
// pause measured on the watcher's clock. Destruction cancels the watches and the stream, drains the queue and joins the threads
// without waiting for etcd.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_async_call.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_stream.h"
#include "common/executor.h"
#include "etcd_rpc.grpc.pb.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {

class EtcdWatcher : public Watcher {
 public:
  using WatchStub = etcdserverpb::Watch::Stub;
  using WatchWindow = AsyncCallWindow<WatchStub>;
  using WatchCallback = std::function<void(WatchResult)>;

  // Pause before a broken stream is reopened, and between failed reopenings.
  static constexpr std::chrono::milliseconds kReconnectPause{1000};

  // The pause before a reopening is measured on `clock`; tests pass a FakeClock.
  EtcdWatcher(std::unique_ptr<WatchStub> stub, std::shared_ptr<AuthToken> token,
              std::shared_ptr<Clock> clock = Clock::Real());
  EtcdWatcher(const EtcdWatcher&) = delete;
  EtcdWatcher& operator=(const EtcdWatcher&) = delete;
  ~EtcdWatcher() override;

  // Watches key (options: WithPrefix, WithRange, WithRev, WithPrevKV, WithFilterPut, ...). Returns the
  // watch id, or -1. An empty callback is refused (-1).
  int64_t Watch(const Slice<unsigned char>& key, WatchCallback callback,
                std::vector<OpOption> options) override;
  // Forgets the watch and asks etcd to cancel it. Success also for an unknown id; the write's failure
  // otherwise.
  Error Close(int64_t watch_id) override;
  // Close for every watch; always success.
  Error Close() override;

  // The native backend's key-watch operations: code -1 "Not Support".
  Error WatchKey(const std::string& key, const std::string& watcher_id, WatchKeyCallback callback,
                 void* context) override;
  Error CancelWatch(const std::string& key, const std::string& watcher_id) override;
  Error ListWatch(const std::string& key, std::vector<std::string>* watcher_ids) override;
  Error NotifyKeyWatcher(const std::string& key, const void* data, int length, WatchEvent::EventType type,
                         NotifyKeyWatcherCallback callback, void* context) override;

  // Watches recorded (for tests and diagnostics).
  size_t WatchCount() const;

 private:
  struct WatchClient;
  struct WatchStream;
  struct PendingWrite;
  enum class StreamState { kNone, kOpening, kOpen, kBroken };

  // Opens a new stream (state kOpening is set by the caller).
  void OpenStream();
  void OnStreamOpened(const std::shared_ptr<WatchStream>& stream);
  void OnStreamFailed(const std::shared_ptr<WatchStream>& stream, const Error& error);
  void PostRead(const std::shared_ptr<WatchStream>& stream);
  void OnResponse(const std::shared_ptr<WatchStream>& stream);
  void PostFinish(const std::shared_ptr<WatchStream>& stream);
  // Queues a write on stream; done(ok) runs on the completion thread once it is written or failed.
  // The write goes out under `call` (registered under call_id) when given, else under a new call.
  // Requires mutex_.
  void QueueWrite(const std::shared_ptr<WatchStream>& stream, etcdserverpb::WatchRequest request,
                  std::function<void(bool)> done, std::shared_ptr<AsyncCall> call = nullptr, uint64_t call_id = 0);
  // Unregisters the call reserved for a write that will not be sent; returns its done.
  std::function<void(bool)> DropWrite(PendingWrite* write);
  // Gives a new watch its id: a call id reserved for its first create request, which is the watch
  // id; records the watch. Requires mutex_.
  void Name(const std::shared_ptr<WatchClient>& watch);
  // Queues the create request of a recorded watch, on its reserved call for the first one. Requires
  // mutex_.
  void QueueCreate(const std::shared_ptr<WatchStream>& stream, WatchClient* watch);
  // Drops the call of a watch's first create request, if still held (never posted). Requires mutex_.
  void DropFirstWrite(WatchClient* watch);
  void StartNextWrite(const std::shared_ptr<WatchStream>& stream);  // requires mutex_
  void OnWriteDone(const std::shared_ptr<WatchStream>& stream, bool ok);
  // The create request of a watch, resuming after what it has delivered (from etcd's current
  // revision while it is resetting). Requires mutex_.
  etcdserverpb::WatchRequest CreateRequest(const WatchClient& watch) const;
  // Starts the reset of a watch whose history is gone: cancels it on etcd's side and creates it
  // again from the current revision. Requires mutex_.
  void BeginReset(const std::shared_ptr<WatchStream>& stream, WatchClient* watch, int64_t compact_revision,
                  std::string reason);
  void ScheduleReconnect();  // requires mutex_
  void Reconnect();
  // Sends the cancel of watch_id when a stream is open; waits for the write unless told not to.
  Error SendCancel(int64_t watch_id, bool wait);
  bool OnCompletionThread() const { return std::this_thread::get_id() == completion_thread_.get_id(); }

  // Constant after construction.
  const std::shared_ptr<WatchWindow> call_window_;
  const std::shared_ptr<AuthToken> auth_token_;
  const std::shared_ptr<StreamSet> streams_;

  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;
  // Protected by mutex_.
  std::map<int64_t, std::shared_ptr<WatchClient>> watches_;
  // New watches of callers waiting for the stream to open; they are named once it is.
  std::vector<std::shared_ptr<WatchClient>> unnamed_;
  std::shared_ptr<WatchStream> stream_;  // the current stream, if any
  StreamState state_ = StreamState::kNone;
  bool reconnect_scheduled_ = false;

  std::unique_ptr<Executor> executor_;
  std::thread completion_thread_;
};

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
