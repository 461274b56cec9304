// The network layer's entry points: process set-up (GlobalInit/GlobalClear), per-thread set-up of the
// polling threads (ThreadLocalInit/ThreadLocalClear), the poll itself (PollCompletion), sub-queue ids and
// channel priorities, the transport's health and log hooks, the process-wide options read by the send and
// receive paths (g_net_option with the CRC settings), and the dispatchers that receive completed requests.
//
// A process calls GlobalInit once, then on every polling thread ThreadLocalInit with the thread's own
// GetTlsSubQueueId(), PollCompletion in its loop and ThreadLocalClear before it ends; GlobalClear last.
//
// Thread safety: GlobalInit and GlobalClear are serialised by one mutex and may run on any thread.
// ThreadLocalInit, ThreadLocalClear and PollCompletion act on the calling thread's own state, its block
// pools, timers and transport worker, without locks; one polling thread per sub-queue. Sub-queue ids come
// from a process-wide pool (any thread). g_net_option, the exception handler and the dispatcher queue are
// written during process set-up, before polling threads run, and only read afterwards.
// TransportHealthCallback and NetLogHandler may be called from any transport thread.
#pragma once

#include <sys/uio.h>

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/error.h"
#include "common/local_timer.h"
#include "network/transport/yv_transport.h"

namespace quarn {
namespace tarn {
namespace network {

constexpr uint32_t kCrcMethodSample = 0;
constexpr uint32_t kCrcMethodFull = 1;

// Whether head_crc and data_crc are computed on send and checked on receive, and how data_crc is
// computed. Both ends of a connection must use the same settings.
struct CrcInfo {
  bool head_crc_enabled = false;
  bool data_crc_enabled = false;
  uint32_t method = kCrcMethodSample;  // kCrcMethodSample or kCrcMethodFull
};

struct NetOption {
  uint64_t timeout = 5000000;  // request time-out, microseconds
  uint32_t max_rndv_sge = 0;   // segments of a rendezvous message; 0: the transport's count
  CrcInfo crc_info;
};

extern NetOption g_net_option;

// One buffer domain of the transport.
struct DomainOption {
  int32_t service_type = 0;  // YV_SERVICE_CLIENT (1) or YV_SERVICE_SERVER (2)
  uint8_t priority = 0;      // channel priority served: 0 normal, 1 high
  uint8_t fc_enable = 0;     // flow control on (1) or off (0)
  uint32_t io_depth = 0;     // the transport refuses 0
};

// The process options of GlobalInit. Words are compared ignoring case, except the CRC method, which must
// be "sample" or "full" exactly.
struct InitNetOption {
  std::string ip_addr;              // local IPv4 addresses served, separated by ',' or ';' (1 to 16)
  std::string data_network_type;    // "rdma", "ulex-dpdk", "kernel-tcp", separated by ','
  std::string rdma_transport_mode;  // "rc" or "xrc"; read only with "rdma"
  uint32_t max_io_worker_num = 0;   // polling threads of the process; the transport takes 1 to 32
  bool enable_head_crc = false;
  bool enable_data_crc = false;
  std::string data_crc_method;  // "sample" or "full"
  int32_t max_mr_num = 0;       // memory registrations of the transport; 0 or less: its default
  uint32_t max_send_sge = 0;    // segments per message the transport accepts
  uint32_t max_rndv_sge = 0;    // segments of a rendezvous message; 0: the transport decides
  uint32_t io_conn_timeout_s = 5;
  std::vector<DomainOption> domains;          // 1 to 4
  bool enable_high_priority_channel = false;  // a second channel; doubles the region
  bool enable_tcp_cross_comm = true;
  int64_t xrc_mem = 0;  // region bytes in RDMA XRC mode
  int64_t rc_mem = 0;   // region bytes in RDMA RC mode
  int64_t tcp_mem = 0;  // region bytes for "ulex-dpdk" and "kernel-tcp"
  uint8_t init_dpdk = 0;
  const char* cpu = "[]";  // cores of the user-space TCP stack
};

struct ThreadInitNetOption {
  int32_t sub_queue = 0;               // the thread's GetTlsSubQueueId(); the transport's worker id (16 bits)
  std::vector<uint8_t> service_types;  // 1 client, 2 server
};

// Process set-up: options, the process memory region, the transport (YvInit) and the region's
// registration. Success when already done. A failure undoes what the call did before it (the region is
// freed, the transport exited), so the call may be retried. Refusals: -11810 (options: CRC method,
// memory sizes below 1, 0 or more than 16 addresses, 0 or more than 4 domains; an address that is not
// IPv4, a trailing separator's empty one included, leaves its slot zero without an error),
// -11805 (no known network type or RDMA mode), -11001 (no memory), -11821 (YvInit refused), -11809
// (registration refused).
common::Error GlobalInit(const InitNetOption& option);
// Unregisters and frees the region, exits the transport and deletes the facades; nothing when not set up.
void GlobalClear();
bool GlobalInited();

// Makes the calling thread a transport worker with its block pools. Success when already done; the block
// pools' codes; the transport's code when YvWorkerInit refuses (a sub-queue it has no worker for among
// them; the pools made stay).
common::Error ThreadLocalInit(const ThreadInitNetOption& option);
// Undoes ThreadLocalInit; also drops the thread's timers and request record pools. Destroy the thread's
// protocol clients first.
void ThreadLocalClear();
// One poll round of the calling thread: the transport, then the thread's due timers (request time-outs),
// then buffers released on other threads. Returns the transport's work done.
int PollCompletion(uint16_t local_sub_queue, int service_type, int channel_priority, int num);

// The lowest sub-queue id that no thread holds, from 0 up.
int AcquireSubQueueId();
// The calling thread's sub-queue id, taken on its first call. The id goes back to the pool when the
// thread ends while it is no transport worker (it never ran ThreadLocalInit, or ran ThreadLocalClear), so
// polling threads created in turn keep their ids below the worker count.
int GetTlsSubQueueId();
// 1 (the high-priority channel) for request priorities 5 to 9, else 0.
int GetChannelPriority(int priority);

// mempool::Register / UnRegister.
common::Error RegisterMemory(void* addr, int64_t len, int access_flags);
common::Error UnRegisterMemory(void* addr, int64_t len);
// GetTransInfo through the transport facade; -1 when there is no facade.
int GetTransportInfo(TransInfo* info);
// YvExit through the transport facade.
void ExitTransport();

// Called with 0 before a fatal transport event ends the process.
void RegisterExceptionHandler(std::function<void(int)> handler);
// The transport's health callback: event 0 is fatal (handler, log, assertion failure "transport fatal!");
// every other event is ignored.
void TransportHealthCallback(int event, void* context);
// The transport's log handler: writes its line on the "network" channel with the transport's level, file,
// line and function. 0, or 1 when the line could not be formatted (then it goes to syslog as it is).
int NetLogHandler(const char* function, const char* file, int line, int level, const char* format,
                  va_list args);

// The layer's clock in nanoseconds: the request timers' clock (common::LocalTimer::Now).
inline uint64_t NetNowNs() { return common::LocalTimer::Now(); }

// What a dispatcher receives with a completed request. Built on the stack for one call: the response
// attachment shares the reply's data (received buffers stay with the transport until every copy of it is
// released, on any thread).
class Controller {
 public:
  Controller() = default;
  Controller(uint64_t conn, int32_t ret, int32_t priority, const common::IOSlice& response)
      : conn_(conn), ret_(ret), priority_(priority), response_attachment_(response) {}

  // 0 when a reply arrived; else a negative code of the error table or of the transport.
  int32_t ErrorCode() const { return ret_; }
  void SetErrorCode(int32_t ret) { ret_ = ret; }
  bool Failed() const { return ret_ != 0; }
  uint64_t Conn() const { return conn_; }
  // The channel the message used: 0 normal, 1 high.
  int32_t Priority() const { return priority_; }
  common::IOSlice& RequestAttachment() { return request_attachment_; }
  // The reply's data: every segment after its header.
  common::IOSlice& ResponseAttachment() { return response_attachment_; }
  const common::IOSlice& ResponseAttachment() const { return response_attachment_; }

 private:
  uint64_t conn_ = 0;
  int32_t ret_ = 0;
  int32_t priority_ = 0;
  common::IOSlice request_attachment_;  // left empty on the client side
  common::IOSlice response_attachment_;
};

// The completion of a request served by this process (server side; the client side never uses it).
class Closure {
 public:
  virtual ~Closure() = default;
  virtual void Run() = 0;
};

// A receiver of completed requests by message type. Registered in the DispatcherQueue, which owns it.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // True for the message types this dispatcher takes.
  virtual bool MsgCanDispatch(int type) { return false; }
  // Server side: a request to answer through `done`.
  virtual void MsgDispatch(Controller* cntl, const iovec* request, iovec* reply, Closure* done) {}
  // Client side: the end of a request this process sent, with the caller's context. `header` is the reply
  // header segment when cntl->ErrorCode() is 0 (valid during the call only; it may be changed in place);
  // otherwise it is not to be read.
  virtual void MsgDispatch(Controller* cntl, const iovec* header, void* context) = 0;
};

// The process-wide dispatchers in registration order. Registered during process set-up, before polling
// threads receive; not synchronised.
class DispatcherQueue {
 public:
  static DispatcherQueue* GetDispatcherQueue();

  // Appends; the queue owns the dispatcher.
  void AddDispatch(Dispatcher* dispatcher);
  // The first dispatcher whose MsgCanDispatch(type) is true; null when none is.
  Dispatcher* GetDispatcher(int type);
  // Deletes every dispatcher.
  void Clear();

 private:
  std::vector<Dispatcher*> dispatchers_;
};

}  // namespace network
}  // namespace tarn
}  // namespace quarn
