// Test-only stand-ins for the transport library behind the network layer's facades: FakeTransport
// (TransportInterface), FakeBuf (BufInterface) and FakeLogger (LoggerInterface). Install them with
// SetMockPtr before the network layer is set up (ScopedFakeNetwork does it for all three); the facades'
// Clear deletes them.
//
// FakeTransport records what the layer asks of it (YvInit options and mask, workers, connections with
// their reference counts, every SendMessage call with copies of its messages, memory registrations,
// returned receive buffers), answers with scripted results where a test sets them, and runs simulated
// peers: one handler per peer address sees each message posted to that address and may answer. Send
// completions, status changes and replies are delivered like the real transport's: inside a later
// PollCompletion, on the polling thread, through the callbacks the layer registered; replies and
// completions go to the worker that sent the request, status changes to the worker that opened the
// connection.
//
// FakeBuf hands out heap-backed buffers from domain ids below a settable limit, optionally capped in
// bytes per domain, and notes every put and every use of a domain by a thread that does not hold its id.
//
// Thread safety: every member may be called from any thread. Callbacks run without the fake's lock.
// Delete a fake only after every slice over its buffers or received messages is gone: its destructor
// frees them.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "network/common.h"
#include "network/transport/yv_transport.h"

namespace quarn {
namespace tarn {
namespace network {
namespace testing {

// The segments of one message, header first.
using Segments = std::vector<std::string>;

// A message the fake saw posted.
struct FakeMessage {
  uint64_t conn = 0;
  uint16_t worker = 0;  // the sending sub-queue
  Mode mode = {};
  void* ctx = nullptr;
  Segments segments;               // copies of the bytes
  std::vector<const void*> bases;  // where each segment lay in the sender's memory
};

// One SendMessage call.
struct FakeSend {
  uint64_t conn = 0;
  uint16_t worker = 0;
  int num = 0;
  int result = 0;
  int sent = 0;
  std::vector<FakeMessage> messages;  // the messages posted (the first `sent` of the call)
};

// A received message given back with ReturnMem.
struct FakeReturn {
  int segments = 0;  // the count ReturnMem was given
  uint64_t bytes = 0;
  int tid = 0;  // kernel id of the returning thread
};

struct FakeRegion {
  void* addr = nullptr;
  uint64_t len = 0;
  int flags = 0;
};

// A simulated peer: sees each message posted to its address and returns the replies (none, one or
// several) to deliver to the sender.
using PeerHandler = std::function<std::vector<Segments>(const FakeMessage& request)>;

class FakeTransport : public TransportInterface {
 public:
  // Failure status given to the send completions of posts failed by a reset.
  static constexpr uint32_t kResetStatus = 1;

  FakeTransport();
  ~FakeTransport() override;

  // ---- scripting ----
  void SetInitResult(int result);
  // Each SendMessage call takes the next result (0 when none is left); a failing one posts nothing.
  void ScriptSendResults(const std::vector<int>& results);
  // While held, send completions wait (a reset fails them at once); ReleaseSendCompletions queues them, and
  // the lost ones, for delivery.
  void HoldSendCompletions(bool hold);
  void ReleaseSendCompletions();
  // While set, posts do not complete, not even after a reset (a transport that lost them), until
  // ReleaseSendCompletions.
  void LoseSendCompletions(bool lose);
  // Whether SendMessage calls are recorded (on by default); long runs turn it off to stay bounded.
  void RecordSends(bool record);
  void SetPeer(const std::string& address, PeerHandler handler);  // "ip:port"
  void FailNextOpens(int count);
  void SetNextConnId(uint64_t id);
  void SetLocalAddress(const std::string& ip, uint16_t first_port);
  // Each registration (RegisterMem or RegisterMems) takes the next result while any is left; a negative
  // one refuses it.
  void ScriptRegisterResults(const std::vector<int>& results);
  void SetTransInfo(const TransInfo& info);
  // Queues a status change for the worker that opened the connection.
  void InjectStatus(uint64_t conn, int status);
  // A received message, as the receive callback would get it, owned by the fake until ReturnMem.
  BufVectorT NewReceivedMessage(const Segments& segments);

  // ---- records ----
  int init_calls() const;
  int exit_calls() const;
  InitOptions init_options() const;
  uint32_t init_mask() const;
  bool initialised() const;
  std::map<uint16_t, uint16_t> workers() const;  // worker -> service types, while initialised
  std::vector<FakeSend> sends() const;
  // Every message posted, in order.
  std::vector<FakeMessage> sent() const;
  int open_calls() const;
  int refs(uint64_t conn) const;  // 0 once closed; -1 for an unknown id
  int resets(uint64_t conn) const;
  std::vector<FakeReturn> returns() const;
  int bad_returns() const;                    // ReturnMem of a message the fake never delivered
  int undelivered_messages() const;           // received messages not yet given back
  std::map<int, FakeRegion> regions() const;  // live registrations by id
  std::vector<int> unregistered() const;      // ids in the order they were released
  SetOptions set_options() const;

  // ---- TransportInterface ----
  int StartServer(EntityAddrT* addr, int server_worker_num, yv_accept_cb accept_cb, void* user) override;
  int StopServer(EntityAddrT* addr) override;
  uint64_t OpenConnection(EntityAddrT* addr, ConnOptions* options, yv_conn_status_cb status_cb,
                          void* context) override;
  int CloseConnection(uint64_t conn) override;
  int ResetConnection(uint64_t conn) override;
  int RegisterConnStatusCallback(uint64_t conn, yv_conn_status_cb status_cb, void* context) override;
  int RegisterSendCallback(uint64_t conn, yv_send_cb send_cb) override;
  int SendMessage(uint64_t conn, uint16_t sub_queue, BufVectorT* msgs, int num, Mode* mode, void* ctx,
                  int* sent) override;
  int RegisterReceiveCallback(uint64_t conn, uint16_t sub_queue, yv_recv_cb recv_cb) override;
  int RegisterConnectionRxContext(uint64_t conn, uint16_t sub_queue, void* context) override;
  int PollCompletion(uint16_t worker, int service_type, int channel_priority, int num) override;
  int RegisterMem(void* addr, uint64_t len, int access_flags) override;
  int UnRegisterMem(int id) override;
  int RegisterMems(void* addr, uint64_t len) override;
  int UnRegisterMems(int id) override;
  int ReturnMem(BufVectorT* msg) override;
  int GetConnInfo(uint64_t conn, ConnInfo* info) override;
  int GetTransInfo(TransInfo* info) override;
  int YvDumpStat(char* buf, int len) override;
  int YvDumpWorkerStat(char* buf, int len) override;
  int YvInit(InitOptions* options, uint32_t mask) override;
  void YvExit() override;
  int YvWorkerInit(uint16_t worker, WorkerInitOptions* options) override;
  int YvWorkerExit(uint16_t worker) override;
  int YvSet(SetOptions* options, uint32_t mask) override;

 private:
  struct Conn;
  struct RxMessage;
  struct Event;

  static constexpr uint16_t kAnyWorker = 0xFFFF;

  Conn* FindLocked(uint64_t conn);
  int WorkerOfCallerLocked() const;
  RxMessage* NewRxLocked(const Segments& segments);
  int RegisterOneLocked(void* addr, uint64_t len, int flags);
  bool NextRegisterResultLocked(int* result);

  mutable std::mutex mu_;
  // Everything below is guarded by mu_.
  int init_result_ = 0;
  int init_calls_ = 0;
  int exit_calls_ = 0;
  InitOptions init_options_ = {};
  uint32_t init_mask_ = 0;
  bool initialised_ = false;
  uint32_t worker_num_ = 0;
  bool trans_info_set_ = false;
  TransInfo trans_info_ = {};
  SetOptions set_options_ = {};
  std::map<uint16_t, uint16_t> workers_;
  std::map<int, uint16_t> worker_of_tid_;
  std::deque<int> send_results_;
  bool hold_completions_ = false;
  bool lose_completions_ = false;
  bool record_sends_ = true;
  std::vector<FakeSend> sends_;
  std::map<std::string, PeerHandler> peers_;
  int fail_opens_ = 0;
  int open_calls_ = 0;
  uint64_t next_conn_id_ = 0x100;
  uint32_t local_ip_ = 0;
  uint16_t next_local_port_ = 41236;
  std::map<uint64_t, Conn*> conns_;
  yv_send_cb default_send_cb_ = nullptr;
  std::map<uint16_t, yv_recv_cb> default_recv_cb_;  // by worker; kAnyWorker for every worker
  std::map<uint16_t, void*> default_rx_ctx_;
  std::deque<Event*> events_;             // to deliver at PollCompletion
  std::deque<Event*> held_;               // send completions held back
  std::deque<Event*> lost_;               // send completions a reset does not bring back
  std::map<const void*, RxMessage*> rx_;  // by header segment address
  std::vector<FakeReturn> returns_;
  int bad_returns_ = 0;
  std::deque<int> register_results_;
  int max_regions_ = 128;
  std::map<int, FakeRegion> regions_;
  std::vector<int> unregistered_;
};

class FakeBuf : public BufInterface {
 public:
  // Buffers are rounded up to 64 bytes, like the transport's.
  explicit FakeBuf(int domain_limit = 64);
  // Frees the buffers still out.
  ~FakeBuf() override;

  void SetDomainLimit(int n);
  // Bytes each domain may have out at once; 0: no limit.
  void SetDomainByteLimit(uint64_t bytes);

  struct Put {
    int domain = 0;
    int tid = 0;  // kernel id of the putting thread
  };
  std::vector<Put> puts() const;
  int gets() const;
  int outstanding() const;
  // Gets and puts made on a thread that did not hold the buffer's domain id.
  int foreign_domain_uses() const;
  int bad_puts() const;
  std::set<int> domains_held() const;
  int domain_allocs() const;

  yv_buf_t* GetBuf(int domain, uint32_t len, uint64_t user_tag) override;
  void PutBuf(yv_buf_t* buf) override;
  int DumpBuf(yv_buf_stats_t* stats) override;
  int AllocDomainId() override;
  void FreeDomainId(int id) override;

 private:
  mutable std::mutex mu_;
  // Everything below is guarded by mu_.
  int domain_limit_;
  uint64_t byte_limit_ = 0;
  std::map<int, int> holders_;            // domain id -> kernel id of its holder
  std::map<int, uint64_t> domain_bytes_;  // bytes out per domain
  std::set<yv_buf_t*> live_;
  std::vector<Put> puts_;
  int gets_ = 0;
  int foreign_ = 0;
  int bad_puts_ = 0;
  int domain_allocs_ = 0;
  uint64_t cur_used_ = 0;
  uint64_t max_used_ = 0;
};

class FakeLogger : public LoggerInterface {
 public:
  void EnableNetLog(bool enable) override;
  void SetNetLogLevels(int level) override;
  void SetNetLogHandler(yv_log_handler handler) override;

  bool enabled() const;
  int level() const;
  yv_log_handler handler() const;
  // Writes one line through the installed handler as the transport would; -1 without a handler.
  int Log(const char* function, const char* file, int line, int level, const char* format, ...);

 private:
  mutable std::mutex mu_;
  bool enabled_ = false;
  int level_ = -1;
  yv_log_handler handler_ = nullptr;
};

// Installs a FakeTransport, a FakeBuf and a FakeLogger as the facades; clears the facades (deleting
// them) when it goes. The previous facades must be empty.
class ScopedFakeNetwork {
 public:
  ScopedFakeNetwork();
  ~ScopedFakeNetwork();
  ScopedFakeNetwork(const ScopedFakeNetwork&) = delete;
  ScopedFakeNetwork& operator=(const ScopedFakeNetwork&) = delete;

  FakeTransport* transport;
  FakeBuf* buf;
  FakeLogger* logger;
};

}  // namespace testing
}  // namespace network
}  // namespace tarn
}  // namespace quarn
