// The etcd watcher: one Watch stream for all watches, its write queue, response routing, and the
// reopening of a broken stream with every watch resumed where its deliveries ended.
//
// Locking: mutex_ guards the watch table, the current stream and its state, and each stream's write
// queue. It is never held while a callback runs, while the token is fetched or while a caller waits;
// the completion thread takes it only briefly, so it never waits for a caller that waits for it.
#include "common/coordinator/etcd/etcd_watch.h"

#include <algorithm>
#include <utility>

#include "common/assertion.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "common/error.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {

namespace {

Error NotSupport() { return Error(-1, "Not Support"); }

}  // namespace

// One registered watch.
struct EtcdWatcher::WatchClient {
  int64_t watch_id = 0;
  std::vector<OpOption> options;
  WatchCallback callback;
  Slice<unsigned char> key;
  Op op;                        // the watch as the caller asked for it
  bool explicit_start = false;  // the caller named a start revision
  // The last revision whose events have all been delivered, or the revision at which etcd created the
  // watch; 0 before either is known.
  int64_t revision = 0;
  // The history the watch followed is gone: etcd's side is being cancelled and created again from
  // etcd's current revision, and the callback hears of the reset once that creation is confirmed.
  // Deliveries of the old watch that arrive meanwhile are dropped.
  bool resetting = false;
  int64_t reset_compact_revision = 0;  // the compaction that caused the reset, if any
  std::string reset_reason;
  // Set until etcd confirms the creation; the waiting Watch call reads it.
  std::shared_ptr<std::promise<Error>> created;
  // The call of the watch's first create request, whose reserved id is the watch id (registered when
  // that request is posted): held from the moment the watch is named until it is queued on a stream.
  std::shared_ptr<AsyncCall> first_write;
};

struct EtcdWatcher::PendingWrite {
  etcdserverpb::WatchRequest request;
  std::function<void(bool)> done;
  // A call registered beforehand to carry the write (a watch's first creation); else a new one.
  std::shared_ptr<AsyncCall> call;
  uint64_t call_id = 0;
};

// One Watch stream. The stream object lives in call memory owned by the context (in the base).
struct EtcdWatcher::WatchStream : public EtcdStream {
  std::unique_ptr<grpc::ClientAsyncReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>> rw;
  etcdserverpb::WatchResponse response;  // the one posted read fills it
  grpc::Status status;                   // filled by Finish
  std::atomic<bool> finish_posted{false};
  // Protected by the watcher's mutex_.
  bool open = false;
  bool dead = false;
  bool writing = false;  // one write at a time on a stream
  std::deque<PendingWrite> writes;
};

EtcdWatcher::EtcdWatcher(std::unique_ptr<WatchStub> stub, std::shared_ptr<AuthToken> token,
                         std::shared_ptr<Clock> clock)
    : call_window_(std::make_shared<WatchWindow>(std::move(stub), std::move(clock))),
      auth_token_(std::move(token)),
      streams_(std::make_shared<StreamSet>()),
      executor_(NewDynamicExecutor(1, 4)) {
  const int status = executor_->Start();
  TARN_ASSERT(0 == status);
  TARN_LOG(coordinator_logger, info) << "this:" << static_cast<const void*>(this);
  completion_thread_ = std::thread([this] { call_window_->RunCompletionLoop(); });
}

EtcdWatcher::~EtcdWatcher() {
  std::vector<int64_t> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : watches_) ids.push_back(entry.first);
  }
  for (const int64_t id : ids) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      watches_.erase(id);
    }
    SendCancel(id, false);
  }
  bool expected = false;
  if (stop_.compare_exchange_strong(expected, true)) {
    TARN_LOG(coordinator_logger, info) << "stop set true,this:" << static_cast<const void*>(this);
  } else {
    TARN_LOG(coordinator_logger, warning) << "stop already true.";
  }
  streams_->CancelAll();
  executor_->Stop();
  executor_->Join();
  call_window_->Close();
  if (completion_thread_.joinable()) completion_thread_.join();
}

size_t EtcdWatcher::WatchCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return watches_.size();
}

// ---- Watch ----

int64_t EtcdWatcher::Watch(const Slice<unsigned char>& key, WatchCallback callback,
                           std::vector<OpOption> options) {
  if (stop_.load()) {
    TARN_LOG(coordinator_logger, warning) << "stop watch.";
    return -1;
  }
  if (!callback) {
    TARN_LOG(coordinator_logger, error) << "watch without callback, key:" << key.string();
    return -1;
  }
  auto watch = std::make_shared<WatchClient>();
  watch->op = Op::OpWatch(key, options);
  watch->options = std::move(options);
  watch->callback = std::move(callback);
  watch->key = key;
  watch->explicit_start = watch->op.Rev() != 0;
  watch->created = std::make_shared<std::promise<Error>>();
  std::future<Error> confirmed = watch->created->get_future();
  // A callback must not wait for the completion thread it runs on.
  const bool on_completion_thread = OnCompletionThread();

  int64_t id = 0;
  bool open_now = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (state_) {
      case StreamState::kOpen:
        Name(watch);
        QueueCreate(stream_, watch.get());
        break;
      case StreamState::kNone:
      case StreamState::kBroken:
        state_ = StreamState::kOpening;
        open_now = true;
        [[fallthrough]];
      case StreamState::kOpening:
        // The watch takes its id once the stream is open and its first read posted, as the call id of
        // its create request; a callback cannot wait for that, so its watch is named now and the
        // opening stream writes the request under the call reserved for it.
        if (on_completion_thread) {
          Name(watch);
        } else {
          unnamed_.push_back(watch);
        }
        break;
    }
    id = watch->watch_id;
  }
  if (open_now) OpenStream();
  if (on_completion_thread) return id;

  Error error;
  if (confirmed.wait_for(kUnaryCallTimeout) == std::future_status::ready) {
    error = confirmed.get();
  } else {
    error = Error(-1, "watch creation not confirmed in time");
  }
  bool still_recorded = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = watch->watch_id;
    if (error) {
      unnamed_.erase(std::remove(unnamed_.begin(), unnamed_.end(), watch), unnamed_.end());
      auto found = id != 0 ? watches_.find(id) : watches_.end();
      if (found != watches_.end() && found->second == watch) {
        DropFirstWrite(watch.get());
        watches_.erase(found);
        still_recorded = true;
      }
    }
  }
  if (error.Ok()) {
    TARN_LOG(coordinator_logger, info) << "watch write success,watch id:" << id;
    return id;
  }
  TARN_LOG(coordinator_logger, error) << "watch write failed,error code:" << error.Code()
                                      << ",error msg:" << error.Message() << ", watch id:" << id;
  // Not confirmed in time: etcd may still create it, so cancel it.
  if (still_recorded) SendCancel(id, false);
  return -1;
}

void EtcdWatcher::Name(const std::shared_ptr<WatchClient>& watch) {
  const uint64_t call_id = call_window_->ReserveCallId();
  watch->first_write = std::make_shared<AsyncCall>();
  watch->watch_id = static_cast<int64_t>(call_id);
  // Recorded before anything is sent, so a stream opened meanwhile creates it too.
  watches_[watch->watch_id] = watch;
  TARN_LOG(coordinator_logger, info) << "watch write,watch id:" << watch->watch_id << ",call id:" << call_id;
}

void EtcdWatcher::QueueCreate(const std::shared_ptr<WatchStream>& stream, WatchClient* watch) {
  std::shared_ptr<AsyncCall> call = std::move(watch->first_write);
  QueueWrite(stream, CreateRequest(*watch), [](bool) {}, std::move(call), static_cast<uint64_t>(watch->watch_id));
}

void EtcdWatcher::DropFirstWrite(WatchClient* watch) {
  // Never posted, so never registered: its id simply goes unused.
  watch->first_write.reset();
}

etcdserverpb::WatchRequest EtcdWatcher::CreateRequest(const WatchClient& watch) const {
  if (watch.resetting) {
    // From etcd's current revision: the history before it is what the caller reads again.
    Op fresh = watch.op;
    fresh.ApplyOpts({OpOption::WithRev(0)});
    return util::ToWatchCreateRequest(fresh, watch.watch_id);
  }
  if (watch.revision == 0) return util::ToWatchCreateRequest(watch.op, watch.watch_id);
  Op resumed = watch.op;
  resumed.ApplyOpts({OpOption::WithRev(watch.revision + 1)});
  TARN_LOG(coordinator_logger, info) << "watch write,watch id:" << watch.watch_id
                                     << ", reversion:" << watch.revision;
  return util::ToWatchCreateRequest(resumed, watch.watch_id);
}

// ---- stream ----

void EtcdWatcher::OpenStream() {
  auto stream = std::make_shared<WatchStream>();
  streams_->Add(stream.get());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_ = stream;
  }
  Error error = AddTokenToContextRetry<3>(auth_token_, stream->context());
  if (error) {
    TARN_LOG(coordinator_logger, error) << "AsyncWatch token failed, err=" << error;
    OnStreamFailed(stream, error);
    return;
  }
  TARN_LOG(coordinator_logger, info) << "AsyncWatch send, stream:" << static_cast<const void*>(stream.get());
  const bool posted = PostStreamOp(
      call_window_.get(), [this, stream] { OnStreamOpened(stream); },
      [this, stream] { OnStreamFailed(stream, Error(2, "AsyncWatch failed.")); },
      [&](void* tag) { stream->rw->StartCall(tag); },
      // Before the opening is registered: its handler posts the stream's reads and writes on it.
      [&] { stream->rw = call_window_->stub()->PrepareAsyncWatch(stream->context(), call_window_->cq()); });
  if (!posted) OnStreamFailed(stream, ClosedError());
}

void EtcdWatcher::OnStreamOpened(const std::shared_ptr<WatchStream>& stream) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stream_ != stream || stop_.load()) {
      stream->context()->TryCancel();
      return;
    }
    state_ = StreamState::kOpen;
    stream->open = true;
    TARN_LOG(coordinator_logger, info) << "AsyncWatch success.";
    // The first read goes before the creations, so the first watch of a watcher is named 3.
    PostRead(stream);
    for (const auto& entry : watches_) QueueCreate(stream, entry.second.get());
    for (const auto& watch : unnamed_) {
      Name(watch);
      QueueCreate(stream, watch.get());
    }
    unnamed_.clear();
  }
}

void EtcdWatcher::OnStreamFailed(const std::shared_ptr<WatchStream>& stream, const Error& error) {
  std::vector<std::shared_ptr<std::promise<Error>>> waiters;
  std::vector<std::function<void(bool)>> failed_writes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stream->dead = true;
    if (!stream->writing) {
      for (PendingWrite& write : stream->writes) failed_writes.push_back(DropWrite(&write));
      stream->writes.clear();
    }
    if (stream_ == stream) {
      stream_.reset();
      state_ = StreamState::kBroken;
      // Watches etcd has not confirmed are given up: their Watch call answers -1.
      for (auto it = watches_.begin(); it != watches_.end();) {
        if (it->second->created) {
          waiters.push_back(std::move(it->second->created));
          DropFirstWrite(it->second.get());
          it = watches_.erase(it);
        } else {
          ++it;
        }
      }
      for (const auto& watch : unnamed_) waiters.push_back(std::move(watch->created));
      unnamed_.clear();
      if (!watches_.empty() && !stop_.load()) ScheduleReconnect();
    }
  }
  stream->context()->TryCancel();
  TARN_LOG(coordinator_logger, warning)
      << "watch stream failure, stream:" << static_cast<const void*>(stream.get()) << ", err=" << error
      << ", unconfirmed watches:" << waiters.size();
  for (const auto& waiter : waiters) waiter->set_value(error);
  for (const auto& done : failed_writes) {
    if (done) done(false);
  }
}

void EtcdWatcher::ScheduleReconnect() {
  if (reconnect_scheduled_) return;
  reconnect_scheduled_ = true;
  // The pause runs on the window's clock; the reopening itself runs on the executor (a stopped one
  // refuses it: the watcher is going away).
  const bool scheduled = call_window_->ScheduleAfter(
      kReconnectPause, [this] { executor_->DoExecute(__FILE__, __LINE__, [this] { Reconnect(); }); }, [] {});
  if (!scheduled) reconnect_scheduled_ = false;
}

void EtcdWatcher::Reconnect() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reconnect_scheduled_ = false;
    if (stop_.load() || state_ != StreamState::kBroken || watches_.empty()) return;
    state_ = StreamState::kOpening;
  }
  TARN_LOG(coordinator_logger, info) << "watch stream reopen, this:" << static_cast<const void*>(this);
  OpenStream();
}

void EtcdWatcher::PostRead(const std::shared_ptr<WatchStream>& stream) {
  if (stop_.load()) {
    TARN_LOG(coordinator_logger, warning) << "stop stream read.";
  }
  PostStreamOp(
      call_window_.get(), [this, stream] { OnResponse(stream); },
      [this, stream] {
        TARN_LOG(coordinator_logger, warning)
            << "watch response failure, stream:" << static_cast<const void*>(stream.get());
        PostFinish(stream);
        OnStreamFailed(stream, Error(-1, "watch stream broken"));
      },
      [&](void* tag) { stream->rw->Read(&stream->response, tag); });
}

void EtcdWatcher::PostFinish(const std::shared_ptr<WatchStream>& stream) {
  if (stream->finish_posted.exchange(true)) return;
  auto done = [stream] {
    TARN_LOG(coordinator_logger, info)
        << "watch stream finished, code:" << static_cast<int>(stream->status.error_code())
        << ", msg:" << stream->status.error_message();
  };
  PostStreamOp(call_window_.get(), done, done, [&](void* tag) { stream->rw->Finish(&stream->status, tag); });
}

void EtcdWatcher::BeginReset(const std::shared_ptr<WatchStream>& stream, WatchClient* watch,
                             int64_t compact_revision, std::string reason) {
  if (watch->resetting) return;
  TARN_LOG(coordinator_logger, warning) << "watch id:" << watch->watch_id << ", key:" << watch->key.string()
                                        << ", history reset: " << reason;
  watch->resetting = true;
  watch->reset_compact_revision = compact_revision;
  watch->reset_reason = std::move(reason);
  // etcd handles a stream's requests in order: the id is free again when the new creation arrives.
  QueueWrite(stream, util::ToWatchCancelRequest(watch->watch_id), [](bool) {});
  QueueWrite(stream, CreateRequest(*watch), [](bool) {});
}

void EtcdWatcher::OnResponse(const std::shared_ptr<WatchStream>& stream) {
  const etcdserverpb::WatchResponse& response = stream->response;
  const int64_t header_revision = response.has_header() ? response.header().revision() : 0;
  WatchCallback callback;
  WatchResult reset;
  std::shared_ptr<std::promise<Error>> confirmed;
  Error confirmation;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = stream_ == stream ? watches_.find(response.watch_id()) : watches_.end();
    if (it != watches_.end()) {
      found = true;
      WatchClient& watch = *it->second;
      if (response.compact_revision() != 0) {
        // etcd has cancelled the watch: the revisions it was to deliver are compacted away.
        if (watch.created) confirmed = std::move(watch.created);
        BeginReset(stream, &watch, response.compact_revision(),
                   "revisions up to " + std::to_string(response.compact_revision()) + " are compacted");
        it = watches_.end();
      } else if (response.created() && !response.canceled() && watch.resetting) {
        watch.resetting = false;
        watch.revision = header_revision;
        reset.reset = true;
        reset.revision = header_revision;
        reset.compact_revision = watch.reset_compact_revision;
        reset.error = Error(error::kCoordWatchReset, watch.reset_reason);
        callback = watch.callback;
        it = watches_.end();
      } else if (watch.resetting) {
        it = watches_.end();  // the old watch's last words, or the cancel's answer
      } else if (response.created() && !response.canceled() && !watch.created && watch.revision > 0 &&
                 header_revision < watch.revision) {
        // A resumed watch on a history older than what it has delivered: etcd lost its data (or
        // this member is far behind). Waiting for the old revision would skip the new history.
        BeginReset(stream, &watch, 0,
                   "etcd's revision " + std::to_string(header_revision) + " is behind the revision " +
                       std::to_string(watch.revision) + " already delivered");
        it = watches_.end();
      }
    }
    if (it != watches_.end()) {
      WatchClient& watch = *it->second;
      if (response.created()) {
        if (response.canceled()) {
          confirmation = Error(-1, response.cancel_reason().empty() ? std::string("watch refused by etcd")
                                                                    : response.cancel_reason());
          // Only a watch that was never confirmed is dropped; a confirmed one stays for the next stream.
          if (watch.created) {
            confirmed = std::move(watch.created);
            watches_.erase(it);
            it = watches_.end();
          }
        } else {
          if (watch.revision == 0 && !watch.explicit_start) watch.revision = header_revision;
          confirmed = std::move(watch.created);
        }
      }
      if (it != watches_.end() && response.events_size() > 0) {
        int64_t last = 0;
        for (const mvccpb::Event& event : response.events()) last = std::max(last, event.kv().mod_revision());
        // A fragment may leave part of its last revision for the next one.
        const int64_t complete = response.fragment() ? last - 1 : last;
        if (complete > watch.revision) watch.revision = complete;
        callback = watch.callback;
      }
    }
  }
  if (confirmed) confirmed->set_value(confirmation);
  if (reset.reset) {
    TARN_LOG(coordinator_logger, warning) << "watch id:" << response.watch_id()
                                          << ", reset reported, goes on from revision " << reset.revision;
    callback(std::move(reset));
  } else if (callback) {
    TARN_LOG(coordinator_logger, debug)
        << "read response, watch id:" << response.watch_id() << ", rev:" << header_revision
        << ", events:" << response.events_size();
    callback(util::FromEtcd(grpc::Status::OK, response));
  } else if (!found && (response.events_size() > 0 || response.compact_revision() != 0)) {
    TARN_LOG(coordinator_logger, warning) << "can not find watch_id:" << response.watch_id();
  } else {
    TARN_LOG(coordinator_logger, info)
        << "watch response not report,event size:" << response.events_size()
        << ", compact_revision:" << response.compact_revision() << ", watch_id:" << response.watch_id()
        << ", created:" << response.created() << ", canceled:" << response.canceled();
  }
  stream->response.Clear();
  PostRead(stream);
}

// ---- writes ----

void EtcdWatcher::QueueWrite(const std::shared_ptr<WatchStream>& stream, etcdserverpb::WatchRequest request,
                             std::function<void(bool)> done, std::shared_ptr<AsyncCall> call, uint64_t call_id) {
  stream->writes.push_back(PendingWrite{std::move(request), std::move(done), std::move(call), call_id});
  StartNextWrite(stream);
}

std::function<void(bool)> EtcdWatcher::DropWrite(PendingWrite* write) {
  if (write->call) {
    std::shared_ptr<AsyncCall> removed;
    call_window_->RemoveCall(write->call_id, &removed);
    write->call.reset();
  }
  return std::move(write->done);
}

void EtcdWatcher::StartNextWrite(const std::shared_ptr<WatchStream>& stream) {
  if (stream->writing || stream->dead || !stream->open || stream->writes.empty()) return;
  stream->writing = true;
  PendingWrite& write = stream->writes.front();
  const etcdserverpb::WatchRequest& request = write.request;
  auto on_ok = [this, stream] { OnWriteDone(stream, true); };
  auto on_fail = [this, stream] { OnWriteDone(stream, false); };
  auto start = [&](void* tag) { stream->rw->Write(request, tag); };
  bool posted = false;
  if (write.call) {
    // PostStreamOpOnCall registers the call only when it posts the write.
    posted = PostStreamOpOnCall(call_window_.get(), write.call_id, std::move(write.call), on_ok, on_fail, start);
  } else {
    posted = PostStreamOp(call_window_.get(), on_ok, on_fail, start);
  }
  if (!posted) stream->writing = false;
}

void EtcdWatcher::OnWriteDone(const std::shared_ptr<WatchStream>& stream, bool ok) {
  std::vector<std::pair<std::function<void(bool)>, bool>> dones;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stream->writing = false;
    if (!stream->writes.empty()) {
      dones.emplace_back(std::move(stream->writes.front().done), ok);
      stream->writes.pop_front();
    }
    if (stream->dead) {
      for (PendingWrite& write : stream->writes) dones.emplace_back(DropWrite(&write), false);
      stream->writes.clear();
    } else if (ok) {
      StartNextWrite(stream);
    }
  }
  for (auto& done : dones) {
    if (done.first) done.first(done.second);
  }
  // A failed write leaves the read posted; cancelling ends it, and its failure handles the stream.
  if (!ok) stream->context()->TryCancel();
}

// ---- Close ----

Error EtcdWatcher::SendCancel(int64_t watch_id, bool wait) {
  auto written = std::make_shared<std::promise<bool>>();
  std::future<bool> done = written->get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without an open stream there is no watch on etcd's side to cancel.
    if (state_ != StreamState::kOpen || !stream_) return Error();
    TARN_LOG(coordinator_logger, info) << "send write cancel, watch id:" << watch_id;
    QueueWrite(stream_, util::ToWatchCancelRequest(watch_id), [written](bool ok) { written->set_value(ok); });
  }
  if (!wait || OnCompletionThread()) return Error();
  if (done.wait_for(kUnaryCallTimeout) != std::future_status::ready) {
    return Error(-1, "watch write cancel, not written in time.");
  }
  if (!done.get()) {
    TARN_LOG(coordinator_logger, error)
        << "write cancel failed,error code:-1,error msg:watch write cancel,ok false.";
    return Error(-1, "watch write cancel,ok false.");
  }
  TARN_LOG(coordinator_logger, info) << "write cancel success, watch id:" << watch_id;
  return Error();
}

Error EtcdWatcher::Close(int64_t watch_id) {
  TARN_LOG(coordinator_logger, info) << "close watch_id:" << watch_id;
  std::shared_ptr<std::promise<Error>> waiter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = watches_.find(watch_id);
    if (found == watches_.end()) {
      TARN_LOG(coordinator_logger, warning) << "can not find close watch_id:" << watch_id;
    } else {
      waiter = std::move(found->second->created);
      DropFirstWrite(found->second.get());
      watches_.erase(found);
    }
  }
  if (waiter) waiter->set_value(Error(-1, "watch closed before etcd confirmed it"));
  return SendCancel(watch_id, true);
}

Error EtcdWatcher::Close() {
  std::vector<int64_t> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : watches_) ids.push_back(entry.first);
  }
  for (const int64_t id : ids) {
    Error error = Close(id);
    if (error) TARN_LOG(coordinator_logger, error) << "write cancel failed, err=" << error;
  }
  return Error();
}

Error EtcdWatcher::WatchKey(const std::string&, const std::string&, WatchKeyCallback, void*) {
  return NotSupport();
}

Error EtcdWatcher::CancelWatch(const std::string&, const std::string&) { return NotSupport(); }

Error EtcdWatcher::ListWatch(const std::string&, std::vector<std::string>*) { return NotSupport(); }

Error EtcdWatcher::NotifyKeyWatcher(const std::string&, const void*, int, WatchEvent::EventType,
                                    NotifyKeyWatcherCallback, void*) {
  return NotSupport();
}

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
