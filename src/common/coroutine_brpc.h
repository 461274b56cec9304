// BRPCCallCoroutineBase: one method of a generated protobuf service stub called as a coroutine. The
// body gets a channel, lets the subclass fill the request, issues the call asynchronously and suspends
// until the call's completion has resumed it on its own thread; no thread waits while the call is in
// flight. The coroutine's result is one code: what DealRespons left in ret_ on success, 11301 ("BRPC
// No Method") when the peer has no such method, 12308 ("connect fail") for every other failure (no
// channel, no connection, time-out), or the environment's refusal code when the completion could not
// be handed to the coroutine's thread.
//
// Threading: constructor, body and destructor run on the environment's thread. The only work done on
// an RPC worker thread is the completion's hand-over through CoroutineEnv::AsyncResume; the
// controller, request and response are read on the environment's thread only after the RPC runtime is
// done with them.
//
// Lifetime: always owned by a std::shared_ptr and started through CoroutineBase::Call or
// Collector::AddTarget; each object makes one call. While the call is in flight the completion
// closure holds the coroutine, and with it the controller and messages that the runtime writes.
#pragma once

#include <google/protobuf/service.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/coroutine.h"
#include "common/error.h"
#include "errno.pb.h"
#include "rpc/channel.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coroutine {

namespace internal {

// The stub class and the message types of a generic-service stub method.
template <typename MethodPtr>
struct StubMethodTraits;

template <typename StubT, typename RequestT, typename ResponseT>
struct StubMethodTraits<void (StubT::*)(google::protobuf::RpcController*, const RequestT*, ResponseT*,
                                        google::protobuf::Closure*)> {
  using Stub = StubT;
  using Request = RequestT;
  using Response = ResponseT;
};

}  // namespace internal

// Instantiated with the stub method, e.g.
//   class CoQuery : public BRPCCallCoroutineBase<&example::QueryService_Stub::Query> { ... };
// A subclass supplies SetRequestParam, DealRespons and GetChannel and may override OnBRPCFailed.
template <auto kMethod, typename MethodPtr = decltype(kMethod)>
class BRPCCallCoroutineBase : public CoroutineBase {
  using Traits = internal::StubMethodTraits<MethodPtr>;

 public:
  using Stub = typename Traits::Stub;
  using Request = typename Traits::Request;
  using Response = typename Traits::Response;

  // While a call is in flight, how often the coroutine's thread looks for a completion that its
  // environment refused to queue.
  static constexpr unsigned kCompletionCheckMs = 100;

  // `timeout_s` and `max_retry` of 0 or less leave the channel's settings in force.
  explicit BRPCCallCoroutineBase(const std::string& addr, int32_t timeout_s = -1, int32_t max_retry = -1)
      : addr_(addr), timeout_s_(timeout_s), max_retry_(max_retry), ret_(0) {
    cntl_.set_log_id(GenLogId());
  }
  ~BRPCCallCoroutineBase() override = default;

  int CoEntry(std::weak_ptr<CoroutineBase> self) override;

  // Called after a failed call, once ret_ holds the failure code; may change ret_.
  virtual void OnBRPCFailed() {}
  virtual void SetRequestParam(Request* request) = 0;
  // Reads a successful response and stores the outcome in ret_.
  virtual void DealRespons(Response* response) = 0;
  // An empty pointer means that no channel could be had.
  virtual std::shared_ptr<rpc::Channel> GetChannel(const std::string& addr) = 0;

  // Hands the resumption to the coroutine's environment; its Run code.
  int AsyncResume(std::shared_ptr<CoroutineBase> self, unsigned sign) {
    return env()->AsyncResume(std::move(self), sign);
  }

  // 0, 1, 2 ... per stub method, in the order of construction.
  static uint64_t GenLogId() { return log_id_counter_.fetch_add(1, std::memory_order_relaxed); }

 protected:
  rpc::Controller cntl_;
  std::string addr_;
  int32_t timeout_s_;
  int32_t max_retry_;
  int32_t ret_;
  Request request_;
  Response response_;

 public:
  // Set by whoever creates the coroutine, before starting it: a missing channel is then not logged
  // (fan-outs to every master expect most of them to be unreachable).
  bool silent_channel_failure_ = false;

 private:
  // The completion closure, on an RPC worker thread.
  void OnCallDone(std::shared_ptr<CoroutineBase> self, unsigned sign);
  // On the environment's thread while the call is in flight.
  void WatchCompletion(unsigned sign);
  void CheckCompletion(unsigned sign);

  // A refused hand-over: the closure parks its reference here, then publishes the code (release);
  // the coroutine's thread reads the reference only after it has seen the code (acquire).
  std::shared_ptr<CoroutineBase> parked_self_;
  std::atomic<int> refused_code_{0};

  static inline std::atomic<uint64_t> log_id_counter_{0};
};

template <auto kMethod, typename MethodPtr>
int BRPCCallCoroutineBase<kMethod, MethodPtr>::CoEntry(std::weak_ptr<CoroutineBase> /*self*/) {
  const unsigned sign = GetSign();
  std::shared_ptr<rpc::Channel> channel = GetChannel(addr_);
  if (channel == nullptr) {
    if (!silent_channel_failure_) {
      TARN_LOG(common_logger, warning) << "Failed to get BRPC Channel for addr=" << addr_ << ".";
    }
    return error::kCcConnectFail;
  }
  google::protobuf::Closure* done = rpc::NewCallback(
      this, &BRPCCallCoroutineBase::OnCallDone, shared_from_this(), sign);
  SetRequestParam(&request_);
  if (max_retry_ > 0) cntl_.set_max_retry(max_retry_);
  if (timeout_s_ > 0) cntl_.set_timeout_ms(static_cast<int64_t>(timeout_s_) * 1000);
  Stub stub(channel.get());
  (stub.*kMethod)(&cntl_, &request_, &response_, done);
  WatchCompletion(sign);
  Suspend(sign);

  int refused = refused_code_.load(std::memory_order_acquire);
  if (refused != 0) {
    TARN_LOG(common_logger, error) << "BRPC call completed but its resumption was refused, code=" << refused
                                   << ", err=" << cntl_.ErrorText();
    ret_ = refused;
    OnBRPCFailed();
    return ret_;
  }
  if (cntl_.Failed()) {
    TARN_LOG(common_logger, error) << "Send BRPC Request failed! err=" << cntl_.ErrorText();
    ret_ = cntl_.ErrorCode() == rpc::ENOMETHOD ? error::kBrpcNoMethod : error::kCcConnectFail;
    OnBRPCFailed();
    return ret_;
  }
  DealRespons(&response_);
  return ret_;
}

template <auto kMethod, typename MethodPtr>
void BRPCCallCoroutineBase<kMethod, MethodPtr>::OnCallDone(std::shared_ptr<CoroutineBase> self,
                                                           unsigned sign) {
  int ret = AsyncResume(self, sign);
  if (ret != 0) {
    // The coroutine's thread finds the code on its next completion check and resumes the coroutine
    // itself; until then this reference keeps the coroutine alive.
    parked_self_ = std::move(self);
    refused_code_.store(ret, std::memory_order_release);
  }
}

template <auto kMethod, typename MethodPtr>
void BRPCCallCoroutineBase<kMethod, MethodPtr>::WatchCompletion(unsigned sign) {
  // A weak reference: a call that completes normally must not be kept alive by its watch.
  std::weak_ptr<CoroutineBase> weak = weak_from_this();
  env()->AddTimer(
      [weak, sign] {
        std::shared_ptr<CoroutineBase> self = weak.lock();
        if (self != nullptr) static_cast<BRPCCallCoroutineBase*>(self.get())->CheckCompletion(sign);
      },
      kCompletionCheckMs);
}

template <auto kMethod, typename MethodPtr>
void BRPCCallCoroutineBase<kMethod, MethodPtr>::CheckCompletion(unsigned sign) {
  if (state() != kSuspended || this->sign() != sign) return;  // already resumed
  if (refused_code_.load(std::memory_order_acquire) == 0) {
    WatchCompletion(sign);
    return;
  }
  std::shared_ptr<CoroutineBase> parked = std::move(parked_self_);
  Resume(sign);
}

}  // namespace coroutine
}  // namespace common
}  // namespace tarn
}  // namespace quarn
