// Helpers shared by the transport library's tests: a log capture, operations tables that stand in for the
// transports, good YvInit options, a fixture tree for /proc and /sys, and a fixture that owns one context.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "network/transport/internal.h"

namespace quarn::tarn::transport::testutil {

// Takes every log line of the library (threshold trace) while it lives; restores the default handler and
// the threshold it found.
class LogCapture {
 public:
  struct Line {
    int level;
    std::string file;
    int line;
    std::string function;
    std::string text;
  };
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const;
  // How many lines have exactly this text.
  int Count(const std::string& text) const;
  bool Contains(const std::string& fragment) const;
  void Clear();

 private:
  static int Handler(const char* function, const char* file, int line, int level, const char* format,
                     va_list args);
  mutable std::mutex mu_;
  std::vector<Line> lines_;
  int old_level_;
};

// Operations tables for the four type ids that record init_ctx/exit_ctx and answer what a test asks. The
// TCP types (2, 3) also have socket contexts; every type takes control-message parts and memory windows.
// Calls of those slots are recorded as text, in order, from whichever thread makes them.
class FakeTransports {
 public:
  FakeTransports();
  ~FakeTransports();  // removes every installed table
  FakeTransports(const FakeTransports&) = delete;
  FakeTransports& operator=(const FakeTransports&) = delete;

  void Install(int type);  // the table for YvInit
  void FailInit(int type, int code) { init_result_[type] = code; }
  int init_calls(int type) const { return init_calls_[type]; }
  int exit_calls(int type) const { return exit_calls_[type]; }
  const yv_transport_ops* ops(int type) const { return &ops_[type]; }

  void FailSockCtx(int type) { sock_ctx_result_[type] = -1; }
  // reg_mr fails from this window index on (-1: never).
  void FailRegMrFrom(int type, int window) { reg_mr_fail_from_[type] = window; }
  // The records setup_msg writes into this side's load-balance messages.
  void SetLbRecords(int type, const std::string& records);
  // "create_sock_ctx 3", "destroy_sock_ctx 2", "process_msg 3 lb record 3 len 452", "process_msg 0 type 2",
  // "reg_mr 3 window 5", "dereg_mr 3", "create_channel 0 dev 1 domain 0 flag 0 id 2", "destroy_channel 3 id
  // 0", "post_send 0 id 0", "return_rx 0".
  std::vector<std::string> calls() const;
  void ClearCalls();
  // How many recorded calls start with this text.
  int CountCalls(const std::string& prefix) const;

  // ---- channels and the data path -----------------------------------------------------------------
  // RDMA types make one channel per create_channel; TCP types make one channel (the head's transport byte
  // is the primary flag) and fill every (local worker, remote worker) entry of the endpoint's block for
  // that flag with a set naming it. Channels live until the tables go; select_channel answers the set's
  // channel while it is connected.
  struct Created {
    yv_channel* ch;
    int type;
    int dev;  // -1: none
    int domain;
    int flag;
    bool destroyed;
  };
  std::vector<Created> Created_() const;
  // post_send answers these results in order, then 0.
  void PostResults(std::vector<int> results);
  // Moves a channel from init or disconnected to connected (or back to disconnected) as a transport does,
  // notifying the endpoint; gated: takes the control gate (false when the caller holds it).
  static void Connect(yv_channel* ch, bool gated = true);
  static void Disconnect(yv_channel* ch, bool gated = true);
  int live_cqs() const { return live_cqs_; }

 private:
  template <int T>
  static int InitCtx(yv_ctx* ctx);
  template <int T>
  static void ExitCtx(yv_ctx* ctx);
  template <int T>
  static int CreateSockCtx(yv_worker* worker, WorkerInitOptions* options);
  template <int T>
  static void DestroySockCtx(yv_worker* worker);
  template <int T>
  static int SetupMsg(yv_ctx* ctx, int msg_type, void* body, void* obj);
  template <int T>
  static int ProcessMsg(yv_ctx* ctx, int msg_type, void* body, void* obj, int type, int ch_type);
  template <int T>
  static int RegMr(yv_ctx* ctx, yv_mr* mr);
  template <int T>
  static int DeregMr(yv_ctx* ctx, yv_mr* mr);
  template <int T>
  static yv_channel* CreateChannel(yv_ctx* ctx, yv_dev* dev, yv_ep* ep, int domain, int flag);
  template <int T>
  static int DestroyChannel(yv_ctx* ctx, yv_channel* ch);
  template <int T>
  static yv_channel* SelectChannel(yv_ctx* ctx, yv_worker* worker, yv_ep* ep, void* set);
  template <int T>
  static int PostSend(yv_ctx* ctx, yv_worker* worker, yv_channel* ch, yv_send_desc* desc, BufVectorT* msg,
                      Mode* mode);
  template <int T>
  static int ReturnRx(yv_ctx* ctx, yv_worker* worker, yv_rx_desc* desc, BufVectorT* msg);
  static void* CreateCq(yv_ctx* ctx, yv_dev* dev, int domain);
  static void DestroyCq(yv_ctx* ctx, void* cq);
  template <int T>
  void Fill();
  void Record(std::string call);

  static FakeTransports* current_;
  std::array<yv_transport_ops, YV_TRANSPORT_NUM> ops_{};
  std::array<int, YV_TRANSPORT_NUM> init_result_{};
  std::array<int, YV_TRANSPORT_NUM> init_calls_{};
  std::array<int, YV_TRANSPORT_NUM> exit_calls_{};
  std::array<int, YV_TRANSPORT_NUM> sock_ctx_result_{};
  std::array<int, YV_TRANSPORT_NUM> reg_mr_fail_from_{-1, -1, -1, -1};
  std::array<std::string, YV_TRANSPORT_NUM> lb_records_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<Created> created_;
  std::vector<std::unique_ptr<yv_channel>> channels_;
  std::vector<int> post_results_;
  size_t post_next_ = 0;
  std::atomic<int> live_cqs_{0};
};

// Two workers, a normal client domain and a normal server domain (io_depth 1024), one address 127.0.0.1,
// the given transport mask; the mask the network layer passes with transport, domains and addresses.
InitOptions GoodOptions(uint8_t transport);
constexpr uint32_t kGoodMask = YV_OPT_WORKER_NUM | YV_OPT_DOMAINS | YV_OPT_TRANSPORT | YV_OPT_IP_ADDR_NUM |
                               YV_OPT_IP_ADDR | YV_OPT_ULEX_CPU | YV_OPT_ULEX_INIT_DPDK;

// A directory tree standing in for / below /proc and /sys; removed with the object.
class SysTree {
 public:
  SysTree();
  ~SysTree();
  SysTree(const SysTree&) = delete;
  SysTree& operator=(const SysTree&) = delete;
  const std::string& root() const { return root_; }
  // Writes root + path (parents created).
  void Write(const std::string& path, const std::string& content);

 private:
  std::string root_;
};

// A cpuinfo head with the given MHz text and flags line.
std::string CpuInfo(const std::string& mhz, const std::string& flags);

// Quiet, fast contexts: captures the log, points /proc at a fixture with an invariant 2.4 GHz counter, sets
// the counter rate (no calibration spin), offers a POSIX table; tears down any context left at the end.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // YvInit with GoodOptions(transport) after installing the fake tables of the mask's types.
  int InitWith(uint8_t transport);
  // Holds the control gate until TearDown, so that the connection thread's periodic work (clock refresh,
  // deferred frees, endpoint ticks) stays out of a test that drives those parts itself.
  void PauseConnectionThread();
  // Gives the gate back early (a teardown that needs it before ContextTest's).
  void ResumeConnectionThread();
  // Stops the library clock at its present reading: from then on only the calls below move it, so the
  // intervals a test checks are intervals of that clock however long its steps take for real. TearDown lets
  // it run again.
  void FreezeClock();
  // Stops the library clock at ns (a monotonic reading) / moves the stopped clock on by ns.
  void SetFrozenClock(int64_t ns);
  void AdvanceClock(int64_t ns) { SetFrozenClock(frozen_ns_ + ns); }
  // The stopped clock's reading; 0 while it runs.
  int64_t frozen_ns() const { return frozen_ns_; }

  LogCapture log_;
  FakeTransports fakes_;
  SysTree sys_;

 private:
  bool gate_held_ = false;
  int64_t frozen_ns_ = 0;
};

// ---- control connections as a raw TCP peer sees them ---------------------------------------------------

// A blocking TCP socket of a test: a client of 127.0.0.1:port, or one end a RawListener accepted.
class RawPeer {
 public:
  // rcvbuf > 0 shrinks the receive buffer before connecting (a peer that takes little).
  explicit RawPeer(uint16_t port, int rcvbuf = 0);
  explicit RawPeer(int fd) : fd_(fd) {}
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  uint16_t local_port() const;
  bool Send(const std::string& bytes);
  // Exactly n bytes within timeout_ms; fewer (what arrived) on timeout or when the peer closes.
  std::string Read(size_t n, int timeout_ms = 3000);
  // What has arrived, without waiting.
  std::string ReadAvailable();
  // True once the other side has closed (a read gives end of stream or a reset) within timeout_ms.
  bool WaitClosed(int timeout_ms = 3000);
  void Reset();  // closes with a reset instead of a FIN
  void Close();

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A listening socket on 127.0.0.1 with a kernel-chosen port.
class RawListener {
 public:
  RawListener();
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  uint16_t port() const { return port_; }
  // The next connection, or nullptr after timeout_ms.
  std::unique_ptr<RawPeer> Accept(int timeout_ms = 3000);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port nothing listens on (bound once, then released).
uint16_t RefusedPort();

// Control messages, little-endian, as the peers write them.
std::string CtrlHeader(uint32_t type, uint32_t total, const char magic[8] = "KWSTACK");
// A load-balance message: transport type, domains, devices, workers, transport mask, then the records.
std::string CtrlLb(uint8_t transport_type, uint8_t domains, uint8_t devs, uint8_t workers, uint16_t mask,
                   const std::string& records = "");
// A transport record of the given type and total length (header included), filled with the type byte.
std::string CtrlRecord(uint8_t type, uint16_t len);
// A channel message (negotiation, reset, not found) for channel id and kind, with its body.
std::string CtrlChannel(uint32_t type, uint8_t id, uint8_t kind, const std::string& body = "");
std::string CtrlKeepAlive(uint32_t total = 16);
uint32_t Le32(const std::string& bytes, size_t offset);
uint16_t Le16(const std::string& bytes, size_t offset);

// A context with its connection thread, seen from outside: a loopback server, endpoints to it, and what the
// library reported through accept and status callbacks. The accept callback registers the status callback
// on every accepted handle at once.
class EndpointTest : public ContextTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // InitWith(transport) and the context.
  void Init(uint8_t transport = YV_TRANSPORT_POSIX_MASK);
  void Init(const InitOptions& options, uint32_t mask);
  // StartServer on 127.0.0.1:port with the given server worker count; the port it listens on (0: the kernel
  // chooses).
  uint16_t StartLoopbackServer(int server_workers = 0, uint16_t port = 0);
  uint64_t Open(uint16_t port, uint16_t shared = 1, uint16_t mask = YV_TRANSPORT_POSIX_MASK);
  static EntityAddrT Loopback(uint16_t port);

  std::vector<uint64_t> Accepted() const;
  // The statuses reported for one handle, in order.
  std::vector<int> Statuses(uint64_t conn) const;
  // Polls pred (at 1 ms intervals) until it holds or timeout_ms pass.
  static bool WaitFor(const std::function<bool()>& pred, int timeout_ms = 5000);
  // Returns once the connection thread has run at least one whole pass after the call. A stopped clock
  // (FreezeClock) moves on by a microsecond, the library clock's unit, before each pass it waits for, so that
  // the end of a pass shows; no more.
  void WaitPasses();
  // Runs f under the shared side of the control gate, where endpoints hold still.
  template <typename F>
  auto Gated(F f) {
    rpc_read_lock();
    auto result = f();
    rpc_read_unlock();
    return result;
  }
  uint32_t StateOf(uint64_t conn);
  // The accepted handle whose peer is this raw peer, or 0.
  uint64_t HandleOf(const RawPeer& peer);
  // The handle's endpoint is out of the endpoint table (it may already be freed).
  bool Released(uint64_t conn);

  yv_ctx* ctx_ = nullptr;
  std::atomic<int> accept_register_failures_{0};

 private:
  static int OnAccept(uint64_t conn, void* unused, int zero, void* user);
  static int OnStatus(void* user, uint64_t conn, int status);
  mutable std::mutex mu_;
  std::vector<uint64_t> accepted_;
  std::vector<std::pair<uint64_t, int>> statuses_;
  // A handle is an address, which a later endpoint may have again: statuses count from its last accept.
  std::map<uint64_t, size_t> accepted_at_;
};

// Options for RDMA-shaped contexts: `devs` addresses 127.0.0.1.., `workers` workers and three domains: client
// normal (0), client high (1), server normal (2), io_depth 1024 each.
InitOptions RdmaOptions(uint8_t transport, int devs, int workers);

// A context whose endpoints this side opens to a raw peer that negotiates as told: the load balancer's and
// the data path's view of real endpoints without a second context.
class NegotiatedTest : public EndpointTest {
 protected:
  void TearDown() override;
  // Opens an endpoint of the transport type to a raw peer, reads its load-balance message and answers with
  // the peer's devices, workers and transport mask; returns once the endpoint has its channels.
  uint64_t OpenNegotiated(uint8_t type, uint8_t peer_devs, uint8_t peer_workers, uint16_t peer_mask);
  // Takes the endpoint's next control connection from the raw listener (its first, or the one it makes
  // after a reset) and negotiates it the same way; true once the endpoint has its channels.
  bool Negotiate(uint64_t conn, uint8_t type, uint8_t peer_devs, uint8_t peer_workers, uint16_t peer_mask);
  yv_ep* Ep(uint64_t conn) { return yv_ep_from_handle(ctx_, conn); }
  // The channels the fakes made for one endpoint, in creation order.
  std::vector<yv_channel*> ChannelsOf(uint64_t conn, int type) const;

  RawListener listener_;
  std::vector<std::unique_ptr<RawPeer>> peers_;
};

}  // namespace quarn::tarn::transport::testutil
