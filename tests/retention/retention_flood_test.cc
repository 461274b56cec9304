// The slow-caller flood: many client addresses, each keeping one slow region-service call in flight
// (a capacity query of thousands of distinct regions, each a record the master reads and a slot
// server asks about), sending it again the moment it is answered or refused, beside the cluster's
// legitimate traffic (Bystanders: the peers' keep-alives, the console's `status`, a light client that
// creates a 4-region entity and reads it back once a second, the GC server's polls, a busy slot
// server's real report). None of that traffic may be refused or answered later than a second, no live
// peer may be recorded faulty, and within a few seconds of the flood's end the leader answers a light
// call as at rest: what it took on for the flood is bounded, not a backlog.
//
// The master runs in this process with the RPC runtime's own thread caps (the retention sweep keeps
// them small), over an etcd of its own (SweepCluster). A binary of its own: the master's process
// singletons are the test's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/channel.h"
#include "rpc/controller.h"
#include "slotmasterrpc.pb.h"
#include "tarn_log.h"
#include "tests/retention/retention_bystanders_testutil.h"
#include "tests/retention/retention_sweep_testutil.h"

namespace quarn {
namespace tarn {
namespace retention {
namespace {

namespace pb = slotmasterpb;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- the flood's shape ----
// Addresses of their own, each keeping one call in flight (at most SweepCluster::kHosts).
constexpr int kFloodAddresses = 200;
// Regions of the entity the calls ask about, and how many distinct ones each call lists (its indexes
// 0 to kFloodIndexes - 1).
constexpr int kFloodEntityRegions = 2000;
constexpr int kFloodIndexes = 2000;
// How long the addresses send their calls again.
constexpr seconds kFloodTime{10};
// By this long after the flood's end the leader answers a light call within the bystanders' bound.
constexpr seconds kServedAgainWithin{5};
// A flood call still unanswered this long after one last was (past the calls' own time-out, 20 s,
// which the RPC runtime fires on its threads) is never answered: the leader holds every RPC thread.
constexpr seconds kUnansweredAfter{30};

static_assert(kFloodAddresses <= SweepCluster::kHosts, "the flood's addresses are hosts of the process's own");
static_assert(kFloodIndexes <= kFloodEntityRegions, "the calls list regions of the entity");

// The flood's calls: one in flight per address, sent again from its completion until `stop`. Each call
// holds the state, so that calls still in flight when the test gives up on them leave nothing dangling.
struct FloodState {
  pb::ComputerEntityVersionsCapacityRequest request;  // constant once the flood starts
  const google::protobuf::MethodDescriptor* method = nullptr;
  std::atomic<bool> stop{false};

  std::mutex mu;
  std::condition_variable cv;
  int open = 0;                        // guarded by mu
  uint64_t answered = 0;               // guarded by mu
  std::map<std::string, int> codes;    // guarded by mu
  double slowest_s = 0;                // guarded by mu
};

class FloodCall : public google::protobuf::Closure {
 public:
  FloodCall(std::shared_ptr<FloodState> state, rpc::Channel* channel)
      : state_(std::move(state)), channel_(channel) {}

  // Sends the call; its completion sends the next one.
  void Send() {
    sent_ = std::chrono::steady_clock::now();
    channel_->CallMethod(state_->method, &cntl_, &state_->request, &response_, this);
  }

  void Run() override {
    const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent_).count();
    const std::string code = CodeOf(cntl_, response_);
    const bool again = !state_->stop.load();
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      ++state_->codes[code];
      ++state_->answered;
      state_->slowest_s = std::max(state_->slowest_s, taken);
      if (!again) --state_->open;
    }
    state_->cv.notify_all();
    if (again) {
      (new FloodCall(state_, channel_))->Send();
    }
    delete this;
  }

 private:
  const std::shared_ptr<FloodState> state_;
  rpc::Channel* const channel_;
  rpc::Controller cntl_;
  pb::ComputerEntityVersionsCapacityResponse response_;
  std::chrono::steady_clock::time_point sent_;
};

class RetentionFloodTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Logger::SetCoreSeverityLvl(2);
    SweepSettings settings;
    // The runtime's own caps: the flood is refused or queued by the master's bounds, not by threads
    // the test took away.
    settings.max_loop_threads = 0;
    settings.max_worker_threads = 0;
    cluster_ = new SweepCluster(settings);
    started_ = cluster_->Start(&start_failure_);
  }
  static void TearDownTestSuite() {
    if (wedged_) {
      // A leader holding every RPC thread cannot be stopped (its handlers never return): the process
      // ends here, its failure reported.
      std::fflush(nullptr);
      std::_Exit(1);
    }
    delete cluster_;
    cluster_ = nullptr;
  }

  static SweepCluster* cluster_;
  static bool started_;
  static std::string start_failure_;
  static bool wedged_;
};

SweepCluster* RetentionFloodTest::cluster_ = nullptr;
bool RetentionFloodTest::started_ = false;
std::string RetentionFloodTest::start_failure_;
bool RetentionFloodTest::wedged_ = false;

TEST_F(RetentionFloodTest, SlowCallsFromManyAddressesLeaveTheTrafficBesideThemServed) {
  ASSERT_TRUE(started_) << start_failure_;
  const std::string entity = "flood" + std::to_string(getpid());
  ASSERT_EQ(cluster_->CreateEntity(entity, kFloodEntityRegions), "0") << "creating the flood's entity";
  cluster_->Settle();
  // On the heap: a wedged leader leaves its threads in calls that never end, and then it is not stopped.
  auto bystanders = std::make_unique<Bystanders>(cluster_);
  std::string why;
  ASSERT_TRUE(bystanders->Start(&why)) << why;
  for (const auto& [kind, tally] : bystanders->Take()) {
    EXPECT_EQ(tally.refused, 0) << "at rest, " << kind << ": " << tally.refused << " of " << tally.calls
                                << " calls refused; the first: " << tally.first_refusal;
  }

  auto state = std::make_shared<FloodState>();
  state->method = cluster_->FindMethod("slotmasterpb.RegionService.ComputerEntityVersionsCapacity");
  ASSERT_NE(state->method, nullptr);
  state->request.set_pool_id(1);
  state->request.set_entity_id(entity);
  for (int k = 0; k < kFloodIndexes; ++k) state->request.add_region_indexs_info()->set_region_index(k);
  state->request.add_versions(1);
  std::vector<rpc::Channel*> channels;
  for (int k = 0; k < kFloodAddresses; ++k) {
    channels.push_back(cluster_->ChannelFrom(SweepCluster::HostIp(k)));
    ASSERT_NE(channels.back(), nullptr) << "no channel from " << SweepCluster::HostIp(k);
  }

  bystanders->Kick();
  const auto started = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->open = kFloodAddresses;
  }
  for (rpc::Channel* channel : channels) (new FloodCall(state, channel))->Send();
  // The flood lasts as long as its shape says; nothing to wait for but its time.
  std::this_thread::sleep_for(kFloodTime);
  state->stop = true;
  const auto flood_end = std::chrono::steady_clock::now();

  // The work the flood left is bounded: the leader serves a light call normally soon after.
  const std::string serving = cluster_->ServesNormally(flood_end + kServedAgainWithin, Bystanders::kAnswerBound);
  const double served_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_end).count();
  EXPECT_EQ(serving, "") << "a light call (GetRegion) was not answered within " << Bystanders::kAnswerBound.count()
                         << " ms by " << kServedAgainWithin.count() << " s after the flood's end; the last: "
                         << serving;

  // The calls still in flight end (answered, refused or timed out), unless the leader holds every
  // RPC thread.
  int open = 0;
  {
    std::unique_lock<std::mutex> lock(state->mu);
    for (;;) {
      const uint64_t answered = state->answered;
      if (!state->cv.wait_for(lock, kUnansweredAfter, [&] { return state->open == 0 || state->answered != answered; }) ||
          state->open == 0) {
        break;
      }
    }
    open = state->open;
  }
  if (open > 0) {
    wedged_ = true;
    bystanders.release();
    FAIL() << open << " of the flood's calls still unanswered " << kUnansweredAfter.count()
           << " s after an answer last came: the leader holds every RPC thread of this process, and neither it "
              "nor the traffic beside it is answered";
  }
  const double drained_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_end).count();
  EXPECT_TRUE(bystanders->WaitRound(seconds(30))) << "the traffic beside the flood did not end its round";
  const std::map<std::string, Bystanders::Tally> traffic = bystanders->Take();
  bystanders->Stop();

  // The legitimate traffic beside the flood: answered, within the bound, and no live peer recorded
  // faulty.
  for (const auto& [kind, tally] : traffic) {
    EXPECT_EQ(tally.refused, 0) << "beside the flood, " << kind << ": " << tally.refused << " of " << tally.calls
                                << " calls refused; the first: " << tally.first_refusal;
    EXPECT_EQ(tally.late, 0) << "beside the flood, " << kind << ": " << tally.late << " of " << tally.calls
                             << " calls answered later than " << Bystanders::kAnswerBound.count()
                             << " ms; the slowest (" << tally.slowest_call << ") after " << tally.slowest_s << " s";
  }
  for (const std::string& line : cluster_->FaultRecorded(true, true)) {
    ADD_FAILURE() << "beside the flood, a live peer is recorded faulty: " << line;
  }

  std::string codes;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    for (const auto& [code, n] : state->codes) codes += " " + code + "x" + std::to_string(n);
    std::printf("flood: %d addresses, each call listing %d distinct regions of a %d-region entity, for %.1f s: "
                "%llu calls answered (%s ), "
                "the slowest after %.2f s; a light call served %.2f s after its end (%s), its calls ended %.2f s "
                "after\n",
                kFloodAddresses, kFloodIndexes, kFloodEntityRegions,
                std::chrono::duration<double>(flood_end - started).count(),
                static_cast<unsigned long long>(state->answered), codes.c_str(), state->slowest_s, served_after,
                serving.empty() ? "normally" : serving.c_str(), drained_after);
  }
  for (const auto& [kind, tally] : traffic) {
    std::printf("beside it, %-24s %4d calls, %3d refused, %3d late, the slowest (%s) %.3f s\n", kind.c_str(),
                tally.calls, tally.refused, tally.late, tally.slowest_call.c_str(), tally.slowest_s);
  }
}

}  // namespace
}  // namespace retention
}  // namespace tarn
}  // namespace quarn
