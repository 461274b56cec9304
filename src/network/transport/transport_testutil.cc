#include "network/transport/transport_testutil.h"

#include "network/transport/rdma_internal.h"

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
#include <new>
#include <thread>

namespace quarn::tarn::transport::testutil {

namespace {
// The log handler is a plain function with no user pointer, so it finds its object here; only one
// LogCapture may live at a time.
LogCapture* g_capture = nullptr;
}  // namespace

LogCapture::LogCapture() : old_level_(GetNetLogLevels()) {
  // Set before the handler is installed, so that the first line to arrive already finds its
  // object.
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
  // The arguments are formatted at once because a va_list is valid only during the call; text
  // beyond 4095 characters is cut.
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

// The table slots carry no pointer to their owner, so they all reach it through this one. A second
// FakeTransports alive at the same time would take over the calls of the first.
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

// Returns the number of bytes written into body, and 0 for message types other than load balance.
// The records are copied whole with no size check, so a test must choose records that fit the
// caller's buffer.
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
    // A record carries its type in byte 0 and its length in bytes 2 and 3, as CtrlRecord builds
    // it. CtrlRecord(3, 452) handed to type 3 is logged as "process_msg 3 lb record 3 len 452".
    // The length goes through memcpy because the record may be unaligned.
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
  // Recorded before the result is decided, so failed registrations show up in the calls too.
  current_->Record("reg_mr " + std::to_string(T) + " window " + std::to_string(mr->od_idx));
  int from = current_->reg_mr_fail_from_[T];
  // With a start of 5, windows 0 to 4 succeed and 5 onwards fail. The sign is tested first because
  // -1 cast to unsigned would become the largest index.
  return from >= 0 && mr->od_idx >= static_cast<uint32_t>(from) ? -1 : 0;
}

template <int T>
int FakeTransports::DeregMr(yv_ctx*, yv_mr*) {
  current_->Record("dereg_mr " + std::to_string(T));
  return 0;
}

namespace {
// What a TCP block entry of the fake transports holds.
struct FakeSet {
  yv_channel* ch;
};
}  // namespace

template <int T>
yv_channel* FakeTransports::CreateChannel(yv_ctx* ctx, yv_dev* dev, yv_ep* ep, int domain, int flag) {
  // The fakes own the channel: it moves into channels_ at the end and is freed only with this
  // object, so pointers held by tests stay valid after destroy_channel.
  auto owned = std::make_unique<yv_channel>();
  yv_channel* ch = owned.get();
  ch->dev = dev;
  ch->ep = ep;
  ch->ep_generation = yv_ep_generation(ep);
  ch->kind = T == YV_TRANSPORT_RC     ? YV_CH_RC
             : T == YV_TRANSPORT_XRC  ? YV_CH_XRC
             : T == YV_TRANSPORT_ULEX ? YV_CH_ULEX
                                      : YV_CH_POSIX;
  // The id is only read here; this slot does not advance next_ch_id.
  ch->id = ep->next_ch_id;
  ch->domain = static_cast<uint8_t>(domain);
  ch->tp_byte = static_cast<uint8_t>(flag);
  ch->state = YV_CH_STATE_INIT;
  ch->ops = &current_->ops_[T];
  // The device's index in the context's array, by pointer difference; -1 stands for a channel
  // without a device.
  int dev_idx = dev != nullptr ? static_cast<int>(dev - ctx->devs) : -1;
  if (T == YV_TRANSPORT_ULEX || T == YV_TRANSPORT_POSIX) {
    auto* data = static_cast<yv_lb_data*>(ep->lb_data);
    void** block = static_cast<void**>(flag != 0 ? data->primary : data->secondary);
    for (uint32_t w = 0; w < ctx->worker_num; w++)
      for (uint32_t r = 0; r < ep->remote_worker_num && r < YV_MAX_WORKERS; r++)
        block[w * YV_MAX_WORKERS + r] = new (malloc(sizeof(FakeSet))) FakeSet{ch};
  }
  // The list and its count change under one hold of the endpoint's lock, so that they agree for
  // whoever takes it.
  pthread_spin_lock(&ep->lock);
  yv_list_add_tail(&ep->channels, &ch->link);
  ep->channel_count++;
  pthread_spin_unlock(&ep->lock);
  // The load balancer's hook is optional and is told after the spin lock is released; true means a
  // channel was added, false in DestroyChannel that one went.
  if (ctx->lb != nullptr && ctx->lb->lb_channel_count != nullptr) ctx->lb->lb_channel_count(ctx, ch, true);
  current_->Record("create_channel " + std::to_string(T) + " dev " + std::to_string(dev_idx) + " domain " +
                   std::to_string(domain) + " flag " + std::to_string(flag) + " id " +
                   std::to_string(ch->id));
  // Taken only after Record has returned, since Record locks the same non-recursive mutex.
  std::lock_guard<std::mutex> lock(current_->mu_);
  current_->created_.push_back(Created{ch, T, dev_idx, domain, flag, false});
  current_->channels_.push_back(std::move(owned));
  return ch;
}

// Undoes the linking and the counts but keeps the memory: the entry in created_ is only marked
// destroyed, so a test can still look at the channel.
template <int T>
int FakeTransports::DestroyChannel(yv_ctx* ctx, yv_channel* ch) {
  yv_ep* ep = ch->ep;
  pthread_spin_lock(&ep->lock);
  yv_list_del(&ch->link);
  ep->channel_count--;
  pthread_spin_unlock(&ep->lock);
  if (ctx->lb != nullptr && ctx->lb->lb_channel_count != nullptr) ctx->lb->lb_channel_count(ctx, ch, false);
  current_->Record("destroy_channel " + std::to_string(T) + " id " + std::to_string(ch->id));
  std::lock_guard<std::mutex> lock(current_->mu_);
  for (Created& c : current_->created_)
    if (c.ch == ch) c.destroyed = true;
  return 0;
}

// The set must be an entry that CreateChannel put in the block. An empty entry, or a channel in
// any state but connected, gives nullptr.
template <int T>
yv_channel* FakeTransports::SelectChannel(yv_ctx*, yv_worker*, yv_ep*, void* set) {
  if (set == nullptr) return nullptr;
  yv_channel* ch = static_cast<FakeSet*>(set)->ch;
  return __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) == YV_CH_STATE_CONNECTED ? ch : nullptr;
}

template <int T>
int FakeTransports::PostSend(yv_ctx*, yv_worker*, yv_channel* ch, yv_send_desc*, BufVectorT*, Mode*) {
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(current_->mu_);
    if (current_->post_next_ < current_->post_results_.size())
      result = current_->post_results_[current_->post_next_++];
  }
  current_->Record("post_send " + std::to_string(T) + " id " + std::to_string(ch->id));
  return result;
}

template <int T>
int FakeTransports::ReturnRx(yv_ctx*, yv_worker*, yv_rx_desc*, BufVectorT*) {
  current_->Record("return_rx " + std::to_string(T));
  return 0;
}

void* FakeTransports::CreateCq(yv_ctx*, yv_dev*, int domain) {
  // One function fills both the send and the receive slot, so a pair of queues counts as two. The
  // count returns to 0 when every queue has been destroyed.
  current_->live_cqs_++;
  // Shaped like an RDMA CQ record without a transport table, which the RDMA pollers pass over.
  auto* cq = new yv_rdma_cq_t();
  cq->domain = static_cast<uint16_t>(domain);
  return cq;
}

void FakeTransports::DestroyCq(yv_ctx*, void* cq) {
  current_->live_cqs_--;
  delete static_cast<yv_rdma_cq_t*>(cq);
}

void FakeTransports::PostResults(std::vector<int> results) {
  std::lock_guard<std::mutex> lock(mu_);
  post_results_ = std::move(results);
  post_next_ = 0;
}

std::vector<FakeTransports::Created> FakeTransports::Created_() const {
  std::lock_guard<std::mutex> lock(mu_);
  return created_;
}

int FakeTransports::CountCalls(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  // rfind with position 0 can match only at the start, which makes this a prefix test. "post_send
  // 0 id 1" therefore also counts ids 10 to 19, and an empty prefix counts every call.
  for (const std::string& c : calls_) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

void FakeTransports::Connect(yv_channel* ch, bool gated) {
  if (gated) rpc_write_lock();
  // Read before channel_enter_state overwrites it, as the notification below needs the former
  // state.
  uint32_t old = ch->state;
  channel_enter_state(ch, YV_CH_STATE_CONNECTED);
  // A reconnect is reported as coming from INIT, not DISCONNECTED; other former states are passed
  // on as they are.
  channel_notify_state_change(ch, old == YV_CH_STATE_DISCONNECTED ? uint32_t{YV_CH_STATE_INIT} : old,
                              YV_CH_STATE_CONNECTED);
  if (gated) rpc_write_unlock();
}

// Reports CONNECTED as the former state without reading it, so call it on a connected channel.
void FakeTransports::Disconnect(yv_channel* ch, bool gated) {
  if (gated) rpc_write_lock();
  channel_enter_state(ch, YV_CH_STATE_DISCONNECTED);
  channel_notify_state_change(ch, YV_CH_STATE_CONNECTED, YV_CH_STATE_DISCONNECTED);
  if (gated) rpc_write_unlock();
}

template <int T>
void FakeTransports::Fill() {
  yv_transport_ops& o = ops_[T];
  // Starts from an empty table, so slots not assigned below stay null for that type.
  o = yv_transport_ops{};
  o.type = static_cast<uint64_t>(T);
  o.init_ctx = &InitCtx<T>;
  o.exit_ctx = &ExitCtx<T>;
  o.setup_msg = &SetupMsg<T>;
  o.process_msg = &ProcessMsg<T>;
  o.reg_mr = &RegMr<T>;
  o.dereg_mr = &DeregMr<T>;
  o.create_channel = &CreateChannel<T>;
  o.destroy_channel = &DestroyChannel<T>;
  o.post_send = &PostSend<T>;
  o.return_rx = &ReturnRx<T>;
  // Only the RDMA types get completion queue slots, and only the TCP types get select_channel and
  // socket contexts.
  if (T == YV_TRANSPORT_RC || T == YV_TRANSPORT_XRC) {
    o.create_tx_cq = &CreateCq;
    o.create_rx_cq = &CreateCq;
    o.destroy_tx_cq = &DestroyCq;
    o.destroy_rx_cq = &DestroyCq;
  }
  if (T == YV_TRANSPORT_ULEX || T == YV_TRANSPORT_POSIX) {
    o.select_channel = &SelectChannel<T>;
    o.create_sock_ctx = &CreateSockCtx<T>;
    o.destroy_sock_ctx = &DestroySockCtx<T>;
  }
}

FakeTransports::FakeTransports() {
  current_ = this;
  // T is a template argument and must be a constant, hence four calls and no loop. The tables are
  // only filled here; the library sees one after Install.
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
  // The tables go before current_ is cleared, since their slots dereference it and the tables
  // themselves live in this object. Types that were not installed are reset as well.
  for (int t = 0; t < YV_TRANSPORT_NUM; t++) yv_transport_set_test_ops(t, nullptr);
  current_ = nullptr;
}

// Hands out the address of a member, so this object must outlive every context that uses the
// table.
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
  // A writable array, because mkdtemp replaces the X characters in place. If it fails, the root
  // names a directory that should not exist, and Write then creates nothing there without
  // reporting it.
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
  // The search starts behind the slash that follows the root, so path must begin with one. For
  // "/proc/cpuinfo" the next slash found is the one after "proc", and only root + "/proc" is
  // created. A directory that already exists makes mkdir fail, which is ignored, so several files
  // can share one.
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
  // 2400000 cycles per millisecond is 2.4 GHz, the same rate as the 2400.000 MHz in the fixture. A
  // rate that is already set is kept.
  if (yv_perf_cycles_per_msec() == 0) yv_perf_clock_set_rate(2400000);
  // The clock settings are global to the process, so they are put back here and again in TearDown.
  yv_clock_set_test_offset_ns(0);
  yv_clock_freeze_test_ns(0);
}

void ContextTest::TearDown() {
  // The gate goes back before YvExit, so that the connection thread it held off can run while the
  // context ends. The fixture root and the clock are reset only after that.
  if (gate_held_) rpc_write_unlock();
  gate_held_ = false;
  if (get_yv_ctx() != nullptr) YvExit();
  yv_set_sys_root("");
  yv_clock_set_test_offset_ns(0);
  yv_clock_freeze_test_ns(0);
  frozen_ns_ = 0;
}

void ContextTest::FreezeClock() { SetFrozenClock(static_cast<int64_t>(yv_mono_ns())); }

// Keeps the fixture's copy in step with the library's clock, because AdvanceClock adds to the
// copy. A value of 0 lets the clock run again.
void ContextTest::SetFrozenClock(int64_t ns) {
  frozen_ns_ = ns;
  yv_clock_freeze_test_ns(ns);
}

void ContextTest::PauseConnectionThread() {
  // gate_held_ makes repeated calls harmless: the gate is taken once and given back once, by
  // ResumeConnectionThread or TearDown.
  if (!gate_held_) rpc_write_lock();
  gate_held_ = true;
}

void ContextTest::ResumeConnectionThread() {
  if (gate_held_) rpc_write_unlock();
  gate_held_ = false;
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
  // poll also reports a hang-up or an error this way, so true can mean that the next recv gives
  // end of stream or fails.
  return poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

RawPeer::RawPeer(uint16_t port, int rcvbuf) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  // Set before connect because TCP settles its window scale during the handshake.
  if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  sockaddr_in a = LoopbackAddr(port);
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

RawPeer::~RawPeer() { Close(); }

// The port in host byte order, or 0 if the socket is closed, since the zeroed address is then left
// as it was.
uint16_t RawPeer::local_port() const {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool RawPeer::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // A blocking send may take only part of the bytes, so the loop goes on from off. MSG_NOSIGNAL
    // turns a closed connection into a false result instead of a SIGPIPE that would end the test
    // process.
    ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string RawPeer::Read(size_t n, int timeout_ms) {
  std::string out;
  // One deadline covers the whole read, so data that trickles in does not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(fd_, static_cast<int>(left.count()))) break;
    char buf[8192];
    // Never asks for more than is still missing, so the next message stays in the socket: for n =
    // 10000 the requests are at most 8192 and then, if that came in full, 1808.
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
    // Nothing waiting, end of stream and an error all end the loop alike; use WaitClosed to learn
    // of a close.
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
    // Data that arrives before the close is read and thrown away, so read what matters first.
    char buf[8192];
    ssize_t got = recv(fd_, buf, sizeof(buf), 0);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

void RawPeer::Reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  Close();
}

void RawPeer::Close() {
  if (fd_ >= 0) close(fd_);
  // Marks the socket as closed, so the destructor does not close the same number again after Close
  // or Reset.
  fd_ = -1;
}

RawListener::RawListener() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackAddr(0);
  socklen_t len = sizeof(a);
  // Binding to port 0 lets the kernel choose, and getsockname overwrites the address with the
  // choice. If a step fails, port() stays 0.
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
  // fd must stay an int here: a uint16_t would pick the constructor that connects to a port. The
  // new peer owns the descriptor, and its connected() stays false because only the connecting
  // constructor sets it.
  return fd < 0 ? nullptr : std::make_unique<RawPeer>(fd);
}

// Binds without ever listening and reads the port before the close. The number is no longer
// reserved once this returns.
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

// Both helpers overwrite bytes in place, so the string must already reach past the field; memcpy
// allows any offset.
void Put16(std::string* s, size_t off, uint16_t v) { memcpy(&(*s)[off], &v, sizeof(v)); }
void Put32(std::string* s, size_t off, uint32_t v) { memcpy(&(*s)[off], &v, sizeof(v)); }

}  // namespace

std::string CtrlHeader(uint32_t type, uint32_t total, const char magic[8]) {
  // Bytes 0 to 7 hold the magic, 8 to 11 the type and 12 to 15 the total length, header included.
  // The default magic is seven characters and its terminating zero, so a magic passed in must
  // supply eight bytes too.
  std::string h(16, '\0');
  memcpy(&h[0], magic, 8);
  Put32(&h, 8, type);
  Put32(&h, 12, total);
  return h;
}

std::string CtrlLb(uint8_t transport_type, uint8_t domains, uint8_t devs, uint8_t workers, uint16_t mask,
                   const std::string& records) {
  // The header's 16 bytes and 8 fixed ones come before the records, so one record of 452 bytes
  // gives a total of 476.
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
  // The four-byte record head is written only where it fits; shorter records are type bytes alone.
  // CtrlRecord(3, 6) gives the bytes 3, 0, 6, 0, 3, 3.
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
  // A total of 20 adds four filler bytes. A total below 16 still yields a full 16-byte header that
  // declares the smaller number.
  return CtrlHeader(YV_CTRL_KEEPALIVE, total) + std::string(total > 16 ? total - 16 : 0, 'k');
}

// Gives 0 when the bytes end before the field does, which looks the same as a stored 0; check the
// length where that matters.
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
  // The context is ended first; ctx_ would point to a context that is gone, so it is cleared
  // after.
  ContextTest::TearDown();
  ctx_ = nullptr;
}

void EndpointTest::Init(uint8_t transport) {
  // A failed ASSERT leaves only this function, not the test that called it, and ctx_ then stays
  // null.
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
  // The port is stored in network byte order, while callers pass it in host order.
  a.port = htons(port);
  return a;
}

uint16_t EndpointTest::StartLoopbackServer(int server_workers, uint16_t port) {
  EntityAddrT a = Loopback(port);
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
  EXPECT_EQ(StartServer(&a, server_workers, &EndpointTest::OnAccept, this), 0);
  // Port 0 asked the kernel for one: the listening socket knows which.
  return Gated([&] {
    uint16_t port = 0;
    // The walk keeps the port of the last listening endpoint in the list, and gives 0 if there is
    // none.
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
  // Done before mu_ is taken, because OnStatus locks the same mutex and would deadlock if it were
  // called during the registration.
  if (RegisterConnStatusCallback(conn, &EndpointTest::OnStatus, self) != 0) self->accept_register_failures_++;
  std::lock_guard<std::mutex> lock(self->mu_);
  self->accepted_.push_back(conn);
  // Remembers where this life of the handle begins: with three statuses already stored, Statuses
  // reads from index 3 and leaves out those of an earlier endpoint at the same address.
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
  // A handle that was opened here and never accepted has no start mark, so its statuses count from
  // the first.
  for (size_t i = since != accepted_at_.end() ? since->second : 0; i < statuses_.size(); i++)
    if (statuses_[i].first == conn) out.push_back(statuses_[i].second);
  return out;
}

bool EndpointTest::WaitFor(const std::function<bool()>& pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The predicate runs before the deadline is looked at, so it is tried at least once even with a
  // timeout of 0.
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
    // 1000 ns is one unit of the library time compared below. With the clock stopped at 5000000 ns
    // it moves to 5001000 and the mark becomes 5001, which a cached time of 5000 reaches only
    // through a new refresh.
    if (frozen_ns() != 0) AdvanceClock(1000);
    uint64_t mark = yv_mono_ns() / 1000;
    ASSERT_TRUE(WaitFor([&] { return get_current_time(ctx_) >= mark; }));
  }
}

uint32_t EndpointTest::StateOf(uint64_t conn) {
  return Gated([&] {
    yv_ep* ep = yv_ep_from_handle(ctx_, conn);
    // All bits set marks a handle without an endpoint, to tell it from a state.
    return ep != nullptr ? ep->state : 0xFFFFFFFFu;
  });
}

uint64_t EndpointTest::HandleOf(const RawPeer& peer) {
  // Copied before the gate is taken, so mu_ and the gate are not held together.
  std::vector<uint64_t> accepted = Accepted();
  // Converted back to network order to compare with sin_port as stored. Over loopback the peer's
  // local port is the endpoint's remote port.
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

InitOptions RdmaOptions(uint8_t transport, int devs, int workers) {
  InitOptions o = GoodOptions(transport);
  o.worker_num = static_cast<uint32_t>(workers);
  o.ip_addr_num = static_cast<uint32_t>(devs);
  for (int i = 0; i < devs; i++) {
    std::string ip = "127.0.0." + std::to_string(i + 1);
    inet_pton(AF_INET, ip.c_str(), o.ip_addr[i]);
  }
  o.domain_num = 3;
  o.domains[0] = yv_domain_opt_t{0, 0, YV_SERVICE_CLIENT, 0, 1024};
  o.domains[1] = yv_domain_opt_t{1, 0, YV_SERVICE_CLIENT, 0, 1024};
  o.domains[2] = yv_domain_opt_t{0, 0, YV_SERVICE_SERVER, 0, 1024};
  return o;
}

void NegotiatedTest::TearDown() {
  // The context ends while the peers' sockets are still open, so their closing does not disturb
  // the endpoints first.
  EndpointTest::TearDown();
  peers_.clear();
}

uint64_t NegotiatedTest::OpenNegotiated(uint8_t type, uint8_t peer_devs, uint8_t peer_workers,
                                        uint16_t peer_mask) {
  // The mask offers only the requested type: type 3 gives 8.
  uint64_t conn = Open(listener_.port(), 0, static_cast<uint16_t>(1u << type));
  EXPECT_NE(conn, 0u);
  return Negotiate(conn, type, peer_devs, peer_workers, peer_mask) ? conn : 0;
}

bool NegotiatedTest::Negotiate(uint64_t conn, uint8_t type, uint8_t peer_devs, uint8_t peer_workers,
                               uint16_t peer_mask) {
  std::unique_ptr<RawPeer> peer = listener_.Accept();
  EXPECT_NE(peer, nullptr);
  if (peer == nullptr) return false;
  std::string head = peer->Read(16);
  // The total at offset 12 counts the 16 bytes already read, so only the rest is fetched.
  std::string lb = peer->Read(Le32(head, 12) - 16);
  // Byte 5 of the rest is byte 21 of the message, where CtrlLb puts the domain count. The answer
  // repeats this side's own count.
  uint8_t domains = static_cast<uint8_t>(lb.size() >= 6 ? lb[5] : 0);
  EXPECT_TRUE(peer->Send(CtrlLb(type, domains, peer_devs, peer_workers, peer_mask)));
  const bool negotiated =
      WaitFor([&] { return Gated([&] { return Ep(conn) != nullptr && Ep(conn)->lb_data != nullptr; }); });
  EXPECT_TRUE(negotiated);
  // Kept even when negotiation failed: destroying the peer would close the control connection.
  peers_.push_back(std::move(peer));
  return negotiated;
}

std::vector<yv_channel*> NegotiatedTest::ChannelsOf(uint64_t conn, int type) const {
  std::vector<yv_channel*> out;
  // A handle is the endpoint's address, so the pointers are compared without touching the
  // endpoint, which may be gone. Destroyed channels are included.
  for (const FakeTransports::Created& c : fakes_.Created_())
    if (c.type == type && reinterpret_cast<uint64_t>(c.ch->ep) == conn) out.push_back(c.ch);
  return out;
}

}  // namespace quarn::tarn::transport::testutil
