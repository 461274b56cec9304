// ProtocolClient: the request/reply client of the network layer. One client talks to one peer address over
// one transport connection and belongs to one sub-queue, that is to the polling thread that drives that
// sub-queue. Send numbers a request (per-thread sequence), stamps its header and CRCs, posts it and arms a
// timer; from then on the request is driven on the polling thread by the transport's send completion,
// its timer (resends after transient refusals, the reply time-out) and the reply. Every request that Send
// accepted ends exactly once, through the dispatcher of its reply type (DispatcherQueue, network.h): with
// the reply, -11824 (time-out, or the client was destroyed) or the transport's final refusal. A Send that
// fails ends nothing: the caller's context is not called back.
//
// Also here: the per-request records and their per-thread pools, the table of requests in flight
// (MsgBuffer), the process-wide set of open client connections with its dumps, and the per-thread
// performance recorder of the network layer.
//
// Threading: a client is constructed, opened, used, closed and destroyed on its polling thread, and the
// transport calls its receive and send-completion callbacks from that thread's PollCompletion; its
// counters, table, timers and the record pools are plain per-thread data. Connection status may be
// reported from any transport thread: it reaches the clients of the connection under the lock of the
// connection set. The global dumps may run on any thread. A thread's clients go before its
// ThreadLocalClear (which drops the thread's timers).
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <boost/json/object.hpp>
#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/error.h"
#include "common/local_timer.h"
#include "common/perf_logger.h"
#include "network/common.h"
#include "network/network.h"
#include "network/transport/yv_transport.h"

namespace quarn {
namespace tarn {
namespace network {

// ---- performance recorder ---------------------------------------------------------------------------

// Points of the recorder.
enum NetPerfPoint : int32_t {
  kPerfSend = 0,            // Send: opened at entry; duration of Send
  kPerfSendMsg = 1,         // posting one request
  kPerfSendCompletion = 2,  // post to the transport's send completion
  kPerfReply = 3,           // opened at the post; post to the successful reply
  kPerfDispatch = 4,        // processing of one received message
  kPerfUpperHandler = 5,    // the dispatcher's call
  kPerfReplyNet = 11,       // post to reply less the peer's processing time
  kPerfPoll = 12,           // one poll
  kPerfPollInterval = 13,   // between the starts of two polls
};

// The calling thread's recorder, made on its first use (name: pthread_self() in decimal; ids 0..13,
// bound 15; enabled) and destroyed when the thread ends.
common::PerfLogger& perf_logger();
// True when the calling thread has made its recorder.
bool perf_logger_created();

// ---- requests in flight -------------------------------------------------------------------------------

class ProtocolClient;

enum MsgState : int32_t {
  kMsgPending = 1,     // registered by Send; posted, or a resend is due
  kMsgPostFailed = 3,  // a resend was refused for good
  kMsgSendDone = 4,    // the transport completed the send
  kMsgSendFailed = 5,  // the transport failed the send
};

// The part of a request that the transport holds from a post to its send completion: the registered
// copy of the header (a head block of the thread's pool) and a reference to the data.
struct SendDataCtx {
  ~SendDataCtx();  // gives the head block back and drops the data reference

  // Copies the header into a head block of the calling thread and shares `data`: 0, or the pool's code.
  common::Error BuildData(const iovec& header, const common::IOSlice& data);

  ProtocolClient* client = nullptr;  // null once the client is gone: the completion only frees the record
  uint64_t seq = 0;
  iovec header = {};
  common::IOSlice data;
  uint32_t data_crc = 0;
  uint64_t send_time_ns = 0;  // the last successful post; 0 when not taken
  // The client's list of records posted and not yet completed.
  SendDataCtx* prev = nullptr;
  SendDataCtx* next = nullptr;
};

// One request from Send to its end; the timer context of its resends and of its reply time-out.
class SendMsgCtx : public common::LocalTimerContext {
 public:
  ~SendMsgCtx() override = default;
  // The timer fired: a resend is due when `ret` is not 0, else the reply is overdue.
  void Run(uint64_t timer_id) override;
  void Cancel(uint64_t timer_id) override {}

  ProtocolClient* client = nullptr;
  uint64_t seq = 0;
  uint8_t type = 0;  // the request's message type
  Mode mode = {};
  uint64_t timer_id = 0;   // 0 when no timer is armed
  uint64_t start_us = 0;   // Send, microseconds of the layer's clock
  uint64_t timeout = 100;  // interval of the timer armed last, microseconds
  int32_t ret = 0;         // 0 while posted and waiting for the reply; else the refusal a resend retries
  void* ctx = nullptr;     // the caller's context
  // Held by the request while no post of it is in flight; null while the transport holds it.
  SendDataCtx* data_ctx = nullptr;
  iovec header = {};  // the registered header copy; valid while data_ctx is held
  common::IOSlice data;
  uint32_t data_crc = 0;      // data_crc written at Send
  uint64_t send_time_ns = 0;  // the last successful post, for the reply latency points; 0 when not taken
  int32_t resets = 0;         // connection resets made while waiting for the send completion
  // The request ended while its timer was being fired in the same timer pass: Run only frees the record.
  bool timer_in_pass = false;
  bool ended = false;
};

struct MsgInfo {
  SendMsgCtx* ctx = nullptr;
  MsgState state = kMsgPending;
};

// A client's requests in flight by sequence number. Does not own what its entries point to.
class MsgBuffer {
 public:
  using Map = std::unordered_map<int64_t, MsgInfo>;

  MsgBuffer() { map_.reserve(256); }

  // Keeps an entry already present for `seq`.
  void Push(int64_t seq, const MsgInfo& info) { map_.emplace(seq, info); }
  // Nothing when `seq` is absent.
  void ModifyMsgState(int64_t seq, MsgState state);
  Map& GetMap() { return map_; }
  const Map& GetMap() const { return map_; }
  // Null when absent.
  MsgInfo* Find(int64_t seq);
  const MsgInfo* Find(int64_t seq) const;
  // Moves the entry into *out: 0, or -11823 when absent (*out untouched).
  int Pop(int64_t seq, MsgInfo* out);
  // 1 when the entry was there, else 0.
  int Erase(int64_t seq) { return static_cast<int>(map_.erase(seq)); }

  // 15 blanks "total : n", then 15 blanks "seq: s, state: v" per entry, each line ending in a newline.
  friend std::ostream& operator<<(std::ostream& os, const MsgBuffer& buffer);

 private:
  Map map_;
};

// A pool of raw memory for one record type: a ring of 1024 free objects, the most recently returned
// reused first; empty, it hands out heap memory, and full, it frees what comes back. One per thread and
// type (ProtocolClient::GetSendDataCtxPool, GetSendMsgCtxPool).
class SendCtxPool {
 public:
  static constexpr uint32_t kCapacity = 1024;

  explicit SendCtxPool(size_t object_size);
  ~SendCtxPool();  // frees the free objects; those in use are not the pool's
  SendCtxPool(const SendCtxPool&) = delete;
  SendCtxPool& operator=(const SendCtxPool&) = delete;

  void* Get();
  // `obj` is destroyed already.
  void Put(void* obj);

  uint32_t free_count() const { return tail_ - head_; }
  uint64_t in_use() const { return in_use_; }

 private:
  const size_t object_size_;
  void* items_[kCapacity];
  uint32_t head_ = 0;  // free objects: head_ .. tail_ - 1, modulo kCapacity
  uint32_t tail_ = 0;
  uint64_t in_use_ = 0;
};

// ---- the client ---------------------------------------------------------------------------------------

// What Open takes. The connection type is compared exactly; the network and RDMA mode words by the word
// tests of common.h (ignoring case).
struct IoChannelOption {
  std::string conn_type;  // "SHARED": the transport may share one connection per address; "DEDICATED"
  std::string net_type;   // "rdma", "ulex-dpdk" or "kernel-tcp"
  std::string rdma_mode;  // "rc" or "xrc"; read only with "rdma"
};

class Client {
 public:
  virtual ~Client() = default;
  virtual common::Error Open(const std::string& addr, const IoChannelOption& option) = 0;
  virtual void Close() = 0;
  virtual common::Error Send(int channel_priority, int psq, const iovec& header, const common::IOSlice& data,
                             void* ctx) = 0;
};

class ProtocolClient : public Client {
 public:
  // A snapshot of the message counters.
  struct MsgStats {
    uint64_t send_msg_num = 0;
    uint64_t send_success = 0;
    uint64_t send_failed = 0;
    uint64_t send_retry = 0;
    uint64_t send_timeout = 0;
    uint64_t send_done_success = 0;
    uint64_t send_done_failed = 0;
    uint64_t receive_reply_num = 0;
  };

  explicit ProtocolClient(int sub_queue);
  // Closes the connection and ends every request in flight with -11824 through its dispatcher; send
  // completions that come later only free their records.
  ~ProtocolClient() override;
  ProtocolClient(const ProtocolClient&) = delete;
  ProtocolClient& operator=(const ProtocolClient&) = delete;

  // Opens a connection to "a.b.c.d:port", or keeps the current one when it goes to `addr` already (also
  // while the transport reports it broken: the transport reconnects it). Another address closes the old
  // connection first. 0; -11810 (connection type, or a network type that is not known); -11805 (RDMA mode);
  // -11813 (the transport opened nothing); -11829, -11819, -11817, -11818 (a callback registration failed;
  // the connection is closed again).
  common::Error Open(const std::string& addr, const IoChannelOption& option) override;
  // Closes the connection, if any. Requests in flight stay and end by their timers.
  void Close() override;
  // Sends one request: `header` is the caller's header segment of 44 to 255 bytes (a zero-filled Message
  // with magic, version, type and priority set, then its extension), stamped in place; `data` in
  // registered memory (may be empty); `ctx` goes to the dispatcher with the request's end. 0 when the
  // request is in flight (also when its first post was refused for the moment and a resend is due);
  // otherwise nothing is in flight: the header check's code; -11813 without a connection; -11810 when no
  // dispatcher takes the reply type, or the message has more segments than the transport takes; the head
  // pool's code; the transport's final refusal of the first post.
  common::Error Send(int channel_priority, int psq, const iovec& header, const common::IOSlice& data,
                     void* ctx) override;

  // The transport callbacks.
  static int ConnStatusChangedCallback(void* ctx, uint64_t conn, int status);
  static void SendMsgCallBack(uint64_t conn, void* data_ctx, uint32_t ret);
  static void MsDispatch(uint64_t conn, uint16_t sub_queue, uint8_t priority, BufVectorT* messages, int num,
                         void* ctx);

  // Ends the request `seq` of `buffer`, when it is there: cancels its timer and hands `ret` with the reply
  // to the dispatcher of `type`. Nothing when the request ended already.
  static void HandleData(int ret, uint64_t conn, int priority, int64_t seq, uint8_t type, MsgBuffer& buffer,
                         const iovec* header, common::IOSlice& data);
  static void CallbackUpperHandler(int ret, uint64_t conn, int priority, uint8_t type, const iovec* header,
                                   common::IOSlice& data, void* user_ctx);
  // First resend interval after a refusal, microseconds.
  static int GetRetryInternal(int ret);

  // Releases the calling thread's record pools (records in use are not touched).
  static void ClearPool();
  static SendCtxPool* GetSendDataCtxPool();
  static SendCtxPool* GetSendMsgCtxPool();

  // The requests in flight: 15 blanks "total : n", then 15 blanks "seq: s, state: v" each.
  std::string GetNoReplyMsg() const;
  // Serial, connection or abnormal status, the counters in columns, then GetNoReplyMsg.
  std::string DumpMsgStats() const;

  int32_t seq() const { return seq_; }
  const std::string& addr() const { return addr_; }
  uint64_t conn() const { return conn_; }
  int32_t conn_status() const { return conn_status_.load(std::memory_order_relaxed); }
  int sub_queue() const { return sub_queue_; }
  int32_t io_depth() const { return io_depth_; }
  const MsgBuffer& msg_buffer() const { return msg_buffer_; }
  MsgStats stats() const;

 private:
  friend class SendMsgCtx;

  common::Error RegisterCallBack();
  common::Error SendMsg(SendMsgCtx* req);
  int HandleSendMsgRet(SendMsgCtx* req, int ret);
  void ResendMsg(SendMsgCtx* req);
  void HandleTimeoutReply(SendMsgCtx* req);
  // Gathers and posts the request once: the transport's result, or -11810 when it has more segments than
  // the transport takes.
  int PostOnce(SendMsgCtx* req);
  void ArmTimer(SendMsgCtx* req);
  // The first post or a resend was taken: counts it, hands the transport-side record over and arms the
  // reply time-out.
  void Posted(SendMsgCtx* req);
  void LinkPosted(SendDataCtx* d);
  void UnlinkPosted(SendDataCtx* d);
  // Leaves the connection: the set of open connections, its holder and the thread's routes.
  void DropConnection();
  std::string ConnText() const;

  // Constant after construction.
  const int32_t seq_;
  const int32_t sub_queue_;
  const uint8_t send_mode_ = 1;

  // Touched only by the owning polling thread.
  std::string addr_;
  uint64_t conn_ = 0;
  uint64_t send_msg_num_ = 0;
  uint64_t send_success_ = 0;
  uint64_t send_failed_ = 0;
  uint64_t send_retry_ = 0;
  uint64_t send_timeout_ = 0;
  uint64_t send_done_success_ = 0;
  uint64_t send_done_failed_ = 0;
  uint64_t receive_reply_num_ = 0;
  int32_t io_depth_ = 0;
  MsgBuffer msg_buffer_;
  SendDataCtx* posted_ = nullptr;  // records the transport holds, newest first

  // Written by status reports from any thread.
  std::atomic<int32_t> conn_status_{0};
};

// ---- the process's client connections -------------------------------------------------------------

// {"role": "client", "all conns": [ExportConnInfoJson of each open client connection, ascending]} into
// *object, replacing those two members.
void GlobalDumpClientConnInfoJson(boost::json::object* object);
// "client\n" then ExportConnInfo of each open client connection and a newline.
std::string GlobalDumpClientConnInfoTable();
// Appends one record per open client connection that the transport can describe.
void GlobalDumpClientConnDetail(std::vector<ConnDetail>* details);
// The open client connections (not reported broken), ascending.
std::vector<uint64_t> GetClientConns();

}  // namespace network
}  // namespace tarn
}  // namespace quarn
