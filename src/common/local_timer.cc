// LocalTimer (see local_timer.h).
#include "common/local_timer.h"

#include <vector>

namespace quarn {
namespace tarn {
namespace common {

// Keeps a thread's pending timers in two maps that must change together: one finds a deadline by
// id, the other orders the timers by deadline. The Start calls convert their argument to absolute
// nanoseconds and meet in StartTimerInternal; a timer then leaves both maps through CancelTimer or
// Process before its context is called.
thread_local LocalTimer* LocalTimer::p_instance = nullptr;

namespace {
// Frees the instance of a thread that ends without Destroy (a worker of a pool, a test's thread).
struct InstanceReaper {
  ~InstanceReaper() { LocalTimer::Destroy(); }
};
thread_local InstanceReaper t_reaper;
}  // namespace

LocalTimer* LocalTimer::GetInstance() {
  if (p_instance == nullptr) {
    (void)&t_reaper;  // registers the thread-exit destructor
    p_instance = new LocalTimer();
  }
  return p_instance;
}

void LocalTimer::Destroy() {
  // Deleting null does nothing, so this may run twice, as when a thread calls Destroy and the
  // reaper follows at its exit.
  delete p_instance;
  p_instance = nullptr;
}

uint64_t LocalTimer::StartTimer(uint64_t ms, LocalTimerContext* context) {
  return StartTimerInternal(Now() + ms * 1000000, context);
}

uint64_t LocalTimer::StartTimerUs(uint64_t us, LocalTimerContext* context) {
  return StartTimerInternal(Now() + us * 1000, context);
}

uint64_t LocalTimer::StartTimerAt(uint64_t ms, LocalTimerContext* context) {
  return StartTimerInternal(ms * 1000000, context);
}

uint64_t LocalTimer::StartTimerAtUs(uint64_t us, LocalTimerContext* context) {
  return StartTimerInternal(us * 1000, context);
}

uint64_t LocalTimer::StartTimerAtInternal(uint64_t ns, LocalTimerContext* context) {
  return StartTimerInternal(ns, context);
}

uint64_t LocalTimer::StartTimerInternal(uint64_t ns, LocalTimerContext* context) {
  uint64_t id = next_id_++;
  // Map keys are unique and emplace would silently drop a second timer at the same deadline. With
  // d and d + 1 taken, a third timer for d lands on d + 2, and ids_ stores that shifted value.
  uint64_t deadline = ns;
  while (deadlines_.count(deadline) != 0) ++deadline;
  deadlines_.emplace(deadline, std::make_pair(id, context));
  ids_.emplace(id, deadline);
  return id;
}

void LocalTimer::CancelTimer(uint64_t id) {
  auto found = ids_.find(id);
  if (found == ids_.end()) return;
  auto entry = deadlines_.find(found->second);
  // The context is copied out and both entries go before Cancel runs, since Cancel may free the
  // context or call back into this timer.
  LocalTimerContext* context = entry->second.second;
  deadlines_.erase(entry);
  ids_.erase(found);
  context->Cancel(id);
}

bool LocalTimer::Exist(uint64_t id) const { return ids_.count(id) != 0; }

uint64_t LocalTimer::GetTimestampNs(uint64_t id) const {
  auto found = ids_.find(id);
  return found == ids_.end() ? 0 : found->second;
}

void LocalTimer::Process() {
  // Read once, so the pass has a fixed limit however long it takes.
  uint64_t now = Now();
  if (deadlines_.empty() || deadlines_.begin()->first > now) return;
  std::vector<std::pair<uint64_t, LocalTimerContext*>> fired;
  auto it = deadlines_.begin();
  for (; it != deadlines_.end() && it->first <= now; ++it) {
    fired.push_back(it->second);
    ids_.erase(it->second.first);
  }
  // `it` is the first timer not yet due. The erase precedes the Run calls because a Run may change
  // the map.
  deadlines_.erase(deadlines_.begin(), it);
  for (auto& timer : fired) timer.second->Run(timer.first);
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
