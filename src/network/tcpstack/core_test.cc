// What the stack's core does without DPDK running: the split of hardware queues and local ports among cores,
// the run-time settings calls, signal registration, pinning and the command table's limits.
#include "network/tcpstack/core.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "network/tcpstack/config.h"
#include "network/tcpstack/log_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::SyslogCapture;

class LayoutTest : public ::testing::Test {
 protected:
  void TearDown() override { ustk_hwq_and_tcp_port_release(); }

  // CONFIG as the start-up leaves it for `cores` CPUs and `queues` queues.
  static void Configure(int cores, int queues, int port_min = 30720, int port_max = 32767) {
    ustk_hwq_and_tcp_port_release();
    CONFIG = ustk_config{};
    CONFIG.num_cores = cores;
    CONFIG.num_queues = queues;
    CONFIG.port_min = port_min;
    CONFIG.port_max = port_max;
  }
  static std::vector<uint16_t> Queues(int core) {
    const nic_q_tcp_layout& l = CONFIG.nic_q_tcp_layout[core];
    return std::vector<uint16_t>(l.queues, l.queues + l.queue_cnt);
  }
  static std::pair<int, int> Ports(int core) {
    const nic_q_tcp_layout& l = CONFIG.nic_q_tcp_layout[core];
    return {l.port_min, l.port_max};
  }
};

TEST_F(LayoutTest, QueuesAreDealtRoundRobin) {
  struct Case {
    int cores;
    int queues;
    std::vector<std::vector<uint16_t>> expected;
  };
  const Case cases[] = {
      {3, 8, {{0, 3, 6}, {1, 4, 7}, {2, 5}}},
      {1, 1, {{0}}},
      {2, 2, {{0}, {1}}},
      {2, 5, {{0, 2, 4}, {1, 3}}},
      {4, 4, {{0}, {1}, {2}, {3}}},
  };
  for (const Case& c : cases) {
    Configure(c.cores, c.queues);
    ASSERT_EQ(ustk_hwq_and_tcp_port_assign(), 0) << c.cores << " cores, " << c.queues << " queues";
    for (int core = 0; core < c.cores; core++) {
      EXPECT_EQ(Queues(core), c.expected[core]) << c.cores << " cores, " << c.queues << " queues, core " << core;
    }
  }
}

TEST_F(LayoutTest, PortBlocksArePowersOfTwoOfEachCoresShare) {
  Configure(3, 3);
  ASSERT_EQ(ustk_hwq_and_tcp_port_assign(), 0);
  EXPECT_EQ(Ports(0), std::make_pair(30720, 31231));
  EXPECT_EQ(Ports(1), std::make_pair(31232, 31743));
  EXPECT_EQ(Ports(2), std::make_pair(31744, 32255));

  Configure(1, 1);
  ASSERT_EQ(ustk_hwq_and_tcp_port_assign(), 0);
  EXPECT_EQ(Ports(0), std::make_pair(30720, 32767)) << "one block of 2048";

  // A share of one port (or none) gives blocks of one port.
  Configure(2, 2, 100, 101);
  ASSERT_EQ(ustk_hwq_and_tcp_port_assign(), 0);
  EXPECT_EQ(Ports(0), std::make_pair(100, 100));
  EXPECT_EQ(Ports(1), std::make_pair(101, 101));
}

TEST_F(LayoutTest, SharedRangeModesGiveEveryCoreTheWholeRange) {
  for (int mode = 0; mode < 2; mode++) {
    Configure(3, 3);
    (mode == 0 ? CONFIG.s_hash : CONFIG.yivan_hash) = 1;
    ASSERT_EQ(ustk_hwq_and_tcp_port_assign(), 0);
    for (int core = 0; core < 3; core++) EXPECT_EQ(Ports(core), std::make_pair(30720, 32767)) << mode;
  }
}

TEST_F(LayoutTest, FewerQueuesThanCoresFail) {
  SyslogCapture log;
  Configure(4, 2);
  EXPECT_EQ(ustk_hwq_and_tcp_port_assign(), -1);
  EXPECT_EQ(log.Count("nic hw queue num(2) less-than cpu num(4).\n"), 1);
  EXPECT_EQ(CONFIG.nic_q_tcp_layout, nullptr);
}

TEST_F(LayoutTest, AssigningAgainReplacesTheLayout) {
  Configure(2, 4);
  ASSERT_EQ(ustk_hwq_and_tcp_port_assign(), 0);
  CONFIG.num_queues = 2;
  ASSERT_EQ(ustk_hwq_and_tcp_port_assign(), 0);
  EXPECT_EQ(Queues(0), std::vector<uint16_t>{0});
  EXPECT_EQ(Queues(1), std::vector<uint16_t>{1});
}

TEST(SetConfTest, OnlyPositiveValuesAreTaken) {
  SyslogCapture log;
  CONFIG = ustk_config{};
  CONFIG.num_cores = 2;
  CONFIG.max_concurrency = 10;
  CONFIG.rcvbuf_size = 87380;
  CONFIG.tcp_timeout = 5000;
  ustk_conf conf = {0, 20, -1, 4096, 0, 0, -7};
  ASSERT_EQ(ustk_setconf(&conf), 0);
  EXPECT_EQ(log.Count("Configuration updated by ustk_setconf().\n"), 1);
  ustk_conf got{};
  ASSERT_EQ(ustk_getconf(&got), 0);
  EXPECT_EQ(got.num_cores, 2);
  EXPECT_EQ(got.max_concurrency, 20);
  EXPECT_EQ(got.rcvbuf_size, 4096);
  EXPECT_EQ(got.tcp_timeout, 5000);
  EXPECT_EQ(ustk_getconf(nullptr), -1);
  EXPECT_EQ(ustk_setconf(nullptr), -1);
}

void HandlerA(int) {}
void HandlerB(int) {}

TEST(SignalTest, SigintIsOnlyStoredForTheEmbedder) {
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &before), 0);
  sighandler_t first = ustk_register_signal(SIGINT, HandlerA);
  EXPECT_EQ(ustk_register_signal(SIGINT, HandlerA), HandlerA);
  EXPECT_EQ(ustk_app_signal_handler(), HandlerA);
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler) << "no system handler installed";
  ustk_register_signal(SIGINT, first);
}

TEST(SignalTest, OtherSignalsAreInstalled) {
  sighandler_t saved = ustk_register_signal(SIGUSR2, HandlerB);
  EXPECT_EQ(ustk_register_signal(SIGUSR2, saved), HandlerB);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ustk_register_signal(SIGKILL, HandlerB), SIG_ERR);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("signal"), std::string::npos);
}

TEST(AffinityTest, OfflineCpusAreRefused) {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  for (int cpu : {-1, static_cast<int>(online)}) {
    errno = 0;
    EXPECT_EQ(ustk_core_affinitize(cpu), -1) << cpu;
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(DpcmdTest, OnlyTheFirstSixteenSlotsTakeOneFunctionEach) {
  auto fn = [](void*) {};
  EXPECT_EQ(sys_dpcmd_register(16, fn), -1);
  EXPECT_EQ(sys_dpcmd_register(63, fn), -1);
  EXPECT_EQ(sys_dpcmd_register(-1, fn), -1);
  ASSERT_EQ(sys_dpcmd_register(0, fn), 0);
  EXPECT_EQ(sys_dpcmd_register(0, fn), -1);
  EXPECT_EQ(sys_dpcmd_register(15, fn), 0);
}

TEST(RcuTest, AWaitWithNoOnlineCoreReturnsAtOnce) {
  pal_rcu_init();
  __rcu_wait(&g_worker_rcu_lock);
  EXPECT_EQ(g_worker_rcu_lock.waiting, 0);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
