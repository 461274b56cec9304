// The process-wide machinery shared by every server, channel and stream of the RPC runtime: the
// event-loop threads (one Boost.Asio io_context each) that accept, connect and read sockets, the
// worker pool that runs handlers and completions, and the timer thread. Created on first use and
// kept until the process ends (threads of a runtime that was torn down at exit could still be
// running a peer's request).
//
// Thread safety: every member may be used from any thread.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "rpc/timer_thread.h"
#include "rpc/worker_pool.h"

namespace quarn {
namespace tarn {
namespace rpc {

class Runtime {
 public:
  static Runtime& Get();

  // Event loops are handed out round-robin; all work of one connection stays on its loop.
  boost::asio::io_context& NextLoop();
  WorkerPool& workers() { return *workers_; }
  // Hands a task to the worker pool. While an event loop delivers the frames of one read (inside a
  // ReadBatch), tasks are collected and handed over together when the read is done.
  void Dispatch(WorkerPool::Task task);
  void Dispatch(PoolTask* task);

  // Scope of one read's deliveries on an event-loop thread.
  class ReadBatch {
   public:
    ReadBatch();
    ~ReadBatch();
    ReadBatch(const ReadBatch&) = delete;
    ReadBatch& operator=(const ReadBatch&) = delete;

   private:
    PoolTaskList tasks_;
    PoolTaskList* outer_;
  };
  TimerThread& timer() { return *timer_; }
  // True on one of the event-loop threads (where blocking is not allowed).
  static bool InEventLoop();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  Runtime();

  struct Loop {
    boost::asio::io_context context{1};
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::thread thread;
  };

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_loop_{0};
  std::unique_ptr<WorkerPool> workers_;
  std::unique_ptr<TimerThread> timer_;
};

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
