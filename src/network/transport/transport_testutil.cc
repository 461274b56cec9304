#include "network/transport/transport_testutil.h"

#include <arpa/inet.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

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

FakeTransports::FakeTransports() {
  current_ = this;
  ops_[0] = yv_transport_ops{};
  ops_[0].init_ctx = &InitCtx<0>;
  ops_[0].exit_ctx = &ExitCtx<0>;
  ops_[1].init_ctx = &InitCtx<1>;
  ops_[1].exit_ctx = &ExitCtx<1>;
  ops_[2].init_ctx = &InitCtx<2>;
  ops_[2].exit_ctx = &ExitCtx<2>;
  ops_[3].init_ctx = &InitCtx<3>;
  ops_[3].exit_ctx = &ExitCtx<3>;
  for (int t = 0; t < YV_TRANSPORT_NUM; t++) ops_[t].type = static_cast<uint64_t>(t);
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

}  // namespace quarn::tarn::transport::testutil
