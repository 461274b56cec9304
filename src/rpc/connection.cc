// Connection: frame reading on the event loop, batched inline writes, orderly close.
#include "rpc/connection.h"

#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "errno.pb.h"
#include "rpc/adaptive_mutex.h"
#include "rpc/clock.h"
#include "rpc/flags.h"
#include "rpc/log.h"
#include "rpc/runtime.h"
#include "rpc/stream_impl.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::atomic<uint64_t> g_next_connection_id{1};
// The process-wide budgets beside each connection's own (rpc_max_partial_frame_bytes,
// rpc_max_partial_stream_bytes).
std::atomic<int64_t> g_partial_frame_bytes{0};
std::atomic<int64_t> g_partial_stream_bytes{0};

// Who holds the bytes of the process-wide budget of unfinished stream messages, per connection and
// source address. When the total passes the budget, the connection to close is the largest of the
// address holding the most: a few peers that keep the budget filled must not make every other
// peer's next read fail.
class HolderTable {
 public:
  // Adds `delta` to what `conn` holds (an entry while it holds anything).
  void Add(Connection* conn, int64_t delta) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = holders_.find(conn->id());
    if (it == holders_.end()) {
      if (delta <= 0) return;
      it = holders_.emplace(conn->id(), Holder{conn->weak_from_this(), conn->remote_side().ip.s_addr, 0}).first;
    }
    it->second.bytes += delta;
    if (it->second.bytes <= 0) holders_.erase(it);
  }

  // The open holder to close: the largest of the address holding the most, `reader` on ties (of
  // addresses and of connections). Null when no holder is open.
  std::shared_ptr<Connection> Victim(const Connection* reader) {
    // Every connection locked here is let go only after mu_: the last reference to one may be this
    // one, and its destructor takes mu_ to give its bytes back.
    std::vector<std::shared_ptr<Connection>> locked;
    std::lock_guard<std::mutex> lock(mu_);
    std::unordered_map<uint32_t, int64_t> by_address;
    for (const auto& entry : holders_) {
      std::shared_ptr<Connection> conn = entry.second.conn.lock();
      if (conn != nullptr && !conn->closed()) by_address[entry.second.ip] += entry.second.bytes;
      if (conn != nullptr) locked.push_back(std::move(conn));
    }
    const uint32_t reader_ip = reader->remote_side().ip.s_addr;
    uint32_t top_ip = reader_ip;
    int64_t top_bytes = by_address.count(reader_ip) != 0 ? by_address[reader_ip] : -1;
    for (const auto& [ip, bytes] : by_address) {
      if (bytes > top_bytes) {
        top_ip = ip;
        top_bytes = bytes;
      }
    }
    std::shared_ptr<Connection> victim;
    int64_t victim_bytes = -1;
    for (const auto& entry : holders_) {
      if (entry.second.ip != top_ip) continue;
      std::shared_ptr<Connection> conn = entry.second.conn.lock();
      if (conn == nullptr || conn->closed()) continue;
      const bool better = entry.second.bytes > victim_bytes ||
                          (entry.second.bytes == victim_bytes && conn.get() == reader);
      if (better) {
        victim = conn;
        victim_bytes = entry.second.bytes;
      }
      locked.push_back(std::move(conn));
    }
    return victim;
  }

 private:
  struct Holder {
    std::weak_ptr<Connection> conn;
    uint32_t ip;
    int64_t bytes;
  };
  std::mutex mu_;
  std::unordered_map<uint64_t, Holder> holders_;  // by connection id; protected by mu_
};

// The tables below are never destroyed: connections may still end on the runtime's threads while the
// process exits, after static destructors have run.
HolderTable& g_stream_holders = *new HolderTable;

// The unfinished frames of accepted connections, for the process's budget
// (rpc_max_partial_frame_bytes). Past it, the frames that have waited longest are closed first, until
// the open ones fit again, so that one large request that is moving is not the one cut for squatters
// that hold many small frames from many addresses.
//
// What a frame has waited is read on its progress clock: the clock starts when the frame's first
// bytes arrive and moves on by one second for every kProgressBytesPerSecond bytes that arrive
// after, but never past the present. A frame whose bytes keep coming at that rate or faster has
// waited for nothing; one that stopped, or trickles a byte now and then, falls behind by nearly all
// the time that passes, so it cannot pass for moving; and a burst sent early buys no credit for
// later. On equal waits the frame begun first goes.
constexpr int64_t kProgressBytesPerSecond = 1 << 20;

class FrameHolderTable {
 public:
  struct Victim {
    std::shared_ptr<Connection> conn;
    int64_t behind_ms;  // how far its progress clock is behind the present
  };

  // `conn` holds `bytes` of a frame begun at `begun_us` whose progress clock reads `progress_us`
  // (microseconds of the coarse clock); 0 bytes: nothing.
  void Set(Connection* conn, int64_t bytes, int64_t begun_us, int64_t progress_us) {
    std::lock_guard<std::mutex> lock(mu_);
    if (bytes <= 0) {
      holders_.erase(conn->id());
      return;
    }
    auto it = holders_.find(conn->id());
    if (it == holders_.end()) it = holders_.emplace(conn->id(), Holder{conn->weak_from_this()}).first;
    it->second.bytes = bytes;
    it->second.begun_us = begun_us;
    it->second.progress_us = progress_us;
  }

  // The open holders to close, longest waiting first, so that the open ones hold at most `max` bytes
  // (closed ones give theirs back on their loops).
  std::vector<Victim> Victims(int64_t max, int64_t now_us) {
    // Declared before the lock, so that every connection locked here is let go after mu_ (the
    // destructor of the last reference takes mu_).
    std::vector<std::pair<const Holder*, std::shared_ptr<Connection>>> open;
    std::vector<std::shared_ptr<Connection>> closed;
    std::vector<Victim> victims;
    std::lock_guard<std::mutex> lock(mu_);
    int64_t open_bytes = 0;
    for (const auto& entry : holders_) {
      std::shared_ptr<Connection> conn = entry.second.conn.lock();
      if (conn == nullptr) continue;
      if (conn->closed()) {
        closed.push_back(std::move(conn));
        continue;
      }
      open_bytes += entry.second.bytes;
      open.emplace_back(&entry.second, std::move(conn));
    }
    if (open_bytes <= max) return victims;
    std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) {
      if (a.first->progress_us != b.first->progress_us) return a.first->progress_us < b.first->progress_us;
      return a.first->begun_us < b.first->begun_us;
    });
    for (auto& [holder, conn] : open) {
      if (open_bytes <= max) break;
      open_bytes -= holder->bytes;
      victims.push_back(Victim{std::move(conn), (now_us - holder->progress_us) / 1000});
    }
    return victims;
  }

 private:
  struct Holder {
    std::weak_ptr<Connection> conn;
    int64_t bytes = 0;
    int64_t begun_us = 0;
    int64_t progress_us = 0;
  };
  std::mutex mu_;
  std::unordered_map<uint64_t, Holder> holders_;  // by connection id; protected by mu_
};

FrameHolderTable& g_frame_holders = *new FrameHolderTable;  // never destroyed, as g_stream_holders

// Bytes waiting to be written on the connections servers accepted (rpc_max_unwritten_bytes).
std::atomic<int64_t> g_unwritten_bytes{0};
// A write clock this far behind the present: the peer does not read.
constexpr int64_t kNotReadingMs = 1000;

// The connections servers accepted, from acceptance to destruction, for choosing which to close when
// the bytes waiting on them pass rpc_max_unwritten_bytes. Only that choice walks it: a connection
// is added and removed once, and writes do not touch it.
class AcceptedTable {
 public:
  void Add(const std::shared_ptr<Connection>& conn) {
    std::lock_guard<std::mutex> lock(mu_);
    conns_.emplace(conn->id(), conn);
  }
  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    conns_.erase(id);
  }
  // The open ones. References are dropped outside the lock only: the last one runs the destructor,
  // which removes its connection.
  std::vector<std::shared_ptr<Connection>> Open() {
    std::vector<std::shared_ptr<Connection>> alive;
    {
      std::lock_guard<std::mutex> lock(mu_);
      alive.reserve(conns_.size());
      for (const auto& entry : conns_) {
        if (std::shared_ptr<Connection> conn = entry.second.lock()) alive.push_back(std::move(conn));
      }
    }
    alive.erase(std::remove_if(alive.begin(), alive.end(), [](const auto& conn) { return conn->closed(); }),
                alive.end());
    return alive;
  }

 private:
  std::mutex mu_;
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> conns_;  // by connection id; protected by mu_
};

AcceptedTable& g_accepted = *new AcceptedTable;  // never destroyed, as g_stream_holders
// Held by the writer that chooses whom to close; writers that pass the budget meanwhile leave it to
// that one (its choice counts what they queued if they came before it took its view).
std::mutex& g_unwritten_victims_mu = *new std::mutex;  // never destroyed, as g_stream_holders

tcp::endpoint ToAsio(const EndPoint& ep) {
  return tcp::endpoint(asio::ip::address_v4(ntohl(ep.ip.s_addr)), static_cast<unsigned short>(ep.port));
}

EndPoint FromAsio(const tcp::endpoint& ep) {
  EndPoint out;
  if (ep.address().is_v4()) out.ip.s_addr = htonl(ep.address().to_v4().to_uint());
  out.port = ep.port();
  return out;
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

constexpr int kMaxIov = 64;
// What one of the loop's flushes writes before the loop's other work gets its turn (a fraction of a
// millisecond on loopback).
constexpr int64_t kLoopFlushBudget = 1 << 20;

}  // namespace

// Never dereferenced: marks a link its pusher has not stored yet.
Connection::WriteRequest* const Connection::kUnlinked = reinterpret_cast<Connection::WriteRequest*>(1);

Connection::Connection(asio::io_context& loop, tcp::socket socket, std::shared_ptr<ConnectionHandler> handler,
                       const EndPoint& remote)
    : loop_(loop),
      handler_(std::move(handler)),
      remote_(remote),
      id_(g_next_connection_id.fetch_add(1, std::memory_order_relaxed)),
      socket_(std::move(socket)),
      connect_timer_(loop) {
  int64_t now = CoarseMonotonicMs();
  last_read_ms_.store(now, std::memory_order_relaxed);
  last_write_ms_.store(now, std::memory_order_relaxed);
}

Connection::~Connection() {
  if (held_frame_bytes_ != 0) {
    g_partial_frame_bytes.fetch_sub(held_frame_bytes_, std::memory_order_relaxed);
    g_frame_holders.Set(this, 0, 0, 0);
  }
  const int64_t partial = partial_bytes_.load(std::memory_order_relaxed);
  if (partial != 0) g_stream_holders.Add(this, -partial);
  if (accepted_) {
    g_accepted.Remove(id_);
    // Writes still on the list, freed below.
    g_unwritten_bytes.fetch_sub(unwritten_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  // Nobody writes any more: free what the writer role still held.
  // (taken_ is stale when the role was given up.)
  WriteRequest* head = write_head_.load(std::memory_order_acquire);
  if (head == nullptr) return;
  while (head != taken_) {
    WriteRequest* next = head->next.load(std::memory_order_acquire);
    delete head;
    head = next;
  }
  delete taken_;
}

std::shared_ptr<Connection> Connection::Accepted(tcp::socket socket,
                                                 std::shared_ptr<ConnectionHandler> handler) {
  asio::io_context& loop = static_cast<asio::io_context&>(socket.get_executor().context());
  boost::system::error_code ec;
  EndPoint remote = FromAsio(socket.remote_endpoint(ec));
  EndPoint local = FromAsio(socket.local_endpoint(ec));
  int fd = socket.native_handle();
  std::shared_ptr<Connection> conn(new Connection(loop, std::move(socket), std::move(handler), remote));
  SetNoDelay(fd);
  conn->fd_.store(fd, std::memory_order_release);
  conn->local_ = local;
  conn->accepted_ = true;
  conn->connected_.store(true, std::memory_order_release);
  g_accepted.Add(conn);
  return conn;
}

std::shared_ptr<Connection> Connection::Connect(const EndPoint& remote, int connect_timeout_ms,
                                                std::shared_ptr<ConnectionHandler> handler,
                                                const EndPoint& local) {
  asio::io_context& loop = Runtime::Get().NextLoop();
  std::shared_ptr<Connection> conn(new Connection(loop, tcp::socket(loop), std::move(handler), remote));
  // The connector holds the writer role until connected (an empty write), so early frames only queue.
  conn->taken_ = new WriteRequest();
  conn->write_head_.store(conn->taken_, std::memory_order_release);
  boost::system::error_code ec;
  conn->socket_.open(tcp::v4(), ec);
  if (ec) {
    conn->Close(ec.value(), "Fail to create socket: " + ec.message());
    return conn;
  }
  conn->fd_.store(conn->socket_.native_handle(), std::memory_order_release);
  if (local != EndPoint()) {
    conn->socket_.bind(ToAsio(local), ec);
    if (ec) {
      conn->Close(ec.value(), "Fail to bind " + endpoint2str(local) + ": " + ec.message());
      return conn;
    }
  }
  asio::post(loop, [conn, connect_timeout_ms] { conn->StartConnect(connect_timeout_ms); });
  return conn;
}

void Connection::StartConnect(int connect_timeout_ms) {
  if (closed()) return;
  auto self = shared_from_this();
  if (connect_timeout_ms > 0) {
    connect_timer_.expires_after(std::chrono::milliseconds(connect_timeout_ms));
    connect_timer_.async_wait([self, connect_timeout_ms](const boost::system::error_code& ec) {
      if (ec) return;
      self->Close(ETIMEDOUT, "Fail to connect " + endpoint2str(self->remote_) + ": timed out after " +
                                 std::to_string(connect_timeout_ms) + "ms");
    });
  }
  socket_.async_connect(ToAsio(remote_),
                        [self](const boost::system::error_code& ec) { self->OnConnect(ec); });
}

void Connection::OnConnect(const boost::system::error_code& ec) {
  connect_timer_.cancel();
  if (closed()) return;
  if (ec) {
    Close(ec.value(), "Fail to connect " + endpoint2str(remote_) + ": " + ec.message());
    return;
  }
  int fd = fd_.load(std::memory_order_acquire);
  SetNoDelay(fd);
  boost::system::error_code lec;
  local_ = FromAsio(socket_.local_endpoint(lec));
  connected_.store(true, std::memory_order_release);
  handler_->OnConnected(this);
  ReadMore();
  FlushOnLoop();  // the writer role taken at creation
}

void Connection::Start() {
  auto self = shared_from_this();
  asio::post(loop_, [self] { self->ReadMore(); });
}

void Connection::ReadMore() {
  if (closed()) return;
  auto self = shared_from_this();
  char* space = filler_.space();  // before space_size: it may start a fresh block
  read_size_ = filler_.space_size();
  socket_.async_read_some(asio::buffer(space, read_size_),
                          [self](const boost::system::error_code& ec, size_t n) { self->OnRead(ec, n); });
}

void Connection::OnRead(const boost::system::error_code& ec, size_t n) {
  if (closed()) return;
  if (ec) {
    if (ec == asio::error::eof) {
      Close(EFAILEDSOCKET, in_.empty() ? "Connection closed by peer " + endpoint2str(remote_)
                                       : "Connection closed by peer " + endpoint2str(remote_) + " mid-frame");
    } else {
      Close(EFAILEDSOCKET, "Fail to read from " + endpoint2str(remote_) + ": " + ec.message());
    }
    return;
  }
  const bool frame_begun_before = !in_.empty();
  filler_.commit(n, &in_);
  const int64_t now = CoarseMonotonicMs();
  last_read_ms_.store(now, std::memory_order_relaxed);
  PoolTask* last = nullptr;
  WorkerPool::BatchTicket others;
  {
    Runtime::ReadBatch batch;
    int frames = 0;
    bool more = ProcessInput(&frames);
    // The frame left unfinished began in this read unless it is the one an earlier read began.
    const bool frame_begun = !in_.empty() && (frames > 0 || !frame_begun_before);
    if (frame_begun) half_frame_since_ms_.store(now, std::memory_order_relaxed);
    half_frame_.store(!in_.empty(), std::memory_order_relaxed);
    if (more && accepted_ && !HoldUnfinishedFrame(frame_begun, now)) more = false;
    // The other tasks of this read go to the workers now. Their writes, like the last task's, park
    // for the flush that follows the last task (and those of them no worker started meanwhile).
    last = batch.TakeLast();
    // A lone whole frame that emptied the socket (one call in flight): the next bytes come only
    // after the answer, so the loop reads again after the task and its flush (LoopFlush::Run, also
    // at a hand-over of the loop). With more in flight the read goes on at once, as the peer's
    // next frames are likely there already.
    read_after_task_ = more && last != nullptr && batch.lone() && in_.empty() && n < read_size_;
    // The lone task's answer has nothing to share a writev with: it leaves when written, before the
    // task's own clean-up, instead of waiting for the task's end.
    if (last != nullptr && !read_after_task_) loop_flush_.store(kLoopFlushArmed, std::memory_order_release);
    if (more && !read_after_task_) ReadMore();
    batch.Submit(&others);
  }
  // Last, once nothing of the connection is touched any more: the task may outlast this thread's
  // ownership of the loop.
  if (last != nullptr) Runtime::Get().RunOnLoop(last, &loop_flush_end_, &others);
}

void Connection::LoopFlush::Run() {
  auto self = conn->shared_from_this();  // Flush may close, and the close may drop the last other reference
  // The writer role was parked here: write what was queued meanwhile.
  if (conn->loop_flush_.exchange(kLoopFlushIdle, std::memory_order_acq_rel) == kLoopFlushParked) {
    conn->FlushOnLoop();
  }
  if (conn->read_after_task_) {
    conn->read_after_task_ = false;
    conn->ReadMore();
  }
}

bool Connection::ProcessInput(int* frames) {
  bool ok = DeliverFrames(frames);
  // Also after a bad frame: what the good frames before it produced must still be handed on.
  handler_->OnReadBatchEnd(this);
  return ok && !closed();
}

bool Connection::DeliverFrames(int* frames) {
  // Relaxed atomic read: the setting may be changed at run time from another thread.
  uint64_t max_body = __atomic_load_n(&FLAGS_max_body_size, __ATOMIC_RELAXED);
  while (!closed()) {
    FrameHeader header;
    HeaderStatus status = PeekFrameHeader(in_, max_body, &header);
    if (status == HeaderStatus::kNeedMore) break;
    const char* bad = nullptr;
    switch (status) {
      case HeaderStatus::kBadMagic:
        bad = "unknown magic";
        break;
      case HeaderStatus::kBadMetaSize:
        bad = "meta_size larger than body_size";
        break;
      case HeaderStatus::kTooBig:
        bad = "body larger than max_body_size";
        break;
      default:
        break;
    }
    if (bad != nullptr) {
      RPC_LOG_LIMITED(WARNING) << "Close connection with " << remote_ << ": " << bad;
      Close(EFAILEDSOCKET, std::string("Bad frame from ") + endpoint2str(remote_) + ": " + bad);
      return false;
    }
    in_.pop_front(kFrameHeaderSize);
    ++*frames;
    IOBuf meta_buf;
    in_.cutn(&meta_buf, header.meta_size);
    IOBuf payload;
    in_.cutn(&payload, header.body_size - header.meta_size);
    if (header.kind == FrameKind::kRpc) {
      RpcMeta meta;
      if (!ParseFromIOBuf(&meta, meta_buf)) {
        RPC_LOG_LIMITED(WARNING) << "Close connection with " << remote_ << ": bad RpcMeta";
        Close(EFAILEDSOCKET, "Bad RpcMeta from " + endpoint2str(remote_));
        return false;
      }
      handler_->OnRpcFrame(this, &meta, &payload);
    } else {
      StreamFrameMeta meta;
      if (!ParseFromIOBuf(&meta, meta_buf)) {
        RPC_LOG_LIMITED(WARNING) << "Close connection with " << remote_ << ": bad StreamFrameMeta";
        Close(EFAILEDSOCKET, "Bad StreamFrameMeta from " + endpoint2str(remote_));
        return false;
      }
      if (!handler_->OnStreamFrame(this, &meta, &payload)) {
        Close(EFAILEDSOCKET, "Bad stream frame from " + endpoint2str(remote_));
        return false;
      }
    }
  }
  return !closed();
}

int Connection::Write(IOBuf* frames, Limit limit, DeferredFlush* later) {
  if (closed()) return EFAILEDSOCKET;
  int64_t n = static_cast<int64_t>(frames->length());
  int64_t unwritten = unwritten_.load(std::memory_order_relaxed);
  if (limit == Limit::kEnforce) {
    int64_t max = __atomic_load_n(&FLAGS_socket_max_unwritten_bytes, __ATOMIC_RELAXED);
    do {
      if (unwritten > 0 && unwritten + n > max) return EOVERCROWDED;
    } while (!unwritten_.compare_exchange_weak(unwritten, unwritten + n, std::memory_order_relaxed));
  } else {
    unwritten = unwritten_.fetch_add(n, std::memory_order_relaxed);
  }
  const int64_t total = AddUnwritten(unwritten, n);
  const int64_t process_max = __atomic_load_n(&FLAGS_rpc_max_unwritten_bytes, __ATOMIC_RELAXED);
  if (n > 0 && process_max > 0 && total > process_max) {
    CloseForUnwrittenBudget(total, process_max);
    if (closed()) {
      RemoveUnwritten(n, /*written=*/false);
      return EFAILEDSOCKET;
    }
  }
  auto* request = new WriteRequest();
  request->data.swap(*frames);
  request->next.store(kUnlinked, std::memory_order_relaxed);
  WriteRequest* prev = write_head_.exchange(request, std::memory_order_acq_rel);
  if (prev != nullptr) {
    // The role holder writes it; it waits for this link if it gets here first.
    request->next.store(prev, std::memory_order_release);
    return 0;
  }
  // The list was empty: this thread holds the writer role.
  request->next.store(nullptr, std::memory_order_relaxed);
  out_.append(std::move(request->data));
  request->data.clear();
  taken_ = request;
  // The loop runs a task of this connection and flushes right after it: leave the writing to it.
  int armed = kLoopFlushArmed;
  if (loop_flush_.compare_exchange_strong(armed, kLoopFlushParked, std::memory_order_acq_rel)) return 0;
  auto self = shared_from_this();  // Flush may close, and the close may drop the last other reference
  if (later != nullptr) {
    later->conn_ = std::move(self);
    return 0;
  }
  Flush();
  return 0;
}

Connection::DeferredFlush::~DeferredFlush() {
  if (conn_ == nullptr) return;
  if (!on_loop_) {
    conn_->Flush();
    return;
  }
  std::shared_ptr<Connection> conn = std::move(conn_);
  asio::post(conn->loop_, [conn] { conn->FlushOnLoop(); });
}

bool Connection::TakeNewerWrites() {
  WriteRequest* head = write_head_.load(std::memory_order_acquire);
  if (head == taken_) return false;
  // Walk from the newest back to taken_, reversing the links into oldest-first order.
  WriteRequest* newer = nullptr;
  WriteRequest* p = head;
  while (p != taken_) {
    WriteRequest* next;
    // A pusher stores its link right after its exchange: wait for it (a few instructions).
    while ((next = p->next.load(std::memory_order_acquire)) == kUnlinked) __builtin_ia32_pause();
    p->next.store(newer, std::memory_order_relaxed);
    newer = p;
    p = next;
  }
  delete taken_;
  for (WriteRequest* r = newer; r != nullptr;) {
    WriteRequest* next = r->next.load(std::memory_order_relaxed);
    out_.append(std::move(r->data));
    r->data.clear();
    if (r != head) delete r;
    r = next;
  }
  head->next.store(nullptr, std::memory_order_relaxed);
  taken_ = head;
  return true;
}

bool Connection::ReleaseWriterRole() {
  WriteRequest* taken = taken_;
  WriteRequest* expected = taken;
  if (!write_head_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) return false;
  // The next writer may hold the role already: no member is touched after the exchange.
  delete taken;
  return true;
}

bool Connection::HoldUnfinishedFrame(bool frame_begun, int64_t now_ms) {
  const int64_t held = static_cast<int64_t>(in_.length());
  const int64_t grown = held - held_frame_bytes_;
  if (grown == 0 && !frame_begun) return true;
  const int64_t now_us = now_ms * 1000;
  if (frame_begun) {
    frame_begun_us_ = now_us;
    frame_progress_us_ = now_us;
  } else {
    frame_progress_us_ = std::min(now_us, frame_progress_us_ + grown * 1000000 / kProgressBytesPerSecond);
  }
  held_frame_bytes_ = held;
  g_frame_holders.Set(this, held, frame_begun_us_, frame_progress_us_);
  const int64_t total = g_partial_frame_bytes.fetch_add(grown, std::memory_order_relaxed) + grown;
  const int64_t max = __atomic_load_n(&FLAGS_rpc_max_partial_frame_bytes, __ATOMIC_RELAXED);
  if (grown <= 0 || total <= max) return true;
  bool keep_reading = true;
  for (const FrameHolderTable::Victim& victim : g_frame_holders.Victims(max, now_us)) {
    RPC_LOG_LIMITED(WARNING) << "Close connection with " << victim.conn->remote_side() << ": unfinished frames "
                             << "of all connections hold " << total << " bytes, over rpc_max_partial_frame_bytes="
                             << max << ", and its frame has waited longest (" << victim.behind_ms
                             << " ms without progress)";
    victim.conn->Close(EFAILEDSOCKET, "Unfinished frames over rpc_max_partial_frame_bytes, from " +
                                          endpoint2str(victim.conn->remote_side()));
    if (victim.conn.get() == this) keep_reading = false;
  }
  return keep_reading;
}

namespace {

// Adds `n` to `counter` unless that would take it past `max`.
bool ChargeWithin(std::atomic<int64_t>* counter, int64_t n, int64_t max) {
  int64_t held = counter->load(std::memory_order_relaxed);
  do {
    if (held + n > max) return false;
  } while (!counter->compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

}  // namespace

bool Connection::ChargePartial(int64_t n) {
  int64_t max = __atomic_load_n(&FLAGS_rpc_max_partial_bytes_per_connection, __ATOMIC_RELAXED);
  if (!ChargeWithin(&partial_bytes_, n, max)) return false;
  g_stream_holders.Add(this, n);
  const int64_t total = g_partial_stream_bytes.fetch_add(n, std::memory_order_relaxed) + n;
  const int64_t process_max = __atomic_load_n(&FLAGS_rpc_max_partial_stream_bytes, __ATOMIC_RELAXED);
  if (total <= process_max) return true;
  std::shared_ptr<Connection> victim = g_stream_holders.Victim(this);
  if (victim == nullptr || victim.get() == this) {
    ReleasePartial(n);
    return false;  // the caller closes this connection
  }
  // Its streams give their bytes back as they close with it.
  RPC_LOG_LIMITED(WARNING) << "Close connection with " << victim->remote_side() << ": unfinished stream messages "
                           << "of all connections hold " << total << " bytes, over rpc_max_partial_stream_bytes="
                           << process_max << ", and its address holds the most";
  victim->Close(EFAILEDSOCKET, "Unfinished stream messages over rpc_max_partial_stream_bytes, from " +
                                   endpoint2str(victim->remote_side()));
  return true;
}

void Connection::ReleasePartial(int64_t n) {
  partial_bytes_.fetch_sub(n, std::memory_order_relaxed);
  g_stream_holders.Add(this, -n);
  g_partial_stream_bytes.fetch_sub(n, std::memory_order_relaxed);
}

int64_t Connection::partial_stream_bytes() { return g_partial_stream_bytes.load(std::memory_order_relaxed); }

int64_t Connection::partial_frame_bytes() { return g_partial_frame_bytes.load(std::memory_order_relaxed); }

int64_t Connection::AddUnwritten(int64_t before, int64_t n) {
  if (before <= 0 && n > 0) write_progress_us_.store(CoarseMonotonicMs() * 1000, std::memory_order_relaxed);
  if (!accepted_) return 0;
  return g_unwritten_bytes.fetch_add(n, std::memory_order_relaxed) + n;
}

void Connection::RemoveUnwritten(int64_t n, bool written) {
  unwritten_.fetch_sub(n, std::memory_order_relaxed);
  if (accepted_) g_unwritten_bytes.fetch_sub(n, std::memory_order_relaxed);
  if (!written) return;
  // Only the holder of the writer role moves the write clock on.
  const int64_t now_ms = CoarseMonotonicMs();
  last_write_ms_.store(now_ms, std::memory_order_relaxed);
  const int64_t progress =
      write_progress_us_.load(std::memory_order_relaxed) + n * 1000000 / kProgressBytesPerSecond;
  write_progress_us_.store(std::min(now_ms * 1000, progress), std::memory_order_relaxed);
}

int64_t Connection::accepted_unwritten_bytes() { return g_unwritten_bytes.load(std::memory_order_relaxed); }

void Connection::CloseForUnwrittenBudget(int64_t total, int64_t max) {
  std::unique_lock<std::mutex> choosing(g_unwritten_victims_mu, std::try_to_lock);
  if (!choosing.owns_lock()) return;
  struct Holder {
    std::shared_ptr<Connection> conn;
    int64_t bytes;
    int64_t behind_ms;
  };
  const int64_t now_ms = CoarseMonotonicMs();
  std::vector<Holder> holders;
  int64_t open_bytes = 0;
  for (std::shared_ptr<Connection>& conn : g_accepted.Open()) {
    const int64_t bytes = conn->unwritten_.load(std::memory_order_relaxed);
    if (bytes <= 0) continue;
    open_bytes += bytes;
    const int64_t behind_ms = now_ms - conn->write_progress_us_.load(std::memory_order_relaxed) / 1000;
    holders.push_back(Holder{std::move(conn), bytes, behind_ms});
  }
  if (open_bytes <= max) return;  // the rest belongs to connections closed already
  // Those that do not read first, then the others; the one holding the most first in each.
  std::sort(holders.begin(), holders.end(), [](const Holder& a, const Holder& b) {
    const bool a_stalled = a.behind_ms >= kNotReadingMs;
    const bool b_stalled = b.behind_ms >= kNotReadingMs;
    if (a_stalled != b_stalled) return a_stalled;
    return a.bytes > b.bytes;
  });
  for (const Holder& holder : holders) {
    if (open_bytes <= max) break;
    open_bytes -= holder.bytes;
    const bool reading = holder.behind_ms < kNotReadingMs;
    RPC_LOG_LIMITED(WARNING) << "Close connection with " << holder.conn->remote_side()
                             << ": replies waiting to be written on all connections hold " << total
                             << " bytes, over rpc_max_unwritten_bytes=" << max << ", and it holds the most ("
                             << holder.bytes << " bytes) of those " << (reading ? "left, though it reads" : "that do not read")
                             << " (" << holder.behind_ms << " ms without progress)";
    holder.conn->Close(EFAILEDSOCKET, "Replies waiting over rpc_max_unwritten_bytes, to " +
                                          endpoint2str(holder.conn->remote_side()));
  }
}

void Connection::WriteFeedback(int64_t stream_id, int64_t source_stream_id, int64_t consumed) {
  if (closed()) return;
  {
    std::lock_guard<std::mutex> lock(feedback_mu_);
    auto inserted = feedback_.try_emplace(source_stream_id, stream_id, consumed);
    if (!inserted.second) {
      // Still waiting: the writer that takes it was told already.
      inserted.first->second.second = std::max(inserted.first->second.second, consumed);
      return;
    }
    feedback_pending_.store(true, std::memory_order_release);
  }
  // An empty write: whoever holds the writer role (or takes it now) sees feedback_pending_.
  IOBuf none;
  Write(&none, Limit::kBypass);
}

void Connection::TakeFeedback(bool drop) {
  std::unordered_map<int64_t, std::pair<int64_t, int64_t>> waiting;
  {
    std::lock_guard<std::mutex> lock(feedback_mu_);
    waiting.swap(feedback_);
    feedback_pending_.store(false, std::memory_order_relaxed);
  }
  if (drop) return;
  size_t before = out_.length();
  for (const auto& f : waiting) {
    StreamFrameMeta meta;
    meta.set_stream_id(f.second.first);
    meta.set_source_stream_id(f.first);
    meta.set_frame_type(FRAME_TYPE_FEEDBACK);
    meta.mutable_feedback()->set_consumed_size(f.second.second);
    PackStreamFrame(meta, IOBuf(), &out_);
  }
  const int64_t n = static_cast<int64_t>(out_.length() - before);
  AddUnwritten(unwritten_.fetch_add(n, std::memory_order_relaxed), n);
}

void Connection::FlushOnLoop() { Flush(kLoopFlushBudget); }

void Connection::Flush(int64_t budget) {
  int fd = fd_.load(std::memory_order_acquire);
  while (true) {
    if (closed()) {
      // Everything queued is dropped; later writers see closed() and do not queue.
      if (feedback_pending_.load(std::memory_order_acquire)) TakeFeedback(/*drop=*/true);
      do {
        RemoveUnwritten(static_cast<int64_t>(out_.length()), /*written=*/false);
        out_.clear();
      } while (TakeNewerWrites() || !ReleaseWriterRole());
      return;
    }
    if (feedback_pending_.load(std::memory_order_acquire)) TakeFeedback(/*drop=*/false);
    if (out_.empty()) {
      if (TakeNewerWrites()) continue;
      if (ReleaseWriterRole()) return;
      continue;
    }
    if (budget <= 0) {
      auto self = shared_from_this();
      asio::post(loop_, [self] { self->FlushOnLoop(); });
      return;
    }
    struct iovec iov[kMaxIov];
    size_t count = std::min(out_.backing_block_num(), static_cast<size_t>(kMaxIov));
    for (size_t i = 0; i < count; ++i) {
      std::string_view b = out_.backing_block(i);
      iov[i].iov_base = const_cast<char*>(b.data());
      iov[i].iov_len = b.size();
    }
    struct msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t written = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written > 0) {
      budget -= written;
      out_.pop_front(static_cast<size_t>(written));
      RemoveUnwritten(written, /*written=*/true);
      // Frames pushed meanwhile go out with the rest in the next writev.
      if (out_.empty()) TakeNewerWrites();
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitWritable();
      return;
    }
    int err = written < 0 ? errno : EPIPE;
    Close(EFAILEDSOCKET, "Fail to write to " + endpoint2str(remote_) + ": " + std::strerror(err));
    // The next round sees closed() and gives the writer role up.
  }
}

void Connection::WaitWritable() {
  auto self = shared_from_this();
  asio::post(loop_, [self] {
    if (self->closed()) {
      self->Flush();  // gives the writer role up
      return;
    }
    self->socket_.async_wait(tcp::socket::wait_write,
                             [self](const boost::system::error_code&) { self->FlushOnLoop(); });
  });
}

void Connection::Close(int error, const std::string& reason) {
  {
    std::lock_guard<AdaptiveMutex> lock(mu_);
    if (closed()) return;
    close_error_ = error;
    close_reason_ = reason;
    closed_.store(true, std::memory_order_release);
  }
  auto self = shared_from_this();
  asio::post(loop_, [self] { self->DoClose(); });
}

void Connection::DoClose() {
  boost::system::error_code ec;
  connect_timer_.cancel();
  if (socket_.is_open()) {
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.cancel(ec);
  }
  in_.clear();
  if (held_frame_bytes_ != 0) {
    g_partial_frame_bytes.fetch_sub(held_frame_bytes_, std::memory_order_relaxed);
    g_frame_holders.Set(this, 0, 0, 0);
    held_frame_bytes_ = 0;
  }
  if (!closed_notified_) {
    closed_notified_ = true;
    handler_->OnClosed(this, close_error(), close_reason());
    // After the handler: calls that moved to another connection took their streams along.
    internal::CloseStreamsOfConnection(id_);
  }
}

int Connection::close_error() const {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  return close_error_;
}

std::string Connection::close_reason() const {
  std::lock_guard<AdaptiveMutex> lock(mu_);
  return close_reason_;
}

int64_t Connection::unread_bytes() const {
  int fd = fd_.load(std::memory_order_acquire);
  int n = 0;
  if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

EndPoint Connection::local_side() const {
  if (!connected()) return EndPoint();
  return local_;
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
