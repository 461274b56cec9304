// Per-core contexts, the core command mailbox and the grace-period wait, with DPDK's EAL up and no port
// taking part: contexts on CPUs of the configured mask (the threads that drive them are not pinned there),
// each driven by a test thread that serves its mailbox as the run loop does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/log_testutil.h"
#include "network/tcpstack/with_eal/eal_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::SyslogCapture;
using Clock = std::chrono::steady_clock;

// A thread that creates a context for its CPU, then serves the core's mailbox until stopped (unless
// stalled), and destroys the context on its own thread.
class CoreThread {
 public:
  explicit CoreThread(int cpu) : cpu_(cpu) {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return started_; });
  }
  ~CoreThread() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return mctx_ != nullptr; }
  void Stall(bool stalled) { stalled_ = stalled; }
  // Destroys the context now (the thread then idles).
  void Destroy() {
    destroy_ = true;
    while (!destroyed_) std::this_thread::yield();
  }

 private:
  void Run() {
    mctx_ = ustk_create_context(cpu_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      started_ = true;
    }
    cv_.notify_all();
    while (!stop_ && mctx_ != nullptr) {
      if (destroy_) break;
      if (!stalled_) ustk_core_serve_mailbox(g_ustk[cpu_]);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ustk_destroy_context(mctx_);
    destroyed_ = true;
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const int cpu_;
  mctx_t mctx_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> destroy_{false};
  std::atomic<bool> destroyed_{false};
};

class CoreContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testutil::StartNullPorts(), 0); }

  // The configuration a start-up on these CPUs leaves, without files and ports.
  void Configure(std::initializer_list<int> cpus) {
    ustk_init_params params = {};
    CPU_ZERO(&params.cpu_set);
    for (int cpu : cpus) CPU_SET(cpu, &params.cpu_set);
    ASSERT_EQ(LoadConfiguration(&params), 0);
    ASSERT_EQ(ustk_hwq_and_tcp_port_assign(), 0);
    pal_rcu_init();
  }
  void TearDown() override {
    ustk_hwq_and_tcp_port_release();
    UnloadConfiguration();
  }

  SyslogCapture log_;
};

TEST_F(CoreContextTest, ContextsTakeLayoutRecordsAndTheMasterRoleMovesOn) {
  Configure({2, 5, 7});
  ASSERT_EQ(ustk_master_core(), -1);
  mctx_t c5 = ustk_create_context(5);
  ASSERT_NE(c5, nullptr);
  EXPECT_EQ(log_.Count("CPU 5 is now the master thread.\n"), 1);
  EXPECT_EQ(c5->cpu, 5);
  EXPECT_EQ(c5->queue_cnt, 1);
  EXPECT_EQ(c5->queues[0], 0) << "the first context takes the first record, whatever its CPU";
  EXPECT_EQ(c5->used_idx, 0);
  ASSERT_NE(g_ustk[5], nullptr);
  ASSERT_NE(g_pctx[5], nullptr);
  EXPECT_EQ(g_ustk[5]->ctx, g_pctx[5]);
  EXPECT_EQ(g_ustk[5]->pending_cmd, USTK_DPCMD_NONE);
  EXPECT_EQ(g_ustk[5]->initialized, 1);
  EXPECT_EQ(g_worker_rcu_lock.online[5], 1);

  mctx_t c7 = ustk_create_context(7);
  mctx_t c2 = ustk_create_context(2);
  ASSERT_NE(c7, nullptr);
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(ustk_master_core(), 5);
  EXPECT_EQ(ustk_create_context(2), nullptr) << "one context per CPU";

  ustk_destroy_context(c5);
  EXPECT_EQ(ustk_master_core(), 2) << "the lowest other running CPU";
  EXPECT_EQ(g_ustk[5], nullptr);
  EXPECT_EQ(g_pctx[5], nullptr);
  EXPECT_EQ(g_worker_rcu_lock.online[5], 0);
  EXPECT_EQ(log_.Count("USTK thread 5 destroyed.\n"), 1);

  // The freed record is taken again.
  c5 = ustk_create_context(5);
  ASSERT_NE(c5, nullptr);
  EXPECT_EQ(c5->queues[0], 0);
  ustk_destroy_context(c2);
  ustk_destroy_context(c7);
  EXPECT_EQ(ustk_master_core(), 5);
  ustk_destroy_context(c5);
  EXPECT_EQ(ustk_master_core(), -1);
}

TEST_F(CoreContextTest, CpusOutsideTheMaskGetNoContext) {
  Configure({2, 5});
  for (int cpu : {3, 256, 1024}) {
    EXPECT_EQ(ustk_create_context(cpu), nullptr) << cpu;
    EXPECT_EQ(log_.Count("Requested cpu id " + std::to_string(cpu) + " not int core mask 2 configured to use.\n"),
              1);
  }
  EXPECT_EQ(ustk_create_context(-1), nullptr);
  EXPECT_EQ(log_.Count("invalid cpu:-1\n"), 1);
  EXPECT_EQ(ustk_master_core(), -1);
}

TEST_F(CoreContextTest, MoreContextsThanLayoutRecordsGetNone) {
  Configure({2, 5, 7});
  // The settings call lowers num_cores; the layout made for it has two records.
  ustk_hwq_and_tcp_port_release();
  ustk_conf conf{};
  conf.num_cores = 2;
  ASSERT_EQ(ustk_setconf(&conf), 0);
  ASSERT_EQ(ustk_hwq_and_tcp_port_assign(), 0);
  mctx_t a = ustk_create_context(2);
  mctx_t b = ustk_create_context(5);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ustk_create_context(7), nullptr);
  EXPECT_EQ(log_.Count("no free hw queue and tcp port record for cpu 7"), 1);
  EXPECT_EQ(g_ustk[7], nullptr);
  EXPECT_FALSE(ustk_cpu_running(7));
  ustk_destroy_context(a);
  ustk_destroy_context(b);
}

TEST_F(CoreContextTest, CreateDestroyCreateOnOneCpu) {
  Configure({2});
  for (int round = 0; round < 3; round++) {
    mctx_t c = ustk_create_context(2);
    ASSERT_NE(c, nullptr) << round;
    EXPECT_EQ(c->port_min, 30720);
    EXPECT_EQ(c->port_max, 32767);
    ustk_destroy_context(c);
  }
  EXPECT_EQ(log_.Count("CPU 2 is now the master thread.\n"), 3);
}

TEST_F(CoreContextTest, CpuUsageIsAskedOfRunningCoresOnly) {
  Configure({2, 5});
  CoreThread core2(2), core5(5);
  ASSERT_TRUE(core2.ok());
  ASSERT_TRUE(core5.ok());
  std::vector<uint32_t> out(USTK_MAX_CPUS, 0);
  out[3] = 4242;
  pal_get_cpu_usage(out.data());
  EXPECT_EQ(out[3], 4242u) << "no core runs on CPU 3";
  EXPECT_LE(out[2], 10000u);
  EXPECT_LE(out[5], 10000u);
  EXPECT_EQ(g_ustk[2]->pending_cmd, USTK_DPCMD_NONE);
  EXPECT_EQ(g_ustk[5]->pending_cmd, USTK_DPCMD_NONE);
  EXPECT_EQ(log_.Count("did not answer"), 0);
}

TEST_F(CoreContextTest, AStalledCoreIsReportedAsZeroWithinASecond) {
  Configure({2, 5});
  CoreThread core2(2), core5(5);
  ASSERT_TRUE(core2.ok());
  ASSERT_TRUE(core5.ok());
  core5.Stall(true);
  std::vector<uint32_t> out(USTK_MAX_CPUS, 0);
  auto start = Clock::now();
  pal_get_cpu_usage(out.data());
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10)) << "gave up after its second";
  EXPECT_EQ(out[5], 0u);
  EXPECT_EQ(log_.Count("cpu 5 did not answer the cpu usage command within 1 s"), 1);

  // Its command is still pending: the next round does not ask it again, so it waits for it no second time.
  pal_get_cpu_usage(out.data());
  EXPECT_EQ(log_.Count("cpu 5: previous core command still pending"), 1);
  EXPECT_EQ(log_.Count("cpu 5 did not answer the cpu usage command within 1 s"), 1);

  // The late answer lands in memory that is still the stack's; the mailbox is free again.
  core5.Stall(false);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (g_ustk[5]->pending_cmd != USTK_DPCMD_NONE && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(g_ustk[5]->pending_cmd, USTK_DPCMD_NONE);
}

TEST_F(CoreContextTest, CpuUsageCountsOpenBusySpansUpToNow) {
  Configure({2});
  mctx_t c = ustk_create_context(2);
  ASSERT_NE(c, nullptr);
  ustk_manager* m = g_ustk[2];
  uint32_t usage = 12345;
  ustk_busy_enter(m);  // busy from here on: the command sees the open span
  ustk_cpu_usage_cmd(&usage);
  EXPECT_LE(usage, 10000u);
  EXPECT_EQ(m->busy_cycles, 0u);
  EXPECT_EQ(m->idle_cycles, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ustk_cpu_usage_cmd(&usage);
  EXPECT_GT(usage, 9900u) << "busy for the whole sample";
  ustk_busy_leave(m);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ustk_cpu_usage_cmd(&usage);
  EXPECT_LT(usage, 100u) << "idle for the whole sample";
  ustk_destroy_context(c);
}

TEST_F(CoreContextTest, EmptyAndOutOfRangeCommandsOnlyFreeTheMailbox) {
  Configure({2});
  mctx_t c = ustk_create_context(2);
  ASSERT_NE(c, nullptr);
  for (int index : {7, 64, 255}) {
    g_ustk[2]->pending_cmd = static_cast<uint8_t>(index);
    pal_dpcmd_process(index, nullptr);
    EXPECT_EQ(g_ustk[2]->pending_cmd, USTK_DPCMD_NONE) << index;
  }
  ustk_destroy_context(c);
}

TEST_F(CoreContextTest, GracePeriodWaitsForEveryOnlineCoreAndSkipsDestroyedOnes) {
  Configure({2, 5});
  {
    CoreThread core2(2), core5(5);
    ASSERT_TRUE(core2.ok());
    ASSERT_TRUE(core5.ok());
    __rcu_wait(&g_worker_rcu_lock);  // both pass their loops
    EXPECT_EQ(g_worker_rcu_lock.waiting, 0);

    // A stalled core is reported every second and waited for, not given up on.
    core5.Stall(true);
    std::thread resume([&core5] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1300));
      core5.Stall(false);
    });
    __rcu_wait(&g_worker_rcu_lock);
    resume.join();
    // At least once: a loaded machine may resume the core past a second report.
    EXPECT_GE(log_.Count("rcu_wait bug long time release \n"), 1);

    // A destroyed core no longer counts, though nothing serves its loop.
    core5.Destroy();
    core2.Stall(true);
    core2.Destroy();
  }
  // No core left to wait for: it returns without a second's report (a wait for a destroyed core would
  // never end).
  const int reports = log_.Count("rcu_wait bug long time release \n");
  __rcu_wait(&g_worker_rcu_lock);
  EXPECT_EQ(log_.Count("rcu_wait bug long time release \n"), reports);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
