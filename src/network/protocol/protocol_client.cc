// ProtocolClient: connections and lifecycle, the record pools, the table of requests in flight, the
// process's client connections and their dumps, and the per-thread performance recorder. Sending is in
// protocol_client_send.cc, receiving in protocol_client_receive.cc.
#include "network/protocol/protocol_client.h"

#include <pthread.h>

#include <boost/json/array.hpp>
#include <cstring>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "common/perf_clock.h"
#include "common/shared_spin_lock.h"
#include "common/sysutils.h"
#include "network/messages/message.h"
#include "network/protocol/protocol_client_internal.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace network {

// ---- performance recorder ---------------------------------------------------------------------------

namespace {
// Ids and bounds handed to each thread's recorder. An id added to NetPerfPoint has to fit within
// them.
constexpr int32_t kPerfFirstId = 0;
constexpr int32_t kPerfEndId = 15;
constexpr size_t kPerfPointCount = 14;

// Owned by the thread and destroyed at its exit, so a reference from perf_logger must not be
// passed to another thread or kept beyond this one.
thread_local std::unique_ptr<common::PerfLogger> tls_perf_logger;
}  // namespace

common::PerfLogger& perf_logger() {
  if (tls_perf_logger == nullptr) {
    tls_perf_logger = std::make_unique<common::PerfLogger>(
        std::to_string(static_cast<uint64_t>(pthread_self())), kPerfFirstId, kPerfEndId, kPerfPointCount);
  }
  return *tls_perf_logger;
}

// Looks without creating: calling perf_logger() for the same test would make a recorder for a
// thread that has recorded nothing.
bool perf_logger_created() { return tls_perf_logger != nullptr; }

// ---- requests in flight -------------------------------------------------------------------------------

void MsgBuffer::ModifyMsgState(int64_t seq, MsgState state) {
  // Uses find rather than operator[], which would insert an entry with a null ctx for a request
  // that has ended already; a state change that arrives late is dropped.
  auto it = map_.find(seq);
  if (it != map_.end()) it->second.state = state;
}

// The pointer stays valid until this entry is erased. Other insertions may rehash the map, but an
// unordered_map does not move its elements then.
MsgInfo* MsgBuffer::Find(int64_t seq) {
  auto it = map_.find(seq);
  return it == map_.end() ? nullptr : &it->second;
}

const MsgInfo* MsgBuffer::Find(int64_t seq) const {
  auto it = map_.find(seq);
  return it == map_.end() ? nullptr : &it->second;
}

int MsgBuffer::Pop(int64_t seq, MsgInfo* out) {
  auto it = map_.find(seq);
  if (it == map_.end()) return -error::kNetMessageIsNotInSendBuffer;
  *out = it->second;
  // The entry is copied out before the erase because erasing destroys it. Once it is gone, a
  // second Pop of the same seq gets the error, which lets a caller tell the first end of a request
  // from a repeated one.
  map_.erase(it);
  return 0;
}

std::ostream& operator<<(std::ostream& os, const MsgBuffer& buffer) {
  const std::string indent(15, ' ');
  os << indent << "total : " << buffer.map_.size() << "\n";
  // The map is unordered, so the lines do not come in sending order. A request numbered 7 whose
  // send has completed prints as "seq: 7, state: 4".
  for (const auto& entry : buffer.map_) {
    os << indent << "seq: " << entry.first << ", state: " << static_cast<int32_t>(entry.second.state) << "\n";
  }
  return os;
}

// ---- record pools -------------------------------------------------------------------------------------

namespace {
// Turns a running counter into a slot index, which works because the capacity is a power of two:
// with 1024 slots the mask is 1023, so counter 5 gives slot 5 and counter 1024 gives slot 0.
constexpr uint32_t kPoolMask = SendCtxPool::kCapacity - 1;
}  // namespace

SendCtxPool::SendCtxPool(size_t object_size) : object_size_(object_size) {
  // The whole ring is allocated up front, so the first 1024 records of a thread need no further
  // heap call. This is raw memory: constructors run later, in NewDataCtx and NewMsgCtx.
  for (uint32_t i = 0; i < kCapacity; ++i) items_[i] = ::operator new(object_size_);
  tail_ = kCapacity;
}

SendCtxPool::~SendCtxPool() {
  // Walks just the free range. Slots below head_ still hold the old pointers of objects handed
  // out, and freeing those would pull memory from under records in use.
  for (uint32_t i = head_; i != tail_; ++i) ::operator delete(items_[i & kPoolMask]);
}

void* SendCtxPool::Get() {
  // Counts heap objects handed out by an empty ring as well, so in_use can exceed kCapacity.
  ++in_use_;
  if (head_ == tail_) return ::operator new(object_size_);
  // Head moves up on Get and down on Put, like a stack. In a new pool (head 0, tail 1024) Get
  // returns slot 0 and leaves head at 1; a Put then stores into slot 0 with head back at 0, and
  // the next Get returns that same object.
  return items_[head_++ & kPoolMask];
}

void SendCtxPool::Put(void* obj) {
  // Records handed out before ClearPool come back to the next pool of the thread.
  if (in_use_ > 0) --in_use_;
  // tail_ stays at 1024 after construction, so the ring is full exactly when head_ is 0. This test
  // therefore also keeps the decrement below from wrapping head_ past zero.
  if (tail_ - head_ == kCapacity) {
    ::operator delete(obj);
    return;
  }
  items_[--head_ & kPoolMask] = obj;
}

namespace {
// Built on first use and dropped by ClearPool or at thread exit. They are per thread, so Get and
// Put need no lock, and a record goes back to the pool of whichever thread puts it.
thread_local std::unique_ptr<SendCtxPool> p_send_data_ctx_pool;
thread_local std::unique_ptr<SendCtxPool> p_send_msg_ctx_pool;
}  // namespace

SendCtxPool* ProtocolClient::GetSendDataCtxPool() {
  // Also covers a call after ClearPool: a record returned then gets a newly built pool, which is
  // full already and so frees it.
  if (p_send_data_ctx_pool == nullptr)
    p_send_data_ctx_pool = std::make_unique<SendCtxPool>(sizeof(SendDataCtx));
  return p_send_data_ctx_pool.get();
}

SendCtxPool* ProtocolClient::GetSendMsgCtxPool() {
  if (p_send_msg_ctx_pool == nullptr) p_send_msg_ctx_pool = std::make_unique<SendCtxPool>(sizeof(SendMsgCtx));
  return p_send_msg_ctx_pool.get();
}

void ProtocolClient::ClearPool() {
  p_send_data_ctx_pool.reset();
  p_send_msg_ctx_pool.reset();
  TARN_LOG(network_logger, info) << "clear protocol client pool. ";
}

namespace internal {

// Placement new on pool memory resets every field to its default, so nothing of the slot's
// previous request shows through.
SendDataCtx* NewDataCtx() { return new (ProtocolClient::GetSendDataCtxPool()->Get()) SendDataCtx(); }

void PutDataCtx(SendDataCtx* d) {
  // The destructor has to run before Put, which may free the memory at once or offer it to the
  // next Get. It also returns the header block and drops the data reference.
  d->~SendDataCtx();
  ProtocolClient::GetSendDataCtxPool()->Put(d);
}

SendMsgCtx* NewMsgCtx() { return new (ProtocolClient::GetSendMsgCtxPool()->Get()) SendMsgCtx(); }

void PutMsgCtx(SendMsgCtx* req) {
  req->~SendMsgCtx();
  ProtocolClient::GetSendMsgCtxPool()->Put(req);
}

void DisarmTimer(SendMsgCtx* req) {
  // Id 0 means no timer is armed. Since the id is cleared at the end, calling this twice is
  // harmless and a timer_in_pass set by the first call stays set.
  if (req->timer_id == 0) return;
  common::LocalTimer* timer = common::LocalTimer::GetInstance();
  if (timer->Exist(req->timer_id)) {
    timer->CancelTimer(req->timer_id);
  } else {
    // Taken out by the timer pass that is running now (a dispatcher ended this request from inside
    // another request's Run): its Run is still to come and must find the record.
    req->timer_in_pass = true;
  }
  req->timer_id = 0;
}

void EndRecord(SendMsgCtx* req) {
  // Null here means the transport still holds the send record; its completion frees that one, so
  // it must not be touched from this side.
  if (req->data_ctx != nullptr) {
    PutDataCtx(req->data_ctx);
    req->data_ctx = nullptr;
  }
  // The running timer pass still has a pointer to this record. Put back now, it could be the very
  // next one handed out, and the late Run would then act on an unrelated request. It is marked
  // instead, and Run frees it.
  if (req->timer_in_pass) {
    req->ended = true;
    // Drops the data reference now, so the caller's buffer is not held until the late Run.
    req->data = common::IOSlice();
    req->ctx = nullptr;
    return;
  }
  PutMsgCtx(req);
}

// Maps a connection id to the clients that the calling thread has open on it. Open adds and
// DropConnection removes, both on the client's own thread, so no lock is taken.
ThreadRoutes& Routes() {
  thread_local ThreadRoutes routes;
  return routes;
}

}  // namespace internal

// ---- the process's client connections -------------------------------------------------------------

namespace {

// The clients of one connection id, across threads. The transport's status callback names the holder;
// the callback finds it again by connection id under the lock, so a report never reaches a client that
// is gone.
struct ConnHolder {
  // Not owned. A client is listed from Open until DropConnection removes it under the lock, so a
  // pointer read under that lock refers to a live client.
  std::vector<ProtocolClient*> clients;
};

struct ClientConns {
  common::SharedSpinLock spin;
  std::set<uint64_t> conns;                // open, not reported broken; guarded by spin
  std::map<uint64_t, ConnHolder> holders;  // guarded by spin
};

// Lives until the process ends: clients may close during the process's exit.
ClientConns& Conns() {
  // Allocated once and not deleted, so no static destructor can take the lock and the maps away
  // from a client that closes late.
  static ClientConns* conns = new ClientConns;
  return *conns;
}

}  // namespace

std::vector<uint64_t> GetClientConns() {
  ClientConns& cc = Conns();
  std::lock_guard<common::SharedSpinLock> lock(cc.spin);
  // The copy is made while the lock is held and comes out ascending, as the set is ordered. It is
  // a snapshot: a connection may close before the caller gets to it.
  return std::vector<uint64_t>(cc.conns.begin(), cc.conns.end());
}

// The dumps walk a copy of the set: the exports call into the transport, which must not run under the
// spin lock (status reports take it from the transport's own threads).
void GlobalDumpClientConnInfoJson(boost::json::object* object) {
  boost::json::array all;
  for (uint64_t conn : GetClientConns()) {
    boost::json::object one;
    // A connection that went away after the copy was taken makes the export fail, and is left out
    // rather than listed empty.
    if (ExportConnInfoJson(conn, &one) == 0) all.push_back(std::move(one));
  }
  (*object)["role"] = "client";
  (*object)["all conns"] = std::move(all);
}

std::string GlobalDumpClientConnInfoTable() {
  std::string text = "client\n";
  for (uint64_t conn : GetClientConns()) text += ExportConnInfo(conn) + "\n";
  return text;
}

void GlobalDumpClientConnDetail(std::vector<ConnDetail>* details) {
  for (uint64_t conn : GetClientConns()) {
    ConnDetail d;
    d.conn = conn;
    if (ExportConnDetail(conn, &d) == 0) details->push_back(d);
  }
}

// ---- the client ---------------------------------------------------------------------------------------

namespace {
std::atomic<int32_t> g_client_seq{0};
// Compared with "greater than", so an open that takes 999 ms is quiet and one of 1000 ms is
// logged.
constexpr int64_t kSlowOpenMs = 999;
}  // namespace

// The serial is unique across threads, starts at 0, and identifies the client in logs and dumps.
ProtocolClient::ProtocolClient(int sub_queue) : seq_(g_client_seq.fetch_add(1)), sub_queue_(sub_queue) {
  TARN_LOG(network_logger, info) << "create protocol client: " << this << ", seq.:" << seq_;
}

ProtocolClient::~ProtocolClient() {
  // Kept because Close sets conn_ to 0, while the dispatchers called below are still told which
  // connection the request was on.
  const uint64_t conn = conn_;
  // Without a connection Send refuses: dispatchers called below cannot add requests.
  Close();
  for (SendDataCtx* d = posted_; d != nullptr;) {
    SendDataCtx* next = d->next;
    // Completions for these records can still arrive. A null client tells them to free the record
    // without touching this object, and the links are cleared because the list disappears with the
    // client.
    d->client = nullptr;
    d->prev = d->next = nullptr;
    d = next;
  }
  posted_ = nullptr;
  // Starts again from begin() each round because HandleData removes the entry and runs a
  // dispatcher, so an iterator kept across the call could be invalid.
  while (!msg_buffer_.GetMap().empty()) {
    const auto& entry = *msg_buffer_.GetMap().begin();
    const SendMsgCtx* req = entry.second.ctx;
    const iovec no_header = {};
    common::IOSlice no_data;
    HandleData(-error::kNetMessageTimeout, conn, req->mode.priority, entry.first, GetReplyType(req->type),
               msg_buffer_, &no_header, no_data);
  }
  TARN_LOG(network_logger, info) << "destory protocol client: " << this << ", seq.:" << seq_;
}

std::string ProtocolClient::ConnText() const { return ExportConnInfo(conn_); }

// Must run while conn_ still holds the id, since both tables are searched by it, and on the
// client's own thread, since Routes() is that thread's table.
void ProtocolClient::DropConnection() {
  internal::ThreadRoutes& routes = internal::Routes();
  auto route = routes.find(conn_);
  if (route != routes.end()) {
    std::vector<ProtocolClient*>& v = route->second;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (*it == this) {
        v.erase(it);
        break;
      }
    }
    // Removing the empty list keeps the table from growing with every connection the thread has
    // ever opened.
    if (v.empty()) routes.erase(route);
  }
  ClientConns& cc = Conns();
  std::lock_guard<common::SharedSpinLock> lock(cc.spin);
  auto holder = cc.holders.find(conn_);
  if (holder == cc.holders.end()) return;
  std::vector<ProtocolClient*>& clients = holder->second.clients;
  for (auto it = clients.begin(); it != clients.end(); ++it) {
    if (*it == this) {
      clients.erase(it);
      break;
    }
  }
  // A shared connection stays open while another client holds it.
  if (clients.empty()) {
    cc.holders.erase(holder);
    cc.conns.erase(conn_);
  }
}

common::Error ProtocolClient::Open(const std::string& addr, const IoChannelOption& option) {
  // Close leaves addr_ as it was, so the address alone does not prove that a connection exists.
  // Reopening the same address after Close has to go on and connect.
  if (addr == addr_ && conn_ != 0) {
    TARN_LOG(network_logger, info) << "open the same connection repeatly. addr: " << addr
                                   << ", conn: " << conn_;
    return common::Error();
  }
  if (conn_ != 0) {
    TARN_LOG(network_logger, info) << "close old conn before opening new conn. old conn: " << conn_;
    Close();
  }
  // From here on conn_ is 0, so a return on a bad option or a failed open leaves the client
  // without a connection, even if it had one to another address.
  TransportInterface* t = TransportInterface::Get();
  if (t == nullptr) {
    TARN_LOG(network_logger, error) << "open connection before the network is inited. addr: " << addr;
    return common::Error(error::kNetIsNotInited);
  }
  uint16_t port = 0;
  const uint32_t ip = common::StrToInAddr(addr, &port);

  ConnOptions conn_options = {};
  if (option.conn_type == "SHARED") {
    conn_options.shared = 1;
  } else if (option.conn_type == "DEDICATED") {
    conn_options.shared = 0;
  } else {
    TARN_LOG(network_logger, fatal) << "no support conn type mode: " << option.conn_type;
    return common::Error(error::kNetParameterIsWrong);
  }
  if (IsRdmaNetwork(option.net_type)) {
    if (IsRdmaModeRc(option.rdma_mode)) {
      conn_options.transport_mask = YV_TRANSPORT_RC_MASK;
    } else if (IsRdmaModeXrc(option.rdma_mode)) {
      conn_options.transport_mask = YV_TRANSPORT_XRC_MASK;
    } else {
      TARN_LOG(network_logger, fatal) << "no support rdma transport mode: " << option.rdma_mode;
      return common::Error(error::kNetNoSupportNetworkType);
    }
  } else if (IsDpdkNetwork(option.net_type)) {
    conn_options.transport_mask = YV_TRANSPORT_ULEX_MASK;
  } else if (IsTcpNetwork(option.net_type)) {
    conn_options.transport_mask = YV_TRANSPORT_POSIX_MASK;
  } else {
    TARN_LOG(network_logger, fatal) << "no support net type mode: " << option.net_type;
    return common::Error(error::kNetParameterIsWrong);
  }

  EntityAddrT endpoint = {};
  // The IPv4 address fills the first four bytes of the field; the others stay zero from the
  // initializer.
  memcpy(endpoint.ip, &ip, sizeof(ip));
  endpoint.port = port;
  // Both readings are cut to whole milliseconds before the subtraction, so the result can be off
  // by just under one.
  const int64_t start_ms = static_cast<int64_t>(common::PerfClock::FioNow() / 1000000);
  conn_ = t->OpenConnection(&endpoint, &conn_options, nullptr, nullptr);
  const int64_t took_ms = static_cast<int64_t>(common::PerfClock::FioNow() / 1000000) - start_ms;
  if (took_ms > kSlowOpenMs) {
    TARN_LOG(network_logger, warning) << "OpenConnection too long: (" << took_ms << ") ms!";
  }
  if (conn_ == 0) {
    TARN_LOG(network_logger, error) << "open high speed connection failed!, endpoints:" << addr
                                    << ", transport type: " << option.net_type << ", " << option.rdma_mode
                                    << ", conn type: " << option.conn_type;
    return common::Error(error::kNetFailedToOpenNetworkConnection);
  }
  // Both tables must list the client before the callbacks are registered: a report may arrive as
  // soon as the transport knows the callback, and it finds its clients through the holder.
  internal::Routes()[conn_].push_back(this);
  {
    ClientConns& cc = Conns();
    std::lock_guard<common::SharedSpinLock> lock(cc.spin);
    cc.holders[conn_].clients.push_back(this);
  }
  common::Error err = RegisterCallBack();
  if (!err.Ok()) {
    // Undoes the two insertions above. It comes before conn_ is cleared because it needs the id,
    // and addr_ has not been changed yet.
    DropConnection();
    t->CloseConnection(conn_);
    conn_ = 0;
    TARN_LOG(network_logger, error) << "open high speed connection failed!, endpoints:" << addr;
    return err;
  }
  addr_ = addr;
  {
    ClientConns& cc = Conns();
    std::lock_guard<common::SharedSpinLock> lock(cc.spin);
    // This is a set, so a second client on a shared connection adds no second entry to the dumps.
    cc.conns.insert(conn_);
  }
  TARN_LOG(network_logger, info) << "open high speed connection successfully! " << ConnText();
  return common::Error();
}

common::Error ProtocolClient::RegisterCallBack() {
  TransportInterface* t = TransportInterface::Get();
  void* holder = nullptr;
  {
    ClientConns& cc = Conns();
    std::lock_guard<common::SharedSpinLock> lock(cc.spin);
    // The entry exists already, added by Open. Its address stays valid until it is erased, as
    // std::map does not move its elements.
    holder = &cc.holders[conn_];
  }
  int ret = t->RegisterConnStatusCallback(conn_, &ConnStatusChangedCallback, holder);
  if (ret != 0) {
    TARN_LOG(network_logger, error) << "register conn status callback failed. err: " << ret << ConnText();
    return common::Error(error::kNetFailedToRegisterConnStatus);
  }
  // No context is passed here: a completion brings the posted SendDataCtx instead and reaches the
  // client through that record.
  ret = t->RegisterSendCallback(conn_, &SendMsgCallBack);
  if (ret != 0) {
    TARN_LOG(network_logger, error) << "register send function failed. err: " << ret << ConnText();
    return common::Error(error::kNetFailedToSetSendCallbackFunction);
  }
  // Receiving is bound to the client's sub-queue. A failure here or below undoes nothing itself;
  // Open drops and closes the connection for every error returned.
  ret = t->RegisterReceiveCallback(conn_, static_cast<uint16_t>(sub_queue_), &MsDispatch);
  if (ret != 0) {
    TARN_LOG(network_logger, error) << "set recieve call back failed!";
    return common::Error(error::kNetFailedToSetRecieveCallbackFunction);
  }
  ret = t->RegisterConnectionRxContext(conn_, static_cast<uint16_t>(sub_queue_), this);
  if (ret != 0) {
    TARN_LOG(network_logger, error) << "set recieve context failed!";
    return common::Error(error::kNetFailedToSetRecieveCallbackCtx);
  }
  return common::Error();
}

void ProtocolClient::Close() {
  if (conn_ == 0) {
    TARN_LOG(network_logger, info) << "connection is illegal or closed already! conn: " << conn_;
    return;
  }
  TARN_LOG(network_logger, info) << "close high speed connection successfully! " << ConnText();
  // The client leaves the tables before the transport closes the connection, so a status report
  // caused by the close no longer reaches it.
  DropConnection();
  if (TransportInterface* t = TransportInterface::Get()) t->CloseConnection(conn_);
  conn_ = 0;
}

int ProtocolClient::ConnStatusChangedCallback(void* ctx, uint64_t conn, int status) {
  TARN_ASSERT(ctx != nullptr);
  // Serial numbers are collected under the lock and logged after it is released, which keeps
  // logging out of the spin lock and avoids using client pointers once they may be gone.
  std::vector<int32_t> reached;
  {
    ClientConns& cc = Conns();
    std::lock_guard<common::SharedSpinLock> lock(cc.spin);
    auto holder = cc.holders.find(conn);
    // A report for a connection without a holder changes nothing, so a late status 0 cannot put a
    // closed connection back in the open set.
    if (holder != cc.holders.end()) {
      for (ProtocolClient* c : holder->second.clients) {
        // Relaxed order is enough because the status is read on its own and no other data is
        // published through it.
        c->conn_status_.store(status, std::memory_order_relaxed);
        reached.push_back(c->seq_);
      }
      if (status == 0) {
        cc.conns.insert(conn);
      } else {
        // The holder stays, so a later report of status 0 still finds the clients and lists the
        // connection again.
        cc.conns.erase(conn);
      }
    }
  }
  if (reached.empty()) {
    TARN_LOG(network_logger, info) << "conn status changed, no client holds it. conn: " << conn
                                   << ", status: " << status;
  }
  for (int32_t seq : reached) {
    TARN_LOG(network_logger, info) << "conn status changed! client seq.: " << seq << ", conn: " << conn
                                   << ", status: " << status;
  }
  return 0;
}

ProtocolClient::MsgStats ProtocolClient::stats() const {
  MsgStats s;
  s.send_msg_num = send_msg_num_;
  s.send_success = send_success_;
  s.send_failed = send_failed_;
  s.send_retry = send_retry_;
  s.send_timeout = send_timeout_;
  s.send_done_success = send_done_success_;
  s.send_done_failed = send_done_failed_;
  s.receive_reply_num = receive_reply_num_;
  return s;
}

std::string ProtocolClient::GetNoReplyMsg() const {
  std::ostringstream os;
  os << msg_buffer_;
  return os.str();
}

std::string ProtocolClient::DumpMsgStats() const {
  std::ostringstream os;
  os << "      client seq.: " << seq_;
  // Read once, so the value tested and the value printed agree even if another thread reports a
  // change in between.
  const int32_t status = conn_status();
  if (status != 0) {
    os << " , status is abnormal: " << status;
  } else if (conn_ != 0) {
    os << ConnText();
  }
  os << "\n";
  os << std::right << std::setw(25) << "send_msg_num";
  for (const char* label : {"send_success", "send_failed", "send_retry", "send_timeout", "send_done_success",
                            "send_done_failed", "receive_reply_num"}) {
    os << std::setw(20) << label;
  }
  os << "\n";
  os << std::setw(25) << static_cast<int64_t>(send_msg_num_);
  // Same order and widths as the labels above, 25 for the first column and 20 for the rest. A new
  // counter has to be added to both lists at the same position. The width is set again for each
  // value because setw applies to one output only.
  for (uint64_t v : {send_success_, send_failed_, send_retry_, send_timeout_, send_done_success_,
                     send_done_failed_, receive_reply_num_}) {
    os << std::setw(20) << static_cast<int64_t>(v);
  }
  os << "\n" << std::string(11, ' ') << "[no reply msg]\n" << GetNoReplyMsg();
  return os.str();
}

}  // namespace network
}  // namespace tarn
}  // namespace quarn
