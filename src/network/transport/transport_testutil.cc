#include "network/transport/transport_testutil.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace quarn::tarn::transport::testutil {

namespace {
LogCapture* g_capture = nullptr;
}  // namespace

LogCapture::LogCapture() : old_level_(GetNetLogLevels()) {
  g_capture = this;
  SetNetLogHandler(&LogCapture::Handler);
  SetNetLogLevels(YV_LOG_TRACE);
  EnableNetLog(true);
}

LogCapture::~LogCapture() {
  SetNetLogHandler(&NetLogHandlerStdOut);
  SetNetLogLevels(old_level_);
  g_capture = nullptr;
}

int LogCapture::Handler(const char* function, const char* file, int line, int level, const char* format,
                        va_list args) {
  char text[4096];
  vsnprintf(text, sizeof(text), format, args);
  if (g_capture == nullptr) return 0;
  std::lock_guard<std::mutex> lock(g_capture->mu_);
  g_capture->lines_.push_back(Line{level, file, line, function, text});
  return 0;
}

std::vector<LogCapture::Line> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

int LogCapture::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const Line& l : lines_) n += l.text == text ? 1 : 0;
  return n;
}

bool LogCapture::Contains(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Line& l : lines_)
    if (l.text.find(fragment) != std::string::npos) return true;
  return false;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

FakeTransports* FakeTransports::current_ = nullptr;

template <int T>
int FakeTransports::InitCtx(yv_ctx*) {
  current_->init_calls_[T]++;
  return current_->init_result_[T];
}

template <int T>
void FakeTransports::ExitCtx(yv_ctx*) {
  current_->exit_calls_[T]++;
}

template <int T>
int FakeTransports::CreateSockCtx(yv_worker*, WorkerInitOptions*) {
  current_->Record("create_sock_ctx " + std::to_string(T));
  return current_->sock_ctx_result_[T];
}

template <int T>
void FakeTransports::DestroySockCtx(yv_worker*) {
  current_->Record("destroy_sock_ctx " + std::to_string(T));
}

template <int T>
int FakeTransports::SetupMsg(yv_ctx*, int msg_type, void* body, void*) {
  if (msg_type != YV_CTRL_LB) return 0;
  std::lock_guard<std::mutex> lock(current_->mu_);
  const std::string& records = current_->lb_records_[T];
  memcpy(body, records.data(), records.size());
  return static_cast<int>(records.size());
}

template <int T>
int FakeTransports::ProcessMsg(yv_ctx*, int msg_type, void* body, void*, int, int) {
  std::string call = "process_msg " + std::to_string(T);
  if (msg_type == YV_CTRL_LB) {
    const auto* record = static_cast<const uint8_t*>(body);
    uint16_t len;
    memcpy(&len, record + 2, sizeof(len));
    call += " lb record " + std::to_string(record[0]) + " len " + std::to_string(len);
  } else {
    call += " type " + std::to_string(msg_type);
  }
  current_->Record(call);
  return 0;
}

template <int T>
int FakeTransports::RegMr(yv_ctx*, yv_mr* mr) {
  current_->Record("reg_mr " + std::to_string(T) + " window " + std::to_string(mr->od_idx));
  int from = current_->reg_mr_fail_from_[T];
  return from >= 0 && mr->od_idx >= static_cast<uint32_t>(from) ? -1 : 0;
}

template <int T>
void FakeTransports::Fill() {
  yv_transport_ops& o = ops_[T];
  o = yv_transport_ops{};
  o.type = static_cast<uint64_t>(T);
  o.init_ctx = &InitCtx<T>;
  o.exit_ctx = &ExitCtx<T>;
  o.setup_msg = &SetupMsg<T>;
  o.process_msg = &ProcessMsg<T>;
  o.reg_mr = &RegMr<T>;
  if (T == YV_TRANSPORT_ULEX || T == YV_TRANSPORT_POSIX) {
    o.create_sock_ctx = &CreateSockCtx<T>;
    o.destroy_sock_ctx = &DestroySockCtx<T>;
  }
}

FakeTransports::FakeTransports() {
  current_ = this;
  Fill<0>();
  Fill<1>();
  Fill<2>();
  Fill<3>();
}

void FakeTransports::SetLbRecords(int type, const std::string& records) {
  std::lock_guard<std::mutex> lock(mu_);
  lb_records_[type] = records;
}

void FakeTransports::Record(std::string call) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeTransports::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

void FakeTransports::ClearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

FakeTransports::~FakeTransports() {
  for (int t = 0; t < YV_TRANSPORT_NUM; t++) yv_transport_set_test_ops(t, nullptr);
  current_ = nullptr;
}

void FakeTransports::Install(int type) { yv_transport_set_test_ops(type, &ops_[type]); }

InitOptions GoodOptions(uint8_t transport) {
  InitOptions o{};
  o.worker_num = 2;
  o.domain_num = 2;
  o.domains[0] = yv_domain_opt_t{0, 0, YV_SERVICE_CLIENT, 0, 1024};
  o.domains[1] = yv_domain_opt_t{0, 0, YV_SERVICE_SERVER, 0, 1024};
  o.transport = transport;
  o.ip_addr_num = 1;
  inet_pton(AF_INET, "127.0.0.1", o.ip_addr[0]);
  o.cpu = "1";
  return o;
}

SysTree::SysTree() {
  char tmpl[] = "/tmp/yv_sys_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  root_ = dir != nullptr ? dir : "/nonexistent";
}

SysTree::~SysTree() {
  nftw(
      root_.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

void SysTree::Write(const std::string& path, const std::string& content) {
  std::string full = root_ + path;
  for (size_t pos = root_.size() + 1; (pos = full.find('/', pos)) != std::string::npos; pos++)
    mkdir(full.substr(0, pos).c_str(), 0755);
  std::ofstream(full) << content;
}

std::string CpuInfo(const std::string& mhz, const std::string& flags) {
  return "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU\ncpu MHz\t\t: " + mhz +
         "\ncache size\t: 1024 KB\nflags\t\t: " + flags + "\nbogomips\t: 4800.00\n\n";
}

void ContextTest::SetUp() {
  sys_.Write("/proc/cpuinfo", CpuInfo("2400.000", "fpu tsc constant_tsc nonstop_tsc sse2"));
  yv_set_sys_root(sys_.root().c_str());
  if (yv_perf_cycles_per_msec() == 0) yv_perf_clock_set_rate(2400000);
  yv_clock_set_test_offset_ns(0);
}

void ContextTest::TearDown() {
  if (gate_held_) rpc_write_unlock();
  gate_held_ = false;
  if (get_yv_ctx() != nullptr) YvExit();
  yv_set_sys_root("");
  yv_clock_set_test_offset_ns(0);
}

void ContextTest::PauseConnectionThread() {
  if (!gate_held_) rpc_write_lock();
  gate_held_ = true;
}

int ContextTest::InitWith(uint8_t transport) {
  for (int t = 0; t < YV_TRANSPORT_NUM; t++)
    if (transport & (1u << t)) fakes_.Install(t);
  InitOptions o = GoodOptions(transport);
  return YvInit(&o, kGoodMask);
}

// ---- raw peers ----------------------------------------------------------------------------------------

namespace {

sockaddr_in LoopbackAddr(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Waits up to timeout_ms for fd to become readable.
bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

RawPeer::RawPeer(uint16_t port, int rcvbuf) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  sockaddr_in a = LoopbackAddr(port);
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

RawPeer::~RawPeer() { Close(); }

uint16_t RawPeer::local_port() const {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool RawPeer::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string RawPeer::Read(size_t n, int timeout_ms) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(fd_, static_cast<int>(left.count()))) break;
    char buf[8192];
    ssize_t got = recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string RawPeer::ReadAvailable() {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t got = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

bool RawPeer::WaitClosed(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(fd_, static_cast<int>(left.count()))) return false;
    char buf[8192];
    ssize_t got = recv(fd_, buf, sizeof(buf), 0);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

void RawPeer::Reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  Close();
}

void RawPeer::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

RawListener::RawListener() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackAddr(0);
  socklen_t len = sizeof(a);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd_, 64) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port_ = ntohs(a.sin_port);
}

RawListener::~RawListener() {
  if (fd_ >= 0) close(fd_);
}

std::unique_ptr<RawPeer> RawListener::Accept(int timeout_ms) {
  if (!WaitReadable(fd_, timeout_ms)) return nullptr;
  int fd = accept(fd_, nullptr, nullptr);
  return fd < 0 ? nullptr : std::make_unique<RawPeer>(fd);
}

uint16_t RefusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackAddr(0);
  socklen_t len = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// ---- control messages ---------------------------------------------------------------------------------

namespace {

void Put16(std::string* s, size_t off, uint16_t v) { memcpy(&(*s)[off], &v, sizeof(v)); }
void Put32(std::string* s, size_t off, uint32_t v) { memcpy(&(*s)[off], &v, sizeof(v)); }

}  // namespace

std::string CtrlHeader(uint32_t type, uint32_t total, const char magic[8]) {
  std::string h(16, '\0');
  memcpy(&h[0], magic, 8);
  Put32(&h, 8, type);
  Put32(&h, 12, total);
  return h;
}

std::string CtrlLb(uint8_t transport_type, uint8_t domains, uint8_t devs, uint8_t workers, uint16_t mask,
                   const std::string& records) {
  std::string m = CtrlHeader(YV_CTRL_LB, static_cast<uint32_t>(24 + records.size())) + std::string(8, '\0');
  Put16(&m, 16, 8);
  Put16(&m, 18, mask);
  m[20] = static_cast<char>(transport_type);
  m[21] = static_cast<char>(domains);
  m[22] = static_cast<char>(devs);
  m[23] = static_cast<char>(workers);
  return m + records;
}

std::string CtrlRecord(uint8_t type, uint16_t len) {
  std::string r(len, static_cast<char>(type));
  if (len >= 4) {
    r[1] = 0;
    Put16(&r, 2, len);
  }
  return r;
}

std::string CtrlChannel(uint32_t type, uint8_t id, uint8_t kind, const std::string& body) {
  std::string m = CtrlHeader(type, static_cast<uint32_t>(24 + body.size())) + std::string(8, '\0');
  Put16(&m, 16, 8);
  m[19] = static_cast<char>(id);
  m[20] = static_cast<char>(kind);
  return m + body;
}

std::string CtrlKeepAlive(uint32_t total) {
  return CtrlHeader(YV_CTRL_KEEPALIVE, total) + std::string(total > 16 ? total - 16 : 0, 'k');
}

uint32_t Le32(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  if (offset + 4 <= bytes.size()) memcpy(&v, bytes.data() + offset, 4);
  return v;
}

uint16_t Le16(const std::string& bytes, size_t offset) {
  uint16_t v = 0;
  if (offset + 2 <= bytes.size()) memcpy(&v, bytes.data() + offset, 2);
  return v;
}

// ---- endpoints ----------------------------------------------------------------------------------------

void EndpointTest::SetUp() { ContextTest::SetUp(); }

void EndpointTest::TearDown() {
  ContextTest::TearDown();
  ctx_ = nullptr;
}

void EndpointTest::Init(uint8_t transport) {
  ASSERT_EQ(InitWith(transport), 0);
  ctx_ = get_yv_ctx();
}

void EndpointTest::Init(const InitOptions& options, uint32_t mask) {
  for (int t = 0; t < YV_TRANSPORT_NUM; t++)
    if (options.transport & (1u << t)) fakes_.Install(t);
  InitOptions o = options;
  ASSERT_EQ(YvInit(&o, mask), 0);
  ctx_ = get_yv_ctx();
}

EntityAddrT EndpointTest::Loopback(uint16_t port) {
  EntityAddrT a{};
  uint32_t ip = htonl(INADDR_LOOPBACK);
  memcpy(a.ip, &ip, sizeof(ip));
  a.port = htons(port);
  return a;
}

uint16_t EndpointTest::StartLoopbackServer(int server_workers, uint16_t port) {
  EntityAddrT a = Loopback(port);
  EXPECT_EQ(StartServer(&a, server_workers, &EndpointTest::OnAccept, this), 0);
  // Port 0 asked the kernel for one: the listening socket knows which.
  return Gated([&] {
    uint16_t port = 0;
    for (yv_list* p = ctx_->listen_eps.next; p != &ctx_->listen_eps; p = p->next) {
      sockaddr_in bound{};
      socklen_t len = sizeof(bound);
      getsockname(YV_CONTAINER_OF(p, yv_listen_ep, head.link)->head.fd, reinterpret_cast<sockaddr*>(&bound),
                  &len);
      port = ntohs(bound.sin_port);
    }
    return port;
  });
}

uint64_t EndpointTest::Open(uint16_t port, uint16_t shared, uint16_t mask) {
  EntityAddrT a = Loopback(port);
  ConnOptions o{shared, mask};
  return OpenConnection(&a, &o, &EndpointTest::OnStatus, this);
}

int EndpointTest::OnAccept(uint64_t conn, void*, int, void* user) {
  auto* self = static_cast<EndpointTest*>(user);
  if (RegisterConnStatusCallback(conn, &EndpointTest::OnStatus, self) != 0) self->accept_register_failures_++;
  std::lock_guard<std::mutex> lock(self->mu_);
  self->accepted_.push_back(conn);
  self->accepted_at_[conn] = self->statuses_.size();
  return 0;
}

int EndpointTest::OnStatus(void* user, uint64_t conn, int status) {
  auto* self = static_cast<EndpointTest*>(user);
  std::lock_guard<std::mutex> lock(self->mu_);
  self->statuses_.emplace_back(conn, status);
  return 0;
}

std::vector<uint64_t> EndpointTest::Accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

std::vector<int> EndpointTest::Statuses(uint64_t conn) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<int> out;
  auto since = accepted_at_.find(conn);
  for (size_t i = since != accepted_at_.end() ? since->second : 0; i < statuses_.size(); i++)
    if (statuses_[i].first == conn) out.push_back(statuses_[i].second);
  return out;
}

bool EndpointTest::WaitFor(const std::function<bool()>& pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void EndpointTest::WaitPasses() {
  // The library clock is refreshed at the end of every pass: the first refresh after the call may end a
  // pass that began before it, the refresh after that ends one that began after it.
  for (int i = 0; i < 2; i++) {
    uint64_t mark = yv_mono_ns() / 1000;
    ASSERT_TRUE(WaitFor([&] { return get_current_time(ctx_) >= mark; }));
  }
}

uint32_t EndpointTest::StateOf(uint64_t conn) {
  return Gated([&] {
    yv_ep* ep = yv_ep_from_handle(ctx_, conn);
    return ep != nullptr ? ep->state : 0xFFFFFFFFu;
  });
}

uint64_t EndpointTest::HandleOf(const RawPeer& peer) {
  std::vector<uint64_t> accepted = Accepted();
  uint16_t port = htons(peer.local_port());
  return Gated([&] {
    for (uint64_t h : accepted) {
      yv_ep* ep = yv_ep_from_handle(ctx_, h);
      if (ep != nullptr && ep->remote.sin_port == port) return h;
    }
    return uint64_t{0};
  });
}

bool EndpointTest::Released(uint64_t conn) {
  return Gated([&] { return yv_ep_from_handle(ctx_, conn) == nullptr; });
}

}  // namespace quarn::tarn::transport::testutil
