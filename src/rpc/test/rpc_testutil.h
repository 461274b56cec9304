// Helpers of the RPC runtime's tests: an echo service steered by its requests, a latch, and a raw
// TCP peer that speaks bytes instead of the runtime (to send hand-made frames and read replies).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "echo_test.pb.h"
#include "rpc/endpoint.h"
#include "rpc/iobuf.h"
#include "rpc_meta.pb.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace test {

// Sets a gflag for the scope of a test and restores it after. The runtime's threads read the flags
// while the test runs (atomic loads), so they are stored atomically too.
template <typename T>
struct FlagGuard {
  FlagGuard(T* flag, T value) : flag(flag), saved(__atomic_load_n(flag, __ATOMIC_RELAXED)) {
    __atomic_store_n(flag, value, __ATOMIC_RELAXED);
  }
  ~FlagGuard() { __atomic_store_n(flag, saved, __ATOMIC_RELAXED); }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;
  T* flag;
  T saved;
};

class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  void CountDown() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--count_ <= 0) cv_.notify_all();
  }
  // True when the count reached zero before the timeout.
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_;
};

// Echo: answers with the request's message; see echo_test.proto for the steering fields.
// Blocked: counts itself in `blocked_entered` and waits for `ReleaseBlocked`.
class EchoServiceImpl : public EchoService {
 public:
  void Echo(google::protobuf::RpcController* cntl, const EchoRequest* request, EchoResponse* response,
            google::protobuf::Closure* done) override;
  void Blocked(google::protobuf::RpcController* cntl, const EchoRequest* request, EchoResponse* response,
               google::protobuf::Closure* done) override;

  void ReleaseBlocked();
  // Waits until `n` Blocked calls have entered their handler.
  bool WaitBlockedEntered(int n);
  int blocked_entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return blocked_entered_;
  }

  std::atomic<int> echo_calls{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_entered_ = 0;
  bool released_ = false;
};

// A blocking TCP client or accepted connection over a plain descriptor.
class RawConn {
 public:
  RawConn() = default;
  explicit RawConn(int fd) : fd_(fd) {}
  ~RawConn();
  RawConn(RawConn&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // From `local_ip` (a loopback address, as peers on other hosts) when given.
  bool Connect(const EndPoint& server, const char* local_ip = nullptr);
  bool SendAll(const std::string& bytes);
  // Reads exactly n bytes; false on EOF, error or timeout.
  bool ReadExactly(size_t n, std::string* out, int timeout_ms = 10000);
  // Reads one whole frame (header included).
  bool ReadFrame(std::string* frame, int timeout_ms = 10000);
  // True when the peer closed (EOF or reset) within the timeout, after discarding any bytes.
  bool WaitClosedByPeer(int timeout_ms = 10000);
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A listening socket on 127.0.0.1 with an ephemeral port, accepting by hand.
class RawListener {
 public:
  RawListener();
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  EndPoint endpoint() const { return endpoint_; }
  // Waits for one connection; fd -1 on timeout.
  RawConn Accept(int timeout_ms = 10000);

 private:
  int fd_ = -1;
  EndPoint endpoint_;
};

// The bytes of one "PRPC" frame: header, the serialized meta, then body.
std::string MakeRpcFrame(const RpcMeta& meta, const std::string& body);
// Splits a whole frame read by RawConn::ReadFrame; false when it is not a PRPC frame with a good meta.
bool ParseRpcFrame(const std::string& frame, RpcMeta* meta, std::string* body);
// A port on 127.0.0.1 where nothing listens (bound once, then released).
EndPoint UnusedEndpoint();
// Upper-case hexadecimal, for readable byte comparisons.
std::string HexEncode(const std::string& bytes);
// Compresses (decompresses) `in` in the format of RpcMeta.compress_type 1 (snappy), 2 (gzip) or 3
// (zlib) with the compression libraries themselves, as a peer would: an outside view of the runtime's
// bodies. False when the library refuses.
bool LibraryCompress(int compress_type, const std::string& in, std::string* out);
bool LibraryDecompress(int compress_type, const std::string& in, std::string* out);

}  // namespace test
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
