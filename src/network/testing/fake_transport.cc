// FakeTransport, FakeBuf and FakeLogger.
#include "network/testing/fake_transport.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/sysutils.h"

namespace quarn {
namespace tarn {
namespace network {
namespace testing {

// ---- FakeTransport ------------------------------------------------------------------------------------

struct FakeTransport::Conn {
  uint64_t id = 0;
  std::string peer;  // "ip:port"
  ConnInfo info = {};
  bool shared = false;
  // Zero means closed. The object stays in conns_ until the fake is destroyed, so refs() can tell
  // a closed connection (0) from an unknown one (-1), and events still queued find their
  // callbacks.
  int refs = 0;
  int resets = 0;
  // The worker whose thread opened the connection; injected status events are delivered to its
  // polls.
  int opener = kAnyWorker;
  yv_conn_status_cb status_cb = nullptr;
  void* status_ctx = nullptr;
  yv_send_cb send_cb = nullptr;
  std::map<uint16_t, yv_recv_cb> recv_cb;  // by worker; kAnyWorker for every worker
  std::map<uint16_t, void*> rx_ctx;
};

struct FakeTransport::RxMessage {
  std::vector<iovec> iov;
  std::vector<void*> memory;
  // Points into iov, so iov must not grow or move once this is set.
  BufVectorT vec = {};
};

struct FakeTransport::Event {
  enum Kind { kCompletion, kStatus, kReply } kind;
  // kAnyWorker lets whichever worker polls first take the event.
  uint16_t worker = kAnyWorker;
  uint64_t conn = 0;
  void* ctx = nullptr;      // completion
  uint32_t status = 0;      // completion status or connection status
  uint8_t priority = 0;     // reply: channel priority
  // Owned by rx_, not by the event: deleting an event leaves the message in place until ReturnMem
  // or the fake's destructor frees it.
  RxMessage* rx = nullptr;  // reply
};

FakeTransport::FakeTransport() { local_ip_ = inet_addr("10.0.0.5"); }

FakeTransport::~FakeTransport() {
  for (auto& c : conns_) delete c.second;
  for (Event* e : events_) delete e;
  for (Event* e : held_) delete e;
  for (Event* e : lost_) delete e;
  for (auto& entry : rx_) {
    for (void* m : entry.second->memory) free(m);
    delete entry.second;
  }
}

void FakeTransport::SetInitResult(int result) {
  std::lock_guard<std::mutex> lock(mu_);
  init_result_ = result;
}

// Results are appended and used up one per SendMessage call with valid arguments. After {0, -5}
// the first such call posts its messages, the second returns -5 and posts nothing, and later ones
// succeed.
void FakeTransport::ScriptSendResults(const std::vector<int>& results) {
  std::lock_guard<std::mutex> lock(mu_);
  send_results_.insert(send_results_.end(), results.begin(), results.end());
}

// Affects only later sends. Turning it off does not deliver what is already held; that takes
// ReleaseSendCompletions.
void FakeTransport::HoldSendCompletions(bool hold) {
  std::lock_guard<std::mutex> lock(mu_);
  hold_completions_ = hold;
}

// Queues the held completions first, then the lost ones, behind the events already waiting. Both
// modes stay as they are, so sends after this call are still held or lost if the mode is on.
void FakeTransport::ReleaseSendCompletions() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.insert(events_.end(), held_.begin(), held_.end());
  held_.clear();
  events_.insert(events_.end(), lost_.begin(), lost_.end());
  lost_.clear();
}

void FakeTransport::LoseSendCompletions(bool lose) {
  std::lock_guard<std::mutex> lock(mu_);
  lose_completions_ = lose;
}

void FakeTransport::RecordSends(bool record) {
  std::lock_guard<std::mutex> lock(mu_);
  record_sends_ = record;
}

void FakeTransport::SetPeer(const std::string& address, PeerHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  peers_[address] = std::move(handler);
}

void FakeTransport::FailNextOpens(int count) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_opens_ = count;
}

// Ids count up from here. Zero is unsuitable: OpenConnection returns it for failure, and the
// callback registrations take it to mean the default for all connections.
void FakeTransport::SetNextConnId(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  next_conn_id_ = id;
}

void FakeTransport::SetLocalAddress(const std::string& ip, uint16_t first_port) {
  std::lock_guard<std::mutex> lock(mu_);
  local_ip_ = inet_addr(ip.c_str());
  next_local_port_ = first_port;
}

// RegisterMem and RegisterMems share this queue and take one entry per call. A negative entry is
// returned as the error; zero or more lets the call go on normally and is not used as the id.
void FakeTransport::ScriptRegisterResults(const std::vector<int>& results) {
  std::lock_guard<std::mutex> lock(mu_);
  register_results_.insert(register_results_.end(), results.begin(), results.end());
}

// Fixes the values for good: YvInit no longer derives them from its options, and GetTransInfo
// answers even before initialisation.
void FakeTransport::SetTransInfo(const TransInfo& info) {
  std::lock_guard<std::mutex> lock(mu_);
  trans_info_ = info;
  trans_info_set_ = true;
}

// Only queues the event; the callback runs in a later PollCompletion. For an unknown or closed
// connection any worker may pick it up.
void FakeTransport::InjectStatus(uint64_t conn, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  Conn* c = FindLocked(conn);
  auto* e = new Event{Event::kStatus};
  e->worker = c != nullptr ? static_cast<uint16_t>(c->opener) : kAnyWorker;
  e->conn = conn;
  e->status = static_cast<uint32_t>(status);
  events_.push_back(e);
}

// Copies the segments into memory of the fake's own and files the message in rx_ under the address
// of its first segment, which is how ReturnMem finds it again. The caller must hold mu_.
FakeTransport::RxMessage* FakeTransport::NewRxLocked(const Segments& segments) {
  auto* rx = new RxMessage;
  for (const std::string& s : segments) {
    // Receive buffers are 256-byte meta blocks and raw buffers; never empty allocations.
    void* mem = aligned_alloc(64, (s.size() + 64) / 64 * 64);
    if (!s.empty()) memcpy(mem, s.data(), s.size());
    rx->memory.push_back(mem);
    rx->iov.push_back(iovec{mem, s.size()});
  }
  rx->vec = BufVectorT{rx->iov.data(), static_cast<int32_t>(rx->iov.size())};
  if (!rx->iov.empty()) rx_[rx->iov[0].iov_base] = rx;
  return rx;
}

BufVectorT FakeTransport::NewReceivedMessage(const Segments& segments) {
  std::lock_guard<std::mutex> lock(mu_);
  return NewRxLocked(segments)->vec;
}

int FakeTransport::init_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return init_calls_;
}
int FakeTransport::exit_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exit_calls_;
}
InitOptions FakeTransport::init_options() const {
  std::lock_guard<std::mutex> lock(mu_);
  return init_options_;
}
uint32_t FakeTransport::init_mask() const {
  std::lock_guard<std::mutex> lock(mu_);
  return init_mask_;
}
bool FakeTransport::initialised() const {
  std::lock_guard<std::mutex> lock(mu_);
  return initialised_;
}
std::map<uint16_t, uint16_t> FakeTransport::workers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return workers_;
}
std::vector<FakeSend> FakeTransport::sends() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sends_;
}
// Holds the messages of accepted calls only, since a refused call is recorded with an empty
// message list; sends() shows those calls too.
std::vector<FakeMessage> FakeTransport::sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<FakeMessage> out;
  for (const FakeSend& s : sends_) out.insert(out.end(), s.messages.begin(), s.messages.end());
  return out;
}
int FakeTransport::open_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_calls_;
}
int FakeTransport::refs(uint64_t conn) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = conns_.find(conn);
  return it == conns_.end() ? -1 : it->second->refs;
}
int FakeTransport::resets(uint64_t conn) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = conns_.find(conn);
  return it == conns_.end() ? 0 : it->second->resets;
}
std::vector<FakeReturn> FakeTransport::returns() const {
  std::lock_guard<std::mutex> lock(mu_);
  return returns_;
}
int FakeTransport::bad_returns() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bad_returns_;
}
int FakeTransport::undelivered_messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(rx_.size());
}
std::map<int, FakeRegion> FakeTransport::regions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return regions_;
}
std::vector<int> FakeTransport::unregistered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unregistered_;
}
SetOptions FakeTransport::set_options() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_options_;
}

// Treats a connection with no references left like an unknown one, so calls on it fail or do
// nothing. The caller must hold mu_.
FakeTransport::Conn* FakeTransport::FindLocked(uint64_t conn) {
  auto it = conns_.find(conn);
  return it == conns_.end() || it->second->refs == 0 ? nullptr : it->second;
}

// The thread is known only after it has called YvWorkerInit; others get kAnyWorker.
int FakeTransport::WorkerOfCallerLocked() const {
  auto it = worker_of_tid_.find(common::sysutils::GetTid());
  return it == worker_of_tid_.end() ? kAnyWorker : it->second;
}

int FakeTransport::StartServer(EntityAddrT*, int, yv_accept_cb, void*) { return 0; }
int FakeTransport::StopServer(EntityAddrT*) { return 0; }

uint64_t FakeTransport::OpenConnection(EntityAddrT* addr, ConnOptions* options, yv_conn_status_cb status_cb,
                                       void* context) {
  std::lock_guard<std::mutex> lock(mu_);
  ++open_calls_;
  // A scripted failure still counts in open_calls_, but uses up no connection id.
  if (fail_opens_ > 0) {
    --fail_opens_;
    return 0;
  }
  uint32_t ip;
  memcpy(&ip, addr->ip, sizeof(ip));
  const std::string peer = common::InAddrToStr(ip, addr->port);
  const bool shared = options != nullptr && options->shared == 1;
  if (shared) {
    // A shared open joins a live shared connection to the same peer and returns its id. Two such
    // opens give one id with two references, and so need two closes. The status callback and
    // context of the second call are dropped; the first opener's stay in force.
    for (auto& entry : conns_) {
      Conn* c = entry.second;
      if (c->shared && c->refs > 0 && c->peer == peer) {
        ++c->refs;
        return c->id;
      }
    }
  }
  auto* c = new Conn;
  c->id = next_conn_id_++;
  c->peer = peer;
  c->shared = shared;
  c->refs = 1;
  // Must be called on the worker's own thread for the status events to go to that worker.
  c->opener = WorkerOfCallerLocked();
  c->status_cb = status_cb;
  c->status_ctx = context;
  c->info.remote = *addr;
  memcpy(c->info.local.ip, &local_ip_, sizeof(local_ip_));
  c->info.local.port = htons(next_local_port_++);
  // Copies the default in force now, so a default set later does not replace it. If none was set,
  // PollCompletion falls back to the default of that moment.
  c->send_cb = default_send_cb_;
  conns_[c->id] = c;
  return c->id;
}

// Closing an unknown or closed connection also returns 0, and the count can't fall below zero
// because FindLocked no longer finds it then.
int FakeTransport::CloseConnection(uint64_t conn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Conn* c = FindLocked(conn)) --c->refs;
  return 0;
}

// Fails the outstanding posts but keeps the references, so the connection remains usable and must
// still be closed.
int FakeTransport::ResetConnection(uint64_t conn) {
  std::lock_guard<std::mutex> lock(mu_);
  Conn* c = FindLocked(conn);
  if (c == nullptr) return 0;
  ++c->resets;
  // Outstanding posts complete with failure at the next poll.
  for (auto it = held_.begin(); it != held_.end();) {
    if ((*it)->conn == conn) {
      (*it)->status = kResetStatus;
      events_.push_back(*it);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  // Completions already due but not yet polled turn into failures too. Replies and status events
  // keep their place and content.
  for (Event* e : events_) {
    if (e->kind == Event::kCompletion && e->conn == conn) e->status = kResetStatus;
  }
  return 0;
}

int FakeTransport::RegisterConnStatusCallback(uint64_t conn, yv_conn_status_cb status_cb, void* context) {
  std::lock_guard<std::mutex> lock(mu_);
  Conn* c = FindLocked(conn);
  if (c == nullptr) return -1;
  c->status_cb = status_cb;
  c->status_ctx = context;
  return 0;
}

// Connection 0 sets the default, which serves connections that have no send callback of their own.
int FakeTransport::RegisterSendCallback(uint64_t conn, yv_send_cb send_cb) {
  std::lock_guard<std::mutex> lock(mu_);
  if (conn == 0) {
    default_send_cb_ = send_cb;
    return 0;
  }
  Conn* c = FindLocked(conn);
  if (c == nullptr) return -1;
  c->send_cb = send_cb;
  return 0;
}

// sub_queue must be kAnyWorker or below the worker count given to YvInit. YvExit sets that count
// to zero, after which only kAnyWorker is accepted.
int FakeTransport::RegisterReceiveCallback(uint64_t conn, uint16_t sub_queue, yv_recv_cb recv_cb) {
  std::lock_guard<std::mutex> lock(mu_);
  if (sub_queue != kAnyWorker && sub_queue >= worker_num_) return -1;
  if (conn == 0) {
    default_recv_cb_[sub_queue] = recv_cb;
    return 0;
  }
  Conn* c = FindLocked(conn);
  if (c == nullptr) return -1;
  c->recv_cb[sub_queue] = recv_cb;
  return 0;
}

int FakeTransport::RegisterConnectionRxContext(uint64_t conn, uint16_t sub_queue, void* context) {
  std::lock_guard<std::mutex> lock(mu_);
  if (sub_queue != kAnyWorker && sub_queue >= worker_num_) return -1;
  if (conn == 0) {
    default_rx_ctx_[sub_queue] = context;
    return 0;
  }
  Conn* c = FindLocked(conn);
  if (c == nullptr) return -1;
  c->rx_ctx[sub_queue] = context;
  return 0;
}

// Works in three steps: record and queue under the lock, run the peers without it, then lock again
// to queue their replies. The completions are queued before the replies, so a poll sees a
// message's completion ahead of its answer unless completions are held or lost.
int FakeTransport::SendMessage(uint64_t conn, uint16_t sub_queue, BufVectorT* msgs, int num, Mode* mode,
                               void* ctx, int* sent) {
  std::vector<std::vector<Segments>> replies;
  std::vector<PeerHandler> handlers;
  std::vector<FakeMessage> posted;
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    FakeSend record;
    record.conn = conn;
    record.worker = sub_queue;
    record.num = num;
    Conn* c = FindLocked(conn);
    // Invalid arguments are checked before the script, so such a call does not use up a scripted
    // result.
    if (sent == nullptr || c == nullptr || num > 64 || sub_queue >= worker_num_) {
      result = -1706;
    } else if (!send_results_.empty()) {
      result = send_results_.front();
      send_results_.pop_front();
    }
    if (result == 0) {
      for (int i = 0; i < num; ++i) {
        FakeMessage m;
        m.conn = conn;
        m.worker = sub_queue;
        if (mode != nullptr) m.mode = *mode;
        m.ctx = ctx;
        for (int s = 0; s < msgs[i].iov_num; ++s) {
          const iovec& v = msgs[i].iov[s];
          // Copies the bytes, so the record stays valid after the sender reuses its buffers; bases
          // keeps the original addresses for tests that check which memory was sent.
          m.segments.emplace_back(static_cast<const char*>(v.iov_base), v.iov_len);
          m.bases.push_back(v.iov_base);
        }
        // Each message gets its own completion with the same ctx: a call with num = 3 leads to
        // three send callbacks.
        auto* e = new Event{Event::kCompletion};
        e->worker = sub_queue;
        e->conn = conn;
        e->ctx = ctx;
        (lose_completions_ ? lost_ : hold_completions_ ? held_ : events_).push_back(e);
        posted.push_back(m);
        auto peer = peers_.find(c->peer);
        // All messages of a call go to one peer, so handlers holds either one entry per message or
        // none. That is why index i can pair handlers with posted below.
        if (peer != peers_.end()) handlers.push_back(peer->second);
      }
      record.sent = num;
    }
    if (sent != nullptr) *sent = record.sent;
    record.result = result;
    // A copy, not a move, because the peers still read posted after the lock is released.
    record.messages = posted;
    if (record_sends_) sends_.push_back(std::move(record));
  }
  // Peers run without the lock: they may use the fake themselves.
  for (size_t i = 0; i < handlers.size(); ++i) replies.push_back(handlers[i](posted[i]));
  if (!replies.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < replies.size(); ++i) {
      for (const Segments& r : replies[i]) {
        auto* e = new Event{Event::kReply};
        e->worker = sub_queue;
        e->conn = conn;
        e->priority = mode != nullptr ? mode->priority : 0;
        e->rx = NewRxLocked(r);
        events_.push_back(e);
      }
    }
  }
  return result;
}

// Takes up to num events for this worker in queue order, then calls back without holding mu_.
// Callbacks may therefore send, close or register; with the lock held, those calls would deadlock.
// Events they queue wait for the next poll. The result counts every event taken, also those that
// had no callback.
int FakeTransport::PollCompletion(uint16_t worker, int service_type, int channel_priority, int num) {
  std::vector<Event*> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (worker >= worker_num_) return 0;
    for (auto it = events_.begin(); it != events_.end() && static_cast<int>(due.size()) < num;) {
      if ((*it)->worker == worker || (*it)->worker == kAnyWorker) {
        due.push_back(*it);
        it = events_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Event* e : due) {
    yv_send_cb send_cb = nullptr;
    yv_conn_status_cb status_cb = nullptr;
    void* status_ctx = nullptr;
    yv_recv_cb recv_cb = nullptr;
    void* rx_ctx = nullptr;
    {
      // Looked up afresh for each event, so a registration made by one callback already applies to
      // the next event of the same poll.
      std::lock_guard<std::mutex> lock(mu_);
      // Uses conns_ directly instead of FindLocked, so completions of a connection closed in the
      // meantime still reach its callback.
      auto it = conns_.find(e->conn);
      Conn* c = it == conns_.end() ? nullptr : it->second;
      if (c != nullptr) {
        send_cb = c->send_cb != nullptr ? c->send_cb : default_send_cb_;
        status_cb = c->status_cb;
        status_ctx = c->status_ctx;
        for (uint16_t key : {worker, kAnyWorker}) {
          if (recv_cb == nullptr && c->recv_cb.count(key) != 0) recv_cb = c->recv_cb[key];
          if (rx_ctx == nullptr && c->rx_ctx.count(key) != 0) rx_ctx = c->rx_ctx[key];
        }
      }
      // The order is the connection's entry for this worker, its entry for any worker, then the
      // defaults in the same order. Callback and context are resolved separately, so a
      // connection's own callback can run with a default context.
      for (uint16_t key : {worker, kAnyWorker}) {
        if (recv_cb == nullptr && default_recv_cb_.count(key) != 0) recv_cb = default_recv_cb_[key];
        if (rx_ctx == nullptr && default_rx_ctx_.count(key) != 0) rx_ctx = default_rx_ctx_[key];
      }
    }
    switch (e->kind) {
      case Event::kCompletion:
        if (send_cb != nullptr) send_cb(e->conn, e->ctx, e->status);
        break;
      case Event::kStatus:
        if (status_cb != nullptr) status_cb(status_ctx, e->conn, static_cast<int>(e->status));
        break;
      case Event::kReply:
        // Without a receiver the message stays the fake's (counted as undelivered).
        if (recv_cb != nullptr) recv_cb(e->conn, worker, e->priority, &e->rx->vec, 1, rx_ctx);
        break;
    }
    // The receiver may already have freed the message through ReturnMem, so e->rx must not be
    // touched after the callback.
    delete e;
  }
  return static_cast<int>(due.size());
}

bool FakeTransport::NextRegisterResultLocked(int* result) {
  if (register_results_.empty()) return false;
  *result = register_results_.front();
  register_results_.pop_front();
  return true;
}

// Gives out the lowest free id: with 0, 1 and 2 in use and 1 then unregistered, the next region
// gets 1 again. Returns -1709 when all ids are taken.
int FakeTransport::RegisterOneLocked(void* addr, uint64_t len, int flags) {
  if (addr == nullptr || len < 4096) return -1710;
  for (int id = 0; id < max_regions_; ++id) {
    if (regions_.count(id) == 0) {
      regions_[id] = FakeRegion{addr, len, flags};
      return id;
    }
  }
  return -1709;
}

int FakeTransport::RegisterMem(void* addr, uint64_t len, int access_flags) {
  std::lock_guard<std::mutex> lock(mu_);
  int scripted = 0;
  if (NextRegisterResultLocked(&scripted) && scripted < 0) return scripted;
  return RegisterOneLocked(addr, len, access_flags);
}

int FakeTransport::UnRegisterMem(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  // An id that is not registered is left out of the list, though the call still returns 0.
  if (regions_.erase(id) != 0) unregistered_.push_back(id);
  return 0;
}

int FakeTransport::RegisterMems(void* addr, uint64_t len) {
  std::lock_guard<std::mutex> lock(mu_);
  int scripted = 0;
  if (NextRegisterResultLocked(&scripted) && scripted < 0) return scripted;
  // Three consecutive ids: receive meta blocks, receive raw buffers, the buffer area (a third each here).
  for (int id = 0; id + 2 < max_regions_; ++id) {
    if (regions_.count(id) + regions_.count(id + 1) + regions_.count(id + 2) != 0) continue;
    const uint64_t third = len / 3;
    char* base = static_cast<char*>(addr);
    regions_[id] = FakeRegion{base, third, YV_MR_META_RX | YV_MR_META_TX};
    regions_[id + 1] = FakeRegion{base + third, third, YV_MR_RAW_RX | YV_MR_RAW_TX};
    // The last region takes the remainder of the division: a length of 10000 is split into 3333,
    // 3333 and 3334.
    regions_[id + 2] = FakeRegion{base + 2 * third, len - 2 * third, YV_MR_BUF};
    return id;
  }
  return -1709;
}

// Expects the id that RegisterMems returned, the first of the three.
int FakeTransport::UnRegisterMems(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = id; i < id + 3; ++i) {
    if (regions_.erase(i) != 0) unregistered_.push_back(i);
  }
  return 0;
}

// The message is recognised by the address of its first segment, so that must be the one
// delivered. An unknown address, a second return, or a null or empty vector only raises
// bad_returns_.
int FakeTransport::ReturnMem(BufVectorT* msg) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = msg == nullptr || msg->iov_num < 1 ? rx_.end() : rx_.find(msg->iov[0].iov_base);
  if (it == rx_.end()) {
    ++bad_returns_;
    return 0;
  }
  FakeReturn r;
  r.segments = msg->iov_num;
  // Counted from what the caller passes, and before the message is deleted, because msg may point
  // at the vec inside it.
  for (int i = 0; i < msg->iov_num; ++i) r.bytes += msg->iov[i].iov_len;
  r.tid = common::sysutils::GetTid();
  returns_.push_back(r);
  RxMessage* rx = it->second;
  rx_.erase(it);
  for (void* m : rx->memory) free(m);
  delete rx;
  return 0;
}

int FakeTransport::GetConnInfo(uint64_t conn, ConnInfo* info) {
  std::lock_guard<std::mutex> lock(mu_);
  Conn* c = FindLocked(conn);
  if (c == nullptr) return -1;
  *info = c->info;
  return 0;
}

int FakeTransport::GetTransInfo(TransInfo* info) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!trans_info_set_ && !initialised_) return -1700;
  *info = trans_info_;
  return 0;
}

int FakeTransport::YvDumpStat(char* buf, int len) {
  std::lock_guard<std::mutex> lock(mu_);
  if (len <= 0) return 0;
  return snprintf(buf, static_cast<size_t>(len), "fake transport: %zu connections\n", conns_.size());
}

int FakeTransport::YvDumpWorkerStat(char* buf, int len) {
  std::lock_guard<std::mutex> lock(mu_);
  const int worker = WorkerOfCallerLocked();
  if (len <= 0 || worker == kAnyWorker) return 0;
  const int n = snprintf(buf, static_cast<size_t>(len), "=== worker %d ===\n", worker);
  // snprintf returns the length the full text needs, so a cut text is reported as len - 1. For
  // worker 3 the line has 17 characters; with len = 10 the result is 9.
  return n < len ? n : len - 1;
}

int FakeTransport::YvInit(InitOptions* options, uint32_t mask) {
  std::lock_guard<std::mutex> lock(mu_);
  ++init_calls_;
  // Options and mask are kept before either failure return, so a test can inspect them after a
  // refused call as well.
  init_options_ = *options;
  init_mask_ = mask;
  if (init_result_ != 0) return init_result_;
  if (initialised_) return -1700;
  initialised_ = true;
  worker_num_ = options->worker_num;
  if (!trans_info_set_) {
    trans_info_.max_send_sge = (mask & YV_OPT_MAX_SEND_SGE) != 0 ? options->max_send_sge : 6;
    trans_info_.raw_len = (mask & YV_OPT_RAW_LEN) != 0 ? options->raw_len : 16896;
    // With the default raw_len this gives (16896 - 88) / 160 = 105, rounded down.
    trans_info_.max_seg_num = static_cast<uint16_t>((trans_info_.raw_len - 88) / 160);
  }
  return 0;
}

// Forgets the workers and their threads only; connections, regions and queued events remain.
void FakeTransport::YvExit() {
  std::lock_guard<std::mutex> lock(mu_);
  ++exit_calls_;
  initialised_ = false;
  worker_num_ = 0;
  workers_.clear();
  worker_of_tid_.clear();
}

int FakeTransport::YvWorkerInit(uint16_t worker, WorkerInitOptions* options) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!initialised_ || worker >= worker_num_ || options == nullptr) return -1741;
  workers_[worker] = options->service_type;
  // Ties the calling thread to the worker, so this must run on the thread that will do the
  // worker's calls. A thread that calls again for another worker moves to that one.
  worker_of_tid_[common::sysutils::GetTid()] = worker;
  return 0;
}

int FakeTransport::YvWorkerExit(uint16_t worker) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!initialised_ || worker >= worker_num_) return -1741;
  workers_.erase(worker);
  for (auto it = worker_of_tid_.begin(); it != worker_of_tid_.end();) {
    // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
    it = it->second == worker ? worker_of_tid_.erase(it) : std::next(it);
  }
  return 0;
}

int FakeTransport::YvSet(SetOptions* options, uint32_t mask) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!initialised_) return -1741;
  if ((mask & 0x1) != 0) set_options_ = *options;
  return 0;
}

// ---- FakeBuf --------------------------------------------------------------------------------------------

FakeBuf::FakeBuf(int domain_limit) : domain_limit_(domain_limit) {}

// Frees the buffers that were never put back.
FakeBuf::~FakeBuf() {
  for (yv_buf_t* buf : live_) {
    free(buf->addr);
    delete buf;
  }
}

// A lower limit does not take ids away from their holders, but GetBuf then returns null for the
// domains above it.
void FakeBuf::SetDomainLimit(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  domain_limit_ = n;
}

void FakeBuf::SetDomainByteLimit(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  byte_limit_ = bytes;
}

std::vector<FakeBuf::Put> FakeBuf::puts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return puts_;
}
int FakeBuf::gets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return gets_;
}
int FakeBuf::outstanding() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(live_.size());
}
int FakeBuf::foreign_domain_uses() const {
  std::lock_guard<std::mutex> lock(mu_);
  return foreign_;
}
int FakeBuf::bad_puts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bad_puts_;
}
std::set<int> FakeBuf::domains_held() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::set<int> out;
  for (const auto& h : holders_) out.insert(h.first);
  return out;
}
int FakeBuf::domain_allocs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return domain_allocs_;
}

yv_buf_t* FakeBuf::GetBuf(int domain, uint32_t len, uint64_t user_tag) {
  std::lock_guard<std::mutex> lock(mu_);
  auto holder = holders_.find(domain);
  // Use by a thread that does not hold the domain is only counted; the request goes on as usual,
  // and a refused one counts too.
  if (holder == holders_.end() || holder->second != common::sysutils::GetTid()) ++foreign_;
  if (domain < 0 || domain >= domain_limit_) return nullptr;
  // Rounds up to whole 64-byte units, so 100 bytes are charged as 128. A length of 0 is charged as
  // nothing but still gets a 64-byte allocation below.
  const uint64_t carved = (static_cast<uint64_t>(len) + 63) / 64 * 64;
  // A byte limit of 0 means no limit. The limit applies to each domain separately and to the
  // rounded sizes.
  if (byte_limit_ != 0 && domain_bytes_[domain] + carved > byte_limit_) return nullptr;
  auto* buf = new yv_buf_t();
  buf->addr = aligned_alloc(64, carved == 0 ? 64 : carved);
  buf->len = len;
  clock_gettime(CLOCK_MONOTONIC, &buf->alloc_time);
  buf->user_tag = user_tag;
  buf->domain_id = domain;
  domain_bytes_[domain] += carved;
  cur_used_ += carved;
  if (cur_used_ > max_used_) max_used_ = cur_used_;
  live_.insert(buf);
  ++gets_;
  return buf;
}

void FakeBuf::PutBuf(yv_buf_t* buf) {
  if (buf == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Looks the pointer up before reading through it, so a buffer that is not outstanding is counted
  // without touching its memory.
  if (live_.erase(buf) == 0) {
    ++bad_puts_;
    return;
  }
  const int tid = common::sysutils::GetTid();
  auto holder = holders_.find(buf->domain_id);
  if (holder == holders_.end() || holder->second != tid) ++foreign_;
  puts_.push_back(Put{buf->domain_id, tid});
  // Must undo exactly what GetBuf charged, so len and domain_id must not change while the buffer
  // is out.
  const uint64_t carved = (static_cast<uint64_t>(buf->len) + 63) / 64 * 64;
  domain_bytes_[buf->domain_id] -= carved;
  cur_used_ -= carved;
  free(buf->addr);
  delete buf;
}

int FakeBuf::DumpBuf(yv_buf_stats_t* stats) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stats != nullptr) {
    stats->cur_used = cur_used_;
    stats->max_used = max_used_;
  }
  return 0;
}

// Hands out the lowest free id and makes the calling thread its holder, so it belongs on the
// thread that will use the domain. Returns -1 when all ids below the limit are held, and such a
// call is not counted.
int FakeBuf::AllocDomainId() {
  std::lock_guard<std::mutex> lock(mu_);
  for (int id = 0; id < domain_limit_; ++id) {
    if (holders_.count(id) == 0) {
      holders_[id] = common::sysutils::GetTid();
      ++domain_allocs_;
      return id;
    }
  }
  return -1;
}

// Buffers of the domain stay valid, but until the id is allocated again, each use of it counts as
// foreign.
void FakeBuf::FreeDomainId(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  holders_.erase(id);
}

// ---- FakeLogger -----------------------------------------------------------------------------------------

void FakeLogger::EnableNetLog(bool enable) {
  std::lock_guard<std::mutex> lock(mu_);
  enabled_ = enable;
}
void FakeLogger::SetNetLogLevels(int level) {
  std::lock_guard<std::mutex> lock(mu_);
  level_ = level;
}
void FakeLogger::SetNetLogHandler(yv_log_handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // A null handler is ignored and the previous one stays.
  if (handler != nullptr) handler_ = handler;
}
bool FakeLogger::enabled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return enabled_;
}
int FakeLogger::level() const {
  std::lock_guard<std::mutex> lock(mu_);
  return level_;
}
yv_log_handler FakeLogger::handler() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handler_;
}

int FakeLogger::Log(const char* function, const char* file, int line, int level, const char* format, ...) {
  // Takes a copy under the lock and calls it after release, so the handler may call the logger
  // itself. The enabled flag and the level are not consulted here: every call reaches the handler.
  yv_log_handler h = handler();
  if (h == nullptr) return -1;
  va_list args;
  va_start(args, format);
  const int rc = h(function, file, line, level, format, args);
  va_end(args);
  return rc;
}

// ---- ScopedFakeNetwork ----------------------------------------------------------------------------------

ScopedFakeNetwork::ScopedFakeNetwork()
    : transport(new FakeTransport), buf(new FakeBuf), logger(new FakeLogger) {
  TransportInterface::SetMockPtr(transport);
  BufInterface::SetMockPtr(buf);
  LoggerInterface::SetMockPtr(logger);
}

ScopedFakeNetwork::~ScopedFakeNetwork() {
  // Must name the same three interfaces that the constructor sets.
  TransportInterface::Clear();
  BufInterface::Clear();
  LoggerInterface::Clear();
}

}  // namespace testing
}  // namespace network
}  // namespace tarn
}  // namespace quarn
