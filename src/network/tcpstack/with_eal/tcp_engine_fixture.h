// The TCP engine's test fixture: a core's manager with its TCP engine, one port (198.18.0.1/24) with a static
// ARP entry for the peer 198.18.0.2, and an I/O module that records the frames it is given (no device
// checksums), parsed back into segments. Shared by the engine's output and input tests.
#pragma once
#define ALLOW_EXPERIMENTAL_API  // rte_ipv4_udptcp_cksum_mbuf_verify
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rte_ip.h>
#include <rte_malloc.h>
#include <rte_mbuf.h>
#include <rte_tcp.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/dpdk_module.h"
#include "network/tcpstack/flow.h"
#include "network/tcpstack/io_module.h"
#include "network/tcpstack/ip.h"
#include "network/tcpstack/log_testutil.h"
#include "network/tcpstack/neighbour.h"
#include "network/tcpstack/phbuf.h"
#include "network/tcpstack/phbuf_testutil.h"
#include "network/tcpstack/tcp_out.h"
#include "network/tcpstack/tcp_stream.h"
#include "network/tcpstack/tcp_zc_buffer.h"
#include "network/tcpstack/ustk_phbuf.h"
#include "network/tcpstack/with_eal/eal_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::SyslogCapture;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kOurMac[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0, 0x10};

uint32_t Ip(const char* s) { return inet_addr(s); }

// A frame is recorded as soon as its buffer is handed out, before the engine has written a header
// into it, so sent may be parsed only after the sending call has returned. The state is static
// because the I/O module takes plain function pointers, and so it outlives each test.
struct Recorder {
  static rte_mbuf* GetWptr(thread_context*, int, int, uint16_t length) {
    if (refuse) return nullptr;
    rte_mbuf* m = rte_pktmbuf_alloc(pool);
    if (m == nullptr) return nullptr;
    m->data_len = length;
    m->pkt_len = length;
    sent.push_back(m);
    return m;
  }
  // Refusing each command, checksum offload included, leaves the engine to compute checksums in
  // software, so that Parse can verify them.
  static int DevIoctl(thread_context*, int, int, int, void*) { return -1; }
  // Plays the driver after transmission: freeing a frame also drops its reference on a chained
  // payload buffer, which a released send queue may be waiting for.
  static void Clear() {
    for (rte_mbuf* m : sent) rte_pktmbuf_free(m);
    sent.clear();
  }
  static inline rte_mempool* pool = nullptr;
  static inline std::vector<rte_mbuf*> sent;
  static inline bool refuse = false;
};

// One sent segment, parsed.
struct Segment {
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  int header_len = 0;
  Bytes options;
  Bytes payload;
  bool checksum_ok = false;
};

// Offsets are fixed at 14 bytes of Ethernet plus 20 of IPv4, so TCP starts at 34; an IP option or
// a VLAN tag would shift everything read here. The TCP header and its options must lie in the
// first buffer.
Segment Parse(rte_mbuf* m) {
  Segment s;
  auto* iph = rte_pktmbuf_mtod_offset(m, rte_ipv4_hdr*, 14);
  auto* th = rte_pktmbuf_mtod_offset(m, rte_tcp_hdr*, 34);
  s.seq = ntohl(th->sent_seq);
  s.ack = ntohl(th->recv_ack);
  s.flags = th->tcp_flags;
  s.window = ntohs(th->rx_win);
  // The upper four bits count 32-bit words: 0x80 gives 8 words, a 32-byte header with 12 bytes of
  // options, which puts the payload at offset 66.
  s.header_len = (th->data_off >> 4) * 4;
  s.options.assign(reinterpret_cast<uint8_t*>(th) + 20, reinterpret_cast<uint8_t*>(th) + s.header_len);
  uint32_t total = m->pkt_len;
  Bytes all(total);
  rte_pktmbuf_read(m, 0, total, all.data());
  s.payload.assign(all.begin() + 34 + s.header_len, all.end());
  // The verifier returns 0 for a good checksum. The IP length must also match the frame less its
  // Ethernet header: 66 bytes of frame need a total length of 52.
  s.checksum_ok = rte_ipv4_udptcp_cksum_mbuf_verify(m, iph, 34) == 0 &&
                  ntohs(iph->total_length) == total - 14;
  return s;
}

class TcpEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(testutil::StartNullPorts(), 0);
    ASSERT_EQ(ustk_queue_dynfield_register(), 0);
    Recorder::pool = rte_pktmbuf_pool_create("eng_tx", 1023, 0, 0, 2048, SOCKET_ID_ANY);
    data_pool_ = rte_pktmbuf_pool_create("eng_data", 255, 0, USTK_TX_DATA_PRIV, USTK_TX_DATA_ROOM, SOCKET_ID_ANY);
    // With no data room these mbufs can only point to memory outside them; the private area has
    // space for the shared info that counts the references to it.
    payload_pool_ = rte_pktmbuf_pool_create("eng_payload", 255, 0, sizeof(rte_mbuf_ext_shared_info), 0, SOCKET_ID_ANY);
    snd_seg_pool_ = rte_mempool_create("eng_snd_seg", 1023, USTK_SEG_RECORD_SIZE, 0, 0, nullptr, nullptr, nullptr,
                                       nullptr, SOCKET_ID_ANY, 0);
    rcv_seg_pool_ = rte_mempool_create("eng_rcv_seg", 1023, USTK_SEG_RECORD_SIZE, 0, 0, nullptr, nullptr, nullptr,
                                       nullptr, SOCKET_ID_ANY, 0);
    ASSERT_NE(Recorder::pool, nullptr);
    ASSERT_NE(data_pool_, nullptr);
    ASSERT_NE(payload_pool_, nullptr);
    ASSERT_NE(snd_seg_pool_, nullptr);
    ASSERT_NE(rcv_seg_pool_, nullptr);
  }

  // Order matters: the port is in CONFIG before the routing and ARP tables are built, and the
  // limits and buffer sizes are set after LoadConfiguration but before tcp_core_init.
  void SetUp() override {
    saved_[0] = pktmbuf_tx_hdr_pool[0];
    saved_[1] = pktmbuf_tx_data_pool[0];
    saved_[2] = pktmbuf_tx_payload_pool[0];
    saved_[3] = pktmbuf_tx_snd_seg_pool[0];
    saved_[4] = pktmbuf_rx_rcv_seg_pool[0];
    pktmbuf_tx_hdr_pool[0] = Recorder::pool;
    pktmbuf_tx_data_pool[0] = data_pool_;
    pktmbuf_tx_payload_pool[0] = payload_pool_;
    pktmbuf_tx_snd_seg_pool[0] = snd_seg_pool_;
    pktmbuf_rx_rcv_seg_pool[0] = rcv_seg_pool_;

    root_ = "/tmp/ustk_tcp_engine_" + std::to_string(getpid());
    ASSERT_EQ(system(("mkdir -p " + root_ + "/proc/net").c_str()), 0);
    // Tables with a heading and no rows keep the host's own routes and neighbours out of the test.
    WriteFile(root_ + "/proc/net/route",
              "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n");
    WriteFile(root_ + "/proc/net/arp", "IP address       HW type     Flags       HW address            Mask     Device\n");
    ustk_neigh_set_proc_root(root_.c_str());
    ustk_init_params params = {};
    CPU_SET(0, &params.cpu_set);
    ASSERT_EQ(LoadConfiguration(&params), 0);
    eth_entry& e = CONFIG.eths[CONFIG.eths_num++];
    memset(&e, 0, sizeof(e));
    snprintf(e.name, sizeof(e.name), "ustk0");
    memcpy(e.haddr, kOurMac, 6);
    e.ifindex = 0;
    e.ip_addr = Ip("198.18.0.1");
    e.netmask = ustk_prefix_to_mask(24);
    e.flags = ETH_ACTIVE;
    ASSERT_EQ(init_neighbour(), 0);
    ASSERT_EQ(SetRoutingTable(), 0);
    ASSERT_EQ(SetARPTable(), 0);
    // A /32 entry, so masked equals the address itself. It lets frames to the peer leave at once,
    // with no ARP exchange.
    arp_entry& a = CONFIG.arp_table[CONFIG.arp_num++];
    a.ip = Ip("198.18.0.2");
    a.prefix = 32;
    a.mask = UINT32_MAX;
    a.masked = a.ip;
    memcpy(a.haddr, kPeerMac, 6);
    CONFIG.max_concurrency = 8;
    CONFIG.sndbuf_size = 65536;
    CONFIG.rcvbuf_size = 65536;

    ctx_.cpu = 0;
    ctx_.queues = queues_;
    ctx_.queue_cnt = 1;
    mgr_.ctx = &ctx_;
    module_.get_wptr = Recorder::GetWptr;
    module_.dev_ioctl = Recorder::DevIoctl;
    mgr_.iom = &module_;
    ASSERT_TRUE(testutil::CreateFlowTables(&mgr_, "eng" + std::to_string(counter_++), 64));
    ASSERT_EQ(tcp_core_init(&mgr_, 0), 0);
  }

  // Frames go first, since they hold references to stream data; streams go while their tables and
  // the engine still exist. refuse is static and would otherwise carry over into the next test.
  void TearDown() override {
    Recorder::Clear();
    Recorder::refuse = false;
    DestroyAll();
    tcp_core_fini(&mgr_);
    testutil::DestroyFlowTables(&mgr_);
    UnloadConfiguration();
    pktmbuf_tx_hdr_pool[0] = saved_[0];
    pktmbuf_tx_data_pool[0] = saved_[1];
    pktmbuf_tx_payload_pool[0] = saved_[2];
    pktmbuf_tx_snd_seg_pool[0] = saved_[3];
    pktmbuf_rx_rcv_seg_pool[0] = saved_[4];
    ustk_neigh_set_proc_root(nullptr);
    ASSERT_EQ(system(("rm -rf " + root_).c_str()), 0);
  }

  static void WriteFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }

  // Streams are collected first because destroying one changes the table being walked. Clearing
  // the queue flags matters too: a stream flagged as on the connect queue would only be marked for
  // destruction, not freed.
  void DestroyAll() {
    std::vector<tcp_stream*> all;
    phtcp_flow_for_each(
        mgr_.tcp_flow_table, [](void* v, void* u) { static_cast<std::vector<tcp_stream*>*>(u)->push_back(static_cast<tcp_stream*>(v)); },
        &all);
    for (tcp_stream* s : all) {
      s->sndvar->on_connectq = 0;
      s->on_acceptq = 0;
      DestroyTCPStream(&mgr_, s);
    }
    Recorder::Clear();
    tcp_free_session_resource(&mgr_);
  }

  tcp_stream* NewStream(uint16_t sport = 5000) {
    return CreateTCPStream(&mgr_, nullptr, 0, Ip("198.18.0.1"), htons(sport), Ip("198.18.0.2"), htons(80));
  }

  // An established stream with a large window and a receive queue.
  tcp_stream* Established(uint16_t sport = 5000) {
    tcp_stream* s = NewStream(sport);
    EXPECT_NE(s, nullptr);
    // Skips the handshake. The SYN took sequence number iss, so data starts at iss + 1, and
    // snd_una equal to snd_nxt means nothing is in flight. Windows of 1 MiB exceed the 64 KiB send
    // buffer, so they do not limit the sender until a test lowers them.
    s->state = TCP_ST_ESTABLISHED;
    s->snd_nxt = s->sndvar->iss + 1;
    s->sndvar->snd_una = s->snd_nxt;
    s->sndvar->peer_wnd = 1 << 20;
    s->sndvar->cwnd = 1 << 20;
    s->rcv_nxt = 7000;
    s->rcvvar->rcvq = zsock_rcv_queue_init(&mgr_, 7000, 65536);
    return s;
  }

  void Write(tcp_stream* s, size_t len) {
    Bytes data(len);
    // The value depends on the offset modulo 256, so a single byte shows where a segment's data
    // came from: byte 1449 is 1449 * 7 = 10143, stored as 159.
    for (size_t i = 0; i < len; i++) data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(queue_snd_buf_merge_copy(s->sndvar->sndq, data.data(), static_cast<uint32_t>(len), 0, 1, 1448),
              static_cast<int>(len));
  }

  std::vector<Segment> Sent() {
    std::vector<Segment> out;
    for (rte_mbuf* m : Recorder::sent) out.push_back(Parse(m));
    return out;
  }

  ustk_sender* Sender() { return &mgr_.tcp->n_sender[0]; }

  static inline rte_mempool* data_pool_ = nullptr;
  static inline rte_mempool* payload_pool_ = nullptr;
  static inline rte_mempool* snd_seg_pool_ = nullptr;
  static inline rte_mempool* rcv_seg_pool_ = nullptr;
  static inline int counter_ = 0;
  rte_mempool* saved_[5] = {};
  std::string root_;
  uint16_t queues_[1] = {0};
  thread_context ctx_{};
  ustk_manager mgr_{};
  dpdk_module_func module_{};
  // Milliseconds, held still so that timestamps and intervals come out exact; tests subtract
  // several hundred from it without wrapping.
  uint32_t cur_ts_ = 100000;
  SyslogCapture log_;
};

}  // namespace
}  // namespace quarn::tarn::tcpstack
