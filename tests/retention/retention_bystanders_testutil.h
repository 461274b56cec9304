// The legitimate traffic the retention sweep runs beside each burst (retention_sweep_test.cc): what
// the cluster's own peers, its operator and a light client send while a hostile caller floods the
// master, each from an address and a connection of its own, each kind on a thread of its own at its
// own pace:
//   - the slot server's and the index server's keep-alives (RegisterService.KeepAlive, as the
//     registered first slot server and the registered index server, listing the slots they hold);
//   - the console's `status`;
//   - a light client: an entity of 4 regions created once a second and read back (GetRegion of each
//     region), then a snapshot of it taken and its version lock released (the regions, the lock and
//     the snapshot list are written, some 6 KB of charges a second);
//   - a GC server's polls: its keep-alive and a region's status, as the GC server of the space, and a
//     slot server's GetGCServerInfo for a region of its own (a ring of task records the master fills
//     once and then rolls over);
//   - a real report: a slot server's performance report of 48 threads and 128 slots with every
//     counter set, once a second.
// Each call is answered or refused (an RPC failure, or an answer code other than the one it gets at
// rest) and takes its time; a call answered later than kAnswerBound is late. A burst "kicks" every
// kind, so that each runs at least once beside it.
//
// What the light client writes is the only coordinator growth of the traffic: its cycles are counted
// (begun and done) and one cycle's figures measured at Start, so that the sweep can allow for them.
//
// Thread safety: Start, Stop, Kick and Take from the test thread; the counters from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/retention/retention_sweep_testutil.h"

namespace quarn {
namespace tarn {
namespace retention {

class Bystanders {
 public:
  // Peers' keep-alives and the console are answered within a second during any client flood; the
  // other kinds are held to the same bound.
#if defined(TARN_ASAN) || defined(TARN_TSAN)
  // A sanitizer slows every call several times over: beside the 200-address flood, on a loaded machine, a
  // light client's call took 1.6 s under AddressSanitizer. What is checked there is that the traffic is
  // served beside the floods, as without it (where a flood of 2f7b0af's kind holds calls for minutes).
  static constexpr std::chrono::milliseconds kAnswerBound{3000};
#else
  static constexpr std::chrono::milliseconds kAnswerBound{1000};
#endif
  // Regions of each light client entity.
  static constexpr int kLightRegions = 4;
  // The real report's thread and slot statistics.
  static constexpr int kReportThreads = 48;
  static constexpr int kReportSlots = 128;
  // The name of the GC server's polls among the kinds.
  static constexpr char kGcPollsKind[] = "GC server polls";

  // What one kind met since the last Take.
  struct Tally {
    int calls = 0;
    int refused = 0;
    int late = 0;
    double slowest_s = 0;
    std::string first_refusal;  // "<call>: <code> <text>"
    std::string slowest_call;
  };

  explicit Bystanders(SweepCluster* cluster);
  ~Bystanders();
  Bystanders(const Bystanders&) = delete;
  Bystanders& operator=(const Bystanders&) = delete;

  // Stores a first real report and fills the polled region's task ring, measures one light cycle
  // alone (the cluster settled before and after), then starts the threads; false with the reason.
  // What those first calls met is in the first Take.
  bool Start(std::string* why);
  void Stop();
  // Every kind runs a round now (a burst begins).
  void Kick();
  // Waits until every kind has ended a round begun at or after the last Kick, so that what met the
  // burst is in the tallies; false after `limit`.
  bool WaitRound(std::chrono::milliseconds limit);
  // The tallies since the previous Take, by kind; every kind is present.
  std::map<std::string, Tally> Take();

  // Light-client cycles begun and ended so far.
  int64_t cycles_begun() const { return cycles_begun_.load(); }
  int64_t cycles_done() const { return cycles_done_.load(); }
  // What one light cycle left, measured at Start (growth of each figure; tables by name).
  const Figures& cycle_growth() const { return cycle_growth_; }

 private:
  struct Kind {
    std::string name;
    std::chrono::milliseconds period;
    std::function<void()> round;
  };
  // One call from `ip` on the bystanders' own connections; records it under `kind`. `expected` is
  // the answer code it gets at rest.
  void Call(const std::string& kind, const std::string& what, const std::string& ip, const std::string& method,
            const google::protobuf::Message& request, google::protobuf::Message* response,
            const std::string& expected = "0");
  void Run(const Kind& kind);
  void SlotKeepAlive();
  void IndexKeepAlive();
  void ConsoleStatus();
  void LightCycle();
  void GcPolls();
  void RealReport();

  SweepCluster* const cluster_;
  const std::string light_ip_;
  const std::string console_ip_;
  std::vector<Kind> kinds_;
  std::vector<std::thread> threads_;
  std::atomic<int64_t> cycles_begun_{0};
  std::atomic<int64_t> cycles_done_{0};
  Figures cycle_growth_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                           // guarded by mu_
  uint64_t kicks_ = 0;                          // guarded by mu_
  std::map<std::string, Tally> tallies_;        // guarded by mu_
  // Per kind, the kick count seen when its last ended round began.
  std::map<std::string, uint64_t> rounds_done_;  // guarded by mu_
};

// A performance report as a busy slot server sends it: `threads` thread statistics and `slots` slot
// statistics (slot numbers from `first_slot`), every counter of each set.
slotmasterpb::ReportPerformanceRequest RealReport(const std::string& host, int threads, int slots, int first_slot);

}  // namespace retention
}  // namespace tarn
}  // namespace quarn
