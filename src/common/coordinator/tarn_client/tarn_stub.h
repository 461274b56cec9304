// The transport of the native coordinator backend ("tarn"):
//
// - QzMasterStub finds the leading master (QueryLeader to every configured master at once), keeps one
//   channel to it and fetches the index servers' slot view into a router::ShardRouter.
// - KsServerStub is the handle on one index server: a request channel, a stream channel (its own
//   connection group) and the server's slot sub-queue map.
// - TarnServiceStub owns both, maps every slot of the view to its index server's stub, refreshes the view
//   (at start, every refresh period, and on the timer thread after an I/O error that shows the view to be
//   stale, at most once per refresh spacing), and holds the bounded task queue on which watch and notify
//   callbacks wait until an application thread runs them through Completion.
//
// Threading: Init runs on the creator's thread; every later refresh runs on the stub's one timer thread,
// so refreshes never overlap. Channel look-ups, HandleIOError and Completion may be called from any thread
// at any time. The router's lowest slot and the view version are atomics read without locks.
#pragma once

#include <boost/lockfree/queue.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/coordinator/tarn_client/shard_router.h"
#include "common/error.h"
#include "common/executor.h"
#include "common/sharded_map.h"
#include "rpc/channel.h"

namespace quarn {
namespace tarn {
namespace network {

// Time-outs of every channel the native backend opens, in milliseconds.
struct ManageChannelOption {
  int32_t connect_timeout_ms = 500;
  int32_t timeout_ms = 500;
};

}  // namespace network

namespace kv {
namespace kc {

// The native client's options, from section "kvclient". Only the channel time-outs act; the rest is
// logged.
struct Options {
  std::string qz_endpoints;
  int32_t poll_task_num = 16;
  int32_t connect_qz_max_retry_num = 5;
  int32_t max_inflight_io_num = 64;
  int32_t max_inflight_io_bytes = 1572864;
  int64_t io_timeout = 55;
  network::ManageChannelOption manage_channel_option;
};

}  // namespace kc
}  // namespace kv

namespace common {
namespace coordinator {
namespace tarnclient {

// The pacing of the native backend. Production uses the defaults; tests shorten them (SetTarnTimings
// before a client is built) so that retry windows and back-offs run in seconds.
struct TarnTimings {
  std::chrono::milliseconds refresh_period{300000};  // periodic slot-view refresh
  std::chrono::milliseconds refresh_spacing{1000};   // at most one refresh per this
  std::chrono::milliseconds stream_idle{3000};       // watch stream idle period (heartbeats)
  std::chrono::milliseconds retry_window{25000};     // re-watching gives up after this
  std::chrono::milliseconds retry_spacing{500};      // between two re-watch attempts
  std::chrono::milliseconds backoff_first{1500};     // first back-off of notify and list
  std::chrono::milliseconds backoff_max{3000};       // later back-offs
  std::chrono::milliseconds poll_sleep{10};          // between two notify-result polls
  // The time base of the leader search's deadline and of the refreshes' spacing and timers; null: the
  // process's steady clock. On a clock a test moves, the refreshes run on the thread that moves it.
  std::shared_ptr<common::Clock> clock;
};
TarnTimings GetTarnTimings();
void SetTarnTimings(const TarnTimings& timings);

// One queued callback; deleted by TarnServiceStub::Completion after it ran.
struct Task {
  explicit Task(std::function<void()> f) : fn(std::move(f)) {}
  std::function<void()> fn;
};

// Parses the master endpoint text: a leading "ipv4:" is dropped, then the text is split at every ',' and
// ';' (empty entries stay, and fail later when a channel is opened on them).
std::vector<std::string> ParseMasterEndpoints(const std::string& endpoints);

class QzMasterStub {
 public:
  // `clock`: the time base of the leader search's deadline (null: the process's steady clock).
  explicit QzMasterStub(std::shared_ptr<common::Clock> clock = nullptr);
  ~QzMasterStub();
  QzMasterStub(const QzMasterStub&) = delete;
  QzMasterStub& operator=(const QzMasterStub&) = delete;

  // Stores the options, parses the masters and opens the channel to the leader.
  common::Error Init(const std::string& endpoints, const network::ManageChannelOption& option);
  // Makes sure the discovery channel is open on the leader; searches for it first when not. Error 13213
  // when no master named a leader within 1.1 times the request time-out.
  common::Error InitTessaronChannel();
  // Fetches the index-server slot view from the leader and applies it when newer. A failed call or 13212
  // ("not leader") closes the discovery channel, so that the next InitTessaronChannel searches again.
  common::Error UpdateRouter();
  // The router's slot map and version; 13332 before the first view.
  common::Error GetAllSlotsView(int64_t, int64_t* view_version, int32_t* count,
                        std::unordered_map<int32_t, std::string>& slots);
  // Success and the server of `slot`, or code -1 (also before the first view).
  common::Error GetSingleSlotView(int32_t slot, std::string* server);

  // The slot of every key (the view's lowest) and the version requests carry; readable from any thread.
  // kNoSlot and 0 before the first view.
  int32_t SlotOfKey(const std::string& key) const;
  int64_t view_version() const { return view_version_.load(std::memory_order_acquire); }
  bool has_router() const { return router_ready_.load(std::memory_order_acquire); }
  // Refresh thread only.
  const std::vector<std::string>& index_servers() const { return index_servers_; }
  const router::ShardRouter* router() const { return router_.get(); }
  const std::vector<std::string>& masters() const { return masters_; }

 private:
  // State of the leader searches, shared with the QueryLeader completions so that they stay valid when
  // the stub is gone.
  struct LeaderSearch {
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu.
    std::string leader;
    bool found = false;
    int32_t pending = 0;
  };
  struct QueryCall;
  static void HandleQueryLeader(QueryCall* call);

  void GetTessaronLeader(const std::vector<std::string>& masters, rpc::ChannelOptions options);

  // Constant after Init.
  rpc::ChannelOptions channel_options_;
  std::vector<std::string> masters_;
  const std::shared_ptr<common::Clock> clock_;

  std::shared_ptr<LeaderSearch> search_;
  // Refresh thread only.
  std::shared_ptr<rpc::Channel> channel_;
  std::atomic<bool> channel_ready_{false};
  std::vector<std::string> index_servers_;
  std::unique_ptr<router::ShardRouter> router_;
  // Readable from any thread.
  std::atomic<bool> router_ready_{false};
  std::atomic<int64_t> view_version_{0};
};

class KsServerStub {
 public:
  static constexpr size_t kMaxSubqueueMapSize = 65536;

  explicit KsServerStub(std::string addr) : addr_(std::move(addr)) {}
  KsServerStub(const KsServerStub&) = delete;
  KsServerStub& operator=(const KsServerStub&) = delete;

  // Opens both channels and takes the first sub-queue map; success only when all of that worked.
  common::Error Init(const kv::kc::Options& options);
  // One GetShardSubqueueMap call; a newer map replaces the old one.
  common::Error UpdateShardSubQueueMap();
  void UpdateSlotSubqueue(const std::unordered_map<int32_t, uint32_t>& new_map, int64_t version);
  std::string export_slot_subqueue_map() const;

  const std::string& addr() const { return addr_; }
  std::shared_ptr<rpc::Channel> rpc_channel() const { return rpc_channel_; }
  std::shared_ptr<rpc::Channel> stream_channel() const { return stream_channel_; }
  int64_t subqueue_map_version() const { return shard_subqueue_map_version_; }
  const std::unordered_map<int64_t, int32_t>& slot_subqueue_map() const { return slot_subqueue_map_; }

 private:
  // Constant after Init (the channels are copied out by readers on any thread).
  const std::string addr_;
  std::shared_ptr<rpc::Channel> rpc_channel_;
  std::shared_ptr<rpc::Channel> stream_channel_;
  // Refresh thread only.
  std::unordered_map<int64_t, int32_t> slot_subqueue_map_;
  int64_t shard_subqueue_map_version_ = -1;
};

class TarnServiceStub {
 public:
  static constexpr size_t kTaskQueueSize = 10240;

  TarnServiceStub();
  ~TarnServiceStub();
  TarnServiceStub(const TarnServiceStub&) = delete;
  TarnServiceStub& operator=(const TarnServiceStub&) = delete;

  // Loads the options, finds the leader, applies the first view and starts the periodic refresh. An
  // explicitly named configuration file that cannot be read fails here.
  common::Error Init(const std::string& master);
  common::Error LoadConfig();
  // One refresh (synchronous). Refused (success) while another runs or within the refresh spacing.
  common::Error UpdateShardView();
  // Asks the timer thread for a refresh now (refused there when it falls within the refresh spacing).
  void AsyncUpdateShardView();
  // A failed operation's code: the codes that show the view to be stale (either sign) ask for a refresh.
  void HandleIOError(int code);
  // Runs up to `count` queued tasks on the calling thread; how many ran.
  int Completion(int count);
  // Queues a task; false when the queue is full (the caller keeps the task).
  bool PushTask(Task* task) { return task_queue_.push(task); }

  // The channels of the index server of `slot`; empty when the slot has none.
  std::shared_ptr<rpc::Channel> GetRpcChannelBySlot(int slot) const;
  std::shared_ptr<rpc::Channel> GetStreamChannelBySlot(int slot) const;

  QzMasterStub* master_stub() const { return master_stub_.get(); }
  const kv::kc::Options& options() const { return options_; }
  const TarnTimings& timings() const { return timings_; }
  size_t mapped_slots() const { return slot_stubs_.Size(); }

 private:
  void PeriodUpdateSlotView();
  // Runs `job` on the timer `delay` from now (on a test's clock: once it has moved that far, on the
  // thread that moves it, unless the stub is gone by then).
  void ScheduleRefresh(std::chrono::milliseconds delay, std::function<void()> job);
  int64_t NowMs() const;
  // Points every slot of the router's view at its server's stub (slots that left the view keep theirs);
  // the number of slots whose server has no stub yet.
  size_t RebuildSlotStubs();

  // Constant after construction.
  const TarnTimings timings_;
  const std::shared_ptr<common::Clock> clock_;
  // Expires with the stub: timers a test's clock holds run nothing after it.
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // Written by the refresh thread (and Init before the timer exists).
  std::atomic<int64_t> last_update_ms_{0};
  // Refresh thread only (and Init before the timer exists).
  std::atomic<bool> updating_{false};
  std::atomic<int32_t> retry_count_{0};
  std::unique_ptr<QzMasterStub> master_stub_;
  std::unordered_map<std::string, std::shared_ptr<KsServerStub>> server_stubs_;
  size_t unmapped_slots_ = 0;
  kv::kc::Options options_;

  ShardedMap<int32_t, std::shared_ptr<KsServerStub>> slot_stubs_;
  std::unique_ptr<TimedExecutor> timer_;
  boost::lockfree::queue<Task*, boost::lockfree::fixed_sized<true>> task_queue_;
};

}  // namespace tarnclient
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
