// The chunk client engine: life cycle, drive loop, job queues and hops, following the chunk master and
// the maps, pool management, the routing of chunk operations and replies, and the chunk I/O replies of
// the network layer. See chunkclientimpl.h.
#include "store/client/chunkclient/chunkclientimpl.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/assertion.h"
#include "common/buffer/iobuf.h"
#include "common/error.h"
#include "common/local_timer.h"
#include "common/perf_clock.h"
#include "common/sync_point.h"
#include "rpc/controller.h"
#include "store/client/chunkclient/cc_io_dispatcher.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

// Brings answers, which may arrive on other threads, to the thread that drives the engine, where
// pools, maps and user contexts are touched. A chunk master call opens a ticket in the gate; its
// answer passes the gate, is queued as a job, and the matching handler applies it and runs the
// user's callback. Chunk operations go to the pool named by the top byte of the chunk id, once
// that pool's map is held. Init has to succeed first. Teardown drains, shuts the clients down,
// runs the jobs that are left and then deletes the pools.
thread_local ChunkClientImpl* ChunkClientImpl::p_instance = nullptr;

namespace {

// The job queues take their nodes when first needed and keep them for reuse, instead of reserving
// 81920 and 10240 up front: those 7 MB stayed resident, unused, in every idle process with an engine.
constexpr size_t kIoJobNodes = 0;
constexpr size_t kManageJobNodes = 0;
constexpr int kConnectFail = -error::kCcConnectFail;
// Answer of an operation on a pool whose map version is still 0, so a caller can get it shortly
// after Init and succeed after a later refresh.
constexpr int kPoolNotOpened = -error::kCcPoolIsNotOpened;
constexpr int kCdmapCheckError = -error::kCsCdmapCheckError;
constexpr int kNotEnoughShard = -error::kCcNotEnoughChunkShard;
constexpr int kInflightIo = -error::kCcChunkHaveInflightingIo;
// Given back directly by the call that is refused; no callback follows it.
constexpr int kRefusedExiting = -1;
// Network polls after the clients' shutdown: the failures of the messages still in flight come back
// within them. Bounded, as a poll also counts work of the network layer that is not this engine's.
constexpr int kShutdownPollRounds = 64;

uint64_t NowNs() { return common::PerfClock::FioNow(); }
uint64_t NowMs() { return NowNs() / 1000000ULL; }
// The division truncates, so 1999999999 ns counts as second 1.
uint32_t NowS() { return static_cast<uint32_t>(NowNs() / 1000000000ULL); }

std::shared_ptr<common::Clock>& DrainClockForTest() {
  // Never destroyed: a client that is a static drains at exit, after later statics are gone.
  static auto* const clock = new std::shared_ptr<common::Clock>();
  // Returned by reference so that SetDrainClockForTest can replace the pointer in place.
  return *clock;
}
// Hands out a shared copy, so a drain keeps its clock alive even when the test clock is replaced
// meanwhile. An unset test clock selects the real one.
std::shared_ptr<common::Clock> DrainClock() {
  const std::shared_ptr<common::Clock>& clock = DrainClockForTest();
  return clock ? clock : common::Clock::Real();
}

// The pool id is the top byte: chunk 0x2A00000000000007 belongs to pool 0x2A, which is 42.
uint8_t PoolOf(uint64_t chunk_id) { return static_cast<uint8_t>(chunk_id >> 56); }

// Service level of a listed pool: 1, 3, 4 and 5 are kept, everything else is 2.
uint32_t ListedPoolType(uint32_t type) { return (type == 1 || type == 3 || type == 4 || type == 5) ? type : 2; }
// Service level of an opened pool: 1 to 5 are kept, everything else is 1.
uint32_t OpenedPoolType(uint32_t type) { return (type >= 1 && type <= 5) ? type : 1; }

}  // namespace

// ---- CallGate ----

bool CallGate::Deliver(const Action& deliver) {
  // Held shared during the whole delivery: Detach needs the lock exclusively, so the engine cannot
  // be detached while deliver uses it, and deliveries from several threads do not block one
  // another.
  std::shared_lock<std::shared_mutex> lock(mu_);
  const bool alive = engine_ != nullptr;
  if (alive) deliver(engine_);
  // Lowered after deliver has queued its job. A drain that reads a count of 0 can then rely on
  // finding that job in the queues. It is lowered for a detached engine too, to balance Begin.
  waited_.fetch_sub(1, std::memory_order_acq_rel);
  return alive;
}

// Registers a call together with the action that fails it. The entry counts as in flight until
// Deliver erases it or Abandon takes it, so a call that could not be sent must still be closed
// with an empty delivery.
uint64_t CallGate::Begin(Action abandon) {
  std::lock_guard<std::mutex> calls(calls_mu_);
  const uint64_t ticket = ++next_ticket_;
  abandonable_.emplace(ticket, std::move(abandon));
  return ticket;
}

// Ends a ticketed call at most once. False means that the call was abandoned or the engine is
// detached, and that deliver did not run, so the caller still owns the reply.
bool CallGate::Deliver(uint64_t ticket, const Action& deliver) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  bool awaited = false;
  {
    // Released before deliver runs: queuing a job can itself run other jobs when the queue is
    // short of memory, and a job that begins a new call needs this mutex.
    std::lock_guard<std::mutex> calls(calls_mu_);
    awaited = abandonable_.count(ticket) != 0;
  }
  // Abandon cannot run while this delivery holds mu_ shared: the call stays awaited until it is erased
  // below, after its job was queued.
  const bool delivered = awaited && engine_ != nullptr;
  if (delivered) deliver(engine_);
  // Erased even if the engine is already detached, so that the entry does not stay counted.
  if (awaited) {
    std::lock_guard<std::mutex> calls(calls_mu_);
    abandonable_.erase(ticket);
  }
  return delivered;
}

// Takes the failure actions out and leaves running them to the caller, since they queue jobs and
// should not do so under these locks. The exclusive lock first waits for running deliveries; a
// ticket taken here is unknown afterwards, so its late answer is turned away.
std::vector<CallGate::Action> CallGate::Abandon() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  std::lock_guard<std::mutex> calls(calls_mu_);
  std::vector<Action> actions;
  actions.reserve(abandonable_.size());
  for (auto& entry : abandonable_) actions.push_back(std::move(entry.second));
  abandonable_.clear();
  return actions;
}

// Waits for the deliveries under way. Once this returns, later ones find no engine and return
// false, so the engine can be destroyed while completions still hold the gate.
void CallGate::Detach() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  engine_ = nullptr;
}

// Adds the calls counted without a ticket to those that can be abandoned. With one of the first
// kind and two tickets open it gives 3.
int CallGate::inflight() const {
  std::lock_guard<std::mutex> calls(calls_mu_);
  return waited_.load(std::memory_order_acquire) + static_cast<int>(abandonable_.size());
}

// ---- ChunkObjectCache ----

ChunkObjectCache::~ChunkObjectCache() {
  while (void* block = Take()) ::operator delete(block);
  // Frees the array of pointers; the blocks themselves went back in the loop above. They are raw
  // memory and no destructor runs for them, so an object must have been destroyed before its block
  // was given.
  delete[] slots_;
}

// Takes from the same end that Give fills, so the block given last is reused first. The cache is
// empty when both counters are equal, and the caller then gets null and has to allocate.
void* ChunkObjectCache::Take() {
  if (head_ == tail_) return nullptr;
  // The counters run on without being reduced; the mask maps them to slots, which requires
  // kCapacity to be a power of two.
  return slots_[head_++ & (kCapacity - 1)];
}

bool ChunkObjectCache::Give(void* block) {
  // A full cache refuses the block, which stays with the caller to free.
  if (size() >= kCapacity) return false;
  // Steps back before storing: with head_ at 5 the block goes to slot 4, and the next Take returns
  // slot 4 and puts head_ back to 5. From 0 the mask leads to the last slot.
  slots_[--head_ & (kCapacity - 1)] = block;
  return true;
}

// ---- life cycle ----

ChunkClientImpl::ChunkClientImpl(const std::vector<std::string>& cm_addr_list, int sub_queue, bool use_brpc)
    : cm_addr_list_(cm_addr_list),
      local_sub_queue_(sub_queue),
      use_brpc_(use_brpc),
      gate_(std::make_shared<CallGate>(this)),
      io_jobs_(kIoJobNodes),
      manage_jobs_(kManageJobNodes) {
  // The index is the pool id; storing it in the state lets log lines name the pool from the state
  // alone.
  for (uint32_t i = 0; i < kPoolStates; ++i) cdmap_states_[i].pool_id = i;
}

ChunkClientImpl::~ChunkClientImpl() {
  // Comes first because it refuses new operations and detaches the gate, so that late chunk master
  // answers no longer reach this engine while it is taken apart.
  Drain();
  // The clients are null when Init did not get as far as making them, hence the tests.
  if (cm_client_) cm_client_->Shutdown();
  if (cs_client_) cs_client_->Shutdown();
  TARN_SYNC_POINT("ChunkClientImpl::~ChunkClientImpl:ClientsShutDown");
  // The chunk-server client's shutdown ended the network-layer calls in flight (reads are not gated by
  // the drain); their failures, and the retries they start (refused at once now), come back as jobs:
  // run them while the pools still exist, so that each accepted context still completes once.
  // Every job runs, none is discarded unrun: a discarded job is an operation whose callback never runs.
  // The jobs end: nothing can be sent any more, so a job is the answer of a call made before or the
  // refusal of a retry, and an operation retries a bounded number of times (its replicas, its read
  // stages), as it must to end against a cluster that refuses every call; no new operation is taken.
  int polls = p_instance == this && inited_ && !use_brpc_ ? kShutdownPollRounds : 0;
  // A job may send or refuse something that yields another job, so the rounds go on until one
  // neither polls nor runs anything. Once the poll budget is used up, polled stays 0 and the jobs
  // alone decide the end.
  for (;;) {
    int polled = 0;
    if (polls > 0) {
      --polls;
      // A negative poll result counts as no work; otherwise it would keep the loop from ending.
      polled = std::max(0, network::PollCompletion(static_cast<uint16_t>(local_sub_queue_), 1, 0, 64));
    }
    const uint32_t ran = RunJobs(&io_jobs_, UINT32_MAX) + RunJobs(&manage_jobs_, UINT32_MAX);
    if (polled == 0 && ran == 0) break;
  }
  // Clients and map go before the pools, after the last job ran. A pool's destructor therefore
  // finds neither of them and must not call through the engine to reach them.
  cm_client_.reset();
  cs_client_.reset();
  cdmap_.reset();
  for (auto& entry : pools_) delete entry.second;
  pools_.clear();
  // Empty: every job ran above, and since the drain detached the gate no other thread queues one.
  Job* job = nullptr;
  while (manage_jobs_.pop(job)) delete job;
  while (io_jobs_.pop(job)) delete job;
  // Another engine may have been initialised on this thread since, or this one may be destroyed on
  // a different thread; in both cases the pointer found here is not ours to clear.
  if (p_instance == this) p_instance = nullptr;
}

// Makes the two clients and the map, and marks the engine usable once all three are ready. After a
// failure inited_ stays false, so operations answer kConnectFail. Call it on the thread that will
// drive the engine, as p_instance is set for the calling thread.
int ChunkClientImpl::Init(ChunkClientOptions* options) {
  TARN_ASSERT(options != nullptr);
  // The pointer is kept, not a copy: the options must outlive the engine, whose drive loop and
  // drain still read them.
  options_ = options;
  cm_client_ = std::make_unique<ChunkMasterClient>();
  int r = cm_client_->Init(options);
  if (r != 0) {
    TARN_LOG(chunkclient_logger, warning) << "chunk_master_client init failed, ret=" << r;
    return r;
  }
  cs_client_ = std::make_unique<ChunkServerClient>(static_cast<uint32_t>(local_sub_queue_));
  r = cs_client_->Init(options);
  if (r != 0) {
    TARN_LOG(chunkclient_logger, warning) << "chunk_server_client init failed, ret=" << r;
    return r;
  }
  cdmap_ = std::make_unique<ChunkDistributionMap>();
  if (!cdmap_->Init()) {
    TARN_LOG(chunkclient_logger, warning) << "ChunkDistributionMap Init failed";
    return -1;
  }
  // Lets PushJob and Drain recognise the driving thread. It is set on success only, so a failed
  // Init leaves the thread's earlier engine in place.
  p_instance = this;
  inited_ = true;
  cm_client_->AskChunkMasterSync();
  TARN_LOG(chunkclient_logger, info) << " ChunkClient init finish, use_brpc=" << (use_brpc_ ? 1 : 0)
                                     << " subqueue_id=" << local_sub_queue_;
  return 0;
}

// With both time-outs at 500 ms the result is 500 * 2 + 1000 = 2000 ms. The larger of the two
// counts, and a negative one is taken as 0, which leaves the margin of 1000 ms.
uint64_t ChunkClientImpl::DrainDeadlineMs() const {
  // Without Init there are no time-outs to derive a limit from.
  if (options_ == nullptr) return 1000;
  const int64_t longest = std::max<int64_t>(std::max(options_->cm_rpc_timeout_ms, options_->cs_rpc_timeout_ms), 0);
  // A call ends by its own time-out; the margin covers its completion's hop.
  return static_cast<uint64_t>(longest) * 2 + 1000;
}

// Waits for the operations in flight in stages. Up to kDrainWaitMs they may end by themselves;
// then the open chunk master calls are failed and chunk server calls are cancelled round by round;
// past the final deadline what is left is given up. Jobs keep running throughout, because
// callbacks and retries are jobs themselves.
void ChunkClientImpl::Drain() {
  // The destructor drains again after an explicit Drain; the second call must do nothing.
  if (drained_) return;
  // Set before the first round: from here Refusal turns new operations away and UpdateChunkMaster
  // stops asking, so the work in flight can run out.
  exiting_ = true;
  TARN_SYNC_POINT("ChunkClientImpl::Drain:Start");
  const std::shared_ptr<common::Clock> clock = DrainClock();
  // Network polling and the local timer are left to the engine's own thread. Called from another
  // thread, the drain still runs the jobs.
  const bool owner = p_instance == this;
  const int64_t start_ns = clock->NowNs();
  const int64_t wait_end_ns = start_ns + static_cast<int64_t>(kDrainWaitMs) * 1000000;
  // Past the wait the chunk-server RPC calls are cancelled; should one still not end, the drain stops
  // waiting at their time-outs at the latest.
  const int64_t end_ns = start_ns + static_cast<int64_t>(std::max<uint64_t>(DrainDeadlineMs(), kDrainWaitMs)) * 1000000;
  // Makes the step for chunk master calls happen once, and opens the way to cancelling chunk
  // server calls in the rounds after it.
  bool abandoned = false;
  for (;;) {
    uint32_t ran = 0;
    if (owner && inited_ && !use_brpc_) {
      ran += static_cast<uint32_t>(std::max(0, network::PollCompletion(static_cast<uint16_t>(local_sub_queue_), 1,
                                                                        0, 64)));
    }
    // No limit here: a drain has to empty both queues, including jobs that were added by the ones
    // just run.
    ran += RunJobs(&io_jobs_, UINT32_MAX) + RunJobs(&manage_jobs_, UINT32_MAX);
    if (owner) common::LocalTimer::GetInstance()->Process();
    // The order of the tests matters. A delivery queues its job before it lowers the count, so
    // when the count is read as 0 first, the job is already visible to the two queue checks that
    // follow.
    if (gate_->inflight() == 0 && io_jobs_.empty() && manage_jobs_.empty()) break;
    const int64_t now_ns = clock->NowNs();
    if (abandoned && cs_client_) {
      // Each round: a cancelled read's retry may have sent a new call. Their completions have run when
      // this returns, their failures hop to the jobs the next round runs.
      bool cancel = true;
      TARN_SYNC_POINT_ARG("ChunkClientImpl::Drain:Cancel", &cancel);
      const size_t cancelled = cancel ? cs_client_->CancelRpcCalls() : 0;
      if (cancelled != 0) {
        TARN_LOG(chunkclient_logger, warning) << " ChunkClient teardown: " << cancelled
                                              << " chunk server calls still in flight after " << kDrainWaitMs
                                              << " ms are cancelled with ret=" << kConnectFail;
        TARN_SYNC_POINT("ChunkClientImpl::Drain:Cancelled");
        // Goes straight to the next round, without the deadline checks or the sleep, to run the
        // failures that were just queued.
        continue;
      }
    }
    // Reached at the first round past the wait, and with cancellation still off, since that needs
    // abandoned to be set.
    if (!abandoned && now_ns > wait_end_ns) {
      abandoned = true;
      std::vector<CallGate::Action> actions = gate_->Abandon();
      if (!actions.empty()) {
        TARN_LOG(chunkclient_logger, warning) << " ChunkClient teardown: " << actions.size()
                                              << " chunk master calls still in flight after " << kDrainWaitMs
                                              << " ms are abandoned with ret=" << kConnectFail
                                              << "; their replies will be freed unread";
      }
      // Each action hops its call's failure, which the next rounds run.
      for (const CallGate::Action& action : actions) action(this);
      TARN_SYNC_POINT("ChunkClientImpl::Drain:Abandoned");
      // The next round runs the queued failures and their callbacks before anything is cancelled.
      continue;
    }
    if (now_ns > end_ns) {
      // The last resort: the calls that neither answered nor ended by their cancellation are failed now
      // through their callbacks, so that every operation still hears its end once; their answers, should
      // they come, are dropped.
      // Each round, as the cancellations: a failed read's retry may have sent a new call.
      const size_t failed = cs_client_ ? cs_client_->AbandonRpcCalls() : 0;
      if (failed != 0) {
        TARN_LOG(chunkclient_logger, warning) << " ChunkClient teardown: " << failed
                                              << " chunk server calls still in flight after " << DrainDeadlineMs()
                                              << " ms are failed with ret=" << kConnectFail
                                              << "; their answers will be dropped";
        TARN_SYNC_POINT("ChunkClientImpl::Drain:GivenUp");
        continue;
      }
      TARN_LOG(chunkclient_logger, warning) << " ChunkClient teardown: " << gate_->inflight()
                                            << " calls still in flight after " << DrainDeadlineMs()
                                            << " ms; their replies will be freed unread";
      // Leaves with calls still counted. The gate turns their answers away after Detach, and the
      // completions free the replies.
      break;
    }
    // A round without work gives the other threads a millisecond; after a busy round the next one
    // starts at once, as more may have been queued.
    if (ran == 0) usleep(1000);
  }
  // Must precede the last two runs. An answer may slip in between the check above and this point;
  // Detach waits for its delivery, and the runs below then pick up its job.
  gate_->Detach();
  RunJobs(&io_jobs_, UINT32_MAX);
  RunJobs(&manage_jobs_, UINT32_MAX);
  drained_ = true;
}

// ---- drive loop and jobs ----

uint32_t ChunkClientImpl::ProcessCompletion(uint32_t count) {
  // One drive step, in order: network replies, queued jobs, the ask for newer maps, timers, the
  // record log. An engine that uses brpc has no network queue to poll, and before Init options_
  // may still be null.
  if (!use_brpc_ && inited_) {
    const auto sub_queue = static_cast<uint16_t>(local_sub_queue_);
    // The high-priority channel is polled first and with twice the budget: a count of 10 allows 20
    // there and then 10 on the normal channel.
    if (options_->high_priority_channel) network::PollCompletion(sub_queue, 1, 1, static_cast<int>(2 * count));
    network::PollCompletion(sub_queue, 1, 0, static_cast<int>(count));
  }
  // Each queue gets the full count, so up to 2 * count jobs run in one step. Messages handled by
  // the polls are not part of the result.
  const uint32_t ran = PollingAsyncIOJobs(count) + PollingAsyncManageJobs(count);
  UpdateChunkMaster();
  common::LocalTimer::GetInstance()->Process();
  PrintRecordLog();
  return ran;
}

// Tells how long the driving thread may sleep without missing something that is due, at most
// cap_ns. An engine that polls the network gets 0, because its replies are noticed by polling and
// would not wake it.
uint64_t ChunkClientImpl::IdleNs(uint64_t cap_ns) const {
  if (!use_brpc_ && inited_) return 0;
  uint64_t wait = cap_ns;
  const uint64_t now = NowNs();
  // Shortens the wait to a due time, or to 0 when that has passed. With 5 ms left and something
  // due in 2 ms the wait becomes 2 ms; a later due time leaves it unchanged.
  auto until = [&wait](uint64_t due_ns, uint64_t at_ns) { wait = std::min(wait, due_ns > at_ns ? due_ns - at_ns : 0); };
  if (inited_ && !exiting_) {
    // The first ask is due at once.
    if (!asked_master_) return 0;
    // UpdateChunkMaster asks once more than the interval has passed since the last ask.
    until((last_ask_master_ms_ + options_->updatecdmap_interval_ms + 1) * 1000000ULL, now);
  }
  if (options_ != nullptr) {
    // PrintRecordLog wants strictly more than the interval, so the second after it is the due one.
    // Waking a second earlier would find nothing to print.
    until((static_cast<uint64_t>(last_record_log_s_) + options_->check_chunk_cnt_interval_s + 1) * 1000000000ULL,
          now);
  }
  // A deadline of 0 means that no timer is set. The deadline is compared with the timer's own
  // clock and not with now, which is taken from another source.
  const uint64_t timer = common::LocalTimer::GetInstance()->NextDeadlineNs();
  if (timer != 0) until(timer, common::LocalTimer::Now());
  return wait;
}

// Runs jobs on the calling thread until the queue is empty or count is reached. Jobs pushed by a
// running job are taken in the same call if the count allows.
uint32_t ChunkClientImpl::RunJobs(boost::lockfree::queue<Job*>* queue, uint32_t count) {
  uint32_t ran = 0;
  Job* job = nullptr;
  // The count is tested before the pop; the other way round, a job would be taken off the queue
  // and lost when the limit is reached.
  while (ran < count && queue->pop(job)) {
    queued_jobs_.fetch_sub(1);
    job->job();
    // Freed after it ran, together with what its closure captured, so a job must not be touched by
    // its submitter once it is queued.
    delete job;
    ++ran;
  }
  return ran;
}

uint32_t ChunkClientImpl::PollingAsyncIOJobs(uint32_t count) { return RunJobs(&io_jobs_, count); }
uint32_t ChunkClientImpl::PollingAsyncManageJobs(uint32_t count) { return RunJobs(&manage_jobs_, count); }

bool ChunkClientImpl::PushJob(boost::lockfree::queue<Job*>* queue, Job* job) {
  // Counted before it can be popped, so that the count never goes below zero.
  queued_jobs_.fetch_add(1);
  // push fails when the queue needs a new node and gets no memory. The driving thread then runs
  // jobs itself, which returns nodes, since nobody else would do so; other threads wait and retry.
  while (!queue->push(job)) {
    if (p_instance == this) ProcessCompletion(10);
    usleep(100);
  }
  // Works as a pair with WaitForJob: here the job is counted before the waiters are read, there
  // the waiter is counted before the jobs are read. At least one side therefore sees the other,
  // and no wake-up is lost.
  if (idle_waiters_.load() != 0) {
    std::lock_guard<std::mutex> lock(idle_mu_);
    idle_cv_.notify_all();
  }
  return true;
}

// Sleeps until a job is queued, something falls due or cap_ns has passed. It may return early
// without a job, so callers go on with a normal drive step and draw no conclusion from the return.
void ChunkClientImpl::WaitForJob(uint64_t cap_ns) {
  const uint64_t wait_ns = IdleNs(cap_ns);
  if (wait_ns == 0) return;
  // Has to come before queued_jobs_ is read. If it came after, a job pushed in between would see
  // no waiter, announce nothing, and this thread would sleep for the full time.
  idle_waiters_.fetch_add(1);
  {
    std::unique_lock<std::mutex> lock(idle_mu_);
    if (queued_jobs_.load() == 0) {
      // Holding idle_mu_: a job queued from here on is announced only once this thread waits.
      TARN_SYNC_POINT("ChunkClientImpl::WaitForJob:Asleep");
      idle_cv_.wait_for(lock, std::chrono::nanoseconds(wait_ns));
    }
  }
  idle_waiters_.fetch_sub(1);
}

bool ChunkClientImpl::SubmitAsyncJob(Job* job) { return PushJob(&io_jobs_, job); }
bool ChunkClientImpl::SubmitAsyncManageJob(Job* job) { return PushJob(&manage_jobs_, job); }

// Makes the completion for an asynchronous chunk master call and opens its ticket. The answer and
// the abandonment both lead to the same receive method, and the gate lets just one of them
// through. If the call cannot be sent, the caller has to close the ticket itself.
template <typename Reply>
std::function<void(int, Reply*, void*)> ChunkClientImpl::GatedCompletion(
    bool (ChunkClientImpl::*receive)(int, Reply*, void*), void* ctx, uint64_t* ticket) {
  // The completion holds its own share of the gate and no pointer to the engine, so it can still
  // run after the engine is gone.
  std::shared_ptr<CallGate> gate = gate_;
  // Abandoned, the call fails as a call the master never answered would; the reply stays with the
  // call's completion, which frees it if the answer still comes.
  const uint64_t id = gate->Begin([receive, ctx](ChunkClientImpl* engine) {
    (engine->*receive)(kConnectFail, nullptr, ctx);
  });
  *ticket = id;
  return [gate, receive, id](int result, Reply* reply, void* call_ctx) {
    // Once delivered, the reply belongs to the queued job and its handler. Turned away, nobody
    // else knows of it, so it is freed here.
    if (!gate->Deliver(id, [&](ChunkClientImpl* engine) { (engine->*receive)(result, reply, call_ctx); })) {
      delete reply;
    }
  };
}

// ---- hops ----

bool ChunkClientImpl::ReceiveReplicaAppendReply(int result, ReplicaChunkIORequest* request) {
  // The Receive methods queue the answer and return; the handler runs later on whichever thread
  // runs the jobs. What the closure points to, here the request, must stay valid until then.
  return Hop(false, [this, result, request] { HandleReplicaAppendReply(result, request); });
}
bool ChunkClientImpl::ReceiveReadChunkResponse(int result, SingleChunkIORequest* request, void* user_data) {
  return Hop(false, [this, result, request, user_data] { HandleReadChunkResponse(result, request, user_data); });
}
bool ChunkClientImpl::ReceiveECAppendReply(int result, SingleChunkIORequest* request, void* user_data) {
  return Hop(false, [this, result, request, user_data] { HandleECAppendReply(result, request, user_data); });
}
bool ChunkClientImpl::ReceiveSparseReadChunkResponse(int result, SparseChunkIORequest* request, void* user_data) {
  return Hop(false,
             [this, result, request, user_data] { HandleSparseReadChunkResponse(result, request, user_data); });
}
bool ChunkClientImpl::ReceiveAppendChunkResponse(int result, ReplicaChunkIORequest* request,
                                                 rpc::Controller* controller, ::store::ChunkIOResponse* response) {
  // Taken on arrival, before queuing, so that the handler can work out how long the reply waited
  // in the queue.
  const uint64_t hop_time = NowNs();
  return Hop(false, [this, result, request, controller, response, hop_time] {
    HandleAppendChunkResponse(result, request, controller, response, hop_time);
  });
}
bool ChunkClientImpl::ReceiveAppendECChunkResponse(int result, rpc::Controller* controller,
                                                   SingleChunkIORequest* request, ::store::ChunkIOResponse* response,
                                                   void* user_data) {
  const uint64_t hop_time = NowNs();
  // The order of arguments changes here: this method gets the controller before the request, the
  // handler the request before the controller.
  return Hop(false, [this, result, request, controller, response, user_data, hop_time] {
    HandleAppendECChunkResponse(result, request, controller, response, user_data, hop_time);
  });
}
bool ChunkClientImpl::ReceiveQueryChunkResponse(int result, SingleChunkQueryRequest* request, void* user_data) {
  return Hop(true, [this, result, request, user_data] { HandleQueryChunkResponse(result, request, user_data); });
}
bool ChunkClientImpl::ReceiveOpenPoolResponse(int result, ::store::ChunkDistributionMapResponse* reply, void* ctx) {
  return Hop(true, [this, result, reply, ctx] { HandleOpenPoolResponse(result, reply, ctx); });
}
bool ChunkClientImpl::ReceiveGetPoolsCapResponse(int result, ::store::PoolCapacityResponse* reply, void* ctx) {
  return Hop(true, [this, result, reply, ctx] { HandleGetPoolsCapResponse(result, reply, ctx); });
}
bool ChunkClientImpl::ReceiveAllocChunkResponse(int result, ::store::ChunkAllocResponse* reply, void* ctx) {
  return Hop(true, [this, result, reply, ctx] { HandleAllocChunkResponse(result, reply, ctx); });
}
bool ChunkClientImpl::ReceiveListPoolsInfoResponse(int result, ::store::PoolListResponse* reply, void* ctx) {
  return Hop(true, [this, result, reply, ctx] { HandleListPoolsInfoResponse(result, reply, ctx); });
}
bool ChunkClientImpl::ReceiveDeleteChunkResponse(int result, SingleChunkDeleteRequest* request, void* user_data) {
  return Hop(true, [this, result, request, user_data] { HandleDeleteChunkResponse(result, request, user_data); });
}
bool ChunkClientImpl::ReceiveGetCDMAPResponse(int result, ::store::ChunkDistributionMapResponse* reply, void* ctx) {
  return Hop(true, [this, result, reply, ctx] { HandleGetCDMAPResponse(result, reply, ctx); });
}
bool ChunkClientImpl::ReceiveGetClusterInfoResponse(int result, ::store::ClusterInfoResponse* reply, void* ctx) {
  return Hop(true, [this, result, reply, ctx] { HandleGetClusterInfoResponse(result, reply, ctx); });
}
bool ChunkClientImpl::ReceiveMockRmaChunkIOReply(rpc::Controller* controller, ::store::ChunkIORequest* request,
                                                 ::store::ChunkIOResponse* response, void* user_data) {
  return Hop(true, [this, controller, request, response, user_data] {
    HandleMockRdmaChunkIOReply(controller, request, response, user_data);
  });
}
bool ChunkClientImpl::ReceiveAskMasterResponse(::store::AskChunkMasterResponse* reply, std::string address) {
  // The address is moved into the job as its own string, since the caller's copy is gone by the
  // time the job runs.
  return Hop(true, [this, reply, address = std::move(address)] { HandleAskMasterResponse(reply, address); });
}
bool ChunkClientImpl::ReceiveSealChunkResponse(int result, SingleChunkSealRequest* request, void* user_data) {
  auto* job = new Job;
  job->job = [this, result, request, user_data] { HandleSealChunkResponse(result, request, user_data); };
  // Logged before the job is submitted. Afterwards the driving thread may already have run and
  // deleted it, and the handler may have finished with the request.
  TARN_LOG(chunkclient_logger, trace) << " chunk_id=" << request->chunk_id << " index=" << request->shard_index
                                      << " job=" << static_cast<const void*>(job)
                                      << " length=" << request->seal_length;
  return SubmitAsyncManageJob(job);
}

// ---- following the chunk master and the maps ----

void ChunkClientImpl::UpdateChunkMaster() {
  // Without Init there are neither clients nor options, and during teardown new maps are of no
  // use.
  if (exiting_ || !inited_) return;
  const uint64_t now = NowMs();
  // The first step after Init asks at once, whatever the clock's origin (a freshly calibrated clock may
  // read less than one interval).
  if (asked_master_ &&
      (last_ask_master_ms_ >= now || now - last_ask_master_ms_ <= options_->updatecdmap_interval_ms)) {
    return;
  }
  asked_master_ = true;
  // Noted before the answer is known, so an ask that no master answers is repeated after a full
  // interval and not at each drive step. With an interval of 500 ms and an ask at 1000 ms, 1500 ms
  // is too early and 1501 ms asks again.
  last_ask_master_ms_ = now;
  std::shared_ptr<CallGate> gate = gate_;
  // Each master that answers success calls back; the others never do, so asks are not counted in flight:
  // the gate alone keeps a late answer away from a destroyed engine.
  cm_client_->AskChunkMaster([gate](::store::AskChunkMasterResponse* reply, std::string address) {
    // Counts the answer just for its way through the gate. Deliver lowers the count in any case,
    // so without this it would fall below zero.
    gate->Begin();
    if (!gate->Deliver([&](ChunkClientImpl* engine) { engine->ReceiveAskMasterResponse(reply, std::move(address)); })) {
      delete reply;
    }
  });
}

// Compares the versions a master announces with those held and fetches the newer maps. The
// announcement holds no map itself; that comes with the separate call made by UpdateCDMAP.
void ChunkClientImpl::HandleAskMasterResponse(::store::AskChunkMasterResponse* reply, const std::string& address) {
  std::unique_ptr<::store::AskChunkMasterResponse> owned(reply);
  if (exiting_) {
    TARN_LOG(chunkclient_logger, info) << " ChunkClient will delete, should not Update CDMap";
    return;
  }
  TARN_LOG(chunkclient_logger, trace) << " HandleAskMasterResponse cm_addr=" << address
                                      << " cdmap_info.size=" << reply->cdmap_info_size();
  for (const ::store::CDMapInfo& info : reply->cdmap_info()) {
    // Checked before the id is used as an index and before it is narrowed to eight bits below.
    if (info.pool_id() >= kPoolStates) {
      TARN_LOG(chunkclient_logger, warning) << " chunk master " << address << " reports pool_id=" << info.pool_id()
                                            << " outside 0.." << kPoolStates - 1 << ", skipped";
      continue;
    }
    PoolCDMapState& state = cdmap_states_[info.pool_id()];
    // Keeps one fetch per pool under way. Holding version 7, an announced 7 is skipped and an 8 is
    // fetched, unless a fetch is already running; that pool is then looked at again at the next
    // refresh.
    if (state.cdmap_ver >= info.cdmap_ver() || state.updating) continue;
    // A newer version that the map then refuses is announced again at every refresh.
    TARN_LOG_LIMIT(chunkclient_logger, info, 60, 10)
        << "pool_id=" << info.pool_id() << " old_cdmap_ver=" << state.cdmap_ver
        << " new_cdmap_ver=" << info.cdmap_ver() << " need Get From ChunkMaster";
    UpdateCDMAP(static_cast<uint8_t>(info.pool_id()));
  }
  // The master that answered becomes the current one, even if it had nothing newer to offer.
  cm_client_->SetCMCurMaster(address);
}

void ChunkClientImpl::UpdateCDMAP(uint8_t pool_id) {
  auto* ctx = new GetCDMAPContext;
  ctx->pool_id = pool_id;
  // Read from the map and not from the pool's state: opening a pool updates the map, while the
  // state's version is raised by HandleGetCDMAPResponse and may lag behind.
  ctx->cdmap_ver = cdmap_->GetCDMapVer(pool_id);
  auto* reply = new ::store::ChunkDistributionMapResponse;
  // Blocks a second fetch until HandleGetCDMAPResponse clears the mark, which it does for failed
  // and abandoned calls as well.
  cdmap_states_[pool_id].updating = true;
  uint64_t ticket = 0;
  const int r = cm_client_->AioGetCDMAP(ctx->cdmap_ver, pool_id, reply,
                                        GatedCompletion(&ChunkClientImpl::ReceiveGetCDMAPResponse, ctx, &ticket), ctx);
  if (r != 0) {
    // Nothing will call back: undo the count and the mark so that the next ask retries.
    gate_->Deliver(ticket, [](ChunkClientImpl*) {});
    cdmap_states_[pool_id].updating = false;
    delete reply;
    delete ctx;
  }
}

// Brings one map into use: first the distribution map, then the chunk server client, then the
// pool. Each check returns before the later steps, so clients and pools do not see a map that was
// refused.
bool ChunkClientImpl::ApplyMap(uint8_t pool_id, ::store::ChunkDistributionMapResponse* reply) {
  if (!reply->has_cdmap()) {
    TARN_LOG(chunkclient_logger, warning) << " pool_id=" << static_cast<uint32_t>(pool_id)
                                          << " map reply carries no map";
    return false;
  }
  const ::store::ChunkDistributionMap& map = reply->cdmap();
  // A map for another pool would otherwise replace that pool's map while the caller records
  // success for this one.
  if (map.pool().pool_id() != pool_id) {
    TARN_LOG(chunkclient_logger, warning) << " asked for the map of pool_id=" << static_cast<uint32_t>(pool_id)
                                          << ", got pool_id=" << map.pool().pool_id() << "; not applied";
    return false;
  }
  cdmap_->NotifyCDMapChanged(*reply);
  // NotifyCDMapChanged gives no result here, so acceptance is checked by reading the version back.
  // Version 0 is refused because it stands for no map in IsPoolValid.
  if (map.cdmap_ver() == 0 || cdmap_->GetCDMapVer(pool_id) != map.cdmap_ver()) {
    TARN_LOG_LIMIT(chunkclient_logger, warning, 60, 10)
        << " pool_id=" << static_cast<uint32_t>(pool_id) << " map version " << map.cdmap_ver()
        << " was not taken by the map";
    return false;
  }
  cs_client_->NotifyCDMapChanged(reply);
  // Makes the pool if this is its first map, so that a refresh is enough to use a pool that was
  // not opened by hand.
  Pool* pool = GetPool(pool_id);
  pool->SetPoolInfo(map.pool());
  pool->UpdatePGShards();
  return true;
}

void ChunkClientImpl::HandleGetCDMAPResponse(int result, ::store::ChunkDistributionMapResponse* reply, void* ctx) {
  std::unique_ptr<GetCDMAPContext> context(static_cast<GetCDMAPContext*>(ctx));
  std::unique_ptr<::store::ChunkDistributionMapResponse> owned(reply);
  PoolCDMapState& state = cdmap_states_[context->pool_id];
  // Cleared before the result is looked at, so that the next refresh can retry after a failure.
  state.updating = false;
  // An abandoned call arrives here with a null reply and an error.
  if (result != 0 || reply == nullptr || exiting_) return;
  if (!ApplyMap(context->pool_id, reply)) return;
  // Raised after the map was taken. A refused map leaves the old version, and the next
  // announcement leads to another fetch.
  state.cdmap_ver = reply->cdmap().cdmap_ver();
  TARN_LOG(chunkclient_logger, info) << " UpdateCDMap Success pool_id=" << state.pool_id
                                     << " new version=" << state.cdmap_ver;
}

bool ChunkClientImpl::NotifyCDMapChanged(::store::ChunkDistributionMapResponse* reply) {
  if (!reply->has_cdmap()) return false;
  // The id is cut to eight bits, but ApplyMap compares it with the full one: a reply for pool 298
  // is cut to 42, does not match and is refused.
  return ApplyMap(static_cast<uint8_t>(reply->cdmap().pool().pool_id()), reply);
}

bool ChunkClientImpl::IsPoolValid(uint64_t pool_id) {
  // The map is null before Init has made it; version 0 means that none was taken for this pool
  // yet.
  return cdmap_ != nullptr && cdmap_->GetCDMapVer(static_cast<uint8_t>(pool_id)) != 0;
}

namespace {
ChunkClientImpl::PoolMaker& PoolMakerForTest() {
  // Local to the function, so it is built on first use and does not depend on the order in which
  // other statics are built.
  static ChunkClientImpl::PoolMaker maker;
  return maker;
}
}  // namespace

// Affects pools made from now on; those an engine already holds stay as they are. An empty maker
// restores the plain pools.
void ChunkClientImpl::SetPoolMakerForTest(PoolMaker maker) { PoolMakerForTest() = std::move(maker); }

void ChunkClientImpl::SetDrainClockForTest(std::shared_ptr<common::Clock> clock) {
  DrainClockForTest() = std::move(clock);
}

Pool* ChunkClientImpl::NewPool(uint64_t pool_id) {
  // The maker must return a pool made with new, because the engine's destructor deletes it like
  // its own.
  if (PoolMakerForTest()) return PoolMakerForTest()(pool_id, this);
  return new Pool(pool_id, this);
}

// Finds the pool or makes it, and the engine keeps it until its destructor, so pointers to it stay
// valid that long. A reply should use FindPool instead, or a stray one would create a pool.
Pool* ChunkClientImpl::GetPool(uint64_t pool_id) {
  auto it = pools_.find(pool_id);
  if (it != pools_.end()) return it->second;
  Pool* pool = NewPool(pool_id);
  pools_.emplace(pool_id, pool);
  return pool;
}

Pool* ChunkClientImpl::FindPool(uint64_t pool_id) const {
  auto it = pools_.find(pool_id);
  return it == pools_.end() ? nullptr : it->second;
}

// ---- pool management ----

int ChunkClientImpl::Refusal() const {
  // Tested before inited_, so an engine in teardown answers -1 whether or not Init had succeeded.
  // A result of 0 means that the operation may go on.
  if (exiting_) return kRefusedExiting;
  if (!inited_) return kConnectFail;
  return 0;
}

// Appends to the caller's vector without clearing it, so a vector used for a second listing keeps
// the earlier entries.
void ChunkClientImpl::GetLocalPoolInfo(const ::store::PoolListResponse& reply, std::vector<PoolInfo>* pools) {
  for (const ::store::PoolInfo& in : reply.pool_infos()) {
    PoolInfo out;
    out.pool_id = in.pool_id();
    out.pool_ver = in.pool_ver();
    out.pool_name = in.pool_name();
    // Unlisted types are mapped differently here and when a pool is opened: type 6 gives 2 in a
    // listing and 1 from OpenedPoolType.
    out.pool_type = ListedPoolType(static_cast<uint32_t>(in.pool_type()));
    out.chunk_size = in.chunk_size();
    out.available_capacity = in.available_capacity();
    out.total_capacity = in.total_capacity();
    out.topo_id = in.topo_id();
    pools->push_back(std::move(out));
  }
}

// Overwrites the two cluster totals but appends the pools, so pass an info whose pool list is
// empty to get one answer alone.
static void FillCapacity(const ::store::PoolCapacityResponse& reply, CapicityInfo* info) {
  info->available_cluster_capacity = reply.available_cluster_capacity();
  info->total_cluster_capacity = reply.total_cluster_capacity();
  for (const ::store::PoolCapInfo& in : reply.pool_cap_infos()) {
    PoolCapacityInfo out;
    out.pool_id = in.pool_id();
    out.available_capacity = in.available_capacity();
    out.total_capacity = in.total_capacity();
    out.topo_id = in.topo_id();
    info->pool_cap_infos.push_back(out);
  }
}

int ChunkClientImpl::ListPoolsInfo(std::vector<PoolInfo>* pools) {
  if (int r = Refusal()) return r;
  ::store::PoolListResponse reply;
  const int r = cm_client_->ListPoolsInfo(&reply);
  // On failure the caller's vector is left as it was.
  if (r != 0) return r;
  GetLocalPoolInfo(reply, pools);
  return 0;
}

// Starts the call and returns. With 0 the context has to live until its callback runs; with
// another result no callback comes and the context is still the caller's.
int ChunkClientImpl::AioListPoolsInfo(AioListPoolsInfoContext* ctx) {
  if (int r = Refusal()) return r;
  auto* reply = new ::store::PoolListResponse;
  uint64_t ticket = 0;
  const int r =
      cm_client_->AioListPoolsInfo(reply, GatedCompletion(&ChunkClientImpl::ReceiveListPoolsInfoResponse, ctx, &ticket), ctx);
  if (r != 0) {
    // Closes the ticket of a call that was not sent, without doing anything. Left open it would
    // count as in flight and hold up the drain.
    gate_->Deliver(ticket, [](ChunkClientImpl*) {});
    delete reply;
  }
  return r;
}

void ChunkClientImpl::HandleListPoolsInfoResponse(int result, ::store::PoolListResponse* reply, void* ctx) {
  // Takes over the reply, which is null if the call was abandoned.
  std::unique_ptr<::store::PoolListResponse> owned(reply);
  auto* context = static_cast<AioListPoolsInfoContext*>(ctx);
  context->ret = result;
  if (result == 0 && reply != nullptr) GetLocalPoolInfo(*reply, &context->pools);
  // The reply is freed before the callback and the callback comes last, because it may delete the
  // context or start a new operation; nothing here touches the context afterwards.
  owned.reset();
  context->callback(context);
}

int ChunkClientImpl::GetCapicityInfo(const std::vector<uint32_t>& pool_ids, CapicityInfo* info) {
  if (int r = Refusal()) return r;
  ::store::PoolCapacityResponse reply;
  const int r = cm_client_->GetCapicityInfo(pool_ids, &reply);
  if (r != 0) {
    TARN_LOG(chunkclient_logger, warning) << "get pool capacity info from chunkmaster failed, ret=" << r;
    return r;
  }
  FillCapacity(reply, info);
  return 0;
}

int ChunkClientImpl::AioGetPoolsCap(AioGetPoolsCapContext* ctx) {
  if (int r = Refusal()) return r;
  auto* reply = new ::store::PoolCapacityResponse;
  uint64_t ticket = 0;
  const int r = cm_client_->AioGetPoolsCap(ctx->pool_ids, reply,
                                           GatedCompletion(&ChunkClientImpl::ReceiveGetPoolsCapResponse, ctx, &ticket), ctx);
  if (r != 0) {
    gate_->Deliver(ticket, [](ChunkClientImpl*) {});
    delete reply;
  }
  return r;
}

void ChunkClientImpl::HandleGetPoolsCapResponse(int result, ::store::PoolCapacityResponse* reply, void* ctx) {
  std::unique_ptr<::store::PoolCapacityResponse> owned(reply);
  auto* context = static_cast<AioGetPoolsCapContext*>(ctx);
  context->ret = result;
  // An abandoned call has an error and no reply, so cap_info stays untouched.
  if (result == 0 && reply != nullptr) FillCapacity(*reply, &context->cap_info);
  owned.reset();
  context->callback(context);
}

void ChunkClientImpl::OpenPoolFromMap(uint64_t pool_id, const ::store::ChunkDistributionMapResponse& reply,
                                      PoolInfo* info) {
  const ::store::PoolInfo& pool = reply.cdmap().pool();
  // Taken from the request, since a reply without a map describes no pool. The name and the
  // topology id are not filled in on this path.
  info->pool_id = static_cast<uint32_t>(pool_id);
  info->pool_ver = pool.pool_ver();
  info->pool_type = OpenedPoolType(static_cast<uint32_t>(pool.pool_type()));
  info->chunk_size = pool.chunk_size();
  info->available_capacity = pool.available_capacity();
  info->total_capacity = pool.total_capacity();
  TARN_LOG(chunkclient_logger, info) << " Open Pool=" << pool_id << " pool_type=" << info->pool_type
                                     << " chunk_size=" << info->chunk_size
                                     << " available_capaicty=" << info->available_capacity
                                     << " total_capacity=" << info->total_capacity;
}

bool ChunkClientImpl::ApplyOpenReply(uint64_t pool_id, ::store::ChunkDistributionMapResponse* reply) {
  // Comes before the id is cut to eight bits and before GetPool, which would otherwise make a pool
  // for an id that has no state.
  if (pool_id >= kPoolStates) return false;
  if (!reply->has_cdmap()) {
    // Nothing to apply: the pool is opened from an empty description (service level 1); its map comes
    // with a later refresh, until then its chunk operations answer -12310.
    Pool* pool = GetPool(pool_id);
    pool->SetPoolInfo(reply->cdmap().pool());
    pool->UpdatePGShards();
    return true;
  }
  return ApplyMap(static_cast<uint8_t>(pool_id), reply);
}

int ChunkClientImpl::OpenPool(uint64_t pool_id, PoolInfo* info) {
  if (int r = Refusal()) return r;
  ::store::ChunkDistributionMapResponse reply;
  // Sends version 0 where UpdateCDMAP sends the held version, so the request is the same whether
  // or not a map is already here.
  int r = cm_client_->GetCDMAP(0, static_cast<uint32_t>(pool_id), &reply);
  // A call that succeeded but whose map was refused is reported as a failed map check, not as
  // success.
  if (r == 0 && !ApplyOpenReply(pool_id, &reply)) r = kCdmapCheckError;
  if (r != 0) {
    TARN_LOG(chunkclient_logger, warning) << " GetCDMAP failed pool_id=" << pool_id << " ret=" << r;
    return r;
  }
  OpenPoolFromMap(pool_id, reply, info);
  return 0;
}

int ChunkClientImpl::AioOpenPool(AioOpenPoolContext* ctx) {
  if (int r = Refusal()) return r;
  auto* reply = new ::store::ChunkDistributionMapResponse;
  uint64_t ticket = 0;
  const int r = cm_client_->AioGetCDMAP(0, static_cast<uint32_t>(ctx->pool_id), reply,
                                        GatedCompletion(&ChunkClientImpl::ReceiveOpenPoolResponse, ctx, &ticket), ctx);
  if (r != 0) {
    gate_->Deliver(ticket, [](ChunkClientImpl*) {});
    delete reply;
  }
  return r;
}

void ChunkClientImpl::HandleOpenPoolResponse(int result, ::store::ChunkDistributionMapResponse* reply, void* ctx) {
  std::unique_ptr<::store::ChunkDistributionMapResponse> owned(reply);
  auto* context = static_cast<AioOpenPoolContext*>(ctx);
  // Success without a reply is turned into a failure as well, which guarantees a non-null reply
  // where it is read below.
  if (result == 0 && (reply == nullptr || !ApplyOpenReply(context->pool_id, reply))) {
    TARN_LOG(chunkclient_logger, warning) << " GetCDMAP failed pool_id=" << context->pool_id
                                          << " ret=" << kCdmapCheckError;
    result = kCdmapCheckError;
  }
  context->ret = result;
  // Needs the reply, so it must stay ahead of the reset.
  if (result == 0) OpenPoolFromMap(context->pool_id, *reply, &context->pool_info);
  owned.reset();
  context->callback(context);
}

int ChunkClientImpl::AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids) {
  if (int r = Refusal()) return r;
  // Needs no held map, unlike the asynchronous form: GetPool makes the pool if it is absent and
  // its result is passed on.
  return GetPool(pool_id)->AllocChunk(count, chunk_ids);
}

int ChunkClientImpl::AioAllocChunk(AioAllocChunkContext* ctx) {
  if (int r = Refusal()) return r;
  // Refused at once and without a callback while the pool has no map; the caller may retry after a
  // refresh.
  if (!IsPoolValid(ctx->pool_id)) {
    TARN_LOG(chunkclient_logger, warning) << " pool_id=" << ctx->pool_id << " Not Update CDMap Success yet";
    return kPoolNotOpened;
  }
  return GetPool(ctx->pool_id)->AioAllocChunk(ctx);
}

void ChunkClientImpl::HandleAllocChunkResponse(int result, ::store::ChunkAllocResponse* reply, void* ctx) {
  auto* context = static_cast<AioAllocChunkContext*>(ctx);
  // The reply is handed on to the pool and not freed here. What the pool makes of it becomes the
  // context's result, which may differ from the one received.
  context->ret = GetPool(context->pool_id)->HandleAllocChunkResponse(result, reply, ctx);
  context->callback(context);
}

int ChunkClientImpl::AioGetClusterInfo(AioGetClusterInfoContext* ctx) {
  if (int r = Refusal()) return r;
  auto* reply = new ::store::ClusterInfoResponse;
  uint64_t ticket = 0;
  const int r = cm_client_->AioGetClusterInfo(
      reply, GatedCompletion(&ChunkClientImpl::ReceiveGetClusterInfoResponse, ctx, &ticket), ctx);
  if (r != 0) {
    gate_->Deliver(ticket, [](ChunkClientImpl*) {});
    delete reply;
  }
  return r;
}

void ChunkClientImpl::HandleGetClusterInfoResponse(int result, ::store::ClusterInfoResponse* reply, void* ctx) {
  std::unique_ptr<::store::ClusterInfoResponse> owned(reply);
  auto* context = static_cast<AioGetClusterInfoContext*>(ctx);
  context->ret = result;
  // On failure wwn keeps the value the caller gave it.
  if (result == 0 && reply != nullptr) context->wwn = reply->wwn();
  owned.reset();
  context->callback(context);
}

// ---- chunk operations ----

int ChunkClientImpl::CheckPool(uint64_t chunk_id, const char* prefix) {
  // Comes before the map is consulted, so the caller learns of a teardown or a missing Init and
  // not of a pool that is not open.
  if (int r = Refusal()) return r;
  const uint64_t pool_id = chunk_id >> 56;
  if (!IsPoolValid(pool_id)) {
    TARN_LOG(chunkclient_logger, warning) << prefix << "pool_id=" << pool_id << " Not Update CDMap Success yet";
    return kPoolNotOpened;
  }
  return 0;
}

int ChunkClientImpl::DeleteChunk(uint64_t chunk_id) {
  if (int r = CheckPool(chunk_id, " ")) return r;
  return GetPool(chunk_id >> 56)->DeleteChunk(chunk_id);
}

int ChunkClientImpl::SealChunk(uint64_t chunk_id, uint32_t length) {
  if (int r = CheckPool(chunk_id, " ")) return r;
  return GetPool(chunk_id >> 56)->SealChunk(chunk_id, length);
}

int ChunkClientImpl::QueryChunk(uint64_t chunk_id, ChunkInfo* info) {
  if (int r = CheckPool(chunk_id, " ")) return r;
  return GetPool(chunk_id >> 56)->QueryChunk(chunk_id, info);
}

int ChunkClientImpl::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only,
                               common::IOSlice* data, common::IOSlice* meta) {
  if (int r = CheckPool(chunk_id, " ")) return r;
  return GetPool(chunk_id >> 56)->ReadChunk(chunk_id, offset, length, meta_only, data, meta);
}

int ChunkClientImpl::AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                                 uint32_t* chunk_len) {
  if (int r = CheckPool(chunk_id, " ")) return r;
  return GetPool(chunk_id >> 56)->AppendChunk(chunk_id, data, meta, chunk_len);
}

int ChunkClientImpl::SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs) {
  if (int r = CheckPool(chunk_id, " ")) return r;
  return GetPool(chunk_id >> 56)->SetChunkAttr(chunk_id, attrs);
}

int ChunkClientImpl::ClearAllocatedChunk(uint64_t chunk_id) {
  if (int r = CheckPool(chunk_id, "")) return r;
  return GetPool(chunk_id >> 56)->ClearAllocatedChunk(chunk_id);
}

int ChunkClientImpl::GetStripeSizeByChunkId(uint64_t chunk_id) {
  if (int r = CheckPool(chunk_id, "")) return r;
  // One int carries both outcomes: the checks above give negative codes, and the width comes from
  // the placement group of the chunk.
  return GetPool(chunk_id >> 56)->GetStripeWidth(cdmap_->GetPGIdByChunkId(chunk_id));
}

int ChunkClientImpl::AioDeleteChunk(AioDeleteChunkContext* ctx) {
  const uint64_t chunk_id = ctx->chunk_id;
  if (int r = CheckPool(chunk_id, " ")) return r;
  // Asks the map before anything is sent; a refusal here leaves the pool's record of the chunk
  // alone.
  if (!cdmap_->CanChunkBeDelete(chunk_id)) {
    TARN_LOG(chunkclient_logger, warning) << " chunk can not be delete now, chunk_id=" << chunk_id;
    return kNotEnoughShard;
  }
  TARN_LOG(chunkclient_logger, debug) << " AioDeleteChunk chunkid=" << chunk_id << " poolid=" << (chunk_id >> 56);
  Pool* pool = GetPool(chunk_id >> 56);
  const int r = pool->AioDeleteChunk(ctx);
  // When the delete could not be started the pool's entry for the chunk is cleared. The in-flight
  // code is the exception, because operations on the chunk are still running and need that entry.
  if (r != 0 && r != kInflightIo) pool->ClearChunk(chunk_id);
  return r;
}

int ChunkClientImpl::AioSealChunk(AioSealChunkContext* ctx) {
  const uint64_t chunk_id = ctx->chunk_id;
  if (int r = CheckPool(chunk_id, " ")) return r;
  Pool* pool = GetPool(chunk_id >> 56);
  const int r = pool->AioSealChunk(ctx);
  // The same rule as for a delete: a failed start clears the entry unless I/O is still in flight.
  if (r != 0 && r != kInflightIo) pool->ClearChunk(chunk_id);
  return r;
}

int ChunkClientImpl::AioQueryChunk(AioQueryChunkContext* ctx) {
  if (int r = CheckPool(ctx->chunk_id, " ")) return r;
  return GetPool(ctx->chunk_id >> 56)->AioQueryChunk(ctx);
}

int ChunkClientImpl::AioSetChunkAttr(AioSetChunkAttrContext* ctx) {
  if (int r = CheckPool(ctx->chunk_id, " ")) return r;
  return GetPool(ctx->chunk_id >> 56)->AioSetChunkAttr(ctx);
}

int ChunkClientImpl::CheckReadable(uint64_t chunk_id) {
  // Must come first, as it also ensures that cdmap_ exists before it is used on the next line.
  if (int r = CheckPool(chunk_id, " ")) return r;
  if (!cdmap_->CanChunkBeReaded(chunk_id)) {
    TARN_LOG(chunkclient_logger, warning) << " chunk=" << chunk_id << " can not be read";
    return kCdmapCheckError;
  }
  return 0;
}

int ChunkClientImpl::AioReadChunk(AioReadChunkContext* ctx) {
  if (int r = CheckReadable(ctx->chunk_id)) return r;
  return GetPool(ctx->chunk_id >> 56)->AioReadChunk(ctx);
}

int ChunkClientImpl::AioSparseReadChunk(AioSparseReadChunkContext* ctx) {
  if (int r = CheckReadable(ctx->chunk_id)) return r;
  return GetPool(ctx->chunk_id >> 56)->AioSparseReadChunk(ctx);
}

int ChunkClientImpl::AioAppendChunk(AioAppendChunkContext* ctx) {
  if (int r = CheckPool(ctx->chunk_id, " ")) return r;
  // A chunk that the map does not allow to be written is refused for good as far as this call
  // goes: the caller should seal it and go on with another one.
  if (!cdmap_->CanChunkBeWriten(ctx->chunk_id)) {
    TARN_LOG(chunkclient_logger, warning) << " chunk=" << ctx->chunk_id
                                          << " can not be writted, please seal and try other chunk";
    return kCdmapCheckError;
  }
  return GetPool(ctx->chunk_id >> 56)->AioAppendChunk(ctx);
}

// ---- replies of chunk operations ----

// The pool of a reply's chunk; pools are never dropped while the engine lives, so a miss means a reply
// that no request of this engine asked for: logged, and the caller drops it.
#define TARN_REPLY_POOL(pool, chunk_id, what)                                                             \
  Pool* pool = FindPool(PoolOf(chunk_id));                                                                \
  if (pool == nullptr) {                                                                                  \
    TARN_LOG(chunkclient_logger, warning) << " " << what << " reply for chunk_id=" << (chunk_id)          \
                                          << " of pool_id=" << static_cast<uint32_t>(PoolOf(chunk_id))    \
                                          << " which this client does not hold; dropped";                 \
  }

void ChunkClientImpl::HandleDeleteChunkResponse(int result, SingleChunkDeleteRequest* request, void* ctx) {
  // The macro declares pool in this scope and logs a miss, so it can be used once per function and
  // the null test has to follow it.
  TARN_REPLY_POOL(pool, request->chunk_id, "delete");
  if (pool != nullptr) pool->HandleDeleteChunkResponse(result, request, ctx);
}

void ChunkClientImpl::HandleSealChunkResponse(int result, SingleChunkSealRequest* request, void* ctx) {
  TARN_REPLY_POOL(pool, request->chunk_id, "seal");
  if (pool != nullptr) pool->HandleSealChunkResponse(result, request, ctx);
}

void ChunkClientImpl::HandleQueryChunkResponse(int result, SingleChunkQueryRequest* request, void* ctx) {
  TARN_REPLY_POOL(pool, request->chunk_id, "query");
  if (pool != nullptr) pool->HandleQueryChunkResponse(result, request, ctx);
}

void ChunkClientImpl::HandleReadChunkResponse(int result, SingleChunkIORequest* request, void* ctx) {
  TARN_REPLY_POOL(pool, request->chunk_id, "read");
  if (pool != nullptr) pool->HandleReadChunkResponse(result, request, ctx);
}

void ChunkClientImpl::HandleSparseReadChunkResponse(int result, SparseChunkIORequest* request, void* ctx) {
  TARN_REPLY_POOL(pool, request->chunk_id, "sparse read");
  if (pool != nullptr) pool->HandleSparseReadChunkResponse(result, request, ctx);
}

Chunk* ChunkClientImpl::FindOpenChunk(uint64_t chunk_id, const char* what) {
  TARN_REPLY_POOL(pool, chunk_id, what);
  return OpenChunkIn(pool, chunk_id, what);
}

// Accepts a null pool, whose miss the macro has already logged, so callers can pass its result on
// unchecked.
Chunk* ChunkClientImpl::OpenChunkIn(Pool* pool, uint64_t chunk_id, const char* what) {
  if (pool == nullptr) return nullptr;
  Chunk* chunk = pool->GetChunk(chunk_id);
  // The chunk may have been closed while its append was under way, so a miss is expected here and
  // callers must handle null.
  if (chunk == nullptr) {
    TARN_LOG(chunkclient_logger, warning) << " " << what << " reply for chunk_id=" << chunk_id
                                          << " whose open chunk is gone; dropped";
  }
  return chunk;
}

void ChunkClientImpl::AddQueueWait(uint64_t hop_time) {
  const uint64_t now = NowNs();
  // Skipped if the clock did not advance, since the unsigned difference would turn into a huge
  // latency.
  if (hop_time < now) wait_in_complete_queue_lat_.Add(NowS(), now - hop_time);
}

void ChunkClientImpl::HandleAppendChunkResponse(int result, ReplicaChunkIORequest* request,
                                                rpc::Controller* controller, ::store::ChunkIOResponse* response,
                                                uint64_t hop_time) {
  // Recorded before the chunk is looked up, so replies that are then dropped count too.
  AddQueueWait(hop_time);
  Chunk* chunk = FindOpenChunk(request->chunk_id, "replica append");
  if (chunk != nullptr) {
    TARN_LOG(chunkclient_logger, debug) << " chunk=" << static_cast<void*>(chunk)
                                        << " user_arg=" << static_cast<void*>(request->user_ctx);
    chunk->HandleReplicaAppendReply(result, request);
  }
  // Response and controller end here whether or not the chunk was found; the chunk gets the result
  // and the request and must not expect the other two.
  delete response;
  delete controller;
}

void ChunkClientImpl::HandleAppendECChunkResponse(int result, SingleChunkIORequest* request,
                                                  rpc::Controller* controller, ::store::ChunkIOResponse* response,
                                                  void* user_arg, uint64_t hop_time) {
  AddQueueWait(hop_time);
  Chunk* chunk = FindOpenChunk(request->chunk_id, "EC append");
  if (chunk != nullptr) {
    TARN_LOG(chunkclient_logger, debug) << " chunk=" << static_cast<void*>(chunk) << " user_arg=" << user_arg;
    chunk->HandleAppendChunkResponse(result, request, user_arg);
  }
  delete response;
  delete controller;
}

void ChunkClientImpl::HandleMockRdmaChunkIOReply(rpc::Controller* controller, ::store::ChunkIORequest* request,
                                                 ::store::ChunkIOResponse* response, void* request_context) {
  // Feeds a reply that came over RPC into the dispatcher used for network replies, so both take
  // the same path from there on.
  CCIODispatcher dispatcher;
  network::Controller cntl;
  // A failed call has no reply to hand on: the dispatcher gets the error in the controller and a
  // null segment.
  if (controller->Failed()) {
    cntl.SetErrorCode(11000);
    dispatcher.MsgDispatch(&cntl, static_cast<const iovec*>(nullptr), request_context);
  } else if (common::buffer::CopyFromIOBuf(controller->response_attachment(), &cntl.ResponseAttachment()) != 0) {
    // A reply whose bytes cannot all be had fails its shard instead of handing a part of them on.
    cntl.SetErrorCode(error::kNoMemoryAvailable);
    dispatcher.MsgDispatch(&cntl, static_cast<const iovec*>(nullptr), request_context);
  } else {
    network::ChunkIOReply reply = MakeMockReply(response);
    // The segment points to a local variable, so the dispatcher has to be done with it when it
    // returns.
    iovec segment{&reply, sizeof(reply)};
    if (dispatcher.MsgCanDispatch(6)) dispatcher.MsgDispatch(&cntl, &segment, request_context);
  }
  // The three objects are freed on each of the paths above, after the dispatch; deleting a null
  // one does nothing.
  delete controller;
  delete request;
  delete response;
}

network::ChunkIOReply ChunkClientImpl::MakeMockReply(const ::store::ChunkIOResponse* response) {
  network::ChunkIOReply reply;
  // Clears the whole struct first, so fields that are not set below read as 0 and not as leftover
  // stack bytes.
  std::memset(&reply, 0, sizeof(reply));
  reply.header.magic = network::kMessageMagic;
  reply.header.version = 1;
  reply.header.type = 6;
  // Keeps this value unless the response names a shard; 0 would be mistaken for shard 0.
  reply.reserved2_ = 0xFFFFFFFFu;
  // Without a response the reply is a bare header whose ret_ is 0.
  if (response == nullptr) return reply;
  reply.ret_ = response->r();
  reply.data_length_ = response->data_length();
  reply.meta_length_ = response->meta_length();
  reply.cdmap_ver_ = response->cdmap_ver();
  if (response->has_lc()) {
    reply.reserved1_ = response->lc().chunk_size();
    reply.reserved2_ = response->lc().shard_idx();
  }
  reply.ex_length_ = response->ex_length();
  return reply;
}

// ---- chunk I/O replies of the network layer ----

void ChunkClientImpl::HandleChunkIOReply(const network::Controller* cntl, network::ChunkIOReply* reply, void* ctx) {
  auto* context = static_cast<RdmaIORequestContext*>(ctx);
  TARN_LOG(chunkclient_logger, debug) << " rdma_ctx=" << ctx << " type=" << context->type_
                                      << " local_sub_queue_=" << local_sub_queue_
                                      << " msg priority=" << static_cast<uint32_t>(reply->header.priority)
                                      << " channel priority=" << cntl->Priority();
  // type_ and is_ec_ say which structure ctx really points to. They must be set correctly when the
  // request is sent, since the casts below are not checked.
  if (context->type_ == kRdmaContextAppend) {
    if (context->is_ec_) {
      HandleECAppendChunkIOReply(reply, static_cast<AioAppendECIORequestContext*>(context));
    } else {
      HandleRepAppendChunkIOReply(reply, static_cast<AioAppendIORequestContext*>(context));
    }
    return;
  }
  // Owned from here, so the context is freed at the end of the function; request and user_arg_ are
  // taken from it before that.
  std::unique_ptr<AioReadIORequestContext> read(static_cast<AioReadIORequestContext*>(context));
  SingleChunkIORequest* request = read->request_;
  int32_t result = reply->ret_;
  if (result == 0) {
    // Added in 64 bits so that two large lengths cannot wrap to a small sum. Lengths of 4096 and
    // 64 need an attachment of exactly 4160 bytes.
    const uint64_t announced = static_cast<uint64_t>(reply->data_length_) + reply->meta_length_;
    // TakeReadReply asserts that it can copy the announced lengths, so a mismatch has to be caught
    // here, where it fails one shard and not the process.
    if (announced != cntl->ResponseAttachment().size()) {
      TARN_LOG(chunkclient_logger, warning) << " chunk_id=" << request->chunk_id << " read reply announces "
                                            << reply->data_length_ << "+" << reply->meta_length_
                                            << " bytes but carries " << cntl->ResponseAttachment().size()
                                            << "; shard failed";
      result = kConnectFail;
    } else {
      TakeReadReply(*cntl, *reply, request, read->is_ec_);
    }
  }
  TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << request->chunk_id << " r=" << result
                                      << " shard_idx=" << request->GetShardIndex()
                                      << " group_req=" << static_cast<void*>(request->group)
                                      << " receive data_len=" << request->GetReadbuff()->size()
                                      << " receive meta_len=" << request->GetReadmeta()->size();
  // Set before the pool gets the request, and with the checked result, which can be a failure
  // although the reply itself said 0.
  request->responded = 1;
  request->result = result;
  TARN_REPLY_POOL(pool, request->chunk_id, "read");
  if (pool != nullptr) pool->HandleReadChunkResponse(result, request, read->user_arg_);
}

void ChunkClientImpl::TakeReadReply(const network::Controller& cntl, const network::ChunkIOReply& reply,
                                    SingleChunkIORequest* request, bool is_ec) {
  request->rpc_latency_ns = NowNs() - request->send_time_ns;
  const common::IOSlice& attachment = cntl.ResponseAttachment();
  // A metadata-only read leaves the data out of the read buffer even if the reply carries some.
  if (reply.data_length_ != 0 && (request->io_flag & kIoFlagMetaOnly) == 0) {
    const size_t n = attachment.append_to(request->GetReadbuff(), reply.data_length_, 0);
    TARN_ASSERT(n == reply.data_length_);
  }
  if (reply.meta_length_ != 0) {
    // The metadata lies behind the data: with 4096 and 64 bytes, 64 are taken from offset 4096.
    // The offset stays the same when the data was skipped above.
    const size_t n = attachment.append_to(request->GetReadmeta(), reply.meta_length_, reply.data_length_);
    TARN_ASSERT(n == reply.meta_length_);
  }
  // An erasure-coded read also notes what this shard returned and under which map version, for the
  // code that puts the shards together.
  if (is_ec) {
    request->data_length = reply.data_length_;
    request->meta_length = reply.meta_length_;
    request->cdmap_ver = reply.cdmap_ver_;
    if (request->GetReqType() == 3) request->SetExtentLength(reply.ex_length_);
  }
}

void ChunkClientImpl::HandleRepAppendChunkIOReply(network::ChunkIOReply* reply, AioAppendIORequestContext* ctx) {
  // Frees the context on the early return as well; the request is not owned here and goes on to
  // the chunk.
  std::unique_ptr<AioAppendIORequestContext> owned(ctx);
  ReplicaChunkIORequest* request = ctx->request_;
  const uint64_t now = NowNs();
  // Left unset if the clock did not advance, to keep the unsigned difference from wrapping.
  if (request->send_time_ns < now) request->rpc_latency_ns = now - request->send_time_ns;
  TARN_REPLY_POOL(pool, request->chunk_id, "replica append");
  TARN_LOG(chunkclient_logger, debug) << " pool=" << static_cast<void*>(pool) << " chunk_id=" << request->chunk_id
                                      << " ret=" << reply->ret_;
  Chunk* chunk = OpenChunkIn(pool, request->chunk_id, "replica append");
  if (chunk == nullptr) return;
  TARN_LOG(chunkclient_logger, debug) << " chunk=" << static_cast<void*>(chunk) << " user_arg=" << ctx->user_arg_;
  chunk->HandleReplicaAppendReply(reply->ret_, request);
}

void ChunkClientImpl::HandleECAppendChunkIOReply(network::ChunkIOReply* reply, AioAppendECIORequestContext* ctx) {
  std::unique_ptr<AioAppendECIORequestContext> owned(ctx);
  SingleChunkIORequest* request = ctx->request_;
  request->rpc_latency_ns = NowNs() - request->send_time_ns;
  TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << request->chunk_id;
  Chunk* chunk = FindOpenChunk(request->chunk_id, "EC append");
  // With the open chunk gone, the request is not marked as answered.
  if (chunk == nullptr) return;
  // Filled in before the call below, as the chunk gets no other look at the network reply.
  request->cdmap_ver = reply->cdmap_ver_;
  request->responded = 1;
  chunk->HandleAppendChunkResponse(reply->ret_, request, ctx->chunk_arg_);
}

void ChunkClientImpl::HandleReplicaAppendReply(int r, ReplicaChunkIORequest* request) {
  TARN_LOG(chunkclient_logger, trace) << " r=" << r << " chunk_id=" << request->chunk_id;
  TARN_REPLY_POOL(pool, request->chunk_id, "replica append");
  TARN_LOG(chunkclient_logger, debug) << " pool=" << static_cast<void*>(pool) << " chunk_id=" << request->chunk_id;
  Chunk* chunk = OpenChunkIn(pool, request->chunk_id, "replica append");
  // The hopped form of a replica reply: it brings a result and no network message, so no latency
  // is recorded here.
  if (chunk != nullptr) chunk->HandleReplicaAppendReply(r, request);
}

void ChunkClientImpl::HandleECAppendReply(int r, SingleChunkIORequest* request, void* arg) {
  TARN_LOG(chunkclient_logger, trace) << " r=" << r << " chunk_id=" << request->chunk_id;
  TARN_REPLY_POOL(pool, request->chunk_id, "EC append");
  TARN_LOG(chunkclient_logger, debug) << " pool=" << static_cast<void*>(pool) << " chunk_id=" << request->chunk_id;
  Chunk* chunk = OpenChunkIn(pool, request->chunk_id, "EC append");
  // Unlike HandleECAppendChunkIOReply this sets neither the map version nor responded, as there is
  // no reply to take them from.
  if (chunk != nullptr) chunk->HandleAppendChunkResponse(r, request, arg);
}

// ---- latencies and the record log ----

void ChunkClientImpl::AddSendAppendIOReqLat(int64_t s, uint64_t v) { send_append_io_req_lat_.Add(s, v); }
// The second given to these methods should come from the clock behind NowS, because
// GetChunkClientLatencies averages against that one.
void ChunkClientImpl::AddSendReadIOReqLat(int64_t s, uint64_t v) { send_read_io_req_lat_.Add(s, v); }
void ChunkClientImpl::AddEncodeLat(int64_t s, uint64_t v) { encode_lat_.Add(s, v); }
void ChunkClientImpl::AddDecodeLat(int64_t s, uint64_t v) { decode_lat_.Add(s, v); }
void ChunkClientImpl::AddECEncodeLat(int64_t s, uint64_t v) { ec_encode_lat_.Add(s, v); }
void ChunkClientImpl::AddECDecodeLat(int64_t s, uint64_t v) { ec_decode_lat_.Add(s, v); }
void ChunkClientImpl::AddNewReqLat(int64_t s, uint64_t v) { new_req_lat_.Add(s, v); }
void ChunkClientImpl::AddMaxShardAppendReplyLat(int64_t s, uint64_t v) { max_shard_append_reply_lat_.Add(s, v); }
void ChunkClientImpl::AddMaxShardReadReplyLat(int64_t s, uint64_t v) { max_shard_read_reply_lat_.Add(s, v); }

uint64_t ChunkClientImpl::GetCreateAppendReqLat() const {
  // Gives 0 as long as there is no chunk server client, that is before Init and late in the
  // destructor.
  return cs_client_ ? cs_client_->CreateAppendReqLatency() : 0;
}
uint64_t ChunkClientImpl::GetCreateReadReqLat() const { return cs_client_ ? cs_client_->CreateReadReqLatency() : 0; }
void ChunkClientImpl::SetCreateReadIOReqLat(uint64_t value) {
  if (cs_client_) cs_client_->SetCreateReadIOReqLatency(value);
}

void ChunkClientImpl::GetChunkClientLatencies(ChunkClientLatencies* out) const {
  if (out == nullptr) return;
  // Read once, so that the averages below refer to the same second.
  const uint32_t now = NowS();
  out->send_append_req_lat = send_append_io_req_lat_.Average(now);
  out->send_read_req_lat = send_read_io_req_lat_.Average(now);
  out->wait_in_complete_queue_lat = wait_in_complete_queue_lat_.Average(now);
  out->create_append_req_lat = GetCreateAppendReqLat();
  out->create_read_req_lat = GetCreateReadReqLat();
  out->encode_lat = encode_lat_.Average(now);
  out->decode_lat = decode_lat_.Average(now);
  out->ec_encode_lat = ec_encode_lat_.Average(now);
  out->ec_decode_lat = ec_decode_lat_.Average(now);
  out->new_req_lat = new_req_lat_.Average(now);
  out->max_shard_append_reply_lat = max_shard_append_reply_lat_.Average(now);
  out->max_shard_read_reply_lat = max_shard_read_reply_lat_.Average(now);
}

void ChunkClientImpl::PrintRecordLog() {
  if (options_ == nullptr) return;
  const uint64_t now = NowS();
  // The first test keeps the unsigned difference from wrapping. With an interval of 60 and a last
  // log at second 100, second 160 is too early and 161 prints.
  if (now <= last_record_log_s_ || now - last_record_log_s_ <= options_->check_chunk_cnt_interval_s) return;
  const uint64_t cnt = seg_num_ / 4;  // an erasure-coded open chunk holds four append cache slices
  TARN_LOG(chunkclient_logger, info) << " RepNum=" << rep_num_ << " ECNum=" << ec_num_ << " SegNum=" << seg_num_;
  // With a threshold of 1000, 4003 slices give 1000 chunks and no warning; 4004 give 1001 and
  // warn.
  if (static_cast<uint32_t>(cnt) > options_->chunk_cnt_threshold) {
    TARN_LOG(chunkclient_logger, warning) << "alarm_code: 4006, Too many appending EC chunks, cnt=" << cnt
                                          << " used mem=" << seg_mem_ / 1024 << "KiB";
  }
  // Set when something was printed, so the warning is limited to one per interval too.
  last_record_log_s_ = now;
}

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
