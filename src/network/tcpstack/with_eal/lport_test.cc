// Local ports of a core: taking, sharing and giving back ports, RSS-aware choice, transport ports and the
// leak report, over a core manager with real flow tables.
#include "network/tcpstack/lport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/flow.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/log_testutil.h"
#include "network/tcpstack/with_eal/eal_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

uint32_t Ip(const char* text) { return inet_addr(text); }

const uint32_t kLocal = Ip("10.0.0.1");
const uint32_t kPeer = Ip("10.0.0.9");
const uint32_t kOtherPeer = Ip("10.0.0.8");
constexpr int kCpu = 3;

class LportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testutil::StartNullPorts(), 0); }

  void SetUp() override {
    saved_ = CONFIG;
    CONFIG.num_cores = 2;
    CONFIG.num_queues = 4;
    CONFIG.s_hash = 0;
    CONFIG.yivan_hash = 0;
    CONFIG.nic_q_tcp_layout = layout_;
    // Another core first: the port state must take the entry of its own CPU.
    layout_[0] = {nullptr, 1, 0, 20000, 20999};
    SetRange(30000, 30000);
    ASSERT_TRUE(testutil::CreateFlowTables(&manager_, "lport_test", 1024));
    manager_.ctx = &ctx_;
    ctx_.cpu = kCpu;
  }
  void TearDown() override {
    ephemeral_port_fini(&manager_);
    testutil::DestroyFlowTables(&manager_);
    CONFIG = saved_;
  }

  void SetRange(uint16_t min, uint16_t max) { layout_[1] = {nullptr, kCpu, 0, min, max}; }
  void Init() { ASSERT_EQ(ephemeral_port_init(&manager_), 0); }
  lport* Lp() { return manager_.lport; }

  // A connection of this core from kLocal:sport to daddr:dport, as the flow table holds it.
  void Connect(uint32_t daddr, uint16_t dport, uint16_t sport, uintptr_t id) {
    phtcp_flow_key key;
    phtcp_flow_key_make(&key, daddr, kLocal, htons(dport), htons(sport));
    ASSERT_EQ(phtcp_flow_insert(&manager_, &key, reinterpret_cast<tcp_stream*>(id * 64)), 0);
  }
  void Listen(uint32_t addr, uint16_t port) {
    phtcp_listener_key key;
    phtcp_listener_key_make(&key, addr, htons(port));
    ASSERT_EQ(phtcp_flow_insert_listener(&manager_, &key, reinterpret_cast<listen_ctx*>(64)), 0);
  }

  ustk_config saved_;
  nic_q_tcp_layout layout_[2];
  thread_context ctx_{};
  ustk_manager manager_{};
};

TEST_F(LportTest, OnePortIsSharedByConnectionsWithDifferentPeers) {
  Init();
  ASSERT_EQ(get_local_ephemeral_port_num(Lp()), 1U);
  ASSERT_EQ(get_ephemeral_port(&manager_, kLocal, kPeer, 80, 0, 0), 30000);
  Connect(kPeer, 80, 30000, 1);
  EXPECT_EQ(get_ephemeral_port(&manager_, kLocal, kOtherPeer, 80, 0, 0), 30000) << "another peer";
  Connect(kOtherPeer, 80, 30000, 2);
  EXPECT_EQ(get_ephemeral_port(&manager_, kLocal, kPeer, 81, 0, 0), 30000) << "another remote port";
  Connect(kPeer, 81, 30000, 3);
  EXPECT_EQ(Lp()->refcnt[0], 3U);
  EXPECT_EQ(Lp()->num_ephemeral_used, 1U);
  EXPECT_EQ(get_ephemeral_port(&manager_, kLocal, kPeer, 80, 0, 0), -1) << "the same 4-tuple";
  EXPECT_EQ(Lp()->refcnt[0], 3U);

  for (int i = 0; i < 2; i++) put_ephemeral_port(&manager_, 30000);
  EXPECT_EQ(phtcp_bit_array_get(Lp()->in_use, 0), 1);
  put_ephemeral_port(&manager_, 30000);
  EXPECT_EQ(phtcp_bit_array_get(Lp()->in_use, 0), 0);
  EXPECT_EQ(Lp()->num_ephemeral_used, 0U);
  put_ephemeral_port(&manager_, 30000);  // not in use: ignored
  put_ephemeral_port(&manager_, 29999);  // outside the range: ignored
  EXPECT_EQ(Lp()->refcnt[0], 0U);
  EXPECT_EQ(Lp()->num_ephemeral_used, 0U);
}

TEST_F(LportTest, ListenerOnThePortKeepsItFromBeingShared) {
  Init();
  ASSERT_EQ(get_ephemeral_port(&manager_, kLocal, kPeer, 80, 0, 0), 30000);
  Listen(0, 30000);  // a wildcard listener covers kLocal
  EXPECT_EQ(get_ephemeral_port(&manager_, kLocal, kOtherPeer, 80, 0, 0), -1);
}

TEST_F(LportTest, WithRssCheckOnlyPortsHashingToTheCoresQueueComeOut) {
  SetRange(30720, 31743);
  Init();
  const int queue = 2;
  std::set<int> expected;
  for (int p = 30720; p <= 31743; p++) {
    if (GetRSSQueue(ntohl(kLocal), ntohl(kPeer), uint16_t(p), 80, 4) == queue) expected.insert(p);
  }
  ASSERT_GT(expected.size(), 100U);
  ASSERT_LT(expected.size(), 1024U);
  std::set<int> taken;
  for (size_t i = 0; i < expected.size(); i++) {
    int p = get_ephemeral_port(&manager_, kLocal, kPeer, 80, queue, 1);
    ASSERT_EQ(expected.count(p), 1U) << p;
    taken.insert(p);
    Connect(kPeer, 80, uint16_t(p), i + 1);
  }
  EXPECT_EQ(taken, expected) << "each free port of the queue once";
  EXPECT_EQ(get_ephemeral_port(&manager_, kLocal, kPeer, 80, queue, 1), -1) << "every such 4-tuple is taken";
  // Every port is in use now: another remote port shares one, among those that hash to the queue with it.
  SetRange(30720, 30720 + uint16_t(expected.size()) - 1);
  ephemeral_port_fini(&manager_);
  Init();
  for (size_t i = 0; i < expected.size(); i++) {
    ASSERT_GT(get_ephemeral_port(&manager_, kLocal, kPeer, 80, queue, 0), 0);
  }
  ASSERT_EQ(Lp()->num_ephemeral_used, expected.size());
  int shared = get_ephemeral_port(&manager_, kLocal, kPeer, 81, queue, 1);
  ASSERT_GT(shared, 0);
  EXPECT_EQ(GetRSSQueue(ntohl(kLocal), ntohl(kPeer), uint16_t(shared), 81, 4), queue);
  EXPECT_EQ(Lp()->num_ephemeral_used, expected.size());
  EXPECT_EQ(Lp()->refcnt[shared - 30720], 2U);
}

TEST_F(LportTest, YivanHashPredictsWithItsOwnReduction) {
  SetRange(30720, 30847);
  CONFIG.yivan_hash = 1;
  Init();
  for (int i = 0; i < 20; i++) {
    int p = get_ephemeral_port(&manager_, kLocal, kPeer, 80, 1, 0);
    ASSERT_GT(p, 0);
    EXPECT_EQ(GetRSSQueuePHDPU(ntohl(kLocal), ntohl(kPeer), uint16_t(p), 80, 4), 1) << p;
  }
}

TEST_F(LportTest, CheckingAPortReservesNothing) {
  SetRange(30720, 31743);
  Init();
  uint16_t sport = 0;
  for (int p = 30720; p <= 31743 && sport == 0; p++) {
    if (GetRSSQueue(ntohl(kLocal), ntohl(kPeer), uint16_t(p), 80, 4) == 0) sport = uint16_t(p);
  }
  ASSERT_NE(sport, 0);
  EXPECT_EQ(check_ephemeral_port(&manager_, kLocal, kPeer, sport, 80, 0, 1), 1);
  EXPECT_EQ(check_ephemeral_port(&manager_, kLocal, kPeer, sport, 80, 1, 1), 0) << "another queue";
  EXPECT_EQ(check_ephemeral_port(&manager_, kLocal, kPeer, sport, 80, 1, 0), 1) << "no RSS check";
  EXPECT_EQ(Lp()->num_ephemeral_used, 0U);
  Connect(kPeer, 80, sport, 1);
  EXPECT_EQ(check_ephemeral_port(&manager_, kLocal, kPeer, sport, 80, 0, 1), 0) << "the 4-tuple is in use";
  EXPECT_EQ(check_ephemeral_port(&manager_, kLocal, kOtherPeer, sport, 80, 0, 0), 1);
  Listen(kLocal, sport);
  EXPECT_EQ(check_ephemeral_port(&manager_, kLocal, kOtherPeer, sport, 80, 0, 0), 0) << "a listener holds it";
}

TEST_F(LportTest, TransportPortsInsideTheRangeAreTakenAsTheyAre) {
  SetRange(40000, 40003);
  Init();
  uint16_t port = 40002;
  EXPECT_EQ(get_ephemeral_dport(&manager_, &port), 0);
  EXPECT_EQ(port, 40002);
  EXPECT_EQ(Lp()->num_ephemeral_used, 0U) << "nothing reserved";
  port = 0;
  EXPECT_EQ(get_ephemeral_dport(&manager_, &port), 0);
  EXPECT_GE(port, 40000);
  EXPECT_LE(port, 40003);
  EXPECT_EQ(phtcp_bit_array_get(Lp()->in_use, port - 40000), 1);
  EXPECT_EQ(Lp()->num_ephemeral_used, 1U);
  for (int i = 0; i < 3; i++) {
    uint16_t more = 1;  // outside the range
    EXPECT_EQ(get_ephemeral_dport(&manager_, &more), 0);
  }
  uint16_t none = 1;
  EXPECT_EQ(get_ephemeral_dport(&manager_, &none), -1) << "the range is used up";
}

TEST_F(LportTest, CoreWithoutLayoutEntryHasNoPorts) {
  ctx_.cpu = 9;
  Init();
  EXPECT_EQ(Lp()->min_port, 0U);
  EXPECT_EQ(Lp()->max_port, 0U);
  uint16_t port = 0;
  EXPECT_EQ(get_ephemeral_dport(&manager_, &port), -1);
  EXPECT_EQ(get_ephemeral_port(&manager_, kLocal, kPeer, 80, 0, 0), -1) << "port 0 is no port";
  EXPECT_EQ(Lp()->num_ephemeral_used, 0U);
}

TEST_F(LportTest, FiniReportsPortsStillInUse) {
  SetRange(30000, 30009);
  Init();
  testutil::SyslogCapture log;
  ustk_log_set_level(USTK_LOG_INFO);
  EXPECT_EQ(is_stream_leak(&manager_), 0);
  int a = get_ephemeral_port(&manager_, kLocal, kPeer, 80, 0, 0);
  int b = get_ephemeral_port(&manager_, kLocal, kPeer, 80, 0, 0);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_NE(a, b);
  EXPECT_EQ(is_stream_leak(&manager_), 1);
  EXPECT_EQ(log.Count("maybe stream leak"), 0) << "only with the lport flag";
  ASSERT_EQ(ustk_log_set_flag("lport"), 0);
  EXPECT_EQ(is_stream_leak(&manager_), 1);
  ustk_log_clear_flag("lport");
  EXPECT_EQ(log.Count("still in used, maybe stream leak\n"), 1);

  log.Clear();
  ephemeral_port_fini(&manager_);
  EXPECT_EQ(manager_.lport, nullptr);
  EXPECT_EQ(log.Count("sport " + std::to_string(a) + " still in used, maybe stream leak?"), 1);
  EXPECT_EQ(log.Count("sport " + std::to_string(b) + " still in used, maybe stream leak?"), 1);
  EXPECT_EQ(log.Count("cpu 3: lp->num_ephemeral_used is 2"), 1);
  ephemeral_port_fini(&manager_);  // nothing left: nothing happens
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
