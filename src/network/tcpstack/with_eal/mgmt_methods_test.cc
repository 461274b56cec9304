// The control thread and the management methods over a real management socket, with the EAL's net_null
// ports and cores whose loop the test drives (or leaves idle to hold the control thread).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/ctl_thread.h"
#include "network/tcpstack/jsonrpc_testutil.h"
#include "network/tcpstack/log_testutil.h"
#include "network/tcpstack/neighbour.h"
#include "network/tcpstack/pkt_capture.h"
#include "network/tcpstack/rpc.h"
#include "network/tcpstack/tcp_in.h"
#include "network/tcpstack/with_eal/eal_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::ErrorText;
using testutil::PollThread;
using testutil::RpcReply;
using testutil::TempDir;

// Threads of this process named name.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) n++;
  }
  closedir(d);
  return n;
}

class MgmtMethodsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testutil::StartNullPorts(), 0); }

  void SetUp() override {
    ustk_init_params params = {};
    CPU_SET(2, &params.cpu_set);
    CPU_SET(5, &params.cpu_set);
    ASSERT_EQ(LoadConfiguration(&params), 0);
    ASSERT_EQ(ustk_hwq_and_tcp_port_assign(), 0);
    pal_rcu_init();
    snprintf(CONFIG.pcap_dir, sizeof(CONFIG.pcap_dir), "%s", dir_.File("pcap").c_str());
    path_ = dir_.File("phtcp.sock");
    ASSERT_EQ(ustk_rpc_listen(path_.c_str()), 0);
    poller_ = std::make_unique<PollThread>(ustk_rpc_server_poll);
    client_ = ustk_jsonrpc_client_connect(path_.c_str(), AF_UNIX);
    ASSERT_NE(client_, nullptr);
    ASSERT_EQ(create_ctl_thread(), 0);
  }

  void TearDown() override {
    kill_ctl_thread();
    for (mctx_t c : contexts_) ustk_destroy_context(c);
    ustk_jsonrpc_client_close(client_);
    poller_.reset();
    ustk_rpc_close();
    ustk_rpc_set_state(0);
    ustk_hwq_and_tcp_port_release();
    UnloadConfiguration();
  }

  RpcReply Call(const std::string& method, const std::string& params = "") {
    return testutil::Call(client_, method, params);
  }

  mctx_t Context(int cpu) {
    mctx_t c = ustk_create_context(cpu);
    if (c != nullptr) contexts_.push_back(c);
    return c;
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<PollThread> poller_;
  ustk_jsonrpc_client* client_ = nullptr;
  std::vector<mctx_t> contexts_;
  testutil::SyslogCapture log_;
};

const std::string kInvalid = ErrorText(-32602, "Invalid parameters");

TEST_F(MgmtMethodsTest, EchoIsAnsweredByTheControlThreadAndParamsAreRefused) {
  EXPECT_EQ(ThreadsNamed("ustk_ctl_thread"), 1);
  EXPECT_EQ(Call("rpc_echo").result, R"({"head":"hello ustk"})");
  for (const char* method : {"rpc_echo", "rpc_get_cpu_usage", "rpc_dump_neigh", "rpc_sync_arp", "rpc_tcp_stats",
                             "rpc_dump_global_config", "rpc_get_flow_cnt", "rpc_pcap_list_caps"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Call(method, "{}").error, kInvalid);
  }
}

TEST_F(MgmtMethodsTest, ABlockedControlThreadQueuesAtMost127TasksAndStopsOnDestroy) {
  mctx_t core = Context(2);
  ASSERT_NE(core, nullptr);
  // The CPU-usage task waits on core 2's mailbox until the test drives that core.
  RpcReply usage;
  std::thread caller([&] { usage = Call("rpc_get_cpu_usage"); });
  while (__atomic_load_n(&g_ustk[2]->pending_cmd, __ATOMIC_ACQUIRE) == USTK_DPCMD_NONE) usleep(100);

  std::vector<ctl_task*> queued;
  for (int i = 0; i < CTL_RING_SIZE - 1; i++) {
    ctl_task* t = alloc_and_init_ctl_task(7, nullptr);
    ASSERT_EQ(send_ctl_cmd(t), 0) << i;
  }
  ctl_task* refused = alloc_and_init_ctl_task(7, nullptr);
  EXPECT_EQ(send_ctl_cmd(refused), -1);
  ASSERT_NE(__atomic_load_n(&g_ustk[2]->pending_cmd, __ATOMIC_ACQUIRE), USTK_DPCMD_NONE)
      << "the control thread was not blocked throughout";
  refused->type = 0;  // still the caller's: writable and freed here
  free_ctl_task(refused);

  CONFIG.cycle_num = 1;
  phtcp_run_stack(core);
  caller.join();
  // One object per CPU of the mask; core 5 runs nothing and reads 0.
  EXPECT_NE(usage.result.find(R"({"cpu[2]":)"), std::string::npos) << usage.result;
  EXPECT_NE(usage.result.find(R"({"cpu[5]":0})"), std::string::npos) << usage.result;
  // The 127 tasks of type 7 are freed without an answer; the thread is free again afterwards.
  EXPECT_EQ(Call("rpc_echo").result, R"({"head":"hello ustk"})");

  kill_ctl_thread();
  EXPECT_EQ(ThreadsNamed("ustk_ctl_thread"), 0);
  log_.Clear();
  ctl_task* late = alloc_and_init_ctl_task(0, nullptr);
  EXPECT_EQ(send_ctl_cmd(late), -1);
  free_ctl_task(late);
  EXPECT_EQ(log_.Count("ctl msg ring not initalized"), 1);
  EXPECT_EQ(Call("rpc_echo").error, ErrorText(-32603, "operation failed"));
  ASSERT_EQ(create_ctl_thread(), 0);  // for TearDown
}

TEST_F(MgmtMethodsTest, TuningReportsTheSettingsAndKeepsTheLowEightBitsOfTheEngineSettings) {
  const uint8_t cwnd = tcp_init_cwnd, retry = tcp_max_syn_retry;
  const std::string current = "{\"init_cwnd\":" + std::to_string(cwnd) +
                              ",\"syn_max_retry\":" + std::to_string(retry) +
                              ",\"rcv_buf_size\":" + std::to_string(CONFIG.rcvbuf_size) +
                              ",\"snd_buf_size\":" + std::to_string(CONFIG.sndbuf_size) + "}";
  EXPECT_EQ(Call("rpc_proc_tun", R"({"init_cwnd":0,"syn_max_retry":0,"rcv_buf_sz":0,"snd_buf_sz":0})").result,
            current);
  for (const char* bad : {R"({"init_cwnd":0,"syn_max_retry":0,"rcv_buf_sz":0})",
                          R"({"init_cwnd":65536,"syn_max_retry":0,"rcv_buf_sz":0,"snd_buf_sz":0})", R"([])", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Call("rpc_proc_tun", bad).error, kInvalid);
  }
  EXPECT_EQ(tcp_init_cwnd, cwnd);
  const int rcvbuf = CONFIG.rcvbuf_size, sndbuf = CONFIG.sndbuf_size;
  EXPECT_EQ(Call("rpc_proc_tun", R"({"init_cwnd":300,"syn_max_retry":259,"rcv_buf_sz":1024,"snd_buf_sz":1})").result,
            R"({"init_cwnd":44,"syn_max_retry":3,"rcv_buf_size":1024,"snd_buf_size":1})");
  CONFIG.rcvbuf_size = rcvbuf;
  CONFIG.sndbuf_size = sndbuf;
  EXPECT_EQ(Call("rpc_proc_tun", R"({"init_cwnd":10,"syn_max_retry":3,"rcv_buf_sz":8192,"snd_buf_sz":65535})")
                .result,
            R"({"init_cwnd":10,"syn_max_retry":3,"rcv_buf_size":8192,"snd_buf_size":65535})");
  tcp_init_cwnd = cwnd;
  tcp_max_syn_retry = retry;
}

TEST_F(MgmtMethodsTest, CountersConfigurationAndSessionsOfTheActiveCores) {
  ASSERT_NE(Context(2), nullptr);
  ASSERT_NE(Context(5), nullptr);
  const std::string flow = "{\"flow cnt\":0,\"max flow\":" + std::to_string(CONFIG.max_concurrency) + "}";
  EXPECT_EQ(Call("rpc_get_flow_cnt").result, "[" + flow + "," + flow + "]");

  g_ustk[2]->nstat.tcp_rx = 3;
  g_ustk[5]->nstat.tcp_rx = 4;
  g_ustk[5]->nstat.rx_frames = 9;
  ASSERT_NE(g_ustk[2]->tcp, nullptr);
  ASSERT_NE(g_ustk[5]->tcp, nullptr);
  g_ustk[2]->tcp->stats.data_segments = 11;  // the data segments each core sent
  g_ustk[5]->tcp->stats.data_segments = 20;
  g_ustk[5]->tcp->stats.invalid_tcp_seq = 6;
  std::string stats = Call("rpc_tcp_stats").result;
  EXPECT_EQ(stats.rfind(R"({"tcp":{"tcp_in":7,"tcp_out":31,"invalid_tcp_hdr":0,"invalid_tcp_cksum":0,)", 0), 0u)
      << stats;
  for (const char* key : {R"("invalid_tcp_seq":6,)", R"("full_peer_win":)", R"("invalid_payload_len":)",
                          R"("retransmits":)", R"("xmit_queue_empty":)", R"("no_snd_seg":0},"ipv4":{"ipv4_out":)",
                          R"("unknown_l4_pkts":0,"arp_in":0,"arp_out":0},"eth":{"eth_in":9,)",
                          R"("unknown_l3_pkts":0},"debug statistics":{"nr delay freed sessions":0}})"}) {
    EXPECT_NE(stats.find(key), std::string::npos) << key;
  }

  std::string conf = Call("rpc_dump_global_config").result;
  EXPECT_EQ(conf.rfind(R"({"ustk core number":2,"cpus":[2,5],"max flows":)", 0), 0u) << conf;
  size_t at = 0;
  for (const char* key : {"\"tcp wait time\"", "\"tcp timeout\"", "\"snd buf size\"", "\"rcv buf size\"",
                          "\"rpc address\"", "\"rpc core\"", "\"number of rx mbufs pool size\"",
                          "\"number of tx mbufs pool size\"", "\"snd seg number\"", "\"rcv seg number\"",
                          "\"sock tx ring size\"", "\"sock rx ring size\"", "\"number of driver descriptor\"",
                          "\"number of driver tx mbufs\""}) {
    size_t next = conf.find(key, at);
    EXPECT_NE(next, std::string::npos) << key << " in order in " << conf;
    if (next != std::string::npos) at = next;
  }

  EXPECT_EQ(Call("rpc_dump_session").error, kInvalid);
  EXPECT_EQ(Call("rpc_dump_session", "{}").result, "[]");
  EXPECT_EQ(Call("rpc_dump_session", R"({"session_id":5,"level":1})").result, "[]");
  EXPECT_EQ(Call("rpc_dump_session", R"({"session_id":"5"})").error, kInvalid);
  EXPECT_EQ(Call("rpc_log_stream", R"({"id":1,"enable":true})").result, "true");
  EXPECT_EQ(Call("rpc_log_stream", R"({"id":1})").error, kInvalid);

  std::string mem = Call("rpc_get_mem_stats").result;
  EXPECT_EQ(mem.rfind(R"([{"total_sz_numa[0]":)", 0), 0u) << mem;
  EXPECT_NE(mem.find(R"("free_cnt_numa[0]":)"), std::string::npos) << mem;
}

TEST_F(MgmtMethodsTest, PortStatisticsOfTheDriver) {
  std::string hw = Call("rpc_get_hw_stats", R"({"port_id":0})").result;
  EXPECT_EQ(hw.rfind(R"({"ipackets":)", 0), 0u) << hw;
  EXPECT_NE(hw.find(R"("rx_nombuf":)"), std::string::npos) << hw;
  EXPECT_EQ(Call("rpc_get_hw_stats", R"({"port_id":77})").error, ErrorText(-32603, "Method failed"));
  EXPECT_EQ(Call("rpc_get_hw_stats").error, kInvalid);
  EXPECT_EQ(Call("rpc_get_hw_xstats", R"({"port_id":77})").error, ErrorText(-32603, "Method failed"));
  std::string x = Call("rpc_get_hw_xstats", R"({"port_id":0})").result;
  EXPECT_EQ(x.front(), '{') << x;

  // Queue counters beyond max_q_number queues are left out: three receive and two transmit per queue.
  auto count = [](const std::string& s, const std::string& needle) {
    int n = 0;
    for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) n++;
    return n;
  };
  std::string mon = Call("rpc_monitor_stats", R"({"port_id":0,"max_q_number":0})").result;
  EXPECT_EQ(mon.rfind(R"({"net_tcp_in":)", 0), 0u) << mon;
  EXPECT_EQ(count(mon, "\"driver_rx_q"), 0) << mon;
  EXPECT_NE(mon.find(R"("net_nr delay freed sessions":0,"driver_ipackets":)"), std::string::npos) << mon;
  EXPECT_NE(mon.find(R"("mem_total_sz_numa[0]":)"), std::string::npos) << mon;
  std::string one = Call("rpc_monitor_stats", R"({"port_id":0,"max_q_number":1})").result;
  EXPECT_LE(count(one, "\"driver_rx_q"), 3) << one;
  EXPECT_LE(count(one, "\"driver_tx_q"), 2) << one;
  EXPECT_EQ(Call("rpc_monitor_stats", R"({"port_id":0})").error, kInvalid);
}

TEST_F(MgmtMethodsTest, CaptureMethodsRefuseWhatTheyCannotServe) {
  const std::string base = R"("file":"x.pcap","count":0,"src":0,"dst":0,"src_port":0,"dst_port":0)";
  EXPECT_EQ(Call("rpc_pcap_create", R"({"capture_point":"PKT_CAPTURE_NOWHERE",)" + base + R"(,"cpu":0})").error,
            ErrorText(-32602, "Unsupported capture point"));
  EXPECT_EQ(Call("rpc_pcap_create", R"({"capture_point":"PKT_CAPTURE_DRIVER_RX",)" + base + "}").error, kInvalid);
  EXPECT_EQ(Call("rpc_pcap_destroy", R"({"session_id":12345})").result, "-1");
  EXPECT_EQ(log_.Count("session 12345 not found"), 1);
  EXPECT_EQ(Call("rpc_pcap_list_caps").result,
            R"([{"id":0,"name":"PKT_CAPTURE_DRIVER_TX","help":"capture pkts at dpdk driver tx side"},)"
            R"({"id":1,"name":"PKT_CAPTURE_DRIVER_RX","help":"capture pkts at dpdk driver rx side"}])");
  EXPECT_EQ(Call("rpc_pcap_list_sessions").result, "[]");
  // Names that leave the capture directory are refused before anything is created.
  for (const char* file : {"../x", "a/b", "..", ".", ""}) {
    SCOPED_TRACE(file);
    std::string params = std::string(R"({"capture_point":"PKT_CAPTURE_DRIVER_TX","file":")") + file +
                         R"(","count":0,"src":0,"dst":0,"src_port":0,"dst_port":0,"cpu":0})";
    EXPECT_EQ(Call("rpc_pcap_create", params).result, "-1");
  }
  EXPECT_EQ(access(dir_.File("x").c_str(), F_OK), -1);
}

TEST_F(MgmtMethodsTest, DebugClosesOnlyWithTheCloseCommandOfARunningCore) {
  EXPECT_EQ(Call("rpc_debug", R"({"cmd":"open","ctx":2,"arg":3})").result, "-1");
  EXPECT_EQ(log_.Count("debug req:open"), 1);
  EXPECT_EQ(Call("rpc_debug", R"({"cmd":"close","ctx":2,"arg":3})").result, "-1") << "core 2 does not run";
  EXPECT_EQ(Call("rpc_debug", R"({"cmd":"close","ctx":2})").error, kInvalid);
  // A running core that never comes round its loop: the control thread gives up after a second.
  ASSERT_NE(Context(5), nullptr);
  EXPECT_EQ(Call("rpc_debug", R"({"cmd":"close","ctx":5,"arg":3})").result, "-1");
}

TEST_F(MgmtMethodsTest, ArpResyncThenNeighbourDumpListsArpThenRouteEntries) {
  ASSERT_EQ(init_neighbour(), 0);
  EXPECT_EQ(Call("rpc_dump_neigh").result, "[]");
  CONFIG.eths_num = 1;
  snprintf(CONFIG.eths[0].name, sizeof(CONFIG.eths[0].name), "%s", "veth9");
  CONFIG.eths[0].ifindex = 0;
  update_route_neighbour("veth9", 0x0000000A, 0x0100000A, 0x000000FF);
  ASSERT_EQ(mkdir(dir_.File("proc").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir_.File("proc/net").c_str(), 0700), 0);
  std::ofstream(dir_.File("proc/net/arp"))
      << "IP address       HW type     Flags       HW address            Mask     Device\n"
      << "10.0.0.7         0x1         0x2         aa:bb:cc:dd:ee:0f     *        veth9\n";
  ustk_neigh_set_proc_root(dir_.path().c_str());
  // The resync is answered at once; the dump behind it on the control thread sees its result.
  EXPECT_EQ(Call("rpc_sync_arp").result, "0");
  std::string dump = Call("rpc_dump_neigh").result;
  ustk_neigh_set_proc_root(nullptr);
  destory_neighbour();
  EXPECT_EQ(dump.rfind(R"([{"ip":"10.0.0.7","mac":"aa:bb:cc:dd:ee:0f"},{"location":"table )", 0), 0u) << dump;
  EXPECT_NE(dump.find(R"(, entry location:0","destination":"10.0.0.0","getway":"10.0.0.1","source":"0.0.0.0",)"
                      R"("netmask":"255.0.0.0","prefix":8,"out_if":"veth9<0>"}])"),
            std::string::npos)
      << dump;
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
