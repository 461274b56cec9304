// The network layer's doors to the transport library and what every user of the transport shares.
//
// - TransportInterface, BufInterface, LoggerInterface: the three replaceable process-wide facades. Every
//   call of the network layer into the transport goes through one of them, so a test (or another
//   transport) can stand in for the library: install it with SetMockPtr before the layer is set up.
//   TransportImpl, BufImpl and LoggerImpl forward each operation to the library function of the same
//   name and add nothing.
// - GetMaxSge / GetIoMaxSge: the segments the transport takes for one message.
// - The network type words ("rdma", "ulex-dpdk", "kernel-tcp"; "rc", "xrc") and their tests.
// - ExportConnDetail / ExportConnInfoJson / ExportConnInfo: a connection's two ends as a record, a JSON
//   object and one line of text.
//
// Thread safety: the instance pointers are set by process set-up and clean-up (and SetMockPtr before
// set-up) and read by every thread in between; a facade call is as thread-safe as the library function
// behind it. GetMaxSge keeps a per-thread copy of the transport's limits. The rest is pure.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "network/transport/yv_transport.h"

namespace quarn {
namespace tarn {
namespace network {

class TransportInterface {
 public:
  virtual ~TransportInterface() = default;

  virtual int StartServer(EntityAddrT* addr, int server_worker_num, yv_accept_cb accept_cb, void* user) = 0;
  virtual int StopServer(EntityAddrT* addr) = 0;
  // The connection id, 0 on failure.
  virtual uint64_t OpenConnection(EntityAddrT* addr, ConnOptions* options, yv_conn_status_cb status_cb,
                                  void* context) = 0;
  virtual int CloseConnection(uint64_t conn) = 0;
  virtual int ResetConnection(uint64_t conn) = 0;
  virtual int RegisterConnStatusCallback(uint64_t conn, yv_conn_status_cb status_cb, void* context) = 0;
  virtual int RegisterSendCallback(uint64_t conn, yv_send_cb send_cb) = 0;
  virtual int SendMessage(uint64_t conn, uint16_t sub_queue, BufVectorT* msgs, int num, Mode* mode, void* ctx,
                          int* sent) = 0;
  virtual int RegisterReceiveCallback(uint64_t conn, uint16_t sub_queue, yv_recv_cb recv_cb) = 0;
  virtual int RegisterConnectionRxContext(uint64_t conn, uint16_t sub_queue, void* context) = 0;
  virtual int PollCompletion(uint16_t worker, int service_type, int channel_priority, int num) = 0;
  virtual int RegisterMem(void* addr, uint64_t len, int access_flags) = 0;
  virtual int UnRegisterMem(int id) = 0;
  virtual int RegisterMems(void* addr, uint64_t len) = 0;
  virtual int UnRegisterMems(int id) = 0;
  virtual int ReturnMem(BufVectorT* msg) = 0;
  virtual int GetConnInfo(uint64_t conn, ConnInfo* info) = 0;
  virtual int GetTransInfo(TransInfo* info) = 0;
  virtual int YvDumpStat(char* buf, int len) = 0;
  virtual int YvDumpWorkerStat(char* buf, int len) = 0;
  virtual int YvInit(InitOptions* options, uint32_t mask) = 0;
  virtual void YvExit() = 0;
  virtual int YvWorkerInit(uint16_t worker, WorkerInitOptions* options) = 0;
  virtual int YvWorkerExit(uint16_t worker) = 0;
  virtual int YvSet(SetOptions* options, uint32_t mask) = 0;

  // Creates a TransportImpl when no instance is installed.
  static void Init();
  // Deletes the installed instance, whatever its class.
  static void Clear();
  // The instance, or null.
  static TransportInterface* Get() { return transport_ptr.load(std::memory_order_acquire); }
  // Installs `p` without deleting the previous instance; a later Clear deletes `p`.
  static void SetMockPtr(TransportInterface* p) { transport_ptr.store(p, std::memory_order_release); }

  static std::atomic<TransportInterface*> transport_ptr;
};

class BufInterface {
 public:
  virtual ~BufInterface() = default;

  // Null when no buffer can be had.
  virtual yv_buf_t* GetBuf(int domain, uint32_t len, uint64_t user_tag) = 0;
  virtual void PutBuf(yv_buf_t* buf) = 0;
  virtual int DumpBuf(yv_buf_stats_t* stats) = 0;
  // A free domain id, -1 when none is free.
  virtual int AllocDomainId() = 0;
  virtual void FreeDomainId(int id) = 0;

  static void Init();
  static void Clear();
  static BufInterface* Get() { return buf_ptr.load(std::memory_order_acquire); }
  static void SetMockPtr(BufInterface* p) { buf_ptr.store(p, std::memory_order_release); }

  static std::atomic<BufInterface*> buf_ptr;
};

class LoggerInterface {
 public:
  virtual ~LoggerInterface() = default;

  virtual void EnableNetLog(bool enable) = 0;
  virtual void SetNetLogLevels(int level) = 0;
  virtual void SetNetLogHandler(yv_log_handler handler) = 0;

  static void Init();
  static void Clear();
  static LoggerInterface* Get() { return logger_ptr.load(std::memory_order_acquire); }
  static void SetMockPtr(LoggerInterface* p) { logger_ptr.store(p, std::memory_order_release); }

  static std::atomic<LoggerInterface*> logger_ptr;
};

// The transport library itself.
class TransportImpl : public TransportInterface {
 public:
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
  // The library gives no result; 0.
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
};

class BufImpl : public BufInterface {
 public:
  yv_buf_t* GetBuf(int domain, uint32_t len, uint64_t user_tag) override;
  void PutBuf(yv_buf_t* buf) override;
  int DumpBuf(yv_buf_stats_t* stats) override;
  int AllocDomainId() override;
  void FreeDomainId(int id) override;
};

class LoggerImpl : public LoggerInterface {
 public:
  void EnableNetLog(bool enable) override;
  void SetNetLogLevels(int level) override;
  void SetNetLogHandler(yv_log_handler handler) override;
};

// Segments the transport takes for a message of `size` bytes: max_send_sge up to raw_len, else the
// rendezvous limit plus one. 0 while the transport cannot report its limits (asked again next time);
// once known, the limits are kept by the calling thread for its life.
int GetMaxSge(uint32_t size);
// GetMaxSge less the header's segment, never below 0.
int GetIoMaxSge(uint32_t size);

// Whole-word tests, ignoring case, nothing trimmed.
bool IsRdmaNetwork(const std::string_view& word);  // "rdma"
bool IsDpdkNetwork(const std::string_view& word);  // "ulex-dpdk": TCP over the user-space stack
bool IsTcpNetwork(const std::string_view& word);   // "kernel-tcp"
bool IsRdmaModeRc(const std::string_view& word);   // "rc"
bool IsRdmaModeXrc(const std::string_view& word);  // "xrc"
// The text split at every ',' (empty elements kept), each element trimmed of white space.
std::vector<std::string> GetTypeList(const std::string_view& text);
// True when an element of GetTypeList(text) names the type.
bool IsSupportRDMA(const std::string_view& text);
bool IsSupportDpdk(const std::string_view& text);
bool IsSupportTcp(const std::string_view& text);

// A connection as the protocol client's dumps list it.
struct ConnDetail {
  uint64_t reserved = 0;
  uint64_t conn = 0;
  ConnInfo info = {};
};

// Fills detail->info: 0, -11838 (the transport does not know `conn`) or -11839 (no transport facade).
int ExportConnDetail(uint64_t conn, ConnDetail* detail);
// Replaces *out by {"no.": conn, "local": "ip:port", "peer": "ip:port"}; -11838 or -11839 leave it alone.
int ExportConnInfoJson(uint64_t conn, boost::json::object* out);
// " conn: <hex id> [local addr: ip:port, peer addr: ip:port]", or only " conn: <hex id>" when the
// transport cannot describe the connection.
std::string ExportConnInfo(uint64_t conn);

}  // namespace network
}  // namespace tarn
}  // namespace quarn
