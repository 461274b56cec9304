// The client end of a key watch's stream (native coordinator backend): stream creation and writes with
// their failure codes, the watch table shared by a TarnWatch and its receivers, and WatchStreamReceiver,
// the stream's input handler. The messages on the stream are described in docs/tarn_watch_stream.md.
//
// Threading: a receiver's three handlers run on the RPC runtime's workers, one at a time per stream.
// The watch table is guarded by the one process-wide WatchTableLock(), held only around table look-ups
// and changes (never across a call, a stream operation, a callback or a queue push).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/coordinator/client.h"
#include "common/shared_spin_lock.h"
#include "rpc/controller.h"
#include "rpc/iobuf.h"
#include "rpc/stream.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace tarnclient {

class TarnWatchCore;

constexpr uint64_t kNoStream = UINT64_MAX;

// One registered watch, under the key "<key>|<cookie>".
struct WatchEntry {
  uint64_t stream_id = kNoStream;  // the stream serving the watch; kNoStream while it is re-established
  uint64_t watch_id = 0;           // the WatchKeyCallbackContext it belongs to
  bool registering = true;         // WatchKey has not finished yet
  bool broken = false;             // the stream closed while WatchKey was still registering
  // The last stream whose close handed the watch to a retry. A re-watch's stream can close before its
  // reply has been handled; that reply must not record the dead stream (nothing would retry it again).
  uint64_t closed_stream = kNoStream;
};
using WatchTable = std::unordered_map<std::string, WatchEntry>;

// The watch streams of one TarnWatch whose input handlers still exist. The runtime runs a handler's
// last callbacks (on_closed at least) on its workers some time after the stream was closed, so
// destroying a TarnWatch closes its streams and waits for them here: otherwise they would run after
// their owner, and at process exit after the statics they use (the logging core) were destroyed.
class StreamTracker {
 public:
  void Add(uint64_t stream_id);
  void Remove(uint64_t stream_id);
  size_t size() const;
  // Closes every tracked stream and waits until their handlers are gone, up to `timeout`. True when
  // they are. Called on a runtime thread, the wait may last the whole time-out.
  bool CloseAllAndWait(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mu_;
  std::condition_variable gone_;
  std::unordered_set<uint64_t> streams_;  // guarded by mu_
};

// Guards every watch table of the process; taken exclusively.
SharedSpinLock& WatchTableLock();

inline std::string WatchTableKey(const std::string& key, const std::string& cookie) { return key + "|" + cookie; }

// The state of one key watch. Shared by its stream's receiver and its queued tasks; the last holder frees it.
struct WatchKeyCallbackContext {
  WatchKeyCallback callback = nullptr;
  void* arg = nullptr;
  std::string key;
  std::string cookie;
  uint64_t watch_id = 0;
  std::atomic<uint64_t> retry_num{0};      // retry passes since the last success, deferred ones included
  std::atomic<uint64_t> retry_num_run{0};  // re-watch attempts since the last success
  int32_t last_error = 0;                  // Completion thread only, as the two times
  std::chrono::steady_clock::time_point first_retry_time;
  std::chrono::steady_clock::time_point last_retry_time;
  std::weak_ptr<TarnWatchCore> watch;
};
using WatchContextPtr = std::shared_ptr<WatchKeyCallbackContext>;

// Called for every data message (code 0 and its seq) and once when a registered watch's stream closes
// (code -13327, an empty event, seq 0).
using WatchStreamCallback =
    std::function<void(uint64_t stream_id, const WatchContextPtr& context, int code, const WatchEvent& event,
                       uint64_t seq)>;

// Creates the stream that travels with the WatchKey call made on `cntl`: 1 to 2 MiB buffers, the given
// idle period, batches of up to 128 messages, `handler` as input handler. 0 on success.
int BrpcStreamCreate(uint64_t& stream_id, rpc::Controller& cntl, rpc::StreamInputHandler* handler,
                     std::chrono::milliseconds idle);
// Writes one message. 0; else the stream is closed and -13006 (refused), -13327 (peer closed while the
// stream was full) or -13321 (still full after 200 ms); -13325 for another wait failure (stream stays).
int BrpcStreamWrite(uint64_t stream_id, const rpc::IOBuf& message);

// Input handler of one watch stream. Owned by the stream once created; deletes itself in on_closed.
class WatchStreamReceiver : public rpc::StreamInputHandler {
 public:
  static constexpr int32_t kHeartbeatCredits = 2;

  WatchStreamReceiver(std::string key, std::string cookie, WatchStreamCallback callback,
                      std::shared_ptr<WatchTable> table, WatchContextPtr context,
                      std::shared_ptr<StreamTracker> tracker)
      : key_(std::move(key)),
        cookie_(std::move(cookie)),
        callback_(std::move(callback)),
        watch_table_(std::move(table)),
        callback_ctx_(std::move(context)),
        tracker_(std::move(tracker)) {}
  // Leaves the tracker last, once nothing of this handler runs any more.
  ~WatchStreamReceiver() override;
  WatchStreamReceiver(const WatchStreamReceiver&) = delete;
  WatchStreamReceiver& operator=(const WatchStreamReceiver&) = delete;

  // Enters the tracker under the stream's id; once the stream exists, before its call is made.
  void Track(uint64_t stream_id);

  int on_received_messages(rpc::StreamId id, rpc::IOBuf* const messages[], size_t size) override;
  void on_idle_timeout(rpc::StreamId id) override;
  void on_closed(rpc::StreamId id) override;

 private:
  const std::string key_;
  const std::string cookie_;
  const WatchStreamCallback callback_;
  const std::shared_ptr<WatchTable> watch_table_;
  WatchContextPtr callback_ctx_;
  const std::shared_ptr<StreamTracker> tracker_;
  uint64_t tracked_ = kNoStream;
  // The runtime runs one handler of a stream at a time.
  int32_t heartbeat_credits_ = kHeartbeatCredits;
};

}  // namespace tarnclient
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
