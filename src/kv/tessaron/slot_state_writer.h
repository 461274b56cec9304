// SlotStateWriter: the one background writer of the durable slot states ("/tarn/qz/state/slots/" +
// slot = the state's lower-case name). Callers hand it a slot's newest state and return at once; the
// writer puts each slot's newest state with a plain put (no lease, no comparison). A newer state given
// while an older one waits replaces it, so after a burst only the last state of each slot is written.
// The writer works in passes over every pending slot; a failed put is logged with its key and retried
// in the next pass, which follows a back-off (kFirstBackoff doubling up to kMaxBackoff after each pass
// with a failure), unless a newer state for that slot arrived meanwhile; pending states are retried only
// while `leading` holds: a master that no longer leads drops them with a warning (its successor
// writes its own).
//
// Lifetime: the thread starts with the first state and ends with Stop (or the destructor), which
// drops what is still pending and does not wait for a put the coordinator has not answered. The
// client must outlive the writer.
//
// Thread safety: every member may be called from any thread; mu_ guards the pending states.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/coordinator/client.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class SlotStateWriter {
 public:
  static constexpr std::chrono::milliseconds kFirstBackoff{100};
  static constexpr std::chrono::milliseconds kMaxBackoff{5000};

  SlotStateWriter() = default;
  ~SlotStateWriter();
  SlotStateWriter(const SlotStateWriter&) = delete;
  SlotStateWriter& operator=(const SlotStateWriter&) = delete;

  // Before the first Write.
  void set_client(std::shared_ptr<common::coordinator::Client> client);
  void set_leading(std::function<bool()> leading);

  // The key of a slot's state.
  static std::string KeyOf(int slot);

  // Queues `value` as the slot's newest state; returns at once.
  void Write(int slot, const std::string& value);
  // Waits until nothing is pending or being written; false after `timeout`.
  bool Flush(std::chrono::milliseconds timeout);
  // Ends the thread; pending states are dropped (logged).
  void Stop();

 private:
  void Run();
  // One put; false (logged with the key) on failure.
  bool Put(int slot, const std::string& value);

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::shared_ptr<common::coordinator::Client> client_;
  std::function<bool()> leading_;
  std::map<int, std::string> pending_;
  bool writing_ = false;
  bool stop_ = false;
  // Set by Stop before it takes mu_: a put in flight gives up its wait (it may still land).
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
