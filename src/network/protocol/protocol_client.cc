// The per-thread performance recorder.
#include "network/protocol/protocol_client.h"

#include <pthread.h>

#include <memory>
#include <string>

namespace quarn {
namespace tarn {
namespace network {

namespace {
constexpr int32_t kPerfFirstId = 0;
constexpr int32_t kPerfEndId = 15;
constexpr size_t kPerfPointCount = 14;

thread_local std::unique_ptr<common::PerfLogger> tls_perf_logger;
}  // namespace

common::PerfLogger& perf_logger() {
  if (tls_perf_logger == nullptr) {
    tls_perf_logger = std::make_unique<common::PerfLogger>(
        std::to_string(static_cast<uint64_t>(pthread_self())), kPerfFirstId, kPerfEndId, kPerfPointCount);
  }
  return *tls_perf_logger;
}

bool perf_logger_created() { return tls_perf_logger != nullptr; }

}  // namespace network
}  // namespace tarn
}  // namespace quarn
