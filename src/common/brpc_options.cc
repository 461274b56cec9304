// Process-wide settings pushed into the RPC runtime's gflags.
#include "common/brpc_options.h"

#include <exception>

#include <gflags/gflags.h>

#include "common/configs.h"
#include "common/error.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {

namespace {

void SetFlagIfPositive(const char* flag, int64_t value) {
  if (value > 0) gflags::SetCommandLineOption(flag, std::to_string(value).c_str());
}

}  // namespace

BrpcOptions* BrpcOptions::GetInstance() {
  // The constexpr constructor makes this constant-initialised: zero-filled at load, usable from any
  // static initialiser, and trivially destructible.
  static BrpcOptions instance;
  return &instance;
}

void BrpcOptions::SetClientThreadNum(int32_t thread_num) { SetFlagIfPositive("bthread_concurrency", thread_num); }

void BrpcOptions::SetSocketMaxUnwrittenBytes(int64_t bytes) {
  SetFlagIfPositive("socket_max_unwritten_bytes", bytes);
}

void BrpcOptions::SetHealthCheckInterval(int32_t seconds) { SetFlagIfPositive("health_check_interval", seconds); }

int BrpcOptions::SetBrpcOption(Configs& configs) {
  try {
    configs.ReadConfFile(ProcessConfigPath());
    connect_timeout_ms_ = static_cast<int32_t>(configs.connect_timeout_ms);
    timeout_ms_ = static_cast<int32_t>(configs.timeout_ms);
    SetFlagIfPositive("bvar_dump_interval", configs.bvar_dump_interval);
    return 0;
  } catch (const std::exception& e) {
    TARN_LOG(common_logger, warning) << "load options from config failed: " << e.what();
    return error::kReadConfigFailed;
  }
}

int BrpcOptions::LoadBrpcOption(const std::string& name) {
  Configs configs(name);
  return SetBrpcOption(configs);
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
