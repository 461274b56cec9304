// The management plane of a running stack on the af_packet veth, asked through the JSON-RPC client while
// the test drives the core (the master core's loop serves the management socket), with a live connection
// to the kernel: sessions, echo, the close action and a capture of the received packets.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "network/tcpstack/api.h"
#include "network/tcpstack/jsonrpc_testutil.h"
#include "network/tcpstack/netns/tcp_kernel_fixture.h"
#include "network/tcpstack/pkt_capture.h"
#include "network/tcpstack/testing/eal_env.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::RpcReply;

class MgmtKernelTest : public TcpKernelTest {
 protected:
  void TearDown() override {
    if (client_ != nullptr) ustk_jsonrpc_client_close(client_);
    TcpKernelTest::TearDown();
  }

  void StartWithClient() {
    StartCore("  pcap_dir = \"" + captures_.path() + "/pcap\";\n");
    client_ = ustk_jsonrpc_client_connect(conf_tcp_->rpc_path().c_str(), AF_UNIX);
    ASSERT_NE(client_, nullptr);
  }

  // One call, answered while the test thread keeps the core running.
  RpcReply Ask(const std::string& method, const std::string& params = "") {
    RpcReply reply;
    std::atomic<bool> done{false};
    std::thread caller([&] {
      reply = testutil::Call(client_, method, params);
      done = true;
    });
    PumpUntil([&] { return done.load(); }, std::chrono::seconds(15));
    caller.join();
    return reply;
  }

  testutil::TempDir captures_;
  ustk_jsonrpc_client* client_ = nullptr;
};

TEST_F(MgmtKernelTest, SessionsEchoAndCloseOfALiveConnection) {
  if (kernel_bad_) GTEST_SKIP();
  StartWithClient();
  int sock = -1, conn = -1;
  Connect(5001, &sock, &conn);
  EXPECT_EQ(Ask("rpc_echo").result, R"({"head":"hello ustk"})");
  EXPECT_EQ(Ask("rpc_get_cpu_usage").result.rfind(R"([{"cpu[0]":)", 0), 0u);

  std::string brief = Ask("rpc_dump_session", "{}").result;
  EXPECT_NE(brief.find(R"("saddr":"198.18.0.1","daddr":"198.18.0.2",)"), std::string::npos) << brief;
  EXPECT_NE(brief.find(R"("dport":5001,"state":"TCP_ST_ESTABILSHED"})"), std::string::npos) << brief;
  EXPECT_EQ(brief.find("RecvSocket"), std::string::npos);
  ASSERT_EQ(mgr_->flow_cnt, 1u);
  uint32_t id = 0;
  phtcp_flow_for_each(
      mgr_->tcp_flow_table, [](void* v, void* out) { *static_cast<uint32_t*>(out) = static_cast<tcp_stream*>(v)->id; },
      &id);
  // The receive queue comes with the first data.
  ASSERT_EQ(write(conn, "hi", 2), 2);
  char got[2];
  ASSERT_TRUE(PumpUntil([&] { return ustk_recv(mctx_, sock, got, 2, MSG_PEEK) == 2; }));
  std::string full = Ask("rpc_dump_session", "{\"session_id\":" + std::to_string(id) + "}").result;
  for (const char* key : {"\"RecvSocket\":{", "\"SendSocket\":{", "\"tx queue hash\":", "\"Recv-Q\":2",
                          "\"wscale\":", "\"retransmits\":"}) {
    EXPECT_NE(full.find(key), std::string::npos) << key << " in " << full;
  }
  std::string flows = Ask("rpc_get_flow_cnt").result;
  EXPECT_EQ(flows, "[{\"flow cnt\":1,\"max flow\":" + std::to_string(CONFIG.max_concurrency) + "}]");

  EXPECT_EQ(Ask("rpc_debug", R"({"cmd":"shut","ctx":0,"arg":)" + std::to_string(sock) + "}").result, "-1");
  EXPECT_EQ(Ask("rpc_debug", R"({"cmd":"close","ctx":0,"arg":)" + std::to_string(sock) + "}").result, "0");
  char c;
  EXPECT_TRUE(PumpUntil([&] { return read(conn, &c, 1) == 0; })) << "the kernel peer sees the FIN";
}

TEST_F(MgmtKernelTest, ACaptureOfReceivedPacketsStopsAtItsCount) {
  if (kernel_bad_) GTEST_SKIP();
  StartWithClient();
  int sock = -1, conn = -1;
  Connect(5001, &sock, &conn);
  // The capture's writer polls on the CPU it is given: one of this process's own share of the machine.
  const std::string create =
      R"({"capture_point":"PKT_CAPTURE_DRIVER_RX","file":"rx.pcap","count":10,"src":0,"dst":0,)"
      R"("src_port":0,"dst_port":0,"cpu":)" + std::to_string(tcpstack::testing::SpreadCpus().at(0)) + "}";
  RpcReply created = Ask("rpc_pcap_create", create);
  ASSERT_EQ(created.result, "0") << created.error;
  EXPECT_EQ(Ask("rpc_pcap_create", create).result, "-1");
  // Thirty segments, each received before the next is written: the kernel sends every write at once
  // (no Nagle), so none is merged into a later one, however slowly the stack's ACKs come back.
  int one = 1;
  ASSERT_EQ(setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)), 0);
  char data[200] = {};
  std::vector<char> got(sizeof(data) * 30);
  for (int i = 0; i < 30; i++) {
    ASSERT_EQ(write(conn, data, sizeof(data)), static_cast<ssize_t>(sizeof(data)));
    const ssize_t sent = static_cast<ssize_t>(sizeof(data)) * (i + 1);
    // A peek answers only once that many bytes are there.
    ASSERT_TRUE(PumpUntil([&] { return ustk_recv(mctx_, sock, got.data(), static_cast<size_t>(sent), MSG_PEEK) == sent; }))
        << i;
  }
  EXPECT_NE(Ask("rpc_pcap_list_sessions").result.find(R"("capture point":"PKT_CAPTURE_DRIVER_RX","captured":10,)"),
            std::string::npos);
  EXPECT_EQ(Ask("rpc_pcap_destroy", R"({"session_id":0})").result, "0");
  ASSERT_TRUE(PumpUntil([] { return pcap_session_count() == 0; }, std::chrono::seconds(20)));

  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline((captures_.path() + "/pcap/rx.pcap").c_str(), err);
  ASSERT_NE(p, nullptr) << err;
  int records = 0;
  pcap_pkthdr* hdr;
  const u_char* bytes;
  while (pcap_next_ex(p, &hdr, &bytes) == 1) records++;
  pcap_close(p);
  EXPECT_EQ(records, 10);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
