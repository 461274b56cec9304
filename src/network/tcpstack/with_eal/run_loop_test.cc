// The per-core run loop on contexts without ports, on the loop's clock seam: iterations per call, what only
// the master core does, the management poll interval, the mailbox and the grace-period report.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "network/tcpstack/arp.h"
#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/log_testutil.h"
#include "network/tcpstack/tcp_stream.h"
#include "network/tcpstack/with_eal/eal_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

uint32_t g_now;
uint32_t TestClock() { return g_now; }

int g_command_runs;
void CountCommand(void* arg) {
  g_command_runs++;
  *static_cast<int*>(arg) = 42;
}
constexpr int kTestCommand = 9;

class RunLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(testutil::StartNullPorts(), 0);
    ASSERT_EQ(sys_dpcmd_register(kTestCommand, CountCommand), 0);
  }
  void SetUp() override {
    ustk_init_params params = {};
    CPU_SET(2, &params.cpu_set);
    CPU_SET(5, &params.cpu_set);
    ASSERT_EQ(LoadConfiguration(&params), 0);
    ASSERT_EQ(ustk_hwq_and_tcp_port_assign(), 0);
    pal_rcu_init();
    ASSERT_EQ(SetARPTable(), 0);
    ustk_set_clock_ms(TestClock);
    g_now = ustk_last_mgmt_poll_ts() + 100000;
  }
  void TearDown() override {
    if (other_ != nullptr) ustk_destroy_context(other_);
    if (master_ != nullptr) ustk_destroy_context(master_);
    ustk_set_clock_ms(nullptr);
    ustk_hwq_and_tcp_port_release();
    UnloadConfiguration();
  }
  // Contexts on the master core (2) and on another one (5), one loop iteration per call; TearDown
  // destroys them.
  void StartMasterAndOther() {
    master_ = ustk_create_context(2);
    other_ = ustk_create_context(5);
    ASSERT_NE(master_, nullptr);
    ASSERT_NE(other_, nullptr);
    ASSERT_EQ(ustk_master_core(), 2);
    CONFIG.cycle_num = 1;
  }

  testutil::SyslogCapture log_;
  mctx_t master_ = nullptr;
  mctx_t other_ = nullptr;
};

TEST_F(RunLoopTest, OneCallRunsCycleNumIterations) {
  mctx_t c = ustk_create_context(2);
  ASSERT_NE(c, nullptr);
  ustk_manager* mgr = g_ustk[2];
  CONFIG.cycle_num = 3;
  EXPECT_EQ(phtcp_run_stack(c), 0);
  EXPECT_EQ(mgr->loop_cnt, 3u);
  EXPECT_EQ(mgr->timer_cnt, 3u);
  EXPECT_EQ(mgr->cur_ts, g_now);
  mgr->flow_cnt = 1;
  EXPECT_EQ(phtcp_run_stack(c), 1) << "the core still has streams";
  mgr->flow_cnt = 0;
  CONFIG.cycle_num = 0;
  EXPECT_EQ(phtcp_run_stack(c), 0);
  EXPECT_EQ(mgr->loop_cnt, 6u);
  EXPECT_EQ(phtcp_run_stack(nullptr), 0);
  ustk_destroy_context(c);
}

TEST_F(RunLoopTest, OnlyTheMasterRunsTheArpTimerAndTheManagementPoll) {
  ASSERT_NO_FATAL_FAILURE(StartMasterAndOther());
  uint32_t last_poll = ustk_last_mgmt_poll_ts();
  // A request with no port to go out on still waits for its answer.
  RequestARP(g_ustk[5], inet_addr("198.18.0.5"), 99, 0, g_now - 5000);
  ASSERT_EQ(g_arpm.cnt, 1);
  phtcp_run_stack(other_);
  EXPECT_EQ(g_arpm.cnt, 1) << "no ARP timer on another core";
  EXPECT_EQ(ustk_last_mgmt_poll_ts(), last_poll) << "no management poll on another core";
  phtcp_run_stack(master_);
  EXPECT_EQ(g_arpm.cnt, 0);
  EXPECT_EQ(log_.Count("[CPU 2] ARP request for 198.18.0.5 timed out."), 1);
  EXPECT_EQ(ustk_last_mgmt_poll_ts(), g_now);
}

TEST_F(RunLoopTest, ManagementPollsAreMoreThan500MsApart) {
  mctx_t c = ustk_create_context(2);
  ASSERT_NE(c, nullptr);
  CONFIG.cycle_num = 1;
  uint32_t start = g_now;
  phtcp_run_stack(c);
  EXPECT_EQ(ustk_last_mgmt_poll_ts(), start);
  g_now = start + 500;
  phtcp_run_stack(c);
  EXPECT_EQ(ustk_last_mgmt_poll_ts(), start);
  g_now = start + 501;
  phtcp_run_stack(c);
  EXPECT_EQ(ustk_last_mgmt_poll_ts(), start + 501);
  // Across the wrap of the 32-bit clock.
  g_now = UINT32_MAX - 100;
  phtcp_run_stack(c);
  g_now = 401;
  phtcp_run_stack(c);
  EXPECT_EQ(ustk_last_mgmt_poll_ts(), 401u);
  ustk_destroy_context(c);
}

// An application's poll runs the loop once per call (cycle_num 1): the ARP timer and the connection
// time-out scan still run once per millisecond of the loop's clock, on the master and on every other core.
TEST_F(RunLoopTest, TheOnceAMillisecondWorkRunsOncePerMillisecondAcrossCalls) {
  ASSERT_NO_FATAL_FAILURE(StartMasterAndOther());
  CONFIG.tcp_timeout = 5000;
  phtcp_run_stack(master_);
  RequestARP(g_ustk[2], inet_addr("198.18.0.6"), 99, 0, g_now - 5000);
  ASSERT_EQ(g_arpm.cnt, 1);
  phtcp_run_stack(master_);
  EXPECT_EQ(g_arpm.cnt, 1) << "the ARP timer ran a second time in one millisecond";
  g_now++;
  phtcp_run_stack(master_);
  EXPECT_EQ(g_arpm.cnt, 0) << "the ARP timer did not run in the next millisecond";

  ustk_manager* mgr = g_ustk[5];
  ASSERT_NE(mgr->tcp, nullptr);
  mgr->flow_cnt = 1;
  uint64_t checks = mgr->tcp->timeout_checks;
  for (int i = 0; i < 3; i++) phtcp_run_stack(other_);
  EXPECT_EQ(mgr->tcp->timeout_checks, checks + 1) << "one scan in one millisecond";
  g_now++;
  phtcp_run_stack(other_);
  phtcp_run_stack(other_);
  EXPECT_EQ(mgr->tcp->timeout_checks, checks + 2);
  mgr->flow_cnt = 0;
}

TEST_F(RunLoopTest, APendingCommandRunsOnceAndTheGracePeriodIsReported) {
  mctx_t c = ustk_create_context(2);
  ASSERT_NE(c, nullptr);
  ustk_manager* mgr = g_ustk[2];
  CONFIG.cycle_num = 3;
  int answer = 0;
  g_command_runs = 0;
  mgr->cmd_arg = &answer;
  __atomic_store_n(&mgr->pending_cmd, kTestCommand, __ATOMIC_RELEASE);
  g_worker_rcu_lock.pending[2] = 1;
  phtcp_run_stack(c);
  EXPECT_EQ(g_command_runs, 1);
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(mgr->pending_cmd, USTK_DPCMD_NONE);
  EXPECT_EQ(g_worker_rcu_lock.pending[2], 0);
  ustk_destroy_context(c);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
