// Connection: one TCP connection speaking baidu_std frames, shared by the client and server sides.
//
// Reading: everything happens on the connection's event loop. Bytes land directly in IOBuf blocks,
// whole frames are cut out, their meta parsed, and handed to the Handler on the loop thread. The
// tasks the frames of one read produce go to the workers, except the last, which the loop runs
// itself once it is done with the connection (Runtime::RunOnLoop). A frame that breaks the format
// (wrong magic, meta_size > body_size, body over max_body_size, meta that does not parse) or a peer
// closing mid-frame closes the connection.
//
// Writing: Write may be called from any thread, without locks. Each write is pushed onto a
// wait-free list (one atomic exchange); the writer that finds the list empty holds the writer role
// and writes inline, on its own thread, with one writev over everything queued; writers arriving
// meanwhile only push, so frames are batched under load. The role holder takes the newer frames
// from the list itself before it lets the role go. When the socket is full the role passes to the
// event loop, the connection's one flusher, which writes the rest once the socket is writable again.
// A caller may also take the role without writing at once (DeferredFlush): it writes once it has let
// go of a lock of its own, or it leaves the writing to the loop, as a stream's producer writing in a
// loop does, so that what it queues until the loop gets to it leaves in one writev instead of one
// system call per message.
// While the loop runs a task of this connection itself (the last request or completion of a read),
// a writer that takes the role leaves it parked instead of writing: the loop writes everything
// queued meanwhile (that task's answer, the answers workers produced beside it) in one go right
// after the task, or, when the task blocks, the hand-over of the loop does. Answers to one read
// batch thus share a writev, and nothing waits for a task that does not end. A lone frame that
// emptied the socket (one call in flight) has nothing to share a writev with: its task writes its
// answer itself, at once, so the answer does not wait for the rest of the task.
//
// Connections servers accepted also share one process-wide budget of bytes waiting to be written
// (rpc_max_unwritten_bytes): a write that takes the total past it closes connections, those whose
// peers do not read first (see Write), until the rest fit.
//
// Closing: Close may be called from any thread and is idempotent. The socket is shut down on the loop;
// the descriptor itself is released only when the last reference to the Connection goes away, so a
// concurrent writer can never write to a reused descriptor. Handler::OnClosed runs once, on the loop,
// after the last OnFrame.
//
// Lifetime: owned through shared_ptr by whoever uses it (a server's connection set, a client socket)
// and by its own pending operations.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "rpc/adaptive_mutex.h"
#include "rpc/endpoint.h"
#include "rpc/iobuf.h"
#include "rpc/protocol.h"
#include "rpc/runtime.h"
#include "rpc_meta.pb.h"

namespace quarn {
namespace tarn {
namespace rpc {

class Connection;

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // A whole "PRPC" frame: its meta and everything after the meta (message and attachment).
  virtual void OnRpcFrame(Connection* conn, RpcMeta* meta, IOBuf* payload) = 0;
  // A whole "STRM" frame. Returning false closes the connection.
  virtual bool OnStreamFrame(Connection* conn, StreamFrameMeta* meta, IOBuf* payload) = 0;
  // The frames of one read were all delivered (a place to hand batched work on).
  virtual void OnReadBatchEnd(Connection* /*conn*/) {}
  // Connected (outgoing connections only).
  virtual void OnConnected(Connection* /*conn*/) {}
  // The connection is closed: `error` is an errno-style or rpc::Errno number.
  virtual void OnClosed(Connection* conn, int error, const std::string& reason) = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // An accepted socket; call Start() to begin reading.
  static std::shared_ptr<Connection> Accepted(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<ConnectionHandler> handler);
  // An outgoing connection; frames written before it connects are queued. Connect failure closes it
  // with the system's errno (ETIMEDOUT after `connect_timeout_ms` when that is positive).
  static std::shared_ptr<Connection> Connect(const EndPoint& remote, int connect_timeout_ms,
                                             std::shared_ptr<ConnectionHandler> handler,
                                             const EndPoint& local = EndPoint());

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();

  // Whether a write honours socket_max_unwritten_bytes. Stream control frames and a stream's opening
  // pass it: they are small or bounded by the stream's own flow control, and dropping one would stall
  // the peer's writer or leave its stream open for good.
  enum class Limit { kEnforce, kBypass };
  // The writing a Write leaves to its caller: when the write took the writer role, the frames
  // queued so far are written when this is destroyed (on the destroying thread, or on the loop). A
  // caller that must queue under a lock of its own (to keep its frames in order) writes after
  // releasing it, so the lock is never held over a system call that others' handlers wait behind.
  // Used by one thread, which must not wait for the connection's writes while it holds one.
  class DeferredFlush {
   public:
    DeferredFlush() = default;
    ~DeferredFlush();
    DeferredFlush(const DeferredFlush&) = delete;
    DeferredFlush& operator=(const DeferredFlush&) = delete;
    // Leaves the writing to the connection's event loop instead: what writers queue until the loop
    // gets to it goes out in the same writev.
    void OnLoop() { on_loop_ = true; }

   private:
    friend class Connection;
    bool on_loop_ = false;
    std::shared_ptr<Connection> conn_;  // set when the writer role is held for this flush
  };
  // Queues one or more whole frames. 0, or EFAILEDSOCKET when closed, EOVERCROWDED when more than
  // socket_max_unwritten_bytes wait already (kEnforce). With `later`, a write that takes the writer
  // role leaves the writing to `later`'s destruction instead of writing inline.
  // On an accepted connection (either limit), a write that takes the bytes waiting on all accepted
  // connections past rpc_max_unwritten_bytes closes the open ones holding the most until the rest
  // fit: first those whose peers do not read (their write clock, which starts when bytes begin to
  // wait and moves on by one second for every MiB the socket takes, never past the present, is a
  // second or more behind), then the others. When this connection is one of them, EFAILEDSOCKET
  // and nothing is queued.
  int Write(IOBuf* frames, Limit limit = Limit::kEnforce, DeferredFlush* later = nullptr);
  void Close(int error, const std::string& reason);
  // Queues a stream's FEEDBACK (to the peer's stream `stream_id`, from ours `source_stream_id`). The
  // consumed count is cumulative, so one FEEDBACK per stream waits at most: a newer count replaces the
  // one still waiting, and the frame is made when the writer takes it. Past the unwritten limit.
  void WriteFeedback(int64_t stream_id, int64_t source_stream_id, int64_t consumed);

  // Budget for unfinished stream messages held for this connection's streams
  // (rpc_max_partial_bytes_per_connection) and for all connections together
  // (rpc_max_partial_stream_bytes): false, nothing charged, when `n` more bytes would pass this
  // connection's, or would pass the process's while this connection's address holds the most; past
  // the process's budget otherwise, the largest connection of the address holding the most is closed.
  bool ChargePartial(int64_t n);
  void ReleasePartial(int64_t n);
  // Bytes of unfinished stream messages held for this connection's streams now.
  int64_t partial_bytes() const { return partial_bytes_.load(std::memory_order_relaxed); }
  // Bytes the process holds now in unfinished stream messages, and in unfinished frames of
  // connections that servers accepted (rpc_max_partial_frame_bytes).
  static int64_t partial_stream_bytes();
  static int64_t partial_frame_bytes();
  // Bytes queued and not yet written: on this connection, and on all connections servers accepted
  // (rpc_max_unwritten_bytes).
  int64_t unwritten_bytes() const { return unwritten_.load(std::memory_order_relaxed); }
  static int64_t accepted_unwritten_bytes();

  // Activity, for a server's idle and half-frame time-outs (CoarseMonotonicMs; any thread).
  int64_t last_read_ms() const { return last_read_ms_.load(std::memory_order_relaxed); }
  int64_t last_write_ms() const { return last_write_ms_.load(std::memory_order_relaxed); }
  // Whether the bytes read so far end inside a frame.
  bool has_half_frame() const { return half_frame_.load(std::memory_order_relaxed); }
  // When the read that began that frame came (CoarseMonotonicMs): the half-frame time-out runs from
  // here, so a peer sending a byte now and then cannot keep a frame open for ever.
  int64_t half_frame_since_ms() const { return half_frame_since_ms_.load(std::memory_order_relaxed); }
  // Bytes that arrived and wait in the socket for the loop to read them (0 when unknown).
  int64_t unread_bytes() const;
  // Requests received on the connection and not answered yet (kept by the server).
  void AddRequests(int n) { requests_.fetch_add(n, std::memory_order_relaxed); }
  int requests() const { return requests_.load(std::memory_order_relaxed); }

  bool closed() const { return closed_.load(std::memory_order_acquire); }
  bool connected() const { return connected_.load(std::memory_order_acquire); }
  int close_error() const;
  std::string close_reason() const;
  EndPoint remote_side() const { return remote_; }
  EndPoint local_side() const;
  uint64_t id() const { return id_; }
  ConnectionHandler* handler() const { return handler_.get(); }
  boost::asio::io_context& loop() { return loop_; }

 private:
  Connection(boost::asio::io_context& loop, boost::asio::ip::tcp::socket socket,
             std::shared_ptr<ConnectionHandler> handler, const EndPoint& remote);

  void StartConnect(int connect_timeout_ms);
  void OnConnect(const boost::system::error_code& ec);
  void ReadMore();
  void OnRead(const boost::system::error_code& ec, size_t n);
  // Cuts and delivers every whole frame of in_ (counting them in `*frames`); false once the
  // connection was closed.
  bool ProcessInput(int* frames);
  bool DeliverFrames(int* frames);
  // Accepted connections: counts the unfinished frame in_ holds (`frame_begun` when it began in the
  // read at `now_ms`) against the process's budget. When the total grows past it, the frames that
  // have waited longest close until the rest fit (see FrameHolderTable): false when this is one.
  bool HoldUnfinishedFrame(bool frame_begun, int64_t now_ms);
  // Runs with the writer role: writes until everything queued is out, the socket is full (then the
  // loop continues), or an error closes the connection. Past `budget` bytes written the loop goes
  // on with the rest in a handler of its own, keeping the role.
  void Flush(int64_t budget = INT64_MAX);
  // The loop's flushes (after a hand-off, a full socket, a connect, a task of the loop's own) take
  // turns with its other work: a writer that keeps queueing must not hold up the loop's other
  // connections.
  void FlushOnLoop();
  void WaitWritable();
  void DoClose();
  // `n` more bytes wait on this connection, `before` waited until now: restarts the write clock
  // when nothing waited, and counts them in the accepted connections' total, which it returns (0 for
  // a connection this process made).
  int64_t AddUnwritten(int64_t before, int64_t n);
  // `n` bytes waiting were written (`written`) or dropped.
  void RemoveUnwritten(int64_t n, bool written);
  // Closes the open accepted connections holding the most, those that do not read first, until the
  // rest hold at most `max` (the bytes of all of them being `total`).
  static void CloseForUnwrittenBudget(int64_t total, int64_t max);

  // Constant after construction.
  boost::asio::io_context& loop_;
  const std::shared_ptr<ConnectionHandler> handler_;
  const EndPoint remote_;
  const uint64_t id_;

  // Touched only by handlers on the loop: one thread at a time. (A loop handed over to a fresh
  // thread leaves the old one in a task that no longer touches these; see runtime.h.)
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer connect_timer_;
  IOBlockFiller filler_;
  // A read that emptied the socket and delivered one whole frame, run by the loop itself, starts the
  // next read after the task's flush: with one call in flight the next read's first attempt finds
  // the socket empty, a system call that has no business before the answer. Set before the task,
  // taken by LoopFlush::Run.
  bool read_after_task_ = false;
  size_t read_size_ = 0;  // room offered to the read in progress
  IOBuf in_;
  bool closed_notified_ = false;
  bool accepted_ = false;         // set before Start
  int64_t held_frame_bytes_ = 0;  // of in_, counted in the process's unfinished frame bytes
  int64_t frame_begun_us_ = 0;    // when that frame's first bytes came (coarse clock)
  int64_t frame_progress_us_ = 0; // its progress clock (FrameHolderTable)

  // The descriptor, fixed once open; usable from any thread until destruction.
  std::atomic<int> fd_{-1};
  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
  EndPoint local_;  // set on the loop before connected_ is published

  // Protected by mu_ (taken on close and by the accessors of the close status only).
  mutable AdaptiveMutex mu_;
  int close_error_ = 0;
  std::string close_reason_;

  // One Write's frames on the write list. `next` points to the write pushed before it; kUnlinked
  // until its pusher has stored that link (right after the exchange).
  struct WriteRequest {
    IOBuf data;
    std::atomic<WriteRequest*> next{nullptr};
  };
  static WriteRequest* const kUnlinked;

  // Any thread: the newest write pushed, null while nobody holds the writer role.
  std::atomic<WriteRequest*> write_head_{nullptr};
  // Activity stamps (written on the loop and by writers, read by a server's sweep).
  std::atomic<int64_t> last_read_ms_{0};
  std::atomic<int64_t> last_write_ms_{0};
  std::atomic<bool> half_frame_{false};
  std::atomic<int64_t> half_frame_since_ms_{0};
  std::atomic<int> requests_{0};
  // Any thread: bytes of unfinished stream messages held (rpc_max_partial_bytes_per_connection).
  std::atomic<int64_t> partial_bytes_{0};
  // Any thread: bytes queued or taken but not yet written (socket_max_unwritten_bytes).
  std::atomic<int64_t> unwritten_{0};
  // The write clock (coarse clock, microseconds; see Write): set by the writer that finds nothing
  // waiting, moved on by the holder of the writer role as the socket takes bytes.
  std::atomic<int64_t> write_progress_us_{0};

  // Whether the loop runs one of this connection's tasks itself and will flush after it:
  // kLoopFlushIdle, kLoopFlushArmed (set by the loop before the task), kLoopFlushParked (a writer
  // that took the writer role left it to the loop). Any thread; whoever moves it from parked to idle
  // holds the writer role.
  enum : int { kLoopFlushIdle = 0, kLoopFlushArmed = 1, kLoopFlushParked = 2 };
  std::atomic<int> loop_flush_{kLoopFlushIdle};
  // Ends the armed state after the loop's task (or at a hand-over of the loop): flushes what was
  // parked, then starts the next read when the read before the task left that for later.
  struct LoopFlush final : Runtime::AfterTask {
    explicit LoopFlush(Connection* c) : conn(c) {}
    void Run() override;
    Connection* const conn;
  };
  LoopFlush loop_flush_end_{this};

  // FEEDBACKs waiting, by our stream id: the peer's stream id and the latest consumed count.
  // feedback_pending_ is set while the map is not empty (read by the writer role without the lock).
  std::mutex feedback_mu_;
  std::unordered_map<int64_t, std::pair<int64_t, int64_t>> feedback_;
  std::atomic<bool> feedback_pending_{false};

  // Touched only by the holder of the writer role: the newest write whose frames moved into out_
  // (kept, not freed, because releasing the role compares write_head_ with it), and the bytes
  // being written.
  WriteRequest* taken_ = nullptr;
  IOBuf out_;

  // Writer role: moves the writes pushed after taken_ into out_, oldest first; false when there
  // are none.
  bool TakeNewerWrites();
  // Writer role: gives the role up when nothing newer was pushed; false when there was. After it
  // returned true the caller must not touch the writer role's members (another thread owns them).
  bool ReleaseWriterRole();
  // Writer role: packs the waiting FEEDBACKs into out_ (drops them when `drop`).
  void TakeFeedback(bool drop);
};

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
