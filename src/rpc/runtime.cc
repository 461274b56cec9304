// The process-wide event loops, worker pool and timer thread.
#include "rpc/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

#include <pthread.h>

#include <algorithm>

#include "rpc/flags.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

thread_local bool tls_in_event_loop = false;
thread_local PoolTaskList* tls_read_batch = nullptr;

int EventLoopCount() {
  if (FLAGS_rpc_event_threads > 0) return FLAGS_rpc_event_threads;
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, std::min(4, cores / 4));
}

}  // namespace

Runtime& Runtime::Get() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Runtime::Runtime() {
  timer_ = std::make_unique<TimerThread>();
  workers_ = std::make_unique<WorkerPool>(FLAGS_bthread_concurrency,
                                          [] { return static_cast<int>(FLAGS_rpc_max_worker_threads); });
  int n = EventLoopCount();
  for (int i = 0; i < n; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->guard = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        loop->context.get_executor());
    Loop* raw = loop.get();
    loop->thread = std::thread([raw] {
      pthread_setname_np(pthread_self(), "rpc_loop");
      tls_in_event_loop = true;
      raw->context.run();
    });
    loops_.push_back(std::move(loop));
  }
}

boost::asio::io_context& Runtime::NextLoop() {
  size_t i = next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->context;
}

bool Runtime::InEventLoop() { return tls_in_event_loop; }

void Runtime::Dispatch(WorkerPool::Task task) {
  if (tls_read_batch != nullptr) {
    tls_read_batch->push_back(WorkerPool::Box(std::move(task)));
  } else {
    workers_->Submit(std::move(task));
  }
}

void Runtime::Dispatch(PoolTask* task) {
  if (tls_read_batch != nullptr) {
    tls_read_batch->push_back(task);
  } else {
    workers_->Submit(task);
  }
}

Runtime::ReadBatch::ReadBatch() : outer_(tls_read_batch) { tls_read_batch = &tasks_; }

Runtime::ReadBatch::~ReadBatch() {
  tls_read_batch = outer_;
  if (!tasks_.empty()) Runtime::Get().workers().SubmitBatch(&tasks_);
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
