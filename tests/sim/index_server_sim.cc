// The simulated index server: key-value store, key watches with notify, and the sub-queue map.
#include "tests/sim/index_server_sim.h"

#include <algorithm>

#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/iobuf.h"

namespace quarn {
namespace tarn {
namespace sim {

namespace {

// Answers with the scripted code for `method`, if there is one. A true result means the handler
// must return without doing its work. Code 5 for Put, for example, gives header code 5 and the
// message "simulated Put refusal", while the RPC itself still succeeds.
template <typename Response>
bool Refuse(ScriptedCodes& codes, const std::string& method, Response* response) {
  const int32_t code = codes.Next(method);
  if (code == 0) return false;
  response->mutable_header()->mutable_err()->set_code(code);
  response->mutable_header()->mutable_err()->set_msg("simulated " + method + " refusal");
  return true;
}

// Whether `key` lies in the etcd-style range [start, end): end empty = the key alone, end "\0" = every
// key from start on.
bool InRange(const std::string& key, const std::string& start, const std::string& end) {
  if (end.empty()) return key == start;
  // Built from a count and a character, because the literal "\0" would convert to an empty string,
  // which means the key alone.
  if (end == std::string(1, '\0')) return key >= start;
  // The end is excluded: from "a" to "c" takes "a" and "bz" but not "c".
  return key >= start && key < end;
}

}  // namespace

// Records what clients write on a watch stream.
class IndexServerSim::StreamHandler : public rpc::StreamInputHandler {
 public:
  explicit StreamHandler(IndexServerSim* sim) : sim_(sim) {}
  // A batch is split here, so each message is recorded and parsed on its own, in the order
  // received.
  int on_received_messages(rpc::StreamId id, rpc::IOBuf* const messages[], size_t size) override {
    for (size_t i = 0; i < size; ++i) sim_->OnClientMessage(id, messages[i]->to_string());
    return 0;
  }
  void on_idle_timeout(rpc::StreamId /*id*/) override {}
  void on_closed(rpc::StreamId id) override { sim_->OnStreamClosed(id); }

 private:
  // Not owned; the simulator must outlive its streams, which is why its destructor waits for them
  // to close.
  IndexServerSim* const sim_;
};

// The handlers share one order: record the request with Route, ask Refuse, then lock mu_ and work.
// Refused calls therefore show up in routed() too. Route locks mu_ itself, so it must be called
// before the handler takes that mutex.
class IndexServerSim::Kv : public tarnrpcpb::KvService {
 public:
  explicit Kv(IndexServerSim* sim) : sim_(sim) {}

  void Put(google::protobuf::RpcController*, const tarnrpcpb::KvBatchPutRequest* request,
           tarnrpcpb::KvBatchPutResponse* response, google::protobuf::Closure* done) override {
    // Runs `done` on every way out. Being declared before the lock, it is destroyed after it, so
    // mu_ is free again when the reply goes out.
    rpc::ClosureGuard guard(done);
    Routed routed{"Put", request->shard_sn(), static_cast<int64_t>(request->view_version()), {}, false};
    for (const auto& record : request->records()) routed.keys.push_back(record.key());
    sim_->Route(std::move(routed));
    if (Refuse(sim_->codes_, "Put", response)) return;
    std::lock_guard<std::mutex> lock(sim_->mu_);
    for (const auto& record : request->records()) {
      // Each written record is answered with its key, and with the old value only if there was
      // one. When a batch names a key twice, the second answer carries the value the first one
      // wrote.
      auto* prev = response->add_records();
      prev->set_key(record.key());
      auto found = sim_->store_.find(record.key());
      if (found != sim_->store_.end()) prev->set_value(found->second);
      sim_->store_[record.key()] = record.value();
    }
  }

  void GetRange(google::protobuf::RpcController*, const tarnrpcpb::KvRangeGetRequest* request,
                tarnrpcpb::KvRangeGetResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    sim_->Route({"GetRange", request->shard_sn(), static_cast<int64_t>(request->view_version()), {request->key()},
                 false});
    if (Refuse(sim_->codes_, "GetRange", response)) return;
    std::lock_guard<std::mutex> lock(sim_->mu_);
    int64_t count = 0;
    for (const auto& [key, value] : sim_->store_) {
      if (!InRange(key, request->key(), request->range_end())) continue;
      ++count;
      // The loop goes on past the limit so that count covers the whole range. With limit 2 and
      // five matching keys the answer has two kvs, more set and count 5. A limit of 0 means no
      // limit.
      if (request->limit() > 0 && response->kvs_size() >= request->limit()) {
        response->set_more(true);
        continue;
      }
      auto* kv = response->add_kvs();
      kv->set_key(key);
      if (!request->keys_only()) kv->set_value(value);
    }
    response->set_count(count);
  }

  void Get(google::protobuf::RpcController*, const tarnrpcpb::KvBatchGetRequest* request,
           tarnrpcpb::KvBatchGetResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    Routed routed{"Get", request->shard_sn(), static_cast<int64_t>(request->view_version()), {}, false};
    for (const auto& key : request->keys()) routed.keys.push_back(key);
    sim_->Route(std::move(routed));
    if (Refuse(sim_->codes_, "Get", response)) return;
    std::lock_guard<std::mutex> lock(sim_->mu_);
    for (const auto& key : request->keys()) {
      auto found = sim_->store_.find(key);
      // A key that is not stored is left out, so the answer can be shorter than the request and
      // must be matched by key, not by position.
      if (found == sim_->store_.end()) continue;
      auto* kv = response->add_records();
      kv->set_key(key);
      kv->set_value(found->second);
    }
  }

  void DeleteRange(google::protobuf::RpcController*, const tarnrpcpb::KvRangeDeleteRequest* request,
                   tarnrpcpb::KvRangeDeleteResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    sim_->Route({"DeleteRange", request->shard_sn(), static_cast<int64_t>(request->view_version()),
                 {request->key_start()}, false});
    if (Refuse(sim_->codes_, "DeleteRange", response)) return;
    std::lock_guard<std::mutex> lock(sim_->mu_);
    // The iterator moves on in the body: erase returns the next element, and only a key outside
    // the range is stepped over by hand.
    for (auto it = sim_->store_.begin(); it != sim_->store_.end();) {
      if (!InRange(it->first, request->key_start(), request->key_end())) {
        ++it;
        continue;
      }
      if (request->prev_kv()) {
        auto* kv = response->add_prev_kvs();
        kv->set_key(it->first);
        kv->set_value(it->second);
      }
      response->set_deleted(response->deleted() + 1);
      it = sim_->store_.erase(it);
    }
  }

 private:
  IndexServerSim* const sim_;
};

// Each accepted watch is an entry of key, client cookie and stream in watchers_. Pushes pick their
// streams from that list, and cancelling or closing a stream takes its entries out.
class IndexServerSim::Watch : public tarnrpcpb::WatchService {
 public:
  explicit Watch(IndexServerSim* sim) : sim_(sim) {}

  void WatchKey(google::protobuf::RpcController* controller, const tarnrpcpb::WatchKeyRequest* request,
                tarnrpcpb::WatchKeyResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    sim_->Route({"WatchKey", request->shard_sn(), request->view_version(), {request->key()}, request->retry_flag()});
    if (Refuse(sim_->codes_, "WatchKey", response)) return;
    std::lock_guard<std::mutex> lock(sim_->mu_);
    // With streams turned off the call still succeeds with no error in the header, but the client
    // gets no stream and no watcher is listed.
    if (!sim_->accept_streams_) return;
    // The options hold only a raw pointer, so the handler exists before the accept. It moves to
    // handlers_ once the stream is accepted and is freed on return if the accept fails.
    auto handler = std::make_unique<StreamHandler>(sim_);
    rpc::StreamOptions options;
    options.handler = handler.get();
    rpc::StreamId stream = rpc::INVALID_STREAM_ID;
    // mu_ is held from here until the watcher is listed. The stream's callbacks take the same
    // mutex, so an early message or close waits until the stream has been counted and entered.
    if (rpc::StreamAccept(&stream, *static_cast<rpc::Controller*>(controller), &options) != 0) {
      response->mutable_header()->mutable_err()->set_code(13335);
      response->mutable_header()->mutable_err()->set_msg("no stream");
      return;
    }
    sim_->handlers_.push_back(std::move(handler));
    // Balanced by OnStreamClosed, not by the removal of the watcher: a cancelled stream counts as
    // open until it has really closed.
    ++sim_->open_streams_;
    sim_->watchers_.push_back({request->key(), request->client_cookie(), stream});
    sim_->cv_.notify_all();
  }

  void CancelWatch(google::protobuf::RpcController*, const tarnrpcpb::WatchKeyRequest* request,
                   tarnrpcpb::WatchKeyResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    sim_->Route({"CancelWatch", request->shard_sn(), request->view_version(), {request->key()}, false});
    if (Refuse(sim_->codes_, "CancelWatch", response)) return;
    // Streams are collected under the lock and closed after it, because closing leads to
    // OnStreamClosed, which locks mu_. All watchers with this key and cookie go; when none match,
    // the answer is still a success.
    std::vector<rpc::StreamId> closing;
    {
      std::lock_guard<std::mutex> lock(sim_->mu_);
      for (auto it = sim_->watchers_.begin(); it != sim_->watchers_.end();) {
        if (it->key == request->key() && it->cookie == request->client_cookie()) {
          closing.push_back(it->stream);
          it = sim_->watchers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (rpc::StreamId stream : closing) rpc::StreamClose(stream);
  }

  void NotifyKey(google::protobuf::RpcController*, const tarnrpcpb::NotifyKeyRequest* request,
                 tarnrpcpb::NotifyKeyResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    sim_->Route({"NotifyKey", request->shard_sn(), request->view_version(), {request->key()}, false});
    if (Refuse(sim_->codes_, "NotifyKey", response)) return;
    uint64_t seq = 0;
    {
      std::lock_guard<std::mutex> lock(sim_->mu_);
      // The poll budget is stored before the data is pushed, so a GetNotifyResult for this seq
      // finds it in place.
      seq = ++sim_->notify_seq_;
      sim_->polls_left_[seq] = sim_->processing_polls_;
    }
    // PushData locks mu_ itself, hence the closed block above. Its result counts the streams that
    // took the write, not the clients that acknowledged it.
    const int sent = sim_->PushData(request->key(), request->type(), seq, request->value(), "");
    response->set_key(request->key());
    response->set_seq(seq);
    response->set_watcher_num(sent);
  }

  void GetNotifyResult(google::protobuf::RpcController*, const tarnrpcpb::GetNotifyResultRequest* request,
                       tarnrpcpb::GetNotifyResultResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    sim_->Route({"GetNotifyResult", request->shard_sn(), request->view_version(), {request->key()}, false});
    {
      std::lock_guard<std::mutex> lock(sim_->mu_);
      // Counted ahead of Refuse, so refused polls are included in poll_calls().
      ++sim_->poll_calls_;
    }
    if (Refuse(sim_->codes_, "GetNotifyResult", response)) return;
    std::lock_guard<std::mutex> lock(sim_->mu_);
    response->set_key(request->key());
    // An unknown seq gets a fresh entry of 0 and is answered FINISH at once. With a budget of 2,
    // the first two polls answer PROCESSING and the third FINISH.
    int& left = sim_->polls_left_[request->seq()];
    response->set_status(left > 0 ? tarnrpcpb::PROCESSING : tarnrpcpb::FINISH);
    if (left > 0) --left;
    // Scripted acks replace the collected ones for every seq, even when the script is empty. Acks
    // are returned while the status is still PROCESSING, too.
    const auto& acks = sim_->has_scripted_acks_ ? sim_->scripted_acks_ : sim_->acks_[request->seq()];
    for (const auto& ack : acks) *response->add_client_acks() = ack;
  }

  void ListWatch(google::protobuf::RpcController*, const tarnrpcpb::ListWatchRequest* request,
                 tarnrpcpb::ListWatchResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    sim_->Route({"ListWatch", request->shard_sn(), request->view_version(), {request->key()}, false});
    if (Refuse(sim_->codes_, "ListWatch", response)) return;
    std::lock_guard<std::mutex> lock(sim_->mu_);
    response->set_key(request->key());
    // The separate flag lets an empty script mean "no clients" instead of falling back to the real
    // watchers.
    if (sim_->has_scripted_list_) {
      for (const auto& cookie : sim_->scripted_list_) response->add_clients(cookie);
      return;
    }
    for (const Watcher& w : sim_->watchers_) {
      if (w.key == request->key()) response->add_clients(w.cookie);
    }
  }

 private:
  IndexServerSim* const sim_;
};

class IndexServerSim::Discovery : public indexserverpb::ShardDiscoveryService {
 public:
  explicit Discovery(IndexServerSim* sim) : sim_(sim) {}
  void GetShardSubqueueMap(google::protobuf::RpcController*, const indexserverpb::ShardSubQueueRequest* request,
                           indexserverpb::ShardSubQueueResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    // This request has no shard number or key to record, so 0 and an empty list stand in the log.
    sim_->Route({"GetShardSubqueueMap", 0, request->view_version(), {}, false});
    if (Refuse(sim_->codes_, "GetShardSubqueueMap", response)) return;
    std::lock_guard<std::mutex> lock(sim_->mu_);
    // The version is the one given to SetSubqueueMap; the one in the request is only recorded and
    // does not affect the answer.
    response->mutable_header()->set_view_version(sim_->subqueue_version_);
    for (const auto& [slot, subqueue] : sim_->subqueue_map_) (*response->mutable_shard_subqueue())[slot] = subqueue;
  }

 private:
  IndexServerSim* const sim_;
};

IndexServerSim::IndexServerSim(const std::string& address)
    : SimPeer("index server", address),
      kv_(std::make_unique<Kv>(this)),
      watch_(std::make_unique<Watch>(this)),
      discovery_(std::make_unique<Discovery>(this)) {
  // The services are registered as raw pointers and stay owned by this object's members.
  AddService(kv_.get());
  AddService(watch_.get());
  AddService(discovery_.get());
}

IndexServerSim::~IndexServerSim() {
  // Stopping belongs here and not in a base destructor, where a virtual call no longer reaches
  // this class's OnStop.
  Stop();
  // The stream handlers call back into this object until their streams have closed.
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(5), [this] { return open_streams_ <= 0; });
}

common::Error IndexServerSim::OnStart() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Reset before the thread starts, since a flag left by an earlier OnStop would end the new
    // loop at once.
    stopping_ = false;
  }
  heartbeat_thread_ = std::thread([this] { HeartbeatLoop(); });
  return common::Error();
}

// The flag is set under the lock, which is released before the join because the loop needs mu_ to
// see it. Streams are dropped last, when the heartbeat thread can no longer write to them.
void IndexServerSim::OnStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (heartbeat_thread_.joinable()) heartbeat_thread_.join();
  DropStreams();
}

// Sends the same serialized heartbeat to every watcher's stream once per interval, until stopping_
// is set.
void IndexServerSim::HeartbeatLoop() {
  tarnrpcpb::WatchKeyMessage heartbeat;
  heartbeat.set_type(tarnrpcpb::MESSAGE_HEARTBEAT);
  rpc::IOBuf buf;
  rpc::SerializeToIOBuf(heartbeat, &buf);
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // cv_ is also notified for requests, messages and closings. The predicate sends those wake-ups
    // back to waiting, so only a full interval or a stop ends the wait.
    cv_.wait_for(lock, heartbeat_interval_, [this] { return stopping_; });
    if (stopping_ || !heartbeats_) continue;
    std::vector<rpc::StreamId> streams;
    for (const Watcher& w : watchers_) streams.push_back(w.stream);
    // Writes go to a snapshot of the streams without the lock, so handlers and stream callbacks
    // are not held up. A stream may close in between; the result of its write is ignored.
    lock.unlock();
    for (rpc::StreamId stream : streams) rpc::StreamWrite(stream, buf);
    lock.lock();
  }
}

void IndexServerSim::Route(Routed routed) {
  std::lock_guard<std::mutex> lock(mu_);
  routed_.push_back(std::move(routed));
  cv_.notify_all();
}

std::vector<IndexServerSim::Routed> IndexServerSim::routed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return routed_;
}

void IndexServerSim::ClearRouted() {
  std::lock_guard<std::mutex> lock(mu_);
  routed_.clear();
}

// Changes the store directly: nothing is added to the routed log and no watcher is told.
void IndexServerSim::PutValue(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  store_[key] = value;
}

// `*value` is left untouched when the key is missing.
bool IndexServerSim::GetValue(const std::string& key, std::string* value) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = store_.find(key);
  if (found == store_.end()) return false;
  *value = found->second;
  return true;
}

std::vector<IndexServerSim::Watcher> IndexServerSim::watchers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return watchers_;
}

// Sends one data message to every watcher of exactly this key and returns how many writes
// succeeded. A key watched twice gets it twice. Clients' acks are later filed under `seq`, so a
// reused number would mix its acks with the earlier ones.
int IndexServerSim::PushData(const std::string& key, tarnrpcpb::WatchEventType type, uint64_t seq,
                             const std::string& value, const std::string& pre_value) {
  tarnrpcpb::WatchKeyMessage message;
  message.set_type(tarnrpcpb::MESSAGE_DATA);
  message.set_event_type(type);
  message.set_seq(seq);
  message.set_key(key);
  message.set_value(value);
  message.set_pre_value(pre_value);
  rpc::IOBuf buf;
  rpc::SerializeToIOBuf(message, &buf);
  std::vector<rpc::StreamId> streams;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Watcher& w : watchers_) {
      if (w.key == key) streams.push_back(w.stream);
    }
  }
  int sent = 0;
  for (rpc::StreamId stream : streams) sent += rpc::StreamWrite(stream, buf) == 0 ? 1 : 0;
  return sent;
}

// Unlike PushData this ignores keys and writes to all watchers, and the bytes go out as given, so
// they need not form a valid message.
int IndexServerSim::PushRaw(const std::string& bytes) {
  rpc::IOBuf buf;
  buf.append(bytes);
  std::vector<rpc::StreamId> streams;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Watcher& w : watchers_) streams.push_back(w.stream);
  }
  int sent = 0;
  for (rpc::StreamId stream : streams) sent += rpc::StreamWrite(stream, buf) == 0 ? 1 : 0;
  return sent;
}

void IndexServerSim::DropStreams() {
  std::vector<rpc::StreamId> streams;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Watcher& w : watchers_) streams.push_back(w.stream);
    // The list is emptied before the closes, so a push that starts now no longer picks these
    // streams. open_streams_ falls later, as each close is reported.
    watchers_.clear();
  }
  for (rpc::StreamId stream : streams) rpc::StreamClose(stream);
}

// Runs for closes from either side. The watcher may already be gone through CancelWatch or
// DropStreams, in which case the erase finds nothing and only the count changes.
void IndexServerSim::OnStreamClosed(rpc::StreamId stream) {
  std::lock_guard<std::mutex> lock(mu_);
  --open_streams_;
  watchers_.erase(std::remove_if(watchers_.begin(), watchers_.end(),
                                 [stream](const Watcher& w) { return w.stream == stream; }),
                  watchers_.end());
  cv_.notify_all();
}

void IndexServerSim::OnClientMessage(rpc::StreamId stream, const std::string& bytes) {
  tarnrpcpb::WatchKeyMessageAck ack;
  std::lock_guard<std::mutex> lock(mu_);
  // The three lists grow together, so one index gives a message's bytes, arrival time and stream.
  // Past the cap nothing more is recorded, but acks are still handled.
  if (stream_messages_.size() < 100000) {
    stream_messages_.push_back(bytes);
    stream_message_times_.push_back(std::chrono::steady_clock::now());
    stream_message_streams_.push_back(stream);
  }
  // Only acks of data messages are filed for GetNotifyResult. Acks of other types and bytes that
  // do not parse remain visible in the recorded messages alone.
  if (ack.ParseFromString(bytes) && ack.type() == tarnrpcpb::MESSAGE_DATA) acks_[ack.seq()].push_back(ack.ack());
  cv_.notify_all();
}

void IndexServerSim::set_heartbeats(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  heartbeats_ = on;
}

// The loop reads the interval when it begins a wait, so a wait under way keeps its old length.
void IndexServerSim::set_heartbeat_interval(std::chrono::milliseconds interval) {
  std::lock_guard<std::mutex> lock(mu_);
  heartbeat_interval_ = interval;
}

std::vector<std::string> IndexServerSim::stream_messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stream_messages_;
}

std::vector<std::chrono::steady_clock::time_point> IndexServerSim::stream_message_times() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stream_message_times_;
}

std::vector<rpc::StreamId> IndexServerSim::stream_message_streams() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stream_message_streams_;
}

// Counts all messages recorded so far, not new ones: after three messages, waiting for two returns
// true at once. False means the timeout passed.
bool IndexServerSim::WaitForStreamMessages(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return stream_messages_.size() >= count; });
}

// Looks at the watchers listed now, a number that also falls when watches are cancelled or streams
// close.
bool IndexServerSim::WaitForWatchers(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return watchers_.size() >= count; });
}

void IndexServerSim::set_accept_streams(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  accept_streams_ = on;
}

// Applies to later notifies only, because NotifyKey copies the number for its seq.
void IndexServerSim::set_processing_polls(int polls) {
  std::lock_guard<std::mutex> lock(mu_);
  processing_polls_ = polls;
}

void IndexServerSim::set_scripted_acks(std::vector<tarnrpcpb::WatchKeyAck> acks) {
  std::lock_guard<std::mutex> lock(mu_);
  has_scripted_acks_ = true;
  scripted_acks_ = std::move(acks);
}

void IndexServerSim::set_scripted_list(std::vector<std::string> cookies) {
  std::lock_guard<std::mutex> lock(mu_);
  has_scripted_list_ = true;
  scripted_list_ = std::move(cookies);
}

int IndexServerSim::poll_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return poll_calls_;
}

// Version and map change under one lock, so an answer never pairs the new version with the old
// map.
void IndexServerSim::SetSubqueueMap(int64_t version, std::map<int32_t, uint32_t> map) {
  std::lock_guard<std::mutex> lock(mu_);
  subqueue_version_ = version;
  subqueue_map_ = std::move(map);
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
