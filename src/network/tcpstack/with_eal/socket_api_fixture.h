// The socket API fixture: the input fixture's core with a socket table, reached through a context of CPU 0;
// the peer's segments fed through TCP input, the loop's steps run by hand with explicit times. Shared by the
// socket API and event polling tests.
#pragma once

#include <sys/ioctl.h>

#include <functional>

#include "network/tcpstack/api.h"
#include "network/tcpstack/eventpoll.h"
#include "network/tcpstack/phbuf.h"
#include "network/tcpstack/with_eal/tcp_input_fixture.h"

namespace quarn::tarn::tcpstack {
namespace {

class SocketApiTest : public TcpInputTest {
 protected:
  static void SetUpTestSuite() {
    TcpInputTest::SetUpTestSuite();
    // Received payloads must lie in a registered packet pool for the receive queue to keep them.
    if (phbuf_get_mem_cnt() <= 0) {
      ASSERT_EQ(phtcp_phbuf_init(1ULL << 30, nullptr), 0);
    }
    if (rx_pool_ == nullptr) rx_pool_ = phtcp_phbuf_mempool_create("api_rx", 255, USTK_RX_JUMBO_MBUF_SIZE, 0);
    ASSERT_NE(rx_pool_, nullptr);
  }

  void SetUp() override {
    TcpInputTest::SetUp();
    saved_in_pool_ = in_pool_;
    in_pool_ = rx_pool_;
    ASSERT_EQ(ustk_socket_table_init(&mgr_, CONFIG.max_concurrency), 0);
    mgr_.ep_map = static_cast<ustk_epoll**>(calloc(CONFIG.max_concurrency, sizeof(ustk_epoll*)));
    mgr_.ep_min = CONFIG.max_concurrency;
    mgr_.ep_max = 0;
    ustk_epoll_attach_engine();
    saved_ustk_ = g_ustk[0];
    saved_pctx_ = g_pctx[0];
    g_ustk[0] = &mgr_;
    g_pctx[0] = &ctx_;
    mctx_.cpu = 0;
    mctx_.queues = queues_;
    mctx_.queue_cnt = 1;
  }
  void TearDown() override {
    ustk_close_remaining_sockets(&mctx_);  // as the core's teardown does
    TearDownListeners();
    DestroyAll();
    ustk_socket_table_fini(&mgr_);
    free(mgr_.ep_map);
    mgr_.ep_map = nullptr;
    g_ustk[0] = saved_ustk_;
    g_pctx[0] = saved_pctx_;
    in_pool_ = saved_in_pool_;
    TcpInputTest::TearDown();
  }

  static sockaddr_in Addr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = Ip(ip);
    return a;
  }

  int Socket(int type = SOCK_STREAM) { return ustk_socket(&mctx_, AF_INET, type, 0); }

  // A listening socket on 198.18.0.1:port.
  int Listener(uint16_t port, int backlog = 4) {
    int id = Socket();
    sockaddr_in a = Addr("198.18.0.1", port);
    EXPECT_EQ(ustk_bind(&mctx_, id, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(ustk_listen(&mctx_, id, backlog), 0);
    return id;
  }

  // An accepted socket whose peer completed the handshake from port 80.
  int Accepted(uint16_t port = 5000) {
    int l = Listener(port);
    Accept(port);
    return ustk_accept(&mctx_, l, nullptr, nullptr);
  }

  // A non-blocking connect from 198.18.0.1:5000 to the peer's port 80: the socket and its SYN_SENT stream.
  int Connecting() {
    int id = Socket();
    EXPECT_EQ(ustk_setsock_nonblock(&mctx_, id), 0);
    sockaddr_in me = Addr("198.18.0.1", 5000), peer = Addr("198.18.0.2", 80);
    EXPECT_EQ(ustk_bind(&mctx_, id, reinterpret_cast<sockaddr*>(&me), sizeof(me)), 0);
    errno = 0;
    EXPECT_EQ(ustk_connect(&mctx_, id, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)), -1);
    EXPECT_EQ(errno, EINPROGRESS);
    return id;
  }

  ustk_socket_entry* Entry(int id) { return &mgr_.smap->entries[id]; }

  // The loop's request step and output at time t.
  void Loop(uint32_t t) {
    HandleApplicationCalls(&mgr_, t);
    Flush(t);
  }

  int SoError(int id, int* value) {
    socklen_t len = sizeof(*value);
    return ustk_getsockopt(&mctx_, id, SOL_SOCKET, SO_ERROR, value, &len);
  }

  static inline rte_mempool* rx_pool_ = nullptr;
  rte_mempool* saved_in_pool_ = nullptr;
  ustk_context mctx_{};
  ustk_manager* saved_ustk_ = nullptr;
  thread_context* saved_pctx_ = nullptr;
};

}  // namespace
}  // namespace quarn::tarn::tcpstack
