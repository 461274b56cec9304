// Key watches, their re-establishment, and cancel, list and notify of the native backend.
#include "common/coordinator/tarn_client/tarn_watch.h"

#include <sstream>
#include <thread>
#include <utility>

#include "common/log/bytes_for_log.h"
#include "rpc/closure.h"
#include "rpc/endpoint.h"
#include "service_rpc.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace tarnclient {

namespace {

// Codes after which notify and list try again (a stale view, a missing channel, a failed call, and the
// bare -112 some servers answer while a shard moves).
constexpr int kRetryableNoMore = -112;

// NotifyKeyWatcher asks this after each send and each poll. Success is not among the codes, so its
// send loop ends on a zero code exactly as on a final error. ListWatch makes its own, shorter
// test, which leaves out the failed call: there a failed call is returned at once.
bool NotifyRetryable(int code) {
  return code == -error::kIdxIndexServerShardNotFound || code == -error::kKcKvclientBrpcCntlFail ||
         code == -error::kKcKvclientSlotViewNotMatch || code == kRetryableNoMore;
}

// A call without what it must be given (a callback, an out-list, the bytes of a value) is refused.
Error MissingArgument(const char* operation) {
  TARN_LOG(indexclient_logger, error) << operation << ": a required argument is missing";
  return Error(error::kKvLayerReceivedInvalidParameters);
}

// Bytes of pushed values waiting in the task queue, past which a stream's handler waits for Completion
// (as for a full queue): a server cannot make the client hold more than this.
constexpr int64_t kMaxQueuedEventBytes = 64 << 20;

// How long destroying a TarnWatch waits for its streams' handlers to finish.
constexpr std::chrono::milliseconds kShutdownWait{5000};

// Callers put this text into an error whose code is kKcKvclientBrpcCntlFail, so the transport's
// own code reaches the caller only inside the message.
std::string TransportText(const rpc::Controller& cntl) {
  return "code=" + std::to_string(cntl.ErrorCode()) + ", msg=" + cntl.ErrorText();
}

rpc::IOBuf Serialized(const google::protobuf::Message& message) {
  rpc::IOBuf buf;
  rpc::SerializeToIOBuf(message, &buf);
  return buf;
}

// This is the first message the client writes on a stream, sent right after the server accepted a
// watch or a re-watch. A failed write here counts as a failed registration, even though the call
// itself succeeded.
rpc::IOBuf HeartbeatMessage() {
  tarnrpcpb::WatchKeyMessage heartbeat;
  heartbeat.set_type(tarnrpcpb::MESSAGE_HEARTBEAT);
  return Serialized(heartbeat);
}

}  // namespace

// ---- TarnWatch ----

TarnWatch::~TarnWatch() { core_->Shutdown(); }

// The generic interface is not backed by this class: nothing is registered, the callback is not
// kept and will not run, and the caller sees only the id -1. Working watches go through
// TarnWatchCore::WatchKey.
int64_t TarnWatch::Watch(const Slice<unsigned char>& /*key*/, std::function<void(WatchResult)> /*callback*/,
                         std::vector<OpOption> /*options*/) {
  return -1;
}

// Neither form of Close touches the watch table or a stream. A watch ends through CancelWatch,
// through the end of its retry window, or when the TarnWatch is destroyed.
Error TarnWatch::Close(int64_t /*watch_id*/) { return Error(-error::kIDontSupport, "Not Support"); }

Error TarnWatch::Close() { return Error(-error::kIDontSupport, "Not Support"); }

// ---- TarnWatchCore: queue pushes ----

void TarnWatchCore::PushFromTask(std::function<void()> fn, PushRecord record, const std::string& key,
                                 const std::string& cookie) {
  // A refused push leaves the task with this function, which offers the same pointer again until
  // the queue takes it. There is no way out other than acceptance, so whatever is handed in here
  // does get queued.
  auto* task = new Task(std::move(fn));
  while (!stub_->PushTask(task)) {
    // Room is made by running queued tasks right here, so other watches' callbacks may run inside
    // the call that wanted to push. For that reason callers must not hold WatchTableLock: the
    // tasks take it themselves, in IsRegistered for example.
    const int ran = stub_->Completion(10);
    // The record kind picks only the wording and the rate limit of the log line; the loop behaves
    // the same for all three.
    switch (record) {
      case PushRecord::kRetry:
        TARN_LOG_LIMIT(indexclient_logger, warning, 1, 10)
            << "push retry task error, completion num: " << ran << ", key:" << common::BytesForLog(key)
            << ",cookie:" << common::BytesForLog(cookie);
        break;
      case PushRecord::kRetryNoStream:
        TARN_LOG_LIMIT(indexclient_logger, warning, 1, 10)
            << "push retry task error, tasks queue full. " << " key:" << common::BytesForLog(key)
            << ",cookie:" << common::BytesForLog(cookie);
        break;
      case PushRecord::kNotify:
        TARN_LOG_LIMIT(indexclient_logger, warning, 10, 1)
            << "push task error in HandleNotifyCallback," << ", key:" << common::BytesForLog(key);
        break;
    }
  }
}

// Runs on a stream's handler, which waits for room where PushFromTask would run tasks itself, so
// user callbacks stay off the handler. It is given a weak pointer because the core may be
// destroyed while it waits. It ends in one of two ways: the queue took the task, or the core is
// gone or stopped and the task is deleted.
void TarnWatchCore::PushFromStream(const std::weak_ptr<TarnWatchCore>& weak, std::function<void()> fn,
                                   const std::string& key, const std::string& cookie, int64_t bytes) {
  auto* task = new Task(std::move(fn));
  for (;;) {
    std::shared_ptr<TarnWatchCore> core = weak.lock();
    if (!core || core->stopped_.load()) break;  // the TarnWatch is going: nobody will run it
    // One value always fits; more wait while the queued ones hold the budget.
    int64_t queued = core->queued_event_bytes_.load();
    // Reserves the event's bytes before pushing. With 60 MiB queued, a 5 MiB event waits (65 is
    // over 64), while with nothing queued even a 100 MiB event goes in, since otherwise it could
    // never be delivered. The compare-exchange keeps two streams from both spending the same room:
    // if the total moved since it was read, this round fails and the check is made again.
    if ((queued == 0 || queued + bytes <= kMaxQueuedEventBytes) &&
        core->queued_event_bytes_.compare_exchange_strong(queued, queued + bytes)) {
      // On success the reservation stays in place; the task built in MakeStreamCallback gives the
      // bytes back when it runs.
      if (core->stub_->PushTask(task)) return;
      // The queue itself was full, so the reservation is undone before waiting. Without this every
      // further attempt would add the same bytes again until the budget looked used up.
      core->queued_event_bytes_.fetch_sub(bytes);
    }
    TARN_LOG_LIMIT(indexclient_logger, warning, 1, 10)
        << "push watchkey_cbnew_task error, key:" << common::BytesForLog(key)
        << ",cookie:" << common::BytesForLog(cookie);
    // The strong reference is dropped before the sleep, so a waiting handler does not keep the
    // core alive. The next round locks the weak pointer again and notices if the core has gone.
    core.reset();
    // The stream waits (and so does its sender, by flow control) until Completion makes room.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Reached only through the break above, when no push was accepted, so the task still belongs to
  // this function.
  delete task;
}

// Builds the callback that a stream's receiver calls for each event and for the stream's close. It
// holds the core weakly, as the receiver may outlive it. The event arrives by reference and is
// captured by value, because the task runs after the handler's call has returned.
WatchStreamCallback TarnWatchCore::MakeStreamCallback() {
  std::weak_ptr<TarnWatchCore> weak = weak_from_this();
  return [weak](uint64_t stream_id, const WatchContextPtr& context, int code, const WatchEvent& event,
                uint64_t seq) {
    // The size charged against the queue budget: a 3-byte key, a 100-byte value and a 50-byte
    // previous value count as 153. The task captures this same number, so what is subtracted later
    // equals what was reserved.
    const int64_t bytes = event.kv.key.size() + event.kv.value.size() + event.prev_kv.value.size();
    PushFromStream(
        weak,
        [weak, stream_id, context, code, event, seq, bytes] {
          std::shared_ptr<TarnWatchCore> core = weak.lock();
          if (!core) return;
          // The bytes are released before the user's callback runs, so a slow callback does not
          // hold up the streams for a value that has already left the queue.
          core->queued_event_bytes_.fetch_sub(bytes);
          core->RunCallbackTask(stream_id, context, code, event, seq);
        },
        context->key, context->cookie, bytes);
  };
}

// ---- TarnWatchCore: table ----

bool TarnWatchCore::IsRegistered(const WatchContextPtr& context) const {
  // The id matters as much as the name. If watch 1 of a key and cookie is cancelled and the pair
  // is watched again as watch 2, events still queued for watch 1 find an entry but the wrong id,
  // and are dropped. The answer holds only for the moment the lock is held.
  std::lock_guard<SharedSpinLock> guard(WatchTableLock());
  auto found = watch_table_->find(WatchTableKey(context->key, context->cookie));
  return found != watch_table_->end() && found->second.watch_id == context->watch_id;
}

// Used where a registration fails or a retry gives up. The id check keeps a late failure of an old
// watch from removing the entry of a newer watch on the same key and cookie.
void TarnWatchCore::EraseIfOwned(const WatchContextPtr& context) {
  std::lock_guard<SharedSpinLock> guard(WatchTableLock());
  auto found = watch_table_->find(WatchTableKey(context->key, context->cookie));
  if (found != watch_table_->end() && found->second.watch_id == context->watch_id) watch_table_->erase(found);
}

// Emptying the table comes first: from then on queued tasks find their watch unregistered and call
// nobody, and closing streams start no retries. The streams are closed after the lock is released,
// because a stream's close updates this same table.
void TarnWatchCore::Shutdown() {
  WatchTable taken;
  {
    std::lock_guard<SharedSpinLock> guard(WatchTableLock());
    taken.swap(*watch_table_);
  }
  // Entries without a stream are still registering or between two retries. Their streams, if there
  // are any, are known only to the tracker, which closes them below.
  for (const auto& [name, entry] : taken) {
    if (entry.stream_id != kNoStream) rpc::StreamClose(entry.stream_id);
  }
  // Every stream made, registered or not (a re-watch may still wait for its reply), closes, and its
  // handler's last callbacks run before the TarnWatch is gone. A handler waiting for room in the
  // task queue gives up now.
  stopped_.store(true);
  // The stop flag must be set before this wait. A handler stuck in PushFromStream on a full queue
  // leaves its loop only when it sees the flag; otherwise the wait could run its full five
  // seconds. If streams are still open by then, that is logged and the destruction goes on.
  if (!streams_->CloseAllAndWait(kShutdownWait)) {
    TARN_LOG(indexclient_logger, error) << "watch streams still open after " << kShutdownWait.count()
                                        << " ms: " << streams_->size();
  }
}

// ---- TarnWatchCore: watching ----

Error TarnWatchCore::WatchKey(const std::string& key, const std::string& cookie, WatchKeyCallback callback,
                              void* arg) {
  // Checked once here because RunCallbackTask and RetryWatch later call the pointer without
  // testing it.
  if (callback == nullptr) return MissingArgument("WatchKey");
  // One context is shared by the stream receivers, the queued tasks and the pending re-watch calls
  // of this watch, and it carries the retry counters across streams. The caller's arg is stored as
  // a plain pointer and passed back as is, so it must stay valid as long as callbacks can come.
  auto context = std::make_shared<WatchKeyCallbackContext>();
  context->callback = callback;
  context->arg = arg;
  context->key = key;
  context->cookie = cookie;
  // Each call gets a new id, stored both in the context and in the table entry. Comparing the two
  // is how later steps tell this watch from another one on the same key and cookie.
  context->watch_id = ++next_watch_id_;
  context->first_retry_time = context->last_retry_time = std::chrono::steady_clock::now();
  context->watch = weak_from_this();
  const common::Error err = WatchKeyInternal(context);
  if (err.Ok()) {
    TARN_LOG(indexclient_logger, info) << "Watch key success, key=" << common::BytesForLog(key)
                                       << ", cookie=" << cookie;
  }
  return Error(err.Code(), err.Message());
}

// The first registration, made while the caller waits: find the channel, reserve the pair, create
// the stream, call the server, send a heartbeat, record the stream. Each failure after the
// reservation has to erase the entry, or the next WatchKey of the pair would be refused as a
// duplicate. Nothing is retried here; the error goes back to the caller.
common::Error TarnWatchCore::WatchKeyInternal(const WatchContextPtr& context) {
  const std::string& key = context->key;
  const std::string& cookie = context->cookie;
  QzMasterStub* master = stub_->master_stub();
  const int slot = master->SlotOfKey(key);
  std::shared_ptr<rpc::Channel> channel = stub_->GetStreamChannelBySlot(slot);
  // This check stands before the reservation, so there is no entry to undo on this path.
  if (!channel) {
    stub_->HandleIOError(error::kIdxIndexServerShardNotFound);
    TARN_LOG(indexclient_logger, info) << " can't find io_channel for shard " << slot;
    return common::Error(error::kIdxIndexServerShardNotFound, "can't find server for shard");
  }
  const std::string table_key = WatchTableKey(key, cookie);
  {
    // The pair is reserved before the call, so that a second WatchKey of it is refused meanwhile.
    std::lock_guard<SharedSpinLock> guard(WatchTableLock());
    auto found = watch_table_->find(table_key);
    if (found != watch_table_->end()) {
      TARN_LOG(indexclient_logger, error) << "the key has been watched, key=" << common::BytesForLog(key)
                                          << ", cookie=" << cookie << ", stream_id=" << found->second.stream_id;
      return common::Error(error::kKcKeyDuplicatedWatch);
    }
    WatchEntry entry;
    entry.watch_id = context->watch_id;
    watch_table_->emplace(table_key, entry);
  }
  tarnrpcpb::WatchKeyRequest request;
  request.set_key(key);
  request.set_client_cookie(cookie);
  request.set_shard_sn(slot);
  request.set_view_version(master->view_version());

  // The receiver belongs to this function until the stream exists, which is why the failure branch
  // below deletes it. Once the stream is created the receiver deletes itself in on_closed, and
  // later failures must only close the stream.
  auto* receiver = new WatchStreamReceiver(key, cookie, MakeStreamCallback(), watch_table_, context, streams_);
  rpc::Controller cntl;
  uint64_t stream_id = kNoStream;
  // The stream is created on the controller before the call, and the same controller then carries
  // WatchKey; that is how the server gets to accept the stream together with the request.
  if (BrpcStreamCreate(stream_id, cntl, receiver, stub_->timings().stream_idle) != 0) {
    delete receiver;
    EraseIfOwned(context);
    TARN_LOG(indexclient_logger, error) << "watch key failed to create stream";
    return common::Error(error::kKcStreamCreateFail, "watch key failed to create stream");
  }
  // Tracked before the call, so a shutdown can find and close the stream while it is not yet in
  // the watch table.
  receiver->Track(stream_id);
  tarnrpcpb::WatchService_Stub watch_stub(channel.get());
  tarnrpcpb::WatchKeyResponse response;
  // A null closure makes the call synchronous, so the controller and the response can live on the
  // stack.
  watch_stub.WatchKey(&cntl, &request, &response, nullptr);
  const std::string remote = rpc::endpoint2str(cntl.remote_side());
  const std::string local = rpc::endpoint2str(cntl.local_side());
  if (cntl.Failed()) {
    // The entry goes before the stream is closed. The close then finds no watch to hand to a
    // retry, and the failure is reported once, as this function's return value.
    EraseIfOwned(context);
    TARN_LOG(indexclient_logger, error) << "watch key cntl error. key=" << common::BytesForLog(key)
                                        << ", cookie=" << cookie << ", stream=" << stream_id << ", remote=" << remote
                                        << ", local=" << local << ", err=" << cntl.ErrorCode() << " "
                                        << cntl.ErrorText();
    stub_->HandleIOError(error::kKcKvclientBrpcCntlFail);
    rpc::StreamClose(stream_id);
    return common::Error(error::kKcKvclientBrpcCntlFail, TransportText(cntl).c_str());
  }
  const auto& err = response.header().err();
  if (err.code() != 0) {
    EraseIfOwned(context);
    rpc::StreamClose(stream_id);
    TARN_LOG(indexclient_logger, error) << "watch key response failed. key=" << common::BytesForLog(key)
                                        << ", cookie=" << cookie << ", remote=" << remote << ", local=" << local
                                        << ", code=" << err.code();
    return common::Error(err.code(), err.msg().c_str());
  }
  TARN_LOG(indexclient_logger, info) << "watch key success.key=" << common::BytesForLog(key) << ", cookie=" << cookie
                                     << ", stream=" << stream_id << ", remote=" << remote << ", local=" << local
                                     << ", latency=" << cntl.latency_us();
  const int rc = BrpcStreamWrite(stream_id, HeartbeatMessage());
  if (rc != 0) {
    EraseIfOwned(context);
    TARN_LOG(indexclient_logger, error) << "watch key write stream " << stream_id << ", remote=" << remote
                                        << ", local=" << local << " failed, err code:" << rc;
    rpc::StreamClose(stream_id);
    return common::Error(rc, "watch key failed: write stream error");
  }
  bool cancelled = false;
  bool broken = false;
  {
    // The outcome is settled under one lock, since a cancel or a close may have come while the
    // call ran. A missing entry, or one with another id (cancelled, then watched again), means
    // this stream is not wanted. Otherwise the entry leaves the registering state and gets its
    // stream.
    std::lock_guard<SharedSpinLock> guard(WatchTableLock());
    auto found = watch_table_->find(table_key);
    if (found == watch_table_->end() || found->second.watch_id != context->watch_id) {
      cancelled = true;
    } else {
      found->second.registering = false;
      // While an entry is registering, a close of its stream starts no retry but sets this mark.
      // The dead stream is then not recorded, and the retry is queued below instead.
      broken = found->second.broken;
      found->second.stream_id = broken ? kNoStream : stream_id;
    }
  }
  if (cancelled) {
    // CancelWatch came first; the watch it cancelled is not set up again.
    rpc::StreamClose(stream_id);
  } else if (broken) {
    // The stream closed before the watch was recorded: re-establish it like any lost stream.
    std::weak_ptr<TarnWatchCore> weak = weak_from_this();
    // Queued after the lock is released, because PushFromTask may run other tasks that take it.
    PushFromTask([weak, context] {
      if (auto core = weak.lock()) core->RetryWatch(context, -error::kKcWatchKeyClosed);
    }, PushRecord::kRetry, key, context->cookie);
  }
  // A cancelled and a broken watch both return success. In the broken case the caller hears of
  // trouble only if the retries fail for the whole window, and then through the callback.
  return common::Error();
}

// Runs as a queued task for one event of a stream. A closed stream leads to RetryWatch and is
// hidden from the user; other codes, errors included, go to the user's callback and are then
// acknowledged on the stream the event came from.
void TarnWatchCore::RunCallbackTask(uint64_t stream_id, const WatchContextPtr& context, int code,
                                    const WatchEvent& event, uint64_t seq) {
  if (!IsRegistered(context)) return;  // cancelled: no callback
  if (code != 0) {
    TARN_LOG(indexclient_logger, error) << "handle watch key callback error, key=" << common::BytesForLog(context->key)
                                        << ", cookie=" << context->cookie << ", err: " << code;
  } else {
    TARN_LOG(indexclient_logger, info)
        << "handle watch key callback success, key=" << common::BytesForLog(context->key)
        << ", cookie=" << context->cookie << ", type=" << event.type
        << ", event key=" << common::BytesForLog(event.kv.key.string())
        << ", value=" << common::BytesForLog(event.kv.value.string())
        << ", prev value=" << common::BytesForLog(event.prev_kv.value.string());
  }
  if (code == -error::kKcWatchKeyClosed) {
    TARN_LOG(indexclient_logger, info)
        << "watch key callback error, indexserver close watch stream. start retry watch. key="
        << common::BytesForLog(context->key) << ", cookie=" << context->cookie << ", code=" << code;
    std::weak_ptr<TarnWatchCore> weak = weak_from_this();
    // The retry becomes a task of its own; the user's callback is not called and no ack is sent,
    // as the stream is closed.
    PushFromTask([weak, context, code] {
      if (auto core = weak.lock()) core->RetryWatch(context, code);
    }, PushRecord::kRetry, context->key, context->cookie);
    return;
  }
  int callback_code = 0;
  // The callback may set its own result, which stays 0 if it does not. That result goes into the
  // ack below, next to the cookie; GetNotifyKeyWatcherResult reads the same pair of fields for the
  // notifying side.
  context->callback(context->arg, code, context->key, context->cookie, event, &callback_code);
  TARN_LOG(indexclient_logger, info) << "watch callback. stream id: " << stream_id
                                     << ". watch key=" << common::BytesForLog(context->key) << ", type=" << event.type
                                     << ", seq=" << seq << ", callback_code=" << callback_code;
  // Sent only after the callback has returned, since the ack carries the callback's result.
  SendNewValueAck(stream_id, context, seq, callback_code);
}

// The sequence number of the event is echoed so that the ack can be matched to it. A failed write
// is only logged: the callback has already run and is not repeated.
void TarnWatchCore::SendNewValueAck(uint64_t stream_id, const WatchContextPtr& context, uint64_t seq,
                                    int callback_code) {
  tarnrpcpb::WatchKeyMessageAck ack;
  ack.set_type(tarnrpcpb::MESSAGE_DATA);
  ack.set_seq(seq);
  ack.set_key(context->key);
  ack.mutable_ack()->set_client_cookie(context->cookie);
  ack.mutable_ack()->set_result(callback_code);
  const int rc = BrpcStreamWrite(stream_id, Serialized(ack));
  if (rc == 0) {
    TARN_LOG(indexclient_logger, info) << "write stream message success. id: " << stream_id << ", seq: " << seq
                                       << ", cookie: " << context->cookie << ", callback_code: " << callback_code;
  } else {
    TARN_LOG(indexclient_logger, error) << "write stream message error. id: " << stream_id << ", seq: " << seq
                                        << ", cookie: " << context->cookie << ", callback_code: " << callback_code
                                        << ", err: " << rc;
  }
}

// One step of re-establishing a lost watch, run as a queued task. It does one of four things: drop
// a cancelled watch, give up when the window has passed, queue itself again when the last attempt
// is too recent, or send a new WatchKey. With a window of 1500 ms and a spacing of 50 ms, a step
// 20 ms after the last attempt is queued again, one at 60 ms sends, and one 1600 ms after the
// first gives up.
void TarnWatchCore::RetryWatch(const WatchContextPtr& context, int code) {
  if (!IsRegistered(context)) {
    TARN_LOG(indexclient_logger, info) << "client has cancelled watch  OR  never watched, key="
                                       << common::BytesForLog(context->key) << " ,cookie=" << context->cookie;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const TarnTimings& timings = stub_->timings();
  // Zero means a new outage, because a successful re-watch resets the counter. The window
  // therefore starts at the loss and not when the watch was made, and the first attempt goes out
  // without waiting for the spacing.
  if (context->retry_num.load() == 0) {
    context->first_retry_time = now;
    context->last_retry_time = now;
  } else if (now - context->first_retry_time > timings.retry_window) {
    TARN_LOG(indexclient_logger, info) << "retry watch key retry time over 25s, return result. key="
                                       << common::BytesForLog(context->key)
                                       << ", cookie=" << context->cookie << ", retry_num=" << context->retry_num.load()
                                       << ", retry_num_run=" << context->retry_num_run.load() << ", status=" << code;
    // The entry is erased before the user is told, so the callback can watch the same key and
    // cookie again without being refused as a duplicate.
    EraseIfOwned(context);
    int callback_code = 0;
    // The last report of this watch: the code of the latest failure with an empty event. There is
    // no stream to acknowledge on, so the callback's result is not used.
    context->callback(context->arg, code, context->key, context->cookie, WatchEvent(), &callback_code);
    return;
  } else if (now - context->last_retry_time < timings.retry_spacing) {
    // Counts this step although nothing is sent; retry_num_run counts only the attempts that go
    // out. The time of the last attempt is left alone here, since moving it forward on every pass
    // would keep the spacing from ever running out.
    ++context->retry_num;
    TARN_LOG_LIMIT(indexclient_logger, warning, 10, 1)
        << "retry watch key last retry time less than " << timings.retry_spacing.count()
        << "ms,not retry. key=" << common::BytesForLog(context->key) << ", cookie=" << context->cookie
        << ", retry_num=" << context->retry_num.load() << ", retry_num_run=" << context->retry_num_run.load();
    std::weak_ptr<TarnWatchCore> weak = weak_from_this();
    PushFromTask([weak, context, code] {
      if (auto core = weak.lock()) core->RetryWatch(context, code);
    }, PushRecord::kRetry, context->key, context->cookie);
    return;
  }
  context->last_retry_time = now;
  ++context->retry_num;
  ++context->retry_num_run;
  // Kept for the failures in WatchKeyInternalAsync that happen before a stream exists: they have
  // no close code of their own and pass this one on to the next RetryWatch.
  context->last_error = code;
  WatchKeyInternalAsync(context);
}

// Sends the re-watch without waiting for the reply. The table entry is already there, so nothing
// is reserved. Failures before the call queue the next retry by hand through retry_later; once the
// call is out, closing the stream does that, and the two must not be mixed or one loss would start
// two retries.
void TarnWatchCore::WatchKeyInternalAsync(const WatchContextPtr& context) {
  QzMasterStub* master = stub_->master_stub();
  const int slot = master->SlotOfKey(context->key);
  std::weak_ptr<TarnWatchCore> weak = weak_from_this();
  // Goes through the queue and does not call RetryWatch directly, which would nest ever deeper
  // while no server is found. RetryWatch still applies the spacing and the window to it.
  auto retry_later = [this, weak, context] {
    PushFromTask([weak, context] {
      if (auto core = weak.lock()) core->RetryWatch(context, context->last_error);
    }, PushRecord::kRetryNoStream, context->key, context->cookie);
  };
  std::shared_ptr<rpc::Channel> channel = stub_->GetStreamChannelBySlot(slot);
  if (!channel) {
    stub_->HandleIOError(error::kIdxIndexServerShardNotFound);
    TARN_LOG(indexclient_logger, info) << " can't find io_channel for slot " << slot
                                       << " key:" << common::BytesForLog(context->key) << ",cookie:" << context->cookie
                                       << ". will retry watch again";
    retry_later();
    return;
  }
  tarnrpcpb::WatchKeyRequest request;
  request.set_key(context->key);
  request.set_client_cookie(context->cookie);
  request.set_shard_sn(slot);
  request.set_view_version(master->view_version());
  // Set only on this path; a first WatchKey leaves it unset, so the server can tell a re-watch
  // from a new one.
  request.set_retry_flag(true);
  auto* receiver =
      new WatchStreamReceiver(context->key, context->cookie, MakeStreamCallback(), watch_table_, context, streams_);
  // The controller and the response must outlive this function, so they are on the heap.
  // HandleWatchKeyInternalAsync takes them over and frees them.
  auto* cntl = new rpc::Controller;
  // A re-watch gets two seconds for its reply whatever the channel's own time-out is; the first
  // WatchKey sets none and uses the channel's.
  cntl->set_timeout_ms(2000);
  uint64_t stream_id = kNoStream;
  if (BrpcStreamCreate(stream_id, *cntl, receiver, stub_->timings().stream_idle) != 0) {
    // No stream was made, so no on_closed will come to delete the receiver or start the next
    // retry; both are done by hand here.
    delete cntl;
    delete receiver;
    TARN_LOG(indexclient_logger, error) << "watch key failed to create stream, retry watch failed, will retry again.";
    retry_later();
    return;
  }
  receiver->Track(stream_id);
  auto* response = new tarnrpcpb::WatchKeyResponse;
  tarnrpcpb::WatchService_Stub watch_stub(channel.get());
  // The channel stays alive with the closure's copy until the call completes.
  struct Done : google::protobuf::Closure {
    // Weak, so that a reply still on its way does not keep the core alive after the TarnWatch is
    // gone.
    std::weak_ptr<TarnWatchCore> weak;
    std::shared_ptr<rpc::Channel> channel;
    rpc::Controller* cntl;
    tarnrpcpb::WatchKeyResponse* response;
    uint64_t stream_id;
    WatchContextPtr context;
    void Run() override {
      HandleWatchKeyInternalAsync(weak, cntl, response, stream_id, context);
      delete this;
    }
  };
  auto* done = new Done;
  done->weak = weak;
  done->channel = channel;
  done->cntl = cntl;
  done->response = response;
  done->stream_id = stream_id;
  done->context = context;
  // The closure may already have run when this returns, and by then it has freed the controller,
  // the response and itself. Nothing may use them after this line.
  watch_stub.WatchKey(cntl, &request, response, done);
}

// Handles the reply to a re-watch. It is static because the core may have gone in the meantime. On
// each failure it only closes the stream, whose close passes the watch to the next RetryWatch; on
// success it records the stream and clears the retry counters.
void TarnWatchCore::HandleWatchKeyInternalAsync(std::weak_ptr<TarnWatchCore> weak, rpc::Controller* cntl,
                                                tarnrpcpb::WatchKeyResponse* response, uint64_t stream_id,
                                                WatchContextPtr context) {
  // Taken over first, so that every return below frees both objects.
  std::unique_ptr<rpc::Controller> owned_cntl(cntl);
  std::unique_ptr<tarnrpcpb::WatchKeyResponse> owned_response(response);
  std::shared_ptr<TarnWatchCore> core = weak.lock();
  const std::string remote = rpc::endpoint2str(cntl->remote_side());
  const std::string local = rpc::endpoint2str(cntl->local_side());
  // Nobody is left to use the stream, but it is still closed so that its receiver gets its
  // on_closed and is deleted.
  if (!core) {
    rpc::StreamClose(stream_id);
    return;
  }
  if (cntl->Failed()) {
    TARN_LOG(indexclient_logger, error) << "watch key cntl error. key=" << common::BytesForLog(context->key)
                                        << ", cookie=" << context->cookie << ", remote=" << remote
                                        << ", local=" << local << ", err=" << cntl->ErrorCode()
                                        << ", msg:" << cntl->ErrorText();
    core->stub_->HandleIOError(error::kKcKvclientBrpcCntlFail);
    // The stream's close hands the watch to the next retry.
    rpc::StreamClose(stream_id);
    return;
  }
  if (response->header().err().code() != 0) {
    // Refused: registers nothing; the close starts the next retry.
    TARN_LOG(indexclient_logger, error) << "retry watch key refused, key=" << common::BytesForLog(context->key)
                                        << ", cookie=" << context->cookie
                                        << ", code=" << response->header().err().code();
    core->stub_->HandleIOError(response->header().err().code());
    rpc::StreamClose(stream_id);
    return;
  }
  TARN_LOG(indexclient_logger, info) << "watch key success.key=" << common::BytesForLog(context->key)
                                     << ", cookie=" << context->cookie << ", remote=" << remote << ", local=" << local
                                     << ", latency=" << cntl->latency_us();
  const int rc = BrpcStreamWrite(stream_id, HeartbeatMessage());
  if (rc != 0) {
    TARN_LOG(indexclient_logger, error) << "watch key write stream " << stream_id << ", remote=" << remote
                                        << ", local=" << local << ", err=" << rc;
    rpc::StreamClose(stream_id);
    return;
  }
  bool registered = false;
  bool closed = false;
  {
    std::lock_guard<SharedSpinLock> guard(WatchTableLock());
    auto found = core->watch_table_->find(WatchTableKey(context->key, context->cookie));
    // The stream is recorded only if the entry still belongs to this watch and has no stream yet,
    // so neither a newer watch of the pair nor a stream already recorded is overwritten.
    if (found != core->watch_table_->end() && found->second.watch_id == context->watch_id &&
        found->second.stream_id == kNoStream) {
      // The stream may have closed since the heartbeat went out; its close started the next retry.
      closed = found->second.closed_stream == stream_id;
      // Say the new stream is 77 and it closed just before this lock was taken. Its close found
      // the entry without a stream, stored 77 as closed and queued a retry. Recording 77 now would
      // tie the watch to a dead stream.
      if (!closed) {
        found->second.stream_id = stream_id;
        registered = true;
      }
    }
  }
  // The stream is closed already, so there is nothing to close. The counters are not reset either:
  // the outage goes on and its window keeps running.
  if (closed) {
    TARN_LOG(indexclient_logger, info) << "retry watch key, stream " << stream_id
                                       << " closed before its reply was handled, key="
                                       << common::BytesForLog(context->key) << ", cookie=" << context->cookie;
    return;
  }
  if (!registered) {
    // Cancelled meanwhile: nothing is registered again.
    rpc::StreamClose(stream_id);
    return;
  }
  TARN_LOG(indexclient_logger, info) << "retry watch key, retry watch success. key="
                                     << common::BytesForLog(context->key) << ", retry_num=" << context->retry_num.load()
                                     << ", retry_num_run=" << context->retry_num_run.load()
                                     << ", cookie=" << context->cookie;
  // Ends the outage. The next loss finds zero and starts a fresh window.
  context->retry_num = 0;
  context->retry_num_run = 0;
}

// The caller keeps the interval and starts it at zero. With a first step of 15 ms and a maximum of
// 30 ms, successive calls return 15, 30, 30 and so on: the value doubles and is then held at the
// maximum.
std::chrono::milliseconds TarnWatchCore::Backoff(std::chrono::milliseconds* interval) const {
  const TarnTimings& timings = stub_->timings();
  if (interval->count() == 0) {
    *interval = timings.backoff_first;
  } else if (*interval < timings.backoff_max) {
    *interval = std::min(*interval * 2, timings.backoff_max);
  }
  return *interval;
}

// ---- TarnWatchCore: cancel and list ----

Error TarnWatchCore::CancelWatch(const std::string& key, const std::string& cookie) {
  // Drops the watch locally first, then tells the server. If no channel is found, it returns
  // before touching the table and the watch stays active.
  QzMasterStub* master = stub_->master_stub();
  const int slot = master->SlotOfKey(key);
  std::shared_ptr<rpc::Channel> channel = stub_->GetRpcChannelBySlot(slot);
  if (!channel) {
    stub_->HandleIOError(error::kIdxIndexServerShardNotFound);
    TARN_LOG(indexclient_logger, error) << " can't find io_channel for shard " << slot;
    return Error(error::kIdxIndexServerShardNotFound, "shard View need update");
  }
  {
    std::lock_guard<SharedSpinLock> guard(WatchTableLock());
    auto found = watch_table_->find(WatchTableKey(key, cookie));
    if (found == watch_table_->end()) {
      const std::string message = "No watch found for key|cookie: " + key + "|" + cookie;
      TARN_LOG(indexclient_logger, info) << "No watch found for key|cookie, key=" << common::BytesForLog(key)
                                         << ", cookie=" << cookie;
      return Error(error::kInfoIsNotExist, message);
    }
    // The stream stays open; the server closes it, and its close then reports nothing.
    watch_table_->erase(found);
  }
  // The entry is gone before the call, so events that arrive meanwhile are dropped. It also stays
  // gone if the call fails: the caller gets the error, yet no more callbacks start, and a second
  // cancel answers that the watch does not exist.
  tarnrpcpb::WatchKeyRequest request;
  request.set_key(key);
  request.set_client_cookie(cookie);
  request.set_shard_sn(slot);
  request.set_view_version(master->view_version());
  tarnrpcpb::WatchKeyResponse response;
  rpc::Controller cntl;
  tarnrpcpb::WatchService_Stub watch_stub(channel.get());
  watch_stub.CancelWatch(&cntl, &request, &response, nullptr);
  const std::string remote = rpc::endpoint2str(cntl.remote_side());
  const std::string local = rpc::endpoint2str(cntl.local_side());
  if (cntl.Failed()) {
    stub_->HandleIOError(error::kKcKvclientBrpcCntlFail);
    TARN_LOG(indexclient_logger, error) << "cancel watch failed, key: " << common::BytesForLog(key)
                                        << ", cookie: " << cookie << ", err: " << cntl.ErrorText()
                                        << ", remote: " << remote << ", local: " << local;
    return Error(error::kKcKvclientBrpcCntlFail, TransportText(cntl));
  }
  TARN_LOG(indexclient_logger, info) << "Received response from " << remote << " to " << local
                                     << " latency=" << cntl.latency_us() << "us";
  const auto& err = response.header().err();
  if (err.code() != 0) {
    stub_->HandleIOError(err.code());
    TARN_LOG(indexclient_logger, error) << "cancel watch failed, key: " << common::BytesForLog(key)
                                        << ", cookie: " << cookie << ", remote: " << remote << ", local: " << local
                                        << ", code: " << err.code();
  } else {
    TARN_LOG(indexclient_logger, info) << "cancel watch success, key: " << common::BytesForLog(key)
                                       << ", cookie: " << cookie << ", remote: " << remote << ", local: " << local;
  }
  return Error(err.code(), err.msg());
}

// Makes up to ten attempts, sleeping between them, while the channel is missing or the server
// answers that its view of the slots differs. With back-offs of 15 and then 30 ms, ten such
// failures sleep 285 ms in all, because the last one sleeps too. Any other error ends the call at
// once.
Error TarnWatchCore::ListWatch(const std::string& key, std::vector<std::string>* cookies) {
  if (cookies == nullptr) return MissingArgument("ListWatch");
  constexpr int kMaxAttempts = 10;
  QzMasterStub* master = stub_->master_stub();
  const int slot = master->SlotOfKey(key);
  tarnrpcpb::ListWatchRequest request;
  request.set_key(key);
  request.set_shard_sn(slot);
  request.set_view_version(master->view_version());
  std::chrono::milliseconds backoff{0};
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    rpc::Controller cntl;
    tarnrpcpb::ListWatchResponse response;
    // Looked up again on each attempt, so a channel that appears or changes between attempts is
    // picked up.
    std::shared_ptr<rpc::Channel> channel = stub_->GetRpcChannelBySlot(slot);
    if (!channel) {
      TARN_LOG(indexclient_logger, info) << " can't find io_channel for slot " << slot;
      stub_->HandleIOError(error::kIdxIndexServerShardNotFound);
      std::this_thread::sleep_for(Backoff(&backoff));
      continue;
    }
    tarnrpcpb::WatchService_Stub watch_stub(channel.get());
    watch_stub.ListWatch(&cntl, &request, &response, nullptr);
    if (cntl.Failed()) {
      TARN_LOG(indexclient_logger, error)
          << "ListWatch failed, key: " << common::BytesForLog(key) << ", err: " << cntl.ErrorText()
          << ", remote: " << rpc::endpoint2str(cntl.remote_side())
          << ", local: " << rpc::endpoint2str(cntl.local_side());
      stub_->HandleIOError(error::kKcKvclientBrpcCntlFail);
      return Error(error::kKcKvclientBrpcCntlFail, TransportText(cntl));
    }
    const auto& err = response.header().err();
    if (err.code() == -error::kIdxIndexServerShardNotFound || err.code() == -error::kKcKvclientSlotViewNotMatch ||
        err.code() == kRetryableNoMore) {
      TARN_LOG(indexclient_logger, warning)
          << "list watch failed because the slot view dismatch, or connect current indexserver failed, key="
          << common::BytesForLog(key) << ", err: " << Error(err.code(), err.msg())
          << ", will retry, retry count:" << attempt;
      stub_->HandleIOError(err.code());
      std::this_thread::sleep_for(Backoff(&backoff));
      continue;
    }
    if (err.code() != 0) return Error(err.code(), err.msg());
    // Cookies are appended to whatever the caller's list already holds; the list is not cleared,
    // and the size logged below counts the earlier entries too. On an error nothing is added.
    for (const std::string& client : response.clients()) cookies->push_back(client);
    std::ostringstream joined;
    for (size_t i = 0; i < cookies->size(); ++i) joined << (i == 0 ? "" : ",") << (*cookies)[i];
    TARN_LOG(indexclient_logger, info) << "list watch success, key=" << common::BytesForLog(key)
                                       << ", cookie size=" << cookies->size() << ", cookie=" << joined.str();
    return Error();
  }
  TARN_LOG(indexclient_logger, fatal) << "list watch reconnect indexserver reach MAX retry count, key="
                                      << common::BytesForLog(key);
  return Error(-error::kKcKvClientException, "list watch fail");
}

// ---- TarnWatchCore: notify ----

common::Error TarnWatchCore::NotifyKeyWatcherInternal(int slot, const std::string& key,
                                                      const tarnrpcpb::NotifyKeyRequest* request,
                                                      tarnrpcpb::NotifyKeyResponse* response) {
  // A single send. Retrying, backing off and reporting the error to the stub are left to the loop
  // in NotifyKeyWatcher.
  std::shared_ptr<rpc::Channel> channel = stub_->GetRpcChannelBySlot(slot);
  if (!channel) {
    TARN_LOG(indexclient_logger, info) << " can't find io_channel for slot " << slot;
    return common::Error(error::kIdxIndexServerShardNotFound, "can't find server for shard");
  }
  TARN_LOG(indexclient_logger, info) << "NotifyKeyWatcher key=" << common::BytesForLog(key);
  rpc::Controller cntl;
  tarnrpcpb::WatchService_Stub watch_stub(channel.get());
  // The caller passes the same response for each send, so it is emptied first; otherwise fields
  // from an earlier attempt could be taken for this one's.
  response->Clear();
  watch_stub.NotifyKey(&cntl, request, response, nullptr);
  const std::string remote = rpc::endpoint2str(cntl.remote_side());
  const std::string local = rpc::endpoint2str(cntl.local_side());
  if (cntl.Failed()) {
    TARN_LOG(indexclient_logger, error) << "NotifyKeyWatcher failed, key: " << common::BytesForLog(key)
                                        << ", err: " << cntl.ErrorText() << ", remote: " << remote
                                        << ", local: " << local << ", latency=" << cntl.latency_us() << "us";
    return common::Error(error::kKcKvclientBrpcCntlFail, TransportText(cntl).c_str());
  }
  const auto& err = response->header().err();
  TARN_LOG(indexclient_logger, info) << "Received response from " << remote << " to " << local
                                     << " latency=" << cntl.latency_us() << "us";
  if (err.code() != 0) {
    TARN_LOG(indexclient_logger, error) << "NotifyKeyWatcher failed, key: " << common::BytesForLog(key)
                                        << ", wathch_num: " << response->watcher_num() << ", seq: " << response->seq()
                                        << ", remote: " << remote << ", local: " << local << ", err: " << err.code();
  } else {
    TARN_LOG(indexclient_logger, info) << "NotifyKeyWatcher success, request key: " << common::BytesForLog(key)
                                       << ", wathch_num: " << response->watcher_num() << ", seq: " << response->seq()
                                       << ", remote: " << remote << ", local: " << local;
  }
  return common::Error(err.code(), err.msg().c_str());
}

common::Error TarnWatchCore::GetNotifyKeyWatcherResult(int slot, const std::string& key, uint64_t seq, int* status,
                                                       std::vector<NotifyResult>* results) {
  // A single poll for the acks of the notification numbered seq. The status and the results are
  // written only when the server answers with code zero; after an error the caller's status keeps
  // its earlier value.
  std::shared_ptr<rpc::Channel> channel = stub_->GetRpcChannelBySlot(slot);
  if (!channel) {
    TARN_LOG(indexclient_logger, info) << " can't find io_channel for slot " << slot;
    return common::Error(error::kIdxIndexServerShardNotFound, "can't find server for shard");
  }
  tarnrpcpb::GetNotifyResultRequest request;
  request.set_key(key);
  request.set_seq(seq);
  request.set_shard_sn(slot);
  // Read anew for each poll, so a view that changed since the notification was sent is reflected
  // here, while the slot stays the one the key had at the start.
  request.set_view_version(stub_->master_stub()->view_version());
  tarnrpcpb::GetNotifyResultResponse response;
  rpc::Controller cntl;
  tarnrpcpb::WatchService_Stub watch_stub(channel.get());
  watch_stub.GetNotifyResult(&cntl, &request, &response, nullptr);
  const std::string remote = rpc::endpoint2str(cntl.remote_side());
  const std::string local = rpc::endpoint2str(cntl.local_side());
  TARN_LOG(indexclient_logger, info) << "GetNotifyKeyWatcher result request, key: " << common::BytesForLog(key)
                                     << ", seq: " << seq << ", remote side: " << remote << ", local side: " << local
                                     << ", latency=" << cntl.latency_us() << "us";
  if (cntl.Failed()) {
    TARN_LOG(indexclient_logger, error) << "GetNotifyKeyWatcher failed, key: " << common::BytesForLog(key)
                                        << ", seq: " << seq << ", err: " << cntl.ErrorCode() << ", remote: " << remote
                                        << ", local: " << local;
    return common::Error(error::kKcKvclientBrpcCntlFail, TransportText(cntl).c_str());
  }
  const auto& err = response.header().err();
  if (err.code() == 0) {
    TARN_LOG(indexclient_logger, info) << "GetNotifyKeyWatcher success, request key: " << common::BytesForLog(key)
                                       << ", seq: " << seq << ", status: " << response.status()
                                       << ", acks_size: " << response.client_acks_size();
    for (const auto& ack : response.client_acks()) {
      NotifyResult result;
      result.text = ack.client_cookie();
      result.status = ack.result();
      results->push_back(std::move(result));
      TARN_LOG(indexclient_logger, info) << "GetNotifyKeyWatcher success. ack.cookie=" << ack.client_cookie()
                                         << ", ack.result: " << ack.result();
    }
    *status = response.status();
  } else {
    TARN_LOG(indexclient_logger, error) << "GetNotifyKeyWatcher failed, request key: " << common::BytesForLog(key)
                                        << ", seq: " << seq << ", remote: " << remote << ", local: " << local
                                        << ", err: " << err.code();
  }
  return common::Error(err.code(), err.msg().c_str());
}

// Sends the notification, then polls until the watchers' acks are complete, blocking the caller
// throughout. An error return means the callback will not run; a success return means it was
// queued exactly once, possibly with an error code. Callers must therefore look at both.
Error TarnWatchCore::NotifyKeyWatcher(const std::string& key, const void* value, int value_length,
                                      WatchEvent::EventType type, NotifyKeyWatcherCallback callback, void* arg) {
  // A null value with length zero is allowed and means an empty value, in which case the request's
  // value field is not set. A null pointer with a positive length is refused, because its bytes
  // would be read below.
  if (callback == nullptr || value_length < 0 || (value == nullptr && value_length > 0)) {
    return MissingArgument("NotifyKeyWatcher");
  }
  constexpr int kMaxSends = 3;
  constexpr int kMaxPolls = 401;
  QzMasterStub* master = stub_->master_stub();
  const int slot = master->SlotOfKey(key);
  tarnrpcpb::NotifyKeyRequest request;
  request.set_key(key);
  if (value != nullptr && value_length > 0) request.set_value(value, static_cast<size_t>(value_length));
  request.set_shard_sn(slot);
  // Any type other than kPut is sent as a delete.
  request.set_type(type == WatchEvent::kPut ? tarnrpcpb::EVENT_PUT : tarnrpcpb::EVENT_DELETE);
  request.set_view_version(master->view_version());

  // Hands the outcome to the caller's callback through the task queue, exactly once.
  auto queue_callback = [this, callback, arg, key, type, value_length](int code, std::vector<NotifyResult> results,
                                                                       int count) {
    // The results move into the task, so they outlive this call. If the queue is full,
    // PushFromTask runs tasks on the notifying thread, so callbacks of other watches may run
    // inside NotifyKeyWatcher.
    PushFromTask(
        [callback, arg, key, type, value_length, code, results = std::move(results), count] {
          if (code != 0) {
            TARN_LOG(indexclient_logger, error)
                << "handle notify key callback error, key=" << common::BytesForLog(key)
                << ", val len = " << value_length << ", type=" << type << ", err_code: " << code;
          } else {
            std::ostringstream acks;
            acks << "[";
            for (const NotifyResult& r : results) acks << "[cookie:" << r.text << ",result:" << r.status << "]";
            acks << "]";
            TARN_LOG(indexclient_logger, info) << "handle watch key callback success, key=" << common::BytesForLog(key)
                                               << ", val len = " << value_length << ", type=" << type
                                               << ", acks size=" << results.size() << ", acks=" << acks.str();
          }
          callback(arg, code, results, count);
        },
        PushRecord::kNotify, key);
  };

  tarnrpcpb::NotifyKeyResponse response;
  common::Error err;
  std::chrono::milliseconds backoff{0};
  for (int send = 0; send < kMaxSends; ++send) {
    err = NotifyKeyWatcherInternal(slot, key, &request, &response);
    // Both success and an error that a retry cannot help leave here; the check after the loop
    // tells them apart. After three retryable failures the last error remains and is returned
    // there.
    if (!NotifyRetryable(err.Code())) break;
    TARN_LOG(indexclient_logger, warning)
        << "NotifyKeyWatcher failed because the slot view not match, or connect current indexserer failed, key="
        << common::BytesForLog(key) << ", err: " << err << ", will retry, retry count:" << send;
    stub_->HandleIOError(err.Code());
    std::this_thread::sleep_for(Backoff(&backoff));
  }
  if (!err.Ok()) {
    TARN_LOG(indexclient_logger, error) << "NotifyKeyWatcher failed, key=" << common::BytesForLog(key)
                                        << ",value len =" << value_length << ",type=" << type << ". err: " << err;
    return Error(err.Code(), err.Message());
  }
  TARN_LOG(indexclient_logger, info) << "NotifyKeyWatcher success, key=" << common::BytesForLog(key)
                                     << ",value len =" << value_length << ",type=" << type
                                     << ", seq = " << response.seq();
  // With no watchers there are no acks to wait for, so polling is skipped and the callback gets
  // code zero, no results and a count of zero.
  if (response.watcher_num() == 0) {
    TARN_LOG(indexclient_logger, info) << "NotifyKeyWatcher watch num equal 0, key: " << common::BytesForLog(key)
                                       << ", val len: " << value_length << ", type: " << request.type()
                                       << ", seq: " << response.seq();
    queue_callback(0, {}, 0);
    return Error();
  }
  int status = tarnrpcpb::PROCESSING;
  std::vector<NotifyResult> results;
  for (int poll = 1;; ++poll) {
    // GetNotifyKeyWatcherResult appends. Without this, one ack seen in the first poll and two in
    // the second would be reported as three results.
    results.clear();
    err = GetNotifyKeyWatcherResult(slot, key, response.seq(), &status, &results);
    if (!err.Ok()) {
      stub_->HandleIOError(err.Code());
      // Retryable poll errors and unfinished answers share one limit. Polls count from 1 and the
      // 401st does not sleep, so there are at most 400 sleeps: with a poll sleep of 1 ms, at least
      // 400 ms before giving up.
      if (!NotifyRetryable(err.Code()) || poll >= kMaxPolls) {
        TARN_LOG(indexclient_logger, error)
            << "call GetNotifyKeyWatcher result request, key: " << common::BytesForLog(key)
            << ", seq: " << response.seq() << "err: " << err;
        // The notification itself was accepted, but its outcome could not be read. The caller
        // learns this from the return value alone, as no callback is queued.
        return Error(err.Code(), err.Message());
      }
      TARN_LOG_LIMIT(indexclient_logger, error, 1, 1)
          << "GetNotifyKeyWatcher result need retry, key: " << common::BytesForLog(key) << ", seq: " << response.seq()
          << "err: " << err;
      std::this_thread::sleep_for(stub_->timings().poll_sleep);
      continue;
    }
    if (status == tarnrpcpb::FINISH) {
      TARN_LOG(indexclient_logger, info) << "GetNotifyKeyWatcher end, result: finish, key: " << common::BytesForLog(key)
                                         << ", seq: " << response.seq() << ",status: " << status
                                         << ",results.size: " << results.size();
      // Taken before the results are moved: arguments are evaluated in no fixed order, so asking
      // for the size inside the call could see an emptied vector.
      const int count = static_cast<int>(results.size());
      queue_callback(0, std::move(results), count);
      return Error();
    }
    if (poll >= kMaxPolls) {
      TARN_LOG(indexclient_logger, info) << "GetNotifyKeyWatcher end, result: process, key: "
                                         << common::BytesForLog(key) << ", seq: " << response.seq()
                                         << ",status: " << status << ",results.size: " << results.size();
      // The acks seen so far are still handed over, but the code says they are incomplete and the
      // count is zero. The function itself returns success, because the outcome travels through
      // the callback.
      queue_callback(-error::kKcNotifyAckNumLessThanTotalWatchersNum, std::move(results), 0);
      return Error();
    }
    std::this_thread::sleep_for(stub_->timings().poll_sleep);
  }
}

}  // namespace tarnclient
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
