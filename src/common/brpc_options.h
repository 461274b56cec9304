// BrpcOptions: the one place where client libraries push process-wide settings into the RPC runtime.
// The runtime reads its tunables from gflags, so every setting is applied by setting the flag by name
// ("bthread_concurrency", "socket_max_unwritten_bytes", "health_check_interval", "bvar_dump_interval",
// defined by src/rpc).
//
// Threading: meant for start-up code; nothing here locks. Setting a flag relies on gflags' own locking.
#pragma once

#include <cstdint>
#include <string>

namespace quarn {
namespace tarn {
namespace common {

class Configs;

// One process-wide object (GetInstance), zero-filled at program load and never reset. Flags set here
// keep their values for the life of the process; later calls overwrite them.
class BrpcOptions {
 public:
  static BrpcOptions* GetInstance();

  BrpcOptions(const BrpcOptions&) = delete;
  BrpcOptions& operator=(const BrpcOptions&) = delete;

  // Each setter sets its flag to the argument's decimal text when the argument is above 0, and does
  // nothing otherwise. A value the flag rejects passes silently.
  void SetClientThreadNum(int32_t thread_num);
  void SetSocketMaxUnwrittenBytes(int64_t bytes);
  void SetHealthCheckInterval(int32_t seconds);

  // Applies the process's configuration file (ProcessConfigPath(); the object's sections) to `configs`,
  // keeps its connect_timeout_ms and timeout_ms, and sets "bvar_dump_interval" when that key is above 0.
  // Returns 0, or 11203 (read config failed) after a warning when the file is malformed, holds a value
  // that does not parse, or was named explicitly and cannot be read. Fields stored before the failure
  // keep their new values.
  int SetBrpcOption(Configs& configs);
  // SetBrpcOption on a fresh configuration object of module `name`.
  int LoadBrpcOption(const std::string& name);

  int32_t connect_timeout_ms() const { return connect_timeout_ms_; }
  int32_t timeout_ms() const { return timeout_ms_; }
  // Always false: nothing sets it; the chunk client copies it into its own options.
  bool reserved_flag() const { return reserved_flag_; }

 private:
  constexpr BrpcOptions() = default;

  int32_t connect_timeout_ms_ = 0;
  int32_t timeout_ms_ = 0;
  bool reserved_flag_ = false;
};

}  // namespace common
}  // namespace tarn
}  // namespace quarn
