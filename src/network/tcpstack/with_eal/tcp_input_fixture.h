// The TCP input test fixture: crafted segments from the peer 198.18.0.2 go through ProcessTCPPacket into the
// engine fixture's core; replies are read back from the recording I/O module. Shared by the input, timer and
// socket API tests.
#pragma once
#include "network/tcpstack/memory_mgt.h"
#include "network/tcpstack/socket.h"
#include "network/tcpstack/tcp_in.h"
#include "network/tcpstack/tcp_timer.h"
#include "network/tcpstack/with_eal/tcp_engine_fixture.h"

namespace quarn::tarn::tcpstack {
namespace {

// One segment as the peer sends it (host byte order; addresses as strings).
struct In {
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = TCP_FLAG_ACK;
  uint16_t window = 65535;
  Bytes options;
  Bytes payload;
  uint16_t sport = 80;    // the peer's port
  uint16_t dport = 5000;  // ours
  const char* daddr = "198.18.0.1";
  int doff = -1;          // data offset override (words)
  int ip_len = -1;        // bytes after the IP header override
  uint64_t ol_flags = 0;  // receive checksum verdict of the NIC
  bool bad_checksum = false;
};

Bytes Ts(uint32_t val, uint32_t ecr) {
  Bytes o = {1, 1, 8, 10};
  for (uint32_t v : {val, ecr}) {
    for (int i = 3; i >= 0; i--) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return o;
}

// The options of a Linux SYN: MSS, SACK permitted, timestamps, window scale.
Bytes SynOpts(uint16_t mss, int wscale, uint32_t ts_val) {
  Bytes o = {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss), 4, 2};
  Bytes t = Ts(ts_val, 0);
  o.insert(o.end(), t.begin() + 2, t.end());
  if (wscale >= 0) o.insert(o.end(), {1, 3, 3, static_cast<uint8_t>(wscale)});
  while (o.size() % 4) o.push_back(0);
  return o;
}

class TcpInputTest : public TcpEngineTest {
 protected:
  static void SetUpTestSuite() {
    TcpEngineTest::SetUpTestSuite();
    if (in_pool_ == nullptr) in_pool_ = rte_pktmbuf_pool_create("in_rx", 255, 0, 0, 2048, SOCKET_ID_ANY);
    ASSERT_NE(in_pool_, nullptr);
  }

  void SetUp() override {
    TcpEngineTest::SetUp();
    CONFIG.tcp_timewait = 1000;
    CONFIG.tcp_timeout = 0;
    tcp_init_cwnd = 1;
    tcp_max_syn_retry = 7;
  }

  void TearDown() override {
    TearDownListeners();
    TcpEngineTest::TearDown();
  }

  void TearDownListeners() {
    for (listen_ctx* l : listeners_) {
      phtcp_listener_key key;
      phtcp_listener_key_make(&key, l->bound_addr, l->bound_port);
      phtcp_flow_remove_listener(&mgr_, &key);
      DestroyStreamQueue(l->acceptq);
      delete l;
    }
    listeners_.clear();
  }

  listen_ctx* Listen(uint16_t port, int backlog = 4, const char* addr = "198.18.0.1") {
    auto* l = new listen_ctx{};
    l->backlog = backlog;
    l->acceptq = CreateStreamQueue(backlog);
    l->bound_addr = Ip(addr);
    l->bound_port = htons(port);
    phtcp_listener_key key;
    phtcp_listener_key_make(&key, l->bound_addr, l->bound_port);
    EXPECT_EQ(phtcp_flow_insert_listener(&mgr_, &key, l), 0);
    listeners_.push_back(l);
    return l;
  }

  // Builds the IPv4 packet of `in` and hands it to TCP input; the packet is freed afterwards, as the
  // receive path does.
  void Feed(const In& in, uint32_t now = 0) {
    rte_mbuf* m = rte_pktmbuf_alloc(in_pool_);
    ASSERT_NE(m, nullptr);
    size_t optlen = in.options.size();
    size_t tcp_len = 20 + optlen + in.payload.size();
    auto* iph = reinterpret_cast<rte_ipv4_hdr*>(rte_pktmbuf_append(m, static_cast<uint16_t>(20 + tcp_len)));
    ASSERT_NE(iph, nullptr);
    memset(iph, 0, 20 + tcp_len);
    iph->version_ihl = 0x45;
    iph->total_length = htons(static_cast<uint16_t>(20 + tcp_len));
    iph->next_proto_id = IPPROTO_TCP;
    iph->src_addr = Ip("198.18.0.2");
    iph->dst_addr = Ip(in.daddr);
    auto* th = reinterpret_cast<rte_tcp_hdr*>(iph + 1);
    th->src_port = htons(in.sport);
    th->dst_port = htons(in.dport);
    th->sent_seq = htonl(in.seq);
    th->recv_ack = htonl(in.ack);
    th->tcp_flags = in.flags;
    th->rx_win = htons(in.window);
    int doff = in.doff >= 0 ? in.doff : static_cast<int>((20 + optlen) / 4);
    th->data_off = static_cast<uint8_t>(doff << 4);
    if (optlen > 0) memcpy(reinterpret_cast<uint8_t*>(th + 1), in.options.data(), optlen);
    if (!in.payload.empty()) memcpy(reinterpret_cast<uint8_t*>(th + 1) + optlen, in.payload.data(), in.payload.size());
    th->cksum = TCPCalcChecksum(th, static_cast<uint16_t>(tcp_len), iph->src_addr, iph->dst_addr);
    if (in.bad_checksum) th->cksum ^= 0x0101;
    m->ol_flags = in.ol_flags;
    int len = in.ip_len >= 0 ? in.ip_len : static_cast<int>(tcp_len);
    ProcessTCPPacket(&mgr_, now != 0 ? now : cur_ts_, 0, m, iph, len);
    rte_pktmbuf_free(m);
  }

  void Flush(uint32_t now = 0) {
    WriteTCPControlList(&mgr_, Sender(), now != 0 ? now : cur_ts_, 64);
    WriteTCPACKList(&mgr_, Sender(), now != 0 ? now : cur_ts_, 64);
    WriteTCPDataList(&mgr_, Sender(), now != 0 ? now : cur_ts_, 64);
  }

  tcp_stream* Find(uint16_t our_port, uint16_t peer_port = 80) {
    phtcp_flow_key key;
    phtcp_flow_key_make(&key, Ip("198.18.0.2"), Ip("198.18.0.1"), htons(peer_port), htons(our_port));
    return phtcp_flow_lookup_establish(&mgr_, &key);
  }

  // A passive open completed by the peer: SYN (Linux options unless given), our SYN/ACK, the peer's ACK.
  tcp_stream* Accept(uint16_t port, uint32_t peer_isn = 1000, Bytes syn_opts = SynOpts(1460, 7, 5000)) {
    Feed({.seq = peer_isn, .flags = TCP_FLAG_SYN, .options = syn_opts, .dport = port});
    tcp_stream* s = Find(port);
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return nullptr;
    Flush();
    Recorder::Clear();
    Feed({.seq = peer_isn + 1, .ack = s->sndvar->iss + 1, .options = Ts(5001, cur_ts_), .dport = port});
    return s;
  }

  static inline rte_mempool* in_pool_ = nullptr;
  std::vector<listen_ctx*> listeners_;
  ustk_socket_entry socket_{};  // stands for an application socket
};
}  // namespace
}  // namespace quarn::tarn::tcpstack
