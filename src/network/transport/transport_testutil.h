// Helpers shared by the transport library's tests: a log capture, operations tables that stand in for the
// transports, good YvInit options, a fixture tree for /proc and /sys, and a fixture that owns one context.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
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

// Operations tables for the four type ids that record init_ctx/exit_ctx and answer what a test asks.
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

 private:
  template <int T>
  static int InitCtx(yv_ctx* ctx);
  template <int T>
  static void ExitCtx(yv_ctx* ctx);
  static FakeTransports* current_;
  std::array<yv_transport_ops, YV_TRANSPORT_NUM> ops_{};
  std::array<int, YV_TRANSPORT_NUM> init_result_{};
  std::array<int, YV_TRANSPORT_NUM> init_calls_{};
  std::array<int, YV_TRANSPORT_NUM> exit_calls_{};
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

  LogCapture log_;
  FakeTransports fakes_;
  SysTree sys_;

 private:
  bool gate_held_ = false;
};

}  // namespace quarn::tarn::transport::testutil
