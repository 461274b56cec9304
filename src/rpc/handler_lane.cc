// HandlerLane: the lane's queue, its choice of the next caller and its threads.
#include "rpc/handler_lane.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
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

// Usage scaled past 2^kRebaseExponent is brought back to a new base, so that doubles keep their
// precision (about every half a minute of a busy lane).
constexpr double kRebaseExponent = 32;
// Threads of every lane of the process.
std::atomic<int> g_lane_threads{0};

// An idle address whose usage decayed below this (microseconds) is forgotten.
constexpr double kForgetBelowUs = 1;
// A new address sweeps the table at least this often (its usage has decayed 2^-16 by then).
constexpr int64_t kSweepEveryUs = 16 * HandlerLane::kUsageHalfLifeUs;
// How fast the estimates follow what calls take: an address's and the lane's.
constexpr double kAddressEstimateGain = 0.25;
constexpr double kLaneEstimateGain = 1.0 / 16;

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
  std::unique_lock<std::mutex> lock(mu_);
  stop_ = true;
  for (auto& entry : flows_) {
    for (const Waiting& waiting : entry.second->waiting) left.push_back(waiting.call);
    entry.second->waiting.clear();
    entry.second->waiting_total = 0;
    entry.second->keyed = false;
  }
  turns_.clear();
  totals_.clear();
  queued_ = 0;
  work_cv_.notify_all();
  lock.unlock();
  for (LaneCall* call : left) call->Refuse("lane " + options_.name + " is stopping");
  lock.lock();
  exit_cv_.wait(lock, [this] { return threads_ == 0; });
}

int HandlerLane::Bound(const std::function<int()>& read) const { return read ? read() : 0; }

int HandlerLane::ReserveOf(int threads) { return std::max(1, threads / 4); }

double HandlerLane::ScaleLocked(int64_t now_us) {
  if (base_us_ == 0) base_us_ = now_us;
  double exponent = static_cast<double>(now_us - base_us_) / kUsageHalfLifeUs;
  if (exponent > kRebaseExponent) {
    RebaseLocked(now_us);
    exponent = 0;
  }
  return std::exp2(std::max(exponent, 0.0));
}

void HandlerLane::RebaseLocked(int64_t now_us) {
  const double factor = std::exp2(-static_cast<double>(now_us - base_us_) / kUsageHalfLifeUs);
  base_us_ = now_us;
  // Every value shrinks by the same factor, so the order stays; the sets are keyed anew with each
  // flow's place among equals kept.
  turns_.clear();
  totals_.clear();
  for (auto& entry : flows_) {
    Flow* flow = entry.second.get();
    flow->usage *= factor;
    flow->waiting_total *= factor;
    for (Waiting& waiting : flow->waiting) waiting.scaled *= factor;
    if (flow->keyed) {
      flow->keyed = false;
      RekeyLocked(flow, false);
    }
  }
}

void HandlerLane::UnkeyLocked(Flow* flow) {
  if (!flow->keyed) return;
  turns_.erase(flow->turn);
  totals_.erase(flow->total);
  flow->keyed = false;
}

void HandlerLane::RekeyLocked(Flow* flow, bool new_turn) {
  const bool was_keyed = flow->keyed;
  UnkeyLocked(flow);
  if (flow->waiting.empty()) return;
  if (new_turn || !was_keyed) flow->seq = next_seq_++;
  flow->turn = Key{TurnValue(flow), flow->seq, flow};
  flow->total = Key{TotalValue(flow), flow->seq, flow};
  turns_.insert(flow->turn);
  totals_.insert(flow->total);
  flow->keyed = true;
}

double HandlerLane::EstimateLocked(const Flow* flow) const {
  return flow->estimate > 0 ? flow->estimate : lane_estimate_;
}

bool HandlerLane::LightLocked(const Flow* flow, double scale) const {
  return TurnValue(flow) < lane_estimate_ * scale;
}

bool HandlerLane::MayRunLocked(const Flow* flow, int64_t now_us) {
  const int running_bound = Bound(options_.running_per_address);
  if (running_bound > 0 && flow->running >= running_bound) return false;
  const int threads = std::max(1, Bound(options_.threads));
  if (running_ < threads) return true;
  return running_ < threads + ReserveOf(threads) && LightLocked(flow, ScaleLocked(now_us));
}

void HandlerLane::Push(uint32_t address, LaneCall* call) {
  const int64_t now = clock_();
  LaneCall* refused = nullptr;
  std::string refusal;
  LaneCall* pushed_out = nullptr;
  std::string push_out_text;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Flow* flow = nullptr;
    if (stop_) {
      refused = call;
      refusal = "lane " + options_.name + " is stopping";
    } else {
      auto it = flows_.find(address);
      if (it == flows_.end()) {
        // Before the new flow is made: a sweep drops idle flows without usage, as the new one is. When
        // the table doubled, or now and then, so that addresses long quiet are not kept for good.
        if (flows_.size() >= 2 * kept_after_sweep_ + 64 ||
            (flows_.size() > 64 && now - swept_at_us_ > kSweepEveryUs)) {
          SweepLocked(now);
        }
        it = flows_.emplace(address, std::make_unique<Flow>()).first;
        it->second->address = address;
      }
      flow = it->second.get();
    }
    const double scale = ScaleLocked(now);
    const double charge_us = flow != nullptr ? EstimateLocked(flow) : 0;
    const double scaled = charge_us * scale;
    const int per_address = Bound(options_.queued_per_address);
    const int total = Bound(options_.queued);
    if (refused == nullptr && per_address > 0 && static_cast<int>(flow->waiting.size()) >= per_address) {
      refused = call;
      refusal = "Reached " + std::to_string(per_address) + " waiting calls of " + options_.what + " from " +
                AddressText(address);
      if (!options_.queued_per_address_name.empty()) refusal += " (" + options_.queued_per_address_name + ")";
    } else if (refused == nullptr && total > 0 && queued_ >= total) {
      std::string text = "Reached " + std::to_string(total) + " waiting calls of " + options_.what;
      if (!options_.queued_name.empty()) text += " (" + options_.queued_name + ")";
      Flow* heaviest = totals_.rbegin()->flow;  // queued_ > 0: some flow waits
      if (heaviest != flow && TotalValue(flow) + scaled < TotalValue(heaviest)) {
        pushed_out = heaviest->waiting.back().call;
        heaviest->waiting_total -= heaviest->waiting.back().scaled;
        heaviest->waiting.pop_back();
        --queued_;
        RekeyLocked(heaviest, false);
        MaybeForgetLocked(heaviest, now);
        push_out_text = text + ": a lighter caller's call took this one's place";
      } else {
        refused = call;
        refusal = text;
      }
    }
    if (refused == nullptr) {
      flow->waiting.push_back(Waiting{call, charge_us, scaled});
      flow->waiting_total += scaled;
      ++queued_;
      RekeyLocked(flow, false);
      if (MayRunLocked(flow, now)) {
        // An idle thread not yet woken takes it; else a new one, up to the bound and the reserve.
        if (idle_ > wakeups_) {
          ++wakeups_;
          work_cv_.notify_one();
        } else {
          MaybeStartThreadLocked();
        }
      }
    } else if (flow != nullptr) {
      MaybeForgetLocked(flow, now);
    }
  }
  if (pushed_out != nullptr) {
    RPC_LOG_LIMITED(WARNING) << "Refuse a waiting call of " << options_.what << ": " << push_out_text;
    pushed_out->Refuse(push_out_text);
  }
  if (refused != nullptr) {
    RPC_LOG_LIMITED(WARNING) << "Refuse a call of " << options_.what << " from " << AddressText(address) << ": "
                             << refusal;
    refused->Refuse(refusal);
  }
}

bool HandlerLane::PickLocked(int64_t now_us, Started* started) {
  const int running_bound = Bound(options_.running_per_address);
  const int threads = std::max(1, Bound(options_.threads));
  const bool reserve_only = running_ >= threads;
  if (reserve_only && running_ >= threads + ReserveOf(threads)) return false;
  const double scale = ScaleLocked(now_us);
  // Flows at their running bound are passed over; there are at most threads / bound of them.
  for (const Key& key : turns_) {
    Flow* flow = key.flow;
    // Next first: past the first flow that is not light, none is.
    if (reserve_only && !LightLocked(flow, scale)) return false;
    if (running_bound > 0 && flow->running >= running_bound) continue;
    const Waiting next = flow->waiting.front();
    flow->waiting.pop_front();
    flow->waiting_total -= next.scaled;
    flow->usage += next.scaled;
    --queued_;
    ++flow->running;
    ++running_;
    RekeyLocked(flow, true);  // invalidates `key`; the loop ends here
    started->flow = flow;
    started->call = next.call;
    started->charge_us = next.charge_us;
    return true;
  }
  return false;
}

void HandlerLane::FinishLocked(const Started& started, double took_us, int64_t now_us) {
  Flow* flow = started.flow;
  --flow->running;
  --running_;
  flow->estimate += (took_us - flow->estimate) * (flow->estimate > 0 ? kAddressEstimateGain : 1.0);
  lane_estimate_ += (took_us - lane_estimate_) * kLaneEstimateGain;
  flow->usage = std::max(0.0, flow->usage + (took_us - started.charge_us) * ScaleLocked(now_us));
  RekeyLocked(flow, false);
  MaybeForgetLocked(flow, now_us);
}

void HandlerLane::MaybeForgetLocked(Flow* flow, int64_t now_us) {
  if (flow->running != 0 || !flow->waiting.empty()) return;
  if (flow->usage / ScaleLocked(now_us) >= kForgetBelowUs) return;
  flows_.erase(flow->address);
}

void HandlerLane::SweepLocked(int64_t now_us) {
  const double scale = ScaleLocked(now_us);
  std::vector<Flow*> idle;
  for (auto it = flows_.begin(); it != flows_.end();) {
    Flow* flow = it->second.get();
    const bool is_idle = flow->running == 0 && flow->waiting.empty();
    if (is_idle && flow->usage / scale < kForgetBelowUs) {
      it = flows_.erase(it);
      continue;
    }
    if (is_idle) idle.push_back(flow);
    ++it;
  }
  if (flows_.size() > kMaxAddresses) {
    const size_t drop = std::min(idle.size(), flows_.size() - kMaxAddresses);
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(drop), idle.end(),
                      [](const Flow* a, const Flow* b) { return a->usage < b->usage; });
    for (size_t i = 0; i < drop; ++i) flows_.erase(idle[i]->address);
  }
  kept_after_sweep_ = flows_.size();
  swept_at_us_ = now_us;
}

int HandlerLane::threads_in_process() { return g_lane_threads.load(std::memory_order_relaxed); }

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
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    Started started;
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
      FinishLocked(started, static_cast<double>(std::max<int64_t>(end - begin, 0)), end);
      const int threads = std::max(1, Bound(options_.threads));
      if (threads_ > threads + ReserveOf(threads)) break;
      continue;
    }
    if (stop_) break;
    ++idle_;
    const bool woken = work_cv_.wait_for(lock, std::chrono::microseconds(kIdleExitUs)) == std::cv_status::no_timeout;
    --idle_;
    if (wakeups_ > 0) --wakeups_;
    // The last thread stays, so that a call after a quiet spell finds one.
    if (!woken && !stop_ && threads_ > 1 && turns_.empty()) break;
  }
  --threads_;
  g_lane_threads.fetch_sub(1, std::memory_order_relaxed);
  exit_cv_.notify_all();
}

int HandlerLane::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

int HandlerLane::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queued_;
}

int HandlerLane::threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_;
}

int HandlerLane::running_from(uint32_t address) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = flows_.find(address);
  return it == flows_.end() ? 0 : it->second->running;
}

double HandlerLane::usage_of(uint32_t address) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = flows_.find(address);
  if (it == flows_.end()) return 0;
  return it->second->usage / std::exp2(static_cast<double>(clock_() - base_us_) / kUsageHalfLifeUs);
}

size_t HandlerLane::addresses_kept() const {
  std::lock_guard<std::mutex> lock(mu_);
  return flows_.size();
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
