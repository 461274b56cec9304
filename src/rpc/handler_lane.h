// HandlerLane: threads of their own for the handlers of some methods of a server, with a bounded queue
// in front of them that serves the callers' addresses fairly.
//
// The runtime's workers and event loops serve every service of a process, the peers' keep-alives and
// the console among them. A method whose handler holds its thread while it waits (on a mutex, the
// coordinator, other servers) would let its callers take those threads, however its calls were
// counted; on a lane, its handlers run on the lane's threads only, so whatever they wait on, the other
// services never wait for them. The server hands a lane's call over as soon as it is routed, before
// its request is parsed: what runs on the runtime's threads is the routing and a queue push.
//
// At most `threads` handlers of the lane run at once, at most `running_per_address` of one caller
// address; calls beyond wait in the lane's queue, at most `queued` in all and `queued_per_address` of
// one address. Who runs next: of the addresses with a waiting call (and below their running bound), the
// one whose calls used the lane least lately. An address's usage is the time its handlers ran, decaying
// by half every kUsageHalfLifeUs; a call is charged when it comes what a call of its address took
// lately (of the lane's, for an address not seen lately), and corrected to what it took when it ends,
// so a slow caller weighs from the moment its call waits, and one with many calls waiting weighs them
// all. A light client, whose calls take little, is thus served at the next free thread beside any
// number of slow callers, from however many addresses; callers of equal usage take turns in the order
// they came. A call past its address's queue bound is refused; one past the total pushes out the
// newest waiting call of the address that used most, when that address used more than the caller's,
// so that a full queue refuses the heaviest caller and not a light one. A refused or pushed-out call is
// answered by its own Refuse, never run, and its charge is given back. A waiting call whose caller's
// time-out has passed is refused instead of run (nobody waits for its answer).
//
// When `threads` handlers run, ReserveOf(threads) more may, for light addresses only: those that used
// less lately than one call of the lane takes (the lane's own mean). Slow callers holding every thread,
// from however many addresses, each weigh more than that, so a light client still finds a thread at
// once; it takes turns with the other light ones.
//
// Threads are made as calls wait and none is free, up to `threads` and the reserve, and leave after
// kIdleExitUs without work (the last one stays). The addresses' usage is kept while it matters: an
// address with nothing waiting or running is forgotten once its usage has decayed below a
// microsecond's worth (looked at when a new address comes and the table doubled, or 16 half-lives
// passed), or when the table passes kMaxAddresses (the lightest idle ones first).
//
// Thread safety: every member may be called from any thread. The destructor refuses what still waits
// and joins the lane's threads; calls must not be pushed meanwhile.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace quarn {
namespace tarn {
namespace rpc {

// One call that waits for a lane. Exactly one of Run (on a lane thread) and Refuse (on any thread, the
// text says why) is called, once; either may delete the call.
class LaneCall {
 public:
  virtual void Run() = 0;
  virtual void Refuse(const std::string& text) = 0;
  // Microseconds of the monotonic clock (MonotonicUs) after which nobody waits for the answer; 0: never.
  virtual int64_t deadline_us() const { return 0; }

 protected:
  ~LaneCall() = default;
};

struct HandlerLaneOptions {
  // Names the lane in its threads' names and log lines ("region").
  std::string name;
  // What its refusals say the calls were for ("service slotmasterpb.RegionService").
  std::string what;
  // Read at every push; a value <= 0 means: threads 1, no bound for the others.
  std::function<int()> threads;
  std::function<int()> running_per_address;
  std::function<int()> queued;
  std::function<int()> queued_per_address;
  // The settings the refusals name for the two queue bounds (may be empty).
  std::string queued_name;
  std::string queued_per_address_name;
};

class HandlerLane {
 public:
  // Usage halves over this time; an address heavy long ago is as new.
  static constexpr int64_t kUsageHalfLifeUs = 1000000;
  // A thread without a call for this long leaves.
  static constexpr int64_t kIdleExitUs = 10000000;
  // Addresses whose usage is kept, at most (idle ones beyond are dropped, the lightest first).
  static constexpr size_t kMaxAddresses = 65536;
  // The threads past `threads` that only light addresses' calls may take: a quarter, at least one.
  static int ReserveOf(int threads);

  // Microseconds of a monotonic clock; the lane's own by default (tests drive it).
  using Clock = std::function<int64_t()>;
  explicit HandlerLane(HandlerLaneOptions options, Clock clock = nullptr);
  ~HandlerLane();
  HandlerLane(const HandlerLane&) = delete;
  HandlerLane& operator=(const HandlerLane&) = delete;

  // Queues `call` of `address` (an IPv4 address in network order), or refuses it (Refuse, on this
  // thread, before Push returns), or queues it and refuses another's waiting call in its place.
  void Push(uint32_t address, LaneCall* call);

  const std::string& name() const { return options_.name; }
  // Threads of every lane of the process now.
  static int threads_in_process();
  int running() const;
  int queued() const;
  int threads() const;
  int running_from(uint32_t address) const;
  // The address's decayed usage now, in microseconds of handler time; 0 when not kept.
  double usage_of(uint32_t address) const;
  size_t addresses_kept() const;

 private:
  struct Flow;
  struct Key {
    double value;  // scaled to base_us_ (see ScaleLocked)
    uint64_t seq;
    Flow* flow;
    bool operator<(const Key& other) const {
      return value != other.value ? value < other.value : seq < other.seq;
    }
  };
  struct Waiting {
    LaneCall* call;
    double charge_us;  // what it was charged when it came
    double scaled;     // the same, scaled as it was added
  };
  // One caller address. Its usage counts the calls it started (each charged when it came, and set to
  // what it took at its end); what its waiting calls were charged is kept apart, so that its turn
  // comes by what it will have used once its next call starts (turns_), and its weight in a full queue
  // by everything it asked (totals_).
  struct Flow {
    uint32_t address = 0;
    double usage = 0;          // scaled
    double waiting_total = 0;  // scaled
    double estimate = 0;       // what one call of the address took lately, microseconds
    int running = 0;
    std::deque<Waiting> waiting;  // oldest first
    bool keyed = false;           // in turns_ and totals_ (while it has a waiting call)
    uint64_t seq = 0;             // its place among equals; a new one each time its turn is taken
    Key turn{};
    Key total{};
  };
  // What Pick hands a thread.
  struct Started {
    Flow* flow = nullptr;
    LaneCall* call = nullptr;
    double charge_us = 0;
  };

  // 2^((now - base_us_) / half-life): what is added now is scaled by it, so that all usages decay
  // alike and their order changes only when one is charged.
  double ScaleLocked(int64_t now_us);
  void RebaseLocked(int64_t now_us);
  // Puts the flow in turns_ and totals_ anew (taken out first when in), or leaves it out when it has
  // no waiting call; `new_turn`: it goes behind its equals.
  void RekeyLocked(Flow* flow, bool new_turn);
  void UnkeyLocked(Flow* flow);
  static double TurnValue(const Flow* flow) { return flow->usage + flow->waiting.front().scaled; }
  static double TotalValue(const Flow* flow) { return flow->usage + flow->waiting_total; }
  // What a new call of `flow` is charged when it comes, microseconds.
  double EstimateLocked(const Flow* flow) const;
  // Whether the flow, once its next call starts, has used less lately than one call of the lane takes.
  bool LightLocked(const Flow* flow, double scale) const;
  // Whether the flow's next call may start now: below its address's running bound, and a thread of
  // the lane free for it (one of the reserve only when the flow is light).
  bool MayRunLocked(const Flow* flow, int64_t now_us);
  // The lightest address with a waiting call that may start one now; false when none.
  bool PickLocked(int64_t now_us, Started* started);
  // The end of a call that Pick started, which took `took_us`.
  void FinishLocked(const Started& started, double took_us, int64_t now_us);
  void MaybeForgetLocked(Flow* flow, int64_t now_us);
  void SweepLocked(int64_t now_us);
  void MaybeStartThreadLocked();
  void ThreadLoop();
  int Bound(const std::function<int()>& read) const;

  const HandlerLaneOptions options_;
  const Clock clock_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // idle threads wait here
  std::condition_variable exit_cv_;  // the destructor waits here for the threads to leave
  std::unordered_map<uint32_t, std::unique_ptr<Flow>> flows_;  // guarded by mu_
  std::set<Key> turns_;   // flows with a waiting call by TurnValue, next first; guarded by mu_
  std::set<Key> totals_;  // the same flows by TotalValue, heaviest last; guarded by mu_
  int64_t base_us_ = 0;    // guarded by mu_
  uint64_t next_seq_ = 0;  // guarded by mu_
  int queued_ = 0;         // guarded by mu_
  int running_ = 0;        // guarded by mu_
  int threads_ = 0;        // guarded by mu_
  int idle_ = 0;           // threads waiting for work; guarded by mu_
  int wakeups_ = 0;        // of those, woken for a call and not yet running; guarded by mu_
  double lane_estimate_ = 0;  // what a call of the lane took lately, microseconds; guarded by mu_
  size_t kept_after_sweep_ = 0;  // guarded by mu_
  int64_t swept_at_us_ = 0;      // guarded by mu_
  bool stop_ = false;            // guarded by mu_
};

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
