// The stream file-system client instance: polling thread, lease, tables and blocking operations; see
// client.h.
#include "streamfs/client/client.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <sstream>

#include "common/assertion.h"
#include "common/brpc_options.h"
#include "common/error.h"
#include "common/local_timer.h"
#include "common/sync_point.h"
#include "common/thread_name.h"
#include "network/network.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/coroutines/co_store.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

namespace {

using common::coroutine::CoroutineBase;

constexpr int64_t kSlowTurnMs = 50;
// Kept apart from a thread that never waits: after this many turns without work the polling thread
// waits for work, 1 ms at first, twice as long after each further idle wait, up to kMaxIdleWaitMs, and
// never past what only a turn notices (when only those deadlines bound it, it waits for them at once):
// the thread's next timer (the lease and collector timers, seconds apart) and the chunk client's next
// due work (IdleWaitNs, at most 32 ms while a chunk completion may arrive, since completions do not
// wake this thread). While a file is open or
// opening, chunk reads and appends may complete at any moment: 32 ms at most then too. Queued jobs
// and cross-thread resumptions end a wait at once (Wake). A fixed 1 ms wait woke an idle process a
// thousand times a second, a 32 ms cap still 31 times. The turns before the first wait are for
// completions that do not wake the thread; while none can come (AwaitsUnsignalledCompletions), one
// turn that finds nothing is enough and the wait goes straight to the next deadline: spinning there
// cost an idle process about 0.4 ms of CPU after each heartbeat, its answer and each timer.
constexpr uint32_t kIdleTurnsBeforeWait = 1000;
constexpr int64_t kMaxIdleWaitMs = 1000;
constexpr int64_t kFilesOpenIdleWaitMs = 32;
// Beyond the master calls' time-out, how long the background work may take to end at a stop.
constexpr uint64_t kWindDownMarginMs = 500;

// Set on a polling thread whose instance was destroyed on it (one instance per polling thread).
thread_local bool t_destroyed_on_this_thread = false;

uint32_t ConfiguredMs(uint64_t ms) { return static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX)); }

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}


// Starts `count` calls at once (each writes into its own slot of the parent, which the collector keeps
// alive until every call has reported) and takes the first answer that is not a connection failure: its
// code, with its index in *winner; 12308 when every call failed so or there was none.
int FirstAnswer(const std::weak_ptr<CoroutineBase>& self, size_t count,
                const std::function<std::shared_ptr<CoroutineBase>(size_t)>& make_call, size_t* winner) {
  std::shared_ptr<CoroutineBase> me = self.lock();
  if (me == nullptr) throw std::bad_weak_ptr();
  auto collector = common::coroutine::Collector<size_t>::Create(me);
  me.reset();
  for (size_t i = 0; i < count; ++i) collector->AddTarget(make_call(i), i, 0);
  for (size_t pending = count; pending > 0; --pending) {
    int r = 0;
    size_t slot = count;
    collector->Collect(r, slot);
    if (slot >= count) break;
    if (r == error::kCcConnectFail) continue;
    *winner = slot;
    return r;
  }
  return error::kCcConnectFail;
}

}  // namespace

std::atomic<int32_t> Client::instance_num_{0};

// ---------------------------------------------------------------------------------------------------
// Descriptors

bool DescriptorAllocator::Take(uint32_t* fd) {
  if (!holes_.empty()) {
    *fd = *holes_.begin();
    holes_.erase(holes_.begin());
    return true;
  }
  if (next_ > max_fd_) return false;
  *fd = static_cast<uint32_t>(next_++);
  return true;
}

void DescriptorAllocator::Give(uint32_t fd) {
  if (!InUse(fd)) return;
  if (static_cast<uint64_t>(fd) + 1 == next_) {
    --next_;
    // Free descriptors that now end the used range shrink it instead of staying as holes.
    while (!holes_.empty() && static_cast<uint64_t>(*holes_.rbegin()) + 1 == next_) {
      holes_.erase(std::prev(holes_.end()));
      --next_;
    }
    return;
  }
  holes_.insert(fd);
}

bool DescriptorAllocator::InUse(uint32_t fd) const { return fd < next_ && holes_.count(fd) == 0; }

// ---------------------------------------------------------------------------------------------------
// Coroutine environment

int Client::CoroutineEnvImpl::AddTimer(std::function<void()>&& job, unsigned ms) {
  std::shared_ptr<WorkQueue> queue = std::atomic_load(&queue_);
  if (queue != nullptr) queue->AddTimer(ms, job);
  return 0;
}

int Client::CoroutineEnvImpl::Run(std::function<void()>&& job) {
  std::shared_ptr<WorkQueue> queue = std::atomic_load(&queue_);
  if (queue == nullptr) {
    // Nothing will ever run it: the job and what it holds go here, on the caller's thread. A refusal
    // would make a late call completion keep its coroutine parked on itself for good.
    std::function<void()> dropped = std::move(job);
    return 0;
  }
  if (OnPollingThread()) {
    // The client's own work must not be lost to a full queue: a refused resumption would hang its
    // operation for good.
    if (!overflow_.empty() || !queue->SubmitJob(job, kJobPrioInternal)) overflow_.push_back(std::move(job));
    return 0;
  }
  if (!queue->SubmitJob(job, kJobPrioInternal)) return error::kFscClientIsBusy;
  Wake();
  return 0;
}

uint64_t Client::CoroutineEnvImpl::DrainOverflow() {
  uint64_t ran = 0;
  while (!overflow_.empty()) {
    std::function<void()> job = std::move(overflow_.front());
    overflow_.pop_front();
    job();
    ++ran;
  }
  return ran;
}

void Client::CoroutineEnvImpl::Detach() {
  std::atomic_store(&queue_, std::shared_ptr<WorkQueue>());
}

void Client::CoroutineEnvImpl::WaitIdle(std::chrono::milliseconds ms) {
  std::unique_lock<std::mutex> lock(idle_mu_);
  // Wake stores woken_ and then reads idle_; this stores idle_ and then reads woken_: one of the two
  // sees the other, so work queued between the last turn and this wait ends the wait at once.
  idle_.store(true);
  idle_cv_.wait_for(lock, ms, [this] { return woken_.load(); });
  woken_.store(false);
  idle_.store(false);
}

void Client::CoroutineEnvImpl::Wake() {
  woken_.store(true);
  if (!idle_.load()) return;
  std::lock_guard<std::mutex> lock(idle_mu_);
  idle_cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------------
// Waiting calls

class Client::SyncCall {
 public:
  // The first completion wins; later ones (a late answer after Stop) change nothing.
  void Complete(int ret) {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return;
    done_ = true;
    ret_ = ret;
    cv_.notify_all();
  }
  int Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    return ret_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int ret_ = 0;
};

bool Client::RegisterCall(SyncCall* call) {
  std::lock_guard<std::mutex> lock(calls_mu_);
  if (calls_closed_) return false;
  calls_.insert(call);
  return true;
}

void Client::UnregisterCall(SyncCall* call) {
  std::lock_guard<std::mutex> lock(calls_mu_);
  calls_.erase(call);
}

void Client::FailWaitingCalls() {
  std::lock_guard<std::mutex> lock(calls_mu_);
  calls_closed_ = true;
  for (SyncCall* call : calls_) call->Complete(error::kFscClientIsAlreadyReleased);
}

int Client::SubmitCall(SyncCall* call, const std::function<void()>& job, const char* caller) {
  if (!RegisterCall(call)) return error::kFscClientIsAlreadyReleased;
  if (!work_queue_->SubmitJob(job, kJobPrioUser)) {
    UnregisterCall(call);
    TARN_LOG(streamfsclient_logger, warning) << caller << ": Client is busy!";
    return error::kFscClientIsBusy;
  }
  co_env_->Wake();
  const int ret = call->Wait();
  UnregisterCall(call);
  return ret;
}

int Client::SpawnAndWait(std::shared_ptr<CoroutineBase> co, SyncCall* call) {
  if (!RegisterCall(call)) return error::kFscClientIsAlreadyReleased;
  const int spawned = co_env_->Spawn(std::move(co), nullptr);
  if (spawned != 0) {
    UnregisterCall(call);
    return spawned;
  }
  const int ret = call->Wait();
  UnregisterCall(call);
  return ret;
}

// ---------------------------------------------------------------------------------------------------
// Background work: client id, heartbeats, map versions

class Client::CoClientBackendWork : public CoroutineBase {
 public:
  explicit CoClientBackendWork(Client* client)
      : client_(client), sleep_ms_(ConfiguredMs(Configs()->sfs_client_apply_id_retry_msec)) {}

  int CoEntry(std::weak_ptr<CoroutineBase> /*self*/) override {
    while (!client_->stop_.load()) {
      bool sleep = true;
      switch (client_->state()) {
        case 1:
          sleep_ms_ = ConfiguredMs(Configs()->sfs_client_apply_id_retry_msec);
          sleep = ApplyClientID();
          break;
        case 2:
          sleep_ms_ = ConfiguredMs(Configs()->sfs_client_heartbeat_retry_interval_msec);
          sleep = SendHeartBeat();
          break;
        default:
          // Only this client writes the word (1 at Start and on a lost lease, 2 on a grant); no peer's
          // answer reaches it.
          TARN_ASSERT(!"Unexpected state of client!");
          break;
      }
      if (sleep && !client_->stop_.load()) SleepMs(sleep_ms_);
    }
    return 0;
  }

 private:
  static common::Configs* Configs() { return ClientConfigs::GetInstance()->configs.get(); }

  bool ApplyClientID() {
    CoApplyClientIDParallel::ApplyIDResp out;
    auto apply = std::make_shared<CoApplyClientIDParallel>(client_->master_addrs_, client_->wwn_, &out);
    std::shared_ptr<CoroutineBase> child = apply;
    const int r = Call(std::move(child));
    if (r == 0) {
      TARN_LOG(streamfsclient_logger, info) << "Call Apply Client Id succeed for Client(" << client_->wwn_
                                            << "). client_id=" << out.lease.client_id
                                            << ", lease_timeout=" << out.lease.lease_length;
      fail_count_ = 0;
      client_->OnNewIDApplied(out.lease, out.master_addr);
      client_->apply_rounds_.fetch_add(1);
      return false;
    }
    if (apply->answering_master().empty()) {
      TARN_LOG(streamfsclient_logger, warning) << "Call Apply Client Id returns r=" << r << ".";
    } else {
      TARN_LOG(streamfsclient_logger, warning) << "Call Apply Client Id returns r=" << r
                                               << ". master_addr=" << apply->answering_master();
    }
    client_->apply_rounds_.fetch_add(1);
    return true;
  }

  bool SendHeartBeat() {
    const std::vector<uint32_t> fsids = client_->MountedFsIds();
    std::map<uint32_t, uint64_t> versions;
    const int r = SendHeartBeatToMaster(fsids, versions);
    if (r == 0) {
      fail_count_ = 0;
      client_->LeaseRefresh();
      CheckFSVer(versions);
      return true;
    }
    ++fail_count_;
    if (!client_->IsHeartBeatExpired()) {
      // A master that cannot be reached or that refuses the heartbeat: the broadcast that follows may
      // find one that renews the lease before it runs out.
      if (r == error::kCcConnectFail) {
        TARN_LOG(streamfsclient_logger, warning) << "SendHeartBeat got connecttion errors. master_addr="
                                                 << client_->current_master();
      } else {
        TARN_LOG(streamfsclient_logger, warning) << "SendHeartBeat got an return r=" << r
                                                 << ", retry until the lease expires. master_addr="
                                                 << client_->current_master();
      }
      sleep_ms_ = ConfiguredMs(Configs()->sfs_client_heartbeat_retry_interval_msec);
      return true;
    }
    TARN_LOG(streamfsclient_logger, error) << "Renewal failed! Mark client to death.";
    Dead();
    return true;
  }

  int SendHeartBeatToMaster(const std::vector<uint32_t>& fsids, std::map<uint32_t, uint64_t>& versions) {
    if (fail_count_ == 0) {
      return Call<CoDealClientHeartbeat_Master>(client_->current_master(), client_->lease_info_.client_id, fsids,
                                                versions);
    }
    TARN_LOG(streamfsclient_logger, warning) << "Sending heartbeat failed " << fail_count_ << " times. Use broadcast.";
    auto broadcast = std::make_shared<CoSendHeartbeatParallel>(client_->lease_info_.client_id, client_->master_addrs_,
                                                               fsids, &versions);
    std::shared_ptr<CoroutineBase> child = broadcast;
    const int r = Call(std::move(child));
    if (r == error::kCcConnectFail) return r;
    TARN_LOG(streamfsclient_logger, info) << "Found alived fsmaster. add= " << broadcast->answering_master();
    client_->SetCurrentMaster(broadcast->answering_master());
    return r;
  }

  void CheckFSVer(const std::map<uint32_t, uint64_t>& versions) {
    for (const auto& [fsid, version] : versions) {
      auto [fs, found] = client_->GetMountedFS(fsid);
      if (!found) continue;
      const uint64_t local = fs->GetFsMapVersion();
      if (version == local) continue;
      TARN_LOG(streamfsclient_logger, info) << "Fsmap version " << version << " on fsmaster of fs:" << fs->fs_name()
                                            << " is inconsistent with local fsmap version " << local
                                            << ". Submit update map request.";
      fs->SubmitUpdateMapAsync();
    }
  }

  // The lease is lost: operations end with 12537 until a new id is granted, which the next cycles apply
  // for. The host process lives on.
  void Dead() {
    client_->SetDead(true);
    client_->SetState(1);
    fail_count_ = 0;
    TARN_LOG(streamfsclient_logger, error) << "Streamfs Client lost heartbeat.";
    sleep_ms_ = ConfiguredMs(Configs()->sfs_client_apply_id_retry_msec);
  }

  Client* client_;  // the owner
  uint32_t sleep_ms_;
  uint32_t fail_count_ = 0;
};

// ---------------------------------------------------------------------------------------------------
// Instance and polling thread

std::shared_ptr<Client> Client::CreateInstance(const std::string& hostname) {
  return std::make_shared<Client>(hostname);
}

Client::Client(const std::string& hostname)
    : hostname_(hostname),
      wwn_(hostname),
      work_queue_(std::make_shared<WorkQueue>()),
      co_env_(std::make_shared<CoroutineEnvImpl>(work_queue_)) {
  backend_work_ = std::make_shared<CoClientBackendWork>(this);
  perf_collector_ = std::make_shared<CoClientPerfCollector>();
  master_addrs_ = ClientConfigs::GetInstance()->cc_options->fm_addr_list;
  instance_no_ = static_cast<uint32_t>(instance_num_.fetch_add(1));
}

Client::~Client() {
  if (OnPollingThread()) {
    // The last reference went inside a turn: the background work ends here, on its thread, and the
    // loop ends by itself once this returns.
    stop_.store(true);
    perf_collector_->Stop();
    WindDown();
    t_destroyed_on_this_thread = true;
    if (polling_thread_ != nullptr && polling_thread_->joinable()) polling_thread_->detach();
    co_env_->DropOverflow();
  } else {
    Stop();
  }
  instance_num_.fetch_sub(1);
  co_env_->Detach();
}

void Client::GlobalInit(uint32_t n) {
  common::BrpcOptions::GetInstance()->SetHealthCheckInterval(1);
  ChunkClientWrapper::GlobalInit(n);
}

void Client::GlobalFinit() { ChunkClientWrapper::GlobalFinit(); }

void Client::Start() {
  SetState(1);
  co_env_->Spawn(std::shared_ptr<CoroutineBase>(backend_work_), nullptr);
  co_env_->Spawn(std::shared_ptr<CoroutineBase>(perf_collector_), nullptr);
  stop_.store(false);
  if (polling_thread_ != nullptr && polling_thread_->joinable()) std::terminate();
  polling_thread_ = std::make_unique<std::thread>(&Client::ThreadMain, weak_from_this());
}

void Client::Stop() {
  stop_.exchange(true);
  WakeStateWaiters();
  perf_collector_->Stop();
  co_env_->Wake();
  const bool on_polling_thread = OnPollingThread();
  if (polling_thread_ != nullptr && !on_polling_thread) {
    if (polling_thread_->joinable()) polling_thread_->join();
    polling_thread_.reset();
  }
  if (!on_polling_thread) {
    // Nothing runs the queued work any more; what it holds (contexts, coroutines) is released here.
    work_queue_->Clear();
    co_env_->DropOverflow();
  }
  FailWaitingCalls();
}

void Client::WindDown() {
  const common::Configs* configs = ClientConfigs::GetInstance()->configs.get();
  // A background coroutine inside a master call ends when the call does, within its time-out.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(std::max(configs->sfs_client_brpc_timeout_ms, configs->sfs_client_heartbeat_timeout_ms) +
                                kWindDownMarginMs);
  while (true) {
    backend_work_->CutSleep();
    perf_collector_->CutSleep();
    if (backend_work_->state() != CoroutineBase::kSuspended && perf_collector_->state() != CoroutineBase::kSuspended) {
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      TARN_LOG(streamfsclient_logger, warning) << "The client's background work did not end in time; it is dropped.";
      return;
    }
    if (!Turn()) co_env_->WaitIdle(std::chrono::milliseconds(1));
  }
}

void Client::ThreadMain(std::weak_ptr<Client> weak) {
  // Valid until this thread ends unless the instance is destroyed on it (then the destructor has wound
  // down): a destructor on another thread waits for this thread in Stop.
  Client* client = nullptr;
  {
    std::shared_ptr<Client> self = weak.lock();
    if (self == nullptr) return;
    client = self.get();
    self->co_env_->SetPollingThread(std::this_thread::get_id());
    self->cc_wrapper_ = ChunkClientWrapper::CreateInstance();
    const int r = self->cc_wrapper_->Init();
    if (r != 0) {
      TARN_LOG(streamfsclient_logger, error) << "The chunk-client bridge failed to initialise with r=" << r
                                             << ". Chunk requests will fail with it.";
    }
    self->wwn_ = self->hostname_ + "_" + std::to_string(getpid()) + "_" + std::to_string(syscall(SYS_gettid));
    common::SetCurrentThreadName("fsclient:" + std::to_string(self->instance_no_));
  }
  // The environment outlives the instance while coroutines hold it; this thread waits on it.
  std::shared_ptr<CoroutineEnvImpl> env = client->co_env_;
  uint32_t idle_turns = 0;
  int64_t idle_wait_ms = 1;
  while (true) {
    bool wait = false;
    int64_t wait_ms = 0;
    {
      std::shared_ptr<Client> self = weak.lock();
      if (self == nullptr || self->stop_.load()) break;
      bool busy = self->Turn();
      TARN_SYNC_POINT_ARG("StreamFsClient::TurnDone", &busy);
      if (busy) {
        idle_turns = 0;
        idle_wait_ms = 1;
      } else {
        ++idle_turns;
        const bool unsignalled = self->AwaitsUnsignalledCompletions();
        if (idle_turns >= (unsignalled ? kIdleTurnsBeforeWait : 1)) {
          wait = true;
          // Past 32 ms, or when nothing can complete without a Wake, only deadlines bound the wait: no
          // need to creep up on them. Below, the doubling keeps unsignalled completions answered quickly.
          const int64_t horizon_ms = self->IdleWaitMs();
          wait_ms = !unsignalled || horizon_ms > kFilesOpenIdleWaitMs ? horizon_ms : std::min(idle_wait_ms, horizon_ms);
        }
      }
    }
    if (wait) {
      TARN_SYNC_POINT_ARG("StreamFsClient::IdleWait", &wait_ms);
      env->WaitIdle(std::chrono::milliseconds(wait_ms));
      idle_wait_ms = std::min(idle_wait_ms * 2, kMaxIdleWaitMs);
    }
  }
  // The background coroutines end on their own thread: resumed elsewhere they would find this thread's
  // counters gone, and destroyed while suspended they would be torn down mid-call.
  if (!t_destroyed_on_this_thread) client->WindDown();
  if (UseRdmaToChunkStore()) network::ThreadLocalClear();
  // The thread's timers end with it; their contexts stay with the work queue, which frees them.
  common::LocalTimer::Destroy();
  TARN_LOG(streamfsclient_logger, trace) << "Client mainloop exited.";
}

int64_t Client::IdleWaitMs() {
  const int64_t cap_ms = opened_files_.empty() && opening_files_.empty() ? kMaxIdleWaitMs : kFilesOpenIdleWaitMs;
  uint64_t wait_ns = cc_wrapper_->IdleWaitNs(static_cast<uint64_t>(cap_ms) * 1000000);
  const uint64_t timer = common::LocalTimer::GetInstance()->NextDeadlineNs();
  if (timer != 0) {
    const uint64_t now = common::LocalTimer::Now();
    wait_ns = std::min(wait_ns, timer > now ? timer - now : 0);
  }
  // Rounded up (a wait cut short of a deadline only makes a turn that finds nothing), and at least
  // 1 ms, so that work due now never turns the idle thread into a spinning one.
  return std::max<int64_t>(1, static_cast<int64_t>((wait_ns + 999999) / 1000000));
}

bool Client::AwaitsUnsignalledCompletions() const {
  return !opened_files_.empty() || !opening_files_.empty() || cc_wrapper_->AwaitsCompletions();
}

bool Client::Turn() {
  TARN_SYNC_POINT("StreamFsClient::Turn");
  const common::Configs* configs = ClientConfigs::GetInstance()->configs.get();
  uint64_t ran = co_env_->DrainOverflow();
  auto start = std::chrono::steady_clock::now();
  const int completions = cc_wrapper_->ProcessCompletion(ConfiguredMs(configs->sfs_client_polling_count_cc));
  int64_t ms = ElapsedMs(start);
  if (ms > kSlowTurnMs) {
    TARN_LOG_LIMIT(streamfsclient_logger, warning, 10, 1) << ms << "ms was costed to poll chunkclient.";
  }
  start = std::chrono::steady_clock::now();
  ran += work_queue_->Process(configs->sfs_client_polling_count_wq);
  ms = ElapsedMs(start);
  if (ms > kSlowTurnMs) {
    TARN_LOG_LIMIT(streamfsclient_logger, warning, 10, 1) << ms << "ms was costed to poll work queue.";
  }
  return ran > 0 || completions > 0;
}

std::string Client::current_master() const {
  std::lock_guard<std::mutex> lock(master_mu_);
  return current_master_;
}

void Client::SetCurrentMaster(const std::string& addr) {
  std::lock_guard<std::mutex> lock(master_mu_);
  current_master_ = addr;
}

// ---------------------------------------------------------------------------------------------------
// Lease

void Client::OnNewIDApplied(const ClientLeaseInfo& lease, const std::string& master_addr) {
  lease_info_ = lease;
  LeaseRefresh();
  SetCurrentMaster(master_addr);
  SetDead(false);
  SetState(2);
}

void Client::SetState(int32_t state) {
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    state_.store(state);
  }
  state_cv_.notify_all();
}

void Client::WakeStateWaiters() {
  // Taken and released so that a waiter between its check of stop_ and its wait sees the notify.
  { std::lock_guard<std::mutex> lock(state_mu_); }
  state_cv_.notify_all();
}

bool Client::WaitForGrant(int64_t deadline_ns) {
  std::unique_lock<std::mutex> lock(state_mu_);
  clock_->WaitUntil(lock, state_cv_, deadline_ns, [this] { return state_.load() == 2 || stop_.load(); });
  return state_.load() == 2;
}

void Client::LeaseRefresh() { last_refresh_ = std::chrono::steady_clock::now(); }

bool Client::IsHeartBeatExpired() {
  const int64_t elapsed = ElapsedMs(last_refresh_);
  return elapsed > 0 && static_cast<uint64_t>(elapsed) > static_cast<uint64_t>(lease_info_.lease_length) * 1000;
}

// ---------------------------------------------------------------------------------------------------
// Tables

int Client::OpenFilePrepare(const std::string& path) {
  TARN_LOG(streamfsclient_logger, debug) << "Prepare to open file:'" << path << "'.";
  const int64_t now = clock_->NowNs();
  auto opening = opening_files_.find(path);
  // An open dropped part-way (its coroutine never finished nor aborted) guards its path only 5 s.
  if (opening != opening_files_.end() && now - opening->second.start_ns < kAbandonedOpenNs) {
    TARN_LOG(streamfsclient_logger, warning) << "File:'" << path << "' is opening.";
    return error::kFscFileIsOpening;
  }
  const uint64_t in_use = static_cast<uint64_t>(opening_files_.size()) + opened_files_.size();
  if (in_use >= max_open_files_) {
    TARN_LOG(streamfsclient_logger, warning) << "File:'" << path << "' cannot be opened due to leak of FD.";
    return error::kFscReachedTheMaxLimitationOfFilesNumber;
  }
  opening_files_[path] = OpeningFile{path, now};
  return 0;
}

int Client::OpenFileFinish(const std::string& path, Inode& inode, const std::shared_ptr<FileSystem>& fs,
                           FileOpenMode mode, uint32_t* fd_out, std::weak_ptr<File>* file_out) {
  opening_files_.erase(path);
  auto file = std::make_shared<File>(weak_from_this(), fs, inode);
  uint32_t fd = 0;
  if (opened_files_.size() >= max_open_files_ || !fds_.Take(&fd)) {
    TARN_LOG(streamfsclient_logger, warning) << "Open file:'" << path
                                             << "' failed. Reached the max opened file number.";
    return error::kFscReachedMaxOpenedFileNumber;
  }
  file->set_mode(mode);
  opened_files_[fd] = file;
  TARN_LOG(streamfsclient_logger, debug) << "Open file:'" << path << "' success. fd=" << fd;
  if (fd_out != nullptr) *fd_out = fd;
  if (file_out != nullptr) *file_out = file;
  return 0;
}

int Client::OpenFileAbort(const std::string& path) {
  opening_files_.erase(path);
  return 0;
}

int Client::RemoveOpenedFile(uint32_t fd) {
  const auto it = opened_files_.find(fd);
  if (it == opened_files_.end()) return 0;
  std::shared_ptr<File> kept = it->second;
  opened_files_.erase(it);
  fds_.Give(fd);
  return 0;
}

std::pair<std::shared_ptr<File>, bool> Client::GetOpenedFile(uint32_t fd) {
  const auto it = opened_files_.find(fd);
  if (it == opened_files_.end()) return {nullptr, false};
  return {it->second, true};
}

bool Client::AddMountedFS(uint32_t fsid, const std::shared_ptr<FileSystem>& fs) {
  return mounted_fs_.emplace(fsid, fs).second;
}

std::pair<std::shared_ptr<FileSystem>, bool> Client::GetMountedFS(uint32_t fsid) {
  const auto it = mounted_fs_.find(fsid);
  if (it == mounted_fs_.end()) return {nullptr, false};
  return {it->second, true};
}

std::vector<uint32_t> Client::MountedFsIds() const {
  std::vector<uint32_t> ids;
  ids.reserve(mounted_fs_.size());
  for (const auto& entry : mounted_fs_) ids.push_back(entry.first);
  return ids;
}

void Client::ReleaseFileSystem(uint32_t fsid) {
  const auto it = mounted_fs_.find(fsid);
  if (it == mounted_fs_.end()) return;
  TARN_LOG(streamfsclient_logger, trace) << "FileSystem with id:" << fsid << " is released.";
  mounted_fs_.erase(it);
}

// ---------------------------------------------------------------------------------------------------
// Mount and file-system lookup

int Client::MountFS(const std::string& fs_name, uint32_t& fsid) {
  std::shared_ptr<Client> self = shared_from_this();
  auto ctx = std::make_shared<MountFSAsyncContext>(self);
  self.reset();
  ctx->fs_name = fs_name;
  ctx->fsid = 0;
  auto call = std::make_shared<SyncCall>();
  ctx->callback = [call](AsyncContext* done, void*) { call->Complete(done->ret); };
  auto co = std::make_shared<CoMountFS>(ctx);
  co->SetCallback([ctx](CoroutineBase*, int r) {
    ctx->ret = r;
    if (ctx->callback) ctx->callback(ctx.get(), ctx->arg);
  });
  const int r = SpawnAndWait(std::move(co), call.get());
  if (r == 0) fsid = ctx->fsid;
  return r;
}

std::string Client::MasterAddrsText() const {
  std::string text;
  for (const std::string& addr : master_addrs_) text += (text.empty() ? "" : ",") + addr;
  return text;
}

int Client::GetFsInfo(const std::string& fs_name, FsInfo& info) {
  // Asks the current master; before a grant there is none, and the call ends with 12308.
  auto found = std::make_shared<FsInfo>();
  auto call = std::make_shared<SyncCall>();
  auto co = std::make_shared<CoDealGetFSInfo_Master>(current_master(), fs_name, found.get());
  co->SetCallback([call, found](CoroutineBase*, int r) { call->Complete(r); });
  const int r = SpawnAndWait(std::move(co), call.get());
  if (r == 0) info = *found;
  return r;
}

// ---------------------------------------------------------------------------------------------------
// Blocking operations

template <typename Ctx>
int Client::CallOnPollingThread(const char* caller, const std::function<void(Ctx*)>& prepare,
                                const std::function<void(Ctx*)>& collect,
                                std::function<void(const std::shared_ptr<Ctx>&)> run) {
  std::shared_ptr<Client> self = shared_from_this();
  auto ctx = std::make_shared<Ctx>(self);
  self.reset();
  auto call = std::make_shared<SyncCall>();
  ctx->callback = [call](AsyncContext* done, void*) { call->Complete(done->ret); };
  if (prepare) prepare(ctx.get());
  const int r = SubmitCall(call.get(), [run = std::move(run), ctx] { run(ctx); }, caller);
  if (r == error::kFscClientIsBusy || r == error::kFscClientIsAlreadyReleased) return r;
  if (collect) collect(ctx.get());
  return r;
}

template <typename Ctx>
int Client::FileSystemOp(uint32_t fsid, int (FileSystem::*method)(const std::shared_ptr<Ctx>&),
                         const std::function<void(Ctx*)>& prepare, const std::function<void(Ctx*)>& collect) {
  return CallOnPollingThread<Ctx>("FileSystemOp", prepare, collect, [this, fsid, method](const std::shared_ptr<Ctx>& ctx) {
    auto [fs, found] = GetMountedFS(fsid);
    if (!found) {
      TARN_LOG(streamfsclient_logger, warning) << "No mounted filesystem with id=" << fsid << " found!";
      ctx->ret = error::kFscFilesystemIsNotMounted;
      if (ctx->callback) ctx->callback(ctx.get(), ctx->arg);
      return;
    }
    (fs.get()->*method)(ctx);
  });
}

template <typename Ctx>
int Client::FileOp(uint32_t fd, int (File::*method)(const std::shared_ptr<Ctx>&),
                   const std::function<void(Ctx*)>& prepare, const std::function<void(Ctx*)>& collect) {
  return CallOnPollingThread<Ctx>("FileOp", prepare, collect, [this, fd, method](const std::shared_ptr<Ctx>& ctx) {
    auto [file, found] = GetOpenedFile(fd);
    if (!found) {
      TARN_LOG(streamfsclient_logger, warning) << "No opened file with file_id=" << fd << " found!";
      ctx->ret = error::kFscFileIsNotOpened;
      if (ctx->callback) ctx->callback(ctx.get(), ctx->arg);
      return;
    }
    ctx->file = file;
    (file.get()->*method)(ctx);
  });
}

int Client::Stat(uint32_t fsid, const std::string& path, FileStat& stat) {
  return FileSystemOp<StatFileAsyncContext>(
      fsid, &FileSystem::StatFileAsync, [&](StatFileAsyncContext* c) { c->path = path; },
      [&](StatFileAsyncContext* c) { stat = c->stat; });
}

int Client::DeleteFile(uint32_t fsid, const std::string& path) {
  return FileSystemOp<DeleteFileAsyncContext>(
      fsid, &FileSystem::DeleteFileAsync, [&](DeleteFileAsyncContext* c) { c->path = path; }, nullptr);
}

int Client::OpenFile(uint32_t fsid, const std::string& path, uint32_t& fd, FileOpenMode mode) {
  return FileSystemOp<OpenFileAsyncContext>(
      fsid, &FileSystem::OpenFileAsync,
      [&](OpenFileAsyncContext* c) {
        c->path = path;
        c->mode = mode;
      },
      [&](OpenFileAsyncContext* c) { fd = c->fd; });
}

int Client::Access(uint32_t fsid, const std::string& path, bool* exist) {
  return FileSystemOp<AccessAsyncContext>(
      fsid, &FileSystem::AccessAsync, [&](AccessAsyncContext* c) { c->path = path; },
      [&](AccessAsyncContext* c) {
        if (exist != nullptr) *exist = c->exist;
      });
}

int Client::DeleteDir(uint32_t fsid, const std::string& path) {
  return FileSystemOp<DeleteDirAsyncContext>(
      fsid, &FileSystem::DeleteDirAsync, [&](DeleteDirAsyncContext* c) { c->path = path; }, nullptr);
}

int Client::CreateFile(uint32_t fsid, const std::string& path) {
  return FileSystemOp<CreateFileAsyncContext>(
      fsid, &FileSystem::CreateFileAsync, [&](CreateFileAsyncContext* c) { c->path = path; }, nullptr);
}

int Client::CreateDir(uint32_t fsid, const std::string& path) {
  return FileSystemOp<CreateDirAsyncContext>(
      fsid, &FileSystem::CreateDirAsync, [&](CreateDirAsyncContext* c) { c->path = path; }, nullptr);
}

int Client::UnMountFS(uint32_t fsid) {
  return FileSystemOp<UnMountFSAsyncContext>(fsid, &FileSystem::UnMountFSAsync, nullptr, nullptr);
}

int Client::RenameFile(uint32_t fsid, const std::string& path, const std::string& new_path) {
  return FileSystemOp<RenameFileAsyncContext>(
      fsid, &FileSystem::RenameFileAsync,
      [&](RenameFileAsyncContext* c) {
        c->path = path;
        c->new_path = new_path;
      },
      nullptr);
}

int Client::ListDir(uint32_t fsid, const std::string& path, std::vector<DirEntry>& entries) {
  return FileSystemOp<ListDirAsyncContext>(
      fsid, &FileSystem::ListDirAsync, [&](ListDirAsyncContext* c) { c->path = path; },
      [&](ListDirAsyncContext* c) {
        entries = std::move(c->entries);
        c->entries.clear();
      });
}

int Client::RenameDir(uint32_t fsid, const std::string& path, const std::string& new_path) {
  return FileSystemOp<RenameDirAsyncContext>(
      fsid, &FileSystem::RenameDirAsync,
      [&](RenameDirAsyncContext* c) {
        c->path = path;
        c->new_path = new_path;
      },
      nullptr);
}

int Client::Seek(uint32_t fd, uint64_t offset) {
  return FileOp<SeekAsyncContext>(fd, &File::Seek, [&](SeekAsyncContext* c) { c->offset = offset; }, nullptr);
}

int Client::CloseFile(uint32_t fd) {
  return FileOp<CloseFileAsyncContext>(fd, &File::CloseAsync, [&](CloseFileAsyncContext* c) { c->fd = fd; },
                                       nullptr);
}

int Client::Read(uint32_t fd, uint32_t len, void* buf, uint32_t* done_len) {
  return FileOp<ReadAsyncContext>(
      fd, &File::ReadAsync,
      [&](ReadAsyncContext* c) {
        c->len = len;
        c->buf = buf;
      },
      [&](ReadAsyncContext* c) {
        if (done_len != nullptr) *done_len = c->done_len;
      });
}

int Client::Tell(int fd, uint64_t& pos) {
  return FileOp<TellAsyncContext>(static_cast<uint32_t>(fd), &File::Tell, nullptr,
                                  [&](TellAsyncContext* c) { pos = c->pos; });
}

int Client::Append(uint32_t fd, const void* buf, uint32_t len, uint32_t* done_len) {
  return FileOp<AppendAsyncContext>(
      fd, &File::AppendAsync,
      [&](AppendAsyncContext* c) {
        c->len = len;
        c->buf = buf;
      },
      [&](AppendAsyncContext* c) {
        if (done_len != nullptr) *done_len = c->done_len;
      });
}

int Client::PRead(uint32_t fd, uint64_t offset, uint32_t len, void* buf, uint32_t* done_len) {
  return FileOp<PReadAsyncContext>(
      fd, &File::PReadAsync,
      [&](PReadAsyncContext* c) {
        c->offset = offset;
        c->len = len;
        c->buf = buf;
      },
      [&](PReadAsyncContext* c) {
        if (done_len != nullptr) *done_len = c->done_len;
      });
}

// ---------------------------------------------------------------------------------------------------
// Parallel client-id application and heartbeat

CoApplyClientIDParallel::CoApplyClientIDParallel(std::vector<std::string> master_addrs, std::string wwn,
                                                 ApplyIDResp* result)
    : master_addrs_(std::move(master_addrs)), wwn_(std::move(wwn)), result_(result) {}

int CoApplyClientIDParallel::CoEntry(std::weak_ptr<CoroutineBase> self) {
  slots_.resize(master_addrs_.size());
  for (size_t i = 0; i < master_addrs_.size(); ++i) slots_[i].master_addr = master_addrs_[i];
  size_t slot = 0;
  const int r = FirstAnswer(self, slots_.size(), [this](size_t i) {
    auto call = std::make_shared<CoDealApplyClientID_Master>(slots_[i].master_addr, wwn_, &slots_[i].lease);
    call->silent_channel_failure_ = true;
    return std::shared_ptr<CoroutineBase>(std::move(call));
  }, &slot);
  if (r == error::kCcConnectFail) {
    TARN_LOG(streamfsclient_logger, debug) << "All masters can not be connected when Calling DealApplyClientID.";
    return r;
  }
  TARN_LOG(streamfsclient_logger, debug) << "Calling DealApplyClientID returns r=" << r
                                         << ". master_addr=" << slots_[slot].master_addr;
  answering_master_ = slots_[slot].master_addr;
  if (r == 0 && result_ != nullptr) *result_ = slots_[slot];
  return r;
}

CoSendHeartbeatParallel::CoSendHeartbeatParallel(uint64_t client_id, std::vector<std::string> master_addrs,
                                                 std::vector<uint32_t> fsids, std::map<uint32_t, uint64_t>* versions)
    : client_id_(client_id), master_addrs_(std::move(master_addrs)), fsids_(std::move(fsids)), versions_(versions) {}

int CoSendHeartbeatParallel::CoEntry(std::weak_ptr<CoroutineBase> self) {
  slots_.resize(master_addrs_.size());
  for (size_t i = 0; i < master_addrs_.size(); ++i) slots_[i].master_addr = master_addrs_[i];
  size_t slot = 0;
  const int r = FirstAnswer(self, slots_.size(), [this](size_t i) {
    auto call = std::make_shared<CoDealClientHeartbeat_Master>(
        slots_[i].master_addr, client_id_, std::vector<unsigned int>(fsids_.begin(), fsids_.end()),
        slots_[i].versions);
    call->silent_channel_failure_ = true;
    return std::shared_ptr<CoroutineBase>(std::move(call));
  }, &slot);
  if (r == error::kCcConnectFail) {
    TARN_LOG(streamfsclient_logger, debug) << "All masters can not be connected when Calling DealClientHeartbeat.";
    return r;
  }
  TARN_LOG(streamfsclient_logger, debug) << "Calling DealClientHeartbeat returns r=" << r
                                         << ". master_addr=" << slots_[slot].master_addr;
  answering_master_ = slots_[slot].master_addr;
  if (r == 0 && versions_ != nullptr) *versions_ = std::move(slots_[slot].versions);
  return r;
}

// ---------------------------------------------------------------------------------------------------
// Mount

CoMountFS::CoMountFS(std::shared_ptr<MountFSAsyncContext> ctx)
    : CoClientOP(ctx->client, std::weak_ptr<FileSystem>()), ctx_(std::move(ctx)) {}

err_t CoMountFS::Entry(std::weak_ptr<CoroutineBase> self) {
  self_ = self;
  const std::shared_ptr<Client>& client = owner_client();
  FsInfo info;
  err_t r = Call<CoDealGetFSInfo_Master>(client->current_master(), ctx_->fs_name, &info);
  if (r != 0) {
    TARN_LOG(streamfsclient_logger, error) << "Failed to get fs info for fs_name=" << ctx_->fs_name << ". r=" << r;
    return r;
  }
  TARN_LOG(streamfsclient_logger, trace) << "Got fs_info. " << info << ".";
  cc_wrapper_ref_t bridge = client->cc_wrapper();
  if (bridge == nullptr) bridge = std::make_shared<UnavailableChunkClientWrapper>();
  store::cc::PoolInfo pool;
  r = Call<CoOpenPool_Store>(bridge, info.data_pool, &pool);
  if (r != 0) {
    TARN_LOG(streamfsclient_logger, error) << "Failed to open data_pool for " << info << ". r=" << r;
    return r;
  }
  auto fs = std::make_shared<FileSystem>(info.fsid, info.name, pool, client, bridge);
  r = UpdateFsMap(fs, info.map_ver, nullptr);
  if (r != 0) {
    TARN_LOG(streamfsclient_logger, error) << "Failed to update fs map for " << info << ". r=" << r;
    return r;
  }
  client->AddMountedFS(info.fsid, fs);
  ctx_->fsid = info.fsid;
  TARN_LOG(streamfsclient_logger, debug) << "Filesystem with fs_name=" << ctx_->fs_name << " and fsid=" << info.fsid
                                         << " was mounted.";
  return 0;
}

err_t CoMountFS::UpdateFsMap(const std::shared_ptr<FileSystem>& fs, uint64_t wanted, uint64_t* reached) {
  std::shared_ptr<CoroutineBase> me = self_.lock();
  if (me == nullptr) throw std::bad_weak_ptr();
  struct Outcome {
    int code = 0;
    uint64_t map_version = 0;
  };
  auto outcome = std::make_shared<Outcome>();
  const unsigned sign = common::coroutine::GetSign();
  auto waiter = std::make_unique<FileSystem::WaitMapUpdateCtx>();
  waiter->wanted_version = wanted;
  // The waiter holds the coroutine until it is called; the resumption is queued, so the file system
  // has finished with the waiter before the coroutine frees it.
  waiter->callback = [outcome, me, sign](int code, uint64_t map_version, uint64_t) mutable {
    outcome->code = code;
    outcome->map_version = map_version;
    std::shared_ptr<CoroutineBase> co = me;
    co->env()->AsyncResume(std::move(co), sign);
  };
  me.reset();
  err_t r = fs->UpdateMapAsync(waiter.get());
  if (r != 0) return r;
  Suspend(sign);
  r = outcome->code;
  if (r == 0 && reached != nullptr) *reached = outcome->map_version;
  return r;
}

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
