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
// one address. Who runs next is decided by start-time fair queueing over the callers' addresses: the
// lane keeps a virtual time, the start tag of the last call it started; a call that comes gets the tag
// where its address's earlier calls end (or the virtual time, when that is later), and its address's
// calls then end that much later, by what a call of the address took lately (of the lane's, for an
// address not seen lately), set to what it took when it ends. The waiting call with the earliest tag
// runs first, ties in the order they came. So each address gets its share of the threads, callers whose
// calls take alike take turns, and a client whose calls take little (its calls end before the virtual
// time moves on) gets the virtual time as its tag and runs at the next free thread beside any number of
// slow callers, from however many addresses, however long they wait. An address's lead over the
// virtual time counts at most kMaxLeadUs, so that a caller heavy long ago is not kept back for good.
//
// When `threads` handlers run, ReserveOf(threads) more may, for light calls only: a call whose tag is
// within half a call of the lane's (the mean of its calls' logarithms) of the virtual time and whose
// address's calls take less than half of one. Slow callers holding every thread, from however many
// addresses, are ahead of the virtual time or take more, so a light client still finds a thread at
// once; a new address is not light (it is charged a call of the lane's) before its first call ends.
//
// A call past its address's queue bound is refused; one past the total pushes out the newest waiting
// call of the address furthest ahead, when the caller's address would end behind it, so that a full
// queue refuses the heaviest caller and not a light one. A refused or pushed-out call is answered by its
// own Refuse, never run, and its charge is given back. A waiting call whose caller's time-out has passed
// is refused instead of run (nobody waits for its answer).
//
// Threads are made as calls wait and none is free, up to `threads` and the reserve, and leave after
// kIdleExitUs without work (the last one stays). An address is kept while it has a call waiting or
// running, or had one within kForgetAfterUs (looked at when a new address comes and the table doubled,
// or kForgetAfterUs passed); idle ones past kMaxAddresses are dropped, the longest idle first.
//
// Thread safety: every member may be called from any thread. The destructor refuses what still waits
// and joins the lane's threads; calls must not be pushed meanwhile.
#pragma once

#include <atomic>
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

#include "rpc/adaptive_mutex.h"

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
  // The most an address's calls may end ahead of the lane's virtual time, microseconds of handler time.
  static constexpr double kMaxLeadUs = 30e6;
  // An address idle this long is forgotten, its lead and its estimate with it.
  static constexpr int64_t kForgetAfterUs = 10000000;
  // While most calls of the lane take less than this, calls are left to the threads that began one
  // within it (each takes the next as its own ends) rather than waking an idle thread for each.
  static constexpr double kWakeForCallsOverUs = 200;
  // How often one idle thread looks again while calls wait, in case those left to running calls wait
  // longer than those calls looked like taking.
  static constexpr int64_t kLookAgainUs = 2000;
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
  // How far the address's calls end ahead of the lane's virtual time, microseconds; 0 when not kept.
  double lead_of(uint32_t address) const;
  size_t addresses_kept() const;

 private:
  struct Flow;
  struct Key {
    double tag;
    uint64_t seq;  // arrival order among equal tags
    Flow* flow;
    bool operator<(const Key& other) const { return tag != other.tag ? tag < other.tag : seq < other.seq; }
  };
  struct Waiting {
    LaneCall* call;
    double start_tag;
    double charge_us;  // what it was charged when it came
    uint64_t seq;
  };
  // One caller address: where its calls end in virtual time, and its waiting calls in tag order.
  struct Flow {
    uint32_t address = 0;
    double finish = 0;
    double estimate = 0;  // what one call of the address took lately, microseconds
    int64_t last_us = 0;  // when a call of it last came or ended (the lane's clock)
    int running = 0;
    std::deque<Waiting> waiting;  // oldest (earliest tag) first
    bool keyed = false;  // in turns_ (by its first waiting call) and ends_ (by finish)
    std::set<Key>::iterator turn_at, end_at;         // while keyed
    std::set<Key>::node_type turn_node, end_node;    // while not keyed, once it was
  };
  // What Pick hands a thread.
  struct Started {
    Flow* flow = nullptr;
    LaneCall* call = nullptr;
    double charge_us = 0;
    bool reserve = false;                    // runs on the reserve
    std::multiset<int64_t>::iterator began;  // in began_, while it runs
    std::multiset<int64_t>::node_type began_node;  // while it does not
  };

  // Puts the flow in turns_ and ends_ anew (taken out first when in), or leaves it out when it has no
  // waiting call.
  void RekeyLocked(Flow* flow);
  void UnkeyLocked(Flow* flow);
  // What a call of the lane takes, as far as is known now: the mean of its logarithms, or, when more,
  // how long the median of the calls running now has run (so that calls that run long weigh from their
  // start).
  double LaneEstimateLocked(int64_t now_us) const;
  // What a new call of `flow` is charged when it comes, microseconds.
  double EstimateLocked(const Flow* flow, int64_t now_us) const;
  // Whether the flow's first waiting call is a light one (the reserve's).
  bool LightLocked(const Flow* flow, double lane_estimate) const;
  // Whether the flow's next call may start now: below its address's running bound, and a thread of
  // the lane free for it (one of the reserve only when the call is light).
  bool MayRunLocked(const Flow* flow, int64_t now_us) const;
  // The waiting call with the earliest tag that may start now; false when none.
  bool PickLocked(int64_t now_us, Started* started);
  // The end of a call that Pick started, which took `took_us`.
  void FinishLocked(Started* started, double took_us, int64_t now_us);
  void SweepLocked(int64_t now_us);
  void PushCounted(uint32_t address, LaneCall* call);
  void MaybeStartThreadLocked();
  void ThreadLoop();
  int Bound(const std::function<int()>& read) const;

  const HandlerLaneOptions options_;
  const Clock clock_;

  // Every push and every call's end takes it, for a moment each: under a flood a sleeping waiter costs
  // more than the wait (a flood of 30,000 quick calls spent some 40% of the process in its futex).
  mutable AdaptiveMutex mu_;
  std::condition_variable_any work_cv_;  // idle threads wait here
  std::condition_variable_any exit_cv_;  // the destructor waits here for the threads to leave
  std::unordered_map<uint32_t, std::unique_ptr<Flow>> flows_;  // guarded by mu_
  std::set<Key> turns_;  // flows with a waiting call, by its first one's tag; guarded by mu_
  std::set<Key> ends_;   // the same flows by where their calls end, furthest last; guarded by mu_
  double virtual_now_ = 0;  // guarded by mu_
  uint64_t next_seq_ = 0;   // guarded by mu_
  int queued_ = 0;          // guarded by mu_
  int running_ = 0;         // guarded by mu_
  int reserve_running_ = 0; // of those, on the reserve; guarded by mu_
  int threads_ = 0;         // guarded by mu_
  int idle_ = 0;            // threads waiting for work; guarded by mu_
  int wakeups_ = 0;         // of those, woken for a call and not yet running; guarded by mu_
  bool poller_ = false;     // an idle thread looks again soon while calls wait; guarded by mu_
  double lane_estimate_ = 0;  // what a call of the lane took lately, microseconds; guarded by mu_
  double log_estimate_ = 0;   // its logarithm, which the calls' ends move; guarded by mu_
  double quick_share_ = 0;    // the share of its calls lately under kWakeForCallsOverUs; guarded by mu_
  std::multiset<int64_t> began_;  // when each running call started; guarded by mu_
  size_t kept_after_sweep_ = 0;  // guarded by mu_
  int64_t swept_at_us_ = 0;      // guarded by mu_
  bool stop_ = false;            // guarded by mu_
  std::atomic<int> pushes_{0};   // Push calls under way
};

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
