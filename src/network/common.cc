// The transport facades and their standard forwarders, message segment limits, network type words and
// the connection descriptions.
#include "network/common.h"

#include <cctype>
#include <locale>
#include <sstream>

#include "common/error.h"
#include "common/sysutils.h"
#include "network/network.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace network {

// ---- facades ----------------------------------------------------------------------------------------

std::atomic<TransportInterface*> TransportInterface::transport_ptr{nullptr};
std::atomic<BufInterface*> BufInterface::buf_ptr{nullptr};
std::atomic<LoggerInterface*> LoggerInterface::logger_ptr{nullptr};

namespace {

template <typename Interface, typename Impl>
void InitFacade(std::atomic<Interface*>* ptr) {
  if (ptr->load(std::memory_order_acquire) == nullptr) ptr->store(new Impl, std::memory_order_release);
}

template <typename Interface>
void ClearFacade(std::atomic<Interface*>* ptr) {
  delete ptr->exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace

void TransportInterface::Init() { InitFacade<TransportInterface, TransportImpl>(&transport_ptr); }
void TransportInterface::Clear() { ClearFacade(&transport_ptr); }
void BufInterface::Init() { InitFacade<BufInterface, BufImpl>(&buf_ptr); }
void BufInterface::Clear() { ClearFacade(&buf_ptr); }
void LoggerInterface::Init() { InitFacade<LoggerInterface, LoggerImpl>(&logger_ptr); }
void LoggerInterface::Clear() { ClearFacade(&logger_ptr); }

int TransportImpl::StartServer(EntityAddrT* addr, int server_worker_num, yv_accept_cb accept_cb, void* user) {
  return ::StartServer(addr, server_worker_num, accept_cb, user);
}
int TransportImpl::StopServer(EntityAddrT* addr) { return ::StopServer(addr); }
uint64_t TransportImpl::OpenConnection(EntityAddrT* addr, ConnOptions* options, yv_conn_status_cb status_cb,
                                       void* context) {
  return ::OpenConnection(addr, options, status_cb, context);
}
int TransportImpl::CloseConnection(uint64_t conn) { return ::CloseConnection(conn); }
int TransportImpl::ResetConnection(uint64_t conn) { return ::ResetConnection(conn); }
int TransportImpl::RegisterConnStatusCallback(uint64_t conn, yv_conn_status_cb status_cb, void* context) {
  return ::RegisterConnStatusCallback(conn, status_cb, context);
}
int TransportImpl::RegisterSendCallback(uint64_t conn, yv_send_cb send_cb) {
  return ::RegisterSendCallback(conn, send_cb);
}
int TransportImpl::SendMessage(uint64_t conn, uint16_t sub_queue, BufVectorT* msgs, int num, Mode* mode,
                               void* ctx, int* sent) {
  return ::SendMessage(conn, sub_queue, msgs, num, mode, ctx, sent);
}
int TransportImpl::RegisterReceiveCallback(uint64_t conn, uint16_t sub_queue, yv_recv_cb recv_cb) {
  return ::RegisterReceiveCallback(conn, sub_queue, recv_cb);
}
int TransportImpl::RegisterConnectionRxContext(uint64_t conn, uint16_t sub_queue, void* context) {
  return ::RegisterConnectionRxContext(conn, sub_queue, context);
}
int TransportImpl::PollCompletion(uint16_t worker, int service_type, int channel_priority, int num) {
  return ::PollCompletion(worker, service_type, channel_priority, num);
}
int TransportImpl::RegisterMem(void* addr, uint64_t len, int access_flags) {
  return ::RegisterMem(addr, len, access_flags);
}
int TransportImpl::UnRegisterMem(int id) { return ::UnRegisterMem(id); }
int TransportImpl::RegisterMems(void* addr, uint64_t len) { return ::RegisterMems(addr, len); }
int TransportImpl::UnRegisterMems(int id) { return ::UnRegisterMems(id); }
int TransportImpl::ReturnMem(BufVectorT* msg) {
  ::ReturnMem(msg);
  return 0;
}
int TransportImpl::GetConnInfo(uint64_t conn, ConnInfo* info) { return ::GetConnInfo(conn, info); }
int TransportImpl::GetTransInfo(TransInfo* info) { return ::GetTransInfo(info); }
int TransportImpl::YvDumpStat(char* buf, int len) { return ::YvDumpStat(buf, len); }
int TransportImpl::YvDumpWorkerStat(char* buf, int len) { return ::YvDumpWorkerStat(buf, len); }
int TransportImpl::YvInit(InitOptions* options, uint32_t mask) { return ::YvInit(options, mask); }
void TransportImpl::YvExit() { ::YvExit(); }
int TransportImpl::YvWorkerInit(uint16_t worker, WorkerInitOptions* options) {
  return ::YvWorkerInit(worker, options);
}
int TransportImpl::YvWorkerExit(uint16_t worker) { return ::YvWorkerExit(worker); }
int TransportImpl::YvSet(SetOptions* options, uint32_t mask) { return ::YvSet(options, mask); }

yv_buf_t* BufImpl::GetBuf(int domain, uint32_t len, uint64_t user_tag) {
  return ::yv_buf_get(domain, len, user_tag);
}
void BufImpl::PutBuf(yv_buf_t* buf) { ::yv_buf_put(buf); }
int BufImpl::DumpBuf(yv_buf_stats_t* stats) { return ::yv_buf_stats_dump(stats); }
int BufImpl::AllocDomainId() { return ::yv_domain_id_alloc(); }
void BufImpl::FreeDomainId(int id) { ::yv_domain_id_free(id); }

void LoggerImpl::EnableNetLog(bool enable) { ::EnableNetLog(enable); }
void LoggerImpl::SetNetLogLevels(int level) { ::SetNetLogLevels(level); }
void LoggerImpl::SetNetLogHandler(yv_log_handler handler) { ::SetNetLogHandler(handler); }

// ---- segment limits ---------------------------------------------------------------------------------

int GetMaxSge(uint32_t size) {
  thread_local TransInfo info = {};
  if (info.max_send_sge == 0) {
    TransInfo fresh = {};
    if (GetTransportInfo(&fresh) != 0 || fresh.max_send_sge == 0) return 0;
    info = fresh;
  }
  if (size <= info.raw_len) return info.max_send_sge;
  const uint32_t rndv = g_net_option.max_rndv_sge != 0 ? g_net_option.max_rndv_sge : info.max_seg_num;
  return static_cast<int>(rndv + 1);
}

int GetIoMaxSge(uint32_t size) {
  const int n = GetMaxSge(size) - 1;
  return n < 0 ? 0 : n;
}

// ---- network type words -----------------------------------------------------------------------------

namespace {

bool SameWord(const std::string_view& text, const std::string_view& word) {
  if (text.size() != word.size()) return false;
  const std::locale loc;
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::toupper(text[i], loc) != std::toupper(word[i], loc)) return false;
  }
  return true;
}

bool AnyElement(const std::string_view& text, bool (*test)(const std::string_view&)) {
  for (const std::string& e : GetTypeList(text)) {
    if (test(e)) return true;
  }
  return false;
}

}  // namespace

bool IsRdmaNetwork(const std::string_view& word) { return SameWord(word, "rdma"); }
bool IsDpdkNetwork(const std::string_view& word) { return SameWord(word, "ulex-dpdk"); }
bool IsTcpNetwork(const std::string_view& word) { return SameWord(word, "kernel-tcp"); }
bool IsRdmaModeRc(const std::string_view& word) { return SameWord(word, "rc"); }
bool IsRdmaModeXrc(const std::string_view& word) { return SameWord(word, "xrc"); }

std::vector<std::string> GetTypeList(const std::string_view& text) {
  static constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    std::string_view e =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const size_t first = e.find_first_not_of(kSpace);
    e = first == std::string_view::npos ? std::string_view()
                                        : e.substr(first, e.find_last_not_of(kSpace) - first + 1);
    out.emplace_back(e);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

bool IsSupportRDMA(const std::string_view& text) { return AnyElement(text, &IsRdmaNetwork); }
bool IsSupportDpdk(const std::string_view& text) { return AnyElement(text, &IsDpdkNetwork); }
bool IsSupportTcp(const std::string_view& text) { return AnyElement(text, &IsTcpNetwork); }

// ---- connection descriptions ------------------------------------------------------------------------

namespace {

uint32_t Ipv4Of(const EntityAddrT& addr) {
  uint32_t ip;
  memcpy(&ip, addr.ip, sizeof(ip));
  return ip;
}

std::string AddrText(const EntityAddrT& addr) { return common::InAddrToStr(Ipv4Of(addr), addr.port); }

// The transport's description of `conn` into *info: 0, -11839 without a facade, -11838 when the
// transport refuses; each failure writes one line, at `severity`.
int FetchConnInfo(uint64_t conn, ConnInfo* info, boost::log::trivial::severity_level severity) {
  TransportInterface* t = TransportInterface::Get();
  std::ostringstream reason;
  reason << std::hex << "can't get conn detail info. conn: " << conn;
  int rc = 0;
  if (t == nullptr) {
    reason << ", transport is uninitialized.";
    rc = -error::kNetIsNotInited;
  } else {
    const int ret = t->GetConnInfo(conn, info);
    if (ret == 0) return 0;
    reason << ", ret: " << ret;
    rc = -error::kNetCanNotGetConnectionInfo;
  }
  if (severity == boost::log::trivial::warning) {
    TARN_LOG(network_logger, warning) << reason.str();
  } else {
    TARN_LOG(network_logger, info) << reason.str();
  }
  return rc;
}

}  // namespace

int ExportConnDetail(uint64_t conn, ConnDetail* detail) {
  return FetchConnInfo(conn, &detail->info, boost::log::trivial::info);
}

int ExportConnInfoJson(uint64_t conn, boost::json::object* out) {
  ConnInfo info = {};
  const int rc = FetchConnInfo(conn, &info, boost::log::trivial::warning);
  if (rc != 0) return rc;
  boost::json::object obj;
  obj["no."] = conn;
  obj["local"] = AddrText(info.local);
  obj["peer"] = AddrText(info.remote);
  *out = std::move(obj);
  return 0;
}

std::string ExportConnInfo(uint64_t conn) {
  std::ostringstream text;
  text << " conn: " << std::hex << conn;
  ConnInfo info = {};
  if (FetchConnInfo(conn, &info, boost::log::trivial::info) != 0) return text.str();
  text << " [local addr: " << AddrText(info.local) << ", peer addr: " << AddrText(info.remote) << "]";
  return text.str();
}

}  // namespace network
}  // namespace tarn
}  // namespace quarn
