// Leader observation of the etcd election object: one Observe stream per observed name, its
// receivers, and the replacement of failed streams with a growing pause.
//
// Per name the ElectionObserve record lives as long as the election; its streams come and go. A stream
// has at most one read posted, and the next read is posted only after every receiver has returned,
// so deliveries of one name never overlap and keep etcd's order. A failed read or start ends in
// ObserveRetry, which schedules the next stream; nothing but the destruction of the election ends an
// observation.
#include <algorithm>
#include <utility>

#include "common/assertion.h"
#include "common/coordinator/etcd/etcd_election.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "common/sync_point.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {

// One Observe stream; the reader lives in memory owned by the context (in the base).
struct EtcdElection::ObserveStream : public EtcdStream {
  std::unique_ptr<grpc::ClientAsyncReader<v3electionpb::LeaderResponse>> reader;
  v3electionpb::LeaderResponse response;  // the one posted read fills it
  grpc::Status status;                    // filled by Finish
  std::atomic<bool> finish_posted{false};
};

// The observation of one name: its receivers and its run of failures.
class EtcdElection::ElectionObserve {
 public:
  explicit ElectionObserve(std::string name) : name_(std::move(name)) {}
  ElectionObserve(const ElectionObserve&) = delete;
  ElectionObserve& operator=(const ElectionObserve&) = delete;

  const std::string& name() const { return name_; }

  void AddReceiver(const std::vector<Receiver>& receivers) {
    TARN_LOG(coordinator_logger, info)
        << "receivers size:" << receivers.size() << ",this:" << static_cast<const void*>(this);
    std::lock_guard<std::mutex> lock(mutex_);
    receivers_pending_.insert(receivers_pending_.end(), receivers.begin(), receivers.end());
  }

  // Calls every receiver in registration order, each with its own copy. A receiver added during a
  // delivery hears the next one.
  void CallReceiver(const LeaderResult& result) {
    std::lock_guard<std::recursive_mutex> delivery(delivery_mutex_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      receivers_read_.insert(receivers_read_.end(), receivers_pending_.begin(), receivers_pending_.end());
      receivers_pending_.clear();
    }
    TARN_ASSERT(!receivers_read_.empty());
    const std::vector<Receiver> receivers = receivers_read_;
    for (const Receiver& receiver : receivers) receiver(result);
  }

  // A delivery ends a run of failures.
  void ResetFailures() {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_ = 0;
  }

  // Counts one failure in a row; the count sets the pause before the next stream.
  int CountFailure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++failures_;
  }

 private:
  const std::string name_;

  // Serialises deliveries; receivers_read_ belongs to the delivering thread.
  std::recursive_mutex delivery_mutex_;
  std::vector<Receiver> receivers_read_;

  std::mutex mutex_;
  // Protected by mutex_.
  std::vector<Receiver> receivers_pending_;
  int failures_ = 0;
};

Error EtcdElection::Observe(const std::string& name, const Receiver& receiver) {
  return Observe(name, std::vector<Receiver>{receiver});
}

Error EtcdElection::Observe(const std::string& name, const std::vector<Receiver>& receivers) {
  if (stop_.load()) {
    TARN_LOG(coordinator_logger, info)
        << "is_stop=" << stop_.load() << " this=" << static_cast<const void*>(this);
    return Error(-1, "Observe already stop.");
  }
  if (receivers.empty() ||
      std::any_of(receivers.begin(), receivers.end(), [](const Receiver& r) { return !r; })) {
    return Error(-1, "Observe needs a receiver.");
  }
  auto fresh = std::make_shared<ElectionObserve>(name);
  fresh->AddReceiver(receivers);
  const bool inserted = observes_.uprase_fn(
      name,
      [&receivers](std::shared_ptr<ElectionObserve>& existing) {
        existing->AddReceiver(receivers);
        return false;
      },
      fresh);
  // An observed name: the receivers hear from the next announcement on.
  if (!inserted) return Error();

  auto started = std::make_shared<future::Promise<Error>>();
  future::Future<Error> start = started->GetFuture();
  StartObserveStream(fresh, started);
  if (OnCompletionThread()) return Error();
  Error error;
  try {
    error = start.Get();
  } catch (const std::exception& e) {
    error = Error(-1, e.what());
  }
  if (error) {
    TARN_LOG(coordinator_logger, error) << "AsyncObserve failed: name=" << name
                                        << " this=" << static_cast<const void*>(this) << " err=" << error;
  } else {
    TARN_LOG(coordinator_logger, info)
        << "AsyncObserve success: name=" << name << " this=" << static_cast<const void*>(this);
  }
  return error;
}

void EtcdElection::StartObserveStream(const std::shared_ptr<ElectionObserve>& observe,
                                      const StartPromise& started) {
  if (stop_.load()) {
    if (started) started->SetResult(Error(-1, "Observe already stop."));
    return;
  }
  auto stream = std::make_shared<ObserveStream>();
  streams_->Add(stream.get());
  Error error = AddTokenToContextRetry<3>(auth_token_, stream->context());
  if (error) {
    if (started) started->SetResult(error);
    ObserveRetry(observe, error);
    return;
  }
  v3electionpb::LeaderRequest request;
  request.set_name(observe->name());
  TARN_LOG(coordinator_logger, info) << "AsyncObserve create stream: name=" << observe->name()
                                     << " stop=" << stop_.load() << " this=" << static_cast<const void*>(this)
                                     << " send";
  const bool posted = PostStreamOp(
      call_window_.get(),
      [this, observe, stream, started] {
        Dispatch([this, observe, stream, started] { OnObserveStarted(observe, stream, started); });
      },
      [this, observe, stream, started] {
        Dispatch([this, observe, stream, started] { OnObserveStartFailed(observe, stream, started); });
      },
      [&](void* tag) { stream->reader->StartCall(tag); },
      // Before the opening is registered: its handler posts the stream's reads on it.
      [&] {
        stream->reader = call_window_->stub()->PrepareAsyncObserve(stream->context(), request, call_window_->cq());
      });
  if (!posted && started) started->SetResult(Error(-1, "Observe already stop."));
}

void EtcdElection::OnObserveStarted(const std::shared_ptr<ElectionObserve>& observe,
                                    const std::shared_ptr<ObserveStream>& stream,
                                    const StartPromise& started) {
  TARN_LOG(coordinator_logger, warning) << "AsyncObserve create stream success, name:" << observe->name();
  if (started) started->SetResult(Error());
  if (!stop_.load()) PostObserveRead(observe, stream);
}

void EtcdElection::OnObserveStartFailed(const std::shared_ptr<ElectionObserve>& observe,
                                        const std::shared_ptr<ObserveStream>& stream,
                                        const StartPromise& started) {
  TARN_LOG(coordinator_logger, warning) << "AsyncObserve create stream failed: name=" << observe->name();
  Error error(2, "grpc cq not ok.");
  if (started) started->SetResult(error);
  // The status, when there is one, is only for the log; the retry does not wait for it.
  PostObserveFinish(observe, stream, false);
  ObserveRetry(observe, error);
}

void EtcdElection::PostObserveRead(const std::shared_ptr<ElectionObserve>& observe,
                                   const std::shared_ptr<ObserveStream>& stream) {
  PostStreamOp(
      call_window_.get(),
      [this, observe, stream] { Dispatch([this, observe, stream] { OnObserveRead(observe, stream); }); },
      [this, observe, stream] {
        Dispatch([this, observe, stream] { PostObserveFinish(observe, stream, true); });
      },
      [&](void* tag) { stream->reader->Read(&stream->response, tag); });
}

void EtcdElection::OnObserveRead(const std::shared_ptr<ElectionObserve>& observe,
                                 const std::shared_ptr<ObserveStream>& stream) {
  LeaderResult result = util::FromEtcd(stream->response);
  TARN_LOG(coordinator_logger, info) << "name: " << observe->name() << ", err: " << result.error
                                     << ", key: " << result.kv.key.string()
                                     << ", value: " << result.kv.value.string()
                                     << ", lease: " << result.kv.lease;
  observe->ResetFailures();
  observe->CallReceiver(result);
  stream->response.Clear();
  if (!stop_.load()) PostObserveRead(observe, stream);
}

void EtcdElection::PostObserveFinish(const std::shared_ptr<ElectionObserve>& observe,
                                     const std::shared_ptr<ObserveStream>& stream, bool retry_after) {
  // After a failed start Finish only collects the status for the log (the retry is on its way); after
  // a failed read the status says why, and the retry follows it.
  if (stream->finish_posted.exchange(true)) return;
  auto done = [this, observe, stream, retry_after] {
    Dispatch([this, observe, stream, retry_after] {
      const grpc::Status& status = stream->status;
      TARN_LOG(coordinator_logger, warning)
          << "name=" << observe->name() << " stream ended, code:" << static_cast<int>(status.error_code())
          << " msg:" << status.error_message();
      if (!retry_after) return;
      ObserveRetry(observe, status.ok()
                                ? Error(-1, "observe stream ended by the server")
                                : Error(static_cast<int>(status.error_code()), status.error_message()));
    });
  };
  PostStreamOp(call_window_.get(), done, done,
               [&](void* tag) { stream->reader->Finish(&stream->status, tag); });
}

void EtcdElection::ObserveRetry(const std::shared_ptr<ElectionObserve>& observe, const Error& error) {
  TARN_LOG(coordinator_logger, warning) << "name=" << observe->name() << " err=" << error;
  if (stop_.load()) return;
  TARN_SYNC_POINT("EtcdElection::ObserveRetry");
  // Receivers never hear an error: they know only leaders, and a receiver that stops when the value
  // is not its own would stop on an empty one. The failure is in the log above.
  const int failures = observe->CountFailure();
  const std::chrono::milliseconds pause = ReplacementPause(failures, kObserveFirstPause, kObserveMaxPause);
  TARN_LOG(coordinator_logger, info) << "name=" << observe->name() << " retry in " << pause.count()
                                     << "ms, failures:" << failures;
  call_window_->ScheduleAfter(
      pause, [this, observe] { Dispatch([this, observe] { StartObserveStream(observe, nullptr); }); }, [] {});
}

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
