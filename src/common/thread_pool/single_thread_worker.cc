// SingleThreadWorker and its job record (see single_thread_worker.h).
#include "common/thread_pool/single_thread_worker.h"

#include "common/assertion.h"

namespace quarn {
namespace tarn {
namespace common {
namespace threadpool {

void detail::Task::Run(void* arg) {
  std::unique_ptr<Task> task(static_cast<Task*>(arg));
  if (!task->job) throw std::bad_function_call();
  task->job();
}

SingleThreadWorker::~SingleThreadWorker() {
  if (handle_ == nullptr) return;
  if (handle_->pool != nullptr) {
    // TPStop returns once the thread has quit, so no job of this worker runs after the destructor.
    if (!handle_->stopped) {
      handle_->pool->TPStop();
      handle_->stopped = true;
    }
    ThreadPool::ThreadPoolDestroy(handle_->pool);
  }
  handle_.reset();
}

bool SingleThreadWorker::Init() {
  if (handle_ == nullptr) {
    ThreadPool* pool = ThreadPool::TreadPoolFactory();
    if (pool == nullptr) return false;
    auto handle = std::make_unique<PoolHandle>();
    handle->pool = pool;
    // One unbound thread, the configured watchdog timeout, lock-free queues.
    if (!pool->TPInit(1, 0, 0, false)) {
      if (!handle->stopped) pool->TPStop();
      ThreadPool::ThreadPoolDestroy(pool);
      return false;
    }
    handle_ = std::move(handle);
  }
  ThreadSignal signal;
  auto* task = new detail::Task;
  task->job = [this, &signal] { HandleStart(&signal); };
  int ret = SubmitTask(task);
  TARN_ASSERT(ret == 0);
  std::unique_lock<std::mutex> lock(signal.mutex);
  signal.cond.wait(lock, [&signal] { return signal.started; });
  return true;
}

void SingleThreadWorker::HandleStart(ThreadSignal* signal) {
  thread_id_.store(pthread_self());
  std::lock_guard<std::mutex> lock(signal->mutex);
  signal->started = true;
  // Notified under the mutex: Init can only return, and free the signal, after this has let go of it.
  signal->cond.notify_all();
}

int SingleThreadWorker::SubmitTask(detail::Task* task) {
  if (handle_ == nullptr || handle_->pool == nullptr) return kThreadNotRunning;
  return handle_->pool->TPSubmitAsync(&detail::Task::Run, task);
}

}  // namespace threadpool
}  // namespace common
}  // namespace tarn
}  // namespace quarn
