// HandlerLane: the lane's queue, its choice of the next caller and its threads.
#include "rpc/handler_lane.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "rpc/clock.h"
#include "rpc/endpoint.h"
#include "rpc/log.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

// How fast the estimates follow what calls take: an address's and the lane's.
constexpr double kAddressEstimateGain = 0.25;
constexpr double kLaneEstimateGain = 1.0 / 16;

// Threads of every lane of the process.
std::atomic<int> g_lane_threads{0};

std::string AddressText(uint32_t address) {
  ip_t ip;
  ip.s_addr = address;
  return ip2str(ip);
}

}  // namespace

HandlerLane::HandlerLane(HandlerLaneOptions options, Clock clock)
    : options_(std::move(options)), clock_(clock ? std::move(clock) : Clock(&MonotonicUs)) {}

HandlerLane::~HandlerLane() {
  std::vector<LaneCall*> left;
  std::unique_lock<AdaptiveMutex> lock(mu_);
  stop_ = true;
  for (auto& entry : flows_) {
    for (const Waiting& waiting : entry.second->waiting) left.push_back(waiting.call);
    entry.second->waiting.clear();
    entry.second->keyed = false;
  }
  turns_.clear();
  ends_.clear();
  queued_ = 0;
  work_cv_.notify_all();
  lock.unlock();
  for (LaneCall* call : left) call->Refuse("lane " + options_.name + " is stopping");
  lock.lock();
  exit_cv_.wait(lock, [this] { return threads_ == 0; });
  lock.unlock();
  // A push that queued a call the lane's threads then ran may still be on its way out.
  while (pushes_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

int HandlerLane::Bound(const std::function<int()>& read) const { return read ? read() : 0; }

int HandlerLane::ReserveOf(int threads) { return std::max(1, threads / 4); }

int HandlerLane::threads_in_process() { return g_lane_threads.load(std::memory_order_relaxed); }

void HandlerLane::UnkeyLocked(Flow* flow) {
  if (!flow->keyed) return;
  // The nodes stay with the flow: keying it again allocates nothing under the lock.
  flow->turn_node = turns_.extract(flow->turn_at);
  flow->end_node = ends_.extract(flow->end_at);
  flow->keyed = false;
}

void HandlerLane::RekeyLocked(Flow* flow) {
  UnkeyLocked(flow);
  if (flow->waiting.empty()) return;
  const Waiting& first = flow->waiting.front();
  const Key turn{first.start_tag, first.seq, flow};
  const Key end{flow->finish, first.seq, flow};
  // Each key is unique (its seq is), so every insert lands.
  if (flow->turn_node.empty()) {
    flow->turn_at = turns_.insert(turn).first;
    flow->end_at = ends_.insert(end).first;
  } else {
    flow->turn_node.value() = turn;
    flow->end_node.value() = end;
    flow->turn_at = turns_.insert(std::move(flow->turn_node)).position;
    flow->end_at = ends_.insert(std::move(flow->end_node)).position;
  }
  flow->keyed = true;
}

double HandlerLane::LaneEstimateLocked(int64_t now_us) const {
  // While even the oldest running call has run less than the estimate, so has the median: no walk.
  if (began_.empty() || static_cast<double>(now_us - *began_.begin()) <= lane_estimate_) return lane_estimate_;
  const int64_t median_began = *std::next(began_.begin(), static_cast<std::ptrdiff_t>(began_.size() / 2));
  return std::max(lane_estimate_, static_cast<double>(now_us - median_began));
}

double HandlerLane::EstimateLocked(const Flow* flow, int64_t now_us) const {
  return flow->estimate > 0 ? flow->estimate : LaneEstimateLocked(now_us);
}

bool HandlerLane::LightLocked(const Flow* flow, double lane_estimate) const {
  // What the address's calls took, once one ended: a new address is not light by its charge alone.
  const double half = lane_estimate / 2;
  return flow->estimate > 0 && flow->estimate < half && flow->waiting.front().start_tag - virtual_now_ < half;
}

bool HandlerLane::MayRunLocked(const Flow* flow, int64_t now_us) const {
  const int running_bound = Bound(options_.running_per_address);
  if (running_bound > 0 && flow->running >= running_bound) return false;
  const int threads = std::max(1, Bound(options_.threads));
  if (running_ - reserve_running_ < threads) return true;
  return reserve_running_ < ReserveOf(threads) && LightLocked(flow, LaneEstimateLocked(now_us));
}

void HandlerLane::Push(uint32_t address, LaneCall* call) {
  // Once the call is queued, a thread may run it, and its server be gone and the lane with it, before
  // this push returns: the destructor waits for the pushes under way.
  pushes_.fetch_add(1, std::memory_order_acquire);
  PushCounted(address, call);
  pushes_.fetch_sub(1, std::memory_order_release);  // the last touch of the lane
}

void HandlerLane::PushCounted(uint32_t address, LaneCall* call) {
  const int64_t now = clock_();
  bool wake = false;
  // What became of the call (and of another's, pushed out); the texts are made after the lock, which
  // every caller of the lane's methods waits for.
  enum { kQueued, kStopping, kPastAddressBound, kPastTotal, kPushedOut } outcome = kQueued;
  int bound = 0;
  LaneCall* pushed_out = nullptr;
  {
    std::lock_guard<AdaptiveMutex> lock(mu_);
    Flow* flow = nullptr;
    if (stop_) {
      outcome = kStopping;
    } else {
      auto it = flows_.find(address);
      if (it == flows_.end()) {
        // When the table doubled, or now and then, so that addresses long quiet are not kept for good.
        if (flows_.size() >= 2 * kept_after_sweep_ + 64 ||
            (flows_.size() > 64 && now - swept_at_us_ >= kForgetAfterUs)) {
          SweepLocked(now);
        }
        it = flows_.emplace(address, std::make_unique<Flow>()).first;
        it->second->address = address;
        it->second->last_us = now;
      }
      flow = it->second.get();
    }
    const int per_address = Bound(options_.queued_per_address);
    const int total = Bound(options_.queued);
    double charge_us = 0;
    if (outcome == kQueued && per_address > 0 && static_cast<int>(flow->waiting.size()) >= per_address) {
      outcome = kPastAddressBound;
      bound = per_address;
    } else if (outcome == kQueued) {
      charge_us = EstimateLocked(flow, now);
      if (total > 0 && queued_ >= total) {
        bound = total;
        Flow* furthest = ends_.rbegin()->flow;  // queued_ > 0: some flow waits
        if (furthest != flow && std::max(virtual_now_, flow->finish) + charge_us < furthest->finish) {
          const Waiting newest = furthest->waiting.back();
          furthest->waiting.pop_back();
          furthest->finish -= newest.charge_us;
          --queued_;
          RekeyLocked(furthest);
          pushed_out = newest.call;
        } else {
          outcome = kPastTotal;
        }
      }
    }
    if (outcome == kQueued) {
      // An address far ahead starts its next call no further than the lead allows.
      const double start_tag = std::max(virtual_now_, std::min(flow->finish, virtual_now_ + kMaxLeadUs));
      flow->finish = start_tag + charge_us;
      flow->waiting.push_back(Waiting{call, start_tag, charge_us, next_seq_++});
      flow->last_us = now;
      ++queued_;
      RekeyLocked(flow);
      if (MayRunLocked(flow, now)) {
        // While most of the lane's calls end in a moment, a call is left to a thread whose call began
        // just now, which takes it as that one ends: waking an idle thread for each costs more than the
        // calls do (a flood of them kept every thread changing hands, and the threads that push them
        // waiting on this lock). Most, not the mean: a few calls that wait long on a lock among many
        // quick ones move the mean past any bound. Calls running long (a wait on a lock, a slow peer)
        // end no time soon: past those, or with more waiting than young calls running, an idle thread
        // is woken; and one idle thread looks again every kLookAgainUs while calls wait, in case the
        // young ones ran long after all.
        bool soon_taken = false;
        if (quick_share_ > 0.5 && static_cast<size_t>(queued_) <= began_.size()) {
          // As many calls as wait began within kWakeForCallsOverUs: the queued_-th youngest did.
          soon_taken = *std::prev(began_.end(), queued_) >= now - static_cast<int64_t>(kWakeForCallsOverUs);
        }
        // An idle thread not yet woken takes it; else a new one, up to the bound and the reserve.
        if (idle_ > wakeups_) {
          // Left to running calls, it still wakes one when no idle thread looks again already.
          if (!soon_taken || (!poller_ && wakeups_ == 0)) {
            ++wakeups_;
            wake = true;
          }
        } else {
          MaybeStartThreadLocked();
        }
      }
    }
  }
  // Outside the lock: the thread woken would only wait for it.
  if (wake) work_cv_.notify_one();
  if (outcome == kQueued && pushed_out == nullptr) return;
  if (outcome == kStopping) {
    call->Refuse("lane " + options_.name + " is stopping");
    return;
  }
  std::string text = "Reached " + std::to_string(bound) + " waiting calls of " + options_.what;
  if (outcome == kPastAddressBound) {
    text += " from " + AddressText(address);
    if (!options_.queued_per_address_name.empty()) text += " (" + options_.queued_per_address_name + ")";
  } else if (!options_.queued_name.empty()) {
    text += " (" + options_.queued_name + ")";
  }
  if (pushed_out != nullptr) {
    text += ": a lighter caller's call took this one's place";
    RPC_LOG_LIMITED(WARNING) << "Refuse a waiting call of " << options_.what << ": " << text;
    pushed_out->Refuse(text);
    return;
  }
  RPC_LOG_LIMITED(WARNING) << "Refuse a call of " << options_.what << " from " << AddressText(address) << ": "
                           << text;
  call->Refuse(text);
}

bool HandlerLane::PickLocked(int64_t now_us, Started* started) {
  const int running_bound = Bound(options_.running_per_address);
  const int threads = std::max(1, Bound(options_.threads));
  // The reserve's calls run beside the others': a light call there takes none of their threads.
  const bool reserve_only = running_ - reserve_running_ >= threads;
  if (reserve_only && reserve_running_ >= ReserveOf(threads)) return false;
  // Only the reserve asks what a call takes (a walk over the running calls): not on every pick.
  const double lane_estimate = reserve_only ? LaneEstimateLocked(now_us) : 0;
  const double half = lane_estimate / 2;
  // Flows at their running bound are passed over; there are at most threads / bound of them.
  for (const Key& key : turns_) {
    Flow* flow = key.flow;
    // Earliest tag first: past the first one more than half a call ahead, no call is light.
    if (reserve_only && key.tag - virtual_now_ >= half) return false;
    if (running_bound > 0 && flow->running >= running_bound) continue;
    if (reserve_only && !LightLocked(flow, lane_estimate)) continue;
    const Waiting next = flow->waiting.front();
    flow->waiting.pop_front();
    --queued_;
    ++flow->running;
    ++running_;
    if (reserve_only) ++reserve_running_;
    virtual_now_ = std::max(virtual_now_, next.start_tag);
    RekeyLocked(flow);  // invalidates `key`; the loop ends here
    started->flow = flow;
    started->call = next.call;
    started->charge_us = next.charge_us;
    started->reserve = reserve_only;
    if (started->began_node.empty()) {
      started->began = began_.insert(now_us);
    } else {
      started->began_node.value() = now_us;
      started->began = began_.insert(std::move(started->began_node));
    }
    return true;
  }
  return false;
}

void HandlerLane::FinishLocked(Started* started, double took_us, int64_t now_us) {
  Flow* flow = started->flow;
  --flow->running;
  --running_;
  if (started->reserve) --reserve_running_;
  started->began_node = began_.extract(started->began);
  // At least a microsecond: an estimate of 0 stands for an address none of whose calls ended yet.
  flow->estimate =
      std::max(1.0, flow->estimate + (took_us - flow->estimate) * (flow->estimate > 0 ? kAddressEstimateGain : 1.0));
  // A mean of logarithms: a few calls that wait long on a lock among many quick ones would move a plain
  // mean so far that every quick caller looked light and took the reserve (a flood of 30,000 quick
  // calls beside 16 such waiters kept every reserve thread changing hands on every push).
  const double log_took = std::log(std::max(1.0, took_us));
  log_estimate_ = lane_estimate_ > 0 ? log_estimate_ + (log_took - log_estimate_) * kLaneEstimateGain : log_took;
  lane_estimate_ = std::exp(log_estimate_);
  quick_share_ += ((took_us < kWakeForCallsOverUs ? 1.0 : 0.0) - quick_share_) * kLaneEstimateGain;
  // The flow's calls end where they took to end: later calls waiting keep their tags.
  flow->finish += took_us - started->charge_us;
  flow->last_us = now_us;
  RekeyLocked(flow);
}

void HandlerLane::SweepLocked(int64_t now_us) {
  std::vector<Flow*> idle;
  for (auto it = flows_.begin(); it != flows_.end();) {
    Flow* flow = it->second.get();
    const bool is_idle = flow->running == 0 && flow->waiting.empty();
    if (is_idle && now_us - flow->last_us >= kForgetAfterUs) {
      it = flows_.erase(it);
      continue;
    }
    if (is_idle) idle.push_back(flow);
    ++it;
  }
  if (flows_.size() > kMaxAddresses) {
    const size_t drop = std::min(idle.size(), flows_.size() - kMaxAddresses);
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(drop), idle.end(),
                      [](const Flow* a, const Flow* b) { return a->last_us < b->last_us; });
    for (size_t i = 0; i < drop; ++i) flows_.erase(idle[i]->address);
  }
  kept_after_sweep_ = flows_.size();
  swept_at_us_ = now_us;
}

void HandlerLane::MaybeStartThreadLocked() {
  const int threads = std::max(1, Bound(options_.threads));
  if (stop_ || threads_ >= threads + ReserveOf(threads)) return;
  ++threads_;
  g_lane_threads.fetch_add(1, std::memory_order_relaxed);
  try {
    std::thread([this] { ThreadLoop(); }).detach();
  } catch (const std::exception& e) {
    --threads_;
    g_lane_threads.fetch_sub(1, std::memory_order_relaxed);
    // The call waits for a thread of the lane that runs already; the next push tries again.
    RPC_LOG_LIMITED(ERROR) << "cannot start a thread for lane " << options_.name << " (" << threads_
                           << " run): " << e.what();
  }
}

void HandlerLane::ThreadLoop() {
  const std::string thread_name = ("lane_" + options_.name).substr(0, 15);
  pthread_setname_np(pthread_self(), thread_name.c_str());
  std::unique_lock<AdaptiveMutex> lock(mu_);
  Started started;  // its node of began_ is kept from call to call
  while (true) {
    if (PickLocked(clock_(), &started)) {
      lock.unlock();
      const int64_t begin = clock_();
      const int64_t deadline = started.call->deadline_us();
      if (deadline != 0 && begin > deadline) {
        started.call->Refuse("its caller's time-out passed while it waited for lane " + options_.name);
      } else {
        started.call->Run();
      }
      const int64_t end = clock_();
      lock.lock();
      // A call of this flow held back by its running bound is this thread's to pick next.
      FinishLocked(&started, static_cast<double>(std::max<int64_t>(end - begin, 0)), end);
      const int threads = std::max(1, Bound(options_.threads));
      if (threads_ > threads + ReserveOf(threads)) break;
      continue;
    }
    if (stop_) break;
    ++idle_;
    // One idle thread looks again soon while calls wait (see Push); the others sleep until woken.
    const bool polls = !poller_ && queued_ > 0;
    if (polls) poller_ = true;
    const bool woken =
        work_cv_.wait_for(lock, std::chrono::microseconds(polls ? kLookAgainUs : kIdleExitUs)) ==
        std::cv_status::no_timeout;
    if (polls) poller_ = false;
    --idle_;
    if (woken && wakeups_ > 0) --wakeups_;
    if (polls && !woken) continue;
    // The last thread stays, so that a call after a quiet spell finds one.
    if (!woken && !stop_ && threads_ > 1 && turns_.empty()) break;
  }
  --threads_;
  g_lane_threads.fetch_sub(1, std::memory_order_relaxed);
  exit_cv_.notify_all();
}

int HandlerLane::running() const {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  return running_;
}

int HandlerLane::queued() const {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  return queued_;
}

int HandlerLane::threads() const {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  return threads_;
}

int HandlerLane::running_from(uint32_t address) const {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  auto it = flows_.find(address);
  return it == flows_.end() ? 0 : it->second->running;
}

double HandlerLane::lead_of(uint32_t address) const {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  auto it = flows_.find(address);
  return it == flows_.end() ? 0 : std::max(0.0, it->second->finish - virtual_now_);
}

size_t HandlerLane::addresses_kept() const {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  return flows_.size();
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
