// Client: the process's stream file-system client instance. All of its work runs on one polling thread
// ("fsclient:<instance>"): its coroutines and timers, the jobs that caller threads hand over, and the
// completions of the chunk-client bridge. Around that thread it owns the coroutine environment and the
// work queue that feed it, the bridge, the lease and heartbeat coroutine, the performance collector, the
// tables of mounted file systems and open files, and the client's identity towards the file-system
// masters.
//
// Lease: the background work applies for a client id at every master at once (state 1), then sends
// heartbeats to the granting master (state 2), broadcasting after a failure. A lease that cannot be
// renewed in time marks the client dead (operations end with 12537), returns the state to 1 and applies
// for a new id; a grant revives it. Files opened under the lost id stay refused with 12537 (their close
// only gives the descriptor back): the servers know their opens under that id alone. The host process is
// never ended for what a master does or fails to do (a library never ends its host).
//
// Caller threads use the blocking operations (MountFS, GetFsInfo and the seventeen file-system and file
// operations): each queues work, then waits without a time limit until the polling thread completes it,
// or until Stop completes it with 12529. They must never be called on the polling thread.
//
// Lifetime: always held by std::shared_ptr (CreateInstance). Contexts of calls in flight hold it too, so
// the last reference may go on the polling thread; the destructor then stops the loop without joining.
//
// Thread safety: the state word (written under state_mu_), the stop flag, the dead flag, the current
// master (under master_mu_) and the registry of waiting calls (under calls_mu_) are shared; everything
// else is touched only on the polling thread once it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/core/noncopyable.hpp>

#include "common/clock.h"
#include "common/coroutine.h"
#include "streamfs/client/async_context.h"
#include "streamfs/client/chunk_client_wrapper.h"
#include "streamfs/client/coroutines/co_client_op.h"
#include "streamfs/client/coroutines/co_master.h"
#include "streamfs/client/file.h"
#include "streamfs/client/filesystem.h"
#include "streamfs/client/perf.h"
#include "streamfs/client/records.h"
#include "streamfs/client/work_queue.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

// Descriptors of open files: the lowest free one first, from 0 up to `max_fd`. Only descriptors given
// back below the highest handed out are remembered, so the cost follows the open files, not the range.
class DescriptorAllocator {
 public:
  explicit DescriptorAllocator(uint32_t max_fd) : max_fd_(max_fd) {}
  // False when every descriptor up to max_fd is in use.
  bool Take(uint32_t* fd);
  // A descriptor not in use is ignored.
  void Give(uint32_t fd);
  bool InUse(uint32_t fd) const;

 private:
  const uint32_t max_fd_;
  uint64_t next_ = 0;           // every descriptor at or above it is free
  std::set<uint32_t> holes_;    // free descriptors below next_
};

class Client : private boost::noncopyable, public std::enable_shared_from_this<Client> {
 public:
  // Descriptors go to callers as descriptor + 1 in an int.
  static constexpr uint32_t kMaxDescriptor = 2147483646u;

  // The environment every coroutine of the instance is bound to. Late completions reach it through the
  // coroutine they resume, so every bound coroutine holds it (Hold): it is freed with the last of the
  // instance, its polling thread and its coroutines. The instance detaches it when it goes, after which
  // Run takes every job and drops it at once (a coroutine whose resumption is dropped so is torn down
  // where its last holder lets go); detaching also ends the cycle of environment, queue, queued jobs and
  // their coroutines.
  class CoroutineEnvImpl : public common::coroutine::CoroutineEnv,
                           public std::enable_shared_from_this<CoroutineEnvImpl>,
                           private boost::noncopyable {
   public:
    explicit CoroutineEnvImpl(std::shared_ptr<WorkQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<void> Hold() override { return weak_from_this().lock(); }
    // On the polling thread only; returns 0.
    int AddTimer(std::function<void()>&& job, unsigned ms) override;
    // From the polling thread never refused (an overflow list takes what the queue cannot); from other
    // threads 12530 when the queue is full. Once detached: 0, the job dropped.
    int Run(std::function<void()>&& job) override;

    void SetPollingThread(std::thread::id id) { polling_thread_.store(id); }
    bool OnPollingThread() const { return std::this_thread::get_id() == polling_thread_.load(); }
    // Runs the jobs of the overflow list (polling thread); how many ran.
    uint64_t DrainOverflow();
    void DropOverflow() { overflow_.clear(); }
    void Detach();
    // The polling thread waits up to `ms` milliseconds for Wake.
    void WaitIdle(std::chrono::milliseconds ms);
    void Wake();

   private:
    std::shared_ptr<WorkQueue> queue_;  // read and reset with the atomic shared_ptr functions
    std::atomic<std::thread::id> polling_thread_{};
    std::deque<std::function<void()>> overflow_;  // polling thread only
    std::mutex idle_mu_;
    std::condition_variable idle_cv_;
    std::atomic<bool> idle_{false};
    std::atomic<bool> woken_{false};  // stored by Wake before it reads idle_
  };

  struct OpeningFile {
    std::string path;
    int64_t start_ns = 0;  // clock() reading when the open was prepared
  };
  // An open prepared this long ago or longer counts as abandoned: another open of its path takes over.
  static constexpr int64_t kAbandonedOpenNs = 5000000000LL;

  static std::shared_ptr<Client> CreateInstance(const std::string& hostname);
  explicit Client(const std::string& hostname);
  virtual ~Client();

  // Process-wide set-up before the first instance (health-check interval 1 s, the chunk client's
  // global initialisation) and teardown.
  static void GlobalInit(uint32_t n);
  static void GlobalFinit();

  void Start();
  // Ends the polling thread, completes every waiting call with 12529 and drops queued work. May be called
  // more than once and before Start.
  void Stop();

  // 0 built, 1 applying for a client id, 2 id granted.
  int32_t state() const { return state_.load(); }
  // Waits until a master has granted a client id (state 2) or the instance stops, at most until
  // `deadline_ns` of clock(); true when granted. Woken by the change itself, not by polling.
  bool WaitForGrant(int64_t deadline_ns);
  bool dead() const { return dead_.load(); }
  void SetDead(bool dead) { dead_.store(dead); }
  uint32_t instance_no() const { return instance_no_; }
  std::string current_master() const;
  void SetCurrentMaster(const std::string& addr);
  // The time base of the open guard; the process's steady clock unless a test set another (before the
  // polling thread starts).
  const std::shared_ptr<common::Clock>& clock() const { return clock_; }
  void SetClockForTest(std::shared_ptr<common::Clock> clock) { clock_ = std::move(clock); }
  const std::vector<std::string>& master_addrs() const { return master_addrs_; }
  // The master list as the configuration names it ("a,b").
  std::string MasterAddrsText() const;
  // The polling thread's environment and queue; tests drive an instance that was never started by
  // processing its queue on their own thread.
  CoroutineEnvImpl* co_env() const { return co_env_.get(); }
  const std::shared_ptr<WorkQueue>& work_queue() const { return work_queue_; }
  const cc_wrapper_ref_t& cc_wrapper() const { return cc_wrapper_; }
  const std::string& wwn() const { return wwn_; }
  const ClientLeaseInfo& lease_info() const { return lease_info_; }
  // Client-id rounds that have ended, granted or not.
  uint64_t apply_rounds() const { return apply_rounds_.load(); }

  // ---- lease (polling thread) ----
  void OnNewIDApplied(const ClientLeaseInfo& lease, const std::string& master_addr);
  void LeaseRefresh();
  bool IsHeartBeatExpired();

  // ---- tables (polling thread) ----
  int OpenFilePrepare(const std::string& path);
  int OpenFileFinish(const std::string& path, Inode& inode, const std::shared_ptr<FileSystem>& fs, FileOpenMode mode,
                     uint32_t* fd, std::weak_ptr<File>* file);
  int OpenFileAbort(const std::string& path);
  int RemoveOpenedFile(uint32_t fd);
  std::pair<std::shared_ptr<File>, bool> GetOpenedFile(uint32_t fd);
  bool AddMountedFS(uint32_t fsid, const std::shared_ptr<FileSystem>& fs);
  std::pair<std::shared_ptr<FileSystem>, bool> GetMountedFS(uint32_t fsid);
  std::vector<uint32_t> MountedFsIds() const;
  void ReleaseFileSystem(uint32_t fsid);

  // ---- blocking operations (caller threads) ----
  int MountFS(const std::string& fs_name, uint32_t& fsid);
  // Asks the current master only: 12308 ("connect fail") at once while no master has granted an id.
  int GetFsInfo(const std::string& fs_name, FsInfo& info);
  int Stat(uint32_t fsid, const std::string& path, FileStat& stat);
  int DeleteFile(uint32_t fsid, const std::string& path);
  int OpenFile(uint32_t fsid, const std::string& path, uint32_t& fd, FileOpenMode mode);
  int Access(uint32_t fsid, const std::string& path, bool* exist);
  int DeleteDir(uint32_t fsid, const std::string& path);
  int CreateFile(uint32_t fsid, const std::string& path);
  int CreateDir(uint32_t fsid, const std::string& path);
  int UnMountFS(uint32_t fsid);
  int RenameFile(uint32_t fsid, const std::string& path, const std::string& new_path);
  int ListDir(uint32_t fsid, const std::string& path, std::vector<DirEntry>& entries);
  int RenameDir(uint32_t fsid, const std::string& path, const std::string& new_path);
  int Seek(uint32_t fd, uint64_t offset);
  int CloseFile(uint32_t fd);
  int Read(uint32_t fd, uint32_t len, void* buf, uint32_t* done_len);
  int Tell(int fd, uint64_t& pos);
  int Append(uint32_t fd, const void* buf, uint32_t len, uint32_t* done_len);
  int PRead(uint32_t fd, uint64_t offset, uint32_t len, void* buf, uint32_t* done_len);

 private:
  class CoClientBackendWork;
  class SyncCall;
  // The polling thread's body; holds the instance only during each turn.
  static void ThreadMain(std::weak_ptr<Client> weak);

  // Prepares a context, hands `run` to the polling thread and waits for the context's completion.
  template <typename Ctx>
  int CallOnPollingThread(const char* caller, const std::function<void(Ctx*)>& prepare,
                          const std::function<void(Ctx*)>& collect, std::function<void(const std::shared_ptr<Ctx>&)> run);
  template <typename Ctx>
  int FileSystemOp(uint32_t fsid, int (FileSystem::*method)(const std::shared_ptr<Ctx>&),
                   const std::function<void(Ctx*)>& prepare, const std::function<void(Ctx*)>& collect);
  template <typename Ctx>
  int FileOp(uint32_t fd, int (File::*method)(const std::shared_ptr<Ctx>&), const std::function<void(Ctx*)>& prepare,
             const std::function<void(Ctx*)>& collect);
  // Queues `job` at the user priority for `call`; 12530 when the queue is full, 12529 once stopped.
  int SubmitCall(SyncCall* call, const std::function<void()>& job, const char* caller);
  // Spawns `co` and waits for its result; 12530 / 12529 as above.
  int SpawnAndWait(std::shared_ptr<common::coroutine::CoroutineBase> co, SyncCall* call);
  bool RegisterCall(SyncCall* call);
  void UnregisterCall(SyncCall* call);

  // One turn; true when anything ran.
  bool Turn();
  // Polling thread: milliseconds it may wait for Wake before a turn has work of its own (at least 1).
  int64_t IdleWaitMs();
  // Polling thread: whether a completion may arrive that does not wake the thread (a file open or
  // opening, or the bridge awaiting one); otherwise every event ends a wait at once through Wake.
  bool AwaitsUnsignalledCompletions() const;
  // Polling thread, once stopped: ends the background coroutines (cutting their sleeps, turning while
  // one is inside a master call, bounded by the calls' time-out), so that none is destroyed mid-body.
  void WindDown();
  bool OnPollingThread() const { return co_env_->OnPollingThread(); }
  void FailWaitingCalls();
  void SetState(int32_t state);
  // Wakes WaitForGrant after stop_ was set.
  void WakeStateWaiters();

  // Shared between threads.
  std::atomic<bool> stop_{false};
  std::unique_ptr<std::thread> polling_thread_;  // Start / Stop / destructor only
  std::atomic<bool> dead_{false};
  std::atomic<int32_t> state_{0};  // stored under state_mu_ (SetState), read anywhere
  std::mutex state_mu_;
  std::condition_variable state_cv_;  // notified when state_ changes or the instance stops
  mutable std::mutex master_mu_;
  std::string current_master_;  // guarded by master_mu_
  std::mutex calls_mu_;
  std::set<SyncCall*> calls_;  // guarded by calls_mu_: blocking calls waiting for the polling thread
  bool calls_closed_ = false;  // guarded by calls_mu_: set by Stop
  std::atomic<uint64_t> apply_rounds_{0};  // client-id rounds ended, granted or not

  // Polling thread (constant after construction where noted).
  ClientLeaseInfo lease_info_;
  std::chrono::steady_clock::time_point last_refresh_{};
  std::shared_ptr<CoClientBackendWork> backend_work_;
  std::shared_ptr<CoClientPerfCollector> perf_collector_;
  std::vector<std::string> master_addrs_;  // constant
  uint32_t max_open_files_ = kMaxDescriptor + 1;
  DescriptorAllocator fds_{kMaxDescriptor};
  std::map<uint32_t, std::shared_ptr<File>> opened_files_;
  std::map<std::string, OpeningFile> opening_files_;
  std::shared_ptr<common::Clock> clock_ = common::Clock::Real();
  std::map<uint32_t, std::shared_ptr<FileSystem>> mounted_fs_;
  uint32_t instance_no_ = 0;  // constant
  std::string hostname_;      // constant
  std::string wwn_;
  std::shared_ptr<WorkQueue> work_queue_;      // constant
  std::shared_ptr<CoroutineEnvImpl> co_env_;  // constant; shared with the bound coroutines
  cc_wrapper_ref_t cc_wrapper_;

  static std::atomic<int32_t> instance_num_;
};

// Asks every master at once for a client id; the first answer that is not a connection failure decides.
class CoApplyClientIDParallel : public common::coroutine::CoroutineBase {
 public:
  struct ApplyIDResp {
    std::string master_addr;
    ClientLeaseInfo lease;
  };
  CoApplyClientIDParallel(std::vector<std::string> master_addrs, std::string wwn, ApplyIDResp* result);
  int CoEntry(std::weak_ptr<CoroutineBase> self) override;
  const std::string& answering_master() const { return answering_master_; }

 private:
  std::vector<std::string> master_addrs_;
  std::string wwn_;
  ApplyIDResp* result_;
  std::string answering_master_;
  std::vector<ApplyIDResp> slots_;
};

// Sends the heartbeat to every master at once; the first answer that is not a connection failure
// decides, and on success its versions replace `versions`.
class CoSendHeartbeatParallel : public common::coroutine::CoroutineBase {
 public:
  struct SendHeartBeatCtx {
    std::string master_addr;
    std::map<uint32_t, uint64_t> versions;
  };
  CoSendHeartbeatParallel(uint64_t client_id, std::vector<std::string> master_addrs, std::vector<uint32_t> fsids,
                          std::map<uint32_t, uint64_t>* versions);
  int CoEntry(std::weak_ptr<CoroutineBase> self) override;
  const std::string& answering_master() const { return answering_master_; }

 private:
  uint64_t client_id_;
  std::vector<std::string> master_addrs_;
  std::vector<uint32_t> fsids_;
  std::string answering_master_;
  std::vector<SendHeartBeatCtx> slots_;
  std::map<uint32_t, uint64_t>* versions_;
};

// Mounts one file system by name: its description from the current master, its data pool through the
// bridge, its first map, then the client's table.
class CoMountFS : public CoClientOP {
 public:
  explicit CoMountFS(std::shared_ptr<MountFSAsyncContext> ctx);
  err_t Entry(std::weak_ptr<CoroutineBase> self) override;
  // Waits until `fs` holds a map at least as new as `wanted`; the fetch's code.
  err_t UpdateFsMap(const std::shared_ptr<FileSystem>& fs, uint64_t wanted, uint64_t* reached);

 private:
  std::shared_ptr<MountFSAsyncContext> ctx_;
  std::weak_ptr<CoroutineBase> self_;
};

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
